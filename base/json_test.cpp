/*
 * Runs small records through EncodeJson, DecodeJson, ToJson and FromJson and compares the results
 * with literal text or field values. A record's kFields fixes both the key order and which empty
 * values vanish, so the expected strings depend on it. Strict cases check the key path in the
 * message; tolerant ones check that a bad value costs its own key and no other. Later tests drive
 * JsonWriter and JsonReader directly and plug in a JsonCodec.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace base {
namespace {

using namespace std::chrono_literals;

// `params` alone carries kOmitEmpty, so an empty Endpoint still writes its protocol, host and
// port.
struct Endpoint {
  std::string protocol;
  std::string host;
  int port = 0;
  std::map<std::string, std::string> params;
  static constexpr auto kFields =
      std::tuple{Field("protocol", &Endpoint::protocol), Field("host", &Endpoint::host), Field("port", &Endpoint::port),
                 Field("params", &Endpoint::params, kOmitEmpty)};
};

struct Node {
  std::string id;
  std::vector<Endpoint> endpoints;
  std::optional<Endpoint> backup;
  int64_t hop2_ms = 0;
  static constexpr auto kFields =
      std::tuple{Field("id", &Node::id), Field("endpoints", &Node::endpoints),
                 Field("backup", &Node::backup, kOmitEmpty), Field("hop2_ms", &Node::hop2_ms, kOmitEmpty)};
};

// `state`, `big` and `small` lack kOmitEmpty, so a default Status encodes as
// {"state":"","big":0,"small":0}; the expected strings below rely on that.
struct Status {
  std::string state;
  std::string exit_ip;
  bool down = false;
  uint64_t big = 0;
  int64_t small = 0;
  double ratio = 0;
  RawJson arg;
  WallTime at;
  std::vector<std::string> tags;
  std::optional<int> maybe;
  std::vector<uint8_t> key;
  static constexpr auto kFields =
      std::tuple{Field("state", &Status::state),           Field("exit_ip", &Status::exit_ip, kOmitEmpty),
                 Field("down", &Status::down, kOmitEmpty), Field("big", &Status::big),
                 Field("small", &Status::small),           Field("ratio", &Status::ratio, kOmitEmpty),
                 Field("arg", &Status::arg, kOmitEmpty),   Field("at", &Status::at, kOmitEmpty),
                 Field("tags", &Status::tags, kOmitEmpty), Field("maybe", &Status::maybe, kOmitEmpty),
                 Field("key", &Status::key, kOmitEmpty)};
};

TEST(Json, KeysInDeclaredOrderAndEmptyOmitted) {
  Status s;
  s.state = "idle";
  EXPECT_EQ(EncodeJson(s), R"({"state":"idle","big":0,"small":0})");

  s.exit_ip = "203.0.113.9";
  s.down = true;
  s.ratio = 0.5;
  s.arg.text = "[1,2]";
  s.at = WallTime{1700000000s + 500ms};
  s.tags = {"a", "b"};
  s.maybe = 0;  // present, so written although zero
  // In base64 the bytes 00 01 02 give AAEC and the lone ff gives /w==, so padding is covered too.
  s.key = {0, 1, 2, 0xff};
  EXPECT_EQ(EncodeJson(s),
            R"({"state":"idle","exit_ip":"203.0.113.9","down":true,"big":0,"small":0,"ratio":0.5,"arg":[1,2],)"
            R"("at":"2023-11-14T22:13:20.5Z","tags":["a","b"],"maybe":0,"key":"AAEC/w=="})");
  auto back = DecodeJson<Status>(EncodeJson(s));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->at, s.at);
  EXPECT_EQ(back->key, s.key);
  EXPECT_EQ(back->maybe, 0);
  EXPECT_EQ(back->arg, s.arg);

  // The tree keeps the declared order too.
  nlohmann::ordered_json tree = ToJson(s);
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "exit_ip", "down", "big", "small", "ratio", "arg", "at", "tags",
                                            "maybe", "key"}));
  auto from_tree = FromJson<Status>(tree);
  ASSERT_TRUE(from_tree.has_value());
  EXPECT_EQ(from_tree->exit_ip, "203.0.113.9");
}

TEST(Json, StrictDecodeNamesTheWrongKey) {
  // 4294967296 is 2^32, past the largest int, 2147483647; DecodeInteger takes the limits from the
  // field's own type. The last case fails outside any key, so its message has no path.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"host":"a","port":"443"})", R"(json: key "port": want number, got string)"},
      {R"({"port":1.5})", R"(json: key "port": want integer, got number 1.5)"},
      {R"({"port":4294967296})", R"(json: key "port": number 4294967296 out of range)"},
      {R"({"params":{"k":1}})", R"(json: key "params.k": want string, got number)"},
      {R"([])", R"(json: want object, got array)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeJson<Endpoint>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The path counts from zero: DecodeValue pushes v.size(), here 1, before it appends the second
  // element.
  auto nested = DecodeJson<Node>(R"({"id":"n","endpoints":[{"port":1},{"port":true}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Text(), R"(json: key "endpoints[1].port": want number, got bool)");
}

TEST(Json, TolerantDecodeKeepsTheOtherKeys) {
  // "junk" is no object, yet it keeps its place as a default Endpoint, because an element is
  // appended before it is decoded. The third endpoint therefore stays at index 2.
  auto r = DecodeJson<Node>(R"({"id":7,"endpoints":[{"host":"a","port":"x","params":{"sni":"s"}},"junk",{"port":2}],)"
                            R"("backup":{"host":"b","port":[1]},"hop2_ms":"slow","extra":{"ignored":[1,2]}})",
                            JsonMode::kTolerant);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->id, "");
  ASSERT_EQ(r->endpoints.size(), 3u);
  EXPECT_EQ(r->endpoints[0].host, "a");
  EXPECT_EQ(r->endpoints[0].port, 0);
  EXPECT_EQ(r->endpoints[0].params.at("sni"), "s");
  EXPECT_EQ(r->endpoints[1].host, "");
  EXPECT_EQ(r->endpoints[2].port, 2);
  // DecodeValue emplaces the optional before reading into it, so a bad port inside still leaves
  // the backup present.
  ASSERT_TRUE(r->backup.has_value());
  EXPECT_EQ(r->backup->host, "b");
  EXPECT_EQ(r->hop2_ms, 0);

  // Malformed text fails in either mode.
  for (const char* bad : {R"({"id":})", R"({"id":"a"} x)", R"({"id":"a",})", R"({"id":"a\q"})", "", "[1,]"}) {
    EXPECT_FALSE(DecodeJson<Node>(bad, JsonMode::kTolerant).has_value()) << bad;
  }
}

TEST(Json, NullsMissingAndUnknownKeys) {
  // Null takes two paths here: `id` keeps its default, while the optional `backup` is reset.
  auto r = DecodeJson<Node>(R"({"id":null,"backup":null,"unknown":{"a":[{}]},"hop2_ms":5})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->id, "");
  EXPECT_FALSE(r->backup.has_value());
  EXPECT_TRUE(r->endpoints.empty());
  EXPECT_EQ(r->hop2_ms, 5);
}

TEST(Json, ExactSixtyFourBitIntegers) {
  Status s;
  s.big = std::numeric_limits<uint64_t>::max();
  s.small = std::numeric_limits<int64_t>::min();
  std::string text = EncodeJson(s);
  // A double holds 53 bits of integer precision, so 2^64-1 would come back changed if a step went
  // through one.
  EXPECT_NE(text.find(R"("big":18446744073709551615,"small":-9223372036854775808)"), std::string::npos) << text;
  auto back = DecodeJson<Status>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->big, s.big);
  EXPECT_EQ(back->small, s.small);
  auto max = DecodeJson<Status>(R"({"small":9223372036854775807})");
  EXPECT_EQ(max->small, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(DecodeJson<Status>(R"({"big":-1})").has_value());
  EXPECT_FALSE(DecodeJson<Status>(R"({"big":18446744073709551616})").has_value());
  // Through a tree as well.
  auto tree = ToJson(s);
  EXPECT_EQ(tree["big"].get<uint64_t>(), s.big);
  EXPECT_EQ(FromJson<Status>(tree)->big, s.big);
}

TEST(Json, RawJsonPassesThroughByteExact) {
  // The inner spaces, the zero in 1.50, the escape and the 30-digit number would be lost in a
  // parse and rewrite, so equality shows that the text is copied.
  const std::string raw = R"({"b": 1.50, "a":[1e2, "\u00e9", 123456789012345678901234567890]})";
  auto r = DecodeJson<Status>(R"({"state":"x", "arg" :  )" + raw + " }");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->arg.text, raw);
  EXPECT_EQ(EncodeJson(*r), R"({"state":"x","big":0,"small":0,"arg":)" + raw + "}");
  // Text that is not one JSON value is written as null.
  Status bad;
  bad.arg.text = "{nope";
  EXPECT_EQ(EncodeJson(bad), R"({"state":"","big":0,"small":0,"arg":null})");
}

TEST(Json, OutputNeverThrowsOnInvalidUtf8) {
  Status s;
  // ff is one stray byte; e4 b8 is a three-byte character cut short, which gives two replacements,
  // one per byte.
  s.state = "a\xff\"b\n\x01\xe4\xb8";
  s.tags = {"中文"};
  std::string text = EncodeJson(s);
  EXPECT_TRUE(text.starts_with(R"({"state":"a\ufffd\"b\n\u0001\ufffd\ufffd",)")) << text;
  EXPECT_NE(text.find(R"("tags":["中文"])"), std::string::npos);
  auto back = DecodeJson<Status>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->state, "a\uFFFD\"b\n\x01\uFFFD\uFFFD");

  // A tree holding invalid bytes as well.
  nlohmann::ordered_json tree = {{"k", "x\xc0y"}};
  EXPECT_EQ(detail::EncodeTreeText(tree), R"({"k":"x\ufffdy"})");
}

// The HTML-safe writer escapes "<", ">", "&", U+2028 and U+2029; the plain one leaves them.
TEST(Json, HtmlSafeStrings) {
  // e2 80 a8 and e2 80 a9 are U+2028 and U+2029; e4 b8 ad is an ordinary character that stays
  // unescaped in both modes.
  const std::string in = "<a href=\"x?a=1&b=2\">\xe2\x80\xa8\xe2\x80\xa9\xe4\xb8\xad</a>\xff";
  struct Case {
    bool escape_html;
    std::string want;
  } cases[] = {
      {true, R"("\u003ca href=\"x?a=1\u0026b=2\"\u003e\u2028\u2029中\u003c/a\u003e\ufffd")"},
      {false, "\"<a href=\\\"x?a=1&b=2\\\">\xe2\x80\xa8\xe2\x80\xa9中</a>\\ufffd\""},
  };
  for (const auto& tc : cases) {
    JsonWriter w(tc.escape_html);
    w.String(in);
    EXPECT_EQ(w.str(), tc.want) << tc.escape_html;
    std::string back;
    JsonReader r(w.str(), JsonMode::kStrict);
    ASSERT_TRUE(r.ReadString(back));
    EXPECT_EQ(back, "<a href=\"x?a=1&b=2\">\xe2\x80\xa8\xe2\x80\xa9中</a>\uFFFD");
  }
}

struct Nums {
  double d = 0;
  float f = 0;
  WallTime t;
  static constexpr auto kFields = std::tuple{Field("d", &Nums::d), Field("f", &Nums::f), Field("t", &Nums::t)};
};

TEST(Json, NumbersAndTimes) {
  struct {
    double d;
    const char* want;
  } cases[] = {{1.0, "1"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {-2.5, "-2.5"}, {NAN, "null"}};
  for (const auto& c : cases) {
    // 0.1f widened to double is about 0.100000001, so "f":0.1 comes out only when the writer is
    // told that the value was a float.
    EXPECT_EQ(EncodeJson(Nums{c.d, 0.1f, {}}),
              std::string(R"({"d":)") + c.want + R"(,"f":0.1,"t":"0001-01-01T00:00:00Z"})");
  }
  // 06:13:20 at +08:00 is 22:13:20 UTC on the day before, which is 1700000000 seconds.
  auto r = DecodeJson<Nums>(R"({"d":1e2,"f":2.5,"t":"2023-11-15T06:13:20+08:00"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->d, 100);
  EXPECT_EQ(r->t, WallTime{1700000000s});
  // A 64-bit nanosecond count reaches about 292 years either side of 1970, so year 1 can only
  // stand for the zero WallTime.
  EXPECT_EQ(DecodeJson<Nums>(R"({"t":"0001-01-01T00:00:00Z"})")->t, WallTime{});
  auto bad = DecodeJson<Nums>(R"({"t":"yesterday"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with(R"(json: key "t": parsing time)")) << bad.error().Text();
  EXPECT_TRUE(DecodeJson<Nums>(R"({"t":"yesterday","d":3})", JsonMode::kTolerant).has_value());
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
  // The unknown key sends the nesting through Skip, so the depth limit has to hold for values that
  // no field wants.
  std::string deep = R"({"unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = DecodeJson<Node>(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("nesting too deep"), std::string::npos);
  EXPECT_FALSE(detail::ParseOrdered(std::string(100000, '[')).has_value());
}

enum class Level { kOff, kOn };

}  // namespace

// HasJsonCodec is tested before the enum branch, so a Level is written as text, not as its number.
// A specialisation must sit in a namespace that encloses the template, hence the break in the
// unnamed one.
template <>
struct JsonCodec<Level> {
  static void Encode(JsonWriter& w, Level l) { w.String(l == Level::kOn ? "on" : "off"); }
  static void Decode(JsonReader& r, Level& l) {
    std::string s;
    r.ReadString(s);
    // Text other than "on" reads as kOff, and so does a value of the wrong type in tolerant mode,
    // since ReadString then leaves `s` empty.
    l = s == "on" ? Level::kOn : Level::kOff;
  }
  // Without this function IsEmptyValue would return false for a Level, and kOmitEmpty would have
  // no effect on it.
  static bool IsEmpty(Level l) { return l == Level::kOff; }
};

namespace {

struct Switch {
  Level level = Level::kOff;
  std::vector<Level> history;
  static constexpr auto kFields =
      std::tuple{Field("level", &Switch::level, kOmitEmpty), Field("history", &Switch::history)};
};

TEST(Json, CustomCodec) {
  // kOmitEmpty belongs to the field, so `level` is dropped while the kOff inside `history` is
  // still written.
  EXPECT_EQ(EncodeJson(Switch{Level::kOff, {Level::kOn, Level::kOff}}), R"({"history":["on","off"]})");
  auto r = DecodeJson<Switch>(R"({"level":"on","history":["off"]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->level, Level::kOn);
  EXPECT_EQ(r->history, std::vector<Level>{Level::kOff});
}

}  // namespace
}  // namespace base
