/*
 * Steers the machine's traffic into a tunnel adapter by adding routes, takes them out again, and
 * finds, awaits or removes adapters by name. Hijack and AddTunRoute note what they install in
 * routes_, and unhijack deletes just what is noted there. Restore does this once and then closes
 * the session and the adapter; the destructor only closes, so Restore has to come first for the
 * routes to go. Removal of a leftover adapter works through the functions in AdapterOps and asks
 * after each successful step whether the adapter has really gone.
 */
#include "clientcore/win/tun/handle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/text.h"

namespace tov::wintun {

using platform::win::RouteRow;

// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit. Hijack installs the prefixes in this order.
const std::vector<IpPrefix>& HalfSpaces() {
  static const auto* list = new std::vector<IpPrefix>{*IpPrefix::Parse("0.0.0.0/1"), *IpPrefix::Parse("128.0.0.0/1"),
                                                      *IpPrefix::Parse("::/1"), *IpPrefix::Parse("8000::/1")};
  return *list;
}

namespace {

// Adds the route. One that is there already as this very route (destination, interface and
// next hop: left by an earlier run that could not remove it) is taken over, not an error.
base::Result<void> addOrTakeOver(RouteTable& table, const RouteRow& row) {
  auto added = table.AddRoute(row);
  if (added || !added.error().Is(std::errc::file_exists)) return added;
  // "File exists" alone does not tell whose route it is, so the table is searched. Metric and
  // index are not compared: a leftover with another metric still counts as ours. With a different
  // interface or next hop, or when the listing fails, the caller gets the original error.
  if (auto rows = table.Routes(row.dest.addr.v6)) {
    for (const auto& r : *rows) {
      if (r.dest == row.dest && r.luid == row.luid && r.next_hop == row.next_hop) return base::Ok();
    }
  }
  return added;
}

}  // namespace

// The table is not owned and must outlive the handle; null selects the system's.
TunHandle::TunHandle(uint64_t luid, RouteTable* table)
    : LUID(luid), table_(table ? table : &platform::win::SystemRouteTable()) {}

TunHandle::~TunHandle() { (void)Close(); }

base::Result<void> TunHandle::AddTunRoute(const IpPrefix& prefix) {
  RouteRow row{LUID, platform::win::LuidIndex(LUID), prefix, IpAddr::Unspecified(prefix.addr.v6), 0};
  if (auto added = addOrTakeOver(*table_, row); !added) {
    return base::Fail(base::Errorf("加路由 %s 失败: %w", prefix.String(), added.error()));
  }
  // Noted only once the route is in place. A prefix added twice is noted twice; the second
  // deletion then finds nothing, and its result is ignored.
  routes_.push_back({prefix, false});
  return base::Ok();
}

base::Result<void> TunHandle::Hijack(const std::optional<IpAddr>& node, const PhysicalRoute& route) {
  // The node's route has to be there before the half-spaces catch all traffic, or the core's own
  // packets to the node would go into the tunnel. As a /32 it wins over any /1.
  if (node) {
    IpAddr n = node->Unmap();
    if (n.v6) {
      return base::Fail(base::Errorf(
          "节点地址 %s 是 IPv6，而我们只有 IPv4 的物理下一跳 —— 再把 ::/1 指进隧道会把核心自己的连接绕回来（路由环）",
          node->String()));
    }
    IpPrefix host{n, 32};
    RouteRow row{route.LUID, route.Index, host, route.NextHop, 1};
    if (auto added = addOrTakeOver(*table_, row); !added) {
      return base::Fail(base::Errorf("给节点 %s 加绕过路由失败: %w", n.String(), added.error()));
    }
    routes_.push_back({host, true});
  }
  for (const auto& p : HalfSpaces()) {
    RouteRow row{LUID, platform::win::LuidIndex(LUID), p, IpAddr::Unspecified(p.addr.v6), 0};
    if (auto added = addOrTakeOver(*table_, row); !added) {
      unhijack(route);
      return base::Fail(base::Errorf("加路由 %s 失败: %w", p.String(), added.error()));
    }
    routes_.push_back({p, false});
  }
  return base::Ok();
}

// Only the prefix and the side were noted, so the rows are rebuilt here, and `route` must be the
// one given to Hijack. Deletion errors are ignored so that one failure does not keep the remaining
// routes in place.
void TunHandle::unhijack(const PhysicalRoute& route) {
  for (const auto& h : routes_) {
    RouteRow row;
    row.dest = h.prefix;
    if (h.physical) {
      row.luid = route.LUID;
      row.next_hop = route.NextHop;
    } else {
      row.luid = LUID;
      row.next_hop = IpAddr::Unspecified(h.prefix.addr.v6);
    }
    row.index = platform::win::LuidIndex(row.luid);
    (void)table_->DeleteRoute(row);
  }
  routes_.clear();
}

void TunHandle::Restore(const PhysicalRoute& route) {
  // The exchange tests and sets in one step, so of two threads calling at once only one removes
  // the routes. The other may return before that work is done.
  if (restored_.exchange(true)) return;
  unhijack(route);
  (void)Close();
}

base::Result<void> TunHandle::Close() {
  // The session runs on the adapter, so it ends first. Both pointers are reset, which makes a
  // second call, such as the destructor's after Restore, do nothing.
  if (hasSession && Session) {
    Session->End();
    Session.reset();
    hasSession = false;
  }
  if (Adapter) {
    Adapter->Close();
    Adapter.reset();
  }
  return base::Ok();
}

// The context and the alias are taken by value because they must live across the suspensions; the
// table is only pointed to and must outlast the wait.
boost::asio::awaitable<base::Result<uint64_t>> LUIDByAlias(base::Context ctx, std::string alias, base::Duration limit,
                                                           RouteTable* table) {
  RouteTable& t = table ? *table : platform::win::SystemRouteTable();
  base::Clock& clock = ctx.GetClock();
  const base::MonoTime start = clock.Now();
  for (;;) {
    auto list = t.Interfaces();
    // A failed listing counts as "not there yet" and is tried again. The look comes before the
    // context and the limit are checked, so even a zero limit gets one look, and an adapter that
    // is there wins over a cancelled context.
    if (list) {
      for (const auto& i : *list) {
        if (i.alias == alias) co_return i.luid;
      }
    }
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    if (clock.Since(start) >= limit) {
      co_return base::Fail(
          base::Errorf("等了 %s 也没找到名叫 %q 的网卡 —— 核心没能把它建出来？看核心日志", limit, alias));
    }
    const base::Duration pause = std::chrono::milliseconds(200);
    auto slept = co_await base::Sleep(ctx, pause, clock);
    if (!slept) co_return base::Fail(slept.error());
  }
}

base::Result<bool> RemoveOrphanAdapter(const std::string& name, const AdapterOps& ops) {
  if (ops.gone(name)) {
    // Removed by a process that ended before it dropped the adapter's settings: they go now,
    // or the next adapter of that name would start with them.
    if (ops.forget) ops.forget(name);
    return false;
  }
  // The GUID is derived from the name, so the device instance of a leftover can be worked out
  // without opening it.
  platform::win::Guid guid = platform::win::GuidFromName(name);
  auto took = ops.takeOverAndClose(name, guid);
  // A successful takeover is no proof of removal. If the adapter is still there, the device itself
  // is removed next, just as when the takeover failed.
  if (took && ops.gone(name)) return true;
  std::string instance = "SWD\\Wintun\\" + guid.String();
  std::string output;
  auto removed = ops.removeDevice(instance, name, output);
  if (removed) {
    if (ops.gone(name)) return true;
    return base::Fail(base::Errorf("摘完 %s 之后它还在 —— 这次没删掉", name));
  }
  auto cmd = base::Errorf("pnputil /remove-device %s：%w（%s）", instance, removed.error(), base::TrimSpace(output));
  if (!took) return base::Fail(base::Errorf("接管残留适配器 %s 失败（%v），摘设备也失败：%w", name, took.error(), cmd));
  return base::Fail(base::Errorf("摘残留设备 %s 失败：%w", name, cmd));
}

namespace {

// Runs a program (no shell) with its output and errors collected, killed after `limit`.
base::Result<void> RunCommand(const std::vector<std::string>& argv, base::Duration limit, std::string& output) {
  // Made before the fork: the child of a threaded process must not allocate (another
  // thread may have held the allocator's lock at the fork, and the child would wait on it
  // for ever).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start. A stray copy of the
  // write end would hold back the end of file that the loop below waits for. The child's copies
  // made by dup2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::Error::FromErrno(e, "fork"));
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so signals and small outputs do not stretch the
    // limit. It is cut to whole milliseconds: 0.9 ms counts as 0 and ends the wait.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    // Zero means that every write end is closed, normally because the program has ended. Reading
    // while it runs also keeps it from blocking on a full pipe.
    if (got <= 0) break;
    output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  // Needed after a kill too, or the child would remain as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return base::Fail(base::Errorf("%s 超时", argv[0]));
  // A program that could not be started shows up as status 127, from the child's _exit; one ended
  // by a signal is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return base::Ok();
}

}  // namespace

// The functions capture nothing, so the result can be copied and kept. The sleep blocks the
// calling thread.
AdapterOps SystemAdapterOps() {
  AdapterOps ops;
  ops.gone = [](const std::string& name) { return !platform::win::Adapter::Exists(name); };
  ops.inUse = [](const std::string& name) { return platform::win::Adapter::InUse(name); };
  ops.forget = [](const std::string& name) { (void)platform::win::ForgetInterfaceSettings(name); };
  ops.takeOverAndClose = [](const std::string& name, const platform::win::Guid& guid) -> base::Result<void> {
    auto a = platform::win::Adapter::TakeOver(name, "Vorn", guid);
    if (!a) return base::Fail(a.error());
    (*a)->Close();
    return base::Ok();
  };
  // The device instance is the link itself here.
  ops.removeDevice = [](const std::string&, const std::string& name, std::string& output) -> base::Result<void> {
    // The settings go first, so that nobody sees them on an adapter that is gone (also when
    // this process ends before the command does).
    (void)platform::win::ForgetInterfaceSettings(name);
    return RunCommand({"ip", "link", "delete", "dev", name}, std::chrono::seconds(20), output);
  };
  ops.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  return ops;
}

bool WaitAdapterGone(const std::string& name, base::Duration limit, const AdapterOps& ops) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Looked at before the holder and the time, so an adapter that has gone gives true even with a
    // zero limit. Without inUse the full limit is waited: 200 ms allows looks at about 0, 100 and
    // 200 ms.
    if (ops.gone(name)) return true;
    if (ops.inUse && !ops.inUse(name)) return false;  // it stays until it is removed
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    ops.sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace tov::wintun
