// CUBIC congestion control over a byte-counted window.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace platform::netstack {

class Cubic {
 public:
  static constexpr double kBeta = 0.7;
  static constexpr double kC = 0.4;

  Cubic(uint32_t mss, uint32_t initial_segments = 10);

  uint64_t cwnd() const { return cwnd_; }
  uint64_t ssthresh() const { return ssthresh_; }
  bool InSlowStart() const { return cwnd_ < ssthresh_; }

  // New data acknowledged outside recovery. `rtt` is the smoothed round-trip time;
  // `cwnd_limited` tells whether the sender was using the window (no growth otherwise).
  void OnAck(uint64_t acked, base::MonoTime now, base::Duration rtt, bool cwnd_limited);
  // A loss detected by duplicate acknowledgments or SACK: multiplicative decrease.
  void OnLoss(base::MonoTime now);
  // A retransmission time-out: the decrease, then a window of one segment.
  void OnTimeout(base::MonoTime now);
  void SetMss(uint32_t mss);

 private:
  double Segments() const { return static_cast<double>(cwnd_) / mss_; }
  void Reduce();

  uint32_t mss_;
  uint64_t cwnd_;
  uint64_t ssthresh_;
  double w_max_ = 0;       // segments
  double w_last_max_ = 0;  // segments, for fast convergence
  double k_ = 0;           // seconds
  double w_est_ = 0;       // Reno-friendly estimate, segments
  double cwnd_at_epoch_ = 0;
  base::MonoTime epoch_start_{};
  bool epoch_valid_ = false;
};

}  // namespace platform::netstack
