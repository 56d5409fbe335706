/*
 * Serves the split-HTTP request handler over HTTP/3 on a QUIC listener. ListenH3 opens the UDP
 * socket, wraps it in the configured masks, builds the QUIC listener and starts an H3Listener. Its
 * accept loop spawns a task per connection, which runs ServeH3, and each exchange there goes
 * through HandleH3. H3Body and H3Writer are thin adapters: buffering and flow control are left to
 * the exchange. The listener, its connection tasks and the handler are closed in that order within
 * one time budget.
 */
#include "vorn-core/transport/internet/splithttp/server_h3.h"

#include <cstdlib>

#include "base/task.h"
#include "platform/http3/stream.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/finalmask/finalmask.h"
#include "vorn-core/transport/internet/splithttp/client_h3.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
namespace h3 = platform::http3;
namespace quic = platform::quic;
using base::Result;

namespace {

// Holds a share of the exchange, so a handler that keeps the body keeps the exchange too.
class H3Body : public StreamReader {
 public:
  explicit H3Body(h3::ExchangePtr ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override {
    auto n = co_await ex_->Read(ctx, buf);
    co_return n;
  }
  Result<void> Close() override { return base::Ok(); }

 private:
  h3::ExchangePtr ex_;
};

// Keeps status and headers back until the first Write, Flush or final Submit, so the handler can
// still change them up to then.
class H3Writer : public ResponseWriter {
 public:
  explicit H3Writer(h3::ExchangePtr ex) : ex_(std::move(ex)) {}
  base::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Result<void>> Write(base::Context ctx, std::span<const uint8_t> data) override {
    // The head must precede the body; if it cannot be sent, the data is not tried.
    auto s = Submit();
    if (!s) co_return s;
    auto w = co_await ex_->Write(ctx, data);
    co_return w;
  }
  // Each write is handed on at once; flushing only sends the head.
  asio::awaitable<Result<void>> Flush(base::Context) override { co_return Submit(); }
  // Sends the head at most once: the flag is set before the attempt, so a failed one is not
  // repeated. A status left at 0 becomes 200.
  Result<void> Submit() {
    if (submitted_) return base::Ok();
    submitted_ = true;
    if (status_ == 0) status_ = 200;
    std::vector<h3::Header> fields;
    for (const auto& [k, v] : headers_.List()) {
      // Dropped without regard to case; the end of the stream tells the body's length.
      if (base::http::EqualFold(k, "Content-Length")) continue;
      fields.push_back({k, v});
    }
    auto r = ex_->SendResponse(status_, fields);
    if (!r) return base::Fail(base::ClosedPipe());
    return base::Ok();
  }

 private:
  h3::ExchangePtr ex_;
  base::http::Headers headers_;
  int status_ = 0;
  bool submitted_ = false;
};

asio::awaitable<void> HandleH3(std::shared_ptr<RequestHandler> handler, h3::ExchangePtr ex) {
  const h3::Head& head = ex->Request();
  ServerRequest req;
  req.method = head.method;
  req.url = head.path;
  req.host = head.authority;
  req.proto = "HTTP/3.0";
  // HTTP/3 names arrive in lower case; the canonical form is the one the lookups below use.
  for (const auto& h : head.headers) req.headers.Add(CanonicalHeaderKey(h.name), h.value);
  // :authority comes first, and Host only fills in when it is empty.
  if (req.host.empty()) req.host = req.headers.Get("Host");
  if (const std::string len = req.headers.Get("Content-Length"); !len.empty()) {
    req.content_length = std::strtoll(len.c_str(), nullptr, 10);
  }
  req.remote_addr = ex->RemoteAddr().String();
  req.body = std::make_shared<H3Body>(ex);
  H3Writer w(ex);
  const base::Context rctx = ex->ctx();
  // Once the handler returns, the last Submit sends the bare head of an answer that had no Write
  // or Flush, and does nothing otherwise.
  co_await handler->ServeHTTP(rctx, std::move(req), w);
  (void)w.Submit();
}

// Owns the QUIC listener, the tasks of its connections and a share of the handler. Close() only
// stops the listener; the overload with a bound also waits for the tasks and the handler.
class H3Listener final : public Listener {
 public:
  H3Listener(quic::ListenerPtr l, std::shared_ptr<RequestHandler> handler, std::shared_ptr<const QuicParams> params)
      : l_(std::move(l)), handler_(std::move(handler)), params_(std::move(params)) {}
  ~H3Listener() override {
    (void)Close();
    handler_->Close();
  }
  // Separate from the constructor, so that accepting starts only on a fully built object.
  void Start() {
    l_->Start(tasks_.ctx());
    tasks_.Spawn(AcceptLoop(tasks_.ctx(), l_, handler_, params_, &tasks_));
  }
  base::NetAddr Addr() const override { return l_->Addr(); }
  base::Result<void> Close() override {
    // The exchange lets the first caller through, so the bounded Close and the destructor can both
    // call this.
    if (closed_.exchange(true)) return base::Ok();
    l_->CloseNow();
    return base::Ok();
  }
  // As Close, then ends the connections served here and the handler's tasks, waiting up to
  // `bound` for them.
  asio::awaitable<Result<void>> Close(base::Duration bound) override {
    // The three waits below draw on one budget instead of getting the full bound each.
    common::CloseBudget budget(bound);
    (void)Close();
    auto quic = co_await l_->Close(budget.Left());
    (void)quic;  // the connections' tasks tell what is left
    auto served = co_await tasks_.Close(budget.Left());
    auto handled = co_await handler_->Close(budget.Left());
    // The handler is closed even when the connections' tasks failed to end, but their error is the
    // one reported.
    if (!served) co_return served;
    co_return handled;
  }

 private:
  static asio::awaitable<void> Serve(base::Context ctx, quic::SessionPtr s, std::shared_ptr<RequestHandler> handler) {
    auto r = co_await ServeH3(ctx, s, handler);
    if (!r) errors::LogDebugInner(ctx, r.error(), "XHTTP/3 connection ended");
    // Closes the session with code 0 however serving ended; the error itself is only logged.
    s->CloseWithError(0, "");
  }
  // Static, with its own shares of listener, handler and parameters; only the task group is
  // borrowed, and the loop itself runs in that group.
  static asio::awaitable<void> AcceptLoop(base::Context ctx, quic::ListenerPtr l,
                                          std::shared_ptr<RequestHandler> handler,
                                          std::shared_ptr<const QuicParams> params, base::TaskGroup* tasks) {
    for (;;) {
      auto s = co_await l->Accept(ctx);
      // A failed accept ends the loop. Connections already accepted go on in their own tasks.
      if (!s) {
        errors::LogInfoInner(ctx, s.error(), "XHTTP/3 listener closed");
        co_return;
      }
      // Applied before the connection's task starts, so its first answers already go out under the
      // configured congestion control.
      ApplyCongestion(ctx, params.get(), **s);
      tasks->Spawn(Serve(tasks->ctx(), *s, handler));
    }
  }

  quic::ListenerPtr l_;
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<const QuicParams> params_;
  std::atomic<bool> closed_{false};
  // Declared last and therefore destroyed first, while the members its tasks were given still
  // exist.
  base::TaskGroup tasks_;
};

}  // namespace

asio::awaitable<Result<void>> ServeH3(base::Context ctx, quic::SessionPtr session,
                                      std::shared_ptr<RequestHandler> handler) {
  // The lambda holds its own share of the handler for as long as the stream handler exists.
  h3::StreamHandler sh = [handler](h3::ExchangePtr ex) { return HandleH3(handler, std::move(ex)); };
  auto r = co_await h3::ServeStreams(ctx, session, sh);
  co_return r;
}

// Every failure after the socket is open closes it before returning, since no listener exists yet
// to do so.
asio::awaitable<Result<ListenerPtr>> ListenH3(base::Context ctx, net::Address address, net::Port port,
                                              MemoryStreamConfigPtr settings, std::shared_ptr<RequestHandler> handler,
                                              H3ListenOptions tls) {
  const std::string where = address.String() + ":" + port.String();
  base::NetAddr at{"udp", address.String(), port.Value()};
  // Opened under the background context, so the socket's life is not tied to the context of the
  // listen call.
  auto pc = ListenSystemPacket(base::Context::Background(), at, settings->SocketSettings);
  if (!pc) co_return base::Fail(errors::New("failed to listen UDP for XHTTP/3 on ", where).Base(pc.error()));
  base::PacketConnPtr conn = *pc;
  if (settings->UdpmaskManager) {
    auto m = settings->UdpmaskManager->WrapPacketConnServer(conn);
    if (!m) {
      conn->Close();
      co_return base::Fail(errors::New("mask err").Base(m.error()));
    }
    // From here on the masked connection stands for the socket, and the error paths below close
    // that one.
    conn = *m;
  }
  quic::EndpointOptions eo;
  quic::SessionOptions so = QuicOptionsFor(settings->QuicParams.get(), false);
  eo.connection = so.connection;
  if (!tls.chooser) {
    conn->Close();
    co_return base::Fail(errors::New("failed to listen QUIC for XHTTP/3 on ", where)
                             .Base(base::Error::New("splithttp: no certificate in the TLS settings")));
  }
  eo.tls.choose_certificate = std::move(tls.chooser);
  eo.tls.alpn = tls.alpn;
  auto l = quic::Listener::New(conn, eo, so);
  if (!l) {
    conn->Close();
    co_return base::Fail(errors::New("failed to listen QUIC for XHTTP/3 on ", where).Base(l.error()));
  }
  errors::LogInfo(ctx, "listening QUIC for XHTTP/3 on ", where);
  // Set before Start, so the first request accepted already finds the local address.
  handler->SetLocalAddr((*l)->Addr());
  auto out = std::make_shared<H3Listener>(*l, handler, settings->QuicParams);
  out->Start();
  co_return ListenerPtr(out);
}

}  // namespace vorn::internet::splithttp
