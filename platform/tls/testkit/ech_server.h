// The server side of Encrypted Client Hello for tests: keys and their published
// configurations, and the opening of an outer ClientHello into the inner one, as a server
// that holds the keys does it. The handshake itself is then played with ScriptedServer (or
// any other test server) on the inner hello.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/ech.h"
#include "platform/tls/hpke.h"

namespace platform::tls::testkit {

struct EchKey {
  ech::Config config;  // with `raw` filled in
  Bytes private_key;
};

struct EchKeyOptions {
  uint8_t config_id = 7;
  std::string public_name = "public.test";
  uint8_t maximum_name_length = 32;
  std::vector<ech::CipherSuite> suites = {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}};
  std::vector<std::pair<uint16_t, Bytes>> extensions;
  // The key is derived from these bytes when set (fixed keys for golden bytes).
  Bytes ikm;
};
// A fresh X25519 key and its configuration.
EchKey MakeEchKey(const EchKeyOptions& o = {});
// The ECHConfigList of some keys.
Bytes EchConfigList(const std::vector<EchKey>& keys);

// The whole ClientHello message in a client's first flight (its records, a
// change_cipher_spec skipped); empty when there is none.
Bytes ClientHelloFromRecords(ByteView records);

// One connection's server side: opens the first outer hello with the key it names and the
// second (after a HelloRetryRequest) under the same HPKE context.
class EchOpener {
 public:
  explicit EchOpener(std::vector<EchKey> keys) : keys_(std::move(keys)) {}
  // The inner ClientHello message, or nullopt when the outer hello cannot be opened with
  // these keys (the server then goes on with the outer hello). Malformed inner hellos fail.
  base::Result<std::optional<Bytes>> Open(ByteView outer_hello);
  // The last EncodedClientHelloInner opened, padding included.
  const Bytes& last_encoded() const { return last_encoded_; }

 private:
  std::vector<EchKey> keys_;
  std::optional<hpke::Context> context_;
  uint8_t config_id_ = 0;
  ech::CipherSuite suite_;
  Bytes last_encoded_;
};

// Rebuilds ClientHelloInner from EncodedClientHelloInner and the outer hello: the session
// id comes back and ech_outer_extensions are replaced by the outer hello's extensions.
base::Result<Bytes> DecodeInnerHello(ByteView encoded, ByteView outer_hello);

}  // namespace platform::tls::testkit
