// Browser ClientHello shapes as HelloSpecs, named by client and version.
//
// A fingerprint names a client ("Chrome", "Firefox", "Safari", "iOS", "Android", "Edge",
// "360Browser", "QQBrowser"), a version text ("133", "100_PSK", "auto" for the current one)
// and, for the randomized clients ("Randomized", "RandomizedALPN", "RandomizedNoALPN"), an
// optional seed and weights. "Default" is this engine's own plain ClientHello.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/tls/hello.h"

namespace platform::tls {

// The chances a randomized ClientHello takes for each of its choices (0 to 1).
struct RandomizeWeights {
  double tls13_max = 0.7;         // TLS 1.3 as the highest version (else TLS 1.2 only)
  double p256_first_share = 0.4;  // a P-256 key share before the X25519 one
  double grease = 0.5;
  double shuffle_suites = 0.5;
  double padding = 0.5;
  double session_ticket = 0.5;
  double status_request = 0.5;
  double sct = 0.5;
  double ems = 0.9;
  double compress_certificate = 0.4;
  double record_size_limit = 0.3;
  double shuffle_extensions = 0.6;
  bool operator==(const RandomizeWeights&) const = default;
};

struct Fingerprint {
  std::string client;
  std::string version;
  // Randomized clients: the seed that fixes the shape. Without one every hello draws its
  // own.
  std::optional<uint64_t> seed;
  RandomizeWeights weights;
  bool operator==(const Fingerprint&) const = default;
};

// The description for a fingerprint; an error for an unknown client or version. `random`
// draws the seed of an unseeded randomized fingerprint.
base::Result<HelloSpec> HelloSpecFor(const Fingerprint& fp, const RandomFn& random = SystemRandom);

// The version "auto" stands for, per client.
std::string AutoVersion(const std::string& client);

// A GREASE encrypted_client_hello extension: an outer ECHClientHello with a random config
// id, a random X25519 share and a random payload of `payload_size` bytes.
hello_ext::Generated GreaseEch(size_t payload_size);

}  // namespace platform::tls
