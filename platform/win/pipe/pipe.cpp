#include "platform/win/pipe/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/task.h"
#include "base/text.h"

namespace platform::win {

namespace {

base::Error SddlError(std::string_view why, std::string_view sddl) {
  return base::Error::New(std::string(why) + ": " + std::string(sddl));
}

// One "(type;flags;rights;object;inherit-object;sid)" entry.
base::Result<void> ParseAce(std::string_view ace, std::string_view sddl, PipeAccess& out) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t semi = ace.find(';', start);
    f.push_back(ace.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (f.size() != 6) return base::Fail(SddlError("access entry needs six fields", sddl));
  if (f[0] != "A") return base::Fail(SddlError("only allow entries are supported", sddl));
  if (!f[1].empty() || !f[3].empty() || !f[4].empty()) {
    return base::Fail(SddlError("entry flags and object types are not supported", sddl));
  }
  if (f[2] != "GA") return base::Fail(SddlError("only generic-all rights are supported", sddl));
  if (f[5] == "SY") {
    out.system = true;
  } else if (f[5] == "BA") {
    out.administrators = true;
  } else if (f[5] == "IU") {
    out.interactive = true;
  } else {
    return base::Fail(SddlError("unsupported account \"" + std::string(f[5]) + "\"", sddl));
  }
  return base::Ok();
}

std::optional<uint32_t> GroupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(4096);
  for (;;) {
    group g{};
    group* res = nullptr;
    int rc = getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res) return std::nullopt;
    return static_cast<uint32_t>(g.gr_gid);
  }
}

// Supplementary groups of a user, for kernels without SO_PEERGROUPS.
std::vector<uint32_t> GroupsOfUser(uint32_t uid, uint32_t gid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return {};
  int n = 64;
  std::vector<gid_t> gids(static_cast<size_t>(n));
  if (getgrouplist(pw.pw_name, gid, gids.data(), &n) < 0) {
    gids.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, gid, gids.data(), &n) < 0) return {};
  }
  gids.resize(static_cast<size_t>(n));
  return {gids.begin(), gids.end()};
}

// What an existing socket file at `path` is: nothing, a socket nobody answers on, or
// something to keep.
enum class Existing { kNone, kStale, kLive, kOther };

Existing Probe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Existing::kNone;
  if (!S_ISSOCK(st.st_mode)) return Existing::kOther;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Existing::kOther;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof(sa.sun_path) - 1));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int err = errno;
  ::close(fd);
  if (rc == 0) return Existing::kLive;
  return err == ECONNREFUSED ? Existing::kStale : Existing::kLive;
}

// Moves an entry of another account out of the way in a directory that only this process
// writes to: a socket, file or link is removed, a directory renamed aside.
base::Result<void> Evict(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Ok();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::Error::FromErrno(errno, "remove " + path));
    return base::Ok();
  }
  for (int i = 0; i < 100; ++i) {
    const std::string aside = base::Sprintf("%s.stale-%d-%d", path, static_cast<int>(::getpid()), i);
    if (::rename(path.c_str(), aside.c_str()) == 0) return base::Ok();
    if (errno != EEXIST && errno != ENOTEMPTY) return base::Fail(base::Error::FromErrno(errno, "move aside " + path));
  }
  return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::file_exists)).Wrap("move aside " + path));
}

// The run directory as its owner keeps it: the owner's pipes directly in it, closed to every
// other account, and the shared directory (mode 1777) for the pipes of the others. A layout
// left by an earlier version, where the run directory itself was open to all, is closed, and
// what other accounts made in it at the places this one uses is moved out of the way.
base::Result<void> OwnRunDir(const std::string& dir, const std::string& pipe_path) {
  if (::chmod(dir.c_str(), 0755) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod " + dir));
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(pipe_path.c_str(), &st) == 0 && st.st_uid != me) BASE_RETURN_IF_ERROR(Evict(pipe_path));
  const std::string shared = (std::filesystem::path(dir) / std::string(kSharedPipeDir)).string();
  if (::lstat(shared.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != me)) {
    BASE_RETURN_IF_ERROR(Evict(shared));
  }
  if (::mkdir(shared.c_str(), 01777) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "create " + shared));
  }
  if (::chmod(shared.c_str(), 01777) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod " + shared));
  return base::Ok();
}

// Pipe handles are not inherited: a child process must not keep a client's stream open.
void NoInherit(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

base::Result<PipeAccess> ParseSddl(std::string_view sddl) {
  if (!sddl.starts_with("D:")) return base::Fail(SddlError("only a DACL (\"D:\") is supported", sddl));
  std::string_view rest = sddl.substr(2);
  size_t flags_end = rest.find('(');
  std::string_view flags = rest.substr(0, flags_end);
  while (!flags.empty()) {
    if (flags.starts_with("P")) {
      flags.remove_prefix(1);
    } else if (flags.starts_with("AI") || flags.starts_with("AR")) {
      flags.remove_prefix(2);
    } else {
      return base::Fail(SddlError("unknown DACL flags", sddl));
    }
  }
  if (flags_end == std::string_view::npos) return base::Fail(SddlError("no access entries", sddl));
  rest.remove_prefix(flags_end);
  PipeAccess out;
  while (!rest.empty()) {
    if (rest.front() != '(') return base::Fail(SddlError("expected \"(\"", sddl));
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return base::Fail(SddlError("unterminated access entry", sddl));
    BASE_RETURN_IF_ERROR(ParseAce(rest.substr(1, close - 1), sddl, out));
    rest.remove_prefix(close + 1);
  }
  return out;
}

std::string DefaultPipeDir() {
  const char* env = std::getenv("TOV_PIPE_DIR");
  if (env != nullptr && *env != '\0') return env;
  return "/run/tovnet";
}

base::Result<std::string> PipePath(std::string_view name, const PipeSettings& settings) {
  std::string_view base_name = name;
  if (base_name.size() >= kPipePrefix.size() &&
      std::equal(kPipePrefix.begin(), kPipePrefix.end(), base_name.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      })) {
    base_name.remove_prefix(kPipePrefix.size());
  }
  if (base_name.empty() || base_name == "." || base_name == ".." || base_name == kSharedPipeDir ||
      base_name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail("pipe name " + std::string(name) + ": not a plain name");
  }
  // The shared path is one level deeper: a name that fits there fits both places.
  std::string shared =
      (std::filesystem::path(settings.run_dir) / std::string(kSharedPipeDir) / std::string(base_name)).string();
  if (shared.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Fail("pipe name " + std::string(name) + ": socket path too long: " + shared);
  }
  return (std::filesystem::path(settings.run_dir) / std::string(base_name)).string();
}

std::string SharedPipePath(const std::string& path) {
  std::filesystem::path p(path);
  return (p.parent_path() / std::string(kSharedPipeDir) / p.filename()).string();
}

base::Result<PeerCred> ReadPeerCred(int fd) {
  ucred uc{};
  socklen_t len = sizeof(uc);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "SO_PEERCRED"));
  }
  PeerCred out{uc.pid, uc.uid, uc.gid, {}};
#ifdef SO_PEERGROUPS
  std::vector<gid_t> gids(32);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(gids.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, gids.data(), &glen) == 0) {
      gids.resize(glen / sizeof(gid_t));
      out.groups.assign(gids.begin(), gids.end());
      return out;
    }
    if (errno == ERANGE && glen / sizeof(gid_t) > gids.size()) {
      gids.resize(glen / sizeof(gid_t));
      continue;
    }
    break;
  }
#endif
  out.groups = GroupsOfUser(out.uid, out.gid);
  return out;
}

bool PeerAllowed(const PeerCred& peer, const PipeAccess& access, const PipeSettings& settings,
                 std::optional<uint32_t> admin_gid) {
  if (access.system && peer.uid == 0) return true;
  if (access.interactive && peer.uid >= settings.interactive_uid_min && peer.uid <= settings.interactive_uid_max) {
    return true;
  }
  if (access.administrators && admin_gid) {
    if (peer.gid == *admin_gid) return true;
    if (std::find(peer.groups.begin(), peer.groups.end(), *admin_gid) != peer.groups.end()) return true;
  }
  return false;
}

bool PeerAllowed(const PeerCred& peer, const PipeAccess& access, const PipeSettings& settings) {
  if (PeerAllowed(peer, access, settings, std::nullopt)) return true;
  if (!access.administrators) return false;
  auto gid = settings.group_lookup ? settings.group_lookup(settings.admin_group) : GroupId(settings.admin_group);
  return PeerAllowed(peer, access, settings, gid);
}

// ---------------------------------------------------------------------------------------

PipeConn::PipeConn(base::ConnPtr inner, PeerCred peer) : inner_(std::move(inner)), peer_(std::move(peer)) {}

PipeConn::~PipeConn() { inner_->Close(); }

bool PipeConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

base::Error PipeConn::Map(const base::Error& e) const {
  if (Closed()) return base::Eof();
  // A cancelled or timed-out operation keeps its cause.
  if (e.Is(base::ErrorKind::kCancelled) || e.Is(base::ErrorKind::kDeadlineExceeded) ||
      e.Is(base::ErrorKind::kTimeout)) {
    return e;
  }
  if (base::IsEof(e) || e.Is(base::ErrorKind::kClosed) || e.Is(std::errc::connection_reset) ||
      e.Is(std::errc::broken_pipe) || e.Is(std::errc::not_connected)) {
    return base::Eof();
  }
  return e;
}

boost::asio::awaitable<base::Result<size_t>> PipeConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (Closed()) co_return base::Fail(base::Eof());
  auto r = co_await inner_->Read(ctx, buf);
  if (!r) co_return base::Fail(Map(r.error()));
  co_return *r;
}

boost::asio::awaitable<base::Result<void>> PipeConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  if (data.empty()) co_return base::Ok();
  if (Closed()) co_return base::Fail(base::Eof());
  auto r = co_await inner_->Write(ctx, data);
  if (!r) co_return base::Fail(Map(r.error()));
  co_return base::Ok();
}

void PipeConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  inner_->Close();
}

// ---------------------------------------------------------------------------------------

PipeListener::PipeListener(base::ListenerPtr l, std::string path, PipeAccess access, PipeSettings settings, LogFunc log)
    : listener_(std::move(l)),
      path_(std::move(path)),
      access_(access),
      settings_(std::move(settings)),
      log_(std::move(log)) {}

PipeListener::~PipeListener() { Close(); }

base::Result<std::unique_ptr<PipeListener>> PipeListener::Create(std::string_view name, PipeAccess access,
                                                                 PipeSettings settings, LogFunc log) {
  auto path = PipePath(name, settings);
  if (!path) return base::Fail(path.error());
  // The run directory belongs to whoever made it (root, for the service): only its owner
  // makes pipes in it, so that no other account can take one of those names first; every
  // other account makes its pipes in the shared directory inside. Who gets in is the peer
  // check's matter.
  std::error_code ec;
  std::filesystem::create_directories(settings.run_dir, ec);
  if (ec) return base::Fail(base::Error::FromCode(ec).Wrap("create " + settings.run_dir));
  struct stat dir {};
  if (::stat(settings.run_dir.c_str(), &dir) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "stat " + settings.run_dir));
  }
  if (!S_ISDIR(dir.st_mode)) {
    return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::not_a_directory)).Wrap(settings.run_dir));
  }
  if (dir.st_uid == ::geteuid()) {
    BASE_RETURN_IF_ERROR(OwnRunDir(settings.run_dir, *path));
  } else if (::geteuid() == 0) {
    // Root's pipes only where no other account can write.
    return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::permission_denied))
                          .Wrap(base::Sprintf("pipe directory %s belongs to uid %d", settings.run_dir, dir.st_uid)));
  } else {
    *path = SharedPipePath(*path);
  }
  switch (Probe(*path)) {
    case Existing::kNone:
      break;
    case Existing::kStale:
      ::unlink(path->c_str());
      break;
    case Existing::kLive:
      return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::address_in_use))
                            .Wrap("listen unix " + *path + ": another server answers on it"));
    case Existing::kOther:
      return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::file_exists))
                            .Wrap("listen unix " + *path + ": not a socket"));
  }
  auto l = base::Listen("unix", *path);
  if (!l) return base::Fail(l.error());
  NoInherit((*l)->NativeHandle());
  if (::chmod(path->c_str(), 0666) != 0) {
    int err = errno;
    (*l)->Close();
    return base::Fail(base::Error::FromErrno(err, "chmod " + *path));
  }
  return std::unique_ptr<PipeListener>(
      new PipeListener(std::move(*l), std::move(*path), access, std::move(settings), std::move(log)));
}

boost::asio::awaitable<base::Result<std::optional<uint32_t>>> PipeListener::AdminGid(base::Context ctx) {
  const base::MonoTime now = clock().Now();
  {
    std::lock_guard lk(mu_);
    if (group_at_ && now - *group_at_ < kGroupCacheFor) co_return group_gid_;
  }
  auto lookup = settings_.group_lookup;
  std::string name = settings_.admin_group;
  auto work = [lookup, name]() -> std::optional<uint32_t> { return lookup ? lookup(name) : GroupId(name); };
  auto gid = co_await base::RunBlocking(ctx, std::move(work));
  if (!gid) co_return base::Fail(gid.error());
  std::lock_guard lk(mu_);
  group_at_ = now;
  group_gid_ = *gid;
  co_return *gid;
}

void PipeListener::LogRefusal(const PeerCred& peer) {
  if (!log_) return;
  const base::MonoTime now = clock().Now();
  int left_out = 0;
  {
    std::lock_guard lk(mu_);
    auto it = refusals_.find(peer.uid);
    if (it != refusals_.end() && now - it->second.logged_at < kRefusalLogEvery) {
      ++it->second.left_out;
      return;
    }
    if (it != refusals_.end()) left_out = it->second.left_out;
    // Forget the accounts that have been quiet for a while, so the table stays small.
    std::erase_if(refusals_, [&](const auto& e) { return now - e.second.logged_at >= kRefusalLogEvery; });
    refusals_[peer.uid] = Refusals{now, 0};
  }
  std::string line =
      base::Sprintf("⚠️ 管道拒绝了一条无权访问的连接（pid %d，uid %d）", peer.pid, peer.uid);
  if (left_out > 0) line += base::Sprintf("；上一条之后又拒绝了 %d 次", left_out);
  log_(line);
}

namespace {

// Sends the verdict line on a freshly accepted socket. Its send buffer is empty, so the few
// bytes go at once or the peer has already gone (false).
bool SendVerdict(int fd, std::string_view line) {
  const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(line.size());
}

}  // namespace

boost::asio::awaitable<base::Result<base::ConnPtr>> PipeListener::Accept(base::Context ctx) {
  for (;;) {
    auto c = co_await listener_->Accept(ctx);
    if (!c) co_return base::Fail(c.error());
    base::ConnPtr conn = std::move(*c);
    const int fd = conn->NativeHandle();
    NoInherit(fd);
    auto peer = settings_.peer_cred ? settings_.peer_cred(fd) : ReadPeerCred(fd);
    if (!peer) {
      if (log_) log_("⚠️ 管道连接查不到对方身份，拒绝：" + peer.error().Text());
      (void)SendVerdict(fd, kVerdictDenied);
      conn->Close();
      continue;
    }
    bool allowed = PeerAllowed(*peer, access_, settings_, std::nullopt);
    if (!allowed && access_.administrators) {
      auto gid = co_await AdminGid(ctx);
      if (!gid) {
        conn->Close();
        co_return base::Fail(gid.error());
      }
      allowed = PeerAllowed(*peer, access_, settings_, *gid);
    }
    if (!allowed) {
      LogRefusal(*peer);
      (void)SendVerdict(fd, kVerdictDenied);
      conn->Close();
      continue;
    }
    // A client that gave up waiting for its verdict is not handed over.
    if (!SendVerdict(fd, kVerdictAdmitted)) {
      conn->Close();
      continue;
    }
    co_return base::ConnPtr(std::make_shared<PipeConn>(std::move(conn), std::move(*peer)));
  }
}

void PipeListener::Close() {
  if (listener_) listener_->Close();
}

boost::asio::awaitable<base::Result<base::ConnPtr>> DialPipe(base::Context ctx, std::string name,
                                                             PipeSettings settings) {
  auto path = PipePath(name, settings);
  if (!path) co_return base::Fail(path.error());
  // The pipe of the run directory's owner first; while nobody serves it there, the one of
  // another account in the shared directory.
  auto c = co_await base::Dial(ctx, "unix", *path);
  if (!c && PipeBusyOrMissing(c.error())) {
    const std::string shared = SharedPipePath(*path);
    auto other = co_await base::Dial(ctx, "unix", shared);
    if (other || !other.error().Is(std::errc::no_such_file_or_directory)) {
      c = std::move(other);
      *path = shared;
    }
  }
  if (!c) co_return base::Fail(c.error());
  NoInherit((*c)->NativeHandle());
  // Any account may create a pipe name that nobody serves yet: only a server of the system
  // account or of this process's own account is talked to.
  ucred server{};
  socklen_t len = sizeof(server);
  if (::getsockopt((*c)->NativeHandle(), SOL_SOCKET, SO_PEERCRED, &server, &len) != 0) {
    const int err = errno;
    (*c)->Close();
    co_return base::Fail(base::Error::FromErrno(err, "SO_PEERCRED"));
  }
  if (server.uid != 0 && server.uid != ::geteuid()) {
    (*c)->Close();
    co_return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::permission_denied))
                             .Wrap(base::Sprintf("dial %s: served by uid %d", *path, server.uid)));
  }
  // The server's verdict on this account comes first. It is read a byte at a time, so that
  // nothing the server sends after it is taken from the stream.
  base::Clock& clock = settings.clock ? *settings.clock : base::SystemClock();
  auto wait = base::WithTimeout(ctx, kVerdictWait, clock);
  const base::Context vctx = wait.first;
  std::string verdict;
  std::optional<base::Error> failed;
  while (verdict.size() < kVerdictDenied.size() && !verdict.ends_with('\n')) {
    uint8_t b = 0;
    auto r = co_await (*c)->Read(vctx, std::span<uint8_t>(&b, 1));
    if (!r) {
      failed = r.error();
      break;
    }
    if (*r == 1) verdict.push_back(static_cast<char>(b));
  }
  const bool timed_out = failed && vctx.Err() && !ctx.Err();
  wait.second();
  if (verdict == kVerdictAdmitted) co_return base::ConnPtr(std::make_shared<PipeConn>(std::move(*c)));
  (*c)->Close();
  if (verdict == kVerdictDenied) {
    co_return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::permission_denied))
                             .Wrap(base::Sprintf("dial %s: access denied", *path)));
  }
  if (timed_out) {
    // Nobody took the client from the socket's queue in time: as busy as a pipe without a
    // free instance.
    co_return base::Fail(
        base::Error::FromCode(std::make_error_code(std::errc::resource_unavailable_try_again))
            .Wrap(base::Sprintf("dial %s: no answer within %s", *path, base::FormatDuration(kVerdictWait))));
  }
  if (failed && ctx.Err()) co_return base::Fail(*failed);
  const bool gone =
      !failed || base::IsEof(*failed) || failed->Is(std::errc::connection_reset) || failed->Is(std::errc::broken_pipe);
  if (!gone) co_return base::Fail(failed->Wrap(base::Sprintf("dial %s", *path)));
  // The server went away before it answered (it stopped with the client still queued), or
  // it said something else: what a client sees of a pipe that is gone.
  co_return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::connection_refused))
                           .Wrap(base::Sprintf("dial %s: closed before it answered %q", *path, verdict)));
}

bool PipeBusyOrMissing(const base::Error& e) {
  return e.Is(std::errc::no_such_file_or_directory) || e.Is(std::errc::connection_refused) ||
         e.Is(std::errc::resource_unavailable_try_again) || e.Is(std::errc::operation_would_block);
}

}  // namespace platform::win
