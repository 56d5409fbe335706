// The buffered API over the engine: a round trip with whole bodies, and a server that hands
// each request, read to its end, to a handler that answers with a whole response.
#include "platform/http3/http3.h"

#include <boost/asio/awaitable.hpp>

#include "base/text.h"
#include "platform/http3/engine.h"

namespace platform::http3 {

namespace asio = boost::asio;
using base::Result;

namespace {

constexpr uint64_t kGeneralProtocolError = 0x101;  // H3_GENERAL_PROTOCOL_ERROR

std::string Lookup(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// The response to a request on `ex`: its head, then its body up to `max_body` bytes.
asio::awaitable<Result<Response>> Receive(base::Context ctx, ExchangePtr ex, size_t max_body) {
  auto head = co_await ex->Response(ctx);
  if (!head) co_return base::Fail(head.error());
  Response resp;
  resp.status = head->status;
  resp.headers = std::move(head->headers);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await ex->Read(ctx, buf);
    if (!n) {
      if (base::IsEndOfStream(n.error())) break;
      co_return base::Fail(n.error().Wrap("http3: reading the response"));
    }
    if (resp.body.size() + *n > max_body)
      co_return base::Fail(base::Errorf("http3: response body over %d bytes", max_body));
    resp.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return resp;
}

}  // namespace

std::string Response::Get(std::string_view name) const { return Lookup(headers, name); }
std::string ServerRequest::Get(std::string_view name) const { return Lookup(headers, name); }

asio::awaitable<Result<Response>> Client::RoundTripOn(base::Context ctx, quic::SessionPtr session, Request req,
                                                      size_t max_body, std::vector<base::ConnPtr>* keep_streams) {
  auto made = NewEngine(session, false);
  if (!made) co_return base::Fail(made.error());
  std::shared_ptr<EngineState> e = *made;
  // The control stream, the QPACK encoder and decoder streams, then the request.
  auto control = OpenControl(*e);
  if (!control) co_return base::Fail(control.error());
  auto rs = session->OpenStream();
  if (!rs) co_return base::Fail(rs.error().Wrap("http3: opening the request stream"));
  base::TaskGroup group(ctx);
  for (auto& st : *control) group.Spawn(WriteLoop(group.ctx(), e, st));
  group.Spawn(AcceptUni(group.ctx(), e, &group));
  group.Spawn(Drive(group.ctx(), e, &group, nullptr));
  Head head;
  head.method = std::move(req.method);
  head.scheme = std::move(req.scheme);
  head.authority = std::move(req.authority);
  head.path = std::move(req.path);
  head.headers = std::move(req.headers);
  Result<Response> result = base::Fail("http3: no response");
  auto st = StartRequest(e, group, *rs, head, !req.body.empty());
  if (!st) {
    result = base::Fail(st.error());
  } else {
    auto ex = std::make_shared<Exchange>(e, *st, nullptr);
    bool sent = true;
    if (!req.body.empty()) {
      std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
      auto w = co_await ex->Write(ctx, body);
      if (!w) {
        result = base::Fail(w.error().Wrap("http3: sending the request body"));
        sent = false;
      }
      ex->CloseWrite();
    }
    if (sent) result = co_await Receive(ctx, ex, max_body);
  }
  // The engine stops here; the session and its control streams go on without it.
  {
    std::lock_guard lk(e->mu);
    if (keep_streams) {
      for (auto& [id, s] : e->streams) {
        if (!s->request && s->quic) keep_streams->push_back(s->quic);
      }
    }
    e->Die(base::Error::New("http3: the round trip is over"));
  }
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;  // the stream tasks end with the group's context
  co_return result;
}

asio::awaitable<Result<Response>> Client::RoundTrip(base::Context ctx, Request req) {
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

// One request: its body is read to the end (a body over the limit cancels the stream),
// then the handler's response goes out whole.
asio::awaitable<void> ServeBuffered(ExchangePtr ex, Handler handler, size_t max_body, base::NetAddr remote) {
  const Head& head = ex->Request();
  ServerRequest req;
  req.method = head.method;
  req.scheme = head.scheme;
  req.authority = head.authority;
  req.path = head.path;
  req.headers = head.headers;
  req.remote = std::move(remote);
  base::Context ctx = ex->ctx();
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await ex->Read(ctx, buf);
    if (!n) {
      if (base::IsEndOfStream(n.error())) break;
      co_return;  // the client gave the request up
    }
    if (req.body.size() + *n > max_body) {
      ex->Cancel();
      co_return;
    }
    req.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  Response resp;
  if (handler) {
    resp = co_await handler(ctx, std::move(req));
  } else {
    resp.status = 404;
  }
  if (!ex->SendResponse(resp.status, resp.headers)) co_return;
  if (!resp.body.empty()) {
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(resp.body.data()), resp.body.size());
    auto w = co_await ex->Write(ctx, body);
    if (!w) co_return;
  }
  ex->CloseWrite();
}

}  // namespace

asio::awaitable<Result<void>> ServeConn(base::Context ctx, quic::SessionPtr session, ServerOptions options) {
  auto made = NewEngine(session, true);
  if (!made) co_return base::Fail(made.error());
  std::shared_ptr<EngineState> e = *made;
  auto control = OpenControl(*e);
  if (!control) co_return base::Fail(control.error());
  const base::NetAddr remote = session->RemoteAddr();
  base::TaskGroup group(ctx);
  for (auto& st : *control) group.Spawn(WriteLoop(group.ctx(), e, st));
  group.Spawn(AcceptUni(group.ctx(), e, &group));
  group.Spawn(AcceptBidi(group.ctx(), e, &group, options.stream_hook));
  e->Wake();
  Handler handler = options.handler;
  const size_t max_body = options.max_body;
  StreamHandler serve = [handler, max_body, remote](ExchangePtr ex) {
    return ServeBuffered(std::move(ex), handler, max_body, remote);
  };
  co_await Drive(group.ctx(), e, &group, serve);
  base::Error why = base::Error::New("http3: the connection ended");
  {
    std::lock_guard lk(e->mu);
    if (e->dead) why = *e->dead;
  }
  if (!session->Closed()) session->CloseWithError(kGeneralProtocolError, why.Text());
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;  // handlers end with the group's context
  co_return base::Fail(why);
}

}  // namespace platform::http3
