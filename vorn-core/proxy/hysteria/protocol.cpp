/*
 * Encodes and decodes the Hysteria 2 messages: the request and response that open a proxy stream,
 * and the UDP messages carried in datagrams. Lengths are QUIC variable-length integers, with one
 * decoder for bytes in memory and one that reads from a connection. On the stream side a text
 * field is a length followed by its bytes, and lengths are checked against a limit before memory
 * is reserved. On the datagram side FragUDPMessage splits a message that is too large, and
 * Defragger::Feed joins the pieces after ParseUDPMessage has decoded them.
 */
#include "vorn-core/proxy/hysteria/protocol.h"

#include <algorithm>
#include <cstring>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/hysteria/padding/padding.h"

namespace vorn::hysteria {

// The top two bits of the first byte hold the length class, which leaves 6, 14, 30 or 62 bits for
// the value. Values must stay below 2^62.
size_t VarintLen(uint64_t v) {
  if (v <= 63) return 1;
  if (v <= 16383) return 2;
  if (v <= 1073741823) return 4;
  return 8;
}

// `b` must have room for VarintLen(v) bytes; this is not checked. The value is stored big-endian,
// then the prefix replaces the top two bits. For example 1200 is 0x04b0, needs 2 bytes and becomes
// 0x44 0xb0.
size_t VarintPut(std::span<uint8_t> b, uint64_t v) {
  const size_t n = VarintLen(v);
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  b[0] = static_cast<uint8_t>((b[0] & 0x3f) | prefix);
  return n;
}

void VarintAppend(std::vector<uint8_t>& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + VarintLen(v));
  // The span is taken after the resize, which may have moved the vector's storage.
  VarintPut(std::span<uint8_t>(out).subspan(at), v);
}

// Returns the value and the bytes it used, or nothing when `b` ends too early. 0x44 0xb0 has
// prefix 1, so two bytes: (4 << 8) | 0xb0 = 1200. Encodings longer than necessary are accepted.
std::optional<std::pair<uint64_t, size_t>> VarintGet(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const size_t n = size_t{1} << (b[0] >> 6);
  if (b.size() < n) return std::nullopt;
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return std::pair<uint64_t, size_t>{v, n};
}

// Reads byte by byte because the length is known after the first one, and bytes taken beyond the
// integer could not be put back on the connection.
boost::asio::awaitable<base::Result<uint64_t>> ReadVarint(base::Context ctx, base::Conn& conn) {
  uint8_t first = 0;
  auto r = co_await base::ReadFull(ctx, conn, std::span<uint8_t>(&first, 1));
  if (!r) co_return base::Fail(r.error());
  const size_t n = size_t{1} << (first >> 6);
  uint64_t v = first & 0x3f;
  for (size_t i = 1; i < n; ++i) {
    uint8_t b = 0;
    auto rb = co_await base::ReadFull(ctx, conn, std::span<uint8_t>(&b, 1));
    if (!rb) co_return base::Fail(rb.error());
    v = (v << 8) | b;
  }
  co_return v;
}

namespace {

void AppendText(std::vector<uint8_t>& out, const std::string& s) {
  VarintAppend(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Reads a length, fails with `invalid` above `max` (or at 0 when `nonzero`), then that many bytes.
boost::asio::awaitable<base::Result<std::string>> ReadField(base::Context ctx, base::Conn& conn, size_t max,
                                                            bool nonzero, const char* invalid) {
  auto n = co_await ReadVarint(ctx, conn);
  if (!n) co_return base::Fail(n.error());
  // The check comes before the string is created, so a huge length from the peer cannot decide how
  // much is allocated.
  if (*n > max || (nonzero && *n == 0)) co_return base::Fail(errors::New(invalid));
  std::string s(static_cast<size_t>(*n), '\0');
  if (!s.empty()) {
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size());
    auto r = co_await base::ReadFull(ctx, conn, span);
    if (!r) co_return base::Fail(r.error());
  }
  co_return s;
}

}  // namespace

// Both fields go out in a single write. "example.com:443" has 15 characters, so the request starts
// with 0x0f, followed by the address, the padding length and the padding.
boost::asio::awaitable<base::Result<void>> WriteTCPRequest(base::Context ctx, base::Conn& conn, std::string address) {
  std::vector<uint8_t> out;
  AppendText(out, address);
  AppendText(out, padding::TcpRequest.String());
  auto r = co_await conn.Write(ctx, out);
  co_return r;
}

boost::asio::awaitable<base::Result<std::string>> ReadTCPRequest(base::Context ctx, base::Conn& conn) {
  auto addr = co_await ReadField(ctx, conn, kMaxAddressLength, true, "invalid address length");
  if (!addr) co_return base::Fail(addr.error());
  // The padding is read and discarded, so that the next read on the connection starts at the first
  // payload byte.
  auto pad = co_await ReadField(ctx, conn, kMaxPaddingLength, false, "invalid padding length");
  if (!pad) co_return base::Fail(pad.error());
  co_return std::move(*addr);
}

boost::asio::awaitable<base::Result<void>> WriteTCPResponse(base::Context ctx, base::Conn& conn, bool ok,
                                                            std::string message) {
  std::vector<uint8_t> out;
  out.push_back(ok ? 0 : 1);
  AppendText(out, message);
  AppendText(out, padding::TcpResponse.String());
  auto r = co_await conn.Write(ctx, out);
  co_return r;
}

// A refusal is a successful read: the result then holds a false status and the server's message,
// and the caller has to check it. An error means that the response could not be read. A status
// byte other than 0 counts as refusal.
boost::asio::awaitable<base::Result<TCPResponse>> ReadTCPResponse(base::Context ctx, base::Conn& conn) {
  uint8_t status = 0;
  auto r = co_await base::ReadFull(ctx, conn, std::span<uint8_t>(&status, 1));
  if (!r) co_return base::Fail(r.error());
  auto msg = co_await ReadField(ctx, conn, kMaxMessageLength, false, "invalid message length");
  if (!msg) co_return base::Fail(msg.error());
  auto pad = co_await ReadField(ctx, conn, kMaxPaddingLength, false, "invalid padding length");
  if (!pad) co_return base::Fail(pad.error());
  co_return TCPResponse{status == 0, std::move(*msg)};
}

size_t UDPMessage::HeaderSize() const { return 8 + VarintLen(Addr.size()) + Addr.size(); }

// Returns the number of bytes used, or -1 with `buf` untouched when the message does not fit.
// Bytes 0 to 3, where ParseUDPMessage reads the session ID, are left as they were.
int UDPMessage::Serialize(std::span<uint8_t> buf) const {
  const size_t size = Size();
  if (size > buf.size()) return -1;
  buf[4] = static_cast<uint8_t>(PacketID >> 8);
  buf[5] = static_cast<uint8_t>(PacketID);
  buf[6] = FragID;
  buf[7] = FragCount;
  size_t at = 8 + VarintPut(buf.subspan(8), Addr.size());
  std::memcpy(buf.data() + at, Addr.data(), Addr.size());
  at += Addr.size();
  if (!Data.empty()) std::memcpy(buf.data() + at, Data.data(), Data.size());
  return static_cast<int>(size);
}

// Data is a view into the vector that `storage` owns, so copies of the message share the bytes and
// keep them alive. Moving the pointer does not move the vector, and the view stays valid.
void UDPMessage::SetData(std::vector<uint8_t> data) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  Data = std::span<const uint8_t>(*owned);
  storage = std::move(owned);
}

// The returned Data points into `bytes`, which must outlive it and stay unchanged. At least one
// address character and one payload byte are required, so the shortest valid message has 8 + 1 + 1
// + 1 = 11 bytes.
base::Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return base::Fail(base::UnexpectedEof());
  UDPMessage m;
  m.SessionID = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  m.PacketID = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  m.FragID = bytes[6];
  m.FragCount = bytes[7];
  auto len = VarintGet(bytes.subspan(8));
  if (!len) return base::Fail(base::UnexpectedEof());
  if (len->first == 0 || len->first > kMaxAddressLength) return base::Fail(errors::New("invalid address length"));
  const size_t at = 8 + len->second;
  if (bytes.size() < at + len->first + 1) return base::Fail(errors::New("invalid message length"));
  m.Addr.assign(reinterpret_cast<const char*>(bytes.data() + at), static_cast<size_t>(len->first));
  m.Data = bytes.subspan(at + static_cast<size_t>(len->first));
  return m;
}

// Returns the message itself when it fits, and nothing when the header leaves no room for payload.
// The fragment count is rounded up: with 4073 bytes per fragment, 20000 bytes give 5. Fragments
// are views into the original payload, not copies.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, int maxSize) {
  if (maxSize >= 0 && m.Size() <= static_cast<size_t>(maxSize)) return {m};
  const int64_t frag = int64_t{maxSize} - static_cast<int64_t>(m.HeaderSize());
  if (frag <= 0) return {};
  const size_t size = static_cast<size_t>(frag);
  const size_t count = (m.Data.size() + size - 1) / size;
  // The count has one byte (and 0 reads as unfragmented): a packet that needs more is not sent.
  if (count > kMaxFragments) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f = m;
    f.FragID = static_cast<uint8_t>(i);
    f.FragCount = static_cast<uint8_t>(count);
    const size_t end = std::min((i + 1) * size, m.Data.size());
    f.Data = m.Data.subspan(i * size, end - i * size);
    out.push_back(std::move(f));
  }
  return out;
}

// Holds one assembly at a time. Unfragmented messages pass straight through without disturbing it,
// and their Data still points into the caller's buffer.
std::optional<UDPMessage> Defragger::Feed(const UDPMessage& m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.PacketID == pktID_ && m.FragCount == frags_.size()) {
    auto& slot = frags_[m.FragID];
    // A duplicate must not raise the count, or the message would seem complete with a slot still
    // empty. Slots stay filled after completion, so late repeats end here too.
    if (slot) return std::nullopt;
    // The bytes are copied because Data may view a receive buffer that the next datagram
    // overwrites.
    slot.emplace(m.Data.begin(), m.Data.end());
    ++count_;
    size_ += m.Data.size();
    if (count_ != frags_.size()) return std::nullopt;
    std::vector<uint8_t> whole;
    whole.reserve(size_);
    for (const auto& f : frags_) whole.insert(whole.end(), f->begin(), f->end());
    UDPMessage out = m;
    out.SetData(std::move(whole));
    out.FragID = 0;
    out.FragCount = 1;
    return out;
  }
  // A different packet ID or fragment count starts over and discards an unfinished message. At
  // least two fragments are expected here, so the first one cannot complete it.
  pktID_ = m.PacketID;
  frags_.assign(m.FragCount, std::nullopt);
  frags_[m.FragID].emplace(m.Data.begin(), m.Data.end());
  count_ = 1;
  size_ = m.Data.size();
  return std::nullopt;
}

}  // namespace vorn::hysteria
