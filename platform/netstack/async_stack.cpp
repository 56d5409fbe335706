/*
 * Spreads a sans-I/O protocol stack over separately locked shards and gives coroutines stream
 * connections on top of it. A packet is hashed by its flow to a shard and processed under that
 * shard's lock; a connection request found there starts a handler task, which can turn it into a
 * TcpConn. Endpoint events fire the waiters that reads and writes have registered, and the woken
 * tasks try again under the same lock. Datagrams reassembled for another shard are parked and
 * delivered later, so that delivery need not take a second shard's lock inside the first.
 */
#include "platform/netstack/async_stack.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/runtime.h"
#include "base/task.h"

namespace asio = boost::asio;

namespace platform::netstack {

namespace {
// The shard whose lock the calling thread holds while it delivers (the UDP handler's
// writes go out through it).
thread_local const AsyncStack* t_stack = nullptr;
thread_local size_t t_shard = 0;

// Marks the calling thread as working inside a shard while the object lives. The former values are
// restored, not cleared, so that a nested delivery, for example into a second AsyncStack, leaves
// the outer mark in place when it ends.
struct InShard {
  InShard(const AsyncStack* s, size_t i) : prev_stack(t_stack), prev_shard(t_shard) {
    t_stack = s;
    t_shard = i;
  }
  ~InShard() {
    t_stack = prev_stack;
    t_shard = prev_shard;
  }
  const AsyncStack* prev_stack;
  size_t prev_shard;
};
}  // namespace

// A shard's clock: time from the owner's clock, callbacks moved to the shard's loop (any
// loop when it has none) and run under the shard's lock.
class AsyncStack::SerialClock final : public base::Clock {
 public:
  SerialClock(base::Clock& inner, size_t shard) : inner_(inner), shard_(shard) {}
  // Create calls this once the shared_ptr exists. A timer scheduled earlier would carry an empty
  // owner, and its callback would be dropped.
  void SetOwner(std::weak_ptr<AsyncStack> o, asio::any_io_executor ex) {
    owner_ = std::move(o);
    ex_ = std::move(ex);
  }

  base::MonoTime Now() const override { return inner_.Now(); }
  base::WallTime WallNow() const override { return inner_.WallNow(); }
  // When the inner clock's timer is due it only posts to a loop; fn runs there later, under the
  // shard's lock. The owner is held weakly, so a pending timer does not keep the stack alive, and
  // one that comes after the stack's end does nothing.
  TimerId Schedule(base::MonoTime at, std::function<void()> fn) override {
    std::weak_ptr<AsyncStack> owner = owner_;
    const size_t shard = shard_;
    asio::any_io_executor ex = ex_;
    return inner_.Schedule(at, [owner, shard, ex, fn = std::move(fn)] {
      auto run = [owner, shard, fn] {
        if (auto s = owner.lock()) {
          // The guard's scope ends before that of s. If s turns out to be the last reference, the
          // destructor, which takes this mutex and then destroys it, runs with the mutex already
          // released.
          std::lock_guard lk(s->shards_[shard]->mu);
          fn();
        }
      };
      if (ex) {
        asio::post(ex, std::move(run));
      } else {
        asio::post(base::Runtime::Get().io(), std::move(run));
      }
    });
  }
  // Stops the inner timer only. A callback already posted to a loop still runs, so whoever
  // schedules one must cope with a call that arrives after Cancel.
  bool Cancel(TimerId id) override { return inner_.Cancel(id); }
  // For the deadlines of a TcpConn, which use the clock directly, without the detour over the
  // shard's loop and lock.
  base::Clock& inner() { return inner_; }

 private:
  base::Clock& inner_;
  const size_t shard_;
  std::weak_ptr<AsyncStack> owner_;
  asio::any_io_executor ex_;
};

// Ready when the connection can read, write or ended its handshake (or ended).
class TcpConn::ReadyOp final : public base::Waitable {
 public:
  ReadyOp(TcpConn* c, Want w) : c_(c), want_(w) {}
  // The test and the registration share one hold of the shard's lock. Events are raised under that
  // lock too, so none can fall between the two and be lost. Waiters for the handshake join the
  // writers' list, which works because OnEvent fires both lists on a state change.
  void Arm(const std::shared_ptr<base::Waker>& w, int index) override {
    std::lock_guard lk(c_->shard_.mu);
    if (c_->ReadyLocked(want_)) {
      if (w->Claim(index)) w->Fire();
      return;
    }
    (want_ == Want::kRead ? c_->readers_ : c_->writers_).Add(w, index);
  }
  void Disarm(const base::Waker* w) override {
    std::lock_guard lk(c_->shard_.mu);
    (want_ == Want::kRead ? c_->readers_ : c_->writers_).Remove(w);
  }

 private:
  TcpConn* c_;
  Want want_;
};

// ---------------------------------------------------------------------------------------
// AsyncStack

AsyncStack::AsyncStack(std::span<LinkWriter* const> links, StackOptions opts, base::Clock& clock) {
  // An empty list of links still makes one shard, whose stack then gets a null link.
  const size_t shards = std::max<size_t>(1, links.size());
  // The limits of the whole stack are shared out; each shard keeps within its part.
  StackOptions part = opts;
  if (shards > 1) {
    part.memory_limit = std::max<size_t>(opts.memory_limit / shards, 4 * ChunkPool::kChunkSize);
    // The floors keep a small limit from becoming 0. With four shards a limit of 10 gives 2 each,
    // and a limit of 3 gives 1 each, so the parts can add up to less or more than the whole.
    part.max_inflight = std::max<size_t>(opts.max_inflight / shards, 1);
    part.max_time_wait = std::max<size_t>(opts.max_time_wait / shards, 1);
  }
  for (size_t i = 0; i < shards; i++) {
    auto s = std::make_unique<Shard>();
    s->clock = std::make_unique<SerialClock>(clock, i);
    StackOptions o = part;
    // Every shard draws its own sequence numbers and offsets.
    if (o.seed != 0) o.seed += i;
    s->stack = std::make_unique<Stack>(*s->clock, links.empty() ? nullptr : links[i], o);
    shards_.push_back(std::move(s));
  }
  if (shards > 1) {
    auto& rt = base::Runtime::Get();
    // Shards beyond the number of threads wrap around: with four threads shard 5 shares loop 1
    // with shard 1.
    for (size_t i = 0; i < shards; i++) {
      // A test loop stands for every loop.
      shards_[i]->ex = base::Runtime::CurrentIsManual() ? rt.Here() : rt.LoopExecutor(i % rt.threads());
    }
  }
}

std::shared_ptr<AsyncStack> AsyncStack::Create(LinkWriter* link, StackOptions opts, base::Clock& clock, size_t shards) {
  const std::vector<LinkWriter*> links(std::max<size_t>(1, shards), link);
  return Create(links, opts, clock);
}

std::shared_ptr<AsyncStack> AsyncStack::Create(std::span<LinkWriter* const> links, StackOptions opts,
                                               base::Clock& clock) {
  // The callbacks are installed here and not in the constructor because they need a weak pointer
  // to the finished object. They must stay weak: the shards' stacks belong to this object, and a
  // strong capture would form a cycle that keeps it alive for ever.
  std::shared_ptr<AsyncStack> s(new AsyncStack(links, opts, clock));
  std::weak_ptr<AsyncStack> weak = s;
  for (size_t i = 0; i < s->shards_.size(); i++) {
    Shard& sh = *s->shards_[i];
    sh.clock->SetOwner(s, sh.ex);
    sh.stack->SetTcpForwarder([weak, i](const TcpRequest& r) {
      if (auto self = weak.lock()) self->OnRequest(i, r);
    });
  }
  // Fragments all go to shard 0; what they make up goes on to its flow's shard.
  if (s->shards_.size() > 1) {
    s->shards_[0]->stack->SetReassembledHook([weak](std::span<const uint8_t> whole) {
      auto self = weak.lock();
      return self && self->Redirect(whole);
    });
  }
  return s;
}

// Connections, open requests and handler tasks each hold a strong reference, so this runs only
// after the last of them has gone.
AsyncStack::~AsyncStack() {
  for (auto& s : shards_) {
    std::lock_guard lk(s->mu);
    s->stack->Close();
  }
}

void AsyncStack::SetTcpHandler(TcpHandler h) {
  std::lock_guard lk(handler_mu_);
  tcp_handler_ = std::move(h);
}

void AsyncStack::SetUdpHandler(UdpHandler h) {
  // The same handler goes to each shard. Shards process packets under separate locks, so it can be
  // called on several threads at once.
  for (auto& s : shards_) {
    std::lock_guard lk(s->mu);
    s->stack->SetUdpHandler(h);
  }
}

size_t AsyncStack::ShardOf(const FlowId& flow) const {
  if (shards_.size() == 1) return 0;
  return FlowIdHash{}(flow) % shards_.size();
}

size_t AsyncStack::ShardOf(std::span<const uint8_t> packet) const {
  if (shards_.size() == 1) return 0;
  auto ip = ParseIp(packet, false);
  // Later fragments carry no ports, so a fragment cannot be hashed by its flow; sending them all
  // to one shard lets them meet for reassembly. The check for four bytes is what makes the port
  // reads below valid.
  if (!ip || ip->fragment || (ip->protocol != kProtoTcp && ip->protocol != kProtoUdp) || ip->transport.size() < 4) {
    return 0;
  }
  const auto t = ip->transport;
  // The packet's destination becomes flow.local and its source flow.remote, the same order as
  // elsewhere, since swapping them would change the hash. Ports are big-endian: bytes 0x01 0xbb
  // give 1 << 8 | 187 = 443.
  const FlowId flow{SockAddr{ip->dst, static_cast<uint16_t>(t[2] << 8 | t[3])},
                    SockAddr{ip->src, static_cast<uint16_t>(t[0] << 8 | t[1])}};
  return ShardOf(flow);
}

void AsyncStack::DeliverTo(size_t shard, std::span<const std::span<const uint8_t>> packets,
                           std::span<const RxChecksum> csums) {
  Shard& s = *shards_[shard];
  std::lock_guard lk(s.mu);
  // Declared after the guard and so destroyed before it: the mark does not outlast the lock it
  // speaks of.
  InShard mark(this, shard);
  for (size_t i = 0; i < packets.size(); i++) s.stack->Deliver(packets[i], i < csums.size() ? csums[i] : RxChecksum{});
}

// Runs within shard 0's processing, with its lock held. Delivering from here would nest a second
// shard's lock inside it, so the datagram is parked instead, as a copy because delivery happens
// after this call has returned. False means that it belongs to shard 0 itself.
bool AsyncStack::Redirect(std::span<const uint8_t> whole) {
  const size_t to = ShardOf(whole);
  if (to == 0) return false;
  std::lock_guard lk(redirect_mu_);
  redirected_.emplace_back(whole.begin(), whole.end());
  have_redirected_.store(true, std::memory_order_release);
  return true;
}

void AsyncStack::DeliverRedirected() {
  // With nothing parked this one atomic load is the whole cost, and the mutex is left alone.
  if (!have_redirected_.load(std::memory_order_acquire)) return;
  std::vector<std::vector<uint8_t>> packets;
  {
    std::lock_guard lk(redirect_mu_);
    // Swapping lets other threads park datagrams while these are delivered. The flag is cleared
    // under the mutex that Redirect holds to set it, so a datagram parked after the swap sets it
    // again and is not forgotten.
    packets.swap(redirected_);
    have_redirected_.store(false, std::memory_order_relaxed);
  }
  for (const auto& p : packets) {
    const std::span<const uint8_t> one[1] = {p};
    DeliverTo(ShardOf(p), one);
  }
}

void AsyncStack::Deliver(std::span<const uint8_t> packet, RxChecksum csum) {
  const std::span<const uint8_t> one[1] = {packet};
  const RxChecksum one_csum[1] = {csum};
  DeliverTo(ShardOf(packet), one, one_csum);
  DeliverRedirected();
}

void AsyncStack::DeliverBatch(std::span<const std::span<const uint8_t>> packets, std::span<const RxChecksum> csums) {
  if (shards_.size() == 1) {
    DeliverTo(0, packets, csums);
    DeliverRedirected();
    return;
  }
  // Each shard's packets in their order, under one taking of its lock.
  std::vector<std::pair<size_t, size_t>> by_shard;  // shard, packet index
  by_shard.reserve(packets.size());
  for (size_t i = 0; i < packets.size(); i++) by_shard.emplace_back(ShardOf(packets[i]), i);
  // For packets 0 to 4 of shards 1, 0, 1, 0, 1 this gives (0,1), (0,3), (1,0), (1,2), (1,4), and
  // so two calls of DeliverTo. The sort must be stable, or segments of one connection would reach
  // TCP out of order.
  std::stable_sort(by_shard.begin(), by_shard.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::span<const uint8_t>> run;
  std::vector<RxChecksum> run_csums;
  run.reserve(by_shard.size());
  for (size_t i = 0; i < by_shard.size();) {
    const size_t shard = by_shard[i].first;
    run.clear();
    run_csums.clear();
    for (; i < by_shard.size() && by_shard[i].first == shard; i++) {
      const size_t at = by_shard[i].second;
      run.push_back(packets[at]);
      // Looked up by the packet's index in the batch, which keeps run_csums parallel to run after
      // the sort.
      run_csums.push_back(at < csums.size() ? csums[at] : RxChecksum{});
    }
    DeliverTo(shard, run, run_csums);
  }
  DeliverRedirected();
}

base::Result<void> AsyncStack::WriteRawUdp(std::span<const uint8_t> payload, const SockAddr& from, const SockAddr& to) {
  // Inside a shard's processing the write goes out through that shard, whose lock is held
  // already; otherwise through the flow's own.
  const size_t shard = t_stack == this ? t_shard : ShardOf(FlowId{from, to});
  Shard& s = *shards_[shard];
  // When the thread is inside this shard it takes the lock a second time, which is why mu is
  // recursive.
  std::lock_guard lk(s.mu);
  return s.stack->WriteRawUdp(payload, from, to);
}

void AsyncStack::Close() {
  for (auto& s : shards_) {
    std::lock_guard lk(s->mu);
    s->stack->Close();
  }
}

asio::awaitable<base::Result<void>> AsyncStack::Close(base::Duration bound, base::Clock& clock) {
  // The stack closes before the wait begins, so that handlers waiting on its connections can come
  // to an end within the bound.
  Close();
  auto r = co_await handlers_.Close(bound, clock);
  co_return r;
}

// Shards are locked one after another, so under traffic the sum mixes slightly different moments.
// A counter added to StackStats has to be added here too, or it keeps its initial value in the
// result.
StackStats AsyncStack::Stats() {
  StackStats sum;
  for (auto& s : shards_) {
    std::lock_guard lk(s->mu);
    const StackStats& t = s->stack->stats();
    sum.packets_in += t.packets_in;
    sum.packets_out += t.packets_out;
    sum.dropped_bad_version += t.dropped_bad_version;
    sum.dropped_malformed += t.dropped_malformed;
    sum.dropped_checksum += t.dropped_checksum;
    sum.dropped_fragment += t.dropped_fragment;
    sum.reassembled += t.reassembled;
    sum.dropped_other += t.dropped_other;
    sum.tcp_segments_in += t.tcp_segments_in;
    sum.tcp_segments_out += t.tcp_segments_out;
    sum.tcp_retransmits += t.tcp_retransmits;
    sum.tcp_timeouts += t.tcp_timeouts;
    sum.tcp_lost_retransmits += t.tcp_lost_retransmits;
    sum.tcp_resets_sent += t.tcp_resets_sent;
    sum.tcp_syn_over_limit += t.tcp_syn_over_limit;
    sum.tcp_requests += t.tcp_requests;
    sum.udp_in += t.udp_in;
    sum.udp_unhandled += t.udp_unhandled;
    sum.link_errors += t.link_errors;
  }
  return sum;
}

size_t AsyncStack::Connections() {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->stack->connections();
  }
  return n;
}

size_t AsyncStack::Inflight() {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->stack->inflight();
  }
  return n;
}

size_t AsyncStack::MemoryInUse() {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->stack->memory_in_use();
  }
  return n;
}

void AsyncStack::OnRequest(size_t shard, const TcpRequest& r) {
  // Under the shard's lock, inside its processing.
  bool handled;
  {
    std::lock_guard lk(handler_mu_);
    handled = static_cast<bool>(tcp_handler_);
  }
  if (!handled) {
    shards_[shard]->stack->CompleteRequest(r.id, true);
    return;
  }
  // From here on the request object answers for the id: if the handler drops it, its destructor
  // completes the request. The handler gets a task of its own because this code holds the shard's
  // lock and must not wait.
  TcpForwardRequest req(shared_from_this(), shard, r.id, r.flow);
  handlers_.Spawn(RunHandler(shared_from_this(), std::move(req)), shards_[shard]->ex);
}

asio::awaitable<void> AsyncStack::RunHandler(std::shared_ptr<AsyncStack> self, TcpForwardRequest req) {
  // The copy lives in this coroutine's frame, so replacing the handler meanwhile does not destroy
  // the function object in use. If the handler was removed after OnRequest looked, req is dropped
  // and completes without a reset.
  TcpHandler handler;
  {
    std::lock_guard lk(self->handler_mu_);
    handler = self->tcp_handler_;
  }
  if (handler) {
    auto run = handler(std::move(req));
    co_await std::move(run);
  }
}

// ---------------------------------------------------------------------------------------
// TcpForwardRequest

TcpForwardRequest::TcpForwardRequest(std::shared_ptr<AsyncStack> stack, size_t shard, uint64_t id, FlowId flow)
    : stack_(std::move(stack)), shard_(shard), id_(id), flow_(flow), done_(false) {}

// The source is marked done, so that only one of the two objects completes the id.
TcpForwardRequest::TcpForwardRequest(TcpForwardRequest&& o) noexcept
    : stack_(std::move(o.stack_)), shard_(o.shard_), id_(o.id_), flow_(o.flow_), done_(std::exchange(o.done_, true)) {}

TcpForwardRequest& TcpForwardRequest::operator=(TcpForwardRequest&& o) noexcept {
  if (this != &o) {
    // Completes the request held so far; overwriting it would leave it open in the stack.
    Complete(false);
    stack_ = std::move(o.stack_);
    shard_ = o.shard_;
    id_ = o.id_;
    flow_ = o.flow_;
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

TcpForwardRequest::~TcpForwardRequest() { Complete(false); }

void TcpForwardRequest::Complete(bool reset) {
  if (done_ || !stack_) return;
  // Set before the call into the stack, so that the id is completed once however often this is
  // called; the destructor relies on that.
  done_ = true;
  AsyncStack::Shard& s = *stack_->shards_[shard_];
  std::lock_guard lk(s.mu);
  s.stack->CompleteRequest(id_, reset);
}

// Leaves done_ as it is: the request remains open after this returns, whatever the result, until
// Complete or the destructor ends it.
asio::awaitable<base::Result<std::shared_ptr<TcpConn>>> TcpForwardRequest::CreateEndpoint(const base::Context& ctx) {
  if (done_ || !stack_) co_return base::Fail("connection request already completed");
  std::shared_ptr<TcpConn> conn;
  AsyncStack::Shard& s = *stack_->shards_[shard_];
  {
    // Endpoint and connection are made under one hold of the lock, so that the observer is in
    // place before a packet can change the endpoint's state.
    std::lock_guard lk(s.mu);
    auto ep = s.stack->CreateEndpoint(id_);
    if (!ep) co_return base::Fail(ep.error());
    conn = std::make_shared<TcpConn>(stack_, shard_, *ep);
  }
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (conn->ep_->Established()) break;
      if (conn->ep_->error()) co_return base::Fail(*conn->ep_->error());
      if (conn->ep_->state() == TcpState::kClosed) co_return base::Fail("connection closed during the handshake");
    }
    TcpConn::ReadyOp op(conn.get(), TcpConn::Want::kEstablished);
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(op, done);
    if (i == 1) {
      // The caller gets no connection to close, so the half-open one is ended here.
      conn->Abort();
      co_return base::Fail(*ctx.Err());
    }
  }
  co_return conn;
}

// ---------------------------------------------------------------------------------------
// TcpConn

TcpConn::TcpConn(std::shared_ptr<AsyncStack> stack, size_t shard, std::shared_ptr<TcpEndpoint> ep)
    : stack_(std::move(stack)),
      shard_index_(shard),
      shard_(*stack_->shards_.at(shard)),
      ep_(std::move(ep)),
      flow_(ep_->flow()),
      state_(shard_.clock->inner()) {
  what_ = "tcp " + flow_.local.String() + "->" + flow_.remote.String();
  state_.SetWhat(what_);
  // Called under the shard's lock (the caller holds it).
  ep_->SetObserver([this](uint32_t events) { OnEvent(events); });
}

TcpConn::~TcpConn() {
  // The observer captures a bare this and must be gone before the object is; taking the lock also
  // waits for an OnEvent in progress. The member stack_ is destroyed after this body, so the shard
  // and its mutex outlive the guard.
  std::lock_guard lk(shard_.mu);
  if (state_.Close()) ep_->Close();
  ep_->SetObserver(nullptr);
  // The endpoint goes now, under the lock: this may be its last reference.
  ep_.reset();
}

void TcpConn::WakeLocked(base::WaiterList& list) { list.FireAll(); }

// A state change wakes both sides, since the end of a connection concerns readers and writers
// alike. A woken task checks again for itself, so a needless wake-up costs it only another round.
void TcpConn::OnEvent(uint32_t events) {
  if ((events & (TcpEndpoint::kReadable | TcpEndpoint::kStateChanged)) && !readers_.Empty()) WakeLocked(readers_);
  if ((events & (TcpEndpoint::kWritable | TcpEndpoint::kStateChanged)) && !writers_.Empty()) WakeLocked(writers_);
}

// True means that the operation would not wait, not that it would succeed. Every reason for which
// a waiting loop returns has to count as ready here, or a task would sleep on something that has
// already happened.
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
      std::lock_guard lk(shard_.mu);
      // After Close end of stream; after the deadline "read ...: i/o timeout".
      if (auto e = state_.Check(base::ConnState::Dir::kRead)) co_return base::Fail(*e);
      // Bytes come before end of stream and errors, so that what the endpoint still holds is
      // handed out before the caller learns of the end.
      const size_t n = ep_->Read(buf);
      if (n > 0) co_return n;
      if (ep_->ReadEof()) co_return base::Fail(base::Eof());
      if (ep_->error()) co_return base::Fail(OpError("read", *ep_->error()));
      if (ep_->state() == TcpState::kClosed) co_return base::Fail(base::Eof());
    }
    // Looked at only after the attempt, so a Read with data at hand succeeds even when ctx has
    // ended.
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    ReadyOp op(this, Want::kRead);
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(op, state_.Interrupt(base::ConnState::Dir::kRead), done);
    // Indexes 0 (ready) and 1 (deadline change or Close) both go round again, and the checks at
    // the top find the result.
    if (i == 2) co_return base::Fail(*ctx.Err());
  }
}

size_t TcpConn::TryRead(std::span<uint8_t> buf) {
  std::lock_guard lk(shard_.mu);
  if (state_.Check(base::ConnState::Dir::kRead)) return 0;
  return ep_->Read(buf);
}

size_t TcpConn::ReadableBytes() {
  std::lock_guard lk(shard_.mu);
  return ep_->Readable();
}

asio::awaitable<base::Result<void>> TcpConn::WaitReadable(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lk(shard_.mu);
      // Holds for this moment only: another reader may take the bytes before the caller's Read,
      // which then waits.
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
  // With nothing but empty parts this succeeds before any check, even on a closed connection.
  if (parts.empty()) co_return base::Ok();
  // Held across all the waits below. A large write is queued in several rounds, and without this
  // the bytes of another writer could land between them. The shard's lock cannot serve, as it is
  // released before each wait.
  auto guard = co_await write_mu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  // The next byte to queue. With parts of 3000 and 2000 bytes and room for 4000, the first round
  // ends at part 1, off 1000, and the next one resumes there.
  size_t part = 0, off = 0;
  while (part < parts.size()) {
    {
      std::lock_guard lk(shard_.mu);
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
      // Also needed when only some of the data fitted: the room waited for below appears as sent
      // data is acknowledged.
      ep_->Push();
      if (!full) break;
      if (ep_->Writable() > 0) continue;  // memory was short; try what fits now
    }
    // Some of the bytes may be queued by now, and the error does not say how many, so a caller
    // cannot simply repeat the write on the same stream.
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    ReadyOp op(this, Want::kWrite);
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(op, state_.Interrupt(base::ConnState::Dir::kWrite), done);
    if (i == 2) co_return base::Fail(*ctx.Err());
  }
  co_return base::Ok();
}

void TcpConn::Close() {
  std::lock_guard lk(shard_.mu);
  if (!state_.Close()) return;
  ep_->Close();
  // With the observer gone no event will wake anyone, so both lists are fired by hand below; the
  // woken tasks then find the closed state in state_.
  ep_->SetObserver(nullptr);
  WakeLocked(readers_);
  WakeLocked(writers_);
}

void TcpConn::Abort() {
  std::lock_guard lk(shard_.mu);
  // The result is ignored, unlike in Close, so that Abort can still cut short a connection that
  // was closed gracefully before.
  state_.Close();
  ep_->Abort();
  ep_->SetObserver(nullptr);
  WakeLocked(readers_);
  WakeLocked(writers_);
}

base::Result<void> TcpConn::CloseWrite() {
  std::lock_guard lk(shard_.mu);
  if (state_.Closed()) return base::Fail(state_.ClosedError("close"));
  // Ends the sending side only; state_ stays open, so reads go on as before.
  ep_->Shutdown();
  return base::Ok();
}

void TcpConn::SetKeepAlive(bool on) {
  std::lock_guard lk(shard_.mu);
  ep_->SetKeepAlive(on);
}

TcpEndpoint::Info TcpConn::Info() {
  std::lock_guard lk(shard_.mu);
  return ep_->info();
}

base::NetAddr TcpConn::LocalAddr() const { return flow_.local.ToNetAddr("tcp"); }
base::NetAddr TcpConn::RemoteAddr() const { return flow_.remote.ToNetAddr("tcp"); }

// A Read already waiting learns of the change through state_.Interrupt, then checks the new
// deadline in its next round.
void TcpConn::SetReadDeadline(std::optional<base::MonoTime> t) { state_.SetDeadline(base::ConnState::Dir::kRead, t); }
void TcpConn::SetWriteDeadline(std::optional<base::MonoTime> t) { state_.SetDeadline(base::ConnState::Dir::kWrite, t); }

}  // namespace platform::netstack
