// Packetization-layer path MTU discovery (RFC 8899) for one connection: the size of the
// datagrams it sends starts at a base every path carries and rises as probes of larger
// sizes (PING and PADDING, one at a time) are acknowledged. A lost probe only narrows the
// search: it says nothing about congestion. When packets of the discovered size keep being
// lost while none of that size gets through, the path is taken to have shrunk (a black
// hole): the size falls back to the base and a new search starts a while later.
#pragma once

#include <cstddef>

#include "platform/quic/congestion.h"

namespace platform::quic {

class PathMtu {
 public:
  explicit PathMtu(size_t base) : base_(base), current_(base) {}

  // Starts a search up to `ceiling` (no search when it is not above the base).
  void Start(size_t ceiling, Instant now);
  // No more probes: the size stays where it is.
  void Stop() { ceiling_ = 0; }
  // A new path: back to the base, and a new search.
  void Restart(Instant now);

  size_t Base() const { return base_; }
  // The largest datagram to send now.
  size_t Current() const { return current_; }
  bool Searching() const { return ceiling_ > current_ && failed_ > current_ + kDone; }
  // The size of the probe to send now; 0 when none is due.
  size_t ProbeDue(Instant now) const;
  void OnProbeSent(size_t size);
  // A probe of `size` was acknowledged (true: the size rose) or lost.
  bool OnProbeAcked(size_t size);
  void OnProbeLost(size_t size);
  // Packets other than probes: for black-hole detection. `sent` is when the packet left.
  void OnAcked(size_t size, Instant sent);
  // True when the loss makes the size fall back to the base (the next search starts
  // kSearchAgainAfter past the packet's sending).
  bool OnLost(size_t size, Instant sent);

  // A search ends when the gap between what got through and what did not is this small.
  static constexpr size_t kDone = 16;
  // Each size is tried this often before it counts as too large.
  static constexpr int kMaxProbes = 3;
  // Lost packets of the discovered size, each sent after the last one of that size got
  // through, that make a black hole.
  static constexpr int kBlackHoleLosses = 4;
  // After a black hole, the wait before the next search.
  static constexpr Duration kSearchAgainAfter = 5 * kSecond;

 private:
  size_t Candidate() const;

  const size_t base_;
  size_t current_;
  size_t ceiling_ = 0;     // the largest size to try; 0: no search
  size_t failed_ = 0;      // the smallest size that did not get through (ceiling + 1 at first)
  size_t probing_ = 0;     // the size of the probe in flight; 0: none
  int tries_ = 0;          // probes of the candidate sent so far
  Instant search_at_ = 0;  // no probe before this
  Instant last_big_acked_ = 0;
  int big_losses_ = 0;
};

}  // namespace platform::quic
