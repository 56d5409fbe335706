/*
 * Runs a small HTTPS server over loopback or another IPv4 address that answers one request per
 * connection with a page telling whether ECH was accepted. An acceptor thread starts one worker
 * per connection, and Serve takes it from the ClientHello through an optional HelloRetryRequest to
 * the response. EchOpener yields the inner hello and ScriptedServer plays the handshake on it, or
 * on the outer hello when none opens. Workers publish their progress into `connections_` under
 * `mu_`, which also guards the open descriptors. Stop ends the acceptor before it joins the
 * workers, so the worker list no longer grows by then.
 */
#include "platform/tls/testkit/ech_web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/tls/handshake.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls::testkit {

namespace {

// Returns an empty list when the extension is absent or its length prefix is bad, so the caller
// finds no group in common.
std::vector<uint16_t> GroupList(const Bytes* body) {
  std::vector<uint16_t> out;
  if (!body) return out;
  ByteReader r(*body), list;
  if (!r.Prefixed(2, list)) return out;
  uint16_t g;
  while (list.U16(g)) out.push_back(g);
  return out;
}

std::vector<std::string> AlpnList(const Bytes* body) {
  std::vector<std::string> out;
  if (!body) return out;
  ByteReader r(*body), list;
  if (!r.Prefixed(2, list)) return out;
  // Each name has a 1-byte length inside a list with a 2-byte one: 00 09 08 followed by "http/1.1"
  // is a single name. A broken entry ends the parse and keeps the names before it.
  while (!list.Empty()) {
    ByteReader name;
    if (!list.Prefixed(1, name)) break;
    out.emplace_back(name.Rest().begin(), name.Rest().end());
  }
  return out;
}

// One connection's bytes, read with the socket's timeout.
struct Wire {
  int fd;
  Bytes in;
  // Appends what one read delivers. False covers end of stream, an error and the socket's timeout
  // alike; an interrupted read is retried.
  bool More() {
    uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in.insert(in.end(), buf, buf + n);
      return true;
    }
  }
  bool Send(ByteView b) {
    while (!b.empty()) {
      // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      b = b.subspan(static_cast<size_t>(n));
    }
    return true;
  }
  // The next ClientHello; bytes before it (and the records around it) are dropped.
  Bytes NextHello() {
    Bytes hello;
    // The gathered bytes are parsed afresh after each read, since an incomplete hello comes back
    // as empty.
    while ((hello = ClientHelloFromRecords(in)).empty()) {
      if (!More()) return {};
    }
    in.clear();
    return hello;
  }
};

}  // namespace

std::string ServerNameOf(ByteView client_hello) {
  auto p = ParseClientHello(client_hello);
  const Bytes* s = p ? p->Extension(ext::kServerName) : nullptr;
  if (!s) return "";
  ByteReader r(*s), list, name;
  uint8_t type;
  // Looks at the first entry of the list only, which must have type 0 (host name). An absent or
  // malformed extension gives an empty name.
  if (!r.Prefixed(2, list) || !list.U8(type) || type != 0 || !list.Prefixed(2, name)) return "";
  return std::string(name.Rest().begin(), name.Rest().end());
}

std::string EchWebServer::Page(const std::string& name, bool accepted) {
  return "<!DOCTYPE html><html><head><title>ECH test server</title></head><body><p id=\"sni\">server name: " + name +
         "</p><p id=\"ech\">ech: " + (accepted ? "accepted" : "not accepted") + "</p></body></html>";
}

base::Result<std::unique_ptr<EchWebServer>> EchWebServer::Start(EchWebServerOptions o) {
  // CertificateFor falls back to the first certificate, so there must be at least one.
  if (o.certificates.empty()) return base::Fail("ech web server: no certificate");
  std::unique_ptr<EchWebServer> s(new EchWebServer(std::move(o)));
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  const int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s->o_.port);
  if (::inet_pton(AF_INET, s->o_.host.c_str(), &a.sin_addr) != 1) return base::Fail("ech web server: bad host");
  socklen_t len = sizeof a;
  // getsockname overwrites `a` with the bound address; with port 0 in the options this is how the
  // port picked by the system becomes known.
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s->listen_fd_, 16) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "listen"));
  }
  s->port_ = ntohs(a.sin_port);
  // The thread keeps the raw pointer, which stays valid when the unique_ptr is returned, because
  // the object itself does not move.
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

void EchWebServer::Stop() {
  // The first call does the work; a later one returns at once.
  if (stopping_.exchange(true)) return;
  // Shutting the listening socket down wakes the blocked accept4 with an error, which ends
  // AcceptLoop. The descriptor is closed only after the joins, so its number cannot be reused
  // while the acceptor still uses it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Wakes workers blocked in a read or send, which would otherwise wait for their timeouts.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding `mu_`, since each worker needs that lock to publish and to close its
  // socket.
  for (auto& w : workers_) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<EchWebConnection> EchWebServer::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

const Issued& EchWebServer::CertificateFor(const std::string& name) const {
  // Names are compared exactly, so a name that differs in case gets the first certificate.
  for (const auto& [n, c] : o_.certificates) {
    if (n == name) return *c;
  }
  return *o_.certificates.front().second;
}

void EchWebServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a connection dropped before it was accepted does not end the
      // server; other errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held until the worker is started, so the descriptor, its connection entry and its thread are
    // added as one step.
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    open_fds_.push_back(fd);
    connections_.emplace_back();
    // The index is computed here, before the thread runs. The worker keeps an index and not a
    // reference because `connections_` may reallocate as it grows.
    workers_.emplace_back([this, fd, index = connections_.size() - 1] { Serve(fd, index); });
  }
}

void EchWebServer::Serve(int fd, size_t index) {
  EchWebConnection seen;
  // Copies the worker's own record into the shared list, so Connections() can show how far a
  // connection got even while it is still being served.
  auto publish = [&] {
    std::lock_guard lk(mu_);
    connections_[index] = seen;
  };
  Wire wire{fd, {}};
  // A lambda, so that every early failure returns to the one place below that records the error
  // and closes the socket.
  auto run = [&]() -> base::Result<void> {
    Bytes outer = wire.NextHello();
    if (outer.empty()) return base::Fail("no ClientHello");
    seen.outer_name = ServerNameOf(outer);
    EchOpener opener(o_.keys);
    auto inner = opener.Open(outer);
    if (!inner) return base::Fail("ECH: " + inner.error().Text());
    seen.accepted = inner->has_value();
    const Bytes hello = seen.accepted ? **inner : outer;
    seen.inner_name = seen.accepted ? ServerNameOf(hello) : "";
    publish();
    auto parsed = ParseClientHello(hello);
    if (!parsed) return base::Fail(parsed.error());
    const std::string name = seen.accepted ? seen.inner_name : seen.outer_name;
    ScriptedServer srv(CertificateFor(name), o_.chain);
    // The chosen hello is wrapped in a plain record again, so the scripted server handles an inner
    // hello as if it had arrived unencrypted.
    BASE_RETURN_IF_ERROR(srv.FromClient(ScriptedServer::Plain(ContentType::kHandshake, hello)));

    // The group: a share the client sent, else a HelloRetryRequest for one it supports.
    ServerHelloOptions sh;
    std::optional<uint16_t> chosen, retry;
    // A group with a share wins over an earlier one without: if the options list A, B and the
    // client sends a share for B only, B is chosen and no retry follows. Among groups with shares,
    // the options' order decides.
    for (uint16_t g : o_.groups) {
      for (const auto& [cg, share] : parsed->key_shares) {
        if (cg == g && !chosen) chosen = g;
      }
    }
    if (!chosen) {
      const auto supported = GroupList(parsed->Extension(ext::kSupportedGroups));
      for (uint16_t g : o_.groups) {
        if (!retry && std::find(supported.begin(), supported.end(), g) != supported.end()) retry = g;
      }
      if (!retry) return base::Fail("no key exchange group in common");
    }
    Bytes inner_random = parsed->random;
    if (retry) {
      seen.hello_retry = true;
      publish();
      ServerHelloOptions hrr;
      hrr.hello_retry = true;
      hrr.group = *retry;
      if (seen.accepted) hrr.ech_accept_inner_random = inner_random;
      auto h = srv.Hello(hrr);
      if (!h) return base::Fail(h.error());
      if (!wire.Send(*h)) return base::Fail("write failed");
      Bytes outer2 = wire.NextHello();
      if (outer2.empty()) return base::Fail("no second ClientHello");
      Bytes hello2 = outer2;
      // The same opener is used because it holds the HPKE context of the first hello. Once ECH was
      // accepted, a second hello without an inner one is an error, not a fallback.
      if (seen.accepted) {
        auto inner2 = opener.Open(outer2);
        if (!inner2) return base::Fail("ECH: " + inner2.error().Text());
        if (!inner2->has_value()) return base::Fail("the second hello has no inner hello");
        hello2 = **inner2;
      }
      auto p2 = ParseClientHello(hello2);
      if (!p2) return base::Fail(p2.error());
      // The acceptance signal in the final ServerHello is tied to the latest inner hello, so the
      // random is taken again from the second one.
      inner_random = p2->random;
      BASE_RETURN_IF_ERROR(srv.FromClient(ScriptedServer::Plain(ContentType::kHandshake, hello2)));
      chosen = retry;
    }
    sh.group = *chosen;
    if (seen.accepted) sh.ech_accept_inner_random = inner_random;

    FlightOptions flight;
    const auto alpn = AlpnList(parsed->Extension(ext::kAlpn));
    if (std::find(alpn.begin(), alpn.end(), "http/1.1") != alpn.end()) {
      seen.alpn = "http/1.1";
      flight.encrypted_extensions.emplace_back(ext::kAlpn, SelectedAlpnBody(seen.alpn));
    }
    // Offers the retry configurations only when the handshake goes on with the outer hello.
    if (!seen.accepted && !o_.retry_configs.empty()) {
      flight.encrypted_extensions.emplace_back(ext::kEncryptedClientHello, o_.retry_configs);
    }
    auto h = srv.Hello(sh);
    if (!h) return base::Fail(h.error());
    auto f = srv.Flight(flight);
    if (!f) return base::Fail(f.error());
    if (!wire.Send(*h) || !wire.Send(*f)) return base::Fail("write failed");
    publish();

    // The client's Finished, then its request.
    const size_t before = srv.ClientRecords().size();
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!wire.More()) return base::Fail(request.empty() ? "closed before a request" : "closed inside a request");
      BASE_RETURN_IF_ERROR(srv.FromClient(wire.in));
      wire.in.clear();
      // The text is rebuilt from all records since `before` after each read; without the clear,
      // earlier parts would be repeated. A request split into "GET / HT" and "TP/1.1" is thus
      // joined once.
      request.clear();
      for (size_t i = before; i < srv.ClientRecords().size(); ++i) {
        const auto& [type, data] = srv.ClientRecords()[i];
        // An alert is a level byte and a description byte; the description goes into the error
        // text.
        if (type == ContentType::kAlert && data.size() == 2) {
          return base::Fail("client alert " + std::to_string(data[1]));
        }
        if (type == ContentType::kApplicationData) request.append(data.begin(), data.end());
      }
    }
    seen.request_line = request.substr(0, request.find("\r\n"));
    publish();
    const std::string page = Page(name, seen.accepted);
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nConnection: close\r\n\r\n" + page;
    // Level 1 (warning), description 0. It is sealed after the response, so the client can tell a
    // complete reply from a cut connection.
    const uint8_t close_notify[2] = {1, 0};
    if (!wire.Send(srv.Seal(ContentType::kApplicationData, AsBytes(response))) ||
        !wire.Send(srv.Seal(ContentType::kAlert, ByteView(close_notify, 2)))) {
      return base::Fail("write failed");
    }
    return base::Ok();
  };
  auto r = run();
  if (!r) seen.error = r.error().Text();
  publish();
  // Let the client read everything before the socket goes: half-close, then drain.
  ::shutdown(fd, SHUT_WR);
  while (wire.More()) wire.in.clear();
  // The descriptor leaves the list and is closed under one lock, so Stop cannot shut down a number
  // that has since been given to another socket.
  std::lock_guard lk(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

}  // namespace platform::tls::testkit
