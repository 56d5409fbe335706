// The stack for the rest of the program: a thread-safe owner of the sans-I/O stack, TCP
// connection requests handed to a handler on tasks of their own, endpoints as stream
// connections (base::Conn) with back-pressure, and the UDP default handler.
//
// The connections are split over shards, each a sans-I/O stack of its own with its own
// lock, chosen by a hash of the flow: a packet from the link goes to its flow's shard, and a
// connection's reads and writes take only its shard's lock, so that connections on
// different shards never wait for each other. With more than one shard, shard i belongs to
// the runtime's loop i: its timers run there and its connection handlers start there.
// Callbacks that run inside a shard's processing (the UDP handler) hold its lock and may call
// WriteRawUdp, but must not wait. Timers of the stack run on the event loop, not on the
// clock's thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/conn_state.h"
#include "base/context.h"
#include "base/task.h"
#include "base/wait.h"
#include "platform/netstack/stack.h"
#include "platform/netstack/tcp_endpoint.h"

namespace platform::netstack {

class AsyncStack;
class TcpConn;

// A connection request: the application's SYN to `flow().local`, waiting for an answer.
// Complete it with or without a reset; a request dropped without that completes without
// one. It counts against the stack's limit until completed.
class TcpForwardRequest {
 public:
  TcpForwardRequest(std::shared_ptr<AsyncStack> stack, size_t shard, uint64_t id, FlowId flow);
  TcpForwardRequest(TcpForwardRequest&& o) noexcept;
  TcpForwardRequest& operator=(TcpForwardRequest&& o) noexcept;
  TcpForwardRequest(const TcpForwardRequest&) = delete;
  TcpForwardRequest& operator=(const TcpForwardRequest&) = delete;
  ~TcpForwardRequest();

  const FlowId& flow() const { return flow_; }
  // Creates the endpoint and waits for the end of the three-way handshake. Fails with the
  // stack's error when the endpoint cannot be made or the handshake fails.
  boost::asio::awaitable<base::Result<std::shared_ptr<TcpConn>>> CreateEndpoint(const base::Context& ctx);
  // Ends the request; `reset` refuses it (when no endpoint was made) with a RST.
  void Complete(bool reset);

 private:
  std::shared_ptr<AsyncStack> stack_;
  size_t shard_ = 0;
  uint64_t id_ = 0;
  FlowId flow_;
  bool done_ = true;
};

class AsyncStack : public std::enable_shared_from_this<AsyncStack> {
 public:
  // Runs once per request on a task of its own. Make it a plain function (or a lambda
  // without captures) that returns a coroutine taking its state as parameters.
  using TcpHandler = std::function<boost::asio::awaitable<void>(TcpForwardRequest)>;
  using UdpHandler = Stack::UdpHandler;

  // `link` must outlive the stack (or its Close). With `shards` above 1 the connections are
  // split over that many shards (one per runtime loop is what spreads them over the cores),
  // each with an equal part of the options' memory limit; the link is then written from
  // several threads at once.
  static std::shared_ptr<AsyncStack> Create(LinkWriter* link, StackOptions opts = {},
                                            base::Clock& clock = base::SystemClock(), size_t shards = 1);
  // One shard per link, each writing only to its own (the queues of a multi-queue device:
  // the kernel sends a flow's packets back on the queue it last came from, so that a
  // flow's packets stay with its shard's queue).
  static std::shared_ptr<AsyncStack> Create(std::span<LinkWriter* const> links, StackOptions opts = {},
                                            base::Clock& clock = base::SystemClock());
  ~AsyncStack();
  AsyncStack(const AsyncStack&) = delete;
  AsyncStack& operator=(const AsyncStack&) = delete;

  // Without a handler every SYN is refused with a RST.
  void SetTcpHandler(TcpHandler h);
  void SetUdpHandler(UdpHandler h);

  // Packets from the link; any thread. `csums` (empty, or one per packet) says which
  // checksums the link vouches for (Stack::Deliver).
  void Deliver(std::span<const uint8_t> packet, RxChecksum csum = {});
  void DeliverBatch(std::span<const std::span<const uint8_t>> packets, std::span<const RxChecksum> csums = {});

  base::Result<void> WriteRawUdp(std::span<const uint8_t> payload, const SockAddr& from, const SockAddr& to);

  // Aborts every endpoint and stops the stack; requests still waiting fail. Idempotent.
  void Close();
  // Close, then waits up to `bound` (on `clock`) until every handler task has ended.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound, base::Clock& clock = base::SystemClock());

  // Summed over the shards.
  StackStats Stats();
  size_t Connections();
  size_t Inflight();
  size_t MemoryInUse();
  size_t Shards() const { return shards_.size(); }
  // The shard a packet from the link goes to (0 for fragments and what is not TCP or UDP).
  size_t ShardOf(std::span<const uint8_t> packet) const;
  // The shard of a connection; flow.local is the address the application dialled.
  size_t ShardOf(const FlowId& flow) const;
  // Handler tasks still running.
  size_t RunningHandlers() const { return handlers_.Running(); }
  // Runs `fn` on the stack of shard `shard` under its lock (inspection in tests and tools).
  template <class F>
  auto WithStack(F&& fn, size_t shard = 0) {
    Shard& s = *shards_.at(shard);
    std::lock_guard lk(s.mu);
    return fn(*s.stack);
  }

 private:
  friend class TcpForwardRequest;
  friend class TcpConn;
  class SerialClock;
  struct Shard {
    std::recursive_mutex mu;
    std::unique_ptr<SerialClock> clock;
    std::unique_ptr<Stack> stack;
    // The loop of the shard's timers and handlers; empty with one shard (the caller's loop
    // for handlers, any loop for timers).
    boost::asio::any_io_executor ex;
  };

  AsyncStack(std::span<LinkWriter* const> links, StackOptions opts, base::Clock& clock);
  void OnRequest(size_t shard, const TcpRequest& r);
  static boost::asio::awaitable<void> RunHandler(std::shared_ptr<AsyncStack> self, TcpForwardRequest req);
  // Delivers `packets`, all of shard `shard`, under its lock.
  void DeliverTo(size_t shard, std::span<const std::span<const uint8_t>> packets,
                 std::span<const RxChecksum> csums = {});
  // Datagrams put together from fragments by shard 0 that belong to another shard: kept
  // while shard 0 is locked, delivered once it is not.
  bool Redirect(std::span<const uint8_t> whole);
  void DeliverRedirected();

  std::vector<std::unique_ptr<Shard>> shards_;
  std::mutex handler_mu_;
  TcpHandler tcp_handler_;
  std::mutex redirect_mu_;
  std::vector<std::vector<uint8_t>> redirected_;
  std::atomic<bool> have_redirected_{false};
  // One task per connection request: thousands of short ones a second. Each holds the
  // stack, so the group goes with the last of them at the latest.
  base::TaskGroup handlers_;
};

// An endpoint as a stream connection. LocalAddr is the address the application dialled,
// RemoteAddr the application's own.
class TcpConn : public base::Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(std::shared_ptr<AsyncStack> stack, size_t shard, std::shared_ptr<TcpEndpoint> ep);
  ~TcpConn() override;

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  // Writes `parts` in order as one stream of bytes: what fits is queued before anything is
  // sent, so that many small parts leave in few (offloaded) packets.
  boost::asio::awaitable<base::Result<void>> WriteV(const base::Context& ctx,
                                                    std::span<const std::span<const uint8_t>> parts);
  // Returns once a Read would not wait (data, end of stream, an error, Close or the read
  // deadline), so that an idle reader holds no buffer; fails only when `ctx` ends.
  boost::asio::awaitable<base::Result<void>> WaitReadable(const base::Context& ctx);
  // The bytes a Read would return now, without waiting; 0 when it would wait, or when it
  // would fail (the next Read tells why).
  size_t TryRead(std::span<uint8_t> buf);
  // The bytes received and not read yet.
  size_t ReadableBytes();
  // Graceful: FIN after the queued data (RST when unread data is left).
  void Close() override;
  base::Result<void> CloseWrite() override;
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  void SetReadDeadline(std::optional<base::MonoTime> t) override;
  void SetWriteDeadline(std::optional<base::MonoTime> t) override;

  // Sends a RST and ends the connection.
  void Abort();
  void SetKeepAlive(bool on);
  const FlowId& flow() const { return flow_; }
  // The stack's shard that holds the connection.
  size_t shard() const { return shard_index_; }
  // The loop of that shard (where its packets are processed when each shard has a loop of
  // its own); empty when the stack has one shard.
  boost::asio::any_io_executor Loop() const { return shard_.ex; }
  TcpEndpoint::Info Info();

 private:
  friend class TcpForwardRequest;
  enum class Want { kRead, kWrite, kEstablished };
  class ReadyOp;

  // Under the stack's lock.
  bool ReadyLocked(Want w) const;
  void OnEvent(uint32_t events);
  void WakeLocked(base::WaiterList& list);
  base::Error OpError(std::string_view op, const base::Error& cause) const;

  std::shared_ptr<AsyncStack> stack_;
  const size_t shard_index_;
  // The connection's shard: its lock guards the endpoint and the waiter lists below.
  AsyncStack::Shard& shard_;
  std::shared_ptr<TcpEndpoint> ep_;
  FlowId flow_;
  std::string what_;
  base::AsyncMutex write_mu_;
  // Deadlines, the closed flag and the waits they end.
  base::ConnState state_;
  // Guarded by the shard's lock.
  base::WaiterList readers_;
  base::WaiterList writers_;
  std::shared_ptr<TcpConn*> alive_;
};

}  // namespace platform::netstack
