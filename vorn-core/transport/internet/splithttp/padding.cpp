/*
 * Builds filler, places it in a request or an answer, and on the server finds it again and judges
 * it. RequestPaddingConfig and ResponsePaddingConfig draw a length and fix the place; the Apply
 * functions write the filler there; ExtractXPaddingFromRequest and IsPaddingValid do the reverse.
 * Nothing is kept between calls, so client and server have to agree on names, method and range
 * through their configs. A length counts characters for plain filler but Huffman-coded bytes for
 * tokenish filler.
 */
#include "vorn-core/transport/internet/splithttp/padding.h"

#include <array>
#include <cmath>

#include "base/rand.h"

namespace vorn::internet::splithttp {

namespace http = base::http;

namespace {

// Code lengths, in bits, of the static Huffman code of HPACK for each byte value.
constexpr std::array<uint8_t, 256> kHuffmanBits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  //
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  //
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  //
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  //
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  //
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  //
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  //
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  //
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  //
};

std::string Filler(const XPaddingConfig& cfg) { return GeneratePadding(cfg.Method, cfg.Length); }

}  // namespace

size_t HuffmanSize(std::string_view s) {
  uint64_t bits = 0;
  // The unsigned type matters: a byte from 0x80 up would otherwise become a negative index where
  // char is signed.
  for (unsigned char c : s) bits += kHuffmanBits[c];
  // Rounds up to whole bytes: one '0' is 5 bits and takes 1 byte, eight are 40 bits and take 5.
  return static_cast<size_t>((bits + 7) / 8);
}

std::pair<std::string, bool> randStringFromCharset(int64_t count, std::string_view alphabet) {
  if (count < 1 || alphabet.empty()) return {std::string(), false};
  // Random bytes from the limit up are dropped, which keeps the characters equally likely. For 62
  // characters the limit is 256 - 8 = 248. Capping the size at 256 keeps the limit from becoming 0
  // for a longer alphabet, which would reject every byte and never end.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size() > 256 ? 256 : alphabet.size());
  std::string out;
  out.reserve(static_cast<size_t>(count));
  std::array<uint8_t, 256> block{};
  while (static_cast<int64_t>(out.size()) < count) {
    base::SecureRandom(block);
    for (uint8_t b : block) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (static_cast<int64_t>(out.size()) == count) break;
    }
  }
  return {std::move(out), true};
}

std::string GenerateTokenishPaddingBase62(int64_t target) {
  // Base62 characters average about 6.4 bits, or 0.8 bytes, in the Huffman code, so a target of
  // 100 starts with 125 characters and the loop below corrects the rest.
  int64_t start = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(target) / 0.8)));
  auto [text, ok] = randStringFromCharset(start, kBase62);
  if (!ok) return {};
  bool next_x = true;
  for (int step = 0; step < 150; ++step) {
    int64_t size = static_cast<int64_t>(HuffmanSize(text));
    // A miss of up to 2 bytes is good enough, the same slack that IsPaddingValid grants.
    if (std::llabs(size - target) < 3) break;
    if (size < target) {
      // 'X' and 'Z' both have 8-bit codes, so one appended character adds exactly one byte to the
      // size.
      text.push_back(next_x ? 'X' : 'Z');
      next_x = !next_x;
    } else {
      // The last character is kept, so shrinking never ends in an empty text.
      if (text.size() <= 1) break;
      text.pop_back();
    }
  }
  return text;
}

std::string GeneratePadding(std::string_view method, int64_t length) {
  // Comes before the choice of method, so a negative length never reaches the conversion to size_t
  // below.
  if (length <= 0) return {};
  if (method == "tokenish") {
    std::string t = GenerateTokenishPaddingBase62(length);
    if (!t.empty()) return t;
  }
  return std::string(static_cast<size_t>(length), 'X');
}

void ApplyPaddingToQuery(std::string& url, std::string_view key, std::string_view value) {
  // The whole query is parsed and encoded again, so parameters that were already there can change
  // their order.
  UrlParts u = SplitUrl(url);
  QueryValues q = QueryValues::Parse(u.query);
  q.Set(std::string(key), std::string(value));
  u.query = q.Encode();
  u.has_query = true;
  url = u.String();
}

void ApplyXPaddingToHeader(http::Headers* h, const XPaddingConfig& cfg) {
  if (h == nullptr) return;
  const std::string& placement = cfg.Placement.Placement;
  if (placement == "header") {
    h->Set(CanonicalHeaderKey(cfg.Placement.Header), Filler(cfg));
  } else if (placement == "queryInHeader") {
    // The parse result serves only as a check: a raw URL that does not parse leaves the headers
    // untouched.
    auto parsed = http::ParseUrl(cfg.Placement.RawURL);
    if (!parsed) return;
    UrlParts u = SplitUrl(cfg.Placement.RawURL);
    u.query = cfg.Placement.Key + "=" + Filler(cfg);
    u.has_query = true;
    h->Set(CanonicalHeaderKey(cfg.Placement.Header), u.String());
  }
}

void ApplyXPaddingToRequest(HttpRequest* req, const XPaddingConfig& cfg) {
  if (req == nullptr) return;
  const std::string& placement = cfg.Placement.Placement;
  if (placement == "header" || placement == "queryInHeader") {
    ApplyXPaddingToHeader(&req->headers, cfg);
  } else if (placement == "query") {
    std::string filler = Filler(cfg);
    if (!req->url.empty() && !cfg.Placement.Key.empty() && !filler.empty()) {
      ApplyPaddingToQuery(req->url, cfg.Placement.Key, filler);
    }
  } else if (placement == "cookie") {
    std::string filler = Filler(cfg);
    if (!cfg.Placement.Key.empty() && !filler.empty()) AddCookie(req->headers, cfg.Placement.Key, filler);
  }
}

void ApplyXPaddingToResponse(http::Headers* response, const XPaddingConfig& cfg) {
  if (response == nullptr) return;
  // An answer has no URL of its own, so the "query" placement matches no branch here and adds
  // nothing.
  const std::string& placement = cfg.Placement.Placement;
  if (placement == "header" || placement == "queryInHeader") {
    ApplyXPaddingToHeader(response, cfg);
  } else if (placement == "cookie") {
    std::string filler = Filler(cfg);
    if (!cfg.Placement.Key.empty() && !filler.empty()) {
      response->Add("Set-Cookie", cfg.Placement.Key + "=" + filler + "; Path=/");
    }
  }
}

XPaddingConfig RequestPaddingConfig(const Config& c, std::string raw_url) {
  XPaddingConfig cfg;
  cfg.Length = Rand(GetNormalizedXPaddingBytes(c));
  cfg.Placement.RawURL = std::move(raw_url);
  if (c.xpaddingobfsmode()) {
    cfg.Placement.Placement = c.xpaddingplacement();
    cfg.Placement.Key = c.xpaddingkey();
    cfg.Placement.Header = c.xpaddingheader();
    cfg.Method = c.xpaddingmethod();
  } else {
    // ExtractXPaddingFromRequest looks for these fixed names when obfs is false; change them in
    // both places. Method stays empty, which gives plain 'X' filler.
    cfg.Placement.Placement = "queryInHeader";
    cfg.Placement.Key = "x_padding";
    cfg.Placement.Header = "Referer";
  }
  return cfg;
}

XPaddingConfig ResponsePaddingConfig(const Config& c) {
  XPaddingConfig cfg;
  cfg.Length = Rand(GetNormalizedXPaddingBytes(c));
  if (c.xpaddingobfsmode()) {
    cfg.Placement.Placement = c.xpaddingplacement();
    cfg.Placement.Key = c.xpaddingkey();
    cfg.Placement.Header = c.xpaddingheader();
    cfg.Method = c.xpaddingmethod();
  } else {
    cfg.Placement.Placement = "header";
    cfg.Placement.Header = "X-Padding";
  }
  return cfg;
}

namespace {

// The first value of a query key of a URL text that parses.
std::optional<std::string> QueryOfUrl(std::string_view text, std::string_view key) {
  if (!http::ParseUrl(text)) return std::nullopt;
  return QueryValues::Parse(SplitUrl(text).query).Get(key);
}

}  // namespace

std::pair<std::string, std::string> ExtractXPaddingFromRequest(const Config& c, const HttpRequest* req, bool obfs) {
  if (req == nullptr) return {};
  if (!obfs) {
    std::string referer = req->headers.Get("Referer");
    if (!referer.empty()) {
      // A Referer that parses ends the search even without x_padding in it; the empty text is then
      // refused by IsPaddingValid.
      if (auto v = QueryOfUrl(referer, "x_padding")) return {*v, "queryInHeader=Referer, key=x_padding"};
    } else {
      return {QueryValues::Parse(SplitUrl(req->url).query).Get("x_padding"), "query, key=x_padding"};
    }
  }
  // Reached in obfs mode, or after a Referer that does not parse. Cookie, header and query are
  // tried in this order whatever placement is configured.
  const std::string& key = c.xpaddingkey();
  if (!key.empty()) {
    auto cookie = CookieValue(req->headers, key);
    if (cookie && !cookie->empty()) return {*cookie, "cookie, key=" + key};
  }
  const std::string& header = c.xpaddingheader();
  std::string hv = req->headers.Get(header);
  if (!header.empty() && !hv.empty()) {
    // The placement decides only how the header is read: as the filler itself, or as a URL whose
    // query holds it.
    if (c.xpaddingplacement() == "header") return {hv, "header=" + header};
    if (auto v = QueryOfUrl(hv, key)) return {*v, "queryInHeader=" + header + ", key=" + key};
  }
  std::string qv = QueryValues::Parse(SplitUrl(req->url).query).Get(key);
  if (!qv.empty()) return {qv, "query, key=" + key};
  return {};
}

bool IsPaddingValid(const Config& c, std::string_view padding, int64_t from, int64_t to, std::string_view method) {
  if (padding.empty()) return false;
  // An upper bound of 0 or less asks for the configured range and discards the from that was
  // passed.
  if (to <= 0) {
    Range r = GetNormalizedXPaddingBytes(c);
    from = r.from;
    to = r.to;
  }
  if (method == "tokenish") {
    int64_t size = static_cast<int64_t>(HuffmanSize(padding));
    // With a range of 100 to 1000, sizes from 98 to 1002 pass, because the generator may miss its
    // target by 2.
    return size >= std::max<int64_t>(0, from - 2) && size <= to + 2;
  }
  int64_t n = static_cast<int64_t>(padding.size());
  return n >= from && n <= to;
}

}  // namespace vorn::internet::splithttp
