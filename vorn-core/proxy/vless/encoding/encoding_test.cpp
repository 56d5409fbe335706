/*
 * Pins the wire format byte by byte and checks the body framing and the copy loop. Request headers
 * are compared with literal bytes; response headers and UDP packets travel over a connected pair,
 * so the exact reads are tested against a stream; the packet writer and VisionCopy run against a
 * recording writer and a scripted reader. Literals that contain zero bytes are given an explicit
 * length, as they would otherwise end at the first zero.
 */
#include "vorn-core/proxy/vless/encoding/encoding.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/proxy/vless/account.h"

namespace vorn::vless::encoding {
namespace {

using buf::testing::AsBytes;

const char kId[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Builds the account through AsAccount, so the headers carry a parsed id, and sets the address for
// each command, also for Mux, whose encoding must leave it out.
protocol::RequestHeader requestTo(protocol::RequestCommand cmd, net::Address addr, uint16_t port) {
  proxy::vless::Account a;
  a.set_id(kId);
  auto account = AsAccount(a);
  EXPECT_TRUE(account);
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Account = *account;
  protocol::RequestHeader h;
  h.Version = kVersion;
  h.Command = cmd;
  h.Address = addr;
  h.Port = net::Port(port);
  h.User = user;
  return h;
}

std::string uuidBytes() { return std::string("\xb8\x31\x38\x1d\x63\x24\x4d\x53\xad\x4f\x8c\xda\x48\xb3\x08\x11", 16); }

std::string headerOf(const protocol::RequestHeader& h, const std::string& flow) {
  Addons addons;
  addons.set_flow(flow);
  auto b = BuildRequestHeader(h, addons);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? b->String() : "";
}

TEST(VlessEncoding, GoldenRequestHeaders) {
  const std::string tcp = headerOf(requestTo(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443), "");
  // After the version and id come no addons, command 1, port 0x01BB = 443, type 1 and the four
  // address bytes, so 17 + 9 = 26.
  EXPECT_EQ(tcp, std::string(1, '\0') + uuidBytes() + std::string("\x00\x01\x01\xbb\x01\x01\x02\x03\x04", 9));
  EXPECT_EQ(tcp.size(), 26u);

  const std::string mux = headerOf(requestTo(protocol::RequestCommand::Mux, net::ParseAddress("1.2.3.4"), 443), kXRV);
  // 0x12 is 18 addon bytes: 0x0A marks field 1, 0x10 gives 16 characters, then the flow. Command 3
  // comes last, without an address: 1 + 16 + 1 + 18 + 1 = 37.
  EXPECT_EQ(mux, std::string(1, '\0') + uuidBytes() + "\x12\x0a\x10" + "vorn-flow-vision" + "\x03");
  EXPECT_EQ(mux.size(), 37u);

  const std::string domain =
      headerOf(requestTo(protocol::RequestCommand::UDP, net::ParseAddress("example.com"), 53), "");
  // Offset 17 skips the version and the id. Port 53 is 0x0035, and 0x0B is the length of the
  // 11-character name.
  EXPECT_EQ(domain.substr(17), std::string("\x00\x02\x00\x35\x02\x0b", 6) + "example.com");

  // Any other flow behaves as no flow.
  EXPECT_EQ(headerOf(requestTo(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443), "vorn-flow-other"),
            tcp);
  EXPECT_EQ(headerOf(requestTo(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443), kXRVUdp443), tcp);

  const std::string v6 = headerOf(requestTo(protocol::RequestCommand::TCP, net::ParseAddress("::1"), 80), "");
  // Offset 18 also skips the zero addons byte: command 1, port 0x0050 = 80, type 3. The 22 bytes
  // up to there are followed by 16 of address.
  EXPECT_EQ(v6.substr(18, 4), std::string("\x01\x00\x50\x03", 4));
  EXPECT_EQ(v6.size(), 22u + 16);
}

// Feeds `wire` to the header reader and then reads four body bytes from the same connection. They
// come out right only if the header reader took exactly its own bytes, so `wire` needs at least
// four bytes of body.
boost::asio::awaitable<base::Result<std::string>> decodeFrom(std::string wire, int expectVersion) {
  auto pair = co_await buf::testing::TcpPair();
  base::Context ctx;
  auto w = co_await pair.first->Write(ctx, AsBytes(wire));
  if (!w) co_return base::Fail(w.error());
  auto h = requestTo(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443);
  h.Version = static_cast<uint8_t>(expectVersion);
  auto a = co_await DecodeResponseHeader(*pair.second, ctx, h);
  if (!a) {
    pair.first->Close();
    pair.second->Close();
    co_return base::Fail(a.error());
  }
  std::array<uint8_t, 4> body{};
  auto r = co_await base::ReadFull(ctx, *pair.second, body);
  pair.first->Close();
  pair.second->Close();
  if (!r) co_return base::Fail(r.error());
  co_return a->flow() + "|" + std::string(body.begin(), body.end());
}

TEST(VlessEncoding, ResponseHeader) {
  auto ok = base::testkit::RunCo(decodeFrom(std::string("\x00\x00", 2) + "BODY", 0));
  ASSERT_TRUE(ok && *ok) << (ok && !*ok ? ok->error().Text() : "");
  EXPECT_EQ(**ok, "|BODY");

  Addons addons;
  addons.set_flow(kXRV);
  const std::string ser = addons.SerializeAsString();
  auto flowed =
      base::testkit::RunCo(decodeFrom(std::string(1, '\0') + static_cast<char>(ser.size()) + ser + "BODY", 0));
  ASSERT_TRUE(flowed && *flowed);
  EXPECT_EQ(**flowed, std::string(kXRV) + "|BODY");

  auto bad = base::testkit::RunCo(decodeFrom(std::string("\x01\x00", 2) + "BODY", 0));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_NE(bad->error().Text().find("unexpected response version. Expecting 0 but actually 1"), std::string::npos)
      << bad->error().Text();

  // Three 0xFF bytes are a varint that does not finish, so the length is fine but protobuf refuses
  // the message.
  auto garbled = base::testkit::RunCo(decodeFrom(std::string("\x00\x03\xff\xff\xff", 5) + "BODY", 0));
  ASSERT_TRUE(garbled);
  ASSERT_FALSE(*garbled);
  EXPECT_NE(garbled->error().Text().find("failed to decode response header addons"), std::string::npos);
}

class recordWriter final : public buf::Writer {
 public:
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    calls++;
    for (const auto& b : mb) lens.push_back(b.Len());
    data += mb.String();
    buf::ReleaseMulti(mb);
    co_return base::Ok();
  }
  int calls = 0;
  std::vector<int32_t> lens;
  std::string data;
};

class UdpFraming : public buf::testing::PoolBalanced {};

TEST_F(UdpFraming, WriterLimits) {
  auto sink = std::make_shared<recordWriter>();
  MultiLengthPacketWriter w(sink);
  auto packet = [](int32_t n) {
    buf::Buffer b = buf::New();
    (void)b.Extend(n);
    return b;
  };
  buf::MultiBuffer mb;
  // 8190 + 2 just fills a buffer of 8192; 8191 is one too many and 0 is empty, so both are
  // dropped, and 3 becomes 5. The 0x1F 0xFE below is 8190.
  mb.push_back(packet(8190));
  mb.push_back(packet(8191));
  mb.push_back(packet(0));
  mb.push_back(packet(3));
  ASSERT_TRUE(base::testkit::RunCo(w.WriteMultiBuffer(std::move(mb))));
  EXPECT_EQ(sink->calls, 1);
  EXPECT_EQ(sink->lens, (std::vector<int32_t>{8192, 5}));
  EXPECT_EQ(sink->data.substr(0, 2), "\x1f\xfe");

  buf::MultiBuffer dropped;
  dropped.push_back(packet(8191));
  dropped.push_back(packet(0));
  ASSERT_TRUE(base::testkit::RunCo(w.WriteMultiBuffer(std::move(dropped))));
  EXPECT_EQ(sink->calls, 1);  // nothing written
}

boost::asio::awaitable<base::Result<std::vector<std::vector<int32_t>>>> readPackets(std::string wire, int count) {
  auto pair = co_await buf::testing::TcpPair();
  base::Context ctx;
  auto w = co_await pair.first->Write(ctx, AsBytes(wire));
  if (!w) co_return base::Fail(w.error());
  LengthPacketReader r(pair.second, ctx);
  std::vector<std::vector<int32_t>> out;
  for (int i = 0; i < count; ++i) {
    auto res = co_await r.ReadMultiBuffer();
    if (res.err) co_return base::Fail(*res.err);
    std::vector<int32_t> lens;
    for (const auto& b : res.mb) lens.push_back(b.Len());
    buf::ReleaseMulti(res.mb);
    out.push_back(lens);
  }
  // Closed only after the wanted packets were read, so the next read meets the end of stream at a
  // packet boundary and must fail on the length.
  pair.first->Close();
  auto last = co_await r.ReadMultiBuffer();
  pair.second->Close();
  if (!last.err || last.err->Text().find("failed to read packet length") == std::string::npos) {
    co_return base::Fail("the end did not fail as a length read");
  }
  co_return out;
}

TEST_F(UdpFraming, ReaderSplitsLongPackets) {
  // An empty packet, then one of 0x4E20 = 20000 bytes: 8192 + 8192 + 3616.
  const std::string wire = std::string("\x00\x00", 2) + std::string("\x4e\x20") + std::string(20000, 'p');
  auto got = base::testkit::RunCo(readPackets(wire, 2));
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().Text() : "");
  EXPECT_EQ(**got, (std::vector<std::vector<int32_t>>{{}, {8192, 8192, 3616}}));
}

class scriptedReader final : public buf::Reader {
 public:
  explicit scriptedReader(base::Error end) : end_(std::move(end)) {}
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult r;
    // The data and the end come from separate reads; each later call gives the same error again.
    if (n_++ == 0) {
      buf::MergeBytes(r.mb, AsBytes(std::string("data")));
    } else {
      r.err = end_;
    }
    co_return r;
  }

 private:
  int n_ = 0;
  base::Error end_;
};

TEST_F(UdpFraming, VisionCopyEndsCleanlyOnWrappedEndOfStream) {
  struct Case {
    base::Error end;
    bool ok;
  };
  const std::vector<Case> cases = {
      {base::Eof(), true},
      {errors::New("outer").Base(errors::New("inner").Base(base::Eof())), true},
      {base::Error::New("reset"), false},
  };
  for (const Case& c : cases) {
    scriptedReader reader(c.end);
    auto sink = std::make_shared<recordWriter>();
    auto state = std::make_shared<proxy::TrafficState>(std::array<uint8_t, 16>{});
    // No timer and no connection: with a fresh state the loop stays on the reader and needs
    // neither.
    auto r = base::testkit::RunCo(VisionCopy(reader, sink, nullptr, nullptr, state, false, base::Context()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.ok) << c.end.Text();
    // Data read before the end is delivered even in the case that fails.
    EXPECT_EQ(sink->data, "data");
  }
}

}  // namespace
}  // namespace vorn::vless::encoding
