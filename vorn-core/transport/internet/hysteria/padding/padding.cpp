/*
 * Builds random padding by drawing a length, then picking that many characters independently.
 */
#include "vorn-core/transport/internet/hysteria/padding/padding.h"

#include "base/rand.h"

namespace vorn::hysteria::padding {

std::string Padding::String() const {
  // For TcpRequest, 64 + [0, 448) gives 64 to 511.
  const int64_t n = Lower + base::FastIntn(Upper - Lower);
  std::string s(static_cast<size_t>(n), '\0');
  for (auto& c : s) c = kAlphabet[static_cast<size_t>(base::FastIntn(static_cast<int64_t>(kAlphabet.size())))];
  return s;
}

}  // namespace vorn::hysteria::padding
