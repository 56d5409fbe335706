// The user-space stack under the TUN inbound: the link endpoint that feeds the stack from
// the device and writes its packets back, the stack wrapper, and UDP sessions (one per
// application source address and port, full cone) with the DNS hook in front of them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/netstack/async_stack.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/proxy/tun/device.h"

namespace vorn::proxy::tun {

class Handler;

// The stack's link over a device. A device with further queues gets a read loop and a link
// per queue (the stack's shard i writes to queue i only). With several runtime loops and a
// device whose readiness a loop can wait for, queue i is read on loop i, the loop of shard
// i, so that a packet reaches its connection without a hop between threads; otherwise each
// read loop runs on a thread of its own, since the device's wait blocks without a time
// limit.
class LinkEndpoint final : public platform::netstack::LinkWriter, public std::enable_shared_from_this<LinkEndpoint> {
 public:
  LinkEndpoint(uint32_t mtu, std::shared_ptr<UserspaceDevice> device);
  ~LinkEndpoint() override;

  uint32_t MTU() const { return deviceMTU_; }
  // Stops the running read loop; with a stack, starts a new one that delivers into it.
  void Attach(std::shared_ptr<platform::netstack::AsyncStack> dispatcher);
  bool IsAttached() const;
  void Close() { Attach(nullptr); }
  bool WritePacket(std::span<const uint8_t> packet) override;
  bool WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) override;
  // The largest TCP packet the device splits itself, 0 when none.
  uint32_t MaxSegmentedPacket() const { return device_->MaxSegmentedPacket(); }
  // Packets written one by one in order; the count written before the first failure.
  size_t WritePackets(std::span<const std::span<const uint8_t>> packets);
  // One link per queue of the device, this endpoint (the first queue) first.
  std::vector<platform::netstack::LinkWriter*> Links();

  struct Loop;

 private:
  class QueueLink;
  const uint32_t deviceMTU_;
  std::shared_ptr<UserspaceDevice> device_;
  std::vector<std::shared_ptr<UserspaceDevice>> queues_;
  std::vector<std::unique_ptr<QueueLink>> queueLinks_;
  mutable std::mutex mu_;
  base::CancelFunc dispatcherCancel_;
};

// Delivers what the device reads until `ctx` ends or a read fails (which detaches the
// endpoint). Packets whose version nibble is neither 4 nor 6 are dropped.
void dispatchLoop(base::Context ctx, std::shared_ptr<LinkEndpoint> endpoint, std::shared_ptr<UserspaceDevice> device,
                  std::shared_ptr<platform::netstack::AsyncStack> dispatcher);
// The same on an event loop, for a device with a readable descriptor.
boost::asio::awaitable<void> readOnLoop(base::Context ctx, std::shared_ptr<LinkEndpoint> endpoint,
                                        std::shared_ptr<UserspaceDevice> device,
                                        std::shared_ptr<platform::netstack::AsyncStack> dispatcher);

// Whether a wake of the loop reader reads on after its first packet. A queue whose every
// wake brought one packet (a request and its answer at a time) is taken to be drained by
// that packet: the reader waits at once, and the wait, which looks at the descriptor anew,
// ends at once when something is still there. Every kProbeEvery-th such wake reads on, so
// that a queue that starts to fill (a bulk stream) goes back to reading until empty.
class DrainGuess {
 public:
  static constexpr int kSingleWakes = 2;  // wakes of one packet before the guess is made
  static constexpr int kProbeEvery = 8;

  // Asked after a wake's first packet: true when the reader should read on.
  bool ReadOn() {
    if (single_ < kSingleWakes) return true;
    return ++skipped_ % kProbeEvery == 0;
  }
  // A wake ended after `packets` packets; `drained` when its last read found the queue
  // empty.
  void WakeEnded(size_t packets, bool drained) {
    if (packets > 1) {
      single_ = 0;
      skipped_ = 0;
    } else if (packets == 1 && drained && single_ < kSingleWakes) {
      single_++;
    }
  }

 private:
  int single_ = 0;   // wakes in a row that found one packet and then an empty queue
  int skipped_ = 0;  // wakes that stopped after one packet since the guess was made
};

// The loop reader's body: reads `device` on the calling loop, handing each packet to
// `deliver`, until `ctx` ends (success) or a read or wait fails (the error).
boost::asio::awaitable<base::Result<void>> readDevice(base::Context ctx, std::shared_ptr<UserspaceDevice> device,
                                                      std::function<void(const DevicePacket&)> deliver);

platform::netstack::SockAddr ToSockAddr(const net::Destination& d);
net::Destination ToDestination(const platform::netstack::SockAddr& a, net::Network network);

// The DNS hook: the query, its destination (port 53) and a reply function; true when it
// took the datagram. It runs on the stack's delivery and must not block.
using TovDNSHook = std::function<bool(std::span<const uint8_t> query, const net::Destination& dst,
                                      std::function<base::Result<void>(std::span<const uint8_t>)> reply)>;
void TovSetDNSHook(TovDNSHook hook);

class udpConnectionHandler;

// One UDP session: the datagrams of one application source address and port. As a Reader
// each datagram is one buffer whose UDP destination is set when it differs from the
// session's first one.
class udpConn final : public base::Conn,
                      public buf::Reader,
                      public buf::Writer,
                      public std::enable_shared_from_this<udpConn> {
 public:
  static constexpr size_t kQueue = 16;
  struct Datagram {
    std::vector<uint8_t> payload;
    net::Destination dst;
  };

  udpConn(std::shared_ptr<udpConnectionHandler> handler, net::Destination src, net::Destination dst);

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  void Close() override;
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  // Queues without waiting; false when the queue is full or closed.
  bool Enqueue(Datagram d) { return egress.TrySend(std::move(d)); }

  std::shared_ptr<udpConnectionHandler> handler;
  base::Channel<Datagram> egress{kQueue};
  const net::Destination src;
  const net::Destination dst;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

class udpConnectionHandler final : public std::enable_shared_from_this<udpConnectionHandler> {
 public:
  using HandleFunc = std::function<void(std::shared_ptr<udpConn> conn, net::Destination dst)>;
  using WriteFunc = std::function<base::Result<void>(std::span<const uint8_t> payload, const net::Destination& from,
                                                     const net::Destination& to)>;

  udpConnectionHandler(HandleFunc handle, WriteFunc write)
      : handleConnection(std::move(handle)), writePacket(std::move(write)) {}

  // Always true: the datagram is taken (queued, dropped on a full queue, or given to the
  // DNS hook).
  bool HandlePacket(const net::Destination& src, const net::Destination& dst, std::span<const uint8_t> payload);
  void connectionFinished(const net::Destination& src);
  // Ends every session (the stack is closing).
  void CloseAll();
  size_t Sessions();

  const HandleFunc handleConnection;
  const WriteFunc writePacket;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<udpConn>> udpConns_;
};

// Offers a datagram to port 53 to the installed hook.
bool tovHandleDNS(udpConnectionHandler& handler, const net::Destination& src, const net::Destination& dst,
                  std::span<const uint8_t> payload);

// The stack options the inbound runs the stack with over a link of `mtu` bytes.
platform::netstack::StackOptions StackOptionsFor(uint32_t mtu, uint32_t gso_max = 0);

class stackUserspace {
 public:
  stackUserspace(base::Context ctx, std::shared_ptr<UserspaceTun> tun, base::Duration idleTimeout,
                 std::shared_ptr<Handler> handler);
  ~stackUserspace();
  base::Result<void> Start();
  base::Result<void> Close();

  base::Result<void> writeRawUDPPacket(std::span<const uint8_t> payload, const net::Destination& from,
                                       const net::Destination& to);

  const std::shared_ptr<LinkEndpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<platform::netstack::AsyncStack>& stack() const { return stack_; }
  const std::shared_ptr<udpConnectionHandler>& udp() const { return udp_; }
  base::Duration idleTimeout() const { return idleTimeout_; }

 private:
  base::Context ctx_;
  std::shared_ptr<UserspaceTun> tun_;
  base::Duration idleTimeout_;
  std::weak_ptr<Handler> handler_;
  std::shared_ptr<platform::netstack::AsyncStack> stack_;
  std::shared_ptr<LinkEndpoint> endpoint_;
  std::shared_ptr<udpConnectionHandler> udp_;
};

}  // namespace vorn::proxy::tun
