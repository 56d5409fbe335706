/*
 * Builds, starts and closes the core instance, a container of features that find each other by
 * kind. New creates the configured features, fills gaps with defaults, sets up the system dialer
 * and adds the inbound and outbound handlers last. Code that needs other features registers a
 * callback, which runs once the kinds it names are present. resolveLock guards the feature list
 * and the waiting callbacks, while statusLock keeps Start and Close apart. Contexts carry the
 * instance by weak pointer, which is how objects and dialing code get back to it.
 */
#include "vorn-core/core/instance.h"

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/common/platform/platform.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/features/dns/localdns/localdns.h"
#include "vorn-core/features/inbound/inbound.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/features/stats/stats.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/tagged/tagged.h"

namespace vorn::core {
namespace {

// The key under which a context holds its instance.
const base::ContextKey<std::weak_ptr<Instance>> kVornKey{"vorn instance"};

// Cone is on unless the setting is exactly "true"; "TRUE" leaves it on.
bool ConeEnabled() {
  return platform::NewEnvFlag("vorn.cone.disabled").GetValue([] { return std::string(); }) != "true";
}

// The outbound handlers as the transport layer's dial path sees them (dialer proxies reach
// another outbound over pipes), held weakly: they live as long as their instance.
class DialPathHandler final : public internet::OutboundHandler {
 public:
  explicit DialPathHandler(std::shared_ptr<outbound::Handler> h) : h_(std::move(h)) {}
  boost::asio::awaitable<void> Dispatch(base::Context ctx, transport::Link link) override {
    co_await h_->Dispatch(std::move(ctx), std::move(link));
  }

 private:
  // Once looked up, a handler is owned here, so it outlives its manager for as long as the dial
  // path uses it.
  std::shared_ptr<outbound::Handler> h_;
};
class DialPathOutbounds final : public internet::OutboundManager {
 public:
  explicit DialPathOutbounds(std::weak_ptr<outbound::Manager> m) : m_(std::move(m)) {}
  std::shared_ptr<internet::OutboundHandler> GetHandler(const std::string& tag) override {
    auto m = m_.lock();
    // A manager that is gone looks the same to the caller as an unknown tag.
    if (!m) return nullptr;
    auto h = m->GetHandler(tag);
    if (!h) return nullptr;
    return std::make_shared<DialPathHandler>(std::move(h));
  }

 private:
  std::weak_ptr<outbound::Manager> m_;
};
}  // namespace

std::shared_ptr<internet::OutboundManager> OutboundsForDialPath(const std::shared_ptr<outbound::Manager>& m) {
  static std::once_flag once;
  // Installed once per process and before the null test, so the check is in place even when there
  // is no outbound manager. It reports whether a context leads to a live instance.
  std::call_once(once,
                 [] { tagged::SetInstanceCheck([](const base::Context& c) { return FromContext(c) != nullptr; }); });
  if (!m) return nullptr;
  return std::make_shared<DialPathOutbounds>(m);
}

std::string Version() { return "26.3.27"; }

bool ConeFromContext(const base::Context& ctx) {
  const bool* v = ctx.Value(kConeKey);
  // A context without the value counts as cone enabled.
  return v ? *v : true;
}

// The setting is read once here, so a later change does not reach an existing instance.
Instance::Instance() : ctx_(base::Context::Background().WithValue(kConeKey, ConeEnabled())) {}

bool Instance::IsRunning() const { return running.load(); }

// The caller must hold resolveLock. An empty list counts as present, so a callback without
// dependencies runs at once.
bool Instance::allPresentLocked(const std::vector<features::Kind>& kinds) const {
  for (const auto& k : kinds) {
    bool found = false;
    for (const auto& f : features_) {
      if (f->Type() == k) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The caller must hold resolveLock. Optional callbacks do not count, so they may wait forever
// without failing New.
bool Instance::hasPendingLocked() const { return !pendingResolutions.empty(); }

// Called with resolveLock released, because GetFeature takes that lock for each dependency and a
// callback may itself look up features. The callback receives the features in the order in which
// it listed their kinds.
base::Result<void> Instance::run(const resolution& r) const {
  std::vector<std::shared_ptr<features::Feature>> deps;
  deps.reserve(r.deps.size());
  for (const auto& k : r.deps) deps.push_back(GetFeature(k));
  return r.callback(deps);
}

// With two features of one kind the one added first is returned; an unknown kind gives null.
std::shared_ptr<features::Feature> Instance::GetFeature(features::Kind kind) const {
  std::lock_guard lk(resolveLock);
  for (const auto& f : features_) {
    if (f->Type() == kind) return f;
  }
  return nullptr;
}

// Runs the callback at once when its kinds are present and returns its result. Otherwise it is
// stored and Ok is returned, so a later failure comes out of the AddFeature call that completes
// the set. The optional flag selects the waiting list and nothing else.
base::Result<void> Instance::RequireFeatures(std::vector<features::Kind> kinds, Callback callback, bool optional) {
  resolution r{std::move(kinds), std::move(callback)};
  {
    std::lock_guard lk(resolveLock);
    if (!allPresentLocked(r.deps)) {
      (optional ? pendingOptionalResolutions : pendingResolutions).push_back(std::move(r));
      return base::Ok();
    }
  }
  return run(r);
}

base::Result<void> Instance::AddFeature(std::shared_ptr<features::Feature> feature) {
  if (running.load()) {
    if (auto r = feature->Start(); !r) errors::LogInfoInner(ctx_, r.error(), "failed to start feature");
    return base::Ok();
  }
  // Callbacks that have become ready are moved out under the lock and run after it is released.
  std::vector<resolution> ready;
  {
    std::lock_guard lk(resolveLock);
    features_.push_back(std::move(feature));
    // A callback waiting for two kinds stays in keep when the first arrives and moves to ready
    // with the second. Moving it out of its list ensures that it runs once.
    for (auto* list : {&pendingResolutions, &pendingOptionalResolutions}) {
      std::vector<resolution> keep;
      for (auto& r : *list) {
        if (allPresentLocked(r.deps)) {
          ready.push_back(std::move(r));
        } else {
          keep.push_back(std::move(r));
        }
      }
      *list = std::move(keep);
    }
  }
  std::optional<base::Error> first;
  for (const auto& r : ready) {
    // A failure does not stop the remaining callbacks. The first error is returned and later ones
    // are dropped.
    if (auto res = run(r); !res && !first) first = res.error();
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

base::Result<void> Instance::Start() {
  // Start never waits on a loop: it refuses to overlap a Close instead.
  if (!statusLock.TryLock()) return base::Fail(errors::New("core: Start while a Start or Close runs"));
  base::AsyncMutex::Guard lk(&statusLock);
  // Set before the features start, so a feature added from within another's Start is started
  // directly instead of being queued.
  running.store(true);
  std::vector<std::shared_ptr<features::Feature>> all;
  {
    // Works on a copy so that Start is called without resolveLock, leaving features free to look
    // each other up.
    std::lock_guard rl(resolveLock);
    all = features_;
  }
  for (const auto& f : all) {
    // Features start in the order they were added, and the first failure ends the loop.
    if (auto r = f->Start(); !r) return r;
  }
  errors::LogWarning(ctx_, "Vorn ", Version(), " started");
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Instance::Close(base::Duration bound, base::Clock& clock) {
  // Created before the wait for statusLock. Left() is asked again for each feature, so they share
  // one bound instead of getting the full time each.
  common::CloseBudget budget(bound, clock);
  const base::Context never;
  auto lk = co_await statusLock.Lock(never);
  if (!lk) co_return base::Fail(lk.error());
  // Cleared before the features close, so IsRunning is already false while they shut down.
  running.store(false);
  std::vector<std::shared_ptr<features::Feature>> all;
  {
    std::lock_guard rl(resolveLock);
    all = features_;
  }
  std::string texts;
  bool failed = false;
  for (const auto& f : all) {
    // A feature that fails to close does not keep the others from closing. The error texts are
    // joined and returned as the cause of one error.
    auto r = co_await f->Close(budget.Left());
    if (!r) {
      failed = true;
      texts += r.error().Text();
    }
  }
  if (failed) co_return base::Fail(errors::New("failed to close all features").Base(errors::New(texts)));
  co_return base::Ok();
}

// The order matters. Configured features come before defaults so that they take precedence, and
// handlers come last because adding one needs its manager to be registered. The first error
// abandons the build.
base::Result<std::shared_ptr<Instance>> New(const Config& config) {
  auto v = std::make_shared<Instance>();
  for (const auto& app : config.app()) {
    auto msg = serial::GetInstance(app);
    if (!msg) return base::Fail(msg.error());
    auto obj = CreateObject(v, **msg);
    if (!obj) return base::Fail(obj.error());
    // Objects that are not features are created but not added to the instance.
    if (auto f = std::dynamic_pointer_cast<features::Feature>(*obj)) {
      if (auto r = v->AddFeature(std::move(f)); !r) return base::Fail(r.error());
    }
  }
  // Inbound and outbound managers and the dispatcher have no default. They must come from the
  // configuration, or the handler and Dial calls that need them fail.
  const std::pair<features::Kind, std::function<std::shared_ptr<features::Feature>()>> defaults[] = {
      {dns::ClientType(), [] { return localdns::New(); }},
      {policy::ManagerType(), [] { return std::make_shared<policy::DefaultManager>(); }},
      {routing::RouterType(), [] { return std::make_shared<routing::DefaultRouter>(); }},
      {stats::ManagerType(), [] { return std::make_shared<stats::NoopManager>(); }},
  };
  for (const auto& [kind, make] : defaults) {
    if (v->GetFeature(kind)) continue;
    // Adding a default may also complete callbacks that configured features left waiting.
    if (auto r = v->AddFeature(make()); !r) return base::Fail(r.error());
  }
  // Both arguments may be null: the casts give null for a missing feature, and
  // OutboundsForDialPath passes a null manager on as null.
  internet::InitSystemDialer(
      std::dynamic_pointer_cast<dns::Client>(v->GetFeature(dns::ClientType())),
      OutboundsForDialPath(std::dynamic_pointer_cast<outbound::Manager>(v->GetFeature(outbound::ManagerType()))));
  {
    std::lock_guard lk(v->resolveLock);
    if (v->hasPendingLocked()) return base::Fail(errors::New("not all dependencies are resolved."));
  }
  for (const auto& in : config.inbound()) {
    if (auto r = AddInboundHandler(v, in); !r) return base::Fail(r.error());
  }
  for (const auto& out : config.outbound()) {
    if (auto r = AddOutboundHandler(v, out); !r) return base::Fail(r.error());
  }
  return v;
}

base::Context toContext(const base::Context& ctx, const std::shared_ptr<Instance>& instance) {
  // Avoids stacking a second value for the same instance.
  if (FromContext(ctx) == instance) return ctx;
  // Held weakly, so a context stored by one of the instance's own features does not keep the
  // instance alive.
  return ctx.WithValue(kVornKey, std::weak_ptr<Instance>(instance));
}

// Null means either that no instance was attached or that the attached one has been destroyed.
std::shared_ptr<Instance> FromContext(const base::Context& ctx) {
  const auto* w = ctx.Value(kVornKey);
  return w ? w->lock() : nullptr;
}

// For callers that cannot go on without an instance: both a missing and a destroyed one stop the
// program.
std::shared_ptr<Instance> MustFromContext(const base::Context& ctx) {
  auto v = FromContext(ctx);
  if (!v) common::Panic(base::Error::New("Vorn is not in context."));
  return v;
}

// The instance alone is carried over. Cancellation and the other values of ctx, the cone switch
// among them, stay behind.
base::Context ToBackgroundDetachedContext(const base::Context& ctx) {
  return toContext(base::Context::Background(), MustFromContext(ctx));
}

base::Result<std::shared_ptr<common::Object>> CreateObject(const std::shared_ptr<Instance>& instance,
                                                           const google::protobuf::Message& config) {
  // The instance is put into the context so that the object being built can reach it through
  // FromContext.
  const base::Context ctx = toContext(instance->BaseContext(), instance);
  return common::CreateObject(ctx, config);
}

base::Result<void> AddInboundHandler(const std::shared_ptr<Instance>& instance, const InboundHandlerConfig& config) {
  // Looked up before the handler is created, so a missing manager is reported without building
  // anything.
  auto manager = std::dynamic_pointer_cast<inbound::Manager>(instance->GetFeature(inbound::ManagerType()));
  if (!manager) return base::Fail(errors::New("inbound handler manager is not configured"));
  auto obj = CreateObject(instance, config);
  if (!obj) return base::Fail(obj.error());
  // The registry builds whatever the configuration type maps to, so the result has to be checked
  // for being an inbound handler.
  auto handler = std::dynamic_pointer_cast<inbound::Handler>(*obj);
  if (!handler) return base::Fail(errors::New("not an InboundHandler"));
  return manager->AddHandler(instance->BaseContext(), std::move(handler));
}

// Follows the same steps as AddInboundHandler, with the outbound manager and handler types.
base::Result<void> AddOutboundHandler(const std::shared_ptr<Instance>& instance, const OutboundHandlerConfig& config) {
  auto manager = std::dynamic_pointer_cast<outbound::Manager>(instance->GetFeature(outbound::ManagerType()));
  if (!manager) return base::Fail(errors::New("outbound handler manager is not configured"));
  auto obj = CreateObject(instance, config);
  if (!obj) return base::Fail(obj.error());
  auto handler = std::dynamic_pointer_cast<outbound::Handler>(*obj);
  if (!handler) return base::Fail(errors::New("not an OutboundHandler"));
  return manager->AddHandler(instance->BaseContext(), std::move(handler));
}

// Routes a connection through the instance's dispatcher and wraps the resulting link as an
// ordinary connection. The parameters are taken by value, so the context and the instance stay
// alive while the coroutine is suspended.
boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, std::shared_ptr<Instance> instance,
                                                         net::Destination dest) {
  ctx = toContext(ctx, instance);
  auto dispatcher = std::dynamic_pointer_cast<routing::Dispatcher>(instance->GetFeature(routing::DispatcherType()));
  if (!dispatcher) co_return base::Fail(errors::New("routing.Dispatcher is not registered in Vorn core"));
  auto link = co_await dispatcher->Dispatch(ctx, dest);
  if (!link) co_return base::Fail(link.error());
  std::vector<cnc::ConnectionOption> options;
  // Directions are named from the link's side: what the caller writes goes into the link's Writer,
  // and what it reads comes from the Reader.
  options.push_back(cnc::ConnectionInputMulti(link->Writer));
  // Any network other than TCP takes the UDP form of the output.
  if (dest.Network == net::Network::TCP) {
    options.push_back(cnc::ConnectionOutputMulti(link->Reader));
  } else {
    options.push_back(cnc::ConnectionOutputMultiUDP(link->Reader));
  }
  base::ConnPtr conn = cnc::NewConnection(options);
  co_return conn;
}

}  // namespace vorn::core
