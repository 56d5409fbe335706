/*
 * Translates QUIC frames between their wire form and the Frame variant. ParseFrame takes one frame
 * from a cursor and leaves it at the next, so a caller repeats it until the packet is empty;
 * WriteFrame appends one frame to a buffer. AllowedIn and IsAckEliciting answer questions about a
 * frame's place in a packet, and the overhead functions give the header size before anything is
 * written. The functions share no state, but the writer, the parser and the size functions must
 * agree on each layout.
 */
#include "platform/quic/frames.h"

#include <cstring>

namespace platform::quic {

namespace {

// Returns false so that a parser can record the error and leave in one statement.
bool Fail(FrameError& err, uint64_t type, TransportError code, std::string reason) {
  err = {code, type, std::move(reason)};
  return false;
}

}  // namespace

// On success the cursor stands just after the frame. On failure it may stand in the middle of one
// and out is unchanged, so parsing of the packet can't go on. type is set as soon as it has been
// read, which lets the caller pass it to AllowedIn.
bool ParseFrame(Cursor& c, Frame& out, uint64_t& type, FrameError& err) {
  if (!c.Varint(type)) return Fail(err, 0, TransportError::kFrameEncodingError, "truncated frame type");
  auto bad = [&](const char* what) { return Fail(err, type, TransportError::kFrameEncodingError, what); };
  switch (type) {
    case 0x00: {
      // A run of zero bytes becomes one Padding frame; n starts at 1 for the type byte already
      // read. The bytes 00 00 00 01 give a length of 3 and leave the cursor at the PING.
      size_t n = 1;
      while (!c.Empty() && c.Rest()[0] == 0) {
        c.Skip(1);
        ++n;
      }
      out = frame::Padding{n};
      return true;
    }
    case 0x01:
      out = frame::Ping{};
      return true;
    case 0x02:
    case 0x03: {
      frame::Ack a;
      uint64_t largest, delay, count, first;
      if (!c.Varint(largest) || !c.Varint(delay) || !c.Varint(count) || !c.Varint(first)) return bad("malformed ACK");
      // Checked before the subtraction, which would wrap around below zero. Largest 10 with a
      // first range of 3 means packets 7 to 10.
      if (first > largest) return bad("ACK range below zero");
      a.ack_delay = delay;
      a.ranges.push_back({largest - first, largest});
      uint64_t smallest = largest - first;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t gap, len;
        if (!c.Varint(gap) || !c.Varint(len)) return bad("malformed ACK range");
        // The gap is coded as one less than the number of missing packets, hence the 2. After the
        // range 7 to 10, a gap of 1 and a length of 2 give hi = 7 - 1 - 2 = 4 and the range 2 to
        // 4, with 5 and 6 missing. The ranges therefore come out in descending order and never
        // touch.
        if (gap + 2 > smallest) return bad("ACK range below zero");
        const uint64_t hi = smallest - gap - 2;
        if (len > hi) return bad("ACK range below zero");
        a.ranges.push_back({hi - len, hi});
        smallest = hi - len;
        // The count comes from the peer and can be huge, so the list is bounded while it grows;
        // the first range is included in the 4096.
        if (a.ranges.size() > 4096) return bad("too many ACK ranges");
      }
      if (type == 0x03) {
        a.ecn = true;
        if (!c.Varint(a.ect0) || !c.Varint(a.ect1) || !c.Varint(a.ce)) return bad("malformed ECN counts");
      }
      out = std::move(a);
      return true;
    }
    case 0x04: {
      frame::ResetStream f;
      if (!c.Varint(f.stream_id) || !c.Varint(f.error_code) || !c.Varint(f.final_size)) {
        return bad("malformed RESET_STREAM");
      }
      out = f;
      return true;
    }
    case 0x05: {
      frame::StopSending f;
      if (!c.Varint(f.stream_id) || !c.Varint(f.error_code)) return bad("malformed STOP_SENDING");
      out = f;
      return true;
    }
    case 0x06: {
      frame::Crypto f;
      uint64_t len;
      // The length is compared with what is left before it is narrowed to size_t, so a large value
      // can't be cut down to one that fits. The other frames with a length do the same.
      if (!c.Varint(f.offset) || !c.Varint(len) || len > c.Left() || !c.Take(static_cast<size_t>(len), f.data)) {
        return bad("malformed CRYPTO");
      }
      // A varint is below 2^62 and len is no more than the bytes left, so this sum can't overflow
      // 64 bits.
      if (f.offset + len > kMaxVarint) return bad("CRYPTO beyond the largest offset");
      out = f;
      return true;
    }
    case 0x07: {
      frame::NewToken f;
      uint64_t len;
      // An empty token is an error, unlike an empty CRYPTO or DATAGRAM frame.
      if (!c.Varint(len) || len == 0 || len > c.Left() || !c.Take(static_cast<size_t>(len), f.token)) {
        return bad("malformed NEW_TOKEN");
      }
      out = f;
      return true;
    }
    case 0x10: {
      frame::MaxData f;
      if (!c.Varint(f.maximum)) return bad("malformed MAX_DATA");
      out = f;
      return true;
    }
    case 0x11: {
      frame::MaxStreamData f;
      if (!c.Varint(f.stream_id) || !c.Varint(f.maximum)) return bad("malformed MAX_STREAM_DATA");
      out = f;
      return true;
    }
    case 0x12:
    case 0x13: {
      frame::MaxStreams f;
      f.bidi = type == 0x12;
      if (!c.Varint(f.maximum)) return bad("malformed MAX_STREAMS");
      // Stream IDs have 62 bits, two of which tell the stream's kind, so no more than 2^60 streams
      // of a kind can exist.
      if (f.maximum > (uint64_t{1} << 60)) return bad("MAX_STREAMS above 2^60");
      out = f;
      return true;
    }
    case 0x14: {
      frame::DataBlocked f;
      if (!c.Varint(f.limit)) return bad("malformed DATA_BLOCKED");
      out = f;
      return true;
    }
    case 0x15: {
      frame::StreamDataBlocked f;
      if (!c.Varint(f.stream_id) || !c.Varint(f.limit)) return bad("malformed STREAM_DATA_BLOCKED");
      out = f;
      return true;
    }
    case 0x16:
    case 0x17: {
      frame::StreamsBlocked f;
      f.bidi = type == 0x16;
      if (!c.Varint(f.limit)) return bad("malformed STREAMS_BLOCKED");
      if (f.limit > (uint64_t{1} << 60)) return bad("STREAMS_BLOCKED above 2^60");
      out = f;
      return true;
    }
    case 0x18: {
      frame::NewConnectionId f;
      uint8_t len;
      // The length byte must be read and found within 1 to kMaxCidLength before the ID is taken.
      // The reset token has no length of its own: it is the 16 bytes that follow.
      if (!c.Varint(f.sequence) || !c.Varint(f.retire_prior_to) || !c.U8(len) || len < 1 || len > kMaxCidLength ||
          !c.Take(len, f.cid) || !c.Take(16, f.reset_token)) {
        return bad("malformed NEW_CONNECTION_ID");
      }
      if (f.retire_prior_to > f.sequence) return bad("NEW_CONNECTION_ID retires beyond itself");
      out = f;
      return true;
    }
    case 0x19: {
      frame::RetireConnectionId f;
      if (!c.Varint(f.sequence)) return bad("malformed RETIRE_CONNECTION_ID");
      out = f;
      return true;
    }
    case 0x1a:
    case 0x1b: {
      ByteView d;
      if (!c.Take(8, d)) return bad("malformed PATH frame");
      if (type == 0x1a) {
        frame::PathChallenge f;
        std::memcpy(f.data, d.data(), 8);
        out = f;
      } else {
        frame::PathResponse f;
        std::memcpy(f.data, d.data(), 8);
        out = f;
      }
      return true;
    }
    case 0x1c:
    case 0x1d: {
      frame::ConnectionClose f;
      f.application = type == 0x1d;
      uint64_t len;
      // Only the transport form, 0x1c, has a frame type field. Reading it for 0x1d would take the
      // reason's length for a frame type.
      if (!c.Varint(f.error_code) || (!f.application && !c.Varint(f.frame_type)) || !c.Varint(len) || len > c.Left() ||
          !c.Take(static_cast<size_t>(len), f.reason)) {
        return bad("malformed CONNECTION_CLOSE");
      }
      out = f;
      return true;
    }
    case 0x1e:
      out = frame::HandshakeDone{};
      return true;
    case 0x30:
    case 0x31: {
      frame::Datagram f;
      if (type == 0x31) {
        uint64_t len;
        if (!c.Varint(len) || len > c.Left() || !c.Take(static_cast<size_t>(len), f.data)) {
          return bad("malformed DATAGRAM");
        }
      } else {
        // Without a length the datagram runs to the end of the packet, so nothing can follow it.
        // The rest must be taken before Skip empties the cursor.
        f.data = c.Rest();
        c.Skip(c.Left());
      }
      out = f;
      return true;
    }
    default:
      // The low bits of a STREAM type say what is present: 0x01 the end of the stream, 0x02 a
      // length, 0x04 an offset. Thus 0x0e has an offset and a length but does not end the stream.
      if (type >= 0x08 && type <= 0x0f) {
        frame::Stream f;
        f.fin = (type & 0x01) != 0;
        if (!c.Varint(f.stream_id)) return bad("malformed STREAM");
        if ((type & 0x04) && !c.Varint(f.offset)) return bad("malformed STREAM");
        // Without the length bit the data runs to the end of the packet. With it, the value read
        // replaces this one and is compared with Left() again, as the length field itself used up
        // some bytes.
        uint64_t len = c.Left();
        if ((type & 0x02) && !c.Varint(len)) return bad("malformed STREAM");
        if (len > c.Left() || !c.Take(static_cast<size_t>(len), f.data)) return bad("STREAM longer than the packet");
        if (f.offset + len > kMaxVarint)
          return Fail(err, type, TransportError::kFrameEncodingError, "STREAM beyond the largest offset");
        out = f;
        return true;
      }
      return Fail(err, type, TransportError::kFrameEncodingError, "unknown frame type");
  }
}

// A packet made up only of these three kinds does not call for an acknowledgement from its
// receiver.
bool IsAckEliciting(const Frame& f) {
  return !std::holds_alternative<frame::Ack>(f) && !std::holds_alternative<frame::Padding>(f) &&
         !std::holds_alternative<frame::ConnectionClose>(f);
}

// Takes the wire type because a parsed frame's kind is not enough: 0x1c and 0x1d are both
// ConnectionClose, yet only the first may appear in Initial and Handshake packets. Unknown types
// pass in 1-RTT and 0-RTT; it is ParseFrame that refuses them.
bool AllowedIn(uint64_t t, PacketType p) {
  if (p == PacketType::kOneRtt) return true;
  // Initial and Handshake: PADDING, PING, ACK, CRYPTO and the transport CONNECTION_CLOSE.
  if (p == PacketType::kInitial || p == PacketType::kHandshake) {
    return t == 0x00 || t == 0x01 || t == 0x02 || t == 0x03 || t == 0x06 || t == 0x1c;
  }
  // 0-RTT: no ACK, CRYPTO, HANDSHAKE_DONE, NEW_TOKEN, PATH_RESPONSE, RETIRE_CONNECTION_ID.
  return !(t == 0x02 || t == 0x03 || t == 0x06 || t == 0x1e || t == 0x07 || t == 0x1b || t == 0x19);
}

// Writes the header only; the caller must append exactly length bytes of data. The length is
// present even for the last frame, so others may follow. A zero offset is left out: offset 0 with
// fin gives type 0x0b, offset 100 without fin gives 0x0e.
void WriteStreamFrameHeader(Bytes& out, uint64_t stream_id, uint64_t offset, size_t length, bool fin) {
  out.push_back(static_cast<uint8_t>(0x08 | 0x02 | (offset ? 0x04 : 0) | (fin ? 0x01 : 0)));
  PutVarint(out, stream_id);
  if (offset) PutVarint(out, offset);
  PutVarint(out, length);
}

void WriteFrame(Bytes& out, const Frame& f) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, frame::Padding>) {
          // A padding frame is a single zero byte, its type, so length zeros are the whole
          // encoding and a length of 0 writes nothing.
          out.insert(out.end(), x.length, 0);
        } else if constexpr (std::is_same_v<T, frame::Ping>) {
          out.push_back(0x01);
        } else if constexpr (std::is_same_v<T, frame::Ack>) {
          out.push_back(x.ecn ? 0x03 : 0x02);
          // Needs at least one range: with none, this access is invalid and the count below would
          // wrap around.
          PutVarint(out, x.ranges[0].largest);
          PutVarint(out, x.ack_delay);
          PutVarint(out, x.ranges.size() - 1);
          PutVarint(out, x.ranges[0].largest - x.ranges[0].smallest);
          for (size_t i = 1; i < x.ranges.size(); ++i) {
            // The reverse of the parser's step: after 7 to 10, the range 2 to 4 gives a gap of 7 -
            // 4 - 2 = 1 and a length of 2. Ranges must be in descending order with at least one
            // packet missing between neighbours, or the subtraction wraps around.
            PutVarint(out, x.ranges[i - 1].smallest - x.ranges[i].largest - 2);
            PutVarint(out, x.ranges[i].largest - x.ranges[i].smallest);
          }
          if (x.ecn) {
            PutVarint(out, x.ect0);
            PutVarint(out, x.ect1);
            PutVarint(out, x.ce);
          }
        } else if constexpr (std::is_same_v<T, frame::ResetStream>) {
          out.push_back(0x04);
          PutVarint(out, x.stream_id);
          PutVarint(out, x.error_code);
          PutVarint(out, x.final_size);
        } else if constexpr (std::is_same_v<T, frame::StopSending>) {
          out.push_back(0x05);
          PutVarint(out, x.stream_id);
          PutVarint(out, x.error_code);
        } else if constexpr (std::is_same_v<T, frame::Crypto>) {
          out.push_back(0x06);
          // Written even when zero, since CRYPTO has no type bit to mark its absence as STREAM
          // does.
          PutVarint(out, x.offset);
          PutVarint(out, x.data.size());
          tls::Append(out, x.data);
        } else if constexpr (std::is_same_v<T, frame::NewToken>) {
          out.push_back(0x07);
          PutVarint(out, x.token.size());
          tls::Append(out, x.token);
        } else if constexpr (std::is_same_v<T, frame::Stream>) {
          WriteStreamFrameHeader(out, x.stream_id, x.offset, x.data.size(), x.fin);
          tls::Append(out, x.data);
        } else if constexpr (std::is_same_v<T, frame::MaxData>) {
          out.push_back(0x10);
          PutVarint(out, x.maximum);
        } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
          out.push_back(0x11);
          PutVarint(out, x.stream_id);
          PutVarint(out, x.maximum);
        } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
          out.push_back(x.bidi ? 0x12 : 0x13);
          PutVarint(out, x.maximum);
        } else if constexpr (std::is_same_v<T, frame::DataBlocked>) {
          out.push_back(0x14);
          PutVarint(out, x.limit);
        } else if constexpr (std::is_same_v<T, frame::StreamDataBlocked>) {
          out.push_back(0x15);
          PutVarint(out, x.stream_id);
          PutVarint(out, x.limit);
        } else if constexpr (std::is_same_v<T, frame::StreamsBlocked>) {
          out.push_back(x.bidi ? 0x16 : 0x17);
          PutVarint(out, x.limit);
        } else if constexpr (std::is_same_v<T, frame::NewConnectionId>) {
          out.push_back(0x18);
          PutVarint(out, x.sequence);
          PutVarint(out, x.retire_prior_to);
          // The length is a single byte, and ParseFrame accepts only 1 to kMaxCidLength. The reset
          // token follows without a length, so it must be 16 bytes for the frame to be read back.
          out.push_back(static_cast<uint8_t>(x.cid.size()));
          tls::Append(out, x.cid);
          tls::Append(out, x.reset_token);
        } else if constexpr (std::is_same_v<T, frame::RetireConnectionId>) {
          out.push_back(0x19);
          PutVarint(out, x.sequence);
        } else if constexpr (std::is_same_v<T, frame::PathChallenge>) {
          out.push_back(0x1a);
          out.insert(out.end(), x.data, x.data + 8);
        } else if constexpr (std::is_same_v<T, frame::PathResponse>) {
          out.push_back(0x1b);
          out.insert(out.end(), x.data, x.data + 8);
        } else if constexpr (std::is_same_v<T, frame::ConnectionClose>) {
          out.push_back(x.application ? 0x1d : 0x1c);
          PutVarint(out, x.error_code);
          if (!x.application) PutVarint(out, x.frame_type);
          PutVarint(out, x.reason.size());
          tls::Append(out, x.reason);
        } else if constexpr (std::is_same_v<T, frame::HandshakeDone>) {
          out.push_back(0x1e);
        } else if constexpr (std::is_same_v<T, frame::Datagram>) {
          // Uses the form with a length, so another frame may follow in the packet; ParseFrame
          // also takes the form without one.
          out.push_back(0x31);
          PutVarint(out, x.data.size());
          tls::Append(out, x.data);
        }
      },
      f);
}

// Must match WriteStreamFrameHeader byte for byte, or a frame judged to fit could overrun its
// packet. Stream 4, offset 0 and length 100 take 1 + 1 + 0 + 2 = 4 bytes, as a varint above 63
// needs a second byte.
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t length) {
  return 1 + VarintSize(stream_id) + (offset ? VarintSize(offset) : 0) + VarintSize(length);
}

// The offset is counted even when zero, as WriteFrame writes it: offset 0 and length 50 take 1 + 1
// + 1 = 3 bytes.
size_t CryptoFrameOverhead(uint64_t offset, size_t length) { return 1 + VarintSize(offset) + VarintSize(length); }

}  // namespace platform::quic
