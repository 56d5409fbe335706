#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/heap_trim.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/text.h"
#include "clientcore/shared/coord/store.h"
#include "clientcore/shared/gw/api.h"
#include "clientcore/shared/gw/client.h"
#include "clientcore/tovcore/register.h"
#include "clientcore/win/cmd/tov-service/child.h"
#include "clientcore/win/cmd/tov-service/console.h"
#include "clientcore/win/cmd/tov-service/crash.h"
#include "clientcore/win/cmd/tov-service/identity.h"
#include "clientcore/win/cmd/tov-service/selftest.h"
#include "clientcore/win/cmd/tov-service/service.h"
#include "clientcore/win/cmd/tov-service/version.h"
#include "platform/win/scm/service.h"
#include "vorn-core/common/bytespool/bytespool.h"

namespace tov::service {

namespace {

// The tunnel child gives the buffer pool's idle arrays back this often, then trims its heap
// once it keeps this much more than it uses (beyond what it kept at start, or after the last
// trim).
constexpr base::Duration kTunnelTrimPeriod = std::chrono::seconds(5);
constexpr uint64_t kTunnelTrimSlack = 2 << 20;

// The pool's arrays go back to the heap: each loop empties its own cache, then the shared
// lists go. The trim that follows waits for the loops a little (a busy loop's cache is
// trimmed by a later period instead).
void releasePools() {
  struct pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto& rt = base::Runtime::Get();
  auto p = std::make_shared<pending>();
  p->left = rt.threads();
  for (size_t i = 0; i < rt.threads(); ++i) {
    boost::asio::post(rt.loop(i), [p] {
      (void)vorn::bytespool::ReleaseThreadCache();
      std::lock_guard lk(p->mu);
      if (--p->left == 0) p->cv.notify_all();
    });
  }
  {
    std::unique_lock lk(p->mu);
    (void)p->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return p->left == 0; });
  }
  (void)vorn::bytespool::ReleaseShared();
}

boost::asio::awaitable<base::Result<void>> pingUninstall(std::string device_id) {
  auto c = gw::Client::New(gw::SplitDomains(gw::kBuiltinDomains), kVersion);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  const std::string event = "uninstall";
  auto r = co_await gw::PingInstall(c, ctx, device_id, event);
  cancel();
  co_return r;
}

// The process's own tasks end with it: they get `bound` to see their cancellation. A tunnel
// child's parent gives it 2 s to exit after its input ends.
int closeProcessTasks(int code, base::Duration bound) {
  if (auto tasks = base::TakeProcessTasks()) (void)tasks->CloseBlocking(bound);
  return code;
}

}  // namespace

Host SystemHost() {
  Host h;
  h.connectSCM = [](bool full) {
    scm::ConnectOptions o;
    o.full_access = full;
    return scm::Connect(o);
  };
  h.eventLog = platform::win::SystemEventLog();
  h.registry = platform::win::SystemRegistry();
  h.dns = &wintun::SystemDnsPolicy();
  h.routes = &platform::win::SystemRouteTable();
  h.adapters = wintun::SystemAdapterOps();
  h.dataDir = coord::DefaultStoreDir();
  h.exePath = executablePath;
  h.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  h.now = [] { return base::SystemClock().Now(); };
  h.pingUninstall = [](const std::string& id) -> base::Result<void> {
    auto r = base::RunSync(pingUninstall(id), std::chrono::seconds(6));
    if (!r) return base::Fail(r.error());
    return *r;
  };
  h.runConsole = runConsole;
  h.ping = [] { return ping(); };
  h.selfTest = [] { return selfTest(); };
  h.out = &std::cout;
  h.err = &std::cerr;
  return h;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "tunnel") {
    captureCrash(coord::DefaultStoreDir());
    tovcore::RegisterCore();
    // What a burst of connections freed goes back to the system once it has passed.
    int code;
    {
      base::HeapTrimmer trimmer(kTunnelTrimPeriod, kTunnelTrimSlack, releasePools);
      code = runTunnelChild();
    }
    return closeProcessTasks(code, std::chrono::milliseconds(500));
  }
  auto as_service = scm::StartedByServiceManager();
  if (!as_service) {
    std::cerr << base::Sprintf("判断运行方式失败：%v\n", as_service.error());
    return 1;
  }
  if (*as_service) {
    captureCrash(coord::DefaultStoreDir());
    auto r = runService(kServiceName);
    return closeProcessTasks(r ? 0 : 1, std::chrono::seconds(1));
  }
  // The console prints UTF-8 already here.
  Host h = SystemHost();
  return closeProcessTasks(dispatch(args, h), std::chrono::seconds(1));
}

}  // namespace tov::service
