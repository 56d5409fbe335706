// Verification of the server's certificate chain: trusted roots (the system's or given
// ones), path validation at the current time, the host-name check, and a caller's own
// verification function over the raw chain.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"

namespace platform::tls {

// A set of trusted root certificates. Immutable once made; shared between connections.
class TrustStore {
 public:
  // The system's roots (loaded once per process).
  static std::shared_ptr<const TrustStore> System();
  static base::Result<std::shared_ptr<const TrustStore>> FromDer(std::span<const Bytes> roots);
  static base::Result<std::shared_ptr<const TrustStore>> FromPem(std::string_view pem);
  ~TrustStore();
  void* store() const { return store_; }  // X509_STORE

 private:
  explicit TrustStore(void* store) : store_(store) {}
  void* store_;
};

// Reads every certificate of a PEM text as DER; an error when it holds none.
base::Result<std::vector<Bytes>> ParsePemCertificates(std::string_view pem);

// Validates `chain` (DER, leaf first, the rest as untrusted intermediates) against `roots`
// for the host name or IP address `host` (no name check when empty) at time `at` (now
// when unset). The errors say what failed: an unknown authority, an expired certificate,
// a certificate for another name.
base::Result<void> VerifyChain(std::span<const Bytes> chain, const TrustStore& roots, std::string_view host,
                               std::optional<std::time_t> at = std::nullopt);

// What a caller's verification function sees.
struct PeerInfo {
  std::span<const Bytes> chain;  // DER, leaf first, as the server sent them
  std::string_view server_name;
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  ByteView client_hello;  // the raw handshake messages, as sent and received
  ByteView server_hello;
};
using PeerVerifier = std::function<base::Result<void>(const PeerInfo&)>;

struct VerifyOptions {
  // Skips the built-in check (chain, name, time). The CertificateVerify signature is
  // always checked.
  bool skip_builtin = false;
  // The roots of the built-in check; the system's when null.
  std::shared_ptr<const TrustStore> roots;
  // The name checked; the connection's server name when empty.
  std::string host;
  // Runs after the built-in check (or alone when it is skipped); its error ends the
  // handshake with a bad_certificate alert unless it carries an alert of its own.
  PeerVerifier verify;
  // Verification time; now when unset.
  std::optional<std::time_t> time;
};

}  // namespace platform::tls
