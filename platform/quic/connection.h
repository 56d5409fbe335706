// One QUIC version 1 connection, client or server, as a state machine over datagrams: the
// caller feeds received datagrams (Receive), asks for datagrams to send (Send), and calls
// OnTimeout at NextTimeout(). It owns no socket and reads no clock.
//
// Paths are opaque numbers the caller assigns per remote address; a datagram from a new
// path is answered there only after the path is validated (beyond three times the bytes
// received on it).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/quic/buffers.h"
#include "platform/quic/congestion.h"
#include "platform/quic/frames.h"
#include "platform/quic/packet.h"
#include "platform/quic/transport_params.h"
#include "platform/tls/quic.h"

namespace platform::quic {

using PathId = uint64_t;
inline constexpr size_t kLocalCidLength = 8;

struct ConnectionOptions {
  // Our limits; the connection fills in the connection IDs.
  TransportParams params = DefaultParams();
  // The largest UDP payload we send.
  size_t max_datagram_size = 1252;
  tls::RandomFn random;  // tls::SystemRandom when empty
  // The controller until another is installed; NewReno when empty.
  std::function<std::unique_ptr<CongestionController>()> congestion;
  bool remote_is_udp = true;
  // Bytes a stream may hold unacknowledged before StreamWrite takes no more.
  size_t stream_send_buffer = 4 << 20;
  // Incoming datagrams kept until read.
  size_t datagram_queue = 256;
  // After this long without a packet from the peer, a PING goes out (0: never), so that an
  // idle connection is not closed by either side's idle time-out.
  Duration keep_alive = 0;
  // How far past what the application has read the peer may send, on each stream and on the
  // whole connection, once the initial limits of `params` are used up (0, or less than the
  // initial limit: the initial limit).
  uint64_t stream_receive_window = 0;
  uint64_t conn_receive_window = 0;
  // The stateless reset token of each of our connection IDs; random when empty. A server
  // endpoint derives them from a key so it can answer for connections it has forgotten.
  std::function<Bytes(ByteView cid)> reset_token;

  static TransportParams DefaultParams();
};

enum class EventKind {
  kHandshakeDone,
  kStreamOpened,    // the peer opened a stream
  kStreamReadable,  // data or the end of a stream arrived
  kStreamWritable,  // room for more data
  kStreamReset,     // the peer reset its sending side (code)
  kStopSending,     // the peer asks us to stop sending (code)
  kDatagram,
  kNewToken,
  kClosed,
};

struct Event {
  EventKind kind;
  uint64_t stream_id = 0;
  uint64_t code = 0;
};

struct CloseInfo {
  bool application = false;
  uint64_t code = 0;
  std::string reason;
  bool by_peer = false;
  bool idle = false;
};

class Connection : public CongestionHost {
 public:
  // A client connection; the TLS configuration gets the QUIC hello from these options.
  static base::Result<std::unique_ptr<Connection>> Client(ConnectionOptions options, tls::ClientConfig tls,
                                                          std::vector<std::string> alpn, PathId path, Instant now);
  // A server connection for a client's first Initial: its Destination and Source
  // Connection IDs, and, after a Retry, the original Destination Connection ID and the
  // Retry's Source Connection ID. `address_validated` after a Retry token.
  static base::Result<std::unique_ptr<Connection>> Server(ConnectionOptions options, tls::QuicServerConfig tls,
                                                          ByteView client_dcid, ByteView client_scid,
                                                          std::optional<Bytes> original_dcid,
                                                          std::optional<Bytes> retry_scid, PathId path, Instant now);
  ~Connection() override;

  void Receive(Instant now, ByteView datagram, PathId path);
  // Writes one datagram into `out` (at most out.size() bytes) and says on which path it
  // goes; 0 when nothing is to be sent now.
  size_t Send(Instant now, std::span<uint8_t> out, PathId& path);
  // When OnTimeout wants to run; 0 when no timer is set.
  Instant NextTimeout() const;
  void OnTimeout(Instant now);

  std::optional<Event> NextEvent();

  // Streams.
  base::Result<uint64_t> OpenStream(bool bidirectional);
  // Takes as much of `data` as the stream's buffer allows; `fin` ends the stream once all
  // of `data` is taken.
  base::Result<size_t> StreamWrite(uint64_t id, ByteView data, bool fin);
  // Copies received bytes; `fin` is set once the end of the stream has been read.
  base::Result<size_t> StreamRead(uint64_t id, std::span<uint8_t> out, bool& fin);
  base::Result<void> ResetStream(uint64_t id, uint64_t code);
  base::Result<void> StopSending(uint64_t id, uint64_t code);
  bool StreamExists(uint64_t id) const { return streams_.count(id) > 0; }
  // Unacknowledged bytes of the stream's sending side.
  size_t StreamBuffered(uint64_t id) const;
  // The peer asked us to stop sending on the stream (or the stream is gone).
  bool StreamSendStopped(uint64_t id) const;

  // Datagrams (RFC 9221).
  base::Result<void> SendDatagram(ByteView data);
  std::optional<Bytes> ReceiveDatagram();
  // The largest datagram the peer accepts in one frame (0: none).
  size_t MaxDatagramPayload() const;

  // Closes with an application error code (or a transport one when !application).
  void Close(uint64_t code, std::string reason, bool application = true);
  // Starts a key update (after the handshake is confirmed).
  base::Result<void> InitiateKeyUpdate();
  // The client moves to another local address: later packets go out on `path`, which it
  // validates.
  void MigrateTo(PathId path, Instant now);

  bool HandshakeDone() const { return handshake_done_; }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  bool IsClosed() const { return state_ == State::kClosed; }
  bool IsDraining() const { return state_ == State::kDraining || state_ == State::kClosing; }
  const std::optional<CloseInfo>& CloseReason() const { return close_; }
  const std::string& Alpn() const { return handshake_->Alpn(); }
  const TransportParams& PeerParams() const { return peer_params_; }
  bool IsServer() const { return server_; }
  PathId ActivePath() const { return path_; }
  bool PathValidated(PathId p) const {
    auto it = paths_.find(p);
    return it != paths_.end() && it->second.validated;
  }
  // Our connection IDs in use, for a server's demultiplexer.
  std::vector<Bytes> LocalCids() const;
  const Bytes& InitialDcid() const { return initial_dcid_; }
  // Tokens from NEW_TOKEN frames (client).
  std::optional<Bytes> TakeNewToken();
  int KeyUpdates() const { return key_updates_; }
  bool UsedRetry() const { return retried_; }
  // The client's handshake went through a HelloRetryRequest.
  bool HelloRetried() const { return client_hs_ && client_hs_->state().hello_retry; }

  // CongestionHost.
  bool RemoteIsUdpAddress() const override { return options_.remote_is_udp; }
  void SetCongestionControl(std::unique_ptr<CongestionController> c) override;
  CongestionController& congestion() { return *cc_; }
  const RttStats& rtt() const { return rtt_; }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  uint64_t PacketsLost() const { return packets_lost_; }

 private:
  struct SentFrame {
    enum Type : uint8_t {
      kStream,
      kCrypto,
      kMaxData,
      kMaxStreamData,
      kMaxStreamsBidi,
      kMaxStreamsUni,
      kHandshakeDone,
      kNewConnectionId,
      kRetireConnectionId,
      kResetStream,
      kStopSending,
      kAck,
      kPing,
      kDatagram,
      kPathChallenge,
    } type;
    uint64_t a = 0;  // stream id, offset, sequence, largest acknowledged
    uint64_t b = 0;  // offset
    uint64_t len = 0;
    bool fin = false;
  };
  struct SentPacket {
    Instant time = 0;
    size_t size = 0;
    bool ack_eliciting = false;
    bool in_flight = false;
    bool probe = false;  // a path probe: not given to the controller
    std::vector<SentFrame> frames;
  };
  struct PnSpace {
    uint64_t next_pn = 0;
    int64_t largest_acked = -1;
    std::map<uint64_t, SentPacket> sent;
    RangeSet received;
    int64_t largest_received = -1;
    Instant largest_received_time = 0;
    int ack_eliciting_unacked = 0;
    bool ack_pending = false;
    Instant ack_deadline = 0;
    Instant loss_time = 0;
    Instant last_ack_eliciting_sent = 0;
    std::unique_ptr<PacketKeys> read, write;
    SendBuffer crypto_send;
    RecvBuffer crypto_recv;
    bool discarded = false;
    int probes = 0;  // probe packets owed after a PTO
  };
  struct StreamState {
    uint64_t id = 0;
    SendBuffer send;
    RecvBuffer recv;
    uint64_t send_limit = 0;
    uint64_t recv_limit = 0;
    uint64_t recv_window = 0;
    bool can_send = true, can_recv = true;
    bool reset_pending = false, reset_sent = false;
    uint64_t reset_code = 0;
    bool stop_pending = false;
    uint64_t stop_code = 0;
    bool reset_received = false;
    bool max_data_pending = false;
    bool fin_read = false;
    bool blocked_event = false;
  };
  struct PeerCid {
    uint64_t seq = 0;
    Bytes cid;
    Bytes reset_token;
  };
  struct LocalCid {
    uint64_t seq = 0;
    Bytes cid;
    Bytes reset_token;
    bool announce = false;
  };
  struct PathState {
    bool validated = false;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    bool challenge_pending = false;
    std::optional<std::array<uint8_t, 8>> challenge;
    Instant challenge_sent = 0;
    int challenges = 0;
    std::deque<std::array<uint8_t, 8>> responses;
  };
  enum class State { kHandshake, kOpen, kClosing, kDraining, kClosed };

  Connection(ConnectionOptions options, bool server, PathId path, Instant now);
  LocalCid MakeLocalCid(uint64_t seq, bool announce);
  base::Result<void> InstallInitialKeys(ByteView dcid);
  void DrainTls();
  void ProcessPacket(Instant now, const Header& h, PathId path, size_t datagram_size, bool& stop);
  bool HandleFrames(Instant now, PacketType ptype, Space space, ByteView payload, PathId path, bool& ack_eliciting,
                    bool& probing_only);
  bool HandleAck(Instant now, Space space, const frame::Ack& ack);
  bool HandleStream(const frame::Stream& f);
  bool HandleCrypto(Space space, const frame::Crypto& f);
  void HandleHandshakeComplete(Instant now);
  bool CheckPeerParams();
  void OnPacketAcked(Space space, const SentPacket& p);
  void OnPacketLost(Space space, uint64_t pn, const SentPacket& p);
  void DetectLoss(Instant now, Space space, std::vector<LostPacketInfo>& lost);
  void SetLossTimer(Instant now);
  Instant PtoTime(Space& space_out) const;
  void OnLossTimeout(Instant now);
  void DiscardSpace(Space space);
  void ProtocolError(TransportError code, uint64_t frame_type, std::string reason);
  void EnterDraining(Instant now);
  StreamState* GetOrOpenPeerStream(uint64_t id, bool& error);
  StreamState* NewStream(uint64_t id);
  void MaybeRetireStream(uint64_t id);
  bool LocalStream(uint64_t id) const { return (id & 1) == (server_ ? 1u : 0u); }
  static bool Bidi(uint64_t id) { return (id & 2) == 0; }
  size_t BuildPacket(Instant now, Space space, Bytes& dg, size_t room, bool& ack_eliciting, size_t pad_to, PathId path);
  bool SpaceHasData(Space space, Instant now, bool cc_ok) const;
  void QueueAckIfNeeded(Space space, Instant now, bool ack_eliciting, PacketType type);
  void Emit(Event e) { events_.push_back(e); }
  PnSpace& S(Space s) { return spaces_[static_cast<int>(s)]; }
  const PnSpace& S(Space s) const { return spaces_[static_cast<int>(s)]; }
  bool StatelessReset(ByteView datagram) const;
  void IssueCids();
  void TryKeyUpdateOnReceive();
  const Bytes& PeerDcid() const { return peer_cids_.empty() ? initial_dcid_ : peer_cids_.front().cid; }
  Duration Pto() const;
  // Puts a stream with data still to send back into the send order (new flow-control
  // credit: a stream that reached its limit was taken out).
  void RequeueIfPending(uint64_t id, StreamState& s);

  ConnectionOptions options_;
  bool server_;
  State state_ = State::kHandshake;
  std::unique_ptr<tls::QuicHandshake> handshake_;
  tls::QuicClientHandshake* client_hs_ = nullptr;
  PnSpace spaces_[kSpaces];
  bool handshake_done_ = false, handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  TransportParams peer_params_;
  bool have_peer_params_ = false;

  Bytes initial_dcid_;   // the DCID our Initials go to (client) / came to (server)
  Bytes original_dcid_;  // the client's very first DCID
  std::optional<Bytes> retry_scid_;
  Bytes token_;  // client: from a Retry
  bool retried_ = false;
  bool got_first_packet_ = false;
  Bytes peer_initial_scid_;
  std::vector<PeerCid> peer_cids_;
  std::vector<uint64_t> retire_pending_;
  std::vector<LocalCid> local_cids_;
  uint64_t next_local_cid_seq_ = 0;

  PathId path_;
  std::map<PathId, PathState> paths_;
  std::optional<PathId> migrating_to_;

  // Application keys and key update.
  std::unique_ptr<PacketKeys> read_prev_, read_next_;
  bool key_phase_ = false;
  uint64_t key_phase_start_pn_ = 0;
  bool key_update_acked_ = true;
  int key_updates_ = 0;

  RttStats rtt_;
  std::unique_ptr<CongestionController> cc_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  Instant loss_timer_ = 0;
  Instant pacing_timer_ = 0;
  uint64_t packets_lost_ = 0;

  std::map<uint64_t, StreamState> streams_;
  uint64_t next_bidi_ = 0, next_uni_ = 0;            // our next stream numbers (counts, not ids)
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;    // streams we may open
  uint64_t local_max_bidi_ = 0, local_max_uni_ = 0;  // streams the peer may open
  uint64_t peer_opened_bidi_ = 0, peer_opened_uni_ = 0;
  uint64_t peer_closed_bidi_ = 0, peer_closed_uni_ = 0;
  bool max_streams_bidi_pending_ = false, max_streams_uni_pending_ = false;
  std::set<uint64_t> retired_peer_streams_;
  uint64_t send_max_data_ = 0, sent_data_ = 0;
  uint64_t recv_max_data_ = 0, recv_data_ = 0, recv_window_ = 0, consumed_data_ = 0;
  bool max_data_pending_ = false;
  std::deque<uint64_t> send_order_;  // streams with data, round robin

  std::deque<Bytes> datagrams_out_, datagrams_in_;

  std::deque<Event> events_;
  std::optional<CloseInfo> close_;
  bool close_pending_ = false;
  Instant drain_until_ = 0;
  Instant idle_deadline_ = 0;
  Instant keep_alive_at_ = 0;
  Duration idle_timeout_ = 0;
  bool ack_eliciting_since_receive_ = false;
  std::optional<Bytes> new_token_;
  Instant close_sent_at_ = 0;
  uint64_t close_frame_type_ = 0;
  uint64_t packets_received_ = 0;
  uint64_t peer_retired_below_ = 0;
  std::vector<Bytes> retired_local_cids_;
  std::optional<PathId> previous_path_;
  Bytes scratch_;
};

}  // namespace platform::quic
