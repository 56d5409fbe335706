// Test certificates made on the fly: authorities and server certificates with chosen key
// types, names and validity, as DER and PEM.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"

namespace platform::tls::testkit {

enum class KeyKind { kRsa2048, kEcdsaP256, kEcdsaP384, kEd25519 };

struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  KeyKind key = KeyKind::kEcdsaP256;
  bool is_ca = false;
  // Authority information access: the OCSP responder and the issuer certificate's address.
  std::string ocsp_url;
  std::string issuer_url;
  // Extended key usage other than serverAuth (for example "OCSPSigning"); empty: serverAuth.
  std::string ext_key_usage;
  // Validity relative to now, in days.
  int not_before_days = -1;
  int not_after_days = 30;
};

struct Issued {
  Bytes der;
  std::string cert_pem;
  std::string key_pem;
  void* key = nullptr;   // EVP_PKEY, owned
  void* cert = nullptr;  // X509, owned
  Issued() = default;
  Issued(Issued&&) noexcept;
  Issued& operator=(Issued&&) noexcept;
  ~Issued();
  // Writes cert.pem (with `chain` after it) and key.pem under `dir`/`name`-{cert,key}.pem.
  base::Result<void> WriteFiles(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<const Issued*>& chain = {}) const;
  std::filesystem::path cert_path, key_path;  // set by WriteFiles
};

// Self-signed when `issuer` is null.
base::Result<Issued> MakeCertificate(const CertSpec& spec, const Issued* issuer);

}  // namespace platform::tls::testkit
