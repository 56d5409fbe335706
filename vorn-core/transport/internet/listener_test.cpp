/*
 * Exercises the listener registry, DefaultListener on real TCP, UDP and Unix sockets, and the
 * PROXY protocol parser and listener. The registry tests use functions that open no socket and
 * note the address they were given, while the socket tests create their own DefaultListener, so
 * their controllers stay out of the shared one. The PROXY test runs a server task and its clients
 * in one coroutine group, one client after the other, so that the order of the results is fixed.
 */
#include "vorn-core/transport/internet/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/testing.h"
#include "vorn-core/transport/internet/proxyproto.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// Takes a string_view so that a length given by the caller can carry a NUL into the bytes; a plain
// literal would end at the first one.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Starts at -1 so that a failed getsockopt cannot pass for the 0 or 1 a test expects.
int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

// Opens no socket; it gives the registered "tcp" function a non-null listener to return.
class FakeListener final : public Listener {
 public:
  base::NetAddr Addr() const override { return {}; }
  base::Result<void> Close() override { return base::Ok(); }
};

// Written by the "tcp" function alone, so an empty value after a call means that function was not
// reached.
std::string last_listen_address;
void RegisterListenersOnce() {
  // The static initializer runs the registrations once per process; a second run would be refused
  // because the names are taken, and the expectations would fail.
  static bool done = [] {
    (void)RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<ProxyConfig>(); });
    EXPECT_TRUE(RegisterTransportListener("tcp",
                                          [](base::Context, net::Address a, net::Port p, MemoryStreamConfigPtr,
                                             ConnHandler) -> asio::awaitable<base::Result<ListenerPtr>> {
                                            last_listen_address = a.String() + ":" + p.String();
                                            co_return ListenerPtr(std::make_shared<FakeListener>());
                                          }));
    // Is found in the registry but fails, to show how ListenTCP wraps a transport's error.
    EXPECT_TRUE(RegisterTransportListener(
        "broken",
        [](base::Context, net::Address, net::Port, MemoryStreamConfigPtr,
           ConnHandler) -> asio::awaitable<base::Result<ListenerPtr>> { co_return base::Fail("no room"); }));
    return true;
  }();
  (void)done;
}

MemoryStreamConfigPtr Named(std::string name) {
  auto s = std::make_shared<MemoryStreamConfig>();
  s->ProtocolName = std::move(name);
  return s;
}

TEST(ListenTCP, AddressesAndRegistry) {
  RegisterListenersOnce();
  struct Case {
    const char* host;
    MemoryStreamConfigPtr settings;
    std::string error;  // "" for success
    std::string listened;
  };
  // Null settings resolve to the registered "tcp" function, which must see localhost already
  // turned into 127.0.0.1. "quic" is not in the registry. For "broken" the transport's own "no
  // room" follows the outer message after " > ".
  const Case cases[] = {
      {"localhost", nullptr, "", "127.0.0.1:8080"},
      {"example.com", nullptr, "transport/internet: domain address is not allowed for listening: example.com", ""},
      {"127.0.0.1", Named("quic"), "transport/internet: quic listener not registered.", ""},
      {"127.0.0.1", Named("broken"), "transport/internet: failed to listen on address: 127.0.0.1:8080 > no room", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    last_listen_address.clear();
    // The empty handler is never called, since the registered functions ignore it.
    auto r = base::testkit::RunCo(ListenTCP(base::Context(), net::ParseAddress(c.host), 8080, c.settings, {}));
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      ASSERT_TRUE(r->has_value()) << r->error().Text();
      EXPECT_EQ(last_listen_address, c.listened);
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().Text(), c.error);
      EXPECT_TRUE(last_listen_address.empty());
    }
  }
  // ListenUnix searches the same registry but words its error differently.
  auto u = base::testkit::RunCo(ListenUnix(base::Context(), net::ParseAddress("/tmp/x"), Named("quic"), {}));
  ASSERT_TRUE(u && !*u);
  EXPECT_EQ(u->error().Text(), "transport/internet: quic unix listener not registered.");
  // The name is checked before anything is stored, so the empty function never enters the
  // registry.
  auto dup = RegisterTransportListener("tcp", {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "transport/internet: tcp listener already registered.");
  EXPECT_EQ(RegisterListenerController(nullptr).error().Text(), "transport/internet: nil listener controller");
}

TEST(DefaultListener, UnixPermissions) {
  base::testkit::TempDir dir;
  struct Case {
    std::string name;  // relative to the directory
    std::string error;
    std::string path;  // what is listened on
    int mode;          // -1: not checked
  };
  // One comma splits off the mode, while "c,d,0666" has two and is taken whole as a file name. "9"
  // is not an octal digit, and twelve sevens need 36 bits, more than the 32-bit value holds.
  const Case cases[] = {
      {"a.sock,0666", "", "a.sock", 0666},
      {"b.sock,0600", "", "b.sock", 0600},
      {"c,d,0666", "", "c,d,0666", -1},
      {"e.sock,9", "transport/internet: failed to parse permission: 9", "", -1},
      {"f.sock,777777777777", "transport/internet: failed to parse permission: 777777777777", "", -1},
  };
  DefaultListener dl;
  bool controller_ran = false;
  dl.controllers.push_back([&](const std::string&, const std::string&, int) -> base::Result<void> {
    controller_ran = true;
    return base::Ok();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string full = (dir.path() / c.name).string();
    auto l = dl.Listen(base::Context(), base::NetAddr{"unix", full, 0}, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      // Compares the start only, because the parse error follows as the cause.
      EXPECT_TRUE(l.error().Text().starts_with(c.error)) << l.error().Text();
      continue;
    }
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    const std::string path = (dir.path() / c.path).string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.mode >= 0) {
      // The mask drops the file type bits that stat reports along with the mode.
      EXPECT_EQ(static_cast<int>(st.st_mode & 0777), c.mode);
    }
    // Without socket settings there is no PROXY wrapper around it, so the result is the Unix
    // wrapper itself.
    auto* w = dynamic_cast<UnixListenerWrapper*>(l->get());
    ASSERT_NE(w, nullptr);
    // The lock path is built from the path after the permission has been cut off.
    EXPECT_EQ(w->locker->path, path + ".lock");
    (*l)->Close();
  }
  // The Unix branch hands no control callback to base, so the controller must not have run.
  EXPECT_FALSE(controller_ran);
}

// Dialling before accepting works in a single coroutine because the kernel completes the
// connection from the listen backlog. The checks are EXPECT, since ASSERT contains a plain return,
// which a coroutine does not allow.
asio::awaitable<void> AcceptUnixPeer(base::ListenerPtr l, std::string path, base::NetAddr* remote) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "unix", path);
  EXPECT_TRUE(c.has_value());
  auto a = co_await l->Accept(ctx);
  EXPECT_TRUE(a.has_value());
  if (a) {
    *remote = (*a)->RemoteAddr();
    (*a)->Close();
  }
  if (c) (*c)->Close();
}

TEST(DefaultListener, UnixPeerLooksLikeAnIpPeer) {
  base::testkit::TempDir dir;
  const std::string path = (dir.path() / "p.sock").string();
  DefaultListener dl;
  auto l = dl.Listen(base::Context(), base::NetAddr{"unix", path, 0}, nullptr);
  ASSERT_TRUE(l.has_value());
  base::NetAddr remote;
  base::testkit::RunCo(AcceptUnixPeer(*l, path, &remote));
  EXPECT_EQ(remote, (base::NetAddr{"tcp", "0.0.0.0", 0}));
  (*l)->Close();
}

TEST(DefaultListener, TcpKeepAliveAndControllers) {
  DefaultListener dl;
  std::vector<std::string> ran;
  // Fails on purpose: the listeners below must still open, as controller errors are merely logged.
  dl.controllers.push_back([&](const std::string& network, const std::string&, int) -> base::Result<void> {
    ran.push_back(network);
    return base::Fail("bind failed");
  });
  auto l = dl.Listen(base::Context(), base::NetAddr{"tcp", "127.0.0.1", 0}, nullptr);
  ASSERT_TRUE(l.has_value());
  // Null settings mean keep-alive is switched off explicitly.
  EXPECT_EQ(GetInt((*l)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  (*l)->Close();

  auto s = std::make_shared<SocketConfig>();
  s->set_tcp_keep_alive_idle(60);
  l = dl.Listen(base::Context(), base::NetAddr{"tcp", "127.0.0.1", 0}, s);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(GetInt((*l)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt((*l)->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE), 60);
  (*l)->Close();

  // With idle still 60 the signs now differ. The call fails before a socket exists, so it adds no
  // entry to ran.
  s->set_tcp_keep_alive_interval(-1);
  auto bad = dl.Listen(base::Context(), base::NetAddr{"tcp", "127.0.0.1", 0}, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "transport/internet: invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: 60 -1");

  auto p = dl.ListenPacket(base::Context(), base::NetAddr{"udp", "127.0.0.1", 0}, nullptr);
  ASSERT_TRUE(p.has_value());
  (*p)->Close();
  // Two TCP listens and one UDP socket ran the controller. It is given the network found from the
  // socket, "tcp4" or "udp4", not the "tcp" or "udp" asked for.
  EXPECT_EQ(ran, (std::vector<std::string>{"tcp4", "tcp4", "udp4"}));

  // A network other than "tcp" or "unix" has to end in an error.
  auto other = dl.Listen(base::Context(), base::NetAddr{"sctp", "127.0.0.1", 0}, nullptr);
  EXPECT_FALSE(other);
}

TEST(ProxyProtocol, Parse) {
  // 28 bytes, the length the full case expects; the partial case passes the first 20.
  Bytes v2 = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11,
              0x00, 0x0c, 198,  51,   100,  7,    203,  0,    113,  9,    0x30, 0x39, 0x01, 0xbb};
  Bytes v2local = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x20, 0x00, 0x00, 0x00};
  // Three outcomes are told apart: ok false is a refused input, ok without complete means more
  // bytes are needed, and both true give a header. length counts the header alone, and an empty
  // source is not compared.
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    bool complete;
    std::string source;
    size_t length;
  };
  // In the first case the line with its CRLF is 47 bytes, so "GET" is left out of the length. Port
  // 99999 exceeds 65535. The overlong line has 131 bytes and no line end, and is refused instead
  // of being treated as partial. The explicit 34 keeps the bytes after the NUL in the input.
  const Case cases[] = {
      {"v1 tcp4", B("PROXY TCP4 198.51.100.7 203.0.113.9 12345 443\r\nGET"), true, true, "198.51.100.7:12345", 47},
      {"v1 tcp6", B("PROXY TCP6 2001:db8::7 2001:db8::9 1 2\r\n"), true, true, "[2001:db8::7]:1", 40},
      {"v1 partial", B("PROXY TCP4 198.51"), true, false, "", 0},
      {"v1 unknown", B("PROXY UNKNOWN\r\n"), true, true, "", 15},
      {"v1 bad port", B("PROXY TCP4 1.2.3.4 5.6.7.8 99999 1\r\n"), false, false, "", 0},
      {"v1 too long", B("PROXY TCP4 " + std::string(120, '1')), false, false, "", 0},
      // The system reads an address only up to a NUL: the rest of the field must not pass.
      {"v1 address with a NUL", B(std::string_view("PROXY TCP4 1.2.3.4\0x 5.6.7.8 1 2\r\n", 34)), false, false, "", 0},
      {"v2 tcp4", v2, true, true, "198.51.100.7:12345", 28},
      {"v2 partial", Bytes(v2.begin(), v2.begin() + 20), true, false, "", 0},
      {"v2 local", v2local, true, true, "", 16},
      {"not a header", B("GET / HTTP/1.1\r\n"), false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = proxyproto::Parse(c.in);
    ASSERT_EQ(h.has_value(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(h->has_value(), c.complete);
    if (!c.complete) continue;
    EXPECT_EQ((*h)->length, c.length);
    if (!c.source.empty()) {
      EXPECT_EQ((*h)->source.String(), c.source);
    }
  }
}

// Filled by Serve in the order of acceptance, so equal indexes belong to the same connection as
// long as each read succeeds.
struct Served {
  std::vector<std::string> remotes;
  std::vector<std::string> first_bytes;
};

// Accepts n connections and closes each after one read, without replying. A connection refused for
// its missing header does not come out of Accept, so n must count just the clients that send one.
asio::awaitable<void> Serve(base::ListenerPtr l, int n, Served* out) {
  const base::Context ctx;
  for (int i = 0; i < n; i++) {
    auto c = co_await l->Accept(ctx);
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    out->remotes.push_back((*c)->RemoteAddr().String());
    std::vector<uint8_t> b(64);
    auto r = co_await (*c)->Read(ctx, b);
    // Keeps at most 14 bytes, the length of "GET / HTTP/1.1", which cuts off the rest of curl's
    // request.
    if (r) out->first_bytes.emplace_back(b.begin(), b.begin() + static_cast<long>(std::min<size_t>(*r, 14)));
    (*c)->Close();
  }
}

// Appends two 16-byte addresses and four port bytes to the 16 leading bytes, 52 in all.
Bytes V2Ipv6Header() {
  Bytes h = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x21, 0x00, 0x24};
  const Bytes src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};  // 2001:db8::5
  const Bytes dst = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};                 // ::1
  h.insert(h.end(), src.begin(), src.end());
  h.insert(h.end(), dst.begin(), dst.end());
  for (uint8_t b : {0x1f, 0x90, 0x00, 0x50}) h.push_back(b);  // 8080 -> 80
  return h;
}

// Sends the data, then reads until the server side closes. Serve never answers, so the read ends
// just when the connection has been dealt with, and the next client starts after that.
asio::awaitable<void> SendAndWait(base::Context ctx, std::string addr, Bytes data, bool* closed_unserved) {
  auto c = co_await base::Dial(ctx, "tcp", addr);
  EXPECT_TRUE(c.has_value());
  if (!c) co_return;
  (void)co_await (*c)->Write(ctx, data);
  std::vector<uint8_t> b(16);
  auto r = co_await (*c)->Read(ctx, b);
  // Serve's own close looks the same from here, so the flag tells something only for a client that
  // should not be served.
  if (closed_unserved) *closed_unserved = !r.has_value();
  (*c)->Close();
}

asio::awaitable<void> ProxyClients(base::ListenerPtr l, Served* served, bool* plain_closed, bool with_curl) {
  const base::Context ctx;
  const std::string addr = "127.0.0.1:" + std::to_string(l->Addr().port);
  base::TaskGroup server;
  // The plain client below is left out of the count: two clients send a header, three with curl.
  server.Spawn(Serve(l, with_curl ? 3 : 2, served));
  co_await SendAndWait(ctx, addr, B("GET / HTTP/1.1\r\n\r\n"), plain_closed);
  // Header and payload go out in one write, so the listener must hand the bytes after the header
  // on to the reader.
  co_await SendAndWait(ctx, addr, B("PROXY TCP4 198.51.100.7 203.0.113.9 12345 443\r\nhello v1"), nullptr);
  Bytes v2 = V2Ipv6Header();
  for (uint8_t b : B("hello v2")) v2.push_back(b);
  co_await SendAndWait(ctx, addr, v2, nullptr);
  if (with_curl) {
    const std::string cmd = "curl -s -m 5 --haproxy-protocol http://" + addr + "/ >/dev/null 2>&1";
    auto run = [cmd] { return std::system(cmd.c_str()); };
    // std::system blocks until curl exits, so it runs off the coroutine's thread and Serve can go
    // on accepting. curl gets no reply, hence the ignored exit code and the five-second limit.
    auto rc = co_await base::RunBlocking(ctx, std::move(run));
    (void)rc;
  }
  // Serve writes through a pointer into the test's frame, so the group is closed before the
  // results are read.
  auto done = co_await server.Close(std::chrono::seconds(5));
  EXPECT_TRUE(done.has_value());
}

TEST(ProxyProtocol, ListenerServesOnlyConnectionsWithAHeader) {
  DefaultListener dl;
  auto s = std::make_shared<SocketConfig>();
  s->set_accept_proxy_protocol(true);
  auto l = dl.Listen(base::Context(), base::NetAddr{"tcp", "127.0.0.1", 0}, s);
  ASSERT_TRUE(l.has_value());
  // The curl client joins in only where the installed curl knows the option.
  const bool with_curl = std::system("curl --help all 2>/dev/null | grep -q haproxy-protocol") == 0;
  Served served;
  bool plain_closed = false;
  base::testkit::RunCo(ProxyClients(*l, &served, &plain_closed, with_curl));
  (*l)->Close();
  EXPECT_TRUE(plain_closed);
  // Stops the test before the indexing below if fewer connections were served.
  ASSERT_GE(served.remotes.size(), 2u);
  EXPECT_EQ(served.remotes[0], "198.51.100.7:12345");
  EXPECT_EQ(served.first_bytes[0], "hello v1");
  EXPECT_EQ(served.remotes[1], "[2001:db8::5]:8080");
  EXPECT_EQ(served.first_bytes[1], "hello v2");
  if (with_curl) {
    ASSERT_EQ(served.remotes.size(), 3u);
    // curl announces its own local address, whose port is not known beforehand, so just the host
    // part is compared.
    EXPECT_TRUE(served.remotes[2].starts_with("127.0.0.1:")) << served.remotes[2];
    EXPECT_EQ(served.first_bytes[2], "GET / HTTP/1.1");
  }
}

}  // namespace
}  // namespace vorn::internet
