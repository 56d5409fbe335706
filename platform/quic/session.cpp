#include "platform/quic/session.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/gather.h"
#include "base/task.h"
#include "base/text.h"
#include "base/wait.h"
#include "platform/quic/udp_io.h"

namespace platform::quic {

namespace {

Instant ToInstant(base::MonoTime t) { return t.time_since_epoch().count(); }
base::MonoTime ToMono(Instant t) { return base::MonoTime(base::Duration(t)); }

// A signal every waiter sees: a wait started at sequence `seen` is ready once the sequence
// moved past it, so a change between the check and the wait is never lost.
class Broadcast {
 public:
  uint64_t Seq() const {
    std::lock_guard lk(mu_);
    return seq_;
  }
  void NotifyAll() {
    std::vector<base::WaiterList::Entry> woken;
    {
      std::lock_guard lk(mu_);
      ++seq_;
      woken = waiters_.ClaimAll();
    }
    for (auto& e : woken) e.waker->Fire();
  }

  class Wait : public base::Waitable {
   public:
    Wait(Broadcast& b, uint64_t seen) : b_(b), seen_(seen) {}
    void Arm(const std::shared_ptr<base::Waker>& w, int index) override {
      std::unique_lock lk(b_.mu_);
      if (b_.seq_ != seen_) {
        lk.unlock();
        if (w->Claim(index)) w->Fire();
        return;
      }
      b_.waiters_.Add(w, index);
    }
    void Disarm(const base::Waker* w) override {
      std::lock_guard lk(b_.mu_);
      b_.waiters_.Remove(w);
    }

   private:
    Broadcast& b_;
    uint64_t seen_;
  };

 private:
  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  base::WaiterList waiters_;
};

// Most datagrams, and about the most bytes, one pass of the send loop takes from one
// connection; each datagram gets room for the largest UDP payload.
constexpr size_t kSendBurst = 64;
constexpr size_t kSendBurstBytes = 96000;
constexpr size_t kMaxDatagram = 65536;
// ACKs sent from within one received batch at most, and the room of each.
constexpr size_t kMaxBatchAcks = 64;
constexpr size_t kAckSlot = 1500;
constexpr size_t kSendBuffer = 4 << 20;
constexpr size_t kMaxSocketBuffer = 32 << 20;

size_t WindowOf(const ConnectionOptions& o) {
  const uint64_t w = std::max<uint64_t>(o.conn_receive_window, o.params.initial_max_data);
  return static_cast<size_t>(std::min<uint64_t>(w, kMaxSocketBuffer));
}

}  // namespace

// The signal of one stream: fired when the engine reports something about the stream.
struct StreamSignal {
  Broadcast b;
  bool queued = false;  // under the driver's mutex: in Driver::wake_
};

// What a driver keeps per connection.
struct ConnState {
  std::deque<uint64_t> accept_bidi, accept_uni;
  bool handed_out = false;  // a listener gave it to Accept
  bool ended = false;       // closed or draining, and said so
  std::weak_ptr<Session> session;
  std::map<uint64_t, std::weak_ptr<StreamSignal>> streams;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(base::PacketConnPtr pc, base::Clock* clock)
      : clock_(clock ? clock : &base::SystemClock()), io_(std::make_shared<UdpIo>(std::move(pc))) {}

  std::mutex mu;
  base::Clock& clock() { return *clock_; }
  Instant Now() const { return ToInstant(clock_->Now()); }
  // What wakes whom. A stream waits on its own signal and on `changed`; the engine's news
  // about a stream fires only that stream's signal, news about the connection (a new
  // stream, the handshake, a datagram, the end) fires `changed`; `progress` fires once
  // per batch of received datagrams, for waits on state no event reports (stream credit,
  // a stream's retirement).
  Broadcast changed;
  Broadcast progress;
  Broadcast kick;  // something to send or a timer to re-arm

  // Client.
  std::unique_ptr<Connection> client;
  base::NetAddr remote;
  PathId client_path = 1;
  // Server.
  std::unique_ptr<ServerEndpoint> endpoint;
  std::deque<Connection*> ready;  // handshake done, not yet accepted
  bool closed = false;            // the listener or the client session was closed

  std::map<Connection*, ConnState> state;

  base::PacketConnPtr pc() {
    std::lock_guard lk(pc_mu_);
    return io_->pc();
  }
  std::shared_ptr<UdpIo> io() {
    std::lock_guard lk(pc_mu_);
    return io_;
  }
  base::PacketConnPtr SwapPc(base::PacketConnPtr next) {
    auto io = std::make_shared<UdpIo>(std::move(next));
    SizeBuffers(*io);
    std::lock_guard lk(pc_mu_);
    std::swap(io_, io);
    return io->pc();
  }
  // Sizes the socket's buffers to the receive window of the engine (or engines).
  void SizeBuffers(UdpIo& io);
  size_t ReceiveBufferGranted() const { return rcvbuf_granted_; }
  // The receive window of the engines, set before Start.
  size_t window_bytes = 0;

  // Under mu: a stream's signal, registered by the Stream while the lock is held.
  void AddStream(Connection* c, uint64_t id, const std::shared_ptr<StreamSignal>& s) { state[c].streams[id] = s; }
  void RemoveStream(Connection* c, uint64_t id, const StreamSignal* s) {
    auto it = state.find(c);
    if (it == state.end()) return;
    auto jt = it->second.streams.find(id);
    if (jt != it->second.streams.end() && jt->second.lock().get() == s) it->second.streams.erase(jt);
  }
  // Fires the signals that DrainEvents collected; called without mu.
  void Wake();

  void Start(const base::Context& parent);
  void Shutdown();
  // Shutdown, then waits up to `bound` for the send loop to flush the closes and end, and
  // for both tasks.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

  // Under mu: collects every connection's events after the engine ran.
  void DrainEvents(Connection* c);
  std::vector<Connection*> Conns() {
    std::vector<Connection*> v;
    if (client) v.push_back(client.get());
    if (endpoint) {
      for (auto& c : endpoint->connections()) v.push_back(c.get());
    }
    return v;
  }
  // Waits for `changed` past `seen`, the context's end, or the deadline; the deadline
  // passing gives kTimeout.
  boost::asio::awaitable<base::Result<void>> WaitChange(const base::Context& ctx, uint64_t seen,
                                                        std::optional<base::MonoTime> deadline);
  // The same for a stream: its own signal past `seen_stream` or `changed` past `seen`.
  boost::asio::awaitable<base::Result<void>> WaitStream(const base::Context& ctx, StreamSignal& sig,
                                                        uint64_t seen_stream, uint64_t seen,
                                                        std::optional<base::MonoTime> deadline);
  // `progress` past `seen_progress` or `changed` past `seen`.
  boost::asio::awaitable<base::Result<void>> WaitProgress(const base::Context& ctx, uint64_t seen_progress,
                                                          uint64_t seen);

 private:
  static boost::asio::awaitable<void> ReadLoop(base::Context ctx, std::shared_ptr<Driver> self);
  static boost::asio::awaitable<void> SendLoop(base::Context ctx, std::shared_ptr<Driver> self);
  PathId PathOf(const base::NetAddr& a);

  // A server's path of a peer address: the address and the key the endpoint binds its
  // Retry tokens to. Entries stay put, so pointers to them hold.
  struct PathEntry {
    PathId id;
    PeerAddr addr;
    std::string key;
  };
  const PathEntry& PathOf(const PeerAddr& a);
  // The client's peer in the form of the current socket.
  const PeerAddr* RemotePeer(const UdpIo& io);

  base::Clock* clock_;
  std::mutex pc_mu_;
  std::shared_ptr<UdpIo> io_;
  size_t rcvbuf_granted_ = 0;
  std::map<std::string, PathId> path_by_addr_;
  std::map<PathId, PathEntry> paths_;
  PathId next_path_ = 1;
  const PathEntry* last_path_ = nullptr;
  PeerAddr remote_peer_;
  const UdpIo* remote_peer_io_ = nullptr;
  base::NetAddr remote_peer_for_;
  std::unique_ptr<base::TaskGroup> tasks_;
  base::Event send_ended_;
  // Under mu: what the next Wake fires.
  std::vector<std::shared_ptr<StreamSignal>> wake_;
  bool wake_all_ = false;

 public:
  base::NetAddr AddrOfPath(PathId p) {
    auto it = paths_.find(p);
    return it == paths_.end() ? base::NetAddr{} : it->second.addr.net;
  }
  const PeerAddr* PeerOfPath(PathId p) {
    auto it = paths_.find(p);
    return it == paths_.end() ? nullptr : &it->second.addr;
  }
};

void Driver::Start(const base::Context& parent) {
  tasks_ = std::make_unique<base::TaskGroup>(parent);
  base::Context ctx = tasks_->ctx();
  tasks_->Spawn(ReadLoop(ctx, shared_from_this()));
  tasks_->Spawn(SendLoop(ctx, shared_from_this()));
}

boost::asio::awaitable<base::Result<void>> Driver::Close(base::Duration bound) {
  Shutdown();
  if (!tasks_) co_return base::Ok();
  const base::MonoTime until = clock_->Now() + bound;
  // The closing period (three probe times) can outlast the bound on a slow path or a busy
  // machine: the send loop is then cancelled, and a share of the bound is kept for that, so
  // that a loop that ends on cancellation is not reported as still running.
  const base::Duration grace = std::min<base::Duration>(bound / 4, std::chrono::milliseconds(250));
  {
    base::Timer t(*clock_, until - grace);
    (void)co_await base::FirstOf(send_ended_, t);
  }
  // The read loop ends with the socket; a send loop that did not finish is cancelled.
  base::Duration left = until - clock_->Now();
  if (left < base::Duration(0)) left = base::Duration(0);
  auto r = co_await tasks_->Close(left, *clock_);
  co_return r;
}

void Driver::Shutdown() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  changed.NotifyAll();
  progress.NotifyAll();
  kick.NotifyAll();
  // The send loop flushes CONNECTION_CLOSE frames and ends once every engine is closed or
  // draining; the read loop ends with the socket.
}

const Driver::PathEntry& Driver::PathOf(const PeerAddr& a) {
  // Datagrams come in runs from one peer: the last one's path first.
  if (last_path_ && last_path_->addr.len == a.len &&
      (a.len > 0 ? std::memcmp(&last_path_->addr.sa, &a.sa, a.len) == 0 : last_path_->addr.net == a.net)) {
    return *last_path_;
  }
  std::string key = a.Key();
  auto it = path_by_addr_.find(key);
  PathId p;
  if (it != path_by_addr_.end()) {
    p = it->second;
  } else {
    p = next_path_++;
    path_by_addr_[key] = p;
    paths_[p] = PathEntry{p, a, std::move(key)};
  }
  last_path_ = &paths_[p];
  return *last_path_;
}

const PeerAddr* Driver::RemotePeer(const UdpIo& io) {
  if (remote_peer_io_ != &io || !(remote_peer_for_ == remote)) {
    remote_peer_ = PeerAddr::FromNet(remote, io.V6Socket());
    remote_peer_io_ = &io;
    remote_peer_for_ = remote;
  }
  return &remote_peer_;
}

void Driver::SizeBuffers(UdpIo& io) {
  // A full receive window fits in the socket's buffer (as far as the kernel allows), so a
  // burst the peer may send is not dropped before the engine reads it.
  rcvbuf_granted_ = io.SizeBuffers(window_bytes, kSendBuffer);
}

void Driver::DrainEvents(Connection* c) {
  ConnState& st = state[c];
  while (auto e = c->NextEvent()) {
    switch (e->kind) {
      case EventKind::kStreamReadable:
      case EventKind::kStreamWritable:
      case EventKind::kStreamReset:
      case EventKind::kStopSending: {
        auto it = st.streams.find(e->stream_id);
        if (it == st.streams.end()) break;
        auto sig = it->second.lock();
        if (sig && !sig->queued) {
          sig->queued = true;
          wake_.push_back(std::move(sig));
        }
        break;
      }
      case EventKind::kStreamOpened:
        ((e->stream_id & 2) == 0 ? st.accept_bidi : st.accept_uni).push_back(e->stream_id);
        wake_all_ = true;
        break;
      case EventKind::kHandshakeDone:
        if (endpoint && !st.handed_out) {
          st.handed_out = true;
          ready.push_back(c);
        }
        wake_all_ = true;
        break;
      default:
        wake_all_ = true;
        break;
    }
  }
  if (!st.ended && (c->IsClosed() || c->IsDraining())) {
    st.ended = true;
    wake_all_ = true;
  }
}

void Driver::Wake() {
  std::vector<std::shared_ptr<StreamSignal>> w;
  bool all = false;
  {
    std::lock_guard lk(mu);
    w.swap(wake_);
    all = wake_all_;
    wake_all_ = false;
    for (auto& s : w) s->queued = false;
  }
  for (auto& s : w) s->b.NotifyAll();
  if (all) changed.NotifyAll();
}

boost::asio::awaitable<base::Result<void>> Driver::WaitChange(const base::Context& ctx, uint64_t seen,
                                                              std::optional<base::MonoTime> deadline) {
  Broadcast::Wait w(changed, seen);
  base::ContextDone done(ctx);
  std::optional<base::Timer> timer;
  std::vector<base::Waitable*> list = {&w, &done};
  if (deadline) {
    timer.emplace(*clock_, *deadline);
    list.push_back(&*timer);
  }
  const int i = co_await base::WaitAny(list);
  if (i == 1) co_return base::Fail(*ctx.Err());
  if (i == 2) co_return base::Fail(base::Timeout());
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Driver::WaitStream(const base::Context& ctx, StreamSignal& sig,
                                                              uint64_t seen_stream, uint64_t seen,
                                                              std::optional<base::MonoTime> deadline) {
  Broadcast::Wait own(sig.b, seen_stream);
  Broadcast::Wait all(changed, seen);
  base::ContextDone done(ctx);
  std::optional<base::Timer> timer;
  std::vector<base::Waitable*> list = {&own, &all, &done};
  if (deadline) {
    timer.emplace(*clock_, *deadline);
    list.push_back(&*timer);
  }
  const int i = co_await base::WaitAny(list);
  if (i == 2) co_return base::Fail(*ctx.Err());
  if (i == 3) co_return base::Fail(base::Timeout());
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Driver::WaitProgress(const base::Context& ctx, uint64_t seen_progress,
                                                                uint64_t seen) {
  Broadcast::Wait p(progress, seen_progress);
  Broadcast::Wait all(changed, seen);
  base::ContextDone done(ctx);
  std::vector<base::Waitable*> list = {&p, &all, &done};
  const int i = co_await base::WaitAny(list);
  if (i == 2) co_return base::Fail(*ctx.Err());
  co_return base::Ok();
}

boost::asio::awaitable<void> Driver::ReadLoop(base::Context ctx, std::shared_ptr<Driver> self) {
  struct Reply {
    Bytes data;
    const PeerAddr* to;
  };
  std::vector<Reply> replies;
  std::vector<UdpIo::Out> out;
  std::vector<Connection*> touched;
  Bytes reply;
  // ACKs owed while a batch is read go out with the batch's replies (a batch may hold
  // hundreds of datagrams: acknowledging it only once would make a lost ACK cost the
  // sender a probe timeout).
  std::vector<uint8_t> ack_arena(kMaxBatchAcks * kAckSlot);
  std::vector<UdpIo::Out> acks;
  while (!ctx.Done()) {
    std::shared_ptr<UdpIo> io = self->io();
    auto r = co_await io->Read(ctx);
    if (!r) {
      if (ctx.Done()) break;
      if (self->io() != io) continue;  // replaced
      {
        std::lock_guard lk(self->mu);
        if (self->closed) break;
      }
      // A failed socket: a transient error (ICMP unreachable) is not fatal.
      if (base::IsTimeout(r.error())) continue;
      if (r.error().Is(base::ErrorKind::kClosed) || r.error().Is(base::ErrorKind::kEndOfStream)) break;
      continue;
    }
    replies.clear();
    touched.clear();
    acks.clear();
    {
      std::lock_guard lk(self->mu);
      const Instant now = self->Now();
      auto ack_now = [&](Connection* c, const PeerAddr* to) {
        if (c == nullptr || to == nullptr || acks.size() >= kMaxBatchAcks || !c->AckOwed()) return;
        PathId p = 0;
        const std::span<uint8_t> slot(ack_arena.data() + acks.size() * kAckSlot, kAckSlot);
        const size_t n = c->SendAck(now, slot, p);
        if (n != 0) acks.push_back({slot.first(n), to});
      };
      for (const UdpIo::Received& d : *r) {
        if (self->client) {
          self->client->Receive(now, d.data, self->client_path, d.ecn);
          if (touched.empty()) touched.push_back(self->client.get());
          ack_now(self->client.get(), self->RemotePeer(*io));
        } else if (self->endpoint) {
          const PathEntry& path = self->PathOf(*d.from);
          const PathId id = path.id;
          ByteView key(reinterpret_cast<const uint8_t*>(path.key.data()), path.key.size());
          reply.clear();
          const std::string& host = path.addr.net.host;
          Connection* c = self->endpoint->Receive(now, d.data, id, key, reply, tls::AsBytes(host), d.ecn);
          if (c && (touched.empty() || touched.back() != c) &&
              std::find(touched.begin(), touched.end(), c) == touched.end()) {
            touched.push_back(c);
          }
          if (!reply.empty()) replies.push_back({reply, &path.addr});
          // Only on the path the connection sends on now.
          if (c && c->ActivePath() == id) ack_now(c, &path.addr);
        }
      }
      for (Connection* c : touched) self->DrainEvents(c);
    }
    self->Wake();
    self->progress.NotifyAll();
    self->kick.NotifyAll();
    if (!replies.empty() || !acks.empty()) {
      out.clear();
      for (const Reply& rp : replies) out.push_back({rp.data, rp.to});
      out.insert(out.end(), acks.begin(), acks.end());
      auto w = co_await io->Write(ctx, out);
      (void)w;  // a lost reply is a lost datagram
    }
  }
}

boost::asio::awaitable<void> Driver::SendLoop(base::Context ctx, std::shared_ptr<Driver> self) {
  std::vector<uint8_t> arena;
  std::vector<UdpIo::Out> out;
  // The timer of the engines' next deadline, kept while the deadline stays.
  std::optional<base::Timer> timer;
  Instant timer_at = 0;
  while (!ctx.Done()) {
    out.clear();
    Instant next = 0;
    uint64_t seen = 0;
    bool finished = false;
    std::shared_ptr<UdpIo> io = self->io();
    {
      std::lock_guard lk(self->mu);
      seen = self->kick.Seq();
      const Instant now = self->Now();
      bool all_closed = true;
      const std::vector<Connection*> conns = self->Conns();
      if (arena.size() < conns.size() * (kSendBurstBytes + kMaxDatagram))
        arena.resize(conns.size() * (kSendBurstBytes + kMaxDatagram));
      size_t used = 0;
      for (Connection* c : conns) {
        const Instant t = c->NextTimeout();
        if (t != 0 && t <= now) c->OnTimeout(now);
        const PeerAddr* client_to = self->client ? self->RemotePeer(*io) : nullptr;
        const size_t start = used;
        for (size_t i = 0; i < kSendBurst && used - start < kSendBurstBytes; ++i) {
          PathId path = 0;
          std::span<uint8_t> slot(arena.data() + used, kMaxDatagram);
          const size_t n = c->Send(now, slot, path);
          if (n == 0) break;
          const PeerAddr* to = client_to ? client_to : self->PeerOfPath(path);
          out.push_back({slot.first(n), to, c->SentEcn()});
          used += n;
        }
        self->DrainEvents(c);
        const Instant t2 = c->NextTimeout();
        if (t2 != 0 && (next == 0 || t2 < next)) next = t2;
        if (!c->IsClosed()) all_closed = false;
      }
      if (self->endpoint) {
        // Forget closed connections nobody holds any more.
        bool sweep = false;
        for (auto& c : self->endpoint->connections()) {
          auto it = self->state.find(c.get());
          if (c->IsClosed() && (it == self->state.end() || it->second.session.expired())) sweep = true;
        }
        if (sweep) {
          bool held = false;
          for (auto& c : self->endpoint->connections()) {
            auto it = self->state.find(c.get());
            if (c->IsClosed() && it != self->state.end() && !it->second.session.expired()) held = true;
          }
          if (!held) {
            for (auto& c : self->endpoint->connections()) {
              if (c->IsClosed()) self->state.erase(c.get());
            }
            std::erase_if(self->ready, [](Connection* c) { return c->IsClosed(); });
            self->endpoint->Sweep();
          }
        }
      }
      finished = self->closed && (self->client ? all_closed : true) && out.empty();
    }
    self->Wake();
    if (!out.empty()) {
      auto w = co_await io->Write(ctx, out);
      (void)w;  // loss recovery covers a datagram the socket refused
    }
    if (finished) break;
    if (!out.empty()) continue;
    if (next != timer_at) {
      timer.reset();
      if (next != 0) timer.emplace(self->clock(), ToMono(next));
      timer_at = next;
    }
    Broadcast::Wait w(self->kick, seen);
    base::ContextDone done(ctx);
    std::vector<base::Waitable*> list = {&w, &done};
    if (timer) list.push_back(&*timer);
    (void)co_await base::WaitAny(list);
  }
  // Ends the read loop too.
  base::PacketConnPtr pc = self->pc();
  pc->Close();
  self->send_ended_.Set();
}

// A QUIC stream as a byte stream.
class Stream : public base::Conn, public base::GatherConn {
 public:
  // The stream holds its session: the engine lives while a stream does. Made under the
  // driver's mutex.
  Stream(std::shared_ptr<Session> s, std::shared_ptr<Driver> d, Connection* c, uint64_t id)
      : s_(std::move(s)), d_(std::move(d)), c_(c), id_(id), signal_(std::make_shared<StreamSignal>()) {
    d_->AddStream(c_, id_, signal_);
  }
  ~Stream() override {
    Close();
    BlockPool::Shared().Give(std::move(held_));
    std::lock_guard lk(d_->mu);
    d_->RemoveStream(c_, id_, signal_.get());
  }

  // Under the driver's lock: why a read ends before it looks for bytes (the stream closed,
  // reads cancelled, the deadline passed), if it does.
  std::optional<base::Error> ReadStoppedLocked() const {
    if (closed_ || read_cancelled_) return base::Eof();
    if (read_deadline_ && *read_deadline_ <= d_->clock().Now()) return base::Timeout();
    return std::nullopt;
  }

  // Under the driver's lock, with nothing held from an earlier read: why no more bytes will
  // come (the end was read, or the stream is gone with or without its connection), if so.
  std::optional<base::Error> ReadEndedLocked() const {
    if (fin_read_) return base::Eof();
    if (!c_->StreamExists(id_)) return c_->IsClosed() || c_->IsDraining() ? ConnError() : base::Eof();
    return std::nullopt;
  }

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    // Bytes of a block taken earlier need no lock, unless a close or a deadline may stop them.
    if (held_at_ < held_end_ && !read_guarded_.load(std::memory_order_relaxed)) co_return FromHeld(buf);
    while (true) {
      uint64_t seen = 0, seen_stream = 0;
      std::optional<base::MonoTime> deadline;
      bool from_held = false;
      {
        std::lock_guard lk(d_->mu);
        if (auto stop = ReadStoppedLocked()) co_return base::Fail(std::move(*stop));
        if (held_at_ == held_end_) {
          if (auto end = ReadEndedLocked()) co_return base::Fail(std::move(*end));
          bool fin = false;
          const uint64_t raises = c_->StreamLimitRaises();
          // A read smaller than a block takes the whole block when all of it is there, so
          // that the next reads are served from it without the lock (one copy either way).
          base::Result<size_t> r = size_t{0};
          if (buf.size() < BlockBytes::kBlock) {
            BlockPool::Shared().Give(std::move(held_));
            size_t at = 0;
            r = c_->StreamReadBlock(id_, held_, at, fin);
            if (r && *r > 0) {
              held_at_ = at;
              held_end_ = at + *r;
            }
          }
          // (A read that found the end has retired the stream already.)
          if (r && *r == 0 && !fin) r = c_->StreamRead(id_, buf, fin);
          if (!r) co_return base::Fail(r.error());
          if (fin) fin_read_ = true;
          // The send loop runs only when the read made a limit frame due.
          if (c_->StreamLimitRaises() != raises) d_->kick.NotifyAll();
          if (held_at_ < held_end_) {
            from_held = true;
          } else if (*r > 0) {
            co_return *r;
          }
        } else {
          from_held = true;
        }
        if (!from_held && fin_read_) co_return base::Fail(base::Eof());
        if (!from_held && (c_->IsClosed() || c_->IsDraining())) co_return base::Fail(ConnError());
        seen = d_->changed.Seq();
        seen_stream = signal_->b.Seq();
        deadline = read_deadline_;
      }
      if (from_held) co_return FromHeld(buf);
      auto w = co_await d_->WaitStream(ctx, *signal_, seen_stream, seen, deadline);
      if (!w) co_return base::Fail(w.error());
    }
  }

  // The next received bytes in their own block (see quic::ReadBlock): the receive buffer's
  // block when the rest of it has all arrived, else a copy; the credit of either stays
  // taken until the block is released.
  boost::asio::awaitable<base::Result<RecvBlock>> ReadBlock(const base::Context& ctx) {
    while (true) {
      uint64_t seen = 0, seen_stream = 0;
      std::optional<base::MonoTime> deadline;
      {
        std::lock_guard lk(d_->mu);
        if (auto stop = ReadStoppedLocked()) co_return base::Fail(std::move(*stop));
        RecvBlock out;
        if (held_at_ < held_end_) {
          // What an earlier Read took (its credit is back already).
          out.block_ = std::move(held_);
          out.at_ = held_at_;
          out.len_ = held_end_ - held_at_;
          held_at_ = held_end_ = 0;
          co_return out;
        }
        if (auto end = ReadEndedLocked()) co_return base::Fail(std::move(*end));
        bool fin = false;
        const uint64_t raises = c_->StreamLimitRaises();
        size_t at = 0;
        base::Result<size_t> r = c_->StreamReadBlock(id_, out.block_, at, fin, true);
        if (r && *r == 0 && !fin) {
          out.block_ = BlockPool::Shared().Take();
          r = c_->StreamRead(id_, std::span<uint8_t>(out.block_.get(), BlockBytes::kBlock), fin, true);
          at = 0;
        }
        if (!r) {
          // (The block goes back to the pool outside the lock, with `out`.)
          co_return base::Fail(r.error());
        }
        if (fin) fin_read_ = true;
        if (c_->StreamLimitRaises() != raises) d_->kick.NotifyAll();
        if (*r > 0) {
          out.at_ = at;
          out.len_ = *r;
          out.session_ = s_;
          out.id_ = id_;
          out.credit_ = *r;
          co_return out;
        }
        if (fin_read_) co_return base::Fail(base::Eof());
        if (c_->IsClosed() || c_->IsDraining()) co_return base::Fail(ConnError());
        seen = d_->changed.Seq();
        seen_stream = signal_->b.Seq();
        deadline = read_deadline_;
      }
      auto w = co_await d_->WaitStream(ctx, *signal_, seen_stream, seen, deadline);
      if (!w) co_return base::Fail(w.error());
    }
  }

  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    const std::span<const uint8_t> one[1] = {data};
    const std::span<const base::Piece> parts(one);
    auto r = co_await WriteParts(ctx, parts);
    co_return r;
  }

  // Every part that fits the send buffer goes in under one lock, and the send loop is woken
  // once for all of them.
  boost::asio::awaitable<base::Result<void>> WriteGathered(const base::Context& ctx,
                                                           std::span<const base::Piece> parts) override {
    auto r = co_await WriteParts(ctx, parts);
    co_return r;
  }

  void Close() override {
    {
      std::lock_guard lk(d_->mu);
      if (closed_) return;
      closed_ = true;
      read_guarded_ = true;
      if (c_->StreamExists(id_)) {
        if (!write_closed_ && LocalCanSend()) (void)c_->StreamWrite(id_, {}, true);
        if (!fin_read_ && LocalCanRecv()) (void)c_->StopSending(id_, 0);
      }
      write_closed_ = true;
    }
    d_->changed.NotifyAll();
    d_->kick.NotifyAll();
  }

  base::Result<void> CloseWrite() override {
    {
      std::lock_guard lk(d_->mu);
      if (closed_ || write_closed_) return base::Ok();
      write_closed_ = true;
      if (c_->StreamExists(id_) && LocalCanSend()) {
        auto r = c_->StreamWrite(id_, {}, true);
        if (!r) return base::Fail(r.error());
      }
    }
    d_->changed.NotifyAll();
    d_->kick.NotifyAll();
    return base::Ok();
  }

  base::NetAddr LocalAddr() const override { return d_->pc()->LocalAddr(); }
  base::NetAddr RemoteAddr() const override {
    std::lock_guard lk(d_->mu);
    return d_->client ? d_->remote : d_->AddrOfPath(c_->ActivePath());
  }
  void SetReadDeadline(std::optional<base::MonoTime> t) override {
    {
      std::lock_guard lk(d_->mu);
      read_deadline_ = t;
      read_guarded_ = closed_ || read_cancelled_ || t.has_value();
    }
    d_->changed.NotifyAll();
  }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override {
    {
      std::lock_guard lk(d_->mu);
      write_deadline_ = t;
    }
    d_->changed.NotifyAll();
  }

  uint64_t id() const { return id_; }

  // Ends once the peer asked us to stop sending, the stream is gone or the connection ended.
  boost::asio::awaitable<base::Result<void>> WaitSendStopped(const base::Context& ctx) {
    while (true) {
      uint64_t seen = 0, seen_progress = 0;
      {
        std::lock_guard lk(d_->mu);
        if (closed_ || c_->IsClosed() || c_->IsDraining() || c_->StreamSendStopped(id_)) co_return base::Ok();
        seen = d_->changed.Seq();
        seen_progress = d_->progress.Seq();
      }
      auto w = co_await d_->WaitProgress(ctx, seen_progress, seen);
      if (!w) co_return base::Fail(w.error());
    }
  }

  // Takes what the send buffer has room for now, part after part, without waiting; ends
  // the stream after them when `fin` and every part was taken.
  base::Result<size_t> TryWrite(std::span<const ByteView> parts, bool fin) {
    size_t taken = 0;
    bool all = true;
    {
      std::lock_guard lk(d_->mu);
      if (closed_ || write_closed_) return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
      if (c_->IsClosed() || c_->IsDraining()) return base::Fail(ConnError());
      if (writing_) {
        // A write waiting for room keeps the stream until it ends.
        full_at_ = c_->StreamBuffered(id_);
        return size_t{0};
      }
      for (const ByteView& p : parts) {
        if (p.empty()) continue;
        auto r = c_->StreamWrite(id_, p, false);
        if (!r) return base::Fail(r.error());
        taken += *r;
        if (*r < p.size()) {
          all = false;
          full_at_ = c_->StreamBuffered(id_);
          break;
        }
      }
      if (fin && all) {
        auto r = c_->StreamWrite(id_, {}, true);
        if (!r) return base::Fail(r.error());
        write_closed_ = true;
      }
    }
    if (fin && all) d_->changed.NotifyAll();
    if (taken > 0 || (fin && all)) d_->kick.NotifyAll();
    return taken;
  }

  // Ends once the send buffer that last turned a TryWrite away has room again, or the
  // stream can no longer be written (the next write tells why).
  boost::asio::awaitable<base::Result<void>> WaitWritable(const base::Context& ctx) {
    while (true) {
      uint64_t seen = 0, seen_stream = 0;
      {
        std::lock_guard lk(d_->mu);
        if (closed_ || write_closed_ || c_->IsClosed() || c_->IsDraining() || !c_->StreamExists(id_) ||
            c_->StreamSendStopped(id_) || c_->StreamBuffered(id_) < full_at_) {
          co_return base::Ok();
        }
        seen = d_->changed.Seq();
        seen_stream = signal_->b.Seq();
      }
      auto w = co_await d_->WaitStream(ctx, *signal_, seen_stream, seen, std::nullopt);
      if (!w) co_return base::Fail(w.error());
    }
  }

  base::Result<void> Cancel(bool read, uint64_t code) {
    base::Result<void> r;
    {
      std::lock_guard lk(d_->mu);
      if (!c_->StreamExists(id_)) return base::Ok();
      if (read) {
        if (fin_read_ || !LocalCanRecv()) return base::Ok();
        r = c_->StopSending(id_, code);
        fin_read_ = true;
        read_cancelled_ = true;
        read_guarded_ = true;
      } else {
        if (write_closed_ || !LocalCanSend()) return base::Ok();
        r = c_->ResetStream(id_, code);
        write_closed_ = true;
      }
    }
    d_->changed.NotifyAll();
    d_->kick.NotifyAll();
    return r;
  }

 private:
  // Lets the next writer in once a write that had to wait for room has ended.
  struct WriterTurn {
    Stream* s = nullptr;
    ~WriterTurn() {
      if (s == nullptr) return;
      bool others = false;
      {
        std::lock_guard lk(s->d_->mu);
        s->writing_ = false;
        others = s->writers_waiting_ > 0;
      }
      if (others) s->signal_->b.NotifyAll();
    }
  };

  // A write is whole on the stream: one that has to wait for room keeps the stream's turn
  // until it ends, and other writes wait for the turn before taking anything.
  boost::asio::awaitable<base::Result<void>> WriteParts(const base::Context& ctx, std::span<const base::Piece> parts) {
    size_t part = 0, done = 0;  // the first part not taken whole, and what of it was
    WriterTurn turn;
    while (true) {
      uint64_t seen = 0, seen_stream = 0;
      std::optional<base::MonoTime> deadline;
      bool took = false, queued = false;
      {
        std::lock_guard lk(d_->mu);
        if (closed_ || write_closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
        if (write_deadline_ && *write_deadline_ <= d_->clock().Now()) co_return base::Fail(base::Timeout());
        if (c_->IsClosed() || c_->IsDraining()) co_return base::Fail(ConnError());
        if (turn.s == nullptr && writing_) {
          // Another write is under way: wait for its end.
          queued = true;
          ++writers_waiting_;
          seen = d_->changed.Seq();
          seen_stream = signal_->b.Seq();
          deadline = write_deadline_;
        }
        while (!queued && part < parts.size()) {
          const std::span<const uint8_t> rest = parts[part].subspan(done);
          if (!rest.empty()) {
            auto r = c_->StreamWrite(id_, rest, false);
            if (!r) co_return base::Fail(r.error());
            took = took || *r > 0;
            done += *r;
            if (*r < rest.size()) break;
          }
          ++part;
          done = 0;
        }
        if (!queued) {
          if (part < parts.size() && turn.s == nullptr) {
            writing_ = true;
            turn.s = this;
          }
          seen = d_->changed.Seq();
          seen_stream = signal_->b.Seq();
          deadline = write_deadline_;
        }
      }
      if (took) d_->kick.NotifyAll();
      if (part == parts.size()) co_return base::Ok();
      auto w = co_await d_->WaitStream(ctx, *signal_, seen_stream, seen, deadline);
      if (queued) {
        std::lock_guard lk(d_->mu);
        --writers_waiting_;
      }
      if (!w) co_return base::Fail(w.error());
    }
  }

  // Copies what it can of the block taken by an earlier read.
  size_t FromHeld(std::span<uint8_t> buf) {
    const size_t n = std::min(buf.size(), held_end_ - held_at_);
    std::memcpy(buf.data(), held_.get() + held_at_, n);
    held_at_ += n;
    return n;
  }

  bool LocalCanSend() const {
    const bool local = (id_ & 1) == (c_->IsServer() ? 1u : 0u);
    return (id_ & 2) == 0 || local;
  }
  bool LocalCanRecv() const {
    const bool local = (id_ & 1) == (c_->IsServer() ? 1u : 0u);
    return (id_ & 2) == 0 || !local;
  }
  base::Error ConnError() const {
    const auto& r = c_->CloseReason();
    if (!r) return base::Error::OfKind(base::ErrorKind::kClosed, "quic: the connection is closed");
    if (r->idle) return base::Error::OfKind(base::ErrorKind::kTimeout, "quic: idle timeout");
    return base::Errorf("quic: connection closed by %s with %s code %d %q", r->by_peer ? "peer" : "us",
                        r->application ? "application" : "transport", r->code, r->reason);
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<Driver> d_;
  Connection* c_;
  uint64_t id_;
  bool closed_ = false, write_closed_ = false, fin_read_ = false, read_cancelled_ = false;
  // Read's own: a block taken from the receive buffer and the bytes of it not yet read.
  BlockPool::Block held_;
  size_t held_at_ = 0, held_end_ = 0;
  // Set under the lock: reads check the stream's state even for held bytes.
  std::atomic<bool> read_guarded_ = false;
  // Under the lock: a write waits for room and keeps the stream's turn; writes waiting for it.
  bool writing_ = false;
  int writers_waiting_ = 0;
  size_t full_at_ = SIZE_MAX;  // the buffered bytes when a TryWrite last came up short
  std::optional<base::MonoTime> read_deadline_, write_deadline_;
  std::shared_ptr<StreamSignal> signal_;
};

namespace {
Stream* FindStream(base::Conn& c) {
  for (base::Conn* p = &c; p; p = p->Inner()) {
    if (auto* s = dynamic_cast<Stream*>(p)) return s;
  }
  return nullptr;
}
}  // namespace

RecvBlock::RecvBlock(RecvBlock&& o) noexcept
    : block_(std::move(o.block_)),
      at_(std::exchange(o.at_, 0)),
      len_(std::exchange(o.len_, 0)),
      session_(std::move(o.session_)),
      id_(o.id_),
      credit_(std::exchange(o.credit_, 0)) {}

RecvBlock& RecvBlock::operator=(RecvBlock&& o) noexcept {
  if (this != &o) {
    Release();
    block_ = std::move(o.block_);
    at_ = std::exchange(o.at_, 0);
    len_ = std::exchange(o.len_, 0);
    session_ = std::move(o.session_);
    id_ = o.id_;
    credit_ = std::exchange(o.credit_, 0);
  }
  return *this;
}

void RecvBlock::Release() {
  if (credit_ > 0) {
    if (SessionPtr s = session_.lock()) s->ReturnCredit(id_, credit_);
    credit_ = 0;
  }
  session_.reset();
  if (block_) BlockPool::Shared().Give(std::move(block_));
  at_ = len_ = 0;
}

boost::asio::awaitable<base::Result<RecvBlock>> ReadBlock(const base::Context& ctx, base::Conn& c) {
  // Only the stream itself: a wrapper may hold bytes of its own ahead of the stream's.
  if (auto* s = dynamic_cast<Stream*>(&c)) {
    auto r = co_await s->ReadBlock(ctx);
    co_return r;
  }
  RecvBlock out;
  out.block_ = BlockPool::Shared().Take();
  auto r = co_await c.Read(ctx, std::span<uint8_t>(out.block_.get(), BlockBytes::kBlock));
  if (!r) co_return base::Fail(r.error());
  out.len_ = *r;
  co_return out;
}

std::optional<uint64_t> StreamIdOf(base::Conn& c) {
  if (auto* s = FindStream(c)) return s->id();
  return std::nullopt;
}

base::Result<void> CancelRead(base::Conn& c, uint64_t code) {
  auto* s = FindStream(c);
  if (!s) return base::Fail("quic: not a QUIC stream");
  return s->Cancel(true, code);
}

boost::asio::awaitable<base::Result<void>> WaitSendStopped(const base::Context& ctx, base::Conn& c) {
  auto* s = FindStream(c);
  if (!s) co_return base::Fail("quic: not a QUIC stream");
  auto r = co_await s->WaitSendStopped(ctx);
  co_return r;
}

base::Result<size_t> TryWrite(base::Conn& c, std::span<const ByteView> parts, bool fin) {
  auto* s = FindStream(c);
  if (!s) return base::Fail("quic: not a QUIC stream");
  return s->TryWrite(parts, fin);
}

boost::asio::awaitable<base::Result<void>> WaitWritable(const base::Context& ctx, base::Conn& c) {
  auto* s = FindStream(c);
  if (!s) co_return base::Fail("quic: not a QUIC stream");
  auto r = co_await s->WaitWritable(ctx);
  co_return r;
}

base::Result<void> CancelWrite(base::Conn& c, uint64_t code) {
  auto* s = FindStream(c);
  if (!s) return base::Fail("quic: not a QUIC stream");
  return s->Cancel(false, code);
}

// Session.

Session::Session(std::shared_ptr<Driver> driver, Connection* conn) : driver_(std::move(driver)), conn_(conn) {}

Session::~Session() {
  if (driver_->client) {
    {
      std::lock_guard lk(driver_->mu);
      if (!conn_->IsClosed() && !conn_->IsDraining()) conn_->Close(0, "", true);
    }
    driver_->Shutdown();
  } else {
    std::lock_guard lk(driver_->mu);
    if (!conn_->IsClosed() && !conn_->IsDraining()) conn_->Close(0, "", true);
  }
  driver_->kick.NotifyAll();
}

base::Result<base::ConnPtr> Session::Open(bool bidi) {
  std::lock_guard lk(driver_->mu);
  auto id = conn_->OpenStream(bidi);
  if (!id) return base::Fail(id.error());
  return std::make_shared<Stream>(shared_from_this(), driver_, conn_, *id);
}

base::Result<base::ConnPtr> Session::OpenStream() { return Open(true); }
base::Result<base::ConnPtr> Session::OpenUniStream() { return Open(false); }

boost::asio::awaitable<base::Result<base::ConnPtr>> Session::OpenStreamSync(base::Context ctx) {
  while (true) {
    uint64_t seen = 0, seen_progress = 0;
    {
      std::lock_guard lk(driver_->mu);
      seen = driver_->changed.Seq();
      seen_progress = driver_->progress.Seq();
      auto id = conn_->OpenStream(true);
      if (id) co_return std::make_shared<Stream>(shared_from_this(), driver_, conn_, *id);
      if (id.error().Code() != "stream_limit") co_return base::Fail(id.error());
    }
    auto w = co_await driver_->WaitProgress(ctx, seen_progress, seen);
    if (!w) co_return base::Fail(w.error());
  }
}

boost::asio::awaitable<base::Result<base::ConnPtr>> Session::Accept(base::Context ctx, bool bidi) {
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lk(driver_->mu);
      seen = driver_->changed.Seq();
      auto& q = bidi ? driver_->state[conn_].accept_bidi : driver_->state[conn_].accept_uni;
      if (!q.empty()) {
        const uint64_t id = q.front();
        q.pop_front();
        co_return std::make_shared<Stream>(shared_from_this(), driver_, conn_, id);
      }
      if (conn_->IsClosed() || conn_->IsDraining()) {
        co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "quic: the connection is closed"));
      }
    }
    auto w = co_await driver_->WaitChange(ctx, seen, std::nullopt);
    if (!w) co_return base::Fail(w.error());
  }
}

boost::asio::awaitable<base::Result<base::ConnPtr>> Session::AcceptStream(base::Context ctx) {
  auto r = co_await Accept(ctx, true);
  co_return r;
}
boost::asio::awaitable<base::Result<base::ConnPtr>> Session::AcceptUniStream(base::Context ctx) {
  auto r = co_await Accept(ctx, false);
  co_return r;
}

base::Result<void> Session::SendDatagram(ByteView data) {
  {
    std::lock_guard lk(driver_->mu);
    const size_t max = conn_->MaxDatagramPayload();
    if (data.size() > max) {
      return base::Fail(base::Errorf("quic: datagram too large (%d bytes, at most %d)", data.size(), max)
                            .WithPayload(DatagramTooLarge{max}));
    }
    auto r = conn_->SendDatagram(data);
    if (!r) return r;
  }
  driver_->kick.NotifyAll();
  return base::Ok();
}

boost::asio::awaitable<base::Result<Bytes>> Session::ReceiveDatagram(base::Context ctx) {
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lk(driver_->mu);
      seen = driver_->changed.Seq();
      if (auto d = conn_->ReceiveDatagram()) co_return std::move(*d);
      if (conn_->IsClosed() || conn_->IsDraining()) {
        co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "quic: the connection is closed"));
      }
    }
    auto w = co_await driver_->WaitChange(ctx, seen, std::nullopt);
    if (!w) co_return base::Fail(w.error());
  }
}

size_t Session::MaxDatagramPayload() const {
  std::lock_guard lk(driver_->mu);
  return conn_->MaxDatagramPayload();
}

void Session::CloseWithError(uint64_t code, std::string reason) {
  {
    std::lock_guard lk(driver_->mu);
    conn_->Close(code, std::move(reason), true);
  }
  driver_->changed.NotifyAll();
  driver_->kick.NotifyAll();
}

boost::asio::awaitable<base::Result<CloseInfo>> Session::WaitClosed(base::Context ctx) {
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lk(driver_->mu);
      seen = driver_->changed.Seq();
      if ((conn_->IsClosed() || conn_->IsDraining()) && conn_->CloseReason()) co_return *conn_->CloseReason();
    }
    auto w = co_await driver_->WaitChange(ctx, seen, std::nullopt);
    if (!w) co_return base::Fail(w.error());
  }
}

std::optional<CloseInfo> Session::CloseReason() const {
  std::lock_guard lk(driver_->mu);
  return conn_->CloseReason();
}

boost::asio::awaitable<base::Result<void>> Session::Close(base::Duration bound) {
  {
    std::lock_guard lk(driver_->mu);
    if (!conn_->IsClosed() && !conn_->IsDraining()) conn_->Close(0, "", true);
  }
  driver_->changed.NotifyAll();
  driver_->kick.NotifyAll();
  if (!driver_->client) co_return base::Ok();
  auto r = co_await driver_->Close(bound);
  co_return r;
}

bool Session::Closed() const {
  std::lock_guard lk(driver_->mu);
  return conn_->IsClosed() || conn_->IsDraining();
}

std::optional<Bytes> Session::TakeNewToken() {
  std::lock_guard lk(driver_->mu);
  return conn_->TakeNewToken();
}

std::string Session::Alpn() const {
  std::lock_guard lk(driver_->mu);
  return conn_->Alpn();
}

base::NetAddr Session::LocalAddr() const { return driver_->pc()->LocalAddr(); }

base::NetAddr Session::RemoteAddr() const {
  std::lock_guard lk(driver_->mu);
  return driver_->client ? driver_->remote : driver_->AddrOfPath(conn_->ActivePath());
}

base::Result<void> Session::InitiateKeyUpdate() {
  base::Result<void> r;
  {
    std::lock_guard lk(driver_->mu);
    r = conn_->InitiateKeyUpdate();
  }
  driver_->kick.NotifyAll();
  return r;
}

void Session::ReplacePacketConn(base::PacketConnPtr conn, std::optional<base::NetAddr> remote) {
  {
    std::lock_guard lk(driver_->mu);
    if (!driver_->client) return;
    if (remote) driver_->remote = *remote;
    ++driver_->client_path;
    conn_->MigrateTo(driver_->client_path, driver_->Now());
  }
  base::PacketConnPtr old = driver_->SwapPc(std::move(conn));
  if (old) old->Close();
  driver_->kick.NotifyAll();
}

bool Session::RemoteIsUdpAddress() const {
  std::lock_guard lk(driver_->mu);
  return conn_->RemoteIsUdpAddress();
}

void Session::SetCongestionControl(std::unique_ptr<CongestionController> c) {
  {
    std::lock_guard lk(driver_->mu);
    conn_->SetCongestionControl(std::move(c));
  }
  driver_->kick.NotifyAll();
}

void Session::ReturnCredit(uint64_t id, uint64_t n) {
  bool raised = false;
  {
    std::lock_guard lk(driver_->mu);
    const uint64_t raises = conn_->StreamLimitRaises();
    conn_->StreamReturn(id, n);
    raised = conn_->StreamLimitRaises() != raises;
  }
  // The send loop runs only when the credit made a limit frame due.
  if (raised) driver_->kick.NotifyAll();
}

void Session::WithConnection(const std::function<void(Connection&)>& fn) {
  {
    std::lock_guard lk(driver_->mu);
    fn(*conn_);
  }
  driver_->changed.NotifyAll();
  driver_->kick.NotifyAll();
}

bool Session::HandshakeDone() const {
  std::lock_guard lk(driver_->mu);
  return conn_->HandshakeDone();
}

bool Session::EarlyDataAccepted() const {
  std::lock_guard lk(driver_->mu);
  return conn_->HandshakeDone() && conn_->EarlyDataAccepted();
}

boost::asio::awaitable<base::Result<void>> Session::WaitHandshake(base::Context ctx) {
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lk(driver_->mu);
      seen = driver_->changed.Seq();
      if (conn_->HandshakeDone()) co_return base::Ok();
      if (conn_->IsClosed() || conn_->IsDraining()) {
        const auto& r = conn_->CloseReason();
        co_return base::Fail(
            base::Errorf("quic: handshake failed: %s (code %d)", r ? r->reason : std::string(), r ? r->code : 0));
      }
    }
    auto w = co_await driver_->WaitChange(ctx, seen, std::nullopt);
    if (!w) co_return base::Fail(w.error());
  }
}

// Dial.

boost::asio::awaitable<base::Result<SessionPtr>> Dial(base::Context ctx, base::PacketConnPtr conn, base::NetAddr remote,
                                                      tls::ClientConfig tls, std::vector<std::string> alpn,
                                                      SessionOptions options) {
  auto d = std::make_shared<Driver>(conn, options.clock);
  d->remote = remote;
  d->remote.network = "udp";
  d->window_bytes = WindowOf(options.connection);
  d->SizeBuffers(*d->io());
  {
    std::lock_guard lk(d->mu);
    auto c = Connection::Client(options.connection, std::move(tls), std::move(alpn), d->client_path, d->Now());
    if (!c) co_return base::Fail(c.error());
    d->client = std::move(*c);
  }
  auto session = std::make_shared<Session>(d, d->client.get());
  {
    std::lock_guard lk(d->mu);
    d->state[d->client.get()].session = session;
  }
  // The driver's tasks live under a detached context: the session's lifetime, not the
  // dialling call's, decides when they end.
  base::Context tasks_ctx = ctx.Detached();
  d->Start(tasks_ctx);
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lk(d->mu);
      seen = d->changed.Seq();
      if (d->client->HandshakeDone() || d->client->EarlyDataReady()) break;
      if (d->client->IsClosed() || d->client->IsDraining()) {
        const auto& r = d->client->CloseReason();
        co_return base::Fail(
            base::Errorf("quic: handshake failed: %s (code %d)", r ? r->reason : std::string(), r ? r->code : 0));
      }
    }
    auto w = co_await d->WaitChange(ctx, seen, std::nullopt);
    if (!w) co_return base::Fail(w.error());
  }
  co_return session;
}

// Listener.

base::Result<std::shared_ptr<Listener>> Listener::New(base::PacketConnPtr conn, EndpointOptions endpoint,
                                                      SessionOptions options) {
  if (!conn) return base::Fail("quic: no packet connection");
  auto d = std::make_shared<Driver>(std::move(conn), options.clock);
  d->window_bytes = WindowOf(endpoint.connection);
  d->SizeBuffers(*d->io());
  d->endpoint = std::make_unique<ServerEndpoint>(std::move(endpoint));
  return std::shared_ptr<Listener>(new Listener(std::move(d)));
}

Listener::~Listener() { CloseNow(); }

void Listener::Start(base::Context ctx) { driver_->Start(ctx); }

boost::asio::awaitable<base::Result<SessionPtr>> Listener::Accept(base::Context ctx) {
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lk(driver_->mu);
      seen = driver_->changed.Seq();
      if (driver_->closed) {
        co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "quic: the listener is closed"));
      }
      while (!driver_->ready.empty()) {
        Connection* c = driver_->ready.front();
        driver_->ready.pop_front();
        if (c->IsClosed()) continue;
        auto s = std::make_shared<Session>(driver_, c);
        driver_->state[c].session = s;
        co_return s;
      }
    }
    auto w = co_await driver_->WaitChange(ctx, seen, std::nullopt);
    if (!w) co_return base::Fail(w.error());
  }
}

boost::asio::awaitable<base::Result<void>> Listener::Close(base::Duration bound) {
  CloseNow();
  auto r = co_await driver_->Close(bound);
  co_return r;
}

void Listener::CloseNow() {
  {
    std::lock_guard lk(driver_->mu);
    if (driver_->closed) return;
    for (Connection* c : driver_->Conns()) {
      if (!c->IsClosed() && !c->IsDraining()) c->Close(0, "", true);
    }
  }
  // The send loop flushes the closes; the socket closes with it.
  driver_->Shutdown();
}

base::NetAddr Listener::Addr() const { return driver_->pc()->LocalAddr(); }

}  // namespace platform::quic
