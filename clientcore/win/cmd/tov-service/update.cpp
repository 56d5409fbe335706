/*
 * Finds a newer release, downloads and verifies its installer, starts it on request and reopens
 * the interface afterwards. The timed loop and update requests both lead to checkAndStage, which
 * passes the source's URL to stageUpdate; signature, version and digest are checked before the
 * file gets its final name. The outcome is kept in the mutex-guarded stagedState, which Update
 * reports and UpdateApply launches from. UpdateApply leaves a marker on disk that afterUpdate
 * consumes at the next start. withUpdates hooks this into the service, and its handler factory has
 * to run before its update loop, because it supplies the loop's source.
 */
#include "clientcore/win/cmd/tov-service/update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/wait.h"
#include "clientcore/shared/coord/store.h"
#include "clientcore/win/cmd/tov-service/service.h"

namespace tov::service {

namespace {

// stageUpdate builds file names from this and cleanupStaged matches on it, so both have to use the
// same prefix or old installers pile up.
constexpr std::string_view kSetupPrefix = "TovNet-Setup-";
// Why nothing is staged while the signing key does not decode.
constexpr const char* kNoKey = "更新签名公钥设置坏了，不装任何更新";

// The relaunch marker; its keys stay the same across releases.
struct relaunchMarker {
  std::string from;
  std::string to;
  // Console session noted when the update is applied; afterUpdate opens the interface there.
  uint32_t session = kNoSession;
  bool reconnect = false;
  // RFC 3339 wall time, not monotonic time, because the age is worked out by a later process.
  std::string at;

  static constexpr auto kFields = std::tuple{
      base::Field("from", &relaunchMarker::from),       base::Field("to", &relaunchMarker::to),
      base::Field("session", &relaunchMarker::session), base::Field("reconnect", &relaunchMarker::reconnect),
      base::Field("at", &relaunchMarker::at),
  };
};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char holding a non-ASCII byte can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

base::Error Exceeds(const std::string& url, uint64_t limit) {
  return base::Errorf("%s 超过 %d 字节", url, static_cast<int64_t>(limit));
}

// An empty path collects the body in memory and returns it; otherwise the body is streamed to that
// file and the returned string is empty. A failed download can leave a partial file behind, which
// the caller removes.
boost::asio::awaitable<base::Result<std::string>> Fetch(base::http::TransportPtr transport, base::Context ctx,
                                                        std::string url, uint64_t limit, std::filesystem::path path) {
  // One deadline spans the request and the whole body read. The exits below call cancel
  // themselves, so a new early return has to do so too.
  auto [bounded, cancel] = base::WithTimeout(ctx, kFetchBound);
  base::http::ClientOptions co;
  co.transport = transport;
  co.timeout = kFetchBound;
  const base::http::Client client(co);
  base::http::Request req;
  req.url = url;
  auto resp = co_await client.Do(bounded, std::move(req));
  if (!resp) {
    cancel();
    co_return base::Fail(resp.error());
  }
  base::http::BodyPtr body = resp->body;
  if (resp->status != 200) {
    body->Close();
    cancel();
    co_return base::Fail(base::Errorf("下载 %s 回了 %d", url, resp->status));
  }
  std::ofstream file;
  if (!path.empty()) {
    file.open(path, std::ios::binary | std::ios::trunc);
    if (!file) {
      body->Close();
      cancel();
      co_return base::Fail(base::Error::FromErrno(errno, "create " + path.string()));
    }
  }
  std::string mem;
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  std::optional<base::Error> copyErr;
  bool over = false;
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      // A normal end of the body also arrives as an error, so it is filtered out here and copyErr
      // stays empty.
      if (!base::IsEndOfStream(n.error())) copyErr = n.error();
      break;
    }
    // Never more than limit + 1 bytes are taken.
    const uint64_t room = limit + 1 - total;
    // With limit 100 and total 90, room is 11: a 64-byte read adds 11 and total becomes 101, which
    // trips the check below. A body of exactly 100 bytes passes. Room is at least 1 here because
    // the loop ends once total exceeds limit.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(*n, room));
    total += take;
    if (path.empty()) {
      mem.append(reinterpret_cast<const char*>(buf.data()), take);
    } else if (!file.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(take))) {
      copyErr = base::Error::FromErrno(errno, "write " + path.string());
      break;
    }
    if (total > limit) {
      over = true;
      break;
    }
  }
  body->Close();
  cancel();
  if (!path.empty()) {
    // Closing flushes buffered data, so a full disk may show up only now; hence the fail check
    // after it. The file is also closed before any error returns, since Windows may refuse to
    // delete a file that is still open.
    file.close();
    if (copyErr) co_return base::Fail(*copyErr);
    if (file.fail()) co_return base::Fail(base::Error::FromErrno(errno, "close " + path.string()));
  } else if (copyErr) {
    co_return base::Fail(*copyErr);
  }
  if (over) co_return base::Fail(Exceeds(url, limit));
  co_return mem;
}

}  // namespace

std::filesystem::path updateDir() { return coord::DefaultStoreDir() / "update"; }
std::filesystem::path markerPath(const std::filesystem::path& dir) { return dir / "relaunch.json"; }

std::pair<std::optional<winStaged>, std::string> stagedState::get() const {
  // Both values are copied under one lock, so a caller never pairs a staged file with the error
  // text of another attempt.
  std::lock_guard lock(mu_);
  return {staged_, stageErr_};
}

void stagedState::set(std::optional<winStaged> staged, std::string err) {
  std::lock_guard lock(mu_);
  staged_ = std::move(staged);
  stageErr_ = std::move(err);
}

// Claims the single check slot; a true result has to be matched by end(). A zero interval skips
// the rate limit but not the busy test. With an interval of 10 minutes and a last try 4 minutes
// ago, the answer is false.
bool stagedState::begin(base::Duration minInterval) {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  if (minInterval > base::Duration::zero() && lastTry_ && clock_.Now() - *lastTry_ < minInterval) return false;
  busy_ = true;
  return true;
}

// Kept apart from begin so that a check which finds nothing new does not use up the interval.
void stagedState::markTry() {
  std::lock_guard lock(mu_);
  lastTry_ = clock_.Now();
}

void stagedState::end() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

FetchFunc httpFetchWith(base::http::TransportPtr transport) {
  if (!transport) transport = base::http::Transport::New();
  // The lambda is a plain function that hands its values to Fetch, not a coroutine itself. Fetch's
  // frame owns its copies, so a running download does not depend on this closure staying alive.
  return [transport](base::Context ctx, std::string url, uint64_t limit, std::filesystem::path path) {
    return Fetch(transport, std::move(ctx), std::move(url), limit, std::move(path));
  };
}

// Hashes in 64 KiB pieces, so a large installer is not loaded into memory whole, and returns
// lower-case hex.
base::Result<std::string> fileSHA256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open " + path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short and sets the fail state, yet its bytes still count. A 100 KiB
    // file gives 65536 bytes, then 36864, and then the loop ends.
    if (in.gcount() > 0) EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets eof and fail but not bad, so this catches real read errors only.
  if (in.bad()) return base::Fail(base::Error::FromErrno(errno, "read " + path.string()));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), out, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0xaf becomes "af".
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// The cheap checks come first, so the installer is fetched only after the URL, signed manifest and
// version have passed. The verifier is held by reference and has to outlive the coroutine.
boost::asio::awaitable<base::Result<winStaged>> stageUpdate(base::Context ctx, std::string current, std::string url,
                                                            std::filesystem::path dir, FetchFunc fetch,
                                                            const updater::Verifier& verifier) {
  const updater::Verdict ok = verifier.URLOK(url);
  if (!ok.ok) co_return base::Fail(base::Errorf("%s", ok.reason));
  // Lower-casing lets ".EXE" through, while the URL is fetched as given. A query after the name,
  // as in "a.exe?x=1", is refused because the text no longer ends in ".exe".
  if (!Lower(url).ends_with(".exe")) co_return base::Fail(base::Errorf("更新地址不是 .exe：%s", url));
  const std::string sigUrl = url + ".sig";
  const std::filesystem::path noFile;
  auto sig = co_await fetch(ctx, sigUrl, kSignatureLimit, noFile);
  if (!sig) co_return base::Fail(base::Errorf("拿不到签名文件：%w", sig.error()));
  auto manifest = verifier.VerifyManifest(*sig);
  if (!manifest) co_return base::Fail(manifest.error());
  // The version compared is the one in the verified manifest, not the one the source announced.
  const updater::Verdict safe = updater::SafeToInstall(current, manifest->version);
  if (!safe.ok) co_return base::Fail(base::Errorf("%s", safe.reason));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return base::Fail(base::Error::FromCode(ec));
  const std::filesystem::path target = dir / (std::string(kSetupPrefix) + manifest->version + ".exe");
  bool have = false;
  // Staged state lives in memory, so after a restart a finished installer is found here and reused
  // if its digest matches. An unreadable or different file just leads to a new download.
  if (std::filesystem::exists(target, ec)) {
    auto sum = fileSHA256(target);
    have = sum && updater::SHA256Equal(*sum, manifest->sha256);
  }
  if (!have) {
    // Data goes to a ".part" name until its digest is verified, so an interrupted download never
    // takes the final name. The name still starts with the setup prefix, so cleanupStaged can
    // remove a leftover.
    const std::filesystem::path part = target.string() + ".part";
    std::filesystem::remove(part, ec);
    auto got = co_await fetch(ctx, url, kInstallerLimit, part);
    if (!got) {
      std::filesystem::remove(part, ec);
      co_return base::Fail(base::Errorf("下载安装包失败：%w", got.error()));
    }
    auto sum = fileSHA256(part);
    if (!sum) {
      std::filesystem::remove(part, ec);
      co_return base::Fail(sum.error());
    }
    if (!updater::SHA256Equal(*sum, manifest->sha256)) {
      std::filesystem::remove(part, ec);
      co_return base::Fail(base::Errorf("下下来的安装包和签名里的摘要对不上（得 %s…）", sum->substr(0, 12)));
    }
    // The staged installer is a program the service starts.
    std::filesystem::permissions(part, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add, ec);
    if (ec) {
      const base::Error err = base::Error::FromCode(ec);
      std::filesystem::remove(part, ec);
      co_return base::Fail(err);
    }
    // Failure here is ignored, as the target is often absent; the rename overwrites ec and its
    // result decides.
    std::filesystem::remove(target, ec);
    std::filesystem::rename(part, target, ec);
    if (ec) co_return base::Fail(base::Error::FromCode(ec));
  }
  // The signed digest travels with the path so that UpdateApply can hash the file again before
  // starting it.
  co_return winStaged{manifest->version, target, manifest->sha256};
}

void cleanupStaged(const std::filesystem::path& dir, const std::filesystem::path& keepPath,
                   const std::function<void(const std::string&)>& logf) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  // Paths are gathered first and deleted afterwards, so the directory does not change under the
  // iterator.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return;
  for (const auto& p : entries) {
    const std::string name = p.filename().string();
    // Paths are compared as written, without resolving them, so keepPath has to be built from the
    // same dir. Install logs and the relaunch marker lack the prefix and stay.
    if (!name.starts_with(kSetupPrefix) || p == keepPath) continue;
    std::error_code rm;
    // On error remove_all returns the largest unsigned value, which is also above zero, so rm has
    // to be tested too.
    if (std::filesystem::remove_all(p, rm) > 0 && !rm) logf(base::Sprintf("自动更新：清掉旧的 %s", name));
  }
}

Updater::Updater(UpdaterOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      dir_(opts_.dir.empty() ? updateDir() : opts_.dir),
      state_(clock_) {
  // Without a decodable key verifier_ stays empty, and checkAndStage then reports kNoKey instead
  // of downloading.
  if (updater::DecodePublicKey(opts_.keys.public_key)) verifier_.emplace(opts_.keys);
  if (!opts_.fetch) opts_.fetch = httpFetchWith(nullptr);
  if (!opts_.launcher) opts_.launcher = NewProcessLauncher();
}

// The update loop's end closes the checks (Close); a check still running here is cancelled.
Updater::~Updater() { tasks_.Cancel(); }

void Updater::setLog(LogFunc logf) {
  std::lock_guard lock(logMu_);
  logf_ = std::move(logf);
}

void Updater::log(const std::string& line) const {
  // The function is copied under the lock and called outside it, so a slow logger does not block
  // setLog and one that logs again cannot deadlock.
  LogFunc f;
  {
    std::lock_guard lock(logMu_);
    f = logf_;
  }
  if (f) f(line);
}

// Runs one check from query to staged file. Overlapping calls return at once, and failures end up
// in the state and the log, not with the caller.
boost::asio::awaitable<void> Updater::checkAndStage(base::Context ctx, std::shared_ptr<updateSource> source,
                                                    base::Duration minInterval) {
  if (!state_.begin(minInterval)) co_return;
  // A destructor frees the slot on each co_return below, and also when the coroutine is destroyed
  // while suspended. Otherwise busy_ would stay set and block later checks.
  struct End {
    stagedState& s;
    ~End() { s.end(); }
  } end{state_};
  auto view = co_await source->Update(ctx);
  if (!view) {
    log(base::Sprintf("自动更新：问不到版本信息（%v）", view.error()));
    co_return;
  }
  if (!view->has || view->url.empty()) co_return;
  auto [staged, err] = state_.get();
  // Only the same version is skipped; a different one is staged and replaces the current entry.
  if (staged && staged->Version == view->latest) co_return;
  state_.markTry();
  log(base::Sprintf("自动更新：发现 %s（当前 %s），开始下载并验证", view->latest, opts_.running));
  // Starts out as the missing-key failure, which stands unless a verifier exists to overwrite it.
  base::Result<winStaged> got = base::Fail(std::string(kNoKey));
  if (verifier_) got = co_await stageUpdate(ctx, opts_.running, view->url, dir_, opts_.fetch, *verifier_);
  if (!got) {
    // This also drops a version staged earlier: if 1.1 was ready and 1.2 fails, nothing is staged
    // until a later check succeeds.
    state_.set(std::nullopt, got.error().Text());
    log(base::Sprintf("🔴 自动更新：%s 没能就绪 —— %v", view->latest, got.error()));
    co_return;
  }
  // The state moves to the new file before cleanup deletes the old ones, so it does not point at a
  // file being removed.
  state_.set(*got, "");
  cleanupStaged(dir_, got->Path, [this](const std::string& l) { log(l); });
  log(base::Sprintf("✅ 自动更新：%s 已就绪（sha256 %s…），等用户点「更新」", got->Version, got->SHA256.substr(0, 12)));
}

boost::asio::awaitable<void> Updater::autoUpdateLoop(base::Context ctx, std::shared_ptr<updateSource> source) {
  base::MonoTime next = clock_.Now() + kFirstCheck;
  for (;;) {
    base::Timer timer(clock_, next);
    base::ContextDone done(ctx);
    const int which = co_await base::FirstOf(timer, done);
    // Index 0 is the timer, the first argument; anything else means the context ended.
    if (which != 0) co_return;
    // Set before the check runs, so download time does not lengthen the period. If a check
    // outlasts the period, the next one follows immediately.
    next = clock_.Now() + kCheckEvery;
    co_await checkAndStage(ctx, source, base::Duration::zero());
  }
}

boost::asio::awaitable<base::Result<ipc::UpdateView>> Updater::Update(base::Context ctx,
                                                                      std::shared_ptr<updateSource> source) {
  auto view = co_await source->Update(ctx);
  if (!view) co_return view;
  auto [staged, err] = state_.get();
  // The staged version can lag behind the latest: with 1.1 staged and 1.2 announced, the view
  // still reports 1.1 as ready.
  if (staged && view->has) {
    view->staged = true;
    view->staged_version = staged->Version;
  }
  // Carries the last failure even if the check spawned below is about to retry.
  view->stage_err = err;
  // The check outlives the request: it runs in the updater's own group.
  if (view->has && !staged) tasks_.Spawn(checkAndStage(tasks_.ctx(), source, kAskedCheckEvery));
  co_return view;
}

// Order matters here: recheck the file, write the marker, then launch. Success means the installer
// started, not that it finished; afterUpdate judges the outcome at the next start.
base::Result<void> Updater::UpdateApply(bool reconnect) {
  auto [staged, err] = state_.get();
  if (!staged) return base::Fail(ipc::NewError("not_staged", "新版本还没下载好，稍后再试"));
  // Much time may pass between staging and the user's click, so the file on disk is hashed again.
  auto sum = fileSHA256(staged->Path);
  if (!sum || !updater::SHA256Equal(*sum, staged->SHA256)) {
    // Clearing the state lets Update spawn a new check; stageUpdate will then find the digest
    // mismatch and download afresh.
    state_.set(std::nullopt, "安装包验证没过，重新下载");
    return base::Fail(ipc::NewError("install_failed", "安装包验证没过，会重新下载，稍后再试"));
  }
  const updater::Verdict safe = updater::SafeToInstall(opts_.running, staged->Version);
  if (!safe.ok) return base::Fail(ipc::NewError("install_failed", safe.reason));
  // The values follow the field order of relaunchMarker, so reordering its members would misplace
  // them.
  relaunchMarker m{opts_.running, staged->Version, opts_.launcher->ActiveConsoleSession(), reconnect,
                   base::FormatRFC3339Nano(clock_.WallNow())};
  {
    std::ofstream out(markerPath(dir_), std::ios::trunc);
    out << base::EncodeJson(m);  // a marker that cannot be written only costs the relaunch
  }
  // afterUpdate builds the same name from the marker's target version to tell the user which log
  // to read, so change both together.
  const std::filesystem::path logPath = dir_ / ("install-" + staged->Version + ".log");
  const std::vector<std::string> args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                                         "/LOG=" + logPath.string()};
  auto first = opts_.launcher->StartDetached(staged->Path, args, dir_, true);
  if (!first) {
    // The second attempt differs only in the last flag; both errors are logged if it fails as
    // well.
    auto second = opts_.launcher->StartDetached(staged->Path, args, dir_, false);
    if (!second) {
      std::error_code ec;
      // No installer is running, so a marker left here would make the next start report an update
      // that never began.
      std::filesystem::remove(markerPath(dir_), ec);
      log(base::Sprintf("🔴 自动更新：起不来安装程序 —— %v / %v", first.error(), second.error()));
      return base::Fail(ipc::NewError("install_failed", "没能启动安装程序：" + second.error().Text()));
    }
  }
  log(base::Sprintf("自动更新：安装程序已启动（%s → %s，日志 %s）", opts_.running, staged->Version, logPath.string()));
  return base::Ok();
}

// Returns true when the service should reconnect, which needs both the recorded wish and a
// successful install.
bool Updater::afterUpdate() {
  const std::filesystem::path path = markerPath(dir_);
  std::ifstream in(path);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  // Removed before its content is judged, so a broken or stale marker is handled once and not at
  // each start. The stream is closed first because an open file may resist deletion on Windows.
  std::filesystem::remove(path, ec);
  auto m = base::DecodeJson<relaunchMarker>(text, base::JsonMode::kTolerant);
  std::optional<base::WallTime> at;
  if (m) {
    auto t = base::ParseRFC3339(m->at);
    if (t) at = *t;
  }
  if (!m || !at || clock_.WallNow() - *at > kMarkerFresh) {
    log("自动更新：relaunch 标记过期或坏了，忽略");
    return false;
  }
  // Success is judged by the version now running, since the installer's own result was never
  // collected.
  const bool installed = opts_.running == m->to;
  if (installed) {
    log(base::Sprintf("✅ 自动更新：%s → %s 装好了", m->from, m->to));
  } else {
    log(base::Sprintf("🔴 自动更新：装完版本还是 %s（应为 %s）—— 看 %s", opts_.running, m->to,
                      (dir_ / ("install-" + m->to + ".log")).string()));
    // Update passes this text on as stage_err, and the empty staged entry allows another attempt.
    state_.set(std::nullopt, "上次更新没装上，会重新试");
  }
  std::filesystem::path self = opts_.self_exe;
  if (self.empty()) self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!self.empty()) {
    // The interface is opened after a failed install too; an error is only logged and does not
    // change the return value.
    auto r = launchInSession(*opts_.launcher, m->session, self.parent_path() / "tovnet.exe");
    if (!r) log(base::Sprintf("自动更新：没能重新打开界面（%v）—— 他自己点一下图标就行", r.error()));
  }
  return m->reconnect && installed;
}

boost::asio::awaitable<void> Updater::Close() {
  auto r = co_await tasks_.Close(std::chrono::seconds(5), clock_);
  (void)r;
}

namespace {

// The coordinator's handler as the source of the update view.
class handlerSource : public updateSource {
 public:
  explicit handlerSource(std::shared_ptr<ipc::Handler> h) : h_(std::move(h)) {}
  boost::asio::awaitable<base::Result<ipc::UpdateView>> Update(base::Context ctx) override {
    return h_->Update(std::move(ctx));
  }

 private:
  std::shared_ptr<ipc::Handler> h_;
};

class updatingHandler : public forwardingHandler {
 public:
  updatingHandler(std::shared_ptr<ipc::Handler> inner, std::shared_ptr<Updater> u,
                  std::shared_ptr<coord::Coordinator> c)
      : forwardingHandler(inner), u_(std::move(u)), c_(std::move(c)), source_(std::make_shared<handlerSource>(inner)) {}

  Op<ipc::UpdateView> Update(base::Context ctx) override { return u_->Update(std::move(ctx), source_); }
  Op<void> UpdateApply(base::Context) override {
    bool reconnect = false;
    if (c_) {
      const ipc::Status s = c_->Status();
      // Recovering counts as connected, so an update applied during a brief drop still asks for a
      // reconnect.
      reconnect = s.state == ipc::kStateConnected || s.state == ipc::kStateRecovering;
    }
    co_return u_->UpdateApply(reconnect);
  }

  std::shared_ptr<updateSource> source() const { return source_; }

 private:
  std::shared_ptr<Updater> u_;
  std::shared_ptr<coord::Coordinator> c_;
  std::shared_ptr<updateSource> source_;
};

// Shared pointers are taken by value so that the updater and source live as long as the coroutine.
// With no source the loop is skipped, but Close still runs.
boost::asio::awaitable<void> runUpdateLoop(std::shared_ptr<Updater> u, std::shared_ptr<updateSource> source,
                                           base::Context ctx, LogFunc logf) {
  u->setLog(std::move(logf));
  if (source) co_await u->autoUpdateLoop(ctx, source);
  co_await u->Close();
}

}  // namespace

std::shared_ptr<ipc::Handler> updateHandler(std::shared_ptr<ipc::Handler> inner, std::shared_ptr<Updater> u,
                                            std::shared_ptr<coord::Coordinator> c) {
  return std::make_shared<updatingHandler>(std::move(inner), std::move(u), std::move(c));
}

RuntimeOptions withUpdates(RuntimeOptions opts, std::shared_ptr<Updater> u) {
  HandlerFactory base = opts.handler ? opts.handler : HandlerFactory(CoordinatorHandler);
  // The loop asks the same coordinator handler that answers "update".
  auto sources = std::make_shared<std::shared_ptr<updateSource>>();
  // Both lambdas share the outer pointer, so the source stored here becomes visible to updateLoop,
  // although that lambda was created before any handler existed.
  opts.handler = [base, u, sources](std::shared_ptr<coord::Coordinator> c) {
    auto inner = base(c);
    *sources = std::make_shared<handlerSource>(inner);
    return updateHandler(inner, u, c);
  };
  opts.afterUpdate = [u](LogFunc logf) {
    // The logger is set before afterUpdate runs, because log drops lines while none is set.
    u->setLog(logf);
    return u->afterUpdate();
  };
  opts.updateLoop = [u, sources](base::Context ctx, std::shared_ptr<coord::Coordinator>, LogFunc logf) {
    // The cell is read when the loop starts, not when the options are built; it is still null if
    // the handler factory has not run.
    return runUpdateLoop(u, *sources, std::move(ctx), std::move(logf));
  };
  return opts;
}

}  // namespace tov::service
