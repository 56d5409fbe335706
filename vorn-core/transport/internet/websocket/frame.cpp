/*
 * Converts WebSocket frame headers and handshake strings to and from their wire form, working only
 * on the bytes handed in. A caller offers its buffer to the parser until a header comes back,
 * skips the reported size to reach the payload, and unmasks that with the key from the header. The
 * accept key, early data and header name helpers serve the HTTP handshake. No state is kept
 * between calls, so a payload unmasked in pieces needs its running offset from the caller.
 */
#include "vorn-core/transport/internet/websocket/frame.h"

#include <openssl/sha.h>

#include <cctype>

#include "base/base64.h"

namespace vorn::internet::websocket {

base::Result<std::optional<ParsedHeader>> ParseFrameHeader(std::span<const uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  ParsedHeader p;
  const uint8_t b0 = in[0];
  const uint8_t b1 = in[1];
  if ((b0 & 0x70) != 0) return base::Fail("websocket: reserved bits set in a frame");
  const uint8_t op = b0 & 0x0F;
  switch (op) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      break;
    default:
      return base::Fail("websocket: unknown opcode " + std::to_string(op));
  }
  p.header.fin = (b0 & 0x80) != 0;
  p.header.opcode = static_cast<Opcode>(op);
  p.header.masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  // Ends up as the header's size: 2 bytes, then 2 or 8 of extended length, then 4 of key. A masked
  // frame of 300 bytes has a header of 2 + 2 + 4 = 8.
  size_t at = 2;
  if (len == 126) {
    if (in.size() < at + 2) return std::nullopt;
    len = (uint64_t{in[2]} << 8) | in[3];
    at += 2;
  } else if (len == 127) {
    if (in.size() < at + 8) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < 8; ++i) len = (len << 8) | in[at + i];
    at += 8;
    if (len >> 63) return base::Fail("websocket: frame length out of range");
  }
  // Checked before the key is awaited, so a bad control frame fails even when its header is still
  // incomplete.
  if (IsControl(p.header.opcode) && (len > 125 || !p.header.fin)) {
    return base::Fail("websocket: control frame fragmented or longer than 125 bytes");
  }
  if (p.header.masked) {
    if (in.size() < at + 4) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) p.header.mask[i] = in[at + i];
    at += 4;
  }
  p.header.length = len;
  p.size = at;
  return p;
}

void AppendFrameHeader(std::vector<uint8_t>& out, bool fin, Opcode op, uint64_t length,
                       const std::array<uint8_t, 4>* mask) {
  out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | static_cast<uint8_t>(op)));
  const uint8_t m = mask ? 0x80 : 0;
  // Picks the shortest form: 125 fits the second byte, 126 to 65535 take two more bytes, 65536 and
  // up take eight.
  if (length < 126) {
    out.push_back(static_cast<uint8_t>(m | length));
  } else if (length <= 0xFFFF) {
    out.push_back(m | 126);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (mask) out.insert(out.end(), mask->begin(), mask->end());
}

void ApplyMask(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset) {
  // The key repeats every four bytes; at offset 5 the first byte uses mask[1].
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= mask[(offset + i) & 3];
}

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base::EncodeBase64(digest);
}

std::string EncodeEarlyData(std::span<const uint8_t> data) {
  std::string s = base::EncodeBase64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '=') continue;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    s.push_back(c);
  }
  // Four characters carry three bytes, so one left over holds just 6 bits and cannot form a byte.
  // Six characters are valid and get two '=' below.
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  return base::DecodeBase64(s);
}

std::string CanonicalHeaderName(std::string_view name) {
  for (char c : name) {
    const bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace vorn::internet::websocket
