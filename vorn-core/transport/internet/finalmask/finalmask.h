// Mask chains: optional obfuscation layers between a socket and its transport. TCP masks
// wrap a stream connection; UDP masks wrap a datagram socket. A UDP mask that only adds and
// removes a fixed-size header on each datagram (a header mask) is gathered with its
// neighbours into one headerManagerConn that handles all their headers in one buffer.
//
// A mask kind is an object made by the configuration registry (common::RegisterConfig) from
// its configuration message; it implements Tcpmask or Udpmask. A header mask's
// WrapPacketConnClient/Server is called with no socket and returns a socket that also
// implements HeaderPacket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/async_mutex.h"
#include "base/conn.h"
#include "base/error.h"
#include "vorn-core/common/common.h"

namespace vorn::finalmask {

// Largest masked datagram, headers included, in both directions.
inline constexpr size_t kMaxDatagram = 4096;

class Tcpmask : public virtual common::Object {
 public:
  virtual void TCP() const {}
  virtual base::Result<base::ConnPtr> WrapConnClient(base::ConnPtr conn) = 0;
  virtual base::Result<base::ConnPtr> WrapConnServer(base::ConnPtr conn) = 0;
};

class Udpmask : public virtual common::Object {
 public:
  virtual void UDP() const {}
  // `conn` is null for a header mask. `level` is the mask's position in the list, `last` the
  // position of the last mask.
  virtual base::Result<base::PacketConnPtr> WrapPacketConnClient(base::PacketConnPtr conn, int level, int last) = 0;
  virtual base::Result<base::PacketConnPtr> WrapPacketConnServer(base::PacketConnPtr conn, int level, int last) = 0;
};

// Marker of a header mask (a Udpmask that only adds a header).
class headerConn {
 public:
  virtual ~headerConn() = default;
  virtual void HeaderConn() const {}
};

// The fixed header length of the socket a header mask returns.
class headerSize {
 public:
  virtual ~headerSize() = default;
  virtual int Size() const = 0;
};

// What the socket of a header mask does to one datagram, in place.
class HeaderPacket : public headerSize {
 public:
  // Checks and removes this mask's header at the front of `window`; returns the length of
  // what follows it (0 or an error drops the datagram).
  virtual base::Result<size_t> ReadFrom(std::span<uint8_t> window) = 0;
  // `buf` starts where this mask's header goes and holds `len` bytes: the header's room
  // followed by what comes after it. Writes the header and returns the length from the
  // header's start to the end of the datagram (0 or an error drops the datagram).
  virtual base::Result<size_t> WriteTo(std::span<uint8_t> buf, size_t len) = 0;
};

// A masked connection that can reveal the connection under it.
class TcpMaskConn {
 public:
  virtual ~TcpMaskConn() = default;
  virtual base::ConnPtr RawConn() = 0;
  virtual bool Splice() = 0;
  virtual void TcpMaskConnMarker() const {}
};

class TcpmaskManager {
 public:
  explicit TcpmaskManager(std::vector<std::shared_ptr<Tcpmask>> masks) : tcpmasks(std::move(masks)) {}

  // Each mask in order; the first failure ends the chain (the caller closes the raw
  // connection).
  base::Result<base::ConnPtr> WrapConnClient(base::ConnPtr conn) const;
  base::Result<base::ConnPtr> WrapConnServer(base::ConnPtr conn) const;
  // Every accepted connection is masked with the server side. Never fails.
  base::Result<base::ListenerPtr> WrapListener(base::ListenerPtr l) const;

  std::vector<std::shared_ptr<Tcpmask>> tcpmasks;
};

class UdpmaskManager {
 public:
  explicit UdpmaskManager(std::vector<std::shared_ptr<Udpmask>> masks) : udpmasks(std::move(masks)) {}

  base::Result<base::PacketConnPtr> WrapPacketConnClient(base::PacketConnPtr conn) const;
  base::Result<base::PacketConnPtr> WrapPacketConnServer(base::PacketConnPtr conn) const;

  std::vector<std::shared_ptr<Udpmask>> udpmasks;
};

// One run of header masks over a datagram socket.
class headerManagerConn final : public base::PacketConn {
 public:
  headerManagerConn(base::PacketConnPtr conn, std::vector<int> sizes, std::vector<base::PacketConnPtr> conns);

  boost::asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> p) override;
  boost::asio::awaitable<base::Result<void>> WriteTo(const base::Context& ctx, std::span<const uint8_t> p,
                                                     const base::NetAddr& to) override;
  // WriteTo with the byte count the Part's callers see: the length of p, or 0 for a dropped
  // datagram.
  boost::asio::awaitable<base::Result<size_t>> WriteToCounted(const base::Context& ctx, std::span<const uint8_t> p,
                                                              const base::NetAddr& to);
  void Close() override { conn_->Close(); }
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { conn_->SetWriteDeadline(t); }
  int NativeHandle() override { return conn_->NativeHandle(); }

  const std::vector<int>& sizes() const { return sizes_; }
  const base::PacketConnPtr& inner() const { return conn_; }

 private:
  base::PacketConnPtr conn_;
  std::vector<int> sizes_;
  std::vector<base::PacketConnPtr> conns_;
  std::vector<HeaderPacket*> headers_;
  size_t sum_ = 0;
  base::AsyncMutex m;
  std::array<uint8_t, kMaxDatagram> writeBuf{};
};

// While the connection is a TcpMaskConn whose Splice() is true, its RawConn().
base::ConnPtr UnwrapTcpMask(base::ConnPtr conn);

}  // namespace vorn::finalmask
