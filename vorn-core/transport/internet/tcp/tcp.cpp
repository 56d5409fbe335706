/*
 * Dial builds a client connection from the socket outwards, each layer wrapping the connection the
 * last one returned. ListenTCP prepares the matching layers once and hands them to a Listener,
 * whose accept loop spawns serve for each connection; serve applies security and header, then
 * calls the handler. Once a socket is open, a step that fails closes it before the error is
 * returned. The Listener's tasks hold a shared pointer to it, so a shared pointer must own it
 * before Start.
 */
#include "vorn-core/transport/internet/tcp/tcp.h"

#include <algorithm>
#include <cctype>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/tls/conn.h"
#include "vorn-core/transport/internet/tls/fingerprint.h"

namespace vorn::internet::tcp {

namespace asio = boost::asio;
namespace tlsx = transport::internet::tls;

namespace {

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

bool RewriteMitmVerifyNames(std::vector<std::string>& names, const std::string& mitm_server_name) {
  auto it = std::find_if(names.begin(), names.end(), [](const std::string& n) { return tlsx::IsFromMitm(n); });
  if (it == names.end()) return false;
  // Swapping the entry to the front and erasing it there can reorder the rest: x, y, frommitm
  // becomes frommitm, y, x and then y, x.
  std::iter_swap(names.begin(), it);
  names.erase(names.begin());
  if (!mitm_server_name.empty()) {
    names.push_back(mitm_server_name);
    std::string_view rest = mitm_server_name;
    for (;;) {
      const size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
      // A last single label is not added. From a.b.c.d the loop appends b.c.d and c.d, and stops
      // when only d is left.
      if (rest.find('.') == std::string_view::npos) break;
      names.emplace_back(rest);
    }
  }
  // Reversing puts the shortest suffix first and the entries that were already in the list last:
  // other, a.b.c.d, b.c.d, c.d becomes c.d, b.c.d, a.b.c.d, other.
  std::reverse(names.begin(), names.end());
  return true;
}

namespace {

// The TLS step of Dial: the secured connection, or an error (the raw connection is then
// closed).
asio::awaitable<base::Result<base::ConnPtr>> SecureWithTls(base::Context ctx, base::ConnPtr conn,
                                                           const tlsx::Config& settings, net::Destination dest) {
  const std::string mitm_name = session::MitmServerNameFromContext(ctx);
  const bool mitm_alpn11 = session::MitmAlpn11FromContext(ctx);
  // When the configured server name is the marker, the name carried by the context replaces it;
  // otherwise the option is built from the dialled destination.
  tlsx::Option opt =
      tlsx::IsFromMitm(settings.server_name()) ? tlsx::WithOverrideName(mitm_name) : tlsx::WithDestination(dest);
  const std::vector<tlsx::Option> options{opt};
  tlsx::TlsConfigPtr config = tlsx::GetTLSConfig(settings, options);

  bool mitm_verify = false;
  // The list must be rewritten before the handshake, which verifies against it. The flag only
  // changes how a later handshake failure is reported.
  if (config->Rand && RewriteMitmVerifyNames(config->Rand->VerifyPeerCertByName, mitm_name)) {
    mitm_verify = true;
    errors::LogDebug(ctx, "MITM verify");
  }
  bool mitm_alpn = false;
  // The marker counts only as the sole ALPN entry; in a longer list it is left as it stands.
  if (config->NextProtos.size() == 1 && tlsx::IsFromMitm(config->NextProtos[0])) {
    mitm_alpn = true;
    if (mitm_alpn11) {
      config->NextProtos = {"http/1.1"};
    } else {
      config->NextProtos = {"h2", "http/1.1"};
    }
  }

  std::shared_ptr<tlsx::Interface> secured;
  base::Result<void> hs = base::Ok();
  // A known fingerprint selects the UClient handshake, and a name without one falls back to the
  // plain client. Both end up in secured, so the checks below serve either kind.
  if (auto fp = tlsx::GetFingerprint(settings.fingerprint())) {
    auto u = tlsx::UClient(conn, config, *fp);
    if (!u) {
      conn->Close();
      co_return base::Fail(u.error());
    }
    secured = *u;
    // An offer of http/1.1 alone takes a separate handshake call, so that the fingerprint's own
    // ALPN list does not add h2 to it.
    if (config->NextProtos.size() == 1 && config->NextProtos[0] == "http/1.1") {
      hs = co_await (*u)->WebsocketHandshakeContext(ctx);
    } else {
      hs = co_await (*u)->HandshakeContext(ctx);
    }
  } else {
    auto c = tlsx::Client(conn, config);
    secured = c;
    hs = co_await c->HandshakeContext(ctx);
  }
  if (!hs) {
    secured->Close();
    if (mitm_verify) {
      co_return base::Fail(
          errors::New("MITM freedom RAW TLS: failed to verify Domain Fronting certificate from ", mitm_name)
              .Base(hs.error())
              .AtWarning());
    }
    co_return base::Fail(hs.error());
  }
  // Without the HTTP/1.1 flag the marker was expanded to h2 and http/1.1, yet only h2 is accepted.
  // A peer that picks http/1.1, or no protocol, is refused after a completed handshake.
  if (mitm_alpn && !mitm_alpn11) {
    const std::string proto = secured->NegotiatedProtocol();
    if (proto != "h2") {
      secured->Close();
      co_return base::Fail(
          errors::New("MITM freedom RAW TLS: unexpected Negotiated Protocol (", proto, ") with ", mitm_name)
              .AtWarning());
    }
  }
  co_return base::ConnPtr(secured);
}

}  // namespace

asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                  MemoryStreamConfigPtr settings) {
  errors::LogInfo(ctx, "dialing TCP to ", dest.String());
  std::shared_ptr<const SocketConfig> sockopt = settings ? settings->SocketSettings : nullptr;
  auto raw = co_await DialSystem(ctx, dest, sockopt);
  if (!raw) co_return base::Fail(raw.error());
  base::ConnPtr conn = *raw;

  if (settings && settings->TcpmaskManager) {
    auto masked = settings->TcpmaskManager->WrapConnClient(conn);
    if (!masked) {
      // conn is replaced only after a layer succeeds, so on failure it still names the connection
      // below, which is the one to close.
      conn->Close();
      co_return base::Fail(errors::New("mask err").Base(masked.error()));
    }
    conn = *masked;
  }

  // A dynamic_cast of a null pointer yields null, so a stream without security settings skips both
  // branches and stays as it is.
  const Message* security = settings ? settings->SecuritySettings.get() : nullptr;
  if (const auto* t = dynamic_cast<const tlsx::Config*>(security)) {
    auto s = co_await SecureWithTls(ctx, conn, *t, dest);
    // No close is needed here, because SecureWithTls has already closed the connection on each of
    // its error paths.
    if (!s) co_return base::Fail(s.error());
    conn = *s;
  } else if (const auto* r = dynamic_cast<const reality::Config*>(security)) {
    auto u = co_await reality::UClient(conn, *r, ctx, dest);
    if (!u) {
      conn->Close();
      co_return base::Fail(u.error());
    }
    conn = *u;
  }

  const auto* tcp_config = settings ? dynamic_cast<const Config*>(settings->ProtocolSettings.get()) : nullptr;
  if (tcp_config && tcp_config->has_header_settings()) {
    auto msg = serial::GetInstance(tcp_config->header_settings());
    if (!msg) {
      conn->Close();
      co_return base::Fail(errors::New("failed to get header settings").Base(msg.error()).AtError());
    }
    auto auth = CreateConnectionAuthenticator(**msg);
    if (!auth) {
      conn->Close();
      co_return base::Fail(errors::New("failed to create header authenticator").Base(auth.error()).AtError());
    }
    // The authenticator goes on last and is the outermost layer, so what it adds to the stream
    // travels inside TLS or REALITY. serve keeps the same order.
    conn = (*auth)->Client(conn);
  }
  co_return conn;
}

asio::awaitable<base::Result<ListenerPtr>> ListenTCP(base::Context ctx, net::Address address, net::Port port,
                                                     MemoryStreamConfigPtr settings, ConnHandler handler) {
  if (!settings) {
    auto s = ToMemoryStreamConfig(nullptr);
    if (!s) co_return base::Fail(s.error());
    settings = *s;
  }
  Listener::Parts parts;
  parts.addConn = std::move(handler);
  std::shared_ptr<const Config> tcp_config;
  if (auto c = std::dynamic_pointer_cast<const Config>(settings->ProtocolSettings)) tcp_config = c;
  parts.config = tcp_config;
  std::shared_ptr<const SocketConfig> sockopt = settings->SocketSettings;
  if (tcp_config) {
    // The stream's socket options are shared and const, so they are copied before the change.
    // Either source can turn the PROXY protocol on: false in the options and true in the TCP
    // settings gives true, and neither can turn the other off.
    auto s = sockopt ? std::make_shared<SocketConfig>(*sockopt) : std::make_shared<SocketConfig>();
    s->set_accept_proxy_protocol(s->accept_proxy_protocol() || tcp_config->accept_proxy_protocol());
    sockopt = s;
  }

  base::Result<base::ListenerPtr> l = base::Fail("no listener");
  // Port 0 does not ask for an ephemeral port here: it selects a Unix socket whose path is the
  // address's domain text.
  if (port.Value() != 0) {
    const std::string host = address ? address.String() : "0.0.0.0";
    std::string bare = host;
    // IPv6 text in brackets is stripped for the system call: [::1] has five characters, and the
    // three from index 1 give ::1.
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    l = ListenSystem(ctx, base::NetAddr{"tcp", bare, port.Value()}, sockopt);
    if (!l) {
      co_return base::Fail(
          errors::New("failed to listen TCP on ", address.String(), ":", port.String()).Base(l.error()));
    }
    errors::LogInfo(ctx, "listening TCP on ", address.String(), ":", port.String());
  } else {
    if (!address || !net::IsDomain(address.Family())) {
      co_return base::Fail(errors::New("invalid unix listen: ", address.String()).AtError());
    }
    l = ListenSystem(ctx, base::NetAddr{"unix", address.Domain(), 0}, sockopt);
    if (!l) {
      co_return base::Fail(errors::New("failed to listen Unix Domain Socket on ", address.String()).Base(l.error()));
    }
    errors::LogInfo(ctx, "listening Unix Domain Socket on ", address.String());
  }
  base::ListenerPtr socket = *l;

  if (settings->TcpmaskManager) {
    auto w = settings->TcpmaskManager->WrapListener(socket);
    if (!w) {
      socket->Close();
      co_return base::Fail(w.error());
    }
    socket = *w;
  }
  if (sockopt && sockopt->accept_proxy_protocol()) errors::LogWarning(ctx, "accepting PROXY protocol");

  const Message* security = settings->SecuritySettings.get();
  if (const auto* t = dynamic_cast<const tlsx::Config*>(security)) {
    parts.tlsConfig = tlsx::GetTLSConfig(*t);
  } else if (const auto* r = dynamic_cast<const reality::Config*>(security)) {
    auto rc = reality::GetREALITYConfig(*r);
    if (!rc) {
      socket->Close();
      co_return base::Fail(rc.error());
    }
    parts.realityConfig = *rc;
  }

  // The authenticator is built once, before accepting starts, so bad header settings fail the
  // listen call and not each connection.
  if (tcp_config && tcp_config->has_header_settings()) {
    auto msg = serial::GetInstance(tcp_config->header_settings());
    if (!msg) {
      socket->Close();
      co_return base::Fail(errors::New("invalid header settings").Base(msg.error()).AtError());
    }
    auto auth = CreateConnectionAuthenticator(**msg);
    if (!auth) {
      socket->Close();
      co_return base::Fail(errors::New("invalid header settings.").Base(auth.error()).AtError());
    }
    parts.authConfig = *auth;
  }
  parts.listener = socket;
  auto listener = std::make_shared<Listener>(std::move(parts));
  listener->Start();
  co_return ListenerPtr(listener);
}

Listener::Listener(Parts p) : p_(std::move(p)) {}

Listener::~Listener() {
  closed_ = true;
  if (p_.listener) p_.listener->Close();
}

// shared_from_this throws when no shared pointer owns the object, so Start cannot be called from
// the constructor or on a stack instance.
void Listener::Start() {
  if (p_.realityConfig) {
    tasks_.Spawn(platform::reality::DetectPostHandshakeRecordLengths(tasks_.ctx(), p_.realityConfig));
  }
  tasks_.Spawn(keepAccepting(tasks_.ctx(), shared_from_this()));
}

base::NetAddr Listener::Addr() const { return p_.listener->Addr(); }

base::Result<void> Listener::Close() {
  // The flag is set before the socket closes, so the accept that fails as a result finds it set
  // and the loop ends whatever the error text says.
  closed_ = true;
  p_.listener->Close();
  return base::Ok();
}

asio::awaitable<base::Result<void>> Listener::Close(base::Duration bound) {
  (void)Close();
  // The plain Close stops new connections first; only then are the running tasks ended, within the
  // bound as measured by the listener's clock.
  auto r = co_await tasks_.Close(bound, p_.clock ? *p_.clock : base::SystemClock());
  co_return r;
}

// The function is static and takes self by value, so the coroutine frame keeps the listener alive
// while the loop runs.
asio::awaitable<void> Listener::keepAccepting(base::Context ctx, std::shared_ptr<Listener> self) {
  base::Clock& clock = self->p_.clock ? *self->p_.clock : base::SystemClock();
  for (;;) {
    auto c = co_await self->p_.listener->Accept(ctx);
    if (!c) {
      const std::string text = c.error().Text();
      if (Contains(text, "closed") || self->closed_ || ctx.Err()) break;
      errors::LogWarningInner(ctx, c.error(), "failed to accepted raw connections");
      // Running out of descriptors does not pass at once, and retrying immediately would spin and
      // flood the log, so this error waits 500 ms. Other errors retry without a pause, and a sleep
      // that fails ends the loop.
      if (Contains(text, "too many")) {
        auto s = co_await base::Sleep(ctx, std::chrono::milliseconds(500), clock);
        if (!s) break;
      }
      continue;
    }
    // Each connection gets its own task, so a slow handshake does not hold up the next accept.
    self->tasks_.Spawn(serve(self->tasks_.ctx(), self, *c));
  }
}

asio::awaitable<void> Listener::serve(base::Context ctx, std::shared_ptr<Listener> self, base::ConnPtr conn) {
  if (self->p_.tlsConfig) {
    conn = tlsx::Server(conn, self->p_.tlsConfig, policy::SessionDefault().Timeouts.Handshake, self->p_.clock);
  } else if (self->p_.realityConfig) {
    const base::Context background = base::Context::Background();
    auto s = co_await reality::Server(background, conn, self->p_.realityConfig);
    if (!s) {
      errors::LogInfo(ctx, s.error().Text());
      conn->Close();
      co_return;
    }
    conn = *s;
  }
  if (self->p_.authConfig) conn = self->p_.authConfig->Server(conn);
  if (self->p_.addConn) self->p_.addConn(conn);
}

base::Result<void> RegisterAll() {
  // A function-local static is initialised once, even with concurrent callers. Later calls return
  // the first result, including a failure, and do not register anything again.
  static const base::Result<void> once = []() -> base::Result<void> {
    BASE_RETURN_IF_ERROR(RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<Config>(); }));
    BASE_RETURN_IF_ERROR(RegisterTransportDialer("tcp", Dial));
    BASE_RETURN_IF_ERROR(RegisterTransportListener("tcp", ListenTCP));
    return base::Ok();
  }();
  return once;
}

}  // namespace vorn::internet::tcp
