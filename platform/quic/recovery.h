// Loss detection and congestion control of one connection (RFC 9002): the packets in flight
// in each packet-number space until they are acknowledged or declared lost, the RTT
// estimate, the loss and probe timers, and the congestion controller with its pacing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "platform/quic/congestion.h"
#include "platform/quic/frames.h"
#include "platform/quic/packet.h"
#include "platform/quic/sent_packet.h"

namespace platform::quic {

// The packets of one space in flight, in the order of their numbers (which only grow):
// a packet acknowledged or lost out of order is marked gone and dropped once it reaches
// the front, so recording one costs no node of its own and finding one is a binary search.
class SentLog {
 public:
  struct Entry {
    uint64_t pn;
    SentPacket p;
    bool live;
  };
  // `pn` is above every number held.
  void Add(uint64_t pn, SentPacket p);
  // The index of the first entry (live or gone) numbered `pn` or above.
  size_t LowerBound(uint64_t pn) const;
  size_t End() const { return entries_.size(); }
  Entry& operator[](size_t i) { return entries_[i]; }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  // Marks an entry gone; indices stay valid until Trim.
  void Remove(size_t i);
  // Drops the gone entries at the front.
  void Trim();
  size_t Live() const { return live_; }
  void Clear() {
    entries_.clear();
    live_ = 0;
  }

 private:
  std::deque<Entry> entries_;
  size_t live_ = 0;
};

class Recovery {
 public:
  // Hears of every packet that is acknowledged or declared lost, to act on its frames.
  class Listener {
   public:
    virtual void OnPacketAcked(Space space, uint64_t pn, const SentPacket& p) = 0;
    virtual void OnPacketLost(Space space, uint64_t pn, const SentPacket& p) = 0;

   protected:
    ~Listener() = default;
  };

  Recovery(std::unique_ptr<CongestionController> cc, Listener& listener);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // The handshake's progress as recovery needs it: once the peer has validated our
  // address (a server from the start, a client once its handshake is done) the probe
  // back-off resets on every ACK and the client stops probing with nothing in flight;
  // once confirmed, ACK delays count and the application space has a probe timer.
  void SetAddressValidated() { address_validated_ = true; }
  void SetHandshakeConfirmed() { handshake_confirmed_ = true; }

  // Packet numbers.
  uint64_t NextPacketNumber(Space s) const { return sp(s).next_pn; }
  int64_t LargestAcked(Space s) const { return sp(s).largest_acked; }

  // Sending. Whether the controller (or a probe owed) lets a datagram go now; when only
  // pacing holds it back, the pacing timer is set.
  bool SendAllowed(Instant now);
  // The same for one more packet of `s` within a datagram being built.
  bool PacketAllowed(Instant now, Space s) const;
  // A packet left: `p` holds its size, frames and whether it elicits an ACK.
  void OnPacketSent(Instant now, Space s, uint64_t pn, SentPacket p);
  int Probes(Space s) const { return sp(s).probes; }
  bool ProbesOwed() const;
  void ProbeSent(Space s) { --sp(s).probes; }
  // One ack-eliciting packet of `s` when nothing else is due (keep-alive).
  void RequestPing(Space s);
  // The peer saw congestion marks (ECN-CE) on packets up to `pn`: the controller reacts as
  // to a loss, once per recovery period.
  void OnEcnCongestion(uint64_t pn) { cc_->OnCongestionEvent(static_cast<PacketNumber>(pn), 0, bytes_in_flight_); }

  // An ACK frame of `s` whose largest packet was sent (the caller checks); the peer's ACK
  // delays (application space only) are scaled by `ack_delay_exponent`.
  void OnAck(Instant now, Space s, const frame::Ack& ack, uint64_t ack_delay_exponent);

  // Timers.
  Instant LossTimer() const { return loss_timer_; }
  Instant PacingTimer() const { return pacing_timer_; }
  void SetLossTimer(Instant now);
  // Runs what is due at `now`; `handshake_keys` tells whether Handshake packets can be
  // sent (where a client's anti-deadlock probe goes).
  void OnTimeout(Instant now, bool handshake_keys);

  // The space's keys are gone: its packets no longer count.
  void Discard(Space s);
  // After a Retry: the Initial packets sent are forgotten (their data goes again).
  void ForgetSent(Space s);
  // 0-RTT was rejected: each packet of the space is handed to the listener as lost, then
  // forgotten, without a congestion signal (the server dropped them unread).
  void ResendAll(Space s);

  RttStats& rtt() { return rtt_; }
  const RttStats& rtt() const { return rtt_; }
  // The probe time-out with the peer's ACK delay, without back-off.
  Duration Pto() const { return rtt_.Pto(true); }
  CongestionController& congestion() { return *cc_; }
  void SetCongestionControl(std::unique_ptr<CongestionController> c);
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  uint64_t PacketsLost() const { return packets_lost_; }

 private:
  struct SpaceState {
    uint64_t next_pn = 0;
    int64_t largest_acked = -1;
    SentLog sent;
    size_t eliciting = 0;  // ack-eliciting packets in `sent`
    Instant loss_time = 0;
    Instant last_ack_eliciting_sent = 0;
    int probes = 0;  // probe packets owed after a PTO
  };

  SpaceState& sp(Space s) { return spaces_[static_cast<int>(s)]; }
  const SpaceState& sp(Space s) const { return spaces_[static_cast<int>(s)]; }
  void DetectLoss(Instant now, Space space, std::vector<LostPacketInfo>& lost);
  Instant PtoTime(Space& which) const;
  void OnLossTimeout(Instant now, bool handshake_keys);
  // Removes one packet from `sent`, keeping the count of ack-eliciting ones.
  static void Erase(SpaceState& st, size_t i);

  Listener& listener_;
  SpaceState spaces_[kSpaces];
  RttStats rtt_;
  std::unique_ptr<CongestionController> cc_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  Instant loss_timer_ = 0;
  Instant pacing_timer_ = 0;
  uint64_t packets_lost_ = 0;
  bool address_validated_ = false;
  bool handshake_confirmed_ = false;
  std::vector<AckedPacketInfo> acked_scratch_;
  std::vector<std::pair<uint64_t, SentPacket>> newly_scratch_;
  std::vector<LostPacketInfo> lost_scratch_;
};

}  // namespace platform::quic
