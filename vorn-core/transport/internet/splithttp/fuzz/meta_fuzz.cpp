// Fuzz target of the split-HTTP request conventions as the server reads them: where the
// session id, the sequence number, the padding and the uplink data travel (path, query,
// cookie, header). The input sets up the transport's settings [placements, keys, padding
// mode, path], then holds a request. The first byte picks the request:
//
//   even: a client's request, made by the client's own code from a session id, sequence
//         number and payload the input gives, with the settings' padding;
//   odd:  the request as it came: method, URL and header lines.
//
// Rules: the server reads a client's session id and sequence number back unchanged, and
// finds padding of a length the settings accept; the URL and query codecs are stable (what they encode
// parses to what encodes the same); base64 round-trips.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"
#include "vorn-core/transport/internet/splithttp/config.h"
#include "vorn-core/transport/internet/splithttp/padding.h"

namespace {

using namespace vorn::internet::splithttp;
using tests::fuzz::Check;

const char* Pick(tests::fuzz::Input& in, std::initializer_list<const char*> list) {
  return list.begin()[in.U8() % list.size()];
}

// A key a configuration may hold: letters, digits, '-' and '_' after `prefix`, so that the
// keys of different things never meet; empty (the default) unless `needed`.
std::string Key(tests::fuzz::Input& in, std::string_view prefix, bool needed = false) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string k;
  for (uint8_t c : in.Bytes(in.U8() % 12)) k.push_back(kChars[c % kChars.size()]);
  if (k.empty() && !needed) return k;
  return std::string(prefix) + k;
}

Config Settings(tests::fuzz::Input& in) {
  Config c;
  c.set_path(Pick(in, {"", "/", "/x", "/a/b/", "/split?ed=2048", "/%20/"}));
  c.set_sessionplacement(Pick(in, {"", "path", "query", "cookie", "header"}));
  c.set_seqplacement(Pick(in, {"", "path", "query", "cookie", "header"}));
  c.set_sessionkey(Key(in, "s"));
  c.set_seqkey(Key(in, "q"));
  c.set_uplinkdataplacement(Pick(in, {"", "auto", "body", "cookie", "header"}));
  c.set_uplinkdatakey(Key(in, "d", true));
  // Padding out of the way needs the key and the header it travels under.
  c.set_xpaddingobfsmode(in.Bool());
  c.set_xpaddingplacement(Pick(in, {"header", "queryInHeader", "query", "cookie"}));
  c.set_xpaddingkey(Key(in, "p", true));
  c.set_xpaddingheader(Key(in, "X-P", true));
  c.set_xpaddingmethod(Pick(in, {"", "repeat-x", "tokenish"}));
  if (in.Bool()) {
    const int32_t from = 1 + in.U8(), to = from + in.U8();
    c.mutable_xpaddingbytes()->set_from(from);
    c.mutable_xpaddingbytes()->set_to(to);
  }
  return c;
}

void Codecs(const HttpRequest& req) {
  UrlParts u = SplitUrl(req.url);
  Check(SplitUrl(u.String()).String() == u.String(), "a URL that splits otherwise once joined");
  const std::string once = QueryValues::Parse(u.query).Encode();
  Check(QueryValues::Parse(once).Encode() == once, "a query that encodes otherwise once parsed");
  for (const auto& [k, v] : ParseCookies(req.headers)) (void)CookieValue(req.headers, k);
  const auto b = DecodeBase64Url(u.query);
  if (b) Check(DecodeBase64Url(EncodeBase64Url(*b)) == *b, "base64 that does not round-trip");
}

}  // namespace

TOV_FUZZ_TARGET(splithttp_meta) {
  tests::fuzz::Input in(data, size);
  const bool made = in.U8() % 2 == 0;
  const Config c = Settings(in);
  const std::string path = GetNormalizedPath(c);
  HttpRequest req;
  std::string session, seq;
  if (made) {
    static constexpr std::string_view kId = "0123456789abcdef-";
    for (uint8_t ch : in.Bytes(1 + in.U8() % 36)) session.push_back(kId[ch % kId.size()]);
    if (session.empty()) session = "0";  // a client always has one
    seq = std::to_string(in.U32());
    req.method = c.uplinkhttpmethod().empty() ? "POST" : c.uplinkhttpmethod();
    req.url = "https://edge.test" + path;
    FillPacketRequest(c, req, session, seq, in.RestText());
  } else {
    req.method = in.ShortText();
    req.url = in.LongText();
    const std::string lines = in.RestText();
    size_t at = 0;
    while (at < lines.size()) {
      const size_t nl = std::min(lines.find('\n', at), lines.size());
      const std::string line = lines.substr(at, nl - at);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) req.headers.Add(line.substr(0, colon), line.substr(colon + 1));
      at = nl + 1;
    }
  }
  const UrlParts u = SplitUrl(req.url);
  auto [padding, where] = ExtractXPaddingFromRequest(c, &req, c.xpaddingobfsmode());
  const Range bounds = GetNormalizedXPaddingBytes(c);
  const bool padded = IsPaddingValid(c, padding, bounds.from, bounds.to, c.xpaddingmethod());
  const Meta meta = ExtractMetaFromRequest(c, req, path);
  base::http::Headers answer;
  WriteResponseHeader(c, answer, req.method, req.headers);
  Codecs(req);
  if (made) {
    Check(meta.session_id == session, "the server reads another session id: " + meta.session_id + " for " + session);
    Check(meta.seq == seq, "the server reads another sequence number: " + meta.seq + " for " + seq);
    // The length of tokenish padding is drawn and checked loosely; repeated padding has the
    // drawn length, which the server must take.
    if (c.xpaddingmethod() != "tokenish") Check(padded, "the server refuses the client's padding (" + where + ")");
  }
  return 0;
}
