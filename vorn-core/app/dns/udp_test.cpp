// The UDP and TCP kinds against a real dnsmasq; the UDP kind also and against a scripted responder that tries to
// spoof its answers.
#include <gtest/gtest.h>

#include <set>

#include "base/testing/testing.h"
#include "vorn-core/app/dns/tcp.h"
#include "vorn-core/app/dns/testing/dnsmasq.h"
#include "vorn-core/app/dns/udp.h"

namespace vorn::app::dns {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A transport that only records what is sent.
class RecordingTransport final : public PacketTransport {
 public:
  // The receiver is kept so that a test can call it and play the remote server.
  void SetReceiver(Receiver r) override { recv = std::move(r); }
  boost::asio::awaitable<void> Send(base::Context, net::Destination, std::vector<uint8_t> payload) override {
    sent.push_back(std::move(payload));
    co_return;
  }
  Receiver recv;
  std::vector<Bytes> sent;
};

net::Destination Loopback(uint16_t port) {
  return net::Destination{net::Address(net::Address::V4{127, 0, 0, 1}), net::Port(port), net::Network::UDP};
}

TEST(DnsUdp, IdsAreRandomAndUniqueWhilePending) {
  base::testkit::Loop loop;
  auto t = std::make_shared<RecordingTransport>();
  auto s = ClassicNameServer::New(Loopback(53), t, false, false, 0, {}, loop.clock());
  EXPECT_EQ(s->Name(), "UDP:127.0.0.1:53");
  for (int i = 0; i < 1000; ++i)
    s->sendQuery(base::Context::Background(), nullptr, "n" + std::to_string(i) + ".", {true, false, false});
  loop.RunUntilIdle();
  ASSERT_EQ(t->sent.size(), 1000u);
  std::set<uint16_t> ids;
  // Counts IDs that are one above the ID before. A counter would give about 999 of them; 1000
  // random draws from 65536 values give about 0.015 on average, so the limit of 10 leaves ample
  // room for chance.
  int successors = 0;
  uint16_t prev = 0;
  for (const auto& p : t->sent) {
    const uint16_t id = static_cast<uint16_t>(p[0] << 8 | p[1]);
    if (id == static_cast<uint16_t>(prev + 1)) ++successors;
    prev = id;
    ids.insert(id);
  }
  // Plain random draws would collide about 7 or 8 times (1000 * 999 / 2 / 65536), so a full set
  // needs IDs that are still pending to be skipped.
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_LT(successors, 10);
  EXPECT_EQ(s->Pending(), 1000u);
  loop.clock().Advance(61s);  // the clean-up drops expired requests
  EXPECT_EQ(s->Pending(), 0u);
}

TEST(DnsUdp, TruncatedAnswerIsAskedAgainOnceWithEdns) {
  base::testkit::Loop loop;
  auto t = std::make_shared<RecordingTransport>();
  auto s = ClassicNameServer::New(Loopback(53), t, false, false, 0, {}, loop.clock());
  s->sendQuery(base::Context::Background(), nullptr, "big.test.", {true, false, false});
  loop.RunUntilIdle();
  ASSERT_EQ(t->sent.size(), 1u);
  // Builds the reply out of the query: the copied header carries the pending ID and the copied
  // question its name, type and class, so the answer passes the server's matching and only the
  // truncation flag varies between calls.
  auto answer_to = [](const Bytes& query, bool truncated) {
    auto q = msg::Parse(query);
    msg::Message m;
    m.header = q->header;
    m.header.Response = true;
    m.header.Truncated = truncated;
    m.Questions = q->Questions;
    m.Answers.push_back({q->Questions[0].Name, msg::kTypeA, 1, 60, {7, 7, 7, 7}});
    return *msg::Pack(m);
  };
  t->recv(base::Context::Background(), Loopback(53), answer_to(t->sent[0], true));
  loop.RunUntilIdle();
  ASSERT_EQ(t->sent.size(), 2u);
  auto retry = msg::Parse(t->sent[1]);
  ASSERT_TRUE(retry);
  // An OPT record among the additionals is what makes this an EDNS query, with which a client can
  // announce that it takes larger datagrams.
  ASSERT_EQ(retry->Additionals.size(), 1u);
  EXPECT_EQ(retry->Additionals[0].Type, msg::kTypeOPT);
  EXPECT_FALSE(s->getCacheController().findRecords("big.test."));
  // A truncated answer to the retry is stored as it is.
  t->recv(base::Context::Background(), Loopback(53), answer_to(t->sent[1], true));
  loop.RunUntilIdle();
  // Still two datagrams: the retry is not repeated, so a server that truncates every answer cannot
  // keep the client asking.
  EXPECT_EQ(t->sent.size(), 2u);
  EXPECT_TRUE(s->getCacheController().findRecords("big.test."));
}

// Answers each query with three forged answers first (wrong ID, wrong question, wrong
// sender), then the right one.
class SpoofingResponder {
 public:
  // Port 0 lets the system pick free ports. Both sockets stay bound on the same address, so their
  // ports differ, and that alone makes other_ a wrong sender.
  SpoofingResponder() {
    conn_ = *base::ListenPacket("udp4", "127.0.0.1:0");
    other_ = *base::ListenPacket("udp4", "127.0.0.1:0");
    tasks_.Spawn(Run(conn_, other_));
  }
  // The sockets are closed first: that fails the pending read, on which Run returns, so the wait
  // for the task can end before its 5 seconds are up.
  ~SpoofingResponder() {
    conn_->Close();
    other_->Close();
    (void)tasks_.CloseBlocking(5000ms);
  }
  uint16_t port() const { return conn_->LocalAddr().port; }

 private:
  // The last octet tells a failing test which reply got through: 1 for the wrong ID, 2 for the
  // wrong question, 3 for the wrong sender, 9 for the right one.
  static Bytes Reply(const msg::Message& q, uint16_t id, const std::string& name, uint8_t last) {
    msg::Message m;
    m.header = q.header;
    m.header.ID = id;
    m.header.Response = true;
    m.Questions = {{name, q.Questions[0].Type, 1}};
    m.Answers.push_back({name, msg::kTypeA, 1, 60, {10, 0, 0, last}});
    return *msg::Pack(m);
  }
  static boost::asio::awaitable<void> Run(base::PacketConnPtr conn, base::PacketConnPtr other) {
    std::vector<uint8_t> buf(2048);
    const base::Context bg;
    while (true) {
      auto r = co_await conn->ReadFrom(bg, buf);
      if (!r) co_return;
      auto q = msg::Parse(std::span(buf.data(), r->n));
      if (!q || q->Questions.empty()) continue;
      const auto& name = q->Questions[0].Name;
      const uint16_t id = q->header.ID;
      // The cast wraps 65535 to 0, so the forged ID stays in range and never equals the real one.
      auto wrong_id = Reply(*q, static_cast<uint16_t>(id + 1), name, 1);
      auto wrong_q = Reply(*q, id, "other." + name, 2);
      auto right = Reply(*q, id, name, 9);
      (void)co_await conn->WriteTo(bg, wrong_id, r->from);
      (void)co_await conn->WriteTo(bg, wrong_q, r->from);
      // ID and question are right here; just the socket it leaves from is wrong. The right reply
      // goes out last, so a forged one that was accepted would settle the lookup first.
      auto forged = Reply(*q, id, name, 3);
      (void)co_await other->WriteTo(bg, forged, r->from);
      (void)co_await conn->WriteTo(bg, right, r->from);
    }
  }
  base::PacketConnPtr conn_, other_;
  base::TaskGroup tasks_;
};

TEST(DnsUdpPeer, ForgedAnswersAreDropped) {
  SpoofingResponder responder;
  auto s = ClassicNameServer::New(Loopback(responder.port()), NewSocketTransport(), false, false, 0, {});
  auto r = base::testkit::RunCo(s->QueryIP(base::Context::Background(), "spoof.test", {true, false, false}));
  // The outer result must hold before the inner one, the lookup's own, may be read; the error text
  // exists only when the lookup failed.
  ASSERT_TRUE(r && *r) << (r && !*r ? (*r).error().Text() : "");
  EXPECT_EQ((*r)->IPs, std::vector{net::Address(net::Address::V4{10, 0, 0, 9})});
}

TEST(DnsUdpPeer, AsksDnsmasq) {
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "needs dnsmasq and root";
  testing::Dnsmasq server({"--host-record=a.test,192.0.2.10,2001:db8::10", "--cname=alias.test,a.test"});
  auto s = ClassicNameServer::New(Loopback(server.port()), NewSocketTransport(), false, false, 0, {});
  // dnsmasq needs a moment to bind: ask until it answers, each ask bounded by its own deadline.
  std::optional<base::Result<LookupResult>> got;
  ASSERT_TRUE(base::testkit::Eventually([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    got = base::testkit::RunCo(s->QueryIP(ctx, "a.test", {true, true, false}));
    cancel();
    return got && *got;
  }));
  // Both families were asked for, and the comparison fixes their order too: IPv4 before IPv6.
  EXPECT_EQ((**got).IPs,
            (std::vector{net::Address(net::Address::V4{192, 0, 2, 10}),
                         net::IPAddress(Bytes{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10})}));
  // The alias leads through its CNAME to a.test; IPv6 is not asked for, so only the IPv4 address
  // comes back.
  auto alias = base::testkit::RunCo(s->QueryIP(base::Context::Background(), "alias.test.", {true, false, false}));
  ASSERT_TRUE(alias && *alias);
  EXPECT_EQ((**alias).IPs, std::vector{net::Address(net::Address::V4{192, 0, 2, 10})});
  // An unknown name has to end as a lookup error with DNS code 3 (no such name), not as a time-out
  // or an empty success.
  auto nx = base::testkit::RunCo(s->QueryIP(base::Context::Background(), "none.test", {true, false, false}));
  ASSERT_TRUE(nx);
  ASSERT_FALSE(*nx);
  EXPECT_EQ((*nx).error().Text(), "rcode: 3");
}

TEST(DnsTcpPeer, AsksDnsmasq) {
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "needs dnsmasq and root";
  testing::Dnsmasq server({"--host-record=t.test,192.0.2.20"});
  // Loopback() fixes the network to UDP, so the TCP destination is spelled out.
  net::Destination dest{net::Address(net::Address::V4{127, 0, 0, 1}), net::Port(server.port()), net::Network::TCP};
  auto s = TCPNameServer::New(dest, false, TCPNameServer::LocalDial(), false, false, 0, {});
  EXPECT_EQ(s->Name(), "TCPL//127.0.0.1:" + std::to_string(server.port()));
  std::optional<base::Result<LookupResult>> got;
  ASSERT_TRUE(base::testkit::Eventually([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    got = base::testkit::RunCo(s->QueryIP(ctx, "t.test", {true, false, false}));
    cancel();
    return got && *got;
  }));
  EXPECT_EQ((**got).IPs, std::vector{net::Address(net::Address::V4{192, 0, 2, 20})});
  // Nothing listens: the dial failure ends the wait at once, not at the time-out.
  net::Destination closed{net::Address(net::Address::V4{127, 0, 0, 1}), net::Port(1), net::Network::TCP};
  auto none = TCPNameServer::New(closed, false, TCPNameServer::LocalDial(), false, false, 0, {});
  auto r = base::testkit::RunCo(none->QueryIP(base::Context::Background(), "t.test", {true, false, false}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace vorn::app::dns
