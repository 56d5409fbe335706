// Random padding texts of the Hysteria 2 messages: a length drawn from a fixed range and
// characters from a 62-letter alphabet. Not for secrets: the fast per-thread generator.
#pragma once

#include <string>
#include <string_view>

namespace vorn::hysteria::padding {

inline constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct Padding {
  int Lower = 0;
  int Upper = 0;  // exclusive
  // A text of Lower + [0, Upper - Lower) characters from kAlphabet.
  std::string String() const;
};

inline constexpr Padding AuthRequest{256, 2048};
inline constexpr Padding AuthResponse{256, 2048};
inline constexpr Padding TcpRequest{64, 512};
inline constexpr Padding TcpResponse{128, 1024};

}  // namespace vorn::hysteria::padding
