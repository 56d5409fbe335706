/*
 * Feeds whole client streams into Server::Process through an in-memory pipe and checks which link
 * the server opens and which bytes it returns. Send writes the client's side before Process runs,
 * firstDataDispatcher stands in for routing and notes the link's destination and first data, and
 * Drain reads the replies once the server's end is closed. The other tests look at the networks
 * offered and at UDPFilter directly, without connections.
 */
#include "vorn-core/proxy/socks/server.h"

#include <gtest/gtest.h>

#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "vorn-core/common/session/session.h"

namespace vorn::socks {
namespace {

// Records the destination and the first data of every link.
class firstDataDispatcher final : public routing::Dispatcher {
 public:
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination) override {
    co_return base::Fail("not used");
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination dest,
                                                          transport::Link link) override {
    // Pushed together with first below, one entry per link, so equal indexes in the two vectors
    // belong together.
    seen.push_back(dest);
    auto r = co_await link.Reader->ReadMultiBuffer();
    // Sized from the list and filled before the release, since the data is gone once the buffers
    // are freed.
    std::string data(static_cast<size_t>(r.mb.Len()), '\0');
    (void)r.mb.Copy(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    buf::ReleaseMulti(r.mb);
    first.push_back(data);
    co_return base::Ok();
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::vector<net::Destination> seen;
  std::vector<std::string> first;
};

// Takes the bytes by value, so they stay valid in the coroutine's frame during the write. With end
// set it closes just the sending direction, and replies can still be read from the same end.
boost::asio::awaitable<base::Result<void>> Send(base::ConnPtr c, std::string bytes, bool end) {
  auto w = co_await c->Write(base::Context(), std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (end) (void)c->CloseWrite();
  co_return w;
}

// Reads until an error or the end of the stream, so the other end must be closed first or this
// would wait on.
boost::asio::awaitable<std::string> Drain(base::ConnPtr c) {
  std::string out;
  uint8_t b[512];
  for (;;) {
    auto n = co_await c->Read(base::Context(), b);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(b), *n);
  }
}

TEST(SocksServer, FirstBytesDecideTheProtocol) {
  base::testkit::Loop loop;
  struct Case {
    std::string name;
    std::string client;  // all the client sends before it ends its direction
    std::string reply;   // what it gets back
    std::string dest;    // the link's destination; empty: no link
    std::string first;   // the link's first data
  };
  const std::string socks5 =
      std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01\xc0\x00\x02\x07\x01\xbb", 10);
  // "early" is sent right behind the request and must arrive as the link's first data, which shows
  // that the handshake does not swallow it. An empty reply next to a destination means that the
  // reply is not compared.
  const Case cases[] = {
      {"SOCKS 5 with data behind the request", socks5 + "early", "", "tcp:192.0.2.7:443", "early"},
      {"HTTP CONNECT on the SOCKS port", "CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\n\r\nearly",
       "HTTP/1.1 200 Connection established\r\n\r\n", "tcp:192.0.2.7:443", "early"},
      {"closed before the first byte", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Server server(proxy::socks::ServerConfig(), std::make_shared<policy::DefaultManager>(), true, loop.clock());
    auto [conn, peer] = base::testkit::Pipe({.clock = &loop.clock()});
    auto in = std::make_shared<session::Inbound>();
    // processTCP refuses a connection whose inbound has no valid gateway.
    in->Gateway = net::Destination{net::ParseAddress("127.0.0.1"), net::Port(1080), net::Network::TCP};
    const base::Context ctx = session::ContextWithInbound(base::Context(), in);
    ASSERT_TRUE(base::testkit::RunCo(loop, Send(peer, c.client, true)));
    auto d = std::make_shared<firstDataDispatcher>();
    auto r = base::testkit::RunCo(loop, server.Process(ctx, net::Network::TCP, conn, d));
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(*r) << c.name << ": " << r->error().Text();
    conn->Close();
    auto reply = base::testkit::RunCo(loop, Drain(peer));
    ASSERT_TRUE(reply);
    if (c.dest.empty()) {
      // The client that sends nothing must leave the dispatcher untouched, while Process still
      // returns success.
      EXPECT_TRUE(d->seen.empty()) << c.name;
      continue;
    }
    if (!c.reply.empty()) {
      EXPECT_EQ(*reply, c.reply) << c.name;
    }
    ASSERT_EQ(d->seen.size(), 1u) << c.name;
    EXPECT_EQ(d->seen[0].String(), c.dest) << c.name;
    EXPECT_EQ(d->first[0], c.first) << c.name;
  }
}

TEST(SocksServer, NetworksFollowUdpEnabled) {
  proxy::socks::ServerConfig c;
  Server tcpOnly(c, nullptr, true);
  EXPECT_EQ(tcpOnly.Network(), std::vector<net::Network>{net::Network::TCP});
  c.set_udp_enabled(true);
  Server both(c, nullptr, true);
  EXPECT_EQ(both.Network(), (std::vector<net::Network>{net::Network::TCP, net::Network::UDP}));
  // UDP alone creates no filter; it depends on password auth, as the last check shows.
  EXPECT_EQ(both.Filter(), nullptr);
  c.set_auth_type(proxy::socks::PASSWORD);
  EXPECT_NE(Server(c, nullptr, true).Filter(), nullptr);
}

TEST(SocksServer, UdpPermissionsOfLiveAssociations) {
  UDPFilter f;
  const base::NetAddr client{"tcp", "10.0.0.2", 50000};
  // Port 0 admits the host from whatever port it sends, here 1 and 7000. The second permission
  // admits 7000 alone, so 7001 from that host is refused.
  const uint64_t anyPort = f.Add(client, 0);
  const uint64_t onePort = f.Add(base::NetAddr{"tcp", "10.0.0.3", 50001}, 7000);
  struct Case {
    base::NetAddr source;
    bool allowed;
  };
  for (const Case& c : {Case{{"udp", "10.0.0.2", 1}, true}, Case{{"udp", "10.0.0.2", 7000}, true},
                        Case{{"udp", "10.0.0.3", 7000}, true}, Case{{"udp", "10.0.0.3", 7001}, false},
                        Case{{"udp", "10.0.0.4", 7000}, false}}) {
    EXPECT_EQ(f.Check(c.source), c.allowed) << c.source.String();
  }
  f.Remove(anyPort);
  EXPECT_FALSE(f.Check({"udp", "10.0.0.2", 1}));
  // Two associations of one host: the permission stays while one of them lives.
  const uint64_t second = f.Add(base::NetAddr{"tcp", "10.0.0.3", 50002}, 7000);
  f.Remove(onePort);
  EXPECT_TRUE(f.Check({"udp", "10.0.0.3", 7000}));
  f.Remove(second);
  EXPECT_FALSE(f.Check({"udp", "10.0.0.3", 7000}));
}

}  // namespace
}  // namespace vorn::socks
