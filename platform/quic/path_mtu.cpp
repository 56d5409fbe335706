#include "platform/quic/path_mtu.h"

#include <algorithm>

namespace platform::quic {

void PathMtu::Start(size_t ceiling, Instant now) {
  ceiling_ = ceiling > base_ ? ceiling : 0;
  failed_ = ceiling_ + 1;
  probing_ = 0;
  tries_ = 0;
  search_at_ = now;
}

void PathMtu::Restart(Instant now) {
  current_ = base_;
  big_losses_ = 0;
  last_big_acked_ = 0;
  if (ceiling_ != 0) Start(ceiling_, now);
}

size_t PathMtu::Candidate() const {
  // The ceiling first (on a path that carries it the search ends at once), then halving
  // the gap between what got through and what did not.
  if (failed_ == ceiling_ + 1) return ceiling_;
  return current_ + (failed_ - current_) / 2;
}

size_t PathMtu::ProbeDue(Instant now) const {
  if (!Searching() || probing_ != 0 || now < search_at_) return 0;
  return Candidate();
}

void PathMtu::OnProbeSent(size_t size) {
  probing_ = size;
  ++tries_;
}

bool PathMtu::OnProbeAcked(size_t size) {
  if (size == probing_) probing_ = 0;
  if (size <= current_ || size >= failed_) return false;
  current_ = size;
  tries_ = 0;
  big_losses_ = 0;
  return true;
}

void PathMtu::OnProbeLost(size_t size) {
  if (size != probing_) return;
  probing_ = 0;
  if (tries_ < kMaxProbes) return;
  failed_ = std::min(failed_, size);
  tries_ = 0;
}

void PathMtu::OnAcked(size_t size, Instant sent) {
  if (size <= base_ || current_ <= base_) return;
  last_big_acked_ = std::max(last_big_acked_, sent);
  big_losses_ = 0;
}

bool PathMtu::OnLost(size_t size, Instant sent) {
  if (size <= base_ || current_ <= base_) return false;
  // A packet sent before a larger one got through was lost to congestion, not to its size.
  if (sent < last_big_acked_) return false;
  if (++big_losses_ < kBlackHoleLosses) return false;
  const size_t ceiling = ceiling_;
  current_ = base_;
  big_losses_ = 0;
  last_big_acked_ = 0;
  if (ceiling != 0) {
    Start(ceiling, sent);
    search_at_ = sent + kSearchAgainAfter;
  }
  return true;
}

}  // namespace platform::quic
