/*
 * Resolves a security setting to a concrete cipher, resting on one processor probe whose answer
 * HasAESGCMHardwareSupport keeps in a local static, so the automatic choice stays the same for the
 * life of the process.
 */
#include "vorn-core/common/protocol/headers.h"

namespace vorn::protocol {

namespace {

bool DetectAESGCMHardware() {
#if defined(__x86_64__)
  // The probe runs during static initialisation, when the feature data may not be filled in yet.
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
         __builtin_cpu_supports("ssse3");
#else
  // Elsewhere the automatic choice is therefore CHACHA20_POLY1305.
  return false;
#endif
}

}  // namespace

bool HasAESGCMHardwareSupport() {
  static const bool has = DetectAESGCMHardware();
  return has;
}

namespace {
// Reads the processor's features at start-up, before any task runs.
[[maybe_unused]] const bool kAESGCMHardwareRead = HasAESGCMHardwareSupport();
}  // namespace

SecurityType GetSecurityType(const SecurityConfig* config) {
  if (!config || config->type() == ::vorn::common::protocol::AUTO) {
    return HasAESGCMHardwareSupport() ? ::vorn::common::protocol::AES128_GCM
                                      : ::vorn::common::protocol::CHACHA20_POLY1305;
  }
  return config->type();
}

}  // namespace vorn::protocol
