/*
 * Builds outbound handlers from their configuration and moves traffic through them. NewHandler
 * loads the sender settings, creates the protocol object and, when asked, the multiplexing
 * clients. Dispatch takes a link, may turn a domain target into an IP, then passes the link to a
 * multiplexing client or runs the protocol, which calls back into Dial for its connections. Dial
 * goes either to the transport layer or, over a pair of pipes, to another handler found by tag.
 * The last outbound record in the context ties these steps together: Dispatch rewrites its target,
 * and Dial fills in its gateway and connection.
 */
#include "vorn-core/app/proxyman/outbound/handler.h"

#include <mutex>

#include "base/rand.h"
#include "vorn-core/app/proxyman/outbound/manager.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/transport/internet/stat/stat.h"
#include "vorn-core/transport/internet/tls/conn.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::proxyman::outbound {

namespace tlsx = transport::internet::tls;

namespace {

struct MuxFactorySlot {
  std::mutex mu;
  MuxClientFactory factory;
};

// The slot is allocated once and never deleted, so it stays usable while other statics are being
// destroyed at exit. Initialisation of the function-local static is thread-safe.
MuxFactorySlot& TheMuxFactory() {
  static MuxFactorySlot* s = new MuxFactorySlot;
  return *s;
}

// Stands in where multiplexing is configured but switched off. Dispatch checks Enabled first, so
// the error here is reached only by a caller that skips that check.
class disabledMux final : public MuxClientManager {
 public:
  bool Enabled() const override { return false; }
  boost::asio::awaitable<base::Result<void>> Dispatch(base::Context, transport::Link) override {
    co_return base::Fail(errors::New("multiplexing is disabled"));
  }
};

// The handler as its multiplexing clients' dialer, held weakly so that the clients do not
// keep their handler alive.
class weakDialer final : public internet::Dialer {
 public:
  explicit weakDialer(std::weak_ptr<Handler> h) : h_(std::move(h)) {}
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest) override {
    // The locked pointer stays in the coroutine frame, so the handler cannot be destroyed while
    // its dial is suspended.
    auto h = h_.lock();
    if (!h) co_return base::Fail(errors::New("outbound handler is gone"));
    auto conn = co_await h->Dial(ctx, dest);
    co_return conn;
  }
  void SetOutboundGateway(const base::Context& ctx, session::Outbound& record) override {
    if (auto h = h_.lock()) h->SetOutboundGateway(ctx, record);
  }

 private:
  std::weak_ptr<Handler> h_;
};

// Asks the installed factory for a client. Without a factory, a disabled client comes from
// disabledMux, while a request for an enabled one fails and with it the creation of the handler.
base::Result<std::shared_ptr<MuxClientManager>> makeMux(bool enabled, const std::shared_ptr<proxy::Outbound>& p,
                                                        const std::shared_ptr<Handler>& h, uint32_t concurrency) {
  MuxClientFactory factory;
  {
    auto& s = TheMuxFactory();
    // The factory is copied under the lock and called after the lock is released, so a slow
    // factory does not block others, and one that calls SetMuxClientFactory does not deadlock.
    std::lock_guard lk(s.mu);
    factory = s.factory;
  }
  if (!factory) {
    if (!enabled) return std::shared_ptr<MuxClientManager>(std::make_shared<disabledMux>());
    return base::Fail(errors::New("multiplexing client is not available"));
  }
  auto m = factory(enabled, p, std::make_shared<weakDialer>(h), MuxStrategy{concurrency, 128});
  if (!m) return base::Fail(errors::New("multiplexing client could not be made"));
  return m;
}

// Looks at the root cause, so an end of stream wrapped in several layers of context still counts
// as a normal end and is not reported as a failure.
bool normalEnd(const base::Error& e) {
  const base::Error root = errors::Cause(e);
  return root.Is(base::ErrorKind::kEndOfStream) || root.Is(base::ErrorKind::kClosedPipe) ||
         root.Is(base::ErrorKind::kCancelled);
}

// The parameters are taken by value, so the coroutine frame owns them. That keeps the chained
// handler alive for its whole dispatch, even if its manager drops it meanwhile.
boost::asio::awaitable<void> runChained(base::Context ctx, std::shared_ptr<vorn::outbound::Handler> h,
                                        transport::Link link) {
  co_await h->Dispatch(ctx, link);
}

}  // namespace

void SetMuxClientFactory(MuxClientFactory factory) {
  auto& s = TheMuxFactory();
  std::lock_guard lk(s.mu);
  s.factory = std::move(factory);
}

// Either pointer may come back null: for an empty tag, a missing policy or stats feature, a
// direction the policy leaves off, or a failed registration. Tag "out" gives the names
// "outbound>>>out>>>traffic>>>uplink" and the same ending in "downlink".
StatCounters getStatCounter(const core::Instance& instance, const std::string& tag) {
  StatCounters out;
  if (tag.empty()) return out;
  auto pm = std::dynamic_pointer_cast<policy::Manager>(instance.GetFeature(policy::ManagerType()));
  auto sm = std::dynamic_pointer_cast<stats::Manager>(instance.GetFeature(stats::ManagerType()));
  if (!pm || !sm) return out;
  const policy::System sys = pm->ForSystem();
  if (sys.Stats.OutboundUplink) {
    if (auto c = stats::GetOrRegisterCounter(*sm, "outbound>>>" + tag + ">>>traffic>>>uplink")) out.uplink = *c;
  }
  if (sys.Stats.OutboundDownlink) {
    if (auto c = stats::GetOrRegisterCounter(*sm, "outbound>>>" + tag + ">>>traffic>>>downlink")) out.downlink = *c;
  }
  return out;
}

base::Result<net::Address> ParseRandomIP(const net::Address& address, const std::string& prefix) {
  if (!net::IsIP(address.Family())) return base::Fail(errors::New("via_cidr needs an IP address to send through"));
  const int bits = net::IsIPv4(address.Family()) ? 32 : 128;
  // A length of -1 means not parsed. Allowing only digits refuses signs and spaces, and the limit
  // of three characters keeps std::stoi from overflowing: "999" parses and then fails the range
  // check.
  int len = -1;
  if (!prefix.empty() && prefix.size() <= 3 && std::all_of(prefix.begin(), prefix.end(), ::isdigit)) {
    len = std::stoi(prefix);
  }
  if (len < 0 || len > bits) return base::Fail(errors::New("invalid via_cidr: ", prefix));
  net::IPBytes ip = address.IP();
  // Every host bit drawn at random: the same as adding a random number below 2^(host bits)
  // to the network address.
  const int hostBits = bits - len;
  // Clears the host bits, counted from the most significant bit of byte 0. With IPv4 and a length
  // of 20, bits 20 to 31 are cleared, and bit 20 is mask 0x08 of byte 2.
  for (int i = 0; i < bits; ++i) {
    if (i < len) continue;
    const int byte = i / 8;
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (i % 8));
    ip[byte] = static_cast<uint8_t>(ip[byte] & ~mask);
  }
  // Rounds up to whole bytes: 12 host bits need 2 bytes, and the upper four bits of the second go
  // unused. With a length equal to the family's bits there is nothing to draw, and the address is
  // returned as given.
  std::vector<uint8_t> r(static_cast<size_t>((hostBits + 7) / 8));
  base::SecureRandom(r);
  for (int i = len; i < bits; ++i) {
    const int k = i - len;
    if ((r[static_cast<size_t>(k / 8)] >> (k % 8)) & 1u)
      ip[i / 8] = static_cast<uint8_t>(ip[i / 8] | (0x80u >> (i % 8)));
  }
  return net::IPAddress(ip);
}

base::Result<std::shared_ptr<Handler>> NewHandler(const base::Context& ctx, const core::OutboundHandlerConfig& config) {
  auto instance = core::MustFromContext(ctx);
  // The handler must be owned by a shared_ptr from the start, because Dispatch calls
  // shared_from_this and the multiplexing clients' dialer holds a weak_ptr to it.
  auto h = std::shared_ptr<Handler>(new Handler());
  h->tag = config.tag();
  const StatCounters counters = getStatCounter(*instance, config.tag());
  h->uplinkCounter = counters.uplink;
  h->downlinkCounter = counters.downlink;
  h->outboundManager =
      std::dynamic_pointer_cast<vorn::outbound::Manager>(instance->GetFeature(vorn::outbound::ManagerType()));

  if (config.has_sender_settings()) {
    auto msg = serial::GetInstance(config.sender_settings());
    if (!msg) return base::Fail(msg.error());
    auto* sc = dynamic_cast<app::proxyman::SenderConfig*>(msg->get());
    if (!sc) return base::Fail(errors::New("settings is not SenderConfig"));
    // Ownership moves only after the cast has succeeded. On the failing path above, the message
    // still belongs to msg and is freed with it.
    msg->release();
    h->senderSettings.reset(sc);
    // The stream settings live inside the sender settings, which the handler keeps.
    std::shared_ptr<const internet::StreamConfig> stream;
    // This aliasing shared_ptr points at the nested message but shares ownership of the whole
    // sender settings, so the stream configuration cannot outlive its parent.
    if (sc->has_stream_settings())
      stream = std::shared_ptr<const internet::StreamConfig>(h->senderSettings, &sc->stream_settings());
    auto mss = internet::ToMemoryStreamConfig(stream);
    if (!mss) return base::Fail(errors::New("failed to parse stream settings").Base(mss.error()).AtWarning());
    h->streamSettings = *mss;
    const int ts = static_cast<int>(sc->target_strategy());
    if (ts < 0 || ts > 10) return base::Fail(errors::New("unknown target_strategy ", ts));
    // A trial draw whose address is thrown away. It makes a bad via_cidr, or a via that is not an
    // IP, fail at creation; SetOutboundGateway draws the real address for each record.
    if (!sc->via_cidr().empty()) {
      const net::Address via = net::AsAddress(sc->has_via() ? &sc->via() : nullptr);
      if (auto probe = ParseRandomIP(via, sc->via_cidr()); !probe) return base::Fail(probe.error());
    }
  }

  auto pmsg = serial::GetInstance(config.proxy_settings());
  if (!pmsg) return base::Fail(pmsg.error());
  h->proxyConfig = std::shared_ptr<google::protobuf::Message>(std::move(*pmsg));

  // The protocol's creator can reach the handler through this context, but at that moment the
  // handler's proxy, mux and xudp are still null.
  const base::Context pctx = session::ContextWithFullHandler(ctx, h);
  auto obj = common::CreateObject(pctx, *h->proxyConfig);
  if (!obj) return base::Fail(obj.error());
  auto p = std::dynamic_pointer_cast<proxy::Outbound>(*obj);
  if (!p) return base::Fail(errors::New("not an outbound handler"));

  if (h->senderSettings && h->senderSettings->has_multiplex_settings() &&
      h->senderSettings->multiplex_settings().enabled()) {
    auto* ms = h->senderSettings->mutable_multiplex_settings();
    // A negative concurrency still installs a client, a disabled one. Dispatch needs mux to be set
    // before it looks at udp443 or xudp, so with -1 here and an xudpconcurrency of 16, TCP goes
    // direct while UDP uses xudp.
    if (ms->concurrency() < 0) {
      auto m = makeMux(false, p, h, 0);
      if (!m) return base::Fail(m.error());
      h->mux = *m;
    } else {
      // The default is written back into the kept settings, so SenderSettings reports 8 and not
      // the configured 0.
      if (ms->concurrency() == 0) ms->set_concurrency(8);
      auto m = makeMux(true, p, h, static_cast<uint32_t>(ms->concurrency()));
      if (!m) return base::Fail(m.error());
      h->mux = *m;
    }
    // Zero leaves xudp null, and UDP then shares mux with the streams. A negative value installs a
    // disabled client, which makes Dispatch send UDP directly.
    if (ms->xudpconcurrency() != 0) {
      const bool on = ms->xudpconcurrency() > 0;
      auto m = makeMux(on, p, h, on ? static_cast<uint32_t>(ms->xudpconcurrency()) : 0);
      if (!m) return base::Fail(m.error());
      h->xudp = *m;
    }
    h->udp443 = ms->xudpproxyudp443();
  }
  h->proxy = std::move(p);
  return h;
}

std::unique_ptr<serial::TypedMessage> Handler::ProxySettings() const {
  return serial::ToTypedMessage(proxyConfig.get());
}

// A handler made without sender settings answers with an empty message that still carries the
// SenderConfig type name, so callers get a non-null result.
std::unique_ptr<serial::TypedMessage> Handler::SenderSettings() const {
  if (senderSettings) return serial::ToTypedMessage(senderSettings.get());
  auto tm = std::make_unique<serial::TypedMessage>();
  tm->set_type(app::proxyman::SenderConfig::descriptor()->full_name());
  return tm;
}

base::Result<void> Handler::Close() {
  (void)common::Close(proxy);
  return base::Ok();
}

// The default for clients that have nothing to shut down; one that owns connections has to
// override it.
boost::asio::awaitable<base::Result<void>> MuxClientManager::Close(base::Duration) { co_return base::Ok(); }

// All steps share one time budget, so each gets what the earlier ones left. Chained dispatches are
// cancelled first and awaited last. A failing step does not stop the later ones: errors from the
// clients and the task group are combined, while the outcome of closing the protocol is dropped.
boost::asio::awaitable<base::Result<void>> Handler::Close(base::Duration bound) {
  common::CloseBudget budget(bound);
  tasks_.Cancel();
  (void)co_await common::CloseWithin(std::dynamic_pointer_cast<common::Closable>(proxy), budget.Left());
  std::vector<std::optional<base::Error>> errs;
  const std::vector<std::shared_ptr<MuxClientManager>> clients{mux, xudp};
  for (const auto& m : clients) {
    if (!m) continue;
    auto r = co_await m->Close(budget.Left());
    errs.push_back(errors::AsOptional(r));
  }
  auto r = co_await tasks_.Close(budget.Left());
  errs.push_back(errors::AsOptional(r));
  if (auto e = errors::CombineAll(errs)) co_return base::Fail(*e);
  co_return base::Ok();
}

// Reports the failure to the originator, then interrupts both ends of the link so that whoever is
// on the other side stops waiting. It takes the unwrapped link, not the one with address
// overrides.
void Handler::failMux(const base::Context& ctx, const base::Error& cause, const transport::Link& original) {
  const base::Error err = errors::New("failed to process mux outbound traffic").Base(cause);
  session::SubmitOutboundErrorToOriginator(ctx, err);
  errors::LogInfo(ctx, err.Text());
  (void)common::Interrupt(original.Writer);
  (void)common::Interrupt(original.Reader);
}

boost::asio::awaitable<void> Handler::dispatchMux(base::Context ctx, transport::Link link, MuxClientManager& m,
                                                  transport::Link original) {
  auto r = co_await m.Dispatch(ctx, link);
  if (!r) failMux(ctx, r.error(), original);
}

boost::asio::awaitable<void> Handler::Dispatch(base::Context ctx, transport::Link link) {
  auto outbounds = session::OutboundsFromContext(ctx);
  // Guarantees a last record to work on. The new list goes back into the context so that the
  // protocol and Dial see the same record that is changed here.
  if (outbounds.empty()) {
    outbounds.push_back(std::make_shared<session::Outbound>());
    ctx = session::ContextWithOutbounds(ctx, outbounds);
  }
  std::shared_ptr<session::Outbound> ob = outbounds.back();
  auto content = session::ContentFromContext(ctx);
  // Keeps the caller's own reader and writer. The link may be wrapped below, but closing and
  // interrupting at the end act on these.
  const transport::Link original = link;

  if (senderSettings && internet::HasStrategy(senderSettings->target_strategy()) &&
      net::IsDomain(ob->Target.Address.Family()) && (!content || !content->SkipDNSResolve)) {
    internet::DomainStrategy strategy = senderSettings->target_strategy();
    // When the client first addressed an IP, the strategy is adapted to that address's family,
    // since the datagrams' endpoints are mapped between the two addresses further down.
    if (ob->Target.Network == net::Network::UDP && !ob->OriginalTarget.Address.Empty() &&
        !net::IsDomain(ob->OriginalTarget.Address.Family())) {
      strategy = internet::GetDynamicStrategy(strategy, ob->OriginalTarget.Address.Family());
    }
    const std::string domain = ob->Target.Address.Domain();
    const net::Address no_local;
    auto ips = co_await internet::LookupForIP(ctx, domain, strategy, no_local);
    if (!ips) {
      errors::LogInfoInner(ctx, ips.error(), "failed to resolve ip for target ", domain);
      // Only a forcing strategy gives up here. With the others the target stays a domain and the
      // dispatch goes on. The configured strategy is tested, not the adapted one.
      if (internet::ForceIP(senderSettings->target_strategy())) {
        const base::Error err = errors::New("failed to resolve ip for target ", domain).Base(ips.error());
        session::SubmitOutboundErrorToOriginator(ctx, err);
        (void)common::Interrupt(link.Writer);
        (void)common::Interrupt(link.Reader);
        co_return;
      }
    } else {
      const size_t pick = ips->size() == 1 ? 0 : static_cast<size_t>(base::FastUint64() % ips->size());
      ob->Target.Address = (*ips)[pick];
      errors::LogInfo(ctx, "target: ", domain, " resolved to: ", ob->Target.Address.String());
    }
  }

  // Has to follow the resolution, because it compares the final target with the address the client
  // used. When they differ, the wrappers translate between the two, so the client keeps seeing the
  // address it sent to.
  if (ob->Target.Network == net::Network::UDP && !ob->OriginalTarget.Address.Empty() &&
      !(ob->OriginalTarget.Address == ob->Target.Address)) {
    link.Reader =
        std::make_shared<buf::EndpointOverrideReader>(link.Reader, ob->Target.Address, ob->OriginalTarget.Address);
    link.Writer =
        std::make_shared<buf::EndpointOverrideWriter>(link.Writer, ob->Target.Address, ob->OriginalTarget.Address);
  }

  if (mux) {
    bool direct = false;
    const bool udp = ob->Target.Network == net::Network::UDP;
    // The udp443 rule applies only when mux is set: "reject" fails the link, "skip" bypasses both
    // clients, and any other value lets the traffic go on to them.
    if (udp && ob->Target.Port.Value() == 443) {
      if (udp443 == "reject") {
        failMux(ctx, errors::New("XUDP rejected UDP/443 traffic").AtInfo(), original);
        co_return;
      }
      if (udp443 == "skip") direct = true;
    }
    if (!direct) {
      if (xudp && udp) {
        if (xudp->Enabled()) {
          co_await dispatchMux(ctx, link, *xudp, original);
          co_return;
        }
        // A disabled xudp sends UDP directly even when mux is enabled; it does not fall back to
        // mux.
        direct = true;
      } else if (mux->Enabled()) {
        co_await dispatchMux(ctx, link, *mux, original);
        co_return;
      }
    }
  }

  // Besides serving as the protocol's dialer, this pointer keeps the handler alive while Process
  // is suspended.
  std::shared_ptr<internet::Dialer> self = shared_from_this();
  auto r = co_await proxy->Process(ctx, link, self);
  // The record lets go of the connection its dial stored: the connection's operations hold
  // contexts that hold the record, and the pair would keep each other alive.
  ob->Conn = nullptr;
  // Decides how the writer ends. Success, end of stream and cancellation close it, so the peer
  // sees an orderly end. A closed pipe interrupts it without a report, and any other error is
  // reported and then interrupts it. The reader is interrupted in every case, which releases a
  // sender still writing to it.
  if (!r && !normalEnd(r.error())) {
    const base::Error err = errors::New("failed to process outbound traffic").Base(r.error());
    session::SubmitOutboundErrorToOriginator(ctx, err);
    errors::LogInfo(ctx, err.Text());
    (void)common::Interrupt(original.Writer);
  } else if (!r && errors::Cause(r.error()).Is(base::ErrorKind::kClosedPipe)) {
    (void)common::Interrupt(original.Writer);
  } else {
    (void)common::Close(original.Writer);
  }
  (void)common::Interrupt(original.Reader);
}

// Wraps the connection if at least one counter exists, so the wrapper may receive one null
// counter. The downlink counter goes first; swapping the two would book each direction under the
// other's name.
base::ConnPtr Handler::withCounters(base::ConnPtr conn) const {
  if (!uplinkCounter && !downlinkCounter) return conn;
  return std::make_shared<stat::CounterConnection>(std::move(conn), downlinkCounter, uplinkCounter);
}

// Opens a connection for the protocol. With a proxy tag set, the chained handler carries the
// traffic and neither the gateway nor the record's connection is touched; otherwise the transport
// layer dials.
boost::asio::awaitable<base::Result<base::ConnPtr>> Handler::Dial(base::Context ctx, net::Destination dest) {
  auto outbounds = session::OutboundsFromContext(ctx);
  if (senderSettings && senderSettings->has_proxy_settings() && !senderSettings->proxy_settings().tag().empty()) {
    const std::string chained = senderSettings->proxy_settings().tag();
    auto manager = outboundManager.lock();
    std::shared_ptr<vorn::outbound::Handler> h = manager ? manager->GetHandler(chained) : nullptr;
    if (!h) {
      errors::LogError(ctx, "failed to get outbound handler with tag: ", chained);
      co_return base::Fail(errors::New("failed to get outbound handler with tag: ", chained));
    }
    errors::LogDebug(ctx, "proxying to ", chained, " for dest ", dest.String());
    auto record = std::make_shared<session::Outbound>();
    record->Target = dest;
    record->Tag = chained;
    // The list is copied, so the caller's context keeps its own last record, while the chained
    // handler finds the new one, with dest as its target, at the back.
    auto chain = outbounds;
    chain.push_back(record);
    const base::Context next = session::ContextWithOutbounds(ctx, chain);
    const auto options = pipe::OptionsFromContext(next);
    // One pipe for each direction. Bytes written to the returned connection enter upWriter and
    // reach the chained handler through upReader; what that handler writes to downWriter comes
    // back through downReader.
    auto [upReader, upWriter] = pipe::New(options);
    auto [downReader, downWriter] = pipe::New(options);
    transport::Link link{upReader, downWriter};
    // The dispatch runs in the background under tasks_, which the bounded Close cancels and waits
    // for. Dial therefore returns before the chained handler has connected anywhere, and its
    // success says nothing about that.
    tasks_.Spawn(runChained(tasks_.Bind(next), h, link));
    base::ConnPtr conn =
        cnc::NewConnection({cnc::ConnectionInputMulti(upWriter), cnc::ConnectionOutputMulti(downReader)});
    // TLS settings of this handler secure what it sends through the chained one; the
    // handshake runs with the first read or write.
    if (const auto* tls_settings = tlsx::ConfigFromStreamSettings(streamSettings.get())) {
      conn = tlsx::Client(std::move(conn), tlsx::GetTLSConfig(*tls_settings, {tlsx::WithDestination(dest)}));
    }
    co_return withCounters(std::move(conn));
  }
  // The gateway must be in the record before the dial, since the context passed to it carries that
  // same record.
  if (senderSettings && senderSettings->has_via() && !outbounds.empty()) SetOutboundGateway(ctx, *outbounds.back());
  auto conn = co_await internet::Dial(ctx, dest, streamSettings);
  if (!conn) co_return base::Fail(conn.error());
  base::ConnPtr c = withCounters(std::move(*conn));
  // Stores the counted connection for the protocol's use. Dispatch clears it once Process returns.
  if (!outbounds.empty()) outbounds.back()->Conn = c;
  co_return c;
}

// Chooses the local address to send from. A gateway already present is kept, so repeated calls on
// one record do not draw a second random address. Nothing is set when another handler or a
// dialer_proxy makes the real connection.
void Handler::SetOutboundGateway(const base::Context& ctx, session::Outbound& record) {
  if (!record.Gateway.Empty() || !senderSettings || !senderSettings->has_via()) return;
  if (senderSettings->has_proxy_settings() && !senderSettings->proxy_settings().tag().empty()) return;
  if (streamSettings && streamSettings->SocketSettings && !streamSettings->SocketSettings->dialer_proxy().empty()) {
    return;
  }
  const net::Address via = net::AsAddress(&senderSettings->via());
  if (!senderSettings->via_cidr().empty()) {
    if (auto ip = ParseRandomIP(via, senderSettings->via_cidr())) record.Gateway = *ip;
    return;
  }
  // Two domain names act as keywords: "origin" takes the address the inbound connection arrived
  // at, and "srcip" the client's own. Without inbound data, or when that address is not an IP, the
  // gateway stays empty.
  if (net::IsDomain(via.Family()) && (via.Domain() == "origin" || via.Domain() == "srcip")) {
    const bool origin = via.Domain() == "origin";
    auto in = session::InboundFromContext(ctx);
    if (!in) return;
    const net::Destination& d = origin ? in->Local : in->Source;
    if (!d.IsValid() || !net::IsIP(d.Address.Family())) return;
    record.Gateway = d.Address;
    if (origin) {
      errors::LogDebug(ctx, "use inbound local ip as sendthrough: ", d.Address.String());
    } else {
      errors::LogDebug(ctx, "use inbound source ip as sendthrough: ", d.Address.String());
    }
    return;
  }
  record.Gateway = via;
}

// Lets common::CreateObject build the manager and the handlers from their configuration messages,
// so it has to run before such a configuration is loaded. The call_once guard matters because Must
// would stop the program if a repeated registration were refused.
void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<app::proxyman::OutboundConfig>(
        [](const base::Context&, const app::proxyman::OutboundConfig&) -> base::Result<std::shared_ptr<Manager>> {
          return NewManager();
        }));
    common::Must(common::RegisterConfig<core::OutboundHandlerConfig>(
        [](const base::Context& ctx, const core::OutboundHandlerConfig& c) { return NewHandler(ctx, c); }));
  });
}

}  // namespace vorn::proxyman::outbound
