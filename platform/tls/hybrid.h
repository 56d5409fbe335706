// The server's half of a key exchange, for tests and for peers written in this code base:
// the server share and the shared secret for a client share of any group the engine knows,
// the hybrid post-quantum groups included (their layouts are in key_agreement.h).
#pragma once

#include "platform/tls/key_agreement.h"

namespace platform::tls {

struct HybridServerResult {
  Bytes share;
  Bytes shared_secret;
};
base::Result<HybridServerResult> X25519MlKem768ServerRespond(ByteView client_share, const RandomFn& random);
base::Result<HybridServerResult> SecP256r1MlKem768ServerRespond(ByteView client_share, const RandomFn& random);
// The server's answer to a client share of any group this engine knows.
base::Result<HybridServerResult> ServerKeyShare(uint16_t group, ByteView client_share, const RandomFn& random);

}  // namespace platform::tls
