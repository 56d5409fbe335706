// The network paths of a connection (RFC 9000 sections 8 and 9). Paths are opaque numbers
// the caller assigns per remote address. Tracks the path in use, which paths are validated,
// the amplification limit of the others (three times what arrived on them), the
// PATH_CHALLENGE and PATH_RESPONSE frames, and the way back when a new path never answers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "platform/quic/congestion.h"
#include "platform/quic/sent_packet.h"
#include "platform/tls/crypto.h"

namespace platform::quic {

using PathId = uint64_t;

class Paths {
 public:
  explicit Paths(PathId first) : active_(first) { paths_[first]; }

  PathId Active() const { return active_; }
  bool Validated(PathId p) const;
  void SetValidated(PathId p, bool validated) { paths_[p].validated = validated; }
  void OnReceived(PathId p, size_t bytes) { paths_[p].bytes_received += bytes; }
  // The server saw a non-probing packet from `p`: the connection moves there, and an
  // unvalidated path is challenged.
  void PeerMovedTo(PathId p);
  // The client moves to `p` (a path it chose, so validated).
  void MoveTo(PathId p);
  void OnChallenge(PathId p, const uint8_t data[8]);
  void OnResponse(const uint8_t data[8]);

  // The path of the next datagram: the active one, unless (with `frames` allowed) another
  // path has answers or a challenge waiting.
  PathId ForSending(bool frames) const;
  // Caps `limit` by what an unvalidated path still allows; false when it allows nothing.
  bool Allowance(PathId p, size_t& limit);
  bool HasFrames(PathId p);
  bool ChallengePending(PathId p) { return paths_[p].challenge_pending; }
  // PATH_RESPONSE frames, then our PATH_CHALLENGE (which makes the packet a probe).
  void WriteFrames(PathId p, PacketPayload& out, Instant now, const tls::RandomFn& random);
  void OnSent(PathId p, size_t bytes) { paths_[p].bytes_sent += bytes; }

  // A challenge goes again after three PTOs, three times at most.
  Instant NextTimeout(Duration pto) const;
  void OnTimeout(Instant now, Duration pto);

 private:
  struct State {
    bool validated = false;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    bool challenge_pending = false;
    std::optional<std::array<uint8_t, 8>> challenge;
    Instant challenge_sent = 0;
    int challenges = 0;
    std::deque<std::array<uint8_t, 8>> responses;
  };

  PathId active_;
  std::optional<PathId> previous_;
  std::map<PathId, State> paths_;
};

}  // namespace platform::quic
