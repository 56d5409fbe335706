/*
 * Carries one session through a SOCKS 5 server: Process dials it with retries, runs the handshake
 * under a deadline, then copies both directions until they end, fail or stay idle too long. A
 * shared session object holds the sockets, request, policy and timer; the coroutines own it
 * jointly, and its destructor closes the sockets when the last owner lets go. For UDP a second
 * socket to the relay carries the packets while the server connection stays open beside it. The
 * copies use the policy, timer and copy context, so these must be set before the copies start.
 */
#include "vorn-core/proxy/socks/client.h"

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/retry/retry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/socks/protocol.h"

namespace vorn::socks {
namespace {

namespace asio = boost::asio;

bool IsAnyIP(const net::Address& a) {
  if (!a || net::IsDomain(a.Family())) return false;
  for (uint8_t b : a.IP()) {
    if (b != 0) return false;
  }
  return true;
}

// Wraps the plain close call as a coroutine so it can serve as a task; taking the pointer by value
// keeps the writer alive until it has run.
asio::awaitable<base::Result<void>> CloseWriter(std::shared_ptr<buf::Writer> w) { co_return common::Close(w); }

}  // namespace

base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, const proxy::socks::ClientConfig& config,
                                                base::Clock& clock) {
  if (!config.has_server()) return base::Fail(errors::New("no target server found"));
  auto spec = protocol::NewServerSpecFromPB(config.server());
  if (!spec) return base::Fail(errors::New("failed to get server spec").Base(spec.error()));
  if (spec->User) {
    // The cast gives null for a missing account as well as for one of another kind, so one check
    // covers both.
    const auto* a = dynamic_cast<const Account*>(spec->User->Account.get());
    if (a == nullptr) {
      return base::Fail(errors::New("failed to get server spec").Base(errors::New("the user has no SOCKS account")));
    }
    // The username/password exchange of SOCKS 5 has one length byte for each field. Checking here
    // makes a configuration that cannot be encoded fail at creation and not during a session.
    if (a->Proto().username().size() > 255 || a->Proto().password().size() > 255) {
      return base::Fail(errors::New("failed to get server spec")
                            .Base(errors::New("SOCKS username or password longer than 255 bytes")));
    }
  }
  std::shared_ptr<policy::Manager> pm;
  if (auto instance = core::FromContext(ctx)) {
    pm = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  }
  // Reached without an instance and also when the instance yields no usable manager, so a client
  // built here holds a policy manager in either case.
  if (!pm) pm = std::make_shared<policy::DefaultManager>();
  return std::make_shared<Client>(std::move(*spec), std::move(pm), clock);
}

// What one Process shares with its dial attempts and copy tasks.
struct Client::session {
  base::Context ctx;
  std::shared_ptr<internet::Dialer> dialer;
  std::shared_ptr<vorn::session::Outbound> ob;
  transport::Link link;
  base::ConnPtr conn;
  base::ConnPtr udp;
  protocol::RequestHeader request;
  bool isUDP = false;
  policy::Session policy;
  std::shared_ptr<signal::ActivityTimer> timer;
  base::Context copyCtx;

  // Closes the UDP socket, then the server connection.
  ~session() {
    if (udp) udp->Close();
    if (conn) conn->Close();
  }
};

asio::awaitable<base::Result<void>> Client::dialServer(std::shared_ptr<session> s) {
  auto c = co_await s->dialer->Dial(s->ctx, server_.Destination);
  if (!c) co_return base::Fail(c.error());
  // Set on success alone, so a failed attempt leaves conn null for the next one.
  s->conn = *c;
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Client::requestCopy(std::shared_ptr<session> s) {
  std::shared_ptr<buf::Writer> writer;
  if (s->isUDP) {
    // One datagram per packet: a socket of the UDP transport is no stream.
    auto out = std::make_shared<buf::SequentialWriter>(s->udp, s->copyCtx);
    // The request supplies the target for packets that name no destination of their own.
    writer = std::make_shared<UDPWriter>(out, s->request);
  } else {
    writer = buf::NewWriter(s->conn, s->copyCtx);
  }
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*s->link.Reader, *writer, activity);
  // The uplink is done, so from here the idle limit is the one for a session with just the
  // downlink left. It is set after a failed copy too; responseCopy does the mirror image.
  s->timer->SetTimeout(s->policy.Timeouts.DownlinkOnly);
  co_return r;
}

asio::awaitable<base::Result<void>> Client::responseCopy(std::shared_ptr<session> s) {
  s->ob->CanSpliceCopy = 1;
  std::shared_ptr<buf::Reader> reader;
  if (s->isUDP) {
    reader = std::make_shared<UDPReader>(std::make_shared<buf::SingleReader>(s->udp, s->copyCtx));
  } else {
    reader = buf::NewReader(s->conn, s->copyCtx);
  }
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*reader, *s->link.Writer, activity);
  s->timer->SetTimeout(s->policy.Timeouts.UplinkOnly);
  co_return r;
}

asio::awaitable<base::Result<void>> Client::Process(base::Context ctx, transport::Link link,
                                                    std::shared_ptr<internet::Dialer> dialer) {
  auto outbounds = vorn::session::OutboundsFromContext(ctx);
  if (outbounds.empty() || !outbounds.back() || !outbounds.back()->Target.IsValid()) {
    co_return base::Fail(errors::New("target not specified."));
  }
  auto s = std::make_shared<session>();
  s->ob = outbounds.back();
  s->ob->Name = "socks";
  s->ob->CanSpliceCopy = 2;
  s->ctx = ctx;
  s->dialer = dialer;
  s->link = link;
  const net::Destination destination = s->ob->Target;

  auto strategy = retry::ExponentialBackoff(5, 100, clock_);
  // The tasks below hold this pointer, so the client outlives them; it must therefore be owned by
  // a shared_ptr already.
  auto self = shared_from_this();
  retry::Operation attempt = [self, s]() { return self->dialServer(s); };
  auto dialed = co_await strategy->On(ctx, attempt);
  if (!dialed) co_return base::Fail(errors::New("failed to find an available destination").Base(dialed.error()));

  s->isUDP = destination.Network == net::Network::UDP;
  s->request.Version = 5;
  s->request.Command = s->isUDP ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  s->request.Address = destination.Address;
  s->request.Port = destination.Port;
  s->request.User = server_.User;
  const uint32_t level = server_.User ? server_.User->Level : 0;
  // A client constructed directly may hold a null policy manager and then gets the default
  // timeouts.
  s->policy = policy_ ? policy_->ForLevel(level) : policy::SessionDefault();

  // Bounds the handshake as a whole. The deadline is cleared after success, as it would otherwise
  // cut off the copies later on.
  s->conn->SetDeadline(clock_.Now() + s->policy.Timeouts.Handshake);
  auto hs = co_await ClientHandshake(ctx, s->request, *s->conn);
  if (!hs) {
    co_return base::Fail(errors::New("failed to establish connection to server").Base(hs.error()).AtWarning());
  }
  std::optional<protocol::RequestHeader> relay = *hs;
  if (relay && IsAnyIP(relay->Address)) relay->Address = server_.Destination.Address;
  s->conn->SetDeadline(std::nullopt);

  base::Context base = ctx;
  base::CancelFunc cancelFresh;
  // A timeout-only session runs its copies on a context detached from the caller's. That context
  // has its own cancel function, which onIdle has to call as well.
  if (vorn::session::TimeoutOnlyFromContext(ctx)) {
    auto [fresh, cancel] = base::WithCancel(ctx.Detached());
    base = fresh;
    cancelFresh = cancel;
  }
  auto [copyCtx, cancel] = base::WithCancel(base);
  s->copyCtx = copyCtx;
  // Shared by the idle timer, a failed relay dial and the normal end below. It captures the cancel
  // functions and not the session, so the timer stored in the session does not keep its owner
  // alive.
  std::function<void()> onIdle = [cancel, cancelFresh]() {
    cancel();
    if (cancelFresh) cancelFresh();
  };
  s->timer = signal::CancelAfterInactivity(copyCtx, onIdle, s->policy.Timeouts.ConnectionIdle, clock_);

  if (s->isUDP) {
    if (!relay) co_return base::Fail(errors::New("failed to create UDP connection").Base(base::Error::New("no relay")));
    const net::Destination to{relay->Address, relay->Port, net::Network::UDP};
    auto udp = co_await dialer->Dial(copyCtx, to);
    if (!udp) {
      onIdle();
      co_return base::Fail(errors::New("failed to create UDP connection").Base(udp.error()));
    }
    s->udp = *udp;
  }

  task::Func request = [self, s]() { return self->requestCopy(s); };
  task::Func response = [self, s]() { return self->responseCopy(s); };
  task::Func closeWriter = [w = link.Writer]() { return CloseWriter(w); };
  // The link's writer is closed after a successful response copy, which tells its reader that the
  // data is complete; after a failed copy this step does not run.
  auto responseThenClose = task::OnSuccess(response, closeWriter);
  auto r = co_await task::Run(copyCtx, request, responseThenClose);
  onIdle();
  // The copies may still be running: closing the sockets ends them.
  if (s->udp) s->udp->Close();
  s->conn->Close();
  if (!r) co_return base::Fail(errors::New("connection ends").Base(r.error()));
  co_return base::Ok();
}

}  // namespace vorn::socks
