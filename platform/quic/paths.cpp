/*
 * Keeps per-path state in one map and decides from it where the next datagram goes, how much may
 * go there and which path frames it carries. An incoming challenge queues its data as an answer,
 * and a peer's move to an unvalidated path marks a challenge as pending; ForSending then picks a
 * path with such work and WriteFrames turns it into frames. OnResponse validates a path, while
 * OnTimeout repeats an unanswered challenge or finally returns to the previous path.
 */
#include "platform/quic/paths.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

bool Paths::Validated(PathId p) const {
  auto it = paths_.find(p);
  return it != paths_.end() && it->second.validated;
}

void Paths::PeerMovedTo(PathId p) {
  State& np = paths_[p];
  if (!np.validated && !np.challenge) {
    np.challenge_pending = true;
    np.challenges = 0;
  }
  previous_ = active_;
  active_ = p;
}

void Paths::MoveTo(PathId p) {
  paths_[p].validated = true;
  previous_ = active_;
  active_ = p;
}

void Paths::OnChallenge(PathId p, const uint8_t data[8]) {
  std::array<uint8_t, 8> d;
  std::memcpy(d.data(), data, 8);
  auto& q = paths_[p].responses;
  // At most four answers wait per path; further challenges are dropped, which bounds the queue.
  if (q.size() < 4) q.push_back(d);
}

void Paths::OnResponse(const uint8_t data[8]) {
  for (auto& [id, ps] : paths_) {
    if (ps.challenge && std::memcmp(ps.challenge->data(), data, 8) == 0) {
      ps.validated = true;
      ps.challenge.reset();
      ps.challenge_pending = false;
    }
  }
}

PathId Paths::ForSending(bool frames) const {
  // Answers to challenges go back on the path they came from; a challenge for an
  // unvalidated path goes on that path.
  if (!frames) return active_;
  for (const auto& [id, ps] : paths_) {
    if (ps.responses.empty() && !ps.challenge_pending) continue;
    if (id == active_ && ps.responses.empty()) break;
    return id;
  }
  return active_;
}

bool Paths::Allowance(PathId p, size_t& limit) {
  State& ps = paths_[p];
  if (ps.validated) return true;
  // With 1200 bytes received and 3000 sent, 600 of the allowed 3600 are left, so a limit of 1200
  // becomes 600.
  const uint64_t allowance = 3 * ps.bytes_received;
  if (ps.bytes_sent >= allowance) return false;
  limit = std::min<size_t>(limit, static_cast<size_t>(allowance - ps.bytes_sent));
  return true;
}

bool Paths::HasFrames(PathId p) {
  State& ps = paths_[p];
  return !ps.responses.empty() || ps.challenge_pending;
}

void Paths::WriteFrames(PathId p, PacketPayload& out, Instant now, const tls::RandomFn& random) {
  State& ps = paths_[p];
  while (!ps.responses.empty() && out.Fits(9)) {
    frame::PathResponse r;
    std::memcpy(r.data, ps.responses.front().data(), 8);
    ps.responses.pop_front();
    out.Add(r);
  }
  if (ps.challenge_pending && out.Fits(9)) {
    std::array<uint8_t, 8> d;
    random(d);
    // Fresh data replaces the earlier challenge, so a late response to that one no longer matches.
    ps.challenge = d;
    ps.challenge_pending = false;
    ps.challenge_sent = now;
    ++ps.challenges;
    frame::PathChallenge c;
    std::memcpy(c.data, d.data(), 8);
    out.Add(c);
    out.sent.probe = true;
  }
}

Instant Paths::NextTimeout(Duration pto) const {
  Instant t = 0;
  for (const auto& [id, ps] : paths_) {
    if (!ps.challenge) continue;
    const Instant x = ps.challenge_sent + 3 * pto;
    if (x != 0 && (t == 0 || x < t)) t = x;
  }
  return t;
}

void Paths::OnTimeout(Instant now, Duration pto) {
  for (auto& [id, ps] : paths_) {
    if (!ps.challenge || now < ps.challenge_sent + 3 * pto) continue;
    // WriteFrames does the counting, so the attempts end when the third challenge has timed out
    // too.
    if (ps.challenges < 3) {
      ps.challenge_pending = true;
    } else {
      // The new path never answered: go back to the one we had.
      ps.challenge.reset();
      if (active_ == id && previous_) active_ = *previous_;
    }
  }
}

}  // namespace platform::quic
