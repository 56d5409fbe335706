/*
 * Tries to keep at least one multiplexed connection open towards the portal and serves the streams
 * that arrive on it. A bridge's monitor loop dispatches to the bridge's domain and wraps the
 * resulting link in a worker, which is the dispatcher of its own server worker. Streams to the
 * reserved control domain feed that worker's state and idle timer; the others go on to the core's
 * dispatcher. The monitor reads the state on its next pass, so a drained or closed worker leaves
 * the list and can be replaced.
 */
#include "vorn-core/app/reverse/bridge.h"

#include "base/rand.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::reverse {

namespace asio = boost::asio;

bool isDomain(const net::Destination& dest, std::string_view domain) {
  return !dest.Address.Empty() && net::IsDomain(dest.Address.Family()) && dest.Address.Domain() == domain;
}

void FillInRandom(Control& c) {
  // The remainder is 0 to 63, so n is 1 to 64: a draw of 130 leaves 2 and gives 3 bytes.
  const size_t n = 1 + static_cast<size_t>(base::SecureUint64() % 64);
  auto bytes = base::SecureRandomBytes(n);
  c.set_random(std::string(bytes.begin(), bytes.end()));
}

std::shared_ptr<BridgeWorker> BridgeWorker::New(base::Context ctx, std::string tag,
                                                std::shared_ptr<routing::Dispatcher> dispatcher, transport::Link link,
                                                std::optional<base::Duration> idle, base::Clock& clock) {
  // The worker has to exist before the server worker, which takes it as its dispatcher; worker_ is
  // therefore filled in afterwards.
  std::shared_ptr<BridgeWorker> w(new BridgeWorker(std::move(tag), std::move(dispatcher), clock));
  auto server = mux::ServerWorker::New(std::move(ctx), w, std::move(link), clock);
  w->worker_ = server;
  if (idle) {
    std::weak_ptr<mux::ServerWorker> weak = server;
    w->timer_ = signal::CancelAfterInactivity(
        base::Context::Background(),
        [weak] {
          if (auto s = weak.lock()) s->Close();
        },
        *idle, clock);
  }
  return w;
}

bool BridgeWorker::Closed() const {
  auto s = worker_.lock();
  return !s || s->Closed();
}

bool BridgeWorker::IsActive() const { return State() == Control::ACTIVE && !Closed(); }

size_t BridgeWorker::Connections() const {
  auto s = worker_.lock();
  return s ? s->ActiveConnections() : 0;
}

void BridgeWorker::CloseWorker() {
  if (auto s = worker_.lock()) s->Close();
}

// Zero asks for the worker to be closed. Without a timer only zero has an effect, closing the
// server worker directly; the 24 h value is then ignored.
void BridgeWorker::setTimer(base::Duration d) {
  if (timer_) {
    timer_->SetTimeout(d);
  } else if (d == base::Duration::zero()) {
    CloseWorker();
  }
}

base::Context BridgeWorker::withTag(const base::Context& ctx) const {
  if (session::InboundFromContext(ctx)) return ctx;
  auto in = std::make_shared<session::Inbound>();
  in->Tag = tag_;
  return session::ContextWithInbound(ctx, in);
}

asio::awaitable<base::Result<transport::Link>> BridgeWorker::Dispatch(const base::Context& ctx, net::Destination dest) {
  if (isDomain(dest, kControlDomain)) {
    // The two pipes are crossed: what the server worker writes into p2 the handler reads, and p1
    // runs the other way. The handler is spawned, not awaited, because the caller needs toWorker
    // back before bytes can flow.
    auto p1 = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});
    auto p2 = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});
    transport::Link control{p2.first, p1.second};
    transport::Link toWorker{p1.first, p2.second};
    tasks_.Spawn(handleInternalConn(shared_from_this(), control));
    co_return toWorker;
  }
  const base::Context tagged = withTag(ctx);
  auto d = dispatcher_;
  auto link = co_await d->Dispatch(tagged, dest);
  co_return link;
}

asio::awaitable<base::Result<void>> BridgeWorker::DispatchLink(const base::Context& ctx, net::Destination dest,
                                                               transport::Link link) {
  if (isDomain(dest, kControlDomain)) {
    co_await handleInternalConn(shared_from_this(), std::move(link));
    co_return base::Ok();
  }
  const base::Context tagged = withTag(ctx);
  auto d = dispatcher_;
  auto r = co_await d->DispatchLink(tagged, dest, std::move(link));
  co_return r;
}

asio::awaitable<void> BridgeWorker::handleInternalConn(std::shared_ptr<BridgeWorker> self, transport::Link link) {
  for (;;) {
    buf::ReadResult rr = co_await link.Reader->ReadMultiBuffer();
    if (!rr.mb.empty()) {
      // Any data rearms the idle timer, before it is known to parse.
      if (self->timer_) self->timer_->Update();
      bool bad = false;
      for (auto& b : rr.mb) {
        if (bad || b.IsNull()) continue;
        Control c;
        auto bytes = b.Bytes();
        // A buffer is parsed as one whole message, so with several in a read the last state
        // stands. After a failure the rest are skipped, but states already stored remain.
        if (!c.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
          bad = true;
          continue;
        }
        self->state_.store(c.state(), std::memory_order_release);
      }
      buf::ReleaseMulti(rr.mb);
      if (bad) {
        errors::LogInfo(base::Context::Background(), "failed to parse proto message");
        self->setTimer(base::Duration::zero());
        co_return;
      }
    }
    if (rr.err) break;
  }
  // The control stream also ends when the portal drains the connection, with sessions still
  // running. No heartbeat will rearm the timer any more, so the 60 s limit would cut them off;
  // they get 24 h instead.
  if (self->Closed()) {
    self->setTimer(base::Duration::zero());
  } else {
    self->setTimer(std::chrono::hours(24));
  }
}

asio::awaitable<base::Result<std::shared_ptr<BridgeWorker>>> NewBridgeWorker(
    std::string domain, std::string tag, std::shared_ptr<routing::Dispatcher> dispatcher, base::Clock& clock) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = tag;
  const base::Context ctx = session::ContextWithInbound(base::Context::Background(), in);
  const net::Destination dest{net::DomainAddress(domain), net::Port(0), net::Network::TCP};
  auto link = co_await dispatcher->Dispatch(ctx, dest);
  if (!link) co_return base::Fail(link.error());
  co_return BridgeWorker::New(base::Context::Background(), std::move(tag), std::move(dispatcher), std::move(*link),
                              std::chrono::seconds(60), clock);
}

base::Result<std::shared_ptr<Bridge>> Bridge::New(const BridgeConfig& config,
                                                  std::shared_ptr<routing::Dispatcher> dispatcher, base::Clock& clock) {
  if (config.tag().empty()) return base::Fail(errors::New("bridge tag is empty"));
  if (config.domain().empty()) return base::Fail(errors::New("bridge domain is empty"));
  return std::shared_ptr<Bridge>(new Bridge(config.tag(), config.domain(), std::move(dispatcher), clock));
}

Bridge::~Bridge() {
  if (cancel_) cancel_();
}

base::Result<void> Bridge::Start() {
  std::lock_guard lk(mu_);
  if (cancel_) return base::Ok();
  auto [ctx, cancel] = base::WithCancel(tasks_.ctx());
  cancel_ = cancel;
  tasks_.Spawn(monitorLoop(shared_from_this(), ctx));
  return base::Ok();
}

base::Result<void> Bridge::Close() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but called after it, so nothing the call wakes meets a held mutex.
    // A second Close finds it empty.
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  return base::Ok();
}

std::vector<std::shared_ptr<BridgeWorker>> Bridge::Workers() const {
  std::lock_guard lk(mu_);
  return workers_;
}

asio::awaitable<void> Bridge::monitorLoop(std::shared_ptr<Bridge> self, base::Context ctx) {
  for (;;) {
    // Cancelling takes effect at the sleep: a pass under way finishes first.
    co_await self->monitor();
    auto s = co_await base::Sleep(ctx, std::chrono::seconds(2), self->clock_);
    if (!s) co_return;
  }
}

asio::awaitable<void> Bridge::monitor() {
  std::vector<std::shared_ptr<BridgeWorker>> kept;
  size_t active = 0;
  size_t sessions = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& w : workers_) {
      if (w->Closed()) {
        if (w->Timer()) w->Timer()->SetTimeout(base::Duration::zero());
        continue;
      }
      // A draining worker leaves the list and serves on until its connection ends.
      if (!w->IsActive()) continue;
      kept.push_back(w);
    }
    workers_ = kept;
  }
  for (auto& w : kept) {
    ++active;
    sessions += w->Connections();
  }
  // Integer division: two workers with 33 sessions give 16 and suffice; with 34 they give 17 and
  // one more connection is opened. Testing active first avoids dividing by zero.
  if (active != 0 && sessions / active <= 16) co_return;
  std::string domain = domain_;
  std::string tag = tag_;
  auto dispatcher = dispatcher_;
  // Awaited without the lock, since a mutex must not be held across a suspension. A failure is
  // only logged; the next pass tries again.
  auto w = co_await NewBridgeWorker(std::move(domain), std::move(tag), std::move(dispatcher), clock_);
  if (!w) {
    errors::LogWarningInner(base::Context::Background(), w.error(), "failed to create bridge worker");
    co_return;
  }
  std::lock_guard lk(mu_);
  workers_.push_back(*w);
}

}  // namespace vorn::reverse
