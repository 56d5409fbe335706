/*
 * Carries a request from its destination to an outbound handler, with optional sniffing and
 * per-user statistics on the way. Dispatch makes two pipes, starts a task for the rest and gives
 * the caller its ends at once, while DispatchLink works on the caller's own link and waits for the
 * handler. Both fill the session records through Prepare, then sniff, then route; the order
 * matters because a sniffed domain reaches the router through those records. The records are
 * shared by pointer, so later steps see each change. Init has to run before either entry, since
 * the managers are null until then.
 */
#include "vorn-core/app/dispatcher/default.h"

#include <atomic>
#include <mutex>

#include "vorn-core/app/dispatcher/sniffer.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/features/routing/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::dispatcher {
namespace {

// How the handler was chosen. route keeps this until the access record is filled, where it decides
// the arrow between the inbound and outbound tags.
enum class RouteKind { Forced, Routed, Default };

// Closes the writer and interrupts the reader, each only when it supports that.
void Refuse(const transport::Link& link) {
  // On a link made by Dispatch this ends both directions: closing the writer gives the caller end
  // of file on its reads, and interrupting the reader makes the caller's writes fail.
  if (auto* c = dynamic_cast<common::Closable*>(link.Writer.get())) (void)c->Close();
  if (auto* i = dynamic_cast<common::Interruptible*>(link.Reader.get())) i->Interrupt();
}

// What both entries need after Prepare: a context that is sure to hold an outbound and a content
// record, those two records, and a copy of the sniffing request.
struct Prepared {
  base::Context ctx;
  std::shared_ptr<session::Outbound> current;
  std::shared_ptr<session::Content> content;
  session::SniffingRequest sniffing;
};

// Records dest in the last outbound of the context and adds whichever records are missing. Later
// steps use outbounds.back() and the content without a null check, so they depend on this having
// run. A record added here lives in the returned context, not in the caller's.
Prepared Prepare(const base::Context& in, const net::Destination& dest) {
  Prepared p{in, nullptr, nullptr, {}};
  auto outbounds = session::OutboundsFromContext(p.ctx);
  if (outbounds.empty()) {
    outbounds.push_back(std::make_shared<session::Outbound>());
    // The list from the context is a local copy, so the extended one has to be stored in a new
    // context for sniffLink and route to find it.
    p.ctx = session::ContextWithOutbounds(p.ctx, outbounds);
  }
  p.current = outbounds.back();
  // Sniffing may replace Target later; OriginalTarget keeps the destination as it was requested.
  p.current->OriginalTarget = dest;
  p.current->Target = dest;
  p.content = session::ContentFromContext(p.ctx);
  if (!p.content) {
    p.content = std::make_shared<session::Content>();
    p.ctx = session::ContextWithContent(p.ctx, p.content);
  }
  p.sniffing = p.content->SniffingRequest;
  return p;
}

// Each pointer is null when that statistic is off or could not be registered, and users of the
// struct take null to mean that nothing is counted.
struct UserStats {
  std::shared_ptr<stats::Counter> up, down;
  std::shared_ptr<stats::OnlineMap> online;
};

// The user's statistics that the policy keeps, found or registered; none without a user
// e-mail or without a statistics object of that name.
UserStats StatsFor(const base::Context& ctx, policy::Manager* policy, stats::Manager* stats) {
  UserStats s;
  auto in = session::InboundFromContext(ctx);
  if (!in || !in->User || in->User->Email.empty() || !policy || !stats) return s;
  auto p = policy->ForLevel(in->User->Level);
  const std::string base = "user>>>" + in->User->Email;
  // Looks the name up first, so that all requests of one user add to the same counter. A failed
  // registration gives null and the request goes on uncounted.
  auto counter = [&](const std::string& name) -> std::shared_ptr<stats::Counter> {
    if (auto c = stats->GetCounter(name)) return c;
    auto r = stats->RegisterCounter(name);
    return r ? *r : nullptr;
  };
  if (p.Stats.UserUplink) s.up = counter(base + ">>>traffic>>>uplink");
  if (p.Stats.UserDownlink) s.down = counter(base + ">>>traffic>>>downlink");
  if (p.Stats.UserOnline) {
    const std::string name = base + ">>>online";
    s.online = stats->GetOnlineMap(name);
    if (!s.online) {
      auto r = stats->RegisterOnlineMap(name);
      if (r) s.online = *r;
    }
  }
  return s;
}

// The source of a user's request in the user's online map.
class OnlineEntry {
 public:
  OnlineEntry(std::shared_ptr<stats::OnlineMap> online, std::string ip)
      : online_(std::move(online)), ip_(std::move(ip)) {
    // The map is used without a check, so the caller must pass one that is not null; TrackOnline
    // returns early otherwise.
    online_->AddIP(ip_);
  }
  ~OnlineEntry() { Remove(); }
  void Remove() {
    // The context's callback and the destructor both come here. The exchange lets the first of
    // them through, so one AddIP is matched by one RemoveIP, even if the two run on different
    // threads.
    if (!removed_.exchange(true)) online_->RemoveIP(ip_);
  }

 private:
  std::shared_ptr<stats::OnlineMap> online_;
  std::string ip_;
  std::atomic<bool> removed_{false};
};

// Keeps the source in the user's online map until the request's context ends, however long
// the request outlives its routing (an outbound handler may hand the link on and return).
// The context's callback owns the entry and its own registration; a context that goes
// without ending takes the entry with it.
void TrackOnline(const base::Context& ctx, const std::shared_ptr<stats::OnlineMap>& online) {
  auto in = session::InboundFromContext(ctx);
  if (!online || !in) return;
  auto entry = std::make_shared<OnlineEntry>(online, in->Source.Address ? in->Source.Address.String() : "");
  auto reg = std::make_shared<base::DoneRegistration>();
  *reg = ctx.OnDone([entry, reg](const base::Error&) { entry->Remove(); });
}

}  // namespace

boost::asio::awaitable<base::Result<void>> SizeStatWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // The length has to be read before the next line moves the buffers away.
  if (Counter) Counter->Add(mb.Len());
  co_return co_await Writer->WriteMultiBuffer(std::move(mb));
}

base::Result<void> SizeStatWriter::Close() {
  // This wrapper can be cast to Closable whatever it wraps, so the inner writer is tested here.
  // Without the forwarding, Refuse would close the wrapper and leave the pipe behind it open.
  if (auto* c = dynamic_cast<common::Closable*>(Writer.get())) return c->Close();
  return base::Ok();
}

void SizeStatWriter::Interrupt() {
  if (auto* i = dynamic_cast<common::Interruptible*>(Writer.get())) i->Interrupt();
}

base::Result<void> DefaultDispatcher::Init(const app::dispatcher::Config&, std::shared_ptr<outbound::Manager> ohm,
                                           std::shared_ptr<routing::Router> router,
                                           std::shared_ptr<policy::Manager> policy,
                                           std::shared_ptr<stats::Manager> stats) {
  ohm_ = std::move(ohm);
  router_ = std::move(router);
  policy_ = std::move(policy);
  stats_ = std::move(stats);
  return base::Ok();
}

base::Result<void> DefaultDispatcher::Close() {
  tasks_.Cancel();
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> DefaultDispatcher::Close(base::Duration bound) {
  auto r = co_await tasks_.Close(bound);
  co_return r;
}

transport::Link WrapLink(const base::Context& ctx, policy::Manager* policy, stats::Manager* stats,
                         transport::Link link) {
  auto s = StatsFor(ctx, policy, stats);
  // The reader is wrapped even when there is no uplink counter, because the time-out support is
  // needed either way and sniffLink then finds a TimeoutReader. Uplink is counted on reading here,
  // since the caller writes to its own end, outside this link.
  auto reader = std::make_shared<buf::TimeoutWrapperReader>(link.Reader, s.up);
  link.Reader = reader;
  if (s.down) link.Writer = std::make_shared<SizeStatWriter>(s.down, link.Writer);
  TrackOnline(ctx, s.online);
  return link;
}

boost::asio::awaitable<base::Result<transport::Link>> DefaultDispatcher::Dispatch(const base::Context& in,
                                                                                  net::Destination dest) {
  // Here an unknown network is a programming error and panics; DispatchLink returns an error for
  // the same input.
  if (dest.Network == net::Network::Unknown) common::Panic(base::Error::New("Dispatcher: Invalid destination."));
  Prepared p = Prepare(in, dest);
  auto opts = pipe::OptionsFromContext(p.ctx);
  auto [up_r, up_w] = pipe::New(opts);
  auto [down_r, down_w] = pipe::New(opts);
  // The pipes are crossed: the caller writes into the up pipe and reads from the down pipe, and
  // the handler holds the opposite ends.
  transport::Link inbound{down_r, up_w};
  transport::Link outbound{up_r, down_w};
  auto s = StatsFor(p.ctx, policy_.get(), stats_.get());
  // Each direction is counted where it is written: uplink as the caller writes, downlink as the
  // handler writes. The readers stay unwrapped, so no byte is counted twice.
  if (s.up) inbound.Writer = std::make_shared<SizeStatWriter>(s.up, inbound.Writer);
  if (s.down) outbound.Writer = std::make_shared<SizeStatWriter>(s.down, outbound.Writer);
  TrackOnline(p.ctx, s.online);
  // The request's own context, which also ends when the dispatcher closes.
  tasks_.Spawn(sniffAndRoute(tasks_.Bind(p.ctx), outbound, dest, p.sniffing.Enabled));
  // The caller does not wait for the route. If routing refuses the request later, the caller
  // learns it from its pipe ends and not from this result.
  co_return inbound;
}

boost::asio::awaitable<void> DefaultDispatcher::sniffLink(base::Context ctx, transport::Link* link,
                                                          net::Destination* dest) {
  auto timed = std::dynamic_pointer_cast<buf::TimeoutReader>(link->Reader);
  if (!timed) timed = std::make_shared<buf::TimeoutWrapperReader>(link->Reader);
  auto cached = std::make_shared<CachedReader>(timed);
  // The cache takes the reader's place before any byte is read, so that the handler later gets the
  // bytes sniffing looked at. This holds on the early returns below as well.
  link->Reader = cached;
  auto content = session::ContentFromContext(ctx);
  auto outbounds = session::OutboundsFromContext(ctx);
  auto r = co_await SniffConnection(ctx, *cached, content->SniffingRequest.MetadataOnly, dest->Network);
  if (!r) co_return;
  // The protocol is recorded even when the domain is not used, for example because it is excluded.
  content->Protocol = (*r)->Protocol();
  if (!ShouldOverride(ctx, **r, content->SniffingRequest, *dest)) co_return;
  errors::LogInfo(ctx, "sniffed domain: ", (*r)->Domain());
  dest->Address = net::ParseAddress((*r)->Domain());
  std::string proto = OverrideProtocol(**r);
  auto& current = *outbounds.back();
  // No fake-DNS engine exists here, so the target is never a fake address.
  if (content->SniffingRequest.RouteOnly && proto != "fakedns" && proto != "fakedns+others") {
    // The domain is kept apart for routing, and Target still holds the address that was asked for.
    current.RouteTarget = *dest;
  } else {
    current.Target = *dest;
  }
}

boost::asio::awaitable<void> DefaultDispatcher::sniffAndRoute(base::Context ctx, transport::Link link,
                                                              net::Destination dest, bool sniff) {
  // The pointers lead into this coroutine's own frame, which stays alive while it awaits. The
  // parameters are taken by value because the task outlives the call to Dispatch.
  if (sniff) co_await sniffLink(ctx, &link, &dest);
  std::shared_ptr<outbound::Handler> handler = co_await route(ctx, &link, dest);
  if (handler) co_await handler->Dispatch(ctx, link);
}

boost::asio::awaitable<base::Result<void>> DefaultDispatcher::DispatchLink(const base::Context& in,
                                                                           net::Destination dest,
                                                                           transport::Link link) {
  // This returns before Prepare, so the session records are left unchanged.
  if (dest.Network == net::Network::Unknown) co_return base::Fail(errors::New("Dispatcher: Invalid destination."));
  Prepared p = Prepare(in, dest);
  link = WrapLink(p.ctx, policy_.get(), stats_.get(), std::move(link));
  // Sniffing and routing run to their end before the handler takes the link: for the
  // request's life only this frame waits on the handler.
  if (p.sniffing.Enabled) co_await sniffLink(p.ctx, &link, &dest);
  std::shared_ptr<outbound::Handler> handler = co_await route(p.ctx, &link, dest);
  if (handler) co_await handler->Dispatch(p.ctx, link);
  // The result is a success also when route refused the link; the refusal shows on the link
  // itself.
  co_return base::Ok();
}

boost::asio::awaitable<std::shared_ptr<outbound::Handler>> DefaultDispatcher::route(base::Context ctx,
                                                                                    const transport::Link* link,
                                                                                    net::Destination dest) {
  auto outbounds = session::OutboundsFromContext(ctx);
  auto current = outbounds.back();
  auto content = session::ContentFromContext(ctx);
  // Made after sniffing has ended, from the context whose records now hold the result. The dest
  // parameter serves the log messages alone.
  auto rctx = routing::session::AsRoutingContext(ctx);
  std::string inbound_tag = rctx->GetInboundTag();
  std::shared_ptr<outbound::Handler> handler;
  RouteKind kind = RouteKind::Default;

  std::string forced = content ? content->Attribute("forcedOutboundTag") : "";
  if (!forced.empty()) {
    // Cleared before the handler runs, because the content record is shared: a handler that
    // dispatches again with this context would otherwise be forced to the same tag.
    content->SetAttribute("forcedOutboundTag", "");
    handler = ohm_->GetHandler(forced);
    if (!handler) {
      errors::LogError(ctx, "non existing tag for platform initialized detour: ", forced);
      Refuse(*link);
      co_return nullptr;
    }
    errors::LogInfo(ctx, "taking platform initialized detour [", forced, "] for [", dest.String(), "]");
    kind = RouteKind::Forced;
  } else if (router_) {
    auto route = co_await router_->PickRoute(rctx);
    // Any failure to pick a route leads to the default handler. A route whose tag names no handler
    // is treated differently below: the request is refused, so that it does not leave by an
    // outbound the rule did not choose.
    if (!route) {
      errors::LogInfo(ctx, "default route for ", dest.String());
    } else {
      std::string tag = (*route)->GetOutboundTag();
      handler = ohm_->GetHandler(tag);
      if (!handler) {
        errors::LogWarning(ctx, "non existing outTag: ", tag);
        Refuse(*link);
        co_return nullptr;
      }
      std::string rule = (*route)->GetRuleTag();
      if (!rule.empty()) {
        errors::LogInfo(ctx, "Hit route rule: [", rule, "] so taking detour [", tag, "] for [", dest.String(), "]");
      } else {
        errors::LogInfo(ctx, "taking detour [", tag, "] for [", dest.String(), "]");
      }
      kind = RouteKind::Routed;
    }
  }
  if (!handler) {
    handler = ohm_->GetDefaultHandler();
    if (!handler) {
      errors::LogInfo(ctx, "default outbound handler not exist");
      Refuse(*link);
      co_return nullptr;
    }
    kind = handler && kind == RouteKind::Default ? RouteKind::Default : kind;
  }
  // Written to the shared outbound record before the handler is called, so the handler can read it
  // there.
  current->Tag = handler->Tag();

  if (auto access = log::AccessMessageFromContext(ctx)) {
    std::string tag = handler->Tag();
    if (!tag.empty()) {
      if (inbound_tag.empty()) {
        access->Detour = tag;
      } else {
        // From tun-in to a handler tagged routed, a rule gives "tun-in -> routed"; a forced tag
        // would give " ==> " and the default handler " >> ".
        const char* join = kind == RouteKind::Forced ? " ==> " : kind == RouteKind::Routed ? " -> " : " >> ";
        access->Detour = inbound_tag + join + tag;
      }
    }
    // Recorded also when the handler has no tag, with Detour left as it was. Refused requests have
    // returned before this point.
    log::Record(access);
  }
  co_return handler;
}

void RegisterAll() {
  static std::once_flag once;
  // The flag makes repeated calls harmless: the creator is registered once per process.
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<app::dispatcher::Config>(
        [](const base::Context& ctx,
           const app::dispatcher::Config& config) -> base::Result<std::shared_ptr<DefaultDispatcher>> {
          // Created empty and filled by Init in the callback. The callback holds d by shared
          // pointer, so the object lives at least as long as the callback does.
          auto d = std::make_shared<DefaultDispatcher>();
          auto r =
              core::RequireFeatures<outbound::Manager, routing::Router, policy::Manager, stats::Manager, dns::Client>(
                  ctx,
                  [d, config](std::shared_ptr<outbound::Manager> ohm, std::shared_ptr<routing::Router> router,
                              std::shared_ptr<policy::Manager> policy, std::shared_ptr<stats::Manager> stats,
                              std::shared_ptr<dns::Client>) -> base::Result<void> {
                    return d->Init(config, std::move(ohm), std::move(router), std::move(policy), std::move(stats));
                  });
          // A failure to obtain the features, such as an error passed on from the callback,
          // becomes the creator's own error.
          if (!r) return base::Fail(r.error());
          return d;
        }));
  });
}

}  // namespace vorn::dispatcher
