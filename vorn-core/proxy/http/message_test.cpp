/*
 * Table-driven tests check the HTTP/1.x head parser, the body framing rules, the streaming body
 * copy, and the proxy's credential and header template helpers. Head parsing cases pass a whole
 * head as one string, while the copy and size limit tests run coroutines on a test loop, with an
 * in-memory source that delivers bytes in chosen pieces. Expected failures are given as a fragment
 * of the error text or as a cleared ok flag next to the input.
 */
#include "vorn-core/proxy/http/message.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/proxy/http/client.h"
#include "vorn-core/proxy/http/http.h"
#include "vorn-core/proxy/http/server.h"

namespace vorn::http {
namespace {

TEST(HttpMessage, RequestHeads) {
  struct Case {
    std::string head;
    std::string err;  // a part of the error; empty: parses
    std::string host, urlHost, scheme, pathQuery, path;
    // Accepted cases that leave this out expect no body, as for the GET and CONNECT heads here.
    Framing::Kind body = Framing::Kind::kNone;
  };
  const Case cases[] = {
      {"GET http://192.0.2.7/x?q=1 HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", "", "192.0.2.7", "192.0.2.7", "http", "/x?q=1",
       "/x"},
      {"GET HTTPS://a.test HTTP/1.1\r\n\r\n", "", "", "a.test", "https", "/", "/"},
      {"GET http://u:p@a.test:8080?x HTTP/1.0\r\n\r\n", "", "", "a.test:8080", "http", "/?x", "/"},
      {"GET /x HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", "", "192.0.2.7", "", "", "/x", "/x"},
      {"CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\n\r\n", "", "192.0.2.7:443", "192.0.2.7:443", "", "",
       ""},
      {"POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "", "", "", "", "/u", "/u", Framing::Kind::kLength},
      {"POST /u HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", "", "", "", "", "/u", "/u", Framing::Kind::kChunked},
      {"POST /u HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", "", "", "", "", "/u", "/u",
       Framing::Kind::kLength},
      // Refused: each lets two hops disagree on where the body ends.
      {"POST /u HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "both Content-Length"},
      {"POST /u HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "unsupported transfer encoding"},
      {"POST /u HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "conflicting Content-Length"},
      {"POST /u HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
      {"POST /u HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", "bad Content-Length"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host"},
      {"GET /x HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", "folded"},
      {"GET /x HTTP/1.1\r\nBad Name: a\r\n\r\n", "malformed HTTP header"},
      {"GET /x HTTP/2\r\n\r\n", "malformed HTTP request"},
      {"GET\r\n\r\n", "malformed HTTP request"},
      {"GET ftp:/x HTTP/1.1\r\n\r\n", "malformed request URL"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestHead(c.head);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.head;
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
      // A refused head holds no value, so the field checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r) << c.head << ": " << r.error().Text();
    EXPECT_EQ(r->host, c.host) << c.head;
    EXPECT_EQ(r->urlHost, c.urlHost) << c.head;
    EXPECT_EQ(r->scheme, c.scheme) << c.head;
    EXPECT_EQ(r->pathQuery, c.pathQuery) << c.head;
    EXPECT_EQ(r->path, c.path) << c.head;
    EXPECT_EQ(r->body.kind, c.body) << c.head;
  }
}

TEST(HttpMessage, ResponseFraming) {
  struct Case {
    std::string head;
    std::string method;
    Framing::Kind body;
  };
  // The request method is part of the input because the same head can frame differently:
  // Content-Length: 3 announces a body for GET but none for HEAD. Statuses 204 and 304 have no
  // body even without a length, while a 200 without any framing header runs until the connection
  // closes.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "GET", Framing::Kind::kLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "HEAD", Framing::Kind::kNone},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", Framing::Kind::kChunked},
      {"HTTP/1.1 200 OK\r\n\r\n", "GET", Framing::Kind::kUntilClose},
      {"HTTP/1.1 204 No Content\r\n\r\n", "GET", Framing::Kind::kNone},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", "GET", Framing::Kind::kNone},
      {"HTTP/1.1 200 Connection established\r\n\r\n", "CONNECT", Framing::Kind::kNone},
  };
  for (const auto& c : cases) {
    auto r = ParseResponseHead(c.head, c.method);
    ASSERT_TRUE(r) << c.head;
    EXPECT_EQ(r->body.kind, c.body) << c.head << c.method;
  }
  // A status code has exactly three digits, so 2000 is refused rather than cut to 200.
  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 2000 OK\r\n\r\n", "GET"));
  EXPECT_FALSE(ParseResponseHead("SSH-2.0 x\r\n\r\n", "GET"));
}

// Gives at most one piece per read and then end of stream, so a test decides where a line or chunk
// is split between reads.
class stringSource final : public Source {
 public:
  explicit stringSource(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  boost::asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> b) override {
    if (next_ == parts_.size()) co_return base::Fail(base::Eof());
    std::string& p = parts_[next_];
    // A piece longer than the buffer is handed out over several reads: with room for 3 bytes,
    // "hello" gives "hel" and keeps "lo" at the front. The index moves on only when the piece is
    // used up.
    const size_t n = std::min(p.size(), b.size());
    std::copy_n(p.data(), n, reinterpret_cast<char*>(b.data()));
    p.erase(0, n);
    if (p.empty()) ++next_;
    co_return n;
  }

 private:
  std::vector<std::string> parts_;
  size_t next_ = 0;
};

// Collects what is written and never fails, so a copy that fails against it was stopped by its
// input.
class stringSink final : public Sink {
 public:
  boost::asio::awaitable<base::Result<void>> WriteAll(std::span<const uint8_t> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return base::Ok();
  }
  std::string out;
};

// Everything the stream still gives, held or not yet read.
boost::asio::awaitable<std::string> Rest(Stream& in) {
  std::string out;
  uint8_t b[64];
  for (;;) {
    auto n = co_await in.Read(b);
    // Any read error ends the loop, end of stream included, and what was gathered so far is the
    // result.
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(b), *n);
  }
}

TEST(HttpMessage, BodiesAreCopiedByTheirFraming) {
  base::testkit::Loop loop;
  struct Case {
    std::vector<std::string> in;  // arriving in these pieces
    Framing framing;
    std::string out;   // what is copied
    std::string rest;  // what stays for the next message
    bool ok = true;
  };
  // In the chunked case the first read ends inside the data of "wiki". The copy is written in a
  // plain form: the extension ";x=1" and the trailer are dropped, and "NEXT" stays in the stream.
  // In the failing cases bytes may already have been passed on when the fault shows: a body of
  // length 5 that ends early still delivers "abc", and a chunk with "X" where its line end belongs
  // is copied up to its data.
  const Case cases[] = {
      {{"hel", "lo", "NEXT"}, {Framing::Kind::kLength, 5}, "hello", "NEXT"},
      {{"4\r\nwi", "ki\r\n5;x=1\r\npedia\r\n0\r\nTrailer: t\r\n\r\nNEXT"},
       {Framing::Kind::kChunked, 0},
       "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n",
       "NEXT"},
      {{"all of ", "it"}, {Framing::Kind::kUntilClose, 0}, "all of it", ""},
      {{"abc"}, {Framing::Kind::kLength, 5}, "abc", "", false},
      {{"zz\r\n"}, {Framing::Kind::kChunked, 0}, "", "", false},
      {{"3\r\nabcX\r\n"}, {Framing::Kind::kChunked, 0}, "3\r\nabc", "", false},
  };
  for (const auto& c : cases) {
    Stream in(std::make_shared<stringSource>(c.in));
    stringSink out;
    auto r = base::testkit::RunCo(loop, CopyBody(in, c.framing, out));
    // The outer result comes from running the coroutine on the loop, the inner one from CopyBody
    // itself.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.ok) << c.out;
    EXPECT_EQ(out.out, c.out);
    if (c.ok) {
      auto rest = base::testkit::RunCo(loop, Rest(in));
      ASSERT_TRUE(rest);
      EXPECT_EQ(*rest, c.rest);
    }
  }
}

TEST(HttpMessage, HeadSizeLimit) {
  base::testkit::Loop loop;
  // The header value alone is kMaxHeadBytes long, so the head passes the limit whatever the other
  // pieces add.
  Stream in(std::make_shared<stringSource>(
      std::vector<std::string>{"GET / HTTP/1.1\r\nX: ", std::string(kMaxHeadBytes, 'a'), "\r\n\r\n"}));
  auto r = base::testkit::RunCo(loop, ReadRequest(in));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Text().find("header too long"), std::string::npos);
}

TEST(HttpProxy, BasicCredentials) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  // The split is at the first colon, so a password may contain colons and may be empty, but a user
  // name can't hold one. The scheme must match in case and be followed by a single space.
  const Case cases[] = {
      {"Basic Ym9iOmJ1aWxkZXI=", true, "bob", "builder"},
      {"Basic Ym9iOg==", true, "bob", ""},
      {"Basic Ym9iOmI6Yw==", true, "bob", "b:c"},
      {"basic Ym9iOmJ1aWxkZXI=", false},
      {"Basic  Ym9iOmJ1aWxkZXI=", false},
      {"Basic Ym9i", false},  // no colon
      {"Basic !!!", false},
      {"", false},
  };
  proxy::http::ServerConfig config;
  (*config.mutable_accounts())["bob"] = "builder";
  for (const auto& c : cases) {
    auto r = parseBasicAuth(c.header);
    ASSERT_EQ(r.has_value(), c.ok) << c.header;
    if (!r) continue;
    EXPECT_EQ(r->first, c.user);
    EXPECT_EQ(r->second, c.password);
  }
  EXPECT_TRUE(HasAccount(config, "bob", "builder"));
  // The match is exact: a password one character short or long, an empty one, and a user name in
  // other case are all refused.
  for (const auto& [u, p] : std::vector<std::pair<std::string, std::string>>{
           {"bob", "builde"}, {"bob", "builderr"}, {"bob", ""}, {"eve", "builder"}, {"Bob", "builder"}}) {
    EXPECT_FALSE(HasAccount(config, u, p)) << u << ":" << p;
  }
  // An empty account table matches nobody. The server skips the credential check altogether when
  // no accounts are configured, so the two behaviours must not be confused.
  EXPECT_FALSE(HasAccount(proxy::http::ServerConfig(), "bob", "builder"));
  // The sizes pin the fixed answers, so an edit that adds or loses a byte, such as one of the line
  // ends, fails here.
  EXPECT_EQ(kResponse407.size(), 87u);
  EXPECT_EQ(kResponse200.size(), 39u);
}

TEST(HttpProxy, HeaderTemplates) {
  const net::Destination source{net::ParseAddress("10.0.0.2"), net::Port(5000), net::Network::TCP};
  const net::Destination target{net::ParseAddress("192.0.2.7"), net::Port(443), net::Network::TCP};
  struct Case {
    std::string in, out;
    bool ok = true;
  };
  // A whole destination prints as network, address and port with the network in lower case, while
  // the Network field alone prints "TCP". Text without braces passes unchanged; an unknown field
  // or an unclosed brace is an error rather than literal text.
  const Case cases[] = {
      {"{{.Target.Address}}:{{.Target.Port}}", "192.0.2.7:443"},
      {"{{ .Target }}", "tcp:192.0.2.7:443"},
      {"from {{.Source.Address}} over {{.Source.Network}}", "from 10.0.0.2 over TCP"},
      {"plain value", "plain value"},
      {"{{.Target.Host}}", "", false},
      {"{{.Other}}", "", false},
      {"{{.Target", "", false},
  };
  for (const auto& c : cases) {
    auto r = ExpandHeaderTemplate(c.in, source, target);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
}  // namespace vorn::http
