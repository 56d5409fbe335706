/*
 * Checks the sniff loop's outcomes, the hand-over of cached bytes, the override rules and the
 * end-of-writer signal seen through stacked readers. Most sniff tests run SniffConnection over a
 * ScriptedReader that moves a manual clock itself, so time-outs are exact and cost no real
 * waiting. The last test uses a real pipe and a test loop whose clock it advances by hand. The
 * override test needs no connection and feeds fixed results straight to ShouldOverride.
 */
#include "vorn-core/app/dispatcher/sniffer.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::dispatcher {
namespace {

using namespace std::chrono_literals;

// A reader that hands out scripted chunks, each after a scripted wait on a manual clock. A
// wait longer than the caller's time-out gives no bytes (as a time-out reader does) or a
// time-out error (as a pipe does).
class ScriptedReader final : public buf::TimeoutReader {
 public:
  // `wait` is the time still to pass before `data` arrives; Next lowers it when a read gives up
  // early.
  struct Step {
    std::string data;
    base::Duration wait = 0ms;
  };
  ScriptedReader(base::ManualClock& clock, std::deque<Step> steps, bool pipe_like)
      : clock_(clock), steps_(std::move(steps)), pipe_like_(pipe_like) {}

  // Has no time-out of its own, so it borrows one hour; with the script used up, such a read moves
  // the clock by that hour.
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override { co_return Next(std::chrono::hours(1)); }
  boost::asio::awaitable<buf::ReadResult> ReadMultiBufferTimeout(base::Duration timeout) override {
    co_return Next(timeout);
  }
  // Counts both kinds of read, including those that time out, so a test can prove that nothing was
  // read.
  int reads = 0;

 private:
  // Moves the clock by the wait or the time-out, whichever is shorter, just as a blocking read
  // would spend the time.
  buf::ReadResult Next(base::Duration timeout) {
    ++reads;
    if (steps_.empty()) {
      clock_.Advance(timeout);
      return Timeout();
    }
    // Copied because pop_front destroys the front step before its data is used.
    Step s = steps_.front();
    if (s.wait > timeout) {
      clock_.Advance(timeout);
      // The step stays queued with the rest of its wait: 300 ms against a time-out of 199 ms
      // leaves 101 ms for the next read.
      steps_.front().wait -= timeout;
      return Timeout();
    }
    steps_.pop_front();
    clock_.Advance(s.wait);
    buf::MultiBuffer mb;
    // A step with empty data still yields one buffer, which exercises the dropping of empty
    // buffers in Cache.
    auto b = buf::New();
    (void)b.WriteString(s.data);
    mb.push_back(std::move(b));
    return {std::move(mb), std::nullopt};
  }
  // The two styles end the sniff differently: an error stops the loop at once with its own text,
  // while an empty result counts as a pass and leads to the sniff's own time-out.
  buf::ReadResult Timeout() {
    if (pipe_like_) return {{}, base::Error::New("IO timeout")};
    return {};
  }
  base::ManualClock& clock_;
  std::deque<Step> steps_;
  bool pipe_like_;
};

// Builds the message from the inside out, since each enclosing length needs the finished size of
// its content. For "tls.example" (11 bytes) the name entry is 14 bytes, the extension 20, the body
// 63, the handshake message 67 and the record 72.
std::string Hello(std::string_view sni) {
  // A minimal TLS record with a ClientHello naming `sni`.
  std::string ext;
  // Writes big-endian, as TLS lengths are: 300 becomes the bytes 1 and 44. Values above 65535
  // would lose their high bits.
  auto put16 = [](std::string& s, size_t n) {
    s.push_back(static_cast<char>(n >> 8));
    s.push_back(static_cast<char>(n & 0xff));
  };
  std::string name;
  // Name type 0 marks a host name; the two-byte name length follows it.
  name.push_back(0);
  put16(name, sni.size());
  name += sni;
  put16(ext, 0);
  // The extension length covers the two-byte list length as well, so it is 2 more than the list
  // length on the next line.
  put16(ext, name.size() + 2);
  put16(ext, name.size());
  ext += name;
  // Protocol version, 32 bytes of client random, then a zero length for an absent session id.
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0');
  put16(body, 2);
  body += "\x13\x01";
  // One compression method, the null one. The explicit length 2 keeps the zero byte, which would
  // otherwise end the literal.
  body += std::string("\x01\x00", 2);
  put16(body, ext.size());
  body += ext;
  std::string msg = "\x01";
  // A handshake length has three bytes; the top one is zero because the body stays below 65536
  // bytes.
  msg.push_back(0);
  put16(msg, body.size());
  msg += body;
  std::string rec = "\x16\x03\x01";
  put16(rec, msg.size());
  return rec + msg;
}

// Starts as a failure, so a run whose coroutine gives no result shows up as "not run".
struct Outcome {
  SniffAnswer answer = base::Fail("not run");
  int reads = 0;
};
Outcome RunSniff(std::deque<ScriptedReader::Step> steps, bool pipe_like, net::Network n = net::Network::TCP,
                 bool metadata_only = false) {
  base::ManualClock clock;
  auto scripted = std::make_shared<ScriptedReader>(clock, std::move(steps), pipe_like);
  CachedReader reader(scripted);
  auto r = base::testkit::RunCo(SniffConnection(base::Context::Background(), reader, metadata_only, n, clock));
  Outcome out;
  if (r) out.answer = std::move(*r);
  out.reads = scripted->reads;
  return out;
}

TEST(Sniff, LoopOutcomes) {
  struct Case {
    const char* name;
    std::deque<ScriptedReader::Step> steps;
    bool pipe_like;
    std::string want;  // a domain, or the error text
  };
  // A silent time-out reader uses up all 200 ms in its first read. In the blank-name case the
  // hello takes 1 ms and the second read is cut off after the other 199 ms.
  std::vector<Case> cases = {
      {"silent client, time-out reader", {}, false, "timeout on sniffing"},
      {"silent client, pipe", {}, true, "IO timeout"},
      {"method name then nothing, time-out reader", {{"GET", 1ms}, {"", 50ms}}, false, "timeout on sniffing"},
      {"method name then nothing, pipe", {{"GET", 1ms}}, true, "IO timeout"},
      {"HTTP request", {{"GET / HTTP/1.1\r\nHost: Web.Example\r\n\r\n", 1ms}}, false, "web.example"},
      {"HTTP request in two reads",
       {{"GET / HTTP/1.1\r\n", 1ms}, {"Host: two.example\r\n\r\n", 5ms}},
       false,
       "two.example"},
      {"TLS hello", {{Hello("tls.example"), 1ms}}, false, "tls.example"},
      {"TLS hello with a blank name", {{Hello("a b"), 1ms}, {"", 300ms}}, false, "timeout on sniffing"},
      {"unknown content", {{"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", 1ms}}, false, "unknown content"},
  };
  for (auto& c : cases) {
    auto out = RunSniff(c.steps, c.pipe_like);
    if (out.answer) {
      EXPECT_EQ((*out.answer)->Domain(), c.want) << c.name;
    } else {
      // Looks for the wanted text anywhere in the error, so text added around it does not fail the
      // case.
      EXPECT_NE(out.answer.error().Text().find(c.want), std::string::npos)
          << c.name << ": " << out.answer.error().Text();
    }
  }
  // Metadata-only mode returns before the read loop, hence no clue and zero reads even though a
  // full request is waiting.
  auto meta = RunSniff({{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1ms}}, false, net::Network::TCP, true);
  ASSERT_FALSE(meta.answer.has_value());
  EXPECT_TRUE(sniff::IsNoClue(meta.answer.error()));
  EXPECT_EQ(meta.reads, 0);
}

// The host arrives in the second chunk, so the sniff takes two reads and leaves "body" in the
// scripted reader. The first later read returns both cached chunks and the second fetches "body";
// lost, repeated or reordered bytes would change the joined string.
TEST(Sniff, CachedBytesReachTheOutbound) {
  base::ManualClock clock;
  auto scripted = std::make_shared<ScriptedReader>(
      clock, std::deque<ScriptedReader::Step>{{"GET / HTTP/1.1\r\n", 1ms}, {"Host: h\r\n\r\n", 1ms}, {"body", 1ms}},
      false);
  auto reader = std::make_shared<CachedReader>(scripted);
  auto body = [](std::shared_ptr<CachedReader> reader,
                 base::ManualClock* clock) -> boost::asio::awaitable<std::string> {
    auto r = co_await SniffConnection(base::Context::Background(), *reader, false, net::Network::TCP, *clock);
    std::string seen;
    if (!r) co_return "sniff failed";
    for (int i = 0; i < 2; ++i) {
      auto mb = co_await reader->ReadMultiBuffer();
      for (auto& b : mb.mb) seen += b.String();
      buf::ReleaseMulti(mb.mb);
    }
    co_return seen;
  };
  auto seen = base::testkit::RunCo(body(reader, &clock));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "GET / HTTP/1.1\r\nHost: h\r\n\r\nbody");
}

// Implements neither of the special result interfaces, so OverrideProtocol falls back to
// Protocol() and only the prefix rule can match.
struct Named final : sniff::SniffResult {
  std::string proto, domain;
  Named(std::string p, std::string d) : proto(std::move(p)), domain(std::move(d)) {}
  std::string Protocol() const override { return proto; }
  std::string Domain() const override { return domain; }
};

TEST(Sniff, OverrideDecision) {
  session::SniffingRequest req;
  // The last pattern does not compile. It must be skipped without excluding anything, or the cases
  // that expect true would fail.
  req.ExcludeForDomain = {"regexp:^ads\\.", "Mixed.example", "plain.example", "regexp:("};
  req.OverrideDestinationForProtocol = {"http", "tlsx"};
  net::Destination dest;
  auto ctx = base::Context::Background();
  struct Case {
    std::string proto, domain;
    bool want;
  };
  const Case cases[] = {
      {"http1", "www.example", true},  // the entry is a prefix of the protocol
      {"tls", "www.example", true},    // the protocol is a prefix of the entry
      {"quic", "www.example", false},
      {"http1", "ads.example", false},    // excluded by the anchored pattern
      {"http1", "Plain.EXAMPLE", false},  // lower-cased domain equals the entry
      {"http1", "mixed.example", true},   // an entry with a capital never matches
      {"http1", "", false},
  };
  for (const auto& c : cases) {
    Named r(c.proto, c.domain);
    EXPECT_EQ(ShouldOverride(ctx, r, req, dest), c.want) << c.proto << " " << c.domain;
  }
}

// Whether `w` is ready within a second of the loop's clock.
boost::asio::awaitable<bool> readySoon(base::Waitable* w, base::Clock& clock) {
  base::Timer limit(clock, std::chrono::seconds(1));
  // FirstOf gives the position of the argument that became ready, so 0 means `w` and 1 means the
  // limit.
  const int i = co_await base::FirstOf(*w, limit);
  co_return i == 0;
}

TEST(Sniff, TheEndOfTheApplicationsSideShowsThroughTheReaders) {
  // As the dispatcher hands the link on: the pipe, a time-out reader, and the sniff's cache
  // holding what the sniff read.
  base::testkit::Loop loop;
  auto [r, w] = pipe::New({pipe::WithClock(loop.clock())});
  auto cached = std::make_shared<CachedReader>(std::make_shared<buf::TimeoutWrapperReader>(r, nullptr, loop.clock()));
  // The lookup must pass through the cache and the time-out wrapper down to the pipe; null would
  // mean that a layer hides the signal.
  base::Waitable* ended = buf::WriterEndedOf(*cached);
  ASSERT_NE(ended, nullptr);
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("GET "), 4));
  ASSERT_TRUE(loop.Run(w->WriteMultiBuffer(std::move(mb))));
  auto sniffed =
      loop.Spawn(SniffConnection(base::Context::Background(), *cached, false, net::Network::TCP, loop.clock()));
  // One second is well past the sniff's 200 ms budget, so it has finished although four bytes
  // identify nothing.
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(sniffed.Done());
  auto open = loop.Spawn(readySoon(ended, loop.clock()));
  // Lets the one-second limit expire, which shows that the signal is not raised while the writer
  // is open.
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(open.Done());
  EXPECT_FALSE(*open.Take());
  ASSERT_TRUE(w->Close());
  auto closed = loop.Spawn(readySoon(ended, loop.clock()));
  // The clock is not advanced here, so only the closed writer can make the wait finish, not the
  // limit.
  loop.RunUntilIdle();
  ASSERT_TRUE(closed.Done());
  EXPECT_TRUE(*closed.Take());
  // What the sniff read is still there.
  auto got = loop.Run(cached->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mb.String(), "GET ");
  buf::ReleaseMulti(got->mb);
}

}  // namespace
}  // namespace vorn::dispatcher
