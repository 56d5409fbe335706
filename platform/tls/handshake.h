// Handshake messages of TLS 1.3 as this code base writes them: the framing of a message,
// and the server's messages, from the ServerHello (or HelloRetryRequest) to the flight of
// EncryptedExtensions, Certificate, CertificateVerify and Finished. The client engine and
// the servers (QUIC's, REALITY's and the test kit's) build on these.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

// The random of a HelloRetryRequest (RFC 8446 section 4.1.3).
inline constexpr uint8_t kHelloRetryRequestRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// A whole handshake message: its type, the 24-bit length and the body.
Bytes HandshakeMessageBytes(HandshakeType type, ByteView body);

// Extensions (type, body) in the order they go on the wire.
using ExtensionBytes = std::vector<std::pair<uint16_t, Bytes>>;

// The bodies of the extensions a server sends: supported_versions and key_share of a
// ServerHello, key_share of a HelloRetryRequest (the group alone), cookie, and ALPN with
// the one protocol selected.
Bytes SelectedVersionBody(uint16_t version);
Bytes KeyShareBody(uint16_t group, ByteView share);
Bytes RetryKeyShareBody(uint16_t group);
Bytes CookieBody(ByteView cookie);
Bytes SelectedAlpnBody(std::string_view protocol);

struct ServerHelloFields {
  uint16_t legacy_version = kVersionTls12;
  ByteView random;      // 32 bytes; kHelloRetryRequestRandom for a HelloRetryRequest
  ByteView session_id;  // the client's, echoed
  uint16_t cipher_suite = 0;
  ExtensionBytes extensions;
};
// A ServerHello or HelloRetryRequest message (no compression).
Bytes ServerHelloMessage(const ServerHelloFields& fields);

// What a server's CertificateVerify signs over the transcript hash (RFC 8446 section
// 4.4.3).
Bytes ServerCertificateVerifyContent(ByteView transcript_hash);

struct ServerFlightSpec {
  ExtensionBytes encrypted_extensions;
  std::span<const Bytes> certificate_chain;  // DER, leaf first
  // An OCSP response for the leaf's status_request entry extension (empty: none).
  ByteView leaf_ocsp_response;
  uint16_t signature_scheme = 0;
  // Signs the CertificateVerify content with the leaf's key under `signature_scheme`.
  std::function<base::Result<Bytes>(ByteView content)> sign;
  // A resumed session (PSK): no Certificate and no CertificateVerify.
  bool resumed = false;
};
// The server's flight after its ServerHello: EncryptedExtensions, Certificate (entries
// without extensions but the leaf's staple), CertificateVerify and Finished, concatenated. Each message goes into
// `transcript` as it is built, so the signature and the Finished cover what came before
// them; the Finished is the schedule's, under the server handshake traffic secret.
base::Result<Bytes> BuildServerFlight(const ServerFlightSpec& spec, const KeySchedule& keys, RunningHash& transcript);

}  // namespace platform::tls
