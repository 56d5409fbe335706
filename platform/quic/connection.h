// One QUIC version 1 connection, client or server, as a state machine over datagrams: the
// caller feeds received datagrams (Receive), asks for datagrams to send (Send), and calls
// OnTimeout at NextTimeout(). It owns no socket and reads no clock.
//
// Paths are opaque numbers the caller assigns per remote address; a datagram from a new
// path is answered there only after the path is validated (beyond three times the bytes
// received on it).
//
// The connection is a facade over its parts: the TLS handshake with its CRYPTO streams
// (crypto_stream.h), packet protection and key update (keys.h), acknowledgements (acks.h),
// loss recovery and congestion control (recovery.h), streams and flow control (streams.h),
// connection IDs (connection_ids.h) and paths (paths.h). It runs the handshake, the close
// and the idle and keep-alive timers itself, takes received packets apart and hands each
// frame to its part; connection_send.cpp decides what goes into each datagram and
// packet_builder.h lays the packets out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/quic/acks.h"
#include "platform/quic/congestion.h"
#include "platform/quic/connection_ids.h"
#include "platform/quic/crypto_stream.h"
#include "platform/quic/ecn.h"
#include "platform/quic/events.h"
#include "platform/quic/frames.h"
#include "platform/quic/keys.h"
#include "platform/quic/packet.h"
#include "platform/quic/path_mtu.h"
#include "platform/quic/paths.h"
#include "platform/quic/recovery.h"
#include "platform/quic/streams.h"
#include "platform/quic/transport_params.h"
#include "platform/tls/quic.h"

namespace platform::quic {

struct ConnectionOptions {
  // Our limits; the connection fills in the connection IDs.
  TransportParams params = DefaultParams();
  // The largest UDP payload we send until path MTU discovery finds the path carries more.
  size_t max_datagram_size = 1252;
  // Path MTU discovery, once the handshake is confirmed: probes for datagrams up to
  // max_path_mtu and the peer's max_udp_payload_size.
  bool path_mtu_discovery = true;
  size_t max_path_mtu = 65527;
  // ECN: datagrams go out marked ECT(0) while the path shows that the marks arrive (the
  // caller sets the codepoint SentEcn() names and hands in the one each datagram came with).
  bool ecn = true;
  tls::RandomFn random;  // tls::SystemRandom when empty
  // Client: a token from a NEW_TOKEN frame of an earlier connection to the same server,
  // carried in our Initials so the server may skip its address check.
  Bytes token;
  // Client: with a session to resume whose ticket allows early data (and remembers the
  // protocol, offered again, and the server's transport parameters), streams and datagrams
  // may go out in 0-RTT packets before the handshake ends, under the limits the server gave
  // last time. When the server declines, all of it goes again in 1-RTT packets.
  bool early_data = false;
  // The controller until another is installed; NewReno when empty.
  std::function<std::unique_ptr<CongestionController>()> congestion;
  bool remote_is_udp = true;
  // Bytes a stream may hold unacknowledged before StreamWrite takes no more.
  size_t stream_send_buffer = 4 << 20;
  // Incoming datagrams kept until read.
  size_t datagram_queue = 256;
  // After this long without a packet from the peer, a PING goes out (0: never), so that an
  // idle connection is not closed by either side's idle time-out; at most half the
  // negotiated idle time-out.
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

struct CloseInfo {
  bool application = false;
  uint64_t code = 0;
  std::string reason;
  bool by_peer = false;
  bool idle = false;
};

class Connection : public CongestionHost, private Recovery::Listener {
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

  // `ecn`: the datagram's ECN codepoint (kNotEct when unknown).
  void Receive(Instant now, ByteView datagram, PathId path, uint8_t ecn = kNotEct);
  // Writes one datagram into `out` (at most out.size() bytes) and says on which path it
  // goes; 0 when nothing is to be sent now.
  size_t Send(Instant now, std::span<uint8_t> out, PathId& path);
  // An ACK is owed at once in the application space (every few packets, or a packet out
  // of order): a driver that reads datagrams in large batches sends it with SendAck
  // between them, so that one lost ACK does not leave a whole batch unacknowledged.
  bool AckOwed() const { return handshake_confirmed_ && acks(Space::kApplication).Owed(); }
  // A datagram with only that ACK (nothing else; 0 when none is owed or it does not fit).
  size_t SendAck(Instant now, std::span<uint8_t> out, PathId& path);
  // The ECN codepoint of the datagram Send wrote last.
  uint8_t SentEcn() const { return sent_ecn_; }
  EcnPath::State EcnState() const { return ecn_.state(); }
  // When OnTimeout wants to run; 0 when no timer is set.
  Instant NextTimeout() const;
  void OnTimeout(Instant now);

  std::optional<Event> NextEvent();

  // Server: a token for the client's next connection goes out once (NEW_TOKEN), when the
  // handshake is done and it has none yet; the endpoint makes it.
  bool WantsNewToken() const { return server_ && handshake_done_ && !new_token_given_; }
  void GiveNewToken(Bytes token);
  // Server: the client's address is known good (it brought a token of ours).
  void SetAddressValidated() { paths_.SetValidated(paths_.Active(), true); }

  // Streams.
  base::Result<uint64_t> OpenStream(bool bidirectional);
  // Takes as much of `data` as the stream's buffer allows; `fin` ends the stream once all
  // of `data` is taken.
  base::Result<size_t> StreamWrite(uint64_t id, ByteView data, bool fin);
  // Copies received bytes; `fin` is set once the end of the stream has been read.
  // With `hold`, the bytes keep their flow-control credit until StreamReturn (Streams::Read).
  base::Result<size_t> StreamRead(uint64_t id, std::span<uint8_t> out, bool& fin, bool hold = false) {
    return streams_.Read(id, out, fin, hold);
  }
  // The same by taking the block the next bytes are in (Streams::ReadBlock).
  base::Result<size_t> StreamReadBlock(uint64_t id, BlockPool::Block& out, size_t& at, bool& fin, bool hold = false) {
    return streams_.ReadBlock(id, out, at, fin, hold);
  }
  // Gives back the credit of `n` bytes read with `hold` (Streams::Return).
  void StreamReturn(uint64_t id, uint64_t n) { streams_.Return(id, n); }
  // Changes when a read made a limit frame due (see Streams::LimitRaises).
  uint64_t StreamLimitRaises() const { return streams_.LimitRaises(); }
  base::Result<void> ResetStream(uint64_t id, uint64_t code) { return streams_.Reset(id, code); }
  base::Result<void> StopSending(uint64_t id, uint64_t code) { return streams_.StopSending(id, code); }
  bool StreamExists(uint64_t id) const { return streams_.Exists(id); }
  // Unacknowledged bytes of the stream's sending side.
  size_t StreamBuffered(uint64_t id) const { return streams_.Buffered(id); }
  // The peer asked us to stop sending on the stream (or the stream is gone).
  bool StreamSendStopped(uint64_t id) const { return streams_.SendStopped(id); }

  // Datagrams (RFC 9221).
  base::Result<void> SendDatagram(ByteView data);
  std::optional<Bytes> ReceiveDatagram();
  // The largest datagram the peer accepts in one frame (0: none).
  size_t MaxDatagramPayload() const;

  // Closes with an application error code (or a transport one when !application).
  void Close(uint64_t code, std::string reason, bool application = true);
  // Starts a key update (after the handshake is confirmed).
  base::Result<void> InitiateKeyUpdate() {
    return keys_.Initiate(recovery_.NextPacketNumber(Space::kApplication), handshake_confirmed_);
  }
  // The client moves to another local address: later packets go out on `path`, which it
  // validates.
  void MigrateTo(PathId path, Instant now);

  bool HandshakeDone() const { return handshake_done_; }
  // Client: streams may be opened and written now, before the handshake is done (0-RTT).
  bool EarlyDataReady() const { return early_ready_ && !handshake_done_ && state_ == State::kHandshake; }
  // 0-RTT was offered (client) or received with an offer (server); once the handshake is
  // done (client) or the ClientHello is read (server), whether the server took it.
  bool EarlyDataOffered() const { return handshake_->EarlyDataOffered(); }
  bool EarlyDataAccepted() const { return handshake_->EarlyDataAccepted(); }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  bool IsClosed() const { return state_ == State::kClosed; }
  bool IsDraining() const { return state_ == State::kDraining || state_ == State::kClosing; }
  const std::optional<CloseInfo>& CloseReason() const { return close_; }
  const std::string& Alpn() const { return handshake_->Alpn(); }
  const TransportParams& PeerParams() const { return peer_params_; }
  bool IsServer() const { return server_; }
  PathId ActivePath() const { return paths_.Active(); }
  bool PathValidated(PathId p) const { return paths_.Validated(p); }
  // Our connection IDs in use, for a server's demultiplexer.
  std::vector<Bytes> LocalCids() const { return cids_.Local(); }
  uint64_t LocalCidsVersion() const { return cids_.LocalVersion(); }
  const Bytes& InitialDcid() const { return cids_.InitialDcid(); }
  // The latest token from the server's NEW_TOKEN frames (client), for `token` of a later
  // connection to the same server.
  std::optional<Bytes> TakeNewToken();
  int KeyUpdates() const { return keys_.Updates(); }
  bool UsedRetry() const { return retried_; }
  // The handshake resumed a session (PSK from a ticket).
  bool Resumed() const;
  // The client's handshake went through a HelloRetryRequest.
  bool HelloRetried() const { return client_hs_ && client_hs_->state().hello_retry; }

  // CongestionHost.
  bool RemoteIsUdpAddress() const override { return options_.remote_is_udp; }
  void SetCongestionControl(std::unique_ptr<CongestionController> c) override;
  CongestionController& congestion() { return recovery_.congestion(); }
  const RttStats& rtt() const { return recovery_.rtt(); }
  ByteCount BytesInFlight() const { return recovery_.BytesInFlight(); }
  uint64_t PacketsLost() const { return recovery_.PacketsLost(); }
  // The largest datagram the connection sends now (path MTU discovery raises it).
  size_t DatagramSize() const { return mtu_.Current(); }

 private:
  enum class State { kHandshake, kOpen, kClosing, kDraining, kClosed };

  Connection(ConnectionOptions options, bool server, PathId path, Instant now);

  // The TLS handshake.
  void DrainTls();
  bool CheckPeerParams();
  void HandleHandshakeComplete();
  // 0-RTT keys from the handshake: the client starts sending early, the server reads what
  // it held back.
  void InstallEarlyKeys(const tls::QuicSecrets& k);
  bool SendingEarly() const { return !server_ && EarlyDataReady(); }
  // Server: 0-RTT packets that came before their keys, read once the keys exist.
  void ReadHeldEarly(Instant now);
  bool HandleCrypto(Space space, const frame::Crypto& f);
  void DiscardSpace(Space space);

  // Received packets and their frames.
  void ProcessPacket(Instant now, const Header& h, PathId path, size_t datagram_size, bool& stop);
  bool HandleRetry(const Header& h);
  bool HandleFrames(Instant now, PacketType ptype, Space space, ByteView payload, PathId path, bool& ack_eliciting,
                    bool& probing_only);
  bool HandleFrame(Instant now, Space space, PathId path, uint64_t type, const Frame& f);
  bool HandleAck(Instant now, Space space, const frame::Ack& ack);
  // Recovery::Listener: what becomes of the frames of a packet.
  void OnPacketAcked(Space space, uint64_t pn, const SentPacket& p) override;
  void OnPacketLost(Space space, uint64_t pn, const SentPacket& p) override;

  // Sending (connection_send.cpp).
  bool SpaceHasData(Space space, Instant now, bool cc_ok) const;
  // One packet of `space` into dg[at..at + room); returns its size (0: none).
  size_t BuildPacket(Instant now, Space space, std::span<uint8_t> dg, size_t at, size_t room, bool& ack_eliciting,
                     size_t pad_to, PathId path);
  void WriteApplicationControl(PacketPayload& out, Instant now, PathId path);
  // A PING padded to `size` bytes in a datagram of its own, at the start of `dg`.
  size_t BuildMtuProbe(Instant now, std::span<uint8_t> dg, size_t size);

  // The connection's end.
  void ProtocolError(TransportError code, uint64_t frame_type, std::string reason);
  bool Fail(const FrameError& e) {
    ProtocolError(e.code, e.frame_type, e.reason);
    return false;
  }
  void EnterDraining(Instant now);
  void CloseNow(CloseInfo info);
  void Emit(Event e) { events_.push_back(e); }
  AckTracker& acks(Space s) { return acks_[static_cast<int>(s)]; }
  const AckTracker& acks(Space s) const { return acks_[static_cast<int>(s)]; }
  Duration Pto() const { return recovery_.Pto(); }
  Duration KeepAlivePeriod() const;

  ConnectionOptions options_;
  const bool server_;
  State state_ = State::kHandshake;
  std::deque<Event> events_;

  // The parts.
  std::unique_ptr<tls::QuicHandshake> handshake_;
  tls::QuicClientHandshake* client_hs_ = nullptr;
  CryptoStreams crypto_;
  KeySet keys_;
  AckTracker acks_[kSpaces];
  Recovery recovery_;
  Streams streams_;
  ConnectionIds cids_;
  Paths paths_;
  PathMtu mtu_;
  bool mtu_started_ = false;
  EcnPath ecn_;
  bool sending_ecn_ = false;  // the datagram being built is marked
  uint8_t sent_ecn_ = kNotEct, received_ecn_ = kNotEct;
  // Of the ACK frame being processed: marked packets it newly acknowledged, its largest.
  uint64_t ack_marked_ = 0, ack_largest_ = 0;
  bool ack_largest_newly_ = false;

  // The handshake's progress and what it settled.
  bool handshake_done_ = false, handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  TransportParams peer_params_;
  bool have_peer_params_ = false;
  Bytes original_dcid_;  // the client's very first DCID
  std::optional<Bytes> retry_scid_;
  Bytes token_;  // client: from a Retry
  bool retried_ = false;
  bool got_first_packet_ = false;
  Bytes peer_initial_scid_;
  std::optional<Bytes> new_token_;
  // Server: the NEW_TOKEN frame until acknowledged.
  Bytes token_out_;
  bool new_token_given_ = false, token_out_pending_ = false;

  std::deque<Bytes> datagrams_out_, datagrams_in_;

  // 0-RTT. Client: the server's limits remembered with the ticket. Server: 0-RTT packets
  // held until the ClientHello brings their keys (a few, briefly).
  bool early_ready_ = false;
  std::optional<TransportParams> remembered_;
  struct HeldPacket {
    Bytes packet;
    PathId path;
  };
  std::vector<HeldPacket> early_held_;
  bool read_held_ = false;
  static constexpr size_t kMaxHeldEarly = 16;

  // Closing, idle time-out and keep-alive.
  std::optional<CloseInfo> close_;
  bool close_pending_ = false;
  Instant close_sent_at_ = 0;
  uint64_t close_frame_type_ = 0;
  Instant drain_until_ = 0;
  Instant idle_deadline_ = 0;
  Instant keep_alive_at_ = 0;
  Duration idle_timeout_ = 0;
  bool ack_eliciting_since_receive_ = false;
  uint64_t packets_received_ = 0;
  Bytes scratch_;
  // The packet being handled had its stream data placed: the frame whose data starts at
  // `placed_data_` in the payload.
  const StreamPlacer* placed_ = nullptr;
  const uint8_t* placed_data_ = nullptr;
  // The packet being built: its header and its own payload bytes (the stream data it
  // carries is referenced); they keep their capacity from one packet to the next.
  Bytes send_header_, send_payload_;
  bool acks_only_ = false;  // SendAck's packet: nothing but the ACK
  std::vector<PayloadRef> send_refs_;
};

}  // namespace platform::quic
