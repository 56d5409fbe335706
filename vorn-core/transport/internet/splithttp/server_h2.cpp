/*
 * Runs an HTTP/2 connection as an nghttp2 server session and bridges it to request handlers
 * written as coroutines. ServeH2 reads bytes and feeds them to the session, whose callbacks fill
 * one H2Stream per request; once a header block is complete the stream gets a HandleStream task.
 * H2Body and H2Writer turn the handler's reads and writes into work on that shared H2Stream under
 * the session's lock, while WriteLoop sends what the session has to say. Channels of capacity one
 * wake whoever waits, and a waiter checks the state again after each wake-up. When the connection
 * ends, ServeH2 marks the session dead and wakes every stream before it waits for the tasks.
 */
#include "vorn-core/transport/internet/splithttp/server_h2.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>

#include "base/channel.h"
#include "base/http/h2_session.h"
#include "base/task.h"
#include "base/text.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
using base::Result;

namespace {

// Answer bytes one stream may hold before Write has to wait: 1 MiB.
constexpr size_t kOutLimit = 1 << 20;

// Shared by the session's callbacks and the handler's reader and writer. Shared ownership keeps it
// valid for the handler after OnStreamClose has taken it out of the map.
struct H2Stream {
  int32_t id = 0;
  std::string method, path, authority;
  base::http::Headers headers;
  size_t headerBytes = 0;  // of the fields so far, each counted as name + value + 32
  // Request body, filled by the session, drained by the handler.
  std::deque<std::string> in;
  // The client has ended its side; chunks still in `in` are read before the end is reported.
  bool eof = false;
  // The stream is gone, by its own close or with the connection; writes fail from then on.
  bool closed = false;
  base::Channel<int> inWake{1};
  // Answer, filled by the handler, drained by nghttp2.
  std::string out;
  bool outEof = false;
  bool submitted = false;
  base::Channel<int> outWake{1};
  // Derived from the session's context and cancelled when the stream closes, so a reset reaches
  // the handler.
  base::Context ctx;
  base::CancelFunc cancel;
};

// The server's side of the session: its streams and the handler they go to. `dead` is set
// when the connection ends.
struct ServerSession : base::http::H2Session {
  std::shared_ptr<RequestHandler> handler;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  // Tells WriteLoop that the session may have frames to send.
  base::Channel<int> kick{1};
  base::Context ctx;
  std::vector<std::shared_ptr<H2Stream>> ready;  // requests whose headers are complete
  size_t maxHeaderBytes = 0;                     // per request's fields, as headerBytes counts
  // Null for a stream that was not begun as a request or has already closed; the callbacks then
  // ignore the event.
  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void Kick() { (void)kick.TrySend(1); }
};

// A full channel already holds a wake-up, so a failed send loses nothing: the waiter looks at the
// whole state when it wakes.
void Wake(base::Channel<int>& ch) { (void)ch.TrySend(1); }

class H2Body : public StreamReader {
 public:
  H2Body(std::shared_ptr<ServerSession> s, std::shared_ptr<H2Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
  // Hands out queued chunks first, then the end or the failure, and otherwise waits for the next
  // wake-up. The lock lives in the inner block so that it is released before the wait; the
  // callbacks could not add data otherwise.
  asio::awaitable<Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (!st_->in.empty()) {
          std::string& front = st_->in.front();
          size_t n = std::min(buf.size(), front.size());
          std::memcpy(buf.data(), front.data(), n);
          // A chunk larger than the buffer is taken in parts: "abcdef" read with room for 4 gives
          // "abcd" and leaves "ef" for the next call.
          front.erase(0, n);
          if (front.empty()) st_->in.pop_front();
          // Flow-control credit is returned for what the handler has read, not for what arrived,
          // so a slow handler slows its client down.
          if (!s_->dead) nghttp2_session_consume(s_->session, st_->id, n);
          // Consuming may have made a window update due, which only goes out when WriteLoop drains
          // the session.
          s_->Kick();
          co_return n;
        }
        // Tested before `closed`, so a body that arrived whole ends normally even if the stream
        // has closed since.
        if (st_->eof) co_return base::Fail(base::Eof());
        if (st_->closed || s_->dead) co_return base::Fail(base::UnexpectedEof());
      }
      auto w = co_await st_->inWake.Receive(ctx);
      if (!w) co_return base::Fail(w.error());
    }
  }
  Result<void> Close() override { return base::Ok(); }

 private:
  std::shared_ptr<ServerSession> s_;
  std::shared_ptr<H2Stream> st_;
};

// Called by nghttp2 when it builds a DATA frame. It moves up to `length` bytes out of the stream's
// buffer and wakes a writer that waits for room.
ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* src,
                void*) {
  auto* st = static_cast<H2Stream*>(src->ptr);
  size_t n = std::min(length, st->out.size());
  std::memcpy(buf, st->out.data(), n);
  st->out.erase(0, n);
  Wake(st->outWake);
  // The end is flagged only with the buffer empty, so bytes beyond `length` still get frames of
  // their own. Finish on an empty buffer gives a last frame of no bytes.
  if (st->out.empty() && st->outEof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Parks the stream: nghttp2 does not ask again until Write or Finish resumes its data.
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

class H2Writer : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<ServerSession> s, std::shared_ptr<H2Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
  base::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status stays; later calls change nothing.
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Result<void>> Write(base::Context ctx, std::span<const uint8_t> data) override {
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->dead || st_->closed) co_return base::Fail(base::ClosedPipe());
        // The head has to be submitted before data can be resumed, so the first write sends the
        // status and headers as they stand.
        SubmitLocked();
        if (st_->out.size() < kOutLimit) {
          // Up to the limit at a time: a write returns once all of it is queued for the
          // peer's window, never with more than the limit held.
          const size_t n = std::min(data.size(), kOutLimit - st_->out.size());
          st_->out.append(reinterpret_cast<const char*>(data.data()), n);
          // With 1,000,000 bytes held, a write of 100,000 queues 48,576 and keeps 51,424 for later
          // rounds, after ReadOut has made room.
          data = data.subspan(n);
          // ReadOut may have deferred the stream while its buffer was empty; without this the new
          // bytes would stay there.
          nghttp2_session_resume_data(s_->session, st_->id);
          s_->Kick();
          if (data.empty()) co_return base::Ok();
          continue;
        }
      }
      auto w = co_await st_->outWake.Receive(ctx);
      if (!w) co_return base::Fail(w.error());
    }
  }
  // Sends the head if it is still due. Written data needs no flush, since Write has already queued
  // it and kicked the loop.
  asio::awaitable<Result<void>> Flush(base::Context) override {
    std::lock_guard lk(s_->mu);
    if (s_->dead || st_->closed) co_return base::Fail(base::ClosedPipe());
    SubmitLocked();
    s_->Kick();
    co_return base::Ok();
  }
  // Called once the handler has returned. A handler that wrote nothing still gets its head sent,
  // with status 200 if it set none, and then the end of the stream.
  void Finish() {
    std::lock_guard lk(s_->mu);
    if (s_->dead || st_->closed) return;
    SubmitLocked();
    st_->outEof = true;
    nghttp2_session_resume_data(s_->session, st_->id);
    s_->Kick();
  }

 private:
  // The caller holds the session's lock. Headers changed after the first call are not sent.
  void SubmitLocked() {
    if (st_->submitted) return;
    st_->submitted = true;
    if (status_ == 0) status_ = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status_));
    for (const auto& [k, v] : headers_.List()) {
      std::string name = k;
      // HTTP/2 requires lower-case field names. The cast to unsigned char matters because tolower
      // is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // HTTP/2 forbids the connection-level fields, and without Content-Length the end of the
      // stream tells the length.
      if (name == "connection" || name == "transfer-encoding" || name == "content-length") continue;
      fields.emplace_back(std::move(name), v);
    }
    std::vector<nghttp2_nv> nva = base::http::H2HeaderList(fields);
    nghttp2_data_provider prd;
    // A plain pointer: the session's map holds the stream until OnStreamClose erases it.
    prd.source.ptr = st_.get();
    prd.read_callback = ReadOut;
    nghttp2_submit_response(s_->session, st_->id, nva.data(), nva.size(), &prd);
  }

  std::shared_ptr<ServerSession> s_;
  std::shared_ptr<H2Stream> st_;
  base::http::Headers headers_;
  int status_ = 0;
};

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* s = static_cast<ServerSession*>(ud);
  // Trailers come as HEADERS of another category and must not replace the stream of a running
  // request.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  std::tie(st->ctx, st->cancel) = base::WithCancel(s->ctx);
  s->streams[st->id] = st;
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* ud) {
  auto* s = static_cast<ServerSession*>(ud);
  auto st = s->Find(frame->hd.stream_id);
  if (!st) return 0;
  // A header block can name one big field of the compression table again with each byte,
  // so the fields are bounded by what they unpack to, not by the bytes that came: past the
  // bound the stream is reset and its request never reaches the handler.
  st->headerBytes += namelen + valuelen + 32;
  // `:method: GET` counts 7 + 3 + 32 = 42. The sum runs over the whole stream, trailers included.
  if (st->headerBytes > s->maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->method = v;
  } else if (n == ":path") {
    st->path = v;
  } else if (n == ":authority") {
    st->authority = v;
  } else if (!n.empty() && n[0] != ':') {
    // Stands in only for a missing :authority; pseudo-header fields precede the others, so it is
    // known by now.
    if (n == "host" && st->authority.empty()) st->authority = v;
    st->headers.Add(CanonicalHeaderKey(n), v);
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* s = static_cast<ServerSession*>(ud);
  auto st = s->Find(frame->hd.stream_id);
  if (!st) return 0;
  // nghttp2 reports HEADERS once the whole block is decoded, so the request is complete here. It
  // is only listed; ServeH2 starts the task after Receive returns.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) s->ready.push_back(st);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // The flag may sit on the request's HEADERS (no body), on the last DATA frame or on trailers.
    st->eof = true;
    Wake(st->inWake);
  }
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* s = static_cast<ServerSession*>(ud);
  auto st = s->Find(id);
  if (!st) {
    // No reader will take these bytes, so their credit goes back at once; the connection's window
    // would shrink for the other streams otherwise.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  // Copied, because nghttp2's buffer is valid only during the callback.
  st->in.emplace_back(reinterpret_cast<const char*>(data), len);
  Wake(st->inWake);
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* s = static_cast<ServerSession*>(ud);
  auto st = s->Find(id);
  if (!st) return 0;
  st->closed = true;
  Wake(st->inWake);
  Wake(st->outWake);
  st->cancel();
  // The local pointer keeps the stream alive through this; a handler still running holds its own.
  s->streams.erase(id);
  return 0;
}

asio::awaitable<void> HandleStream(base::Context ctx, std::shared_ptr<ServerSession> s, std::shared_ptr<H2Stream> st) {
  ServerRequest req;
  {
    std::lock_guard lk(s->mu);
    req.method = st->method;
    req.url = st->path;
    req.host = st->authority;
    // Copied under the lock, as trailers may still add to the stream's headers while the handler
    // runs.
    req.headers = st->headers;
    std::string len = st->headers.Get("Content-Length");
    // A body already known to be empty counts as length 0, whatever the header declares.
    if (st->eof && st->in.empty()) {
      req.content_length = 0;
    } else if (!len.empty()) {
      req.content_length = std::strtoll(len.c_str(), nullptr, 10);
    }
  }
  req.proto = "HTTP/2.0";
  req.remote_addr = s->conn->RemoteAddr().String();
  req.body = std::make_shared<H2Body>(s, st);
  H2Writer w(s, st);
  // The stream's own context, so that a reset cancels this one handler and not its neighbours.
  base::Context rctx = st->ctx;
  (void)ctx;
  co_await s->handler->ServeHTTP(rctx, std::move(req), w);
  w.Finish();
}

asio::awaitable<void> WriteLoop(base::Context ctx, std::shared_ptr<ServerSession> s) {
  for (;;) {
    // Fails once the session has ended, and when nghttp2 cannot make its frames.
    auto out = s->Drain();
    if (!out) break;
    if (!out->empty()) {
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out->data()), out->size());
      auto w = co_await s->conn->Write(ctx, bytes);
      if (!w) break;
      // Drains again before sleeping, since frames may have come up during the write.
      continue;
    }
    auto k = co_await s->kick.Receive(ctx);
    if (!k) break;
  }
  // Reached from each way out of the loop, so the connection is not left open without its writer.
  s->conn->Close();
}

}  // namespace

asio::awaitable<void> ServeH2(base::Context ctx, base::ConnPtr conn, std::shared_ptr<RequestHandler> handler,
                              std::string initial, size_t maxHeaderBytes) {
  auto s = std::make_shared<ServerSession>();
  s->conn = conn;
  s->handler = std::move(handler);
  s->ctx = ctx;
  // The bound of an HTTP/1.1 header block, with room for the 32 bytes counted per field.
  s->maxHeaderBytes = maxHeaderBytes + kH2HeaderFieldAllowance;
  base::http::H2Session::Options options;
  options.side = base::http::H2Session::Side::kServer;
  options.callbacks = {.on_begin_headers = OnBeginHeaders,
                       .on_header = OnHeader,
                       .on_frame_recv = OnFrameRecv,
                       .on_data_chunk_recv = OnDataChunk,
                       .on_stream_close = OnStreamClose};
  // A stream's window is 4 MiB and the connection's 16 MiB, so four streams with unread bodies can
  // use up the connection's window.
  options.settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20}};
  options.connection_window = 16 << 20;
  if (!s->Open(options, s.get())) {
    conn->Close();
    co_return;
  }

  base::TaskGroup tasks(ctx);
  // Started before the first read; it drains before it waits, so the server's settings go out
  // without a kick.
  tasks.Spawn(WriteLoop(tasks.ctx(), s));
  std::vector<uint8_t> buf(32 * 1024);
  // Bytes read earlier go through the session first, as they precede whatever the connection gives
  // next.
  std::string pending = std::move(initial);
  for (;;) {
    std::vector<std::shared_ptr<H2Stream>> ready;
    bool bad = false;
    if (!pending.empty()) {
      bad = !s->Receive(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()));
      pending.clear();
      std::lock_guard lk(s->mu);
      ready.swap(s->ready);
    }
    // Requests completed in the same chunk as the error are not started.
    if (bad) break;
    for (auto& st : ready) tasks.Spawn(HandleStream(tasks.ctx(), s, st));
    // Receiving may have produced frames of the session's own, such as acknowledgements.
    s->Kick();
    if (s->Over()) break;
    std::span<uint8_t> into(buf.data(), buf.size());
    auto r = co_await conn->Read(tasks.ctx(), into);
    if (!r) break;
    pending.assign(reinterpret_cast<const char*>(buf.data()), *r);
  }
  {
    std::lock_guard lk(s->mu);
    // Set under the lock, so a writer either queued its data before this or fails with a closed
    // pipe.
    s->dead = true;
    for (auto& [id, st] : s->streams) {
      st->closed = true;
      Wake(st->inWake);
      Wake(st->outWake);
      st->cancel();
    }
  }
  // Ends the WriteLoop's wait; the tasks then get up to five seconds to finish.
  s->kick.Close();
  conn->Close();
  auto closed = co_await tasks.Close(std::chrono::seconds(5));
  (void)closed;
}

}  // namespace vorn::internet::splithttp
