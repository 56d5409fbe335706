// Filler text that makes the sizes of split-HTTP requests and answers vary: how it is
// generated, where it is placed, how the server finds it and whether it is acceptable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/http.h"
#include "vorn-core/transport/internet/splithttp/config.h"

namespace vorn::internet::splithttp {

inline constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct XPaddingPlacement {
  std::string Placement;  // "header", "queryInHeader", "query" or "cookie"
  std::string Key;
  std::string Header;
  std::string RawURL;
};

struct XPaddingConfig {
  int64_t Length = 0;
  XPaddingPlacement Placement;
  std::string Method;  // "repeat-x", "tokenish"; anything else behaves as "repeat-x"
};

// Bytes the static Huffman code of HPACK takes for the text.
size_t HuffmanSize(std::string_view s);

std::string GeneratePadding(std::string_view method, int64_t length);
std::string GenerateTokenishPaddingBase62(int64_t target);
std::pair<std::string, bool> randStringFromCharset(int64_t count, std::string_view alphabet);

// Sets the query key of the URL (form encoding, keys ascending).
void ApplyPaddingToQuery(std::string& url, std::string_view key, std::string_view value);
void ApplyXPaddingToHeader(base::http::Headers* h, const XPaddingConfig& cfg);
void ApplyXPaddingToRequest(HttpRequest* req, const XPaddingConfig& cfg);
void ApplyXPaddingToResponse(base::http::Headers* response, const XPaddingConfig& cfg);

// The padding configuration of one client request (URL before metadata) and of one answer.
XPaddingConfig RequestPaddingConfig(const Config& c, std::string raw_url);
XPaddingConfig ResponsePaddingConfig(const Config& c);

// The filler found in a request and where it was found.
std::pair<std::string, std::string> ExtractXPaddingFromRequest(const Config& c, const HttpRequest* req, bool obfs);
bool IsPaddingValid(const Config& c, std::string_view padding, int64_t from, int64_t to, std::string_view method);

}  // namespace vorn::internet::splithttp
