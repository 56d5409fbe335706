// The Hysteria 2 messages outside the HTTP/3 authentication: QUIC variable-length integers,
// the TCP request and response at the start of a proxy stream, the UDP message of one QUIC
// datagram, and the fragmentation and reassembly of UDP messages too large for a datagram.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace vorn::hysteria {

// The frame type in front of the TCP request on a proxy stream.
inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;

inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// Size of the shortest encoding of `v` (values below 2^62).
size_t VarintLen(uint64_t v);
// Writes the shortest encoding of `v` at the front of `b` (which must have room); returns
// the bytes written.
size_t VarintPut(std::span<uint8_t> b, uint64_t v);
// Appends the shortest encoding of `v`.
void VarintAppend(std::vector<uint8_t>& out, uint64_t v);
// Decodes a variable-length integer from the front of `b`: (value, bytes used), or none
// when `b` ends inside it.
std::optional<std::pair<uint64_t, size_t>> VarintGet(std::span<const uint8_t> b);
// Reads one variable-length integer a byte at a time, so nothing after it is consumed.
boost::asio::awaitable<base::Result<uint64_t>> ReadVarint(base::Context ctx, base::Conn& conn);

// Address length, address, padding length and padding, in one write.
boost::asio::awaitable<base::Result<void>> WriteTCPRequest(base::Context ctx, base::Conn& conn, std::string address);
// The request's address text.
boost::asio::awaitable<base::Result<std::string>> ReadTCPRequest(base::Context ctx, base::Conn& conn);

struct TCPResponse {
  bool ok = false;
  std::string message;
};
boost::asio::awaitable<base::Result<void>> WriteTCPResponse(base::Context ctx, base::Conn& conn, bool ok,
                                                            std::string message);
boost::asio::awaitable<base::Result<TCPResponse>> ReadTCPResponse(base::Context ctx, base::Conn& conn);

// One UDP message, filling one QUIC datagram. `Data` may refer into the datagram it was
// parsed from; `storage` keeps a buffer that `Data` refers to alive when the message owns it.
struct UDPMessage {
  uint32_t SessionID = 0;
  uint16_t PacketID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 0;
  std::string Addr;
  std::span<const uint8_t> Data;
  std::shared_ptr<const std::vector<uint8_t>> storage;

  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + Data.size(); }
  // Writes bytes 4 onward (the session id is stamped in by the sender); -1 when Size()
  // exceeds the buffer, which is then left untouched.
  int Serialize(std::span<uint8_t> buf) const;
  // Gives the message its own copy of `data`.
  void SetData(std::vector<uint8_t> data);
};

// `Data` refers into `bytes`, which must outlive the message.
base::Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> bytes);

// The most fragments one packet may have: FragCount is one byte.
inline constexpr size_t kMaxFragments = 255;

// Splits `m` (with its PacketID already drawn) into messages of at most maxSize bytes each;
// `m` alone when it fits, nothing when not even its header fits or when it would take more
// than kMaxFragments fragments. The fragments' `Data` refer into `m`'s.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, int maxSize);

// Reassembles the fragments of one receiving direction, one packet at a time.
class Defragger {
 public:
  // The whole message once its last fragment arrives; none while incomplete or when `m`
  // is dropped.
  std::optional<UDPMessage> Feed(const UDPMessage& m);

 private:
  uint16_t pktID_ = 0;
  std::vector<std::optional<std::vector<uint8_t>>> frags_;
  uint8_t count_ = 0;
  size_t size_ = 0;
};

}  // namespace vorn::hysteria
