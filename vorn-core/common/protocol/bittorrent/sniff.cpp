#include "vorn-core/common/protocol/bittorrent/sniff.h"

#include <chrono>
#include <cstring>

namespace vorn::protocol::bittorrent {
namespace {

// A uTP timestamp holds the low 32 bits of the sender's microsecond clock, which wrap every
// 71.6 minutes; the packet counts as fresh when that clock, read modulo 2^32, is within this
// distance of ours (either way, across the wrap).
constexpr uint32_t kUTPFreshness = 10u * 60u * 1000000u;  // 10 minutes in microseconds

uint64_t SystemNowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

const base::Error& ErrNotBittorrent() {
  static const base::Error* const e = new base::Error(base::Error::New("not bittorrent header"));  // never destroyed
  return *e;
}

base::Result<SniffHeader> SniffBittorrent(std::span<const uint8_t> b) {
  if (b.size() < 20) return base::Fail(sniff::ErrNoClue());
  if (b[0] == 19 && std::memcmp(b.data() + 1, "BitTorrent protocol", 19) == 0) return SniffHeader{};
  return base::Fail(ErrNotBittorrent());
}

base::Result<SniffHeader> SniffUTP(std::span<const uint8_t> b, const std::function<uint64_t()>& now_us) {
  if (b.size() < 20) return base::Fail(sniff::ErrNoClue());
  uint8_t type = b[0] >> 4, version = b[0] & 0x0f;
  if (type > 4 || version != 1) return base::Fail(ErrNotBittorrent());
  size_t pos = 1;
  uint8_t ext = b[pos++];
  if (ext != 0 && ext != 1) return base::Fail(ErrNotBittorrent());
  while (ext != 0) {
    if (ext != 1) return base::Fail(ErrNotBittorrent());
    if (pos + 2 > b.size()) return base::Fail(sniff::ErrNoClue());
    ext = b[pos];
    size_t len = b[pos + 1];
    pos += 2;
    if (pos + len > b.size()) return base::Fail(sniff::ErrNoClue());
    pos += len;
  }
  pos += 2;  // connection id
  if (pos + 4 > b.size()) return base::Fail(sniff::ErrNoClue());
  uint32_t stamp = (uint32_t{b[pos]} << 24) | (uint32_t{b[pos + 1]} << 16) | (uint32_t{b[pos + 2]} << 8) | b[pos + 3];
  auto now = static_cast<uint32_t>(now_us ? now_us() : SystemNowMicros());
  uint32_t ahead = now - stamp, behind = stamp - now;  // modulo 2^32
  if (ahead <= kUTPFreshness || behind <= kUTPFreshness) return SniffHeader{};
  return base::Fail(ErrNotBittorrent());
}

}  // namespace vorn::protocol::bittorrent
