/*
 * Pins down the control pipe's wire format: frame encoding and decoding, line reading, the JSON of
 * the status and other records, and the gateway allowlist. Codec and record tests call the
 * functions directly and mostly compare exact text, so a changed key order, omitted key or error
 * wording fails here. Line tests run a writer and a reader at the two ends of a unix socket and
 * collect frames up to the first failure, whose text tells why reading stopped.
 */
#include "clientcore/shared/ipc/frame.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/task.h"
#include "base/testing/testing.h"
#include "clientcore/shared/ipc/records.h"
#include "clientcore/shared/ipc/server.h"

namespace asio = boost::asio;

namespace tov::ipc {
namespace {

using namespace std::chrono_literals;

// Uses ordered_json because it keeps the keys in document order; plain nlohmann::json sorts them,
// and a swapped pair would go unseen.
std::vector<std::string> Keys(const std::string& json) {
  std::vector<std::string> out;
  auto j = nlohmann::ordered_json::parse(json);
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// ---------------------------------------------------------------------------------------
// Frames

TEST(Frame, RepliesAndEventsCarryOnlyTheirKeys) {
  // Frames are initialised by position: kind, id, name, arg, ok, err, msg. The last case uses the
  // largest uint64_t, which a detour through a double would round up to 2^64.
  struct Case {
    Frame f;
    std::string want;
  } cases[] = {
      {{"resp", 7, "", {}, true, "", ""}, R"({"kind":"resp","id":7,"ok":true})"},
      {{"resp", 0, "", {}, true, "", ""}, R"({"kind":"resp","ok":true})"},
      {{"resp", 3, "", {}, false, "bad_arg", "要有邮箱"}, R"({"kind":"resp","id":3,"err":"bad_arg","msg":"要有邮箱"})"},
      {{"event", 0, "status", RawJson{R"({"state":"idle","logged_in":false})"}, false, "", ""},
       R"({"kind":"event","name":"status","arg":{"state":"idle","logged_in":false}})"},
      {{"req", 18446744073709551615ull, "nodes", RawJson{R"({"refresh":true})"}, false, "", ""},
       R"({"kind":"req","id":18446744073709551615,"name":"nodes","arg":{"refresh":true}})"},
  };
  for (const auto& c : cases) {
    auto line = EncodeFrame(c.f);
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(*line, c.want + "\n");
    // The expected text has no line end, which is the form DecodeFrame takes, so each case is
    // checked in both directions.
    Frame back;
    ASSERT_TRUE(DecodeFrame(c.want, back).has_value());
    EXPECT_EQ(back, c.f);
  }
}

TEST(Frame, ArgIsEmbeddedCompactAndMustBeJson) {
  // White space between tokens must go, including the raw "\r\n", while the space in "x y" and the
  // escaped \n stay because they are inside a string.
  Frame f{"resp", 1, "", RawJson{"{\n  \"a\": [1, 2],\r\n  \"s\": \"x y\\n\"\n}"}, true, "", ""};
  auto line = EncodeFrame(f);
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  EXPECT_EQ(*line, "{\"kind\":\"resp\",\"id\":1,\"arg\":{\"a\":[1,2],\"s\":\"x y\\n\"},\"ok\":true}\n");
  // Big numbers and escapes pass unchanged.
  Frame g{"resp", 1, "", RawJson{R"([123456789012345678901234567890,"\u00e9"])"}, true, "", ""};
  // Thirty digits fit no built-in integer, so this holds only while the argument is copied as text
  // and not parsed into numbers and printed again.
  EXPECT_NE(EncodeFrame(g)->find(R"([123456789012345678901234567890,"\u00e9"])"), std::string::npos);
  Frame bad{"resp", 1, "", RawJson{"{not json"}, true, "", ""};
  EXPECT_FALSE(EncodeFrame(bad).has_value());
}

TEST(Frame, WriterLimitIsTheWholeLine) {
  Frame f{"resp", 1, "", {}, false, "internal", ""};
  // Measured with a one-character message because an empty "msg" is left out with its key. Taking
  // off the "\n" and the 'x' leaves the bytes that surround the message.
  const size_t overhead =
      EncodeFrame(Frame{"resp", 1, "", {}, false, "internal", "x"})->size() - 2;  // no "\n", one 'x'
  f.msg.assign(kMaxFrameBytes - 1 - overhead, 'x');
  auto ok = EncodeFrame(f);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size(), kMaxFrameBytes);  // 1,048,575 bytes of JSON and the "\n"
  // One more byte makes 1,048,576 of JSON, which no longer leaves room for the line end.
  f.msg.push_back('x');
  auto over = EncodeFrame(f);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), kErrFrameTooLong);
}

TEST(Frame, DecodeIgnoresUnknownKeysAndRefusesWrongTypes) {
  Frame f;
  ASSERT_TRUE(DecodeFrame(R"({"name":"status","extra":[1,{"x":2}],"kind":"req","id":5})", f).has_value());
  EXPECT_EQ(f.kind, "req");
  EXPECT_EQ(f.id, 5u);
  EXPECT_EQ(f.name, "status");
  // Decoding resets the frame first.
  ASSERT_TRUE(DecodeFrame(R"({"kind":"resp"})", f).has_value());
  // The id 5 and name "status" of the previous decode must not show through in a frame whose line
  // lacks those keys.
  EXPECT_EQ(f, (Frame{"resp", 0, "", {}, false, "", ""}));
  // In turn: a number as kind, a negative id, a quoted id, a string as bool, an unclosed object,
  // and an array in place of the object.
  for (std::string_view bad : {R"({"kind":1})", R"({"kind":"req","id":-1})", R"({"kind":"req","id":"1"})",
                               R"({"kind":"req","ok":"yes"})", R"({"kind":"req")", "[1]"}) {
    EXPECT_FALSE(DecodeFrame(bad, f).has_value()) << bad;
  }
}

TEST(Frame, CodedErrorsKeepTheirRecordThroughWrapping) {
  base::Error e = NewError("auth_required", "先登录");
  EXPECT_EQ(e.Text(), "auth_required: 先登录");
  // Wrapping adds outer text, yet both the record and the code must still be reachable from the
  // outer error.
  base::Error wrapped = e.Wrap("连接失败");
  const Error* rec = AsError(wrapped);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "auth_required");
  EXPECT_EQ(rec->Msg, "先登录");
  EXPECT_EQ(wrapped.Code(), "auth_required");
  // An error without a record gives nullptr, so callers have to test the pointer before reading
  // Code or Msg.
  EXPECT_EQ(AsError(base::Error::New("plain")), nullptr);
}

// ---------------------------------------------------------------------------------------
// Line reading over a real stream

class LineTest : public ::testing::Test {
 public:
  // Sends `bytes` from one end, closes it, and reads frames at the other end until the
  // first failure; returns the frames and the failure's text ("EOF" at the end).
  std::pair<std::vector<Frame>, std::string> ReadAll(std::string bytes) {
    auto r = base::testkit::RunCo(Run((dir.path() / "s").string(), std::move(bytes)));
    // The empty pair cannot pass unnoticed: each line test expects a non-empty end text.
    if (!r) return {};
    return *r;
  }

 private:
  // Both parameters are taken by value, so the coroutine owns the connection and the bytes its
  // span points to while the write is suspended.
  static asio::awaitable<void> WriteThenClose(base::ConnPtr c, std::string bytes) {
    const base::Context bg;
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto w = co_await c->Write(bg, data);
    (void)w;  // fails when the reader stopped early
    // Gives the reader its end of stream; with the connection left open, the last ReadFrame would
    // keep waiting for more.
    c->Close();
  }

  static asio::awaitable<std::pair<std::vector<Frame>, std::string>> Run(std::string path, std::string bytes) {
    const base::Context bg;
    auto l = base::Listen("unix", path);
    EXPECT_TRUE(l.has_value());
    // Started as a task of its own because the connection it waits for is made by the Dial below;
    // awaiting it here would never get that far.
    auto accept = base::Spawn((*l)->Accept(bg));
    auto c = co_await base::Dial(bg, "unix", path);
    auto s = co_await accept.Wait(bg);
    // Runs beside the reader, since the limit test sends over 2 MiB: waiting for the whole write
    // first could stall once the socket's buffers are full.
    auto writer = base::Spawn(WriteThenClose(*c, std::move(bytes)));
    // One reader serves all frames, as a single read may bring in the start of the following line.
    FrameReader reader(**s);
    std::vector<Frame> frames;
    std::string end;
    for (;;) {
      Frame f;
      auto r = co_await ReadFrame(bg, reader, f);
      if (!r) {
        end = r.error().Text();
        break;
      }
      frames.push_back(f);
    }
    (**s)->Close();
    // The close above makes a write that is still pending fail, so this wait ends even when the
    // reader stopped in the middle of the stream.
    auto wr = co_await writer.Wait(bg);
    (void)wr;
    co_return std::pair{frames, end};
  }

  // Each test gets a new fixture and so its own directory, which keeps the socket path "s" from
  // clashing.
  base::testkit::TempDir dir;
};

TEST_F(LineTest, LineEndsAndTheLastLineWithoutOne) {
  // The second line ends in two carriage returns, both stripped. The third has no line end and is
  // still delivered; only the read after it reports "EOF".
  auto [frames, end] =
      ReadAll("{\"kind\":\"req\",\"id\":1}\r\n{\"kind\":\"req\",\"id\":2}\r\r\n{\"kind\":\"req\",\"id\":3}");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].id, 1u);
  EXPECT_EQ(frames[1].id, 2u);
  EXPECT_EQ(frames[2].id, 3u);
  EXPECT_EQ(end, "EOF");
}

TEST_F(LineTest, EmptyLineFails) {
  // The second line is "\r\n", which is empty once stripped. Reading stops there, so the valid
  // third line is not counted.
  auto [frames, end] = ReadAll("{\"kind\":\"req\"}\n\r\n{\"kind\":\"req\"}\n");
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(end, kErrEmptyFrame);
}

TEST_F(LineTest, ReaderLimitIsTheWholeLine) {
  // {"kind":"req","pad":"xxx..."} padded so that the line with its "\n" is exactly 1 MiB.
  const std::string head = R"({"kind":"req","id":9,"pad":")";
  // Its "\n" counts towards the limit, so the padding is 1,048,576 less the lengths of head and
  // tail. The "pad" key is unknown to the decoder and ignored, so it adds length without changing
  // the frame.
  const std::string tail = "\"}\n";
  std::string exact = head + std::string(kMaxFrameBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxFrameBytes);
  std::string over = head + std::string(kMaxFrameBytes - head.size() - tail.size() + 1, 'x') + tail;
  // The short frame at the end shows that reading stops at the overlong line: one frame arrives,
  // not two.
  auto [frames, end] = ReadAll(exact + over + "{\"kind\":\"req\"}\n");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 9u);
  EXPECT_EQ(end, kErrFrameTooLong);
}

// ---------------------------------------------------------------------------------------
// Status

TEST(StatusRecord, Validation) {
  // State names match exactly, so an empty one, a capital letter or a trailing newline is refused,
  // even with an exit_ip set. "connected" also needs an exit_ip or an exit_region; an exit_label
  // alone is not enough. The other states pass without a reading.
  struct Case {
    Status s;
    std::string want_err;  // empty: valid
  } cases[] = {
      {{.state = ""}, "ipc: 不认识的状态 \"\""},
      {{.state = "Connected", .exit_ip = "1.2.3.4"}, "ipc: 不认识的状态 \"Connected\""},
      {{.state = "idle\n"}, "ipc: 不认识的状态 \"idle\\n\""},
      {{.state = "connected"},
       "ipc: connected 却没有验过的出口读数 —— 「已连接」必须是测出来的，不是 Start() 没抛异常"},
      {{.state = "connected", .exit_label = "东京"},
       "ipc: connected 却没有验过的出口读数 —— 「已连接」必须是测出来的，不是 Start() 没抛异常"},
      {{.state = "connected", .exit_region = "JP"}, ""},
      {{.state = "connected", .exit_ip = "203.0.113.9"}, ""},
      {{.state = "idle"}, ""},
      {{.state = "connecting"}, ""},
      {{.state = "recovering", .paused = "dedicated_down"}, ""},
      {{.state = "failed"}, ""},
  };
  for (const auto& c : cases) {
    auto v = c.s.Validate();
    if (c.want_err.empty()) {
      EXPECT_TRUE(v.has_value()) << c.s.state << ": " << v.error().Text();
    } else {
      ASSERT_FALSE(v.has_value()) << c.s.state;
      EXPECT_EQ(v.error().Text(), c.want_err);
    }
  }
  // The server refuses to send such a status: "internal" with the validation message.
  auto m = marshalStatus(Status{.state = "connected"});
  ASSERT_FALSE(m.has_value());
  ASSERT_NE(AsError(m.error()), nullptr);
  EXPECT_EQ(AsError(m.error())->Code, "internal");
  // Compared with the validator's own text, so rewording that message does not break this check.
  EXPECT_EQ(AsError(m.error())->Msg, Status{.state = "connected"}.Validate().error().Text());
}

TEST(StatusRecord, TwentyNineKeysInTheirOrder) {
  // Every field gets a non-default value, because a default one may be left out of the JSON and
  // its key would be missing from the comparison. The exit reading also lets "connected" pass
  // validation.
  Status s{.state = "connected",
           .logged_in = true,
           .email = "a@b.c",
           .notice = "n",
           .notice_level = "warn",
           .update_required = true,
           .svc_version = "0.4.22",
           .device = "d",
           .auto_connect = true,
           .protect_on = true,
           .protect_mode = "vpn",
           .protect_active = true,
           .protect_today = 3,
           .guarding = true,
           .node_id = "jp1",
           .node_label = "东京 1",
           .last_fail = "f",
           .protocol = "reality",
           .exit_ip = "203.0.113.9",
           .exit_region = "JP",
           .exit_label = "日本",
           .rtt_ms = 42,
           .mode = "smart",
           .apps = {"C:\\a.exe"},
           .since = 1700000000,
           .err = "x",
           .msg = "m",
           .paused = "dedicated_down",
           .evicted = Evicted{"other", 5, "expired"}};
  auto m = marshalStatus(s);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const std::vector<std::string> want = {
      "state",         "logged_in",   "email",        "notice",     "notice_level", "update_required",
      "svc_version",   "device",      "auto_connect", "protect_on", "protect_mode", "protect_active",
      "protect_today", "guarding",    "node_id",      "node_label", "last_fail",    "protocol",
      "exit_ip",       "exit_region", "exit_label",   "rtt_ms",     "mode",         "apps",
      "since",         "err",         "msg",          "paused",     "evicted"};
  EXPECT_EQ(Keys(m->text), want);
  EXPECT_NE(m->text.find(R"("evicted":{"by":"other","at_ms":5,"reason":"expired"})"), std::string::npos) << m->text;
  // Decoding back catches a key bound to the wrong field, which the key list alone would not show.
  auto back = base::DecodeJson<Status>(m->text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, s);
}

TEST(StatusRecord, EmptyFieldsAreLeftOut) {
  // "logged_in" is written even when false, so a client can tell signed out from not stated.
  EXPECT_EQ(Encode(Status{.state = "idle"}).text, R"({"state":"idle","logged_in":false})");
  // A present but default Evicted keeps its key: presence is what counts, and inside it only "by"
  // is written when empty.
  EXPECT_EQ(Encode(Status{.state = "idle", .evicted = Evicted{}}).text,
            R"({"state":"idle","logged_in":false,"evicted":{"by":""}})");
}

TEST(Records, ListsThatAreNeverOmitted) {
  EXPECT_EQ(
      Encode(ProtectView{}).text,
      R"({"on":false,"mode":"","ready":false,"active":false,"today":0,"week":[0,0,0,0,0,0,0],"sites":[],"allowed":[]})");
  ProtectView p;
  // A list shorter than the seven days is accepted; its numbers fill the first places and the rest
  // stay 0.
  ASSERT_TRUE(Decode(RawJson{R"({"week":[1,2,3]})"}, p).has_value());
  EXPECT_EQ(p.week, (std::array<int64_t, 7>{1, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(Encode(AuthResult{}).text, "{}");
  // An empty list must be "[]", so the receiving side can iterate over it without a special case.
  EXPECT_EQ(Encode(std::vector<NodeView>{}).text, "[]");
  EXPECT_EQ(Encode(ConnectArg{}).text, "{}");
  // An empty password is still written, unlike the record's other unset fields.
  EXPECT_EQ(Encode(AuthArg{.email = "e"}).text, R"({"email":"e","password":""})");
  EXPECT_EQ(Encode(BlockedEvent{"ads.example", 2, 7}).text, R"({"site":"ads.example","cat":2,"today":7})");
}

// ---------------------------------------------------------------------------------------
// Gateway pass-through allowlist

TEST(GatewayAllowlist, Cases) {
  // The query does not take part in route matching, yet it is still checked: a space or "/../" in
  // it is refused. Percent escapes are refused in the path cases but "%20" in a query passes.
  // Methods are case-sensitive and tied to their path, so reading a message is allowed by POST and
  // not by GET. Raw UTF-8 bytes may stand in an id segment.
  struct Case {
    std::string method, path;
    bool want;
  } cases[] = {
      {"DELETE", "/v1/devices/abc", true},
      {"DELETE", "/v1/devices/", false},
      {"GET", "/v1/me?x=1", true},
      {"GET", "/v1/me/", false},
      {"get", "/v1/me", false},
      {"GET", "/v1//me", false},
      {"GET", "//v1/me", false},
      {"POST", "/v1/messages/../read", false},
      {"POST", "/v1/messages/a..b/read", false},
      {"GET", "/v1/me x", false},
      {"GET", "/v1/me\t", false},
      {"GET", "/v1/me?q=a b", false},
      {"GET", "/v1/me\x7f", false},
      {"GET", "v1/me", false},
      {"GET", "", false},
      {"", "/v1/me", false},
      {"POST", "/v1/messages/42/read", true},
      {"POST", "/v1/messages/\xe4\xb8\xad/read", true},
      {"GET", "/v1/messages/42/read", false},
      {"POST", "/v1/me/invite/hint", true},
      {"GET", "/v1/me/invite/hint", true},
      {"PUT", "/v1/me", false},
      {"GET", "/v1/public/config?x=/../", false},
      {"DELETE", "/v1/devices/%2e%2e", false},
      {"DELETE", "/v1/devices/ab%2Fcd", false},
      {"POST", "/v1/messages/%34%32/read", false},
      {"GET", "/v1/me?q=%20", true},
      {"GET", "/v1/plans", true},
      {"POST", "/v1/plans", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayAllowed(c.method, c.path), c.want) << c.method << " " << c.path;
  // "{}" stands for a single segment: "x" fits, while "x/y" is two and does not.
  EXPECT_TRUE(segMatch("/v1/devices/{}", "/v1/devices/x"));
  EXPECT_FALSE(segMatch("/v1/devices/{}", "/v1/devices/x/y"));
}

}  // namespace
}  // namespace tov::ipc
