/*
 * Carries many streams over a few shared connections. ClientManager asks its picker for a worker
 * and offers it the stream; a worker that accepts allocates a session and spawns a task that turns
 * the stream's input into frames. One reading task per worker takes the frames coming back and
 * delivers them by session ID. A new worker is joined by two pipes to one run of the outbound
 * protocol, and the end of that run closes the worker. The worker's done signal is the shared
 * state: once it is set, the worker counts as full and can be dropped.
 */
#include "vorn-core/common/mux/client.h"

#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/mux/server.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/xudp/xudp.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::mux {

ClientWorker::ClientWorker(transport::Link link, ClientStrategy strategy, base::Clock& clock)
    : sessionManager_(SessionManager::New()),
      link_(std::move(link)),
      done_(done::New()),
      strategy_(strategy),
      clock_(clock) {}

// The tasks start here and not in the constructor because each one needs a shared_ptr to the
// worker. Each holds that pointer until it ends, so letting go of the last outside reference does
// not stop a worker.
std::shared_ptr<ClientWorker> ClientWorker::New(transport::Link link, ClientStrategy strategy, base::Clock& clock) {
  std::shared_ptr<ClientWorker> w(new ClientWorker(std::move(link), strategy, clock));
  w->tasks_.Spawn(fetchOutput(w));
  w->tasks_.Spawn(monitor(w));
  return w;
}

boost::asio::awaitable<base::Result<void>> ClientWorker::Close(base::Duration bound) {
  Close();
  auto r = co_await tasks_.Close(bound, clock_);
  co_return r;
}

// The default for factories that run nothing of their own: there is nothing to wait for, so the
// bound is not used.
boost::asio::awaitable<base::Result<void>> ClientWorkerFactory::Close(base::Duration) { co_return base::Ok(); }

boost::asio::awaitable<base::Result<void>> WorkerPicker::Close(base::Duration) { co_return base::Ok(); }

// Compares the session count reported as TotalConnections, not the active ones, with the limit; 0
// means no limit. With a limit of 2, a count of 2 refuses further streams, even if one of the two
// has finished but is still counted.
bool ClientWorker::IsClosing() const {
  return strategy_.MaxConnection != 0 && sessionManager_->Count() >= strategy_.MaxConnection;
}

// Also true for a closed worker, so callers need only this one check before offering a stream.
// With MaxConcurrency 8, a worker with 7 active sessions still accepts and one with 8 refuses; 0
// means no limit.
bool ClientWorker::IsFull() const {
  if (IsClosing() || Closed()) return true;
  return strategy_.MaxConcurrency != 0 && sessionManager_->Size() >= strategy_.MaxConcurrency;
}

boost::asio::awaitable<bool> ClientWorker::Dispatch(base::Context ctx, transport::Link link) {
  if (IsFull()) co_return false;
  // Allocate gets the limits as well and can still refuse after the check above, for instance when
  // another stream took the last place in between. A refusal leaves the link unread, so the caller
  // can offer it to another worker.
  auto s = sessionManager_->Allocate(strategy_, link.Reader, link.Writer);
  if (!s) co_return false;
  // Spawned in the worker's own group, so the bounded Close waits for it too.
  tasks_.Spawn(fetchInput(ctx, shared_from_this(), s));
  // With a pipe as reader the call returns at once and the copying goes on in the background. With
  // any other reader it returns only when the session is done or the context ends, so the caller
  // stays occupied for that long.
  if (!std::dynamic_pointer_cast<pipe::Reader>(link.Reader)) {
    base::ContextDone ended(ctx);
    auto& sd = s->done->Wait();
    co_await base::FirstOf(ended, sd);
  }
  co_return true;
}

// Sends one stream's input to the server as frames of its session. The worker and the session are
// held by value, so both live until the copying ends.
boost::asio::awaitable<void> ClientWorker::fetchInput(base::Context ctx, std::shared_ptr<ClientWorker> self,
                                                      std::shared_ptr<Session> s) {
  auto outbounds = session::OutboundsFromContext(ctx);
  net::Destination dest;
  // The last outbound is the current one. Without any, the destination stays at its default, which
  // is then treated as a stream.
  if (!outbounds.empty()) dest = outbounds.back()->Target;
  s->transferType = dest.Network == net::Network::UDP ? TransferType::Packet : TransferType::Stream;
  std::shared_ptr<session::Inbound> inbound;
  if (session::IsReverseMuxFromContext(ctx)) inbound = session::InboundFromContext(ctx);
  auto writer = Writer::NewWriter(s->ID, dest, self->link_.Writer, s->transferType, xudp::GetGlobalID(ctx), inbound);
  errors::LogInfo(ctx, "dispatching request to ", dest.String());

  bool ok = true;
  auto in = s->input;
  base::Result<void> first;
  // Waits up to 100 ms for the first payload so that it can go out with the first write. Input
  // that arrives after 30 ms is sent along; if none arrives in time, an empty write goes out, so a
  // protocol in which the server speaks first is not held back. A reader without a timed read gets
  // the empty write at once.
  auto tr = std::dynamic_pointer_cast<buf::TimeoutReader>(in);
  if (!tr) {
    buf::MultiBuffer none;
    first = co_await writer->WriteMultiBuffer(std::move(none));
  } else {
    auto rr = co_await tr->ReadMultiBufferTimeout(std::chrono::milliseconds(100));
    if (!rr.err) {
      first = co_await writer->WriteMultiBuffer(std::move(rr.mb));
    } else if (base::IsTimeout(*rr.err) || rr.err->Text() == buf::ErrIOTimeout().Text()) {
      buf::ReleaseMulti(rr.mb);
      buf::MultiBuffer none;
      first = co_await writer->WriteMultiBuffer(std::move(none));
    } else {
      buf::ReleaseMulti(rr.mb);
      first = std::unexpected(*rr.err);
    }
  }
  if (!first) {
    errors::LogInfoInner(ctx, first.error(), "failed to write first payload");
    // Must come before Close below, so that the writer already knows of the failure when it ends
    // the session.
    writer->SetError();
    ok = false;
  }
  if (ok) {
    auto r = co_await buf::Copy(*in, *writer);
    if (!r) {
      errors::LogInfoInner(ctx, r.error(), "failed to fetch all input");
      writer->SetError();
    }
  }
  // Reached on every path, after success as well as failure, so the session does not stay open on
  // the server. The result is dropped because the stream is over either way.
  auto c = co_await writer->Close();
  (void)c;
  (void)s->Close(false);
}

// Handles a frame for an existing session. An error returned from here ends the whole worker, so
// trouble with a single session is kept out of the result.
boost::asio::awaitable<base::Result<void>> ClientWorker::handleKeep(const FrameMetadata& meta,
                                                                    std::shared_ptr<buf::BufferedReader> reader) {
  if (!meta.HasOption(OptionData)) co_return base::Result<void>{};
  auto s = sessionManager_->Get(meta.SessionID);
  // The session may have ended here while the server was still sending. The server is told to end
  // it, and the payload is read and dropped: left in the shared stream, its bytes would be taken
  // for the next frame's metadata.
  if (!s) {
    auto w = Writer::NewResponseWriter(meta.SessionID, link_.Writer, TransferType::Stream);
    auto e = co_await w->Close();
    (void)e;
    co_return co_await DiscardFrameData(reader);
  }
  // Set when the local receiver could not be written to. That is only logged; the result alone
  // decides whether the worker goes on.
  bool failed = false;
  auto r = co_await DeliverFrameData(s, meta, reader, &failed);
  if (failed) {
    errors::LogInfo(base::Context::Background(), "failed to write to downstream. closing session ",
                    static_cast<int64_t>(s->ID));
  }
  co_return r;
}

// The only reader of the worker's link: it takes one frame at a time, first the metadata and then
// the payload, if there is one. Each branch must consume its payload, or the next round starts in
// the middle of a frame.
boost::asio::awaitable<void> ClientWorker::fetchOutput(std::shared_ptr<ClientWorker> self) {
  auto reader = std::make_shared<buf::BufferedReader>(self->link_.Reader);
  const base::Context ctx = base::Context::Background();
  while (true) {
    FrameMetadata meta;
    auto mr = co_await meta.Unmarshal(*reader, false);
    if (!mr) {
      // The end of the stream is how a connection normally finishes, so it is not logged.
      if (!base::IsEndOfStream(mr.error())) errors::LogInfoInner(ctx, mr.error(), "failed to read metadata");
      break;
    }
    base::Result<void> r;
    switch (meta.Status) {
      case SessionStatus::KeepAlive:
      // This side opens the sessions, so a New frame from the server creates nothing and is
      // treated like KeepAlive.
      case SessionStatus::New:
        if (meta.HasOption(OptionData)) r = co_await DiscardFrameData(reader);
        break;
      case SessionStatus::Keep:
        r = co_await self->handleKeep(meta, reader);
        break;
      case SessionStatus::End:
        // The session may already be gone, and then there is nothing to close. Data in an End
        // frame is still read, but not delivered.
        if (auto s = self->sessionManager_->Get(meta.SessionID)) (void)s->Close(false);
        if (meta.HasOption(OptionData)) r = co_await DiscardFrameData(reader);
        break;
      default:
        errors::LogError(ctx, "unknown status: ", static_cast<int64_t>(meta.Status));
        r = std::unexpected(base::Error::New("unknown status"));
    }
    if (!r) {
      // An unknown status was already logged above, so only errors from the known ones are logged
      // here.
      if (meta.Status == SessionStatus::New || meta.Status == SessionStatus::Keep ||
          meta.Status == SessionStatus::End || meta.Status == SessionStatus::KeepAlive) {
        errors::LogInfoInner(ctx, r.error(), "failed to process data");
      }
      // After an error the position in the stream is no longer certain, so the loop ends for all
      // sessions and not just for one. The done signal set after the loop then keeps new streams
      // away.
      break;
    }
  }
  (void)self->done_->Close();
}

// Runs the idle check with a period of 16 seconds. Holding `self` keeps the link and the session
// manager alive for as long as the check runs.
boost::asio::awaitable<void> ClientWorker::monitor(std::shared_ptr<ClientWorker> self) {
  // Named first: no temporaries inside the co_await.
  const base::Duration period = std::chrono::seconds(16);
  auto watch = MonitorIdle(self->clock_, period, self->sessionManager_, self->done_, self->link_);
  co_await std::move(watch);
}

DialingWorkerFactory::~DialingWorkerFactory() = default;

boost::asio::awaitable<void> DialingWorkerFactory::runProxy(base::Context ctx, base::CancelFunc cancel,
                                                            std::shared_ptr<proxy::Outbound> proxy,
                                                            std::shared_ptr<internet::Dialer> dialer,
                                                            transport::Link link,
                                                            std::shared_ptr<ClientWorker> worker) {
  // Returns only when the protocol run is over, which for a healthy connection is its whole life.
  auto r = co_await proxy->Process(ctx, link, dialer);
  if (!r) {
    const base::Error& e = r.error();
    // End of stream, cancellation and a closed pipe are ordinary ways for a connection to finish,
    // so only other errors are logged.
    if (!base::IsEndOfStream(e) && !base::IsCancelled(e) && e.Kind() != base::ErrorKind::kClosedPipe) {
      errors::LogInfoInner(ctx, e, "failed to handler mux client connection");
    }
  }
  // With the run over, nothing moves bytes through the pipes any more. Closing the worker makes
  // IsFull true, so it refuses new streams.
  worker->Close();
  cancel();
}

// Returns before the protocol has connected. A connection that fails therefore does not appear as
// an error here, but later as a worker that has closed.
base::Result<std::shared_ptr<ClientWorker>> DialingWorkerFactory::Create() {
  auto [upR, upW] = pipe::New({pipe::WithSizeLimit(64 * 1024)});
  auto [downR, downW] = pipe::New({pipe::WithSizeLimit(64 * 1024)});
  // The pipes are crossed: what the worker writes to upW the protocol reads from upR, and what the
  // protocol writes to downW the worker reads from downR. Swapping two ends would make one side
  // read its own output.
  auto worker = ClientWorker::New(transport::Link{downR, upW}, Strategy, clock_);
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::Destination{net::DomainAddress(kMarkerDomain), net::Port(kMarkerPort), net::Network::TCP};
  // None of the requests' values; cancelled when the factory goes away.
  auto [ctx, cancel] = base::WithCancel(session::ContextWithOutbounds(tasks_.ctx(), {ob}));
  tasks_.Spawn(runProxy(ctx, cancel, Proxy, Dialer, transport::Link{upR, downW}, worker));
  return worker;
}

boost::asio::awaitable<base::Result<void>> DialingWorkerFactory::Close(base::Duration bound) {
  // The group's context is the parent of each run's context, and each run closes its own worker
  // when it ends.
  auto r = co_await tasks_.Close(bound, clock_);
  co_return r;
}

IncrementalWorkerPicker::~IncrementalWorkerPicker() {
  // The periodic task calls back into this object through a plain `this`, so it has to be stopped
  // before the members go away.
  if (cleanupTask_) (void)cleanupTask_->Close();
}

boost::asio::awaitable<base::Result<void>> IncrementalWorkerPicker::Close(base::Duration bound) {
  // One bound for all the waits below, not one for each. With 5 s in total, a first worker that
  // takes 2 s leaves 3 s for the other workers and the factory together.
  common::CloseBudget budget(bound, clock_);
  std::vector<std::shared_ptr<ClientWorker>> workers;
  {
    // The lock covers only this block and is released before the first co_await, since the
    // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
    // locked it.
    std::lock_guard lk(mu_);
    if (cleanupTask_) (void)cleanupTask_->Close();
    workers.swap(workers_);
  }
  // Signals all workers before waiting for the first, so they wind down side by side and share the
  // time.
  for (auto& w : workers) w->Close();
  std::vector<std::optional<base::Error>> errs;
  for (auto& w : workers) {
    auto r = co_await w->Close(budget.Left());
    // Errors are collected and do not stop the loop, so one worker that times out does not keep
    // the rest or the factory from being closed.
    errs.push_back(errors::AsOptional(r));
  }
  auto f = co_await Factory->Close(budget.Left());
  errs.push_back(errors::AsOptional(f));
  if (auto e = errors::CombineAll(errs)) co_return base::Fail(*e);
  co_return base::Ok();
}

size_t IncrementalWorkerPicker::WorkerCount() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

base::Result<void> IncrementalWorkerPicker::cleanup() {
  std::lock_guard lk(mu_);
  // Checked before the removal, so the run that drops the last worker still succeeds. Only the
  // next run, 30 seconds later, finds the list empty and ends the periodic task.
  if (workers_.empty()) return std::unexpected(base::Error::New("no worker"));
  std::erase_if(workers_, [](const std::shared_ptr<ClientWorker>& w) { return w->Closed(); });
  return base::Ok();
}

base::Result<std::shared_ptr<ClientWorker>> IncrementalWorkerPicker::PickAvailable() {
  task::Periodic* start = nullptr;
  std::shared_ptr<ClientWorker> picked;
  {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < workers_.size(); i++) {
      if (workers_[i]->IsFull()) continue;
      if (workers_.size() > 1 && i != workers_.size() - 1) std::swap(workers_[i], workers_.back());
      return workers_[i];
    }
    // Reached only when no kept worker has room. Closed ones count as full, so they are cleared
    // out before a new worker is added.
    std::erase_if(workers_, [](const std::shared_ptr<ClientWorker>& w) { return w->Closed(); });
    // Called under the lock, so two callers arriving together do not both create a worker when one
    // would do. If it fails, nothing has been added to the list.
    auto w = Factory->Create();
    if (!w) return std::unexpected(w.error());
    workers_.push_back(*w);
    picked = *w;
    if (!cleanupTask_) {
      cleanupTask_ = std::make_unique<task::Periodic>(
          std::chrono::seconds(30), [this] { return cleanup(); }, clock_);
    }
    // Only the pointer is taken here; Start is called after the lock is released because cleanup
    // locks the same mutex. Calling it for each new worker also revives a clean-up that ended with
    // "no worker".
    start = cleanupTask_.get();
  }
  (void)start->Start();
  return picked;
}

boost::asio::awaitable<base::Result<void>> ClientManager::Dispatch(base::Context ctx, transport::Link link) {
  // A picked worker can fill up or close before it is offered the stream, hence the repeated
  // tries. An error from the picker is not retried, since it means that no worker could be made.
  for (int i = 0; i < 16; i++) {
    auto w = Picker->PickAvailable();
    if (!w) co_return std::unexpected(w.error());
    auto worker = *w;
    // The link is passed as a copy, so it is still there for the next worker after a refusal.
    const bool took = co_await worker->Dispatch(ctx, link);
    if (took) co_return base::Result<void>{};
  }
  co_return std::unexpected(errors::New("unable to find an available mux client").AtWarning().ToBase());
}

boost::asio::awaitable<base::Result<void>> ClientManager::Close(base::Duration bound) {
  // A manager without a picker has no workers, so closing it succeeds at once.
  if (!Picker) co_return base::Ok();
  auto r = co_await Picker->Close(bound);
  co_return r;
}

namespace {

class managerAdapter final : public proxyman::outbound::MuxClientManager {
 public:
  explicit managerAdapter(std::shared_ptr<ClientManager> m) : m_(std::move(m)) {}
  bool Enabled() const override { return m_->Enabled; }
  boost::asio::awaitable<base::Result<void>> Dispatch(base::Context ctx, transport::Link link) override {
    // The coroutine works on its own copy of the pointer, so the manager outlives a wait even if
    // this adapter is destroyed meanwhile. Close below does the same.
    auto m = m_;
    co_return co_await m->Dispatch(ctx, std::move(link));
  }
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override {
    auto m = m_;
    auto r = co_await m->Close(bound);
    co_return r;
  }

 private:
  std::shared_ptr<ClientManager> m_;
};

}  // namespace

// Each call of the installed function builds its own manager, picker and factory, so handlers do
// not share workers. Building them opens no connection, even when `enabled` is false: the first
// one is made when a stream is dispatched and the picker needs a worker.
void RegisterClientFactory() {
  proxyman::outbound::SetMuxClientFactory(
      [](bool enabled, std::shared_ptr<proxy::Outbound> p, std::shared_ptr<internet::Dialer> dialer,
         proxyman::outbound::MuxStrategy s) -> std::shared_ptr<proxyman::outbound::MuxClientManager> {
        auto m = std::make_shared<ClientManager>();
        m->Enabled = enabled;
        auto factory = std::make_shared<DialingWorkerFactory>(std::move(p), std::move(dialer),
                                                              ClientStrategy{s.MaxConcurrency, s.MaxConnection});
        m->Picker = std::make_shared<IncrementalWorkerPicker>(factory);
        return std::make_shared<managerAdapter>(m);
      });
}

}  // namespace vorn::mux
