#include "platform/http3/engine.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace platform::http3 {

namespace asio = boost::asio;
using base::Result;

namespace {
// A stream the stream hook failed is cancelled with H3_REQUEST_INCOMPLETE.
constexpr uint64_t kStreamHookError = 0x10d;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(uint8_t(c))); });
  return s;
}

// Fields that only mean something on an HTTP/1.1 connection.
bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "transfer-encoding") || EqualFold(name, "keep-alive") ||
         EqualFold(name, "upgrade") || EqualFold(name, "proxy-connection") || EqualFold(name, "host");
}

// What a stream error code of nghttp3's own means.
base::Error StreamError(uint64_t code) {
  switch (code) {
    case 0x10e:
      return base::Error::New("http3: the peer's message is malformed (H3_MESSAGE_ERROR)");
    case 0x10b:
      return base::Error::New("http3: the request came after the connection's shutdown (H3_REQUEST_REJECTED)");
    default:
      return base::Errorf("http3: the stream failed with error 0x%x", code);
  }
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

void StreamState::WakeAll() {
  (void)wire_wake.TrySend(1);
  (void)in_wake.TrySend(1);
  (void)room.TrySend(1);
  (void)body_room.TrySend(1);
}

void StreamState::Fail(base::Error e) {
  if (!failed) failed = std::move(e);
  WakeAll();
  head_event.Set();
  if (cancel) cancel();
}

EngineState::~EngineState() {
  if (conn) nghttp3_conn_del(conn);
}

StreamState* EngineState::Find(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

void EngineState::Die(base::Error e) {
  if (!dead) dead = e;
  for (auto& [id, st] : streams) st->Fail(e);
  Wake();
}

void EngineState::MaybeRetire(StreamState* st) {
  if (!st->request || st->retired || !st->reader_done || !st->writer_done) return;
  st->retired = true;
  (void)nghttp3_conn_close_stream(conn, st->id, st->failed ? kRequestCancelled : kNoError);
  if (st->cancel) st->cancel();  // ends the stream's watcher
  streams.erase(st->id);
}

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
  if (st->InBytes() == 0 && st->direct_n < st->direct.size()) {
    // A reader waits: what fits goes straight into its buffer.
    const size_t n = std::min(len, st->direct.size() - st->direct_n);
    std::memcpy(st->direct.data() + st->direct_n, data, n);
    st->direct_n += n;
    data += n;
    len -= n;
  }
  if (len > 0) {
    InRun run;
    const auto at = reinterpret_cast<uintptr_t>(data), from = reinterpret_cast<uintptr_t>(st->feeding);
    if (st->feeding_block && at >= from && at + len <= from + st->feeding_len) {
      // In the block being fed: queued where it lies.
      run.block = st->feeding_block;
      run.data = data;
    } else {
      // From nghttp3's own buffers (bytes it held back), which do not outlive the call.
      auto own = std::make_shared<std::vector<uint8_t>>(data, data + len);
      run.data = own->data();
      run.block = std::move(own);
    }
    run.len = len;
    st->in.push_back(std::move(run));
    st->in_bytes += len;
  }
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
  if (!st || n == 0) return 0;
  st->body_taken += n;
  if (st->body_taken >= st->body_handed) (void)st->body_room.TrySend(1);
  return 0;
}

// nghttp3 asks us to abandon a stream's sending side (RESET_STREAM) or receiving side
// (STOP_SENDING) with `code`. It does so on its own judgement of what the peer sent (a
// message it finds malformed, a request after our shutdown), never to report what the peer
// did: the peer's own resets reach us through the QUIC stream. The message on the stream is
// over: it fails with the code.
int OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st || !st->quic) return 0;
  (void)quic::CancelWrite(*st->quic, code);
  if (st->request) {
    st->write_failed = true;
    st->Fail(StreamError(code));
  }
  return 0;
}

int OnStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st || !st->quic) return 0;
  (void)quic::CancelRead(*st->quic, code);
  if (st->request) st->Fail(StreamError(code));
  return 0;
}

nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void* u, void*) {
  auto* e = static_cast<EngineState*>(u);
  StreamState* st = e->Find(id);
  if (!st || st->cancelled || st->write_failed) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  size_t n = 0;
  if (veccnt > 0 && !st->body.empty()) {
    // nghttp3 reads the caller's bytes where they are until it lets go of them.
    vec[0].base = const_cast<uint8_t*>(st->body.data());
    vec[0].len = st->body.size();
    st->body_handed += st->body.size();
    st->body = {};
    n = 1;
  }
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

// Under mu: gives nghttp3 bytes of a stream; on its error the engine dies and the QUIC
// connection's error code comes back.
std::optional<uint64_t> Feed(EngineState& e, StreamState& st, const uint8_t* data, size_t n, bool fin) {
  const nghttp3_ssize used = nghttp3_conn_read_stream(e.conn, st.id, data, n, fin ? 1 : 0);
  if (used >= 0) return std::nullopt;
  e.Die(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(used))));
  return nghttp3_err_infer_quic_app_error_code(static_cast<int>(used));
}

// Under mu: the QUIC stream of `st` refused our bytes. The peer abandoned our direction
// or the connection ended: later writes fail; a server's handler is told through its
// context; a failed control stream ends the engine.
void WriteFailed(EngineState& e, StreamState& st, const base::Error& err) {
  st.write_failed = true;
  st.WakeAll();
  if (!e.dead) nghttp3_conn_shutdown_stream_write(e.conn, st.id);
  if (!st.request) {
    e.Die(err.Wrap("http3: a control stream failed"));
  } else if (e.server) {
    st.Fail(err.Wrap("http3: writing a stream"));
  }
}

// Under mu: the stream may take one more block (its queue has room, and it holds fewer
// than kMaxReadBlocks blocks).
bool RoomForBlock(StreamState& st) {
  std::erase_if(st.blocks, [](const std::weak_ptr<quic::RecvBlock>& b) { return b.expired(); });
  return st.InBytes() < kInLimit && st.blocks.size() < kMaxReadBlocks;
}

}  // namespace

void Flush(EngineState& e) {
  for (int round = 0; round < 4096; ++round) {
    if (e.dead) return;
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    const nghttp3_ssize n = nghttp3_conn_writev_stream(e.conn, &sid, &fin, vec, 16);
    if (n < 0) {
      e.Die(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(n))));
      e.close_code = 0x101;  // H3_GENERAL_PROTOCOL_ERROR
      return;
    }
    if (sid < 0) return;
    quic::ByteView parts[16];
    size_t total = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      parts[i] = quic::ByteView(vec[i].base, vec[i].len);
      total += vec[i].len;
    }
    StreamState* st = e.Find(sid);
    size_t taken = total;
    bool done = true;
    if (st && !st->write_failed) {
      // The QUIC stream copies what it takes and keeps it until the peer acknowledged it,
      // so nghttp3 may let go of those bytes at once.
      auto w = quic::TryWrite(*st->quic, std::span<const quic::ByteView>(parts, static_cast<size_t>(n)), fin != 0);
      if (!w) {
        WriteFailed(e, *st, w.error());
      } else {
        taken = *w;
        done = taken == total;
        if (!done) {
          nghttp3_conn_block_stream(e.conn, sid);
          st->blocked = true;
          (void)st->wire_wake.TrySend(1);
        } else if (fin) {
          st->wire_fin = true;
          (void)st->wire_wake.TrySend(1);
        }
      }
    }
    // Bytes of a stream that failed are dropped.
    if (taken > 0) {
      (void)nghttp3_conn_add_write_offset(e.conn, sid, taken);
      (void)nghttp3_conn_add_ack_offset(e.conn, sid, taken);
    }
    if (e.dead) return;
    if (total == 0 && !fin) return;
  }
  e.Wake();  // more to move: the driver comes back at once
}

int SubmitResponse(EngineState& e, StreamState& st, int status, const std::vector<Header>& headers, bool body) {
  std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(status)}};
  AddHeaders(fields, headers);
  std::vector<nghttp3_nv> nva = Fields(fields);
  nghttp3_data_reader dr{ReadBody};
  return nghttp3_conn_submit_response(e.conn, st.id, nva.data(), nva.size(), body ? &dr : nullptr);
}

asio::awaitable<void> WriteLoop(base::Context ctx, std::shared_ptr<EngineState> e, std::shared_ptr<StreamState> st) {
  for (;;) {
    bool blocked = false;
    {
      std::lock_guard lk(e->mu);
      if (st->cancelled || st->write_failed || st->wire_fin || e->dead) break;
      blocked = st->blocked;
    }
    if (!blocked) {
      auto w = co_await st->wire_wake.Receive(ctx);
      if (!w) break;
      continue;
    }
    auto w = co_await quic::WaitWritable(ctx, *st->quic);
    if (!w) break;
    std::lock_guard lk(e->mu);
    st->blocked = false;
    if (e->dead || st->retired) break;
    (void)nghttp3_conn_unblock_stream(e->conn, st->id);
    Flush(*e);
  }
  std::lock_guard lk(e->mu);
  st->writer_done = true;
  e->MaybeRetire(st.get());
}

asio::awaitable<void> ReadLoop(base::Context ctx, std::shared_ptr<EngineState> e, std::shared_ptr<StreamState> st) {
  std::optional<uint64_t> fatal;
  bool fed = false, ended = false;
  {
    // What was read before the engine had the stream goes first.
    std::lock_guard lk(e->mu);
    if (!e->dead && (!st->prefix.empty() || st->prefix_fin)) {
      fatal = Feed(*e, *st, st->prefix.data(), st->prefix.size(), st->prefix_fin);
      fed = true;
      ended = st->prefix_fin;
      if (!fatal) Flush(*e);
    }
    st->prefix.clear();
  }
  if (fatal) e->session->CloseWithError(*fatal, "");
  (void)fed;
  while (!fatal && !ended) {
    bool room = false;
    {
      std::lock_guard lk(e->mu);
      if (st->cancelled || e->dead) break;
      room = RoomForBlock(*st);
    }
    if (!room) {
      // The queue is full, or too many blocks hold bytes the reader has yet to take.
      auto w = co_await st->room.Receive(ctx);
      if (!w) break;
      continue;
    }
    auto r = co_await quic::ReadBlock(ctx, *st->quic);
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
    {
      std::lock_guard lk(e->mu);
      // A stream we abandoned reads as ended (our STOP_SENDING), likely in the middle of a
      // frame: nghttp3 must not take that for the peer's end.
      if (e->dead || st->cancelled || st->discard) break;
      InBlock block = r ? std::make_shared<quic::RecvBlock>(std::move(*r)) : nullptr;
      const quic::ByteView bytes = block ? block->bytes() : quic::ByteView();
      st->feeding = bytes.data();
      st->feeding_len = bytes.size();
      st->feeding_block = block;
      fatal = Feed(*e, *st, bytes.data(), bytes.size(), fin);
      st->feeding_block.reset();
      st->feeding = nullptr;
      st->feeding_len = 0;
      // Runs queued in it keep it; else it goes back now, with its credit.
      if (block && block.use_count() > 1) st->blocks.push_back(block);
      // What the bytes made nghttp3 send (stream credit, QPACK acknowledgements, an
      // answer) goes out at once.
      if (!fatal) Flush(*e);
    }
    if (fatal) {
      e->session->CloseWithError(*fatal, "");
      break;
    }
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

namespace {

// Ends a server exchange once its handler returned.
asio::awaitable<void> Handle(std::shared_ptr<EngineState> e, std::shared_ptr<StreamState> st, StreamHandler handler) {
  auto ex = std::make_shared<Exchange>(e, st, nullptr);
  if (handler) co_await handler(ex);
  bool stop_read = false;
  {
    std::lock_guard lk(e->mu);
    if (!st->retired && !e->dead && !st->failed && !st->cancelled) {
      if (!st->response_sent) {
        st->response_sent = true;
        (void)SubmitResponse(*e, *st, 200, {}, false);
      } else {
        st->body_eof = true;
        (void)nghttp3_conn_resume_stream(e->conn, st->id);
      }
      if (!st->in_eof) {
        // The answer does not need the rest of the request.
        st->discard = true;
        st->ClearIn();
        (void)st->room.TrySend(1);
        (void)nghttp3_conn_shutdown_stream_read(e->conn, st->id);
        stop_read = true;
      }
    }
  }
  if (stop_read) (void)quic::CancelRead(*st->quic, kNoError);
  {
    std::lock_guard lk(e->mu);
    Flush(*e);
  }
  e->Wake();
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
  if (!e->dead) nghttp3_conn_shutdown_stream_write(e->conn, st->id);
  st->Fail(base::Error::New("http3: the client abandoned the response"));
}

// Server: a request stream joins the engine, with what was read of it already.
void StartRequestStream(const std::shared_ptr<EngineState>& e, base::TaskGroup* group, base::ConnPtr c, int64_t id,
                        std::vector<uint8_t> prefix, bool prefix_fin) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  st->quic = std::move(c);
  st->request = true;
  st->prefix = std::move(prefix);
  st->prefix_fin = prefix_fin;
  std::tie(st->ctx, st->cancel) = base::WithCancel(group->ctx());
  {
    std::lock_guard lk(e->mu);
    if (e->dead) return;
    e->streams[st->id] = st;
  }
  group->Spawn(ReadLoop(group->ctx(), e, st));
  group->Spawn(WriteLoop(group->ctx(), e, st));
  group->Spawn(WatchStop(e, st));
}

// A stream whose first bytes were already read: they are read again first.
class PrefixConn : public base::Conn {
 public:
  PrefixConn(std::vector<uint8_t> prefix, base::ConnPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    {
      std::lock_guard lk(mu_);
      if (used_ < prefix_.size()) {
        const size_t n = std::min(buf.size(), prefix_.size() - used_);
        std::copy_n(prefix_.begin() + static_cast<ptrdiff_t>(used_), n, buf.begin());
        used_ += n;
        co_return n;
      }
    }
    auto r = co_await inner_->Read(ctx, buf);
    co_return r;
  }
  asio::awaitable<Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    auto r = co_await inner_->Write(ctx, data);
    co_return r;
  }
  void Close() override { inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return inner_.get(); }

 private:
  std::mutex mu_;
  std::vector<uint8_t> prefix_;
  size_t used_ = 0;
  base::ConnPtr inner_;
};

// Reads a new stream's first variable-length integer, offers the stream to the hook and,
// when the hook leaves it, serves it as a request.
asio::awaitable<void> PeekStream(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group,
                                 base::ConnPtr c, StreamHook hook) {
  const auto sid = quic::StreamIdOf(*c);
  if (!sid) co_return;
  std::vector<uint8_t> head;
  std::vector<uint8_t> buf(16384);
  size_t need = 1;
  bool fin = false;
  while (head.size() < need) {
    auto r = co_await c->Read(ctx, buf);
    if (!r) {
      fin = base::IsEndOfStream(r.error());
      if (!fin) co_return;  // abandoned by the peer, or the connection ended
      break;
    }
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    need = size_t{1} << (head[0] >> 6);
  }
  if (head.size() >= need) {
    uint64_t type = head[0] & 0x3f;
    for (size_t i = 1; i < need; ++i) type = (type << 8) | head[i];
    auto taken = hook(type, std::make_shared<PrefixConn>(head, c));
    if (!taken) {
      (void)quic::CancelRead(*c, kStreamHookError);
      (void)quic::CancelWrite(*c, kStreamHookError);
      co_return;
    }
    if (*taken) co_return;
  }
  StartRequestStream(e, group, std::move(c), static_cast<int64_t>(*sid), std::move(head), fin);
}

}  // namespace

asio::awaitable<void> AcceptBidi(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group,
                                 StreamHook hook) {
  while (!ctx.Done()) {
    auto s = co_await e->session->AcceptStream(ctx);
    if (!s) break;
    const auto id = quic::StreamIdOf(**s);
    if (!id) continue;
    bool dead = false;
    {
      std::lock_guard lk(e->mu);
      dead = e->dead.has_value();
    }
    if (dead) break;
    if (hook) {
      group->Spawn(PeekStream(group->ctx(), e, group, *s, hook));
    } else {
      StartRequestStream(e, group, *s, static_cast<int64_t>(*id), {}, false);
    }
  }
  std::lock_guard lk(e->mu);
  e->Die(base::Error::New("http3: the connection ended"));
}

asio::awaitable<void> Drive(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group,
                            StreamHandler handler) {
  for (;;) {
    std::vector<std::shared_ptr<StreamState>> ready;
    std::optional<uint64_t> fatal;
    {
      std::lock_guard lk(e->mu);
      Flush(*e);
      fatal = e->close_code;
      if (e->dead && !fatal) break;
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

Result<std::shared_ptr<StreamState>> StartRequest(const std::shared_ptr<EngineState>& e, base::TaskGroup& group,
                                                  base::ConnPtr quic, const Head& head, bool has_body) {
  auto st = std::make_shared<StreamState>();
  st->id = static_cast<int64_t>(*quic::StreamIdOf(*quic));
  st->quic = std::move(quic);
  st->request = true;
  st->body_eof = !has_body;
  {
    std::lock_guard lk(e->mu);
    if (e->dead) return base::Fail(*e->dead);
    e->streams[st->id] = st;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", head.method}, {":scheme", head.scheme}, {":authority", head.authority}, {":path", head.path}};
    AddHeaders(fields, head.headers);
    std::vector<nghttp3_nv> nva = Fields(fields);
    nghttp3_data_reader dr{ReadBody};
    const int rc =
        nghttp3_conn_submit_request(e->conn, st->id, nva.data(), nva.size(), has_body ? &dr : nullptr, nullptr);
    if (rc != 0) {
      e->streams.erase(st->id);
      st->quic->Close();
      return base::Fail(base::Errorf("http3: %s", nghttp3_strerror(rc)));
    }
    Flush(*e);
  }
  group.Spawn(ReadLoop(group.ctx(), e, st));
  group.Spawn(WriteLoop(group.ctx(), e, st));
  e->Wake();
  return st;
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

}  // namespace platform::http3
