// The fingerprint names of the configuration and the look-up the transports use.
#pragma once

#include <optional>
#include <string_view>

#include "platform/tls/fingerprints.h"

namespace vorn::transport::internet::tls {

using Fingerprint = platform::tls::Fingerprint;

// The fingerprint a configuration name selects; nothing for "unsafe" and for unknown names
// (the caller then uses the plain TLS client). Names are matched exactly. An empty name is
// Chrome's current version.
std::optional<Fingerprint> GetFingerprint(std::string_view name);

}  // namespace vorn::transport::internet::tls
