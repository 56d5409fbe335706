#include "platform/tls/fingerprints.h"

#include <algorithm>
#include <map>

namespace platform::tls {

namespace {

namespace he = hello_ext;

constexpr uint16_t kGrease = 0x0a0a;  // any GREASE value: replaced per connection

// Suites that browsers offer beside the ones this engine implements.
constexpr uint16_t kEcdheEcdsaAes128CbcSha = 0xc009;
constexpr uint16_t kEcdheEcdsaAes256CbcSha = 0xc00a;
constexpr uint16_t kEcdheRsaAes128CbcSha = 0xc013;
constexpr uint16_t kEcdheRsaAes256CbcSha = 0xc014;
constexpr uint16_t kEcdheEcdsaAes128CbcSha256 = 0xc023;
constexpr uint16_t kEcdheEcdsaAes256CbcSha384 = 0xc024;
constexpr uint16_t kEcdheRsaAes128CbcSha256 = 0xc027;
constexpr uint16_t kEcdheRsaAes256CbcSha384 = 0xc028;
constexpr uint16_t kEcdheEcdsa3DesSha = 0xc008;
constexpr uint16_t kEcdheRsa3DesSha = 0xc012;
constexpr uint16_t kRsaAes128GcmSha256 = 0x009c;
constexpr uint16_t kRsaAes256GcmSha384 = 0x009d;
constexpr uint16_t kRsaAes128CbcSha = 0x002f;
constexpr uint16_t kRsaAes256CbcSha = 0x0035;
constexpr uint16_t kRsaAes128CbcSha256 = 0x003c;
constexpr uint16_t kRsaAes256CbcSha256 = 0x003d;
constexpr uint16_t kRsa3DesSha = 0x000a;
constexpr uint16_t kDheRsaAes128CbcSha = 0x0033;
constexpr uint16_t kDheRsaAes256CbcSha = 0x0039;

constexpr uint16_t kFfdhe2048 = 256;
constexpr uint16_t kFfdhe3072 = 257;
constexpr uint16_t kChannelId = 0x7550;
constexpr uint16_t kDraftTls13_18 = 0x7f12;  // a draft of TLS 1.3 that early browsers offered

constexpr uint16_t kZlib = 1, kBrotli = 2, kZstd = 3;

using namespace suite;
using namespace group;
using namespace sig;

const std::vector<std::string> kH2Http11 = {"h2", "http/1.1"};

// The signature algorithms of the Chromium family.
const std::vector<uint16_t> kChromeSigs = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256,
                                           kEcdsaSecp384r1Sha384, kRsaPssRsaeSha384, kRsaPkcs1Sha384,
                                           kRsaPssRsaeSha512,     kRsaPkcs1Sha512};
const std::vector<uint16_t> kChromeOldSigs = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256,
                                              kEcdsaSecp384r1Sha384, kRsaPssRsaeSha384, kRsaPkcs1Sha384,
                                              kRsaPssRsaeSha512,     kRsaPkcs1Sha512,   kRsaPkcs1Sha1};

// What changed along the Chromium releases, as switches.
struct ChromeShape {
  bool tls13_final = true;
  uint16_t tls13_draft = 0;  // instead of the final version
  bool triple_des = false;
  bool channel_id = false;
  bool compress_brotli = false;
  uint16_t alps = 0;  // application_settings code point, 0: none
  bool shuffle = false;
  bool padding = true;
  bool psk = false;
  bool ech_grease = false;
  bool hybrid = false;  // X25519MLKEM768 before X25519
};

HelloSpec Chrome(const ChromeShape& c) {
  HelloSpec s;
  s.cipher_suites = {kGrease};
  if (c.tls13_final || c.tls13_draft) {
    s.cipher_suites.insert(s.cipher_suites.end(), {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256});
  }
  s.cipher_suites.insert(
      s.cipher_suites.end(),
      {kEcdheEcdsaAes128GcmSha256, kEcdheRsaAes128GcmSha256, kEcdheEcdsaAes256GcmSha384, kEcdheRsaAes256GcmSha384,
       kEcdheEcdsaChaCha20Poly1305, kEcdheRsaChaCha20Poly1305, kEcdheRsaAes128CbcSha, kEcdheRsaAes256CbcSha,
       kRsaAes128GcmSha256, kRsaAes256GcmSha384, kRsaAes128CbcSha, kRsaAes256CbcSha});
  if (c.triple_des) s.cipher_suites.push_back(kRsa3DesSha);
  const bool tls13 = c.tls13_final || c.tls13_draft;
  std::vector<uint16_t> groups = {kGrease};
  std::vector<uint16_t> shares = {kGrease};
  if (c.hybrid) {
    groups.push_back(kX25519MlKem768);
    shares.push_back(kX25519MlKem768);
  }
  groups.insert(groups.end(), {kX25519, kSecp256r1, kSecp384r1});
  shares.push_back(kX25519);

  auto& e = s.extensions;
  e.push_back(he::Grease{GreaseSlot::kExtension1, {}});
  if (c.channel_id) {
    // The order of the releases before TLS 1.3.
    e.push_back(he::RenegotiationInfo{});
    e.push_back(he::ServerName{});
    e.push_back(he::ExtendedMasterSecret{});
    e.push_back(he::SessionTicket{});
    e.push_back(he::SignatureAlgorithms{kChromeOldSigs});
    e.push_back(he::StatusRequest{});
    e.push_back(he::SignedCertificateTimestamp{});
    e.push_back(he::Alpn{kH2Http11});
    e.push_back(he::Raw{kChannelId, {}});
    e.push_back(he::EcPointFormats{});
    e.push_back(he::SupportedGroups{groups});
    if (tls13) {
      e.push_back(he::KeyShare{shares});
      e.push_back(he::PskKeyExchangeModes{});
      e.push_back(he::SupportedVersions{
          {kGrease, c.tls13_draft ? c.tls13_draft : kVersionTls13, kVersionTls12, kVersionTls11, kVersionTls10}});
    }
  } else {
    e.push_back(he::ServerName{});
    e.push_back(he::ExtendedMasterSecret{});
    e.push_back(he::RenegotiationInfo{});
    e.push_back(he::SupportedGroups{groups});
    e.push_back(he::EcPointFormats{});
    e.push_back(he::SessionTicket{});
    e.push_back(he::Alpn{kH2Http11});
    e.push_back(he::StatusRequest{});
    e.push_back(he::SignatureAlgorithms{kChromeSigs});
    e.push_back(he::SignedCertificateTimestamp{});
    e.push_back(he::KeyShare{shares});
    e.push_back(he::PskKeyExchangeModes{});
    std::vector<uint16_t> versions = {kGrease, c.tls13_draft ? c.tls13_draft : kVersionTls13, kVersionTls12};
    if (!c.alps) versions.insert(versions.end(), {kVersionTls11, kVersionTls10});
    e.push_back(he::SupportedVersions{versions});
    if (c.compress_brotli) e.push_back(he::CompressCertificate{{kBrotli}});
    if (c.alps) e.push_back(he::ApplicationSettings{c.alps, {"h2"}});
    if (c.ech_grease) e.push_back(GreaseEch(208));
  }
  e.push_back(he::Grease{GreaseSlot::kExtension2, {0}});
  if (c.padding) e.push_back(he::Padding{});
  if (c.psk) e.push_back(he::PreSharedKey{});
  s.shuffle_extensions = c.shuffle;
  return s;
}

// The Firefox releases.
struct FirefoxShape {
  bool tls13 = true;
  bool dhe = false;
  bool ffdhe = true;
  bool delegated = false;
  bool record_size_limit = false;
  bool padding = true;
  bool ech_grease = false;
  bool compress = false;
  bool hybrid = false;
  bool sct = false;
};

HelloSpec Firefox(const FirefoxShape& f) {
  HelloSpec s;
  if (f.tls13) s.cipher_suites = {kAes128GcmSha256, kChaCha20Poly1305Sha256, kAes256GcmSha384};
  s.cipher_suites.insert(
      s.cipher_suites.end(),
      {kEcdheEcdsaAes128GcmSha256, kEcdheRsaAes128GcmSha256, kEcdheEcdsaChaCha20Poly1305, kEcdheRsaChaCha20Poly1305,
       kEcdheEcdsaAes256GcmSha384, kEcdheRsaAes256GcmSha384, kEcdheEcdsaAes256CbcSha, kEcdheEcdsaAes128CbcSha,
       kEcdheRsaAes128CbcSha, kEcdheRsaAes256CbcSha});
  if (f.dhe) {
    s.cipher_suites.insert(s.cipher_suites.end(), {kDheRsaAes128CbcSha, kDheRsaAes256CbcSha});
  } else {
    s.cipher_suites.insert(s.cipher_suites.end(), {kRsaAes128GcmSha256, kRsaAes256GcmSha384});
  }
  s.cipher_suites.insert(s.cipher_suites.end(), {kRsaAes128CbcSha, kRsaAes256CbcSha});
  if (f.dhe) s.cipher_suites.push_back(kRsa3DesSha);
  s.session_id = f.tls13 ? SessionIdMode::kRandom32 : SessionIdMode::kEmpty;

  std::vector<uint16_t> groups, shares;
  if (f.hybrid) {
    groups.push_back(kX25519MlKem768);
    shares.push_back(kX25519MlKem768);
  }
  groups.insert(groups.end(), {kX25519, kSecp256r1, kSecp384r1, kSecp521r1});
  if (f.ffdhe) groups.insert(groups.end(), {kFfdhe2048, kFfdhe3072});
  shares.insert(shares.end(), {kX25519, kSecp256r1});
  const std::vector<uint16_t> sigs = {
      kEcdsaSecp256r1Sha256, kEcdsaSecp384r1Sha384, kEcdsaSecp521r1Sha512, kRsaPssRsaeSha256, kRsaPssRsaeSha384,
      kRsaPssRsaeSha512,     kRsaPkcs1Sha256,       kRsaPkcs1Sha384,       kRsaPkcs1Sha512,   kEcdsaSha1,
      kRsaPkcs1Sha1};
  auto& e = s.extensions;
  e.push_back(he::ServerName{});
  e.push_back(he::ExtendedMasterSecret{});
  e.push_back(he::RenegotiationInfo{});
  e.push_back(he::SupportedGroups{groups});
  e.push_back(he::EcPointFormats{});
  e.push_back(he::SessionTicket{});
  e.push_back(he::Alpn{kH2Http11});
  e.push_back(he::StatusRequest{});
  if (f.delegated) {
    e.push_back(
        he::DelegatedCredentials{{kEcdsaSecp256r1Sha256, kEcdsaSecp384r1Sha384, kEcdsaSecp521r1Sha512, kEcdsaSha1}});
  }
  if (f.sct) e.push_back(he::SignedCertificateTimestamp{});
  if (f.tls13) {
    e.push_back(he::KeyShare{shares});
    e.push_back(he::SupportedVersions{
        f.delegated ? std::vector<uint16_t>{kVersionTls13, kVersionTls12}
                    : std::vector<uint16_t>{kVersionTls13, kVersionTls12, kVersionTls11, kVersionTls10}});
  }
  e.push_back(he::SignatureAlgorithms{sigs});
  if (f.tls13) e.push_back(he::PskKeyExchangeModes{});
  if (f.record_size_limit) e.push_back(he::RecordSizeLimit{16385});
  if (f.compress) e.push_back(he::CompressCertificate{{kZlib, kBrotli, kZstd}});
  if (f.ech_grease) e.push_back(GreaseEch(239));
  if (f.padding) e.push_back(he::Padding{});
  return s;
}

// The Apple clients (Safari on macOS and iOS).
struct AppleShape {
  bool tls13 = true;
  bool grease = true;
  bool old_order = false;  // iOS 11 and 12: renegotiation_info first, many ALPN drafts
  bool compress_zlib = false;
  bool hybrid = false;
};

HelloSpec Apple(const AppleShape& a) {
  HelloSpec s;
  if (a.grease) s.cipher_suites.push_back(kGrease);
  if (a.tls13)
    s.cipher_suites.insert(s.cipher_suites.end(), {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256});
  if (a.old_order) {
    s.cipher_suites.insert(s.cipher_suites.end(), {kEcdheEcdsaAes256GcmSha384,
                                                   kEcdheEcdsaAes128GcmSha256,
                                                   kEcdheEcdsaAes256CbcSha384,
                                                   kEcdheEcdsaAes128CbcSha256,
                                                   kEcdheEcdsaAes256CbcSha,
                                                   kEcdheEcdsaAes128CbcSha,
                                                   kEcdheEcdsaChaCha20Poly1305,
                                                   kEcdheRsaAes256GcmSha384,
                                                   kEcdheRsaAes128GcmSha256,
                                                   kEcdheRsaAes256CbcSha384,
                                                   kEcdheRsaAes128CbcSha256,
                                                   kEcdheRsaAes256CbcSha,
                                                   kEcdheRsaAes128CbcSha,
                                                   kEcdheRsaChaCha20Poly1305,
                                                   kRsaAes256GcmSha384,
                                                   kRsaAes128GcmSha256,
                                                   kRsaAes256CbcSha256,
                                                   kRsaAes128CbcSha256,
                                                   kRsaAes256CbcSha,
                                                   kRsaAes128CbcSha,
                                                   kEcdheEcdsa3DesSha,
                                                   kEcdheRsa3DesSha,
                                                   kRsa3DesSha});
  } else {
    s.cipher_suites.insert(
        s.cipher_suites.end(),
        {kEcdheEcdsaAes256GcmSha384, kEcdheEcdsaAes128GcmSha256, kEcdheEcdsaChaCha20Poly1305, kEcdheRsaAes256GcmSha384,
         kEcdheRsaAes128GcmSha256, kEcdheRsaChaCha20Poly1305, kEcdheEcdsaAes256CbcSha, kEcdheEcdsaAes128CbcSha,
         kEcdheRsaAes256CbcSha, kEcdheRsaAes128CbcSha, kRsaAes256GcmSha384, kRsaAes128GcmSha256, kRsaAes256CbcSha,
         kRsaAes128CbcSha, kEcdheEcdsa3DesSha, kEcdheRsa3DesSha, kRsa3DesSha});
  }
  s.session_id = a.tls13 ? SessionIdMode::kRandom32 : SessionIdMode::kEmpty;
  std::vector<uint16_t> groups, shares;
  if (a.grease) {
    groups.push_back(kGrease);
    shares.push_back(kGrease);
  }
  if (a.hybrid) {
    groups.push_back(kX25519MlKem768);
    shares.push_back(kX25519MlKem768);
  }
  groups.insert(groups.end(), {kX25519, kSecp256r1, kSecp384r1, kSecp521r1});
  shares.push_back(kX25519);
  // Apple's list names RSA-PSS with SHA-384 twice.
  const std::vector<uint16_t> sigs = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256,
                                      kEcdsaSecp384r1Sha384, kEcdsaSha1,        kRsaPssRsaeSha384,
                                      kRsaPssRsaeSha384,     kRsaPkcs1Sha384,   kRsaPssRsaeSha512,
                                      kRsaPkcs1Sha512,       kRsaPkcs1Sha1};
  auto& e = s.extensions;
  if (a.grease) e.push_back(he::Grease{GreaseSlot::kExtension1, {}});
  if (a.old_order) {
    e.push_back(he::RenegotiationInfo{});
    e.push_back(he::ServerName{});
    e.push_back(he::ExtendedMasterSecret{});
    e.push_back(he::SignatureAlgorithms{sigs});
    e.push_back(he::StatusRequest{});
    e.push_back(he::SignedCertificateTimestamp{});
    e.push_back(he::Alpn{{"h2", "h2-16", "h2-15", "h2-14", "spdy/3.1", "spdy/3", "http/1.1"}});
    e.push_back(he::EcPointFormats{});
    e.push_back(he::SupportedGroups{groups});
  } else {
    e.push_back(he::ServerName{});
    e.push_back(he::ExtendedMasterSecret{});
    e.push_back(he::RenegotiationInfo{});
    e.push_back(he::SupportedGroups{groups});
    e.push_back(he::EcPointFormats{});
    e.push_back(he::Alpn{kH2Http11});
    e.push_back(he::StatusRequest{});
    e.push_back(he::SignatureAlgorithms{sigs});
    e.push_back(he::SignedCertificateTimestamp{});
    e.push_back(he::KeyShare{shares});
    e.push_back(he::PskKeyExchangeModes{});
    e.push_back(he::SupportedVersions{{kGrease, kVersionTls13, kVersionTls12, kVersionTls11, kVersionTls10}});
    if (a.compress_zlib) e.push_back(he::CompressCertificate{{kZlib}});
  }
  if (a.grease) {
    e.push_back(he::Grease{GreaseSlot::kExtension2, {0}});
    e.push_back(he::Padding{});
  }
  return s;
}

HelloSpec AndroidOkHttp() {
  HelloSpec s;
  s.cipher_suites = {kAes128GcmSha256,           kAes256GcmSha384,           kChaCha20Poly1305Sha256,
                     kEcdheEcdsaAes128GcmSha256, kEcdheEcdsaAes256GcmSha384, kEcdheEcdsaChaCha20Poly1305,
                     kEcdheRsaAes128GcmSha256,   kEcdheRsaAes256GcmSha384,   kEcdheRsaChaCha20Poly1305,
                     kEcdheRsaAes128CbcSha,      kEcdheRsaAes256CbcSha,      kRsaAes128GcmSha256,
                     kRsaAes256GcmSha384,        kRsaAes128CbcSha,           kRsaAes256CbcSha};
  auto& e = s.extensions;
  e.push_back(he::ServerName{});
  e.push_back(he::ExtendedMasterSecret{});
  e.push_back(he::RenegotiationInfo{});
  e.push_back(he::SupportedGroups{{kX25519, kSecp256r1, kSecp384r1}});
  e.push_back(he::EcPointFormats{});
  e.push_back(he::SessionTicket{});
  e.push_back(he::Alpn{kH2Http11});
  e.push_back(he::StatusRequest{});
  e.push_back(
      he::SignatureAlgorithms{{kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256, kEcdsaSecp384r1Sha384,
                               kRsaPssRsaeSha384, kRsaPkcs1Sha384, kRsaPssRsaeSha512, kRsaPkcs1Sha512, kRsaPkcs1Sha1}});
  e.push_back(he::KeyShare{{kX25519}});
  e.push_back(he::PskKeyExchangeModes{});
  e.push_back(he::SupportedVersions{{kVersionTls13, kVersionTls12}});
  e.push_back(he::Padding{});
  return s;
}

// splitmix64: the generator behind a seeded randomized hello.
struct SeedRng {
  uint64_t x;
  uint64_t Next() {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t k = v.size(); k > 1; --k) std::swap(v[k - 1], v[Below(k)]);
  }
};

HelloSpec Randomized(uint64_t seed, const RandomizeWeights& w, bool alpn) {
  SeedRng r{seed};
  HelloSpec s;
  const bool tls13 = r.Chance(w.tls13_max);
  const bool grease = r.Chance(w.grease);
  std::vector<uint16_t> suites13 = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
  // No browser to imitate: only suites this engine runs, so any choice the server makes
  // completes.
  std::vector<uint16_t> suites12 = {kEcdheEcdsaAes128GcmSha256, kEcdheRsaAes128GcmSha256,    kEcdheEcdsaAes256GcmSha384,
                                    kEcdheRsaAes256GcmSha384,   kEcdheEcdsaChaCha20Poly1305, kEcdheRsaChaCha20Poly1305};
  // Keep at least one suite of each key type; drop some of the rest.
  std::vector<uint16_t> kept12 = {suites12[0], suites12[1]};
  for (size_t i = 2; i < suites12.size(); ++i) {
    if (r.Chance(0.7)) kept12.push_back(suites12[i]);
  }
  if (r.Chance(w.shuffle_suites)) {
    r.Shuffle(suites13);
    r.Shuffle(kept12);
  }
  if (grease) s.cipher_suites.push_back(kGrease);
  if (tls13) s.cipher_suites.insert(s.cipher_suites.end(), suites13.begin(), suites13.end());
  s.cipher_suites.insert(s.cipher_suites.end(), kept12.begin(), kept12.end());
  s.session_id = tls13 ? SessionIdMode::kRandom32 : SessionIdMode::kEmpty;

  std::vector<uint16_t> groups = {kX25519, kSecp256r1, kSecp384r1};
  if (r.Chance(0.5)) groups.push_back(kSecp521r1);
  std::vector<uint16_t> shares = {kX25519};
  if (r.Chance(w.p256_first_share)) {
    shares.insert(shares.begin(), kSecp256r1);
    std::swap(groups[0], groups[1]);
  }
  if (grease) {
    groups.insert(groups.begin(), kGrease);
    shares.insert(shares.begin(), kGrease);
  }
  std::vector<HelloExtension> e;
  e.push_back(he::ServerName{});
  if (r.Chance(w.ems)) e.push_back(he::ExtendedMasterSecret{});
  e.push_back(he::RenegotiationInfo{});
  e.push_back(he::SupportedGroups{groups});
  e.push_back(he::EcPointFormats{});
  if (r.Chance(w.session_ticket)) e.push_back(he::SessionTicket{});
  if (alpn) e.push_back(he::Alpn{kH2Http11});
  if (r.Chance(w.status_request)) e.push_back(he::StatusRequest{});
  e.push_back(he::SignatureAlgorithms{kChromeSigs});
  if (r.Chance(w.sct)) e.push_back(he::SignedCertificateTimestamp{});
  if (tls13) {
    e.push_back(he::KeyShare{shares});
    e.push_back(he::PskKeyExchangeModes{});
    e.push_back(he::SupportedVersions{grease ? std::vector<uint16_t>{kGrease, kVersionTls13, kVersionTls12}
                                             : std::vector<uint16_t>{kVersionTls13, kVersionTls12}});
    if (r.Chance(w.compress_certificate)) e.push_back(he::CompressCertificate{{kBrotli}});
    if (r.Chance(w.record_size_limit)) e.push_back(he::RecordSizeLimit{16385});
  }
  if (r.Chance(w.shuffle_extensions)) r.Shuffle(e);
  if (grease) {
    e.insert(e.begin(), he::Grease{GreaseSlot::kExtension1, {}});
    e.push_back(he::Grease{GreaseSlot::kExtension2, {0}});
  }
  if (r.Chance(w.padding)) e.push_back(he::Padding{});
  s.extensions = std::move(e);
  return s;
}

using Builder = HelloSpec (*)();

const std::map<std::string, std::map<std::string, Builder>>& Table() {
  static const auto* table = new std::map<std::string, std::map<std::string, Builder>>{
      {"Chrome",
       {
           {"58",
            [] { return Chrome({.tls13_final = false, .triple_des = true, .channel_id = true, .padding = true}); }},
           {"62",
            [] {
              return Chrome(
                  {.tls13_final = false, .tls13_draft = kDraftTls13_18, .triple_des = true, .channel_id = true});
            }},
           {"70", [] { return Chrome({.triple_des = true}); }},
           {"72", [] { return Chrome({.triple_des = true}); }},
           {"83", [] { return Chrome({.compress_brotli = true}); }},
           {"87", [] { return Chrome({.compress_brotli = true}); }},
           {"96", [] { return Chrome({.compress_brotli = true, .alps = ext::kApplicationSettingsOld}); }},
           {"100", [] { return Chrome({.compress_brotli = true, .alps = ext::kApplicationSettingsOld}); }},
           {"102", [] { return Chrome({.compress_brotli = true, .alps = ext::kApplicationSettingsOld}); }},
           {"106_shuffle",
            [] { return Chrome({.compress_brotli = true, .alps = ext::kApplicationSettingsOld, .shuffle = true}); }},
           {"100_PSK",
            [] { return Chrome({.compress_brotli = true, .alps = ext::kApplicationSettingsOld, .psk = true}); }},
           {"112_PSK",
            [] {
              return Chrome(
                  {.compress_brotli = true, .alps = ext::kApplicationSettingsOld, .shuffle = true, .psk = true});
            }},
           {"114_PSK",
            [] {
              return Chrome({.compress_brotli = true,
                             .alps = ext::kApplicationSettingsOld,
                             .shuffle = true,
                             .padding = true,
                             .psk = true});
            }},
           {"115_PQ",
            [] {
              return Chrome(
                  {.compress_brotli = true, .alps = ext::kApplicationSettingsOld, .shuffle = true, .hybrid = true});
            }},
           {"115_PQ_PSK",
            [] {
              return Chrome({.compress_brotli = true,
                             .alps = ext::kApplicationSettingsOld,
                             .shuffle = true,
                             .psk = true,
                             .hybrid = true});
            }},
           {"120",
            [] {
              return Chrome({.compress_brotli = true,
                             .alps = ext::kApplicationSettingsOld,
                             .shuffle = true,
                             .padding = false,
                             .ech_grease = true});
            }},
           {"120_PQ",
            [] {
              return Chrome({.compress_brotli = true,
                             .alps = ext::kApplicationSettingsOld,
                             .shuffle = true,
                             .padding = false,
                             .ech_grease = true,
                             .hybrid = true});
            }},
           {"131",
            [] {
              return Chrome({.compress_brotli = true,
                             .alps = ext::kApplicationSettingsOld,
                             .shuffle = true,
                             .padding = false,
                             .ech_grease = true,
                             .hybrid = true});
            }},
           {"133",
            [] {
              return Chrome({.compress_brotli = true,
                             .alps = ext::kApplicationSettings,
                             .shuffle = true,
                             .padding = false,
                             .ech_grease = true,
                             .hybrid = true});
            }},
       }},
      {"Edge",
       {
           {"85", [] { return Chrome({.compress_brotli = true}); }},
           {"106", [] { return Chrome({.compress_brotli = true, .alps = ext::kApplicationSettingsOld}); }},
       }},
      {"360Browser",
       {
           {"7.5", [] { return Chrome({.tls13_final = false, .triple_des = true, .channel_id = true}); }},
           {"11.0", [] { return Chrome({.triple_des = true, .compress_brotli = true}); }},
       }},
      {"QQBrowser", {{"11.1", [] { return Chrome({.compress_brotli = true}); }}}},
      {"Firefox",
       {
           {"55", [] { return Firefox({.tls13 = false, .dhe = true, .ffdhe = false}); }},
           {"56", [] { return Firefox({.tls13 = false, .dhe = true, .ffdhe = false}); }},
           {"63", [] { return Firefox({.dhe = true}); }},
           {"65", [] { return Firefox({.dhe = true, .record_size_limit = true}); }},
           {"99", [] { return Firefox({.delegated = true, .record_size_limit = true}); }},
           {"102", [] { return Firefox({.delegated = true, .record_size_limit = true}); }},
           {"105", [] { return Firefox({.delegated = true, .record_size_limit = true}); }},
           {"120",
            [] {
              return Firefox({.delegated = true, .record_size_limit = true, .padding = false, .ech_grease = true});
            }},
           {"148",
            [] {
              return Firefox({.delegated = true,
                              .record_size_limit = true,
                              .padding = false,
                              .ech_grease = true,
                              .compress = true,
                              .hybrid = true,
                              .sct = true});
            }},
       }},
      {"iOS",
       {
           {"111", [] { return Apple({.tls13 = false, .grease = false, .old_order = true}); }},
           {"12.1", [] { return Apple({.tls13 = false, .old_order = true}); }},
           {"13", [] { return Apple({}); }},
           {"14", [] { return Apple({}); }},
       }},
      {"Safari",
       {
           {"16.0", [] { return Apple({.compress_zlib = true}); }},
           {"26.3", [] { return Apple({.compress_zlib = true, .hybrid = true}); }},
       }},
      {"Android", {{"11", [] { return AndroidOkHttp(); }}}},
      {"Default",
       {{"",
         [] {
           return DefaultHelloSpec({"h2", "http/1.1"});
         }}}},
  };
  return *table;
}

}  // namespace

std::string AutoVersion(const std::string& client) {
  static const std::map<std::string, std::string> kAuto = {
      {"Chrome", "133"}, {"Firefox", "148"},    {"Safari", "26.3"},    {"iOS", "14"},
      {"Edge", "85"},    {"360Browser", "7.5"}, {"QQBrowser", "11.1"}, {"Android", "11"},
  };
  auto it = kAuto.find(client);
  return it == kAuto.end() ? "" : it->second;
}

hello_ext::Generated GreaseEch(size_t payload_size) {
  return hello_ext::Generated{ext::kEncryptedClientHello, [payload_size](const HelloBuildContext& c) {
                                Bytes out;
                                ByteWriter w(out);
                                w.U8(0);        // outer
                                w.U16(0x0001);  // HKDF-SHA256
                                w.U16(0x0001);  // AES-128-GCM
                                uint8_t id[1];
                                c.rng(id);
                                w.U8(id[0]);
                                Bytes enc(32), payload(payload_size);
                                c.rng(enc);
                                c.rng(payload);
                                auto e = w.Open(2);
                                w.Raw(enc);
                                w.Close(e);
                                auto p = w.Open(2);
                                w.Raw(payload);
                                w.Close(p);
                                return out;
                              }};
}

base::Result<HelloSpec> HelloSpecFor(const Fingerprint& fp, const RandomFn& random) {
  if (fp.client == "Randomized" || fp.client == "RandomizedALPN" || fp.client == "RandomizedNoALPN") {
    uint64_t seed = 0;
    if (fp.seed) {
      seed = *fp.seed;
    } else {
      uint8_t b[8];
      random(b);
      for (uint8_t x : b) seed = seed << 8 | x;
    }
    // The plain randomized client picks ALPN itself.
    bool alpn = fp.client == "RandomizedALPN";
    if (fp.client == "Randomized") alpn = SeedRng{seed ^ 0x5a5a5a5a5a5a5a5aULL}.Chance(0.5);
    return Randomized(seed, fp.weights, alpn);
  }
  auto c = Table().find(fp.client);
  if (c == Table().end()) return base::Fail("tls: unknown fingerprint client " + fp.client);
  const std::string version = fp.version == "auto" ? AutoVersion(fp.client) : fp.version;
  auto v = c->second.find(version);
  if (v == c->second.end()) return base::Fail("tls: unknown " + fp.client + " fingerprint version " + fp.version);
  return v->second();
}

}  // namespace platform::tls
