// A small walk over a DER certificate (RFC 5280) that finds the few fields a check of the
// server's leaf needs, without building libcrypto's certificate object: the key's
// algorithm and bits, the signature's algorithm and bits, and the extensions.
//
// It reads the outline only (each field's tag and length, the subject key and the
// extensions in full); names, validity and the other fields are skipped unread. Lengths are
// DER's (definite, minimal); a certificate followed by any further byte is refused.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/tls/bytes.h"

namespace platform::tls {

struct LeafFields {
  ByteView key_algorithm;        // the subject key's algorithm OID (contents only)
  bool key_parameters = false;   // the key's AlgorithmIdentifier carries parameters
  ByteView public_key;           // the subject key's bits
  ByteView signature_algorithm;  // the outer signature algorithm OID (contents only)
  ByteView signature;            // the signature's bits
  size_t extension_count = 0;
  ByteView first_extension_value;  // the extnValue octets of the first extension
};

// The fields of `der`, or nothing when it is not one whole certificate. Every view points
// into `der`. Bit strings with unused bits are refused: no key or signature here has them.
std::optional<LeafFields> WalkLeaf(ByteView der);

// The 32-byte Ed25519 key of `leaf` (RFC 8410: algorithm 1.3.101.112 without parameters),
// or an empty view.
ByteView Ed25519LeafKey(const LeafFields& leaf);

}  // namespace platform::tls
