// The server side of REALITY, the parts without I/O: the server's settings, reading a
// ClientHello, authenticating a client from its sealed session id, the throw-away
// certificate, and the TLS 1.3 server handshake that an authenticated client gets.
//
// A client seals 16 bytes into its 32-byte session id: its version (3 bytes), a zero byte,
// the Unix time in seconds (4 bytes, big-endian) and its short id (8 bytes). The key is
// HKDF-SHA256 of the X25519 secret between the server's private key and the client's key
// share, salted with the first 20 bytes of the hello's random and with the info "REALITY";
// the AEAD is AES-256-GCM with the last 12 bytes of the random as nonce and the whole
// ClientHello message (session id zeroed) as additional data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/record.h"

namespace platform::reality {

using platform::tls::Bytes;
using platform::tls::ByteView;

inline constexpr char kInfo[] = "REALITY";
inline constexpr size_t kSessionIdOffset = 39;

struct LimitFallback {
  uint64_t after_bytes = 0;
  uint64_t bytes_per_sec = 0;
  uint64_t burst_bytes_per_sec = 0;
};

// A ClientHello as the server reads it.
struct ClientHello {
  Bytes raw;  // the handshake message, 4-byte header included
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  size_t session_id_offset = 0;
  std::string server_name;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> versions;  // supported_versions
  std::vector<std::pair<uint16_t, Bytes>> key_shares;
  std::vector<uint16_t> signature_schemes;
};
// Parses a whole ClientHello handshake message.
base::Result<ClientHello> ParseClientHello(ByteView message);

// The opened session id.
struct SessionIdPlaintext {
  std::array<uint8_t, 3> version{};
  uint32_t unix_time = 0;
  std::array<uint8_t, 8> short_id{};
};

// The X25519 share a client's key is derived from: the classic one, else the X25519 half
// of an X25519MLKEM768 share. Empty when the hello has neither.
ByteView X25519ShareOf(const ClientHello& hello);
// HKDF-SHA256 of `shared` with salt random[0:20] and info "REALITY" (32 bytes).
Bytes DeriveAuthKey(ByteView shared, const std::array<uint8_t, 32>& random);
// Opens the session id of `hello` with `auth_key`; an error when the seal does not open.
base::Result<SessionIdPlaintext> OpenSessionId(const ClientHello& hello, ByteView auth_key);
// The client's side: seals `plaintext` (16 bytes) into the session id slot of `raw` (which
// holds zeros there) and returns the 32 bytes.
base::Result<Bytes> SealSessionId(ByteView raw, size_t session_id_offset, const std::array<uint8_t, 32>& random,
                                  ByteView auth_key, ByteView plaintext);

// The time window of a server whose settings give none.
inline constexpr base::Duration kDefaultMaxTimeDiff = std::chrono::minutes(2);
// How many session ids a server remembers at most.
inline constexpr size_t kDefaultReplayCacheSize = 1 << 17;

struct Config {
  bool show = false;
  std::string type;                      // network of dest ("tcp" when empty)
  std::string dest;                      // host:port of the real site
  uint64_t xver = 0;                     // PROXY protocol version sent to dest (0: none)
  Bytes private_key;                     // X25519, 32 bytes
  Bytes min_client_ver, max_client_ver;  // 3 bytes each, empty: no bound
  base::Duration max_time_diff{0};       // zero: kDefaultMaxTimeDiff
  std::set<std::string> server_names;
  std::set<std::array<uint8_t, 8>> short_ids;
  Bytes mldsa65_key;  // packed ML-DSA-65 private key, or empty
  std::optional<LimitFallback> limit_fallback_upload, limit_fallback_download;
  // Receives the lines of the key log format; none when empty.
  std::function<void(const std::string& line)> key_log;
  base::Clock* clock = nullptr;  // the time check, the bounds and the rate limits; the system clock when null
  // Session ids remembered to refuse a replayed hello.
  size_t replay_cache_size = kDefaultReplayCacheSize;
  // Bounds of the server over a connection (the core's default policy): the dial of dest,
  // the hello and an authenticated client's handshake, from the accept on; a relayed
  // connection with nothing moving either way; the rest of a relay once one side has ended
  // its stream.
  base::Duration handshake_timeout = std::chrono::seconds(60);
  base::Duration relay_idle_timeout = std::chrono::seconds(300);
  base::Duration relay_half_close_timeout = std::chrono::seconds(1);
};

// The time window that the settings give.
base::Duration TimeWindow(const Config& c);

// Why a client is not authenticated (it is relayed to dest).
enum class Refusal { kNone, kNotHello, kServerName, kNoKeyShare, kSeal, kVersion, kTime, kShortId, kReplay };
std::string RefusalText(Refusal r);

struct AuthResult {
  Refusal refusal = Refusal::kNone;
  Bytes auth_key;
  SessionIdPlaintext plaintext;
  int64_t client_time = 0;  // the client's Unix time in seconds, its 32 bits placed nearest the server's
};
// Checks the hello against the settings at wall time `now`.
AuthResult Authenticate(const Config& c, const ClientHello& hello, base::WallTime now);
// The same with the settings' private key as `key`, imported once: a server's check of a
// hello then costs one X25519 (importing the key computes its public key too).
AuthResult Authenticate(const Config& c, const tls::X25519Key& key, const ClientHello& hello, base::WallTime now);

// The session ids of the hellos a server answered, each kept while a hello of its time
// still passes the time check, so that a captured hello sent again is refused. At most
// `capacity` ids: when full, the one of the earliest client time goes, and from then on
// every hello not later than that time is refused too, since the cache can no longer tell
// it from a replay. Thread-safe.
class ReplayCache {
 public:
  explicit ReplayCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // True when `session_id` (of a hello at `client_time`, Unix seconds) is new and is now
  // remembered; false for one seen before or that cannot be told from a replay.
  bool Admit(ByteView session_id, int64_t client_time, base::Duration window, base::WallTime now);
  size_t Size() const;

 private:
  using Entry = std::pair<int64_t, std::array<uint8_t, 32>>;
  mutable std::mutex mu_;
  const size_t capacity_;
  std::set<Entry> seen_;  // by client time
  std::optional<int64_t> floor_;
};

// HMAC-SHA512 under `key` of the concatenated parts.
Bytes HmacSha512(ByteView key, std::initializer_list<ByteView> parts);

// The server's throw-away Ed25519 key pair (one per configuration).
class CertKey {
 public:
  static base::Result<std::shared_ptr<const CertKey>> Generate();
  ~CertKey();
  ByteView public_key() const { return public_; }
  base::Result<Bytes> Sign(ByteView message) const;

 private:
  CertKey() = default;
  void* key_ = nullptr;  // EVP_PKEY
  Bytes public_;
};

// A DER certificate for `key`: signature field HMAC-SHA512(auth_key, public key); with an
// extension (its first and only one) holding `extension_value` when not empty.
Bytes ThrowAwayCertificate(const CertKey& key, ByteView auth_key, ByteView extension_value);

// The TLS 1.3 server handshake of an authenticated client, without I/O: Start answers the
// hello with the server's whole flight; Feed takes the client's bytes until Done.
class ServerHandshake {
 public:
  ServerHandshake(const Config& config, std::shared_ptr<const CertKey> key, ClientHello hello, Bytes auth_key);
  ~ServerHandshake();

  // The bytes to send: ServerHello, change_cipher_spec, then EncryptedExtensions,
  // Certificate, CertificateVerify and Finished under the handshake keys.
  base::Result<Bytes> Start(const tls::RandomFn& random);
  // Bytes from the client; true once its Finished is verified.
  base::Result<bool> Feed(ByteView data);
  bool Done() const { return done_; }

  // After Done: the record protection of both directions and the bytes received past the
  // client's Finished.
  std::unique_ptr<tls::RecordCipher> TakeReadCipher() { return std::move(read_); }
  std::unique_ptr<tls::RecordCipher> TakeWriteCipher() { return std::move(write_); }
  Bytes TakeRest();
  const tls::CipherSuiteInfo* suite() const { return suite_; }
  uint16_t group() const { return group_; }
  const Bytes& server_hello() const { return server_hello_; }
  const ClientHello& client_hello() const { return hello_; }
  // The traffic secrets after Done (for key updates).
  const Bytes& client_traffic_secret() const { return keys_->client_application_traffic(); }
  const Bytes& server_traffic_secret() const { return keys_->server_application_traffic(); }

 private:
  void Log(const char* label, ByteView secret) const;

  const Config& config_;
  std::shared_ptr<const CertKey> key_;
  ClientHello hello_;
  Bytes auth_key_;
  const tls::CipherSuiteInfo* suite_ = nullptr;
  uint16_t group_ = 0;
  Bytes server_hello_;
  std::unique_ptr<tls::RunningHash> transcript_;
  std::unique_ptr<tls::KeySchedule> keys_;
  Bytes expected_finished_;
  tls::RecordLayer in_;
  std::unique_ptr<tls::RecordCipher> read_, write_;
  Bytes hs_buf_;
  bool done_ = false;
};

}  // namespace platform::reality
