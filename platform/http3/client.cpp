#include <nghttp3/nghttp3.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/channel.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/http3/http3.h"

namespace platform::http3 {

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
        })) {
      return h.value;
    }
  }
  return {};
}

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
  std::string body;
  size_t body_sent = 0;
  bool done = false;
  std::optional<base::Error> error;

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
  if (id == s->request) {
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

nghttp3_ssize ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void* u, void*) {
  auto* s = static_cast<State*>(u);
  if (veccnt == 0) return 0;
  vec[0].base = reinterpret_cast<uint8_t*>(s->body.data()) + s->body_sent;
  vec[0].len = s->body.size() - s->body_sent;
  s->body_sent = s->body.size();
  *flags |= NGHTTP3_DATA_FLAG_EOF;
  return 1;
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
                                                                   Request req, size_t max_body) {
  auto s = std::make_shared<State>();
  s->session = session;
  s->max_body = max_body;
  s->body = std::move(req.body);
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
    for (auto& h : req.headers) {
      std::string n = h.name;
      std::transform(n.begin(), n.end(), n.begin(), [](char ch) { return std::tolower(uint8_t(ch)); });
      fields.emplace_back(std::move(n), h.value);
    }
    std::vector<nghttp3_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_data_reader dr{ReadBody};
    const int rc = nghttp3_conn_submit_request(s->conn, s->request, nva.data(), nva.size(),
                                               s->body.empty() ? nullptr : &dr, nullptr);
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

}  // namespace platform::http3
