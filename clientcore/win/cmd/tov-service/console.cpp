/*
 * Turns one console word into work on the Windows service and on the network state it can leave
 * behind, reaching the machine through the functions and objects in Host. dispatch picks the
 * function for the word and maps its Result to an exit code: 0 for success, 1 for an error printed
 * to h.err, 2 for the usage text. install, uninstall and control connect with full access and then
 * open the service by name, while status connects for queries. uninstall ends with the same sweep
 * that the cleanup word runs. Trouble in secondary steps, such as crash recovery or the event log
 * source, is printed as a warning and leaves the result a success.
 */
#include "clientcore/win/cmd/tov-service/console.h"

#include <iostream>
#include <thread>

#include "base/text.h"
#include "clientcore/shared/coord/store.h"
#include "clientcore/shared/corecfg/node.h"
#include "clientcore/win/cmd/tov-service/identity.h"
#include "clientcore/win/cmd/tov-service/version.h"
#include "clientcore/win/tun/leftovers.h"

namespace tov::service {

const char kUsage[] =
    "tov-service —— TovNet 的 Windows 服务\n"
    "\n"
    "  install     装成服务（自动启动 + 崩溃自动重启）· 要管理员\n"
    "  uninstall   卸掉（顺带清残留路由）· 要管理员\n"
    "  cleanup     只清残留路由，不动服务 · 要管理员\n"
    "  start       起 · 要管理员\n"
    "  stop        停 · 要管理员\n"
    "  status      问 SCM 它现在什么状态\n"
    "  run         在控制台里跑，Ctrl+C 停（和服务走同一套逻辑）\n"
    "  selftest    只读自检：真建一条管道、真连一次、真发一个请求\n"
    "  ping        连**正在跑的那个服务**，发一个 status —— 装完必跑这一条\n"
    "  report-uninstall  告诉网关「这台卸载了」（卸载程序调；最多等 5 秒，失败也退出 0）\n"
    "  version     打印这个 exe 自报的版本号（只读，不用管理员）\n"
    "              🔴 它是**发版时那条断言的判据**：版本号是构建时注入的，\n"
    "                 漏注入时三条下游一起静默出错（按版本灰度 / 检查更新 /\n"
    "                 min_version_code），而产物看起来完全正常。\n"
    "\n"
    "🔴 install / uninstall / start / stop 都要管理员。\n"
    "   在**管理员** PowerShell 里跑，或者：\n"
    "   Start-Process cmd.exe -ArgumentList \"/c <exe> install > out.txt 2>&1\" -Verb RunAs -Wait\n";

// The numbers are the service manager's own state codes. An unlisted value keeps its number in the
// text, so 9 gives 未知(9) and a timeout message from waitState can still name it.
std::string stateName(uint32_t state) {
  switch (state) {
    case 1:
      return "已停止";
    case 2:
      return "正在启动";
    case 3:
      return "正在停止";
    case 4:
      return "运行中";
    case 5:
      return "正在继续";
    case 6:
      return "正在暂停";
    case 7:
      return "已暂停";
  }
  return base::Sprintf("未知(%d)", state);
}

// status passes 0 when the configuration could not be read, and that lands in the fallback as
// 未知(0).
std::string startTypeName(uint32_t t) {
  switch (t) {
    case 2:
      return "自动";
    case 3:
      return "手动";
    case 4:
      return "已禁用";
  }
  return base::Sprintf("未知(%d)", t);
}

// Without the quotes Windows could cut the path at the blank and take the first part as the
// program, so C:\Tov Net\x.exe is stored with quotes around it.
std::string serviceCommandLine(const std::string& exe) {
  if (exe.find_first_of(" \t") != std::string::npos) return "\"" + exe + "\"";
  return exe;
}

namespace {

base::Result<std::unique_ptr<scm::Manager>> connectFull(Host& h) {
  auto m = h.connectSCM(true);
  if (!m) return base::Fail(base::Errorf("连不上服务管理器（要管理员）：%w", m.error()));
  return m;
}

}  // namespace

base::Result<void> install(Host& h) {
  auto exe = h.exePath();
  if (!exe) return base::Fail(exe.error());
  BASE_ASSIGN_OR_RETURN(auto m, connectFull(h));
  // A successful open means the name is taken. Any failure counts as absent here, and Create below
  // then reports a real problem.
  if (m->Open(kServiceName)) return base::Fail(base::Errorf("%s 已经装过了 —— 先 uninstall", kServiceName));
  scm::ServiceConfig cfg;
  cfg.name = kServiceName;
  cfg.display_name = kDisplayName;
  cfg.description = kDescription;
  cfg.start_type = scm::kAutoStart;
  cfg.error_control = 0;
  cfg.binary_path = serviceCommandLine(*exe);
  if (auto made = m->Create(cfg); !made) return base::Fail(base::Errorf("建服务失败：%w", made.error()));
  scm::Recovery rec;
  rec.reset_seconds = 86400;
  // Delays are in milliseconds: restart after 5, 10 and then 30 seconds. The failure count goes
  // back to zero after 86400 seconds, one day, without a failure.
  rec.actions = {{scm::kActionRestart, 5000}, {scm::kActionRestart, 10000}, {scm::kActionRestart, 30000}};
  // The service already exists at this point, so a failure only warns and does not turn a usable
  // installation into an error.
  if (auto set = m->SetRecovery(kServiceName, rec); !set) {
    *h.out << base::Sprintf(
        "⚠️ 自动重启没配上（%v）—— 服务装好了，但崩了不会自己起来\n", set.error());
  }
  if (auto src = h.eventLog->InstallSource(kServiceName, kEventMessageFile, 7); !src) {
    const std::string& t = src.error().Text();
    // A source kept from an earlier installation is fine. The error is recognised by its text, in
    // English and Chinese, because Windows words its messages in the system language.
    if (t.find("already exists") == std::string::npos && t.find("已经存在") == std::string::npos) {
      *h.out << base::Sprintf("⚠️ 事件日志没注册上（%v）—— 服务能跑，但它的日志不好查\n",
                              src.error());
    }
  }
  *h.out << base::Sprintf("✅ 已装上 %s\n   exe: %s\n   下一步：tov-service start\n", kServiceName, *exe);
  return base::Ok();
}

// Polls every 200 ms until the service reports the wanted state. The first query comes before any
// pause, so a state already reached returns at once; a failed query ends the wait with that error.
base::Result<void> waitState(Host& h, scm::Manager& m, uint32_t want, base::Duration limit) {
  const base::MonoTime start = h.now();
  for (;;) {
    auto st = m.Query(kServiceName);
    if (!st) return base::Fail(st.error());
    if (st->state == want) return base::Ok();
    // Checked after the state, so a service that arrives exactly at the limit still counts as
    // success. With a limit of 30 s the last query comes after 150 pauses, if the queries
    // themselves take no time.
    if (h.now() - start >= limit) {
      return base::Fail(base::Errorf("等了 %v 还停在 %s（想要 %s）", limit, stateName(st->state), stateName(want)));
    }
    h.sleep(std::chrono::milliseconds(200));
  }
}

base::Result<void> uninstall(Host& h) {
  BASE_ASSIGN_OR_RETURN(auto m, connectFull(h));
  if (auto open = m->Open(kServiceName); !open) {
    return base::Fail(base::Errorf("%s 没装：%w", kServiceName, open.error()));
  }
  auto st = m->Query(kServiceName);
  // If the query fails, the stop is skipped and the deletion is tried anyway.
  if (st && st->state != scm::kStopped) {
    // Neither a refused stop nor a wait that runs out of its 15 seconds blocks the deletion.
    // Windows marks a service that is still running for deletion and removes it once it has
    // stopped and its handles are closed.
    auto stopped = m->Control(kServiceName, scm::kControlStop);
    if (!stopped) {
      *h.out << base::Sprintf("⚠️ 停不下来（%v），继续删\n", stopped.error());
    } else {
      (void)waitState(h, *m, scm::kStopped, std::chrono::seconds(15));
    }
  }
  // A failure here returns before the event source is removed and before cleanup runs.
  if (auto del = m->Delete(kServiceName); !del) return base::Fail(base::Errorf("删服务失败：%w", del.error()));
  if (auto src = h.eventLog->RemoveSource(kServiceName); !src) {
    const std::string& t = src.error().Text();
    // A source that is already missing is the wanted end state, so these texts suppress the
    // warning.
    if (t.find("cannot find") == std::string::npos && t.find("not exist") == std::string::npos &&
        t.find("找不到") == std::string::npos) {
      *h.out << base::Sprintf("⚠️ 事件日志源没删掉：%v\n", src.error());
    }
  }
  *h.out << base::Sprintf("✅ 已卸掉 %s\n", kServiceName);
  // The service entry is gone by now, so an error here is printed and the word still succeeds.
  if (auto c = cleanup(h); !c) *h.out << base::Sprintf("⚠️ 清残留时出了点问题：%v\n", c.error());
  return base::Ok();
}

// Any word other than "stop" starts the service; dispatch passes nothing but "start" and "stop".
base::Result<void> control(Host& h, const std::string& word) {
  BASE_ASSIGN_OR_RETURN(auto m, connectFull(h));
  if (auto open = m->Open(kServiceName); !open) {
    return base::Fail(base::Errorf("%s 没装：%w", kServiceName, open.error()));
  }
  if (word == "stop") {
    if (auto r = m->Control(kServiceName, scm::kControlStop); !r) {
      return base::Fail(base::Errorf("停不下来：%w", r.error()));
    }
    // An accepted stop request does not mean that the service has stopped, so success is printed
    // only once the state is confirmed.
    BASE_RETURN_IF_ERROR(waitState(h, *m, scm::kStopped, std::chrono::seconds(30)));
    *h.out << "✅ 已停止\n";
    return base::Ok();
  }
  if (auto r = m->Start(kServiceName); !r) return base::Fail(base::Errorf("起不来：%w", r.error()));
  BASE_RETURN_IF_ERROR(waitState(h, *m, scm::kRunning, std::chrono::seconds(30)));
  *h.out << "✅ 已启动\n";
  return base::Ok();
}

base::Result<void> status(Host& h) {
  auto m = h.connectSCM(false);
  if (!m) return base::Fail(base::Errorf("连不上服务管理器：%w", m.error()));
  // A service that is not installed is a valid answer, not an error, so the exit code is 0.
  if (!(*m)->Open(kServiceName)) {
    *h.out << base::Sprintf("%s：没装\n", kServiceName);
    return base::Ok();
  }
  BASE_ASSIGN_OR_RETURN(auto st, (*m)->Query(kServiceName));
  uint32_t start_type = 0;
  std::string path;
  // An unreadable configuration leaves the type at 0 and the path empty, and the state is still
  // printed.
  if (auto cfg = (*m)->Config(kServiceName)) {
    start_type = cfg->start_type;
    path = cfg->binary_path;
  }
  *h.out << base::Sprintf("%s\n  状态: %s\n  启动: %s\n  exe : %s\n", kServiceName, stateName(st.state),
                          startTypeName(start_type), path);
  return base::Ok();
}

// Routes, the NRPT rule and the adapter are handled in turn, and a failure in one is printed
// without skipping the next. The result is Ok in each case, so the word exits with 0. h.dns and
// h.out must be set.
base::Result<void> cleanup(Host& h) {
  wintun::Leftovers journal(h.dataDir / "routes.json", h.routes);
  int n = journal.Sweep([&](const std::string& line) { *h.out << line << "\n"; });
  if (n > 0) {
    *h.out << base::Sprintf("✅ 清掉 %d 条残留路由\n", n);
  } else {
    *h.out << "没有残留路由\n";
  }
  auto cleared = wintun::ClearNRPT(*h.dns);
  if (!cleared) {
    *h.out << base::Sprintf("⚠️ 删 NRPT 规则失败：%v\n", cleared.error());
  } else if (*cleared) {
    *h.out << "✅ 删掉了查网址的 NRPT 规则\n";
  }
  // A tunnel child that ended with its service leaves the adapter, and the routes into it
  // steer the machine's traffic nowhere: it goes too.
  if (h.adapters.gone) {
    const std::string name(corecfg::kTunName);
    auto removed = wintun::RemoveOrphanAdapter(name, h.adapters);
    if (!removed) {
      *h.out << base::Sprintf("⚠️ 清残留适配器时出了点问题：%v\n", removed.error());
    } else if (*removed) {
      *h.out << base::Sprintf("✅ 清掉了一块残留的 %s 适配器（连同指进它的路由）\n", name);
    } else {
      *h.out << "没有残留适配器\n";
    }
  }
  return base::Ok();
}

// Returns nothing because a failed report must not hold up the uninstall. Without a machine
// identifier nothing is sent.
void reportUninstall(Host& h) {
  auto id = machineID(*h.registry);
  if (!id) {
    *h.out << base::Sprintf("拿不到机器标识，不报（%v）\n", id.error());
    return;
  }
  if (auto sent = h.pingUninstall(*id); !sent) {
    *h.out << base::Sprintf("卸载报到没报上去（不影响卸载）：%v\n", sent.error());
    return;
  }
  *h.out << "已报：这台卸载了\n";
}

// Words are matched exactly and by case, so "Install" gets the usage text and 2. Arguments after
// the word are ignored.
int dispatch(const std::vector<std::string>& args, Host& h) {
  const std::string word = args.size() >= 2 ? args[1] : "";
  base::Result<void> r = base::Ok();
  if (word == "version") {
    *h.out << kVersion << "\n";
    return 0;
  } else if (word == "report-uninstall") {
    reportUninstall(h);
    return 0;
  } else if (word == "install") {
    r = install(h);
  } else if (word == "uninstall") {
    r = uninstall(h);
  } else if (word == "cleanup") {
    r = cleanup(h);
  } else if (word == "start" || word == "stop") {
    r = control(h, word);
  } else if (word == "status") {
    r = status(h);
  } else if (word == "run") {
    // Calling an empty std::function would throw, so an unset hook becomes an ordinary error with
    // exit code 1. ping and selftest do the same.
    r = h.runConsole ? h.runConsole() : base::Result<void>(base::Fail("run: no service runtime"));
  } else if (word == "ping") {
    r = h.ping ? h.ping() : base::Result<void>(base::Fail("ping: no pipe client"));
  } else if (word == "selftest") {
    r = h.selfTest ? h.selfTest() : base::Result<void>(base::Fail("selftest: no self-test"));
  } else {
    *h.out << kUsage;
    return 2;
  }
  if (!r) {
    *h.err << base::Sprintf("🔴 %v\n", r.error());
    return 1;
  }
  return 0;
}

}  // namespace tov::service
