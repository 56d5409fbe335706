/*
 * Writes and reads the parameter block that QUIC endpoints exchange during the handshake, a plain
 * sequence of ID, length and value with the first two as varints. The encoder leaves out several
 * values that equal their defaults, and the decoder starts from a default-constructed struct, so
 * an absent parameter and a default one come out the same. Decoding checks framing, duplicates and
 * sender role as it walks the input, then checks numeric ranges once at the end. Both directions
 * are pure functions with no shared state.
 */
#include "platform/quic/transport_params.h"

#include <set>

namespace platform::quic {

namespace {

// The 64-bit underlying type matches the decoded varint, so an ID of any size can go through the
// switch without being cut down to a known one.
enum : uint64_t {
  kOdcid = 0x00,
  kIdle = 0x01,
  kResetToken = 0x02,
  kMaxUdp = 0x03,
  kMaxData = 0x04,
  kBidiLocal = 0x05,
  kBidiRemote = 0x06,
  kUni = 0x07,
  kStreamsBidi = 0x08,
  kStreamsUni = 0x09,
  kAckExp = 0x0a,
  kMaxAckDelay = 0x0b,
  kNoMigration = 0x0c,
  kPreferred = 0x0d,
  kCidLimit = 0x0e,
  kIscid = 0x0f,
  kRscid = 0x10,
  kMaxDatagram = 0x20,
};

// The value is itself a varint, so its encoded size must be written first. For example, kIdle with
// 30000 needs four bytes and gives 01 04 80 00 75 30.
void PutInt(Bytes& out, uint64_t id, uint64_t v) {
  PutVarint(out, id);
  PutVarint(out, VarintSize(v));
  PutVarint(out, v);
}

void PutBytes(Bytes& out, uint64_t id, ByteView v) {
  PutVarint(out, id);
  PutVarint(out, v.size());
  tls::Append(out, v);
}

}  // namespace

// The literals compared against here (65527, 3, 25, 2) must equal the member initialisers of
// TransportParams, because the peer assumes the default for whatever is skipped. Values are not
// range-checked, so the caller must set legal ones.
Bytes EncodeTransportParams(const TransportParams& p) {
  Bytes out;
  // Presence of the optional decides, not its length: an empty connection ID is still written,
  // with length 0.
  if (p.original_destination_connection_id) PutBytes(out, kOdcid, *p.original_destination_connection_id);
  if (p.max_idle_timeout_ms) PutInt(out, kIdle, p.max_idle_timeout_ms);
  if (p.stateless_reset_token) PutBytes(out, kResetToken, *p.stateless_reset_token);
  if (p.max_udp_payload_size != 65527) PutInt(out, kMaxUdp, p.max_udp_payload_size);
  PutInt(out, kMaxData, p.initial_max_data);
  PutInt(out, kBidiLocal, p.initial_max_stream_data_bidi_local);
  PutInt(out, kBidiRemote, p.initial_max_stream_data_bidi_remote);
  PutInt(out, kUni, p.initial_max_stream_data_uni);
  PutInt(out, kStreamsBidi, p.initial_max_streams_bidi);
  PutInt(out, kStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != 3) PutInt(out, kAckExp, p.ack_delay_exponent);
  if (p.max_ack_delay_ms != 25) PutInt(out, kMaxAckDelay, p.max_ack_delay_ms);
  // A flag has no value; being present with length 0 is what says true.
  if (p.disable_active_migration) {
    PutVarint(out, kNoMigration);
    PutVarint(out, 0);
  }
  if (p.active_connection_id_limit != 2) PutInt(out, kCidLimit, p.active_connection_id_limit);
  if (p.initial_source_connection_id) PutBytes(out, kIscid, *p.initial_source_connection_id);
  if (p.retry_source_connection_id) PutBytes(out, kRscid, *p.retry_source_connection_id);
  if (p.max_datagram_frame_size) PutInt(out, kMaxDatagram, p.max_datagram_frame_size);
  return out;
}

base::Result<TransportParams> DecodeTransportParams(ByteView in, bool from_server) {
  auto bad = [](const char* what) {
    return base::Fail(
        base::Error::New(std::string("quic: transport parameters: ") + what).WithCode("transport_parameter"));
  };
  TransportParams p;
  std::set<uint64_t> seen;
  Cursor c(in);
  while (!c.Empty()) {
    uint64_t id, len;
    ByteView v;
    // The length is compared with the remaining input while still 64 bits wide, so the cast to
    // size_t cannot cut off a huge value.
    if (!c.Varint(id) || !c.Varint(len) || len > c.Left() || !c.Take(static_cast<size_t>(len), v)) {
      return bad("malformed");
    }
    // This comes before the switch, so repeated unknown IDs are refused as well.
    if (!seen.insert(id).second) return bad("a parameter appears twice");
    Cursor vc(v);
    uint64_t n = 0;
    // The varint must fill the value exactly: an empty value fails, and so does a one-byte varint
    // inside a two-byte value.
    auto integer = [&]() { return vc.Varint(n) && vc.Empty(); };
    switch (id) {
      case kOdcid:
      case kResetToken:
      case kRscid:
      case kPreferred:
        // kPreferred is held to the same role rule, but its value is not stored.
        if (!from_server) return bad("a server-only parameter from the client");
        if (id == kOdcid) p.original_destination_connection_id = Bytes(v.begin(), v.end());
        if (id == kRscid) p.retry_source_connection_id = Bytes(v.begin(), v.end());
        if (id == kResetToken) {
          if (v.size() != 16) return bad("stateless_reset_token of the wrong size");
          p.stateless_reset_token = Bytes(v.begin(), v.end());
        }
        if ((id == kOdcid || id == kRscid) && v.size() > kMaxCidLength) return bad("connection ID too long");
        break;
      case kIscid:
        if (v.size() > kMaxCidLength) return bad("connection ID too long");
        p.initial_source_connection_id = Bytes(v.begin(), v.end());
        break;
      case kNoMigration:
        if (!v.empty()) return bad("disable_active_migration with a value");
        p.disable_active_migration = true;
        break;
      default: {
        uint64_t* field = nullptr;
        switch (id) {
          case kIdle:
            field = &p.max_idle_timeout_ms;
            break;
          case kMaxUdp:
            field = &p.max_udp_payload_size;
            break;
          case kMaxData:
            field = &p.initial_max_data;
            break;
          case kBidiLocal:
            field = &p.initial_max_stream_data_bidi_local;
            break;
          case kBidiRemote:
            field = &p.initial_max_stream_data_bidi_remote;
            break;
          case kUni:
            field = &p.initial_max_stream_data_uni;
            break;
          case kStreamsBidi:
            field = &p.initial_max_streams_bidi;
            break;
          case kStreamsUni:
            field = &p.initial_max_streams_uni;
            break;
          case kAckExp:
            field = &p.ack_delay_exponent;
            break;
          case kMaxAckDelay:
            field = &p.max_ack_delay_ms;
            break;
          case kCidLimit:
            field = &p.active_connection_id_limit;
            break;
          case kMaxDatagram:
            field = &p.max_datagram_frame_size;
            break;
          default:
            break;  // unknown parameters are ignored
        }
        // Unknown IDs leave here before the value is parsed, so their contents may be anything.
        if (!field) break;
        if (!integer()) return bad("malformed integer");
        *field = n;
      }
    }
  }
  // The range checks run after the loop on the final struct; the defaults pass them, so absent
  // parameters need no special case.
  if (p.max_udp_payload_size < 1200) return bad("max_udp_payload_size below 1200");
  if (p.ack_delay_exponent > 20) return bad("ack_delay_exponent above 20");
  // The limit is exclusive: 16383 passes and 16384 fails.
  if (p.max_ack_delay_ms >= (1u << 14)) return bad("max_ack_delay too large");
  if (p.active_connection_id_limit < 2) return bad("active_connection_id_limit below 2");
  // Stream IDs spend two bits on the type, so more than 2^60 streams would need IDs beyond the 62
  // bits a varint holds. Exactly 2^60 is accepted.
  if (p.initial_max_streams_bidi > (uint64_t{1} << 60) || p.initial_max_streams_uni > (uint64_t{1} << 60)) {
    return bad("stream limit above 2^60");
  }
  return p;
}

}  // namespace platform::quic
