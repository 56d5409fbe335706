// The core's inbound proxies and the HTTP proxy client through whole core instances on
// loopback, driven by real clients and peers: curl through the SOCKS server (4, 4a, 5, with
// and without credentials) and the HTTP proxy server (absolute-form requests with
// keep-alive, CONNECT, credentials, a 100-continue upload), our own SOCKS client's UDP
// ASSOCIATE and its permission, the door inbound (fixed, port map, UDP), and the HTTP proxy
// client through tinyproxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/policy/policy.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/dokodemo/dokodemo.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/proxy/http/http.h"
#include "vorn-core/proxy/socks/protocol.h"
#include "vorn-core/proxy/socks/server.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/config.pb.h"
#include "vorn-core/transport/internet/udp/udp.h"

namespace vorn {
namespace {

using tests::fixtures::FreePort;
using tests::fixtures::HaveProgram;
using tests::fixtures::Process;
namespace pbnet = ::vorn::common::net;

void RegisterOnce() {
  static const bool ok = [] {
    dispatcher::RegisterAll();
    proxyman::inbound::RegisterAll();
    proxyman::outbound::RegisterAll();
    app::policy::RegisterAll();
    return internet::tcp::RegisterAll().has_value() && udp::RegisterAll().has_value() &&
           freedom::RegisterAll().has_value() && socks::RegisterAll().has_value() &&
           socks::RegisterServer().has_value() && http::RegisterAll().has_value() &&
           dokodemo::RegisterAll().has_value();
  }();
  ASSERT_TRUE(ok);
}

uint16_t Port() {
  auto p = FreePort("127.0.0.1");
  EXPECT_TRUE(p);
  return p ? *p : 0;
}

core::InboundHandlerConfig InboundOn(const std::string& tag, uint16_t port, const google::protobuf::Message& proxy) {
  app::proxyman::ReceiverConfig r;
  auto* range = r.mutable_port_list()->add_range();
  range->set_from(port);
  range->set_to(port);
  *r.mutable_listen() = net::NewIPOrDomain(net::LoopbackIPv4);
  core::InboundHandlerConfig c;
  c.set_tag(tag);
  *c.mutable_receiver_settings() = *serial::ToTypedMessage(&r);
  *c.mutable_proxy_settings() = *serial::ToTypedMessage(&proxy);
  return c;
}

// A core with the given inbounds and one outbound (freedom unless given); the policy of
// level 0 waits `handshake` seconds for a handshake.
std::shared_ptr<core::Instance> Build(const std::vector<core::InboundHandlerConfig>& inbounds,
                                      const google::protobuf::Message* out = nullptr, uint32_t handshake = 4,
                                      const app::proxyman::SenderConfig* sender = nullptr) {
  core::Config config;
  core::testing::AddApp(config, app::dispatcher::Config());
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  app::policy::Config pc;
  (*pc.mutable_level())[0].mutable_timeout()->mutable_handshake()->set_value(handshake);
  core::testing::AddApp(config, pc);
  for (const auto& in : inbounds) *config.add_inbound() = in;
  auto* o = config.add_outbound();
  o->set_tag("out");
  proxy::freedom::Config direct;
  *o->mutable_proxy_settings() = *serial::ToTypedMessage(out ? out : &direct);
  if (sender) *o->mutable_sender_settings() = *serial::ToTypedMessage(sender);
  auto v = core::New(config);
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return nullptr;
  auto started = (*v)->Start();
  EXPECT_TRUE(started) << started.error().Text();
  return *v;
}

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command (curl) and takes its standard output.
Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char b[4096];
  while (size_t n = std::fread(b, 1, sizeof b, f)) r.out.append(b, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Curl(const std::string& args) { return "curl -s -S --max-time 120 " + args + " 2>&1"; }

void Timeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Connects to 127.0.0.1:port, sends `request` and reads until the peer closes.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Timeouts(fd);
  sockaddr_in a = Addr("127.0.0.1", port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char b[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// A TCP server on a thread: each connection is handed to `serve` on its own thread.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Addr("127.0.0.1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        Timeouts(c);
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w.join();
  }
  uint16_t port = 0;

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Reads from the socket until `end` has come; everything read.
std::string ReadUntil(int fd, const std::string& end) {
  std::string got;
  char b[4096];
  while (got.find(end) == std::string::npos) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

class ProxyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) GTEST_SKIP() << "needs curl";
    RegisterOnce();
    auto s = tests::fixtures::HttpServer::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    target_ = std::move(*s);
    target_->Set("/x", tests::fixtures::Reply{.status = 200, .body = "hello from x"});
    target_->Set("/y", tests::fixtures::Reply{.status = 200, .body = "hello from y"});
    target_->Set("/chunked", tests::fixtures::Reply{.status = 200, .body = "chunked body", .chunked = true});
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(target_->port()) + path; }
  std::unique_ptr<tests::fixtures::HttpServer> target_;
};

proxy::socks::ServerConfig SocksConfig(bool password) {
  proxy::socks::ServerConfig c;
  c.set_udp_enabled(true);
  if (password) {
    c.set_auth_type(proxy::socks::PASSWORD);
    (*c.mutable_accounts())["alice"] = "wonder land";
  }
  return c;
}

TEST_F(ProxyPeer, SocksServerServesCurl) {
  const uint16_t open = Port(), locked = Port();
  auto v = Build({InboundOn("open", open, SocksConfig(false)), InboundOn("locked", locked, SocksConfig(true))});
  ASSERT_NE(v, nullptr);
  const std::string o = "127.0.0.1:" + std::to_string(open), l = "127.0.0.1:" + std::to_string(locked);
  const std::string byName = "http://localhost:" + std::to_string(target_->port()) + "/x";
  struct Case {
    std::string args;
    std::string want;  // the output; empty: curl must fail
  };
  const Case cases[] = {
      {"--socks4 " + o + " " + Url("/x"), "hello from x"},
      {"--socks4a " + o + " " + byName, "hello from x"},
      {"--socks5 " + o + " " + Url("/x"), "hello from x"},
      {"--socks5-hostname " + o + " " + byName, "hello from x"},
      {"--socks5 " + l + " -U 'alice:wonder land' " + Url("/y"), "hello from y"},
      {"--socks5-hostname " + l + " -U 'alice:wonder land' " + byName, "hello from x"},
      // Refused: a wrong password, no credentials, SOCKS 4 where a password is needed.
      {"--socks5 " + l + " -U 'alice:wrong' " + Url("/x"), ""},
      {"--socks5 " + l + " " + Url("/x"), ""},
      {"--socks4 " + l + " " + Url("/x"), ""},
      // An HTTP request on the SOCKS port goes to the HTTP proxy server.
      {"-x http://" + o + " " + Url("/y"), "hello from y"},
      {"-x http://" + l + " -U 'alice:wonder land' " + Url("/y"), "hello from y"},
  };
  for (const auto& c : cases) {
    auto r = Shell(Curl(c.args));
    if (c.want.empty()) {
      EXPECT_NE(r.status, 0) << c.args << ": " << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << c.args << ": " << r.out;
      EXPECT_EQ(r.out, c.want) << c.args;
    }
  }
  // Without credentials the SOCKS port's HTTP server answers 407.
  auto r = Shell(Curl("-o /dev/null -w '%{http_code}' -x http://" + l + " " + Url("/y")));
  EXPECT_EQ(r.out, "407");
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// The UDP ASSOCIATE of our own client over a TCP connection of its own.
boost::asio::awaitable<base::Result<std::pair<base::ConnPtr, protocol::RequestHeader>>> Associate(uint16_t port,
                                                                                                  std::string user,
                                                                                                  std::string password,
                                                                                                  uint16_t udpPort) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) co_return base::Fail(c.error());
  protocol::RequestHeader req;
  req.Version = 5;
  req.Command = protocol::RequestCommand::UDP;
  req.Address = net::LoopbackIPv4;
  req.Port = net::Port(udpPort);
  if (!user.empty()) {
    proxy::socks::Account a;
    a.set_username(user);
    a.set_password(password);
    auto mu = std::make_shared<protocol::MemoryUser>();
    mu->Account = std::make_shared<socks::Account>(a);
    req.User = mu;
  }
  auto relay = co_await socks::ClientHandshake(ctx, req, **c);
  if (!relay) co_return base::Fail(relay.error());
  if (!*relay) co_return base::Fail("no relay");
  co_return std::make_pair(*c, **relay);
}

// Ends the association from our side and waits for the server to close its end.
boost::asio::awaitable<bool> FinishAssociation(base::ConnPtr c) {
  const base::Context ctx;
  (void)c->CloseWrite();
  uint8_t b[64];
  auto n = co_await c->Read(ctx, b);
  co_return !n && base::IsEndOfStream(n.error());
}

// A UDP socket bound to `ip` on a free port.
int UdpSocket(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  Timeouts(fd);
  sockaddr_in a = Addr(ip, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends one SOCKS datagram for 127.0.0.1:to through the relay at 127.0.0.1:relay.
void SendThrough(int fd, uint16_t relay, uint16_t to, const std::string& payload) {
  protocol::RequestHeader h;
  h.Address = net::LoopbackIPv4;
  h.Port = net::Port(to);
  auto b = socks::EncodeUDPPacket(h, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(b);
  sockaddr_in a = Addr("127.0.0.1", relay);
  (void)::sendto(fd, b->Bytes().data(), b->Bytes().size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  b->Release();
}

// The payload of the next SOCKS datagram, with the address it names.
std::string ReceiveThrough(int fd, uint16_t* from = nullptr) {
  uint8_t b[4096];
  const ssize_t n = ::recv(fd, b, sizeof b, 0);
  if (n <= 0) return "";
  buf::Buffer buffer = buf::New();
  auto room = buffer.Extend(static_cast<int32_t>(n));
  std::copy_n(b, n, room.begin());
  auto h = socks::DecodeUDPPacket(buffer);
  std::string out;
  if (h) {
    out.assign(reinterpret_cast<const char*>(buffer.Bytes().data()), buffer.Bytes().size());
    if (from) *from = h->Port.Value();
  }
  buffer.Release();
  return out;
}

// Echoes every datagram and keeps what it saw, in order.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = UdpSocket("127.0.0.1");
    port = LocalPort(fd_);
    thread_ = std::thread([this] {
      char b[4096];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (stop_) return;
          continue;
        }
        if (n <= 0 || stop_) return;
        {
          std::lock_guard lk(mu_);
          seen_.emplace_back(b, static_cast<size_t>(n));
        }
        (void)::sendto(fd_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ProxyPeer, SocksUdpBelongsToTheLiveAssociation) {
  const uint16_t locked = Port();
  auto v = Build({InboundOn("locked", locked, SocksConfig(true))});
  ASSERT_NE(v, nullptr);
  UdpEcho echo;
  const int mine = UdpSocket("127.0.0.1");
  const int other = UdpSocket("127.0.0.1");
  const int foreign = UdpSocket("127.0.0.2");

  // Our client names no UDP port in its request, so any port of its host is served while the
  // association lives; another host is not (a named port narrows it further: the filter's
  // unit test).
  auto assoc = base::testkit::RunCo(Associate(locked, "alice", "wonder land", 0));
  ASSERT_TRUE(assoc && *assoc) << (assoc ? (*assoc).error().Text() : "not run");
  auto [tcp, relay] = **assoc;
  EXPECT_EQ(relay.Port.Value(), locked);
  SendThrough(foreign, locked, echo.port, "from another host");
  SendThrough(other, locked, echo.port, "from another port");
  EXPECT_EQ(ReceiveThrough(other), "from another port");
  SendThrough(mine, locked, echo.port, "one");
  uint16_t from = 0;
  EXPECT_EQ(ReceiveThrough(mine, &from), "one");
  EXPECT_EQ(from, echo.port);

  // A wrong password gets no association at all.
  auto refused = base::testkit::RunCo(Associate(locked, "alice", "wrong", 0));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  // Once the association's connection closed, its permission is gone: the server closes its
  // end after it has let the permission go.
  auto ended = base::testkit::RunCo(FinishAssociation(tcp));
  ASSERT_TRUE(ended && *ended);
  tcp->Close();
  // The server reads the datagram when it gets to it; the next association must not open
  // before it has been refused (it would be taken under that one).
  sockaddr_in mineAddr{};
  socklen_t mineLen = sizeof mineAddr;
  ASSERT_EQ(::getsockname(mine, reinterpret_cast<sockaddr*>(&mineAddr), &mineLen), 0);
  const std::string refusal = "Unauthorized UDP access from 127.0.0.1:" + std::to_string(ntohs(mineAddr.sin_port));
  vorn::log::testing::LogCapture logs;
  SendThrough(mine, locked, echo.port, "after the association");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto refused_seen = [&] {
    for (const auto& line : logs.Lines()) {
      if (line.find(refusal) != std::string::npos) return true;
    }
    return false;
  };
  while (!refused_seen() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused_seen());
  logs.Stop();
  // A new association serves the host again; the datagram sent while none was open must not
  // have reached the echo server.
  auto again = base::testkit::RunCo(Associate(locked, "alice", "wonder land", 0));
  ASSERT_TRUE(again && *again);
  SendThrough(other, locked, echo.port, "two");
  EXPECT_EQ(ReceiveThrough(other), "two");
  (*again)->first->Close();
  EXPECT_EQ(echo.Seen(), (std::vector<std::string>{"from another port", "one", "two"}));
  ::close(mine);
  ::close(other);
  ::close(foreign);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

proxy::http::ServerConfig HttpConfig(bool password) {
  proxy::http::ServerConfig c;
  if (password) (*c.mutable_accounts())["bob"] = "builder";
  return c;
}

TEST_F(ProxyPeer, HttpProxyServerServesCurl) {
  const uint16_t open = Port(), locked = Port();
  auto v = Build({InboundOn("open", open, HttpConfig(false)), InboundOn("locked", locked, HttpConfig(true))});
  ASSERT_NE(v, nullptr);
  const std::string o = "http://127.0.0.1:" + std::to_string(open);
  const std::string l = "http://127.0.0.1:" + std::to_string(locked);

  // Two requests on one proxy connection (curl asks for keep-alive): the second makes no
  // new connection. A chunked answer ends the connection after it.
  auto r = Shell(Curl("-x " + o + " -w ' %{num_connects}\\n' " + Url("/x") + " " + Url("/y")));
  EXPECT_EQ(r.out, "hello from x 1\nhello from y 0\n");
  r = Shell(Curl("-x " + o + " -w ' %{num_connects}\\n' " + Url("/chunked") + " " + Url("/x")));
  EXPECT_EQ(r.out, "chunked body 1\nhello from x 1\n");
  // The target sees origin-form requests that close, without the proxy's headers.
  const auto seen = target_->RequestsTo("/x");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/x");
  EXPECT_EQ(seen.back().headers.Get("Connection"), "close");
  EXPECT_FALSE(seen.back().headers.Has("Proxy-Connection"));

  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"-p -x " + o + " " + Url("/x"), "hello from x"},
      {"-x " + l + " --proxy-user bob:builder " + Url("/y"), "hello from y"},
      {"-p -x " + l + " --proxy-user bob:builder " + Url("/y"), "hello from y"},
      {"-o /dev/null -w '%{http_code}' -x " + l + " " + Url("/y"), "407"},
      {"-o /dev/null -w '%{http_code}' -x " + l + " --proxy-user bob:wrong " + Url("/y"), "407"},
  };
  for (const auto& c : cases) {
    r = Shell(Curl(c.args));
    EXPECT_EQ(r.out, c.want) << c.args;
  }

  // A request with both a length and chunked coding is refused: the next hop could read a
  // second request out of its body.
  const std::string smuggle = "POST " + Url("/x") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n" +
                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const size_t before = target_->Requests().size();
  const std::string answer = Exchange(open, smuggle);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_EQ(target_->Requests().size(), before);
  EXPECT_TRUE(target_->RequestsTo("/smuggled").empty());
  // A head that reaches the limit without ending is refused as well (exactly the limit, so
  // that the server has read all of it when it closes).
  std::string huge = "GET " + Url("/x") + " HTTP/1.1\r\nX-Big: ";
  huge.resize(64 * 1024, 'a');
  EXPECT_EQ(Exchange(open, huge).rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

TEST_F(ProxyPeer, HttpProxyServerPassesOn100Continue) {
  const uint16_t open = Port();
  auto v = Build({InboundOn("open", open, HttpConfig(false))});
  ASSERT_NE(v, nullptr);
  // The target answers the head with 100 Continue, reads the declared body and answers with
  // the number of bytes it got.
  RawServer upload([](int fd) {
    std::string got = ReadUntil(fd, "\r\n\r\n");
    const size_t end = got.find("\r\n\r\n") + 4;
    const size_t at = got.find("Content-Length: ");
    if (at == std::string::npos) return;
    const size_t want = std::stoul(got.substr(at + 16));
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)::send(fd, cont.data(), cont.size(), MSG_NOSIGNAL);
    size_t have = got.size() - end;
    char b[8192];
    while (have < want) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    const std::string body = "got " + std::to_string(have);
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  });
  base::testkit::TempDir dir;
  const std::string file = (dir / "upload").string();
  std::ofstream(file) << std::string(300000, 'u');
  auto r = Shell(Curl("-v -x http://127.0.0.1:" + std::to_string(open) + " -H 'Expect: 100-continue' --data-binary @" +
                      file + " http://127.0.0.1:" + std::to_string(upload.port) + "/up"));
  EXPECT_NE(r.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("got 300000"), std::string::npos) << r.out;
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

proxy::dokodemo::Config Door(std::string address, uint32_t port, std::vector<pbnet::Network> networks) {
  proxy::dokodemo::Config c;
  if (!address.empty()) *c.mutable_address() = net::NewIPOrDomain(net::ParseAddress(address));
  c.set_port(port);
  for (auto n : networks) c.add_networks(n);
  return c;
}

TEST_F(ProxyPeer, DoorForwardsToItsDestination) {
  UdpEcho echo;
  const uint16_t fixed = Port(), mapped = Port(), bad = Port(), udpDoor = Port();
  auto byMap = Door("", 0, {pbnet::TCP});
  (*byMap.mutable_port_map())[std::to_string(mapped)] = ":" + std::to_string(target_->port());
  auto badMap = Door("", 0, {pbnet::TCP});
  (*badMap.mutable_port_map())[std::to_string(bad)] = "127.0.0.1:http";
  auto v = Build({InboundOn("fixed", fixed, Door("127.0.0.1", target_->port(), {pbnet::TCP})),
                  InboundOn("mapped", mapped, byMap), InboundOn("bad", bad, badMap),
                  InboundOn("udp", udpDoor, Door("127.0.0.1", echo.port, {pbnet::UDP}))});
  ASSERT_NE(v, nullptr);
  auto r = Shell(Curl("http://127.0.0.1:" + std::to_string(fixed) + "/x"));
  EXPECT_EQ(r.out, "hello from x");
  r = Shell(Curl("http://127.0.0.1:" + std::to_string(mapped) + "/y"));
  EXPECT_EQ(r.out, "hello from y");
  // A map entry whose port is no number fails that connection; the core goes on.
  r = Shell(Curl("http://127.0.0.1:" + std::to_string(bad) + "/y"));
  EXPECT_NE(r.status, 0);
  r = Shell(Curl("http://127.0.0.1:" + std::to_string(fixed) + "/y"));
  EXPECT_EQ(r.out, "hello from y");

  // UDP: replies come back from the door's own port.
  const int fd = UdpSocket("127.0.0.1");
  sockaddr_in to = Addr("127.0.0.1", udpDoor);
  for (const std::string msg : {"first datagram", "second datagram"}) {
    (void)::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char b[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(b, static_cast<size_t>(n)), msg);
    EXPECT_EQ(ntohs(from.sin_port), udpDoor);
  }
  ::close(fd);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// tinyproxy on loopback, with basic credentials when given.
std::unique_ptr<Process> Tinyproxy(const base::testkit::TempDir& dir, uint16_t port, const std::string& user = "",
                                   const std::string& password = "") {
  const std::string conf = (dir / "tinyproxy.conf").string();
  std::ofstream f(conf);
  f << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Error\n";
  if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
  f.close();
  auto p = Process::Start({"tinyproxy", "-d", "-c", conf});
  if (!p || !tests::fixtures::WaitForListener("127.0.0.1", port)) return nullptr;
  return std::move(*p);
}

proxy::http::ClientConfig HttpClient(uint16_t port, const std::string& user = "", const std::string& password = "") {
  proxy::http::ClientConfig c;
  auto* s = c.mutable_server();
  *s->mutable_address() = net::NewIPOrDomain(net::LoopbackIPv4);
  s->set_port(port);
  if (!user.empty()) {
    proxy::http::Account a;
    a.set_username(user);
    a.set_password(password);
    auto* u = s->mutable_user();
    *u->mutable_account() = *serial::ToTypedMessage(&a);
  }
  return c;
}

TEST_F(ProxyPeer, HttpClientThroughTinyproxy) {
  if (!HaveProgram("tinyproxy")) GTEST_SKIP() << "needs tinyproxy";
  base::testkit::TempDir dir;
  const uint16_t tp = Port();
  auto proxy = Tinyproxy(dir, tp, "carol", "secret");
  ASSERT_NE(proxy, nullptr);
  target_->Set("/big", tests::fixtures::Reply{.status = 200, .body = std::string(64 << 20, 'b')});
  // The target that speaks first: a banner, then an echo of one line.
  RawServer banner([](int fd) {
    const std::string hello = "220 banner first\r\n";
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    const std::string line = ReadUntil(fd, "\n");
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  });

  const uint16_t web = Port(), speaks = Port(), wrong = Port();
  auto good = HttpClient(tp, "carol", "secret");
  auto v = Build({InboundOn("web", web, Door("127.0.0.1", target_->port(), {pbnet::TCP})),
                  InboundOn("banner", speaks, Door("127.0.0.1", banner.port, {pbnet::TCP}))},
                 &good, 1);
  ASSERT_NE(v, nullptr);
  auto bad = HttpClient(tp, "carol", "wrong");
  auto w = Build({InboundOn("web", wrong, Door("127.0.0.1", target_->port(), {pbnet::TCP}))}, &bad, 1);
  ASSERT_NE(w, nullptr);

  auto r = Shell(Curl("http://127.0.0.1:" + std::to_string(web) + "/x"));
  EXPECT_EQ(r.out, "hello from x");
  r = Shell(Curl("http://127.0.0.1:" + std::to_string(web) + "/big | sha256sum"));
  auto want = Shell("head -c " + std::to_string(64 << 20) + " /dev/zero | tr '\\0' b | sha256sum");
  EXPECT_EQ(r.out, want.out);
  // The banner comes before the client has sent anything.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Timeouts(fd);
  sockaddr_in a = Addr("127.0.0.1", speaks);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "220 banner first\r\n");
  (void)::send(fd, "echo me\n", 8, MSG_NOSIGNAL);
  EXPECT_EQ(ReadUntil(fd, "\n"), "echo me\n");
  ::close(fd);
  // Wrong credentials: tinyproxy refuses every attempt; the client sees the connection end.
  r = Shell(Curl("http://127.0.0.1:" + std::to_string(wrong) + "/x"));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  EXPECT_TRUE(base::testkit::Await(w->Close()));
}

// TLS to the proxy, trusting only the test CA.
app::proxyman::SenderConfig TlsTo(const tests::fixtures::TestCA& ca) {
  transport::internet::tls::Config t;
  t.set_server_name("localhost");
  t.set_disable_system_root(true);
  t.add_next_protocol("h2");
  auto* cert = t.add_certificate();
  cert->set_certificate(ca.CertPem());
  cert->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  app::proxyman::SenderConfig s;
  auto* st = s.mutable_stream_settings();
  st->set_protocol_name("tcp");
  *st->add_security_settings() = *serial::ToTypedMessage(&t);
  st->set_security_type(serial::GetMessageType(t));
  return s;
}

// Established connections to 127.0.0.1:port, as the kernel lists them.
int ConnectionsTo(uint16_t port) {
  auto r = Shell("ss -tnH state established '( dport = :" + std::to_string(port) + " )' | wc -l");
  return std::atoi(r.out.c_str());
}

TEST_F(ProxyPeer, HttpClientThroughHttp2Proxy) {
  if (!HaveProgram("tinyproxy") || !HaveProgram("nghttpx") || !HaveProgram("ss")) {
    GTEST_SKIP() << "needs tinyproxy, nghttpx and ss";
  }
  base::testkit::TempDir dir;
  const uint16_t tp = Port(), np = Port();
  auto backend = Tinyproxy(dir, tp);
  ASSERT_NE(backend, nullptr);
  // nghttpx speaks HTTP/2 over TLS in front and hands the tunnels to tinyproxy. The system's
  // configuration file is not read: it adds a listener of its own on a fixed port.
  tests::fixtures::TestCA ca;
  tests::fixtures::TestCA::Write(ca.Issue({"localhost"}), dir.path(), "proxy");
  auto front =
      Process::Start({"nghttpx", "--conf=/dev/null", "--http2-proxy", "--frontend=127.0.0.1," + std::to_string(np),
                      "--backend=127.0.0.1," + std::to_string(tp), "--workers=1", "--no-ocsp", "--log-level=ERROR",
                      "--accesslog-file=/dev/null", (dir / "proxy.key").string(), (dir / "proxy.crt").string()});
  ASSERT_TRUE(front && tests::fixtures::WaitForListener("127.0.0.1", np, std::chrono::seconds(30)));
  target_->Set("/big", tests::fixtures::Reply{.status = 200, .body = std::string(64 << 20, 'h')});
  RawServer banner([](int fd) {
    const std::string hello = "220 banner over h2\r\n";
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    const std::string line = ReadUntil(fd, "\n");
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  });

  const auto sender = TlsTo(ca);
  const uint16_t web = Port(), speaks = Port(), other = Port();
  auto first = HttpClient(np, "dave", "one");
  auto v = Build({InboundOn("web", web, Door("127.0.0.1", target_->port(), {pbnet::TCP})),
                  InboundOn("banner", speaks, Door("127.0.0.1", banner.port, {pbnet::TCP}))},
                 &first, 1, &sender);
  ASSERT_NE(v, nullptr);
  auto second = HttpClient(np, "erin", "two");
  auto w = Build({InboundOn("web", other, Door("127.0.0.1", target_->port(), {pbnet::TCP}))}, &second, 1, &sender);
  ASSERT_NE(w, nullptr);

  auto r = Shell(Curl("http://127.0.0.1:" + std::to_string(web) + "/big | sha256sum"));
  auto want = Shell("head -c " + std::to_string(64 << 20) + " /dev/zero | tr '\\0' h | sha256sum");
  EXPECT_EQ(r.out, want.out);
  // Further tunnels of the same outbound ride the connection it holds.
  r = Shell(Curl("http://127.0.0.1:" + std::to_string(web) + "/x"));
  EXPECT_EQ(r.out, "hello from x");
  EXPECT_EQ(ConnectionsTo(np), 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Timeouts(fd);
  sockaddr_in a = Addr("127.0.0.1", speaks);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "220 banner over h2\r\n");
  (void)::send(fd, "echo me\n", 8, MSG_NOSIGNAL);
  EXPECT_EQ(ReadUntil(fd, "\n"), "echo me\n");
  ::close(fd);
  EXPECT_EQ(ConnectionsTo(np), 1);
  // Another outbound with other credentials makes a connection of its own.
  r = Shell(Curl("http://127.0.0.1:" + std::to_string(other) + "/y"));
  EXPECT_EQ(r.out, "hello from y");
  EXPECT_EQ(ConnectionsTo(np), 2);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  EXPECT_TRUE(base::testkit::Await(w->Close()));
}

}  // namespace
}  // namespace vorn
