// The listeners of an inbound handler: a TCP worker per port, a UDP worker per port that
// turns datagrams into per-source flows, and a Unix-socket worker. Every accepted
// connection or new flow gets a fresh session context and is served by the protocol on a
// task of its own, with the handler's mux server as the dispatcher.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/signal/done/done.h"
#include "vorn-core/common/task/periodic.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/features/stats/stats.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/udp/udp.h"

namespace vorn::proxyman::inbound {

// What the handler gives every worker.
struct WorkerSettings {
  std::shared_ptr<proxy::Inbound> proxy;
  internet::MemoryStreamConfigPtr stream;
  std::string tag;
  // The handler's mux server.
  std::shared_ptr<routing::Dispatcher> dispatcher;
  std::shared_ptr<const app::proxyman::SniffingConfig> sniffingConfig;
  std::shared_ptr<stats::Counter> uplinkCounter;
  std::shared_ptr<stats::Counter> downlinkCounter;
  // The handler's context (its inbound tag and sniffing request).
  base::Context ctx;
  // Activity times and the UDP sweep.
  base::Clock* clock = &base::SystemClock();
};

class worker {
 public:
  virtual ~worker() = default;
  virtual base::Result<void> Close() = 0;
  // As Close, then ends the connections and flows it serves and waits up to `bound` (on the
  // settings' clock) for their tasks.
  virtual boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) = 0;
  virtual net::Port Port() const = 0;
  virtual std::shared_ptr<proxy::Inbound> Proxy() const = 0;
  // Opens the listener.
  virtual boost::asio::awaitable<base::Result<void>> Start() = 0;
};

// True when one of the machine's interface addresses is exactly `ip` (an IPv4 address
// equals its IPv4-mapped form); false when the addresses cannot be listed. No cache.
bool IsLocal(std::span<const uint8_t> ip);

// The original destination of a connection accepted by a transparent listener: the local
// address for TProxy; for Redirect the address the system's NAT rewrote (SO_ORIGINAL_DST).
std::optional<net::Destination> OriginalDestination(base::Conn& conn, int tproxyMode);

class tcpWorker final : public worker, public std::enable_shared_from_this<tcpWorker> {
 public:
  tcpWorker(WorkerSettings s, net::Address address, net::Port port, bool recvOrigDest);
  ~tcpWorker() override;

  base::Result<void> Close() override;
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  net::Port Port() const override { return port; }
  std::shared_ptr<proxy::Inbound> Proxy() const override { return s_.proxy; }
  boost::asio::awaitable<base::Result<void>> Start() override;

  const net::Address& Address() const { return address; }
  const WorkerSettings& Settings() const { return s_; }
  // Serves one accepted connection.
  boost::asio::awaitable<void> callback(base::ConnPtr conn);
  // The listening address as the transport reports it (the loop-back check compares it).
  base::NetAddr ListenerAddr() const;

 private:
  static boost::asio::awaitable<void> serve(std::shared_ptr<tcpWorker> self, base::ConnPtr conn);

  net::Address address;
  net::Port port;
  WorkerSettings s_;
  bool recvOrigDest;
  mutable std::mutex mu_;
  internet::ListenerPtr hub;
  // The connections' tasks, under the handler's context.
  base::TaskGroup tasks_;
};

class dsWorker final : public worker, public std::enable_shared_from_this<dsWorker> {
 public:
  dsWorker(WorkerSettings s, net::Address address);
  ~dsWorker() override;

  base::Result<void> Close() override;
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  net::Port Port() const override { return net::Port(0); }
  std::shared_ptr<proxy::Inbound> Proxy() const override { return s_.proxy; }
  boost::asio::awaitable<base::Result<void>> Start() override;

  const net::Address& Address() const { return address; }
  const WorkerSettings& Settings() const { return s_; }
  boost::asio::awaitable<void> callback(base::ConnPtr conn);

 private:
  static boost::asio::awaitable<void> serve(std::shared_ptr<dsWorker> self, base::ConnPtr conn);

  net::Address address;
  WorkerSettings s_;
  std::mutex mu_;
  internet::ListenerPtr hub;
  // The connections' tasks, under the handler's context.
  base::TaskGroup tasks_;
};

// One flow of a UDP worker: the connection its protocol serves. The protocol reads it as
// buffers (ReadMultiBuffer); its writes go to the flow's source through the hub.
class udpConn final : public base::Conn, public buf::Reader {
 public:
  // Writes go to `source` through `hub`.
  udpConn(std::shared_ptr<buf::Reader> reader, std::shared_ptr<buf::Writer> writer, std::shared_ptr<udp::Hub> hub,
          net::Destination source, base::NetAddr remote, base::NetAddr local, std::shared_ptr<stats::Counter> uplink,
          std::shared_ptr<stats::Counter> downlink, base::Clock& clock);

  void updateActivity();
  int64_t LastActivityTime() const { return lastActivityTime.load(); }

  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  // Not part of a flow's contract: fails with "not implemented".
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override;
  void Close() override;
  base::NetAddr LocalAddr() const override { return local; }
  base::NetAddr RemoteAddr() const override { return remote; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  // The writing end of the flow's pipe (the packet task feeds it).
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<done::Instance> done = done::New();
  // Set once the flow has left the worker's map; tested and set as one step.
  std::atomic<bool> inactive{false};
  // Ends the flow's session context.
  std::function<void()> cancel;
  std::mutex cancelMu;

 private:
  std::atomic<int64_t> lastActivityTime{0};
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<udp::Hub> hub;
  net::Destination source;
  base::NetAddr remote;
  base::NetAddr local;
  std::shared_ptr<stats::Counter> uplink;
  std::shared_ptr<stats::Counter> downlink;
  base::Clock& clock_;
};

class udpWorker final : public worker, public std::enable_shared_from_this<udpWorker> {
 public:
  struct connID {
    net::Destination src;
    net::Destination dest;
    bool operator==(const connID&) const = default;
  };
  struct connIDHash {
    size_t operator()(const connID& k) const { return k.src.Hash() * 31 + k.dest.Hash(); }
  };

  udpWorker(WorkerSettings s, net::Address address, net::Port port, bool cone);
  ~udpWorker() override;

  base::Result<void> Close() override;
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  net::Port Port() const override { return port; }
  std::shared_ptr<proxy::Inbound> Proxy() const override { return s_.proxy; }
  boost::asio::awaitable<base::Result<void>> Start() override;

  // Takes one datagram (the buffer is taken over).
  boost::asio::awaitable<void> callback(buf::Buffer b, net::Destination source, net::Destination originalDest);
  // The flow of the key and whether it existed.
  std::pair<std::shared_ptr<udpConn>, bool> getConnection(const connID& id);
  void removeConn(const connID& id);
  // The periodic sweep: flows idle for more than 120 s are closed and removed.
  base::Result<void> clean();
  size_t ActiveFlows();
  const net::Address& Address() const { return address; }
  const WorkerSettings& Settings() const { return s_; }
  const std::shared_ptr<udp::Hub>& HubForTest() const { return hub; }

 private:
  static boost::asio::awaitable<void> handlePackets(std::shared_ptr<udpWorker> self, std::shared_ptr<udp::Hub> hub);
  static boost::asio::awaitable<void> runFlow(std::shared_ptr<udpWorker> self, base::Context ctx, connID id,
                                              std::shared_ptr<udpConn> conn, net::Destination source,
                                              net::Destination originalDest);

  std::mutex mu_;
  WorkerSettings s_;
  std::shared_ptr<udp::Hub> hub;
  net::Address address;
  net::Port port;
  std::shared_ptr<task::Periodic> checker;
  std::unordered_map<connID, std::shared_ptr<udpConn>, connIDHash> activeConn;
  bool cone;
  // The packet task and the flows' tasks, under the handler's context.
  base::TaskGroup tasks_;
};

}  // namespace vorn::proxyman::inbound
