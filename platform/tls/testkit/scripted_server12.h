// A TLS 1.2 server played by the test itself (ECDHE with an ECDSA P-256 certificate, AEAD
// suites): it answers a ClientHello with its first flight built to order, takes the
// client's key exchange, change_cipher_spec and Finished, answers with its own, and seals
// and opens application data. Tests use it to feed the client's TLS 1.2 path wrong
// messages at exact points.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/protocol.h"
#include "platform/tls/record.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls::testkit {

struct Flight12Options {
  uint16_t suite = suite::kEcdheEcdsaAes128GcmSha256;
  // The group of the ServerKeyExchange and the scheme its signature claims.
  uint16_t group = group::kX25519;
  uint16_t scheme = sig::kEcdsaSecp256r1Sha256;
  bool corrupt_signature = false;
  // Answer extended_master_secret when the client offers it.
  bool extended_master_secret = true;
  // The body of renegotiation_info (the first handshake's is one zero byte).
  Bytes renegotiation_info = {0};
  bool omit_server_key_exchange = false;
  ExtensionBytes extra_extensions;
};

class ScriptedServer12 {
 public:
  ScriptedServer12();
  ~ScriptedServer12();

  // The client's bytes: the ClientHello, then its key exchange, change_cipher_spec and
  // Finished (checked: a wrong one fails here).
  base::Result<void> FromClient(ByteView bytes);
  // Records from the client after its change_cipher_spec, decrypted (type, content).
  const std::vector<std::pair<ContentType, Bytes>>& ClientRecords() const { return client_records_; }

  // ServerHello, Certificate, ServerKeyExchange and ServerHelloDone, in one plaintext
  // record each.
  base::Result<Bytes> Hello(const Flight12Options& o = {});
  // After the client's Finished: change_cipher_spec and the server's Finished (wrong when
  // `corrupt_finished`).
  base::Result<Bytes> Finish(bool corrupt_finished = false);
  // One record of `type` under the server's keys.
  Bytes Seal(ContentType type, ByteView content);

  bool extended_master_secret() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::vector<std::pair<ContentType, Bytes>> client_records_;
};

}  // namespace platform::tls::testkit
