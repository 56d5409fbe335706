// Fuzz target of the outline walk of a server's leaf certificate, checked against
// libcrypto's full parse of the same bytes.
//
// Rules: the walk never reads outside its input; where libcrypto reads the input as one
// certificate in DER (encoding it afresh, its signed part too, gives the same bytes back)
// the walk takes it too, unless a bit string there has unused bits or a name a primitive
// tag, and both read the same signature, extensions and Ed25519 key.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "platform/tls/leaf.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace ptls = platform::tls;
using tests::fuzz::Check;

bool Inside(ptls::ByteView part, ptls::ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool Same(ptls::ByteView a, const unsigned char* b, int n) {
  return n >= 0 && a.size() == static_cast<size_t>(n) && (n == 0 || std::memcmp(a.data(), b, a.size()) == 0);
}

// libcrypto keeps a name's bytes as they came and takes a primitive SEQUENCE tag for it;
// the walk holds a name to DER's constructed tag.
bool DerName(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  return X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) == 1 && len > 0 && der[0] == 0x30;
}

bool UnusedBits(const ASN1_BIT_STRING* s) { return s && (s->flags & ASN1_STRING_FLAG_BITS_LEFT) && (s->flags & 0x07); }

}  // namespace

TOV_FUZZ_TARGET(tls_leaf) {
  const ptls::ByteView in(data, size);
  const auto walked = ptls::WalkLeaf(in);
  if (walked) {
    for (ptls::ByteView v : {walked->key_algorithm, walked->public_key, walked->signature_algorithm, walked->signature,
                             walked->first_extension_value}) {
      Check(Inside(v, in), "a field outside the input");
    }
  }

  const unsigned char* p = data;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (!x) return 0;
  unsigned char* again = nullptr;
  const int n = i2d_X509(x, &again);
  const bool der = p == data + size && n >= 0 && static_cast<size_t>(n) == size && std::memcmp(again, data, size) == 0;
  OPENSSL_free(again);
  // libcrypto keeps the signed part's bytes as they came: its DER form is what encoding
  // it afresh gives. The signed part as it came is the first element of the outer sequence.
  const unsigned char* q = data;
  long len = 0;
  int tag = 0, cls = 0;
  bool tbs_der = false;
  if (!(ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(size)) & 0x80)) {
    const unsigned char* tbs_at = q;
    const long room = static_cast<long>(size) - (q - data);
    if (!(ASN1_get_object(&q, &len, &tag, &cls, room) & 0x80)) {
      const long tbs_n = (q - tbs_at) + len;
      unsigned char* again = nullptr;
      const int m = i2d_re_X509_tbs(x, &again);
      tbs_der = m == tbs_n && tbs_n <= room && std::memcmp(tbs_at, again, static_cast<size_t>(m)) == 0;
      OPENSSL_free(again);
    }
  }
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  const bool unused = UnusedBits(sig) || UnusedBits(X509_get0_pubkey_bitstr(x));
  if (der && tbs_der && !unused && DerName(X509_get_issuer_name(x)) && DerName(X509_get_subject_name(x))) {
    Check(walked.has_value(), "a DER certificate the walk refused");
    Check(Same(walked->signature, ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig)), "another signature");
    const int count = X509_get_ext_count(x);
    Check(static_cast<int>(walked->extension_count) == count, "another number of extensions");
    if (count > 0) {
      const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(X509_get_ext(x, 0));
      Check(Same(walked->first_extension_value, ASN1_STRING_get0_data(d), ASN1_STRING_length(d)),
            "another first extension");
    }
    EVP_PKEY* key = X509_get0_pubkey(x);
    const ptls::ByteView ed = ptls::Ed25519LeafKey(*walked);
    const bool ed_lib = key && EVP_PKEY_id(key) == EVP_PKEY_ED25519;
    Check(ed.empty() != ed_lib, "the walk and libcrypto differ on an Ed25519 key");
    if (ed_lib) {
      unsigned char raw[32];
      size_t len = sizeof raw;
      Check(EVP_PKEY_get_raw_public_key(key, raw, &len) == 1 && Same(ed, raw, static_cast<int>(len)),
            "another Ed25519 key");
    }
  }
  X509_free(x);
  return 0;
}
