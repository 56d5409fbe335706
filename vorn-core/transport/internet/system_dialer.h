// The system dialer: opens every socket the core dials. Registered dialer controllers run
// on each new socket before it connects, then the socket options of the stream settings;
// neither can fail the dial.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"

namespace vorn::internet {

// Runs on a new socket before it connects or binds: (network name such as "tcp4", address
// text, socket). Must be safe to run concurrently with itself.
using Controller = std::function<base::Result<void>(const std::string& network, const std::string& address, int fd)>;

// The contract of the effective system dialer.
class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  virtual std::optional<net::Address> DestIpAddress() = 0;
  // `source` empty means none; `sockopt` may be null.
  virtual boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Address source,
                                                                   net::Destination dest,
                                                                   std::shared_ptr<const SocketConfig> sockopt) = 0;
};

// Keep-alive of a dialed stream socket.
struct KeepAlive {
  bool on = false;
  int idle_s = 0;      // 0: the system's default
  int interval_s = 0;  // 0: the system's default
};
// What a dial applies: 45 s / 45 s without settings; an error for a negative value paired
// with a positive one.
base::Result<KeepAlive> DialKeepAlive(const SocketConfig* c);

class DefaultSystemDialer final : public SystemDialer {
 public:
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Address source,
                                                           net::Destination dest,
                                                           std::shared_ptr<const SocketConfig> sockopt) override;

  std::vector<Controller> controllers;
};

// The one system dialer of the process.
DefaultSystemDialer& EffectiveSystemDialer();

// Appends a controller to the system dialer's list; written before the first dial only.
base::Result<void> RegisterDialerController(Controller controller);

// An unconnected datagram socket presented as a connection to a fixed destination: reads
// take the next datagram from any sender, writes go to Dest.
class PacketConnWrapper final : public base::Conn {
 public:
  PacketConnWrapper(base::PacketConnPtr conn, base::NetAddr dest, bool connected = false)
      : conn_(std::move(conn)), Dest(std::move(dest)), connected_(connected) {}

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  void Close() override { conn_->Close(); }
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return Dest; }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { conn_->SetWriteDeadline(t); }
  int NativeHandle() override { return conn_->NativeHandle(); }

  // ReadFrom and WriteTo are the datagram socket's.
  const base::PacketConnPtr& PacketConn() const { return conn_; }
  bool Connected() const { return connected_; }

 private:
  base::PacketConnPtr conn_;

 public:
  base::NetAddr Dest;

 private:
  bool connected_;
};

// A stream connection seen as a datagram socket: the sender and the local address are UDP
// 0.0.0.0:0; WriteTo ignores its address.
class FakePacketConn final : public base::PacketConn {
 public:
  explicit FakePacketConn(base::ConnPtr conn) : conn_(std::move(conn)) {}
  boost::asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> WriteTo(const base::Context& ctx, std::span<const uint8_t> data,
                                                     const base::NetAddr& to) override;
  void Close() override { conn_->Close(); }
  base::NetAddr LocalAddr() const override { return base::NetAddr{"udp", "0.0.0.0", 0}; }
  base::NetAddr RemoteAddr() const { return base::NetAddr{"udp", "0.0.0.0", 0}; }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { conn_->SetWriteDeadline(t); }
  const base::ConnPtr& Conn() const { return conn_; }

 private:
  base::ConnPtr conn_;
};

}  // namespace vorn::internet
