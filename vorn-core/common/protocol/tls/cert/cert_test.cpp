// The certificate toolkit: generated certificates, their parents' key forms, the validity
// clamp and the PEM round trip.
#include "vorn-core/common/protocol/tls/cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/tls/testkit/pki.h"

namespace vorn::protocol::tls::cert {
namespace {

namespace pki = platform::tls::testkit;

std::shared_ptr<X509> Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return std::shared_ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// The parent's key as DER in one of the forms authorities keep.
Bytes KeyDer(const pki::Issued& c, const std::string& form) {
  auto* key = static_cast<EVP_PKEY*>(c.key);
  unsigned char* out = nullptr;
  int n = 0;
  if (form == "pkcs8") {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
    PKCS8_PRIV_KEY_INFO_free(p8);
  } else {
    n = i2d_PrivateKey(key, &out);  // PKCS#1 for RSA, SEC 1 for EC
  }
  Bytes der(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return der;
}

TEST(CertToolkit, GeneratedCertificatesAreSignedByTheirParent) {
  struct Case {
    std::string name;
    pki::KeyKind parent_key;
    std::string form;
  };
  const Case cases[] = {
      {"EC parent, SEC 1", pki::KeyKind::kEcdsaP256, "sec1"},
      {"EC parent, PKCS#8", pki::KeyKind::kEcdsaP256, "pkcs8"},
      {"RSA parent, PKCS#1", pki::KeyKind::kRsa2048, "pkcs1"},
      {"RSA parent, PKCS#8", pki::KeyKind::kRsa2048, "pkcs8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ca = pki::MakeCertificate({.common_name = "Toolkit Root", .key = tc.parent_key, .is_ca = true}, nullptr);
    ASSERT_TRUE(ca.has_value());
    const Certificate parent{ca->der, KeyDer(*ca, tc.form)};
    auto made = Generate(&parent, {CommonName("x.test"), DNSNames({"x.test", "y.test"})});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    auto x = Parse(made->Certificate);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_verify(x.get(), static_cast<EVP_PKEY*>(ca->key)), 1);
    EXPECT_EQ(X509_check_host(x.get(), "y.test", 6, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ca(x.get()), 0);
    EXPECT_EQ(X509_check_purpose(x.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())), EVP_PKEY_EC);

    // The PEM pair: a key block labelled for RSA that is read by its content.
    auto [cert_pem, key_pem] = made->ToPEM();
    EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    auto back = ParseCertificate(cert_pem, key_pem);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Certificate, made->Certificate);
    auto key = ParsePrivateKeyDer(back->PrivateKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
  }
}

TEST(CertToolkit, ValidityIsAnHourAroundNowClampedToTheParent) {
  const base::WallTime now = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  auto self = Generate(nullptr, {CommonName("self.test")}, now);
  ASSERT_TRUE(self.has_value());
  auto x = Parse(self->Certificate);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get()));
  EXPECT_EQ(days * 86400 + secs, 7200);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);  // self-signed
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

  // A parent that ends now cuts the new certificate's validity there.
  auto ca = pki::MakeCertificate(
      {.common_name = "Short Root", .is_ca = true, .not_before_days = -1, .not_after_days = 0}, nullptr);
  ASSERT_TRUE(ca.has_value());
  const Certificate parent{ca->der, KeyDer(*ca, "pkcs8")};
  auto made = Generate(&parent, {CommonName("short.test")}, now);
  ASSERT_TRUE(made.has_value());
  auto y = Parse(made->Certificate);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(y.get()), X509_get0_notAfter(static_cast<X509*>(ca->cert))), 0);
}

TEST(CertToolkit, Errors) {
  EXPECT_NE(ParseCertificate("", "x").error().Text().find("failed to decode certificate"), std::string::npos);
  auto ca = pki::MakeCertificate({.common_name = "Root", .is_ca = true}, nullptr);
  ASSERT_TRUE(ca.has_value());
  EXPECT_NE(ParseCertificate(ca->cert_pem, "no key").error().Text().find("failed to decode key"), std::string::npos);
  const Certificate bad_cert{Bytes{1, 2, 3}, KeyDer(*ca, "pkcs8")};
  EXPECT_NE(Generate(&bad_cert).error().Text().find("failed to parse parent certificate"), std::string::npos);
  const Certificate bad_key{ca->der, Bytes{1, 2, 3}};
  EXPECT_NE(Generate(&bad_key).error().Text().find("failed to create certificate"), std::string::npos);
}

}  // namespace
}  // namespace vorn::protocol::tls::cert
