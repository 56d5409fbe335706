// Encrypted Client Hello: the ECHConfigList that a server publishes, and the client's side of
// the handshake: the inner ClientHello (the real one) sealed with HPKE into the ECH extension
// of an outer ClientHello sent to the configuration's public name, and the server's signal
// that it took the inner one (the acceptance confirmation in its random, or in its
// HelloRetryRequest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/tls/hello.h"
#include "platform/tls/hpke.h"

namespace platform::tls::ech {

inline constexpr uint16_t kConfigVersion = 0xfe0d;
// The ECH extension's first byte.
inline constexpr uint8_t kOuter = 0;
inline constexpr uint8_t kInner = 1;

struct CipherSuite {
  uint16_t kdf = 0;
  uint16_t aead = 0;
  bool operator==(const CipherSuite&) const = default;
};

// One ECHConfig of the version this code knows.
struct Config {
  Bytes raw;  // the whole structure: version, length, contents (the HPKE info takes it)
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  Bytes public_key;
  std::vector<CipherSuite> cipher_suites;
  uint8_t maximum_name_length = 0;
  std::string public_name;
  std::vector<std::pair<uint16_t, Bytes>> extensions;
};

// Parses an ECHConfigList (with its 2-byte length). Configurations of other versions are
// skipped; a malformed list or configuration fails.
base::Result<std::vector<Config>> ParseConfigList(ByteView list);
// Encodes one configuration of version 0xfe0d (`raw` is ignored) and a list of them.
Bytes EncodeConfig(const Config& c);
Bytes EncodeConfigList(const std::vector<Bytes>& configs);

// The first configuration this client can use and its first usable cipher suite: X25519
// KEM, HKDF-SHA256, AES-128-GCM or ChaCha20-Poly1305, a public name that is a host name, and
// no mandatory extension.
struct Selected {
  Config config;
  CipherSuite suite;
};
std::optional<Selected> Select(const std::vector<Config>& configs);

// The HPKE info of a configuration: "tls ech" 0x00 ECHConfig.
Bytes HpkeInfo(const Config& c);

// The description of the inner hello: the ECH extension (in place of a GREASE one, or added)
// holds the inner marker and TLS 1.3 is the only version offered.
HelloSpec InnerSpec(const HelloSpec& spec);
// The description of the outer hello with `ech_body` as its ECH extension.
HelloSpec OuterSpec(const HelloSpec& spec, Bytes ech_body);

// EncodedClientHelloInner: the inner hello's body with an empty session id, padded with
// zeros as the configuration's maximum name length asks.
Bytes EncodeInner(ByteView inner_message, size_t session_id_offset, size_t session_id_size,
                  const std::string& server_name, uint8_t maximum_name_length);
// The outer ECH extension with a zero payload of `payload_size` bytes.
Bytes OuterExtension(const CipherSuite& suite, uint8_t config_id, ByteView enc, size_t payload_size);

// Where the contents of extension `type` start in a whole ClientHello message and their
// length, when it has one.
std::optional<std::pair<size_t, size_t>> FindExtension(ByteView client_hello, uint16_t type);

// The 8 bytes of the acceptance confirmation. `transcript_hash` is the hash of the inner
// transcript ending in the ServerHello with its last 8 random bytes zeroed, or in the
// HelloRetryRequest with its ECH extension zeroed (`hrr`).
Bytes AcceptConfirmation(HashAlg h, ByteView inner_random, ByteView transcript_hash, bool hrr);

// What a ServerHello or HelloRetryRequest message looks like with its confirmation zeroed;
// for a HelloRetryRequest, nullopt when it carries no 8-byte ECH extension.
Bytes ZeroServerHelloConfirmation(ByteView server_hello);
std::optional<Bytes> ZeroHelloRetryConfirmation(ByteView hello_retry, Bytes* confirmation);

// Error payload of a connection that the server refused ECH on: the handshake with the
// public name completed and its certificate was verified, and the server sent these
// configurations to retry with (possibly none).
struct Rejected {
  Bytes retry_configs;
};

}  // namespace platform::tls::ech
