/*
 * Starts programs as detached processes, either as a logged-in user with an environment built for
 * that user, or under the caller's own account and environment. A session number is a uid here:
 * one call picks it from the per-user runtime directories, and the launch turns it back into an
 * account through the user database. Both kinds of launch end in one fork-and-exec helper, which
 * returns once the exec has gone through or a step has failed. A success therefore speaks for the
 * start only, not for how the program fares afterwards.
 */
#include "clientcore/win/cmd/tov-service/session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace tov::service {

namespace {

struct Identity {
  uid_t uid;
  gid_t gid;
  std::string name;
};

// Closes every descriptor above stderr.
void CloseInherited(int keep) {
  const int max = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  for (int fd = 3; fd < max && fd < 65536; ++fd) {
    // `keep` is the write end of the error pipe: closed here, a later failure could not be
    // reported.
    if (fd != keep) ::close(fd);
  }
}

// Runs `exe` in a grandchild that is nobody's child here, so that nothing waits for it and it
// leaves no zombie. An exec failure comes back through a close-on-exec pipe.
base::Result<void> Spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& dir, const std::optional<Identity>& who,
                         const std::vector<std::string>* env) {
  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into `argv_s`, which must not change from here until the exec.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The account's groups are looked up before the fork: a forked child of a threaded process
  // must not allocate (the group database lookup does), or it may wait for ever on a lock
  // another thread held at the fork.
  std::vector<gid_t> groups;
  if (who) {
    int n = 32;
    for (;;) {
      groups.resize(static_cast<size_t>(n));
      int got = n;
      if (::getgrouplist(who->name.c_str(), who->gid, groups.data(), &got) >= 0) {
        groups.resize(static_cast<size_t>(got));
        break;
      }
      // A short buffer makes the call fail and put the needed count in `got`: with 40 groups, 32
      // fails, 40 is stored and the second pass fits. A failure that asks for no more room ends
      // the loop instead of repeating for ever.
      if (got <= n) return base::Fail(base::Errorf("start %s: no groups for %s", exe.string(), who->name));
      n = got;
    }
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::Error::FromErrno(err, "fork"));
  }
  if (child == 0) {
    ::close(fds[0]);
    auto die = [&](int err) {
      (void)!::write(fds[1], &err, sizeof err);
      ::_exit(127);
    };
    if (::setsid() < 0) die(errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) die(errno);
    // The starter leaves at once, so the parent's waitpid is short and the grandchild passes to
    // another parent.
    if (grandchild > 0) ::_exit(0);
    CloseInherited(fds[1]);
    if (who) {
      // Groups and gid come before the uid: once setuid has given up root, the process may no
      // longer change them.
      if (::setgroups(groups.size(), groups.data()) != 0) die(errno);
      if (::setgid(who->gid) != 0) die(errno);
      if (::setuid(who->uid) != 0) die(errno);
    }
    if (::chdir(dir.c_str()) != 0) die(errno);
    if (env) {
      ::execve(argv[0], argv.data(), envp.data());
    } else {
      ::execv(argv[0], argv.data());
    }
    die(errno);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Blocks until the last write end closes. A successful exec closes it and gives 0 bytes; a
  // failed step gives one whole int. The parent's own write end must be closed by now, or the end
  // would never come.
  do {
    n = ::read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  // Checked before the exit status, which misses a late failure: if exec fails with ENOENT, the
  // starter has already exited with 0 and only the pipe carries the 2.
  if (n == static_cast<ssize_t>(sizeof err)) return base::Fail(base::Error::FromErrno(err, "start " + exe.string()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("start %s: the starter ended with status %d", exe.string(), status));
  }
  return base::Ok();
}

class ProcessLauncher : public SessionLauncher {
 public:
  explicit ProcessLauncher(ProcessLauncherOptions opts) : opts_(std::move(opts)) {}

  uint32_t ActiveConsoleSession() override {
    std::error_code ec;
    std::optional<uint32_t> best;
    for (std::filesystem::directory_iterator it(opts_.run_user, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) continue;
      // Only a directory named after its owner's uid counts, and root's is passed over above. With
      // 1000 and 1001 present the lowest, 1000, wins; an unreadable `run_user` yields kNoSession.
      if (it->path().filename().string() != std::to_string(st.st_uid)) continue;
      if (!best || st.st_uid < *best) best = st.st_uid;
    }
    return best.value_or(kNoSession);
  }

  base::Result<void> LaunchInSession(uint32_t session, const std::filesystem::path& exe) override {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    const int rc = ::getpwuid_r(static_cast<uid_t>(session), &pw, buf.data(), buf.size(), &found);
    if (found == nullptr) {
      // An unknown uid is no error to getpwuid_r, which then returns 0 with a null result, so
      // ENOENT stands in.
      return base::Fail(base::Errorf("拿不到会话 %d 的用户令牌：%w", static_cast<int64_t>(session),
                                     base::Error::FromErrno(rc != 0 ? rc : ENOENT, "user")));
    }
    Identity who{pw.pw_uid, pw.pw_gid, pw.pw_name};
    // The user's own environment, as a logon would give it.
    std::vector<std::string> env = {
        std::string("HOME=") + pw.pw_dir,
        std::string("USER=") + pw.pw_name,
        std::string("LOGNAME=") + pw.pw_name,
        std::string("SHELL=") + (pw.pw_shell ? pw.pw_shell : "/bin/sh"),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + (opts_.run_user / std::to_string(pw.pw_uid)).string(),
    };
    auto r = Spawn(exe, {}, exe.parent_path(), who, &env);
    if (!r) return base::Fail(base::Errorf("CreateProcessAsUser：%w", r.error()));
    return base::Ok();
  }

  base::Result<void> StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                   const std::filesystem::path& dir, bool) override {
    // With no identity and no environment given, the program keeps the caller's account and
    // variables.
    return Spawn(exe, args, dir, std::nullopt, nullptr);
  }

 private:
  ProcessLauncherOptions opts_;
};

}  // namespace

std::shared_ptr<SessionLauncher> NewProcessLauncher(ProcessLauncherOptions opts) {
  return std::make_shared<ProcessLauncher>(std::move(opts));
}

base::Result<void> launchInSession(SessionLauncher& l, uint32_t session, const std::filesystem::path& exe) {
  // kNoSession is a marker, not a uid, and must not reach the user lookup.
  if (session == kNoSession) return base::Fail(base::Errorf("现在没有人登录在控制台上"));
  return l.LaunchInSession(session, exe);
}

}  // namespace tov::service
