// What a connection asks of its congestion controller, the RTT statistics it shares with
// it, and the library's own default controller.
//
// Units: byte counts, packet numbers (-1 = none), instants (nanoseconds of MonotonicNow,
// 0 = unset) and durations (nanoseconds), all signed 64-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace platform::quic {

using Instant = int64_t;
using Duration = int64_t;
using ByteCount = int64_t;
using PacketNumber = int64_t;

inline constexpr Duration kMillisecond = 1000000;
inline constexpr Duration kSecond = 1000000000;
inline constexpr ByteCount kMaxByteCount = (int64_t{1} << 62) - 1;

// The library's monotonic clock. Its origin lies one hour before the process started, so
// no real instant is 0.
Instant MonotonicNow();

// RFC 9002 section 5: the RTT estimator of one connection.
class RttStats {
 public:
  // A new sample: the time from sending the largest newly acknowledged packet to its ACK,
  // and the peer's reported ACK delay (capped by max_ack_delay once the handshake is done).
  void Update(Duration latest, Duration ack_delay, bool handshake_confirmed);
  void SetMaxAckDelay(Duration d) { max_ack_delay_ = d; }
  // After a path change: forget everything.
  void Reset();

  bool HasSample() const { return has_sample_; }
  Duration MinRtt() const { return min_rtt_; }
  Duration SmoothedRtt() const { return smoothed_; }
  Duration LatestRtt() const { return latest_; }
  Duration RttVar() const { return var_; }
  Duration MaxAckDelay() const { return max_ack_delay_; }
  // The probe time-out without back-off, ACK delay included when `with_ack_delay`.
  Duration Pto(bool with_ack_delay) const;

 private:
  bool has_sample_ = false;
  Duration min_rtt_ = 0, smoothed_ = 0, latest_ = 0, var_ = 0;
  Duration max_ack_delay_ = 25 * kMillisecond;
};

struct AckedPacketInfo {
  PacketNumber packet_number = -1;
  ByteCount bytes_acked = 0;
  Instant receive_time = 0;  // always 0
};

struct LostPacketInfo {
  PacketNumber packet_number = -1;
  ByteCount bytes_lost = 0;
};

// The operations in the order the connection's calls are described.
class CongestionController {
 public:
  virtual ~CongestionController() = default;
  virtual Instant TimeUntilSend(ByteCount bytes_in_flight) const = 0;
  virtual bool HasPacingBudget(Instant now) const = 0;
  virtual void OnPacketSent(Instant sent_time, ByteCount bytes_in_flight, PacketNumber pn, ByteCount bytes,
                            bool retransmittable) = 0;
  virtual bool CanSend(ByteCount bytes_in_flight) const = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount prior_in_flight, Instant event_time) = 0;
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  virtual void SetRTTStatsProvider(const RttStats* stats) = 0;
  // The extended operation: once per ACK frame or loss-timer expiry that acknowledged or
  // declared lost at least one packet. Controllers without it leave it empty.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Instant event_time,
                                   std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
    (void)prior_in_flight, (void)event_time, (void)acked, (void)lost;
  }
  // The connection has nothing more to send (no stream data its flow control lets go, no
  // datagram) while the controller allowed it to send: what goes out until more data comes
  // measures the application, not the path. Not called while the window or the pacer holds
  // the connection back.
  virtual void OnAppLimited(ByteCount bytes_in_flight) { (void)bytes_in_flight; }
};

// What an installer sees of a connection.
class CongestionHost {
 public:
  virtual ~CongestionHost() = default;
  // True when the remote address is a plain UDP address (IPv4 or IPv6).
  virtual bool RemoteIsUdpAddress() const = 0;
  // Makes `c` the connection's controller: hands it the RTT statistics first, then uses it
  // for every later call. The old controller is dropped.
  virtual void SetCongestionControl(std::unique_ptr<CongestionController> c) = 0;
};

// The library's default: NewReno (RFC 9002 appendix B) with a pacer that spreads the
// window over the smoothed RTT.
std::unique_ptr<CongestionController> NewRenoController(ByteCount max_datagram_size = 1200);

}  // namespace platform::quic
