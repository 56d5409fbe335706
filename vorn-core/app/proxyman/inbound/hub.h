// The listening datagram socket of a UDP worker: a read task queues every datagram with its
// sender (and, on a transparent socket that asks for it, the original destination), and
// the worker sends replies from the same socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"

namespace vorn::proxyman::inbound {

struct Packet {
  buf::Buffer Payload;
  net::Destination Source;
  // The original destination; invalid unless the socket reports it.
  net::Destination Target;
};

class Hub {
 public:
  virtual ~Hub() = default;
  // The next datagram; nothing once the read task has ended (socket closed or failed).
  virtual boost::asio::awaitable<std::optional<Packet>> Receive() = 0;
  // Sends to an IP destination; the byte count.
  virtual boost::asio::awaitable<base::Result<size_t>> WriteTo(std::span<const uint8_t> b, net::Destination dest) = 0;
  virtual base::NetAddr Addr() const = 0;
  // Closes the socket; always succeeds.
  virtual base::Result<void> Close() = 0;
};

using ListenUDPFunc = std::function<boost::asio::awaitable<base::Result<std::shared_ptr<Hub>>>(
    base::Context, net::Address, net::Port, internet::MemoryStreamConfigPtr, size_t capacity)>;

// A hub on a system datagram socket (internet::ListenSystemPacket, so the listener
// controllers and socket options apply) with a queue of `capacity` datagrams; datagrams
// that find it full are dropped. "localhost" listens on 127.0.0.1, other domains fail. With
// the socket settings' receive_original_dest_address the original destination of each
// datagram is read from the socket (IP_RECVORIGDSTADDR).
boost::asio::awaitable<base::Result<std::shared_ptr<Hub>>> ListenUDP(base::Context ctx, net::Address address,
                                                                     net::Port port,
                                                                     internet::MemoryStreamConfigPtr stream,
                                                                     size_t capacity);

}  // namespace vorn::proxyman::inbound
