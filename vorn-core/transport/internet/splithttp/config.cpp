/*
 * Gives the split-HTTP settings their effective values and uses them to write and read requests.
 * The normalising functions replace unset fields with defaults, and the Fill functions build on
 * them: headers first, then padding, then the session and sequence identifiers.
 * ExtractMetaFromRequest is the reverse for the receiving end and must read the identifiers in the
 * order in which they were written. The helpers for URLs, queries, cookies and unpadded URL-safe
 * base64 carry both directions. Nothing is kept between calls; everything comes from the Config
 * and the request passed in.
 */
#include "vorn-core/transport/internet/splithttp/config.h"

#include <algorithm>
#include <memory>

#include "base/base64.h"
#include "base/text.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/utils/browser.h"
#include "vorn-core/transport/internet/splithttp/padding.h"

namespace vorn::internet::splithttp {

namespace http = base::http;

Range ToRange(const RangeConfig& r) { return Range{r.from(), r.to()}; }

int32_t Rand(const Range& r) { return static_cast<int32_t>(crypto::RandBetween(r.from, r.to)); }

// Upper-cases the first letter and each letter after a dash and lower-cases the rest, so
// "x-SESSION" becomes "X-Session". Only ASCII letters change.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

namespace {

// Returns -1 for anything that is not a hex digit, which callers use as the error mark.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips spaces and tabs only. The result is a view into the caller's text and is valid only as
// long as that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Decodes form-style escapes: "a+b%2Fc" gives "a b/c". One bad or cut-off escape, such as "%4" or
// "%zz", makes the whole text fail.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A digit beyond the end counts as invalid, so a trailing "%" fails without reading past the
      // text.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Lenient parser: a pair that is empty, contains a semicolon or has a broken escape is skipped and
// the others are kept. "a=1&b=2&a=3" gives a with the values 1 and 3, and b with 2.
QueryValues QueryValues::Parse(std::string_view query) {
  QueryValues v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A key without "=" is kept with an empty value.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    // Keys are held once each, in the order first seen; a repeated key adds to the existing
    // entry's values.
    auto it = std::find_if(v.values_.begin(), v.values_.end(), [&](const auto& e) { return e.first == *key; });
    if (it == v.values_.end()) {
      v.values_.push_back({std::move(*key), {std::move(*value)}});
    } else {
      it->second.push_back(std::move(*value));
    }
  }
  return v;
}

// Replaces every value the key had with this one, keeping the key's position; an absent key is
// appended.
void QueryValues::Set(std::string key, std::string value) {
  auto it = std::find_if(values_.begin(), values_.end(), [&](const auto& e) { return e.first == key; });
  if (it == values_.end()) {
    values_.push_back({std::move(key), {std::move(value)}});
  } else {
    it->second = {std::move(value)};
  }
}

// Returns the first value. A missing key and an empty value both give an empty string; Has tells
// them apart.
std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, vs] : values_) {
    if (k == key) return vs.empty() ? std::string() : vs.front();
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(values_.begin(), values_.end(), [&](const auto& e) { return e.first == key; });
}

// Sorts a copy by key, so the output does not depend on insertion order, while the values of one
// key keep theirs: b=2 with a=1 and a=3 gives "a=1&a=3&b=2".
std::string QueryValues::Encode() const {
  auto sorted = values_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, vs] : sorted) {
    std::string ek = http::QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += http::QueryEscape(v);
    }
  }
  return out;
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  size_t hash = url.find('#');
  if (hash != std::string_view::npos) url = url.substr(0, hash);
  size_t q = url.find('?');
  p.base = std::string(url.substr(0, q));
  if (q != std::string_view::npos) {
    // Distinguishes "p?" from "p", since the query text is empty in both.
    p.has_query = true;
    p.query = std::string(url.substr(q + 1));
  }
  return p;
}

std::string UrlParts::Path() const {
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return base.empty() ? std::string("/") : base;
  // Starts after the three characters of "://", otherwise the scheme's own slashes would be found.
  size_t slash = base.find('/', scheme + 3);
  return slash == std::string::npos ? std::string("/") : base.substr(slash);
}

// An empty query is written without its question mark, so "p?" comes back as "p".
std::string UrlParts::String() const { return has_query && !query.empty() ? base + "?" + query : base; }

// Collects the pairs of all Cookie lines in order, duplicates included. Parts without "=" or
// without a name are skipped: a="x"; b; c=1 gives a with x and c with 1.
std::vector<std::pair<std::string, std::string>> ParseCookies(const http::Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = part.substr(eq + 1);
      // Removes one surrounding pair of quotes. The length check keeps a lone quote from being
      // treated as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(value));
    }
  }
  return out;
}

// The first cookie of that name wins; nullopt means absent, unlike a cookie with an empty value.
std::optional<std::string> CookieValue(const http::Headers& h, std::string_view name) {
  for (auto& [k, v] : ParseCookies(h)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Joins the new cookie to the existing header line with "; ", because Set alone would replace the
// cookies added before. Name and value are written as given, without escaping.
void AddCookie(http::Headers& h, std::string_view name, std::string_view value) {
  std::string cookie = std::string(name) + "=" + std::string(value);
  std::string prev = h.Get("Cookie");
  if (prev.empty()) {
    h.Set("Cookie", std::move(cookie));
  } else {
    h.Set("Cookie", prev + "; " + cookie);
  }
}

// URL-safe alphabet without padding, so the text can stand in headers and cookies: the single byte
// 0xFF encodes as "/w==" and comes out as "_w".
std::string EncodeBase64Url(std::string_view data) {
  std::string s =
      base::EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Accepts only the form that EncodeBase64Url writes: the letters are mapped back to the standard
// alphabet and the padding is restored before decoding, so "_w" becomes "/w==" and then the byte
// 0xFF.
base::Result<std::string> DecodeBase64Url(std::string_view text) {
  std::string s(text);
  for (size_t i = 0; i < s.size(); ++i) {
    char& c = s[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') {
      // The standard alphabet's own symbols, padding and line breaks are refused with their
      // position; otherwise they would pass the standard decoder or upset the length count below.
      return base::Fail(base::Sprintf("illegal base64 data at input byte %d", static_cast<int>(i)));
    }
  }
  // One character left over after groups of four holds only 6 bits, less than a byte, so no valid
  // text has this length.
  if (s.size() % 4 == 1)
    return base::Fail(base::Sprintf("illegal base64 data at input byte %d", static_cast<int>(s.size() - 1)));
  while (s.size() % 4 != 0) s.push_back('=');
  auto d = base::DecodeBase64(s);
  if (!d) return base::Fail("illegal base64 data");
  return std::string(d->begin(), d->end());
}

// Drops the query and makes sure of a slash at both ends: "xh?a=1" gives "/xh/" and an empty path
// gives "/". The trailing slash lets identifiers follow directly.
std::string GetNormalizedPath(const Config& c) {
  std::string_view p = c.path();
  p = p.substr(0, p.find('?'));
  std::string out(p);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  // The text has at least one character by now, so looking at its last one is valid even for an
  // empty setting.
  if (out.back() != '/') out.push_back('/');
  return out;
}

// The flag is true as soon as there is a question mark, even with nothing after it.
std::pair<std::string, bool> GetNormalizedQuery(const Config& c) {
  size_t q = c.path().find('?');
  if (q == std::string::npos) return {std::string(), false};
  return {c.path().substr(q + 1), true};
}

// For this and the three placements below, only an empty setting gets the default; any other text
// is passed on unchecked.
std::string GetNormalizedUplinkHTTPMethod(const Config& c) {
  return c.uplinkhttpmethod().empty() ? "POST" : c.uplinkhttpmethod();
}
std::string GetNormalizedSessionPlacement(const Config& c) {
  return c.sessionplacement().empty() ? "path" : c.sessionplacement();
}
std::string GetNormalizedSeqPlacement(const Config& c) { return c.seqplacement().empty() ? "path" : c.seqplacement(); }
std::string GetNormalizedUplinkDataPlacement(const Config& c) {
  return c.uplinkdataplacement().empty() ? "body" : c.uplinkdataplacement();
}

namespace {

// Query and cookie names take the lower-case form, headers the header form. A path placement has
// no key, since a path segment is found by its position.
std::string DefaultKey(const std::string& placement, std::string_view lower, std::string_view header) {
  if (placement == "query" || placement == "cookie") return std::string(lower);
  if (placement == "header") return std::string(header);
  return {};
}

// A range whose upper end is 0 counts as unset even if the field is present, so writing 0 selects
// the default rather than zero.
bool RangeSet(bool present, const RangeConfig& r) { return present && r.to() != 0; }

// Reads one limit through the given accessors. Unlike the ranges with defaults, a null config or
// an absent field gives an empty range, and a present one is returned unchanged.
Range XmuxRange(const XmuxConfig* x, bool (XmuxConfig::*has)() const, const RangeConfig& (XmuxConfig::*get)() const) {
  if (x == nullptr || !(x->*has)()) return Range{};
  return ToRange((x->*get)());
}

}  // namespace

// A configured key wins whatever the placement; the default depends on the placement, so changing
// the placement can also change the key.
std::string GetNormalizedSessionKey(const Config& c) {
  if (!c.sessionkey().empty()) return c.sessionkey();
  return DefaultKey(GetNormalizedSessionPlacement(c), "x_session", "X-Session");
}
std::string GetNormalizedSeqKey(const Config& c) {
  if (!c.seqkey().empty()) return c.seqkey();
  return DefaultKey(GetNormalizedSeqPlacement(c), "x_seq", "X-Seq");
}

// Equal ends make this default a fixed size instead of a random one.
Range GetNormalizedScMaxEachPostBytes(const Config& c) {
  return RangeSet(c.has_scmaxeachpostbytes(), c.scmaxeachpostbytes()) ? ToRange(c.scmaxeachpostbytes())
                                                                      : Range{1000000, 1000000};
}
Range GetNormalizedScMinPostsIntervalMs(const Config& c) {
  return RangeSet(c.has_scminpostsintervalms(), c.scminpostsintervalms()) ? ToRange(c.scminpostsintervalms())
                                                                          : Range{30, 30};
}
Range GetNormalizedScStreamUpServerSecs(const Config& c) {
  return RangeSet(c.has_scstreamupserversecs(), c.scstreamupserversecs()) ? ToRange(c.scstreamupserversecs())
                                                                          : Range{20, 80};
}
Range GetNormalizedXPaddingBytes(const Config& c) {
  return RangeSet(c.has_xpaddingbytes(), c.xpaddingbytes()) ? ToRange(c.xpaddingbytes()) : Range{100, 1000};
}
int64_t GetNormalizedScMaxBufferedPosts(const Config& c) {
  return c.scmaxbufferedposts() == 0 ? 30 : c.scmaxbufferedposts();
}
// Negative values fall back to the default too, whereas the buffered-posts setting above replaces
// only 0.
int32_t GetNormalizedServerMaxHeaderBytes(const Config& c) {
  return c.servermaxheaderbytes() > 0 ? c.servermaxheaderbytes() : 8192;
}

// Keeps a configured chunk size at 64 or more, raising the upper end if needed so that the range
// stays ordered: 10 to 50 becomes 64 to 64, and 10 to 200 becomes 64 to 200.
Range GetNormalizedUplinkChunkSize(const Config& c) {
  if (RangeSet(c.has_uplinkchunksize(), c.uplinkchunksize())) {
    Range r = ToRange(c.uplinkchunksize());
    if (r.from < 64) return Range{64, std::max<int32_t>(r.to, 64)};
    return r;
  }
  // Without a setting the size follows where the data travels; cookies and headers get smaller
  // pieces than a body, which uses the limit for a whole post.
  std::string placement = GetNormalizedUplinkDataPlacement(c);
  if (placement == "cookie") return Range{2048, 3072};
  if (placement == "header") return Range{3000, 4000};
  return GetNormalizedScMaxEachPostBytes(c);
}

Range GetNormalizedMaxConcurrency(const XmuxConfig* x) {
  return XmuxRange(x, &XmuxConfig::has_maxconcurrency, &XmuxConfig::maxconcurrency);
}
Range GetNormalizedMaxConnections(const XmuxConfig* x) {
  return XmuxRange(x, &XmuxConfig::has_maxconnections, &XmuxConfig::maxconnections);
}
Range GetNormalizedCMaxReuseTimes(const XmuxConfig* x) {
  return XmuxRange(x, &XmuxConfig::has_cmaxreusetimes, &XmuxConfig::cmaxreusetimes);
}
Range GetNormalizedHMaxRequestTimes(const XmuxConfig* x) {
  return XmuxRange(x, &XmuxConfig::has_hmaxrequesttimes, &XmuxConfig::hmaxrequesttimes);
}
Range GetNormalizedHMaxReusableSecs(const XmuxConfig* x) {
  return XmuxRange(x, &XmuxConfig::has_hmaxreusablesecs, &XmuxConfig::hmaxreusablesecs);
}

http::Headers GetRequestHeader(const Config& c) {
  http::Headers h;
  // The map's order is unspecified; sort so that the header order is stable.
  std::vector<std::pair<std::string, std::string>> entries(c.headers().begin(), c.headers().end());
  std::sort(entries.begin(), entries.end());
  // Add instead of Set keeps both values when two configured names differ only in case and so
  // become the same header.
  for (auto& [k, v] : entries) h.Add(CanonicalHeaderKey(k), v);
  utils::TryDefaultHeadersWith(h, "fetch");
  return h;
}

namespace {

// Cuts the encoded payload into chunks whose lengths are drawn from the range.
std::vector<std::string> Chunks(const Config& c, std::string_view payload) {
  std::vector<std::string> out;
  // Encoding comes before cutting, so the lengths count encoded characters and the pieces must be
  // joined before decoding. With a fixed size of 2048, a 3000-byte payload encodes to 4000
  // characters and is cut into 2048 and 1952.
  std::string enc = EncodeBase64Url(payload);
  Range r = GetNormalizedUplinkChunkSize(c);
  size_t pos = 0;
  while (pos < enc.size()) {
    // At least one character per round, or a range that yields 0 would keep the loop from ending.
    int64_t n = std::max<int64_t>(1, crypto::RandBetween(r.from, r.to));
    size_t len = std::min<size_t>(static_cast<size_t>(n), enc.size() - pos);
    out.push_back(enc.substr(pos, len));
    pos += len;
  }
  return out;
}

// Writes one identifier where the placement says. An empty value leaves the request untouched,
// which is how a stream request goes without a sequence; an unknown placement also writes nothing.
void ApplyOne(HttpRequest& req, const std::string& placement, const std::string& key, std::string_view value) {
  if (value.empty()) return;
  if (placement == "path") {
    UrlParts u = SplitUrl(req.url);
    if (u.base.empty() || u.base.back() != '/') u.base.push_back('/');
    u.base += value;
    req.url = u.String();
  } else if (placement == "query") {
    UrlParts u = SplitUrl(req.url);
    QueryValues q = QueryValues::Parse(u.query);
    q.Set(key, std::string(value));
    // The whole query is written anew, so its keys come out sorted and pairs that the parser
    // skipped are gone.
    u.query = q.Encode();
    u.has_query = true;
    req.url = u.String();
  } else if (placement == "cookie") {
    AddCookie(req.headers, key, value);
  } else if (placement == "header") {
    req.headers.Set(CanonicalHeaderKey(key), std::string(value));
  }
}

}  // namespace

// Numbers the pieces from 0, so that their order can be restored: a data key of "x-data" gives
// X-Data-0, X-Data-1 and so on. An empty payload adds no header.
http::Headers GetRequestHeaderWithPayload(const Config& c, std::string_view payload) {
  http::Headers h = GetRequestHeader(c);
  std::string stem = CanonicalHeaderKey(c.uplinkdatakey());
  auto chunks = Chunks(c, payload);
  for (size_t i = 0; i < chunks.size(); ++i) h.Set(stem + "-" + std::to_string(i), std::move(chunks[i]));
  return h;
}

// The cookie counterpart: the number follows an underscore, and the key keeps its configured
// spelling because cookie names are case-sensitive.
std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(const Config& c,
                                                                              std::string_view payload) {
  std::vector<std::pair<std::string, std::string>> out;
  auto chunks = Chunks(c, payload);
  for (size_t i = 0; i < chunks.size(); ++i)
    out.emplace_back(c.uplinkdatakey() + "_" + std::to_string(i), std::move(chunks[i]));
  return out;
}

void ApplyMetaToRequest(const Config& c, HttpRequest& req, std::string_view session_id, std::string_view seq) {
  // The session goes first. When both are in the path this yields /sid/seq, the order in which
  // ExtractMetaFromRequest takes the segments.
  ApplyOne(req, GetNormalizedSessionPlacement(c), GetNormalizedSessionKey(c), session_id);
  ApplyOne(req, GetNormalizedSeqPlacement(c), GetNormalizedSeqKey(c), seq);
}

// The URL and the body flag must be set before the call. Headers already on the request are
// replaced, so a caller's own headers have to be added afterwards.
void FillStreamRequest(const Config& c, HttpRequest& req, std::string_view session_id, std::string_view seq) {
  req.headers = GetRequestHeader(c);
  // Computed from the URL while it is still without the session and sequence identifiers.
  XPaddingConfig pad = RequestPaddingConfig(c, req.url);
  ApplyXPaddingToRequest(&req, pad);
  ApplyMetaToRequest(c, req, session_id, seq);
  // Set last, so it overrides a configured Content-Type; a request without a body, such as a
  // download, does not get it.
  if (req.has_body && !c.nogrpcheader()) req.headers.Set("Content-Type", "application/grpc");
}

// Builds one upload packet. In a body the payload travels as raw bytes; in cookies or headers it
// travels as numbered base64 pieces, and the request's body fields are left as they were.
void FillPacketRequest(const Config& c, HttpRequest& req, std::string_view session_id, std::string_view seq,
                       std::string payload) {
  std::string placement = GetNormalizedUplinkDataPlacement(c);
  if (placement == "body" || placement == "auto") {
    req.headers = GetRequestHeader(c);
    req.body = std::move(payload);
    req.has_body = true;
  } else if (placement == "cookie") {
    req.headers = GetRequestHeader(c);
    for (auto& [k, v] : GetRequestCookiesWithPayload(c, payload)) AddCookie(req.headers, k, v);
  } else if (placement == "header") {
    req.headers = GetRequestHeaderWithPayload(c, payload);
  }
  // Padding and identifiers come after the branches above, because each of those assigns a new set
  // of headers and would wipe out anything written earlier.
  XPaddingConfig pad = RequestPaddingConfig(c, req.url);
  ApplyXPaddingToRequest(&req, pad);
  ApplyMetaToRequest(c, req, session_id, seq);
}

// Takes the identifiers back out of a received request. Absent ones come back empty rather than as
// an error, so the caller decides what a missing session or sequence means.
Meta ExtractMetaFromRequest(const Config& c, const HttpRequest& req, std::string_view norm_path) {
  Meta m;
  std::string sp = GetNormalizedSessionPlacement(c);
  std::string qp = GetNormalizedSeqPlacement(c);
  std::string sk = GetNormalizedSessionKey(c);
  std::string qk = GetNormalizedSeqKey(c);
  UrlParts u = SplitUrl(req.url);
  std::vector<std::string> segments;
  if (sp == "path" || qp == "path") {
    std::string path = u.Path();
    // Cuts by length alone without comparing the prefix, so the caller must have matched the path
    // already. With "/xh/", the path "/xh/sid1/0" leaves "sid1/0"; a shorter path leaves nothing.
    std::string_view rest = path.size() >= norm_path.size() ? std::string_view(path).substr(norm_path.size()) : "";
    while (true) {
      size_t slash = rest.find('/');
      // Runs at least once, so an empty rest gives one empty segment, and a trailing slash adds an
      // empty one at the end.
      segments.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  QueryValues q = QueryValues::Parse(u.query);
  size_t index = 0;
  // Only path reads advance the index. If the session is in a header and the sequence in the path,
  // the sequence is therefore the first segment.
  auto read = [&](const std::string& placement, const std::string& key) -> std::string {
    if (placement == "path") {
      std::string v = index < segments.size() ? segments[index] : std::string();
      ++index;
      return v;
    }
    if (placement == "query") return q.Get(key);
    if (placement == "cookie") return CookieValue(req.headers, key).value_or("");
    if (placement == "header") return req.headers.Get(key);
    return {};
  };
  // These two reads share the index and must stay in this order, matching the one used for
  // writing.
  m.session_id = read(sp, sk);
  m.seq = read(qp, qk);
  return m;
}

// Writes the CORS headers that let a browser page read the response. The caller's origin is
// repeated rather than answered with "*", because browsers do not accept the wildcard for requests
// with credentials.
void WriteResponseHeader(const Config& c, http::Headers& response, std::string_view method,
                         const http::Headers& request) {
  std::string origin = request.Get("Origin");
  response.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  // Credentials are needed as soon as any of the four items travels in a cookie, as browsers
  // otherwise withhold the response from a script that sent cookies.
  if (GetNormalizedSessionPlacement(c) == "cookie" || GetNormalizedSeqPlacement(c) == "cookie" ||
      c.xpaddingplacement() == "cookie" || GetNormalizedUplinkDataPlacement(c) == "cookie") {
    response.Set("Access-Control-Allow-Credentials", "true");
  }
  // A preflight asks in advance which method and headers it may use; the answer repeats what was
  // asked for, or "*" when the request names none.
  if (method == "OPTIONS") {
    std::string m = request.Get("Access-Control-Request-Method");
    std::string h = request.Get("Access-Control-Request-Headers");
    response.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
    response.Set("Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

}  // namespace vorn::internet::splithttp
