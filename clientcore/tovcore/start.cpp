#include "clientcore/tovcore/start.h"

#include <mutex>

#include "base/task.h"
#include "clientcore/tovcore/rules.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/proxy/tun/handler.h"
#include "vorn-core/proxy/tun/stack.h"

namespace tov::tovcore {

namespace {

struct StartState {
  std::mutex attempt;  // one start attempt at a time, hook and instance together
  std::mutex mu;       // the start mutex
  std::shared_ptr<vorn::core::Instance> running;
  dnsHook::Options hookOptions;
};

StartState& State() {
  static StartState* s = new StartState();
  return *s;
}

void closeAllDevices() {
  auto r = base::RunSync(vorn::proxy::tun::TovCloseAll(), std::chrono::seconds(30));
  (void)r;
}

}  // namespace

void setHookOptions(dnsHook::Options options) {
  std::lock_guard lk(State().mu);
  State().hookOptions = std::move(options);
}

std::shared_ptr<vorn::core::Instance> runningInstance() {
  std::lock_guard lk(State().mu);
  return State().running;
}

boost::asio::awaitable<base::Result<vorn::transport::Link>> dialRunning(base::Context ctx,
                                                                        vorn::net::Destination dest) {
  auto instance = runningInstance();
  if (!instance) co_return base::Fail("tovcore: 核心没在跑");
  auto dispatcher =
      std::dynamic_pointer_cast<vorn::routing::Dispatcher>(instance->GetFeature(vorn::routing::DispatcherType()));
  if (!dispatcher) co_return base::Fail("tovcore: 核心没在跑");
  base::Context c = vorn::core::toContext(ctx, instance);
  auto link = co_await dispatcher->Dispatch(c, dest);
  co_return link;
}

base::Result<void> installDNSHook(const std::optional<ProtectConfig>& protect) {
  if (!protect) {
    vorn::proxy::tun::TovSetDNSHook(nullptr);
    return base::Ok();
  }
  dnsHook::Options options;
  {
    std::lock_guard lk(State().mu);
    options = State().hookOptions;
  }
  auto hook = newDNSHook(*protect, options);
  if (!hook) return base::Fail(hook.error());
  std::shared_ptr<dnsHook> h = *hook;
  if (!protect->cn_domains.empty()) {
    h->setCNPath(protect->cn_domains);
    h->cnTry().store(std::chrono::duration_cast<std::chrono::seconds>(h->clock().WallNow().time_since_epoch()).count());
    (void)SetCNDomainList(protect->cn_domains);  // a failure is retried by the hook
  }
  vorn::proxy::tun::TovSetDNSHook([h](std::span<const uint8_t> query, const vorn::net::Destination& dst,
                                      DNSReply reply) { return h->handle(query, dst, std::move(reply)); });
  return base::Ok();
}

base::Result<void> startLocked(const vorn::core::Config& config) {
  auto instance = vorn::core::New(config);
  if (!instance) {
    closeAllDevices();
    return base::Fail(instance.error());
  }
  if (auto r = (*instance)->Start(); !r) {
    // Start runs on the process's main thread (the tunnel child's entry), outside the loops.
    (void)base::RunSync((*instance)->Close());
    closeAllDevices();
    return base::Fail(r.error());
  }
  State().running = *instance;
  return base::Ok();
}

base::Result<void> startInstance(const vorn::core::Config& config) {
  std::lock_guard lk(State().mu);
  if (State().running) return base::Fail("tovcore: 核心已在运行");
  return startLocked(config);
}

base::Result<void> startWithHook(const vorn::core::Config& config, const NodeConfig& nc) {
  // A refused second start must leave the running instance's hook alone, so the running
  // check comes before anything is installed; attempts do not overlap, so a failing one
  // cannot empty the slot of one that succeeds.
  std::lock_guard attempt(State().attempt);
  if (runningInstance()) return base::Fail("tovcore: 核心已在运行");
  if (auto r = installDNSHook(nc.protect); !r) return r;
  auto r = startInstance(config);
  if (!r) {
    (void)installDNSHook(std::nullopt);
    return r;
  }
  return base::Ok();
}

base::Result<void> StartTunNamed(std::string_view config) {
  auto nc = parseNodeConfig(config);
  if (!nc) return base::Fail(nc.error());
  auto built = buildConfig(*nc);
  if (!built) return base::Fail(built.error());
  return startWithHook(*built, *nc);
}

}  // namespace tov::tovcore
