#include "vorn-core/common/protocol/tls/sniff.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::protocol::tls {
namespace {

// A ClientHello record with the given server-name extension data appended after a padding
// extension.
std::vector<uint8_t> Hello(const std::vector<std::vector<uint8_t>>& names, bool with_sni = true) {
  std::vector<uint8_t> ext;
  auto put16 = [](std::vector<uint8_t>& v, size_t n) {
    v.push_back(static_cast<uint8_t>(n >> 8));
    v.push_back(static_cast<uint8_t>(n));
  };
  // an unrelated extension first (supported_versions)
  put16(ext, 43);
  put16(ext, 3);
  ext.insert(ext.end(), {2, 3, 4});
  if (with_sni) {
    std::vector<uint8_t> list;
    for (const auto& n : names) {
      list.push_back(0);
      put16(list, n.size());
      list.insert(list.end(), n.begin(), n.end());
    }
    put16(ext, 0);
    put16(ext, list.size() + 2);
    put16(ext, list.size());
    ext.insert(ext.end(), list.begin(), list.end());
  }
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 0xab);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0xcd);  // session id
  put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {1, 0});
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> msg = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0x16, 3, 0x7f};  // the third byte is not checked
  put16(rec, msg.size());
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

std::vector<uint8_t> Name(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SniffTLS, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string domain;
    const base::Error* error;
  };
  auto good = Hello({Name("www.example.com")});
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  auto bad_version = good;
  bad_version[1] = 2;
  const Case cases[] = {
      {"server name", good, "www.example.com", nullptr},
      {"trailing dot", Hello({Name("example.com.")}), "", &ErrNotClientHello()},
      {"blank", Hello({Name("exa mple.com")}), "", &sniff::ErrProtoNeedMoreData()},
      {"no server name", Hello({}, false), "", &ErrNotTLS()},
      {"truncated record", truncated, "", &sniff::ErrNoClue()},
      {"four bytes", {0x16, 3, 1, 0}, "", &sniff::ErrNoClue()},
      {"not handshake", {0x17, 3, 3, 0, 1, 0}, "", &ErrNotTLS()},
      {"major version", bad_version, "", &ErrNotTLS()},
  };
  for (const auto& c : cases) {
    auto r = SniffTLS(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->Domain(), c.domain) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().SameAs(*c.error)) << c.name << ": " << r.error().Text();
    }
  }
}

TEST(SniffTLS, EveryPrefixIsSafe) {
  // Any cut of a valid hello answers without reading past the end (the sanitizers check).
  auto good = Hello({Name("a.example"), Name("b.example")});
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = SniffTLS(std::span<const uint8_t>(good.data(), n));
    EXPECT_FALSE(r.has_value()) << n;
  }
  auto whole = SniffTLS(good);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Domain(), "a.example");
}

}  // namespace
}  // namespace vorn::protocol::tls
