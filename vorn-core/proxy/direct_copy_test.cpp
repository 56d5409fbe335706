#include "vorn-core/proxy/direct_copy.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/proxy/vision.h"
#include "vorn-core/transport/internet/proxyproto.h"
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::proxy {
namespace {

// A record layer stand-in: passes bytes through, with scripted pending input.
class fakeRecordConn final : public base::Conn, public RecordConn {
 public:
  // `encryption` is what IsEncryptionLayer returns, so one class plays both an ordinary record
  // layer and the encryption layer.
  fakeRecordConn(base::ConnPtr under, bool encryption) : under_(std::move(under)), encryption_(encryption) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override {
    return under_->Read(ctx, b);
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override {
    // Counted before forwarding, so a total of zero proves that no bytes were sent through this
    // layer.
    written += d.size();
    return under_->Write(ctx, d);
  }
  void Close() override { under_->Close(); }
  base::NetAddr LocalAddr() const override { return under_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return under_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { under_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { under_->SetWriteDeadline(t); }
  // Inner gives a bare pointer, while Underlying shares ownership; UnwrapRawConn takes the second
  // for record layers.
  base::Conn* Inner() override { return under_.get(); }
  base::ConnPtr Underlying() const override { return under_; }
  std::shared_ptr<PendingInput> Pending() override { return nullptr; }
  bool IsEncryptionLayer() const override { return encryption_; }

  size_t written = 0;

 private:
  base::ConnPtr under_;
  bool encryption_;
};

// UnwrapRawConn looks for the OpaqueConn type directly under an encryption layer. That type alone
// stops it, although Inner would show the socket below.
class opaqueConn final : public base::Conn, public OpaqueConn {
 public:
  explicit opaqueConn(base::ConnPtr under) : under_(std::move(under)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override {
    return under_->Read(ctx, b);
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override {
    return under_->Write(ctx, d);
  }
  void Close() override { under_->Close(); }
  base::NetAddr LocalAddr() const override { return under_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return under_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}
  base::Conn* Inner() override { return under_.get(); }

 private:
  base::ConnPtr under_;
};

TEST(DirectCopy, UnwrapFindsTheSocketAndTheCounters) {
  auto pair = base::testkit::RunCo(buf::testing::TcpPair());
  ASSERT_TRUE(pair && pair->first);
  base::ConnPtr sock = pair->first;
  auto rc = std::make_shared<buf::testing::AtomicCounter>();
  auto wc = std::make_shared<buf::testing::AtomicCounter>();

  // From the outside in: counter, record layer, socket. Both upper layers have to come off and
  // both counters have to be kept.
  auto counted = std::make_shared<stat::CounterConnection>(std::make_shared<fakeRecordConn>(sock, false), rc, wc);
  RawConn raw = UnwrapRawConn(counted);
  EXPECT_EQ(raw.conn, sock);
  EXPECT_EQ(raw.read_counter, rc);
  EXPECT_EQ(raw.write_counter, wc);
  // The record layer has an inner connection, so this is no plain socket; in the next two checks
  // nothing but the socket is left once a counter is removed.
  EXPECT_FALSE(IsRAWTransportWithoutSecurity(counted));
  EXPECT_TRUE(IsRAWTransportWithoutSecurity(std::make_shared<stat::CounterConnection>(sock, rc, wc)));
  EXPECT_TRUE(IsRAWTransportWithoutSecurity(sock));

  // The encryption layer over a header mask: the mask, no counters.
  auto mask = std::make_shared<opaqueConn>(sock);
  RawConn masked = UnwrapRawConn(std::make_shared<fakeRecordConn>(mask, true));
  EXPECT_EQ(masked.conn, mask);
  EXPECT_EQ(masked.read_counter, nullptr);
  // The encryption layer over a counted socket: the socket with the counters.
  RawConn enc =
      UnwrapRawConn(std::make_shared<fakeRecordConn>(std::make_shared<stat::CounterConnection>(sock, rc, wc), true));
  EXPECT_EQ(enc.conn, sock);
  EXPECT_EQ(enc.write_counter, wc);
  EXPECT_EQ(UnwrapRawConn(nullptr).conn, nullptr);
  pair->first->Close();
  pair->second->Close();
}

// A connection accepted behind a PROXY protocol header: (the accepted connection, the
// dialling end). The client sends the header and `after` in one write.
boost::asio::awaitable<base::Result<std::pair<base::ConnPtr, base::ConnPtr>>> ProxiedPair(std::string after) {
  // Port 0 lets the system pick a free port, which Addr then reports for the dial.
  auto inner = base::Listen("tcp", "127.0.0.1:0");
  if (!inner) co_return base::Fail(inner.error());
  auto l = std::make_shared<internet::proxyproto::Listener>(*inner);
  base::Context ctx;
  auto dialled = co_await base::Dial(ctx, "tcp", (*inner)->Addr().String());
  if (!dialled) co_return base::Fail(dialled.error());
  // The header names the source before the destination, so its first address is what RemoteAddr
  // has to report. `after` follows the line end in the same write, which is how bytes can be
  // received together with the header.
  const std::string first = "PROXY TCP4 203.0.113.7 192.0.2.1 40000 443\r\n" + after;
  if (auto w = co_await (*dialled)->Write(ctx, buf::testing::AsBytes(first)); !w) co_return base::Fail(w.error());
  // One task plays both ends, so the header is sent before Accept is awaited; in the other order,
  // an Accept that waits for the header would block the write.
  auto accepted = co_await l->Accept(ctx);
  l->Close();
  if (!accepted) co_return base::Fail(accepted.error());
  co_return std::pair<base::ConnPtr, base::ConnPtr>{*accepted, *dialled};
}

// A connection that came with a PROXY protocol header is a raw transport without security,
// and direct copy reads its socket once the bytes that came with the header are read.
TEST(DirectCopy, ProxyProtocolConnectionsAreRawSockets) {
  auto pair = base::testkit::RunCo(ProxiedPair("early"));
  ASSERT_TRUE(pair && *pair) << (pair && !*pair ? pair->error().Text() : "");
  base::ConnPtr accepted = (*pair)->first;
  ASSERT_NE(accepted->Inner(), nullptr);
  EXPECT_EQ(accepted->RemoteAddr().host, "203.0.113.7");
  auto rc = std::make_shared<buf::testing::AtomicCounter>();
  auto wc = std::make_shared<buf::testing::AtomicCounter>();
  auto counted = std::make_shared<stat::CounterConnection>(accepted, rc, wc);
  EXPECT_TRUE(IsRAWTransportWithoutSecurity(accepted));
  EXPECT_TRUE(IsRAWTransportWithoutSecurity(counted));

  // "early" is still held by the connection: its socket would skip it.
  EXPECT_EQ(UnwrapRawConn(counted).conn, accepted);
  // The connection is a parameter so that the coroutine frame keeps it; a capture would depend on
  // the lambda object staying alive.
  auto early = base::testkit::RunCo([](base::ConnPtr c) -> boost::asio::awaitable<base::Result<std::string>> {
    std::array<uint8_t, 16> b{};
    auto n = co_await c->Read(base::Context(), b);
    if (!n) co_return base::Fail(n.error());
    co_return std::string(reinterpret_cast<const char*>(b.data()), *n);
  }(accepted));
  ASSERT_TRUE(early && *early);
  EXPECT_EQ(**early, "early");
  // The same stack now gives another answer: the held bytes are gone, so Drained is true and
  // unwrapping goes one step further, to the socket.
  RawConn raw = UnwrapRawConn(counted);
  EXPECT_EQ(raw.conn.get(), accepted->Inner());
  EXPECT_EQ(raw.conn->Inner(), nullptr);
  EXPECT_EQ(raw.read_counter, rc);
  accepted->Close();
  (*pair)->second->Close();
}

boost::asio::awaitable<base::Result<std::string>> writeAfterSwitch(base::ConnPtr counted, base::ConnPtr peer,
                                                                   std::shared_ptr<TrafficState> state) {
  base::Context ctx;
  auto layerWriter = buf::NewWriter(base::ConnPtr(counted), ctx);
  const std::array<uint8_t, 16> user{};
  // The writer gets the path through the record layer as `layerWriter` and the whole stack as
  // `counted`, from which the raw socket can be found.
  VisionWriter w(layerWriter, state, true, ctx, counted, nullptr, user, {900, 500, 900, 256});
  // These fields are set by hand to put the writer at its switch point without sending the traffic
  // that would lead there.
  state->Outbound.IsPadding = false;
  state->NumberOfPacketToFilter = 0;
  state->Outbound.UplinkWriterDirectCopy = true;
  buf::MultiBuffer mb;
  const std::string payload = "straight to the socket";
  buf::MergeBytes(mb, buf::testing::AsBytes(payload));
  auto r = co_await w.WriteMultiBuffer(std::move(mb));
  if (!r) co_return base::Fail(r.error());
  std::vector<uint8_t> got(payload.size());
  size_t n = 0;
  // TCP may deliver the text in parts, so reading goes on until all 22 bytes have come.
  while (n < got.size()) {
    auto k = co_await peer->Read(ctx, std::span<uint8_t>(got).subspan(n));
    if (!k) co_return base::Fail(k.error());
    n += *k;
  }
  co_return std::string(got.begin(), got.end());
}

TEST(DirectCopy, WriterSwitchesToTheRawSocketAndKeepsCounting) {
  auto pair = base::testkit::RunCo(buf::testing::TcpPair());
  ASSERT_TRUE(pair && pair->first);
  auto wc = std::make_shared<buf::testing::AtomicCounter>();
  auto layer = std::make_shared<fakeRecordConn>(pair->first, false);
  auto counted = std::make_shared<stat::CounterConnection>(layer, nullptr, wc);
  auto state = std::make_shared<TrafficState>(std::array<uint8_t, 16>{});
  auto got = base::testkit::RunCo(writeAfterSwitch(counted, pair->second, state));
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().Text() : "");
  EXPECT_EQ(**got, "straight to the socket");
  EXPECT_EQ(layer->written, 0u);  // the record layer was passed by
  // The payload is 22 bytes long, so an equal count shows that the raw write is counted once and
  // that nothing was added to it.
  EXPECT_EQ(wc->Value(), 22);
  // The write has cleared the flag, so the request to switch does not stay set for the next one.
  EXPECT_FALSE(state->Outbound.UplinkWriterDirectCopy.load());
  pair->first->Close();
  pair->second->Close();
}

}  // namespace
}  // namespace vorn::proxy
