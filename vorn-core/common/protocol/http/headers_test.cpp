/*
 * Checks the HTTP header helpers: which Host values become destinations, how a forwarded-for list
 * is cut, and which headers survive the removal of hop-by-hop ones.
 */
#include "vorn-core/common/protocol/http/headers.h"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

TEST(ParseHost, Table) {
  struct Case {
    const char* in;
    bool ok;
    // Compared only when ok is true; the text starts with the network, which ParseHost sets to
    // TCP.
    const char* want;
  };
  // The cases pass 80 as the default port, so ":80" in a result shows that the input had no port
  // or an empty one.
  const Case cases[] = {
      {"example.com", true, "tcp:example.com:80"},
      {"example.com:8080", true, "tcp:example.com:8080"},
      {"1.2.3.4:443", true, "tcp:1.2.3.4:443"},
      {"[2001:db8::1]:8443", true, "tcp:[2001:db8::1]:8443"},
      {"[2001:db8::1]", true, "tcp:[2001:db8::1]:80"},
      {"example.com:", true, "tcp:example.com:80"},
      {"example.com:http", false, ""},
      {"a:b:c", false, ""},
      {"example.com:70000", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseHost(c.in, net::Port(80));
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(d->String(), c.want);
    }
  }
}

// A bare IPv6 piece is accepted and prints with brackets.
TEST(XForwardedFor, PiecesAsTheyStand) {
  base::http::Headers h;
  EXPECT_TRUE(ParseXForwardedFor(h).empty());
  h.Set("X-Forwarded-For", "198.51.100.1,2001:db8::2, 10.0.0.1");
  auto a = ParseXForwardedFor(h);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].String(), "198.51.100.1");
  EXPECT_EQ(a[1].String(), "[2001:db8::2]");
  EXPECT_EQ(a[2].String(), "10.0.0.1");  // the blank is trimmed by ParseAddress
}

TEST(HopByHop, RemovedWithTheNamedOnes) {
  base::http::Headers h;
  for (const char* n :
       {"Proxy-Connection", "Proxy-Authorization", "TE", "Upgrade", "Host", "X-Keep", "X-Drop", "Keep-Alive"}) {
    h.Add(n, "v");
  }
  // Keep-Alive is not in the fixed list and goes only because it is named here. The blanks around
  // the comma make the removal depend on trimming each name.
  h.Add("Connection", "X-Drop , Keep-Alive");
  RemoveHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& [k, v] : h.List()) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"Host", "X-Keep"}));
}

}  // namespace
}  // namespace vorn::http
