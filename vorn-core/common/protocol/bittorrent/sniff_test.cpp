/*
 * Checks both BitTorrent sniffers on byte vectors built by hand. The handshake test cuts or alters
 * one valid prefix, while the uTP table feeds headers made by Syn together with a fixed clock, so
 * freshness does not depend on when the test runs. Both keep two failures apart: too few bytes to
 * decide, and bytes that cannot match.
 */
#include "vorn-core/common/protocol/bittorrent/sniff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vorn::protocol::bittorrent {
namespace {

TEST(SniffBittorrent, Handshake) {
  std::vector<uint8_t> hs = {19};
  const char* proto = "BitTorrent protocol";
  hs.insert(hs.end(), proto, proto + 19);
  EXPECT_TRUE(SniffBittorrent(hs).has_value());
  // At 19 bytes the length check answers before the content is looked at; the altered copy below
  // keeps all 20, so it gets a definite refusal.
  std::vector<uint8_t> short_hs(hs.begin(), hs.end() - 1);
  EXPECT_TRUE(sniff::IsNoClue(SniffBittorrent(short_hs).error()));
  auto wrong = hs;
  wrong[0] = 20;
  EXPECT_TRUE(SniffBittorrent(wrong).error().SameAs(ErrNotBittorrent()));
}

// A uTP SYN header: type 4, version 1, no extension, connection id, timestamp (big-endian).
std::vector<uint8_t> Syn(uint32_t stamp, std::vector<uint8_t> ext_chain = {}) {
  std::vector<uint8_t> p = {0x41, static_cast<uint8_t>(ext_chain.empty() ? 0 : 1)};
  p.insert(p.end(), ext_chain.begin(), ext_chain.end());
  p.insert(p.end(), {0x12, 0x34});
  p.insert(p.end(), {static_cast<uint8_t>(stamp >> 24), static_cast<uint8_t>(stamp >> 16),
                     static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp)});
  p.insert(p.end(), 12, 0);  // timestamp difference, window, seq, ack
  return p;
}

TEST(SniffUTP, Table) {
  const uint64_t now = 1'800'000'000'123'456ULL;  // microseconds since the epoch
  auto clock = [&] { return now; };
  auto low = static_cast<uint32_t>(now);
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    int want;  // 1 result, 0 no clue, -1 not bittorrent
  };
  auto bad_type = Syn(low);
  bad_type[0] = 0x51;
  auto bad_version = Syn(low);
  bad_version[0] = 0x42;
  auto bad_ext = Syn(low);
  bad_ext[1] = 2;
  // Ages are modulo 2^32: an hour back is 3,600,000,000 one way and 694,967,296 the other, both
  // above the 600,000,000 limit.
  const Case cases[] = {
      {"fresh SYN", Syn(low), 1},
      {"a second old", Syn(low - 1'000'000), 1},
      {"across the wrap", Syn(static_cast<uint32_t>(low + 0xffffffffu - 5)), 1},
      {"an hour away", Syn(low - 3'600'000'000u), -1},
      {"extension chain", Syn(low, {0, 4, 1, 2, 3, 4}), 1},
      {"type 5", bad_type, -1},
      {"version 2", bad_version, -1},
      {"extension 2", bad_ext, -1},
      {"19 bytes", std::vector<uint8_t>(19, 0x41), 0},
  };
  for (const auto& c : cases) {
    auto r = SniffUTP(c.input, clock);
    if (c.want == 1) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(sniff::IsNoClue(r.error()), c.want == 0) << c.name;
    }
  }
  // A chain that runs out of bytes tells nothing yet.
  std::vector<uint8_t> chain = {0x41, 1, 1, 200};
  // 24 bytes pass the 20-byte minimum, so the failure comes from the extension: its data would end
  // at 4 + 200.
  chain.resize(24, 0);
  EXPECT_TRUE(sniff::IsNoClue(SniffUTP(chain, clock).error()));
}

}  // namespace
}  // namespace vorn::protocol::bittorrent
