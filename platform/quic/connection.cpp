/*
 * Drives one QUIC connection, client or server, from received datagrams, timer expiries and
 * application calls. Receive splits a datagram into packets, ProcessPacket opens and checks them,
 * and HandleFrame passes their frames to the streams, crypto, recovery, connection ID and path
 * members. CRYPTO bytes feed the TLS handshake, and DrainTls then collects the output and keys it
 * yields. Recovery reports back through OnPacketAcked and OnPacketLost, which hand sent frames
 * back to the member that tracks them. The application learns of progress through queued events,
 * and the state runs from handshake to open and ends in closed, by way of closing or draining or
 * directly.
 */
#include "platform/quic/connection.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

namespace {

constexpr size_t kMinInitialDatagram = 1200;

tls::QuicLevel LevelOf(Space s) {
  return s == Space::kInitial     ? tls::QuicLevel::kInitial
         : s == Space::kHandshake ? tls::QuicLevel::kHandshake
                                  : tls::QuicLevel::kApplication;
}

Space SpaceOfLevel(tls::QuicLevel l) {
  return l == tls::QuicLevel::kInitial     ? Space::kInitial
         : l == tls::QuicLevel::kHandshake ? Space::kHandshake
                                           : Space::kApplication;
}

Bytes RandomBytes(const tls::RandomFn& rng, size_t n) {
  Bytes b(n);
  rng(b);
  return b;
}

ConnectionOptions WithDefaults(ConnectionOptions o) {
  // Client calls the random source without a check, so an unset one has to be replaced before the
  // options are stored.
  if (!o.random) o.random = tls::SystemRandom;
  return o;
}

std::unique_ptr<CongestionController> MakeController(const ConnectionOptions& o) {
  return o.congestion ? o.congestion() : NewRenoController(static_cast<ByteCount>(o.max_datagram_size));
}

}  // namespace

TransportParams ConnectionOptions::DefaultParams() {
  TransportParams p;
  p.max_idle_timeout_ms = 30000;
  // The connection window is three stream windows, 24 MiB against 8 MiB, so three streams can fill
  // theirs at the same time.
  p.initial_max_data = 24 << 20;
  p.initial_max_stream_data_bidi_local = 8 << 20;
  p.initial_max_stream_data_bidi_remote = 8 << 20;
  p.initial_max_stream_data_uni = 8 << 20;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 100;
  p.active_connection_id_limit = 4;
  p.max_datagram_frame_size = 65535;
  return p;
}

Connection::Connection(ConnectionOptions options, bool server, PathId path, Instant now)
    : options_(WithDefaults(std::move(options))),
      server_(server),
      recovery_(MakeController(options_), *this),
      streams_(server, options_.params, options_.stream_send_buffer, events_, options_.stream_receive_window,
               options_.conn_receive_window),
      cids_(options_.random, options_.reset_token),
      paths_(path),
      mtu_(options_.max_datagram_size),
      ecn_(options_.ecn) {
  idle_timeout_ = static_cast<Duration>(options_.params.max_idle_timeout_ms) * kMillisecond;
  // A time-out of 0 leaves the deadline at 0, which NextTimeout and OnTimeout read as unset, so
  // the connection then has no idle limit of its own.
  if (idle_timeout_ > 0) idle_deadline_ = now + idle_timeout_;
  if (options_.keep_alive > 0) keep_alive_at_ = now + KeepAlivePeriod();
  // A client chose the address it talks to, so its path counts as validated at once. A server's
  // path has to wait for a Retry token or a Handshake packet.
  paths_.SetValidated(path, !server);
  if (server) recovery_.SetAddressValidated();
}

Connection::~Connection() = default;

base::Result<std::unique_ptr<Connection>> Connection::Client(ConnectionOptions options, tls::ClientConfig tls,
                                                             std::vector<std::string> alpn, PathId path, Instant now) {
  std::unique_ptr<Connection> c(new Connection(std::move(options), false, path, now));
  c->cids_.SetInitialDcid(RandomBytes(c->options_.random, 8));
  // The first destination ID is kept apart because a Retry replaces the one in use, while the
  // Retry tag and the server's transport parameters still refer to the first.
  c->original_dcid_ = c->cids_.InitialDcid();
  c->token_ = c->options_.token;
  TransportParams params = c->options_.params;
  params.initial_source_connection_id = c->cids_.SourceCid();
  // These three parameters are for a server to send, so values left in the options must not reach
  // the ClientHello.
  params.original_destination_connection_id.reset();
  params.stateless_reset_token.reset();
  params.retry_source_connection_id.reset();
  // 0-RTT needs what the ticket remembers: the server's limits, and a protocol offered again.
  const tls::Session* resume = tls.resume.get();
  if (c->options_.early_data && resume && resume->max_early_data > 0 &&
      std::find(alpn.begin(), alpn.end(), resume->alpn) != alpn.end()) {
    auto remembered = DecodeTransportParams(resume->quic_transport_parameters, true);
    if (remembered) {
      c->remembered_ = *remembered;
      // Early data is requested only once the remembered limits have decoded; with unreadable ones
      // the client still resumes or handshakes, but sends no 0-RTT.
      tls.early_data = true;
    }
  }
  tls.hello = tls::QuicHelloSpec(std::move(alpn), EncodeTransportParams(params));
  auto hs = std::make_unique<tls::QuicClientHandshake>(std::move(tls));
  c->client_hs_ = hs.get();
  // handshake_ owns the object, and client_hs_ is a borrowed pointer to the same one for the calls
  // only a client has. On a server it stays unset, which Resumed relies on.
  c->handshake_ = std::move(hs);
  BASE_RETURN_IF_ERROR(c->keys_.InstallInitial(c->cids_.InitialDcid(), false));
  auto r = c->client_hs_->Start();
  if (!r) return base::Fail(r.error());
  c->DrainTls();
  return c;
}

base::Result<std::unique_ptr<Connection>> Connection::Server(ConnectionOptions options, tls::QuicServerConfig tls,
                                                             ByteView client_dcid, ByteView client_scid,
                                                             std::optional<Bytes> original_dcid,
                                                             std::optional<Bytes> retry_scid, PathId path,
                                                             Instant now) {
  std::unique_ptr<Connection> c(new Connection(std::move(options), true, path, now));
  c->cids_.SetInitialDcid(Bytes(client_dcid.begin(), client_dcid.end()));
  // After a Retry the client's present destination ID is the one the Retry gave it, so the caller
  // passes the first one in. Without a Retry the two are the same.
  c->original_dcid_ = original_dcid ? *original_dcid : c->cids_.InitialDcid();
  c->retry_scid_ = retry_scid;
  c->peer_initial_scid_.assign(client_scid.begin(), client_scid.end());
  c->cids_.SetPeerFirst(c->peer_initial_scid_);
  // A client that comes back after a Retry has shown that it receives at its address, so the path
  // starts out validated.
  c->paths_.SetValidated(path, retry_scid.has_value());
  TransportParams params = c->options_.params;
  params.original_destination_connection_id = c->original_dcid_;
  params.initial_source_connection_id = c->cids_.SourceCid();
  params.retry_source_connection_id = retry_scid;
  params.stateless_reset_token = c->cids_.FirstResetToken();
  tls.transport_parameters = EncodeTransportParams(params);
  c->handshake_ = std::make_unique<tls::QuicServerHandshake>(std::move(tls));
  // Initial keys come from the destination ID the client uses now, the one from the Retry if there
  // was one, and not from the original ID.
  BASE_RETURN_IF_ERROR(c->keys_.InstallInitial(client_dcid, true));
  return c;
}

std::optional<Event> Connection::NextEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

bool Connection::Resumed() const {
  if (client_hs_) return client_hs_->state().resumed;
  const auto* s = dynamic_cast<const tls::QuicServerHandshake*>(handshake_.get());
  return s && s->Resumed();
}

std::optional<Bytes> Connection::TakeNewToken() { return std::exchange(new_token_, std::nullopt); }

void Connection::GiveNewToken(Bytes token) {
  // An empty token still records that the decision was made but queues nothing. A real one stays
  // in token_out_ until it is acknowledged, so that a loss can queue it again.
  new_token_given_ = true;
  if (token.empty()) return;
  token_out_ = std::move(token);
  token_out_pending_ = true;
}

// ---- The TLS handshake

void Connection::DrainTls() {
  // Runs after the client's start, after CRYPTO data and at the end of a processed packet.
  // Messages are queued in the space of their own level and the new keys are installed before
  // completion is handled, since completion may discard a space and open the connection.
  for (auto& out : handshake_->TakeOutput()) crypto_.Write(SpaceOfLevel(out.level), out.data);
  while (auto k = handshake_->NextSecrets()) {
    if (!keys_.Install(SpaceOfLevel(k->level), *k->suite, k->read, k->write)) {
      ProtocolError(TransportError::kInternalError, 0, "key setup failed");
      return;
    }
  }
  if (auto e = handshake_->TakeEarlySecrets()) InstallEarlyKeys(*e);
  // A close that is already under way keeps its own reason; a TLS error that follows does not
  // replace it.
  if (handshake_->error() && state_ != State::kClosing && state_ != State::kDraining) {
    // The alert number is added to the base of the CRYPTO_ERROR range. Without an alert 80 is
    // used, which is TLS internal_error.
    const uint64_t code = static_cast<uint64_t>(TransportError::kCryptoError) + handshake_->AlertCode().value_or(80);
    close_ = CloseInfo{false, code, handshake_->error()->Text(), false, false};
    state_ = State::kClosing;
    close_pending_ = true;
    return;
  }
  // The flag makes completion run once, although this method is called many times afterwards.
  if (!handshake_done_ && handshake_->HandshakeDone()) HandleHandshakeComplete();
}

bool Connection::CheckPeerParams() {
  // The IDs in packet headers travel outside the TLS transcript, while the transport parameters
  // are covered by it. Comparing the two shows whether somebody on the path changed an ID during
  // the handshake.
  auto p = DecodeTransportParams(handshake_->PeerTransportParameters(), !server_);
  if (!p) {
    ProtocolError(TransportError::kTransportParameterError, 0, p.error().Text());
    return false;
  }
  // An absent parameter counts as a mismatch, so the peer cannot skip the comparison by leaving it
  // out.
  auto same = [](const std::optional<Bytes>& a, ByteView b) { return a && Bytes(b.begin(), b.end()) == *a; };
  if (!same(p->initial_source_connection_id, peer_initial_scid_)) {
    ProtocolError(TransportError::kTransportParameterError, 0, "initial_source_connection_id mismatch");
    return false;
  }
  if (!server_) {
    if (!same(p->original_destination_connection_id, original_dcid_)) {
      ProtocolError(TransportError::kTransportParameterError, 0, "original_destination_connection_id mismatch");
      return false;
    }
    // After a Retry the parameter must be present and equal to the ID the Retry carried. Without
    // one it must be absent, as its presence would mean the server sent a Retry this client never
    // accepted.
    if (retried_ ? !same(p->retry_source_connection_id, *retry_scid_) : p->retry_source_connection_id.has_value()) {
      ProtocolError(TransportError::kTransportParameterError, 0, "retry_source_connection_id mismatch");
      return false;
    }
    if (p->stateless_reset_token) cids_.SetPeerResetToken(*p->stateless_reset_token);
  }
  peer_params_ = *p;
  have_peer_params_ = true;
  return true;
}

void Connection::InstallEarlyKeys(const tls::QuicSecrets& k) {
  // 0-RTT flows only from client to server, so one direction is installed: the server's for
  // reading, the client's for writing.
  if (!keys_.InstallEarly(*k.suite, server_ ? k.read : k.write)) {
    ProtocolError(TransportError::kInternalError, 0, "0-RTT key setup failed");
    return;
  }
  if (server_) {
    // Only a flag is set here, because this runs in the middle of another packet. Receive reads
    // the held packets once it is through with the datagram.
    read_held_ = !early_held_.empty();
    return;
  }
  if (!remembered_) return;
  // Only the limits carry over to 0-RTT (RFC 9000 section 7.4.1).
  TransportParams p;
  p.initial_max_data = remembered_->initial_max_data;
  p.initial_max_stream_data_bidi_local = remembered_->initial_max_stream_data_bidi_local;
  p.initial_max_stream_data_bidi_remote = remembered_->initial_max_stream_data_bidi_remote;
  p.initial_max_stream_data_uni = remembered_->initial_max_stream_data_uni;
  p.initial_max_streams_bidi = remembered_->initial_max_streams_bidi;
  p.initial_max_streams_uni = remembered_->initial_max_streams_uni;
  p.active_connection_id_limit = remembered_->active_connection_id_limit;
  p.max_datagram_frame_size = remembered_->max_datagram_frame_size;
  // Streams can now be opened and written under the old limits. HandleHandshakeComplete replaces
  // them with the server's new ones, which must not be lower if it accepted the early data.
  streams_.SetPeerParams(p);
  peer_params_.max_datagram_frame_size = p.max_datagram_frame_size;
  have_peer_params_ = true;
  early_ready_ = true;
}

void Connection::ReadHeldEarly(Instant now) {
  read_held_ = false;
  // The list is taken out first because ProcessPacket can append to early_held_ again, which would
  // invalidate the loop's iterators.
  auto held = std::exchange(early_held_, {});
  for (const HeldPacket& hp : held) {
    // An earlier held packet may have closed the connection, and the rest are then dropped.
    if (state_ != State::kHandshake && state_ != State::kOpen) return;
    // Header fields are views into the packet's bytes, so they are parsed again from the stored
    // copy.
    auto h = ParseHeader(hp.packet, kLocalCidLength);
    if (!h || h->type != PacketType::kZeroRtt) continue;
    bool stop = false;
    // The size passed here matters only for Initial packets, and the held ones are 0-RTT.
    ProcessPacket(now, *h, hp.path, kMinInitialDatagram, stop);
  }
}

void Connection::HandleHandshakeComplete() {
  if (!CheckPeerParams()) return;
  if (!server_ && early_ready_) {
    if (handshake_->EarlyDataAccepted()) {
      // The server must not have lowered what 0-RTT was sent under (RFC 9000 section 7.4.1).
      const TransportParams& r = *remembered_;
      const TransportParams& n = peer_params_;
      if (n.initial_max_data < r.initial_max_data ||
          n.initial_max_stream_data_bidi_local < r.initial_max_stream_data_bidi_local ||
          n.initial_max_stream_data_bidi_remote < r.initial_max_stream_data_bidi_remote ||
          n.initial_max_stream_data_uni < r.initial_max_stream_data_uni ||
          n.initial_max_streams_bidi < r.initial_max_streams_bidi ||
          n.initial_max_streams_uni < r.initial_max_streams_uni ||
          n.active_connection_id_limit < r.active_connection_id_limit ||
          n.max_datagram_frame_size < r.max_datagram_frame_size) {
        ProtocolError(TransportError::kProtocolViolation, 0, "0-RTT accepted with smaller limits");
        return;
      }
    } else {
      // Declined: the server read none of it; all of it goes again in 1-RTT packets.
      recovery_.ResendAll(Space::kApplication);
    }
    // Accepted or not, the early keys have done their work: application data goes out under the
    // 1-RTT keys from here on.
    keys_.DropEarly();
  }
  handshake_done_ = true;
  recovery_.SetAddressValidated();
  state_ = State::kOpen;
  streams_.SetPeerParams(peer_params_);
  recovery_.rtt().SetMaxAckDelay(static_cast<Duration>(peer_params_.max_ack_delay_ms) * kMillisecond);
  const Duration peer_idle = static_cast<Duration>(peer_params_.max_idle_timeout_ms) * kMillisecond;
  // The shorter of the two time-outs applies and 0 means none. With 30 s here and 10 s at the peer
  // the result is 10 s; with 0 at the peer it stays 30 s.
  if (peer_idle > 0 && (idle_timeout_ == 0 || peer_idle < idle_timeout_)) idle_timeout_ = peer_idle;
  if (server_) {
    // For a server, completion is also confirmation. A client waits for the HANDSHAKE_DONE frame
    // queued here and keeps its Handshake keys until then.
    handshake_confirmed_ = true;
    recovery_.SetHandshakeConfirmed();
    handshake_done_pending_ = true;
    DiscardSpace(Space::kHandshake);
  }
  cids_.Issue(peer_params_.active_connection_id_limit);
  Emit({EventKind::kHandshakeDone});
}

bool Connection::HandleCrypto(Space space, const frame::Crypto& f) {
  if (auto e = crypto_.OnCrypto(space, f)) return Fail(*e);
  uint8_t buf[4096];
  size_t n;
  // Read yields bytes in stream order, so a message that arrived out of order or in several frames
  // reaches TLS whole and in sequence, at most 4096 bytes at a time.
  while ((n = crypto_.Read(space, buf)) > 0) {
    auto r = handshake_->Provide(LevelOf(space), ByteView(buf, n));
    if (!r) {
      // A failed step still has to be drained, since that is what turns the TLS error into a close
      // with its alert code.
      DrainTls();
      return false;
    }
  }
  DrainTls();
  return state_ != State::kClosing;
}

void Connection::DiscardSpace(Space space) {
  // A space that is already gone ends the call here, which lets a server call this for every
  // Handshake packet it opens.
  if (!keys_.Discard(space)) return;
  recovery_.Discard(space);
  acks(space).Discard();
}

// ---- The connection's end

void Connection::ProtocolError(TransportError code, uint64_t frame_type, std::string reason) {
  // The first reason to close wins, so follow-up errors cannot hide the cause.
  if (state_ == State::kClosing || state_ == State::kDraining || state_ == State::kClosed) return;
  CloseInfo ci;
  ci.application = false;
  ci.code = static_cast<uint64_t>(code);
  ci.reason = std::move(reason);
  close_ = ci;
  close_frame_type_ = frame_type;
  state_ = State::kClosing;
  close_pending_ = true;
}

void Connection::Close(uint64_t code, std::string reason, bool application) {
  if (state_ == State::kClosing || state_ == State::kDraining || state_ == State::kClosed) return;
  close_ = CloseInfo{application, code, std::move(reason), false, false};
  close_frame_type_ = 0;
  state_ = State::kClosing;
  close_pending_ = true;
}

void Connection::EnterDraining(Instant now) {
  state_ = State::kDraining;
  // Three probe time-outs leave time for packets still on their way to arrive and be ignored. With
  // a PTO of 100 ms, OnTimeout reports the close 300 ms from now.
  drain_until_ = now + 3 * Pto();
}

void Connection::CloseNow(CloseInfo info) {
  // Goes straight to closed, with no CONNECTION_CLOSE and no draining period. The callers use it
  // where the peer holds no usable state for this connection.
  close_ = std::move(info);
  state_ = State::kClosed;
  Emit({EventKind::kClosed});
}

// ---- Received datagrams

void Connection::Receive(Instant now, ByteView dg, PathId path, uint8_t ecn) {
  // Kept in a member because one ECN mark belongs to the whole datagram, and each packet in it is
  // counted with that mark.
  received_ecn_ = ecn;
  streams_.SetTime(now, recovery_.rtt().HasSample() ? recovery_.rtt().SmoothedRtt() : 0);
  if (state_ == State::kClosed || state_ == State::kDraining) return;
  if (state_ == State::kClosing) {
    // Answer with the close again, at most once per PTO.
    if (now - close_sent_at_ >= Pto()) close_pending_ = true;
    return;
  }
  paths_.OnReceived(path, dg.size());
  ByteView rest = dg;
  bool any = false;
  while (!rest.empty() && state_ != State::kClosed) {
    auto h = ParseHeader(rest, kLocalCidLength);
    if (!h) break;
    bool stop = false;
    const uint64_t received_before = packets_received_;
    ProcessPacket(now, *h, path, dg.size(), stop);
    // The counter moves only when a packet was decrypted, so this tells whether anything in the
    // datagram was authentic.
    any |= packets_received_ != received_before;
    // One datagram may carry several packets, such as an Initial followed by a Handshake packet. A
    // packet that reaches the end of the datagram was the last one.
    if (stop || h->packet.size() >= rest.size()) break;
    rest = rest.subspan(h->packet.size());
  }
  // A stateless reset looks like a short-header packet that fails to decrypt, so it is looked for
  // only after no packet opened.
  if (!any && cids_.IsStatelessReset(dg)) CloseNow(CloseInfo{false, 0, "stateless reset", true, false});
  if (read_held_) ReadHeldEarly(now);
  // Declined (the ClientHello is read and gave no 0-RTT keys): what was held goes unread.
  if (server_ && !early_held_.empty() && !keys_.HasEarly() && (keys_.CanSeal(Space::kHandshake) || handshake_done_)) {
    early_held_.clear();
  }
}

bool Connection::HandleRetry(const Header& h) {
  // A client takes one Retry, only before any packet has opened and only with a token. Later ones
  // are ignored, so they cannot restart a handshake that is making progress.
  if (server_ || retried_ || got_first_packet_ || h.token.empty()) return false;
  // The tag is the packet's last 16 bytes and covers everything before them together with the
  // first destination ID, which only a party that saw the client's Initial knows.
  Bytes tag = RetryIntegrityTag(original_dcid_, h.packet.first(h.packet.size() - 16));
  if (!tls::ConstantTimeEqual(tag, h.retry_tag)) return false;
  retried_ = true;
  retry_scid_ = Bytes(h.scid.begin(), h.scid.end());
  // The server's new ID becomes the destination, and the Initial keys are derived from it again.
  // What was sent under the old keys is forgotten and the ClientHello goes out once more, now with
  // the token.
  cids_.SetInitialDcid(*retry_scid_);
  token_.assign(h.token.begin(), h.token.end());
  (void)keys_.InstallInitial(cids_.InitialDcid(), false);
  recovery_.ForgetSent(Space::kInitial);
  crypto_.ResendAll(Space::kInitial);
  return true;
}

void Connection::ProcessPacket(Instant now, const Header& h, PathId path, size_t dg_size, bool& stop) {
  // Whatever fails before decryption is dropped in silence, since anyone could have sent it.
  // Faults found after decryption come from the real peer and close the connection. Setting stop
  // abandons the rest of the datagram.
  if (h.type != PacketType::kOneRtt && h.type != PacketType::kVersionNegotiation && h.version != kVersion1) {
    stop = true;
    return;
  }
  if (h.type == PacketType::kVersionNegotiation) {
    stop = true;
    // Version Negotiation carries no authentication, so it counts only while no packet from the
    // server has been opened.
    if (server_ || got_first_packet_) return;
    Cursor c(h.versions);
    uint32_t v;
    while (c.U32(v)) {
      if (v == kVersion1) return;  // not a real answer to our version
    }
    CloseNow(CloseInfo{false, static_cast<uint64_t>(TransportError::kNoError), "no common QUIC version", true, false});
    return;
  }
  if (h.type == PacketType::kRetry) {
    stop = true;
    (void)HandleRetry(h);
    return;
  }
  const bool zero_rtt = h.type == PacketType::kZeroRtt;
  if (zero_rtt) {
    if (!server_) return;
    if (!keys_.HasEarly()) {
      // Before the ClientHello that brings its keys (reordered, or a hello in several
      // Initials): held briefly.
      if (!keys_.CanSeal(Space::kHandshake) && !handshake_done_ && early_held_.size() < kMaxHeldEarly) {
        // The bytes are copied because the view ends with the received datagram. The limit on the
        // list bounds the memory a client can claim before its hello is read.
        early_held_.push_back({Bytes(h.packet.begin(), h.packet.end()), path});
      }
      return;
    }
  }
  const Space space = SpaceOf(h.type);
  // Leaves stop unset, so a later packet in the same datagram still gets its turn when keys for
  // its space exist.
  if (!zero_rtt && !keys_.CanOpen(space)) return;
  // RFC 9000 has clients pad datagrams with Initial packets to 1200 bytes, which keeps a small
  // forged datagram from drawing a much larger answer.
  if (server_ && h.type == PacketType::kInitial && dg_size < kMinInitialDatagram) {
    stop = true;
    return;
  }
  // 0-RTT and 1-RTT packets share one number space and so one tracker. Its largest number is
  // needed to rebuild the full packet number from the shortened one in the header.
  AckTracker& received = acks(space);
  // Stream data that ends a large 1-RTT packet is decrypted straight into its stream's
  // receive buffer where it fits.
  StreamPlacer placer(streams_);
  auto opened =
      zero_rtt ? keys_.OpenEarly(h, received.Largest(), scratch_)
               : keys_.Open(h, space, received.Largest(), scratch_, h.type == PacketType::kOneRtt ? &placer : nullptr);
  if (!opened) return;
  // The client has 1-RTT keys: it sends no more 0-RTT (late ones are sent again anyway).
  if (server_ && h.type == PacketType::kOneRtt && keys_.HasEarly()) keys_.DropEarly();
  const uint64_t pn = opened->pn;
  ++packets_received_;
  const bool long_header = h.type != PacketType::kOneRtt;
  // These bits lie under header protection, so they can be judged only now. The mask is 0x0c for
  // long headers and 0x18 for short ones.
  if ((opened->first_byte & (long_header ? 0x0c : 0x18)) != 0) {
    ProtocolError(TransportError::kProtocolViolation, 0, "reserved header bits set");
    stop = true;
    return;
  }
  if (opened->payload.empty()) {
    ProtocolError(TransportError::kProtocolViolation, 0, "packet without frames");
    stop = true;
    return;
  }
  // A repeated packet stops here, before any frame takes effect twice. It was already counted as
  // opened, so its datagram is not mistaken for a stateless reset.
  if (received.Received(pn)) return;
  if (opened->peer_update) {
    if (!handshake_confirmed_) {
      ProtocolError(TransportError::kKeyUpdateError, 0, "key update before the handshake was confirmed");
      stop = true;
      return;
    }
    keys_.FollowPeerUpdate(recovery_.NextPacketNumber(Space::kApplication));
  }
  if (!got_first_packet_ && !server_) {
    // The server's chosen connection ID replaces the one we made up.
    peer_initial_scid_.assign(h.scid.begin(), h.scid.end());
    cids_.SetPeerFirst(peer_initial_scid_);
  }
  got_first_packet_ = true;
  if (server_ && h.type == PacketType::kHandshake) {
    // A Handshake packet can be sealed only with keys that depend on the server's Initial reply,
    // so the client does receive at this address. The Initial keys are no longer needed either.
    paths_.SetValidated(path, true);
    DiscardSpace(Space::kInitial);
  }
  bool ack_eliciting = false, probing_only = true;
  placed_ = nullptr;
  if (placer.found && placer.placed_at != SIZE_MAX) {
    placed_ = &placer;
    // HandleFrame recognises the placed frame by this address, so it must be computed from the
    // same payload that HandleFrames parses.
    placed_data_ = opened->payload.data() + placer.placed_at;
  }
  const bool handled = HandleFrames(now, h.type, space, opened->payload, path, ack_eliciting, probing_only);
  // Cleared at once because the pointer refers to a local object of this call.
  placed_ = nullptr;
  if (!handled) {
    stop = true;
    return;
  }
  // The packet is recorded only after its frames were handled, so one that failed halfway is never
  // acknowledged.
  const bool newest = received.OnPacket(pn, now);
  received.OnEcn(received_ecn_);
  if (ack_eliciting) {
    received.OnAckEliciting(now, space == Space::kApplication && handshake_confirmed_,
                            static_cast<Duration>(options_.params.max_ack_delay_ms) * kMillisecond,
                            recovery_.rtt().HasSample() ? recovery_.rtt().SmoothedRtt() : 0);
  }
  // Three probe time-outs are the floor, so that lost packets can be retried before the connection
  // expires. With a 1 s time-out and a PTO of 500 ms the deadline is 1.5 s away.
  if (idle_timeout_ > 0) idle_deadline_ = now + std::max(idle_timeout_, 3 * Pto());
  if (options_.keep_alive > 0) keep_alive_at_ = now + KeepAlivePeriod();
  ack_eliciting_since_receive_ = false;
  // A non-probing packet from another address moves the connection there; the new path
  // gets only three times what it sent until it answers a challenge.
  if (server_ && space == Space::kApplication && path != paths_.Active() && newest && !probing_only) {
    paths_.PeerMovedTo(path);
    // What the old path carried says nothing about the new one.
    mtu_.Restart(now);
    recovery_.congestion().SetMaxDatagramSize(static_cast<ByteCount>(mtu_.Current()));
    ecn_.Restart();
  }
  if (state_ == State::kDraining || state_ == State::kClosed) stop = true;
  DrainTls();
}

bool Connection::HandleFrames(Instant now, PacketType ptype, Space space, ByteView payload, PathId path,
                              bool& ack_eliciting, bool& probing_only) {
  Cursor c(payload);
  while (!c.Empty()) {
    Frame f;
    uint64_t type = 0;
    FrameError err;
    // Frames are applied as they are parsed, so those ahead of a malformed one have already taken
    // effect when the connection closes.
    if (!ParseFrame(c, f, type, err)) return Fail(err);
    if (!AllowedIn(type, ptype)) {
      ProtocolError(TransportError::kProtocolViolation, type, "frame not allowed in this packet type");
      return false;
    }
    ack_eliciting |= IsAckEliciting(f);
    const bool probing = std::holds_alternative<frame::PathChallenge>(f) ||
                         std::holds_alternative<frame::PathResponse>(f) ||
                         std::holds_alternative<frame::NewConnectionId>(f) || std::holds_alternative<frame::Padding>(f);
    // One frame outside the four probing types makes the whole packet non-probing, and only such a
    // packet may move a server to a new path.
    probing_only &= probing;
    if (!HandleFrame(now, space, path, type, f)) return false;
  }
  return true;
}

bool Connection::HandleFrame(Instant now, Space space, PathId path, uint64_t type, const Frame& f) {
  // Handlers report in two ways: error still has to be turned into a close by Fail, while ok set
  // to false means the state has been dealt with already. A return inside the visitor leaves only
  // the visitor.
  std::optional<FrameError> error;
  bool ok = true;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, frame::Ack>) {
          ok = HandleAck(now, space, x);
        } else if constexpr (std::is_same_v<T, frame::Crypto>) {
          ok = HandleCrypto(space, x);
        } else if constexpr (std::is_same_v<T, frame::Stream>) {
          // The placed frame's data is in its stream's buffer, not in the payload.
          const bool in_place = placed_ != nullptr && x.data.data() == placed_data_;
          // The placer picked the target before the frames were parsed in full. If the parsed
          // frame disagrees with it, the bytes sit in the wrong place and cannot be delivered.
          if (in_place &&
              (x.stream_id != placed_->id || x.offset != placed_->offset || x.data.size() != placed_->size)) {
            error = FrameError{TransportError::kInternalError, type, "stream data placed amiss"};
          } else {
            error = streams_.OnStream(x, in_place);
          }
        } else if constexpr (std::is_same_v<T, frame::ResetStream>) {
          error = streams_.OnResetStream(x, type);
        } else if constexpr (std::is_same_v<T, frame::StopSending>) {
          error = streams_.OnStopSending(x, type);
        } else if constexpr (std::is_same_v<T, frame::MaxData>) {
          streams_.OnMaxData(x);
        } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
          error = streams_.OnMaxStreamData(x, type);
        } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
          streams_.OnMaxStreams(x);
        } else if constexpr (std::is_same_v<T, frame::NewToken>) {
          if (server_) {
            error = FrameError{TransportError::kProtocolViolation, type, "NEW_TOKEN from a client"};
            return;
          }
          new_token_ = Bytes(x.token.begin(), x.token.end());
          Emit({EventKind::kNewToken});
        } else if constexpr (std::is_same_v<T, frame::NewConnectionId>) {
          // The limit used here is ours, on the IDs the peer may give us. Retirement below uses
          // the peer's limit, on the IDs we issue to it.
          error = cids_.OnNewConnectionId(x, type, options_.params.active_connection_id_limit);
        } else if constexpr (std::is_same_v<T, frame::RetireConnectionId>) {
          error = cids_.OnRetire(x, type, peer_params_.active_connection_id_limit);
        } else if constexpr (std::is_same_v<T, frame::PathChallenge>) {
          paths_.OnChallenge(path, x.data);
        } else if constexpr (std::is_same_v<T, frame::PathResponse>) {
          paths_.OnResponse(x.data);
        } else if constexpr (std::is_same_v<T, frame::ConnectionClose>) {
          close_ = CloseInfo{x.application, x.error_code, std::string(x.reason.begin(), x.reason.end()), true, false};
          // The peer has closed, so nothing more is sent. ok becomes false to skip the remaining
          // frames.
          EnterDraining(now);
          ok = false;
        } else if constexpr (std::is_same_v<T, frame::HandshakeDone>) {
          if (server_) {
            error = FrameError{TransportError::kProtocolViolation, type, "HANDSHAKE_DONE from a client"};
            return;
          }
          if (!handshake_confirmed_) {
            handshake_confirmed_ = true;
            recovery_.SetHandshakeConfirmed();
            DiscardSpace(Space::kHandshake);
          }
        } else if constexpr (std::is_same_v<T, frame::Datagram>) {
          if (options_.params.max_datagram_frame_size == 0 || x.data.size() > options_.params.max_datagram_frame_size) {
            error = FrameError{TransportError::kProtocolViolation, type, "DATAGRAM larger than allowed"};
            return;
          }
          // DATAGRAM frames are unreliable, so a slow reader loses the oldest one instead of
          // stalling the connection.
          if (datagrams_in_.size() >= options_.datagram_queue) datagrams_in_.pop_front();
          datagrams_in_.emplace_back(x.data.begin(), x.data.end());
          Emit({EventKind::kDatagram});
        }
      },
      f);
  if (error) return Fail(*error);
  return ok;
}

bool Connection::HandleAck(Instant now, Space space, const frame::Ack& ack) {
  // Acknowledging a number not yet used shows a broken or dishonest peer, and accepting it would
  // distort the RTT and the congestion window.
  if (ack.ranges[0].largest >= recovery_.NextPacketNumber(space)) {
    ProtocolError(TransportError::kProtocolViolation, 0x02, "ACK of a packet never sent");
    return false;
  }
  // These three fields carry results out of the OnPacketAcked calls made during recovery_.OnAck,
  // so they are reset before it and read by the ECN check after it.
  ack_marked_ = 0;
  ack_largest_ = ack.ranges[0].largest;
  ack_largest_newly_ = false;
  recovery_.OnAck(now, space, ack, peer_params_.ack_delay_exponent);
  if (ecn_.OnAck(space, ack, ack_marked_, ack_largest_newly_)) recovery_.OnEcnCongestion(ack_largest_);
  return state_ != State::kClosing;
}

void Connection::OnPacketAcked(Space space, uint64_t pn, const SentPacket& p) {
  if (space == Space::kApplication) keys_.OnPacketAcked(pn);
  // Counts how many newly acknowledged packets went out with an ECN mark, to be compared with the
  // counts the peer reports.
  ack_marked_ += p.ecn;
  ack_largest_newly_ |= pn == ack_largest_;
  // A probe exists to test a size, so its acknowledgement goes to the MTU search and no frames are
  // handed on.
  if (p.mtu_probe) {
    // The controller only hears of raises: a size that falls back keeps its larger unit.
    if (mtu_.OnProbeAcked(p.size)) recovery_.congestion().SetMaxDatagramSize(static_cast<ByteCount>(mtu_.Current()));
    return;
  }
  mtu_.OnAcked(p.size, p.time);
  for (const SentFrame& f : p.frames) {
    switch (f.type) {
      case SentFrame::kStream:
      case SentFrame::kResetStream:
        streams_.OnAcked(f);
        break;
      case SentFrame::kCrypto:
        crypto_.OnAcked(space, f);
        break;
      case SentFrame::kAck:
        acks(space).OnAckAcked(f.a);
        break;
      case SentFrame::kNewToken:
        // With the token gone, a late loss report for another copy finds token_out_ empty and does
        // not queue it again.
        token_out_.clear();
        token_out_pending_ = false;
        break;
      default:
        break;
    }
  }
}

// Lost packets are never sent again as they were. Each frame goes back to its owner, which decides
// what is still needed and puts it into a later packet.
void Connection::OnPacketLost(Space space, uint64_t, const SentPacket& p) {
  if (p.ecn) ecn_.OnMarkedLost();
  if (p.mtu_probe) {
    // A lost probe says that the size did not fit, and there is nothing in it to send again.
    mtu_.OnProbeLost(p.size);
    return;
  }
  // A black hole: the controller paces and counts its window in the smaller size from now on.
  if (mtu_.OnLost(p.size, p.time)) recovery_.congestion().SetMaxDatagramSize(static_cast<ByteCount>(mtu_.Current()));
  for (const SentFrame& f : p.frames) {
    switch (f.type) {
      case SentFrame::kCrypto:
        crypto_.OnLost(space, f);
        break;
      case SentFrame::kHandshakeDone:
        handshake_done_pending_ = true;
        break;
      case SentFrame::kNewToken:
        token_out_pending_ = !token_out_.empty();
        break;
      case SentFrame::kNewConnectionId:
      case SentFrame::kRetireConnectionId:
        cids_.OnLost(f);
        break;
      default:
        streams_.OnLost(f);
        break;
    }
  }
}

// ---- Timers

Instant Connection::NextTimeout() const {
  Instant t = 0;
  auto take = [&](Instant x) {
    // 0 means unset and is skipped. Deadlines of 0, 500 and 300 give 300, and a result of 0 means
    // no timer is needed.
    if (x != 0 && (t == 0 || x < t)) t = x;
  };
  if (state_ == State::kClosed) return 0;
  take(drain_until_);
  // The early returns mirror those in OnTimeout: a draining connection waits only for its drain
  // deadline, and a closing one also for the idle deadline. Offering a timer that OnTimeout would
  // then ignore could make the caller spin.
  if (state_ == State::kDraining) return t;
  take(idle_deadline_);
  if (state_ == State::kClosing) return t;
  if (handshake_done_) take(keep_alive_at_);
  take(recovery_.LossTimer());
  take(recovery_.PacingTimer());
  for (const AckTracker& a : acks_) take(a.Deadline());
  take(paths_.NextTimeout(Pto()));
  return t;
}

void Connection::OnTimeout(Instant now) {
  if (state_ == State::kClosed) return;
  if (drain_until_ != 0 && now >= drain_until_) {
    state_ = State::kClosed;
    Emit({EventKind::kClosed});
    return;
  }
  if (state_ == State::kDraining) return;
  if (idle_deadline_ != 0 && now >= idle_deadline_) {
    // A connection that goes idle while closing keeps the reason recorded earlier.
    if (!close_) close_ = CloseInfo{false, 0, "idle timeout", false, true};
    state_ = State::kClosed;
    Emit({EventKind::kClosed});
    return;
  }
  if (state_ == State::kClosing) return;
  if (handshake_done_ && keep_alive_at_ != 0 && now >= keep_alive_at_) {
    recovery_.RequestPing(Space::kApplication);  // one PING when nothing else is due
    keep_alive_at_ = now + KeepAlivePeriod();
  }
  for (AckTracker& a : acks_) a.OnTimeout(now);
  recovery_.OnTimeout(now, keys_.CanSeal(Space::kHandshake));
  paths_.OnTimeout(now, Pto());
}

// A period at or above the idle time-out (ours or the peer's, whichever is shorter) would
// let the connection die between two PINGs: half the time-out then.
Duration Connection::KeepAlivePeriod() const {
  // The cut already applies above half the time-out. With 30 s idle, a period of 20 s becomes 15 s
  // while one of 10 s stays.
  if (idle_timeout_ > 0 && options_.keep_alive > idle_timeout_ / 2) return idle_timeout_ / 2;
  return options_.keep_alive;
}

// ---- The application's side

base::Result<uint64_t> Connection::OpenStream(bool bidi) {
  // Checked first because 0-RTT streams are opened before the handshake is done, which the next
  // test would refuse.
  if (SendingEarly()) return streams_.Open(bidi);
  if (!handshake_done_) return base::Fail("quic: the handshake has not completed");
  if (state_ != State::kOpen) return base::Fail("quic: the connection is closed");
  return streams_.Open(bidi);
}

void Connection::SetCongestionControl(std::unique_ptr<CongestionController> c) {
  // A new controller does not know the datagram size that path MTU discovery has reached, so it is
  // told before it takes over.
  if (mtu_.Current() > mtu_.Base()) c->SetMaxDatagramSize(static_cast<ByteCount>(mtu_.Current()));
  recovery_.SetCongestionControl(std::move(c));
}

base::Result<size_t> Connection::StreamWrite(uint64_t id, ByteView data, bool fin) {
  if (state_ != State::kOpen && !SendingEarly()) return base::Fail("quic: the connection is closed");
  return streams_.Write(id, data, fin);
}

size_t Connection::MaxDatagramPayload() const {
  if (!have_peer_params_ || peer_params_.max_datagram_frame_size == 0) return 0;
  // One frame in one short-header packet.
  const size_t overhead = 1 + cids_.PeerDcid().size() + 4 + 16 + 1 + 2;
  const size_t room = options_.max_datagram_size > overhead ? options_.max_datagram_size - overhead : 0;
  return std::min<size_t>(room, peer_params_.max_datagram_frame_size);
}

base::Result<void> Connection::SendDatagram(ByteView data) {
  if (state_ != State::kOpen && !SendingEarly()) return base::Fail("quic: the connection is not open");
  if (data.size() > MaxDatagramPayload()) return base::Fail("quic: datagram too large");
  // A full queue gives up its oldest entry, so the call succeeds and the newest data goes out.
  if (datagrams_out_.size() >= options_.datagram_queue) datagrams_out_.pop_front();
  datagrams_out_.emplace_back(data.begin(), data.end());
  return base::Ok();
}

std::optional<Bytes> Connection::ReceiveDatagram() {
  if (datagrams_in_.empty()) return std::nullopt;
  Bytes d = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  return d;
}

void Connection::MigrateTo(PathId path, Instant now) {
  paths_.MoveTo(path);
  // Datagram size and ECN support were learned on the old path, so both searches start over and
  // the controller returns to the matching size.
  mtu_.Restart(now);
  recovery_.congestion().SetMaxDatagramSize(static_cast<ByteCount>(mtu_.Current()));
  ecn_.Restart();
  // A fresh connection ID for the new path, when the peer gave us one.
  cids_.UseNextPeerCid();
}

}  // namespace platform::quic
