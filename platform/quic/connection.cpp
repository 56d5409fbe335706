#include "platform/quic/connection.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

namespace {

constexpr uint64_t kPacketThreshold = 3;
constexpr Duration kGranularity = kMillisecond;
constexpr size_t kMinInitialDatagram = 1200;
constexpr size_t kMaxAckRanges = 32;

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

}  // namespace

TransportParams ConnectionOptions::DefaultParams() {
  TransportParams p;
  p.max_idle_timeout_ms = 30000;
  p.max_udp_payload_size = 1472;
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
    : options_(std::move(options)), server_(server), path_(path) {
  if (!options_.random) options_.random = tls::SystemRandom;
  cc_ = options_.congestion ? options_.congestion()
                            : NewRenoController(static_cast<ByteCount>(options_.max_datagram_size));
  cc_->SetRTTStatsProvider(&rtt_);
  const TransportParams& p = options_.params;
  local_max_bidi_ = p.initial_max_streams_bidi;
  local_max_uni_ = p.initial_max_streams_uni;
  recv_max_data_ = p.initial_max_data;
  recv_window_ = std::max<uint64_t>(p.initial_max_data, options_.conn_receive_window);
  idle_timeout_ = static_cast<Duration>(p.max_idle_timeout_ms) * kMillisecond;
  if (idle_timeout_ > 0) idle_deadline_ = now + idle_timeout_;
  if (options_.keep_alive > 0) keep_alive_at_ = now + options_.keep_alive;
  local_cids_.push_back(MakeLocalCid(0, false));
  next_local_cid_seq_ = 1;
  paths_[path].validated = !server;
}

Connection::~Connection() = default;

Connection::LocalCid Connection::MakeLocalCid(uint64_t seq, bool announce) {
  LocalCid c{seq, RandomBytes(options_.random, kLocalCidLength), {}, announce};
  c.reset_token = options_.reset_token ? options_.reset_token(c.cid) : RandomBytes(options_.random, 16);
  return c;
}

base::Result<std::unique_ptr<Connection>> Connection::Client(ConnectionOptions options, tls::ClientConfig tls,
                                                             std::vector<std::string> alpn, PathId path, Instant now) {
  std::unique_ptr<Connection> c(new Connection(std::move(options), false, path, now));
  c->initial_dcid_ = RandomBytes(c->options_.random, 8);
  c->original_dcid_ = c->initial_dcid_;
  TransportParams params = c->options_.params;
  params.initial_source_connection_id = c->local_cids_[0].cid;
  params.original_destination_connection_id.reset();
  params.stateless_reset_token.reset();
  params.retry_source_connection_id.reset();
  tls.hello = tls::QuicHelloSpec(std::move(alpn), EncodeTransportParams(params));
  auto hs = std::make_unique<tls::QuicClientHandshake>(std::move(tls));
  c->client_hs_ = hs.get();
  c->handshake_ = std::move(hs);
  BASE_RETURN_IF_ERROR(c->InstallInitialKeys(c->initial_dcid_));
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
  c->initial_dcid_.assign(client_dcid.begin(), client_dcid.end());
  c->original_dcid_ = original_dcid ? *original_dcid : c->initial_dcid_;
  c->retry_scid_ = retry_scid;
  c->peer_initial_scid_.assign(client_scid.begin(), client_scid.end());
  c->peer_cids_.push_back({0, c->peer_initial_scid_, {}});
  c->paths_[path].validated = retry_scid.has_value();
  TransportParams params = c->options_.params;
  params.original_destination_connection_id = c->original_dcid_;
  params.initial_source_connection_id = c->local_cids_[0].cid;
  params.retry_source_connection_id = retry_scid;
  params.stateless_reset_token = c->local_cids_[0].reset_token;
  tls.transport_parameters = EncodeTransportParams(params);
  c->handshake_ = std::make_unique<tls::QuicServerHandshake>(std::move(tls));
  BASE_RETURN_IF_ERROR(c->InstallInitialKeys(client_dcid));
  return c;
}

base::Result<void> Connection::InstallInitialKeys(ByteView dcid) {
  auto [client, server] = InitialSecrets(dcid);
  auto ck = PacketKeys::FromSecret(InitialSuite(), client);
  auto sk = PacketKeys::FromSecret(InitialSuite(), server);
  if (!ck || !sk) return base::Fail("quic: initial key setup failed");
  PnSpace& sp = S(Space::kInitial);
  sp.write = std::move(server_ ? *sk : *ck);
  sp.read = std::move(server_ ? *ck : *sk);
  return base::Ok();
}

void Connection::SetCongestionControl(std::unique_ptr<CongestionController> c) {
  c->SetRTTStatsProvider(&rtt_);
  cc_ = std::move(c);
}

std::vector<Bytes> Connection::LocalCids() const {
  std::vector<Bytes> out;
  for (const auto& c : local_cids_) out.push_back(c.cid);
  return out;
}

std::optional<Event> Connection::NextEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

std::optional<Bytes> Connection::TakeNewToken() { return std::exchange(new_token_, std::nullopt); }

Duration Connection::Pto() const { return rtt_.Pto(true); }

void Connection::DrainTls() {
  for (auto& out : handshake_->TakeOutput()) S(SpaceOfLevel(out.level)).crypto_send.Write(out.data);
  while (auto k = handshake_->NextSecrets()) {
    PnSpace& sp = S(SpaceOfLevel(k->level));
    auto r = PacketKeys::FromSecret(*k->suite, k->read);
    auto w = PacketKeys::FromSecret(*k->suite, k->write);
    if (!r || !w) {
      ProtocolError(TransportError::kInternalError, 0, "key setup failed");
      return;
    }
    sp.read = std::move(*r);
    sp.write = std::move(*w);
    if (k->level == tls::QuicLevel::kApplication) {
      auto next = sp.read->Next();
      if (next) read_next_ = std::move(*next);
    }
  }
  if (handshake_->error() && state_ != State::kClosing && state_ != State::kDraining) {
    const uint64_t code = static_cast<uint64_t>(TransportError::kCryptoError) + handshake_->AlertCode().value_or(80);
    close_ = CloseInfo{false, code, handshake_->error()->Text(), false, false};
    state_ = State::kClosing;
    close_pending_ = true;
    return;
  }
  if (!handshake_done_ && handshake_->HandshakeDone()) HandleHandshakeComplete(0);
}

bool Connection::CheckPeerParams() {
  auto p = DecodeTransportParams(handshake_->PeerTransportParameters(), !server_);
  if (!p) {
    ProtocolError(TransportError::kTransportParameterError, 0, p.error().Text());
    return false;
  }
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
    if (retried_ ? !same(p->retry_source_connection_id, *retry_scid_) : p->retry_source_connection_id.has_value()) {
      ProtocolError(TransportError::kTransportParameterError, 0, "retry_source_connection_id mismatch");
      return false;
    }
    if (p->stateless_reset_token && !peer_cids_.empty()) peer_cids_[0].reset_token = *p->stateless_reset_token;
  }
  peer_params_ = *p;
  have_peer_params_ = true;
  return true;
}

void Connection::HandleHandshakeComplete(Instant) {
  if (!CheckPeerParams()) return;
  handshake_done_ = true;
  state_ = State::kOpen;
  send_max_data_ = peer_params_.initial_max_data;
  peer_max_bidi_ = peer_params_.initial_max_streams_bidi;
  peer_max_uni_ = peer_params_.initial_max_streams_uni;
  rtt_.SetMaxAckDelay(static_cast<Duration>(peer_params_.max_ack_delay_ms) * kMillisecond);
  const Duration peer_idle = static_cast<Duration>(peer_params_.max_idle_timeout_ms) * kMillisecond;
  if (peer_idle > 0 && (idle_timeout_ == 0 || peer_idle < idle_timeout_)) idle_timeout_ = peer_idle;
  if (server_) {
    handshake_confirmed_ = true;
    handshake_done_pending_ = true;
    DiscardSpace(Space::kHandshake);
  }
  IssueCids();
  Emit({EventKind::kHandshakeDone});
}

void Connection::IssueCids() {
  const uint64_t limit = std::min<uint64_t>(peer_params_.active_connection_id_limit, 4);
  while (local_cids_.size() < limit) {
    local_cids_.push_back(MakeLocalCid(next_local_cid_seq_++, true));
  }
}

void Connection::DiscardSpace(Space space) {
  PnSpace& sp = S(space);
  if (sp.discarded) return;
  for (auto& [pn, p] : sp.sent) {
    if (p.in_flight) bytes_in_flight_ -= static_cast<ByteCount>(p.size);
  }
  sp.sent.clear();
  sp.read.reset();
  sp.write.reset();
  sp.loss_time = 0;
  sp.ack_pending = false;
  sp.ack_deadline = 0;
  sp.probes = 0;
  sp.discarded = true;
  pto_count_ = 0;
}

void Connection::ProtocolError(TransportError code, uint64_t frame_type, std::string reason) {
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
  drain_until_ = now + 3 * Pto();
}

bool Connection::StatelessReset(ByteView dg) const {
  if (dg.size() < 21) return false;
  ByteView tail = dg.last(16);
  for (const auto& c : peer_cids_) {
    if (c.reset_token.size() == 16 && tls::ConstantTimeEqual(tail, c.reset_token)) return true;
  }
  return false;
}

void Connection::Receive(Instant now, ByteView dg, PathId path) {
  if (state_ == State::kClosed || state_ == State::kDraining) return;
  if (state_ == State::kClosing) {
    // Answer with the close again, at most once per PTO.
    if (now - close_sent_at_ >= Pto()) close_pending_ = true;
    return;
  }
  PathState& ps = paths_[path];
  ps.bytes_received += dg.size();
  ByteView rest = dg;
  bool any = false;
  while (!rest.empty() && state_ != State::kClosed) {
    auto h = ParseHeader(rest, kLocalCidLength);
    if (!h) break;
    bool stop = false;
    const size_t before = events_.size();
    (void)before;
    const uint64_t received_before = packets_received_;
    ProcessPacket(now, *h, path, dg.size(), stop);
    any |= packets_received_ != received_before;
    if (stop || h->packet.size() >= rest.size()) break;
    rest = rest.subspan(h->packet.size());
  }
  if (!any && StatelessReset(dg)) {
    close_ = CloseInfo{false, 0, "stateless reset", true, false};
    state_ = State::kClosed;
    Emit({EventKind::kClosed});
  }
}

void Connection::ProcessPacket(Instant now, const Header& h, PathId path, size_t dg_size, bool& stop) {
  if (h.type != PacketType::kOneRtt && h.type != PacketType::kVersionNegotiation && h.version != kVersion1) {
    stop = true;
    return;
  }
  if (h.type == PacketType::kVersionNegotiation) {
    stop = true;
    if (server_ || got_first_packet_) return;
    Cursor c(h.versions);
    uint32_t v;
    while (c.U32(v)) {
      if (v == kVersion1) return;  // not a real answer to our version
    }
    close_ = CloseInfo{false, static_cast<uint64_t>(TransportError::kNoError), "no common QUIC version", true, false};
    state_ = State::kClosed;
    Emit({EventKind::kClosed});
    return;
  }
  if (h.type == PacketType::kRetry) {
    stop = true;
    if (server_ || retried_ || got_first_packet_ || h.token.empty()) return;
    Bytes tag = RetryIntegrityTag(original_dcid_, h.packet.first(h.packet.size() - 16));
    if (!tls::ConstantTimeEqual(tag, h.retry_tag)) return;
    retried_ = true;
    retry_scid_ = Bytes(h.scid.begin(), h.scid.end());
    initial_dcid_ = *retry_scid_;
    token_.assign(h.token.begin(), h.token.end());
    (void)InstallInitialKeys(initial_dcid_);
    PnSpace& sp = S(Space::kInitial);
    for (auto& [pn, p] : sp.sent) {
      if (p.in_flight) bytes_in_flight_ -= static_cast<ByteCount>(p.size);
    }
    sp.sent.clear();
    sp.crypto_send.ResendAll();
    return;
  }
  if (h.type == PacketType::kZeroRtt) return;
  const Space space = SpaceOf(h.type);
  PnSpace& sp = S(space);
  if (sp.discarded || !sp.read) return;
  if (server_ && h.type == PacketType::kInitial && dg_size < kMinInitialDatagram) {
    stop = true;
    return;
  }
  Bytes& scratch = scratch_;
  auto u = RemoveHeaderProtection(h, sp.read->hp(), scratch);
  if (!u) return;
  const uint64_t pn =
      DecodePacketNumber(static_cast<uint64_t>(std::max<int64_t>(sp.largest_received, 0)), u->truncated, u->pn_len);
  ByteView payload;
  bool updated_by_peer = false;
  if (space == Space::kApplication) {
    const bool phase = (u->first_byte & 0x04) != 0;
    if (phase == key_phase_) {
      auto p = DecryptPayload(h, *u, pn, *sp.read, scratch);
      if (!p && read_prev_) {
        // An old packet from before our own update.
        auto again = RemoveHeaderProtection(h, sp.read->hp(), scratch);
        if (again) p = DecryptPayload(h, *again, pn, *read_prev_, scratch);
      }
      if (!p) return;
      payload = *p;
    } else {
      base::Result<ByteView> p = base::Fail("no keys");
      if (read_prev_ && pn < key_phase_start_pn_) p = DecryptPayload(h, *u, pn, *read_prev_, scratch);
      if (!p && read_next_) {
        auto again = RemoveHeaderProtection(h, sp.read->hp(), scratch);
        if (again) p = DecryptPayload(h, *again, pn, *read_next_, scratch);
        updated_by_peer = p.has_value();
      }
      if (!p) return;
      payload = *p;
    }
  } else {
    auto p = DecryptPayload(h, *u, pn, *sp.read, scratch);
    if (!p) return;
    payload = *p;
  }
  ++packets_received_;
  const bool long_header = h.type != PacketType::kOneRtt;
  if ((u->first_byte & (long_header ? 0x0c : 0x18)) != 0) {
    ProtocolError(TransportError::kProtocolViolation, 0, "reserved header bits set");
    stop = true;
    return;
  }
  if (payload.empty()) {
    ProtocolError(TransportError::kProtocolViolation, 0, "packet without frames");
    stop = true;
    return;
  }
  if (sp.received.Contains(pn)) return;
  if (updated_by_peer) {
    if (!handshake_confirmed_) {
      ProtocolError(TransportError::kKeyUpdateError, 0, "key update before the handshake was confirmed");
      stop = true;
      return;
    }
    read_prev_ = std::move(sp.read);
    sp.read = std::move(read_next_);
    auto next = sp.read->Next();
    if (next) read_next_ = std::move(*next);
    auto w = sp.write->Next();
    if (w) sp.write = std::move(*w);
    key_phase_ = !key_phase_;
    key_phase_start_pn_ = sp.next_pn;
    key_update_acked_ = true;
    ++key_updates_;
  }
  if (!got_first_packet_ && !server_) {
    // The server's chosen connection ID replaces the one we made up.
    peer_initial_scid_.assign(h.scid.begin(), h.scid.end());
    peer_cids_.clear();
    peer_cids_.push_back({0, peer_initial_scid_, {}});
  }
  got_first_packet_ = true;
  if (server_ && h.type == PacketType::kHandshake) {
    paths_[path].validated = true;
    DiscardSpace(Space::kInitial);
  }
  bool ack_eliciting = false, probing_only = true;
  if (!HandleFrames(now, h.type, space, payload, path, ack_eliciting, probing_only)) {
    stop = true;
    return;
  }
  const bool newest = static_cast<int64_t>(pn) > sp.largest_received;
  sp.received.Add(pn, pn + 1);
  sp.received.KeepLast(kMaxAckRanges);
  if (newest) {
    sp.largest_received = static_cast<int64_t>(pn);
    sp.largest_received_time = now;
  }
  QueueAckIfNeeded(space, now, ack_eliciting, h.type);
  if (idle_timeout_ > 0) idle_deadline_ = now + std::max(idle_timeout_, 3 * Pto());
  if (options_.keep_alive > 0) keep_alive_at_ = now + options_.keep_alive;
  ack_eliciting_since_receive_ = false;
  // A non-probing packet from another address moves the connection there; the new path
  // gets only three times what it sent until it answers a challenge.
  if (server_ && space == Space::kApplication && path != path_ && newest && !probing_only) {
    PathState& np = paths_[path];
    if (!np.validated && !np.challenge) {
      np.challenge_pending = true;
      np.challenges = 0;
    }
    previous_path_ = path_;
    path_ = path;
  }
  if (state_ == State::kDraining || state_ == State::kClosed) stop = true;
  DrainTls();
}

void Connection::QueueAckIfNeeded(Space space, Instant now, bool ack_eliciting, PacketType) {
  if (!ack_eliciting) return;
  PnSpace& sp = S(space);
  ++sp.ack_eliciting_unacked;
  if (space != Space::kApplication || sp.ack_eliciting_unacked >= 2) {
    sp.ack_pending = true;
    sp.ack_deadline = 0;
  } else if (sp.ack_deadline == 0) {
    sp.ack_deadline = now + static_cast<Duration>(options_.params.max_ack_delay_ms) * kMillisecond;
  }
}

bool Connection::HandleFrames(Instant now, PacketType ptype, Space space, ByteView payload, PathId path,
                              bool& ack_eliciting, bool& probing_only) {
  Cursor c(payload);
  while (!c.Empty()) {
    Frame f;
    uint64_t type = 0;
    FrameError err;
    if (!ParseFrame(c, f, type, err)) {
      ProtocolError(err.code, err.frame_type, err.reason);
      return false;
    }
    if (!AllowedIn(type, ptype)) {
      ProtocolError(TransportError::kProtocolViolation, type, "frame not allowed in this packet type");
      return false;
    }
    ack_eliciting |= IsAckEliciting(f);
    const bool probing = std::holds_alternative<frame::PathChallenge>(f) ||
                         std::holds_alternative<frame::PathResponse>(f) ||
                         std::holds_alternative<frame::NewConnectionId>(f) || std::holds_alternative<frame::Padding>(f);
    probing_only &= probing;
    bool ok = true;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, frame::Ack>) {
            ok = HandleAck(now, space, x);
          } else if constexpr (std::is_same_v<T, frame::Crypto>) {
            ok = HandleCrypto(space, x);
          } else if constexpr (std::is_same_v<T, frame::Stream>) {
            ok = HandleStream(x);
          } else if constexpr (std::is_same_v<T, frame::ResetStream>) {
            bool e = false;
            StreamState* s = GetOrOpenPeerStream(x.stream_id, e);
            if (e) {
              ok = false;
              return;
            }
            if (!s) return;
            if (!s->can_recv) {
              ProtocolError(TransportError::kStreamStateError, type, "RESET_STREAM on a send-only stream");
              ok = false;
              return;
            }
            if (x.final_size < s->recv.Highest() || !s->recv.SetFinal(x.final_size)) {
              ProtocolError(TransportError::kFinalSizeError, type, "RESET_STREAM changes the final size");
              ok = false;
              return;
            }
            recv_data_ += x.final_size - s->recv.Highest();
            if (recv_data_ > recv_max_data_) {
              ProtocolError(TransportError::kFlowControlError, type, "RESET_STREAM beyond the data limit");
              ok = false;
              return;
            }
            if (!s->reset_received) {
              s->reset_received = true;
              Emit({EventKind::kStreamReset, x.stream_id, x.error_code});
            }
            MaybeRetireStream(x.stream_id);
          } else if constexpr (std::is_same_v<T, frame::StopSending>) {
            bool e = false;
            StreamState* s = GetOrOpenPeerStream(x.stream_id, e);
            if (e) {
              ok = false;
              return;
            }
            if (!s) return;
            if (!Bidi(x.stream_id) && !LocalStream(x.stream_id)) {
              ProtocolError(TransportError::kStreamStateError, type, "STOP_SENDING on a receive-only stream");
              ok = false;
              return;
            }
            if (!s->reset_sent && !s->reset_pending) {
              s->reset_pending = true;
              s->reset_code = x.error_code;
            }
            Emit({EventKind::kStopSending, x.stream_id, x.error_code});
          } else if constexpr (std::is_same_v<T, frame::NewToken>) {
            if (server_) {
              ProtocolError(TransportError::kProtocolViolation, type, "NEW_TOKEN from a client");
              ok = false;
              return;
            }
            new_token_ = Bytes(x.token.begin(), x.token.end());
            Emit({EventKind::kNewToken});
          } else if constexpr (std::is_same_v<T, frame::MaxData>) {
            if (x.maximum > send_max_data_) {
              send_max_data_ = x.maximum;
              // Streams that ran out of connection credit left the send order.
              for (auto& [sid, st] : streams_) RequeueIfPending(sid, st);
            }
          } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
            bool e = false;
            StreamState* s = GetOrOpenPeerStream(x.stream_id, e);
            if (e) {
              ok = false;
              return;
            }
            if (!s) return;
            if (!Bidi(x.stream_id) && !LocalStream(x.stream_id)) {
              ProtocolError(TransportError::kStreamStateError, type, "MAX_STREAM_DATA on a receive-only stream");
              ok = false;
              return;
            }
            if (x.maximum > s->send_limit) {
              s->send_limit = x.maximum;
              RequeueIfPending(x.stream_id, *s);
            }
          } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
            uint64_t& m = x.bidi ? peer_max_bidi_ : peer_max_uni_;
            m = std::max(m, x.maximum);
          } else if constexpr (std::is_same_v<T, frame::NewConnectionId>) {
            if (PeerDcid().empty()) {
              ProtocolError(TransportError::kProtocolViolation, type, "NEW_CONNECTION_ID with zero-length IDs");
              ok = false;
              return;
            }
            bool known = false;
            for (const auto& pc : peer_cids_) known |= pc.seq == x.sequence;
            if (!known && x.sequence >= peer_retired_below_) {
              peer_cids_.push_back(
                  {x.sequence, Bytes(x.cid.begin(), x.cid.end()), Bytes(x.reset_token.begin(), x.reset_token.end())});
              std::sort(peer_cids_.begin(), peer_cids_.end(),
                        [](const PeerCid& a, const PeerCid& b) { return a.seq < b.seq; });
            }
            if (x.retire_prior_to > peer_retired_below_) {
              peer_retired_below_ = x.retire_prior_to;
              for (auto it = peer_cids_.begin(); it != peer_cids_.end();) {
                if (it->seq < peer_retired_below_) {
                  retire_pending_.push_back(it->seq);
                  it = peer_cids_.erase(it);
                } else {
                  ++it;
                }
              }
            }
            if (peer_cids_.size() > options_.params.active_connection_id_limit) {
              ProtocolError(TransportError::kConnectionIdLimitError, type, "too many connection IDs");
              ok = false;
            }
          } else if constexpr (std::is_same_v<T, frame::RetireConnectionId>) {
            if (x.sequence >= next_local_cid_seq_) {
              ProtocolError(TransportError::kProtocolViolation, type, "retiring an unknown connection ID");
              ok = false;
              return;
            }
            auto it = std::find_if(local_cids_.begin(), local_cids_.end(),
                                   [&](const LocalCid& l) { return l.seq == x.sequence; });
            if (it != local_cids_.end() && local_cids_.size() > 1) {
              retired_local_cids_.push_back(it->cid);
              local_cids_.erase(it);
              IssueCids();
            }
          } else if constexpr (std::is_same_v<T, frame::PathChallenge>) {
            std::array<uint8_t, 8> d;
            std::memcpy(d.data(), x.data, 8);
            auto& q = paths_[path].responses;
            if (q.size() < 4) q.push_back(d);
          } else if constexpr (std::is_same_v<T, frame::PathResponse>) {
            for (auto& [id, ps] : paths_) {
              if (ps.challenge && std::memcmp(ps.challenge->data(), x.data, 8) == 0) {
                ps.validated = true;
                ps.challenge.reset();
                ps.challenge_pending = false;
              }
            }
          } else if constexpr (std::is_same_v<T, frame::ConnectionClose>) {
            close_ = CloseInfo{x.application, x.error_code, std::string(x.reason.begin(), x.reason.end()), true, false};
            EnterDraining(now);
            ok = false;
          } else if constexpr (std::is_same_v<T, frame::HandshakeDone>) {
            if (server_) {
              ProtocolError(TransportError::kProtocolViolation, type, "HANDSHAKE_DONE from a client");
              ok = false;
              return;
            }
            if (!handshake_confirmed_) {
              handshake_confirmed_ = true;
              DiscardSpace(Space::kHandshake);
            }
          } else if constexpr (std::is_same_v<T, frame::Datagram>) {
            if (options_.params.max_datagram_frame_size == 0 ||
                x.data.size() > options_.params.max_datagram_frame_size) {
              ProtocolError(TransportError::kProtocolViolation, type, "DATAGRAM larger than allowed");
              ok = false;
              return;
            }
            if (datagrams_in_.size() >= options_.datagram_queue) datagrams_in_.pop_front();
            datagrams_in_.emplace_back(x.data.begin(), x.data.end());
            Emit({EventKind::kDatagram});
          }
        },
        f);
    if (!ok) return false;
  }
  return true;
}

bool Connection::HandleCrypto(Space space, const frame::Crypto& f) {
  PnSpace& sp = S(space);
  const uint64_t end = f.offset + f.data.size();
  if (end > sp.crypto_recv.Consumed() + (256u << 10)) {
    ProtocolError(TransportError::kCryptoBufferExceeded, 0x06, "CRYPTO data beyond the buffer");
    return false;
  }
  sp.crypto_recv.Insert(f.offset, f.data);
  uint8_t buf[4096];
  size_t n;
  while ((n = sp.crypto_recv.Read(buf)) > 0) {
    auto r = handshake_->Provide(LevelOf(space), ByteView(buf, n));
    if (!r) {
      DrainTls();
      return false;
    }
  }
  DrainTls();
  return state_ != State::kClosing;
}

Connection::StreamState* Connection::NewStream(uint64_t id) {
  StreamState& s = streams_[id];
  s.id = id;
  const bool local = LocalStream(id);
  const bool bidi = Bidi(id);
  const TransportParams& mine = options_.params;
  if (local) {
    s.send_limit = bidi ? peer_params_.initial_max_stream_data_bidi_remote : peer_params_.initial_max_stream_data_uni;
    s.recv_limit = bidi ? mine.initial_max_stream_data_bidi_local : 0;
  } else {
    s.send_limit = bidi ? peer_params_.initial_max_stream_data_bidi_local : 0;
    s.recv_limit = bidi ? mine.initial_max_stream_data_bidi_remote : mine.initial_max_stream_data_uni;
  }
  s.recv_window = s.recv_limit > 0 ? std::max<uint64_t>(s.recv_limit, options_.stream_receive_window) : 0;
  s.can_send = bidi || local;
  s.can_recv = bidi || !local;
  return &s;
}

Connection::StreamState* Connection::GetOrOpenPeerStream(uint64_t id, bool& error) {
  error = false;
  auto it = streams_.find(id);
  if (it != streams_.end()) return &it->second;
  const uint64_t index = id >> 2;
  const bool bidi = Bidi(id);
  if (LocalStream(id)) {
    const uint64_t opened = bidi ? next_bidi_ : next_uni_;
    if (index >= opened) {
      ProtocolError(TransportError::kStreamStateError, 0, "frame for a stream we did not open");
      error = true;
    }
    return nullptr;  // closed already
  }
  uint64_t& opened = bidi ? peer_opened_bidi_ : peer_opened_uni_;
  const uint64_t limit = bidi ? local_max_bidi_ : local_max_uni_;
  if (index >= limit) {
    ProtocolError(TransportError::kStreamLimitError, 0, "stream beyond the stream limit");
    error = true;
    return nullptr;
  }
  if (index < opened) return nullptr;  // closed already
  for (uint64_t i = opened; i <= index; ++i) {
    const uint64_t sid = (i << 2) | (id & 3);
    NewStream(sid);
    Emit({EventKind::kStreamOpened, sid});
  }
  opened = index + 1;
  return &streams_[id];
}

bool Connection::HandleStream(const frame::Stream& f) {
  bool e = false;
  StreamState* s = GetOrOpenPeerStream(f.stream_id, e);
  if (e) return false;
  if (!s) return true;
  const uint64_t type = 0x08;
  if (!s->can_recv) {
    ProtocolError(TransportError::kStreamStateError, type, "STREAM on a send-only stream");
    return false;
  }
  const uint64_t end = f.offset + f.data.size();
  if (end > s->recv_limit) {
    ProtocolError(TransportError::kFlowControlError, type, "STREAM beyond the stream's data limit");
    return false;
  }
  const auto final_size = s->recv.FinalSize();
  if ((final_size && end > *final_size) || (f.fin && end < s->recv.Highest()) ||
      (f.fin && final_size && *final_size != end)) {
    ProtocolError(TransportError::kFinalSizeError, type, "STREAM changes the final size");
    return false;
  }
  if (s->reset_received) return true;
  const uint64_t grow = end > s->recv.Highest() ? end - s->recv.Highest() : 0;
  if (recv_data_ + grow > recv_max_data_) {
    ProtocolError(TransportError::kFlowControlError, type, "STREAM beyond the connection's data limit");
    return false;
  }
  recv_data_ += grow;
  if (f.fin) s->recv.SetFinal(end);
  const size_t before = s->recv.Readable();
  s->recv.Insert(f.offset, f.data);
  if (s->recv.Readable() > before || (s->recv.Complete() && !s->fin_read)) {
    Emit({EventKind::kStreamReadable, f.stream_id});
  }
  return true;
}

bool Connection::HandleAck(Instant now, Space space, const frame::Ack& ack) {
  PnSpace& sp = S(space);
  const uint64_t largest = ack.ranges[0].largest;
  if (largest >= sp.next_pn) {
    ProtocolError(TransportError::kProtocolViolation, 0x02, "ACK of a packet never sent");
    return false;
  }
  std::vector<AckedPacketInfo> acked;
  std::vector<std::pair<uint64_t, SentPacket>> newly;
  for (auto r = ack.ranges.rbegin(); r != ack.ranges.rend(); ++r) {
    for (auto it = sp.sent.lower_bound(r->smallest); it != sp.sent.end() && it->first <= r->largest;) {
      newly.emplace_back(it->first, std::move(it->second));
      it = sp.sent.erase(it);
    }
  }
  if (newly.empty()) return true;
  const ByteCount prior = bytes_in_flight_;
  if (newly.back().first == largest && newly.back().second.ack_eliciting) {
    Duration delay = 0;
    if (space == Space::kApplication) {
      delay = static_cast<Duration>(ack.ack_delay << peer_params_.ack_delay_exponent) * 1000;
    }
    rtt_.Update(now - newly.back().second.time, delay, handshake_confirmed_);
    cc_->MaybeExitSlowStart();
  }
  sp.largest_acked = std::max<int64_t>(sp.largest_acked, static_cast<int64_t>(largest));
  for (auto& [pn, p] : newly) {
    if (space == Space::kApplication && pn >= key_phase_start_pn_) key_update_acked_ = true;
    OnPacketAcked(space, p);
    if (p.in_flight) {
      bytes_in_flight_ -= static_cast<ByteCount>(p.size);
      if (!p.probe) {
        cc_->OnPacketAcked(static_cast<PacketNumber>(pn), static_cast<ByteCount>(p.size), prior, now);
        acked.push_back({static_cast<PacketNumber>(pn), static_cast<ByteCount>(p.size), 0});
      }
    }
  }
  std::vector<LostPacketInfo> lost;
  DetectLoss(now, space, lost);
  if (!acked.empty() || !lost.empty()) cc_->OnCongestionEventEx(prior, now, acked, lost);
  // The client keeps its PTO back-off until it knows the server validated its address.
  if (server_ || handshake_done_) pto_count_ = 0;
  SetLossTimer(now);
  return state_ != State::kClosing;
}

void Connection::OnPacketAcked(Space space, const SentPacket& p) {
  for (const SentFrame& f : p.frames) {
    switch (f.type) {
      case SentFrame::kStream: {
        auto it = streams_.find(f.a);
        if (it == streams_.end()) break;
        StreamState& s = it->second;
        s.send.Acked(f.b, static_cast<size_t>(f.len), f.fin);
        if (s.blocked_event && s.send.Buffered() < options_.stream_send_buffer / 2) {
          s.blocked_event = false;
          Emit({EventKind::kStreamWritable, f.a});
        }
        MaybeRetireStream(f.a);
        break;
      }
      case SentFrame::kCrypto:
        S(space).crypto_send.Acked(f.b, static_cast<size_t>(f.len), false);
        break;
      case SentFrame::kResetStream: {
        auto it = streams_.find(f.a);
        if (it != streams_.end()) {
          it->second.can_send = false;
          MaybeRetireStream(f.a);
        }
        break;
      }
      case SentFrame::kAck: {
        // The peer has our ACK up to here: older ranges need not be repeated.
        PnSpace& sp = S(space);
        if (f.a > 0) sp.received.Remove(0, f.a > 64 ? f.a - 64 : 0);
        break;
      }
      default:
        break;
    }
  }
}

void Connection::OnPacketLost(Space space, uint64_t, const SentPacket& p) {
  for (const SentFrame& f : p.frames) {
    switch (f.type) {
      case SentFrame::kStream: {
        auto it = streams_.find(f.a);
        if (it == streams_.end() || it->second.reset_pending || it->second.reset_sent) break;
        it->second.send.Lost(f.b, static_cast<size_t>(f.len), f.fin);
        if (std::find(send_order_.begin(), send_order_.end(), f.a) == send_order_.end()) send_order_.push_back(f.a);
        break;
      }
      case SentFrame::kCrypto:
        S(space).crypto_send.Lost(f.b, static_cast<size_t>(f.len), false);
        break;
      case SentFrame::kMaxData:
        max_data_pending_ = true;
        break;
      case SentFrame::kMaxStreamData: {
        auto it = streams_.find(f.a);
        if (it != streams_.end()) it->second.max_data_pending = true;
        break;
      }
      case SentFrame::kMaxStreamsBidi:
        max_streams_bidi_pending_ = true;
        break;
      case SentFrame::kMaxStreamsUni:
        max_streams_uni_pending_ = true;
        break;
      case SentFrame::kHandshakeDone:
        handshake_done_pending_ = true;
        break;
      case SentFrame::kNewConnectionId:
        for (auto& c : local_cids_) {
          if (c.seq == f.a) c.announce = true;
        }
        break;
      case SentFrame::kRetireConnectionId:
        retire_pending_.push_back(f.a);
        break;
      case SentFrame::kResetStream: {
        auto it = streams_.find(f.a);
        if (it != streams_.end()) it->second.reset_pending = true;
        break;
      }
      case SentFrame::kStopSending: {
        auto it = streams_.find(f.a);
        if (it != streams_.end()) it->second.stop_pending = true;
        break;
      }
      default:
        break;
    }
  }
}

void Connection::DetectLoss(Instant now, Space space, std::vector<LostPacketInfo>& lost) {
  PnSpace& sp = S(space);
  sp.loss_time = 0;
  if (sp.largest_acked < 0) return;
  const Duration base = std::max(rtt_.LatestRtt(), rtt_.HasSample() ? rtt_.SmoothedRtt() : 333 * kMillisecond);
  const Duration loss_delay = std::max<Duration>(base * 9 / 8, kGranularity);
  const Instant lost_send_time = now - loss_delay;
  const ByteCount prior = bytes_in_flight_;
  for (auto it = sp.sent.begin(); it != sp.sent.end() && static_cast<int64_t>(it->first) <= sp.largest_acked;) {
    const SentPacket& p = it->second;
    if (it->first + kPacketThreshold <= static_cast<uint64_t>(sp.largest_acked) || p.time <= lost_send_time) {
      if (p.in_flight) {
        bytes_in_flight_ -= static_cast<ByteCount>(p.size);
        if (!p.probe) {
          cc_->OnCongestionEvent(static_cast<PacketNumber>(it->first), static_cast<ByteCount>(p.size), prior);
          lost.push_back({static_cast<PacketNumber>(it->first), static_cast<ByteCount>(p.size)});
        }
      }
      ++packets_lost_;
      OnPacketLost(space, it->first, p);
      it = sp.sent.erase(it);
    } else {
      const Instant t = p.time + loss_delay;
      if (sp.loss_time == 0 || t < sp.loss_time) sp.loss_time = t;
      ++it;
    }
  }
}

Instant Connection::PtoTime(Space& which) const {
  Duration d = rtt_.Pto(false) * (Duration{1} << std::min(pto_count_, 16));
  Instant best = 0;
  for (int i = 0; i < kSpaces; ++i) {
    const PnSpace& sp = spaces_[i];
    if (sp.discarded || !sp.write) continue;
    bool eliciting = false;
    for (const auto& [pn, p] : sp.sent) eliciting |= p.ack_eliciting;
    if (!eliciting) continue;
    if (i == static_cast<int>(Space::kApplication)) {
      if (!handshake_confirmed_) continue;
      d += rtt_.MaxAckDelay() * (Duration{1} << std::min(pto_count_, 16));
    }
    const Instant t = sp.last_ack_eliciting_sent + d;
    if (best == 0 || t < best) {
      best = t;
      which = static_cast<Space>(i);
    }
  }
  return best;
}

void Connection::SetLossTimer(Instant now) {
  Instant earliest = 0;
  for (const PnSpace& sp : spaces_) {
    if (sp.loss_time != 0 && (earliest == 0 || sp.loss_time < earliest)) earliest = sp.loss_time;
  }
  if (earliest != 0) {
    loss_timer_ = earliest;
    return;
  }
  Space which = Space::kInitial;
  loss_timer_ = PtoTime(which);
  if (loss_timer_ == 0 && !server_ && !handshake_done_) {
    // The client probes so the server can leave its amplification limit behind.
    loss_timer_ = now + rtt_.Pto(false) * (Duration{1} << std::min(pto_count_, 16));
  }
}

void Connection::OnLossTimeout(Instant now) {
  for (int i = 0; i < kSpaces; ++i) {
    PnSpace& sp = spaces_[i];
    if (sp.loss_time != 0 && sp.loss_time <= now) {
      const ByteCount prior = bytes_in_flight_;
      std::vector<LostPacketInfo> lost;
      DetectLoss(now, static_cast<Space>(i), lost);
      if (!lost.empty()) cc_->OnCongestionEventEx(prior, now, {}, lost);
      SetLossTimer(now);
      return;
    }
  }
  Space which = Space::kInitial;
  if (PtoTime(which) == 0) {
    // Client anti-deadlock probe: Handshake if it has keys, else Initial.
    which = S(Space::kHandshake).write && !S(Space::kHandshake).discarded ? Space::kHandshake : Space::kInitial;
  }
  ++pto_count_;
  PnSpace& sp = S(which);
  sp.probes = 2;
  // Send the oldest outstanding data again with the probes.
  int n = 0;
  for (auto& [pn, p] : sp.sent) {
    if (!p.ack_eliciting) continue;
    OnPacketLost(which, pn, p);
    if (++n == 2) break;
  }
  cc_->OnRetransmissionTimeout(n > 0);
  SetLossTimer(now);
}

Instant Connection::NextTimeout() const {
  Instant t = 0;
  auto take = [&](Instant x) {
    if (x != 0 && (t == 0 || x < t)) t = x;
  };
  if (state_ == State::kClosed) return 0;
  take(drain_until_);
  if (state_ == State::kDraining) return t;
  take(idle_deadline_);
  if (state_ == State::kClosing) return t;
  if (handshake_done_) take(keep_alive_at_);
  take(loss_timer_);
  take(pacing_timer_);
  for (const PnSpace& sp : spaces_) take(sp.ack_deadline);
  for (const auto& [id, ps] : paths_) {
    if (ps.challenge) take(ps.challenge_sent + 3 * Pto());
  }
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
    if (!close_) close_ = CloseInfo{false, 0, "idle timeout", false, true};
    state_ = State::kClosed;
    Emit({EventKind::kClosed});
    return;
  }
  if (state_ == State::kClosing) return;
  if (handshake_done_ && keep_alive_at_ != 0 && now >= keep_alive_at_) {
    PnSpace& app = spaces_[static_cast<size_t>(Space::kApplication)];
    if (app.probes == 0) app.probes = 1;  // one PING when nothing else is due
    keep_alive_at_ = now + options_.keep_alive;
  }
  if (pacing_timer_ != 0 && now >= pacing_timer_) pacing_timer_ = 0;
  for (PnSpace& sp : spaces_) {
    if (sp.ack_deadline != 0 && now >= sp.ack_deadline) {
      sp.ack_pending = true;
      sp.ack_deadline = 0;
    }
  }
  if (loss_timer_ != 0 && now >= loss_timer_) {
    loss_timer_ = 0;
    OnLossTimeout(now);
  }
  for (auto& [id, ps] : paths_) {
    if (!ps.challenge || now < ps.challenge_sent + 3 * Pto()) continue;
    if (ps.challenges < 3) {
      ps.challenge_pending = true;
    } else {
      // The new path never answered: go back to the one we had.
      ps.challenge.reset();
      if (path_ == id && previous_path_) path_ = *previous_path_;
    }
  }
}

void Connection::MaybeRetireStream(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& s = it->second;
  const bool send_done = !s.can_send || (s.send.Finished() && s.send.AllAcked());
  const bool recv_done = !s.can_recv || s.fin_read || s.reset_received;
  if (!send_done || !recv_done || s.reset_pending || s.stop_pending || s.max_data_pending) return;
  const bool local = LocalStream(id);
  const bool bidi = Bidi(id);
  streams_.erase(it);
  std::erase(send_order_, id);
  if (!local) {
    if (bidi) {
      ++peer_closed_bidi_;
      local_max_bidi_ = options_.params.initial_max_streams_bidi + peer_closed_bidi_;
      max_streams_bidi_pending_ = true;
    } else {
      ++peer_closed_uni_;
      local_max_uni_ = options_.params.initial_max_streams_uni + peer_closed_uni_;
      max_streams_uni_pending_ = true;
    }
  }
}

base::Result<uint64_t> Connection::OpenStream(bool bidi) {
  if (!handshake_done_) return base::Fail("quic: the handshake has not completed");
  if (state_ != State::kOpen) return base::Fail("quic: the connection is closed");
  uint64_t& next = bidi ? next_bidi_ : next_uni_;
  if (next >= (bidi ? peer_max_bidi_ : peer_max_uni_)) {
    return base::Fail(base::Error::New("quic: the peer allows no more streams").WithCode("stream_limit"));
  }
  const uint64_t id = (next << 2) | (bidi ? 0 : 2) | (server_ ? 1 : 0);
  ++next;
  NewStream(id);
  return id;
}

base::Result<size_t> Connection::StreamWrite(uint64_t id, ByteView data, bool fin) {
  if (state_ != State::kOpen) return base::Fail("quic: the connection is closed");
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  StreamState& s = it->second;
  if (!s.can_send || s.reset_pending || s.reset_sent || s.send.Finished()) {
    return base::Fail("quic: the stream's sending side is closed");
  }
  const size_t room =
      options_.stream_send_buffer > s.send.Buffered() ? options_.stream_send_buffer - s.send.Buffered() : 0;
  const size_t n = std::min(room, data.size());
  s.send.Write(data.first(n));
  if (fin && n == data.size()) s.send.Finish();
  if (n < data.size()) s.blocked_event = true;
  if ((n > 0 || s.send.Finished()) && std::find(send_order_.begin(), send_order_.end(), id) == send_order_.end()) {
    send_order_.push_back(id);
  }
  return n;
}

size_t Connection::StreamBuffered(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send.Buffered();
}

void Connection::RequeueIfPending(uint64_t id, StreamState& s) {
  if (s.reset_pending || s.reset_sent || !s.send.HasPending(UINT64_MAX)) return;
  if (std::find(send_order_.begin(), send_order_.end(), id) == send_order_.end()) send_order_.push_back(id);
}

bool Connection::StreamSendStopped(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || it->second.reset_pending || it->second.reset_sent;
}

base::Result<size_t> Connection::StreamRead(uint64_t id, std::span<uint8_t> out, bool& fin) {
  fin = false;
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  StreamState& s = it->second;
  if (s.reset_received) return base::Fail(base::Error::New("quic: the peer reset the stream").WithCode("reset"));
  const size_t n = s.recv.Read(out);
  consumed_data_ += n;
  if (s.recv_limit - s.recv.Consumed() < s.recv_window / 2 && !s.recv.FinalSize()) {
    s.recv_limit = s.recv.Consumed() + s.recv_window;
    s.max_data_pending = true;
  }
  if (recv_max_data_ - consumed_data_ < recv_window_ / 2) {
    recv_max_data_ = consumed_data_ + recv_window_;
    max_data_pending_ = true;
  }
  if (s.recv.AllRead()) {
    fin = true;
    if (!s.fin_read) {
      s.fin_read = true;
      MaybeRetireStream(id);
    }
  }
  return n;
}

base::Result<void> Connection::ResetStream(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  if (!it->second.can_send) return base::Fail("quic: the stream cannot send");
  if (!it->second.reset_sent) {
    it->second.reset_pending = true;
    it->second.reset_code = code;
  }
  return base::Ok();
}

base::Result<void> Connection::StopSending(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  if (!it->second.can_recv) return base::Fail("quic: the stream cannot receive");
  it->second.stop_pending = true;
  it->second.stop_code = code;
  return base::Ok();
}

size_t Connection::MaxDatagramPayload() const {
  if (!have_peer_params_ || peer_params_.max_datagram_frame_size == 0) return 0;
  // One frame in one short-header packet.
  const size_t overhead = 1 + PeerDcid().size() + 4 + 16 + 1 + 2;
  const size_t room = options_.max_datagram_size > overhead ? options_.max_datagram_size - overhead : 0;
  return std::min<size_t>(room, peer_params_.max_datagram_frame_size);
}

base::Result<void> Connection::SendDatagram(ByteView data) {
  if (state_ != State::kOpen) return base::Fail("quic: the connection is not open");
  if (data.size() > MaxDatagramPayload()) return base::Fail("quic: datagram too large");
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

base::Result<void> Connection::InitiateKeyUpdate() {
  if (!handshake_confirmed_) return base::Fail("quic: key update before the handshake is confirmed");
  if (!key_update_acked_) return base::Fail("quic: the last key update is not yet acknowledged");
  PnSpace& sp = S(Space::kApplication);
  auto w = sp.write->Next();
  if (!w || !read_next_) return base::Fail("quic: key update failed");
  sp.write = std::move(*w);
  read_prev_ = std::move(sp.read);
  sp.read = std::move(read_next_);
  auto next = sp.read->Next();
  if (next) read_next_ = std::move(*next);
  key_phase_ = !key_phase_;
  key_phase_start_pn_ = sp.next_pn;
  key_update_acked_ = false;
  ++key_updates_;
  return base::Ok();
}

void Connection::MigrateTo(PathId path, Instant) {
  PathState& ps = paths_[path];
  ps.validated = true;  // we chose it
  previous_path_ = path_;
  path_ = path;
  // A fresh connection ID for the new path, when the peer gave us one.
  if (peer_cids_.size() > 1) {
    retire_pending_.push_back(peer_cids_.front().seq);
    peer_cids_.erase(peer_cids_.begin());
  }
}

bool Connection::SpaceHasData(Space space, Instant now, bool cc_ok) const {
  const PnSpace& sp = S(space);
  if (sp.discarded || !sp.write) return false;
  if (close_pending_) return true;
  if (state_ == State::kClosing || state_ == State::kDraining) return false;
  if (sp.ack_pending || (sp.ack_deadline != 0 && now >= sp.ack_deadline)) return true;
  if (sp.probes > 0) return true;
  if (!cc_ok) return false;
  if (sp.crypto_send.HasPending(UINT64_MAX)) return true;
  if (space != Space::kApplication || !handshake_done_) return false;
  if (handshake_done_pending_ || max_data_pending_ || max_streams_bidi_pending_ || max_streams_uni_pending_ ||
      !retire_pending_.empty() || !datagrams_out_.empty()) {
    return true;
  }
  for (const auto& c : local_cids_) {
    if (c.announce) return true;
  }
  for (uint64_t id : send_order_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    const StreamState& s = it->second;
    const uint64_t conn_room = send_max_data_ - sent_data_;
    if (s.send.HasPending(std::min(s.send_limit, s.send.SentEnd() + conn_room))) return true;
  }
  for (const auto& [id, s] : streams_) {
    if (s.reset_pending || s.stop_pending || s.max_data_pending) return true;
  }
  return false;
}

size_t Connection::Send(Instant now, std::span<uint8_t> out, PathId& path_out) {
  if (state_ == State::kClosed || state_ == State::kDraining) return 0;
  if (state_ == State::kClosing && !close_pending_) return 0;
  Bytes dg;
  dg.reserve(options_.max_datagram_size);
  size_t limit = std::min(out.size(), options_.max_datagram_size);
  PathId path = path_;

  // Answers to path challenges go back on the path they came from; a challenge for an
  // unvalidated path goes on that path.
  if (state_ != State::kClosing && handshake_done_) {
    for (auto& [id, ps] : paths_) {
      if (ps.responses.empty() && !ps.challenge_pending) continue;
      if (id == path_ && ps.responses.empty()) break;
      path = id;
      break;
    }
  }
  PathState& ps = paths_[path];
  if (!ps.validated) {
    const uint64_t allowance = 3 * ps.bytes_received;
    if (ps.bytes_sent >= allowance) return 0;
    limit = std::min<size_t>(limit, static_cast<size_t>(allowance - ps.bytes_sent));
  }
  bool probes_owed = false;
  for (const PnSpace& sp : spaces_) probes_owed |= sp.probes > 0;
  bool cc_ok = cc_->CanSend(bytes_in_flight_) || probes_owed;
  if (cc_ok && !probes_owed && !cc_->HasPacingBudget(now)) {
    cc_ok = false;
    pacing_timer_ = cc_->TimeUntilSend(bytes_in_flight_);
    if (pacing_timer_ != 0 && pacing_timer_ <= now) pacing_timer_ = now + kMillisecond / 10;
  }
  std::vector<Space> todo;
  for (Space s : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    if (SpaceHasData(s, now, cc_ok)) todo.push_back(s);
  }
  const bool path_frames = !ps.responses.empty() || ps.challenge_pending;
  if (path_frames && handshake_done_ && std::find(todo.begin(), todo.end(), Space::kApplication) == todo.end() &&
      S(Space::kApplication).write) {
    todo.push_back(Space::kApplication);
  }
  if (todo.empty()) return 0;
  const bool has_initial = todo.front() == Space::kInitial;
  bool any_eliciting = false;
  for (size_t i = 0; i < todo.size(); ++i) {
    const bool last = i + 1 == todo.size();
    size_t pad_to = 0;
    if (last && (has_initial || ps.challenge_pending)) pad_to = std::min(kMinInitialDatagram, limit);
    bool eliciting = false;
    if (dg.size() + 64 > limit) break;
    BuildPacket(now, todo[i], dg, limit - dg.size(), eliciting, pad_to, path);
    any_eliciting |= eliciting;
  }
  if (close_pending_) {
    close_pending_ = false;
    close_sent_at_ = now;
    if (drain_until_ == 0) drain_until_ = now + 3 * Pto();
  }
  if (dg.empty()) return 0;
  if (any_eliciting && !ack_eliciting_since_receive_ && idle_timeout_ > 0) {
    idle_deadline_ = now + std::max(idle_timeout_, 3 * Pto());
    ack_eliciting_since_receive_ = true;
  }
  ps.bytes_sent += dg.size();
  std::memcpy(out.data(), dg.data(), dg.size());
  path_out = path;
  SetLossTimer(now);
  return dg.size();
}

size_t Connection::BuildPacket(Instant now, Space space, Bytes& dg, size_t room, bool& ack_eliciting, size_t pad_to,
                               PathId path) {
  PnSpace& sp = S(space);
  const bool long_header = space != Space::kApplication;
  const uint64_t pn = sp.next_pn;
  const size_t pn_len = PacketNumberLength(pn, sp.largest_acked);
  const Bytes& dcid = PeerDcid();
  const Bytes& scid = local_cids_.front().cid;
  size_t header = long_header ? 1 + 4 + 1 + dcid.size() + 1 + scid.size() + 2 + pn_len : 1 + dcid.size() + pn_len;
  if (space == Space::kInitial) header += VarintSize(token_.size()) + (server_ ? 0 : token_.size());
  if (room < header + tls::kAeadTagSize + 8) return 0;
  const size_t max_payload = room - header - tls::kAeadTagSize;
  Bytes pl;
  pl.reserve(max_payload);
  SentPacket sent;
  sent.time = now;
  bool cc_ok = cc_->CanSend(bytes_in_flight_) || sp.probes > 0;
  if (cc_ok && sp.probes == 0 && pacing_timer_ != 0 && now < pacing_timer_) cc_ok = false;
  auto fits = [&](size_t n) { return pl.size() + n <= max_payload; };

  // ACK.
  if (!sp.received.Empty() &&
      (sp.ack_pending || sp.ack_eliciting_unacked > 0 || (sp.ack_deadline != 0 && now >= sp.ack_deadline))) {
    frame::Ack a;
    for (auto it = sp.received.ranges().rbegin(); it != sp.received.ranges().rend() && a.ranges.size() < kMaxAckRanges;
         ++it) {
      a.ranges.push_back({it->first, it->second - 1});
    }
    if (space == Space::kApplication) {
      const Duration d = std::max<Duration>(now - sp.largest_received_time, 0);
      a.ack_delay = static_cast<uint64_t>(d / 1000) >> options_.params.ack_delay_exponent;
    }
    Bytes tmp;
    WriteFrame(tmp, a);
    if (fits(tmp.size())) {
      tls::Append(pl, tmp);
      sent.frames.push_back({SentFrame::kAck, a.ranges.front().largest});
      sp.ack_pending = false;
      sp.ack_eliciting_unacked = 0;
      sp.ack_deadline = 0;
    }
  }
  // CONNECTION_CLOSE.
  if (close_pending_ && close_) {
    frame::ConnectionClose c;
    const bool app_visible = space == Space::kApplication;
    c.application = close_->application && app_visible;
    c.error_code =
        close_->application && !app_visible ? static_cast<uint64_t>(TransportError::kApplicationError) : close_->code;
    c.frame_type = close_frame_type_;
    std::string reason = app_visible ? close_->reason.substr(0, 200) : std::string();
    c.reason = tls::AsBytes(reason);
    WriteFrame(pl, c);
  } else if (state_ != State::kClosing) {
    PathState& ps = paths_[path];
    if (space == Space::kApplication && handshake_done_) {
      if (handshake_done_pending_ && fits(1)) {
        WriteFrame(pl, frame::HandshakeDone{});
        sent.frames.push_back({SentFrame::kHandshakeDone});
        handshake_done_pending_ = false;
      }
      while (!ps.responses.empty() && fits(9)) {
        frame::PathResponse r;
        std::memcpy(r.data, ps.responses.front().data(), 8);
        ps.responses.pop_front();
        WriteFrame(pl, r);
      }
      if (ps.challenge_pending && fits(9)) {
        std::array<uint8_t, 8> d;
        options_.random(d);
        ps.challenge = d;
        ps.challenge_pending = false;
        ps.challenge_sent = now;
        ++ps.challenges;
        frame::PathChallenge c;
        std::memcpy(c.data, d.data(), 8);
        WriteFrame(pl, c);
        sent.probe = true;
      }
      if (path == path_) {
        if (max_data_pending_ && fits(9)) {
          WriteFrame(pl, frame::MaxData{recv_max_data_});
          sent.frames.push_back({SentFrame::kMaxData});
          max_data_pending_ = false;
        }
        if (max_streams_bidi_pending_ && fits(9)) {
          WriteFrame(pl, frame::MaxStreams{true, local_max_bidi_});
          sent.frames.push_back({SentFrame::kMaxStreamsBidi});
          max_streams_bidi_pending_ = false;
        }
        if (max_streams_uni_pending_ && fits(9)) {
          WriteFrame(pl, frame::MaxStreams{false, local_max_uni_});
          sent.frames.push_back({SentFrame::kMaxStreamsUni});
          max_streams_uni_pending_ = false;
        }
        for (auto& c : local_cids_) {
          if (!c.announce || !fits(1 + 8 + 8 + 1 + c.cid.size() + 16)) continue;
          frame::NewConnectionId n;
          n.sequence = c.seq;
          n.cid = c.cid;
          n.reset_token = c.reset_token;
          WriteFrame(pl, n);
          sent.frames.push_back({SentFrame::kNewConnectionId, c.seq});
          c.announce = false;
        }
        while (!retire_pending_.empty() && fits(9)) {
          WriteFrame(pl, frame::RetireConnectionId{retire_pending_.back()});
          sent.frames.push_back({SentFrame::kRetireConnectionId, retire_pending_.back()});
          retire_pending_.pop_back();
        }
        for (auto& [id, s] : streams_) {
          if (s.max_data_pending && fits(17)) {
            WriteFrame(pl, frame::MaxStreamData{id, s.recv_limit});
            sent.frames.push_back({SentFrame::kMaxStreamData, id});
            s.max_data_pending = false;
          }
          if (s.reset_pending && fits(25)) {
            WriteFrame(pl, frame::ResetStream{id, s.reset_code, s.send.SentEnd()});
            sent.frames.push_back({SentFrame::kResetStream, id});
            s.reset_pending = false;
            s.reset_sent = true;
            std::erase(send_order_, id);
          }
          if (s.stop_pending && fits(17)) {
            WriteFrame(pl, frame::StopSending{id, s.stop_code});
            sent.frames.push_back({SentFrame::kStopSending, id});
            s.stop_pending = false;
          }
        }
      }
    }
    // CRYPTO.
    if (cc_ok || sp.probes > 0) {
      while (pl.size() + 16 < max_payload) {
        uint64_t off;
        size_t len;
        bool fin;
        const size_t avail = max_payload - pl.size() - CryptoFrameOverhead(kMaxVarint, 16384);
        if (!sp.crypto_send.Next(avail, UINT64_MAX, off, len, fin) || len == 0) break;
        WriteFrame(pl, frame::Crypto{off, sp.crypto_send.View(off, len)});
        sent.frames.push_back({SentFrame::kCrypto, 0, off, len});
      }
    }
    if (space == Space::kApplication && handshake_done_ && cc_ok && path == path_) {
      // DATAGRAM frames.
      while (!datagrams_out_.empty() &&
             fits(1 + VarintSize(datagrams_out_.front().size()) + datagrams_out_.front().size())) {
        WriteFrame(pl, frame::Datagram{datagrams_out_.front()});
        sent.frames.push_back({SentFrame::kDatagram});
        datagrams_out_.pop_front();
      }
      // STREAM frames, round robin.
      size_t visited = 0;
      while (!send_order_.empty() && visited < send_order_.size() && pl.size() + 24 < max_payload) {
        const uint64_t id = send_order_.front();
        auto it = streams_.find(id);
        if (it == streams_.end()) {
          send_order_.pop_front();
          continue;
        }
        StreamState& s = it->second;
        const uint64_t sent_before = s.send.SentEnd();
        const uint64_t conn_room = send_max_data_ - sent_data_;
        const uint64_t limit = std::min(s.send_limit, sent_before + conn_room);
        const size_t overhead = StreamFrameOverhead(id, s.send.End(), max_payload);
        if (pl.size() + overhead >= max_payload) break;
        uint64_t off;
        size_t len;
        bool fin;
        if (!s.send.Next(max_payload - pl.size() - overhead, limit, off, len, fin)) {
          send_order_.pop_front();
          if (s.send.HasPending(UINT64_MAX)) send_order_.push_back(id);  // blocked by flow control
          ++visited;
          continue;
        }
        if (s.send.SentEnd() > sent_before) sent_data_ += s.send.SentEnd() - sent_before;
        WriteFrame(pl, frame::Stream{id, off, s.send.View(off, len), fin});
        sent.frames.push_back({SentFrame::kStream, id, off, len, fin});
        // Move on to the next stream when this one has nothing more now.
        if (!s.send.HasPending(std::min(s.send_limit, s.send.SentEnd() + (send_max_data_ - sent_data_)))) {
          send_order_.pop_front();
          if (!s.send.AllAcked() || s.send.HasLost()) {
            // Stays out until a loss brings it back.
          }
        }
      }
    }
  }
  bool eliciting = false;
  for (const auto& f : sent.frames) eliciting |= f.type != SentFrame::kAck;
  if (sent.probe) eliciting = true;
  if (sp.probes > 0 && !eliciting && !close_pending_) {
    WriteFrame(pl, frame::Ping{});
    sent.frames.push_back({SentFrame::kPing});
    eliciting = true;
  }
  if (pl.empty()) return 0;
  if (sp.probes > 0 && eliciting) --sp.probes;
  // Room for the header protection sample, and padding to the datagram's minimum.
  if (pn_len + pl.size() < 4) pl.resize(4 - pn_len, 0);
  if (pad_to > 0) {
    const size_t total = dg.size() + header + pl.size() + tls::kAeadTagSize;
    if (total < pad_to) pl.resize(pl.size() + (pad_to - total), 0);
  }
  const size_t start = dg.size();
  size_t pn_offset;
  if (long_header) {
    const PacketType t = space == Space::kInitial ? PacketType::kInitial : PacketType::kHandshake;
    pn_offset = WriteLongHeader(dg, t, kVersion1, dcid, scid, server_ ? ByteView() : ByteView(token_), pn, pn_len);
  } else {
    pn_offset = WriteShortHeader(dg, dcid, key_phase_, false, pn, pn_len);
  }
  tls::Append(dg, pl);
  if (!SealPacket(dg, start, pn_offset, pn_len, pn, long_header, *sp.write)) {
    dg.resize(start);
    return 0;
  }
  sent.size = dg.size() - start;
  sent.ack_eliciting = eliciting;
  sent.in_flight = eliciting;
  ++sp.next_pn;
  if (eliciting) {
    sp.last_ack_eliciting_sent = now;
    bytes_in_flight_ += static_cast<ByteCount>(sent.size);
  }
  if (!sent.probe) {
    cc_->OnPacketSent(now, bytes_in_flight_, static_cast<PacketNumber>(pn), static_cast<ByteCount>(sent.size),
                      eliciting);
  }
  sp.sent.emplace(pn, std::move(sent));
  ack_eliciting = eliciting;
  // The client drops its Initial keys once it sends a Handshake packet.
  if (!server_ && space == Space::kHandshake) DiscardSpace(Space::kInitial);
  return dg.size() - start;
}

}  // namespace platform::quic
