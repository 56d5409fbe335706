#include "platform/quic/session.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/task.h"
#include "base/text.h"
#include "base/wait.h"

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

}  // namespace

// What a driver keeps per connection.
struct ConnState {
  std::deque<uint64_t> accept_bidi, accept_uni;
  bool handed_out = false;  // a listener gave it to Accept
  std::weak_ptr<Session> session;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(base::PacketConnPtr pc, base::Clock* clock)
      : clock_(clock ? clock : &base::SystemClock()), pc_(std::move(pc)) {}

  std::mutex mu;
  base::Clock& clock() { return *clock_; }
  Instant Now() const { return ToInstant(clock_->Now()); }
  Broadcast changed;  // engine state moved: stream data, events, close
  Broadcast kick;     // something to send or a timer to re-arm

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
    return pc_;
  }
  base::PacketConnPtr SwapPc(base::PacketConnPtr next) {
    std::lock_guard lk(pc_mu_);
    std::swap(pc_, next);
    return next;
  }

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

 private:
  static boost::asio::awaitable<void> ReadLoop(base::Context ctx, std::shared_ptr<Driver> self);
  static boost::asio::awaitable<void> SendLoop(base::Context ctx, std::shared_ptr<Driver> self);
  PathId PathOf(const base::NetAddr& a);

  base::Clock* clock_;
  std::mutex pc_mu_;
  base::PacketConnPtr pc_;
  std::map<std::string, PathId> path_by_addr_;
  std::map<PathId, base::NetAddr> addr_by_path_;
  PathId next_path_ = 1;
  std::unique_ptr<base::TaskGroup> tasks_;
  base::Event send_ended_;

 public:
  base::NetAddr AddrOfPath(PathId p) {
    auto it = addr_by_path_.find(p);
    return it == addr_by_path_.end() ? base::NetAddr{} : it->second;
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
  {
    base::Timer t(*clock_, until);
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
  kick.NotifyAll();
  // The send loop flushes CONNECTION_CLOSE frames and ends once every engine is closed or
  // draining; the read loop ends with the socket.
}

PathId Driver::PathOf(const base::NetAddr& a) {
  const std::string key = a.String();
  auto it = path_by_addr_.find(key);
  if (it != path_by_addr_.end()) return it->second;
  const PathId p = next_path_++;
  path_by_addr_[key] = p;
  addr_by_path_[p] = a;
  return p;
}

void Driver::DrainEvents(Connection* c) {
  ConnState& st = state[c];
  while (auto e = c->NextEvent()) {
    if (e->kind == EventKind::kStreamOpened) {
      ((e->stream_id & 2) == 0 ? st.accept_bidi : st.accept_uni).push_back(e->stream_id);
    } else if (e->kind == EventKind::kHandshakeDone && endpoint && !st.handed_out) {
      st.handed_out = true;
      ready.push_back(c);
    }
  }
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

boost::asio::awaitable<void> Driver::ReadLoop(base::Context ctx, std::shared_ptr<Driver> self) {
  std::vector<uint8_t> buf(65536);
  while (!ctx.Done()) {
    base::PacketConnPtr pc = self->pc();
    auto r = co_await pc->ReadFrom(ctx, buf);
    if (!r) {
      if (ctx.Done()) break;
      if (self->pc() != pc) continue;  // replaced
      {
        std::lock_guard lk(self->mu);
        if (self->closed) break;
      }
      // A failed socket: a transient error (ICMP unreachable) is not fatal.
      if (base::IsTimeout(r.error())) continue;
      if (r.error().Is(base::ErrorKind::kClosed) || r.error().Is(base::ErrorKind::kEndOfStream)) break;
      continue;
    }
    Bytes reply;
    base::NetAddr reply_to;
    {
      std::lock_guard lk(self->mu);
      const Instant now = self->Now();
      ByteView dg(buf.data(), r->n);
      if (self->client) {
        self->client->Receive(now, dg, self->client_path);
        self->DrainEvents(self->client.get());
      } else if (self->endpoint) {
        const PathId path = self->PathOf(r->from);
        const std::string key = r->from.String();
        ByteView addr(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        Connection* c = self->endpoint->Receive(now, dg, path, addr, reply);
        if (c) self->DrainEvents(c);
        reply_to = r->from;
      }
    }
    self->changed.NotifyAll();
    self->kick.NotifyAll();
    if (!reply.empty()) {
      auto w = co_await pc->WriteTo(ctx, reply, reply_to);
      (void)w;  // a lost reply is a lost datagram
    }
  }
}

boost::asio::awaitable<void> Driver::SendLoop(base::Context ctx, std::shared_ptr<Driver> self) {
  struct Out {
    Bytes data;
    base::NetAddr to;
  };
  std::vector<Out> out;
  uint8_t buf[1500];
  while (!ctx.Done()) {
    out.clear();
    Instant next = 0;
    uint64_t seen = 0;
    bool finished = false;
    {
      std::lock_guard lk(self->mu);
      seen = self->kick.Seq();
      const Instant now = self->Now();
      bool all_closed = true;
      for (Connection* c : self->Conns()) {
        const Instant t = c->NextTimeout();
        if (t != 0 && t <= now) c->OnTimeout(now);
        for (int i = 0; i < 32; ++i) {
          PathId path = 0;
          const size_t n = c->Send(now, buf, path);
          if (n == 0) break;
          base::NetAddr to = self->client ? self->remote : self->AddrOfPath(path);
          out.push_back({Bytes(buf, buf + n), std::move(to)});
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
    self->changed.NotifyAll();
    base::PacketConnPtr pc = self->pc();
    for (auto& o : out) {
      auto w = co_await pc->WriteTo(ctx, o.data, o.to);
      (void)w;  // loss recovery covers a datagram the socket refused
    }
    if (finished) break;
    if (!out.empty()) continue;
    Broadcast::Wait w(self->kick, seen);
    base::ContextDone done(ctx);
    std::optional<base::Timer> timer;
    std::vector<base::Waitable*> list = {&w, &done};
    if (next != 0) {
      timer.emplace(self->clock(), ToMono(next));
      list.push_back(&*timer);
    }
    (void)co_await base::WaitAny(list);
  }
  // Ends the read loop too.
  base::PacketConnPtr pc = self->pc();
  pc->Close();
  self->send_ended_.Set();
}

// A QUIC stream as a byte stream.
class Stream : public base::Conn {
 public:
  // The stream holds its session: the engine lives while a stream does.
  Stream(std::shared_ptr<Session> s, std::shared_ptr<Driver> d, Connection* c, uint64_t id)
      : s_(std::move(s)), d_(std::move(d)), c_(c), id_(id) {}
  ~Stream() override { Close(); }

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    while (true) {
      uint64_t seen = 0;
      std::optional<base::MonoTime> deadline;
      {
        std::lock_guard lk(d_->mu);
        if (closed_ || fin_read_) co_return base::Fail(base::Eof());
        if (read_deadline_ && *read_deadline_ <= d_->clock().Now()) co_return base::Fail(base::Timeout());
        if (!c_->StreamExists(id_)) {
          if (c_->IsClosed() || c_->IsDraining()) co_return base::Fail(ConnError());
          co_return base::Fail(base::Eof());
        }
        bool fin = false;
        auto r = c_->StreamRead(id_, buf, fin);
        if (!r) co_return base::Fail(r.error());
        if (fin) fin_read_ = true;
        if (*r > 0) {
          d_->kick.NotifyAll();  // flow-control credit may be due
          co_return *r;
        }
        if (fin) co_return base::Fail(base::Eof());
        if (c_->IsClosed() || c_->IsDraining()) co_return base::Fail(ConnError());
        seen = d_->changed.Seq();
        deadline = read_deadline_;
      }
      auto w = co_await d_->WaitChange(ctx, seen, deadline);
      if (!w) co_return base::Fail(w.error());
    }
  }

  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    size_t done = 0;
    while (true) {
      uint64_t seen = 0;
      std::optional<base::MonoTime> deadline;
      {
        std::lock_guard lk(d_->mu);
        if (closed_ || write_closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
        if (write_deadline_ && *write_deadline_ <= d_->clock().Now()) co_return base::Fail(base::Timeout());
        if (c_->IsClosed() || c_->IsDraining()) co_return base::Fail(ConnError());
        if (done < data.size()) {
          auto r = c_->StreamWrite(id_, data.subspan(done), false);
          if (!r) co_return base::Fail(r.error());
          done += *r;
        }
        seen = d_->changed.Seq();
        deadline = write_deadline_;
      }
      d_->kick.NotifyAll();
      if (done == data.size()) co_return base::Ok();
      auto w = co_await d_->WaitChange(ctx, seen, deadline);
      if (!w) co_return base::Fail(w.error());
    }
  }

  void Close() override {
    {
      std::lock_guard lk(d_->mu);
      if (closed_) return;
      closed_ = true;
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
      uint64_t seen = 0;
      {
        std::lock_guard lk(d_->mu);
        if (closed_ || c_->IsClosed() || c_->IsDraining() || c_->StreamSendStopped(id_)) co_return base::Ok();
        seen = d_->changed.Seq();
      }
      auto w = co_await d_->WaitChange(ctx, seen, std::nullopt);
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
  bool closed_ = false, write_closed_ = false, fin_read_ = false;
  std::optional<base::MonoTime> read_deadline_, write_deadline_;
};

namespace {
Stream* FindStream(base::Conn& c) {
  for (base::Conn* p = &c; p; p = p->Inner()) {
    if (auto* s = dynamic_cast<Stream*>(p)) return s;
  }
  return nullptr;
}
}  // namespace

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
    uint64_t seen = 0;
    {
      std::lock_guard lk(driver_->mu);
      seen = driver_->changed.Seq();
      auto id = conn_->OpenStream(true);
      if (id) co_return std::make_shared<Stream>(shared_from_this(), driver_, conn_, *id);
      if (id.error().Code() != "stream_limit") co_return base::Fail(id.error());
    }
    auto w = co_await driver_->WaitChange(ctx, seen, std::nullopt);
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

void Session::WithConnection(const std::function<void(Connection&)>& fn) {
  {
    std::lock_guard lk(driver_->mu);
    fn(*conn_);
  }
  driver_->changed.NotifyAll();
  driver_->kick.NotifyAll();
}

// Dial.

boost::asio::awaitable<base::Result<SessionPtr>> Dial(base::Context ctx, base::PacketConnPtr conn, base::NetAddr remote,
                                                      tls::ClientConfig tls, std::vector<std::string> alpn,
                                                      SessionOptions options) {
  auto d = std::make_shared<Driver>(conn, options.clock);
  d->remote = remote;
  d->remote.network = "udp";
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
      if (d->client->HandshakeDone()) break;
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
  endpoint.connection = options.connection;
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
