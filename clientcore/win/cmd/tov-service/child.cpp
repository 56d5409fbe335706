/*
 * Runs the tunnel core in a child process and ties the child's life to the parent's. The parent
 * starts an executable with the argument "tunnel", writes one JSON line with the configuration to
 * its standard input and waits for a ready line on its standard output. Afterwards threat settings
 * go down and reports of blocked sites come up, one JSON object per line, and closing the input
 * asks the child to finish. In the parent a waiter thread reaps the child and a reader thread
 * parses its output; both publish their results under mu_ and signal cv_, while inMu_ guards the
 * input descriptor.
 */
#include "clientcore/win/cmd/tov-service/child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "base/text.h"
#include "clientcore/shared/corecfg/node.h"
#include "clientcore/tovcore/rules.h"
#include "clientcore/tovcore/start.h"
#include "clientcore/win/tun/handle.h"
#include "clientcore/win/tun/physical.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/system_dialer.h"

namespace tov::service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Writes all of `s` in as few calls as the pipe allows.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of zero counts as failure, so the loop cannot spin without progress. On false a
    // part of the text may already be in the pipe.
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// Reads lines from a descriptor; the last line counts without its line feed too.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // A line without its line feed, or nullopt at the end of the input or on a read error.
  std::optional<std::string> next() {
    for (;;) {
      // The search resumes where the last one stopped. With "ab" buffered scanned_ is 2; once
      // "c\nd" arrives the line feed is found at 3, "abc" is returned and "d" stays.
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      // Checked only after the search, so complete lines come out first, then an unfinished rest,
      // then nullopt.
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the input just as a real end does; err() lets the caller tell the two
      // apart.
      if (n < 0) err_ = errno;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, size_t(n));
    }
  }
  int err() const { return err_; }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
  int err_ = 0;
};

std::optional<json> parseObject(const std::string& line) {
  // With exceptions turned off, bad text comes back as a discarded value, so callers can simply
  // skip the line.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// When this holds, encodeStart leaves the threat out and the child starts without applying one.
bool threatEmpty(const childThreat& t) { return t.list.empty() && !t.on && t.allow.empty(); }

std::string joinLines(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += '\n';
    out += v[i];
  }
  return out;
}

// The child's writer of whole lines on its standard output.
class lineWriter {
 public:
  explicit lineWriter(int fd) : fd_(fd) {}
  bool write(const ojson& record) {
    // dump() escapes line feeds inside strings, so the one added here is the only one and the
    // record stays a single line.
    std::string line = record.dump() + "\n";
    std::lock_guard lk(mu_);
    return writeAll(fd_, line);
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Turns each report of the DNS guard into a line for the parent.
class blockedToParent final : public tovcore::ThreatListener {
 public:
  explicit blockedToParent(std::function<void(const std::string&, int)> report) : report_(std::move(report)) {}
  void OnBlocked(const std::string& site, int category) override { report_(site, category); }

 private:
  std::function<void(const std::string&, int)> report_;
};

void ignoreSigpipe() {
  // Without this, writing to a pipe whose reader has gone would end the process. Ignored, the
  // signal turns into a failed write that writeAll reports.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The thread every child is forked from. A child is killed when the thread that forked it
// ends (its parent-death signal follows the thread, not the process), so the forks run on
// one thread that lives as long as the process, never on a worker that may end before the
// child should.
class forkThread {
 public:
  static forkThread& get() {
    static auto* t = new forkThread();  // never destroyed: the thread runs until the process ends
    return *t;
  }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    // Blocks the caller until the job has run on the fork thread. The job is queued by reference
    // because a packaged_task cannot be copied into a std::function. Calling run() from within a
    // job would wait forever, as one thread serves the queue.
    std::packaged_task<decltype(fn())()> job(std::move(fn));
    auto result = job.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.emplace_back([&job] { job(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  forkThread() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so other callers can queue meanwhile; jobs run one at a time in the
      // order they came.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

ojson threatJSON(const childThreat& t) {
  ojson j = ojson::object();
  j["list"] = t.list;
  j["on"] = t.on;
  // Left out when empty; parseThreat reads a missing key as the default, so the receiver ends up
  // with an empty list.
  if (!t.allow.empty()) j["allow"] = t.allow;
  return j;
}

base::Result<childThreat> parseThreat(const json& j) {
  if (!j.is_object()) return base::Fail("threat: not an object");
  childThreat t;
  // Missing keys keep their defaults, but a value of the wrong type throws, so {"on":"yes"}
  // becomes an error and not a partly filled result.
  try {
    if (j.contains("list")) t.list = j.at("list").get<std::string>();
    if (j.contains("on")) t.on = j.at("on").get<bool>();
    if (j.contains("allow")) t.allow = j.at("allow").get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("threat: %s", e.what()));
  }
  return t;
}

base::Result<std::string> encodeStart(std::string_view config, uint32_t phys_index,
                                      const std::optional<childThreat>& threat) {
  // Parsing here refuses a bad config before a process is started. Writing it out again also puts
  // a config spread over several lines onto one, which the child needs because it reads a single
  // line.
  ojson cfg = ojson::parse(config, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) return base::Fail("tunnelStart: config is not a JSON object");
  ojson j = ojson::object();
  j["config"] = std::move(cfg);
  j["phys_index"] = phys_index;
  if (threat && !threatEmpty(*threat)) j["threat"] = threatJSON(*threat);
  return j.dump();
}

// ---- child side ----

void applyChildThreat(const childThreat& state) {
  // An empty list leaves the core's present list alone, whereas the allowed sites and the switch
  // are set on each call. A list that fails to load is reported and the rest still applies.
  if (!state.list.empty()) {
    if (auto r = tovcore::SetThreatList(state.list); !r)
      std::cerr << base::Sprintf("实时保护名单装不进核心：%v\n", r.error()) << std::flush;
  }
  tovcore::SetThreatAllow(joinLines(state.allow));
  // The switch comes last, so protection is turned on with the list and the allowed sites already
  // handed over.
  tovcore::ThreatOn.store(state.on);
}

base::Result<void> startTunnelCore(std::string_view config, uint32_t phys_index,
                                   const std::function<void(std::chrono::milliseconds)>& sleep,
                                   const std::function<void(const std::string&)>& errLine) {
  // Both controllers are registered before the first attempt, so that sockets the core opens while
  // starting already go through them.
  wintun::SocketControl control = wintun::DialerControl(phys_index);
  if (auto r = vorn::internet::RegisterDialerController(control); !r)
    return base::Fail(base::Errorf("注册 dialer controller 失败: %w", r.error()));
  if (auto r = vorn::internet::RegisterListenerController(control); !r)
    return base::Fail(base::Errorf("注册 listener controller 失败: %w", r.error()));
  constexpr int kTries = 8;
  base::Error last;
  // Up to eight attempts with 250 ms between them and none after the last: seven pauses, 1.75 s of
  // sleeping at most. Only the last error is returned.
  for (int i = 1; i <= kTries; ++i) {
    auto r = tovcore::StartTunNamed(config);
    if (r) {
      if (i > 1) errLine(base::Sprintf("核心第 %d 次才起来（前面是驱动还没放干净）", i));
      return base::Ok();
    }
    last = r.error();
    if (i < kTries) sleep(std::chrono::milliseconds(250));
  }
  return base::Fail(base::Errorf("核心启动失败（试了 %d 次）: %w", kTries, last));
}

childEnv systemChildEnv() {
  childEnv env;
  env.errLine = [](const std::string& line) { std::cerr << line << "\n" << std::flush; };
  env.applyThreat = applyChildThreat;
  env.setListener = [](std::function<void(const std::string&, int)> report) {
    tovcore::SetThreatListener(std::make_shared<blockedToParent>(std::move(report)));
  };
  env.releaseAdapter = [] { (void)wintun::RemoveOrphanAdapter(std::string(corecfg::kTunName)); };
  // The lambda holds its own copy of errLine, since the local env is gone once this function has
  // returned.
  env.startCore = [errLine = env.errLine](std::string_view config, uint32_t index) {
    return startTunnelCore(
        config, index, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, errLine);
  };
  return env;
}

int runTunnelChild() { return runTunnelChild(systemChildEnv()); }

// Gives 1 when the start line is missing or unreadable, the core does not start or the ready line
// cannot be written, and 0 when the input ends after a good start. The effects on the system go
// through env, so other hooks can be put in their place.
int runTunnelChild(const childEnv& env) {
  ignoreSigpipe();
  lineReader in(env.in);
  auto first = in.next();
  if (!first) {
    std::string why = in.err() != 0 ? std::strerror(in.err()) : "EOF";
    env.errLine(base::Sprintf("子进程读不到启动配置：%v", why));
    return 1;
  }
  std::string config;
  uint32_t index = 0;
  std::optional<childThreat> threat;
  {
    // The ordered type keeps the config's keys in the order the parent sent them when they are
    // dumped again for the core.
    ojson j = ojson::parse(*first, nullptr, false);
    std::string why;
    if (j.is_discarded() || !j.is_object()) {
      why = "not a JSON object";
    } else {
      try {
        if (j.contains("config")) config = j.at("config").dump();
        if (j.contains("phys_index")) index = j.at("phys_index").get<uint32_t>();
        if (j.contains("threat")) {
          auto t = parseThreat(json(j.at("threat")));
          if (!t)
            why = t.error().Text();
          else
            threat = *t;
        }
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    if (!why.empty()) {
      env.errLine(base::Sprintf("子进程解不开启动配置：%v", why));
      return 1;
    }
  }
  auto out = std::make_shared<lineWriter>(env.out);
  if (threat) env.applyThreat(*threat);
  // The listener shares ownership of the writer, because the core may hold the listener longer
  // than this function runs.
  env.setListener([out](const std::string& site, int category) {
    ojson blocked = ojson::object();
    blocked["site"] = site;
    blocked["cat"] = category;
    ojson msg = ojson::object();
    msg["blocked"] = std::move(blocked);
    (void)out->write(msg);
  });
  if (auto r = env.startCore(config, index); !r) {
    ojson ready = ojson::object();
    ready["ok"] = false;
    // The parent returns this text as its own error, so the reason for a failed start reaches
    // whoever asked for the tunnel.
    ready["err"] = r.error().Text();
    (void)out->write(ready);
    return 1;
  }
  ojson ready = ojson::object();
  ready["ok"] = true;
  if (!out->write(ready)) {
    // Nobody hears the start (the parent is gone): the core's adapter goes with this process
    // as it does at the end of the input.
    if (env.releaseAdapter) env.releaseAdapter();
    return 1;
  }
  // Blocks until the parent closes the pipe or ends. A line that is no object, has no threat or
  // does not parse is skipped, and the settings in force stay.
  while (auto line = in.next()) {
    auto j = parseObject(*line);
    if (!j || !j->contains("threat")) continue;
    auto t = parseThreat(j->at("threat"));
    if (t) env.applyThreat(*t);
  }
  // The core is not stopped: the end of the process releases the adapter and the sockets.
  if (env.releaseAdapter) env.releaseAdapter();
  return 0;
}

// ---- parent side ----

base::Result<childProcess> spawnChild(const std::string& exe, const std::vector<std::string>& args) {
  ignoreSigpipe();
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps these ends out of other programs the process starts. A second child
  // holding the write end would keep the first from seeing the end of its input, on which stop()
  // relies.
  if (::pipe2(inPipe, O_CLOEXEC) != 0)
    return base::Fail(base::Errorf("接不上子进程的 stdin: %s", std::strerror(errno)));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    // Saved because the two closes below may change errno.
    int e = errno;
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return base::Fail(base::Errorf("接不上子进程的 stdout: %s", std::strerror(e)));
  }
  // The argument array is built before the fork, since allocating memory is not allowed in the
  // child of a threaded process. The pointers stay valid because argvS is not changed after they
  // are taken.
  std::vector<std::string> argvS;
  argvS.push_back(exe);
  for (auto& a : args) argvS.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  char* const* av = argv.data();
  const int in = inPipe[0], out = outPipe[1];
  // The child runs in the caller's network namespace, which a thread may have changed for
  // itself alone.
  const int net = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // The child side runs within the job on the fork thread: it never returns from it.
  const auto [pid, forkErr] = forkThread::get().run([parent, av, in, out, net] {
    // Compares the caller's namespace with the fork thread's by inode and device. When they are
    // the same, setns, which needs privileges, is not called.
    struct stat caller {
    }, here{};
    const bool join = net >= 0 && ::fstat(net, &caller) == 0 && ::stat("/proc/thread-self/ns/net", &here) == 0 &&
                      (caller.st_ino != here.st_ino || caller.st_dev != here.st_dev);
    const pid_t p = ::fork();
    // errno belongs to the thread that set it, so the fork's error travels back to the caller
    // inside the result.
    if (p != 0) return std::pair<pid_t, int>{p, p < 0 ? errno : 0};
    // Only async-signal-safe calls from here on.
    // The child never outlives this process, even when it hangs: the kernel kills it when
    // its parent ends. A parent that ended before the signal was armed is seen here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (join && ::setns(net, CLONE_NEWNET) != 0) ::_exit(127);
    // The copies on 0 and 1 lack close-on-exec and so survive the exec; standard error stays the
    // parent's.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
    // Everything but the standard streams is closed, whatever the parent left open.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      // Used where the kernel refuses close_range: each possible descriptor up to the limit is
      // closed in turn.
      long max = ::sysconf(_SC_OPEN_MAX);
      for (int fd = 3; fd < max; ++fd) ::close(fd);
    }
    ::execv(av[0], av);
    ::_exit(127);
  });
  if (net >= 0) ::close(net);
  if (pid < 0) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
    return base::Fail(base::Errorf("起不了隧道子进程: %s", std::strerror(forkErr)));
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // The parent has dropped its copies of the child's ends by now; with the output's write end
  // still open here, the reader would not see the end of the output. The caller takes over the pid
  // and both descriptors.
  return childProcess{pid, inPipe[1], outPipe[0]};
}

// Returns a handle only for a child that has reported a good start. Each failure after the spawn
// kills the child, and releasing c then joins its threads and closes its pipes.
base::Result<std::shared_ptr<tunnelChild>> startTunnelChild(std::string_view config, uint32_t phys_index,
                                                            const std::optional<childThreat>& threat,
                                                            tunnelChild::BlockFunc on_blocked,
                                                            tunnelChild::Options options) {
  std::string exe = options.exe;
  if (exe.empty()) {
    std::error_code ec;
    // By default the child is the running executable itself.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(base::Errorf("找不到自己的可执行文件: %s", ec.message()));
    exe = p.string();
  }
  auto start = encodeStart(config, phys_index, threat);
  if (!start) return base::Fail(start.error());
  auto proc = spawnChild(exe, {"tunnel"});
  if (!proc) return base::Fail(proc.error());
  std::shared_ptr<tunnelChild> c(new tunnelChild());
  c->opt_ = options;
  c->proc_ = *proc;
  c->onBlocked_ = std::move(on_blocked);
  // The threads get a plain pointer: the destructor joins them, so the object outlives them, while
  // a shared pointer held by a thread would keep the object from being destroyed.
  tunnelChild* self = c.get();
  c->waiter_ = std::thread([self] {
    // Wait without reaping, so that kill() never signals a pid that was reused.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(self->proc_.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::function<void()> on_exit;
    {
      std::lock_guard lk(self->mu_);
      // Reaping and setting done_ happen under one lock, so kill() sees either a pid not yet
      // reaped or done_.
      int st = 0;
      while (::waitpid(self->proc_.pid, &st, 0) < 0 && errno == EINTR) {
      }
      self->status_ = st;
      self->done_ = true;
      self->cv_.notify_all();
      on_exit = std::move(self->onExit_);
    }
    // Called without the lock, so it may use status() or setOnExit(). It runs on the waiter
    // thread, which the destructor joins, so it must not release the last reference to the child.
    if (on_exit) on_exit();
  });
  if (!writeAll(c->proc_.in, *start + "\n")) {
    // Taken before kill(), whose own system calls may overwrite errno.
    std::string why = std::strerror(errno);
    c->kill();
    return base::Fail(base::Errorf("配置递不进子进程: %s", why));
  }
  c->reader_ = std::thread([self] { self->readLoop(); });

  std::unique_lock lk(c->mu_);
  auto deadline = std::chrono::steady_clock::now() + options.readyWait;
  // Wakes at the ready record, the child's exit or the deadline, whichever comes first.
  bool fired = c->cv_.wait_until(lk, deadline, [&] { return c->ready_.has_value() || c->done_; });
  if (fired && !c->ready_ && c->done_) {
    // A ready record the child wrote just before it exited is still in the pipe: read the
    // output to its end first, so the child's own failure text is not lost.
    c->cv_.wait_until(lk, deadline, [&] { return c->readerDone_; });
  }
  auto ready = c->ready_;
  lk.unlock();
  if (!fired) {
    c->kill();
    return base::Fail(base::Sprintf("隧道子进程 %s 没起来", base::FormatDuration(options.readyWait)));
  }
  bool exited = c->waitDone(std::chrono::milliseconds(0));
  // A child that wrote {"ok":false,"err":"x"} and exited has a record without a failure, so it
  // passes this test and "x" is returned further down. Only an exit without a usable record ends
  // here.
  if (!ready || (exited && ready->failure)) {
    c->kill();
    return base::Fail("隧道子进程还没说话就退了（看 service-stderr.log）");
  }
  // The child is still running, but its first record had fields of the wrong type, such as
  // {"ok":"yes"}, or its output ended without one.
  if (ready->failure) {
    c->kill();
    return base::Fail(base::Sprintf("子进程没说清起没起来: %s", *ready->failure));
  }
  if (!ready->ok) {
    c->kill();
    return base::Fail(ready->err);
  }
  return c;
}

namespace {

class processStarter final : public tunnelChildStarter {
 public:
  explicit processStarter(tunnelChild::Options o) : o_(std::move(o)) {}
  base::Result<std::shared_ptr<tunnelChildHandle>> Start(std::string_view config, uint32_t phys_index,
                                                         const std::optional<childThreat>& threat,
                                                         tunnelChildHandle::BlockFunc on_blocked) override {
    auto c = startTunnelChild(config, phys_index, threat, std::move(on_blocked), o_);
    if (!c) return base::Fail(c.error());
    return std::shared_ptr<tunnelChildHandle>(*c);
  }

 private:
  tunnelChild::Options o_;
};

}  // namespace

std::shared_ptr<tunnelChildStarter> processChildStarter(tunnelChild::Options options) {
  return std::make_shared<processStarter>(std::move(options));
}

// Runs on the reader thread until the child's output ends. The first JSON object counts as the
// ready record whatever its keys, and later ones are searched for reports; other lines are
// skipped.
void tunnelChild::readLoop() {
  lineReader r(proc_.out);
  bool readySeen = false;
  while (auto line = r.next()) {
    auto j = parseObject(*line);
    if (!j) continue;
    if (!readySeen) {
      readySeen = true;
      readyRecord rec;
      try {
        rec.ok = j->value("ok", false);
        rec.err = j->value("err", std::string());
      } catch (const std::exception& e) {
        rec.failure = e.what();
      }
      std::lock_guard lk(mu_);
      ready_ = rec;
      cv_.notify_all();
      continue;
    }
    if (!onBlocked_ || !j->contains("blocked")) continue;
    try {
      const json& b = j->at("blocked");
      // Called on the reader thread with no lock held. Missing fields become an empty site and
      // category 0, and a malformed report is dropped without ending the loop.
      onBlocked_(b.value("site", std::string()), b.value("cat", 0));
    } catch (const std::exception&) {
    }
  }
  std::lock_guard lk(mu_);
  // Output that ended without a record still yields one, carrying the reason, so a waiting
  // startTunnelChild has something to judge.
  if (!readySeen) {
    readyRecord rec;
    rec.failure = r.err() != 0 ? std::string(std::strerror(r.err())) : std::string("EOF");
    ready_ = rec;
  }
  readerDone_ = true;
  cv_.notify_all();
}

void tunnelChild::sendThreat(const childThreat& state) {
  ojson msg = ojson::object();
  msg["threat"] = threatJSON(state);
  std::string line = msg.dump() + "\n";
  // Held for the whole write, so that stop() cannot close the descriptor halfway and two messages
  // cannot mix. After stop() the descriptor is -1 and the message is dropped.
  std::lock_guard lk(inMu_);
  if (proc_.in < 0) return;
  (void)writeAll(proc_.in, line);
}

bool tunnelChild::waitDone(std::chrono::milliseconds d) {
  // True once the child has been reaped; a wait of zero just asks for the present state.
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

void tunnelChild::setOnExit(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // Tested and stored under the lock the waiter uses, so the function is either picked up by the
    // waiter or run below on the caller's thread. A later call before the exit replaces the
    // earlier function.
    if (!done_) {
      onExit_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

int tunnelChild::status() {
  std::lock_guard lk(mu_);
  // This is the raw waitpid status, not the exit code: a child that exits with 1 gives 256. It is
  // -1 while the child runs.
  return done_ ? status_ : -1;
}

void tunnelChild::stop(const LogFunc& logf) {
  auto begin = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(inMu_);
    // Ends the child's input loop, after which it releases the adapter and exits with 0. Setting
    // -1 keeps sendThreat and the destructor from using the closed number.
    if (proc_.in >= 0) ::close(proc_.in);
    proc_.in = -1;
  }
  if (waitDone(opt_.stopWait)) {
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (logf) logf(base::Sprintf("隧道子进程 %d 自己退了（用了 %v）", int(proc_.pid), used));
    return;
  }
  if (logf)
    logf(base::Sprintf("隧道子进程 %s 内没自己退，杀掉（适配器由系统收回）", base::FormatDuration(opt_.stopWait)));
  kill();
}

void tunnelChild::kill() {
  // Waits up to killWait for the exit to be recorded and returns even if that time runs out.
  if (proc_.pid <= 0) return;
  {
    std::lock_guard lk(mu_);
    if (!done_) ::kill(proc_.pid, SIGKILL);  // the waiter has not reaped it: the pid is still ours
  }
  (void)waitDone(opt_.killWait);
}

tunnelChild::~tunnelChild() {
  if (proc_.pid > 0) {
    {
      std::lock_guard lk(mu_);
      if (!done_) ::kill(proc_.pid, SIGKILL);
    }
  }
  // The order matters: the child's death ends the waiter and closes the output, which ends the
  // reader. The descriptors are closed only after both joins, since the reader uses proc_.out
  // until then.
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lk(inMu_);
  if (proc_.in >= 0) ::close(proc_.in);
  if (proc_.out >= 0) ::close(proc_.out);
}

}  // namespace tov::service
