// The streamed API over the engine: exchanges, client connections, the server loop.
#include "platform/http3/stream.h"

#include <cstring>

#include "base/text.h"
#include "platform/http3/engine.h"

namespace platform::http3 {

namespace asio = boost::asio;
using base::Result;

// The first match wins when a name is repeated. An absent field and one with an empty value give
// the same result.
std::string Head::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// ---- Exchange

Exchange::Exchange(std::shared_ptr<EngineState> engine, std::shared_ptr<StreamState> stream,
                   std::shared_ptr<void> owner)
    : e_(std::move(engine)), s_(std::move(stream)), owner_(std::move(owner)) {}

// The decision is made under the lock but acted on after it is released, because Cancel takes the
// same lock. Server exchanges are left alone here.
Exchange::~Exchange() {
  bool abandon = false;
  {
    std::lock_guard lk(e_->mu);
    // A client exchange dropped before both directions ended gives the stream up.
    abandon = !e_->server && !s_->retired && !(s_->in_eof && s_->body_eof);
  }
  if (abandon) Cancel();
}

// Client side: waits for the head event or the end of `ctx`, then decides under the lock. The
// event alone does not mean success, so the state is examined: a final head is returned even if
// the stream has failed since, and only without one is the failure reported.
asio::awaitable<Result<Head>> Exchange::Response(base::Context ctx) {
  base::ContextDone done(ctx);
  const int i = co_await base::FirstOf(s_->head_event, done);
  if (i == 1) co_return base::Fail(*ctx.Err());
  std::lock_guard lk(e_->mu);
  if (s_->final_head) co_return s_->head;
  if (s_->failed) co_return base::Fail(*s_->failed);
  co_return base::Fail("http3: the stream ended without a response");
}

// The reference points into the stream state, which this exchange keeps alive, and is handed out
// without taking the lock.
const Head& Exchange::Request() const { return s_->head; }

// Bytes arrive in one of two ways: copied from the queued runs, or placed straight into `buf`
// while this call waits. `buf` must stay valid until the call returns, and each return after
// posting it takes it back first. Queued bytes are delivered before an end of stream or a failure
// is reported.
asio::awaitable<Result<size_t>> Exchange::Read(base::Context ctx, std::span<uint8_t> buf) {
  // An empty span in `direct` stands for "no reader's buffer", so an empty `buf` could not be
  // posted there.
  if (buf.empty()) co_return size_t{0};
  bool waiting = false;  // our buffer is the stream's `direct`
  for (;;) {
    {
      std::lock_guard lk(e_->mu);
      // Take the buffer back before anything else. A wake that brought no bytes falls through to
      // the checks below, which may post it again.
      if (waiting) {
        const size_t got = s_->direct_n;
        s_->direct = {};
        s_->direct_n = 0;
        waiting = false;
        if (got > 0) co_return got;
      }
      if (s_->InBytes() > 0) {
        // As many queued runs as fit, in order.
        size_t n = 0;
        // With a 10-byte buffer and runs of 4 and 8, this copies 4 and drops that run, then copies
        // 6 and leaves 2 in the second; `in_bytes` goes from 12 to 2.
        while (n < buf.size() && !s_->in.empty()) {
          InRun& run = s_->in.front();
          const size_t k = std::min(buf.size() - n, run.len);
          std::memcpy(buf.data() + n, run.data, k);
          n += k;
          run.data += k;
          run.len -= k;
          if (run.len == 0) s_->in.pop_front();
        }
        s_->in_bytes -= n;
        (void)s_->room.TrySend(1);
        co_return n;
      }
      if (s_->in_eof) co_return base::Fail(base::Eof());
      if (s_->failed) co_return base::Fail(*s_->failed);
      if (s_->cancelled) co_return base::Fail(base::ClosedPipe());
      // If another reader's buffer is already posted it is not replaced; this call then just waits
      // for a wake.
      if (s_->direct.empty()) {
        // The next DATA goes straight into `buf`.
        s_->direct = buf;
        s_->direct_n = 0;
        waiting = true;
      }
    }
    auto w = co_await s_->in_wake.Receive(ctx);
    if (!w) {
      std::lock_guard lk(e_->mu);
      // The wait ended with an error, but bytes may have landed in `buf` before the lock was
      // taken. They are returned, since they are not in the queue and would otherwise be lost.
      if (waiting) {
        const size_t got = s_->direct_n;
        s_->direct = {};
        s_->direct_n = 0;
        if (got > 0) co_return got;
      }
      co_return base::Fail(w.error());
    }
  }
}

Result<void> Exchange::SendResponse(int status, const std::vector<Header>& headers) {
  {
    std::lock_guard lk(e_->mu);
    if (s_->response_sent) return base::Fail("http3: the response head was sent already");
    if (s_->retired || s_->failed || s_->cancelled || e_->dead) return base::Fail(base::ClosedPipe());
    // Set before the submission, so a head that nghttp3 refuses still uses up the single attempt:
    // a second call fails with "sent already".
    s_->response_sent = true;
    const int rc = SubmitResponse(*e_, *s_, status, headers, true);
    if (rc != 0) return base::Fail(base::Errorf("http3: %s", nghttp3_strerror(rc)));
    Flush(*e_);
  }
  return base::Ok();
}

// Lends `data` to the stream and returns once the QUIC stream has taken all of it, or gives up the
// sending side. One write at a time: a second one fails at once rather than queueing, since the
// stream holds a single `body` span.
asio::awaitable<Result<void>> Exchange::Write(base::Context ctx, std::span<const uint8_t> data) {
  if (data.empty()) co_return base::Ok();
  uint64_t end = 0;  // the stream's body total once all of `data` is handed over
  {
    std::lock_guard lk(e_->mu);
    if (s_->failed || s_->write_failed || s_->cancelled || s_->body_eof || s_->retired || e_->dead) {
      co_return base::Fail(base::ClosedPipe());
    }
    if (s_->body_busy) co_return base::Fail("http3: another write of the stream is in progress");
    s_->body_busy = true;
    s_->body = data;
    // With 100 bytes handed over earlier and 50 in `data`, `end` is 150.
    end = s_->body_handed + data.size();
    (void)nghttp3_conn_resume_stream(e_->conn, s_->id);
  }
  // The driver hands the bytes on: writing them from here, in the writer's bursts, made
  // the transfer slower (measured with whole-buffer writes on loopback).
  e_->Wake();
  // nghttp3 reads `data` in place: the write lasts until all of it went into the QUIC
  // stream, which waits only while the stream's send buffer is full.
  std::optional<base::Error> err;
  for (;;) {
    {
      std::lock_guard lk(e_->mu);
      // Bytes of a stream that failed are dropped, not taken.
      if (s_->failed || s_->write_failed || s_->cancelled || s_->retired || e_->dead) break;
      // Both halves are needed: an empty `body` says only that nothing is left to hand over, while
      // `body_taken` reaching `end` says that earlier bytes are no longer being read from the
      // caller's memory.
      if (s_->body.empty() && s_->body_taken >= end) {
        s_->body_busy = false;
        co_return base::Ok();
      }
    }
    auto w = co_await s_->body_room.Receive(ctx);
    if (!w) {
      err = w.error();
      break;
    }
  }
  // Given up with some of `data` still in nghttp3's hands: the stream's sending side is
  // abandoned, so that nothing reads the caller's bytes after we return.
  bool reset = false;
  {
    std::lock_guard lk(e_->mu);
    s_->body = {};
    s_->body_busy = false;
    if (!s_->retired && !e_->dead) nghttp3_conn_shutdown_stream_write(e_->conn, s_->id);
    // Whoever sets `write_failed` first does the reset, so it is not sent twice; the QUIC call
    // itself waits until the lock is released.
    if (!s_->write_failed) {
      s_->write_failed = true;
      reset = true;
      s_->WakeAll();
    }
  }
  if (reset) (void)quic::CancelWrite(*s_->quic, kRequestCancelled);
  // The context's own error takes precedence, so a caller can tell a timeout or cancellation from
  // a closed stream.
  if (err) co_return base::Fail(*err);
  co_return base::Fail(base::ClosedPipe());
}

// Ends the body; repeated calls do nothing. Resuming the stream makes nghttp3 ask for body data
// again, and so learn of the end. Call it after the last Write has returned, as later writes fail
// with a closed pipe.
void Exchange::CloseWrite() {
  {
    std::lock_guard lk(e_->mu);
    if (s_->body_eof || s_->retired || e_->dead) return;
    s_->body_eof = true;
    (void)nghttp3_conn_resume_stream(e_->conn, s_->id);
    Flush(*e_);
  }
}

// Gives up both directions. The flag is set under the lock, so a repeated call returns early, and
// the QUIC calls follow once the lock is released.
void Exchange::Cancel() {
  {
    std::lock_guard lk(e_->mu);
    if (s_->cancelled || s_->retired) return;
    s_->cancelled = true;
    s_->Fail(base::Error::New("http3: the stream was cancelled"));
    if (!e_->dead) nghttp3_conn_shutdown_stream_write(e_->conn, s_->id);
  }
  (void)quic::CancelRead(*s_->quic, kRequestCancelled);
  (void)quic::CancelWrite(*s_->quic, kRequestCancelled);
  e_->Wake();
}

const base::Context& Exchange::ctx() const { return s_->ctx; }
base::NetAddr Exchange::RemoteAddr() const { return e_->session->RemoteAddr(); }
base::NetAddr Exchange::LocalAddr() const { return e_->session->LocalAddr(); }

// ---- client

ClientConn::ClientConn(quic::SessionPtr session) : session_(std::move(session)) {}

// Open exchanges own a reference to the connection, so this runs only after the last of them is
// gone.
ClientConn::~ClientConn() {
  Close();
  tasks_->Cancel();
}

// The object must be owned by a shared_ptr because Open calls shared_from_this. When Start fails,
// dropping `c` runs the destructor, which closes the session if the engine had already been made.
Result<std::shared_ptr<ClientConn>> ClientConn::New(quic::SessionPtr session) {
  auto c = std::shared_ptr<ClientConn>(new ClientConn(std::move(session)));
  BASE_RETURN_IF_ERROR(c->Start());
  return c;
}

// The engine, its task group and the control streams are set up before the first task is spawned,
// because the tasks work on them.
Result<void> ClientConn::Start() {
  auto e = NewEngine(session_, false);
  if (!e) return base::Fail(e.error());
  e_ = *e;
  e_->tasks = tasks_;
  auto control = OpenControl(*e_);
  if (!control) return base::Fail(control.error());
  for (auto& st : *control) tasks_->Spawn(WriteLoop(tasks_->ctx(), e_, st));
  tasks_->Spawn(AcceptUni(tasks_->ctx(), e_, tasks_.get()));
  tasks_->Spawn(Drive(tasks_->ctx(), e_, tasks_.get(), nullptr));
  e_->Wake();
  return base::Ok();
}

// Either sign is enough: the engine can be dead while the session has not closed yet, and the
// reverse.
bool ClientConn::Closed() const {
  {
    std::lock_guard lk(e_->mu);
    if (e_->dead) return true;
  }
  return session_->Closed();
}

void ClientConn::Close() {
  // There is no engine when Start failed early, and then the session is left as it was.
  if (!e_) return;
  {
    std::lock_guard lk(e_->mu);
    e_->Die(base::Error::New("http3: the connection was closed"));
  }
  session_->CloseWithError(kNoError, "");
}

// The exchange receives shared_from_this as its owner, which keeps the connection open while the
// exchange is in use, even if the caller drops its own pointer.
asio::awaitable<Result<ExchangePtr>> ClientConn::Open(base::Context ctx, Head head, bool has_body) {
  auto qs = co_await session_->OpenStreamSync(ctx);
  if (!qs) co_return base::Fail(qs.error().Wrap("http3: opening a request stream"));
  auto st = StartRequest(e_, *tasks_, *qs, head, has_body);
  if (!st) co_return base::Fail(st.error());
  co_return std::make_shared<Exchange>(e_, *st, shared_from_this());
}

// ---- server

asio::awaitable<Result<void>> ServeStreams(base::Context ctx, quic::SessionPtr session, StreamHandler handler) {
  auto made = NewEngine(session, true);
  if (!made) co_return base::Fail(made.error());
  std::shared_ptr<EngineState> e = *made;
  auto control = OpenControl(*e);
  if (!control) co_return base::Fail(control.error());
  base::TaskGroup group(ctx);
  for (auto& st : *control) group.Spawn(WriteLoop(group.ctx(), e, st));
  group.Spawn(AcceptUni(group.ctx(), e, &group));
  group.Spawn(AcceptBidi(group.ctx(), e, &group, nullptr));
  e->Wake();
  // The driver runs in this coroutine instead of the group, so its return is what ends the
  // serving; the other tasks are then closed with the group.
  co_await Drive(group.ctx(), e, &group, std::move(handler));
  base::Error why = base::Error::New("http3: the connection ended");
  {
    // Read the reason before the session is closed below, so that the error returned tells why the
    // driver stopped.
    std::lock_guard lk(e->mu);
    if (e->dead) why = *e->dead;
  }
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;  // handlers end with the group's context
  if (!session->Closed()) session->CloseWithError(kNoError, "");
  // The end of `ctx` counts as a normal stop. Otherwise the result is an error, even when the peer
  // simply closed the connection.
  if (ctx.Done()) co_return base::Ok();
  co_return base::Fail(why);
}

}  // namespace platform::http3
