/*
 * Sizes a packet's header up front, then turns frames into a sealed packet inside a datagram
 * buffer. The constructor fixes the packet number length and header size that the padding relies
 * on; Seal pads, writes the header, gathers the payload pieces, encrypts, and masks the header
 * last. A failed Seal can leave the payload padded.
 */
#include "platform/quic/packet_builder.h"

#include <cstring>

namespace platform::quic {

PacketBuilder::PacketBuilder(Space space, ByteView dcid, ByteView scid, ByteView token, uint64_t pn,
                             int64_t largest_acked, size_t room, bool zero_rtt)
    : space_(space), dcid_(dcid), scid_(scid), token_(token), pn_(pn), room_(room), zero_rtt_(zero_rtt) {
  pn_len_ = PacketNumberLength(pn, largest_acked);
  const bool long_header = space != Space::kApplication || zero_rtt;
  // The 2 is the length field, fixed in width so the header's size is known before the payload's.
  // An 8-byte dcid, empty scid and 4-byte number give 21; an Initial's empty token adds 1.
  header_ = long_header ? 1 + 4 + 1 + dcid.size() + 1 + scid.size() + 2 + pn_len_ : 1 + dcid.size() + pn_len_;
  if (space == Space::kInitial) header_ += VarintSize(token.size()) + token.size();
}

size_t PacketBuilder::Seal(std::span<uint8_t> dg, size_t at, Bytes& header, Bytes& pl, std::span<const PayloadRef> refs,
                           size_t referenced, size_t pad_to, bool key_phase, PacketKeys& keys) const {
  // Room for the header protection sample, and padding to the datagram's minimum.
  if (pn_len_ + pl.size() + referenced < 4) pl.resize(4 - pn_len_ - referenced, 0);
  if (pad_to > 0) {
    const size_t total = at + header_ + pl.size() + referenced + tls::kAeadTagSize;
    // With a header of 22, a payload of 300 and the tag, total is 338, so a pad_to of 1200 adds
    // 862 zeros, which read as PADDING frames.
    if (total < pad_to) pl.resize(pl.size() + (pad_to - total), 0);
  }
  const size_t payload_len = pl.size() + referenced;
  const bool long_header = space_ != Space::kApplication || zero_rtt_;
  header.clear();
  size_t pn_offset;
  if (long_header) {
    const PacketType t = zero_rtt_                   ? PacketType::kZeroRtt
                         : space_ == Space::kInitial ? PacketType::kInitial
                                                     : PacketType::kHandshake;
    pn_offset = WriteLongHeader(header, t, kVersion1, dcid_, scid_, token_, pn_, pn_len_);
    const size_t len = pn_len_ + payload_len + tls::kAeadTagSize;
    // A two-byte varint holds 14 bits, so 16383 is the largest length.
    if (len >= 16384) return 0;
    PutVarintSized(header.data() + pn_offset - 2, len, 2);
  } else {
    pn_offset = WriteShortHeader(header, dcid_, key_phase, false, pn_, pn_len_);
  }
  const size_t size = header.size() + payload_len + tls::kAeadTagSize;
  // Testing `at` first keeps the subtraction from wrapping.
  if (at > dg.size() || dg.size() - at < size || pn_offset + 4 + 16 > size) return 0;
  uint8_t* const p = dg.data() + at;
  std::memcpy(p, header.data(), header.size());
  // The payload in order: the builder's bytes, with the referenced runs at their places.
  ByteView parts[kMaxParts];
  size_t nparts = 0, from = 0;
  // Needs refs in ascending `at`: ten builder bytes with a run at 4 become 4 bytes, the run, then
  // 6 bytes.
  for (const PayloadRef& r : refs) {
    if (nparts + 2 > kMaxParts) return 0;
    if (r.at > from) parts[nparts++] = ByteView(pl.data() + from, r.at - from);
    parts[nparts++] = r.data;
    from = r.at;
  }
  if (nparts + 1 > kMaxParts) return 0;
  if (pl.size() > from) parts[nparts++] = ByteView(pl.data() + from, pl.size() - from);
  if (!keys.SealParts(pn_, ByteView(p, header.size()), std::span<const ByteView>(parts, nparts), p + header.size())) {
    return 0;
  }
  uint8_t mask[5];
  // The sample is ciphertext, so masking must follow sealing. It starts 4 bytes past the number's
  // offset whatever pn_len_ is, because the receiver cannot know that length yet.
  if (!keys.hp().Mask(p + pn_offset + 4, mask)) return 0;
  p[0] ^= mask[0] & (long_header ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len_; ++i) p[pn_offset + i] ^= mask[1 + i];
  return size;
}

}  // namespace platform::quic
