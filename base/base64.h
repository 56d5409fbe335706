// Base64 in the standard alphabet with padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string EncodeBase64(std::span<const uint8_t> data);
// The decoded bytes, or nothing when `text` is not padded base64 of the standard alphabet.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace base
