/*
 * Checks the HTTP sniffer from both sides: the domain or error it returns, and the attributes it
 * leaves in a Content record. The table runs with a plain background context and looks at results
 * alone; the second test attaches a record, once empty and once already filled, to show when
 * capturing takes place.
 */
#include "vorn-core/common/protocol/http/sniff.h"

#include <gtest/gtest.h>

#include "vorn-core/common/session/session.h"

namespace vorn::protocol::http {
namespace {

// The span does not own the text, so the string must outlive the call that reads it.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SniffHTTP, Table) {
  struct Case {
    std::string input;
    std::string domain;  // empty: an error is wanted
    std::string error;   // "noclue", or a text the error contains
  };
  // Together the cases separate three endings: a host, "no clue" for input that is too short or
  // has no Host field, and a firm error for an unknown method or a malformed Host. The repeated
  // Host case fixes that the last one wins.
  const Case cases[] = {
      {"get / HTTP/1.1\r\nHost: MixedCase.Example:8080\r\n\r\n", "mixedcase.example", ""},
      {"POST /x HTTP/1.1\r\nhost: [2001:db8::1]:80\r\n\r\n", "[2001:db8::1]", ""},
      {"GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n\r\n", "", "too many colons in address"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nAccept: */*\r\n\r\n", "", "noclue"},
      {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", "b.example", ""},
      {"GET / HTTP/1.1\r\n\r\nHost: late.example\r\n", "late.example", ""},  // "\r" is no empty line
      {"PATCH / HTTP/1.1\r\nHost: a\r\n\r\n", "", "not an HTTP method"},
      {"GE", "", "noclue"},
      {"xy", "", "noclue"},  // shorter than the first method: no clue, even if it can never be one
      {"SSH-2.0-OpenSSH_9.2\r\n", "", "not an HTTP method"},
      {"\x16\x03\x01\x02", "", "noclue"},  // shorter than "delete"
  };
  for (const auto& c : cases) {
    auto r = SniffHTTP(Bytes(c.input), base::Context::Background());
    // An empty domain selects the error branch, so a case that expects success must name its
    // domain.
    if (c.domain.empty()) {
      ASSERT_FALSE(r.has_value()) << c.input;
      if (c.error == "noclue") {
        // "No clue" is tested by its kind and not by its text, since callers tell it apart from a
        // refusal.
        EXPECT_TRUE(sniff::IsNoClue(r.error())) << c.input << ": " << r.error().Text();
      } else {
        EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.input << ": " << r.error().Text();
      }
    } else {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().Text();
      EXPECT_EQ(r->Domain(), c.domain);
      EXPECT_EQ(r->Protocol(), "http1");
    }
  }
}

// The recorded host keeps its capitals and port and loses only the outer blanks, unlike the domain
// the sniffer returns. The method likewise stays "get" as sent.
TEST(SniffHTTP, Attributes) {
  auto content = std::make_shared<session::Content>();
  auto ctx = session::ContextWithContent(base::Context::Background(), content);
  auto r = SniffHTTP(Bytes("get / HTTP/1.1\r\nHost:  MixedCase.Example:8080 \r\nX-Mixed: V\r\n\r\n"), ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(content->Attribute("host"), "MixedCase.Example:8080");
  EXPECT_EQ(content->Attribute("x-mixed"), "V");
  EXPECT_EQ(content->Attribute(":method"), "get");
  EXPECT_EQ(content->Attribute(":path"), "/");

  // A map an inbound has filled already is left alone.
  auto filled = std::make_shared<session::Content>();
  // One entry is enough to turn capturing off for the whole request.
  filled->SetAttribute("k", "v");
  auto ctx2 = session::ContextWithContent(base::Context::Background(), filled);
  ASSERT_TRUE(SniffHTTP(Bytes("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), ctx2).has_value());
  // Still one entry: neither the Host field nor ":method" and ":path" was added.
  EXPECT_EQ(filled->Attributes->size(), 1u);
}

}  // namespace
}  // namespace vorn::protocol::http
