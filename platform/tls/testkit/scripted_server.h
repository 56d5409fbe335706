// A TLS 1.3 server played by the test itself, message by message: it answers a ClientHello
// with a ServerHello or HelloRetryRequest built to order, sends a flight of its handshake
// messages (an Ed25519 certificate), seals records under its keys and opens the client's.
// Tests use it to put the client in exact states and to feed it malformed input.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/protocol.h"
#include "platform/tls/record.h"

namespace platform::tls::testkit {

struct Issued;

using ExtensionBytes = std::vector<std::pair<uint16_t, Bytes>>;

struct ParsedClientHello {
  Bytes random;
  Bytes session_id;
  std::vector<uint16_t> cipher_suites;
  ExtensionBytes extensions;
  ExtensionBytes key_shares;  // group, share
  const Bytes* Extension(uint16_t type) const;
};
base::Result<ParsedClientHello> ParseClientHello(ByteView message);

struct ServerHelloOptions {
  uint16_t suite = suite::kAes128GcmSha256;
  uint16_t group = group::kX25519;
  uint16_t legacy_version = kVersionTls12;
  // supported_versions; none leaves the extension out.
  std::optional<uint16_t> selected_version = kVersionTls13;
  std::optional<Bytes> session_id;  // default: the client's, echoed
  std::optional<std::array<uint8_t, 32>> random;
  ExtensionBytes extra_extensions;
  // A HelloRetryRequest asking for `group` (none: no key_share in it) with `cookie`.
  bool hello_retry = false;
  bool retry_without_group = false;
  Bytes cookie;
  // Takes ECH: the random of the inner hello that this server answers. The ServerHello's
  // random ends in the acceptance confirmation; a HelloRetryRequest carries it in an ECH
  // extension.
  std::optional<Bytes> ech_accept_inner_random;
};

struct FlightOptions {
  ExtensionBytes encrypted_extensions;
  bool corrupt_signature = false;
  bool corrupt_finished = false;
};

class ScriptedServer {
 public:
  ScriptedServer();
  // With an ECDSA P-256 certificate (for clients that do not offer Ed25519) instead.
  struct EcdsaCertificate {};
  explicit ScriptedServer(EcdsaCertificate);
  // With a certificate of the test's own (ECDSA P-256 or Ed25519, kept alive by the caller),
  // `chain` sent after it.
  explicit ScriptedServer(const Issued& cert, std::vector<Bytes> chain = {});
  ~ScriptedServer();

  // The client's bytes: records are opened with the client's keys once they are known.
  base::Result<void> FromClient(ByteView bytes);
  // Records from the client so far, decrypted, in order (type, content).
  const std::vector<std::pair<ContentType, Bytes>>& ClientRecords() const { return client_records_; }
  // The client's handshake messages so far.
  const std::vector<Bytes>& ClientMessages() const { return client_messages_; }

  // Answers the last ClientHello: one plaintext record.
  base::Result<Bytes> Hello(const ServerHelloOptions& o = {});
  // EncryptedExtensions (with `ee`), Certificate, CertificateVerify and Finished, sealed
  // under the handshake keys; afterwards the server writes with its application keys.
  base::Result<Bytes> Flight(const FlightOptions& o = {});
  // Handshake messages sealed under the current keys, added to the transcript.
  Bytes SealHandshake(ByteView messages);
  // One record of `type` under the current keys (not added to any transcript).
  Bytes Seal(ContentType type, ByteView content);
  // A KeyUpdate record; the server's keys move on after it.
  Bytes KeyUpdate(bool request_peer);
  // An unprotected record.
  static Bytes Plain(ContentType type, ByteView content, uint16_t version = kVersionTls12);
  // A whole handshake message.
  static Bytes Message(HandshakeType type, ByteView body);

  const Bytes& certificate() const { return cert_der_; }
  HashAlg hash() const;

 private:
  base::Result<void> DeriveHandshake(ByteView shared);
  Bytes TranscriptHash() const;

  struct State;
  std::unique_ptr<State> s_;
  std::vector<std::pair<ContentType, Bytes>> client_records_;
  std::vector<Bytes> client_messages_;
  Bytes cert_der_;
  std::vector<Bytes> chain_;  // the leaf, then the rest of the chain
};

}  // namespace platform::tls::testkit
