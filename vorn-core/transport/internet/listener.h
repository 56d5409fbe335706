// System listeners: ListenTCP and ListenUnix open a transport's listener by the stream
// settings' transport name; the transports open their sockets through DefaultListener
// (ListenSystem / ListenSystemPacket), which runs the registered listener controllers and the
// inbound socket options on every new socket and may require a PROXY protocol header.
//
// For transports: register a ListenFunc with RegisterTransportListener from RegisterAll();
// it returns a Listener and hands every accepted connection to the ConnHandler.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/system_dialer.h"

namespace vorn::internet {

// Receives each accepted connection.
using ConnHandler = std::function<void(base::ConnPtr)>;

// A transport's listener. Close stops accepting; Close(bound) also ends the listener's own
// tasks (accepts, handshakes of connections not yet handed on) and waits up to `bound` for
// them. Connections already handed to the handler are not the listener's.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual base::NetAddr Addr() const = 0;
  virtual base::Result<void> Close() = 0;
  // By default Close(), for listeners without tasks of their own.
  virtual boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
};
using ListenerPtr = std::shared_ptr<Listener>;

using ListenFunc = std::function<boost::asio::awaitable<base::Result<ListenerPtr>>(
    base::Context, net::Address, net::Port, MemoryStreamConfigPtr, ConnHandler)>;

// Fails with name + " listener already registered." for a taken name. Start-up only.
base::Result<void> RegisterTransportListener(const std::string& name, ListenFunc listen);
// Fails with "nil listener controller" for a missing one.
base::Result<void> RegisterListenerController(Controller controller);

boost::asio::awaitable<base::Result<ListenerPtr>> ListenTCP(base::Context ctx, net::Address address, net::Port port,
                                                            MemoryStreamConfigPtr settings, ConnHandler handler);
boost::asio::awaitable<base::Result<ListenerPtr>> ListenUnix(base::Context ctx, net::Address address,
                                                             MemoryStreamConfigPtr settings, ConnHandler handler);

// Keep-alive of a listening socket: off unless a value is positive (0: the system's value).
base::Result<KeepAlive> ListenKeepAlive(const SocketConfig* c);

class DefaultListener {
 public:
  // `addr.network` "tcp" (host and port) or "unix" (host is the name: a path, or a path, a
  // comma and an octal permission).
  base::Result<base::ListenerPtr> Listen(const base::Context& ctx, const base::NetAddr& addr,
                                         std::shared_ptr<const SocketConfig> sockopt);
  base::Result<base::PacketConnPtr> ListenPacket(const base::Context& ctx, const base::NetAddr& addr,
                                                 std::shared_ptr<const SocketConfig> sockopt);

  std::vector<Controller> controllers;
};

DefaultListener& EffectiveSystemListener();
inline base::Result<base::ListenerPtr> ListenSystem(const base::Context& ctx, const base::NetAddr& addr,
                                                    std::shared_ptr<const SocketConfig> sockopt) {
  return EffectiveSystemListener().Listen(ctx, addr, std::move(sockopt));
}
inline base::Result<base::PacketConnPtr> ListenSystemPacket(const base::Context& ctx, const base::NetAddr& addr,
                                                            std::shared_ptr<const SocketConfig> sockopt) {
  return EffectiveSystemListener().ListenPacket(ctx, addr, std::move(sockopt));
}

// The lock file beside a Unix socket path; acquiring and releasing do nothing here.
struct FileLocker {
  std::string path;  // socket path + ".lock"
  base::Result<void> Acquire() { return base::Ok(); }
  void Release() {}
};

// Accepted Unix connections report 0.0.0.0:0 (TCP) as their peer.
class UnixConnWrapper final : public base::Conn {
 public:
  explicit UnixConnWrapper(base::ConnPtr c) : c_(std::move(c)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override {
    return c_->Read(ctx, b);
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override {
    return c_->Write(ctx, d);
  }
  void Close() override { c_->Close(); }
  base::Result<void> CloseWrite() override { return c_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return base::NetAddr{"tcp", "0.0.0.0", 0}; }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { c_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return c_.get(); }
  int NativeHandle() override { return c_->NativeHandle(); }

 private:
  base::ConnPtr c_;
};

class UnixListenerWrapper final : public base::Listener {
 public:
  UnixListenerWrapper(base::ListenerPtr l, std::shared_ptr<FileLocker> locker)
      : l_(std::move(l)), locker(std::move(locker)) {}
  boost::asio::awaitable<base::Result<base::ConnPtr>> Accept(const base::Context& ctx) override;
  void Close() override;
  base::NetAddr Addr() const override { return l_->Addr(); }
  int NativeHandle() override { return l_->NativeHandle(); }

 private:
  base::ListenerPtr l_;

 public:
  std::shared_ptr<FileLocker> locker;
};

}  // namespace vorn::internet
