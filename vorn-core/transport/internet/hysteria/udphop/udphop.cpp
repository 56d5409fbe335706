/*
 * Presents a series of short-lived UDP sockets as one packet connection whose remote port changes
 * at random intervals. The hop loop picks an address, opens a socket for it and installs it as
 * current, keeping the one before it open for late packets. A receive loop per socket feeds one
 * shared queue that ReadFrom drains, while WriteTo uses the current socket and address. The loops
 * share State rather than the connection object, so dropping the last outside reference still runs
 * the destructor, which closes everything.
 */
#include "vorn-core/transport/internet/hysteria/udphop/udphop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/channel.h"
#include "base/rand.h"
#include "base/wait.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::udphop {

namespace {

constexpr size_t kBufferSize = 4096;
// Bounds both the packets waiting for ReadFrom and the spare buffers in the pool.
constexpr size_t kQueueSize = 1024;

// Carries either a packet, whose first N bytes of Buf are valid, or an error in Err with no
// buffer.
struct udpPacket {
  std::vector<uint8_t> Buf;
  size_t N = 0;
  base::NetAddr Addr;
  std::optional<base::Error> Err;
};

base::Error ClosedError() {
  return base::Error::OfKind(base::ErrorKind::kClosed, "read udphop: use of closed network connection");
}

// A null connection or one without a native handle counts as success, so callers need not check
// whether a socket is there.
base::Result<void> SetBuffer(const base::PacketConnPtr& c, int opt, int size) {
  const int fd = c ? c->NativeHandle() : -1;
  if (fd < 0) return base::Ok();
  if (::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "setsockopt"));
  }
  return base::Ok();
}

}  // namespace

std::string UDPHopAddr::String() const {
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (IP.find(':') != std::string::npos) return "[" + IP + "]:" + PortStr;
  return IP + ":" + PortStr;
}

struct UdpHopPacketConn::State {
  base::NetAddr Addr;
  std::vector<base::NetAddr> Addrs;
  ListenUDPFunc ListenUDP;
  AsyncListenUDPFunc ListenAsync;
  base::Clock* clock = nullptr;
  std::function<size_t(size_t)> pick;

  // Guards the fields from prevConn to closed, and Addrs, which Close clears.
  mutable std::shared_mutex connMutex;
  base::PacketConnPtr prevConn;
  base::PacketConnPtr currentConn;
  size_t addrIndex = 0;
  int readBufferSize = 0;
  int writeBufferSize = 0;
  bool closed = false;

  base::Channel<udpPacket> recvQueue{kQueueSize};
  base::Event closeChan;

  std::mutex poolMu;
  std::vector<std::vector<uint8_t>> pool;

  // The receive loops and the hop loop. Each holds the state, so the group goes with the
  // last of them; Close cancels it.
  base::TaskGroup tasks;

  // Pooled buffers keep their full size, since readers record the length in N instead of shrinking
  // them.
  std::vector<uint8_t> Get() {
    std::lock_guard lk(poolMu);
    if (pool.empty()) return std::vector<uint8_t>(kBufferSize);
    auto b = std::move(pool.back());
    pool.pop_back();
    return b;
  }
  void Put(std::vector<uint8_t> b) {
    std::lock_guard lk(poolMu);
    if (pool.size() < kQueueSize) pool.push_back(std::move(b));
  }
};

namespace {

// One loop runs per socket, so two can feed the queue while the previous socket is still open.
boost::asio::awaitable<void> ReceiveLoop(base::Context ctx, std::shared_ptr<UdpHopPacketConn::State> s,
                                         base::PacketConnPtr conn) {
  for (;;) {
    udpPacket p;
    p.Buf = s->Get();
    auto r = co_await conn->ReadFrom(ctx, std::span<uint8_t>(p.Buf));
    if (r) {
      p.N = r->n;
      p.Addr = r->from;
      if (!s->recvQueue.TrySend(std::move(p))) {
        // Full: the packet is dropped (the buffer went with it).
      }
      continue;
    }
    s->Put(std::move(p.Buf));
    // Errors other than timeouts end this loop without reaching the reader, as when a later hop
    // closes the socket.
    if (!base::IsTimeout(r.error()) || ctx.Err()) co_return;
    udpPacket e;
    e.Err = r.error();
    // Unlike packets, a timeout waits for room in the queue, so a full queue does not swallow it.
    auto sent = co_await s->recvQueue.Send(ctx, std::move(e));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> HopLoop(base::Context ctx, std::weak_ptr<UdpHopPacketConn> weak,
                                     std::shared_ptr<UdpHopPacketConn::State> s, int64_t min, int64_t max) {
  for (;;) {
    // Drawn anew each round, so the intervals vary when the bounds differ.
    const int64_t secs = crypto::RandBetween(min, max);
    base::Timer timer(*s->clock, base::Duration(std::chrono::seconds(secs)));
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(timer, s->closeChan, done);
    // The event is checked again because the timer may win although Close has already run.
    if (i != 0 || s->closeChan.IsSet()) co_return;
    // Held for the hop, which may wait for its opener.
    auto c = weak.lock();
    // If this turns out to be the last reference, releasing it at the end of the round runs Close,
    // and the next wait then ends the loop.
    if (!c) co_return;
    co_await c->HopAsync();
  }
}

}  // namespace

base::Result<std::shared_ptr<UdpHopPacketConn>> UdpHopPacketConn::New(UDPHopAddr addr, size_t startIndex,
                                                                      int64_t intervalMin, int64_t intervalMax,
                                                                      ListenUDPFunc listenUDPFunc,
                                                                      base::PacketConnPtr first, HopOptions opts) {
  // One zero resets both bounds: 0 and 60 become 30 and 30, not 30 and 60.
  if (intervalMin == 0 || intervalMax == 0) {
    intervalMin = 30;
    intervalMax = 30;
  }
  if (intervalMin < 5 || intervalMax < 5) {
    return base::Fail(errors::New("hop interval must be at least 5 seconds"));
  }
  // Either opener is enough; HopAsync prefers the asynchronous one.
  if (!listenUDPFunc && !opts.listenAsync) return base::Fail(errors::New("nil listenUDPFunc"));
  if (addr.Ports.empty() || startIndex >= addr.Ports.size() || !first) {
    return base::Fail(errors::New("invalid hop address"));
  }
  std::shared_ptr<UdpHopPacketConn> c(new UdpHopPacketConn());
  auto s = std::make_shared<State>();
  s->Addr = addr.ToNetAddr();
  for (uint32_t port : addr.Ports) s->Addrs.push_back({"udp", addr.IP, static_cast<uint16_t>(port)});
  s->ListenUDP = std::move(listenUDPFunc);
  s->ListenAsync = std::move(opts.listenAsync);
  s->clock = opts.clock ? opts.clock : &base::SystemClock();
  s->pick = opts.pick ? std::move(opts.pick) : [](size_t n) { return static_cast<size_t>(base::FastIntn(n)); };
  s->currentConn = first;
  s->addrIndex = startIndex;
  // Must be set before StartReceive, which reaches the task group through s_.
  c->s_ = s;
  c->min_ = intervalMin;
  c->max_ = intervalMax;
  c->StartReceive(first);
  // The connection is passed as a weak pointer; a strong one would keep it alive for as long as
  // the loop runs.
  s->tasks.Spawn(HopLoop(s->tasks.ctx(), c, s, intervalMin, intervalMax));
  return c;
}

UdpHopPacketConn::~UdpHopPacketConn() { Close(); }

void UdpHopPacketConn::StartReceive(base::PacketConnPtr conn) {
  s_->tasks.Spawn(ReceiveLoop(s_->tasks.ctx(), s_, std::move(conn)));
}

std::optional<base::NetAddr> UdpHopPacketConn::Next() {
  std::unique_lock lk(s_->connMutex);
  if (s_->closed) return std::nullopt;
  // The clamp keeps a custom pick in range: with 3 addresses, a result of 3 becomes 2. The same
  // address may be drawn twice running.
  s_->addrIndex = std::min(s_->pick(s_->Addrs.size()), s_->Addrs.size() - 1);
  // The index has already moved, so until Install runs, writes go to the new address through the
  // old socket.
  return s_->Addrs[s_->addrIndex];
}

void UdpHopPacketConn::Install(base::PacketConnPtr fresh) {
  base::PacketConnPtr old;
  {
    std::unique_lock lk(s_->connMutex);
    // Close may have run while the opener was working; the fresh socket is then closed here, as
    // nobody else would own it.
    if (s_->closed) {
      lk.unlock();
      fresh->Close();
      return;
    }
    // With A previous and B current, installing C makes B previous and leaves A to be closed
    // below.
    old = std::move(s_->prevConn);
    s_->prevConn = std::move(s_->currentConn);
    s_->currentConn = fresh;
    // Sizes set earlier are applied to each new socket, since they belong to the socket and not to
    // this connection.
    if (s_->readBufferSize > 0) (void)SetBuffer(fresh, SO_RCVBUF, s_->readBufferSize);
    if (s_->writeBufferSize > 0) (void)SetBuffer(fresh, SO_SNDBUF, s_->writeBufferSize);
    // Started under the lock: Close (which comes before this object goes) waits for it.
    StartReceive(fresh);
  }
  // Closed outside the lock; its pending read then fails and its receive loop ends.
  if (old) old->Close();
}

void UdpHopPacketConn::Hop() {
  auto next = Next();
  if (!next || !s_->ListenUDP) return;
  // The opener runs without the lock: it may wait on its owner's lock, whose holder may be
  // writing through this socket.
  auto opened = s_->ListenUDP(*next);
  if (!opened) return;
  Install(std::move(*opened));
}

boost::asio::awaitable<void> UdpHopPacketConn::HopAsync() {
  if (!s_->ListenAsync) {
    Hop();
    co_return;
  }
  // Keeps the state, and with it the opener, alive across the suspension.
  auto s = s_;
  auto next = Next();
  if (!next) co_return;
  const base::NetAddr to = *next;
  auto opened = co_await s->ListenAsync(to);
  if (!opened) co_return;
  Install(std::move(*opened));
}

boost::asio::awaitable<base::Result<base::PacketConn::Received>> UdpHopPacketConn::ReadFrom(const base::Context& ctx,
                                                                                            std::span<uint8_t> buf) {
  auto s = s_;
  if (s->closeChan.IsSet()) co_return base::Fail(ClosedError());
  auto got = co_await s->recvQueue.Receive(ctx);
  if (!got) {
    if (ctx.Err()) co_return base::Fail(got.error());
    co_return base::Fail(ClosedError());
  }
  // Close may have come during the wait; packets still queued are then discarded.
  if (s->closeChan.IsSet()) co_return base::Fail(ClosedError());
  if (got->Err) co_return base::Fail(*got->Err);
  // As with a plain UDP read, bytes beyond the caller's buffer are cut off.
  const size_t n = std::min(got->N, buf.size());
  std::memcpy(buf.data(), got->Buf.data(), n);
  s->Put(std::move(got->Buf));
  // Reports the fixed hop address and not the packet's real source, so the caller sees one steady
  // peer whatever the port.
  co_return Received{n, s->Addr};
}

boost::asio::awaitable<base::Result<void>> UdpHopPacketConn::WriteTo(const base::Context& ctx,
                                                                     std::span<const uint8_t> data,
                                                                     const base::NetAddr& ignored) {
  (void)ignored;
  base::PacketConnPtr conn;
  base::NetAddr to;
  {
    std::shared_lock lk(s_->connMutex);
    if (s_->closed) {
      co_return base::Fail(
          base::Error::OfKind(base::ErrorKind::kClosed, "write udphop: use of closed network connection"));
    }
    // Socket and address are copied under the lock and used after it is released; the shared
    // pointer keeps the socket object valid if a hop replaces it during the send.
    conn = s_->currentConn;
    to = s_->Addrs[s_->addrIndex];
  }
  auto r = co_await conn->WriteTo(ctx, data, to);
  co_return r;
}

// Marks the state closed under the lock first, so no later Next or Install can add a socket, and a
// second call returns at once. Sockets are closed outside the lock, then waiting readers and the
// hop loop are woken, and the tasks are cancelled last.
void UdpHopPacketConn::Close() {
  base::PacketConnPtr prev, cur;
  {
    std::unique_lock lk(s_->connMutex);
    if (s_->closed) return;
    s_->closed = true;
    prev = std::move(s_->prevConn);
    cur = std::move(s_->currentConn);
    s_->Addrs.clear();
    s_->addrIndex = 0;
  }
  if (prev) prev->Close();
  if (cur) cur->Close();
  s_->closeChan.Set();
  s_->recvQueue.Close();
  s_->tasks.Cancel();
}

base::NetAddr UdpHopPacketConn::LocalAddr() const {
  std::shared_lock lk(s_->connMutex);
  // After Close there is no current socket, and the address is empty.
  if (!s_->currentConn) return {};
  return s_->currentConn->LocalAddr();
}

void UdpHopPacketConn::SetReadDeadline(std::optional<base::MonoTime> t) {
  // Both sockets get the deadline because both still deliver into the queue.
  std::shared_lock lk(s_->connMutex);
  if (s_->prevConn) s_->prevConn->SetReadDeadline(t);
  if (s_->currentConn) s_->currentConn->SetReadDeadline(t);
}

void UdpHopPacketConn::SetWriteDeadline(std::optional<base::MonoTime> t) {
  std::shared_lock lk(s_->connMutex);
  if (s_->prevConn) s_->prevConn->SetWriteDeadline(t);
  if (s_->currentConn) s_->currentConn->SetWriteDeadline(t);
}

// The handle belongs to the current socket only, so it changes with each hop; it is -1 after
// Close.
int UdpHopPacketConn::NativeHandle() {
  std::shared_lock lk(s_->connMutex);
  return s_->currentConn ? s_->currentConn->NativeHandle() : -1;
}

base::Result<void> UdpHopPacketConn::SetReadBuffer(int size) {
  std::unique_lock lk(s_->connMutex);
  // Remembered for sockets installed later. Only the current socket's result is returned; the
  // previous one is adjusted as far as possible.
  s_->readBufferSize = size;
  (void)SetBuffer(s_->prevConn, SO_RCVBUF, size);
  return SetBuffer(s_->currentConn, SO_RCVBUF, size);
}

base::Result<void> UdpHopPacketConn::SetWriteBuffer(int size) {
  std::unique_lock lk(s_->connMutex);
  s_->writeBufferSize = size;
  (void)SetBuffer(s_->prevConn, SO_SNDBUF, size);
  return SetBuffer(s_->currentConn, SO_SNDBUF, size);
}

}  // namespace vorn::udphop
