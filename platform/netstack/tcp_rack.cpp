#include "platform/netstack/tcp_rack.h"

#include <algorithm>

namespace platform::netstack {

namespace {
// Segments SACKed before a hole counts as lost without waiting (as three duplicate ACKs).
constexpr uint64_t kDupThresh = 3;
}  // namespace

void TcpRack::Insert(uint64_t start, const Entry& e) {
  log_.emplace_hint(log_.end(), start, e);
  if (e.retransmitted) retransmitted_++;
}

TcpRack::Log::iterator TcpRack::Erase(Log::iterator it) {
  if (it->second.retransmitted) retransmitted_--;
  return log_.erase(it);
}

void TcpRack::SplitAt(uint64_t pos) {
  auto it = log_.upper_bound(pos);
  if (it == log_.begin()) return;
  --it;
  if (it->first == pos || it->second.end <= pos) return;
  Entry tail = it->second;
  tail.order += pos - it->first;
  it->second.end = pos;
  log_.emplace_hint(std::next(it), pos, tail);
  if (tail.retransmitted) retransmitted_++;
}

void TcpRack::Sent(uint64_t start, uint64_t end, base::MonoTime now, bool retransmit) {
  if (end <= start) return;
  const uint64_t order = next_order_;
  next_order_ += end - start;
  if (log_.empty() || log_.rbegin()->second.end <= start) {
    // New data: appended, or added to the last entry when it went out in the same burst.
    if (!log_.empty()) {
      auto& [last_start, last] = *log_.rbegin();
      if (!retransmit && !last.retransmitted && !last.lost && last.end == start && last.xmit == now &&
          last.order + (last.end - last_start) == order) {
        last.end = end;
        return;
      }
    }
    log_.emplace_hint(log_.end(), start, Entry{end, now, order, retransmit, false});
    if (retransmit) retransmitted_++;
    return;
  }
  SplitAt(start);
  SplitAt(end);
  for (auto it = log_.lower_bound(start); it != log_.end() && it->first < end;) it = Erase(it);
  log_.emplace(start, Entry{end, now, order, retransmit, false});
  if (retransmit) retransmitted_++;
}

void TcpRack::Delivered(uint64_t start, const Entry& e, base::MonoTime now) {
  const uint64_t last = e.order + (e.end - start) - 1;
  const base::Duration rtt = now - e.xmit;
  // A retransmission acknowledged sooner than any round trip seen was the original's
  // acknowledgment: it says nothing of when the retransmission arrived.
  if (e.retransmitted && (min_rtt_ == base::Duration::max() || rtt < min_rtt_)) return;
  if (!e.retransmitted) {
    min_rtt_ = std::min(min_rtt_, rtt);
    if (!have_sample_ || last > sample_order_) {
      sample_ = rtt;
      sample_order_ = last;
      have_sample_ = true;
    }
    // Delivered below what was already delivered, without having been sent again.
    if (e.end < fack_) reord_ = true;
  }
  fack_ = std::max(fack_, e.end);
  if (!have_ || last > order_) {
    have_ = true;
    xmit_ = e.xmit;
    order_ = last;
    rtt_ = rtt;
  }
}

void TcpRack::Acked(uint64_t una, base::MonoTime now) {
  SplitAt(una);
  for (auto it = log_.begin(); it != log_.end() && it->first < una;) {
    Delivered(it->first, it->second, now);
    it = Erase(it);
  }
}

void TcpRack::Sacked(uint64_t start, uint64_t end, base::MonoTime now) {
  if (end <= start || log_.empty()) return;
  SplitAt(start);
  SplitAt(end);
  for (auto it = log_.lower_bound(start); it != log_.end() && it->first < end;) {
    Delivered(it->first, it->second, now);
    it = Erase(it);
  }
}

void TcpRack::MarkAllLost(RangeSet& lost) {
  for (auto& [start, e] : log_) {
    e.lost = true;
    lost.Add(start, e.end);
  }
}

base::Duration TcpRack::DetectLoss(base::MonoTime now, bool in_recovery, uint64_t sacked_segments, base::Duration srtt,
                                   RangeSet& lost, uint64_t* relost) {
  if (!have_) return base::Duration::zero();
  // The reordering window: none while no reordering was seen and a loss is already evident
  // (in recovery, or as many segments SACKed as three duplicate ACKs would show); else a
  // quarter of the least round trip, at most the smoothed one.
  base::Duration reo{0};
  if (reord_ || (!in_recovery && sacked_segments < kDupThresh)) {
    const base::Duration base_rtt = min_rtt_ == base::Duration::max() ? srtt : min_rtt_;
    reo = std::min(base_rtt / 4, srtt);
  }
  base::Duration timeout{0};
  for (auto& [start, e] : log_) {
    if (e.order > order_) {
      // In order of time as well as position: everything from here was sent later.
      if (retransmitted_ == 0) break;
      continue;
    }
    if (e.lost) continue;
    const base::Duration remaining = e.xmit + rtt_ + reo - now;
    if (remaining <= base::Duration::zero()) {
      e.lost = true;
      lost.Add(start, e.end);
      if (relost && e.retransmitted) ++*relost;
    } else {
      timeout = std::max(timeout, remaining);
    }
  }
  return timeout;
}

bool TcpRack::Retransmitted(uint64_t pos) const {
  auto it = log_.upper_bound(pos);
  if (it == log_.begin()) return false;
  --it;
  return it->second.end > pos && it->second.retransmitted;
}

void TcpRack::Clear() {
  log_.clear();
  retransmitted_ = 0;
}

std::optional<base::Duration> TcpRack::TakeRttSample() {
  if (!have_sample_) return std::nullopt;
  have_sample_ = false;
  return sample_;
}

}  // namespace platform::netstack
