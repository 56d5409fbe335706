/*
 * Keeps one list of connection IDs for each end and turns changes to them into frames. A new ID of
 * ours carries an announce flag and a dropped ID of the peer goes into a pending queue;
 * WriteFrames drains both into a packet, and OnLost puts back what a lost packet carried. Both
 * lists are used from the front: that entry is the ID now in packet headers.
 */
#include "platform/quic/connection_ids.h"

#include <algorithm>

namespace platform::quic {

namespace {
Bytes RandomBytes(const tls::RandomFn& rng, size_t n) {
  Bytes b(n);
  rng(b);
  return b;
}
}  // namespace

ConnectionIds::ConnectionIds(tls::RandomFn random, std::function<Bytes(ByteView cid)> reset_token)
    : random_(std::move(random)), reset_token_(std::move(reset_token)) {
  // Sequence 0 needs no announcement, because the peer reads this ID from our packet headers.
  local_.push_back(Make(0, false));
  next_local_seq_ = 1;
}

ConnectionIds::LocalCid ConnectionIds::Make(uint64_t seq, bool announce) {
  LocalCid c{seq, RandomBytes(random_, kLocalCidLength), {}, announce};
  c.reset_token = reset_token_ ? reset_token_(c.cid) : RandomBytes(random_, 16);
  return c;
}

std::vector<Bytes> ConnectionIds::Local() const {
  std::vector<Bytes> out;
  for (const auto& c : local_) out.push_back(c.cid);
  return out;
}

void ConnectionIds::Issue(uint64_t peer_limit) {
  // With a peer limit of 8 and only the first ID present, the loop adds sequences 1, 2 and 3.
  const uint64_t limit = std::min<uint64_t>(peer_limit, 4);
  while (local_.size() < limit) {
    local_.push_back(Make(next_local_seq_++, true));
    ++local_version_;
  }
}

std::optional<FrameError> ConnectionIds::OnRetire(const frame::RetireConnectionId& f, uint64_t type,
                                                  uint64_t peer_limit) {
  if (f.sequence >= next_local_seq_) {
    return FrameError{TransportError::kProtocolViolation, type, "retiring an unknown connection ID"};
  }
  auto it = std::find_if(local_.begin(), local_.end(), [&](const LocalCid& l) { return l.seq == f.sequence; });
  // A repeated retirement finds no entry and is accepted. The last ID stays, since SourceCid reads
  // the front of a list that must not be empty.
  if (it != local_.end() && local_.size() > 1) {
    local_.erase(it);
    ++local_version_;
    Issue(peer_limit);
  }
  return std::nullopt;
}

void ConnectionIds::SetPeerFirst(ByteView cid) {
  peer_.clear();
  peer_.push_back({0, Bytes(cid.begin(), cid.end()), {}});
}

void ConnectionIds::SetPeerResetToken(const Bytes& token) {
  if (!peer_.empty()) peer_[0].reset_token = token;
}

std::optional<FrameError> ConnectionIds::OnNewConnectionId(const frame::NewConnectionId& f, uint64_t type,
                                                           uint64_t our_limit) {
  if (PeerDcid().empty()) {
    return FrameError{TransportError::kProtocolViolation, type, "NEW_CONNECTION_ID with zero-length IDs"};
  }
  bool known = false;
  for (const auto& pc : peer_) known |= pc.seq == f.sequence;
  if (!known && f.sequence >= peer_retired_below_) {
    peer_.push_back({f.sequence, Bytes(f.cid.begin(), f.cid.end()), Bytes(f.reset_token.begin(), f.reset_token.end())});
    // Frames can arrive out of order, say 3 before 2, and PeerDcid expects the lowest sequence in
    // front.
    std::sort(peer_.begin(), peer_.end(), [](const PeerCid& a, const PeerCid& b) { return a.seq < b.seq; });
  }
  if (f.retire_prior_to > peer_retired_below_) {
    peer_retired_below_ = f.retire_prior_to;
    for (auto it = peer_.begin(); it != peer_.end();) {
      if (it->seq < peer_retired_below_) {
        retire_pending_.push_back(it->seq);
        it = peer_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Counted after the retirements: with 0 and 1 held and a limit of 2, a frame bringing 2 and
  // retiring below 2 leaves one ID and passes.
  if (peer_.size() > our_limit) {
    return FrameError{TransportError::kConnectionIdLimitError, type, "too many connection IDs"};
  }
  return std::nullopt;
}

void ConnectionIds::UseNextPeerCid() {
  // A sole ID stays in use, as an empty list would send packets to the initial ID again.
  if (peer_.size() > 1) {
    retire_pending_.push_back(peer_.front().seq);
    peer_.erase(peer_.begin());
  }
}

bool ConnectionIds::IsStatelessReset(ByteView dg) const {
  if (dg.size() < 21) return false;
  ByteView tail = dg.last(16);
  for (const auto& c : peer_) {
    // The size test skips an ID whose token is not known yet.
    if (c.reset_token.size() == 16 && tls::ConstantTimeEqual(tail, c.reset_token)) return true;
  }
  return false;
}

bool ConnectionIds::HasFrames() const {
  if (!retire_pending_.empty()) return true;
  for (const auto& c : local_) {
    if (c.announce) return true;
  }
  return false;
}

void ConnectionIds::WriteFrames(PacketPayload& out) {
  for (auto& c : local_) {
    // Worst-case frame size, 42 bytes with our 8-byte IDs. An ID that does not fit keeps its flag
    // for a later packet.
    if (!c.announce || !out.Fits(1 + 8 + 8 + 1 + c.cid.size() + 16)) continue;
    frame::NewConnectionId n;
    n.sequence = c.seq;
    n.cid = c.cid;
    n.reset_token = c.reset_token;
    out.Add(n);
    out.Record({SentFrame::kNewConnectionId, c.seq});
    c.announce = false;
  }
  while (!retire_pending_.empty() && out.Fits(9)) {
    out.Add(frame::RetireConnectionId{retire_pending_.back()});
    out.Record({SentFrame::kRetireConnectionId, retire_pending_.back()});
    retire_pending_.pop_back();
  }
}

void ConnectionIds::OnLost(const SentFrame& f) {
  if (f.type == SentFrame::kNewConnectionId) {
    // An ID retired in the meantime is no longer listed, so it is not announced again.
    for (auto& c : local_) {
      if (c.seq == f.a) c.announce = true;
    }
  } else if (f.type == SentFrame::kRetireConnectionId) {
    retire_pending_.push_back(f.a);
  }
}

}  // namespace platform::quic
