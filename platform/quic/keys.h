// The packet protection keys of the three packet-number spaces, and the key update of the
// application space (RFC 9001 section 6): which phase's keys open a packet, and the switch
// to the next phase by either side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/quic/packet.h"
#include "platform/quic/protection.h"

namespace platform::quic {

class KeySet {
 public:
  // The Initial keys for a client's first Destination Connection ID.
  base::Result<void> InstallInitial(ByteView dcid, bool server);
  // Keys from the TLS handshake; false when they cannot be made.
  bool Install(Space s, const tls::CipherSuiteInfo& suite, ByteView read_secret, ByteView write_secret);
  // Drops the space's keys for good; true the first time.
  bool Discard(Space s);
  bool Discarded(Space s) const { return at(s).discarded; }
  bool CanOpen(Space s) const { return !at(s).discarded && at(s).read; }
  bool CanSeal(Space s) const { return !at(s).discarded && at(s).write; }
  PacketKeys& WriteKeys(Space s) { return *at(s).write; }
  // The key phase bit of our short headers.
  bool KeyPhase() const { return key_phase_; }

  struct Opened {
    uint64_t pn = 0;
    ByteView payload;  // in the scratch buffer
    uint8_t first_byte = 0;
    bool peer_update = false;  // opened with the next phase's keys: the peer updated
  };
  // Removes header protection and decrypts a packet of `s` whose largest received packet
  // number so far is `largest` (-1: none). Nothing when the packet does not open.
  // A `placer` may take the stream data of an application packet (see DecryptPayload).
  std::optional<Opened> Open(const Header& h, Space s, int64_t largest, Bytes& scratch,
                             PayloadPlacer* placer = nullptr);
  // 0-RTT keys from the client early traffic secret: the client seals with them, the server
  // opens. They live beside the application space's 1-RTT keys until dropped.
  bool InstallEarly(const tls::CipherSuiteInfo& suite, ByteView secret);
  bool HasEarly() const { return early_ != nullptr; }
  PacketKeys& EarlyKeys() { return *early_; }
  void DropEarly() { early_.reset(); }
  // Opens a 0-RTT packet (its packet number in the application space).
  std::optional<Opened> OpenEarly(const Header& h, int64_t largest, Bytes& scratch);
  // A packet the peer sent after its key update was accepted: we follow, and our packets
  // from `next_pn` on go out in the new phase.
  void FollowPeerUpdate(uint64_t next_pn);
  // Our own key update (after the handshake is confirmed), from packet `next_pn` on.
  base::Result<void> Initiate(uint64_t next_pn, bool handshake_confirmed);
  // An application packet we sent was acknowledged.
  void OnPacketAcked(uint64_t pn);
  int Updates() const { return updates_; }

 private:
  struct SpaceKeys {
    std::unique_ptr<PacketKeys> read, write;
    bool discarded = false;
  };
  SpaceKeys& at(Space s) { return spaces_[static_cast<int>(s)]; }
  const SpaceKeys& at(Space s) const { return spaces_[static_cast<int>(s)]; }

  SpaceKeys spaces_[kSpaces];
  std::unique_ptr<PacketKeys> early_;
  // The application space's read keys of the phase before and after the current one.
  std::unique_ptr<PacketKeys> read_prev_, read_next_;
  bool key_phase_ = false;
  uint64_t phase_start_pn_ = 0;
  bool update_acked_ = true;
  int updates_ = 0;
};

}  // namespace platform::quic
