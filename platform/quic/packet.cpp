/*
 * Reads and writes QUIC packets at the byte level. On receipt, ParseHeader finds the packet's
 * bounds, RemoveHeaderProtection reveals the packet number's length and low bytes,
 * DecodePacketNumber restores the full number and DecryptPayload opens the payload; each step
 * needs the result of the one before. Both decryption steps share the scratch buffer, which holds
 * the unmasked header followed by plaintext. For sending, a header writer returns the packet
 * number's offset, frames are appended, and SealPacket finishes the packet in place.
 */
#include "platform/quic/packet.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

size_t VarintSize(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// Writes v big-endian and marks the size in the top two bits. A size above the minimum is allowed:
// 37 in two bytes is 0x40 0x25. The value must leave those two bits clear, which limits it to 62
// bits at size 8.
void PutVarintSized(uint8_t* out, uint64_t v, size_t size) {
  const uint8_t prefix = size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  out[0] |= prefix;
}

void PutVarint(Bytes& out, uint64_t v) {
  const size_t n = VarintSize(v);
  const size_t at = out.size();
  out.resize(at + n);
  PutVarintSized(out.data() + at, v, n);
}

// Like the other reads, checks the length first and leaves the cursor where it was on failure.
bool Cursor::U8(uint8_t& v) {
  if (in_.empty()) return false;
  v = in_[0];
  in_ = in_.subspan(1);
  return true;
}

bool Cursor::U16(uint16_t& v) {
  if (in_.size() < 2) return false;
  v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
  in_ = in_.subspan(2);
  return true;
}

bool Cursor::U32(uint32_t& v) {
  if (in_.size() < 4) return false;
  v = static_cast<uint32_t>(in_[0]) << 24 | static_cast<uint32_t>(in_[1]) << 16 | static_cast<uint32_t>(in_[2]) << 8 |
      in_[3];
  in_ = in_.subspan(4);
  return true;
}

bool Cursor::Varint(uint64_t& v) {
  if (in_.empty()) return false;
  // The top two bits give the length as a power of two. 0x44 0xd2 has 01 there, so two bytes are
  // read: 0x04 << 8 | 0xd2 = 1234.
  const size_t n = size_t{1} << (in_[0] >> 6);
  if (in_.size() < n) return false;
  v = in_[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | in_[i];
  in_ = in_.subspan(n);
  return true;
}

bool Cursor::Take(size_t n, ByteView& out) {
  if (in_.size() < n) return false;
  out = in_.first(n);
  in_ = in_.subspan(n);
  return true;
}

bool Cursor::Skip(size_t n) {
  ByteView v;
  return Take(n, v);
}

Space SpaceOf(PacketType t) {
  switch (t) {
    case PacketType::kInitial:
      return Space::kInitial;
    case PacketType::kHandshake:
      return Space::kHandshake;
    default:
      // 0-RTT and 1-RTT packets share one packet-number space.
      return Space::kApplication;
  }
}

base::Result<Header> ParseHeader(ByteView datagram, size_t short_dcid_len) {
  auto bad = [] { return base::Fail("quic: malformed packet header"); };
  Header h;
  Cursor c(datagram);
  uint8_t b0;
  if (!c.U8(b0)) return bad();
  // A short header does not carry its connection ID's length, so the caller supplies it. It has no
  // length field either, so the packet takes the rest of the datagram.
  if ((b0 & 0x80) == 0) {
    if ((b0 & 0x40) == 0) return bad();
    h.type = PacketType::kOneRtt;
    if (!c.Take(short_dcid_len, h.dcid)) return bad();
    h.pn_offset = 1 + short_dcid_len;
    h.packet = datagram;
    return h;
  }
  uint8_t dl, sl;
  // ID lengths up to 255 pass here because other versions may use longer IDs. The version 1 limit
  // is applied only once the version is known.
  if (!c.U32(h.version) || !c.U8(dl) || !c.Take(dl, h.dcid) || !c.U8(sl) || !c.Take(sl, h.scid)) return bad();
  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    h.versions = c.Rest();
    h.packet = datagram;
    return h;
  }
  if (h.version != kVersion1) {
    // Only the invariant fields are known; the caller answers with Version Negotiation.
    h.type = PacketType::kInitial;
    h.packet = datagram;
    return h;
  }
  if (dl > kMaxCidLength || sl > kMaxCidLength || (b0 & 0x40) == 0) return bad();
  h.type = static_cast<PacketType>((b0 >> 4) & 3);
  if (h.type == PacketType::kRetry) {
    if (c.Left() < 16) return bad();
    h.token = c.Rest().first(c.Left() - 16);
    h.retry_tag = c.Rest().last(16);
    h.packet = datagram;
    return h;
  }
  if (h.type == PacketType::kInitial) {
    uint64_t tl;
    // The length is compared as a 64-bit value before the cast, so it cannot be cut short where
    // size_t is narrower.
    if (!c.Varint(tl) || tl > c.Left() || !c.Take(static_cast<size_t>(tl), h.token)) return bad();
  }
  uint64_t len;
  if (!c.Varint(len) || len > c.Left()) return bad();
  // For a 1200-byte datagram with 1178 bytes left after the length field, pn_offset is 22. A
  // smaller length ends the packet early, and the bytes after it may be another coalesced packet.
  h.pn_offset = datagram.size() - c.Left();
  h.packet = datagram.first(h.pn_offset + static_cast<size_t>(len));
  return h;
}

base::Result<Unmasked> RemoveHeaderProtection(const Header& h, HeaderProtector& hp, Bytes& scratch) {
  // The sample is taken as if the packet number had four bytes, since its real length is still
  // masked.
  const size_t sample_at = h.pn_offset + 4;
  if (h.packet.size() < sample_at + 16) return base::Fail("quic: packet too short for its header protection sample");
  // Only the header is copied (and unmasked); the payload is decrypted from where it lies
  // into the rest of `scratch`, which never shrinks, so it is not cleared per packet.
  if (scratch.size() < h.packet.size()) scratch.resize(h.packet.size());
  std::memcpy(scratch.data(), h.packet.data(), sample_at);
  uint8_t mask[5];
  if (!hp.Mask(h.packet.data() + sample_at, mask)) return base::Fail("quic: header protection failed");
  const bool long_header = (scratch[0] & 0x80) != 0;
  // The form bit is never masked, so it can choose the mask. A short header hides five bits, among
  // them the key phase; a long header hides four.
  scratch[0] ^= mask[0] & (long_header ? 0x0f : 0x1f);
  Unmasked u;
  u.first_byte = scratch[0];
  u.pn_len = (scratch[0] & 3) + 1;
  for (size_t i = 0; i < u.pn_len; ++i) {
    scratch[h.pn_offset + i] ^= mask[1 + i];
    u.truncated = u.truncated << 8 | scratch[h.pn_offset + i];
  }
  return u;
}

base::Result<ByteView> DecryptPayload(const Header& h, const Unmasked& u, uint64_t pn, PacketKeys& keys, Bytes& scratch,
                                      PayloadPlacer* placer) {
  const size_t hdr = h.pn_offset + u.pn_len;
  if (h.packet.size() < hdr + tls::kAeadTagSize || scratch.size() < h.packet.size()) {
    return base::Fail("quic: packet too short");
  }
  const size_t ct = h.packet.size() - hdr;
  if (placer != nullptr) {
    // SIZE_MAX tells the caller that no data was placed. It is reset on each attempt, since
    // KeySet::Open may try several keys with one placer.
    placer->placed_at = SIZE_MAX;
    const size_t len = ct - tls::kAeadTagSize;
    uint8_t prefix[PacketKeys::kPeekMax];
    const size_t n = std::min(len, sizeof prefix);
    const ByteView sealed(h.packet.data() + hdr, ct);
    size_t at = 0;
    std::span<uint8_t> first, second;
    // The peeked prefix is not yet authenticated, so the placer's answer is checked: the part kept
    // in scratch must lie within the prefix, and the three outputs together must hold exactly len
    // bytes.
    if (len >= PayloadPlacer::kMinPayload && keys.Peek(pn, sealed, n, prefix) &&
        placer->Place(ByteView(prefix, n), len, at, first, second) && at <= n &&
        at + first.size() + second.size() == len) {
      const std::span<uint8_t> outs[3] = {std::span<uint8_t>(scratch.data() + hdr, at), first, second};
      if (!keys.OpenScattered(pn, ByteView(scratch.data(), hdr), sealed, outs)) {
        return base::Fail("quic: packet fails authentication");
      }
      placer->placed_at = at;
      // The view spans the whole payload, but only its first `at` bytes were written to scratch;
      // the rest is in the placer's spans. Check placed_at before reading beyond it.
      return ByteView(scratch.data() + hdr, len);
    }
  }
  if (!keys.Open(pn, ByteView(scratch.data(), hdr), ByteView(h.packet.data() + hdr, ct), scratch.data() + hdr)) {
    return base::Fail("quic: packet fails authentication");
  }
  return ByteView(scratch.data() + hdr, ct - tls::kAeadTagSize);
}

uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, size_t pn_len) {
  const uint64_t expected = largest + 1;
  const uint64_t win = uint64_t{1} << (pn_len * 8);
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  // Puts the received low bits onto the expected number, then moves by one window if the result is
  // over half a window away. With largest 1000 and one byte 0x05, expected is 1001 and the
  // candidate 773, so the result is 773 + 256 = 1029.
  const uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

size_t PacketNumberLength(uint64_t pn, int64_t largest_acked) {
  // A negative largest_acked means nothing was acknowledged. Packet 200 takes one byte if 100 was
  // acknowledged (distance 100), but two if none was (distance 201).
  const uint64_t unacked = largest_acked < 0 ? pn + 1 : pn - static_cast<uint64_t>(largest_acked);
  // Room for twice the packets in flight.
  if (unacked < (1u << 7)) return 1;
  if (unacked < (1u << 15)) return 2;
  if (unacked < (1u << 23)) return 3;
  return 4;
}

size_t WriteLongHeader(Bytes& out, PacketType type, uint32_t version, ByteView dcid, ByteView scid, ByteView token,
                       uint64_t pn, size_t pn_len) {
  tls::ByteWriter w(out);
  w.U8(static_cast<uint8_t>(0xc0 | static_cast<uint8_t>(type) << 4 | (pn_len - 1)));
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Raw(dcid);
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Raw(scid);
  if (type == PacketType::kInitial) {
    PutVarint(out, token.size());
    tls::Append(out, token);
  }
  // SealPacket patches these two bytes at pn_offset - 2, so nothing may come between them and the
  // packet number.
  w.U16(0x4000);  // length, two bytes, filled in when sealing
  const size_t pn_offset = out.size();
  for (size_t i = 0; i < pn_len; ++i) w.U8(static_cast<uint8_t>(pn >> (8 * (pn_len - 1 - i))));
  return pn_offset;
}

size_t WriteShortHeader(Bytes& out, ByteView dcid, bool key_phase, bool spin, uint64_t pn, size_t pn_len) {
  tls::ByteWriter w(out);
  w.U8(static_cast<uint8_t>(0x40 | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | (pn_len - 1)));
  w.Raw(dcid);
  const size_t pn_offset = out.size();
  for (size_t i = 0; i < pn_len; ++i) w.U8(static_cast<uint8_t>(pn >> (8 * (pn_len - 1 - i))));
  return pn_offset;
}

// Seals the packet that starts at `start` and must be the last thing in `out`, as the payload is
// taken to run to its end. A false return can leave the buffer already extended or encrypted, so
// its contents should not be sent.
bool SealPacket(Bytes& out, size_t start, size_t pn_offset, size_t pn_len, uint64_t pn, bool long_header,
                PacketKeys& keys) {
  const size_t payload_at = pn_offset + pn_len;
  const size_t payload_len = out.size() - payload_at;
  if (long_header) {
    const size_t len = pn_len + payload_len + tls::kAeadTagSize;
    if (len >= 16384) return false;
    // The length must be final before Seal, which authenticates the header. Masking comes
    // afterwards because its sample is ciphertext.
    PutVarintSized(out.data() + pn_offset - 2, len, 2);
  }
  out.resize(out.size() + tls::kAeadTagSize);
  if (!keys.Seal(pn, ByteView(out.data() + start, payload_at - start), out.data() + payload_at, payload_len)) {
    return false;
  }
  // The sample needs packet number and payload to total at least four bytes: with a one-byte
  // number, three bytes of payload.
  if (out.size() < pn_offset + 4 + 16) return false;
  uint8_t mask[5];
  if (!keys.hp().Mask(out.data() + pn_offset + 4, mask)) return false;
  out[start] ^= mask[0] & (long_header ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) out[pn_offset + i] ^= mask[1 + i];
  return true;
}

Bytes VersionNegotiation(ByteView dcid, ByteView scid, uint32_t grease) {
  Bytes out;
  tls::ByteWriter w(out);
  w.U8(0xc0);
  w.U32(0);
  // The client's source ID becomes our destination, and the other way round.
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Raw(scid);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Raw(dcid);
  w.U32(kVersion1);
  // Forces the low half of each byte to 0xa, the pattern reserved for versions that exercise
  // negotiation: 0x12345678 becomes 0x1a3a5a7a.
  w.U32((grease & 0xf0f0f0f0) | 0x0a0a0a0a);
  return out;
}

Bytes RetryPacket(ByteView dcid, ByteView scid, ByteView original_dcid, ByteView token) {
  Bytes out;
  tls::ByteWriter w(out);
  w.U8(0xf0);
  w.U32(kVersion1);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Raw(dcid);
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Raw(scid);
  w.Raw(token);
  // The tag covers everything written so far plus the original destination ID, which is not in the
  // packet itself, so it has to be computed last.
  Bytes tag = RetryIntegrityTag(original_dcid, out);
  tls::Append(out, tag);
  return out;
}

}  // namespace platform::quic
