#include "platform/netstack/async_stack.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <system_error>

#include "base/runtime.h"
#include "base/task.h"

namespace asio = boost::asio;

namespace platform::netstack {

// The stack's clock: time from the owner's clock, callbacks moved to the event loop and run
// under the stack's lock.
class AsyncStack::SerialClock final : public base::Clock {
 public:
  explicit SerialClock(base::Clock& inner) : inner_(inner) {}
  void SetOwner(std::weak_ptr<AsyncStack> o) { owner_ = std::move(o); }

  base::MonoTime Now() const override { return inner_.Now(); }
  base::WallTime WallNow() const override { return inner_.WallNow(); }
  TimerId Schedule(base::MonoTime at, std::function<void()> fn) override {
    std::weak_ptr<AsyncStack> owner = owner_;
    return inner_.Schedule(at, [owner, fn = std::move(fn)] {
      asio::post(base::Runtime::Get().io(), [owner, fn] {
        if (auto s = owner.lock()) {
          std::lock_guard lk(s->mu_);
          fn();
        }
      });
    });
  }
  bool Cancel(TimerId id) override { return inner_.Cancel(id); }
  base::Clock& inner() { return inner_; }

 private:
  base::Clock& inner_;
  std::weak_ptr<AsyncStack> owner_;
};

// Ready when the connection can read, write or ended its handshake (or ended).
class TcpConn::ReadyOp final : public base::Waitable {
 public:
  ReadyOp(TcpConn* c, Want w) : c_(c), want_(w) {}
  void Arm(const std::shared_ptr<base::Waker>& w, int index) override {
    std::lock_guard lk(c_->stack_->mu_);
    if (c_->ReadyLocked(want_)) {
      if (w->Claim(index)) w->Fire();
      return;
    }
    (want_ == Want::kRead ? c_->readers_ : c_->writers_).Add(w, index);
  }
  void Disarm(const base::Waker* w) override {
    std::lock_guard lk(c_->stack_->mu_);
    (want_ == Want::kRead ? c_->readers_ : c_->writers_).Remove(w);
  }

 private:
  TcpConn* c_;
  Want want_;
};

// ---------------------------------------------------------------------------------------
// AsyncStack

AsyncStack::AsyncStack(LinkWriter* link, StackOptions opts, base::Clock& clock)
    : clock_(std::make_unique<SerialClock>(clock)), stack_(std::make_unique<Stack>(*clock_, link, opts)) {}

std::shared_ptr<AsyncStack> AsyncStack::Create(LinkWriter* link, StackOptions opts, base::Clock& clock) {
  std::shared_ptr<AsyncStack> s(new AsyncStack(link, opts, clock));
  s->clock_->SetOwner(s);
  std::weak_ptr<AsyncStack> weak = s;
  s->stack_->SetTcpForwarder([weak](const TcpRequest& r) {
    if (auto self = weak.lock()) self->OnRequest(r);
  });
  return s;
}

AsyncStack::~AsyncStack() {
  std::lock_guard lk(mu_);
  stack_->Close();
}

void AsyncStack::SetTcpHandler(TcpHandler h) {
  std::lock_guard lk(mu_);
  tcp_handler_ = std::move(h);
}

void AsyncStack::SetUdpHandler(UdpHandler h) {
  std::lock_guard lk(mu_);
  stack_->SetUdpHandler(std::move(h));
}

void AsyncStack::Deliver(std::span<const uint8_t> packet) {
  std::lock_guard lk(mu_);
  stack_->Deliver(packet);
}

void AsyncStack::DeliverBatch(std::span<const std::span<const uint8_t>> packets) {
  std::lock_guard lk(mu_);
  for (auto p : packets) stack_->Deliver(p);
}

base::Result<void> AsyncStack::WriteRawUdp(std::span<const uint8_t> payload, const SockAddr& from, const SockAddr& to) {
  std::lock_guard lk(mu_);
  return stack_->WriteRawUdp(payload, from, to);
}

void AsyncStack::Close() {
  std::lock_guard lk(mu_);
  stack_->Close();
}

asio::awaitable<base::Result<void>> AsyncStack::Close(base::Duration bound, base::Clock& clock) {
  Close();
  auto r = co_await handlers_.Close(bound, clock);
  co_return r;
}

StackStats AsyncStack::Stats() {
  std::lock_guard lk(mu_);
  return stack_->stats();
}

size_t AsyncStack::Connections() {
  std::lock_guard lk(mu_);
  return stack_->connections();
}

size_t AsyncStack::Inflight() {
  std::lock_guard lk(mu_);
  return stack_->inflight();
}

size_t AsyncStack::MemoryInUse() {
  std::lock_guard lk(mu_);
  return stack_->memory_in_use();
}

void AsyncStack::OnRequest(const TcpRequest& r) {
  // Under the lock, inside the stack's processing.
  if (!tcp_handler_) {
    stack_->CompleteRequest(r.id, true);
    return;
  }
  TcpForwardRequest req(shared_from_this(), r.id, r.flow);
  handlers_.Spawn(RunHandler(shared_from_this(), std::move(req)));
}

asio::awaitable<void> AsyncStack::RunHandler(std::shared_ptr<AsyncStack> self, TcpForwardRequest req) {
  TcpHandler handler;
  {
    std::lock_guard lk(self->mu_);
    handler = self->tcp_handler_;
  }
  if (handler) {
    auto run = handler(std::move(req));
    co_await std::move(run);
  }
}

// ---------------------------------------------------------------------------------------
// TcpForwardRequest

TcpForwardRequest::TcpForwardRequest(std::shared_ptr<AsyncStack> stack, uint64_t id, FlowId flow)
    : stack_(std::move(stack)), id_(id), flow_(flow), done_(false) {}

TcpForwardRequest::TcpForwardRequest(TcpForwardRequest&& o) noexcept
    : stack_(std::move(o.stack_)), id_(o.id_), flow_(o.flow_), done_(std::exchange(o.done_, true)) {}

TcpForwardRequest& TcpForwardRequest::operator=(TcpForwardRequest&& o) noexcept {
  if (this != &o) {
    Complete(false);
    stack_ = std::move(o.stack_);
    id_ = o.id_;
    flow_ = o.flow_;
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

TcpForwardRequest::~TcpForwardRequest() { Complete(false); }

void TcpForwardRequest::Complete(bool reset) {
  if (done_ || !stack_) return;
  done_ = true;
  std::lock_guard lk(stack_->mu_);
  stack_->stack_->CompleteRequest(id_, reset);
}

asio::awaitable<base::Result<std::shared_ptr<TcpConn>>> TcpForwardRequest::CreateEndpoint(const base::Context& ctx) {
  if (done_ || !stack_) co_return base::Fail("connection request already completed");
  std::shared_ptr<TcpConn> conn;
  {
    std::lock_guard lk(stack_->mu_);
    auto ep = stack_->stack_->CreateEndpoint(id_);
    if (!ep) co_return base::Fail(ep.error());
    conn = std::make_shared<TcpConn>(stack_, *ep);
  }
  for (;;) {
    {
      std::lock_guard lk(stack_->mu_);
      if (conn->ep_->Established()) break;
      if (conn->ep_->error()) co_return base::Fail(*conn->ep_->error());
      if (conn->ep_->state() == TcpState::kClosed) co_return base::Fail("connection closed during the handshake");
    }
    TcpConn::ReadyOp op(conn.get(), TcpConn::Want::kEstablished);
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(op, done);
    if (i == 1) {
      conn->Abort();
      co_return base::Fail(*ctx.Err());
    }
  }
  co_return conn;
}

// ---------------------------------------------------------------------------------------
// TcpConn

TcpConn::TcpConn(std::shared_ptr<AsyncStack> stack, std::shared_ptr<TcpEndpoint> ep)
    : stack_(std::move(stack)), ep_(std::move(ep)), flow_(ep_->flow()), state_(stack_->clock_->inner()) {
  what_ = "tcp " + flow_.local.String() + "->" + flow_.remote.String();
  state_.SetWhat(what_);
  // Called under the stack's lock (the caller holds it).
  ep_->SetObserver([this](uint32_t events) { OnEvent(events); });
}

TcpConn::~TcpConn() {
  std::lock_guard lk(stack_->mu_);
  if (state_.Close()) ep_->Close();
  ep_->SetObserver(nullptr);
  // The endpoint goes now, under the lock: this may be its last reference.
  ep_.reset();
}

void TcpConn::WakeLocked(base::WaiterList& list) {
  for (auto& e : list.ClaimAll()) e.waker->Fire();
}

void TcpConn::OnEvent(uint32_t events) {
  if ((events & (TcpEndpoint::kReadable | TcpEndpoint::kStateChanged)) && !readers_.Empty()) WakeLocked(readers_);
  if ((events & (TcpEndpoint::kWritable | TcpEndpoint::kStateChanged)) && !writers_.Empty()) WakeLocked(writers_);
}

bool TcpConn::ReadyLocked(Want w) const {
  if (state_.Closed() || ep_->error() || ep_->state() == TcpState::kClosed) return true;
  switch (w) {
    case Want::kRead:
      return state_.DeadlinePassed(base::ConnState::Dir::kRead) || ep_->Readable() > 0 || ep_->ReadEof();
    case Want::kWrite:
      return state_.DeadlinePassed(base::ConnState::Dir::kWrite) || ep_->Writable() > 0 || ep_->WriteShut();
    case Want::kEstablished:
      return ep_->Established();
  }
  return true;
}

base::Error TcpConn::OpError(std::string_view op, const base::Error& cause) const {
  return cause.Wrap(std::string(op) + " " + what_);
}

asio::awaitable<base::Result<size_t>> TcpConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    {
      std::lock_guard lk(stack_->mu_);
      // After Close end of stream; after the deadline "read ...: i/o timeout".
      if (auto e = state_.Check(base::ConnState::Dir::kRead)) co_return base::Fail(*e);
      const size_t n = ep_->Read(buf);
      if (n > 0) co_return n;
      if (ep_->ReadEof()) co_return base::Fail(base::Eof());
      if (ep_->error()) co_return base::Fail(OpError("read", *ep_->error()));
      if (ep_->state() == TcpState::kClosed) co_return base::Fail(base::Eof());
    }
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    ReadyOp op(this, Want::kRead);
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(op, state_.Interrupt(base::ConnState::Dir::kRead), done);
    if (i == 2) co_return base::Fail(*ctx.Err());
  }
}

size_t TcpConn::TryRead(std::span<uint8_t> buf) {
  std::lock_guard lk(stack_->mu_);
  if (state_.Check(base::ConnState::Dir::kRead)) return 0;
  return ep_->Read(buf);
}

asio::awaitable<base::Result<void>> TcpConn::WaitReadable(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lk(stack_->mu_);
      if (ReadyLocked(Want::kRead)) co_return base::Ok();
    }
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    ReadyOp op(this, Want::kRead);
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(op, state_.Interrupt(base::ConnState::Dir::kRead), done);
    if (i == 2) co_return base::Fail(*ctx.Err());
    if (i == 1) co_return base::Ok();  // a deadline change or Close: Read tells which
  }
}

asio::awaitable<base::Result<void>> TcpConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[1] = {data};
  const std::span<const std::span<const uint8_t>> parts(one);
  auto r = co_await WriteV(ctx, parts);
  co_return r;
}

asio::awaitable<base::Result<void>> TcpConn::WriteV(const base::Context& ctx,
                                                    std::span<const std::span<const uint8_t>> parts) {
  while (!parts.empty() && parts.back().empty()) parts = parts.first(parts.size() - 1);
  if (parts.empty()) co_return base::Ok();
  auto guard = co_await write_mu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  size_t part = 0, off = 0;
  while (part < parts.size()) {
    {
      std::lock_guard lk(stack_->mu_);
      // After Close "write ...: use of closed network connection"; after the deadline
      // "write ...: i/o timeout".
      if (auto e = state_.Check(base::ConnState::Dir::kWrite)) co_return base::Fail(*e);
      if (ep_->error()) co_return base::Fail(OpError("write", *ep_->error()));
      if (ep_->WriteShut() || ep_->state() == TcpState::kClosed) {
        co_return base::Fail(OpError("write", base::Error::FromCode(std::make_error_code(std::errc::broken_pipe))));
      }
      // Everything that fits is queued first and sent at once, in the largest packets.
      bool full = false;
      while (part < parts.size() && !full) {
        const std::span<const uint8_t> p = parts[part];
        if (off < p.size()) off += ep_->Write(p.subspan(off), false);
        if (off < p.size()) {
          full = true;
        } else {
          part++;
          off = 0;
        }
      }
      ep_->Push();
      if (!full) break;
      if (ep_->Writable() > 0) continue;  // memory was short; try what fits now
    }
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    ReadyOp op(this, Want::kWrite);
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(op, state_.Interrupt(base::ConnState::Dir::kWrite), done);
    if (i == 2) co_return base::Fail(*ctx.Err());
  }
  co_return base::Ok();
}

void TcpConn::Close() {
  std::lock_guard lk(stack_->mu_);
  if (!state_.Close()) return;
  ep_->Close();
  ep_->SetObserver(nullptr);
  WakeLocked(readers_);
  WakeLocked(writers_);
}

void TcpConn::Abort() {
  std::lock_guard lk(stack_->mu_);
  state_.Close();
  ep_->Abort();
  ep_->SetObserver(nullptr);
  WakeLocked(readers_);
  WakeLocked(writers_);
}

base::Result<void> TcpConn::CloseWrite() {
  std::lock_guard lk(stack_->mu_);
  if (state_.Closed()) return base::Fail(state_.ClosedError("close"));
  ep_->Shutdown();
  return base::Ok();
}

void TcpConn::SetKeepAlive(bool on) {
  std::lock_guard lk(stack_->mu_);
  ep_->SetKeepAlive(on);
}

TcpEndpoint::Info TcpConn::Info() {
  std::lock_guard lk(stack_->mu_);
  return ep_->info();
}

base::NetAddr TcpConn::LocalAddr() const { return flow_.local.ToNetAddr("tcp"); }
base::NetAddr TcpConn::RemoteAddr() const { return flow_.remote.ToNetAddr("tcp"); }

void TcpConn::SetReadDeadline(std::optional<base::MonoTime> t) { state_.SetDeadline(base::ConnState::Dir::kRead, t); }
void TcpConn::SetWriteDeadline(std::optional<base::MonoTime> t) { state_.SetDeadline(base::ConnState::Dir::kWrite, t); }

}  // namespace platform::netstack
