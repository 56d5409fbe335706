/*
 * Carries a session's link to its destination over a connection it dials itself. Process takes the
 * target from the last outbound in the context, applies the configured override, and retries
 * dialOnce until a connection stands. Then requestCopy and responseCopy run side by side, sharing
 * one session object and one activity timer, whose expiry cancels both. The policy, copy context
 * and timer must be in the session before the copies start. The handler has to be owned by a
 * shared_ptr, because Process and the packet writer take shares of it.
 */
#include "vorn-core/proxy/freedom/freedom.h"

#include <chrono>

#include "base/rand.h"
#include "base/text.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/platform/platform.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/retry/retry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/direct_copy.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/dialer.h"

namespace vorn::freedom {
namespace {

namespace asio = boost::asio;

bool IsAnyIP(const net::Address& a) {
  if (!a || net::IsDomain(a.Family())) return false;
  for (uint8_t b : a.IP()) {
    if (b != 0) return false;
  }
  return true;
}

std::string FragmentText(const pb::Fragment& f) {
  return base::Sprintf("%d %d %d %d %d %d %d %d", f.packets_from(), f.packets_to(), f.length_min(), f.length_max(),
                       f.interval_min(), f.interval_max(), f.max_split_min(), f.max_split_max());
}

std::string NoiseText(const google::protobuf::RepeatedPtrField<pb::Noise>& noises) {
  std::string out = "[";
  for (const auto& n : noises) {
    // The text starts as "[", so a length above 1 means an entry is already there and needs a
    // separator. Packets are logged by size, not content.
    if (out.size() > 1) out += " ";
    out += base::Sprintf("{%d %d %d %d %d %s}", n.length_min(), n.length_max(), n.delay_min(), n.delay_max(),
                         n.packet().size(), n.apply_to());
  }
  return out + "]";
}

// Closes the link's writer (a pipe writer can be closed; another writer is left alone).
asio::awaitable<base::Result<void>> CloseWriter(std::shared_ptr<buf::Writer> w) { co_return common::Close(w); }

}  // namespace

// The last value is the default SpliceEnabled passes for an unset variable, so the direct copy is
// on unless the variable holds something else, such as "disable".
bool SpliceAllowed(std::string_view value) {
  return value == "auto" || value == "enable" || value == "NOT_DEFINED_AT_ALL";
}

bool SpliceEnabled() {
  // Evaluated at the first call and kept for the life of the process; a later change of the
  // environment has no effect.
  static const bool on =
      SpliceAllowed(platform::NewEnvFlag("vorn.buf.splice").GetValue([] { return std::string("NOT_DEFINED_AT_ALL"); }));
  return on;
}

base::Result<void> Validate(const pb::Config& c) {
  if (c.has_destination_override() && !c.destination_override().has_server()) {
    return base::Fail(errors::New("destination override without a server"));
  }
  // A protobuf enum field can hold a number that has no name in the schema, so the value is
  // checked before dialOnce relies on it.
  if (!::vorn::transport::internet::DomainStrategy_IsValid(c.domain_strategy())) {
    return base::Fail(errors::New("unknown domain strategy ", static_cast<int>(c.domain_strategy())));
  }
  for (const auto& n : c.noises()) {
    if (n.apply_to() != "ip" && n.apply_to() != "ipv4" && n.apply_to() != "ipv6") {
      return base::Fail(errors::New("unknown noise target: ", n.apply_to()));
    }
  }
  // Only a range with both ends at zero is refused; 0 to 40 passes.
  if (c.has_fragment() && c.fragment().length_min() == 0 && c.fragment().length_max() == 0) {
    return base::Fail(errors::New("fragment length range of 0 to 0"));
  }
  return base::Ok();
}

// Does not validate: callers run Validate first. A null policy is accepted, and Process then uses
// the default session policy.
base::Result<void> Handler::Init(const pb::Config& config, std::shared_ptr<policy::Manager> policy) {
  config_ = config;
  policy_ = std::move(policy);
  return base::Ok();
}

// What one Process shares with its dial attempts and copy tasks.
struct Handler::session {
  // Governs lookup, dialing and the PROXY header; the copies use copyCtx instead.
  base::Context ctx;
  std::shared_ptr<internet::Dialer> dialer;
  std::shared_ptr<vorn::session::Inbound> inbound;
  net::Destination destination;
  // The address asked for before any override; its family steers the lookup strategy for UDP.
  net::Address requested;
  net::Address gateway;
  // Holds just the parts that the override replaces: no address or port 0 means that part is kept.
  net::Destination udpOverride;
  // Set by dialOnce only when an attempt has fully succeeded, header included.
  base::ConnPtr conn;
  transport::Link link;
  std::shared_ptr<signal::ActivityTimer> timer;
  policy::Session policy;
  base::Context copyCtx;
};

asio::awaitable<base::Result<void>> Handler::dialOnce(std::shared_ptr<session> s) {
  // A copy, so that the chosen IP stays within this attempt and a retry looks the domain up again.
  net::Destination dest = s->destination;
  const auto configured = config_.domain_strategy();
  if (internet::HasStrategy(configured) && dest.Address && net::IsDomain(dest.Address.Family())) {
    auto strategy = configured;
    // For UDP without a gateway, the strategy is adapted to the family of the requested address.
    // With a gateway set, the gateway goes to the lookup and the strategy stays as configured.
    if (dest.Network == net::Network::UDP && s->requested && !s->gateway) {
      strategy = internet::GetDynamicStrategy(strategy, s->requested.Family());
    }
    const std::string domain = dest.Address.Domain();
    auto ips = co_await internet::LookupForIP(s->ctx, domain, strategy, s->gateway);
    if (!ips) {
      errors::LogInfoInner(s->ctx, ips.error(), "failed to get IP address for domain ", domain);
      // Only a strategy that forces an IP makes a failed lookup fatal to the attempt; otherwise
      // the dialer receives the domain itself.
      if (internet::ForceIP(configured)) co_return base::Fail(ips.error());
    } else {
      // One of several addresses is picked at random, so with three the index is 0, 1 or 2; a
      // single address needs no random number.
      const size_t pick = ips->size() == 1 ? 0 : static_cast<size_t>(base::FastIntn(static_cast<int64_t>(ips->size())));
      dest.Address = (*ips)[pick];
      errors::LogInfo(s->ctx, "dialing to ", dest);
    }
  }
  auto conn = co_await s->dialer->Dial(s->ctx, dest);
  if (!conn) co_return base::Fail(conn.error());
  const uint32_t version = config_.proxy_protocol();
  if (version == 1 || version == 2) {
    // Stays in place, with an empty host and port 0, when the inbound source has no plain network
    // address.
    base::NetAddr source{"tcp", "", 0};
    if (auto raw = s->inbound->Source.RawNetAddr()) source = *raw;
    const auto header = ProxyHeader(static_cast<int>(version), source, (*conn)->RemoteAddr());
    // The header goes straight to the new connection before requestCopy wraps it, so it comes
    // ahead of all payload and is not fragmented. If the write fails, the connection is closed and
    // the attempt fails, leaving the retry to start on a new one.
    auto w = co_await (*conn)->Write(s->ctx, header);
    if (!w) {
      (*conn)->Close();
      co_return base::Fail(w.error());
    }
  }
  s->conn = *conn;
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Handler::requestCopy(std::shared_ptr<session> s) {
  std::shared_ptr<buf::Writer> writer;
  if (s->destination.Network == net::Network::TCP) {
    if (config_.has_fragment()) {
      errors::LogDebug(s->ctx, "FRAGMENT", FragmentText(config_.fragment()));
      writer = std::make_shared<FragmentWriter>(config_.fragment(), s->conn, s->copyCtx, clock_);
    } else {
      writer = buf::NewWriter(s->conn, s->copyCtx);
    }
  } else {
    // UDP keeps packet boundaries, and the override is passed along so that it can be applied to
    // packets as well as to the dialed address.
    writer = NewPacketWriter(s->conn, shared_from_this(), s->udpOverride, s->destination, s->copyCtx);
    if (!config_.noises().empty()) {
      errors::LogDebug(s->ctx, "NOISE", NoiseText(config_.noises()));
      std::vector<pb::Noise> noises(config_.noises().begin(), config_.noises().end());
      // Wraps the packet writer. The address comes from the connection's remote end because the
      // destination may still be a domain here.
      writer = std::make_shared<NoisePacketWriter>(writer, s->conn, std::move(noises), s->udpOverride,
                                                   net::ParseAddress(s->conn->RemoteAddr().host), s->copyCtx, clock_);
    }
  }
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*s->link.Reader, *writer, activity);
  // The request side is finished, by end or by failure, so from now on the idle limit is the one
  // for a session with only the response left.
  s->timer->SetTimeout(s->policy.Timeouts.DownlinkOnly);
  if (!r) co_return base::Fail(errors::New("failed to process request").Base(r.error()));
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Handler::responseCopy(std::shared_ptr<session> s) {
  base::Result<void> r = base::Ok();
  // The direct copy needs all three: TCP, the environment switch, and a plain socket without a
  // security layer. Other sessions go through the buffered copy below.
  if (s->destination.Network == net::Network::TCP && SpliceEnabled() && proxy::IsRAWTransportWithoutSecurity(s->conn)) {
    base::ConnPtr inboundConn;
    std::shared_ptr<signal::ActivityUpdater> inboundTimer;
    if (s->inbound && s->inbound->Conn) {
      inboundConn = s->inbound->Conn;
      inboundTimer = s->inbound->Timer;
    }
    std::shared_ptr<signal::ActivityUpdater> timer = s->timer;
    r = co_await proxy::CopyRawConnIfExist(s->copyCtx, s->conn, inboundConn, s->link.Writer, timer, inboundTimer);
  } else {
    std::shared_ptr<buf::Reader> reader = s->destination.Network == net::Network::TCP
                                              ? buf::NewReader(s->conn, s->copyCtx)
                                              : NewPacketReader(s->conn, s->udpOverride, s->destination, s->copyCtx);
    auto activity = buf::UpdateActivity(s->timer);
    auto c = co_await buf::Copy(*reader, *s->link.Writer, activity);
    if (!c) r = base::Fail(errors::New("failed to process response").Base(c.error()));
  }
  // The mirror of requestCopy: once the response is over, the shorter or longer wait for the
  // remaining request is set by UplinkOnly.
  s->timer->SetTimeout(s->policy.Timeouts.UplinkOnly);
  co_return r;
}

asio::awaitable<base::Result<void>> Handler::Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) {
  auto outbounds = vorn::session::OutboundsFromContext(ctx);
  // The last outbound in the context is the one this handler serves.
  if (outbounds.empty() || !outbounds.back() || !outbounds.back()->Target.IsValid()) {
    co_return base::Fail(errors::New("target not specified."));
  }
  auto ob = outbounds.back();
  ob->Name = "freedom";
  ob->CanSpliceCopy = 1;
  auto s = std::make_shared<session>();
  s->ctx = ctx;
  s->dialer = dialer;
  s->link = link;
  s->inbound = vorn::session::InboundFromContext(ctx);
  s->destination = ob->Target;
  // Taken from the outbound rather than from s->destination, so a later override does not alter
  // it.
  s->requested = ob->OriginalTarget.Address ? ob->OriginalTarget.Address : ob->Target.Address;
  const uint32_t pp = config_.proxy_protocol();
  // dialOnce reads the inbound's source for the header without checking the pointer, so this has
  // to be settled before dialing.
  if ((pp == 1 || pp == 2) && !s->inbound) {
    co_return base::Fail(errors::New("a PROXY protocol header needs the session's inbound"));
  }

  // The dialer may set the gateway on the outbound, so it is called before the gateway is read.
  dialer->SetOutboundGateway(ctx, *ob);
  s->gateway = ob->Gateway;

  s->udpOverride = net::Destination{net::Address(), net::Port(0), net::Network::UDP};
  if (config_.has_destination_override() && config_.destination_override().has_server()) {
    const auto& server = config_.destination_override().server();
    const net::Address a = net::AsAddress(server.has_address() ? &server.address() : nullptr);
    if (a && !IsAnyIP(a)) {
      s->destination.Address = a;
      s->udpOverride.Address = a;
    }
    if (server.port() != 0) {
      s->destination.Port = net::Port(static_cast<uint16_t>(server.port()));
      s->udpOverride.Port = s->destination.Port;
    }
  }

  auto strategy = retry::ExponentialBackoff(5, 100, clock_);
  auto self = shared_from_this();
  // The closure holds shares of the handler and the session, so both outlive every attempt.
  retry::Operation attempt = [self, s]() { return self->dialOnce(s); };
  auto dialed = co_await strategy->On(ctx, attempt);
  if (!dialed) {
    co_return base::Fail(errors::New("failed to open connection to ", s->destination).Base(dialed.error()));
  }
  base::ConnPtr conn = s->conn;
  errors::LogInfo(ctx, "connection opened to ", s->destination, ", local endpoint ", conn->LocalAddr().String(),
                  ", remote endpoint ", conn->RemoteAddr().String());

  base::Context base = ctx;
  base::CancelFunc cancelFresh;
  if (vorn::session::TimeoutOnlyFromContext(ctx)) {
    // Only the idle timer ends the copies: the caller's cancellation does not reach them.
    auto [fresh, cancel] = base::WithCancel(ctx.Detached());
    base = fresh;
    cancelFresh = cancel;
  }
  s->policy = policy_ ? policy_->ForLevel(config_.user_level()) : policy::SessionDefault();
  auto [copyCtx, cancel] = base::WithCancel(base);
  s->copyCtx = copyCtx;
  // Runs when the timer expires and again after the copies end, so the cancel functions may be
  // called twice.
  std::function<void()> onIdle = [cancel, cancelFresh]() {
    cancel();
    if (cancelFresh) cancelFresh();
  };
  s->timer = signal::CancelAfterInactivity(copyCtx, onIdle, s->policy.Timeouts.ConnectionIdle, clock_);

  task::Func request = [self, s]() { return self->requestCopy(s); };
  task::Func response = [self, s]() { return self->responseCopy(s); };
  task::Func closeWriter = [w = link.Writer]() { return CloseWriter(w); };
  // The link's writer is closed only after a response copy that succeeded, so a failed response is
  // not passed off as a normal end.
  auto responseThenClose = task::OnSuccess(response, closeWriter);
  auto r = co_await task::Run(copyCtx, request, responseThenClose);
  // Cancels whatever still hangs on the copy context, then closes the connection, whether the
  // copies succeeded or failed.
  onIdle();
  conn->Close();
  if (!r) co_return base::Fail(errors::New("connection ends").Base(r.error()));
  co_return base::Ok();
}

base::Result<std::vector<uint8_t>> GenerateRandomBytes(size_t n) { return base::SecureRandomBytes(n); }

base::Result<void> RegisterAll() {
  return common::RegisterConfig<pb::Config>(
      [](const base::Context& ctx, const pb::Config& c) -> base::Result<std::shared_ptr<Handler>> {
        // Checked before a handler exists, so a bad config fails at creation and not at the first
        // connection.
        if (auto v = Validate(c); !v) return base::Fail(v.error());
        auto h = std::make_shared<Handler>();
        // The callback owns a copy of the config and a share of the handler, so it does not depend
        // on this function's locals.
        auto r = core::RequireFeatures<policy::Manager>(
            ctx, [h, c](std::shared_ptr<policy::Manager> pm) -> base::Result<void> { return h->Init(c, pm); });
        if (!r) return base::Fail(r.error());
        return h;
      });
}

}  // namespace vorn::freedom
