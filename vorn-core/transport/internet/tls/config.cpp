/*
 * Turns the protobuf TLS settings of a stream into a ready TlsConfig and supplies the checks that
 * run on the peer's certificates. GetTLSConfig copies the settings, lets the caller's options fill
 * or change fields, and then applies the settings that must win over those options. The result
 * holds a RandCarrier whose pins and names are read by verifyPeerCert during a handshake, long
 * after the builder has returned. Every configuration shares one session cache, whose lock also
 * guards its list and index. Setup failures are logged and the build goes on.
 */
#include "vorn-core/transport/internet/tls/config.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/tls/crypto.h"
#include "platform/tls/protocol.h"
#include "platform/tls/record.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/tls/certs.h"
#include "vorn-core/transport/internet/tls/ech.h"

namespace vorn::transport::internet::tls {

namespace ptls = platform::tls;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so a char above 0x7F has to pass through
  // unsigned char first.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool IsAuthority(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, hence the separate variable.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return false;
  // The flag comes from the certificate's basic constraints, so an ordinary server certificate
  // yields false, as do bytes that do not parse.
  const bool ca = (X509_get_extension_flags(x) & EXFLAG_CA) != 0;
  X509_free(x);
  return ca;
}

bool DigestEqual(ByteView a, ByteView b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides; a
  // 16-byte pin against a 32-byte digest stops here.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The suites whose standard names the cipher_suites setting may use: those this engine
// implements.
constexpr uint16_t kKnownSuites[] = {
    ptls::suite::kAes128GcmSha256,
    ptls::suite::kAes256GcmSha384,
    ptls::suite::kChaCha20Poly1305Sha256,
    ptls::suite::kEcdheEcdsaAes128GcmSha256,
    ptls::suite::kEcdheEcdsaAes256GcmSha384,
    ptls::suite::kEcdheRsaAes128GcmSha256,
    ptls::suite::kEcdheRsaAes256GcmSha384,
    ptls::suite::kEcdheRsaChaCha20Poly1305,
    ptls::suite::kEcdheEcdsaChaCha20Poly1305,
};

// Roots from the PEM text of every certificate entry.
base::Result<std::shared_ptr<const ptls::TrustStore>> loadSelfCertPool(const Config& c) {
  std::vector<Bytes> all;
  for (const auto& entry : c.certificate()) {
    auto certs = ptls::ParsePemCertificates(entry.certificate());
    // One entry that does not parse fails the whole pool; roots already collected from earlier
    // entries are dropped.
    if (!certs) return base::Fail(errors::New("failed to append cert").AtWarning());
    for (auto& der : *certs) all.push_back(std::move(der));
  }
  return ptls::TrustStore::FromDer(all);
}

}  // namespace

std::shared_ptr<const ClientSession> ClientSessionCache::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator kept in index_ stays valid while
  // the entry becomes the most recent.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void ClientSessionCache::Put(const std::string& key, std::shared_ptr<const ClientSession> session) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  // The old entry goes before the null check below, which is what makes a null session act as a
  // removal. The list node is erased first because its iterator is stored in the index entry.
  if (it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  if (!session) return;
  order_.emplace_front(key, std::move(session));
  index_[key] = order_.begin();
  while (order_.size() > capacity_) {
    // The key is read from the last list node, so the index entry must go before pop_back destroys
    // that node. With a capacity of 128, the 129th distinct key evicts the one unused for longest.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

size_t ClientSessionCache::Size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

std::shared_ptr<ClientSessionCache> GlobalSessionCache() {
  static const auto cache = std::make_shared<ClientSessionCache>(128);
  return cache;
}

base::Result<std::shared_ptr<KeyLogWriter>> KeyLogWriter::Open(const std::string& path) {
  // Session secrets: readable by the owner only.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<KeyLogWriter>(new KeyLogWriter(fd));
}

KeyLogWriter::~KeyLogWriter() { ::close(fd_); }

void KeyLogWriter::WriteLine(std::string_view line) {
  std::string s(line);
  // The newline joins the text in one buffer before the lock is taken, and the lock is held until
  // the loop ends, so a line written in several pieces still stays whole among threads using this
  // writer.
  s.push_back('\n');
  std::lock_guard lk(mu_);
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
    // A signal may interrupt the write before any byte is stored; the same remainder is tried
    // again. Other errors drop the rest of the line silently, so key logging cannot fail a
    // connection.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void RandCarrier::Read(std::span<uint8_t> out) const { ptls::SystemRandom(out); }

// The result is 32 raw bytes, not hex text, and pins are compared with it in that same form.
std::array<uint8_t, 32> GenerateCertHash(ByteView value) {
  std::array<uint8_t, 32> d{};
  SHA256(value.data(), value.size(), d.data());
  return d;
}

ChainVerdict verifyChain(std::span<const Bytes> certificates, std::span<const std::string> pinned) {
  if (certificates.empty()) return {};
  const auto leaf = GenerateCertHash(certificates[0]);
  // The leaf is tested against all pins before any other certificate, so a pinned leaf gives
  // result 1 even when a pinned authority is also in the chain.
  for (const auto& p : pinned) {
    if (DigestEqual(leaf, ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()))) return {1, {}};
  }
  for (size_t i = 1; i < certificates.size(); ++i) {
    const auto d = GenerateCertHash(certificates[i]);
    for (const auto& p : pinned) {
      if (!DigestEqual(d, ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()))) continue;
      if (IsAuthority(certificates[i])) return {2, certificates[i]};
      // A pinned certificate that is no authority cannot vouch for the leaf. Leaving only the
      // inner loop moves on to the next certificate: with pins for positions 1 (not a CA) and 2 (a
      // CA), the result is 2 with the certificate at position 2.
      break;
    }
  }
  return {};
}

base::Result<void> RandCarrier::verifyPeerCert(std::span<const Bytes> raw) const {
  if (raw.empty()) return base::Fail(errors::New("unexpected certs"));
  std::shared_ptr<const ptls::TrustStore> roots = RootCAs;
  bool pinned_ca = false;
  if (!PinnedPeerCertSha256.empty()) {
    auto v = verifyChain(raw, PinnedPeerCertSha256);
    // A pinned leaf is accepted at once: neither names, roots nor chain are looked at, so a
    // self-signed certificate passes.
    if (v.result == 1) return base::Ok();
    if (v.result == 0) return base::Fail(errors::New("peer cert is unrecognized (against pinnedPeerCertSha256)"));
    const Bytes one[] = {v.authority};
    auto pool = ptls::TrustStore::FromDer(one);
    if (!pool) return base::Fail(pool.error());
    // From here the matched authority is the sole root, replacing RootCAs, so the leaf must chain
    // up to that very certificate.
    roots = *pool;
    pinned_ca = true;
  }
  if (!roots) roots = ptls::TrustStore::System();
  if (!VerifyPeerCertByName.empty()) {
    for (const auto& name : VerifyPeerCertByName) {
      // The names are alternatives; the first one that verifies together with the chain is enough.
      if (ptls::VerifyChain(raw, *roots, name)) return base::Ok();
    }
    return base::Fail(errors::New(pinned_ca ? "peer cert is invalid (against pinned CA and verifyPeerCertByName)"
                                            : "peer cert is invalid (against root CAs and verifyPeerCertByName)"));
  }
  if (pinned_ca) {
    std::string name;
    // The name is read at handshake time through the weak pointer, so a ServerName set after the
    // carrier was created is still seen.
    if (auto cfg = Config.lock()) name = cfg->ServerName;
    auto r = ptls::VerifyChain(raw, *roots, name);
    if (!r) return base::Fail(errors::New("peer cert is invalid (against pinned CA and serverName)").Base(r.error()));
  }
  // Without pins or names nothing is checked here, and the decision rests with the engine's own
  // check.
  return base::Ok();
}

Option WithDestination(const net::Destination& dest) {
  std::string name;
  if (!dest.Address.Empty()) {
    if (net::IsDomain(dest.Address.Family())) {
      name = dest.Address.Domain();
    } else {
      name = dest.Address.String();
      // An IPv6 address may print in brackets, which are cut off: "[2001:db8::1]" has 13
      // characters and substr(1, 11) leaves "2001:db8::1".
      if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    }
  }
  // The name is captured by value, so the option can outlive the destination it was made from.
  return [name](TlsConfig& c) {
    if (c.ServerName.empty()) c.ServerName = name;
  };
}

Option WithOverrideName(std::string name) {
  return [name = std::move(name)](TlsConfig& c) { c.ServerName = name; };
}

Option WithCertificateEnv(std::shared_ptr<const CertificateEnv> env) {
  return [env = std::move(env)](TlsConfig& c) { c.CertEnv = env; };
}

Option WithNextProto(std::vector<std::string> protocols) {
  return [protocols = std::move(protocols)](TlsConfig& c) {
    if (c.NextProtos.empty()) c.NextProtos = protocols;
  };
}

const Config* ConfigFromStreamSettings(const ::vorn::internet::MemoryStreamConfig* settings) {
  if (!settings || !settings->SecuritySettings) return nullptr;
  // The pointer refers into the stream settings, which must outlive its use; settings of another
  // type give nullptr.
  return dynamic_cast<const Config*>(settings->SecuritySettings.get());
}

bool IsFromMitm(std::string_view text) { return Lower(text) == "frommitm"; }

std::vector<uint16_t> ParseCurveName(const std::vector<std::string>& names) {
  static const std::pair<std::string_view, uint16_t> kTable[] = {
      {"curvep256", ptls::group::kSecp256r1},
      {"curvep384", ptls::group::kSecp384r1},
      {"curvep521", ptls::group::kSecp521r1},
      {"x25519", ptls::group::kX25519},
      {"x25519mlkem768", ptls::group::kX25519MlKem768},
      {"secp256r1mlkem768", ptls::group::kSecP256r1MlKem768},
      {"secp384r1mlkem1024", ptls::group::kSecP384r1MlKem1024},
  };
  std::vector<uint16_t> out;
  for (const auto& n : names) {
    const std::string l = Lower(n);
    auto it = std::find_if(std::begin(kTable), std::end(kTable), [&](const auto& e) { return e.first == l; });
    if (it == std::end(kTable)) {
      errors::LogWarning(base::Context::Background(), "unsupported curve name: " + n);
      continue;
    }
    // Codes keep the order of the names given, and repeated names stay repeated.
    out.push_back(it->second);
  }
  return out;
}

uint16_t ParseVersion(std::string_view t) {
  if (t == "1.0") return ptls::kVersionTls10;
  if (t == "1.1") return ptls::kVersionTls11;
  if (t == "1.2") return ptls::kVersionTls12;
  if (t == "1.3") return ptls::kVersionTls13;
  return 0;
}

TlsConfigPtr GetTLSConfig(const Config& c, const std::vector<Option>& options) {
  const base::Context bg = base::Context::Background();
  std::shared_ptr<const ptls::TrustStore> pool;
  if (c.disable_system_root()) {
    auto p = loadSelfCertPool(c);
    if (p) {
      pool = *p;
    } else {
      errors::LogErrorInner(bg, p.error(), "failed to load system root certificate");
    }
  }

  auto cfg = std::make_shared<TlsConfig>();
  auto carrier = std::make_shared<RandCarrier>();
  carrier->RootCAs = pool;
  carrier->VerifyPeerCertByName.assign(c.verify_peer_cert_by_name().begin(), c.verify_peer_cert_by_name().end());
  carrier->PinnedPeerCertSha256.assign(c.pinned_peer_cert_sha256().begin(), c.pinned_peer_cert_sha256().end());
  cfg->InsecureSkipVerify = c.allow_insecure();
  cfg->Rand = carrier;
  cfg->ClientSessionCache = GlobalSessionCache();
  cfg->RootCAs = pool;
  cfg->NextProtos.assign(c.next_protocol().begin(), c.next_protocol().end());
  cfg->SessionTicketsDisabled = !c.enable_session_resumption();
  cfg->VerifyPeerCertificate = [carrier](std::span<const Bytes> raw) { return carrier->verifyPeerCert(raw); };
  // The carrier's link back is weak because the configuration already owns the carrier through
  // Rand and the callback; a shared pointer would form a cycle and neither would be freed.
  carrier->Config = cfg;

  // The engine's check runs before the callback and would refuse a pinned self-signed certificate
  // or a name other than ServerName, so it is switched off and verifyPeerCert decides alone.
  if (!carrier->VerifyPeerCertByName.empty()) cfg->InsecureSkipVerify = true;
  if (!carrier->PinnedPeerCertSha256.empty()) cfg->InsecureSkipVerify = true;

  // Options run after the ALPN list is copied, so WithNextProto fills only an empty one, and
  // before the server name is applied, so a name in the settings beats even WithOverrideName.
  // CertEnv must also be set before the certificates are built below.
  for (const auto& o : options) o(*cfg);

  // Server certificates: chosen by name or issued on demand, shared by every configuration
  // of the same certificate set.
  const bool serves = std::any_of(c.certificate().begin(), c.certificate().end(), [](const Certificate& e) {
    return e.usage() == Certificate::ENCIPHERMENT || e.usage() == Certificate::AUTHORITY_ISSUE;
  });
  if (serves) cfg->Certificates = ServerCertificatesFor(c, cfg->CertEnv.get());

  if (!c.server_name().empty() && !IsFromMitm(c.server_name())) cfg->ServerName = c.server_name();
  if (c.curve_preferences_size() > 0) {
    cfg->CurvePreferences =
        ParseCurveName(std::vector<std::string>(c.curve_preferences().begin(), c.curve_preferences().end()));
  }
  // The default comes last, once both the settings and the options have left the list empty.
  if (cfg->NextProtos.empty()) cfg->NextProtos = {"h2", "http/1.1"};
  // ParseVersion gives 0 for empty or unknown text, which leaves the field at the engine's
  // default.
  if (const uint16_t v = ParseVersion(c.min_version())) cfg->MinVersion = v;
  if (const uint16_t v = ParseVersion(c.max_version())) cfg->MaxVersion = v;
  if (!c.cipher_suites().empty()) {
    std::string_view rest = c.cipher_suites();
    while (true) {
      const size_t colon = rest.find(':');
      // When no colon is left, substr with npos takes the whole remainder, and the loop ends after
      // this last part. Matching suites are added in the order of the setting; an unknown name
      // matches nothing and is skipped without a log line.
      const std::string_view part = rest.substr(0, colon);
      for (uint16_t s : kKnownSuites) {
        if (ptls::CipherSuiteName(s) == part) cfg->CipherSuites.push_back(s);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Only the exact lowercase "none" turns the log off; "NONE" is taken as a file name.
  if (!c.master_key_log().empty() && c.master_key_log() != "none") {
    auto w = KeyLogWriter::Open(c.master_key_log());
    if (w) {
      cfg->KeyLogWriter = *w;
    } else {
      errors::LogErrorInner(bg, w.error(), "failed to open " + c.master_key_log() + " as master key log");
    }
  }
  if (!c.ech_config_list().empty() || !c.ech_server_keys().empty()) {
    auto r = ApplyECH(bg, c, *cfg);
    if (!r) {
      // The outcome changes only the log level: "full" reports at error level, other modes at
      // info, and the configuration is returned either way.
      if (c.ech_force_query() == "full") {
        errors::LogErrorInner(bg, r.error(), "Failed to apply ECH");
      } else {
        errors::LogInfoInner(bg, r.error(), "Failed to apply ECH");
      }
    }
  }
  return cfg;
}

}  // namespace vorn::transport::internet::tls
