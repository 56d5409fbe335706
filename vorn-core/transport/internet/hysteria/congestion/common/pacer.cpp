/*
 * Meters sending with a byte budget that is computed on demand instead of by a timer. SentPacket
 * stores what is left and when, Budget adds what has accrued since then, and TimeUntilSend turns a
 * shortfall into an instant. The bandwidth is fetched anew for each calculation, so rate changes
 * apply to the whole time since the last send.
 */
#include "vorn-core/transport/internet/hysteria/congestion/common/pacer.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace vorn::congestion::common {

namespace {
using i128 = __int128;
constexpr i128 kNs = 1000000000;
}  // namespace

Pacer::Pacer(BandwidthFunc get_bandwidth) : get_bandwidth_(std::move(get_bandwidth)) {}

ByteCount Pacer::Bandwidth() const {
  const ByteCount bw = get_bandwidth_();
  return bw < kMinPacingBandwidth ? kMinPacingBandwidth : bw;
}

ByteCount Pacer::maxBurstSize() const {
  // At 1000000 bytes per second 4 ms is 4000 bytes, so the floor of 12800 for 1280-byte datagrams
  // wins.
  const i128 burst = static_cast<i128>(Bandwidth()) * 4000000 / kNs;
  const ByteCount floor = 10 * max_datagram_size_;
  return burst > floor ? static_cast<ByteCount>(burst) : floor;
}

ByteCount Pacer::Budget(Instant now) const {
  if (last_sent_time_ == 0) return maxBurstSize();
  i128 b = static_cast<i128>(budget_at_last_sent_) +
           static_cast<i128>(Bandwidth()) * static_cast<i128>(now - last_sent_time_) / kNs;
  // A long idle time at a high rate can exceed 64 bits; the replacement value lets the burst limit
  // below decide.
  if (b > INT64_MAX || b < INT64_MIN) b = platform::quic::kMaxByteCount;
  const ByteCount burst = maxBurstSize();
  return b < burst ? static_cast<ByteCount>(b) : burst;
}

void Pacer::SentPacket(Instant sent_time, ByteCount bytes) {
  const ByteCount budget = Budget(sent_time);
  // An oversized send empties the budget but leaves no debt.
  budget_at_last_sent_ = bytes > budget ? 0 : budget - bytes;
  last_sent_time_ = sent_time;
}

Instant Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const auto need = static_cast<unsigned __int128>(max_datagram_size_ - budget_at_last_sent_) * 1000000000u;
  const auto bw = static_cast<unsigned __int128>(Bandwidth());
  // Rounding up keeps the budget from being a byte short at the returned instant: 780 missing
  // bytes at 1000000 per second take 780000 ns.
  const auto delay = static_cast<int64_t>((need + bw - 1) / bw);
  return last_sent_time_ + (delay > kMinPacingStep ? delay : kMinPacingStep);
}

bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  const std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

void DebugLine(const char* who, const std::string& message) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &tm);
  std::printf("[%s] [%s] %s\n", who, when, message.c_str());
  std::fflush(stdout);
}

}  // namespace vorn::congestion::common
