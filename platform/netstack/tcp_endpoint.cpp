#include "platform/netstack/tcp_endpoint.h"

#include <algorithm>
#include <system_error>

#include "platform/netstack/stack.h"

namespace platform::netstack {

using base::MonoTime;
constexpr MonoTime kNever = MonoTime::max();

const char* TcpStateName(TcpState s) {
  switch (s) {
    case TcpState::kSynReceived:
      return "SYN-RECEIVED";
    case TcpState::kEstablished:
      return "ESTABLISHED";
    case TcpState::kFinWait1:
      return "FIN-WAIT-1";
    case TcpState::kFinWait2:
      return "FIN-WAIT-2";
    case TcpState::kClosing:
      return "CLOSING";
    case TcpState::kTimeWait:
      return "TIME-WAIT";
    case TcpState::kCloseWait:
      return "CLOSE-WAIT";
    case TcpState::kLastAck:
      return "LAST-ACK";
    case TcpState::kClosed:
      return "CLOSED";
  }
  return "?";
}

namespace {
base::Error ResetError() { return base::Error::FromCode(std::make_error_code(std::errc::connection_reset)); }
base::Error TimedOutError() { return base::Error::FromCode(std::make_error_code(std::errc::timed_out)); }
base::Error AbortedError() { return base::Error::FromCode(std::make_error_code(std::errc::connection_aborted)); }

// The largest step in which a window held down by a slow reader opens again.
constexpr uint64_t kWindowStep = 256 * 1024;

// The MSS this end announces: what a packet of the link's MTU leaves after the headers.
uint32_t OwnMss(uint32_t mtu, bool v6) {
  const uint32_t headers = static_cast<uint32_t>(IpHeaderSize(v6) + kTcpHeaderSize);
  return std::min<uint32_t>(mtu > headers ? mtu - headers : 0, 65535);
}

// The least MSS taken from a peer: every host receives segments of this size (the default
// MSS of IPv4, and what the minimum IPv6 MTU leaves). A smaller one, down to zero, would
// leave no room for data beside the options.
uint32_t MssFloor(bool v6) { return v6 ? 1220 : 536; }

uint8_t ShiftFor(size_t max_window) {
  uint8_t s = 0;
  while (s < 14 && (uint64_t{65535} << s) < max_window) s++;
  return s;
}
}  // namespace

TcpEndpoint::TcpEndpoint(TcpHost* host, const FlowId& flow)
    : host_(host),
      flow_(flow),
      snd_buf_(&host->Chunks()),
      sndbuf_size_(host->Options().sndbuf.def),
      rcv_buf_(&host->Chunks()),
      rcvbuf_size_(host->Options().rcvbuf.def),
      rto_(host->Options().initial_rto),
      cc_(536) {}

// The stack keeps only weak references, so nothing of it is touched here; chunks still held
// go back to the pool with the buffers (the owner drops the last reference under the
// stack's serialization, as TcpConn does).
TcpEndpoint::~TcpEndpoint() = default;

// ---------------------------------------------------------------------------------------
// Set-up

void TcpEndpoint::Open(uint32_t irs, uint16_t window, const TcpOptions& syn) {
  const StackOptions& o = host_->Options();
  const MonoTime now = host_->Now();
  iss_ = host_->NewIss();
  irs_ = irs;
  snd_una_ = 0;
  snd_nxt_ = 1;
  rcv_nxt_ = 1;
  last_ack_sent_ = 1;
  const bool v6 = flow_.local.ip.is_v6();
  const uint32_t own_mss = OwnMss(o.mtu, v6);
  peer_mss_ = std::max<uint32_t>(syn.mss, MssFloor(v6));
  if (o.window_scaling && syn.wscale >= 0) {
    snd_wscale_ = static_cast<uint8_t>(syn.wscale);
    rcv_wscale_ = ShiftFor(o.rcvbuf.max);
  }
  sack_ok_ = o.sack && syn.sack_permitted;
  ts_ok_ = o.timestamps && syn.has_ts;
  if (ts_ok_) {
    ts_recent_ = syn.ts_val;
    ts_offset_ = static_cast<uint32_t>(host_->Random());
  }
  // Payload bytes per segment: the smaller MSS less the timestamps every segment carries,
  // never below 64.
  const uint32_t mss = std::min(peer_mss_, own_mss);
  const uint32_t ts_bytes = ts_ok_ ? 12 : 0;
  mss_ = mss > ts_bytes + 64 ? mss - ts_bytes : 64;
  cc_ = Cubic(mss_);
  snd_wnd_ = window;  // not scaled in a SYN
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = 0;
  snd_wl2_ = 0;
  last_rx_ = now;
  mod_start_ = now;
  SendSynAck();
  rto_at_ = now + rto_;
}

void TcpEndpoint::OnEstablished() {
  established_ = true;
  quickack_ = 16;
  mod_start_ = host_->Now();
  SetState(fin_queued_ ? TcpState::kFinWait1 : TcpState::kEstablished);
  Notify(kWritable | kStateChanged);
}

void TcpEndpoint::SetKeepAlive(bool on, base::Duration idle, base::Duration interval, int count) {
  keepalive_ = on;
  ka_idle_ = idle;
  ka_interval_ = interval;
  ka_count_ = count;
  ka_sent_ = 0;
  keepalive_at_ = kNever;
  Schedule();
}

// ---------------------------------------------------------------------------------------
// Sequence helpers

uint64_t TcpEndpoint::UnwrapSnd(uint32_t seq) const {
  const int64_t p = static_cast<int64_t>(snd_una_) + static_cast<int32_t>(seq - SndSeq(snd_una_));
  return p < 0 ? 0 : static_cast<uint64_t>(p);
}

uint64_t TcpEndpoint::UnwrapRcv(uint32_t seq) const {
  const int64_t p = static_cast<int64_t>(rcv_nxt_) + static_cast<int32_t>(seq - RcvSeq(rcv_nxt_));
  return p < 0 ? 0 : static_cast<uint64_t>(p);
}

// ---------------------------------------------------------------------------------------
// Input

bool TcpEndpoint::CheckPaws(const TcpSegment& seg) {
  if (!ts_ok_ || !seg.opts.has_ts || seg.has(kRst)) return true;
  if (static_cast<int32_t>(seg.opts.ts_val - ts_recent_) < 0) {
    SendAck();
    return false;
  }
  return true;
}

void TcpEndpoint::UpdateTsRecent(const TcpSegment& seg, uint64_t seg_pos) {
  // Only a segment that passed the window check; see RFC 7323, section 5.3.
  if (!ts_ok_ || !seg.opts.has_ts) return;
  if (static_cast<int32_t>(seg.opts.ts_val - ts_recent_) >= 0 && seg_pos <= last_ack_sent_) {
    ts_recent_ = seg.opts.ts_val;
  }
}

void TcpEndpoint::SendChallengeAck() {
  const MonoTime now = host_->Now();
  if (now - challenge_start_ >= host_->Options().challenge_ack_interval) {
    challenge_start_ = now;
    challenge_sent_ = 0;
  }
  if (challenge_sent_ >= host_->Options().challenge_acks) return;
  challenge_sent_++;
  SendAck();
}

void TcpEndpoint::Input(const TcpSegment& seg) {
  if (removed_ || !host_) return;
  const MonoTime now = host_->Now();
  last_rx_ = now;
  ka_sent_ = 0;
  keepalive_at_ = kNever;

  if (state_ == TcpState::kSynReceived && seg.has(kSyn) && !seg.has(kAck) && !seg.has(kRst)) {
    if (seg.seq == irs_) SendSynAck();  // the peer did not get our SYN-ACK
    return;
  }
  if (!CheckPaws(seg)) return;

  const uint64_t seg_pos = UnwrapRcv(seg.seq);
  const uint64_t seg_len = seg.SeqLen();
  // Starts before the peer's initial sequence number: nothing of it is data.
  const bool before_start = static_cast<int64_t>(rcv_nxt_) + static_cast<int32_t>(seg.seq - RcvSeq(rcv_nxt_)) < 0;
  const uint64_t limit = std::max(rcv_adv_, rcv_nxt_ + ReceiveRoom());
  const uint64_t wnd = limit > rcv_nxt_ ? limit - rcv_nxt_ : 0;
  bool acceptable;
  if (before_start) {
    acceptable = false;
  } else if (seg_len == 0) {
    // A bare ACK may sit at the right edge: the peer filled the window exactly.
    acceptable = wnd == 0 ? seg_pos == rcv_nxt_ : (seg_pos >= rcv_nxt_ && seg_pos <= rcv_nxt_ + wnd);
  } else if (wnd == 0) {
    acceptable = false;
  } else {
    const uint64_t last = seg_pos + seg_len - 1;
    acceptable = (seg_pos >= rcv_nxt_ && seg_pos < rcv_nxt_ + wnd) || (last >= rcv_nxt_ && last < rcv_nxt_ + wnd);
  }
  if (!acceptable) {
    if (seg.has(kRst)) return;
    if (state_ == TcpState::kTimeWait && seg.has(kFin)) end_at_ = now + host_->Options().time_wait;
    // At the next byte into a closed window (a probe answer), or anywhere while our window
    // is zero: the ACK and window fields still count.
    if ((seg_pos == rcv_nxt_ || wnd == 0) && !before_start && seg.has(kAck) && established_ && !seg.has(kSyn)) {
      const uint64_t ack_pos = UnwrapSnd(seg.ack);
      if (ack_pos <= snd_nxt_) ProcessAck(seg, seg_pos, ack_pos);
      if (removed_) return;
    }
    SendAck();
    Output();
    return;
  }

  if (seg.has(kRst)) {
    // TIME-WAIT runs its course whatever resets arrive (RFC 1337).
    if (state_ == TcpState::kTimeWait) return;
    if (seg_pos == rcv_nxt_) {
      Fail(ResetError(), false);
    } else {
      SendChallengeAck();
    }
    return;
  }
  UpdateTsRecent(seg, seg_pos);
  if (seg.has(kSyn)) {
    SendChallengeAck();
    return;
  }
  if (!seg.has(kAck)) return;
  // An acknowledgment older than anything the peer could still acknowledge (RFC 5961,
  // section 5.2): dropped, with a challenge.
  if (state_ != TcpState::kSynReceived &&
      static_cast<int64_t>(static_cast<int32_t>(seg.ack - SndSeq(snd_una_))) < -static_cast<int64_t>(max_snd_wnd_)) {
    SendChallengeAck();
    return;
  }

  if (state_ == TcpState::kSynReceived) {
    const uint64_t ack_pos = UnwrapSnd(seg.ack);
    if (ack_pos != 1) {
      host_->Count(TcpHost::Counter::kResetSent);
      host_->EmitTcp(flow_, seg.ack, 0, kRst, 0, nullptr, nullptr, 0, 0);
      return;
    }
    if (rtt_timing_) {
      UpdateRtt(now - rtt_start_);
      rtt_timing_ = false;
    }
    backoff_ = 0;
    snd_una_ = 1;
    rto_at_ = kNever;
    snd_wnd_ = static_cast<uint64_t>(seg.window) << snd_wscale_;
    max_snd_wnd_ = snd_wnd_;
    snd_wl1_ = seg_pos;
    snd_wl2_ = ack_pos;
    OnEstablished();
  } else {
    const uint64_t ack_pos = UnwrapSnd(seg.ack);
    if (ack_pos > snd_nxt_) {
      SendAck();
      return;
    }
    ProcessAck(seg, seg_pos, ack_pos);
    if (removed_) return;
    const bool fin_acked = fin_queued_ && snd_una_ > FinPos();
    if (fin_acked) {
      switch (state_) {
        case TcpState::kFinWait1:
          SetState(TcpState::kFinWait2);
          if (orphaned_) end_at_ = now + host_->Options().fin_wait2_timeout;
          break;
        case TcpState::kClosing:
          SetState(TcpState::kTimeWait);
          end_at_ = now + host_->Options().time_wait;
          rto_at_ = persist_at_ = kNever;
          host_->EnterTimeWait(*this);
          break;
        case TcpState::kLastAck:
          Finish();
          return;
        default:
          break;
      }
    }
  }

  if (!seg.payload.empty() || seg.has(kFin)) {
    switch (state_) {
      case TcpState::kEstablished:
      case TcpState::kFinWait1:
      case TcpState::kFinWait2: {
        if (orphaned_ && !seg.payload.empty()) {
          // Nobody will read this: tell the peer its data is lost.
          Fail(AbortedError(), true);
          return;
        }
        std::span<const uint8_t> data = seg.payload;
        uint64_t pos = seg_pos;
        bool fin = seg.has(kFin);
        if (pos < rcv_nxt_) {
          const uint64_t skip = rcv_nxt_ - pos;
          if (skip > data.size()) {
            // Only a duplicate FIN position is left, or nothing.
            data = {};
            fin = fin && pos + seg.payload.size() >= rcv_nxt_;
          } else {
            data = data.subspan(skip);
          }
          pos = rcv_nxt_;
        }
        ProcessData(seg, pos, data, fin);
        if (removed_) return;
        break;
      }
      default:
        break;
    }
  }
  Output();
  if (!removed_ && pending_ack_) SendAck();
}

bool TcpEndpoint::ProcessSack(const TcpSegment& seg, uint64_t ack_pos) {
  const MonoTime now = host_->Now();
  bool dsack = false;
  for (uint8_t i = 0; i < seg.opts.sack_count; i++) {
    const uint64_t left = UnwrapSnd(seg.opts.sack[i].left);
    const uint64_t right = UnwrapSnd(seg.opts.sack[i].right);
    if (right <= left) continue;
    // A first block below the acknowledgment, or inside the second one, reports data that
    // arrived twice (RFC 2883).
    if (i == 0 && (right <= ack_pos || (seg.opts.sack_count > 1 && left >= UnwrapSnd(seg.opts.sack[1].left) &&
                                        right <= UnwrapSnd(seg.opts.sack[1].right)))) {
      dsack = true;
      if (right <= ack_pos) continue;
    }
    if (left < snd_una_ || right > snd_nxt_) continue;
    if (sacked_.size() >= 256 && !sacked_.Find(left) && !sacked_.Find(right - 1)) continue;
    sacked_.Add(left, right);
    lost_.Remove(left, right);
    rack_.Sacked(left, right, now);
  }
  return dsack;
}

void TcpEndpoint::ProcessAck(const TcpSegment& seg, uint64_t seg_pos, uint64_t ack_pos) {
  probes_ = 0;
  if (ack_pos < snd_una_) return;
  const MonoTime now = host_->Now();
  const uint64_t prev_wnd = snd_wnd_;
  bool window_changed = false;
  if (snd_wl1_ < seg_pos || (snd_wl1_ == seg_pos && snd_wl2_ <= ack_pos)) {
    snd_wnd_ = static_cast<uint64_t>(seg.window) << snd_wscale_;
    snd_wl1_ = seg_pos;
    snd_wl2_ = ack_pos;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    window_changed = snd_wnd_ != prev_wnd;
  }
  const uint64_t sacked_before = sacked_.Covered();
  const bool dsack = sack_ok_ && seg.opts.sack_count && ProcessSack(seg, ack_pos);
  const bool new_sack = sacked_.Covered() > sacked_before;
  const uint64_t acked = ack_pos - snd_una_;
  if (acked > 0) {
    rack_.Acked(ack_pos, now);
    backoff_ = 0;
    const size_t chunks_before = host_->Chunks().in_use();
    const uint64_t acked_data = std::min(ack_pos - 1, snd_len_);
    snd_buf_.Consume(acked_data, acked_data == snd_len_);
    snd_una_ = ack_pos;
    sacked_.RemoveBelow(snd_una_);
    lost_.RemoveBelow(snd_una_);
    dupacks_ = 0;
    if (recovery_ != Recovery::kNone) {
      if (ack_pos >= recover_) {
        recovery_ = Recovery::kNone;
      } else {
        if (!sack_ok_ && snd_nxt_ > snd_una_) {
          // A partial acknowledgment: without SACK, the next segment is taken as lost too.
          lost_.Add(snd_una_, snd_una_ + std::min<uint64_t>(mss_, snd_nxt_ - snd_una_));
          rexmit_now_ = true;
        }
        if (recovery_ == Recovery::kTimeout) {
          cc_.OnAck(acked, now, srtt_, true);
        }
      }
    } else {
      cc_.OnAck(acked, now, srtt_, cwnd_limited_);
    }
    const uint64_t want = 2 * cc_.cwnd();
    if (want > sndbuf_size_) sndbuf_size_ = std::min<size_t>(host_->Options().sndbuf.max, want);
    rto_at_ = snd_nxt_ > snd_una_ ? now + RtoInterval() : kNever;
    Notify(kWritable);
    if (host_->Chunks().in_use() < chunks_before) host_->MemoryFreed();
  } else if (ack_pos == snd_una_ && snd_nxt_ > snd_una_ && seg.payload.empty() && !seg.has(kFin) &&
             (!window_changed || new_sack)) {
    dupacks_++;
  }
  // About one round-trip sample per round trip, from data never sent twice (Karn).
  if (const auto r = rack_.TakeRttSample(); r && (!rtt_valid_ || now >= next_rtt_sample_)) {
    UpdateRtt(*r);
    next_rtt_sample_ = now + srtt_;
  }
  if (tlp_end_ != 0 && ack_pos >= tlp_end_) {
    if (!tlp_retransmit_ || dsack) {
      tlp_end_ = 0;  // new data, or the probe was a copy: nothing was lost
    } else if (ack_pos > tlp_end_) {
      // Data after the probe is acknowledged and no copy was reported: the probe repaired a
      // loss at the tail, a congestion signal like any other loss. (An acknowledgment of
      // just the probe's end may be the original's, late: the copy's report may follow.)
      tlp_end_ = 0;
      if (recovery_ == Recovery::kNone) cc_.OnLoss(now);
    } else if (acked == 0 && !new_sack) {
      tlp_end_ = 0;  // a bare duplicate: both copies arrived
    }
  }
  if (snd_nxt_ > snd_una_) {
    if (sack_ok_) {
      DetectLoss();
    } else if (recovery_ == Recovery::kNone && dupacks_ >= 3) {
      lost_.Add(snd_una_, snd_una_ + std::min<uint64_t>(mss_, snd_nxt_ - snd_una_));
    }
    if (!lost_.empty() && recovery_ == Recovery::kNone) StartRecovery();
  } else {
    reo_at_ = pto_at_ = kNever;
  }
  if (recovery_ == Recovery::kFast) {
    // Delivered: acknowledged cumulatively plus newly SACKed (what the acknowledgment moved
    // past was counted when it was SACKed); a duplicate ACK without SACK stands for a segment.
    uint64_t delivered = acked + sacked_.Covered() - std::min(sacked_before, acked + sacked_.Covered());
    if (!sack_ok_ && acked == 0 && ack_pos == snd_una_) delivered = mss_;
    PrrOnAck(delivered);
  }
  // SACK news is progress too: the timer restarts, with the lower floor (see RtoInterval).
  if (new_sack && rto_at_ != kNever) rto_at_ = now + RtoInterval();
  if (acked > 0) ArmLossProbe();
  if (snd_wnd_ > 0) {
    persist_at_ = kNever;
    persist_backoff_ = 0;
    zero_wnd_since_ = kNever;
  }
}

void TcpEndpoint::DetectLoss() {
  const MonoTime now = host_->Now();
  uint64_t relost = 0;
  const base::Duration wait =
      rack_.DetectLoss(now, recovery_ != Recovery::kNone, sacked_.Covered() / mss_, srtt_, lost_, &relost);
  for (uint64_t i = 0; i < relost; i++) host_->Count(TcpHost::Counter::kLostRetransmit);
  reo_at_ = wait > base::Duration::zero() ? now + wait : kNever;
}

uint64_t TcpEndpoint::Pipe() const {
  // Sent and neither SACKed nor taken as lost; a retransmission is in flight again.
  const uint64_t outstanding = snd_nxt_ - snd_una_;
  const uint64_t gone = sacked_.Covered() + lost_.Covered();
  return outstanding > gone ? outstanding - gone : 0;
}

void TcpEndpoint::StartRecovery() {
  cc_.OnLoss(host_->Now());
  recovery_ = Recovery::kFast;
  recover_ = snd_nxt_;
  prr_delivered_ = prr_out_ = 0;
  recover_fs_ = snd_nxt_ - snd_una_;
  prr_cwnd_ = cc_.cwnd();
  dupacks_ = 0;
  tlp_end_ = 0;
  pto_at_ = kNever;
  // The first retransmission goes out whatever the window.
  rexmit_now_ = true;
}

void TcpEndpoint::PrrOnAck(uint64_t delivered) {
  prr_delivered_ += delivered;
  const uint64_t pipe = Pipe();
  const uint64_t ssthresh = cc_.ssthresh();
  uint64_t sndcnt = 0;
  if (pipe > ssthresh) {
    // Sends in proportion to what is delivered, down to the new window over one round trip.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(prr_delivered_) * ssthresh;
    const uint64_t fs = std::max<uint64_t>(recover_fs_, 1);
    const uint64_t allowed = static_cast<uint64_t>((scaled + fs - 1) / fs);
    sndcnt = allowed > prr_out_ ? allowed - prr_out_ : 0;
  } else {
    // Below the new window: back up to it, no faster than slow start.
    const uint64_t owed = prr_delivered_ > prr_out_ ? prr_delivered_ - prr_out_ : 0;
    sndcnt = std::min(ssthresh - pipe, std::max(owed, delivered) + mss_);
  }
  prr_cwnd_ = pipe + sndcnt;
}

void TcpEndpoint::OnRetransmissionTimeout() {
  const MonoTime now = host_->Now();
  cc_.OnTimeout(now);
  recovery_ = Recovery::kTimeout;
  // Everything not SACKed is lost. The scoreboard is kept (only the holes are sent again)
  // unless timeouts repeat without progress: then the receiver may have dropped what it
  // SACKed, and everything is sent again.
  if (backoff_ > 1) sacked_.Clear();
  rack_.MarkAllLost(lost_);
  lost_.Add(snd_una_, snd_nxt_);
  for (const auto& r : sacked_.ranges()) lost_.Remove(r.start, r.end);
  recover_ = snd_nxt_;
  dupacks_ = 0;
  tlp_end_ = 0;
  pto_at_ = reo_at_ = kNever;
  Output(true);
}

void TcpEndpoint::ArmLossProbe() {
  pto_at_ = kNever;
  // Only in the open state: nothing SACKed, no recovery, no probe in flight.
  if (!sack_ok_ || recovery_ != Recovery::kNone || !sacked_.empty() || tlp_end_ != 0 || snd_nxt_ <= snd_una_) return;
  if (state_ == TcpState::kSynReceived || rto_at_ == kNever) return;
  base::Duration pto = 1s;
  if (rtt_valid_) {
    pto = 2 * srtt_;
    // One segment in flight: the peer may hold its acknowledgment for its delayed-ACK time.
    if (snd_nxt_ - snd_una_ <= mss_) pto += host_->Options().probe_delayed_ack;
    pto = std::max(pto, host_->Options().min_probe_timeout);
  }
  // Due no later than the retransmission timer: the probe's gentler answer comes first.
  pto_at_ = std::min(host_->Now() + pto, rto_at_);
}

void TcpEndpoint::SendLossProbe() {
  const MonoTime now = host_->Now();
  // New data if the peer's window takes it, else the last segment again.
  const uint64_t fin = FinPos();
  const bool fin_pending = fin_queued_ && snd_nxt_ <= fin;
  const uint64_t data_left = snd_nxt_ < fin ? fin - snd_nxt_ : 0;
  const uint64_t edge = snd_una_ + snd_wnd_;
  const uint64_t room = edge > snd_nxt_ ? edge - snd_nxt_ : 0;
  uint64_t sent = 0;
  if (data_left > 0 && room > 0) {
    const uint64_t data = std::min<uint64_t>({data_left, room, SegmentPayload()});
    sent = SendRange(snd_nxt_, data + (fin_pending && data == data_left ? 1 : 0), false);
    if (sent > 0) {
      rack_.Sent(snd_nxt_, snd_nxt_ + sent, now, false);
      snd_nxt_ += sent;
      tlp_retransmit_ = false;
    }
  }
  if (sent == 0) {
    const uint64_t start = std::max(snd_una_, snd_nxt_ > mss_ ? snd_nxt_ - mss_ : 0);
    sent = SendRange(start, snd_nxt_ - start, true);
    if (sent == 0) return;
    rack_.Sent(start, start + sent, now, true);
    tlp_retransmit_ = true;
  }
  loss_probes_++;
  tlp_end_ = snd_nxt_;
  rto_at_ = now + RtoInterval();
}

base::Duration TcpEndpoint::RtoInterval() const {
  if (sacked_.empty() || !rtt_valid_) return rto_;
  // The peer holds data out of order: it acknowledges every segment at once (RFC 5681,
  // section 4.2), so the timer need not wait out a delayed acknowledgment and the floor
  // is the lower one; backed off like the other.
  const StackOptions& o = host_->Options();
  base::Duration d = std::clamp(srtt_ + std::max(o.rto_granularity, 4 * rttvar_), o.min_rto_out_of_order, o.max_rto);
  for (int i = 0; i < backoff_ && d < o.max_rto; i++) d *= 2;
  return std::min({d, o.max_rto, rto_});
}

void TcpEndpoint::UpdateRtt(base::Duration r) {
  if (r < base::Duration::zero()) return;
  if (!rtt_valid_) {
    srtt_ = r;
    rttvar_ = r / 2;
    rtt_valid_ = true;
  } else {
    const base::Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  // RFC 6298: SRTT + max(G, 4 * RTTVAR), within the stack's bounds.
  const StackOptions& o = host_->Options();
  rto_ = std::clamp(srtt_ + std::max(o.rto_granularity, 4 * rttvar_), o.min_rto, o.max_rto);
}

void TcpEndpoint::ProcessData(const TcpSegment& seg, uint64_t pos, std::span<const uint8_t> data, bool fin) {
  const MonoTime now = host_->Now();
  const uint64_t limit = std::max(rcv_adv_, rcv_nxt_ + ReceiveRoom());
  if (pos + data.size() > limit) {
    data = data.first(limit > pos ? limit - pos : 0);
    fin = false;
  }
  if (ts_ok_ && seg.opts.has_ts && seg.opts.ts_ecr != 0 && !data.empty()) {
    const uint32_t ms = TsVal() - seg.opts.ts_ecr;
    if (ms < 60000) rcv_rtt_ = std::max<base::Duration>(std::chrono::milliseconds(ms), std::chrono::milliseconds(1));
  }
  const uint64_t off = pos - 1;
  if (pos == rcv_nxt_) {
    size_t n = 0;
    bool filled = false;
    if (!data.empty()) {
      n = rcv_buf_.Write(off, data);
      if (n < data.size()) fin = false;  // out of memory: the peer sends the rest again
      rcv_data_end_ += n;
      bytes_received_ += n;
      while (!ooo_.empty() && ooo_.front().start <= rcv_data_end_) {
        rcv_data_end_ = std::max(rcv_data_end_, ooo_.front().end);
        ooo_.RemoveBelow(rcv_data_end_);
        filled = true;
      }
      rcv_nxt_ = rcv_data_end_ + 1;
    }
    if (fin) fin_offset_ = off + n;
    if (fin_offset_ && *fin_offset_ == rcv_data_end_ && !fin_received_) {
      ReceiveFin();
      fin = true;
    }
    if (n > 0 || fin) Notify(kReadable);
    if (fin || filled || !ooo_.empty()) {
      ScheduleAck(true);
    } else if (n > 0) {
      ScheduleAck(false);
    }
    (void)now;
    return;
  }
  // Out of order: keep it in place in the receive buffer.
  if (!data.empty()) {
    const bool touches = ooo_.Find(off) || ooo_.Find(off + data.size()) || ooo_.Find(off == 0 ? 0 : off - 1);
    if (ooo_.size() < host_->Options().max_ooo_ranges || touches) {
      const size_t n = rcv_buf_.Write(off, data);
      if (n > 0) {
        ooo_.Add(off, off + n);
        last_ooo_start_ = off;
      }
      if (n == data.size() && fin) fin_offset_ = off + n;
    }
  } else if (fin) {
    fin_offset_ = off;
  }
  ScheduleAck(true);
}

void TcpEndpoint::ReceiveFin() {
  fin_received_ = true;
  rcv_nxt_ = rcv_data_end_ + 2;
  const MonoTime now = host_->Now();
  switch (state_) {
    case TcpState::kEstablished:
      SetState(TcpState::kCloseWait);
      break;
    case TcpState::kFinWait1:
      SetState(TcpState::kClosing);
      break;
    case TcpState::kFinWait2:
      SetState(TcpState::kTimeWait);
      end_at_ = now + host_->Options().time_wait;
      rto_at_ = persist_at_ = kNever;
      host_->EnterTimeWait(*this);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Application side

size_t TcpEndpoint::Readable() const { return rcv_data_end_ - rcv_read_; }

bool TcpEndpoint::ReadEof() const { return fin_received_ && Readable() == 0; }

size_t TcpEndpoint::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), Readable());
  if (n == 0 || !host_) return 0;
  rcv_buf_.Read(rcv_read_, out.first(n));
  rcv_read_ += n;
  rcv_buf_.Consume(rcv_read_, rcv_read_ == rcv_data_end_ && ooo_.empty());
  if (removed_) return n;
  const MonoTime now = host_->Now();
  if (host_->Options().moderate_rcvbuf) {
    mod_copied_ += n;
    base::Duration rtt =
        rtt_valid_ ? srtt_ : (rcv_rtt_.count() ? rcv_rtt_ : base::Duration(std::chrono::milliseconds(10)));
    rtt = std::max<base::Duration>(rtt, std::chrono::milliseconds(1));
    if (now - mod_start_ >= rtt) {
      const uint64_t want = 2 * mod_copied_;
      if (want > rcvbuf_size_) rcvbuf_size_ = std::min<size_t>(host_->Options().rcvbuf.max, want);
      mod_copied_ = 0;
      mod_start_ = now;
    }
  }
  MaybeSendWindowUpdate();
  host_->MemoryFreed();
  Schedule();
  return n;
}

size_t TcpEndpoint::Writable() const {
  if (!host_ || removed_ || fin_queued_ || error_) return 0;
  // A write that found the pool spent waits until memory is released.
  if (memory_wait_) return 0;
  if (state_ != TcpState::kEstablished && state_ != TcpState::kCloseWait) return 0;
  const uint64_t acked = snd_una_ > 0 ? std::min(snd_una_ - 1, snd_len_) : 0;
  const uint64_t buffered = snd_len_ - acked;
  return buffered < sndbuf_size_ ? sndbuf_size_ - buffered : 0;
}

size_t TcpEndpoint::Write(std::span<const uint8_t> data, bool push) {
  const size_t room = Writable();
  const size_t n = std::min(room, data.size());
  if (n == 0) return 0;
  const size_t stored = snd_buf_.Write(snd_len_, data.first(n));
  if (stored < n && !memory_wait_) {
    memory_wait_ = true;
    host_->WaitForMemory(*this);
  }
  snd_len_ += stored;
  if (push) Push();
  return stored;
}

void TcpEndpoint::Push() {
  if (!host_ || removed_) return;
  Output();
  Schedule();
}

void TcpEndpoint::Shutdown() {
  if (!host_ || removed_ || fin_queued_) return;
  switch (state_) {
    case TcpState::kSynReceived:
      fin_queued_ = true;  // sent once established
      return;
    case TcpState::kEstablished:
      fin_queued_ = true;
      SetState(TcpState::kFinWait1);
      break;
    case TcpState::kCloseWait:
      fin_queued_ = true;
      SetState(TcpState::kLastAck);
      break;
    default:
      return;
  }
  Output();
  Schedule();
}

void TcpEndpoint::Close() {
  if (!host_) return;
  observer_ = nullptr;
  if (removed_) {
    rcv_buf_.Clear();
    return;
  }
  orphaned_ = true;
  orphaned_at_ = host_->Now();
  if (Readable() > 0 || !ooo_.empty() || state_ == TcpState::kSynReceived) {
    Abort();
    return;
  }
  Shutdown();
  if (state_ == TcpState::kFinWait2) end_at_ = host_->Now() + host_->Options().fin_wait2_timeout;
  Schedule();
}

void TcpEndpoint::Abort() {
  if (!host_ || removed_) return;
  Fail(AbortedError(), state_ != TcpState::kTimeWait);
}

// ---------------------------------------------------------------------------------------
// Timers

base::MonoTime TcpEndpoint::NextDeadline() const {
  MonoTime t = std::min({rto_at_, pto_at_, reo_at_, persist_at_, delack_at_, end_at_});
  if (keepalive_ && established_ && state_ == TcpState::kEstablished) {
    t = std::min(t, ka_sent_ == 0 ? last_rx_ + ka_idle_ : keepalive_at_);
  }
  return t;
}

void TcpEndpoint::OnTimer(base::MonoTime now) {
  if (removed_ || !host_) return;
  const StackOptions& o = host_->Options();
  if (end_at_ <= now) {
    end_at_ = kNever;
    if (state_ == TcpState::kTimeWait || (state_ == TcpState::kFinWait2 && orphaned_)) {
      Finish();
      return;
    }
  }
  if (pto_at_ <= now) {
    pto_at_ = kNever;
    // Sending the probe restarts the retransmission timer.
    if (snd_nxt_ > snd_una_ && recovery_ == Recovery::kNone && tlp_end_ == 0 && established_) SendLossProbe();
  }
  if (rto_at_ <= now) {
    rto_at_ = kNever;
    if (state_ == TcpState::kSynReceived) {
      if (++backoff_ > o.synack_retries) {
        Fail(TimedOutError(), false);
        return;
      }
      rto_ = std::min(rto_ * 2, o.max_rto);
      SendSynAck();
      rto_at_ = now + rto_;
    } else if (snd_nxt_ > snd_una_) {
      if (++backoff_ > o.max_retransmits) {
        Fail(TimedOutError(), true);
        return;
      }
      rto_ = std::min(rto_ * 2, o.max_rto);
      host_->Count(TcpHost::Counter::kTimeout);
      OnRetransmissionTimeout();
      if (removed_) return;
      rto_at_ = now + RtoInterval();
    }
  }
  if (reo_at_ <= now) {
    reo_at_ = kNever;
    if (sack_ok_ && snd_nxt_ > snd_una_) {
      DetectLoss();
      if (!lost_.empty() && recovery_ == Recovery::kNone) StartRecovery();
      Output();
      if (removed_) return;
    }
  }
  if (persist_at_ <= now) {
    persist_at_ = kNever;
    if (snd_wnd_ == 0 && SndEnd() > snd_nxt_ && snd_nxt_ == snd_una_) {
      // Closed by the application and held at a zero window: given up after the same time
      // as FIN-WAIT-2 (the peer answering every probe does not keep it forever).
      if (orphaned_ && zero_wnd_since_ != kNever &&
          now - std::max(zero_wnd_since_, orphaned_at_) >= o.fin_wait2_timeout) {
        Fail(TimedOutError(), true);
        return;
      }
      if (++probes_ > o.max_retransmits) {
        Fail(TimedOutError(), true);
        return;
      }
      SendProbe();
      persist_backoff_ = std::min(persist_backoff_ + 1, 10);
      const base::Duration interval = std::min(rto_ * (1 << persist_backoff_), o.max_rto);
      persist_at_ = now + interval;
    }
  }
  if (delack_at_ <= now) {
    delack_at_ = kNever;
    if (segs_unacked_ > 0 || last_ack_sent_ != rcv_nxt_) SendAck();
  }
  if (keepalive_ && state_ == TcpState::kEstablished) {
    const MonoTime due = ka_sent_ == 0 ? last_rx_ + ka_idle_ : keepalive_at_;
    if (due <= now) {
      if (ka_sent_ >= ka_count_) {
        Fail(TimedOutError(), true);
        return;
      }
      SendProbe();
      ka_sent_++;
      keepalive_at_ = now + ka_interval_;
    }
  }
}

void TcpEndpoint::Schedule() {
  if (host_ && !removed_) host_->Reschedule(*this);
}

// ---------------------------------------------------------------------------------------
// Output

uint32_t TcpEndpoint::TsVal() const { return host_->TsNow() + ts_offset_; }

uint64_t TcpEndpoint::ReceiveRoom(bool* memory_limited) const {
  const uint64_t buffered = rcv_data_end_ - rcv_read_;
  uint64_t room = rcvbuf_size_ > buffered ? rcvbuf_size_ - buffered : 0;
  const ChunkPool& pool = host_->Chunks();
  const uint64_t free_mem = pool.limit() > pool.in_use() ? pool.limit() - pool.in_use() : 0;
  if (memory_limited) *memory_limited = free_mem < room;
  return std::min(room, free_mem);
}

void TcpEndpoint::WatchMemoryForWindow() {
  if (window_wait_ || removed_ || !host_) return;
  bool limited = false;
  (void)ReceiveRoom(&limited);
  if (!limited) return;
  window_wait_ = true;
  host_->WaitForWindowMemory(*this);
}

uint16_t TcpEndpoint::WindowField() {
  const uint64_t max_wnd = uint64_t{65535} << rcv_wscale_;
  bool memory_limited = false;
  uint64_t edge = rcv_nxt_ + std::min(ReceiveRoom(&memory_limited), max_wnd);
  // A window the pool holds down opens again when memory is released.
  if (memory_limited) WatchMemoryForWindow();
  // Receiver side silly-window avoidance: move the edge only in worthwhile steps.
  if (edge > rcv_adv_ && edge - rcv_adv_ < std::min<uint64_t>(rcvbuf_size_ / 2, mss_) && rcv_adv_ > rcv_nxt_) {
    edge = rcv_adv_;
  }
  if (edge < rcv_adv_) edge = rcv_adv_;  // never shrink
  const uint64_t wnd = edge - rcv_nxt_;
  uint64_t field = wnd >> rcv_wscale_;
  if (rcv_nxt_ + (field << rcv_wscale_) < rcv_adv_) field++;
  field = std::min<uint64_t>(field, 65535);
  rcv_adv_ = std::max(rcv_adv_, rcv_nxt_ + (field << rcv_wscale_));
  return static_cast<uint16_t>(field);
}

bool TcpEndpoint::MaybeSendWindowUpdate() {
  if (state_ != TcpState::kEstablished && state_ != TcpState::kFinWait1 && state_ != TcpState::kFinWait2) return false;
  const uint64_t cur = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  const uint64_t room = std::min(ReceiveRoom(), uint64_t{65535} << rcv_wscale_);
  // While the application works through a full buffer, an update for every read would let
  // the peer send a read's worth at a time, each step a packet both ways: the window opens
  // in steps of a quarter of the buffer (at most kWindowStep) then, and in steps of one
  // segment once everything was read.
  const uint64_t step =
      Readable() == 0 ? mss_ : std::max<uint64_t>(mss_, std::min<uint64_t>(rcvbuf_size_ / 4, kWindowStep));
  if (room >= 2 * cur && room - cur >= step) {
    SendAck();
    return true;
  }
  return false;
}

void TcpEndpoint::ScheduleAck(bool immediate) {
  if (immediate || quickack_ > 0 || ++segs_unacked_ >= 2) {
    if (quickack_ > 0) quickack_--;
    pending_ack_ = true;
    return;
  }
  if (delack_at_ == kNever) delack_at_ = host_->Now() + host_->Options().delayed_ack;
}

void TcpEndpoint::SendSegment(uint64_t pos, size_t data_len, uint8_t flags) {
  TcpOutOptions opts;
  bool any = false;
  if (ts_ok_) {
    opts.ts = true;
    opts.ts_val = TsVal();
    opts.ts_ecr = ts_recent_;
    any = true;
  }
  if (sack_ok_ && !ooo_.empty()) {
    // The block with the latest arrival first, then the others from the top down.
    const auto& r = ooo_.ranges();
    const RangeSet::Range* latest = ooo_.Find(last_ooo_start_);
    auto add = [&](const RangeSet::Range& x) {
      if (opts.sack_count >= 4) return;
      opts.sack[opts.sack_count++] = SackBlock{RcvSeq(x.start + 1), RcvSeq(x.end + 1)};
    };
    if (latest) add(*latest);
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
      if (latest && *it == *latest) continue;
      add(*it);
    }
    any = true;
  }
  flags |= kAck;
  const uint16_t window = WindowField();
  const uint32_t seg = SegmentPayload();
  host_->EmitTcp(flow_, SndSeq(pos), RcvSeq(rcv_nxt_), flags, window, any ? &opts : nullptr, &snd_buf_, pos - 1,
                 data_len, data_len > seg ? static_cast<uint16_t>(seg) : uint16_t{0});
  last_ack_sent_ = rcv_nxt_;
  segs_unacked_ = 0;
  delack_at_ = kNever;
  pending_ack_ = false;
}

void TcpEndpoint::SendSynAck() {
  const StackOptions& o = host_->Options();
  const bool v6 = flow_.local.ip.is_v6();
  TcpOutOptions opts;
  opts.mss = static_cast<uint16_t>(OwnMss(o.mtu, v6));
  if (o.window_scaling && rcv_wscale_ > 0)
    opts.wscale = static_cast<int8_t>(rcv_wscale_);
  else if (o.window_scaling && snd_wscale_ > 0)
    opts.wscale = 0;
  opts.sack_permitted = sack_ok_;
  if (ts_ok_) {
    opts.ts = true;
    opts.ts_val = TsVal();
    opts.ts_ecr = ts_recent_;
  }
  bool memory_limited = false;
  const uint16_t window = static_cast<uint16_t>(std::min<uint64_t>(ReceiveRoom(&memory_limited), 65535));
  if (memory_limited) WatchMemoryForWindow();
  rcv_adv_ = std::max(rcv_adv_, rcv_nxt_ + window);
  if (backoff_ == 0) {
    rtt_timing_ = true;
    rtt_start_ = host_->Now();
  } else {
    rtt_timing_ = false;
  }
  host_->EmitTcp(flow_, SndSeq(0), RcvSeq(rcv_nxt_), kSyn | kAck, window, &opts, nullptr, 0, 0);
  last_ack_sent_ = rcv_nxt_;
}

void TcpEndpoint::SendAck() {
  if (!established_) return;
  SendSegment(snd_nxt_, 0, 0);
}

void TcpEndpoint::SendProbe() {
  // An old sequence number: the peer answers with an ACK that carries its window.
  SendSegment(snd_una_ - 1, 0, 0);
}

void TcpEndpoint::SendRst() {
  host_->Count(TcpHost::Counter::kResetSent);
  host_->EmitTcp(flow_, SndSeq(snd_nxt_), RcvSeq(rcv_nxt_), kRst | kAck, 0, nullptr, nullptr, 0, 0);
}

uint32_t TcpEndpoint::SegmentPayload() const {
  if (!sack_ok_ || ooo_.empty()) return mss_;
  // The SACK blocks that go along take room from the payload.
  const size_t room = kTcpMaxOptions - (ts_ok_ ? 12 : 0);
  size_t blocks = std::min<size_t>(ooo_.size(), 4);
  while (blocks > 0 && 4 + blocks * 8 > room) blocks--;
  const uint32_t opt = blocks ? static_cast<uint32_t>(4 + blocks * 8) : 0;
  return mss_ > opt + 64 ? mss_ - opt : 64;
}

uint64_t TcpEndpoint::SendRange(uint64_t pos, uint64_t max_len, bool retransmit, uint64_t big) {
  const uint64_t fin = FinPos();
  const uint64_t seg_max = big ? big : SegmentPayload();
  uint64_t data = 0;
  if (pos < fin) data = std::min<uint64_t>({max_len, seg_max, fin - pos});
  uint8_t flags = 0;
  uint64_t len = data;
  if (fin_queued_ && pos + data == fin && max_len > data) {
    flags |= kFin;
    len++;
  }
  if (len == 0) return 0;
  if (data > 0 && pos + data == fin) flags |= kPsh;
  SendSegment(pos, static_cast<size_t>(data), flags);
  if (recovery_ == Recovery::kFast) prr_out_ += len;
  if (retransmit) {
    retransmits_++;
    host_->Count(TcpHost::Counter::kRetransmit);
  } else {
    bytes_sent_ += data;
  }
  return len;
}

void TcpEndpoint::Output(bool force_one) {
  if (removed_ || !host_ || !established_) return;
  switch (state_) {
    case TcpState::kEstablished:
    case TcpState::kCloseWait:
    case TcpState::kFinWait1:
    case TcpState::kClosing:
    case TcpState::kLastAck:
      break;
    default:
      return;
  }
  const MonoTime now = host_->Now();
  force_one = force_one || rexmit_now_;
  rexmit_now_ = false;
  bool sent_new = false;
  for (int guard = 0; guard < 100000; guard++) {
    const uint64_t pipe = Pipe();
    const uint64_t cwnd = recovery_ == Recovery::kFast ? prr_cwnd_ : cc_.cwnd();
    const bool can = force_one || pipe < cwnd;
    // What was found lost first.
    if (!lost_.empty()) {
      lost_.RemoveBelow(snd_una_);
      if (!lost_.empty()) {
        const RangeSet::Range r = lost_.front();
        if (!can) {
          cwnd_limited_ = true;
          break;
        }
        const uint64_t sent = SendRange(r.start, r.end - r.start, true);
        if (sent == 0) {
          lost_.Remove(r.start, r.end);
          continue;
        }
        lost_.Remove(r.start, r.start + sent);
        rack_.Sent(r.start, r.start + sent, now, true);
        force_one = false;
        continue;
      }
    }
    // New data, then the FIN.
    const uint64_t fin = FinPos();
    const bool fin_pending = fin_queued_ && snd_nxt_ <= fin;
    const uint64_t data_left = snd_nxt_ < fin ? fin - snd_nxt_ : 0;
    const uint64_t edge = snd_una_ + snd_wnd_;
    const uint64_t room = edge > snd_nxt_ ? edge - snd_nxt_ : 0;
    const uint64_t seg_max = SegmentPayload();
    // New data goes out in packets of many segments where the link splits them, as far as
    // the congestion window allows.
    uint64_t big = seg_max;
    if (seg_max == mss_) {
      const size_t hdr = IpHeaderSize(flow_.local.ip.is_v6()) + kTcpHeaderSize + (ts_ok_ ? 12 : 0);
      const uint64_t g = host_->GsoPayload(hdr);
      if (g > 2 * mss_) big = g / mss_ * mss_;
    }
    uint64_t data = std::min<uint64_t>({data_left, room, big});
    if (data > seg_max) {
      const uint64_t allow = pipe < cwnd ? cwnd - pipe : 0;
      if (data > allow) data = std::max(seg_max, allow / seg_max * seg_max);
      data = std::min(data, std::min(data_left, room));
    }
    const bool with_fin = fin_pending && data == data_left;
    if ((data_left == 0 && !fin_pending) || (data == 0 && !with_fin)) {
      if (data_left == 0 && !fin_pending) cwnd_limited_ = false;
      break;
    }
    if (!can) {
      cwnd_limited_ = true;
      break;
    }
    if (!force_one && pipe > 0 && pipe + data > cwnd) {
      cwnd_limited_ = true;
      break;
    }
    // Sender side silly-window avoidance: no small segment while more waits and data is out.
    if (data < seg_max && data < data_left && snd_nxt_ > snd_una_) break;
    const uint64_t sent = SendRange(snd_nxt_, data + (with_fin ? 1 : 0), false, data > seg_max ? data : 0);
    if (sent == 0) break;
    rack_.Sent(snd_nxt_, snd_nxt_ + sent, now, false);
    snd_nxt_ += sent;
    sent_new = true;
    force_one = false;
  }
  if (snd_nxt_ > snd_una_ && rto_at_ == kNever) rto_at_ = now + RtoInterval();
  if (sent_new) ArmLossProbe();
  if (snd_wnd_ == 0 && SndEnd() > snd_nxt_ && snd_nxt_ == snd_una_ && persist_at_ == kNever) {
    persist_at_ = now + rto_;
    if (zero_wnd_since_ == kNever) zero_wnd_since_ = now;
  }
}

// ---------------------------------------------------------------------------------------
// Ends

void TcpEndpoint::SetState(TcpState s) {
  if (s == state_) return;
  state_ = s;
  Notify(kStateChanged);
}

void TcpEndpoint::Notify(uint32_t events) {
  if (observer_) observer_(events);
}

void TcpEndpoint::Fail(const base::Error& e, bool send_rst) {
  if (removed_ || !host_) return;
  if (send_rst && established_) SendRst();
  if (!error_) error_ = e;
  rto_at_ = pto_at_ = reo_at_ = persist_at_ = delack_at_ = end_at_ = kNever;
  SetState(TcpState::kClosed);
  snd_buf_.Clear();
  rcv_buf_.Clear();
  rcv_read_ = rcv_data_end_;
  ooo_.Clear();
  sacked_.Clear();
  lost_.Clear();
  rack_.Clear();
  Unlink();
  host_->MemoryFreed();
  Notify(kReadable | kWritable | kStateChanged);
}

void TcpEndpoint::Finish() {
  if (removed_ || !host_) return;
  rto_at_ = pto_at_ = reo_at_ = persist_at_ = delack_at_ = end_at_ = kNever;
  Unlink();
  SetState(TcpState::kClosed);
  snd_buf_.Clear();
  if (orphaned_) rcv_buf_.Clear();
  ooo_.Clear();
  sacked_.Clear();
  lost_.Clear();
  rack_.Clear();
  host_->MemoryFreed();
  Notify(kReadable | kWritable | kStateChanged);
}

void TcpEndpoint::Unlink() {
  if (removed_) return;
  removed_ = true;
  host_->Remove(*this);
}

void TcpEndpoint::OnMemoryFreed() {
  memory_wait_ = false;
  Notify(kWritable);
}

void TcpEndpoint::OnWindowMemoryFreed() {
  window_wait_ = false;
  if (removed_) return;
  if (!MaybeSendWindowUpdate()) WatchMemoryForWindow();
}

void TcpEndpoint::Detach(const base::Error& why, bool send_rst) {
  if (!host_) return;
  if (!removed_) {
    if (send_rst && established_ && state_ != TcpState::kTimeWait) SendRst();
    if (!error_ && !(state_ == TcpState::kClosed)) error_ = why;
    removed_ = true;
    state_ = TcpState::kClosed;
  }
  snd_buf_.Clear();
  rcv_buf_.Clear();
  rcv_read_ = rcv_data_end_;
  ooo_.Clear();
  Notify(kReadable | kWritable | kStateChanged);
  host_ = nullptr;
}

TcpEndpoint::Info TcpEndpoint::info() const {
  Info i{};
  i.state = state_;
  i.mss = mss_;
  i.snd_wscale = snd_wscale_;
  i.rcv_wscale = rcv_wscale_;
  i.sack = sack_ok_;
  i.timestamps = ts_ok_;
  i.cwnd = cc_.cwnd();
  i.ssthresh = cc_.ssthresh();
  i.snd_wnd = snd_wnd_;
  i.rcv_wnd = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  i.rcvbuf = rcvbuf_size_;
  i.sndbuf = sndbuf_size_;
  i.srtt = srtt_;
  i.rto = rto_;
  i.retransmits = retransmits_;
  i.loss_probes = loss_probes_;
  i.unacked = snd_nxt_ - snd_una_;
  i.bytes_sent = bytes_sent_;
  i.bytes_received = bytes_received_;
  return i;
}

}  // namespace platform::netstack
