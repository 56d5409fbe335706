// The outline walk of a server's leaf against libcrypto's full parse, over the throw-away
// certificate this server sends and over certificates libcrypto makes itself: whatever the
// walk takes, libcrypto reads the same key, signature and extensions from; whatever it
// refuses, libcrypto refuses too (or, for bytes after the certificate, leaves unread).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/reality/auth.h"
#include "platform/tls/leaf.h"

namespace platform::reality {
namespace {

namespace ptls = platform::tls;

// What libcrypto reads from `der` when it is one whole certificate.
struct Parsed {
  int key_type = 0;  // EVP_PKEY_ED25519, ..., 0 when the key does not decode
  Bytes raw_key;     // for Ed25519
  Bytes signature;
  int extensions = 0;
  Bytes first_extension;
};

std::optional<Parsed> LibcryptoParse(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return std::nullopt;
  if (p != der.data() + der.size()) {
    X509_free(x);
    return std::nullopt;
  }
  Parsed out;
  if (EVP_PKEY* k = X509_get0_pubkey(x)) {
    out.key_type = EVP_PKEY_id(k);
    if (out.key_type == EVP_PKEY_ED25519) {
      size_t n = 32;
      out.raw_key.resize(32);
      EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, out.raw_key.data(), &n), 1);
    }
  }
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  out.signature.assign(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
  out.extensions = X509_get_ext_count(x);
  if (out.extensions > 0) {
    const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(X509_get_ext(x, 0));
    out.first_extension.assign(ASN1_STRING_get0_data(d), ASN1_STRING_get0_data(d) + ASN1_STRING_length(d));
  }
  X509_free(x);
  return out;
}

Bytes View(ByteView v) { return Bytes(v.begin(), v.end()); }

// A certificate libcrypto signs with a new key of `type` (for EC, P-256), with one
// extension.
Bytes LibcryptoCertificate(int type) {
  EVP_PKEY* key = type == EVP_PKEY_EC ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, OBJ_nid2sn(type));
  EXPECT_NE(key, nullptr);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("leaf.test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, type == EVP_PKEY_EC ? EVP_sha256() : nullptr);
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  Bytes der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

TEST(LeafWalk, AgreesWithLibcrypto) {
  auto key = CertKey::Generate();
  ASSERT_TRUE(key);
  const Bytes auth(32, 7);
  const Bytes plain = ThrowAwayCertificate(**key, auth, {});
  // An ML-DSA-65 signature's size: the extension takes lengths of two bytes.
  const Bytes with_ext = ThrowAwayCertificate(**key, auth, Bytes(3309, 0x5a));
  // Where the subject key's OID and bits start: 06 03 2b 65 70 03 21 00.
  const uint8_t spki_start[] = {0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const size_t spki = static_cast<size_t>(
      std::search(plain.begin(), plain.end(), std::begin(spki_start), std::end(spki_start)) - plain.begin());
  ASSERT_LT(spki, plain.size());
  ASSERT_EQ(plain.at(1), 0x81);  // one length byte follows
  auto edit = [](Bytes b, size_t at, int delta) {
    b.at(at) = static_cast<uint8_t>(b.at(at) + delta);
    return b;
  };
  auto plus = [](Bytes b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return b;
  };
  struct Case {
    std::string name;
    Bytes der;
    bool takes;
    bool ed25519;  // the walk finds an Ed25519 key
  };
  std::vector<Case> cases = {
      {"throw-away leaf", plain, true, true},
      {"throw-away leaf with its extension", with_ext, true, true},
      {"EC P-256 leaf", LibcryptoCertificate(EVP_PKEY_EC), true, false},
      {"Ed448 leaf", LibcryptoCertificate(EVP_PKEY_ED448), true, false},
      {"Ed25519 leaf made by libcrypto", LibcryptoCertificate(EVP_PKEY_ED25519), true, true},
      {"a byte after the certificate", plus(plain, {0}), false, false},
      {"a second certificate after it", plus(with_ext, {0x30, 0x00}), false, false},
      // The outer length one too long (past the input) and one too short (the signature's
      // bits cut).
      {"outer length too long", edit(plain, 2, +1), false, false},
      {"outer length too short", edit(plain, 2, -1), false, false},
      // The subject key's bit string one byte longer than its key: past the end of its
      // sequence.
      {"key length too long", edit(plain, spki + 6, +1), false, false},
      // Ed448's algorithm with Ed25519's 32 bytes: a certificate whose key is not Ed25519.
      {"another key algorithm", edit(plain, spki + 4, +1), true, false},
      {"not a sequence", edit(plain, 0, +1), false, false},
      {"empty", Bytes(), false, false},
  };
  // Every cut of the throw-away leaves.
  for (const Bytes* full : {&plain, &with_ext}) {
    for (size_t n = 0; n < full->size(); n += (n < 200 ? 1 : 97)) {
      cases.push_back({"cut at " + std::to_string(n) + " of " + std::to_string(full->size()),
                       Bytes(full->begin(), full->begin() + static_cast<ptrdiff_t>(n)), false, false});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = ptls::WalkLeaf(c.der);
    const auto parsed = LibcryptoParse(c.der);
    ASSERT_EQ(walked.has_value(), c.takes);
    ASSERT_EQ(parsed.has_value(), c.takes);
    if (!c.takes) continue;
    EXPECT_EQ(View(walked->signature), parsed->signature);
    EXPECT_EQ(static_cast<int>(walked->extension_count), parsed->extensions);
    EXPECT_EQ(View(walked->first_extension_value), parsed->first_extension);
    const ByteView ed = ptls::Ed25519LeafKey(*walked);
    EXPECT_EQ(!ed.empty(), c.ed25519);
    EXPECT_EQ(parsed->key_type == EVP_PKEY_ED25519, c.ed25519);
    if (c.ed25519) {
      EXPECT_EQ(View(ed), parsed->raw_key);
    }
  }
  // The throw-away leaf carries the HMAC of its key as its signature.
  const auto walked = ptls::WalkLeaf(plain);
  ASSERT_TRUE(walked);
  EXPECT_EQ(View(walked->signature), HmacSha512(auth, {(*key)->public_key()}));
  EXPECT_EQ(View(ptls::Ed25519LeafKey(*walked)), View((*key)->public_key()));
}

}  // namespace
}  // namespace platform::reality
