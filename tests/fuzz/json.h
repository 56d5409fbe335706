// The rule of every record that crosses a wire as JSON (base's field lists): what decodes
// encodes to text that decodes, strictly, to the same record and encodes to the same text.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tests/fuzz/fuzz.h"

namespace tests::fuzz {

// Decodes `text` as a T in `mode`; when that succeeds, checks the round trip and returns the
// record.
template <class T>
std::optional<T> JsonRoundTrip(std::string_view text, base::JsonMode mode, std::string_view what) {
  auto v = base::DecodeJson<T>(text, mode);
  if (!v) return std::nullopt;
  const std::string once = base::EncodeJson(*v);
  auto again = base::DecodeJson<T>(once, base::JsonMode::kStrict);
  if (!again) Broken(std::string(what) + ": its own encoding does not decode: " + once + ": " + again.error().Text());
  if (base::EncodeJson(*again) != once) Broken(std::string(what) + ": encodes differently once decoded again: " + once);
  if constexpr (std::equality_comparable<T>) {
    if (!(*again == *v)) Broken(std::string(what) + ": decodes to another record from its own encoding: " + once);
  }
  return std::move(*v);
}

}  // namespace tests::fuzz
