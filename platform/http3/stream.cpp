#include "platform/http3/stream.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/text.h"
#include "base/wait.h"

namespace platform::http3 {

namespace asio = boost::asio;
using base::Result;

namespace {
// Bytes of the peer's body queued per stream before its stream is no longer read.
constexpr size_t kInLimit = 1 << 20;
// Bytes of our body (and of encoded frames) queued per stream before writers wait.
constexpr size_t kOutLimit = 256 << 10;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(uint8_t(c))); });
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

// Fields that only mean something on an HTTP/1.1 connection.
bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "transfer-encoding") || EqualFold(name, "keep-alive") ||
         EqualFold(name, "upgrade") || EqualFold(name, "proxy-connection") || EqualFold(name, "host");
}
}  // namespace

std::string Head::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

struct StreamState {
  int64_t id = -1;
  base::ConnPtr quic;
  bool request = false;  // a request stream, not a control stream
  // Encoded bytes for the QUIC stream, drained by the stream's writer task.
  std::deque<std::vector<uint8_t>> wire;
  size_t wire_bytes = 0;
  bool wire_fin = false;
  base::Channel<int> wire_wake{1};
  bool writer_done = false;
  // The peer's message.
  Head head;
  bool final_head = false;
  std::deque<std::string> in;
  size_t in_bytes = 0;
  bool in_eof = false;
  base::Channel<int> in_wake{1};
  base::Channel<int> room{1};  // the stream's reader task waits for the body to drain
  base::Event head_event;
  bool reader_done = false;
  // Our body, handed to nghttp3 by the data reader.
  std::deque<std::string> body;
  size_t body_bytes = 0;
  bool body_eof = false;
  std::deque<std::string> handed;  // given to nghttp3, kept until acknowledged
  size_t handed_off = 0;
  base::Channel<int> body_room{1};
  bool response_sent = false;
  bool cancelled = false;
  bool retired = false;
  bool discard = false;       // the handler is done: the rest of the peer's body is dropped
  bool write_failed = false;  // the QUIC stream refused our bytes
  std::optional<base::Error> failed;
  base::Context ctx;
  base::CancelFunc cancel;

  void WakeAll() {
    (void)wire_wake.TrySend(1);
    (void)in_wake.TrySend(1);
    (void)room.TrySend(1);
    (void)body_room.TrySend(1);
  }
  void Fail(base::Error e) {
    if (!failed) failed = std::move(e);
    WakeAll();
    head_event.Set();
    if (cancel) cancel();
  }
};

struct EngineState {
  std::mutex mu;
  nghttp3_conn* conn = nullptr;
  bool server = false;
  quic::SessionPtr session;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  base::Channel<int> wake{1};
  std::vector<std::shared_ptr<StreamState>> ready;  // server: heads complete
  std::optional<base::Error> dead;
  // A client's group: its loops hold the engine, so the group goes with the last of them.
  std::shared_ptr<base::TaskGroup> tasks;

  ~EngineState() {
    if (conn) nghttp3_conn_del(conn);
  }
  void Wake() { (void)wake.TrySend(1); }
  StreamState* Find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // Under mu.
  void Die(base::Error e) {
    if (!dead) dead = e;
    for (auto& [id, st] : streams) st->Fail(e);
    Wake();
  }
  // Under mu: a request stream both of whose directions are done leaves the engine.
  void MaybeRetire(StreamState* st) {
    if (!st->request || st->retired || !st->reader_done || !st->writer_done) return;
    st->retired = true;
    (void)nghttp3_conn_close_stream(conn, st->id, st->failed ? kRequestCancelled : kNoError);
    if (st->cancel) st->cancel();  // ends the stream's watcher
    streams.erase(st->id);
  }
};

namespace {

std::string RcString(nghttp3_rcbuf* b) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

int OnHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* u,
             void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st || st->final_head) return 0;
  std::string v = RcString(value);
  Head& h = st->head;
  switch (token) {
    case NGHTTP3_QPACK_TOKEN__METHOD:
      h.method = std::move(v);
      break;
    case NGHTTP3_QPACK_TOKEN__SCHEME:
      h.scheme = std::move(v);
      break;
    case NGHTTP3_QPACK_TOKEN__AUTHORITY:
      h.authority = std::move(v);
      break;
    case NGHTTP3_QPACK_TOKEN__PATH:
      h.path = std::move(v);
      break;
    case NGHTTP3_QPACK_TOKEN__STATUS:
      h.status = std::atoi(v.c_str());
      break;
    default:
      h.headers.push_back({RcString(name), std::move(v)});
  }
  return 0;
}

int OnEndHeaders(nghttp3_conn*, int64_t id, int, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st || st->final_head) return 0;
  if (e->server) {
    st->final_head = true;
    e->ready.push_back(e->streams[id]);
    e->Wake();
    return 0;
  }
  if (st->head.status >= 100 && st->head.status < 200) {
    st->head = Head{};  // an interim answer
    return 0;
  }
  st->final_head = true;
  st->head_event.Set();
  return 0;
}

int OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st || st->cancelled || st->discard) return 0;
  st->in.emplace_back(reinterpret_cast<const char*>(data), len);
  st->in_bytes += len;
  (void)st->in_wake.TrySend(1);
  return 0;
}

int OnEndStream(nghttp3_conn*, int64_t id, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st) return 0;
  st->in_eof = true;
  (void)st->in_wake.TrySend(1);
  st->head_event.Set();
  return 0;
}

int OnStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (st && !st->in_eof) st->Fail(base::Errorf("http3: the stream closed with code %d", code));
  return 0;
}

int OnAcked(nghttp3_conn*, int64_t id, uint64_t n, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st) return 0;
  while (n > 0 && !st->handed.empty()) {
    const size_t left = st->handed.front().size() - st->handed_off;
    if (n >= left) {
      n -= left;
      st->handed.pop_front();
      st->handed_off = 0;
    } else {
      st->handed_off += n;
      n = 0;
    }
  }
  return 0;
}

// nghttp3 asks for a stream's sending or receiving side to be abandoned.
int OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (st && st->quic) (void)quic::CancelWrite(*st->quic, code);
  return 0;
}

int OnStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (st && st->quic) (void)quic::CancelRead(*st->quic, code);
  return 0;
}

nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st || st->cancelled || st->write_failed) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  if (st->wire_bytes >= kOutLimit) return NGHTTP3_ERR_WOULDBLOCK;
  size_t n = 0;
  while (n < veccnt && !st->body.empty()) {
    st->body_bytes -= st->body.front().size();
    st->handed.push_back(std::move(st->body.front()));
    st->body.pop_front();
    std::string& h = st->handed.back();
    vec[n].base = reinterpret_cast<uint8_t*>(h.data());
    vec[n].len = h.size();
    ++n;
  }
  if (n > 0) (void)st->body_room.TrySend(1);
  if (st->body.empty() && st->body_eof) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

nghttp3_callbacks Callbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = OnAcked;
  cb.stream_close = OnStreamClose;
  cb.recv_data = OnData;
  cb.recv_header = OnHeader;
  cb.end_headers = OnEndHeaders;
  cb.stop_sending = OnStopSending;
  cb.end_stream = OnEndStream;
  cb.reset_stream = OnResetStream;
  return cb;
}

std::vector<nghttp3_nv> Fields(std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp3_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  return nva;
}

void AddHeaders(std::vector<std::pair<std::string, std::string>>& fields, const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (ConnectionSpecific(h.name)) continue;
    fields.emplace_back(Lower(h.name), h.value);
  }
}

// Under mu: moves what nghttp3 has to send into the streams' wire queues.
Result<void> Flush(EngineState& e) {
  for (int round = 0; round < 4096; ++round) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    const nghttp3_ssize n = nghttp3_conn_writev_stream(e.conn, &sid, &fin, vec, 16);
    if (n < 0) return base::Fail(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(n))));
    if (sid < 0) return base::Ok();
    std::vector<uint8_t> out;
    for (nghttp3_ssize i = 0; i < n; ++i) out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
    const size_t total = out.size();
    StreamState* st = e.Find(sid);
    if (st) {
      if (total > 0) {
        st->wire_bytes += total;
        st->wire.push_back(std::move(out));
      }
      if (fin) st->wire_fin = true;
      (void)st->wire_wake.TrySend(1);
    }
    // The QUIC stream keeps the bytes until they are acknowledged, so nghttp3 may let
    // them go at once.
    (void)nghttp3_conn_add_write_offset(e.conn, sid, total);
    (void)nghttp3_conn_add_ack_offset(e.conn, sid, total);
    if (total == 0 && !fin) return base::Ok();
  }
  e.Wake();  // more to move: the driver comes back at once
  return base::Ok();
}

// Writes a stream's wire queue to its QUIC stream.
asio::awaitable<void> WriteLoop(base::Context ctx, std::shared_ptr<EngineState> e, std::shared_ptr<StreamState> st) {
  for (;;) {
    std::deque<std::vector<uint8_t>> take;
    bool fin = false;
    {
      std::lock_guard lk(e->mu);
      if (st->cancelled || st->write_failed || e->dead) break;
      take.swap(st->wire);
      fin = st->wire_fin;
    }
    if (take.empty() && !fin) {
      auto w = co_await st->wire_wake.Receive(ctx);
      if (!w) break;
      continue;
    }
    size_t written = 0;
    bool ok = true;
    for (auto& chunk : take) {
      auto w = co_await st->quic->Write(ctx, chunk);
      if (!w) {
        // The peer abandoned our direction (or the connection ended): later writes fail;
        // a server's handler is told through its context.
        std::lock_guard lk(e->mu);
        st->write_failed = true;
        st->WakeAll();
        if (!st->request) {
          e->Die(w.error().Wrap("http3: a control stream failed"));
        } else if (e->server) {
          st->Fail(w.error().Wrap("http3: writing a stream"));
        }
        ok = false;
        break;
      }
      written += chunk.size();
    }
    {
      std::lock_guard lk(e->mu);
      st->wire_bytes -= std::min(st->wire_bytes, written);
      if (st->request && !st->retired && !e->dead) (void)nghttp3_conn_resume_stream(e->conn, st->id);
    }
    e->Wake();
    if (!ok) break;
    if (fin) {
      (void)st->quic->CloseWrite();
      break;
    }
  }
  std::lock_guard lk(e->mu);
  st->writer_done = true;
  e->MaybeRetire(st.get());
}

// Feeds a stream's bytes to nghttp3 until it ends.
asio::awaitable<void> ReadLoop(base::Context ctx, std::shared_ptr<EngineState> e, std::shared_ptr<StreamState> st) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    bool full = false;
    {
      std::lock_guard lk(e->mu);
      if (st->cancelled || e->dead) break;
      full = st->in_bytes >= kInLimit;
    }
    if (full) {
      auto w = co_await st->room.Receive(ctx);
      if (!w) break;
      continue;
    }
    auto r = co_await st->quic->Read(ctx, buf);
    const bool fin = !r && base::IsEndOfStream(r.error());
    if (!r && !fin) {
      std::lock_guard lk(e->mu);
      if (!st->request) {
        e->Die(r.error().Wrap("http3: a control stream ended"));
      } else if (!st->in_eof && !st->discard) {
        st->Fail(r.error().Wrap("http3: reading a stream"));
      }
      break;
    }
    std::optional<uint64_t> fatal;
    {
      std::lock_guard lk(e->mu);
      if (e->dead) break;
      const size_t n = r ? *r : 0;
      const nghttp3_ssize used = nghttp3_conn_read_stream(e->conn, st->id, buf.data(), n, fin ? 1 : 0);
      if (used < 0) {
        e->Die(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(used))));
        fatal = nghttp3_err_infer_quic_app_error_code(static_cast<int>(used));
      }
    }
    if (fatal) {
      e->session->CloseWithError(*fatal, "");
      break;
    }
    e->Wake();
    if (fin) break;
  }
  std::lock_guard lk(e->mu);
  st->reader_done = true;
  e->MaybeRetire(st.get());
}

asio::awaitable<void> AcceptUni(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group) {
  while (!ctx.Done()) {
    auto s = co_await e->session->AcceptUniStream(ctx);
    if (!s) break;
    const auto id = quic::StreamIdOf(**s);
    if (!id) continue;
    auto st = std::make_shared<StreamState>();
    st->id = static_cast<int64_t>(*id);
    st->quic = *s;
    {
      std::lock_guard lk(e->mu);
      if (e->dead) break;
      e->streams[st->id] = st;
    }
    group->Spawn(ReadLoop(group->ctx(), e, st));
  }
  std::lock_guard lk(e->mu);
  e->Die(base::Error::New("http3: the connection ended"));
}

// Opens the control stream and the QPACK encoder and decoder streams.
Result<std::vector<std::shared_ptr<StreamState>>> OpenControl(EngineState& e) {
  std::vector<std::shared_ptr<StreamState>> out;
  for (int i = 0; i < 3; ++i) {
    auto r = e.session->OpenUniStream();
    if (!r) return base::Fail(r.error().Wrap("http3: opening a control stream"));
    auto st = std::make_shared<StreamState>();
    st->id = static_cast<int64_t>(*quic::StreamIdOf(**r));
    st->quic = *r;
    out.push_back(st);
  }
  std::lock_guard lk(e.mu);
  for (auto& st : out) e.streams[st->id] = st;
  if (nghttp3_conn_bind_control_stream(e.conn, out[0]->id) != 0 ||
      nghttp3_conn_bind_qpack_streams(e.conn, out[1]->id, out[2]->id) != 0) {
    return base::Fail("http3: cannot bind the control streams");
  }
  return out;
}

// Runs until the connection is dead: moves nghttp3's output to the streams and, on the
// server, starts a handler for each request whose head arrived.
asio::awaitable<void> Drive(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group,
                            StreamHandler handler);

asio::awaitable<void> Handle(std::shared_ptr<EngineState> e, std::shared_ptr<StreamState> st, StreamHandler handler) {
  auto ex = std::make_shared<Exchange>(e, st, nullptr);
  if (handler) co_await handler(ex);
  bool stop_read = false;
  {
    std::lock_guard lk(e->mu);
    if (!st->retired && !e->dead && !st->failed && !st->cancelled) {
      if (!st->response_sent) {
        st->response_sent = true;
        std::vector<std::pair<std::string, std::string>> fields = {{":status", "200"}};
        std::vector<nghttp3_nv> nva = Fields(fields);
        (void)nghttp3_conn_submit_response(e->conn, st->id, nva.data(), nva.size(), nullptr);
      } else {
        st->body_eof = true;
        (void)nghttp3_conn_resume_stream(e->conn, st->id);
      }
      if (!st->in_eof) {
        // The answer does not need the rest of the request.
        st->discard = true;
        st->in.clear();
        st->in_bytes = 0;
        (void)st->room.TrySend(1);
        (void)nghttp3_conn_shutdown_stream_read(e->conn, st->id);
        stop_read = true;
      }
    }
  }
  if (stop_read) (void)quic::CancelRead(*st->quic, kNoError);
  e->Wake();
}

asio::awaitable<void> Drive(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group,
                            StreamHandler handler) {
  for (;;) {
    std::vector<std::shared_ptr<StreamState>> ready;
    std::optional<uint64_t> fatal;
    {
      std::lock_guard lk(e->mu);
      if (e->dead) break;
      auto f = Flush(*e);
      if (!f) {
        e->Die(f.error());
        fatal = 0x101;  // H3_GENERAL_PROTOCOL_ERROR
      }
      ready.swap(e->ready);
    }
    if (fatal) {
      e->session->CloseWithError(*fatal, "");
      break;
    }
    for (auto& st : ready) group->Spawn(Handle(e, st, handler));
    if (e->session->Closed()) {
      std::lock_guard lk(e->mu);
      auto info = e->session->CloseReason();
      e->Die(base::Errorf("http3: the connection closed (code %d)", info ? info->code : 0));
      break;
    }
    auto w = co_await e->wake.Receive(ctx);
    if (!w) {
      std::lock_guard lk(e->mu);
      e->Die(w.error());
      break;
    }
  }
}

// Server: a client that abandons the response (STOP_SENDING) is noticed even while
// nothing is being sent.
asio::awaitable<void> WatchStop(std::shared_ptr<EngineState> e, std::shared_ptr<StreamState> st) {
  base::Context ctx = st->ctx;
  auto w = co_await quic::WaitSendStopped(ctx, *st->quic);
  if (!w) co_return;
  std::lock_guard lk(e->mu);
  if (st->retired || st->writer_done) co_return;
  st->write_failed = true;
  st->Fail(base::Error::New("http3: the client abandoned the response"));
}

asio::awaitable<void> AcceptBidi(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group) {
  while (!ctx.Done()) {
    auto s = co_await e->session->AcceptStream(ctx);
    if (!s) break;
    const auto id = quic::StreamIdOf(**s);
    if (!id) continue;
    auto st = std::make_shared<StreamState>();
    st->id = static_cast<int64_t>(*id);
    st->quic = *s;
    st->request = true;
    std::tie(st->ctx, st->cancel) = base::WithCancel(group->ctx());
    {
      std::lock_guard lk(e->mu);
      if (e->dead) break;
      e->streams[st->id] = st;
    }
    group->Spawn(ReadLoop(group->ctx(), e, st));
    group->Spawn(WriteLoop(group->ctx(), e, st));
    group->Spawn(WatchStop(e, st));
  }
  std::lock_guard lk(e->mu);
  e->Die(base::Error::New("http3: the connection ended"));
}

Result<std::shared_ptr<EngineState>> NewEngine(quic::SessionPtr session, bool server) {
  auto e = std::make_shared<EngineState>();
  e->session = std::move(session);
  e->server = server;
  nghttp3_callbacks cb = Callbacks();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  const int rc = server ? nghttp3_conn_server_new(&e->conn, &cb, &settings, nghttp3_mem_default(), e.get())
                        : nghttp3_conn_client_new(&e->conn, &cb, &settings, nghttp3_mem_default(), e.get());
  if (rc != 0) return base::Fail("http3: cannot make the connection state");
  if (server) nghttp3_conn_set_max_client_streams_bidi(e->conn, uint64_t{1} << 60);
  return e;
}

}  // namespace

// ---- Exchange

Exchange::Exchange(std::shared_ptr<EngineState> engine, std::shared_ptr<StreamState> stream,
                   std::shared_ptr<void> owner)
    : e_(std::move(engine)), s_(std::move(stream)), owner_(std::move(owner)) {}

Exchange::~Exchange() {
  bool abandon = false;
  {
    std::lock_guard lk(e_->mu);
    // A client exchange dropped before both directions ended gives the stream up.
    abandon = !e_->server && !s_->retired && !(s_->in_eof && s_->body_eof);
  }
  if (abandon) Cancel();
}

asio::awaitable<Result<Head>> Exchange::Response(base::Context ctx) {
  base::ContextDone done(ctx);
  const int i = co_await base::FirstOf(s_->head_event, done);
  if (i == 1) co_return base::Fail(*ctx.Err());
  std::lock_guard lk(e_->mu);
  if (s_->final_head) co_return s_->head;
  if (s_->failed) co_return base::Fail(*s_->failed);
  co_return base::Fail("http3: the stream ended without a response");
}

const Head& Exchange::Request() const { return s_->head; }

asio::awaitable<Result<size_t>> Exchange::Read(base::Context ctx, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    {
      std::lock_guard lk(e_->mu);
      if (!s_->in.empty()) {
        std::string& front = s_->in.front();
        const size_t n = std::min(buf.size(), front.size());
        std::memcpy(buf.data(), front.data(), n);
        if (n == front.size()) {
          s_->in.pop_front();
        } else {
          front.erase(0, n);
        }
        s_->in_bytes -= n;
        (void)s_->room.TrySend(1);
        co_return n;
      }
      if (s_->in_eof) co_return base::Fail(base::Eof());
      if (s_->failed) co_return base::Fail(*s_->failed);
      if (s_->cancelled) co_return base::Fail(base::ClosedPipe());
    }
    auto w = co_await s_->in_wake.Receive(ctx);
    if (!w) co_return base::Fail(w.error());
  }
}

Result<void> Exchange::SendResponse(int status, const std::vector<Header>& headers) {
  {
    std::lock_guard lk(e_->mu);
    if (s_->response_sent) return base::Fail("http3: the response head was sent already");
    if (s_->retired || s_->failed || s_->cancelled || e_->dead) return base::Fail(base::ClosedPipe());
    s_->response_sent = true;
    std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(status)}};
    AddHeaders(fields, headers);
    std::vector<nghttp3_nv> nva = Fields(fields);
    nghttp3_data_reader dr{ReadBody};
    const int rc = nghttp3_conn_submit_response(e_->conn, s_->id, nva.data(), nva.size(), &dr);
    if (rc != 0) return base::Fail(base::Errorf("http3: %s", nghttp3_strerror(rc)));
  }
  e_->Wake();
  return base::Ok();
}

asio::awaitable<Result<void>> Exchange::Write(base::Context ctx, std::span<const uint8_t> data) {
  if (data.empty()) co_return base::Ok();
  for (;;) {
    {
      std::lock_guard lk(e_->mu);
      if (s_->failed || s_->write_failed || s_->cancelled || s_->body_eof || s_->retired || e_->dead) {
        co_return base::Fail(base::ClosedPipe());
      }
      if (s_->body_bytes < kOutLimit) {
        s_->body.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
        s_->body_bytes += data.size();
        (void)nghttp3_conn_resume_stream(e_->conn, s_->id);
        break;
      }
    }
    auto w = co_await s_->body_room.Receive(ctx);
    if (!w) co_return base::Fail(w.error());
  }
  e_->Wake();
  co_return base::Ok();
}

void Exchange::CloseWrite() {
  {
    std::lock_guard lk(e_->mu);
    if (s_->body_eof || s_->retired || e_->dead) return;
    s_->body_eof = true;
    (void)nghttp3_conn_resume_stream(e_->conn, s_->id);
  }
  e_->Wake();
}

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

ClientConn::~ClientConn() {
  Close();
  tasks_->Cancel();
}

Result<std::shared_ptr<ClientConn>> ClientConn::New(quic::SessionPtr session) {
  auto c = std::shared_ptr<ClientConn>(new ClientConn(std::move(session)));
  BASE_RETURN_IF_ERROR(c->Start());
  return c;
}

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

bool ClientConn::Closed() const {
  {
    std::lock_guard lk(e_->mu);
    if (e_->dead) return true;
  }
  return session_->Closed();
}

void ClientConn::Close() {
  if (!e_) return;
  {
    std::lock_guard lk(e_->mu);
    e_->Die(base::Error::New("http3: the connection was closed"));
  }
  session_->CloseWithError(kNoError, "");
}

asio::awaitable<Result<ExchangePtr>> ClientConn::Open(base::Context ctx, Head head, bool has_body) {
  auto qs = co_await session_->OpenStreamSync(ctx);
  if (!qs) co_return base::Fail(qs.error().Wrap("http3: opening a request stream"));
  auto st = std::make_shared<StreamState>();
  st->id = static_cast<int64_t>(*quic::StreamIdOf(**qs));
  st->quic = *qs;
  st->request = true;
  st->body_eof = !has_body;
  {
    std::lock_guard lk(e_->mu);
    if (e_->dead) co_return base::Fail(*e_->dead);
    e_->streams[st->id] = st;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", head.method}, {":scheme", head.scheme}, {":authority", head.authority}, {":path", head.path}};
    AddHeaders(fields, head.headers);
    std::vector<nghttp3_nv> nva = Fields(fields);
    nghttp3_data_reader dr{ReadBody};
    const int rc =
        nghttp3_conn_submit_request(e_->conn, st->id, nva.data(), nva.size(), has_body ? &dr : nullptr, nullptr);
    if (rc != 0) {
      e_->streams.erase(st->id);
      st->quic->Close();
      co_return base::Fail(base::Errorf("http3: %s", nghttp3_strerror(rc)));
    }
  }
  tasks_->Spawn(ReadLoop(tasks_->ctx(), e_, st));
  tasks_->Spawn(WriteLoop(tasks_->ctx(), e_, st));
  e_->Wake();
  co_return std::make_shared<Exchange>(e_, st, shared_from_this());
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
  group.Spawn(AcceptBidi(group.ctx(), e, &group));
  e->Wake();
  co_await Drive(group.ctx(), e, &group, std::move(handler));
  base::Error why = base::Error::New("http3: the connection ended");
  {
    std::lock_guard lk(e->mu);
    if (e->dead) why = *e->dead;
  }
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;  // handlers end with the group's context
  if (!session->Closed()) session->CloseWithError(kNoError, "");
  if (ctx.Done()) co_return base::Ok();
  co_return base::Fail(why);
}

}  // namespace platform::http3
