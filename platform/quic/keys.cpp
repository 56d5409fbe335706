/*
 * Holds the read and write keys of each packet-number space and opens packets with them. Initial
 * keys come from the connection ID, later ones from TLS secrets. In the application space the
 * previous and next read keys are kept beside the current ones, so Open can try a neighbouring
 * phase. Open only reports a peer's update; the phase changes in FollowPeerUpdate or Initiate.
 * Callers need to check CanOpen or HasEarly first where a key may be absent, as Open uses the read
 * key unchecked.
 */
#include "platform/quic/keys.h"

#include <algorithm>

namespace platform::quic {

base::Result<void> KeySet::InstallInitial(ByteView dcid, bool server) {
  auto [client, server_secret] = InitialSecrets(dcid);
  auto ck = PacketKeys::FromSecret(InitialSuite(), client);
  auto sk = PacketKeys::FromSecret(InitialSuite(), server_secret);
  if (!ck || !sk) return base::Fail("quic: initial key setup failed");
  SpaceKeys& k = at(Space::kInitial);
  // Each side writes with its own secret and reads with the other's. The two conditions are
  // opposites, so neither key is moved from twice.
  k.write = std::move(server ? *sk : *ck);
  k.read = std::move(server ? *ck : *sk);
  return base::Ok();
}

bool KeySet::Install(Space s, const tls::CipherSuiteInfo& suite, ByteView read_secret, ByteView write_secret) {
  auto r = PacketKeys::FromSecret(suite, read_secret);
  auto w = PacketKeys::FromSecret(suite, write_secret);
  // Both keys must exist before either is stored, so a failure leaves the space as it was.
  if (!r || !w) return false;
  SpaceKeys& k = at(s);
  k.read = std::move(*r);
  k.write = std::move(*w);
  if (s == Space::kApplication) {
    auto next = k.read->Next();
    if (next) read_next_ = std::move(*next);
  }
  return true;
}

bool KeySet::InstallEarly(const tls::CipherSuiteInfo& suite, ByteView secret) {
  auto k = PacketKeys::FromSecret(suite, secret);
  if (!k) return false;
  early_ = std::move(*k);
  return true;
}

std::optional<KeySet::Opened> KeySet::OpenEarly(const Header& h, int64_t largest, Bytes& scratch) {
  if (!early_) return std::nullopt;
  auto u = RemoveHeaderProtection(h, early_->hp(), scratch);
  if (!u) return std::nullopt;
  Opened o;
  // -1, for nothing received yet, is raised to 0 before the unsigned cast; otherwise it would
  // become a huge packet number.
  o.pn = DecodePacketNumber(static_cast<uint64_t>(std::max<int64_t>(largest, 0)), u->truncated, u->pn_len);
  o.first_byte = u->first_byte;
  auto p = DecryptPayload(h, *u, o.pn, *early_, scratch);
  if (!p) return std::nullopt;
  o.payload = *p;
  return o;
}

bool KeySet::Discard(Space s) {
  SpaceKeys& k = at(s);
  if (k.discarded) return false;
  k.read.reset();
  k.write.reset();
  // No method clears this flag, so CanOpen and CanSeal stay false even if keys are installed for
  // the space again.
  k.discarded = true;
  return true;
}

std::optional<KeySet::Opened> KeySet::Open(const Header& h, Space s, int64_t largest, Bytes& scratch,
                                           PayloadPlacer* placer) {
  SpaceKeys& k = at(s);
  if (s != Space::kApplication) placer = nullptr;
  // A key update leaves the header protection key unchanged (RFC 9001), so the current read key
  // unmasks packets of any phase. The phase bit can be read only after that.
  auto u = RemoveHeaderProtection(h, k.read->hp(), scratch);
  if (!u) return std::nullopt;
  Opened o;
  o.pn = DecodePacketNumber(static_cast<uint64_t>(std::max<int64_t>(largest, 0)), u->truncated, u->pn_len);
  o.first_byte = u->first_byte;
  if (s == Space::kApplication) {
    const bool phase = (u->first_byte & 0x04) != 0;
    if (phase == key_phase_) {
      auto p = DecryptPayload(h, *u, o.pn, *k.read, scratch, placer);
      if (!p && read_prev_) {
        // An old packet from before our own update.
        auto again = RemoveHeaderProtection(h, k.read->hp(), scratch);
        if (again) p = DecryptPayload(h, *again, o.pn, *read_prev_, scratch, placer);
      }
      if (!p) return std::nullopt;
      o.payload = *p;
    } else {
      // Starts as a failure so that the next phase's keys are tried even when the previous ones
      // were not.
      base::Result<ByteView> p = base::Fail("no keys");
      if (read_prev_ && o.pn < phase_start_pn_) p = DecryptPayload(h, *u, o.pn, *read_prev_, scratch, placer);
      if (!p && read_next_) {
        auto again = RemoveHeaderProtection(h, k.read->hp(), scratch);
        if (again) p = DecryptPayload(h, *again, o.pn, *read_next_, scratch, placer);
        // Set only when the next keys authenticate the packet; a flipped phase bit alone does not
        // count as an update.
        o.peer_update = p.has_value();
      }
      if (!p) return std::nullopt;
      o.payload = *p;
    }
  } else {
    auto p = DecryptPayload(h, *u, o.pn, *k.read, scratch, placer);
    if (!p) return std::nullopt;
    o.payload = *p;
  }
  return o;
}

void KeySet::FollowPeerUpdate(uint64_t next_pn) {
  SpaceKeys& k = at(Space::kApplication);
  // The order matters: the current key is saved before the next one replaces it, and the new next
  // key is derived from that replacement.
  read_prev_ = std::move(k.read);
  k.read = std::move(read_next_);
  auto next = k.read->Next();
  if (next) read_next_ = std::move(*next);
  auto w = k.write->Next();
  if (w) k.write = std::move(*w);
  key_phase_ = !key_phase_;
  phase_start_pn_ = next_pn;
  // The peer has shown that it holds the new keys, so an update of our own need not wait for an
  // acknowledgement.
  update_acked_ = true;
  ++updates_;
}

base::Result<void> KeySet::Initiate(uint64_t next_pn, bool handshake_confirmed) {
  if (!handshake_confirmed) return base::Fail("quic: key update before the handshake is confirmed");
  if (!update_acked_) return base::Fail("quic: the last key update is not yet acknowledged");
  SpaceKeys& k = at(Space::kApplication);
  auto w = k.write->Next();
  // All that can refuse the update is checked before anything moves, so a failed call keeps the
  // old phase usable.
  if (!w || !read_next_) return base::Fail("quic: key update failed");
  k.write = std::move(*w);
  read_prev_ = std::move(k.read);
  k.read = std::move(read_next_);
  auto next = k.read->Next();
  if (next) read_next_ = std::move(*next);
  key_phase_ = !key_phase_;
  phase_start_pn_ = next_pn;
  update_acked_ = false;
  ++updates_;
  return base::Ok();
}

void KeySet::OnPacketAcked(uint64_t pn) {
  // Only a packet sent in the current phase counts. After an update at next_pn 50, an
  // acknowledgement of 49 changes nothing, while one of 50 permits the next Initiate.
  if (pn >= phase_start_pn_) update_acked_ = true;
}

}  // namespace platform::quic
