// Browser-like request headers: a header set is given the headers that a desktop browser
// (chosen by its "User-Agent" entry) sends for a page load ("nav"), a script's request
// ("fetch") or a WebSocket upgrade ("ws"). The claimed Chrome version advances with the date.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace vorn::utils {

// The "User-Agent" keyword that drops the entry so the HTTP client's own default applies.
inline constexpr std::string_view kClientDefaultAgent = "default";

void TryDefaultHeadersWith(base::http::Headers& header, std::string_view mode);

// The version this process claims (computed once).
int ChromeVersion();
// The version for a machine seed at a given time: 143 up to 2026-01-13, then one more every
// 25 to 45 days, the steps drawn from a generator seeded with `seed`.
int ChromeVersionAt(uint64_t seed, std::chrono::system_clock::time_point now);
// The sum of the processor's family, model, physical cores, logical processors and cache-line
// size (0 for what cannot be read).
uint64_t MachineSeed();

// The "Sec-CH-UA" value of a version, for "chrome" or "edge".
std::string BrandList(int version, std::string_view browser);
std::string ChromeUserAgent();
std::string EdgeUserAgent();
inline constexpr std::string_view kFirefoxUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:140.0) Gecko/20100101 Firefox/140.0";

}  // namespace vorn::utils
