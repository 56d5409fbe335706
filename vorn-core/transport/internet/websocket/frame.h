// The WebSocket wire format (RFC 6455) without I/O: frame headers, masking, the handshake's
// accept key, and the URL-safe base64 that carries early data in the sub-protocol header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::internet::websocket {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline bool IsControl(Opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  bool masked = false;
  std::array<uint8_t, 4> mask{};
  uint64_t length = 0;
};

struct ParsedHeader {
  FrameHeader header;
  size_t size = 0;  // bytes of the header on the wire
};

// The header at the front of `in`; nothing while `in` holds only part of it. Fails on
// reserved bits, unknown opcodes, control frames that are fragmented or longer than 125
// bytes, and lengths with the top bit set.
base::Result<std::optional<ParsedHeader>> ParseFrameHeader(std::span<const uint8_t> in);

// Appends the header of a frame; with `mask` the frame is masked with that key.
void AppendFrameHeader(std::vector<uint8_t>& out, bool fin, Opcode op, uint64_t length,
                       const std::array<uint8_t, 4>* mask);

// XORs `data` with the key, `offset` bytes into the frame's payload.
void ApplyMask(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset);

// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key value.
std::string AcceptKey(std::string_view key);

// Base64 with the URL alphabet and without padding.
std::string EncodeEarlyData(std::span<const uint8_t> data);
// The bytes of URL-safe base64 without padding; the standard alphabet and padding are taken
// as well. Nothing for text that is not base64.
std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view text);

// The canonical form of a header name: the first letter and every letter after a '-' upper
// case, the rest lower case. Names with characters outside tokens are left as they are.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace vorn::internet::websocket
