/*
 * Picks the certificate for each incoming TLS handshake, either from a fixed list of configured
 * key pairs or by issuing one on demand from a configured authority. ServerContext builds contexts
 * that hold no certificate themselves: their OpenSSL callbacks ask GetCertificate during the
 * handshake, so a replaced certificate takes effect without a new context. Background tasks
 * started by Start reread entries from disk and fetch OCSP staples, then publish the result as a
 * new list. Published certificates are shared with running handshakes, so they are copied and
 * replaced, not edited. Separate mutexes guard the configured entries, the static list, the issued
 * store and the context cache.
 */
#include "vorn-core/transport/internet/tls/certs.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/http/tls_server.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/platform/filesystem/filesystem.h"
#include "vorn-core/common/protocol/tls/cert/cert.h"
#include "vorn-core/transport/internet/dialer.h"

namespace vorn::transport::internet::tls {

namespace asio = boost::asio;
namespace tcert = protocol::tls::cert;

namespace {

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

base::WallTime FromAsn1(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // timegm reads the broken-down time as UTC, which is what ASN1_TIME_to_tm yields; mktime would
  // shift the expiry by the local zone.
  return base::WallTime(std::chrono::seconds(timegm(&tm)));
}

std::string Rfc3339(base::WallTime t) {
  const std::time_t s =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Fills the fields that name matching and expiry checks read, so that neither has to go back to
// OpenSSL during a lookup. DNS names are appended, so `c` must be freshly made.
void ParseLeaf(TlsCertificate& c, X509* leaf) {
  c.HasLeaf = true;
  c.LeafNotAfter = FromAsn1(X509_get0_notAfter(leaf));
  X509_NAME* subject = X509_get_subject_name(leaf);
  // Starting from -1 searches from the first entry, so the first common name is taken when the
  // subject has several; a negative result leaves the field empty.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    c.LeafCommonName.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<size_t>(ASN1_STRING_length(s)));
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  // `names` is null when the certificate has no subject alternative names, hence the test in the
  // loop condition; GENERAL_NAMES_free accepts null as well.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    c.LeafDNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
}

// A host name a certificate may be issued for: letters, digits, '-' and '.', labels of 1 to
// 63 characters, 253 in all.
bool IsIssuableName(std::string_view n) {
  // The loop below notices an empty label only when it reaches the dot after it, so a trailing dot
  // has to be caught here.
  if (n.empty() || n.size() > 253 || n.front() == '.' || n.back() == '.') return false;
  size_t label = 0;
  for (char ch : n) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Upper case is refused, so callers must lower the name first, as chooseIssued does. '*' is
    // refused too, so no wildcard can be requested through the server name.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    // The counter grows only for an allowed character: the 63rd in a label passes, the 64th makes
    // it 64 and fails.
    if (!ok || ++label > 63) return false;
  }
  return true;
}

base::Error NoCertificates() { return errors::New("tls: no certificates configured"); }

// Reads the whole body of a file for a refresh.
base::Result<std::string> ReadText(const std::string& path) {
  auto r = filesystem::ReadCert(path);
  if (!r) return base::Fail(r.error());
  return std::string(r->begin(), r->end());
}

// Default dialer for OCSP fetches, installed by New when the environment brings none. The network
// argument is ignored and the destination is built as TCP.
asio::awaitable<base::Result<base::ConnPtr>> CoreDial(base::Context ctx, std::string network, std::string address) {
  (void)network;
  auto dest = net::ParseDestination("tcp:" + address);
  if (!dest) co_return base::Fail(dest.error());
  auto c = co_await ::vorn::internet::DialSystem(ctx, *dest, nullptr);
  co_return c;
}

// The issuing of one certificate for `n` from an authority entry.
base::Result<std::shared_ptr<TlsCertificate>> issueCertificate(const Certificate& authority, const std::string& n,
                                                               base::WallTime now) {
  // The authority is parsed again for each certificate, so text that refresh has stored in the
  // entry is used from the next issue on.
  auto parent = tcert::ParseCertificate(authority.certificate(), authority.key());
  if (!parent) return base::Fail(errors::New("failed to parse raw certificate").Base(parent.error()));
  auto made = tcert::Generate(&*parent, {tcert::CommonName(n), tcert::DNSNames({n})}, now);
  if (!made) return base::Fail(errors::New("failed to generate new certificate for ", n).Base(made.error()));
  auto [cert_pem, key_pem] = made->ToPEM();
  // The authority goes after the new certificate because X509KeyPair takes the first block as the
  // leaf and the rest as the chain to send.
  if (authority.build_chain()) cert_pem += "\n" + authority.certificate();
  return X509KeyPair(cert_pem, key_pem);
}

// What the OpenSSL callbacks reach; owned by the context, it never keeps the certificates
// alive.
struct Selector {
  // Weak because ServerCertificates caches the contexts and they keep this selector: a strong
  // pointer would close a cycle and none of them would be freed.
  std::weak_ptr<ServerCertificates> owner;
};

int OnServerName(SSL* ssl, int* alert, void* arg) {
  auto self = static_cast<Selector*>(arg)->owner.lock();
  if (!self) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A client that sends no server name is looked up under the empty name, leaving it to
  // GetCertificate whether that is accepted.
  auto chosen = self->GetCertificate(name ? name : "");
  if (!chosen) {
    errors::LogInfoInner(base::Context::Background(), chosen.error(), "tls: handshake refused");
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  const TlsCertificate& c = **chosen;
  // The final 1 lets this call replace a certificate already set on the connection. OpenSSL takes
  // its own references, so the certificate may leave the list or the store while the handshake
  // goes on.
  if (SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), c.chain.get(), 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

int OnStatusRequest(SSL* ssl, void* arg) {
  auto self = static_cast<Selector*>(arg)->owner.lock();
  if (!self) return SSL_TLSEXT_ERR_NOACK;
  // The certificate the server-name callback chose, chosen again the same way.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto chosen = self->GetCertificate(name ? name : "");
  // NOACK lets the handshake continue without a staple, so a missing or stale one costs the client
  // the staple and not the connection.
  if (!chosen || (*chosen)->OCSPStaple.empty()) return SSL_TLSEXT_ERR_NOACK;
  const TlsCertificate& c = **chosen;
  // A staple that went stale since it was fetched is not sent.
  if (c.StapleNextUpdate && *c.StapleNextUpdate < self->clock().WallNow()) return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL takes ownership of the buffer it is given and frees it with its own allocator, so it
  // must be an OPENSSL copy and not the string's memory.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(c.OCSPStaple.data(), c.OCSPStaple.size()));
  if (!copy) return SSL_TLSEXT_ERR_NOACK;
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(c.OCSPStaple.size()));
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Builds a certificate from PEM text: the first CERTIFICATE block is the leaf, later ones form the
// chain in their order, and other block types are skipped. It fails on a missing or unreadable
// key, a malformed certificate anywhere in the chain, or a key that does not belong to the leaf.
base::Result<std::shared_ptr<TlsCertificate>> X509KeyPair(std::string_view certificate_pem, std::string_view key_pem) {
  auto blocks = tcert::DecodePem(certificate_pem);
  auto c = std::make_shared<TlsCertificate>();
  for (auto& b : blocks) {
    if (b.type == "CERTIFICATE") c->Certificate.push_back(std::move(b.der));
  }
  if (c->Certificate.empty()) return base::Fail(errors::New("tls: failed to find any PEM data in certificate input"));
  auto keys = tcert::DecodePem(key_pem);
  std::shared_ptr<evp_pkey_st> key;
  for (const auto& b : keys) {
    // Accepts the plain label and prefixed ones such as "EC PRIVATE KEY". Only the first such
    // block counts: if it does not parse, later ones are not tried.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      key = tcert::ParsePrivateKeyDer(b.der);
      if (!key) return base::Fail(errors::New("tls: failed to parse private key"));
      break;
    }
  }
  if (!key) return base::Fail(errors::New("tls: failed to find any PEM data in key input"));
  std::vector<std::shared_ptr<X509>> parsed;
  for (const auto& der : c->Certificate) {
    // d2i_X509 advances the pointer it is given, so it works on a separate variable.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
      ERR_clear_error();
      return base::Fail(errors::New("x509: malformed certificate"));
    }
    parsed.emplace_back(x, X509_free);
  }
  if (X509_check_private_key(parsed[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(errors::New("tls: private key does not match public key"));
  }
  c->leaf = parsed[0];
  c->key = key;
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < parsed.size(); ++i) {
    // The stack's deleter drops one reference per element and `parsed` drops its own on return, so
    // each chain certificate needs this extra reference.
    X509_up_ref(parsed[i].get());
    sk_X509_push(rest, parsed[i].get());
  }
  c->chain = std::shared_ptr<stack_st_X509>(rest, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  ParseLeaf(*c, parsed[0].get());
  return c;
}

bool isCertificateExpired(const TlsCertificate& c, base::WallTime now) {
  if (!c.HasLeaf) return false;
  // Counts as expired 120 seconds early, so a certificate about to lapse is not handed out. With
  // an end at 12:01:00 and now at 12:00:00, 12:01:00 < 12:02:00 holds and it is already expired.
  return c.LeafNotAfter < now + std::chrono::seconds(120);
}

ServerCertificates::ServerCertificates(const Config& c, CertificateEnv env)
    : env_(std::move(env)), reject_unknown_sni_(c.reject_unknown_sni()) {
  entries_.assign(c.certificate().begin(), c.certificate().end());
  position_of_entry_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].usage() == Certificate::AUTHORITY_ISSUE) authorities_.push_back(i);
  }
  // One authority entry switches the whole set to issuing: Start then loads no static pairs and
  // GetCertificate does not look at the static list.
  issuing_ = !authorities_.empty();
  // The bucket starts full, so a burst of `issue_burst` certificates can be issued right after
  // start.
  tokens_ = env_.issue_burst;
  tokens_at_ = clock().Now();
}

ServerCertificates::~ServerCertificates() {
  // The tasks end at their next wait; the process keeps the group until they have.
  base::Linger(tasks_);
}

base::Clock& ServerCertificates::clock() const { return env_.clock ? *env_.clock : base::SystemClock(); }

std::shared_ptr<ServerCertificates> ServerCertificates::New(const Config& c, CertificateEnv env) {
  if (!env.fetch.dial) env.fetch.dial = CoreDial;
  // Must come before `env` is moved into the constructor; it makes OCSP fetches run on the same
  // clock as the rest unless they were given their own.
  if (!env.fetch.clock) env.fetch.clock = env.clock;
  auto s = std::shared_ptr<ServerCertificates>(new ServerCertificates(c, std::move(env)));
  // Start is separate from the constructor because weak_from_this yields an empty pointer until a
  // shared_ptr owns the object, and the refresh tasks would then end at once.
  s->Start();
  return s;
}

void ServerCertificates::Start() {
  const base::Context bg = base::Context::Background();
  auto list = std::make_shared<std::vector<TlsCertificatePtr>>();
  std::vector<std::pair<size_t, std::optional<size_t>>> tasks;
  if (issuing_) {
    for (size_t i : authorities_) tasks.emplace_back(i, std::nullopt);
  } else {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Certificate& e = entries_[i];
      if (e.usage() != Certificate::ENCIPHERMENT) continue;
      auto pair = X509KeyPair(e.certificate(), e.key());
      if (!pair) {
        errors::LogWarningInner(bg, pair.error(), "ignoring invalid X509 key pair");
        continue;
      }
      if (!(*pair)->HasLeaf) {
        errors::LogWarning(bg, "ignoring invalid certificate");
        continue;
      }
      // Skipped entries make the list shorter than `entries_`: if entry 0 is invalid and entry 1
      // loads, entry 1 sits at position 0. Each task therefore carries both numbers.
      position_of_entry_[i] = list->size();
      list->push_back(*pair);
      tasks.emplace_back(i, position_of_entry_[i]);
    }
  }
  // The list must be in place before any task is spawned, since the tasks read and publish by
  // position. In issuing mode it is empty but not null.
  list_ = std::move(list);
  for (const auto& [i, pos] : tasks) {
    if (entries_[i].one_time_loading()) continue;
    tasks_->Spawn(refresh(tasks_->ctx(), weak_from_this(), i, pos));
  }
}

std::vector<TlsCertificatePtr> ServerCertificates::Certificates() const {
  std::lock_guard lk(list_mu_);
  return *list_;
}

std::vector<TlsCertificatePtr> ServerCertificates::Issued() const {
  std::shared_lock lk(issued_mu_);
  return issued_;
}

// Returns a copy, so that parsing and signing run without holding the lock.
Certificate ServerCertificates::entry(size_t i) const {
  std::lock_guard lk(entries_mu_);
  return entries_[i];
}

void ServerCertificates::setEntry(size_t i, std::string certificate, std::string key) {
  // Both halves change under one lock, so entry() cannot return a new certificate with the old
  // key.
  std::lock_guard lk(entries_mu_);
  entries_[i].set_certificate(std::move(certificate));
  entries_[i].set_key(std::move(key));
}

void ServerCertificates::publish(size_t position, TlsCertificatePtr c) {
  std::lock_guard lk(list_mu_);
  // Copy on write: a handshake that took the old list in chooseStatic keeps searching it
  // unchanged. Copying under the lock keeps two tasks from overwriting each other's positions.
  auto next = std::make_shared<std::vector<TlsCertificatePtr>>(*list_);
  (*next)[position] = std::move(c);
  list_ = std::move(next);
}

base::Result<TlsCertificatePtr> ServerCertificates::GetCertificate(std::string_view server_name) {
  if (issuing_) return chooseIssued(server_name);
  return chooseStatic(server_name);
}

base::Result<TlsCertificatePtr> ServerCertificates::chooseStatic(std::string_view server_name) const {
  std::shared_ptr<const std::vector<TlsCertificatePtr>> list;
  {
    std::lock_guard lk(list_mu_);
    list = list_;
  }
  if (list->empty()) return base::Fail(NoCertificates());
  const std::string name = LowerText(server_name);
  if (!reject_unknown_sni_ && (list->size() == 1 || name.empty())) return list->front();
  const size_t dot = name.find('.');
  const std::string wildcard = dot == std::string::npos ? "*" : "*" + name.substr(dot);
  // The first certificate in list order that matches wins, so an earlier wildcard match is taken
  // before a later exact one.
  for (const auto& c : *list) {
    if (c->LeafCommonName == name || c->LeafCommonName == wildcard) return c;
    for (const auto& d : c->LeafDNSNames) {
      if (d == name || d == wildcard) return c;
    }
  }
  if (!reject_unknown_sni_) return list->front();
  return base::Fail(NoCertificates());
}

// Token bucket limiting how fast certificates are issued. The caller must hold `issued_mu_`
// exclusively, as it guards the token fields here.
base::Result<void> ServerCertificates::takeIssueToken() {
  const base::MonoTime now = clock().Now();
  if (env_.issue_interval.count() > 0) {
    // Credit is fractional and capped at the burst. With 0.4 tokens left and half an interval
    // passed there are 0.9, so the call is refused; a further 0.2 interval gives 1.1, and 0.1
    // remains after issuing. A zero interval adds nothing, leaving just the initial burst.
    tokens_ = std::min<double>(env_.issue_burst, tokens_ + static_cast<double>((now - tokens_at_).count()) /
                                                               static_cast<double>(env_.issue_interval.count()));
  }
  tokens_at_ = now;
  if (tokens_ < 1) return base::Fail(errors::New("too many certificates issued in a short time"));
  tokens_ -= 1;
  return base::Ok();
}

base::Result<TlsCertificatePtr> ServerCertificates::chooseIssued(std::string_view server_name) {
  // Names are matched and issued in lower case, and only host names are issued for.
  const std::string n = LowerText(server_name);
  const base::WallTime now = clock().WallNow();
  const base::Context bg = base::Context::Background();
  bool expired = false;
  {
    // The common case, a name already issued for, needs only the shared lock, so such handshakes
    // do not block each other.
    std::shared_lock lk(issued_mu_);
    auto it = index_.find(n);
    if (it != index_.end()) {
      if (!isCertificateExpired(*it->second, now)) return it->second;
      expired = true;
    }
  }
  if (!IsIssuableName(n)) {
    return base::Fail(
        errors::New("failed to create a new certificate for ", n).Base(errors::New("not a host name to issue for")));
  }
  {
    std::unique_lock lk(issued_mu_);
    // Expired certificates leave the store before a new one is issued, and whenever the
    // store is full.
    if (expired || issued_.size() >= env_.max_issued) {
      std::vector<TlsCertificatePtr> kept;
      for (auto& c : issued_) {
        if (!isCertificateExpired(*c, now)) {
          kept.push_back(std::move(c));
          continue;
        }
        if (c->HasLeaf) {
          errors::LogInfo(bg, "old certificate for " + n + " (expire on " + Rfc3339(c->LeafNotAfter) + ") discarded");
        }
      }
      issued_ = std::move(kept);
      std::erase_if(index_, [&](const auto& kv) { return isCertificateExpired(*kv.second, now); });
    }
    // Another handshake may have issued it meanwhile.
    auto it = index_.find(n);
    if (it != index_.end() && !isCertificateExpired(*it->second, now)) return it->second;
    // The cap and the token are checked after the second lookup, so a name that is already served
    // or refused for lack of room spends no token.
    if (issued_.size() >= env_.max_issued) {
      return base::Fail(errors::New("failed to create a new certificate for ", n)
                            .Base(errors::New("the store of issued certificates is full")));
    }
    auto token = takeIssueToken();
    if (!token) return base::Fail(errors::New("failed to create a new certificate for ", n).Base(token.error()));
  }
  TlsCertificatePtr made;
  // Signing runs without the lock, so slow key work does not hold up handshakes for other names.
  // Authorities are tried in configured order and the first success is used.
  for (size_t i : authorities_) {
    auto c = issueCertificate(entry(i), n, now);
    if (!c) {
      errors::LogInfoInner(bg, c.error(), "failed to issue new certificate for " + n);
      continue;
    }
    if (!(*c)->HasLeaf) {
      errors::LogInfo(bg, "failed to parse new certificate for " + n);
    } else {
      errors::LogInfo(bg, "new certificate for " + n + " (expire on " + Rfc3339((*c)->LeafNotAfter) + ") issued");
    }
    made = *c;
    break;
  }
  if (!made) return base::Fail(errors::New("failed to create a new certificate for ", n));
  std::unique_lock lk(issued_mu_);
  issued_.push_back(made);
  // The index is rebuilt from the store so that the two agree. When two certificates carry the
  // same name, as after two handshakes issued it at once, the later one is served.
  index_.clear();
  for (const auto& c : issued_) {
    if (!c->LeafCommonName.empty()) index_[c->LeafCommonName] = c;
    for (const auto& d : c->LeafDNSNames) index_[d] = c;
  }
  return made;
}

base::Result<base::http::TlsContextPtr> ServerCertificates::ServerContext(const std::vector<std::string>& alpn) {
  // Held while building too, so two callers with the same protocol list end up sharing one
  // context.
  std::lock_guard lk(ctx_mu_);
  auto it = contexts_.find(alpn);
  if (it != contexts_.end()) return it->second;
  auto selector = std::make_shared<Selector>();
  selector->owner = weak_from_this();
  base::http::TlsServerConfig sc;
  sc.alpn = alpn;
  // The callbacks get a raw pointer, so the selector itself is handed over in the call below to
  // live as long as the context.
  auto configure = [sel = selector.get()](ssl_ctx_st* ctx) -> base::Result<void> {
    SSL_CTX_set_tlsext_servername_callback(ctx, OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, sel);
    SSL_CTX_set_tlsext_status_cb(ctx, OnStatusRequest);
    SSL_CTX_set_tlsext_status_arg(ctx, sel);
    return base::Ok();
  };
  auto made = base::http::NewServerContextWith(sc, configure, selector);
  if (!made) return base::Fail(made.error());
  contexts_.emplace(alpn, *made);
  return *made;
}

// Loop of one entry: reread its files, rebuild or restaple the certificate, publish, sleep. It
// holds a strong pointer only while working and drops it before each wait, so a running task does
// not keep the object alive. Authority entries have no position and only get their text refreshed.
asio::awaitable<void> ServerCertificates::refresh(base::Context ctx, std::weak_ptr<ServerCertificates> weak,
                                                  size_t entry_index, std::optional<size_t> position) {
  const base::Context bg = base::Context::Background();
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    base::Clock& clock = self->clock();
    Certificate e = self->entry(entry_index);
    // The stapling setting is both switch and period: 600 means a round with an OCSP fetch every
    // ten minutes, 0 means hourly file checks without stapling.
    const base::Duration interval = e.ocsp_stapling() ? base::Duration(std::chrono::seconds(e.ocsp_stapling()))
                                                      : base::Duration(std::chrono::hours(1));
    const bool stapling = e.ocsp_stapling() != 0;
    bool reloaded = false;
    if (!e.certificate_path().empty() && !e.key_path().empty()) {
      auto cert_text = ReadText(e.certificate_path());
      if (!cert_text) {
        errors::LogErrorInner(bg, cert_text.error(), "failed to parse certificate");
        co_return;
      }
      auto key_text = ReadText(e.key_path());
      if (!key_text) {
        errors::LogErrorInner(bg, key_text.error(), "failed to parse key");
        co_return;
      }
      // Unchanged text skips the rebuild, which would discard the current staple.
      if (*cert_text != e.certificate() || *key_text != e.key()) {
        self->setEntry(entry_index, *cert_text, *key_text);
        e.set_certificate(*cert_text);
        e.set_key(*key_text);
        reloaded = true;
      }
    }
    if (position) {
      // The rebuild of the static certificate at its position.
      TlsCertificatePtr current;
      bool skip = false;
      if (reloaded) {
        auto pair = X509KeyPair(e.certificate(), e.key());
        if (!pair) {
          errors::LogWarningInner(bg, pair.error(), "ignoring invalid X509 key pair");
          skip = true;
        } else {
          current = *pair;
        }
      } else {
        current = self->Certificates()[*position];
      }
      if (!skip && stapling) {
        // Copied because `self` is released for the fetch, and `env_` could be destroyed with it
        // meanwhile.
        const ocsp::FetchOptions fetch = self->env_.fetch;
        self.reset();
        auto got = co_await ocsp::GetOCSPForCert(ctx, current->Certificate, fetch);
        if (ctx.Done()) co_return;
        self = weak.lock();
        if (!self) co_return;
        std::optional<base::Error> bad;
        if (!got) {
          bad = got.error();
        } else {
          auto v = ocsp::CheckResponse(got->response, current->Certificate[0], got->issuer, clock.WallNow());
          if (!v) {
            bad = v.error();
          } else if (!v->good) {
            // A certificate the responder calls revoked (or does not know) loses its staple.
            bad = errors::New("the certificate's status is ", v->status);
            // Handshakes may be reading `current`, so the change is made on a copy that is then
            // published.
            auto next = std::make_shared<TlsCertificate>(*current);
            next->OCSPStaple.clear();
            next->StapleNextUpdate.reset();
            current = next;
          } else if (got->response != current->OCSPStaple) {
            auto next = std::make_shared<TlsCertificate>(*current);
            next->OCSPStaple = got->response;
            next->StapleNextUpdate = v->next_update;
            current = next;
          }
        }
        // A failed fetch or check only logs: the previous staple stays in use until
        // OnStatusRequest finds it past its next update.
        if (bad) errors::LogWarningInner(bg, *bad, "ignoring invalid OCSP");
      }
      if (!skip) self->publish(*position, current);
    }
    self.reset();
    // The sleep fails when the context ends, and that ends the task.
    auto slept = co_await base::Sleep(ctx, interval, clock);
    if (!slept) co_return;
  }
}

std::shared_ptr<ServerCertificates> ServerCertificatesFor(const Config& c, const CertificateEnv* env) {
  // One state per certificate set (and environment): the entries as written and the
  // unknown-name switch.
  std::string key;
  for (const auto& e : c.certificate()) key += e.SerializeAsString() + '\0';
  key += c.reject_unknown_sni() ? '1' : '0';
  // Environments are told apart by address, so equal settings in two objects give two states.
  key += std::to_string(reinterpret_cast<uintptr_t>(env));
  static std::mutex mu;
  // Weak entries let a state die with its last user; expired ones are swept on each call, so the
  // map does not grow with old configurations.
  static std::unordered_map<std::string, std::weak_ptr<ServerCertificates>> states;
  std::lock_guard lk(mu);
  std::erase_if(states, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = states.find(key); it != states.end()) {
    if (auto s = it->second.lock()) return s;
  }
  // Created under the lock, so concurrent callers with the same configuration share one state and
  // one set of refresh tasks.
  auto s = ServerCertificates::New(c, env ? *env : CertificateEnv{});
  states[key] = s;
  return s;
}

}  // namespace vorn::transport::internet::tls
