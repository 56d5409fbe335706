/*
 * Checks the split-HTTP request conventions by value, without a socket or a loop. Tables of
 * settings go through the normalisers, and requests are filled with the client-side calls, then
 * compared or read back with the server-side ones. The expected strings and numbers are what both
 * ends rely on, so a changed default shows up here first. No test shares state with another.
 */
#include "vorn-core/transport/internet/splithttp/config.h"

#include <gtest/gtest.h>

namespace vorn::internet::splithttp {
namespace {

// The setting is cut at its first "?", and the path part gets a slash at both ends. "/p?x=1?y"
// gives "/p/" and "x=1?y", since the second "?" belongs to the query. "/p/?" and "/p/" differ in
// the flag alone: the query text is empty in both.
TEST(SplitHttpConfig, PathAndQuery) {
  struct Case {
    std::string path, want_path, want_query;
    bool has_query;
  } cases[] = {
      {"", "/", "", false},
      {"/", "/", "", false},
      {"abc", "/abc/", "", false},
      {"/a/b", "/a/b/", "", false},
      {"?ed=2048", "/", "ed=2048", true},
      {"/p?x=1?y", "/p/", "x=1?y", true},
      {"/p/?", "/p/", "", true},
  };
  for (const auto& tc : cases) {
    Config c;
    c.set_path(tc.path);
    EXPECT_EQ(GetNormalizedPath(c), tc.want_path) << tc.path;
    auto [q, has] = GetNormalizedQuery(c);
    EXPECT_EQ(q, tc.want_query) << tc.path;
    EXPECT_EQ(has, tc.has_query) << tc.path;
  }
}

// A default key depends on where the value travels: underscores for query and cookie, the
// canonical header form for a header. An explicit key wins, as "Sid" does. Path placement and an
// unknown placement have no key.
TEST(SplitHttpConfig, KeysAndPlacements) {
  struct Case {
    std::string placement, key, want;
  } cases[] = {
      {"", "", ""},
      {"path", "", ""},
      {"query", "", "x_session"},
      {"cookie", "", "x_session"},
      {"header", "", "X-Session"},
      {"header", "Sid", "Sid"},
      {"weird", "", ""},
  };
  for (const auto& tc : cases) {
    Config c;
    c.set_sessionplacement(tc.placement);
    c.set_sessionkey(tc.key);
    EXPECT_EQ(GetNormalizedSessionKey(c), tc.want) << tc.placement;
  }
  Config c;
  c.set_seqplacement("header");
  EXPECT_EQ(GetNormalizedSeqKey(c), "X-Seq");
  // An empty config puts the session id in the path and the payload in the body of a POST.
  EXPECT_EQ(GetNormalizedSessionPlacement(Config{}), "path");
  EXPECT_EQ(GetNormalizedUplinkDataPlacement(Config{}), "body");
  EXPECT_EQ(GetNormalizedUplinkHTTPMethod(Config{}), "POST");
}

// Equal ends stand for one fixed value, so {30, 30} draws 30 each time.
TEST(SplitHttpConfig, Normalisers) {
  Config c;
  EXPECT_EQ(GetNormalizedXPaddingBytes(c), (Range{100, 1000}));
  EXPECT_EQ(GetNormalizedScMaxEachPostBytes(c), (Range{1000000, 1000000}));
  EXPECT_EQ(GetNormalizedScMinPostsIntervalMs(c), (Range{30, 30}));
  EXPECT_EQ(GetNormalizedScStreamUpServerSecs(c), (Range{20, 80}));
  EXPECT_EQ(GetNormalizedScMaxBufferedPosts(c), 30);
  // A negative limit falls back to the default, while a positive one is kept even when it is as
  // small as 100.
  c.set_servermaxheaderbytes(-5);
  EXPECT_EQ(GetNormalizedServerMaxHeaderBytes(c), 8192);
  c.set_servermaxheaderbytes(100);
  EXPECT_EQ(GetNormalizedServerMaxHeaderBytes(c), 100);
  // A present range with `to` 0 counts as unset.
  c.mutable_xpaddingbytes()->set_from(5);
  EXPECT_EQ(GetNormalizedXPaddingBytes(c), (Range{100, 1000}));
  // With `to` set, the `from` stored above counts too, and the range becomes 5 to 7 instead of the
  // default.
  c.mutable_xpaddingbytes()->set_to(7);
  EXPECT_EQ(GetNormalizedXPaddingBytes(c), (Range{5, 7}));
}

// Unlike the padding range, these limits have no default to fall back on: a null config, an absent
// range and an empty one all come out as 0 to 0.
TEST(SplitHttpConfig, XmuxLimits) {
  EXPECT_EQ(GetNormalizedMaxConcurrency(nullptr), Range{});
  XmuxConfig x;
  EXPECT_EQ(GetNormalizedMaxConnections(&x), Range{});
  x.mutable_maxconcurrency();
  EXPECT_EQ(GetNormalizedMaxConcurrency(&x), Range{});
  x.mutable_cmaxreusetimes()->set_from(3);  // `to` 0 is taken as given
  EXPECT_EQ(GetNormalizedCMaxReuseTimes(&x), (Range{3, 0}));
  x.mutable_hmaxrequesttimes()->set_from(1);
  x.mutable_hmaxrequesttimes()->set_to(9);
  EXPECT_EQ(GetNormalizedHMaxRequestTimes(&x), (Range{1, 9}));
  EXPECT_EQ(GetNormalizedHMaxReusableSecs(&x), Range{});
}

// An absent range, or one with `to` 0, takes the default of the payload's placement. Otherwise
// each end is raised to at least 64: 10 to 20 becomes 64 to 64, and 10 to 100 becomes 64 to 100.
TEST(SplitHttpConfig, ChunkSize) {
  struct Case {
    bool set;
    int32_t from, to;
    std::string placement;
    Range want;
  } cases[] = {
      {true, 10, 20, "", {64, 64}},
      {true, 10, 100, "", {64, 100}},
      {true, 100, 200, "", {100, 200}},
      {true, 100, 0, "cookie", {2048, 3072}},
      {false, 0, 0, "cookie", {2048, 3072}},
      {false, 0, 0, "header", {3000, 4000}},
      {false, 0, 0, "body", {1000000, 1000000}},
  };
  for (const auto& tc : cases) {
    Config c;
    c.set_uplinkdataplacement(tc.placement);
    if (tc.set) {
      c.mutable_uplinkchunksize()->set_from(tc.from);
      c.mutable_uplinkchunksize()->set_to(tc.to);
    }
    EXPECT_EQ(GetNormalizedUplinkChunkSize(c), tc.want) << tc.from << " " << tc.to << " " << tc.placement;
  }
}

TEST(SplitHttpConfig, MetaPlacementInPathAndQueryOrder) {
  Config c;
  HttpRequest req;
  req.url = "https://example.com/a/";
  ApplyMetaToRequest(c, req, "sid", "5");
  EXPECT_EQ(req.url, "https://example.com/a/sid/5");

  c.set_sessionplacement("query");
  c.set_seqplacement("query");
  req.url = "https://example.com/a/?b=1";
  // The session id is applied first, yet x_seq comes out before x_session because the query is
  // encoded with its keys in ascending order. The text "0" is a real sequence number and is
  // written.
  ApplyMetaToRequest(c, req, "sid", "0");
  EXPECT_EQ(req.url, "https://example.com/a/?b=1&x_seq=0&x_session=sid");

  // Empty values are not applied.
  req.url = "https://example.com/a/";
  ApplyMetaToRequest(c, req, "sid", "");
  EXPECT_EQ(req.url, "https://example.com/a/?x_session=sid");

  c.set_sessionplacement("cookie");
  c.set_seqplacement("header");
  c.set_seqkey("x-my-seq");
  req = HttpRequest{};
  req.url = "https://example.com/a/";
  ApplyMetaToRequest(c, req, "sid", "7");
  EXPECT_EQ(req.url, "https://example.com/a/");
  EXPECT_EQ(req.headers.Get("Cookie"), "x_session=sid");
  // The session cookie comes first since the session id is applied before the sequence. The
  // configured key "x-my-seq" is sent in canonical form.
  ASSERT_EQ(req.headers.List().size(), 2u);
  EXPECT_EQ(req.headers.List()[1].first, "X-My-Seq");
  EXPECT_EQ(req.headers.List()[1].second, "7");
}

// The segments after the base path are read as session id, then sequence. A missing segment leaves
// its field empty, and neither a query nor a scheme and host changes the result.
TEST(SplitHttpConfig, ExtractMeta) {
  struct Case {
    std::string url, sid, seq;
  } cases[] = {
      {"/a/abc/5", "abc", "5"},          {"/a/abc", "abc", ""}, {"/a/", "", ""}, {"/a/abc/5?x=1", "abc", "5"},
      {"https://h/a/abc/5", "abc", "5"},
  };
  Config c;
  for (const auto& tc : cases) {
    HttpRequest req;
    req.url = tc.url;
    Meta m = ExtractMetaFromRequest(c, req, "/a/");
    EXPECT_EQ(m.session_id, tc.sid) << tc.url;
    EXPECT_EQ(m.seq, tc.seq) << tc.url;
  }
}

// What the client writes the server reads back, for every pair of placements.
TEST(SplitHttpConfig, MetaRoundTrip) {
  const char* placements[] = {"path", "query", "cookie", "header"};
  for (const char* sp : placements) {
    for (const char* qp : placements) {
      Config c;
      // The path setting carries a query of its own, so query placement has to add to an existing
      // query instead of starting one.
      c.set_path("/x?base=1");
      c.set_sessionplacement(sp);
      c.set_seqplacement(qp);
      HttpRequest req;
      req.url = "https://h" + GetNormalizedPath(c) + "?" + GetNormalizedQuery(c).first;
      ApplyMetaToRequest(c, req, "0f8fad5b-d9cb-469f-a165-70867728950e", "42");
      Meta m = ExtractMetaFromRequest(c, req, GetNormalizedPath(c));
      EXPECT_EQ(m.session_id, "0f8fad5b-d9cb-469f-a165-70867728950e") << sp << " " << qp;
      EXPECT_EQ(m.seq, "42") << sp << " " << qp;
    }
  }
}

TEST(SplitHttpConfig, PayloadInHeaders) {
  Config c;
  c.set_uplinkdataplacement("header");
  c.set_uplinkdatakey("x-data");
  auto h = GetRequestHeaderWithPayload(c, "abc");
  // Three bytes make four base64 characters, well below the default header chunk, so a single
  // header with index 0 holds them.
  EXPECT_EQ(h.Get("X-Data-0"), "YWJj");
  EXPECT_FALSE(h.Has("X-Data-1"));
  EXPECT_FALSE(GetRequestHeaderWithPayload(c, "").Has("X-Data-0"));

  // A payload over several chunks joins back in order.
  c.mutable_uplinkchunksize()->set_from(64);
  c.mutable_uplinkchunksize()->set_to(80);
  std::string payload;
  // Steps of 7 run through all 256 byte values, so zero bytes and bytes above 127 are encoded as
  // well.
  for (int i = 0; i < 1000; ++i) payload.push_back(static_cast<char>(i * 7));
  HttpRequest req;
  req.method = "POST";
  req.url = "https://h/";
  FillPacketRequest(c, req, "sid", "3", payload);
  EXPECT_FALSE(req.has_body);
  std::string joined;
  int n = 0;
  for (;; ++n) {
    std::string v = req.headers.Get("X-Data-" + std::to_string(n));
    if (v.empty()) break;
    EXPECT_GE(v.size(), 1u);
    EXPECT_LE(v.size(), 80u);
    joined += v;
  }
  // 1000 bytes make 1334 base64 characters; at 80 a header at most, that takes at least 17
  // headers.
  EXPECT_GE(n, 17);
  auto decoded = DecodeBase64Url(joined);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, payload);
  EXPECT_EQ(req.url, "https://h/sid/3");
  EXPECT_TRUE(req.headers.Has("Referer"));
  EXPECT_FALSE(req.headers.Has("Content-Type"));
}

TEST(SplitHttpConfig, PayloadInCookies) {
  Config c;
  c.set_uplinkdataplacement("cookie");
  c.set_uplinkdatakey("d");
  // 5000 bytes make 6667 characters, more than two default cookie chunks of up to 3072, so the
  // joining of several cookies is tested.
  std::string payload(5000, 'q');
  HttpRequest req;
  req.url = "https://h/";
  FillPacketRequest(c, req, "sid", "0", payload);
  std::string joined;
  for (int i = 0;; ++i) {
    auto v = CookieValue(req.headers, "d_" + std::to_string(i));
    if (!v) break;
    joined += *v;
  }
  EXPECT_EQ(DecodeBase64Url(joined).value_or(""), payload);
}

TEST(SplitHttpConfig, PacketBodyAndStreamContentType) {
  Config c;
  HttpRequest post;
  post.method = "POST";
  post.url = "https://h/p/";
  FillPacketRequest(c, post, "sid", "1", "hello");
  EXPECT_TRUE(post.has_body);
  EXPECT_EQ(post.body, "hello");
  EXPECT_FALSE(post.headers.Has("Content-Type"));

  HttpRequest up;
  up.method = "POST";
  up.url = "https://h/p/";
  // The flag marks the request as an upload, which is what earns it the gRPC content type; the
  // download below has no body and gets none.
  up.has_body = true;
  FillStreamRequest(c, up, "sid", "");
  EXPECT_EQ(up.headers.Get("Content-Type"), "application/grpc");
  EXPECT_EQ(up.url, "https://h/p/sid");

  c.set_nogrpcheader(true);
  FillStreamRequest(c, up, "sid", "");
  EXPECT_FALSE(up.headers.Has("Content-Type"));

  HttpRequest down;
  down.url = "https://h/p/";
  FillStreamRequest(Config{}, down, "sid", "");
  EXPECT_FALSE(down.headers.Has("Content-Type"));
}

TEST(SplitHttpConfig, RequestHeaders) {
  Config c;
  auto h = GetRequestHeader(c);
  EXPECT_FALSE(h.Get("User-Agent").empty());
  EXPECT_EQ(h.Get("Sec-Fetch-Mode"), "cors");

  (*c.mutable_headers())["user-agent"] = "my-agent";
  (*c.mutable_headers())["x-extra"] = "1";
  h = GetRequestHeader(c);
  EXPECT_EQ(h.Get("User-Agent"), "my-agent");
  // A configured User-Agent replaces the whole browser profile, so just the two configured headers
  // remain. A protobuf map has no iteration order of its own, so the order checked below must come
  // from the header builder.
  EXPECT_EQ(h.Size(), 2u);
  EXPECT_EQ(h.List()[0].first, "User-Agent");
  EXPECT_EQ(h.List()[1].first, "X-Extra");
}

TEST(SplitHttpConfig, CrossOriginHeaders) {
  Config c;
  base::http::Headers req, resp;
  WriteResponseHeader(c, resp, "OPTIONS", req);
  EXPECT_EQ(resp.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(resp.Get("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(resp.Get("Access-Control-Allow-Headers"), "*");
  EXPECT_FALSE(resp.Has("Access-Control-Allow-Credentials"));

  req.Set("Origin", "https://o");
  req.Set("Access-Control-Request-Method", "PUT");
  base::http::Headers resp2;
  // Cookie placement needs credentials, and browsers refuse "*" on a credentialed answer, so the
  // request's origin is echoed. The method is GET, so the preflight headers stay out although the
  // request names a method.
  c.set_xpaddingplacement("cookie");
  WriteResponseHeader(c, resp2, "GET", req);
  EXPECT_EQ(resp2.Get("Access-Control-Allow-Origin"), "https://o");
  EXPECT_EQ(resp2.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_FALSE(resp2.Has("Access-Control-Allow-Methods"));
}

TEST(SplitHttpConfig, Base64Url) {
  // The bits of fb ff split into 62, 63 and 60: "-", "_" and "8". The standard alphabet would give
  // "+/8=".
  EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
  EXPECT_EQ(DecodeBase64Url("-_8").value_or(""), "\xfb\xff");
  // Padding is refused, and so are a lone character, which holds 6 bits and no whole byte, and "+"
  // from the standard alphabet.
  EXPECT_FALSE(DecodeBase64Url("YWJj="));
  EXPECT_FALSE(DecodeBase64Url("a"));
  EXPECT_FALSE(DecodeBase64Url("ab+c"));
}

}  // namespace
}  // namespace vorn::internet::splithttp
