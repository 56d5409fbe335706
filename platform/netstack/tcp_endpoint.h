// One TCP connection of the stack, passive side only (the forwarder answers every SYN).
//
// Sequence numbers are kept as 64-bit positions counted from the initial sequence number:
// on either side position 0 is the SYN, data byte k (from 0) sits at position k + 1 and
// the FIN right after the last byte. 32-bit wire values are unwrapped against the nearest
// known position, so no comparison below needs modular arithmetic.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "platform/netstack/addr.h"
#include "platform/netstack/buffer.h"
#include "platform/netstack/tcp_cubic.h"
#include "platform/netstack/tcp_host.h"
#include "platform/netstack/tcp_rack.h"
#include "platform/netstack/tcp_segment.h"

namespace platform::netstack {

enum class TcpState {
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kClosing,
  kTimeWait,
  kCloseWait,
  kLastAck,
  kClosed,
};
const char* TcpStateName(TcpState s);

class TcpEndpoint final : public std::enable_shared_from_this<TcpEndpoint>, public StackedEndpoint {
 public:
  enum Event : uint32_t {
    kReadable = 1,      // data, end of stream or an error to read
    kWritable = 2,      // room in the send buffer, or an error
    kStateChanged = 4,  // established, closed
  };
  // Runs inside the stack's processing; it must not call back into the stack.
  using Observer = std::function<void(uint32_t events)>;

  struct Info {
    TcpState state;
    uint32_t mss;
    int snd_wscale;
    int rcv_wscale;
    bool sack;
    bool timestamps;
    uint64_t cwnd;
    uint64_t ssthresh;
    uint64_t snd_wnd;
    uint64_t rcv_wnd;
    size_t rcvbuf;
    size_t sndbuf;
    base::Duration srtt;
    base::Duration rto;
    uint64_t retransmits;
    uint64_t loss_probes;
    uint64_t unacked;         // sent and not yet acknowledged (SYN and FIN count one)
    uint64_t bytes_sent;      // first transmissions
    uint64_t bytes_received;  // in order
  };

  // An endpoint of `host` (its stack) for `flow`; the host opens it.
  TcpEndpoint(TcpHost* host, const FlowId& flow);
  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  const FlowId& flow() const { return flow_; }
  TcpState state() const { return state_; }
  // Past the handshake (established or any state after it).
  bool Established() const { return established_; }
  // Why the connection ended abnormally (reset by the peer, timed out, aborted).
  const std::optional<base::Error>& error() const { return error_; }

  // Bytes ready to read.
  size_t Readable() const;
  // Copies up to out.size() bytes; may send a window update.
  size_t Read(std::span<uint8_t> out);
  // The peer's FIN was reached and everything before it was read.
  bool ReadEof() const;

  // Room left in the send buffer (0 once the write side is shut or the connection ended).
  size_t Writable() const;
  // Queues as much of `data` as fits and sends what the windows allow; returns the count.
  // With `push` false nothing is sent yet: several writes then leave in the fewest
  // packets, once Push is called.
  size_t Write(std::span<const uint8_t> data, bool push = true);
  // Sends what the windows allow of the queued data.
  void Push();
  // Sends a FIN after the queued data. Idempotent.
  void Shutdown();
  bool WriteShut() const { return fin_queued_; }
  // Ends the connection for the application: FIN after queued data, or RST when unread
  // data is left. The stack finishes the close on its own.
  void Close();
  // Sends a RST and ends the connection now.
  void Abort();

  void SetObserver(Observer o) { observer_ = std::move(o); }
  void SetKeepAlive(bool on, base::Duration idle = std::chrono::hours(2),
                    base::Duration interval = std::chrono::seconds(75), int count = 9);
  Info info() const;

 private:
  // StackedEndpoint: what the stack drives.
  void Open(uint32_t irs, uint16_t window, const TcpOptions& syn) override;
  void Input(const TcpSegment& seg) override;
  void OnTimer(base::MonoTime now) override;
  base::MonoTime NextDeadline() const override;
  bool Removed() const override { return removed_; }
  void Finish() override;
  void Detach(const base::Error& why, bool send_rst) override;
  void OnMemoryFreed() override;
  void OnWindowMemoryFreed() override;

  // Segment processing pieces.
  bool CheckPaws(const TcpSegment& seg);
  void UpdateTsRecent(const TcpSegment& seg, uint64_t seg_pos);
  // A challenge ACK, at most so many per interval.
  void SendChallengeAck();
  void ProcessAck(const TcpSegment& seg, uint64_t seg_pos, uint64_t ack_pos);
  // Takes the SACK blocks into the scoreboard; true when the first reports a duplicate.
  bool ProcessSack(const TcpSegment& seg, uint64_t ack_pos);
  void ProcessData(const TcpSegment& seg, uint64_t seg_pos, std::span<const uint8_t> data, bool fin);
  void ReceiveFin();
  // A loss found by acknowledgments: the window is reduced once for everything sent so far.
  void StartRecovery();
  void OnRetransmissionTimeout();
  // Marks what RACK finds lost and arms its reordering timer.
  void DetectLoss();
  // Arms the loss probe timer, when a probe may be sent.
  void ArmLossProbe();
  void SendLossProbe();
  uint64_t Pipe() const;
  // How long the retransmission timer runs when armed now.
  base::Duration RtoInterval() const;
  // Proportional rate reduction in fast recovery (RFC 6937): the window for what `delivered`
  // bytes, newly acknowledged or SACKed, let out.
  void PrrOnAck(uint64_t delivered);
  void UpdateRtt(base::Duration sample);
  void OnEstablished();

  // Output.
  void Output(bool force_one = false);
  // Payload bytes of a full segment now: the MSS less the SACK blocks that go along.
  uint32_t SegmentPayload() const;
  // Sends what fits of [pos, pos + max_len) in one segment; returns the positions sent.
  // `seg_max` (when not 0) allows a packet larger than one segment, which the link splits.
  uint64_t SendRange(uint64_t pos, uint64_t max_len, bool retransmit, uint64_t seg_max = 0);
  void SendSynAck();
  void SendAck();
  void SendRst();
  void SendProbe();
  void SendSegment(uint64_t pos, size_t data_len, uint8_t flags);
  uint16_t WindowField();
  uint32_t TsVal() const;
  // Room for new data; `memory_limited` tells whether the pool, not the buffer, limits it.
  uint64_t ReceiveRoom(bool* memory_limited = nullptr) const;
  // True when an update was sent.
  bool MaybeSendWindowUpdate();
  // Asks the stack for a call when memory is released while the pool limits the window.
  void WatchMemoryForWindow();
  void ScheduleAck(bool immediate);
  void ArmRto();

  // Ends: error or normal.
  void Fail(const base::Error& e, bool send_rst);
  // Leaves the stack's table (once).
  void Unlink();
  void SetState(TcpState s);
  void Notify(uint32_t events);
  void Schedule();

  uint32_t SndSeq(uint64_t pos) const { return iss_ + static_cast<uint32_t>(pos); }
  uint32_t RcvSeq(uint64_t pos) const { return irs_ + static_cast<uint32_t>(pos); }
  uint64_t UnwrapSnd(uint32_t seq) const;
  uint64_t UnwrapRcv(uint32_t seq) const;
  // Position one past the last thing queued to send (data and FIN).
  uint64_t SndEnd() const { return 1 + snd_len_ + (fin_queued_ ? 1 : 0); }
  uint64_t FinPos() const { return 1 + snd_len_; }

  TcpHost* host_;  // null once the stack went away
  FlowId flow_;
  TcpState state_ = TcpState::kSynReceived;
  bool established_ = false;
  std::optional<base::Error> error_;
  Observer observer_;
  bool orphaned_ = false;  // closed by the application
  base::MonoTime orphaned_at_{};
  bool removed_ = false;

  // Send side.
  uint32_t iss_ = 0;
  uint64_t snd_una_ = 0;
  uint64_t snd_nxt_ = 0;
  uint64_t snd_len_ = 0;  // data bytes the application queued in total
  bool fin_queued_ = false;
  uint64_t snd_wnd_ = 0;
  uint64_t snd_wl1_ = 0;
  uint64_t snd_wl2_ = 0;
  uint64_t max_snd_wnd_ = 0;
  uint8_t snd_wscale_ = 0;
  SeqBuffer snd_buf_;
  size_t sndbuf_size_;
  bool memory_wait_ = false;
  bool window_wait_ = false;  // in the stack's window waiters

  // Receive side.
  uint32_t irs_ = 0;
  uint64_t rcv_nxt_ = 0;
  uint64_t rcv_adv_ = 0;       // right edge of the window last advertised
  uint64_t rcv_data_end_ = 0;  // data offset of the next in-order byte
  uint64_t rcv_read_ = 0;      // data offset of the next byte to read
  uint8_t rcv_wscale_ = 0;
  SeqBuffer rcv_buf_;
  RangeSet ooo_;  // out-of-order data offsets held
  uint64_t last_ooo_start_ = 0;
  std::optional<uint64_t> fin_offset_;  // data offset of the peer's FIN once seen
  bool fin_received_ = false;
  size_t rcvbuf_size_;
  uint64_t last_ack_sent_ = 0;
  int segs_unacked_ = 0;
  bool pending_ack_ = false;
  int quickack_ = 0;

  // Options.
  uint32_t mss_ = 536;  // payload bytes per segment, options excluded
  uint32_t peer_mss_ = 536;
  bool sack_ok_ = false;
  bool ts_ok_ = false;
  uint32_t ts_recent_ = 0;
  uint32_t ts_offset_ = 0;

  // Round-trip time and retransmission.
  base::Duration srtt_{0};
  base::Duration rttvar_{0};
  base::Duration rto_;
  bool rtt_valid_ = false;
  bool rtt_timing_ = false;  // the SYN-ACK's round trip
  base::MonoTime rtt_start_{};
  base::MonoTime next_rtt_sample_{};  // data: about one sample per round trip
  base::Duration rcv_rtt_{0};
  int backoff_ = 0;
  uint64_t retransmits_ = 0;

  // Congestion control and loss recovery.
  Cubic cc_;
  bool cwnd_limited_ = false;
  enum class Recovery { kNone, kFast, kTimeout } recovery_ = Recovery::kNone;
  uint64_t recover_ = 0;  // recovery ends when this is acknowledged
  int dupacks_ = 0;
  bool rexmit_now_ = false;  // a retransmission goes out even when the window is full
  RangeSet sacked_;          // positions the peer reported holding
  RangeSet lost_;            // positions found lost and not yet sent again
  TcpRack rack_;             // what is in flight, and when it was sent
  // The loss probe in flight: it ends at tlp_end_ (0: none); tlp_retransmit_ tells whether
  // it sent old data again.
  // Proportional rate reduction: bytes delivered and sent since recovery began, what was in
  // flight then, and the window it gives.
  uint64_t prr_delivered_ = 0;
  uint64_t prr_out_ = 0;
  uint64_t recover_fs_ = 0;
  uint64_t prr_cwnd_ = 0;
  uint64_t tlp_end_ = 0;
  bool tlp_retransmit_ = false;
  uint64_t loss_probes_ = 0;

  // Zero-window probing and keep-alive.
  int probes_ = 0;  // probes without an answer
  int persist_backoff_ = 0;
  base::MonoTime zero_wnd_since_ = base::MonoTime::max();  // the peer's window closed
  base::MonoTime challenge_start_{};
  int challenge_sent_ = 0;
  bool keepalive_ = false;
  base::Duration ka_idle_{std::chrono::hours(2)};
  base::Duration ka_interval_{std::chrono::seconds(75)};
  int ka_count_ = 9;
  int ka_sent_ = 0;
  base::MonoTime last_rx_{};

  // Receive-buffer moderation.
  uint64_t mod_copied_ = 0;
  base::MonoTime mod_start_{};

  // Timers (MonoTime::max() = off).
  base::MonoTime rto_at_ = base::MonoTime::max();
  base::MonoTime pto_at_ = base::MonoTime::max();  // loss probe
  base::MonoTime reo_at_ = base::MonoTime::max();  // RACK's reordering window ends
  base::MonoTime persist_at_ = base::MonoTime::max();
  base::MonoTime delack_at_ = base::MonoTime::max();
  base::MonoTime keepalive_at_ = base::MonoTime::max();
  base::MonoTime end_at_ = base::MonoTime::max();  // TIME-WAIT or FIN-WAIT-2 limit

  uint64_t bytes_sent_ = 0;
  uint64_t bytes_received_ = 0;
};

}  // namespace platform::netstack
