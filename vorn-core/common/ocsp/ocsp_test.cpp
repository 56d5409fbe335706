// The checks an OCSP answer must pass before it is stapled, on answers made here with the
// signer, status, certificate id and times of each case.
#include "vorn-core/common/ocsp/ocsp.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "platform/tls/testkit/pki.h"

namespace vorn::ocsp {
namespace {

namespace pki = platform::tls::testkit;
using namespace std::chrono_literals;

// The recipe Make turns into one encoded response. The defaults describe a good answer that starts
// now and runs for an hour, so a case spells out only what differs. Cases fill the fields by
// position, so their order matters. The pointers are borrowed from certificates that live in the
// test.
struct Answer {
  const pki::Issued* about = nullptr;  // the certificate the answer names
  const pki::Issued* signer = nullptr;
  int status = V_OCSP_CERTSTATUS_GOOD;
  long this_offset = 0;  // seconds from now
  // Without a value the answer carries no next update, and its age can be judged only by
  // this_offset: one hour back passes, eight days back is stale.
  std::optional<long> next_offset = 3600;
  // Anything but success makes Make build a response without a body, so the other fields are then
  // ignored.
  int response_status = OCSP_RESPONSE_STATUS_SUCCESSFUL;
};

// The issuer goes into the certificate id and is separate from a.signer, so a case can name the
// right certificate and still be signed by the wrong key.
Bytes Make(const Answer& a, const pki::Issued& issuer) {
  OCSP_RESPONSE* resp = nullptr;
  if (a.response_status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    resp = OCSP_response_create(a.response_status, nullptr);
  } else {
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), static_cast<X509*>(a.about->cert), static_cast<X509*>(issuer.cert));
    ASN1_TIME* this_upd = X509_gmtime_adj(nullptr, a.this_offset);
    ASN1_TIME* next_upd = a.next_offset ? X509_gmtime_adj(nullptr, *a.next_offset) : nullptr;
    // A revocation time, one day back, exists only for the revoked status; the other statuses pass
    // null.
    ASN1_TIME* revoked = a.status == V_OCSP_CERTSTATUS_REVOKED ? X509_gmtime_adj(nullptr, -86400) : nullptr;
    OCSP_basic_add1_status(bs, id, a.status, OCSP_REVOKED_STATUS_KEYCOMPROMISE, revoked, this_upd, next_upd);
    // The stack only borrows: pushing takes no reference and sk_X509_free releases the stack
    // alone, so the certificates stay with their Issued owners.
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (a.signer != &issuer) sk_X509_push(certs, static_cast<X509*>(a.signer->cert));
    OCSP_basic_sign(bs, static_cast<X509*>(a.signer->cert), static_cast<EVP_PKEY*>(a.signer->key), EVP_sha256(), certs,
                    0);
    sk_X509_free(certs);
    // The basic response is encoded into resp here, which is why bs can be freed before resp is
    // written out.
    resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    OCSP_BASICRESP_free(bs);
    OCSP_CERTID_free(id);
    ASN1_TIME_free(this_upd);
    ASN1_TIME_free(next_upd);
    ASN1_TIME_free(revoked);
  }
  // A null pointer makes i2d allocate the output itself; the bytes are copied into der and the
  // allocation is then given back with OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = i2d_OCSP_RESPONSE(resp, &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  OCSP_RESPONSE_free(resp);
  return der;
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value; on failure the test
// goes on with an empty Issued.
pki::Issued Cert(const pki::CertSpec& spec, const pki::Issued* issuer) {
  auto c = pki::MakeCertificate(spec, issuer);
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : pki::Issued();
}

TEST(OcspCheck, OnlyAFreshSignedAnswerAboutTheLeafPasses) {
  const auto ca = Cert({.common_name = "OCSP Root", .is_ca = true}, nullptr);
  const auto other_ca = Cert({.common_name = "Other Root", .is_ca = true}, nullptr);
  const auto leaf = Cert({.common_name = "a.test", .dns_names = {"a.test"}}, &ca);
  const auto sibling = Cert({.common_name = "b.test", .dns_names = {"b.test"}}, &ca);
  // The next three signers separate the conditions for a delegated responder: this one has both
  // the issuer and the signing use, not_delegated lacks the use, and foreign_responder has the use
  // from the wrong authority.
  const auto delegated = Cert({.common_name = "Responder", .ext_key_usage = "OCSPSigning"}, &ca);
  const auto not_delegated = Cert({.common_name = "Not a responder"}, &ca);
  const auto foreign_responder = Cert({.common_name = "Foreign", .ext_key_usage = "OCSPSigning"}, &other_ca);
  struct Case {
    std::string name;
    Answer answer;
    // Otherwise a part of the expected error text.
    std::string fails;  // empty: passes
    // Read only when the check passes. Revoked and unknown are valid answers, so CheckResponse
    // succeeds for them and reports good as false.
    bool good = true;
  };
  // The time cases break one bound each: "stale" began 7200 s ago and ended 3600 s ago, while
  // "from the future" starts in 3600 s and ends later still, at 7200 s.
  const Case cases[] = {
      {"good from the issuer", {&leaf, &ca}, ""},
      {"good from a delegated responder", {&leaf, &delegated}, ""},
      {"without next update, recent", {&leaf, &ca, V_OCSP_CERTSTATUS_GOOD, -3600, std::nullopt}, ""},
      {"revoked", {&leaf, &ca, V_OCSP_CERTSTATUS_REVOKED}, "", false},
      {"unknown", {&leaf, &ca, V_OCSP_CERTSTATUS_UNKNOWN}, "", false},
      {"signed by another authority", {&leaf, &other_ca}, "not signed by the certificate's issuer"},
      {"signer without the OCSP signing use", {&leaf, &not_delegated}, "not signed by the certificate's issuer"},
      {"responder of another authority", {&leaf, &foreign_responder}, "not signed by the certificate's issuer"},
      {"about another certificate", {&sibling, &ca}, "not about this certificate"},
      {"stale", {&leaf, &ca, V_OCSP_CERTSTATUS_GOOD, -7200, -3600}, "stale"},
      {"without next update, old", {&leaf, &ca, V_OCSP_CERTSTATUS_GOOD, -8 * 86400, std::nullopt}, "stale"},
      {"from the future", {&leaf, &ca, V_OCSP_CERTSTATUS_GOOD, 3600, 7200}, "from the future"},
      {"try later", {&leaf, &ca, 0, 0, 3600, OCSP_RESPONSE_STATUS_TRYLATER}, "not successful"},
  };
  const base::WallTime now = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = CheckResponse(Make(tc.answer, ca), leaf.der, ca.der, now);
    if (!tc.fails.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_NE(v.error().Text().find(tc.fails), std::string::npos) << v.error().Text();
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->good, tc.good);
  }
  EXPECT_FALSE(CheckResponse(Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}, leaf.der, ca.der, now).has_value());
  // The same answer passes whole as the first case, so the missing last byte alone must cause the
  // refusal.
  auto truncated = Make({&leaf, &ca}, ca);
  truncated.pop_back();
  EXPECT_FALSE(CheckResponse(truncated, leaf.der, ca.der, now).has_value());
}

TEST(OcspCheck, PemBundle) {
  const auto ca = Cert({.common_name = "Bundle Root", .is_ca = true}, nullptr);
  // The key block is skipped and the repeated certificate is kept, so three blocks give two
  // entries.
  auto two = parsePEMBundle(ca.key_pem + ca.cert_pem + ca.cert_pem);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], ca.der);
  // A bundle with no certificate is an error, not an empty list.
  auto none = parsePEMBundle(ca.key_pem);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Text().find("no certificates were found while parsing the bundle"), std::string::npos);
}

}  // namespace
}  // namespace vorn::ocsp
