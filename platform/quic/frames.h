// QUIC version 1 frames (RFC 9000 section 19 and the DATAGRAM frame of RFC 9221): one
// parsed form per frame type, a parser over a packet payload and writers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/quic/packet.h"

namespace platform::quic {

// Transport error codes (RFC 9000 section 20.1).
enum class TransportError : uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoError = 0x100,  // plus the TLS alert
};

namespace frame {
struct Padding {
  size_t length = 1;
};
struct Ping {};
struct AckRange {
  uint64_t smallest = 0, largest = 0;
};
struct Ack {
  std::vector<AckRange> ranges;  // largest first
  uint64_t ack_delay = 0;        // encoded (before the exponent)
  bool ecn = false;
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
};
struct ResetStream {
  uint64_t stream_id = 0, error_code = 0, final_size = 0;
};
struct StopSending {
  uint64_t stream_id = 0, error_code = 0;
};
struct Crypto {
  uint64_t offset = 0;
  ByteView data;
};
struct NewToken {
  ByteView token;
};
struct Stream {
  uint64_t stream_id = 0, offset = 0;
  ByteView data;
  bool fin = false;
};
struct MaxData {
  uint64_t maximum = 0;
};
struct MaxStreamData {
  uint64_t stream_id = 0, maximum = 0;
};
struct MaxStreams {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlocked {
  uint64_t limit = 0;
};
struct StreamDataBlocked {
  uint64_t stream_id = 0, limit = 0;
};
struct StreamsBlocked {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionId {
  uint64_t sequence = 0, retire_prior_to = 0;
  ByteView cid;
  ByteView reset_token;  // 16 bytes
};
struct RetireConnectionId {
  uint64_t sequence = 0;
};
struct PathChallenge {
  uint8_t data[8] = {0};
};
struct PathResponse {
  uint8_t data[8] = {0};
};
struct ConnectionClose {
  bool application = false;
  uint64_t error_code = 0, frame_type = 0;
  ByteView reason;
};
struct HandshakeDone {};
struct Datagram {
  ByteView data;
};
}  // namespace frame

using Frame = std::variant<frame::Padding, frame::Ping, frame::Ack, frame::ResetStream, frame::StopSending,
                           frame::Crypto, frame::NewToken, frame::Stream, frame::MaxData, frame::MaxStreamData,
                           frame::MaxStreams, frame::DataBlocked, frame::StreamDataBlocked, frame::StreamsBlocked,
                           frame::NewConnectionId, frame::RetireConnectionId, frame::PathChallenge, frame::PathResponse,
                           frame::ConnectionClose, frame::HandshakeDone, frame::Datagram>;

// A frame that breaks the encoding rules: the error code and the offending frame type.
struct FrameError {
  TransportError code = TransportError::kFrameEncodingError;
  uint64_t frame_type = 0;
  std::string reason;
};

// Reads the next frame from `c`. Views in the frame point into the payload.
bool ParseFrame(Cursor& c, Frame& out, uint64_t& type, FrameError& err);
// The frame is ack-eliciting (everything but ACK, PADDING and CONNECTION_CLOSE).
bool IsAckEliciting(const Frame& f);
// The frame type may appear in a packet of this type (RFC 9000 table 3).
bool AllowedIn(uint64_t frame_type, PacketType packet);

// Writers append the frame's bytes.
void WriteFrame(Bytes& out, const Frame& f);
// A STREAM frame's type, fields and explicit length, without its data.
void WriteStreamFrameHeader(Bytes& out, uint64_t stream_id, uint64_t offset, size_t length, bool fin);
// Bytes the header of a STREAM frame with these fields takes (with an explicit length).
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t length);
size_t CryptoFrameOverhead(uint64_t offset, size_t length);

}  // namespace platform::quic
