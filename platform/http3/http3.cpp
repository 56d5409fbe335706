#include <nghttp3/nghttp3.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/channel.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/http3/http3.h"

namespace platform::http3 {

namespace {
std::string Lookup(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
        })) {
      return h.value;
    }
  }
  return {};
}
}  // namespace

std::string Response::Get(std::string_view name) const { return Lookup(headers, name); }
std::string ServerRequest::Get(std::string_view name) const { return Lookup(headers, name); }

namespace {

// One client connection's HTTP/3 state. Every nghttp3 call runs under `mu`.
struct State {
  std::mutex mu;
  nghttp3_conn* conn = nullptr;
  quic::SessionPtr session;
  std::map<int64_t, base::ConnPtr> streams;
  base::Channel<int> wake{1};
  int64_t request = -1;
  Response response;
  size_t max_body = 0;
  struct Out {
    std::string data;
    size_t sent = 0;
  };
  std::map<int64_t, Out> bodies;  // what each stream's data reader sends
  bool done = false;
  std::optional<base::Error> error;
  // Server.
  bool server = false;
  std::map<int64_t, ServerRequest> requests;
  std::deque<int64_t> complete;  // requests read to their end

  ~State() {
    if (conn) nghttp3_conn_del(conn);
  }
  void Wake() { (void)wake.TrySend(1); }
  void Fail(base::Error e) {
    if (!error) error = std::move(e);
    Wake();
  }
};

std::string RcString(nghttp3_rcbuf* b) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

int OnHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* u,
             void*) {
  auto* s = static_cast<State*>(u);
  if (s->server) {
    ServerRequest& r = s->requests[id];
    std::string v = RcString(value);
    switch (token) {
      case NGHTTP3_QPACK_TOKEN__METHOD:
        r.method = std::move(v);
        break;
      case NGHTTP3_QPACK_TOKEN__SCHEME:
        r.scheme = std::move(v);
        break;
      case NGHTTP3_QPACK_TOKEN__AUTHORITY:
        r.authority = std::move(v);
        break;
      case NGHTTP3_QPACK_TOKEN__PATH:
        r.path = std::move(v);
        break;
      default:
        r.headers.push_back({RcString(name), std::move(v)});
    }
    return 0;
  }
  if (id != s->request) return 0;
  if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
    const std::string v = RcString(value);
    s->response.status = std::atoi(v.c_str());
  } else {
    s->response.headers.push_back({RcString(name), RcString(value)});
  }
  return 0;
}

int OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* u, void*) {
  auto* s = static_cast<State*>(u);
  if (s->server) {
    ServerRequest& r = s->requests[id];
    if (r.body.size() + len > s->max_body) return NGHTTP3_ERR_CALLBACK_FAILURE;
    r.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  if (id != s->request) return 0;
  if (s->response.body.size() + len > s->max_body) {
    s->Fail(base::Errorf("http3: response body over %d bytes", s->max_body));
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  s->response.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int OnEndStream(nghttp3_conn*, int64_t id, void* u, void*) {
  auto* s = static_cast<State*>(u);
  if (s->server) {
    s->complete.push_back(id);
    s->Wake();
  } else if (id == s->request) {
    s->done = true;
    s->Wake();
  }
  return 0;
}

int OnStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
  auto* s = static_cast<State*>(u);
  if (id == s->request && !s->done) s->Fail(base::Errorf("http3: the request stream closed with code %d", code));
  return 0;
}

int OnReset(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
  auto* s = static_cast<State*>(u);
  if (id == s->request && !s->done) s->Fail(base::Errorf("http3: the server reset the request (code %d)", code));
  return 0;
}

nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void* u, void*) {
  auto* s = static_cast<State*>(u);
  auto it = s->bodies.find(id);
  *flags |= NGHTTP3_DATA_FLAG_EOF;
  if (it == s->bodies.end() || veccnt == 0 || it->second.sent == it->second.data.size()) return 0;
  State::Out& o = it->second;
  vec[0].base = reinterpret_cast<uint8_t*>(o.data.data()) + o.sent;
  vec[0].len = o.data.size() - o.sent;
  o.sent = o.data.size();
  return 1;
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
  for (auto& h : headers) {
    std::string n = h.name;
    std::transform(n.begin(), n.end(), n.begin(), [](char ch) { return std::tolower(uint8_t(ch)); });
    fields.emplace_back(std::move(n), h.value);
  }
}

// Feeds one QUIC stream's bytes to nghttp3 until it ends.
boost::asio::awaitable<void> ReadStream(base::Context ctx, std::shared_ptr<State> s, int64_t id, base::ConnPtr c) {
  std::vector<uint8_t> buf(16384);
  while (!ctx.Done()) {
    auto r = co_await c->Read(ctx, buf);
    const bool fin = !r && base::IsEndOfStream(r.error());
    if (!r && !fin) {
      std::lock_guard lk(s->mu);
      if (id == s->request && !s->done) s->Fail(r.error().Wrap("http3: reading the response"));
      co_return;
    }
    {
      std::lock_guard lk(s->mu);
      const size_t n = r ? *r : 0;
      const nghttp3_ssize used = nghttp3_conn_read_stream(s->conn, id, buf.data(), n, fin ? 1 : 0);
      if (used < 0) {
        s->Fail(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(used))));
        co_return;
      }
    }
    s->Wake();
    if (fin) co_return;
  }
}

boost::asio::awaitable<void> AcceptUni(base::Context ctx, std::shared_ptr<State> s, base::TaskGroup* group) {
  while (!ctx.Done()) {
    auto st = co_await s->session->AcceptUniStream(ctx);
    if (!st) co_return;
    const auto id = quic::StreamIdOf(**st);
    if (!id) co_return;
    group->Spawn(ReadStream(group->ctx(), s, static_cast<int64_t>(*id), *st));
  }
}

// Writes what nghttp3 has to send.
boost::asio::awaitable<base::Result<void>> Flush(const base::Context& ctx, std::shared_ptr<State> s) {
  while (true) {
    int64_t sid = -1;
    int fin = 0;
    std::vector<uint8_t> out;
    base::ConnPtr c;
    {
      std::lock_guard lk(s->mu);
      nghttp3_vec vec[16];
      const nghttp3_ssize n = nghttp3_conn_writev_stream(s->conn, &sid, &fin, vec, 16);
      if (n < 0) co_return base::Fail(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(n))));
      if (sid < 0) co_return base::Ok();
      for (nghttp3_ssize i = 0; i < n; ++i) out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
      // The QUIC stream keeps the bytes until they are acknowledged, so nghttp3 may drop
      // them at once.
      (void)nghttp3_conn_add_write_offset(s->conn, sid, out.size());
      (void)nghttp3_conn_add_ack_offset(s->conn, sid, out.size());
      auto it = s->streams.find(sid);
      if (it == s->streams.end()) co_return base::Fail(base::Errorf("http3: no stream %d", sid));
      c = it->second;
    }
    if (!out.empty()) {
      auto w = co_await c->Write(ctx, out);
      if (!w) co_return base::Fail(w.error());
    }
    if (fin) {
      auto cw = c->CloseWrite();
      if (!cw) co_return base::Fail(cw.error());
    }
  }
}

}  // namespace

boost::asio::awaitable<base::Result<Response>> Client::RoundTripOn(base::Context ctx, quic::SessionPtr session,
                                                                   Request req, size_t max_body,
                                                                   std::vector<base::ConnPtr>* keep_streams) {
  auto s = std::make_shared<State>();
  s->session = session;
  s->max_body = max_body;
  nghttp3_callbacks cb{};
  cb.recv_header = OnHeader;
  cb.recv_data = OnData;
  cb.end_stream = OnEndStream;
  cb.stream_close = OnStreamClose;
  cb.reset_stream = OnReset;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_client_new(&s->conn, &cb, &settings, nghttp3_mem_default(), s.get()) != 0) {
    co_return base::Fail("http3: cannot make the connection state");
  }
  // The control stream, the QPACK encoder and decoder streams, then the request.
  base::ConnPtr uni[3];
  for (auto& u : uni) {
    auto r = session->OpenUniStream();
    if (!r) co_return base::Fail(r.error().Wrap("http3: opening a control stream"));
    u = *r;
  }
  auto rs = session->OpenStream();
  if (!rs) co_return base::Fail(rs.error().Wrap("http3: opening the request stream"));
  {
    std::lock_guard lk(s->mu);
    int64_t ids[3];
    for (int i = 0; i < 3; ++i) {
      ids[i] = static_cast<int64_t>(*quic::StreamIdOf(*uni[i]));
      s->streams[ids[i]] = uni[i];
    }
    s->request = static_cast<int64_t>(*quic::StreamIdOf(**rs));
    s->streams[s->request] = *rs;
    if (nghttp3_conn_bind_control_stream(s->conn, ids[0]) != 0 ||
        nghttp3_conn_bind_qpack_streams(s->conn, ids[1], ids[2]) != 0) {
      co_return base::Fail("http3: cannot bind the control streams");
    }
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.method}, {":scheme", req.scheme}, {":authority", req.authority}, {":path", req.path}};
    AddHeaders(fields, req.headers);
    std::vector<nghttp3_nv> nva = Fields(fields);
    const bool has_body = !req.body.empty();
    s->bodies[s->request].data = std::move(req.body);
    nghttp3_data_reader dr{ReadBody};
    const int rc =
        nghttp3_conn_submit_request(s->conn, s->request, nva.data(), nva.size(), has_body ? &dr : nullptr, nullptr);
    if (rc != 0) co_return base::Fail(base::Errorf("http3: %s", nghttp3_strerror(rc)));
  }
  base::TaskGroup group(ctx);
  group.Spawn(ReadStream(group.ctx(), s, s->request, *rs));
  group.Spawn(AcceptUni(group.ctx(), s, &group));
  base::Result<Response> result = base::Fail("http3: no response");
  while (true) {
    auto f = co_await Flush(ctx, s);
    if (!f) {
      result = base::Fail(f.error());
      break;
    }
    {
      std::lock_guard lk(s->mu);
      if (s->error) {
        result = base::Fail(*s->error);
        break;
      }
      if (s->done) {
        result = std::move(s->response);
        break;
      }
    }
    auto w = co_await s->wake.Receive(ctx);
    if (!w) {
      result = base::Fail(w.error());
      break;
    }
  }
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;  // readers end with the group's context
  if (keep_streams) {
    std::lock_guard lk(s->mu);
    for (auto& [id, st] : s->streams) {
      if (id != s->request && st) keep_streams->push_back(st);
    }
  }
  co_return result;
}

boost::asio::awaitable<base::Result<Response>> Client::RoundTrip(base::Context ctx, Request req) {
  if (!options_.dial) co_return base::Fail("http3: no dial hook");
  std::string address = req.authority;
  auto s = co_await options_.dial(ctx, address);
  if (!s) co_return base::Fail(s.error());
  quic::SessionPtr session = *s;
  auto r = co_await RoundTripOn(ctx, session, std::move(req), options_.max_body);
  auto c = co_await session->Close(std::chrono::seconds(2));
  (void)c;  // the response is complete
  co_return r;
}

namespace {

// A stream whose first bytes were already read: they are read again first.
class PrefixConn : public base::Conn {
 public:
  PrefixConn(std::vector<uint8_t> prefix, base::ConnPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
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
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    auto r = co_await inner_->Write(ctx, data);
    co_return r;
  }
  void Close() override { inner_->Close(); }
  base::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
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

constexpr uint64_t kStreamHookError = 0x10d;

// Reads a new request stream's first variable-length integer, offers the stream to the
// hook and, when the hook leaves it, serves it as a request.
boost::asio::awaitable<void> PeekStream(base::Context ctx, std::shared_ptr<State> s, base::ConnPtr c, StreamHook hook) {
  const auto sid = quic::StreamIdOf(*c);
  if (!sid) co_return;
  const auto id = static_cast<int64_t>(*sid);
  std::vector<uint8_t> head;
  std::vector<uint8_t> buf(16384);
  size_t need = 1;
  bool fin = false;
  while (head.size() < need) {
    auto r = co_await c->Read(ctx, buf);
    if (!r) {
      fin = base::IsEndOfStream(r.error());
      break;
    }
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    need = size_t{1} << (head[0] >> 6);
  }
  if (head.size() >= need && hook) {
    uint64_t type = head[0] & 0x3f;
    for (size_t i = 1; i < need; ++i) type = (type << 8) | head[i];
    auto wrapped = std::make_shared<PrefixConn>(head, c);
    auto taken = hook(type, wrapped);
    if (!taken) {
      (void)quic::CancelRead(*c, kStreamHookError);
      (void)quic::CancelWrite(*c, kStreamHookError);
      co_return;
    }
    if (*taken) co_return;
  }
  {
    std::lock_guard lk(s->mu);
    s->streams[id] = c;
    if (!head.empty() || fin) {
      const nghttp3_ssize used = nghttp3_conn_read_stream(s->conn, id, head.data(), head.size(), fin ? 1 : 0);
      if (used < 0) {
        s->Fail(base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(used))));
        co_return;
      }
    }
  }
  s->Wake();
  if (fin || head.size() < need) co_return;
  co_await ReadStream(ctx, s, id, c);
}

boost::asio::awaitable<void> AcceptBidi(base::Context ctx, std::shared_ptr<State> s, base::TaskGroup* group,
                                        StreamHook hook) {
  while (!ctx.Done()) {
    auto st = co_await s->session->AcceptStream(ctx);
    if (!st) break;
    group->Spawn(PeekStream(group->ctx(), s, *st, hook));
  }
  s->Wake();  // the connection ended
}

boost::asio::awaitable<void> Handle(base::Context ctx, std::shared_ptr<State> s, int64_t id, ServerRequest req,
                                    Handler handler) {
  Response resp;
  if (handler) {
    resp = co_await handler(ctx, std::move(req));
  } else {
    resp.status = 404;
  }
  {
    std::lock_guard lk(s->mu);
    std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(resp.status)}};
    AddHeaders(fields, resp.headers);
    std::vector<nghttp3_nv> nva = Fields(fields);
    s->bodies[id].data = std::move(resp.body);
    nghttp3_data_reader dr{ReadBody};
    const int rc = nghttp3_conn_submit_response(s->conn, id, nva.data(), nva.size(), &dr);
    if (rc != 0) {
      auto it = s->streams.find(id);
      if (it != s->streams.end()) it->second->Close();
    }
  }
  s->Wake();
}

}  // namespace

boost::asio::awaitable<base::Result<void>> ServeConn(base::Context ctx, quic::SessionPtr session,
                                                     ServerOptions options) {
  auto s = std::make_shared<State>();
  s->session = session;
  s->server = true;
  s->max_body = options.max_body;
  nghttp3_callbacks cb{};
  cb.recv_header = OnHeader;
  cb.recv_data = OnData;
  cb.end_stream = OnEndStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_server_new(&s->conn, &cb, &settings, nghttp3_mem_default(), s.get()) != 0) {
    co_return base::Fail("http3: cannot make the connection state");
  }
  base::ConnPtr uni[3];
  for (auto& u : uni) {
    auto r = session->OpenUniStream();
    if (!r) co_return base::Fail(r.error().Wrap("http3: opening a control stream"));
    u = *r;
  }
  {
    std::lock_guard lk(s->mu);
    int64_t ids[3];
    for (int i = 0; i < 3; ++i) {
      ids[i] = static_cast<int64_t>(*quic::StreamIdOf(*uni[i]));
      s->streams[ids[i]] = uni[i];
    }
    if (nghttp3_conn_bind_control_stream(s->conn, ids[0]) != 0 ||
        nghttp3_conn_bind_qpack_streams(s->conn, ids[1], ids[2]) != 0) {
      co_return base::Fail("http3: cannot bind the control streams");
    }
  }
  const base::NetAddr remote = session->RemoteAddr();
  base::TaskGroup group(ctx);
  group.Spawn(AcceptBidi(group.ctx(), s, &group, options.stream_hook));
  group.Spawn(AcceptUni(group.ctx(), s, &group));
  base::Result<void> result = base::Ok();
  while (true) {
    auto f = co_await Flush(ctx, s);
    if (!f) {
      result = base::Fail(f.error());
      break;
    }
    std::vector<std::pair<int64_t, ServerRequest>> ready;
    {
      std::lock_guard lk(s->mu);
      if (s->error) {
        result = base::Fail(*s->error);
        break;
      }
      while (!s->complete.empty()) {
        const int64_t id = s->complete.front();
        s->complete.pop_front();
        ServerRequest r = std::move(s->requests[id]);
        s->requests.erase(id);
        r.remote = remote;
        ready.emplace_back(id, std::move(r));
      }
    }
    for (auto& [id, r] : ready) group.Spawn(Handle(group.ctx(), s, id, std::move(r), options.handler));
    if (session->Closed()) {
      auto info = session->CloseReason();
      result = base::Fail(base::Errorf("http3: the connection closed (code %d)", info ? info->code : 0));
      break;
    }
    auto w = co_await s->wake.Receive(ctx);
    if (!w) {
      result = base::Fail(w.error());
      break;
    }
  }
  if (!result && !session->Closed())
    session->CloseWithError(0x101, result.error().Text());  // H3_GENERAL_PROTOCOL_ERROR
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;
  co_return result;
}

}  // namespace platform::http3
