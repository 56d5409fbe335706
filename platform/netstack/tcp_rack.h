// Time-based loss detection for the TCP sender (RFC 8985): a log of the ranges in flight
// with the time each was last sent, and the RACK state that marks a range lost once a range
// sent after it was delivered and a reordering window has passed.
//
// Positions are the endpoint's 64-bit sequence positions. The log holds only what is in
// flight and not yet delivered: cumulatively acknowledged and SACKed pieces leave it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/clock.h"
#include "platform/netstack/buffer.h"

namespace platform::netstack {

class TcpRack {
 public:
  struct Entry {
    uint64_t end;
    base::MonoTime xmit;
    // Transmission order of the first byte: every byte sent (again or not) takes the next
    // number, so that sends at the same instant stay ordered.
    uint64_t order;
    bool retransmitted;
    bool lost;  // marked lost and not sent again since
  };

  // [start, end) went out at `now`, first time or again.
  void Sent(uint64_t start, uint64_t end, base::MonoTime now, bool retransmit);
  // Everything below `una` is acknowledged cumulatively.
  void Acked(uint64_t una, base::MonoTime now);
  // [start, end) was reported held by the peer.
  void Sacked(uint64_t start, uint64_t end, base::MonoTime now);
  // Marks every range in flight lost (a retransmission timeout) and adds it to `lost`.
  void MarkAllLost(RangeSet& lost);
  // Marks as lost what a later delivery shows lost and adds it to `lost`; returns how long
  // until the next range may be found lost (zero: nothing pending). `in_recovery` and
  // `sacked_segments` choose the reordering window.
  // `relost` counts the retransmissions found lost.
  base::Duration DetectLoss(base::MonoTime now, bool in_recovery, uint64_t sacked_segments, base::Duration srtt,
                            RangeSet& lost, uint64_t* relost = nullptr);
  void Clear();

  // An RTT sample from the deliveries since the last call: the latest-sent range delivered
  // that was never retransmitted.
  std::optional<base::Duration> TakeRttSample();
  base::Duration min_rtt() const { return min_rtt_; }
  base::Duration rtt() const { return rtt_; }
  bool reordering_seen() const { return reord_; }
  // Whether the range in flight holding `pos` was sent more than once.
  bool Retransmitted(uint64_t pos) const;
  bool empty() const { return log_.empty(); }
  size_t size() const { return log_.size(); }
  const std::map<uint64_t, Entry>& entries() const { return log_; }

 private:
  using Log = std::map<uint64_t, Entry>;
  // Splits the entry holding `pos` (if any) so that an entry starts there.
  void SplitAt(uint64_t pos);
  void Insert(uint64_t start, const Entry& e);
  Log::iterator Erase(Log::iterator it);
  void Delivered(uint64_t start, const Entry& e, base::MonoTime now);

  Log log_;
  // Entries sent again: while there are none, the log's order by position is also its
  // order by time.
  size_t retransmitted_ = 0;
  uint64_t next_order_ = 1;
  // The delivered byte sent last.
  bool have_ = false;
  base::MonoTime xmit_{};
  uint64_t order_ = 0;
  base::Duration rtt_{0};
  base::Duration min_rtt_ = base::Duration::max();
  uint64_t fack_ = 0;  // highest end delivered
  bool reord_ = false;
  // The RTT sample of the current deliveries.
  uint64_t sample_order_ = 0;
  base::Duration sample_{0};
  bool have_sample_ = false;
};

}  // namespace platform::netstack
