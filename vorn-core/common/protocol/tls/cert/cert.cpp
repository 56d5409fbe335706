/*
 * Issues P-256 server certificates with OpenSSL, signed by themselves or by a parent, and converts
 * certificates and keys between PEM and DER. A Certificate holds plain DER bytes, which
 * ParseCertificate fills without parsing them, so a malformed parent is noticed only in Generate.
 * Generate fills a Template with defaults, lets the options change it, then builds, signs and
 * encodes the result. The key decoders clear OpenSSL's error queue, so a format that was tried in
 * vain leaves nothing behind for later calls.
 */
#include "vorn-core/common/protocol/tls/cert/cert.h"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "vorn-core/common/errors/errors.h"

namespace vorn::protocol::tls::cert {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// d2i_X509 moves p past what it read, so comparing p with the end rejects trailing bytes. Returns
// null on failure.
X509Ptr ParseX509(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

// Drops fractions of a second, as certificate times have whole seconds.
std::time_t ToTimeT(base::WallTime t) {
  return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

base::WallTime FromAsn1(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // timegm reads the broken-down time as UTC; mktime would shift it by the local time zone.
  return base::WallTime(std::chrono::seconds(timegm(&tm)));
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:FALSE", and
// appends it. X509_add_ext stores a copy, so the extension is freed here in either case.
bool AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// One key structure ("type-specific" with a key type, or "PrivateKeyInfo") from DER.
PkeyPtr DecodeKey(const Bytes& der, const char* structure, const char* keytype) {
  EVP_PKEY* k = nullptr;
  OSSL_DECODER_CTX* dc =
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", structure, keytype, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (!dc) return nullptr;
  const unsigned char* p = der.data();
  size_t left = der.size();
  // Success also needs all input consumed, so a valid key followed by extra bytes is refused; k
  // may be set by then and is freed below.
  const bool ok = OSSL_DECODER_from_data(dc, &p, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(dc);
  ERR_clear_error();
  if (!ok) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return PkeyPtr(k);
}

PkeyPtr Sec1(const Bytes& der) { return DecodeKey(der, "type-specific", "EC"); }
PkeyPtr Pkcs8(const Bytes& der) { return DecodeKey(der, "PrivateKeyInfo", nullptr); }
PkeyPtr Pkcs1(const Bytes& der) { return DecodeKey(der, "type-specific", "RSA"); }

// Parent keys in the order of their recognition: SEC 1, PKCS#8, PKCS#1.
PkeyPtr ParseParentKey(const Bytes& der) {
  // Each decoder returns null for a format that is not its own, so the first match wins and null
  // means none fitted.
  if (auto k = Sec1(der)) return k;
  if (auto k = Pkcs8(der)) return k;
  return Pkcs1(der);
}

}  // namespace

Option CommonName(std::string name) {
  // Copies the name instead of moving it out, so one Option can be applied to several templates.
  return [name = std::move(name)](Template& t) { t.common_name = name; };
}

Option DNSNames(std::vector<std::string> names) {
  // Replaces the whole list, so of two such options the later one wins.
  return [names = std::move(names)](Template& t) { t.dns_names = names; };
}

// Collects blocks until a read fails, which is also how the end of input shows up. Damaged input
// therefore gives the blocks before the damage, or an empty list, and no error.
std::vector<PemBlock> DecodePem(std::string_view pem) {
  std::vector<PemBlock> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back({name, Bytes(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Running out of blocks leaves an error in OpenSSL's queue, which is dropped here.
  ERR_clear_error();
  return out;
}

std::string EncodePem(std::string_view type, const Bytes& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  const std::string name(type);
  PEM_write_bio(bio, name.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Tries PKCS#1 first, unlike ParseParentKey, which begins with SEC 1. Returns null if no format
// fits; otherwise the shared pointer frees the key through OpenSSL.
std::shared_ptr<evp_pkey_st> ParsePrivateKeyDer(const Bytes& der) {
  PkeyPtr k = Pkcs1(der);
  if (!k) k = Pkcs8(der);
  if (!k) k = Sec1(der);
  if (!k) return nullptr;
  return std::shared_ptr<evp_pkey_st>(k.release(), EVP_PKEY_free);
}

std::pair<std::string, std::string> Certificate::ToPEM() const {
  return {EncodePem("CERTIFICATE", Certificate), EncodePem("RSA PRIVATE KEY", PrivateKey)};
}

// Uses the first block of each input and ignores further ones, such as the rest of a chain. Block
// labels are not compared.
base::Result<Certificate> ParseCertificate(std::string_view certificate_pem, std::string_view key_pem) {
  auto certs = DecodePem(certificate_pem);
  if (certs.empty()) return base::Fail(errors::New("failed to decode certificate"));
  auto keys = DecodePem(key_pem);
  if (keys.empty()) return base::Fail(errors::New("failed to decode key"));
  return Certificate{std::move(certs[0].der), std::move(keys[0].der)};
}

// Without a parent the new key signs its own certificate; with one, the parent's key signs and its
// subject becomes the issuer. now_opt replaces the system clock when given.
base::Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options,
                                   std::optional<base::WallTime> now_opt) {
  const base::WallTime now = now_opt ? *now_opt : base::SystemClock().WallNow();
  PkeyPtr self(EVP_EC_gen("P-256"));
  if (!self) return base::Fail(errors::New("failed to generate self private key"));

  PkeyPtr parent_key;
  X509Ptr issuer;
  if (parent) {
    // An unreadable parent key is not reported here: parent_key stays null and the signing step
    // fails instead.
    parent_key = ParseParentKey(parent->PrivateKey);
    ERR_clear_error();
  }

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return base::Fail(errors::New("failed to generate serial number"));
  }
  Template t;
  t.not_before = now - std::chrono::hours(1);
  t.not_after = now + std::chrono::hours(1);

  if (parent) {
    issuer = ParseX509(parent->Certificate);
    if (!issuer) return base::Fail(errors::New("failed to parse parent certificate"));
    const base::WallTime issuer_end = FromAsn1(X509_get0_notAfter(issuer.get()));
    const base::WallTime issuer_start = FromAsn1(X509_get0_notBefore(issuer.get()));
    // Keeps the default validity within the parent's: if the parent ends in 20 minutes, so does
    // the new certificate, not in an hour.
    if (issuer_end < t.not_after) t.not_after = issuer_end;
    if (issuer_start > t.not_before) t.not_before = issuer_start;
  }
  // Options run last, so what they set overrides the defaults and the limits taken from the
  // parent.
  for (const auto& o : options) o(t);

  X509Ptr x(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), ToTimeT(t.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), ToTimeT(t.not_after));
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!t.common_name.empty()) {
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(t.common_name.data()),
                               static_cast<int>(t.common_name.size()), -1, 0);
  }
  // Copies the name, so for a self-signed certificate the common name must already be in the
  // subject.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer.get()) : subject);
  X509_set_pubkey(x.get(), self.get());
  bool ok =
      AddExt(x.get(), issuer ? issuer.get() : x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExt(x.get(), issuer ? issuer.get() : x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      AddExt(x.get(), issuer ? issuer.get() : x.get(), NID_ext_key_usage, "serverAuth");
  if (ok && !t.dns_names.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& n : t.dns_names) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
      GENERAL_NAME* g = GENERAL_NAME_new();
      // The set0 call hands s over to g, and the push hands g to the list, so freeing the list
      // later releases them all.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(names, g);
    }
    // Encodes the list into the certificate, which leaves the list itself to be freed here whether
    // or not this worked.
    ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
  }
  EVP_PKEY* signer = parent ? parent_key.get() : self.get();
  // Ed25519 signs without a separate digest; the other keys with SHA-256.
  const EVP_MD* md = signer && EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes after all fields and extensions are set, because the signature covers them.
  if (!ok || !signer || X509_sign(x.get(), signer, md) <= 0) {
    ERR_clear_error();
    return base::Fail(errors::New("failed to create certificate"));
  }

  Certificate out;
  // The first call only measures. The second writes and advances its pointer, hence the separate
  // p.
  const int len = i2d_X509(x.get(), nullptr);
  out.Certificate.resize(static_cast<size_t>(len));
  unsigned char* p = out.Certificate.data();
  i2d_X509(x.get(), &p);

  // The private key returned is the new certificate's own, in PKCS#8 form, never the parent's.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(self.get());
  if (!p8) return base::Fail(errors::New("Unable to marshal private key"));
  const int klen = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  out.PrivateKey.resize(static_cast<size_t>(klen > 0 ? klen : 0));
  unsigned char* kp = out.PrivateKey.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &kp);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // Checked after the free so that p8 is released on both paths.
  if (klen <= 0) return base::Fail(errors::New("Unable to marshal private key"));
  return out;
}

}  // namespace vorn::protocol::tls::cert
