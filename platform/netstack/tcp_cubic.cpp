#include "platform/netstack/tcp_cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::netstack {

Cubic::Cubic(uint32_t mss, uint32_t initial_segments)
    : mss_(mss),
      cwnd_(static_cast<uint64_t>(mss) * initial_segments),
      ssthresh_(std::numeric_limits<uint64_t>::max()) {}

void Cubic::SetMss(uint32_t mss) {
  if (mss == 0 || mss == mss_) return;
  cwnd_ = cwnd_ / mss_ * mss;
  mss_ = mss;
}

void Cubic::OnAck(uint64_t acked, base::MonoTime now, base::Duration rtt, bool cwnd_limited) {
  if (!cwnd_limited) return;
  if (InSlowStart()) {
    // Appropriate byte counting with a limit of two segments per acknowledgment.
    cwnd_ += std::min<uint64_t>(acked, 2ull * mss_);
    return;
  }
  if (!epoch_valid_) {
    epoch_valid_ = true;
    epoch_start_ = now;
    cwnd_at_epoch_ = Segments();
    if (w_max_ < cwnd_at_epoch_) {
      // No loss seen yet or the window already passed the old maximum: grow from here.
      w_max_ = cwnd_at_epoch_;
      k_ = 0;
    } else {
      k_ = std::cbrt((w_max_ - cwnd_at_epoch_) / kC);
    }
    w_est_ = cwnd_at_epoch_;
  }
  const double seg = Segments();
  const double t = base::Seconds(now - epoch_start_) + base::Seconds(rtt);
  const double target_raw = kC * std::pow(t - k_, 3.0) + w_max_;
  // The window grows by at most half of itself per round trip.
  const double target = std::clamp(target_raw, seg, seg * 1.5);
  // Reno-friendly region.
  const double alpha = 3.0 * (1.0 - kBeta) / (1.0 + kBeta);
  const double acked_seg = static_cast<double>(acked) / mss_;
  w_est_ += alpha * acked_seg / seg;
  double next = seg;
  if (w_est_ > target) {
    next = seg + (w_est_ - seg) * acked_seg / seg;
    next = std::min(next, w_est_);
  } else {
    next = seg + (target - seg) * acked_seg / seg;
  }
  const uint64_t bytes = static_cast<uint64_t>(next * mss_);
  if (bytes > cwnd_) cwnd_ = bytes;
}

void Cubic::Reduce() {
  const double seg = Segments();
  // Fast convergence: give up some room when the window stopped short of its old maximum.
  if (seg < w_last_max_) {
    w_max_ = seg * (1.0 + kBeta) / 2.0;
  } else {
    w_max_ = seg;
  }
  w_last_max_ = seg;
  ssthresh_ = std::max<uint64_t>(static_cast<uint64_t>(seg * kBeta * mss_), 2ull * mss_);
  epoch_valid_ = false;
}

void Cubic::OnLoss(base::MonoTime) {
  Reduce();
  cwnd_ = ssthresh_;
}

void Cubic::OnTimeout(base::MonoTime) {
  Reduce();
  cwnd_ = mss_;
}

}  // namespace platform::netstack
