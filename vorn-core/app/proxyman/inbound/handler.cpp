/*
 * Builds an inbound handler from its configuration and opens and closes its listeners. NewHandler
 * unpacks the receiver and proxy settings and prepares the context; NewAlwaysOnInboundHandler then
 * creates the proxy, the mux server, the traffic counters and the workers. What the proxy should
 * find in its context must be added before it is created. Workers receive the mux as their
 * dispatcher, and Start and Close walk the worker list in order.
 */
#include "vorn-core/app/proxyman/inbound/handler.h"

#include <algorithm>
#include <mutex>

#include "base/task.h"
#include "vorn-core/app/proxyman/inbound/manager.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::proxyman::inbound {
namespace {

namespace asio = boost::asio;

// How long Start waits for one listener to open.
constexpr auto kListenBound = std::chrono::seconds(30);

bool Serves(const std::vector<net::Network>& networks, net::Network n) {
  return std::find(networks.begin(), networks.end(), n) != networks.end();
}

// Runs the worker's coroutine to its end on the calling thread. There are two layers of result:
// the outer one tells whether the run finished within kListenBound, the inner one is the worker's
// own answer.
base::Result<void> StartBlocking(const std::shared_ptr<worker>& w) {
  auto r = base::RunSync(w->Start(), kListenBound);
  if (!r && r.error().Is(base::ErrorKind::kTimeout)) return base::Fail(errors::New("listener did not open in time"));
  if (!r) return base::Fail(r.error());
  return *r;
}

}  // namespace

base::Result<std::shared_ptr<vorn::inbound::Handler>> NewHandler(const base::Context& ctx,
                                                                 const core::InboundHandlerConfig& config) {
  auto rmsg = serial::GetInstance(config.receiver_settings());
  if (!rmsg) return base::Fail(rmsg.error());
  auto pmsg = serial::GetInstance(config.proxy_settings());
  if (!pmsg) return base::Fail(pmsg.error());
  auto* rc = dynamic_cast<app::proxyman::ReceiverConfig*>(rmsg->get());
  if (!rc) return base::Fail(errors::New("not a ReceiverConfig").AtError());
  // Ownership is given up only after the cast has succeeded; on the error path above rmsg still
  // owns the message and frees it. The shared pointer on the next line takes it over.
  rmsg->release();
  std::shared_ptr<const app::proxyman::ReceiverConfig> receiver(rc);
  base::Context hctx = ctx;
  if (receiver->has_stream_settings()) {
    const auto& ss = receiver->stream_settings();
    if (ss.has_socket_settings()) {
      auto so = std::make_shared<session::Sockopt>();
      so->Mark = ss.socket_settings().mark();
      // Set here because the proxy and the workers are later made with a context derived from this
      // one.
      hctx = session::ContextWithSockopt(hctx, so);
    }
    if (ss.protocol_name() == "splithttp") hctx = session::ContextWithAllowedNetwork(hctx, net::Network::UDP);
  }
  // The proxy settings change from single to shared ownership, since the handler keeps them for
  // ProxySettings().
  auto h = NewAlwaysOnInboundHandler(hctx, config.tag(), receiver,
                                     std::shared_ptr<google::protobuf::Message>(std::move(*pmsg)));
  if (!h) return base::Fail(h.error());
  return std::shared_ptr<vorn::inbound::Handler>(*h);
}

base::Result<std::shared_ptr<AlwaysOnInboundHandler>> NewAlwaysOnInboundHandler(
    const base::Context& ctx, const std::string& tag, std::shared_ptr<const app::proxyman::ReceiverConfig> receiver,
    std::shared_ptr<google::protobuf::Message> proxyConfig) {
  auto inRecord = std::make_shared<session::Inbound>();
  inRecord->Tag = tag;
  base::Context hctx = session::ContextWithInbound(ctx, inRecord);
  std::shared_ptr<const app::proxyman::SniffingConfig> sniffing;
  if (receiver->has_sniffing_settings()) {
    // The pointer refers to the part inside the receiver but shares ownership of the whole
    // receiver, so the part lives as long as someone holds it. No copy is made. The stream
    // settings below use the same form.
    sniffing = std::shared_ptr<const app::proxyman::SniffingConfig>(receiver, &receiver->sniffing_settings());
    auto content = std::make_shared<session::Content>();
    auto& r = content->SniffingRequest;
    r.Enabled = sniffing->enabled();
    r.OverrideDestinationForProtocol.assign(sniffing->destination_override().begin(),
                                            sniffing->destination_override().end());
    r.ExcludeForDomain.assign(sniffing->domains_excluded().begin(), sniffing->domains_excluded().end());
    r.MetadataOnly = sniffing->metadata_only();
    r.RouteOnly = sniffing->route_only();
    hctx = session::ContextWithContent(hctx, content);
  }

  // Created with hctx and not ctx, so the creator can see the inbound record and the sniffing
  // request.
  auto obj = common::CreateObject(hctx, *proxyConfig);
  if (!obj) return base::Fail(obj.error());
  auto p = std::dynamic_pointer_cast<proxy::Inbound>(*obj);
  if (!p) return base::Fail(errors::New("not an inbound proxy."));

  auto m = mux::Server::New(hctx);
  if (!m) return base::Fail(m.error());

  auto h = std::shared_ptr<AlwaysOnInboundHandler>(new AlwaysOnInboundHandler());
  h->receiverConfig = receiver;
  h->proxyConfig = std::move(proxyConfig);
  h->proxy = p;
  h->mux = *m;
  h->tag = tag;
  h->ctx_ = hctx;

  std::shared_ptr<stats::Counter> uplink;
  std::shared_ptr<stats::Counter> downlink;
  auto instance = core::MustFromContext(ctx);
  auto pm = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  auto sm = std::dynamic_pointer_cast<stats::Manager>(instance->GetFeature(stats::ManagerType()));
  // Traffic is counted only for a tagged inbound, as the tag is part of the counter name, and only
  // when both managers exist.
  if (!tag.empty() && pm && sm) {
    const policy::System sys = pm->ForSystem();
    if (sys.Stats.InboundUplink) {
      // For the tag "in" the name is "inbound>>>in>>>traffic>>>uplink". If the counter cannot be
      // had, uplink stays null and the handler is still made.
      if (auto c = stats::GetOrRegisterCounter(*sm, "inbound>>>" + tag + ">>>traffic>>>uplink")) uplink = *c;
    }
    if (sys.Stats.InboundDownlink) {
      if (auto c = stats::GetOrRegisterCounter(*sm, "inbound>>>" + tag + ">>>traffic>>>downlink")) downlink = *c;
    }
  }

  const std::vector<net::Network> networks = p->Network();
  // Without a listen address the handler uses the unspecified IPv4 address.
  const net::Address address =
      receiver->has_listen() ? net::AsAddress(&receiver->listen()) : net::Address(net::UnspecifiedIPv4);

  // Stays null without stream settings and is passed on as such.
  std::shared_ptr<const internet::StreamConfig> stream;
  if (receiver->has_stream_settings()) {
    stream = std::shared_ptr<const internet::StreamConfig>(receiver, &receiver->stream_settings());
  }
  auto mss = internet::ToMemoryStreamConfig(stream);
  if (!mss) return base::Fail(errors::New("failed to parse stream config").Base(mss.error()).AtWarning());
  internet::MemoryStreamConfigPtr settings = *mss;
  if (receiver->receive_original_destination()) {
    // The socket settings are copied before the change, so other holders of the original do not
    // see it.
    auto so = settings->SocketSettings ? std::make_shared<internet::SocketConfig>(*settings->SocketSettings)
                                       : std::make_shared<internet::SocketConfig>();
    // Only Off is replaced: a configured mode is kept, while Off becomes Redirect because the
    // original destination is wanted.
    if (so->tproxy() == internet::SocketConfig::Off) so->set_tproxy(internet::SocketConfig::Redirect);
    so->set_receive_original_dest_address(true);
    settings->SocketSettings = so;
  }

  // One set of settings serves every worker below, so the stream settings must be final by now.
  WorkerSettings ws;
  ws.proxy = p;
  ws.stream = settings;
  ws.tag = tag;
  ws.dispatcher = h->mux;
  ws.sniffingConfig = sniffing;
  ws.uplinkCounter = uplink;
  ws.downlinkCounter = downlink;
  ws.ctx = hctx;

  // Without ports only a Unix socket worker can be made. A proxy that does not serve UNIX gets a
  // handler with no workers, which is no error, and with a port list no Unix socket worker is
  // made.
  if (!receiver->has_port_list()) {
    if (Serves(networks, net::Network::UNIX)) {
      errors::LogDebug(ctx, "creating unix domain socket worker on ", address.String());
      h->workers.push_back(std::make_shared<dsWorker>(ws, address));
    }
    return h;
  }
  const bool cone = core::ConeFromContext(ctx);
  for (const auto& range : receiver->port_list().range()) {
    // A range beyond the last port is held at 65535.
    const uint32_t from = range.from();
    const uint32_t to = std::min<uint32_t>(range.to(), 65535);
    // The counter is wider than a port on purpose: a 16-bit one would wrap after 65535 and the
    // loop would never end. A range of 65534 to 70000 gives ports 65534 and 65535; one that starts
    // above 65535 gives none.
    for (uint32_t port = from; port <= to; port++) {
      const net::Port pt(static_cast<uint16_t>(port));
      if (Serves(networks, net::Network::TCP)) {
        errors::LogDebug(ctx, "creating stream worker on ", address.String(), ":", pt.String());
        h->workers.push_back(std::make_shared<tcpWorker>(ws, address, pt, receiver->receive_original_destination()));
      }
      // A port whose proxy serves both networks gets two workers, the TCP one first.
      if (Serves(networks, net::Network::UDP)) h->workers.push_back(std::make_shared<udpWorker>(ws, address, pt, cone));
    }
  }
  return h;
}

std::unique_ptr<serial::TypedMessage> AlwaysOnInboundHandler::ProxySettings() const {
  return serial::ToTypedMessage(proxyConfig.get());
}

std::unique_ptr<serial::TypedMessage> AlwaysOnInboundHandler::ReceiverSettings() const {
  return serial::ToTypedMessage(receiverConfig.get());
}

// Opens the workers one after another and stops at the first failure; those already open are left
// for Close to end.
base::Result<void> AlwaysOnInboundHandler::Start() {
  for (const auto& w : workers) {
    if (auto r = StartBlocking(w); !r) return r;
  }
  return base::Ok();
}

base::Result<void> AlwaysOnInboundHandler::Close() {
  std::vector<std::optional<base::Error>> errs;
  // A failing worker does not stop the loop; the errors are gathered and reported as one.
  for (const auto& w : workers) errs.push_back(errors::AsOptional(w->Close()));
  (void)mux->Close();
  if (auto e = errors::CombineAll(errs)) return base::Fail(errors::New("failed to close all resources").Base(*e));
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> AlwaysOnInboundHandler::Close(base::Duration bound) {
  // The bound covers the whole shutdown, not each step: with 10 s in all, a first worker that
  // takes 4 s leaves 6 s for the rest.
  common::CloseBudget budget(bound);
  std::vector<std::optional<base::Error>> errs;
  for (const auto& w : workers) {
    auto r = co_await w->Close(budget.Left());
    errs.push_back(errors::AsOptional(r));
  }
  // The mux goes last because the workers dispatch through it.
  auto m = co_await mux->Close(budget.Left());
  errs.push_back(errors::AsOptional(m));
  if (auto e = errors::CombineAll(errs)) co_return base::Fail(errors::New("failed to close all resources").Base(*e));
  co_return base::Ok();
}

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The message content is not used here: its presence in the configuration is what creates the
    // Manager.
    common::Must(common::RegisterConfig<app::proxyman::InboundConfig>(
        [](const base::Context&, const app::proxyman::InboundConfig&) -> base::Result<std::shared_ptr<Manager>> {
          return New();
        }));
    common::Must(common::RegisterConfig<core::InboundHandlerConfig>(
        [](const base::Context& ctx, const core::InboundHandlerConfig& c) { return NewHandler(ctx, c); }));
  });
}

}  // namespace vorn::proxyman::inbound
