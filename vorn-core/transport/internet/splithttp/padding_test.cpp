/*
 * Checks the filler from its generation to its recognition by the server. The Huffman table is
 * compared with nghttp2's own encoder, and generated texts are compared with the length or size
 * that was asked for. Requests filled by FillStreamRequest are then read back through
 * ExtractXPaddingFromRequest and judged by IsPaddingValid, so both directions have to agree.
 * Lengths and tokenish texts are random, so the assertions test ranges and alphabets instead of
 * exact texts.
 */
#include "vorn-core/transport/internet/splithttp/padding.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>

namespace vorn::internet::splithttp {
namespace {

// The size of a header value as nghttp2's HPACK encoder writes it.
size_t DeflatedSize(const std::string& value) {
  nghttp2_hd_deflater* d = nullptr;
  // A new encoder for each call, with no room in its dynamic table, keeps one value from
  // influencing the size of the next.
  EXPECT_EQ(nghttp2_hd_deflate_new(&d, 0), 0);
  nghttp2_nv nv{};
  // The name is the same in each call, so its cost drops out when two sizes are subtracted.
  nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>("a"));
  nv.namelen = 1;
  nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
  nv.valuelen = value.size();
  nv.flags = NGHTTP2_NV_FLAG_NO_INDEX;
  std::vector<uint8_t> out(4096);
  ssize_t n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), &nv, 1);
  nghttp2_hd_deflate_del(d);
  // An encoder error becomes size 0, which cannot satisfy the comparison of differences in the
  // test below.
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// Our code lengths against nghttp2's encoder: 8 copies of the byte take exactly its code
// length in bytes, behind 64 digits '0' (5 bits each) so that Huffman coding is chosen.
TEST(SplitHttpPadding, HuffmanSizeMatchesHpackEncoder) {
  // 64 digits fill exactly 40 bytes, so the difference has no rounding in it. Even 30-bit codes
  // give 30 + 40 = 70 bytes, less than the 72 raw ones, and a length below 127 still fits in
  // HPACK's one-byte prefix.
  std::string zeros(64, '0');
  size_t base = DeflatedSize(zeros);
  for (int b = 0; b < 256; ++b) {
    std::string v(8, static_cast<char>(b));
    EXPECT_EQ(DeflatedSize(v + zeros) - base, HuffmanSize(v)) << "byte " << b;
  }
  EXPECT_EQ(HuffmanSize(""), 0u);
  EXPECT_EQ(HuffmanSize("0"), 1u);         // 5 bits
  EXPECT_EQ(HuffmanSize("00000000"), 5u);  // 40 bits
}

TEST(SplitHttpPadding, Generate) {
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("", 0), "");
  EXPECT_EQ(GeneratePadding("tokenish", -1), "");
  // An unknown method falls back to plain 'X' filler.
  EXPECT_EQ(GeneratePadding("other", 3), "XXX");
}

TEST(SplitHttpPadding, Tokenish) {
  for (int64_t target : {1, 5, 100, 1000}) {
    // Repeated because each text is random and may start on either side of the target.
    for (int i = 0; i < 20; ++i) {
      std::string t = GenerateTokenishPaddingBase62(target);
      ASSERT_FALSE(t.empty());
      EXPECT_EQ(t.find_first_not_of(kBase62), std::string::npos);
      int64_t size = static_cast<int64_t>(HuffmanSize(t));
      // Target 1 starts with two characters, which take 2 bytes and are accepted at once, so only
      // the alphabet and a non-empty text are checked for it.
      if (target >= 3) {
        EXPECT_GE(size, target - 2) << target;
        EXPECT_LE(size, target + 2) << target;
      }
    }
  }
  EXPECT_FALSE(randStringFromCharset(0, kBase62).second);
  EXPECT_FALSE(randStringFromCharset(3, "").second);
  // 256 is a multiple of 2, so no random byte is rejected; 1000 characters take four blocks of
  // 256, the last one cut short.
  auto [s, ok] = randStringFromCharset(1000, "ab");
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.size(), 1000u);
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
}

TEST(SplitHttpPadding, Validity) {
  struct Case {
    size_t n;
    int64_t from, to;
    std::string method;
    bool want;
  } cases[] = {
      {999, 100, 1000, "", true},  {1001, 100, 1000, "", false}, {100, 100, 1000, "", true}, {99, 100, 1000, "", false},
      {1000, 100, 1000, "", true}, {0, 100, 1000, "", false},    {99, 0, 0, "", false},      {150, 0, 0, "", true},
      {1001, 0, 0, "", false},     {5, 5, 5, "repeat-x", true},
  };
  // The empty config supplies the range for the cases whose bounds are 0: 99 and 1001 characters
  // are refused, 150 are accepted.
  Config c;
  for (const auto& tc : cases) {
    EXPECT_EQ(IsPaddingValid(c, std::string(tc.n, 'X'), tc.from, tc.to, tc.method), tc.want)
        << tc.n << " " << tc.from << " " << tc.to;
  }
  // Tokenish is judged by Huffman size, with 2 bytes of slack each way.
  std::string t = GenerateTokenishPaddingBase62(100);
  // Measured again because the generator may miss 100 by up to 2 bytes; the bounds below are set
  // from the real size.
  int64_t size = static_cast<int64_t>(HuffmanSize(t));
  // The lower bound less its slack equals the size exactly; one more, on the next line, is too
  // much.
  EXPECT_TRUE(IsPaddingValid(c, t, size + 2, size + 10, "tokenish"));
  EXPECT_FALSE(IsPaddingValid(c, t, size + 3, size + 10, "tokenish"));
  // Here the upper bound plus its slack equals the size, and one less fails.
  EXPECT_TRUE(IsPaddingValid(c, t, 1, size - 2, "tokenish"));
  EXPECT_FALSE(IsPaddingValid(c, t, 1, size - 3, "tokenish"));
}

TEST(SplitHttpPadding, DefaultClientRequestReferer) {
  Config c;
  c.set_path("/p?ed=2048");
  HttpRequest req;
  req.url = "https://example.com:8443/p/?ed=2048";
  FillStreamRequest(c, req, "sid", "");
  std::string referer = req.headers.Get("Referer");
  ASSERT_TRUE(referer.starts_with("https://example.com:8443/p/?x_padding=")) << referer;
  std::string filler = referer.substr(std::string("https://example.com:8443/p/?x_padding=").size());
  EXPECT_GE(filler.size(), 100u);
  // The drawn length has to stay below 1000, although IsPaddingValid would accept 1000 as well.
  EXPECT_LE(filler.size(), 999u);
  EXPECT_EQ(filler.find_first_not_of('X'), std::string::npos);
  // The metadata goes into the URL after the padding was taken from it.
  EXPECT_EQ(req.url, "https://example.com:8443/p/sid?ed=2048");

  // The filled request is passed to the server's side unchanged, and the Referer is where it has
  // to look first.
  auto [found, where] = ExtractXPaddingFromRequest(c, &req, false);
  EXPECT_EQ(found, filler);
  EXPECT_EQ(where, "queryInHeader=Referer, key=x_padding");
  EXPECT_TRUE(IsPaddingValid(c, found, 100, 1000, ""));
}

TEST(SplitHttpPadding, ServerReadsPlacements) {
  struct Case {
    std::string name;
    bool obfs;
    std::string placement, key, header;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want, want_where;
  } cases[] = {
      {"own query", false, "", "", "", "/p/?x_padding=XXX", {}, "XXX", "query, key=x_padding"},
      {"no padding", false, "", "", "", "/p/", {}, "", "query, key=x_padding"},
      {"cookie", true, "cookie", "pad", "", "/p/", {{"Cookie", "a=1; pad=XX"}}, "XX", "cookie, key=pad"},
      {"header", true, "header", "", "X-Pad", "/p/", {{"x-pad", "XYZ"}}, "XYZ", "header=X-Pad"},
      {"query in header",
       true,
       "queryInHeader",
       "k",
       "X-Ref",
       "/p/",
       {{"X-Ref", "https://h/?k=ab"}},
       "ab",
       "queryInHeader=X-Ref, key=k"},
      {"query", true, "query", "k", "", "/p/?k=abc", {}, "abc", "query, key=k"},
      {"nothing", true, "query", "k", "", "/p/", {}, "", ""},
      // A Referer that does not parse falls through to the configured places.
      {"bad referer", false, "", "k", "", "/p/?k=zz", {{"Referer", "::bad"}}, "zz", "query, key=k"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.set_xpaddingobfsmode(tc.obfs);
    c.set_xpaddingplacement(tc.placement);
    c.set_xpaddingkey(tc.key);
    c.set_xpaddingheader(tc.header);
    HttpRequest req;
    req.url = tc.url;
    for (const auto& [k, v] : tc.headers) req.headers.Add(k, v);
    // The extraction only finds the text; values such as "XYZ", far shorter than the default
    // range, are returned all the same.
    auto [got, where] = ExtractXPaddingFromRequest(c, &req, tc.obfs);
    EXPECT_EQ(got, tc.want) << tc.name;
    EXPECT_EQ(where, tc.want_where) << tc.name;
  }
  EXPECT_EQ(ExtractXPaddingFromRequest(Config{}, nullptr, false), (std::pair<std::string, std::string>{}));
}

TEST(SplitHttpPadding, ObfsPlacementsRoundTrip) {
  for (std::string placement : {"header", "queryInHeader", "query", "cookie"}) {
    for (std::string method : {"repeat-x", "tokenish"}) {
      Config c;
      c.set_xpaddingobfsmode(true);
      // Key and header are set for all four placements, so the server's search has to pass over
      // the places that hold no filler.
      c.set_xpaddingplacement(placement);
      c.set_xpaddingkey("pk");
      c.set_xpaddingheader("X-Pad");
      c.set_xpaddingmethod(method);
      HttpRequest req;
      req.url = "https://h/p/?a=1";
      FillStreamRequest(c, req, "sid", "");
      auto [got, where] = ExtractXPaddingFromRequest(c, &req, true);
      // The method has to be passed on: tokenish filler is measured in Huffman bytes and may have
      // more characters than 1000.
      EXPECT_TRUE(IsPaddingValid(c, got, 100, 1000, method)) << placement << " " << method << " " << where;
    }
  }
}

TEST(SplitHttpPadding, Response) {
  Config c;
  base::http::Headers h;
  ApplyXPaddingToResponse(&h, ResponsePaddingConfig(c));
  std::string v = h.Get("X-Padding");
  EXPECT_GE(v.size(), 100u);
  EXPECT_LE(v.size(), 999u);

  c.set_xpaddingobfsmode(true);
  c.set_xpaddingplacement("cookie");
  c.set_xpaddingkey("pk");
  base::http::Headers h2;
  ApplyXPaddingToResponse(&h2, ResponsePaddingConfig(c));
  // No method is set, so the filler is plain 'X' even in this mode.
  EXPECT_TRUE(h2.Get("Set-Cookie").starts_with("pk=XXX"));
  EXPECT_TRUE(h2.Get("Set-Cookie").ends_with("; Path=/"));

  c.set_xpaddingplacement("query");  // places nothing on an answer
  base::http::Headers h3;
  ApplyXPaddingToResponse(&h3, ResponsePaddingConfig(c));
  EXPECT_TRUE(h3.Empty());
}

}  // namespace
}  // namespace vorn::internet::splithttp
