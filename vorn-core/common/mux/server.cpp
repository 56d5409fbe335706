/*
 * Serves multiplexed connections. A connection to the marker destination gets a worker, while
 * other destinations pass straight to the dispatcher. The worker reads frames one after another,
 * opens a session through the dispatcher for a New frame and copies frame data to that session's
 * output; a task per session copies the replies back as frames on the shared link. A handler must
 * consume its frame's data before it returns success, or the next read would take payload for
 * metadata, and an error from it ends the worker. UDP flows with a global id also live in a table
 * shared between workers, under that table's mutex, so that a flow can move to another connection.
 */
#include "vorn-core/common/mux/server.h"

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::mux {

// The family is checked first, so that Domain() is read just for a domain address. Port and
// network play no part: the marker domain with port 1 matches too.
bool IsMarkerDestination(const net::Destination& dest) {
  return dest.Address.Family() == net::AddressFamily::Domain && dest.Address.Domain() == kMarkerDomain;
}

Server::Server(std::shared_ptr<routing::Dispatcher> dispatcher, base::Clock& clock)
    : dispatcher_(std::move(dispatcher)), clock_(clock) {}

// The server starts without a dispatcher and the callback fills it in once the feature is there;
// until then Dispatch and DispatchLink return an error. The callback holds a weak pointer, so
// waiting for the feature does not keep a dropped server alive.
base::Result<std::shared_ptr<Server>> Server::New(const base::Context& ctx) {
  auto s = std::make_shared<Server>(nullptr);
  std::weak_ptr<Server> weak = s;
  auto r = core::RequireFeatures<routing::Dispatcher>(ctx, [weak](std::shared_ptr<routing::Dispatcher> d) {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->dispatcher_ = std::move(d);
    }
    return base::Ok();
  });
  if (!r) return base::Fail(r.error());
  return s;
}

// Returns a copy of the pointer taken under the lock. Callers keep that copy across their
// co_awaits, without holding the mutex while suspended.
std::shared_ptr<routing::Dispatcher> Server::dispatcher() const {
  std::lock_guard lk(mu_);
  return dispatcher_;
}

// For the marker, two pipes are joined crosswise: what the caller writes to upW the worker reads
// from upR, and what the worker writes to downW the caller reads from downR. The call returns at
// once, while the worker runs on in its own tasks.
boost::asio::awaitable<base::Result<transport::Link>> Server::Dispatch(const base::Context& ctx,
                                                                       net::Destination dest) {
  auto d = dispatcher();
  if (!d) co_return std::unexpected(errors::New("dispatcher is not available").ToBase());
  if (!IsMarkerDestination(dest)) {
    auto link = co_await d->Dispatch(ctx, dest);
    co_return link;
  }
  const auto options = pipe::OptionsFromContext(ctx);
  auto [upR, upW] = pipe::New(options);
  auto [downR, downW] = pipe::New(options);
  keep(ServerWorker::New(ctx, d, transport::Link{upR, downW}, clock_));
  co_return transport::Link{downR, upW};
}

// Here the caller brings the link, so for the marker the call lasts as long as the worker uses it:
// it returns once the worker has closed or the context is done. Both endings count as success.
boost::asio::awaitable<base::Result<void>> Server::DispatchLink(const base::Context& ctx, net::Destination dest,
                                                                transport::Link link) {
  auto d = dispatcher();
  if (!d) co_return std::unexpected(errors::New("dispatcher is not available").ToBase());
  if (!IsMarkerDestination(dest)) {
    auto r = co_await d->DispatchLink(ctx, dest, std::move(link));
    co_return r;
  }
  auto w = ServerWorker::New(ctx, d, std::move(link), clock_);
  keep(w);
  base::ContextDone cd(ctx);
  // The wait object is held by reference, and the local w keeps the worker alive during the wait.
  auto& closed = w->WaitClosed();
  co_await base::FirstOf(cd, closed);
  co_return base::Result<void>{};
}

// Reads one frame's data and drops it, so that the reader stands at the next metadata block. The
// stream reader serves packet frames too, since nobody looks at the content.
boost::asio::awaitable<base::Result<void>> DiscardFrameData(std::shared_ptr<buf::BufferedReader> reader) {
  auto r = NewStreamReader(std::move(reader));
  auto sink = buf::Discard();
  co_return co_await buf::Copy(*r, *sink);
}

// Copies one frame's data to the session's output and tells the two sides of a failure apart. A
// failed read is returned, because the position in the connection is lost. A failed write concerns
// this session alone: it is closed, the rest of the frame is dropped and the connection goes on.
// `write_failed` may be null, and is left untouched unless a write fails.
boost::asio::awaitable<base::Result<void>> DeliverFrameData(std::shared_ptr<Session> s, const FrameMetadata& meta,
                                                            std::shared_ptr<buf::BufferedReader> reader,
                                                            bool* write_failed) {
  std::optional<net::Destination> dest;
  // A Keep frame may come without a target; the reader then gets no address to tag the datagram
  // with.
  if (meta.Target.IsValid()) dest = meta.Target;
  auto rr = s->NewReader(reader, dest);
  auto out = s->output;
  auto r = co_await buf::Copy(*rr, *out);
  if (r || !buf::IsWriteError(r.error())) co_return r;
  if (write_failed) *write_failed = true;
  (void)s->Close(false);
  // A packet frame carries one datagram: whatever of it was not taken is already read.
  if (s->transferType == TransferType::Packet) co_return base::Result<void>{};
  // The same reader goes on where the failed copy stopped, so it drops what is left of this frame
  // and stops at its end.
  auto sink = buf::Discard();
  auto rest = co_await buf::Copy(*rr, *sink);
  co_return rest;
}

// reader_ is built from link_.Reader, so link_ has to be declared before it in the class. Without
// a table of its own the worker uses the global one, which is how workers of different connections
// find each other's flows.
ServerWorker::ServerWorker(std::shared_ptr<routing::Dispatcher> dispatcher, transport::Link link, base::Clock& clock,
                           std::shared_ptr<XUDPTable> table)
    : dispatcher_(std::move(dispatcher)),
      link_(std::move(link)),
      sessionManager_(SessionManager::New()),
      done_(done::New()),
      clock_(clock),
      reader_(std::make_shared<buf::BufferedReader>(link_.Reader)),
      table_(table ? std::move(table) : XUDPTable::Global()) {}

// The list is swept when its size is a power of two from 16 up: 16 & 15 is 0, so it sweeps, while
// 20 & 19 is 16, so it does not. The entries are weak and do not prolong a worker's life.
void Server::keep(const std::shared_ptr<ServerWorker>& w) {
  std::lock_guard lk(mu_);
  // Dropping the gone ones when the list doubles keeps the cost per worker constant.
  if (workers_.size() >= 16 && (workers_.size() & (workers_.size() - 1)) == 0) {
    std::erase_if(workers_, [](const std::weak_ptr<ServerWorker>& x) { return x.expired(); });
  }
  workers_.push_back(w);
}

// Takes strong references under the lock and lets go of it before the first co_await. The workers
// are first told to close, so that they wind down side by side, and then awaited in turn on one
// shared budget. Errors are collected, so a worker that fails to end does not keep the others from
// being awaited.
boost::asio::awaitable<base::Result<void>> Server::Close(base::Duration bound) {
  common::CloseBudget budget(bound, clock_);
  std::vector<std::shared_ptr<ServerWorker>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& x : workers_) {
      if (auto w = x.lock()) live.push_back(std::move(w));
    }
    workers_.clear();
  }
  for (auto& w : live) w->Close();
  std::vector<std::optional<base::Error>> errs;
  for (auto& w : live) {
    auto r = co_await w->Close(budget.Left());
    errs.push_back(errors::AsOptional(r));
  }
  if (auto e = errors::CombineAll(errs)) co_return base::Fail(*e);
  co_return base::Ok();
}

ServerWorker::~ServerWorker() = default;

// Signals the close first and then waits, up to `bound`, for the tasks in the group: the frame
// loop, the idle monitor and the reply tasks of the sessions.
boost::asio::awaitable<base::Result<void>> ServerWorker::Close(base::Duration bound) {
  Close();
  auto r = co_await tasks_.Close(bound, clock_);
  co_return r;
}

// The tasks start after the shared pointer exists and hold it by value, so the worker lives until
// they have ended, even if the caller drops the result.
std::shared_ptr<ServerWorker> ServerWorker::New(base::Context ctx, std::shared_ptr<routing::Dispatcher> dispatcher,
                                                transport::Link link, base::Clock& clock,
                                                std::shared_ptr<XUDPTable> table) {
  std::shared_ptr<ServerWorker> w(new ServerWorker(std::move(dispatcher), std::move(link), clock, std::move(table)));
  if (auto in = session::InboundFromContext(ctx)) in->CanSpliceCopy = static_cast<session::SpliceState>(3);
  w->tasks_.Spawn(run(ctx, w));
  w->tasks_.Spawn(monitor(w));
  return w;
}

// The frame loop. It looks at the context and done_ between frames, and closes done_ on whichever
// way out it takes, so that the monitor and those waiting for the worker learn of it.
boost::asio::awaitable<void> ServerWorker::run(base::Context ctx, std::shared_ptr<ServerWorker> self) {
  while (!ctx.Done() && !self->done_->Done()) {
    auto r = co_await self->handleFrame(ctx, *self->reader_);
    if (!r) {
      // handleFrame wraps its errors, so a normal end of stream shows up only as the cause. It is
      // not logged.
      if (!base::IsEndOfStream(errors::Cause(r.error()))) errors::LogInfoInner(ctx, r.error(), "unexpected EOF");
      break;
    }
  }
  (void)self->done_->Close();
}

// Hands the worker's sessions, done signal and link to MonitorIdle with a period of 60 seconds.
// `self` keeps them alive until that returns.
boost::asio::awaitable<void> ServerWorker::monitor(std::shared_ptr<ServerWorker> self) {
  // Named first: no temporaries inside the co_await.
  const base::Duration period = std::chrono::seconds(60);
  auto watch = MonitorIdle(self->clock_, period, self->sessionManager_, self->done_, self->link_);
  co_await std::move(watch);
}

// The reply side of one session: copies the session's input into Keep frames until it ends or
// fails. A failure is marked first, so that the End frame carries the Error option. replyEnded is
// set after the End frame has been attempted, and the session is closed last.
boost::asio::awaitable<void> ServerWorker::handle(std::shared_ptr<ServerWorker> self, std::shared_ptr<Session> s) {
  auto writer = Writer::NewResponseWriter(s->ID, self->link_.Writer, s->transferType);
  auto in = s->input;
  auto r = co_await buf::Copy(*in, *writer);
  if (!r) {
    errors::LogInfoInner(base::Context::Background(), r.error(), "session ", static_cast<int64_t>(s->ID), " ends.");
    writer->SetError();
  }
  auto c = co_await writer->Close();
  (void)c;
  s->replyEnded->Set();
  (void)s->Close(false);
}

// Tells the peer that a session is over without needing a Session object. For id 7 the frame is 00
// 04 00 07 03 00; no data goes out, so the transfer type has no effect.
boost::asio::awaitable<base::Result<void>> ServerWorker::sendEnd(uint16_t id) {
  auto w = Writer::NewResponseWriter(id, link_.Writer, TransferType::Stream);
  co_return co_await w->Close();
}

// Handles one frame, metadata and then data. `reader` must stand at the start of a metadata block.
// run passes *reader_, so it is the same object that the handlers below read the data from.
boost::asio::awaitable<base::Result<void>> ServerWorker::handleFrame(base::Context ctx, buf::BufferedReader& reader) {
  FrameMetadata meta;
  // Decides whether Unmarshal looks for the source and local addresses, which are read on a
  // reverse connection alone.
  const bool reverse = session::IsReverseMuxFromContext(ctx);
  auto mr = co_await meta.Unmarshal(reader, reverse);
  if (!mr) co_return std::unexpected(errors::New("failed to read metadata").Base(mr.error()).ToBase());
  base::Result<void> r;
  switch (meta.Status) {
    case SessionStatus::KeepAlive:
      if (meta.HasOption(OptionData)) r = co_await DiscardFrameData(reader_);
      break;
    case SessionStatus::New: {
      // The mark belongs to this connection, so it is cleared before the context goes on to the
      // session opened here.
      auto sub = session::ContextWithIsReverseMux(ctx, false);
      r = co_await handleStatusNew(sub, std::move(meta), reader_);
      break;
    }
    case SessionStatus::Keep:
      r = co_await handleStatusKeep(ctx, meta, reader_);
      break;
    case SessionStatus::End:
      // An End for an id that is not known is no error. Its data, if it has some, still has to be
      // read.
      if (auto s = sessionManager_->Get(meta.SessionID)) (void)s->Close(false);
      if (meta.HasOption(OptionData)) r = co_await DiscardFrameData(reader_);
      break;
    default:
      co_return std::unexpected(errors::New("unknown status: ", static_cast<int64_t>(meta.Status)).AtError().ToBase());
  }
  if (!r) co_return std::unexpected(errors::New("failed to process data").Base(r.error()).ToBase());
  co_return base::Result<void>{};
}

// Without data there is nothing to deliver, so the session is not even looked up.
boost::asio::awaitable<base::Result<void>> ServerWorker::handleStatusKeep(base::Context ctx, const FrameMetadata& meta,
                                                                          std::shared_ptr<buf::BufferedReader> reader) {
  if (!meta.HasOption(OptionData)) co_return base::Result<void>{};
  auto s = sessionManager_->Get(meta.SessionID);
  if (!s) {
    // Tells the peer to stop sending for this id. The outcome is ignored, since the frame's data
    // must be read off in either case.
    auto e = co_await sendEnd(meta.SessionID);
    (void)e;
    co_return co_await DiscardFrameData(reader);
  }
  bool failed = false;
  auto r = co_await DeliverFrameData(s, meta, reader, &failed);
  // Logged but not turned into an error: the session is already closed, and `r` tells whether the
  // connection itself can still be read.
  if (failed) {
    errors::LogInfo(ctx, "failed to write to downstream writer. closing session ", static_cast<int64_t>(s->ID));
  }
  co_return r;
}

// Opens a session for a UDP flow known by its global id. The table entry is claimed by setting it
// to Initializing; then either the existing flow is taken from its old session or a new one is
// dispatched; last, the new session is stored in the entry, which turns Active. The lock is held
// for the table steps and released before each co_await, so the Initializing status is what keeps
// others away in between.
boost::asio::awaitable<base::Result<void>> ServerWorker::handleXUDP(base::Context ctx, const FrameMetadata& meta,
                                                                    std::shared_ptr<buf::BufferedReader> reader) {
  const std::string id = GlobalIDText(meta.GlobalID);
  buf::MultiBuffer mb;
  // The datagram is read before the table is consulted, so that even the conflict exit leaves the
  // reader at the next frame.
  if (meta.HasOption(OptionData)) {
    auto pr = NewPacketReader(reader, meta.Target);
    buf::ReadResult rr = co_await pr->ReadMultiBuffer();
    mb = std::move(rr.mb);
    if (rr.err && !base::IsEndOfStream(*rr.err)) {
      buf::ReleaseMulti(mb);
      co_return std::unexpected(*rr.err);
    }
  }

  std::shared_ptr<XUDP> x;
  std::shared_ptr<Session> old;
  bool fresh = false;
  {
    std::lock_guard lk(table_->Mutex());
    auto& m = table_->Map();
    auto it = m.find(meta.GlobalID);
    if (it == m.end()) {
      x = std::make_shared<XUDP>();
      x->GlobalID = meta.GlobalID;
      x->Status = XUDP::Initializing;
      x->Table = table_;
      m.emplace(meta.GlobalID, x);
      fresh = true;
    } else if (it->second->Status == XUDP::Initializing) {
      // Another frame is still setting this flow up. A null x with fresh unset marks the conflict
      // for the check after the lock.
      x = nullptr;
    } else {
      // Claims the existing entry: a further New for the same id now runs into the conflict branch
      // until the entry is Active again.
      x = it->second;
      x->Status = XUDP::Initializing;
      old = x->Mux;
    }
  }
  if (!x && !fresh) {
    errors::LogWarningInner(ctx, errors::New("conflict"), "XUDP hit ", id);
    // The datagram is dropped and no session is added, but success is returned, so the other
    // sessions of the connection go on.
    buf::ReleaseMulti(mb);
    co_return base::Result<void>{};
  }

  // An entry without a session has no flow to take over, so it is dispatched like a new one.
  bool needFlow = fresh || !old;
  if (!needFlow) {
    // Detach the flow from its old connection (which then sends End there) and hand this
    // datagram straight to the flow that already exists.
    (void)old->Close(false);
    auto& detached = *old->detached;
    // The new session takes over old->input, and two reply tasks must not read it at the same
    // time.
    auto d = co_await base::WaitFor(ctx, detached);
    (void)d;
    // The write below consumes mb, so a copy is made in case it fails and the datagram has to go
    // out through a new flow. Write copies the bytes alone; the peer address is set separately.
    buf::MultiBuffer spare;
    for (const auto& b : mb) {
      buf::Buffer c = buf::New();
      (void)c.Write(b.Bytes());
      c.UDP = b.UDP;
      spare.push_back(std::move(c));
    }
    auto out = old->output;
    auto w = co_await out->WriteMultiBuffer(std::move(mb));
    if (!w) {
      // The old flow no longer takes data. It is interrupted, and the code falls through to a
      // fresh dispatch with the saved copy.
      x->Interrupt();
      needFlow = true;
      mb = std::move(spare);
      errors::LogInfoInner(ctx, w.error(), "XUDP hit ", id);
    } else {
      buf::ReleaseMulti(spare);
      errors::LogInfo(ctx, "XUDP hit ", id);
    }
  }

  std::shared_ptr<buf::Reader> input;
  std::shared_ptr<buf::Writer> output;
  if (needFlow) {
    const base::Context fctx = session::ContextWithTimeoutOnly(ctx, true);
    auto dispatcher = dispatcher_;
    auto link = co_await dispatcher->Dispatch(fctx, meta.Target);
    if (!link) {
      buf::ReleaseMulti(mb);
      {
        std::lock_guard lk(table_->Mutex());
        // The lock was free during the dispatch, so the entry is erased only if it is still this
        // one.
        auto it = table_->Map().find(meta.GlobalID);
        if (it != table_->Map().end() && it->second == x) table_->Map().erase(it);
      }
      co_return std::unexpected(
          errors::New("XUDP new ", id)
              .Base(errors::New("failed to dispatch request to ", meta.Target.String()).Base(link.error()))
              .ToBase());
    }
    auto lw = link->Writer;
    auto wr = co_await lw->WriteMultiBuffer(std::move(mb));
    (void)wr;
    input = link->Reader;
    output = link->Writer;
    errors::LogInfo(ctx, "XUDP new ", id);
  } else {
    // The flow's ends move to the new session without a dispatch, so the dispatcher sees no second
    // request.
    input = old->input;
    output = old->output;
  }

  auto s = std::make_shared<Session>();
  s->input = input;
  s->output = output;
  s->ID = meta.SessionID;
  s->transferType = TransferType::Packet;
  s->XUDP = x;
  {
    // The session and the Active status are set in one locked step, so whoever finds the entry
    // Active also finds the session to detach.
    std::lock_guard lk(table_->Mutex());
    x->Mux = s;
    x->Status = XUDP::Active;
  }
  // A refused session gets no reply task that would close it later, so it is closed here.
  if (!sessionManager_->Add(s)) {
    (void)s->Close(false);
    co_return std::unexpected(errors::New("failed to add new session").ToBase());
  }
  tasks_.Spawn(handle(shared_from_this(), s));
  co_return base::Result<void>{};
}

// Opens a session for a New frame: prepares its context, checks the network, then dispatches, or
// leaves a flow with a global id to handleXUDP.
boost::asio::awaitable<base::Result<void>> ServerWorker::handleStatusNew(base::Context ctx, FrameMetadata meta,
                                                                         std::shared_ptr<buf::BufferedReader> reader) {
  base::Context sctx = session::SubContextFromMuxInbound(ctx);
  if (meta.Inbound && meta.Inbound->Source.IsValid() && meta.Inbound->Local.IsValid()) {
    if (auto in = session::InboundFromContext(sctx)) {
      // The inbound sits behind a shared pointer, so the addresses are changed in a copy and other
      // holders keep theirs.
      auto copy = std::make_shared<session::Inbound>(*in);
      copy->Source = meta.Inbound->Source;
      copy->Local = meta.Inbound->Local;
      sctx = session::ContextWithInbound(sctx, copy);
    }
  }
  errors::LogInfo(sctx, "received request for ", meta.Target.String());
  {
    // Built after the inbound was replaced, so From shows the source given in the metadata when
    // there is one.
    auto access = std::make_shared<log::AccessMessage>();
    access->To = meta.Target.String();
    access->Status = std::string(log::AccessAccepted);
    if (auto in = session::InboundFromContext(sctx); in && in->Source.IsValid()) {
      access->From = in->Source.String();
      if (in->User) access->Email = in->User->Email;
    }
    sctx = log::ContextWithAccessMessage(sctx, access);
  }
  // Unknown means no restriction. A mismatch is returned as an error, which ends the whole
  // connection and not just this request.
  const net::Network allowed = session::AllowedNetworkFromContext(sctx);
  if (allowed != net::Network::Unknown && meta.Target.Network != allowed) {
    co_return std::unexpected(errors::New("unexpected network ", net::NetworkName(meta.Target.Network)).ToBase());
  }
  if (meta.GlobalID != GlobalIDBytes{}) co_return co_await handleXUDP(sctx, meta, reader);
  auto dispatcher = dispatcher_;
  auto link = co_await dispatcher->Dispatch(sctx, meta.Target);
  if (!link) {
    if (meta.HasOption(OptionData)) {
      auto d = co_await DiscardFrameData(reader);
      (void)d;
    }
    co_return std::unexpected(errors::New("failed to dispatch request.").Base(link.error()).ToBase());
  }
  auto s = std::make_shared<Session>();
  s->input = link->Reader;
  s->output = link->Writer;
  s->ID = meta.SessionID;
  // The type picks the reader for incoming data and the framing of replies: one datagram per
  // frame, or a byte stream.
  s->transferType = meta.Target.Network == net::Network::UDP ? TransferType::Packet : TransferType::Stream;
  if (!sessionManager_->Add(s)) {
    (void)s->Close(false);
    co_return std::unexpected(errors::New("failed to add new session").ToBase());
  }
  // Started before the data is delivered, so replies can flow while the copy below waits for the
  // output to take more.
  tasks_.Spawn(handle(shared_from_this(), s));
  if (!meta.HasOption(OptionData)) co_return base::Result<void>{};
  // Passing null gives up the log line of the Keep path; a failed write still closes the session
  // and drains the frame.
  co_return co_await DeliverFrameData(s, meta, reader, nullptr);
}

}  // namespace vorn::mux
