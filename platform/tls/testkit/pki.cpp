/*
 * Makes X.509 certificates and keys for tests with OpenSSL, self-signed or signed by an earlier
 * Issued. MakeCertificate generates the key, fills in the fields, adds extensions through AddExt,
 * signs last, and stores DER and PEM forms beside the raw handles. Issued owns those handles, and
 * its key and cert sign the next certificate down, so an issuer must be alive during the call.
 * WriteFiles puts the PEM text on disk for programs that read files.
 */
#include "platform/tls/testkit/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace platform::tls::testkit {

namespace {

// The caller owns the key; null means generation failed. The RSA size must be a size_t because it
// is read from variable arguments as one.
EVP_PKEY* MakeKey(KeyKind k) {
  switch (k) {
    case KeyKind::kRsa2048:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    case KeyKind::kEcdsaP256:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyKind::kEcdsaP384:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case KeyKind::kEd25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

// `value` uses OpenSSL's configuration syntax. The context supplies what it refers to: "hash"
// needs the subject's public key already set, and "keyid" reads the issuer's key identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ex) return false;
  // X509_add_ext stores a copy, so `ex` is still ours to free.
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
  return true;
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Issued::Issued(Issued&& o) noexcept { *this = std::move(o); }
Issued& Issued::operator=(Issued&& o) noexcept {
  if (this != &o) {
    der = std::move(o.der);
    cert_pem = std::move(o.cert_pem);
    key_pem = std::move(o.key_pem);
    cert_path = std::move(o.cert_path);
    key_path = std::move(o.key_path);
    // Swapped so that each handle keeps a single owner; what this object held before is freed with
    // `o`.
    std::swap(key, o.key);
    std::swap(cert, o.cert);
  }
  return *this;
}
Issued::~Issued() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
  X509_free(static_cast<X509*>(cert));
}

base::Result<void> Issued::WriteFiles(const std::filesystem::path& dir, const std::string& name,
                                      const std::vector<const Issued*>& chain) const {
  auto& self = const_cast<Issued&>(*this);
  self.cert_path = dir / (name + "-cert.pem");
  self.key_path = dir / (name + "-key.pem");
  std::ofstream c(cert_path), k(key_path);
  c << cert_pem;
  // The leaf comes first and its issuers follow, the order in which a TLS server sends them.
  for (const Issued* i : chain) c << i->cert_pem;
  k << key_pem;
  // A failed open is caught here too, since the stream's error state persists through the writes.
  if (!c || !k) return base::Fail("cannot write certificate files");
  return base::Ok();
}

base::Result<Issued> MakeCertificate(const CertSpec& spec, const Issued* issuer) {
  Issued out;
  EVP_PKEY* key = MakeKey(spec.key);
  if (!key) return base::Fail("key generation failed");
  // Handed to `out` at once, as is the certificate below, so every early return frees them.
  out.key = key;
  X509* cert = X509_new();
  out.cert = cert;
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no leading zero byte and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Offsets from now in seconds: 30 days become 2592000.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.not_before_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.not_after_days) * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                             -1, -1, 0);
  X509* issuer_cert = issuer ? static_cast<X509*>(issuer->cert) : cert;
  EVP_PKEY* issuer_key = issuer ? static_cast<EVP_PKEY*>(issuer->key) : key;
  // Must follow the subject name: for a self-signed certificate it copies that same name.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));

  bool ok = true;
  if (spec.is_ca) {
    ok &= AddExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    ok &= AddExt(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok &= AddExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    ok &= AddExt(cert, issuer_cert, NID_ext_key_usage, spec.ext_key_usage.empty() ? "serverAuth" : spec.ext_key_usage);
  }
  std::string aia;
  if (!spec.ocsp_url.empty()) aia = "OCSP;URI:" + spec.ocsp_url;
  if (!spec.issuer_url.empty()) aia.append(aia.empty() ? "" : ",").append("caIssuers;URI:" + spec.issuer_url);
  if (!aia.empty()) ok &= AddExt(cert, issuer_cert, NID_info_access, aia);
  ok &= AddExt(cert, issuer_cert, NID_subject_key_identifier, "hash");
  // Only for issued certificates; it works because the issuer got its subject key identifier from
  // the line above when it was made.
  if (issuer) ok &= AddExt(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  // Builds one comma-separated value, such as "DNS:a,DNS:b", because the names share a single
  // extension.
  for (const auto& d : spec.dns_names) san.append(san.empty() ? "" : ",").append("DNS:").append(d);
  for (const auto& ip : spec.ip_addresses) san.append(san.empty() ? "" : ",").append("IP:").append(ip);
  if (!san.empty()) ok &= AddExt(cert, issuer_cert, NID_subject_alt_name, san);
  if (!ok) return base::Fail("certificate extension failed");

  // Ed25519 does its own hashing and OpenSSL rejects a separate digest. The issuer's key decides:
  // an Ed25519 leaf under an RSA issuer is signed with SHA-256.
  const bool raw_sig = EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519;
  if (X509_sign(cert, issuer_key, raw_sig ? nullptr : EVP_sha256()) <= 0)
    return base::Fail("certificate signing failed");

  // The first call only measures. The second advances the pointer it is given, hence the separate
  // `p`.
  int n = i2d_X509(cert, nullptr);
  out.der.resize(static_cast<size_t>(n));
  uint8_t* p = out.der.data();
  i2d_X509(cert, &p);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.cert_pem = BioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and peers can load it without a
  // passphrase.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(b);
  BIO_free(b);
  return out;
}

}  // namespace platform::tls::testkit
