// A small certificate toolkit: certificates generated on the fly (self-signed or signed by
// a parent), PEM in and out, and private keys recognised by their content.
//
//   auto ca = cert::ParseCertificate(ca_pem, ca_key_pem);
//   auto leaf = cert::Generate(&*ca, {cert::CommonName("a.test"), cert::DNSNames({"a.test"})});
//   auto [cert_pem, key_pem] = leaf->ToPEM();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

struct evp_pkey_st;

namespace vorn::protocol::tls::cert {

using Bytes = std::vector<uint8_t>;

// One certificate and its private key, both DER.
struct Certificate {
  Bytes Certificate;
  Bytes PrivateKey;

  // The certificate as a "CERTIFICATE" block and the key as an "RSA PRIVATE KEY" block,
  // whatever the key's real form: whoever loads the pair reads the key by its content.
  std::pair<std::string, std::string> ToPEM() const;
};

// The fields Generate fills in before signing; options change them.
struct Template {
  std::string common_name;
  std::vector<std::string> dns_names;
  base::WallTime not_before;
  base::WallTime not_after;
};
using Option = std::function<void(Template&)>;
Option CommonName(std::string name);
Option DNSNames(std::vector<std::string> names);

// A new P-256 certificate valid from an hour before `now` to an hour after it (clamped to
// the parent's validity), for server authentication, not an authority; signed by the
// parent's key, or by its own key when `parent` is null. `now` defaults to the system
// clock's wall time.
base::Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options = {},
                                   std::optional<base::WallTime> now = std::nullopt);

// The DER bytes of the first PEM block of each text, whatever its type.
base::Result<Certificate> ParseCertificate(std::string_view certificate_pem, std::string_view key_pem);

// Every PEM block of `pem` with its type and DER bytes, in order.
struct PemBlock {
  std::string type;
  Bytes der;
};
std::vector<PemBlock> DecodePem(std::string_view pem);
std::string EncodePem(std::string_view type, const Bytes& der);

// A private key from DER by its content: PKCS#1 RSA, PKCS#8, then SEC 1 EC. Null when none
// fits.
std::shared_ptr<evp_pkey_st> ParsePrivateKeyDer(const Bytes& der);

}  // namespace vorn::protocol::tls::cert
