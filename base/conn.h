// Connections: one interface for every byte stream of the program (TCP, Unix sockets, TLS,
// the user-space stack's endpoints, in-process pipes, the core's wrappers), one for
// datagrams, listeners, and the dial function type.
//
// Semantics every implementation keeps:
// - Read returns at least one byte, or an error; the peer's end is kEndOfStream.
// - Write writes every byte or fails. Concurrent writes are serialized whole.
// - A read and a write may run at once from two tasks.
// - Close is idempotent and may be called from any task while others read or write: their
//   waits end (a read as end of stream, a write as kClosed).
// - A deadline in the past fails the pending and every later operation of its direction
//   with kTimeout ("i/o timeout") until it is moved; no deadline is the default.
// - Cancelling the operation's context ends it with the context's cause.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// A socket address: network ("tcp", "udp", "unix"), host (an IP literal, IPv6 without
// brackets; or the socket path) and port.
struct NetAddr {
  std::string network;
  std::string host;
  uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80", or the path for Unix sockets.
  std::string String() const;
  bool Empty() const { return host.empty() && port == 0; }
  bool operator==(const NetAddr&) const = default;
};

// Splits "host:port" ("[v6]:port" for IPv6) as Go's net.SplitHostPort does.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);
// Joins host and port, bracketing IPv6 hosts.
std::string JoinHostPort(std::string_view host, uint16_t port);
// True for an IPv4 or IPv6 literal (no zone).
bool IsIpLiteral(std::string_view host);

class Conn {
 public:
  virtual ~Conn() = default;

  virtual boost::asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) = 0;
  virtual boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) = 0;
  virtual void Close() = 0;
  // Ends the write direction (TCP half-close); the default closes the connection.
  virtual Result<void> CloseWrite() {
    Close();
    return Ok();
  }

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;

  virtual void SetReadDeadline(std::optional<MonoTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<MonoTime> t) = 0;
  void SetDeadline(std::optional<MonoTime> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // The wrapped connection of a wrapper, or nullptr.
  virtual Conn* Inner() { return nullptr; }
  // The socket descriptor where there is one (for socket options, gather writes, scatter
  // reads), else -1. Using it for I/O bypasses the connection's own bookkeeping.
  virtual int NativeHandle() { return -1; }
};
using ConnPtr = std::shared_ptr<Conn>;

// Reads until `buf` is full; kUnexpectedEof when the stream ends part way (kEndOfStream when
// it ends before the first byte).
boost::asio::awaitable<Result<void>> ReadFull(const Context& ctx, Conn& conn, std::span<uint8_t> buf);

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  struct Received {
    size_t n;
    NetAddr from;
  };
  virtual boost::asio::awaitable<Result<Received>> ReadFrom(const Context& ctx, std::span<uint8_t> buf) = 0;
  virtual boost::asio::awaitable<Result<void>> WriteTo(const Context& ctx, std::span<const uint8_t> data,
                                                       const NetAddr& to) = 0;
  virtual void Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual void SetReadDeadline(std::optional<MonoTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<MonoTime> t) = 0;
  virtual int NativeHandle() { return -1; }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; kClosed after Close. Its socket (where it has one) belongs to the
  // calling task's loop.
  virtual boost::asio::awaitable<Result<ConnPtr>> Accept(const Context& ctx) = 0;
  // As Accept, with the new connection on `loop`: how a server spreads its connections over
  // the loops (base::Runtime::Get().NextLoop(), then the connection's task spawned on the
  // same loop). Listeners without sockets accept as Accept does.
  virtual boost::asio::awaitable<Result<ConnPtr>> AcceptOn(const Context& ctx,
                                                           const boost::asio::any_io_executor& loop) {
    (void)loop;
    return Accept(ctx);
  }
  virtual void Close() = 0;
  virtual NetAddr Addr() const = 0;
  virtual int NativeHandle() { return -1; }
};
using ListenerPtr = std::shared_ptr<Listener>;

// A dial function: (context, network, address) -> connection.
using DialFunc = std::function<boost::asio::awaitable<Result<ConnPtr>>(Context, std::string, std::string)>;

struct DialOptions {
  // Runs on the new socket before it connects (socket options, binding to an interface).
  std::function<Result<void>(int fd, const NetAddr& remote)> control;
  // Local address to bind before connecting.
  std::optional<NetAddr> local;
  // Clock of the connection's deadlines.
  Clock* clock = nullptr;
};

struct ListenOptions {
  std::function<Result<void>(int fd)> control;
  Clock* clock = nullptr;
  int backlog = 128;
};

// Dials "tcp", "tcp4", "tcp6" ("host:port"; names resolved through the system resolver, each
// address tried in order) or "unix" (a path, or "@name" for the abstract namespace).
boost::asio::awaitable<Result<ConnPtr>> Dial(const Context& ctx, std::string_view network, std::string_view address,
                                             DialOptions opts = {});
// The system dialer as a DialFunc.
DialFunc SystemDialFunc(DialOptions opts = {});

// Listens on "tcp", "tcp4", "tcp6" ("host:port", port 0 for any) or "unix" (a path, or
// "@name" for the abstract namespace).
Result<ListenerPtr> Listen(std::string_view network, std::string_view address, ListenOptions opts = {});
// A datagram socket on "udp", "udp4", "udp6" ("host:port").
Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address, ListenOptions opts = {});
// A connected datagram socket: WriteTo ignores its address argument when it is empty.
boost::asio::awaitable<Result<PacketConnPtr>> DialPacket(const Context& ctx, std::string_view network,
                                                         std::string_view address, DialOptions opts = {});

// Payload of a failed name lookup (LookupHost and the dialers that call it), so callers can
// tell a name that does not resolve from other failures without reading the text.
struct LookupError {
  std::string host;
  bool not_found = false;  // the name has no address (rather than a resolver that failed)
};

// Resolves a host name through the system resolver (on the worker pool). IP literals are
// returned as they are. `family` is 0 (any), 4 or 6. A failure carries a LookupError.
boost::asio::awaitable<Result<std::vector<std::string>>> LookupHost(const Context& ctx, std::string host,
                                                                    int family = 0);

}  // namespace base
