/*
 * Puts TLS on top of an already open connection, as a client or as a server. The factory functions
 * turn a configuration into engine settings and a ClientHello and send nothing; the bytes start
 * with the handshake. A client hands reads, writes and closing to its engine, while a server runs
 * one OpenSSL handshake on first use and keeps its result for later calls. Where the configuration
 * names a DNS look-up for the ECH list, the handshake call fetches that list and gives it to the
 * engine first. Graceful closing runs against a timer.
 */
#include "vorn-core/transport/internet/tls/conn.h"

#include "vorn-core/transport/internet/tls/ech.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/tls/protocol.h"
#include "platform/tls/record.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/tls/certs.h"

namespace vorn::transport::internet::tls {

namespace ptls = platform::tls;
namespace he = ptls::hello_ext;

namespace {

// Closes `raw` when the bound passes before Cancel.
class CloseTimer {
 public:
  // The callback holds its own reference to the connection, so it does not depend on the owner
  // still being there when it fires. The clock is kept by reference and has to outlive the timer.
  CloseTimer(base::Clock& clock, base::ConnPtr raw) : clock_(clock) {
    id_ = clock_.ScheduleAfter(kCloseBound, [raw] { raw->Close(); });
  }
  ~CloseTimer() { clock_.Cancel(id_); }

 private:
  base::Clock& clock_;
  base::Clock::TimerId id_;
};

}  // namespace

boost::asio::awaitable<std::string> Interface::HandshakeContextServerName(base::Context ctx) {
  auto r = co_await HandshakeContext(ctx);
  if (!r) co_return std::string();
  co_return StateServerName();
}

// Tests only the name in the leaf, which is the first certificate; the chain and the validity
// dates are not looked at here. Without certificates, as before a server's handshake, it fails.
base::Result<void> Interface::VerifyHostname(const std::string& host) const {
  const auto certs = PeerCertificates();
  if (certs.empty()) return base::Fail("tls: handshake did not verify certificate chain");
  const unsigned char* p = certs[0].data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certs[0].size()));
  if (!x) return base::Fail("tls: the peer's certificate does not parse");
  std::string h = host;
  // An IPv6 host may come in brackets: "[::1]" becomes "::1". Addresses are compared with the
  // certificate's IP entries and names with its DNS entries. Both OpenSSL checks return 1 for a
  // match, 0 for none and a negative value for an error, hence the test for exactly 1.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const bool ok = ptls::IsIpLiteral(h) ? X509_check_ip_asc(x, h.c_str(), 0) == 1
                                       : X509_check_host(x, h.data(), h.size(), 0, nullptr) == 1;
  X509_free(x);
  if (!ok) return base::Fail("x509: certificate is not valid for " + host);
  return base::Ok();
}

// Members that are not set leave the engine's defaults in place. The callbacks capture the
// configuration's members by value and not `c` itself, which may be gone when the engine calls
// them.
ptls::ClientConfig EngineConfig(const TlsConfig& c, ptls::HelloSpec hello) {
  ptls::ClientConfig e;
  e.server_name = c.ServerName;
  e.hello = std::move(hello);
  e.verify.skip_builtin = c.InsecureSkipVerify;
  e.verify.roots = c.RootCAs;
  if (c.VerifyPeerCertificate) {
    e.verify.verify = [f = c.VerifyPeerCertificate](const ptls::PeerInfo& info) { return f(info.chain); };
  }
  if (c.Rand) e.random = [r = c.Rand](std::span<uint8_t> out) { r->Read(out); };
  e.ech_config_list = c.EncryptedClientHelloConfigList;
  if (c.KeyLogWriter) {
    e.on_secret = [w = c.KeyLogWriter](ptls::SecretKind kind, ptls::ByteView random, ptls::ByteView secret) {
      w->WriteLine(ptls::KeyLogLine(kind, random, secret));
    };
  }
  return e;
}

ptls::HelloSpec PlainHello(const TlsConfig& c) {
  ptls::HelloSpec s = ptls::DefaultHelloSpec(c.NextProtos);
  if (!c.CipherSuites.empty()) {
    // The named suites first, in order; TLS 1.3 keeps its suites, as a server needs one.
    std::vector<uint16_t> list = c.CipherSuites;
    // With suites {0xC02F} and defaults that hold 0x1301 and 0x1302 the list becomes 0xC02F,
    // 0x1301, 0x1302. The search keeps a TLS 1.3 suite the configuration already names from being
    // listed twice.
    for (uint16_t d : s.cipher_suites) {
      const auto* info = ptls::FindCipherSuite(d);
      if (info && info->tls13() && std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
    }
    s.cipher_suites = std::move(list);
  }
  // Zero means unset: 1.3 at the top and 1.2 at the bottom. The loop counts down so that the
  // newest version is offered first, 0x0304 then 0x0303, and a lower minimum is raised to 1.2.
  const uint16_t max = c.MaxVersion ? c.MaxVersion : ptls::kVersionTls13;
  const uint16_t min = c.MinVersion ? c.MinVersion : ptls::kVersionTls12;
  std::vector<uint16_t> versions;
  for (uint16_t v = max; v >= std::max<uint16_t>(min, ptls::kVersionTls12) && v >= ptls::kVersionTls12; --v) {
    versions.push_back(v);
  }
  std::vector<uint16_t> groups = c.CurvePreferences;
  uint16_t share = 0;
  // Only the first group the engine supports gets a key share; the whole list is still offered. If
  // none is supported, the default shares stay.
  for (uint16_t g : groups) {
    if (ptls::IsSupportedGroup(g)) {
      share = g;
      break;
    }
  }
  for (auto& e : s.extensions) {
    if (auto* v = std::get_if<he::SupportedVersions>(&e)) v->versions = versions;
    if (!groups.empty()) {
      if (auto* g = std::get_if<he::SupportedGroups>(&e)) g->groups = groups;
      if (auto* k = std::get_if<he::KeyShare>(&e)) k->groups = share ? std::vector<uint16_t>{share} : k->groups;
    }
  }
  // Inserting at the second place counts on the default hello having at least one extension.
  if (!c.SessionTicketsDisabled) s.extensions.insert(s.extensions.begin() + 1, he::SessionTicket{});
  return s;
}

// Fetches the ECH list of a configuration that takes it from the DNS and hands it to the
// engine before its hello is built.
boost::asio::awaitable<base::Result<void>> FetchEchList(base::Context ctx, std::shared_ptr<const TlsConfig> config,
                                                        std::shared_ptr<ptls::ClientConn> client) {
  auto list = co_await ResolveEchList(ctx, *config);
  if (!list) co_return base::Fail(list.error());
  co_return client->engine().SetEchConfigList(std::move(*list));
}

// Conn

std::shared_ptr<Conn> Client(base::ConnPtr conn, const TlsConfigPtr& config) {
  auto c = std::shared_ptr<Conn>(new Conn());
  c->raw_ = conn;
  ptls::ClientConfig e = EngineConfig(*config, PlainHello(*config));
  if (!config->SessionTicketsDisabled && config->ClientSessionCache) {
    // Sessions by server name, shared by every plain client of the process.
    const std::string key = config->ServerName;
    e.resume = config->ClientSessionCache->Get(key);
    e.on_session = [cache = config->ClientSessionCache, key](std::shared_ptr<const ptls::Session> s) {
      cache->Put(key, std::move(s));
    };
  }
  c->client_ = std::make_shared<ptls::ClientConn>(conn, std::move(e));
  if (config->EchLookup) c->ech_config_ = config;
  return c;
}

std::shared_ptr<Conn> Server(base::ConnPtr conn, const TlsConfigPtr& config, base::Duration handshakeTimeout,
                             base::Clock* clock) {
  auto c = std::shared_ptr<Conn>(new Conn());
  c->raw_ = std::move(conn);
  c->server_config_ = config;
  c->server_handshake_timeout_ = handshakeTimeout;
  c->server_clock_ = clock;
  return c;
}

Conn::~Conn() = default;

boost::asio::awaitable<base::Result<void>> Conn::HandshakeContext(base::Context ctx) {
  if (client_) {
    // Emptying the field before the first wait means the list is fetched at most once for the
    // connection.
    if (auto ech = std::exchange(ech_config_, nullptr)) {
      auto fetched = co_await FetchEchList(ctx, ech, client_);
      if (!fetched) co_return base::Fail(fetched.error());
    }
    auto r = co_await client_->Handshake(ctx);
    co_return r;
  }
  // A reader and a writer may both arrive before the handshake. The lock lets one run it; the
  // other waits and then finds server_result_. A failure is kept too, so later calls get the same
  // error and no second attempt is made.
  auto guard = co_await server_mu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  if (!server_result_) {
    base::Result<base::http::TlsContextPtr> tls_ctx = base::Fail(errors::New("tls: no certificates configured"));
    if (server_config_->Certificates) {
      // Built once per certificate set; the certificate is chosen in the handshake.
      tls_ctx = server_config_->Certificates->ServerContext(server_config_->NextProtos);
    }
    if (!tls_ctx) {
      server_result_ = base::Fail(tls_ctx.error());
    } else {
      // A client that connects and says nothing (or too little) is not waited for longer.
      base::Clock& clock = server_clock_ ? *server_clock_ : base::SystemClock();
      auto bound = base::WithTimeout(ctx, server_handshake_timeout_, clock);
      const base::Context hctx = bound.first;
      auto s = co_await base::http::TlsServer(hctx, raw_, *tls_ctx);
      // Ends the time limit once the handshake is over, so it does not run on behind the open
      // connection.
      bound.second();
      if (s) {
        server_ = *s;
        server_result_ = base::Ok();
      } else {
        server_result_ = base::Fail(s.error());
      }
    }
  }
  co_return *server_result_;
}

boost::asio::awaitable<base::Result<size_t>> Conn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  // With an ECH look-up pending, HandshakeContext has to come first: this path goes straight to
  // the engine and fetches nothing.
  if (client_) {
    auto r = co_await client_->Read(ctx, buf);
    co_return r;
  }
  auto h = co_await HandshakeContext(ctx);
  if (!h) co_return base::Fail(h.error());
  auto r = co_await server_->Read(ctx, buf);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> Conn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  if (client_) {
    auto r = co_await client_->Write(ctx, data);
    co_return r;
  }
  auto h = co_await HandshakeContext(ctx);
  if (!h) co_return base::Fail(h.error());
  auto r = co_await server_->Write(ctx, data);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> Conn::WriteMultiBuffer(base::Context ctx, buf::MultiBuffer mb) {
  buf::MultiBuffer compact = buf::Compact(std::move(mb));
  base::Result<void> result = base::Ok();
  for (auto& b : compact) {
    // After an error the rest is skipped rather than left by a return, so that ReleaseMulti still
    // gets every buffer.
    if (!result || b.IsEmpty()) continue;
    const std::span<const uint8_t> bytes = b.Bytes();
    auto w = co_await Write(ctx, bytes);
    if (!w) result = base::Fail(w.error());
  }
  buf::ReleaseMulti(compact);
  co_return result;
}

boost::asio::awaitable<base::Result<void>> Conn::Close(base::Context ctx) {
  CloseTimer timer(ctx.GetClock(), raw_);
  if (client_) {
    // The hour is no real limit: CloseTimer closes the raw connection after 250 ms, and its
    // destructor cancels the timer when the closing is done earlier.
    auto r = co_await client_->CloseGracefully(ctx, std::chrono::hours(1));
    co_return r;
  }
  if (server_) server_->Close();
  raw_->Close();
  co_return base::Ok();
}

void Conn::Close() {
  if (client_) client_->Close();
  if (server_) server_->Close();
  raw_->Close();
}

std::string Conn::NegotiatedProtocol() const {
  // On a server, server_ is null until the handshake has succeeded, and the answer is empty until
  // then, here and in the getters below.
  if (client_) return client_->NegotiatedProtocol();
  return server_ ? server_->NegotiatedProtocol() : "";
}
std::string Conn::Version() const {
  if (client_) return client_->Version();
  return server_ ? server_->Version() : "";
}
std::vector<std::vector<uint8_t>> Conn::PeerCertificates() const {
  if (client_) return client_->PeerCertificates();
  return server_ ? server_->PeerCertificates() : std::vector<std::vector<uint8_t>>{};
}
std::string Conn::StateServerName() const {
  if (client_) return client_->State().server_name;
  return server_ ? server_->ServerName() : "";
}

// UConn

base::Result<std::shared_ptr<UConn>> UClient(base::ConnPtr conn, const TlsConfigPtr& config, const Fingerprint& fp) {
  auto spec = ptls::HelloSpecFor(fp);
  if (!spec) return base::Fail(spec.error());
  auto c = std::shared_ptr<UConn>(new UConn());
  c->raw_ = conn;
  c->fingerprint_ = fp;
  // True also while the list is still to come from the DNS, so WebsocketHandshakeContext leaves
  // the hello alone in that case too.
  c->has_ech_ = !config->EncryptedClientHelloConfigList.empty() || config->EchLookup;
  if (config->EchLookup) c->ech_config_ = config;
  if (c->has_ech_) {
    for (auto& e : spec->extensions) {
      if (auto* a = std::get_if<he::Alpn>(&e)) a->protocols = config->NextProtos;
    }
  }
  // Kept as a copy because WebsocketHandshakeContext starts again from this hello.
  c->engine_config_ = EngineConfig(*config, std::move(*spec));
  c->client_ = std::make_shared<ptls::ClientConn>(conn, c->engine_config_);
  return c;
}

UConn::~UConn() = default;

boost::asio::awaitable<base::Result<void>> UConn::HandshakeContext(base::Context ctx) {
  if (auto ech = std::exchange(ech_config_, nullptr)) {
    auto fetched = co_await FetchEchList(ctx, ech, client_);
    if (!fetched) co_return base::Fail(fetched.error());
  }
  auto r = co_await client_->Handshake(ctx);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> UConn::WebsocketHandshakeContext(base::Context ctx) {
  // ech_config_ is set only together with has_ech_, so a hello changed here never also waits for a
  // list below. After a finished handshake the offer can no longer change.
  if (!has_ech_ && !client_->HandshakeDone()) {
    ptls::HelloSpec spec = engine_config_.hello;
    bool found = false;
    for (auto& e : spec.extensions) {
      if (auto* a = std::get_if<he::Alpn>(&e)) {
        a->protocols = {"http/1.1"};
        found = true;
        break;
      }
    }
    if (!found) {
      // Before a trailing padding or pre_shared_key, which must stay last.
      auto& ex = spec.extensions;
      // Steps back over the trailing entries: with key share, padding, pre_shared_key at the end,
      // the ALPN goes right after the key share.
      auto at = ex.end();
      while (at != ex.begin() &&
             (std::holds_alternative<he::Padding>(*(at - 1)) || std::holds_alternative<he::PreSharedKey>(*(at - 1)))) {
        --at;
      }
      ex.insert(at, he::Alpn{{"http/1.1"}});
    }
    // The new hello has to be set before PrepareHello is called; a failure of either ends here,
    // before the handshake starts.
    auto set = client_->engine().SetHelloSpec(std::move(spec));
    if (!set) co_return base::Fail(set.error());
    auto built = client_->engine().PrepareHello();
    if (!built) co_return base::Fail(built.error());
  }
  if (auto ech = std::exchange(ech_config_, nullptr)) {
    auto fetched = co_await FetchEchList(ctx, ech, client_);
    if (!fetched) co_return base::Fail(fetched.error());
  }
  auto r = co_await client_->Handshake(ctx);
  co_return r;
}

boost::asio::awaitable<base::Result<size_t>> UConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto r = co_await client_->Read(ctx, buf);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> UConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  auto r = co_await client_->Write(ctx, data);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> UConn::Close(base::Context ctx) {
  CloseTimer timer(ctx.GetClock(), raw_);
  auto r = co_await client_->CloseGracefully(ctx, std::chrono::hours(1));
  co_return r;
}

void UConn::Close() { client_->Close(); }

}  // namespace vorn::transport::internet::tls
