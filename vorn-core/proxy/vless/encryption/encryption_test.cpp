/*
 * Checks the client side of the encryption layer, first the parts that need no peer (header
 * decoding, padding plans, key setup) and then whole connections over a TCP pair against the test
 * server. In each connection the server's handshake is spawned before the client's is awaited,
 * because the two must run at the same time. A ClientInstance outlives its connections and carries
 * the ticket from one to the next, so the ticket tests depend on the order of their connections.
 * Those tests run on a manual clock, which lets a ticket expire without waiting, and read the
 * server's counters to tell full handshakes from resumed ones.
 */
#include "vorn-core/proxy/vless/encryption/encryption.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "base/testing/testing.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/testutil.h"

namespace vorn::vless::encryption {
namespace {

namespace asio = boost::asio;

TEST(VlessEncryption, DecodeHeaderBounds) {
  struct Case {
    std::vector<uint8_t> h;
    int32_t length;
    std::string err;
  };
  // The length is the big-endian value of the last two bytes: 0x41, 0x00 gives 65 * 256 = 16640,
  // the largest accepted, and 0x41, 0x01 is one too many. At the lower end 17 is a 16-byte tag
  // plus one byte of content, so 16 is refused. A refused length is still reported, while a wrong
  // first byte leaves it 0.
  const std::vector<Case> cases = {
      {{23, 3, 3, 0, 17}, 17, ""},
      {{23, 3, 3, 0x41, 0x00}, 16640, ""},
      {{23, 3, 3, 0, 16}, 16, "invalid header: [23 3 3 0 16]"},
      {{23, 3, 3, 0x41, 0x01}, 16641, "invalid header: [23 3 3 65 1]"},
      {{23, 3, 3, 0, 5}, 5, "invalid header: [23 3 3 0 5]"},
      {{22, 3, 3, 0, 40}, 0, "invalid header: [22 3 3 0 40]"},
  };
  for (const Case& c : cases) {
    const HeaderLength h = DecodeHeader(c.h);
    EXPECT_EQ(h.length, c.length);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the empty optional is
      // not dereferenced on success.
      EXPECT_FALSE(h.err) << h.err->Text();
    } else {
      ASSERT_TRUE(h.err);
      EXPECT_NE(h.err->Text().find(c.err), std::string::npos) << h.err->Text();
    }
  }
}

TEST(VlessEncryption, PaddingPlans) {
  struct Case {
    std::string text;
    std::string err;
    size_t lens;
    size_t gaps;
  };
  // Triples are separated by dots and go in turn to lengths and gaps:
  // "100-35-40.50-10-20.75-0-100" gives length, gap, length, hence 2 and 1. The first length needs
  // both probability 100 and a minimum of 35, and missing either one yields the same message. In
  // "5--6" the middle field is empty, which counts as a malformed triple and not as a negative
  // number.
  const std::vector<Case> cases = {
      {"", "", 0, 0},
      {"100-35-35", "", 1, 0},
      {"100-35-40.50-10-20.75-0-100", "", 2, 1},
      {"99-35-35", "first padding length must not be smaller than 35", 0, 0},
      {"100-34-35", "first padding length must not be smaller than 35", 0, 0},
      {"100-35", "invalid padding lenth/gap parameter: 100-35", 0, 0},
      {"100-35-40.5--6", "invalid padding lenth/gap parameter: 5--6", 0, 0},
      {"100-35-65554", "total padding length must not be larger than 65553", 0, 0},
      {"100-35-x", "invalid number", 0, 0},
  };
  for (const Case& c : cases) {
    // Fresh plans for each case, so the sizes checked come from this text alone.
    PaddingPlan lens, gaps;
    auto r = ParsePadding(c.text, lens, gaps);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(lens.size(), c.lens) << c.text;
      EXPECT_EQ(gaps.size(), c.gaps) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
    }
  }
  PaddingPlan lens, gaps;
  // With probability 100 and equal bounds nothing is left to chance, so the total can be compared
  // exactly.
  ASSERT_TRUE(ParsePadding("100-35-35", lens, gaps));
  const Padding p = CreatPadding(lens, gaps);
  EXPECT_EQ(p.total, 35);
  // Empty plans fall back to built-in ones with two lengths and one gap. The values are drawn at
  // random, so the ranges are checked over many draws. The sizes are asserted first because the
  // indexing below relies on them.
  for (int i = 0; i < 200; ++i) {
    const Padding d = CreatPadding({}, {});
    ASSERT_EQ(d.lens.size(), 2u);
    ASSERT_EQ(d.gaps.size(), 1u);
    EXPECT_GE(d.lens[0], 111);
    EXPECT_LT(d.lens[0], 1111);
    EXPECT_LT(d.lens[1], 3333);
    EXPECT_LT(d.gaps[0], std::chrono::milliseconds(111));
  }
}

TEST(VlessEncryption, InitRefusals) {
  // One instance serves the whole test: the two refused calls must leave it uninitialized, or the
  // valid key further down would be turned away as a second initialization.
  ClientInstance c;
  auto empty = c.Init({}, 0, 0, "");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Text().find("empty nfsPKeysBytes"), std::string::npos);
  EXPECT_FALSE(c.Init({std::vector<uint8_t>(100, 1)}, 0, 0, ""));  // not an ML-KEM-768 key
  std::vector<uint8_t> x(32, 9);
  // A 32-byte key is taken as X25519, and as the sole relay it accounts for the whole relay length
  // of 32.
  ASSERT_TRUE(c.Init({x}, 0, 0, ""));
  EXPECT_EQ(c.RelaysLength(), 32);
  auto again = c.Init({x}, 0, 0, "");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("already initialized"), std::string::npos);
}

std::vector<uint8_t> decodeKey(const std::string& s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
            : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
            : ch >= '0' && ch <= '9' ? ch - '0' + 52
            : ch == '-'              ? 62
                                     : 63;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Body lengths as written in the record headers, tag included, and the text the client put
// together from its small reads.
struct recordsSeen {
  std::vector<int> bodies;
  std::string reads;
};

asio::awaitable<base::Result<recordsSeen>> exchange() {
  auto pair = co_await buf::testing::TcpPair();
  tests::fixtures::EncryptionServer server;
  auto client = std::make_shared<ClientInstance>();
  if (auto i = client->Init({decodeKey(server.PublicKeyText())}, 0, 0, ""); !i) co_return base::Fail(i.error());
  base::Context ctx;
  // Spawned and not awaited here: the server needs the client's bytes to get on, and those are
  // sent by the handshake on the next line.
  auto serverSide = base::Spawn(server.Handshake(ctx, pair.second));
  auto c = co_await client->Handshake(ctx, pair.first);
  if (!c) co_return base::Fail(c.error());
  auto s = co_await serverSide.Wait(ctx);
  if (!s || !*s) co_return base::Fail("server handshake failed");
  recordsSeen seen;
  // 20000 bytes leave as three records.
  const std::vector<uint8_t> big(20000, 7);
  if (auto w = co_await (*c)->Write(ctx, big); !w) co_return base::Fail(w.error());
  size_t total = 0;
  // Reads the raw socket and not the server's record connection, so the headers can be seen; XOR
  // mode 0 leaves them unmasked. These records never reach the server's connection, whose
  // receiving counter therefore falls behind, so from here on it is used for writing only.
  while (total < 20000) {
    std::array<uint8_t, 5> h{};
    if (auto r = co_await base::ReadFull(ctx, *pair.second, h); !r) co_return base::Fail(r.error());
    const int len = h[3] << 8 | h[4];
    std::vector<uint8_t> body(static_cast<size_t>(len));
    if (auto r = co_await base::ReadFull(ctx, *pair.second, body); !r) co_return base::Fail(r.error());
    seen.bodies.push_back(len);
    // Each body carries a 16-byte tag, so only the rest counts towards the 20000 bytes sent.
    total += static_cast<size_t>(len - 16);
  }
  // A record read through a small buffer comes back whole over several reads.
  const std::string text = "a record read ten bytes at a time, in order";
  const std::span<const uint8_t> t(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto w = co_await (**s)->Write(ctx, t); !w) co_return base::Fail(w.error());
  std::array<uint8_t, 10> small{};
  // The text is 43 bytes long, so a 10-byte buffer needs at least five reads, and the connection
  // has to keep the unread remainder between them.
  while (seen.reads.size() < text.size()) {
    auto n = co_await (*c)->Read(ctx, small);
    if (!n) co_return base::Fail(n.error());
    seen.reads.append(reinterpret_cast<const char*>(small.data()), *n);
  }
  pair.first->Close();
  pair.second->Close();
  co_return seen;
}

TEST(VlessEncryption, RecordsBothWays) {
  auto r = base::testkit::RunCo(exchange());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  // Two full records of 8192 + 16 = 8208 bytes carry 16384 bytes, and the remaining 3616 plus a
  // tag make 3632.
  EXPECT_EQ((*r)->bodies, (std::vector<int>{8208, 8208, 3632}));
  EXPECT_EQ((*r)->reads, "a record read ten bytes at a time, in order");
}

// ---- against the test server: tickets, XOR modes, rekeying

using tests::fixtures::EncryptionCounters;
using tests::fixtures::EncryptionServer;
using tests::fixtures::EncryptionServerOptions;

// One connection of the instance to the server: the handshakes, then "ping" up and "pong"
// down. `quietBeforeWrite` tells whether the client had sent nothing when its handshake
// returned; the counters, when given, are set on both sides before the exchange.
struct Exchanged {
  bool quietBeforeWrite = false;
  std::string up, down;
};

// The coroutine shares ownership of the client but holds the server by plain pointer, so the
// caller must keep the server alive until the run ends. With `nearTheEnd` it makes four rounds in
// place of one and moves the counters after the first.
asio::awaitable<base::Result<Exchanged>> Exchange(std::shared_ptr<ClientInstance> client, EncryptionServer* server,
                                                  bool nearTheEnd = false) {
  auto pair = co_await buf::testing::TcpPair();
  if (!pair.first) co_return base::Fail("no loopback pair");
  base::Context ctx;
  auto serverSide = base::Spawn(server->Handshake(ctx, pair.second));
  auto c = co_await client->Handshake(ctx, pair.first);
  if (!c) co_return base::Fail(c.error());
  Exchanged out;
  int queued = -1;
  (void)::ioctl(pair.second->NativeHandle(), FIONREAD, &queued);
  // An empty queue could also mean that the server has already read the bytes, so its handshake
  // must still be pending too. The initial -1 makes a failed ioctl count as not quiet.
  out.quietBeforeWrite = queued == 0 && !serverSide.Done();
  std::shared_ptr<CommonConn> conn = *c;
  const std::string ping = "ping";
  const std::string pong = "pong";
  // A resumed connection's hello goes out with its first record.
  if (auto w = co_await conn->Write(ctx, buf::testing::AsBytes(ping)); !w) co_return base::Fail(w.error());
  // Waited for only after the write: a resumed connection's server cannot finish before the hello
  // arrives with that first record, so waiting earlier would stall both sides.
  auto s = co_await serverSide.Wait(ctx);
  if (!s) co_return base::Fail(s.error());
  if (!*s) co_return base::Fail(s->error());
  base::ConnPtr srv = **s;
  const int rounds = nearTheEnd ? 4 : 1;
  for (int i = 0; i < rounds; ++i) {
    // Both ends are moved in the same step because the nonce is not sent with a record: the
    // sender's counter and the receiver's must agree or the tag check fails. Round 0 has to be
    // complete by now, with no record still under way that was sealed at the old count.
    if (i == 1) {
      // After the first records (and the server's padding): each side's next record is
      // sealed with the counter wrapped to zero, and the ones after it with the new key.
      EncryptionCounters::SetClient(*conn, EncryptionCounters::kLast, EncryptionCounters::kLast);
      EncryptionCounters::SetServer(*srv, EncryptionCounters::kLast, EncryptionCounters::kLast);
    }
    // The ping of round 0 was already sent above, to let the server's handshake finish.
    if (i > 0) {
      if (auto w = co_await conn->Write(ctx, buf::testing::AsBytes(ping)); !w) co_return base::Fail(w.error());
    }
    std::array<uint8_t, 4> b{};
    if (auto r = co_await base::ReadFull(ctx, *srv, b); !r) co_return base::Fail(r.error());
    out.up.append(reinterpret_cast<const char*>(b.data()), b.size());
    if (auto w = co_await srv->Write(ctx, buf::testing::AsBytes(pong)); !w) co_return base::Fail(w.error());
    if (auto r = co_await base::ReadFull(ctx, *conn, b); !r) co_return base::Fail(r.error());
    out.down.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  pair.first->Close();
  pair.second->Close();
  co_return out;
}

// The instance keeps a reference to the clock, so the clock must outlive it; the tests declare the
// clock first for that reason.
std::shared_ptr<ClientInstance> Client(base::Clock& clock, const EncryptionServer& server, uint32_t xorMode,
                                       uint32_t seconds) {
  auto c = std::make_shared<ClientInstance>(clock);
  // One padding length and no gap, so that no handshake waits on the clock.
  EXPECT_TRUE(c->Init({decodeKey(server.PublicKeyText())}, xorMode, seconds, "100-40-40"));
  return c;
}

// While a ticket is valid every connection resumes with it, in every XOR mode: it sends
// nothing until its first write, and both sides agree on the keys. Once the ticket's time
// has passed, the handshake is a full one again.
TEST(VlessEncryption, TicketsResumeInEveryXorMode) {
  for (uint32_t xorMode : {0u, 1u, 2u}) {
    SCOPED_TRACE(xorMode);
    base::ManualClock clock;
    EncryptionServer server(EncryptionServerOptions{.xorMode = xorMode, .ticketSeconds = 600});
    // The client's 1 is nonzero and so asks for tickets. The manual clock stands still between the
    // connections, so the ticket cannot run out before it is advanced below.
    auto client = Client(clock, server, xorMode, 1);
    EXPECT_FALSE(client->HasValidTicket());
    for (int i = 0; i < 3; ++i) {
      auto r = base::testkit::RunCo(Exchange(client, &server));
      ASSERT_TRUE(r);
      ASSERT_TRUE(*r) << r->error().Text();
      EXPECT_EQ((*r)->up, "ping");
      EXPECT_EQ((*r)->down, "pong");
      // The first connection has no ticket and sends its hello during the handshake, so only the
      // later ones are expected to be quiet.
      if (i > 0) {
        EXPECT_TRUE((*r)->quietBeforeWrite) << "connection " << i;
      }
      // Holds after resumed connections as well: using a ticket does not use it up.
      EXPECT_TRUE(client->HasValidTicket());
    }
    EXPECT_EQ(server.full.load(), 1);
    EXPECT_EQ(server.resumed.load(), 2);
    // Exactly the announced lifetime, so this also pins the boundary: at 600 seconds the ticket is
    // already invalid.
    clock.Advance(std::chrono::seconds(600));
    EXPECT_FALSE(client->HasValidTicket());
    auto again = base::testkit::RunCo(Exchange(client, &server));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(server.full.load(), 2);
  }
}

// No ticket is kept when the client asks for none or the server announces no lifetime.
TEST(VlessEncryption, NoTicketWithoutSecondsOrLifetime) {
  struct Case {
    uint32_t seconds;
    uint16_t lifetime;
  } cases[] = {{0, 600}, {1, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.seconds);
    base::ManualClock clock;
    EncryptionServer server(EncryptionServerOptions{.ticketSeconds = tc.lifetime});
    auto client = Client(clock, server, 0, tc.seconds);
    for (int i = 0; i < 2; ++i) {
      auto r = base::testkit::RunCo(Exchange(client, &server));
      ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "");
      EXPECT_FALSE(client->HasValidTicket());
    }
    // Both connections had to make a full handshake, since the first one left no ticket behind.
    EXPECT_EQ(server.full.load(), 2);
    EXPECT_EQ(server.resumed.load(), 0);
  }
}

// What the client reads on a resumed connection after its first write.
asio::awaitable<base::Result<std::string>> FirstReadAfterResuming(std::shared_ptr<ClientInstance> client,
                                                                  EncryptionServer* server) {
  // The client must already hold a valid ticket, otherwise this would be a full handshake and the
  // read would not meet the refusal.
  auto pair = co_await buf::testing::TcpPair();
  if (!pair.first) co_return base::Fail("no loopback pair");
  base::Context ctx;
  auto serverSide = base::Spawn(server->Handshake(ctx, pair.second));
  auto c = co_await client->Handshake(ctx, pair.first);
  if (!c) co_return base::Fail(c.error());
  const std::string ping = "ping";
  if (auto w = co_await (*c)->Write(ctx, buf::testing::AsBytes(ping)); !w) co_return base::Fail(w.error());
  std::array<uint8_t, 4> b{};
  auto r = co_await (*c)->Read(ctx, b);
  // Lets the spawned handshake end before the sockets are closed, as it still uses the server by
  // pointer. Its outcome is dropped because the caller judges the refusal by the client's read and
  // the server's counter.
  auto s = co_await serverSide.Wait(ctx);
  (void)s;
  pair.first->Close();
  pair.second->Close();
  // The expected failure is returned as a value, which keeps it apart from setup errors; an
  // unexpected success gives a text that the caller's search will not match.
  if (r) co_return std::string("read succeeded");
  co_return r.error().Text();
}

// A server that refuses the ticket: the resumed connection's first read fails with "new
// handshake needed", the ticket is dropped and the next connection makes a full handshake.
TEST(VlessEncryption, RefusedResumptionNeedsANewHandshake) {
  for (uint32_t xorMode : {0u, 2u}) {
    SCOPED_TRACE(xorMode);
    base::ManualClock clock;
    EncryptionServer server(
        EncryptionServerOptions{.xorMode = xorMode, .ticketSeconds = 600, .refuseResumption = true});
    auto client = Client(clock, server, xorMode, 1);
    // The server refuses resumption only, so this full handshake succeeds and supplies the ticket
    // that the next connection presents.
    auto first = base::testkit::RunCo(Exchange(client, &server));
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(client->HasValidTicket());
    auto refused = base::testkit::RunCo(FirstReadAfterResuming(client, &server));
    ASSERT_TRUE(refused && *refused);
    EXPECT_NE((*refused)->find("new handshake needed"), std::string::npos) << **refused;
    EXPECT_EQ(server.refused.load(), 1);
    // The clock has not moved, so the ticket is gone because of the refusal and not through
    // expiry.
    EXPECT_FALSE(client->HasValidTicket());
    auto next = base::testkit::RunCo(Exchange(client, &server));
    ASSERT_TRUE(next && *next) << (next && !*next ? next->error().Text() : "");
    EXPECT_EQ(server.full.load(), 2);
  }
}

// Records keep flowing across the end of each direction's counter: both sides take the new
// key from the record sealed with the wrapped counter.
TEST(VlessEncryption, RekeyingWhenTheCountersRunOut) {
  for (uint32_t xorMode : {0u, 2u}) {
    SCOPED_TRACE(xorMode);
    base::ManualClock clock;
    EncryptionServer server(EncryptionServerOptions{.xorMode = xorMode});
    auto client = Client(clock, server, xorMode, 0);
    auto r = base::testkit::RunCo(Exchange(client, &server, true));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
    // Four rounds of four bytes each way: one before the counters are moved, one sealed with the
    // wrapped counter, and two under the new key. Had the two sides derived different keys, the
    // third round would fail to open.
    EXPECT_EQ((*r)->up, "pingpingpingping");
    EXPECT_EQ((*r)->down, "pongpongpongpong");
  }
}

}  // namespace
}  // namespace vorn::vless::encryption
