// What goes into each datagram a connection sends: the packets of each space with data, in
// order, and the frames of each packet, part by part.
#include <algorithm>
#include <cstring>

#include "platform/quic/connection.h"
#include "platform/quic/packet_builder.h"

namespace platform::quic {

namespace {
constexpr size_t kMinInitialDatagram = 1200;
}  // namespace

bool Connection::SpaceHasData(Space space, Instant now, bool cc_ok) const {
  if (space == Space::kApplication && !keys_.CanSeal(space) && SendingEarly() && keys_.HasEarly()) {
    // 0-RTT: stream data, datagrams and the streams' own control frames.
    if (close_pending_ || !cc_ok) return false;
    return !datagrams_out_.empty() || streams_.HasData() || streams_.HasStreamControlFrames();
  }
  if (!keys_.CanSeal(space)) return false;
  if (close_pending_) return true;
  if (state_ == State::kClosing || state_ == State::kDraining) return false;
  if (acks(space).Due(now)) return true;
  if (recovery_.Probes(space) > 0) return true;
  if (!cc_ok) return false;
  if (crypto_.HasPending(space)) return true;
  if (space != Space::kApplication || !handshake_done_) return false;
  return handshake_done_pending_ || token_out_pending_ || streams_.HasLimitFrames() || cids_.HasFrames() ||
         !datagrams_out_.empty() || streams_.HasData() || streams_.HasStreamControlFrames();
}

size_t Connection::Send(Instant now, std::span<uint8_t> out, PathId& path_out) {
  streams_.SetTime(now, recovery_.rtt().HasSample() ? recovery_.rtt().SmoothedRtt() : 0);
  if (state_ == State::kClosed || state_ == State::kDraining) return 0;
  if (state_ == State::kClosing && !close_pending_) return 0;
  // Packets are sealed straight into `out`: `used` bytes of it are taken.
  size_t used = 0;
  size_t limit = std::min(out.size(), mtu_.Current());
  const PathId path = paths_.ForSending(state_ != State::kClosing && handshake_done_);
  if (!paths_.Allowance(path, limit)) return 0;
  const bool cc_ok = recovery_.SendAllowed(now);
  // Handshake datagrams go unmarked: a path that drops marked ones must not stall it.
  sending_ecn_ = handshake_confirmed_ && ecn_.Marking();
  sent_ecn_ = sending_ecn_ ? kEct0 : kNotEct;
  if (handshake_confirmed_ && !mtu_started_) {
    // The peer's transport parameters are known and its address validated: search.
    mtu_started_ = true;
    if (options_.path_mtu_discovery) {
      mtu_.Start(std::min<size_t>(options_.max_path_mtu, peer_params_.max_udp_payload_size), now);
    }
  }
  if (state_ == State::kOpen && cc_ok && handshake_confirmed_ && path == paths_.Active() && paths_.Validated(path)) {
    const size_t probe = mtu_.ProbeDue(now);
    if (probe != 0 && probe <= out.size()) {
      if (const size_t n = BuildMtuProbe(now, out, probe); n != 0) {
        paths_.OnSent(path, n);
        path_out = path;
        recovery_.SetLossTimer(now);
        if (sending_ecn_) ecn_.OnMarkedDatagram();
        return n;
      }
    }
  }
  Space todo[kSpaces];
  size_t ntodo = 0;
  for (Space s : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    if (SpaceHasData(s, now, cc_ok)) todo[ntodo++] = s;
  }
  if (paths_.HasFrames(path) && handshake_done_ && (ntodo == 0 || todo[ntodo - 1] != Space::kApplication) &&
      keys_.CanSeal(Space::kApplication)) {
    todo[ntodo++] = Space::kApplication;
  }
  // Allowed to send and out of application data: the controller hears of it, so that it
  // tells this apart from a sender its window or pacer holds.
  const bool app_room = cc_ok && state_ == State::kOpen && handshake_done_ && !close_pending_;
  if (ntodo == 0) {
    if (app_room) recovery_.congestion().OnAppLimited(recovery_.BytesInFlight());
    return 0;
  }
  const bool has_initial = todo[0] == Space::kInitial;
  bool any_eliciting = false;
  for (size_t i = 0; i < ntodo; ++i) {
    const bool last = i + 1 == ntodo;
    size_t pad_to = 0;
    if (last && (has_initial || paths_.ChallengePending(path))) pad_to = std::min(kMinInitialDatagram, limit);
    bool eliciting = false;
    if (used + 64 > limit) break;
    used += BuildPacket(now, todo[i], out, used, limit - used, eliciting, pad_to, path);
    any_eliciting |= eliciting;
  }
  if (close_pending_) {
    close_pending_ = false;
    close_sent_at_ = now;
    if (drain_until_ == 0) drain_until_ = now + 3 * Pto();
  }
  if (app_room && datagrams_out_.empty() && !streams_.HasData()) {
    recovery_.congestion().OnAppLimited(recovery_.BytesInFlight());
  }
  if (used == 0) return 0;
  if (any_eliciting && !ack_eliciting_since_receive_ && idle_timeout_ > 0) {
    idle_deadline_ = now + std::max(idle_timeout_, 3 * Pto());
    ack_eliciting_since_receive_ = true;
  }
  paths_.OnSent(path, used);
  path_out = path;
  recovery_.SetLossTimer(now);
  if (sending_ecn_) ecn_.OnMarkedDatagram();
  return used;
}

size_t Connection::SendAck(Instant now, std::span<uint8_t> out, PathId& path_out) {
  if (state_ != State::kOpen || !AckOwed() || !keys_.CanSeal(Space::kApplication)) return 0;
  const PathId path = paths_.Active();
  size_t limit = std::min(out.size(), mtu_.Current());
  if (!paths_.Allowance(path, limit)) return 0;
  bool eliciting = false;
  // Sent beside the send loop's datagrams, unmarked: its packet must not count as marked.
  sending_ecn_ = false;
  sent_ecn_ = kNotEct;
  acks_only_ = true;
  const size_t n = BuildPacket(now, Space::kApplication, out, 0, limit, eliciting, 0, path);
  acks_only_ = false;
  if (n == 0) return 0;
  paths_.OnSent(path, n);
  path_out = path;
  return n;
}

size_t Connection::BuildPacket(Instant now, Space space, std::span<uint8_t> dg, size_t at, size_t room,
                               bool& ack_eliciting, size_t pad_to, PathId path) {
  const uint64_t pn = recovery_.NextPacketNumber(space);
  const bool zero_rtt = space == Space::kApplication && !keys_.CanSeal(space);
  if (zero_rtt && !(SendingEarly() && keys_.HasEarly())) return 0;
  const PacketBuilder builder(space, cids_.PeerDcid(), cids_.SourceCid(), server_ ? ByteView() : ByteView(token_), pn,
                              recovery_.LargestAcked(space), room, zero_rtt);
  if (!builder.Fits()) return 0;
  const size_t max_payload = builder.MaxPayload();
  Bytes& pl = send_payload_;
  pl.clear();
  send_refs_.clear();
  SentPacket sent;
  sent.time = now;
  PacketPayload out{pl, max_payload, sent, &send_refs_};
  const bool cc_ok = recovery_.PacketAllowed(now, space);
  const int probes = recovery_.Probes(space);
  const bool application = space == Space::kApplication;

  if (!zero_rtt) acks(space).Write(out, now, application, options_.params.ack_delay_exponent);
  if (acks_only_) {
    // Nothing else goes in.
  } else if (close_pending_ && close_) {
    frame::ConnectionClose c;
    c.application = close_->application && application;
    c.error_code =
        close_->application && !application ? static_cast<uint64_t>(TransportError::kApplicationError) : close_->code;
    c.frame_type = close_frame_type_;
    std::string reason = application ? close_->reason.substr(0, 200) : std::string();
    c.reason = tls::AsBytes(reason);
    out.Add(c);
  } else if (state_ != State::kClosing) {
    if (application && handshake_done_) WriteApplicationControl(out, now, path);
    if (cc_ok || probes > 0) crypto_.WriteFrames(space, out);
    if (zero_rtt) streams_.WriteStreamControlFrames(out);
    if (application && (handshake_done_ || zero_rtt) && cc_ok && path == paths_.Active()) {
      while (!datagrams_out_.empty() &&
             out.Fits(1 + VarintSize(datagrams_out_.front().size()) + datagrams_out_.front().size())) {
        out.Add(frame::Datagram{datagrams_out_.front()});
        out.Record({SentFrame::kDatagram});
        datagrams_out_.pop_front();
      }
      streams_.WriteData(out);
    }
  }
  bool eliciting = false;
  for (const auto& f : sent.frames) eliciting |= f.type != SentFrame::kAck;
  if (sent.probe) eliciting = true;
  if (probes > 0 && !eliciting && !close_pending_ && !acks_only_) {
    out.Add(frame::Ping{});
    out.Record({SentFrame::kPing});
    eliciting = true;
  }
  if (out.size() == 0) return 0;
  if (probes > 0 && eliciting) recovery_.ProbeSent(space);
  const size_t size = builder.Seal(dg, at, send_header_, pl, send_refs_, out.referenced, pad_to, keys_.KeyPhase(),
                                   zero_rtt ? keys_.EarlyKeys() : keys_.WriteKeys(space));
  if (size == 0) return 0;
  sent.size = size;
  sent.ack_eliciting = eliciting;
  sent.in_flight = eliciting;
  sent.ecn = sending_ecn_;
  if (sending_ecn_) ecn_.OnMarkedSent(space);
  recovery_.OnPacketSent(now, space, pn, std::move(sent));
  ack_eliciting = eliciting;
  // The client drops its Initial keys once it sends a Handshake packet.
  if (!server_ && space == Space::kHandshake) DiscardSpace(Space::kInitial);
  return size;
}

size_t Connection::BuildMtuProbe(Instant now, std::span<uint8_t> dg, size_t size) {
  const Space space = Space::kApplication;
  const uint64_t pn = recovery_.NextPacketNumber(space);
  const PacketBuilder builder(space, cids_.PeerDcid(), cids_.SourceCid(), ByteView(), pn, recovery_.LargestAcked(space),
                              size);
  if (!builder.Fits()) return 0;
  Bytes& pl = send_payload_;
  pl.clear();
  SentPacket sent;
  sent.time = now;
  PacketPayload out{pl, builder.MaxPayload(), sent};
  out.Add(frame::Ping{});
  out.Record({SentFrame::kPing});
  const size_t n = builder.Seal(dg, 0, send_header_, pl, {}, 0, size, keys_.KeyPhase(), keys_.WriteKeys(space));
  if (n == 0) return 0;
  sent.size = n;
  sent.ack_eliciting = true;
  // Its loss tells of the path's size, not of congestion: the controller never sees it,
  // and it takes no room in the window (a probe larger than the window would hold back
  // every other packet until it is declared lost, once per size the search tries).
  sent.in_flight = false;
  sent.probe = true;
  sent.mtu_probe = true;
  sent.ecn = sending_ecn_;
  if (sending_ecn_) ecn_.OnMarkedSent(space);
  recovery_.OnPacketSent(now, space, pn, std::move(sent));
  mtu_.OnProbeSent(n);
  return n;
}

// The application space's control frames: HANDSHAKE_DONE and the path's frames, then, on
// the active path, the limits, connection IDs and each stream's control frames.
void Connection::WriteApplicationControl(PacketPayload& out, Instant now, PathId path) {
  if (handshake_done_pending_ && out.Fits(1)) {
    out.Add(frame::HandshakeDone{});
    out.Record({SentFrame::kHandshakeDone});
    handshake_done_pending_ = false;
  }
  if (token_out_pending_ && out.Fits(1 + VarintSize(token_out_.size()) + token_out_.size())) {
    out.Add(frame::NewToken{token_out_});
    out.Record({SentFrame::kNewToken});
    token_out_pending_ = false;
  }
  paths_.WriteFrames(path, out, now, options_.random);
  if (path != paths_.Active()) return;
  streams_.WriteLimitFrames(out);
  cids_.WriteFrames(out);
  streams_.WriteStreamControlFrames(out);
}

}  // namespace platform::quic
