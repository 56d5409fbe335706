#include "platform/quic/packet_builder.h"

namespace platform::quic {

PacketBuilder::PacketBuilder(Space space, ByteView dcid, ByteView scid, ByteView token, uint64_t pn,
                             int64_t largest_acked, size_t room)
    : space_(space), dcid_(dcid), scid_(scid), token_(token), pn_(pn), room_(room) {
  pn_len_ = PacketNumberLength(pn, largest_acked);
  const bool long_header = space != Space::kApplication;
  header_ = long_header ? 1 + 4 + 1 + dcid.size() + 1 + scid.size() + 2 + pn_len_ : 1 + dcid.size() + pn_len_;
  if (space == Space::kInitial) header_ += VarintSize(token.size()) + token.size();
}

size_t PacketBuilder::Seal(Bytes& dg, Bytes& pl, size_t pad_to, bool key_phase, PacketKeys& keys) const {
  // Room for the header protection sample, and padding to the datagram's minimum.
  if (pn_len_ + pl.size() < 4) pl.resize(4 - pn_len_, 0);
  if (pad_to > 0) {
    const size_t total = dg.size() + header_ + pl.size() + tls::kAeadTagSize;
    if (total < pad_to) pl.resize(pl.size() + (pad_to - total), 0);
  }
  const bool long_header = space_ != Space::kApplication;
  const size_t start = dg.size();
  size_t pn_offset;
  if (long_header) {
    const PacketType t = space_ == Space::kInitial ? PacketType::kInitial : PacketType::kHandshake;
    pn_offset = WriteLongHeader(dg, t, kVersion1, dcid_, scid_, token_, pn_, pn_len_);
  } else {
    pn_offset = WriteShortHeader(dg, dcid_, key_phase, false, pn_, pn_len_);
  }
  tls::Append(dg, pl);
  if (!SealPacket(dg, start, pn_offset, pn_len_, pn_, long_header, keys)) {
    dg.resize(start);
    return 0;
  }
  return dg.size() - start;
}

}  // namespace platform::quic
