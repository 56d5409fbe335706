/*
 * Checks the settings, opens a UDP socket with an optional packet mask over it, and serves HTTP/3
 * on every QUIC connection accepted there. Listen makes its checks before the socket exists, so a
 * refused configuration leaves nothing to undo; after that, each failing step closes the socket
 * itself. The accept loop and one task per connection run in a single task group. Each of them
 * holds a shared pointer to the Listener, which therefore has to be owned by a shared_ptr before
 * Start runs.
 */
#include "vorn-core/transport/internet/hysteria/listen.h"

#include "base/text.h"
#include "platform/http3/http3.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/transport/internet/finalmask/finalmask.h"
#include "vorn-core/transport/internet/hysteria/hysteria.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/tls/quic_chooser.h"

namespace vorn::hysteria {

namespace {

namespace asio = boost::asio;
namespace quic = platform::quic;
namespace itls = transport::internet::tls;

}  // namespace

// tasks_ reads the context from p_, not from the moved-from p; this relies on p_ being declared
// before tasks_.
Listener::Listener(Parts p) : p_(std::move(p)), tasks_(p_.ctx) {}

Listener::~Listener() {
  if (p_.listener) p_.listener->CloseNow();
}

void Listener::Start() {
  p_.listener->Start(tasks_.ctx());
  // shared_from_this() is not usable in a constructor, which is why starting is a separate step.
  tasks_.Spawn(acceptLoop(tasks_.ctx(), shared_from_this()));
}

// Asks the socket, so a listener requested on port 0 reports the port it was really given.
base::NetAddr Listener::Addr() const { return p_.pktConn->LocalAddr(); }

base::Result<void> Listener::Close() {
  // The exchange lets one caller do the work; a later or concurrent call returns Ok at once.
  if (closed_.exchange(true)) return base::Ok();
  p_.listener->CloseNow();
  p_.pktConn->Close();
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Listener::Close(base::Duration bound) {
  // One budget covers both waits: if the QUIC listener takes 0.5 s of a 2 s bound, the tasks have
  // about 1.5 s left.
  common::CloseBudget budget(bound);
  (void)Close();
  auto q = co_await p_.listener->Close(budget.Left());
  // Awaited before q is looked at, so an error from the listener does not skip the wait for the
  // tasks.
  auto r = co_await tasks_.Close(budget.Left());
  if (!q) co_return q;
  co_return r;
}

asio::awaitable<void> Listener::acceptLoop(base::Context ctx, std::shared_ptr<Listener> self) {
  for (;;) {
    auto c = co_await self->p_.listener->Accept(ctx);
    if (!c) {
      errors::LogInfoInner(ctx, c.error(), "failed to accept QUIC connection");
      break;
    }
    // A task of its own, so a long-lived connection does not hold up the next accept.
    self->tasks_.Spawn(handle(self->tasks_.ctx(), self, *c));
  }
}

asio::awaitable<void> Listener::handle(base::Context ctx, std::shared_ptr<Listener> self, quic::SessionPtr conn) {
  httpHandler::Options o;
  o.ctx = ctx;
  o.conn = conn;
  o.addConn = self->p_.addConn;
  o.config = self->p_.config;
  o.quicParams = self->p_.quicParams;
  o.validator = self->p_.validator;
  o.masqHandler = self->p_.masqHandler;
  auto h = std::make_shared<httpHandler>(std::move(o));
  const base::NetAddr remote = conn->RemoteAddr();
  auto served = co_await platform::http3::ServeConn(ctx, conn, h->ServerOptions());
  // Why it ended: the connection's close (the peer's code when it closed first), else what
  // the HTTP/3 server returned.
  std::string why = served ? "<nil>" : served.error().Text();
  if (auto info = conn->CloseReason()) {
    // A peer closing with application code 0x100 and no reason gives "application error 0x100
    // (remote) ".
    why = base::Sprintf("%s error 0x%x (%s) %s", info->application ? "application" : "transport", info->code,
                        info->by_peer ? "remote" : "local", info->reason);
  }
  // Comes after CloseReason was read, so the logged reason cannot be this close.
  conn->CloseWithError(kCloseNoError, "");
  errors::LogDebug(ctx, remote.String(), " disconnected with err ", why);
  const base::Duration bound = std::chrono::seconds(2);
  (void)co_await h->Close(bound);
}

asio::awaitable<base::Result<internet::ListenerPtr>> Listen(base::Context ctx, net::Address address, net::Port port,
                                                            internet::MemoryStreamConfigPtr settings,
                                                            internet::ConnHandler addConn) {
  if (address && net::IsDomain(address.Family())) co_return base::Fail(errors::New("address is domain"));
  // The cast gives null for absent security settings and for another type alike, so both end in
  // the same error.
  const auto* sec = settings ? dynamic_cast<const itls::Config*>(settings->SecuritySettings.get()) : nullptr;
  if (!sec) co_return base::Fail(errors::New("tls config is nil"));

  Listener::Parts parts;
  parts.ctx = ctx;
  parts.addConn = std::move(addConn);
  // Without settings of this type the config stays at its defaults.
  if (const auto* c = dynamic_cast<const Config*>(settings->ProtocolSettings.get())) parts.config = *c;
  if (settings->QuicParams) parts.quicParams = *settings->QuicParams;
  parts.validator = ctx::ValidatorFromContext(ctx);
  // One source of credentials is enough: the single auth string or the user table carried by the
  // context.
  if (parts.config.auth().empty() && !parts.validator) co_return base::Fail(errors::New("validator is nil"));
  auto masq = NewMasqHandler(parts.config);
  if (!masq) co_return base::Fail(masq.error());
  parts.masqHandler = *masq;

  // The HTTP/3 server needs its protocol offered: "h3" when the settings name none.
  auto tlsConfig = itls::GetTLSConfig(*sec, {itls::WithNextProto({"h3"})});
  quic::EndpointOptions eo;
  // The same choice by name (or issuing) as the TLS listeners.
  if (!tlsConfig->Certificates) co_return base::Fail(errors::New("no certificate in the TLS settings"));
  eo.tls.choose_certificate = itls::QuicCertificateChooser(tlsConfig->Certificates);
  eo.tls.alpn = tlsConfig->NextProtos;
  // The server's own limits, window ceilings, keep-alive and path MTU switch.
  eo.connection = QuicOptions(&parts.quicParams, true);

  const std::string host = address ? address.String() : "0.0.0.0";
  std::string bare = host;
  // The socket call gets the bare form of a bracketed host: "[::1]" has 5 characters, and the 3
  // from index 1 are "::1".
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  auto pc = internet::ListenSystemPacket(ctx, base::NetAddr{"udp", bare, port.Value()}, settings->SocketSettings);
  if (!pc) co_return base::Fail(pc.error());
  base::PacketConnPtr socket = *pc;
  if (settings->UdpmaskManager) {
    auto masked = settings->UdpmaskManager->WrapPacketConnServer(socket);
    if (!masked) {
      socket->Close();
      co_return base::Fail(errors::New("mask err").Base(masked.error()));
    }
    // From here the masked connection replaces the raw socket: QUIC runs over it, and Addr and
    // Close use it.
    socket = *masked;
  }
  auto l = quic::Listener::New(socket, eo);
  if (!l) {
    socket->Close();
    co_return base::Fail(l.error());
  }
  parts.pktConn = socket;
  parts.listener = *l;
  auto listener = std::make_shared<Listener>(std::move(parts));
  listener->Start();
  internet::ListenerPtr out = listener;
  co_return out;
}

}  // namespace vorn::hysteria
