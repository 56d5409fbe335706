// Settings of the split-HTTP transport and the request conventions that its client and
// server share: URL path and query, where the session id and sequence number travel, how
// uplink payload travels in cookies or headers, the request header set and the server's
// cross-origin answer headers.
//
// Pure code: no I/O, no Asio.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "vorn-core/transport/internet/splithttp/config.pb.h"

namespace vorn::internet::splithttp {

using Config = ::vorn::transport::internet::splithttp::Config;
using RangeConfig = ::vorn::transport::internet::splithttp::RangeConfig;
using XmuxConfig = ::vorn::transport::internet::splithttp::XmuxConfig;

// A range of a setting, drawn with RandBetween (upper bound excluded unless equal).
struct Range {
  int32_t from = 0;
  int32_t to = 0;
  bool operator==(const Range&) const = default;
};
Range ToRange(const RangeConfig& r);
// One value of the range.
int32_t Rand(const Range& r);

// An HTTP request as the split-HTTP conventions see it: method, URL (absolute, or a path
// with an optional query), header set and body.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  base::http::Headers headers;
  std::string body;
  bool has_body = false;
};

// "x-my-header" -> "X-My-Header".
std::string CanonicalHeaderKey(std::string_view key);

// Form-encoded query values with keys in ascending order on output.
class QueryValues {
 public:
  static QueryValues Parse(std::string_view query);
  void Set(std::string key, std::string value);
  // The first value of the key, or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> values_;
};
// Undoes form encoding ("+" is a space, "%XX" a byte); nothing when an escape is broken.
std::optional<std::string> QueryUnescape(std::string_view s);

// A URL split into the part before the query and the query (without "?").
struct UrlParts {
  std::string base;  // scheme://authority/path, or the path alone
  std::string query;
  bool has_query = false;
  std::string Path() const;  // the path of `base`
  std::string String() const;
};
UrlParts SplitUrl(std::string_view url);

// Cookies of a request's "Cookie" headers.
std::vector<std::pair<std::string, std::string>> ParseCookies(const base::http::Headers& h);
// The first cookie of that name.
std::optional<std::string> CookieValue(const base::http::Headers& h, std::string_view name);
void AddCookie(base::http::Headers& h, std::string_view name, std::string_view value);

// URL-safe base64 without padding.
std::string EncodeBase64Url(std::string_view data);
base::Result<std::string> DecodeBase64Url(std::string_view text);

std::string GetNormalizedPath(const Config& c);
// The query after the first "?", and whether there is one.
std::pair<std::string, bool> GetNormalizedQuery(const Config& c);
std::string GetNormalizedUplinkHTTPMethod(const Config& c);
std::string GetNormalizedSessionPlacement(const Config& c);
std::string GetNormalizedSeqPlacement(const Config& c);
std::string GetNormalizedUplinkDataPlacement(const Config& c);
std::string GetNormalizedSessionKey(const Config& c);
std::string GetNormalizedSeqKey(const Config& c);
Range GetNormalizedScMaxEachPostBytes(const Config& c);
Range GetNormalizedScMinPostsIntervalMs(const Config& c);
Range GetNormalizedScStreamUpServerSecs(const Config& c);
Range GetNormalizedXPaddingBytes(const Config& c);
int64_t GetNormalizedScMaxBufferedPosts(const Config& c);
int32_t GetNormalizedServerMaxHeaderBytes(const Config& c);
Range GetNormalizedUplinkChunkSize(const Config& c);

Range GetNormalizedMaxConcurrency(const XmuxConfig* x);
Range GetNormalizedMaxConnections(const XmuxConfig* x);
Range GetNormalizedCMaxReuseTimes(const XmuxConfig* x);
Range GetNormalizedHMaxRequestTimes(const XmuxConfig* x);
Range GetNormalizedHMaxReusableSecs(const XmuxConfig* x);

// A fresh header set for one request: the configured headers, then the browser profile of
// a script's request.
base::http::Headers GetRequestHeader(const Config& c);
base::http::Headers GetRequestHeaderWithPayload(const Config& c, std::string_view payload);
std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(const Config& c,
                                                                              std::string_view payload);

// Puts the session id and then the sequence text into the request; empty values are skipped.
void ApplyMetaToRequest(const Config& c, HttpRequest& req, std::string_view session_id, std::string_view seq);
// A download or streamed-upload request.
void FillStreamRequest(const Config& c, HttpRequest& req, std::string_view session_id, std::string_view seq);
// One packet-up post carrying `payload`.
void FillPacketRequest(const Config& c, HttpRequest& req, std::string_view session_id, std::string_view seq,
                       std::string payload);

struct Meta {
  std::string session_id;
  std::string seq;
};
// The session id and sequence text of a request whose path begins with `norm_path`.
Meta ExtractMetaFromRequest(const Config& c, const HttpRequest& req, std::string_view norm_path);

// The cross-origin headers of the server's answer.
void WriteResponseHeader(const Config& c, base::http::Headers& response, std::string_view method,
                         const base::http::Headers& request);

}  // namespace vorn::internet::splithttp
