/*
 * Supplies the connection's clock, its RTT estimate and a NewReno window with a pacer. RTT samples
 * feed the smoothed value, and the controller reads it through the pointer from
 * SetRTTStatsProvider to turn its window into a send rate. Sent packets draw on a byte budget that
 * refills at that rate, acknowledgements grow the window and a congestion event halves it. A send
 * has to be reported before a loss that follows it, because the largest number sent marks where
 * recovery ends.
 */
#include "platform/quic/congestion.h"

#include <algorithm>
#include <chrono>

namespace platform::quic {

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();
}  // namespace

Instant MonotonicNow() {
  const auto since = std::chrono::steady_clock::now() - kProcessStart;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() + 3600 * kSecond;
}

// With samples of 100 ms and then 120 ms with a 10 ms ACK delay, the first gives smoothed 100 and
// variance 50. The second is adjusted to 110, giving variance (150 + 10) / 4 = 40 and smoothed
// (700 + 110) / 8 = 101.25 ms.
void RttStats::Update(Duration latest, Duration ack_delay, bool handshake_confirmed) {
  if (latest <= 0) latest = 1;
  latest_ = latest;
  if (!has_sample_) {
    has_sample_ = true;
    min_rtt_ = latest;
    smoothed_ = latest;
    var_ = latest / 2;
    return;
  }
  min_rtt_ = std::min(min_rtt_, latest);
  if (handshake_confirmed) ack_delay = std::min(ack_delay, max_ack_delay_);
  Duration adjusted = latest;
  // The peer's delay is subtracted only when the result stays at or above the minimum RTT; an
  // exaggerated delay would otherwise pull the estimate below what the path can do.
  if (latest >= min_rtt_ + ack_delay) adjusted = latest - ack_delay;
  const Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  var_ = (3 * var_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

void RttStats::Reset() {
  // The peer's ACK delay limit is not a measurement of the path, so it survives the reset.
  const Duration mad = max_ack_delay_;
  *this = RttStats();
  max_ack_delay_ = mad;
}

Duration RttStats::Pto(bool with_ack_delay) const {
  // Before a sample the result is 333 + 4 * 166.5 = 999 ms, or 1024 ms with the default ACK delay.
  const Duration srtt = has_sample_ ? smoothed_ : 333 * kMillisecond;
  const Duration var = has_sample_ ? var_ : srtt / 2;
  Duration pto = srtt + std::max<Duration>(4 * var, kMillisecond);
  if (with_ack_delay) pto += max_ack_delay_;
  return pto;
}

namespace {

class NewReno : public CongestionController {
 public:
  explicit NewReno(ByteCount mds)
      : mds_(mds), cwnd_(std::min<ByteCount>(10 * mds, std::max<ByteCount>(2 * mds, 14720))) {}

  Instant TimeUntilSend(ByteCount) const override {
    // The budget here is the one left after the last send. An empty budget with 1200-byte
    // datagrams at 1,200,000 bytes per second gives an instant 1 ms after that send.
    if (budget_ >= mds_ || last_sent_ == 0) return 0;
    const ByteCount rate = Rate();
    const Duration wait = (mds_ - budget_) * kSecond / std::max<ByteCount>(rate, 1);
    return last_sent_ + std::max<Duration>(wait, kMillisecond / 10);
  }
  bool HasPacingBudget(Instant now) const override { return Budget(now) >= mds_; }
  void OnPacketSent(Instant t, ByteCount, PacketNumber pn, ByteCount bytes, bool) override {
    largest_sent_ = std::max(largest_sent_, pn);
    budget_ = std::max<ByteCount>(Budget(t) - bytes, 0);
    last_sent_ = t;
  }
  bool CanSend(ByteCount in_flight) const override { return in_flight < cwnd_; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount, Instant) override {
    if (pn <= recovery_end_) return;  // sent before recovery began
    if (cwnd_ < ssthresh_) {
      cwnd_ += acked;
    } else {
      acc_ += acked;
      if (acc_ >= cwnd_) {
        acc_ -= cwnd_;
        cwnd_ += mds_;
      }
    }
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) override {
    if (pn <= recovery_end_) return;
    // Losses among packets sent up to now belong to this event, so one burst of losses halves the
    // window once.
    recovery_end_ = largest_sent_;
    cwnd_ = std::max<ByteCount>(cwnd_ / 2, 2 * mds_);
    ssthresh_ = cwnd_;
    acc_ = 0;
  }
  void OnRetransmissionTimeout(bool) override {}
  // The window never holds less than two datagrams of the size now sent (RFC 9002
  // section 7.2): after path MTU discovery one datagram can be larger than the whole
  // initial window.
  void SetMaxDatagramSize(ByteCount s) override {
    mds_ = s;
    cwnd_ = std::max(cwnd_, 2 * mds_);
  }
  bool InSlowStart() const override { return cwnd_ < ssthresh_; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override { return cwnd_; }
  void SetRTTStatsProvider(const RttStats* s) override { rtt_ = s; }
  void OnCongestionEventEx(ByteCount, Instant, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

 private:
  ByteCount Rate() const {
    const Duration srtt = rtt_ && rtt_->HasSample() ? std::max<Duration>(rtt_->SmoothedRtt(), kMillisecond) : 0;
    if (srtt == 0) return kMaxByteCount / kSecond;
    // 1.25 windows per round trip.
    const long double r = static_cast<long double>(cwnd_) * 1.25L * kSecond / srtt;
    return static_cast<ByteCount>(std::min<long double>(r, 1e15L));
  }
  // Four milliseconds' worth of the rate, but at least ten datagrams, bounds what an idle period
  // can save up.
  ByteCount MaxBurst() const { return std::max<ByteCount>(10 * mds_, Rate() / 250); }
  ByteCount Budget(Instant now) const {
    if (last_sent_ == 0) return MaxBurst();
    const long double b = budget_ + static_cast<long double>(Rate()) * (now - last_sent_) / kSecond;
    return static_cast<ByteCount>(std::min<long double>(b, MaxBurst()));
  }

  ByteCount mds_;
  ByteCount cwnd_;
  ByteCount ssthresh_ = kMaxByteCount;
  ByteCount acc_ = 0;
  PacketNumber recovery_end_ = -1;
  PacketNumber largest_sent_ = -1;
  const RttStats* rtt_ = nullptr;
  ByteCount budget_ = 0;
  Instant last_sent_ = 0;
};

}  // namespace

std::unique_ptr<CongestionController> NewRenoController(ByteCount max_datagram_size) {
  return std::make_unique<NewReno>(max_datagram_size);
}

}  // namespace platform::quic
