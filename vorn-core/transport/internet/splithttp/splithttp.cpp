/*
 * Connects the split-HTTP server to the listener registry and chooses the HTTP version for
 * incoming connections. ListenXH builds one request handler, then either hands it to an HTTP/3
 * listener or wraps a TCP or Unix listener in XHListener, which runs ServeConn as a task for each
 * accepted connection. ServeConn picks HTTP/2 or HTTP/1.1 and passes on any bytes it read to
 * decide. RegisterAll makes ListenXH and the dialer reachable by name, so it has to run before a
 * lookup by that name.
 */
#include "vorn-core/transport/internet/splithttp/splithttp.h"

#include "base/secure_conn.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/splithttp/dial.h"
#include "vorn-core/transport/internet/splithttp/server_h1.h"
#include "vorn-core/transport/internet/splithttp/server_h2.h"
#include "vorn-core/transport/internet/splithttp/server_h3.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/websocket/browser_dialer.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;

asio::awaitable<void> ServeConn(base::Context ctx, base::ConnPtr conn, std::shared_ptr<RequestHandler> handler,
                                H1Options opts) {
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  std::string initial;
  bool h2 = false;
  // A connection that already negotiated "h2" skips the sniffing below, so ServeH2 then gets an
  // empty initial buffer.
  if (auto* sc = dynamic_cast<base::SecureConn*>(conn.get()); sc && sc->NegotiatedProtocol() == "h2") h2 = true;
  if (!h2) {
    // The first bytes (and a TLS handshake that runs with the first read) come within the
    // header time, as the rest of a request's header block does.
    auto bound = base::WithTimeout(ctx, opts.headerTimeout, clock);
    const base::Context first = bound.first;
    std::vector<uint8_t> buf(4096);
    // Reads on only while the bytes so far are a proper prefix of the preface. The empty string is
    // one, so at least one read happens; "PR" needs more bytes, while "GET" or "PO" settles on
    // HTTP/1.1 at once.
    while (initial.size() < kH2Preface.size() && kH2Preface.starts_with(initial)) {
      std::span<uint8_t> into(buf.data(), buf.size());
      auto n = co_await conn->Read(first, into);
      if (!n) {
        bound.second();
        conn->Close();
        co_return;
      }
      // One read may bring more than the preface, so all bytes are kept and handed to the chosen
      // server, which would otherwise miss the start of the request.
      initial.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    // Ends the header time bound here; the servers below run under ctx, not under this deadline.
    bound.second();
    h2 = initial.starts_with(kH2Preface);
  }
  if (h2) {
    co_await ServeH2(ctx, conn, handler, std::move(initial), opts.maxHeaderBytes);
    co_return;
  }
  opts.initial = std::move(initial);
  co_await ServeH1(ctx, conn, handler, std::move(opts));
}

namespace {

// Owns the inner listener, the connection tasks and a share of the handler. The accept callback
// holds it weakly, so dropping the last outside reference destroys it.
class XHListener final : public internet::Listener, public std::enable_shared_from_this<XHListener> {
 public:
  XHListener(std::shared_ptr<RequestHandler> handler, size_t maxHeaderBytes)
      : handler_(std::move(handler)), maxHeaderBytes_(maxHeaderBytes) {}
  // A destructor can't await, so this uses the closes that take no time bound and drops the
  // result, which is an error if SetInner was never called.
  ~XHListener() override {
    (void)Close();
    handler_->Close();
  }

  void SetInner(ListenerPtr inner) { inner_ = std::move(inner); }
  // Serves one accepted (and unwrapped) connection on a task of its own.
  void Serve(base::ConnPtr conn) {
    H1Options o;
    o.maxHeaderBytes = maxHeaderBytes_;
    tasks_.Spawn(ServeConn(tasks_.ctx(), std::move(conn), handler_, std::move(o)));
  }
  base::NetAddr Addr() const override { return inner_ ? inner_->Addr() : base::NetAddr{}; }
  base::Result<void> Close() override {
    if (!inner_) return base::Fail(errors::New("listener does not have an HTTP/3 server or a net.listener"));
    return inner_->Close();
  }
  // As Close, then ends the HTTP connections served here and the handler's tasks, waiting up
  // to `bound` for them.
  asio::awaitable<base::Result<void>> Close(base::Duration bound) override {
    // One budget covers all three closes: with a bound of 5 s, an inner close that takes 2 s
    // leaves about 3 s for the rest.
    common::CloseBudget budget(bound);
    if (!inner_) co_return base::Fail(errors::New("listener does not have an HTTP/3 server or a net.listener"));
    // The inner listener goes first so that no new connections arrive while the tasks and then the
    // handler they use are ended.
    auto r = co_await inner_->Close(budget.Left());
    auto served = co_await tasks_.Close(budget.Left());
    auto handled = co_await handler_->Close(budget.Left());
    // All three closes have run by now; the earliest failure in that order is reported.
    if (!r) co_return r;
    if (!served) co_return served;
    co_return handled;
  }

 private:
  std::shared_ptr<RequestHandler> handler_;
  size_t maxHeaderBytes_;
  ListenerPtr inner_;
  base::TaskGroup tasks_;
};

}  // namespace

asio::awaitable<base::Result<ListenerPtr>> ListenXH(base::Context ctx, net::Address address, net::Port port,
                                                    MemoryStreamConfigPtr settings, ConnHandler addConn) {
  // Null settings and settings of another protocol both end as a null config and fail below.
  auto config = settings ? std::dynamic_pointer_cast<const Config>(settings->ProtocolSettings) : nullptr;
  if (!config) co_return base::Fail(errors::New("splithttp: stream settings without split-HTTP settings").AtError());
  HandlerOptions ho;
  ho.config = *config;
  ho.addConn = std::move(addConn);
  if (settings->SocketSettings) {
    for (const auto& h : settings->SocketSettings->trusted_x_forwarded_for()) ho.trusted_x_forwarded_for.push_back(h);
  }
  auto handler = RequestHandler::New(std::move(ho));
  // HTTP/3 when the TLS settings offer exactly "h3".
  if (const auto* ts = transport::internet::tls::ConfigFromStreamSettings(settings.get()); ts && port.Value() != 0) {
    auto tc = transport::internet::tls::GetTLSConfig(*ts);
    // The list must equal {"h3"}; {"h3", "h2"} falls through to the TCP listener.
    if (tc && tc->NextProtos == std::vector<std::string>{"h3"}) {
      H3ListenOptions o;
      // The same choice by name (or issuing) as the TLS listeners.
      if (tc->Certificates) o.chooser = transport::internet::tls::QuicCertificateChooser(tc->Certificates);
      o.alpn = tc->NextProtos;
      auto l = co_await ListenH3(ctx, address, port, settings, handler, std::move(o));
      co_return l;
    }
  }
  auto xl = std::make_shared<XHListener>(handler, static_cast<size_t>(GetNormalizedServerMaxHeaderBytes(*config)));
  // The inner listener keeps the callback and xl keeps the inner listener, so a shared pointer
  // here would form a cycle and neither would be freed.
  std::weak_ptr<XHListener> weak = xl;
  ConnHandler serve = [weak](base::ConnPtr c) {
    if (auto l = weak.lock()) {
      l->Serve(std::move(c));
    } else {
      c->Close();
    }
  };
  // Connections may arrive before SetInner runs below; Serve doesn't touch inner_, so they are
  // handled normally.
  auto inner = co_await tcp::ListenTCP(ctx, address, port, settings, std::move(serve));
  if (!inner) {
    if (port.Value() == 0) {
      co_return base::Fail(
          errors::New("failed to listen UNIX domain socket for XHTTP on ", address.String()).Base(inner.error()));
    }
    co_return base::Fail(
        errors::New("failed to listen TCP for XHTTP on ", address.String(), ":", port.String()).Base(inner.error()));
  }
  if (port.Value() == 0) {
    errors::LogInfo(ctx, "listening UNIX domain socket for XHTTP on ", address.String());
  } else {
    errors::LogInfo(ctx, "listening TCP for XHTTP on ", address.String(), ":", port.String());
  }
  xl->SetInner(*inner);
  // The bound address is known only after listening has succeeded, so the handler gets it here and
  // not through its options.
  handler->SetLocalAddr((*inner)->Addr());
  co_return ListenerPtr(xl);
}

base::Result<void> RegisterAll() {
  // The static initializer runs once even with concurrent callers, and later calls get the same
  // result, including a failure. The first failing registration skips the steps after it.
  static const base::Result<void> once = []() -> base::Result<void> {
    BASE_RETURN_IF_ERROR(RegisterProtocolConfigCreator("splithttp", [] { return std::make_unique<Config>(); }));
    BASE_RETURN_IF_ERROR(RegisterTransportDialer("splithttp", Dial));
    BASE_RETURN_IF_ERROR(RegisterTransportListener("splithttp", ListenXH));
    browser_dialer::InitFromEnvironment();
    return base::Ok();
  }();
  return once;
}

}  // namespace vorn::internet::splithttp
