/*
 * Builds both ends of a loopback Hysteria setup and the echo targets behind it. The server is a
 * serialized core configuration handed to a child process, which counts as started once a line
 * "ready" appears in its log file; the client is a core created and started in the calling
 * process. Both derive their TLS settings from the same Pki, so the client accepts the certificate
 * that the server presents. The echo classes own their sockets and threads, and their destructors
 * stop and join what the constructors started.
 */
#include "tests/hysteria/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/app/log/config.pb.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/freedom/config.pb.h"
#include "vorn-core/proxy/hysteria/account/config.pb.h"
#include "vorn-core/proxy/hysteria/config.pb.h"
#include "vorn-core/transport/internet/hysteria/config.pb.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

namespace tests::hysteria {

namespace serial = vorn::serial;
namespace internet = vorn::transport::internet;

// Binds with port 0, so the kernel picks a free port and getsockname reads it back. If bind or
// listen fails, Port() stays 0 and no accept thread exists.
TcpEcho::TcpEcho() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown makes accept fail. A connection that still slips in after stop_
      // is set is closed here, as it never reaches fds_.
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      // The accept thread alone touches fds_ and conns_ until the destructor has joined it, so
      // neither needs a lock.
      fds_.push_back(c);
      conns_.emplace_back([c] {
        std::vector<char> b(256 * 1024);
        for (;;) {
          const ssize_t n = ::read(c, b.data(), b.size());
          // Zero is the client's end of stream: the loop ends and the write side is shut down, so
          // the client reads its whole echo and then an end of its own.
          if (n <= 0) break;
          // A write may take only part of the data: with 1000 bytes read and 600 written, off
          // becomes 600 and the next pass sends the other 400.
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(c, b.data() + off, static_cast<size_t>(n - off));
            if (w <= 0) return;
            off += w;
          }
        }
        ::shutdown(c, SHUT_WR);
      });
    }
  });
}

TcpEcho::~TcpEcho() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Joining the accept thread first freezes fds_ and conns_ for the loops below.
  if (accept_.joinable()) accept_.join();
  // Shutdown wakes threads blocked in read or write. The descriptors are closed only after the
  // joins, so that no thread can use a number the system has already given to something else.
  for (int c : fds_) ::shutdown(c, SHUT_RDWR);
  for (auto& t : conns_) t.join();
  for (int c : fds_) ::close(c);
}

UdpEcho::UdpEcho(const std::string& ip, uint16_t lo, uint16_t hi) {
  fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  // Tries random ports until one binds, at most 200 times; if none does, Port() stays 0.
  for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    // Both ends are included: for lo 20000 and hi 20009 the remainder is 0 to 9, giving 20000 to
    // 20009.
    const auto p = static_cast<uint16_t>(lo + rng() % (hi - lo + 1));
    a.sin6_port = htons(p);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_ = p;
  }
  // The receive timeout of 100 ms lets the loop look at stop_ regularly, so the destructor needs
  // no wake-up and waits about that long at most.
  timeval tv{0, 100000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  loop_ = std::thread([this] {
    std::vector<char> b(65536);
    while (!stop_) {
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // Counted before the echo is sent, so a client that holds its reply finds the datagram in
      // Datagrams(). An empty datagram counts too.
      ++count_;
      // Only this thread writes largest_, so a separate compare and store cannot lose an update.
      if (static_cast<size_t>(n) > largest_) largest_ = static_cast<size_t>(n);
      ::sendto(fd_, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  if (loop_.joinable()) loop_.join();
  ::close(fd_);
}

namespace {

internet::tls::Config serverTls(const Pki& pki) {
  internet::tls::Config c;
  auto* cert = c.add_certificate();
  cert->set_certificate(pki.cert.cert_pem);
  cert->set_key(pki.cert.key_pem);
  cert->set_usage(internet::tls::Certificate::ENCIPHERMENT);
  c.add_next_protocol("h3");
  return c;
}

internet::tls::Config clientTls(const Pki& pki) {
  internet::tls::Config c;
  // The client dials an IP address, so the name to verify is set explicitly; it is one of the
  // names the Pki certificate is issued for.
  c.set_server_name("localhost");
  // With the system roots off, only the test CA added below can vouch for the server.
  c.set_disable_system_root(true);
  auto* cert = c.add_certificate();
  cert->set_certificate(pki.ca.CertPem());
  cert->set_usage(internet::tls::Certificate::AUTHORITY_VERIFY);
  c.add_next_protocol("h3");
  return c;
}

internet::StreamConfig stream(const internet::hysteria::Config& hc, const internet::tls::Config& tc,
                              const internet::QuicParams* quic) {
  internet::StreamConfig s;
  s.set_protocol_name("hysteria");
  auto* ts = s.add_transport_settings();
  ts->set_protocol_name("hysteria");
  *ts->mutable_settings() = *serial::ToTypedMessage(&hc);
  // The security type is the message type name of the TLS config, matching the entry added next.
  s.set_security_type(serial::GetMessageType(tc));
  *s.add_security_settings() = *serial::ToTypedMessage(&tc);
  if (quic) *s.mutable_quic_params() = *quic;
  return s;
}

// Asks for a UDP port because Hysteria runs over QUIC. The probe socket is closed before returning
// so that the child can bind the port itself.
base::Result<uint16_t> freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return base::Fail("bind");
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

internet::StreamConfig ServerStream(const Pki& pki, const std::string& auth, const internet::QuicParams* quic) {
  internet::hysteria::Config hc;
  hc.set_version(2);
  hc.set_auth(auth);
  hc.set_udp_idle_timeout(60);
  return stream(hc, serverTls(pki), quic);
}

base::Result<std::unique_ptr<ServerCore>> ServerCore::Start(const Pki& pki, const ServerOptions& o) {
  auto s = std::unique_ptr<ServerCore>(new ServerCore());
  auto port = freeUdpPort();
  if (!port) return base::Fail(port.error());
  s->port_ = *port;

  vorn::core::Config config;
  vorn::app::log::Config lc;
  // Console output of the child ends up in server.log, which Log() and LogText() read.
  lc.set_error_log_type(vorn::app::log::Console);
  lc.set_error_log_level(o.logLevel);
  if (o.logLevel == vorn::common::log::Debug) lc.set_access_log_type(vorn::app::log::Console);
  vorn::core::testing::AddApp(config, lc);
  vorn::core::testing::AddApp(config, vorn::app::dispatcher::Config());
  vorn::core::testing::AddApp(config, vorn::app::proxyman::InboundConfig());
  vorn::core::testing::AddApp(config, vorn::app::proxyman::OutboundConfig());

  vorn::app::proxyman::ReceiverConfig receiver;
  auto* range = receiver.mutable_port_list()->add_range();
  range->set_from(s->port_);
  range->set_to(s->port_);
  // The address is four raw bytes in network order; the explicit length keeps the zero bytes,
  // which would otherwise end the string.
  receiver.mutable_listen()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  *receiver.mutable_stream_settings() = ServerStream(pki, "", &o.quic);
  vorn::proxy::hysteria::account::Account account;
  account.set_auth(o.password);
  vorn::proxy::hysteria::ServerConfig proxy;
  auto* user = proxy.add_users();
  user->set_email(o.email);
  *user->mutable_account() = *serial::ToTypedMessage(&account);
  auto* in = config.add_inbound();
  in->set_tag("hy-in");
  *in->mutable_receiver_settings() = *serial::ToTypedMessage(&receiver);
  *in->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy);
  auto* out = config.add_outbound();
  out->set_tag("direct");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&vorn::proxy::freedom::Config::default_instance());

  const auto path = s->dir_ / "server.pb";
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the child
    // opens it.
    std::ofstream f(path, std::ios::binary);
    f << config.SerializeAsString();
  }
  // HY2_SERVER_BIN runs another build's server (benchmarks compare two builds).
  const char* bin = std::getenv("HY2_SERVER_BIN") ? std::getenv("HY2_SERVER_BIN") : TOV_HY2_SERVER_BIN;
  auto p = fixtures::Process::Start({bin, path.string()}, (s->dir_ / "server.log").string());
  if (!p) return base::Fail(p.error());
  // process_ is declared after dir_ and so is destroyed first, while the directory with its
  // configuration and log still exists.
  s->process_ = std::move(*p);
  const bool ready = base::testkit::Eventually(
      [&] {
        const auto lines = s->Log();
        for (const auto& l : lines) {
          if (l == "ready") return true;
        }
        // A child that has exited ends the wait at once instead of using up the 30 seconds.
        return !s->process_->Running();
      },
      std::chrono::seconds(30));
  // The wait also succeeds when the child dies, so the log decides: without a "ready" line, Start
  // fails and passes the log text on.
  for (const auto& l : s->Log()) {
    if (l == "ready") return s;
  }
  (void)ready;
  return base::Fail("the server core did not start: " + s->LogText());
}

// Reads the file anew on each call, so later calls include what the child has written since. A
// file that cannot be opened gives an empty string.
std::string ServerCore::LogText() const {
  std::ifstream f(dir_ / "server.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A last line without its newline is returned as well, so a line the child is still writing can
// show up cut short.
std::vector<std::string> ServerCore::Log() const {
  std::vector<std::string> out;
  std::stringstream ss(LogText());
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Adds no inbound, only the outbound. Returns null if the core cannot be created or started, and
// the error text is not passed on.
std::shared_ptr<vorn::core::Instance> ClientCore(const Pki& pki, uint16_t port, const std::string& password,
                                                 const internet::QuicParams* quic) {
  internet::hysteria::Config hc;
  hc.set_version(2);
  // The password goes both into the transport settings here and into the account of the proxy
  // settings below.
  hc.set_auth(password);
  vorn::app::proxyman::SenderConfig sender;
  *sender.mutable_stream_settings() = stream(hc, clientTls(pki), quic);
  vorn::proxy::hysteria::account::Account account;
  account.set_auth(password);
  vorn::proxy::hysteria::ClientConfig proxy;
  proxy.set_version(2);
  proxy.mutable_server()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  proxy.mutable_server()->set_port(port);
  *proxy.mutable_server()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&account);

  vorn::core::Config config;
  // A test feature fills the dispatcher's place here, whereas the server core loads the dispatcher
  // app.
  vorn::core::testing::AddApp(config, vorn::core::testing::Feature("dispatcher", "dispatcher"));
  vorn::core::testing::AddApp(config, vorn::app::proxyman::OutboundConfig());
  auto* out = config.add_outbound();
  out->set_tag("hysteria");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy);
  *out->mutable_sender_settings() = *serial::ToTypedMessage(&sender);
  auto inst = vorn::core::New(config);
  if (!inst) return nullptr;
  if (!(*inst)->Start()) return nullptr;
  return *inst;
}

}  // namespace tests::hysteria
