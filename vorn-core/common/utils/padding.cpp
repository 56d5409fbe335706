/*
 * Draws one base-62 character per position from the calling thread's generator, after scaling n to
 * a length.
 */
#include "vorn-core/common/utils/padding.h"

#include <string_view>

#include "base/rand.h"

namespace vorn::utils {

namespace {
constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr double kBase62PerByte = 1.2493702770780857;
}  // namespace

std::string H2Base62Pad(int64_t n) {
  const double want = static_cast<double>(n) * kBase62PerByte;
  // Leaves before the cast, which is undefined for negative results such as -5 gives; 100 gives
  // 124.9, cut to 124.
  if (!(want >= 1)) return {};
  const auto len = static_cast<size_t>(want);
  std::string out(len, '\0');
  auto& rng = base::ThreadRandom();
  for (auto& c : out) c = kBase62[static_cast<size_t>(rng.Intn(static_cast<int64_t>(kBase62.size())))];
  return out;
}

}  // namespace vorn::utils
