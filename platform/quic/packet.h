// QUIC version 1 packets: variable-length integers, long and short headers, packet number
// encoding, and removing and applying packet protection.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "platform/quic/protection.h"

namespace platform::quic {

// Variable-length integers (RFC 9000 section 16).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
size_t VarintSize(uint64_t v);
void PutVarint(Bytes& out, uint64_t v);
// Writes `v` in exactly `size` bytes (1, 2, 4 or 8).
void PutVarintSized(uint8_t* out, uint64_t v, size_t size);

// A bounds-checked reader; every read fails rather than running past the end.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(ByteView in) : in_(in) {}
  bool Empty() const { return in_.empty(); }
  size_t Left() const { return in_.size(); }
  ByteView Rest() const { return in_; }
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool Varint(uint64_t& v);
  bool Take(size_t n, ByteView& out);
  bool Skip(size_t n);

 private:
  ByteView in_;
};

enum class PacketType : uint8_t { kInitial, kZeroRtt, kHandshake, kRetry, kVersionNegotiation, kOneRtt };

// The packet-number spaces.
enum class Space : uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2 };
inline constexpr int kSpaces = 3;
Space SpaceOf(PacketType t);

inline constexpr size_t kMaxCidLength = 20;

// The invariant part of a header as read before protection is removed.
struct Header {
  PacketType type = PacketType::kOneRtt;
  uint32_t version = 0;
  ByteView dcid, scid;
  ByteView token;        // Initial: the token; Retry: the retry token
  ByteView packet;       // this packet's bytes within the datagram
  size_t pn_offset = 0;  // where the protected packet number starts
  ByteView versions;     // Version Negotiation: the supported versions
  ByteView retry_tag;    // Retry: the integrity tag
};

// Reads the header of the first packet in `datagram`; short headers carry a Destination
// Connection ID of `short_dcid_len` bytes. Fails on malformed or truncated packets.
base::Result<Header> ParseHeader(ByteView datagram, size_t short_dcid_len);

// Removes header protection and decrypts. `packet` is the header's packet, copied into
// `scratch`; on success returns the full packet number, and `payload` views the plaintext
// in `scratch`. `key_phase` receives the short header's key phase bit.
struct Opened {
  uint64_t pn = 0;
  ByteView payload;
  bool key_phase = false;
  uint8_t first_byte = 0;
};
// Removes header protection only: the packet number's bytes and the first byte are
// unmasked in `scratch` (a copy of the packet's header; it is grown to the packet's size
// and never shrinks). Returns the truncated number and its length.
struct Unmasked {
  uint64_t truncated = 0;
  size_t pn_len = 0;
  uint8_t first_byte = 0;
};
base::Result<Unmasked> RemoveHeaderProtection(const Header& h, HeaderProtector& hp, Bytes& scratch);
// Decrypts the packet with its unmasked header in `scratch` with `keys` as packet number
// `pn`: the payload is read from the packet and written after the header in `scratch`.
//
// With a `placer`, a large payload whose last frame carries stream data may have that data
// decrypted straight to where the stream keeps it; the placer's `placed_at` then tells
// where in the payload it starts (the payload's bytes from there on in `scratch` are not
// written).
class PayloadPlacer;
base::Result<ByteView> DecryptPayload(const Header& h, const Unmasked& u, uint64_t pn, PacketKeys& keys, Bytes& scratch,
                                      PayloadPlacer* placer = nullptr);

// Chooses, from the first bytes of a payload before they are authenticated, where the
// stream data that ends it goes. The chosen room must hold nothing anyone reads until the
// packet is accepted: a packet that fails leaves garbage there.
class PayloadPlacer {
 public:
  // Payloads smaller than this are decrypted whole into the scratch buffer.
  static constexpr size_t kMinPayload = 4096;
  // `prefix` (unauthenticated) starts a payload of `total` bytes. True when the bytes from
  // `at` to the end go to `first` and then `second` (their sizes add up to the rest).
  virtual bool Place(ByteView prefix, size_t total, size_t& at, std::span<uint8_t>& first,
                     std::span<uint8_t>& second) = 0;
  // Where the placed data starts in the payload of the packet last opened, SIZE_MAX when
  // it was decrypted whole.
  size_t placed_at = SIZE_MAX;

 protected:
  ~PayloadPlacer() = default;
};

// RFC 9000 appendix A.3.
uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, size_t pn_len);
// Bytes needed to send `pn` when `largest_acked` is the peer's largest acknowledged
// (none: -1).
size_t PacketNumberLength(uint64_t pn, int64_t largest_acked);

// Writes the header of a long-header packet up to and including its packet number. The
// length field is two bytes wide, filled in by SealPacket. Returns the packet number's
// offset.
size_t WriteLongHeader(Bytes& out, PacketType type, uint32_t version, ByteView dcid, ByteView scid, ByteView token,
                       uint64_t pn, size_t pn_len);
size_t WriteShortHeader(Bytes& out, ByteView dcid, bool key_phase, bool spin, uint64_t pn, size_t pn_len);

// Completes a packet that starts at `start` in `out`: the header (with the packet number
// at `pn_offset`, of `pn_len` bytes) is followed by the plaintext payload up to the end
// of `out`. Fills in the long header's length, encrypts, adds the tag and header
// protection. The payload must hold at least 4 - pn_len bytes more than pn_len + payload
// so the sample exists (callers pad).
bool SealPacket(Bytes& out, size_t start, size_t pn_offset, size_t pn_len, uint64_t pn, bool long_header,
                PacketKeys& keys);

// A Version Negotiation packet answering a packet with these connection IDs.
Bytes VersionNegotiation(ByteView dcid, ByteView scid, uint32_t grease);
// A Retry packet with its integrity tag.
Bytes RetryPacket(ByteView dcid, ByteView scid, ByteView original_dcid, ByteView token);

}  // namespace platform::quic
