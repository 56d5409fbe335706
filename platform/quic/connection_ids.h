// The connection IDs of both ends (RFC 9000 section 5.1): ours, issued up to the peer's
// limit with a stateless reset token each, and the peer's, used in sequence order and
// retired when it asks or when we move to another path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/quic/frames.h"
#include "platform/quic/sent_packet.h"
#include "platform/tls/crypto.h"

namespace platform::quic {

inline constexpr size_t kLocalCidLength = 8;

class ConnectionIds {
 public:
  // `reset_token` derives the token of each of our IDs; random ones when empty. Makes our
  // first ID.
  ConnectionIds(tls::RandomFn random, std::function<Bytes(ByteView cid)> reset_token);

  // Ours.
  const Bytes& SourceCid() const { return local_.front().cid; }
  const Bytes& FirstResetToken() const { return local_.front().reset_token; }
  std::vector<Bytes> Local() const;
  // Changes whenever one of ours is issued or retired.
  uint64_t LocalVersion() const { return local_version_; }
  // Issues IDs until the peer holds as many as `peer_limit` allows (at most 4).
  void Issue(uint64_t peer_limit);
  std::optional<FrameError> OnRetire(const frame::RetireConnectionId& f, uint64_t type, uint64_t peer_limit);

  // The peer's. Until the peer's first ID is known, packets go to `initial`: the ID our
  // Initials go to (client) or came to (server).
  const Bytes& InitialDcid() const { return initial_dcid_; }
  void SetInitialDcid(Bytes cid) { initial_dcid_ = std::move(cid); }
  // The peer's first ID (its Initial's Source Connection ID) replaces what was known.
  void SetPeerFirst(ByteView cid);
  void SetPeerResetToken(const Bytes& token);
  const Bytes& PeerDcid() const { return peer_.empty() ? initial_dcid_ : peer_.front().cid; }
  // `our_limit` is how many of the peer's IDs we take.
  std::optional<FrameError> OnNewConnectionId(const frame::NewConnectionId& f, uint64_t type, uint64_t our_limit);
  // A fresh ID of the peer for a new path, when it gave us one.
  void UseNextPeerCid();
  // The datagram ends in the reset token of one of the peer's IDs.
  bool IsStatelessReset(ByteView datagram) const;

  // Sending: NEW_CONNECTION_ID and RETIRE_CONNECTION_ID frames.
  bool HasFrames() const;
  void WriteFrames(PacketPayload& out);
  void OnLost(const SentFrame& f);

 private:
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
  LocalCid Make(uint64_t seq, bool announce);

  tls::RandomFn random_;
  std::function<Bytes(ByteView)> reset_token_;
  std::vector<LocalCid> local_;
  uint64_t next_local_seq_ = 0;
  uint64_t local_version_ = 0;
  Bytes initial_dcid_;
  std::vector<PeerCid> peer_;
  std::vector<uint64_t> retire_pending_;
  uint64_t peer_retired_below_ = 0;
};

}  // namespace platform::quic
