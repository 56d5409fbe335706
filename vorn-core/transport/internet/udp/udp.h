// The UDP transport: the "udp" dialer of outbounds that send datagrams themselves, the
// Dispatcher through which a server-side handler sends one client's datagrams into the core
// over a single link, and the Hub, the listening datagram socket of inbound UDP workers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/link.h"

namespace vorn::udp {

// A datagram payload with where it came from and where it goes.
struct Packet {
  buf::Buffer Payload;
  net::Destination Source;
  // The original destination; invalid unless the socket reports it.
  net::Destination Target;
};

// Registers the "udp" settings creator and dialer; called once at start.
base::Result<void> RegisterAll();

// The "udp" dialer: a datagram socket to the destination, masked when the stream settings
// carry UDP masks.
boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         internet::MemoryStreamConfigPtr settings);

// Receives every answer of a Dispatcher's link, with the link's context; owns the packet.
using ResponseCallback = std::function<void(const base::Context&, Packet)>;

// One client's datagrams, all through one outbound link; the link goes after a minute
// without answers, and the next payload makes a new one.
class Dispatcher final : public std::enable_shared_from_this<Dispatcher> {
 public:
  struct connEntry {
    transport::Link link;
    std::shared_ptr<signal::ActivityTimer> timer;
    base::CancelFunc cancel;
    std::atomic<bool> closed{false};

    // Ends the entry at once.
    void Close();
  };

  // `clock` times the idle time-out.
  static std::shared_ptr<Dispatcher> New(std::shared_ptr<routing::Dispatcher> dispatcher, ResponseCallback callback,
                                         base::Clock& clock = base::SystemClock());
  ~Dispatcher();

  // Sends one payload (its datagram address names its target) through the link, making the
  // link first when there is none. Failures are logged; the payload is then dropped.
  boost::asio::awaitable<void> Dispatch(base::Context ctx, net::Destination destination, buf::Buffer payload);
  // Closes the Dispatcher and ends its link; no new link is made afterwards.
  void RemoveLink();
  // RemoveLink, then waits up to `bound` for the answer loop.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

  static constexpr base::Duration kIdleTimeout = std::chrono::seconds(60);

 private:
  Dispatcher(std::shared_ptr<routing::Dispatcher> dispatcher, ResponseCallback callback, base::Clock& clock);
  boost::asio::awaitable<base::Result<std::shared_ptr<connEntry>>> getInboundRay(base::Context ctx,
                                                                                 net::Destination dest);
  static boost::asio::awaitable<void> handleInput(base::Context ctx, std::shared_ptr<connEntry> entry,
                                                  net::Destination dest, ResponseCallback callback);

  base::AsyncMutex linkMu_;  // held while a link is made
  std::mutex mu_;            // guards conn_ and closed_
  std::shared_ptr<connEntry> conn_;
  bool closed_ = false;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  ResponseCallback callback_;
  base::Clock& clock_;
  base::TaskGroup tasks_;
};

// The listening datagram socket of the inbound UDP workers: received datagrams wait in a
// queue of `capacity` packets; what does not fit is dropped. With the socket settings'
// receive_original_dest_address (and no UDP masks) each packet carries the original
// destination read from the socket (IP_RECVORIGDSTADDR / IPV6_RECVORIGDSTADDR).
class Hub final {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  // The queue length (HubCapacity).
  struct Options {
    size_t capacity;
  };

  static base::Result<std::shared_ptr<Hub>> ListenUDP(base::Context ctx, net::Address address, net::Port port,
                                                      internet::MemoryStreamConfigPtr settings,
                                                      Options options = Options{kDefaultCapacity});
  ~Hub();

  // Closed when the read loop ends (the socket failed or was closed).
  base::Channel<Packet>& Receive() { return *cache_; }
  // Sends the bytes to the destination's IP address and port; the byte count, or the
  // socket's error.
  boost::asio::awaitable<base::Result<size_t>> WriteTo(base::Context ctx, std::span<const uint8_t> payload,
                                                       net::Destination dest);
  base::NetAddr Addr() const { return conn_->LocalAddr(); }
  // Closes the socket; never fails.
  base::Result<void> Close();
  // Closes the socket and waits up to `bound` for the read loop to end.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

 private:
  Hub() = default;
  struct origReader;
  static boost::asio::awaitable<void> start(base::Context ctx, base::PacketConnPtr conn,
                                            std::shared_ptr<base::Channel<Packet>> cache,
                                            std::shared_ptr<base::TaskGroup> group);
  static boost::asio::awaitable<void> startOrig(base::Context ctx, base::PacketConnPtr conn,
                                                std::shared_ptr<base::Channel<Packet>> cache,
                                                std::shared_ptr<origReader> orig,
                                                std::shared_ptr<base::TaskGroup> group);

  base::PacketConnPtr conn_;
  bool plainUDP_ = false;
  std::shared_ptr<base::Channel<Packet>> cache_;
  size_t capacity_ = kDefaultCapacity;
  bool recvOrigDest_ = false;
  std::shared_ptr<origReader> orig_;
  // The read loop, which holds the group: a hub that goes after Close leaves the loop its
  // group until the closed socket ends it. Close(bound) waits for that.
  std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>();
};

}  // namespace vorn::udp
