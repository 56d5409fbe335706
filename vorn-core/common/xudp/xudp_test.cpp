/*
 * Checks the frames byte by byte in both directions, then the rules for global ids and the base
 * key. Writer tests send datagrams through PacketWriter into a CollectWriter that records each
 * frame, and reader tests feed hand-built bytes to PacketReader through ReadAll. The id tests
 * build request contexts and compare the resulting ids. The base key is process-wide, so the last
 * test changes it for whatever runs afterwards in the same process.
 */
#include "vorn-core/common/xudp/xudp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "platform/crypto/blake3.h"
#include "vorn-core/common/buf/reader_testutil.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"

namespace vorn::xudp {
namespace {

using buf::MultiBuffer;
using Bytes = std::vector<uint8_t>;

// Stands in for the stream: it keeps the bytes of each frame and counts calls, which shows whether
// frames were sent in one write. With fail set it still records and releases the buffers before it
// returns the error.
class CollectWriter : public buf::Writer {
 public:
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override {
    calls++;
    for (auto& b : mb) frames.push_back(b.String());
    buf::ReleaseMulti(mb);
    if (fail) co_return std::unexpected(base::Error::New("write failed"));
    co_return base::Result<void>{};
  }
  std::vector<std::string> frames;
  int calls = 0;
  bool fail = false;
};

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

net::Destination Udp(const char* ip, uint16_t port) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), net::Network::UDP};
}

// Without a peer the writer sees an empty UDP field, which suppresses the global id in a New frame
// and the address in a Keep frame.
buf::Buffer Datagram(const std::string& data, std::optional<net::Destination> peer = std::nullopt) {
  buf::Buffer b = buf::New();
  (void)b.WriteString(data);
  b.UDP = peer;
  return b;
}

class XudpTest : public buf::testing::PoolBalanced {};

// The first datagram has no peer, so the id of nines must not show up in the opening frame even
// though the writer holds one.
TEST_F(XudpTest, FirstAndKeepFrames) {
  auto w = std::make_shared<CollectWriter>();
  PacketWriter pw(w, Udp("192.0.2.7", 53), GlobalIDBytes{9, 9, 9, 9, 9, 9, 9, 9});
  const std::string ten = "0123456789";
  MultiBuffer mb;
  mb.push_back(Datagram(ten));
  mb.push_back(Datagram("abc", Udp("198.51.100.9", 53)));
  ASSERT_TRUE(base::testkit::RunCo(pw.WriteMultiBuffer(std::move(mb))));
  EXPECT_EQ(w->calls, 1);  // all frames of a call in one write
  ASSERT_EQ(w->frames.size(), 2u);
  // Metadata length 0x0C is 12: two bytes of session id, status 1 (New), option 1 (Data), network
  // 2 (UDP), port 0x0035, address type 1 and four address bytes. The data length 0x000A follows.
  EXPECT_EQ(w->frames[0],
            S({0x00, 0x0C, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x35, 0x01, 0xC0, 0x00, 0x02, 0x07, 0x00, 0x0A}) + ten);
  // Status 2 is Keep, and the address is now the datagram's own peer rather than the writer's
  // destination.
  EXPECT_EQ(w->frames[1],
            S({0x00, 0x0C, 0x00, 0x00, 0x02, 0x01, 0x02, 0x00, 0x35, 0x01, 198, 51, 100, 9, 0x00, 0x03}) + "abc");
  EXPECT_EQ(pw.Dest.Network, net::Network::Unknown);
}

TEST_F(XudpTest, FirstFrameWithPeerAddressCarriesGlobalId) {
  auto w = std::make_shared<CollectWriter>();
  PacketWriter pw(w, Udp("192.0.2.7", 53), GlobalIDBytes{1, 2, 3, 4, 5, 6, 7, 8});
  MultiBuffer mb;
  mb.push_back(Datagram("x", Udp("192.0.2.7", 53)));
  ASSERT_TRUE(base::testkit::RunCo(pw.WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(w->frames.size(), 1u);
  // The metadata grows from 12 to 20 bytes, 0x14, by the eight bytes of the id after the address.
  EXPECT_EQ(w->frames[0], S({0x00, 0x14, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x35, 0x01, 0xC0, 0x00,
                             0x02, 0x07, 1,    2,    3,    4,    5,    6,    7,    8,    0x00, 0x01}) +
                              "x");
}

// The three blocks share one writer, and their order matters: the first must leave the flow
// unopened so that the second still produces a New frame.
TEST_F(XudpTest, SizeLimitAndErrors) {
  auto w = std::make_shared<CollectWriter>();
  PacketWriter pw(w, Udp("192.0.2.7", 53), {});
  {
    MultiBuffer mb;
    // One byte over the limit: 7527 plus 666 is 8193.
    mb.push_back(Datagram(std::string(7527, 'x')));
    mb.push_back(Datagram(""));
    ASSERT_TRUE(base::testkit::RunCo(pw.WriteMultiBuffer(std::move(mb))));
    EXPECT_EQ(w->calls, 0);  // nothing to write, and success
    // Dropped datagrams do not open the flow.
    EXPECT_EQ(pw.Dest.Network, net::Network::UDP);
  }
  {
    MultiBuffer mb;
    mb.push_back(Datagram(std::string(7526, 'y')));
    ASSERT_TRUE(base::testkit::RunCo(pw.WriteMultiBuffer(std::move(mb))));
    ASSERT_EQ(w->frames.size(), 1u);
    // Metadata length field, 12 bytes of metadata, data length field and payload: 7542 bytes
    // together.
    EXPECT_EQ(w->frames[0].size(), 2u + 12 + 2 + 7526);
  }
  {
    w->fail = true;
    MultiBuffer mb;
    mb.push_back(Datagram("z"));
    auto r = base::testkit::RunCo(pw.WriteMultiBuffer(std::move(mb)));
    // The coroutine itself completes, so r is set; the writer's failure is the value inside it.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

// Reads every datagram of `wire`, then the closing error.
struct ReadOut {
  std::vector<std::pair<std::string, std::optional<net::Destination>>> datagrams;
  base::Error end;
};
// The bound of 16 keeps the loop finite. Each successful read holds exactly one datagram, so mb[0]
// exists, and its text and peer are taken before the buffers are released.
ReadOut ReadAll(std::string wire) {
  PacketReader pr(std::make_shared<buf::BufferedReader>(
      std::make_shared<buf::testing::PieceReader>(std::vector<std::string>{std::move(wire)})));
  ReadOut out;
  for (int i = 0; i < 16; i++) {
    auto rr = base::testkit::RunCo(pr.ReadMultiBuffer());
    if (!rr) break;
    if (rr->err) {
      out.end = *rr->err;
      break;
    }
    out.datagrams.emplace_back(rr->mb.String(), rr->mb[0].UDP);
    buf::ReleaseMulti(rr->mb);
  }
  return out;
}

TEST_F(XudpTest, ReaderFrames) {
  const std::string keep_plain = S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02}) + "hi";
  const std::string keep_addr =
      S({0x00, 0x0C, 0x00, 0x00, 0x02, 0x01, 0x02, 0x00, 0x35, 0x01, 198, 51, 100, 9, 0x00, 0x02}) + "yo";
  // A KeepAlive frame may carry data, which has to be consumed but not delivered.
  const std::string keepalive_data = S({0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x03}) + "pad";
  const std::string keep_empty = S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00});
  // Option 3 is Data plus another bit, so the reader consumes "no" without delivering it.
  const std::string keep_error_data = S({0x00, 0x04, 0x00, 0x00, 0x02, 0x03, 0x00, 0x02}) + "no";
  const std::string end = S({0x00, 0x04, 0x00, 0x00, 0x03, 0x00});

  // The three frames between "hi" and "yo" deliver nothing. Receiving "yo" intact, with its peer,
  // shows that their lengths and data were consumed exactly.
  auto out = ReadAll(keep_plain + keepalive_data + keep_empty + keep_error_data + keep_addr + end + keep_plain);
  ASSERT_EQ(out.datagrams.size(), 2u);
  EXPECT_EQ(out.datagrams[0].first, "hi");
  EXPECT_FALSE(out.datagrams[0].second);
  EXPECT_EQ(out.datagrams[1].first, "yo");
  EXPECT_EQ(out.datagrams[1].second, Udp("198.51.100.9", 53));
  EXPECT_TRUE(base::IsEndOfStream(out.end));

  struct Case {
    const char* name;
    std::string wire;
    const char* error;
  };
  // The first case announces 3 bytes of metadata, below the minimum of 4. The second has status 1,
  // which this reader treats as the end. The third announces 0x2001, or 8193, one more than a
  // buffer holds. The last promises 5 data bytes and supplies 2, so the end falls inside a frame.
  const Case cases[] = {
      {"short metadata", S({0x00, 0x03, 0, 0, 2}), "EOF"},
      {"new frame", S({0x00, 0x04, 0x00, 0x00, 0x01, 0x00}), "EOF"},
      {"metadata over a buffer", S({0x20, 0x01}) + std::string(8193, 0), "out of bound"},
      {"cut data", S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05}) + "ab", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ReadAll(c.wire);
    EXPECT_TRUE(o.datagrams.empty());
    EXPECT_NE(o.end.Text().find(c.error), std::string::npos) << o.end.Text();
  }
}

// An empty cone leaves the key out of the context altogether, which is a different case from
// storing false.
base::Context RequestContext(std::optional<bool> cone, const std::string& name, net::Destination source) {
  base::Context ctx = base::Context::Background();
  if (cone) ctx = ctx.WithValue(core::kConeKey, *cone);
  auto in = std::make_shared<session::Inbound>();
  in->Name = name;
  in->Source = source;
  return session::ContextWithInbound(ctx, in);
}

TEST(GlobalIdTest, OnlyFullConeUdpSources) {
  const auto src = Udp("10.0.0.2", 5000);
  const GlobalIDBytes zero{};
  const GlobalIDBytes id = GetGlobalID(RequestContext(true, "tun", src));
  EXPECT_NE(id, zero);
  EXPECT_EQ(GetGlobalID(RequestContext(true, "tun", src)), id);
  EXPECT_EQ(GetGlobalID(RequestContext(true, "socks", src)), id);  // the source alone names the flow
  EXPECT_NE(GetGlobalID(RequestContext(true, "tun", Udp("10.0.0.2", 5001))), id);

  // From here each request breaks one condition: no cone value, cone off, an inbound outside the
  // list, a TCP source, and no inbound at all.
  EXPECT_EQ(GetGlobalID(RequestContext(std::nullopt, "tun", src)), zero);
  EXPECT_EQ(GetGlobalID(RequestContext(false, "tun", src)), zero);
  EXPECT_EQ(GetGlobalID(RequestContext(true, "http", src)), zero);
  net::Destination tcp = src;
  tcp.Network = net::Network::TCP;
  EXPECT_EQ(GetGlobalID(RequestContext(true, "tun", tcp)), zero);
  EXPECT_EQ(GetGlobalID(base::Context::Background().WithValue(core::kConeKey, true)), zero);
}

// Calls Init on a manual clock to pin down the moment the key changes, then LoadBaseKey directly,
// because Init would stop the process on a bad value.
TEST(GlobalIdTest, BaseKeySettingAfterStart) {
  // 32 bytes 0x00..0x1f, unpadded URL-safe base64.
  std::string key(32, 0);
  for (int i = 0; i < 32; i++) key[i] = static_cast<char>(i);
  const char* encoded = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  ASSERT_EQ(DecodeRawURLBase64(encoded), key);
  // Padding and the "+" of the standard alphabet are both outside the URL-safe, unpadded form.
  EXPECT_FALSE(DecodeRawURLBase64("AAE="));
  EXPECT_FALSE(DecodeRawURLBase64("A+E"));

  const std::string src = Udp("10.0.0.2", 5000).String();
  const GlobalIDBytes before = GlobalIDOf(src);
  setenv("vorn.xudp.basekey", encoded, 1);
  base::ManualClock clock;
  Init(clock);
  clock.Advance(std::chrono::milliseconds(99));
  EXPECT_EQ(GlobalIDOf(src), before);  // the random key until 100 ms
  clock.Advance(std::chrono::milliseconds(1));
  const GlobalIDBytes after = GlobalIDOf(src);
  EXPECT_NE(after, before);
  // Computed here straight from the 32 bytes, which proves that the configured key is in use and
  // not merely that the id changed.
  GlobalIDBytes expect{};
  ::platform::crypto::Blake3KeyedHash(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(key.data()), 32),
                                      {reinterpret_cast<const uint8_t*>(src.data()), src.size()}, expect);
  EXPECT_EQ(after, expect);

  // "AAEC" is valid text but decodes to three bytes.
  setenv("vorn.xudp.basekey", "AAEC", 1);
  auto bad = LoadBaseKey();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "vorn.xudp.basekey: invalid value (BaseKey must be 32 bytes):  len 3");
  // A refused value leaves the earlier key in force.
  EXPECT_EQ(GlobalIDOf(src), after);
  unsetenv("vorn.xudp.basekey");
}

}  // namespace
}  // namespace vorn::xudp
