/*
 * Exercises the updater end to end on one test loop with a manual clock: an in-memory TLS peer
 * serves the signature and installer, while fakes stand in for the update source and the process
 * launcher. Most tests queue replies with Serve, build an updater over a temporary directory, run
 * its coroutine on the loop, then read back the staged state, log lines, files and request counts.
 * Time moves by hand, so intervals of minutes or hours are checked to the second. The last test
 * differs: it starts real processes through the real launcher and waits in real time for the file
 * they leave.
 */
#include "clientcore/win/cmd/tov-service/update.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/json.h"
#include "base/task.h"
#include "base/testing/http_peer.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "clientcore/win/cmd/tov-service/service.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/update_signer.h"

namespace tov::service {
namespace {

using Reply = base::testkit::HttpReply;
using tests::fixtures::Sha256Hex;
using tests::fixtures::UpdateSigner;

// A file that cannot be opened reads as an empty string, so callers compare with expected content
// instead of testing for failure. Binary mode keeps the bytes exact for the installer comparison.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Answers with whatever view holds at the time of the call, so a test can change the reply between
// checks. asked counts each call, including those that end in err.
class FixedSource : public updateSource {
 public:
  ipc::UpdateView view;
  std::optional<base::Error> err;
  int asked = 0;
  boost::asio::awaitable<base::Result<ipc::UpdateView>> Update(base::Context) override {
    ++asked;
    if (err) co_return base::Fail(*err);
    co_return view;
  }
};

// Stands in for the process launcher and records what it was asked to run, so no installer or user
// interface starts. Refused starts are recorded too, which lets a test see the arguments of both
// attempts.
class FakeLauncher : public SessionLauncher {
 public:
  struct Start {
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::filesystem::path dir;
    bool breakaway;
  };
  uint32_t session = 7;
  // Compared with the number of starts since construction, not since this field was last set.
  // After two recorded starts, a value of 4 makes the third and fourth fail.
  int failStarts = 0;  // how many starts fail, from the first
  std::vector<Start> starts;
  std::vector<std::pair<uint32_t, std::filesystem::path>> launches;

  uint32_t ActiveConsoleSession() override { return session; }
  base::Result<void> LaunchInSession(uint32_t s, const std::filesystem::path& exe) override {
    launches.emplace_back(s, exe);
    return base::Ok();
  }
  base::Result<void> StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                   const std::filesystem::path& dir, bool breakaway) override {
    // Recorded before the refusal check, so the size already counts this call: with failStarts 1,
    // the first call sees size 1 and fails, the second sees 2 and succeeds.
    starts.push_back({exe, args, dir, breakaway});
    if (static_cast<int>(starts.size()) <= failStarts) {
      return base::Fail(base::Errorf("start %d refused", static_cast<int64_t>(starts.size())));
    }
    return base::Ok();
  }
};

constexpr const char* kUrl = "https://dl.test/TovNet-Setup-0.5.0.exe";

// The download host is an in-memory peer over TLS at "dl.test:443"; the updater, its
// downloads and its loop run on the test loop and its manual clock.
class UpdateTest : public ::testing::Test {
 protected:
  // A fixed wall time, 20000 days after the clock's zero, keeps the markers' timestamps and their
  // age independent of the day the test runs.
  UpdateTest() { clock_.SetWall(base::WallTime(std::chrono::hours(24 * 20000))); }

  void SetUp() override {
    // The certificate must name dl.test, the host in kUrl, and come from the same authority that
    // the client gets as its root below; otherwise the TLS handshake would fail before any update
    // logic ran.
    auto cert = ca_.Issue({"dl.test"});
    server_ = base::testkit::HttpPeer::New(
        {.clock = &clock_, .tls = base::http::TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}}});
    net_.Listen("dl.test:443", server_->Acceptor());
    base::http::TransportOptions to;
    // Connections go through the in-memory network, so the https addresses in these tests need no
    // DNS or real sockets.
    to.dial = net_.Dialer();
    to.clock = &clock_;
    to.roots = base::http::TlsRoots{ca_.CertPem()};
    fetch_ = httpFetchWith(base::http::Transport::New(to));
    // Tests that need another key change keys_ before they call NewUpdater or Stage, because both
    // take the settings at that moment.
    keys_.public_key = signer_.PublicKeyBase64();
    keys_.download_hosts = {"dl.test"};
    source_ = std::make_shared<FixedSource>();
    source_->view.has = true;
    source_->view.latest = "0.5.0";
    source_->view.url = kUrl;
  }

  // Signs the digest of the very bytes it serves, so the pair verifies. The paths stay those of
  // 0.5.0 whatever version the manifest claims.
  void Serve(const std::string& installer, const std::string& version = "0.5.0") {
    server_->Set("/TovNet-Setup-0.5.0.exe.sig", Reply::Status(200, signer_.Manifest(version, Sha256Hex(installer))));
    server_->Set("/TovNet-Setup-0.5.0.exe", Reply::Status(200, installer));
  }

  // Each call gives an updater with nothing staged in memory but the same directory, launcher and
  // log list, which is how tests model a service restart. Lines from successive updaters collect
  // in logs_ unless the test clears it.
  std::unique_ptr<Updater> NewUpdater(std::string running = "0.4.22") {
    UpdaterOptions o;
    o.running = std::move(running);
    o.dir = tmp_ / "update";
    o.keys = keys_;
    o.fetch = fetch_;
    o.launcher = launcher_;
    o.clock = &clock_;
    // The user interface is looked for beside this path, so a relaunch is expected to name
    // bin/tovnet.exe under the temporary directory.
    o.self_exe = tmp_ / "bin" / "tov-service.exe";
    auto u = std::make_unique<Updater>(o);
    u->setLog([this](const std::string& l) { logs_.push_back(l); });
    return u;
  }

  // Calls stageUpdate directly, without an Updater, so the test sees the raw error and no state or
  // log is involved. The verifier is passed by reference; it outlives the coroutine because Run
  // finishes before this function returns.
  base::Result<winStaged> Stage(const std::string& url, const std::string& current = "0.4.22") {
    updater::Verifier v(keys_);
    return loop_.Run(stageUpdate(base::Context::Background(), current, url, tmp_ / "update", fetch_, v)).value();
  }

  // Names the partial downloads left behind. A missing update directory sets ec and gives an empty
  // list, which is right for refusals that happen before anything is written.
  std::vector<std::string> PartFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tmp_ / "update", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") out.push_back(it->path().filename().string());
    }
    return out;
  }

  // Declared first because clock_ refers to the loop's clock and net_ takes its address; members
  // are destroyed in reverse order, so the loop outlives both.
  base::testkit::Loop loop_;
  base::ManualClock& clock_ = loop_.clock();
  base::testkit::TempDir tmp_;
  tests::fixtures::TestCA ca_;
  base::testkit::MemNet net_{&clock_};
  base::testkit::HttpPeerPtr server_;
  UpdateSigner signer_;
  updater::Settings keys_;
  FetchFunc fetch_;
  std::shared_ptr<FixedSource> source_;
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::vector<std::string> logs_;
};

TEST_F(UpdateTest, CheckStagesAVerifiedInstallerAndReusesItLater) {
  const std::string installer = "MZ installer bytes";
  Serve(installer);
  std::filesystem::create_directories(tmp_ / "update");
  // Two leftovers of an older release: the installer has the prefix that cleanup removes, the log
  // does not and must survive.
  std::ofstream(tmp_ / "update" / "TovNet-Setup-0.4.30.exe") << "old";
  std::ofstream(tmp_ / "update" / "install-0.4.30.log") << "log";
  {
    auto u = NewUpdater();
    // A zero interval switches off the spacing between attempts, so the repeated checks below are
    // not held back by the clock.
    loop_.Run(u->checkAndStage(base::Context::Background(), source_, base::Duration::zero())).value();
    auto [staged, err] = u->state().get();
    ASSERT_TRUE(staged) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(staged->Version, "0.5.0");
    EXPECT_EQ(staged->Path, tmp_ / "update" / "TovNet-Setup-0.5.0.exe");
    EXPECT_EQ(ReadFile(staged->Path), installer);
    // The installer is started as a program later, so the owner's execute bit must be set once it
    // is staged.
    EXPECT_NE(std::filesystem::status(staged->Path).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    EXPECT_EQ(staged->SHA256, Sha256Hex(installer));
    std::vector<std::string> want = {
        "自动更新：发现 0.5.0（当前 0.4.22），开始下载并验证",
        "自动更新：清掉旧的 TovNet-Setup-0.4.30.exe",
        "✅ 自动更新：0.5.0 已就绪（sha256 " + Sha256Hex(installer).substr(0, 12) + "…），等用户点「更新」",
    };
    EXPECT_EQ(logs_, want);
    EXPECT_TRUE(std::filesystem::exists(tmp_ / "update" / "install-0.4.30.log"));
    // Already staged: nothing more is asked of the server.
    loop_.Run(u->checkAndStage(base::Context::Background(), source_, base::Duration::zero())).value();
    EXPECT_EQ(server_->RequestsTo("/TovNet-Setup-0.5.0.exe.sig").size(), 1u);
  }
  // After a restart nothing is staged; the installer on disk is re-used without a download.
  auto u = NewUpdater();
  loop_.Run(u->checkAndStage(base::Context::Background(), source_, base::Duration::zero())).value();
  EXPECT_TRUE(u->state().get().first);
  // The second signature request shows that the manifest is fetched anew after a restart, and the
  // single installer request shows that the bytes on disk were matched against it instead of being
  // downloaded again.
  EXPECT_EQ(server_->RequestsTo("/TovNet-Setup-0.5.0.exe.sig").size(), 2u);
  EXPECT_EQ(server_->RequestsTo("/TovNet-Setup-0.5.0.exe").size(), 1u);
}

TEST_F(UpdateTest, NothingNewerDoesNothing) {
  // The first view has an address but leaves has at its default; the second has the flag but no
  // address. Both must stop before the log line that announces a download, hence the empty log.
  for (auto view : {ipc::UpdateView{.latest = "0.5.0", .url = kUrl}, ipc::UpdateView{.latest = "0.5.0", .has = true}}) {
    source_->view = view;
    auto u = NewUpdater();
    loop_.Run(u->checkAndStage(base::Context::Background(), source_, base::Duration::zero())).value();
    EXPECT_FALSE(u->state().get().first);
    EXPECT_EQ(u->state().get().second, "");
  }
  EXPECT_TRUE(logs_.empty());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UpdateTest, AKeyThatDoesNotDecodeRefusesEveryUpdate) {
  // Valid files are on the server, so the refusal and the absence of requests can come only from
  // the broken key.
  Serve("installer");
  keys_.public_key = "not a key";
  auto u = NewUpdater();
  loop_.Run(u->checkAndStage(base::Context::Background(), source_, base::Duration::zero())).value();
  EXPECT_FALSE(u->state().get().first);
  EXPECT_EQ(u->state().get().second, "更新签名公钥设置坏了，不装任何更新");
  EXPECT_EQ(logs_.back(), "🔴 自动更新：0.5.0 没能就绪 —— 更新签名公钥设置坏了，不装任何更新");
  EXPECT_TRUE(server_->Requests().empty());
}

// Each row breaks one condition of staging and expects an error, no partial file and no installer
// under its final name. An empty want means that only the failure is checked, not its text. An
// empty body makes the installer answer 404.
TEST_F(UpdateTest, StagingRefusals) {
  const std::string good = "installer";
  struct Case {
    const char* name;
    std::string url;
    std::string sig;
    std::string body;
    int sig_status = 200;
    std::string want;
  } cases[] = {
      {"query after .exe", std::string(kUrl) + "?x=1", "", "", 200, std::string("更新地址不是 .exe：") + kUrl + "?x=1"},
      {"foreign host", "https://evil.test/TovNet-Setup-0.5.0.exe", "", "", 200, ""},
      {"no signature", kUrl, "", good, 404, std::string("拿不到签名文件：下载 ") + kUrl + ".sig 回了 404"},
      {"signature too big", kUrl, std::string(4097, 'x'), good, 200,
       std::string("拿不到签名文件：") + kUrl + ".sig 超过 4096 字节"},
      {"digest differs", kUrl, signer_.Manifest("0.5.0", Sha256Hex("other")), good, 200,
       "下下来的安装包和签名里的摘要对不上（得 " + Sha256Hex(good).substr(0, 12) + "…）"},
      {"not newer", kUrl, signer_.Manifest("0.4.22", Sha256Hex(good)), good, 200, ""},
      {"installer missing", kUrl, signer_.Manifest("0.5.0", Sha256Hex(good)), "", 200,
       std::string("下载安装包失败：下载 ") + kUrl + " 回了 404"},
  };
  for (const auto& c : cases) {
    server_->Set("/TovNet-Setup-0.5.0.exe.sig", Reply::Status(c.sig_status, c.sig));
    server_->Set("/TovNet-Setup-0.5.0.exe", c.body.empty() ? Reply::Status(404) : Reply::Status(200, c.body));
    // The rows share one update directory, so the file checks after each one also keep a leftover
    // from reaching the next row.
    auto r = Stage(c.url);
    ASSERT_FALSE(r) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
    EXPECT_TRUE(PartFiles().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "update" / "TovNet-Setup-0.5.0.exe")) << c.name;
  }
}

TEST_F(UpdateTest, OversizedInstallerIsRefusedWithoutPartFile) {
  // One byte over the limit, 314572801 in all, with a matching manifest, so size is the only
  // ground for refusal.
  Serve(std::string(kInstallerLimit + 1, 'x'));
  auto r = Stage(kUrl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("下载安装包失败：") + kUrl + " 超过 314572800 字节");
  EXPECT_TRUE(PartFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "update" / "TovNet-Setup-0.5.0.exe"));
}

TEST_F(UpdateTest, FetchLimitIsInclusive) {
  server_->Set("/f", Reply::Status(200, "0123456789"));
  const std::string url = "https://dl.test/f";
  // An empty path returns the body in the result. The body has 10 bytes, so a limit of 10 passes
  // and the limit of 9 below fails.
  auto at = loop_.Run(fetch_(base::Context::Background(), url, 10, {})).value();
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(*at, "0123456789");
  auto over = loop_.Run(fetch_(base::Context::Background(), url, 9, {})).value();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), url + " 超过 9 字节");
  auto file = tmp_ / "f.part";
  auto toFile = loop_.Run(fetch_(base::Context::Background(), url, 10, file)).value();
  ASSERT_TRUE(toFile) << toFile.error().Text();
  // With a path given, the bytes go to the file and the returned string stays empty.
  EXPECT_EQ(*toFile, "");
  EXPECT_EQ(ReadFile(file), "0123456789");
}

TEST_F(UpdateTest, LoopChecksAfterTwoMinutesThenEverySixHours) {
  source_->view.has = false;  // each check asks and stops there
  auto u = NewUpdater();
  const base::MonoTime start = clock_.Now();
  base::TaskGroup group;
  group.Spawn(u->autoUpdateLoop(group.ctx(), source_));
  loop_.RunUntilIdle();
  // Exactly one pending timer means that the loop is parked on its wait and nothing else will wake
  // it, so NextDue is the time of the next check.
  ASSERT_EQ(clock_.Pending(), 1u);
  EXPECT_EQ(clock_.NextDue(), start + std::chrono::minutes(2));
  // Stops one second short of the first check, so that the next single second proves the exact
  // moment.
  loop_.Advance(std::chrono::minutes(2) - std::chrono::seconds(1));
  EXPECT_EQ(source_->asked, 0);
  loop_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(source_->asked, 1);
  ASSERT_EQ(clock_.Pending(), 1u);
  EXPECT_EQ(clock_.NextDue(), start + std::chrono::minutes(2) + std::chrono::hours(6));
  loop_.Advance(std::chrono::hours(6));
  ASSERT_EQ(source_->asked, 2);
  ASSERT_EQ(clock_.Pending(), 1u);
  // Closing must end a loop that is parked on its six-hour wait; the count afterwards shows that
  // ending it does not trigger another check.
  ASSERT_TRUE(loop_.Run(group.Close(std::chrono::seconds(5), clock_)).value());
  EXPECT_EQ(source_->asked, 2);
  EXPECT_TRUE(logs_.empty());
}

// Walks through a failed attempt, a repeated question inside the waiting period, and a successful
// attempt once it has passed. The answer comes before the background attempt finishes, so each
// result shows up in the following question.
TEST_F(UpdateTest, UpdateAskedTwiceStartsOneAttempt) {
  server_->Set("/TovNet-Setup-0.5.0.exe.sig", Reply::Status(404));
  auto u = NewUpdater();
  auto sigs = [this] { return server_->RequestsTo("/TovNet-Setup-0.5.0.exe.sig").size(); };
  auto ask = [&] {
    auto v = loop_.Run(u->Update(base::Context::Background(), source_)).value();
    EXPECT_TRUE(v);
    return *v;
  };
  ask();
  loop_.RunUntilIdle();  // the attempt runs in a task of its own
  ASSERT_FALSE(u->state().get().second.empty());
  EXPECT_EQ(sigs(), 1u);
  // No time has passed since the first attempt. Had this question started another one, the
  // signature count further down would be 3 instead of 2.
  ipc::UpdateView v = ask();  // within 10 minutes: no new attempt
  EXPECT_FALSE(v.staged);
  EXPECT_EQ(v.stage_err, std::string("拿不到签名文件：下载 ") + kUrl + ".sig 回了 404");
  // Exactly 10 minutes is enough, since begin refuses only when less than the interval has passed.
  loop_.Advance(std::chrono::minutes(10));
  Serve("installer");
  ask();
  loop_.RunUntilIdle();
  ASSERT_TRUE(u->state().get().first.has_value());
  EXPECT_EQ(sigs(), 2u);
  v = ask();
  EXPECT_TRUE(v.staged);
  EXPECT_EQ(v.staged_version, "0.5.0");
  EXPECT_EQ(v.stage_err, "");
}

TEST_F(UpdateTest, ApplyChecksTheStagedFileAgain) {
  auto u = NewUpdater();
  auto none = u->UpdateApply(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), ipc::NewError("not_staged", "新版本还没下载好，稍后再试").Text());

  Serve("installer");
  loop_.Run(u->checkAndStage(base::Context::Background(), source_, base::Duration::zero())).value();
  auto staged = u->state().get().first;
  ASSERT_TRUE(staged);
  // Appending keeps the file in place but changes its digest, so the refusal comes from hashing it
  // again at apply time and not from its absence.
  std::ofstream(staged->Path, std::ios::app) << "tampered";
  auto bad = u->UpdateApply(true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), ipc::NewError("install_failed", "安装包验证没过，会重新下载，稍后再试").Text());
  // The staged entry must be dropped along with the error; while it stayed, the next check would
  // find the version already staged and not download it again.
  EXPECT_FALSE(u->state().get().first);
  EXPECT_EQ(u->state().get().second, "安装包验证没过，重新下载");
  EXPECT_TRUE(launcher_->starts.empty());
  EXPECT_FALSE(std::filesystem::exists(markerPath(u->dir())));

  // The next check downloads again; this time the installer starts (after one refused start).
  loop_.Run(u->checkAndStage(base::Context::Background(), source_, base::Duration::zero())).value();
  launcher_->failStarts = 1;
  auto ok = u->UpdateApply(true);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(launcher_->starts.size(), 2u);
  const auto log = (u->dir() / "install-0.5.0.log").string();
  std::vector<std::string> args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/LOG=" + log};
  EXPECT_EQ(launcher_->starts[1].args, args);
  EXPECT_EQ(launcher_->starts[1].dir, u->dir());
  // The first try asks to break away and the second does not, so a refusal of the first kind still
  // leaves a way to start the installer.
  EXPECT_TRUE(launcher_->starts[0].breakaway);
  EXPECT_FALSE(launcher_->starts[1].breakaway);
  const std::string text = ReadFile(markerPath(u->dir()));
  // Only the prefix is compared because the timestamp follows it. Session 7 comes from the fake
  // launcher and reconnect from the argument of UpdateApply.
  EXPECT_TRUE(text.starts_with(R"({"from":"0.4.22","to":"0.5.0","session":7,"reconnect":true,"at":")")) << text;
  EXPECT_EQ(logs_.back(), "自动更新：安装程序已启动（0.4.22 → 0.5.0，日志 " + log + "）");

  // Two starts are already recorded, so 4 refuses both tries of this call. The caller gets the
  // last reason only, while the log joins both; the marker must go, or the next service start
  // would report on an install that never began.
  launcher_->failStarts = 4;
  auto failed = u->UpdateApply(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), ipc::NewError("install_failed", "没能启动安装程序：start 4 refused").Text());
  EXPECT_FALSE(std::filesystem::exists(markerPath(u->dir())));
  EXPECT_EQ(logs_.back(), "🔴 自动更新：起不来安装程序 —— start 3 refused / start 4 refused");
}

// Each row writes a marker, starts a fresh updater and checks the outcome. Fresh means at most 15
// minutes old, inclusive: exactly 15 minutes passes and 901 seconds is stale. A wrong running
// version reopens the interface but does not reconnect, although the marker asks for it.
TEST_F(UpdateTest, AfterUpdateReadsTheMarkerOnce) {
  const auto now = clock_.WallNow();
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::string running;
    bool want;
    std::vector<std::string> logs;
    std::string stageErr;
    bool launched;
  } cases[] = {
      {"no marker", std::nullopt, "0.5.0", false, {}, "", false},
      {"installed",
       R"({"from":"0.4.22","to":"0.5.0","session":7,"reconnect":true,"at":")" +
           base::FormatRFC3339Nano(now - std::chrono::minutes(15)) + "\"}",
       "0.5.0",
       true,
       {"✅ 自动更新：0.4.22 → 0.5.0 装好了"},
       "",
       true},
      {"stale",
       R"({"from":"0.4.22","to":"0.5.0","session":7,"reconnect":true,"at":")" +
           base::FormatRFC3339Nano(now - std::chrono::seconds(901)) + "\"}",
       "0.5.0",
       false,
       {"自动更新：relaunch 标记过期或坏了，忽略"},
       "",
       false},
      {"broken", "{not json", "0.5.0", false, {"自动更新：relaunch 标记过期或坏了，忽略"}, "", false},
      {"not installed",
       R"({"from":"0.4.22","to":"0.5.0","session":7,"reconnect":true,"at":")" +
           base::FormatRFC3339Nano(now + std::chrono::minutes(5)) + "\"}",
       "0.4.22",
       false,
       {"🔴 自动更新：装完版本还是 0.4.22（应为 0.5.0）—— 看 " + (tmp_ / "update" / "install-0.5.0.log").string()},
       "上次更新没装上，会重新试",
       true},
      {"nobody at the console",
       R"({"from":"0.4.22","to":"0.5.0","session":4294967295,"reconnect":true,"at":")" + base::FormatRFC3339Nano(now) +
           "\"}",
       "0.5.0",
       true,
       {"✅ 自动更新：0.4.22 → 0.5.0 装好了",
        "自动更新：没能重新打开界面（现在没有人登录在控制台上）—— 他自己点一下图标就行"},
       "",
       false},
  };
  // The marker is written with a plain ofstream, which does not create missing directories.
  std::filesystem::create_directories(tmp_ / "update");
  for (const auto& c : cases) {
    logs_.clear();
    launcher_->launches.clear();
    if (c.marker) std::ofstream(markerPath(tmp_ / "update")) << *c.marker;
    auto u = NewUpdater(c.running);
    EXPECT_EQ(u->afterUpdate(), c.want) << c.name;
    EXPECT_EQ(logs_, c.logs) << c.name;
    EXPECT_EQ(u->state().get().second, c.stageErr) << c.name;
    // The marker must be gone in every row, stale and broken ones included, so that one install is
    // not reported at two service starts.
    EXPECT_FALSE(std::filesystem::exists(markerPath(tmp_ / "update"))) << c.name;
    ASSERT_EQ(launcher_->launches.size(), c.launched ? 1u : 0u) << c.name;
    if (c.launched) {
      EXPECT_EQ(launcher_->launches[0].first, 7u);
      EXPECT_EQ(launcher_->launches[0].second, tmp_ / "bin" / "tovnet.exe");
    }
  }
}

TEST_F(UpdateTest, RuntimeHooksReachTheUpdater) {
  // The running version equals the marker's "to", so the hook takes the successful path.
  std::shared_ptr<Updater> u = NewUpdater("0.5.0");
  RuntimeOptions o = withUpdates(RuntimeOptions{}, u);
  ASSERT_TRUE(o.handler && o.afterUpdate && o.updateLoop);
  std::filesystem::create_directories(u->dir());
  std::ofstream(markerPath(u->dir())) << R"({"from":"0.4.22","to":"0.5.0","session":7,"reconnect":true,"at":")" +
                                             base::FormatRFC3339Nano(clock_.WallNow()) + "\"}";
  std::vector<std::string> serviceLog;
  EXPECT_TRUE(o.afterUpdate([&](const std::string& l) { serviceLog.push_back(l); }));
  ASSERT_FALSE(serviceLog.empty());
  EXPECT_EQ(serviceLog[0], "✅ 自动更新：0.4.22 → 0.5.0 装好了");
  EXPECT_FALSE(o.afterUpdate([](const std::string&) {}));  // consumed
}

// Waits for a file that a process moves into a directory, as inotify reports the directory's
// changes (a bounded real time: the process runs by itself).
class DirWatch {
 public:
  // Both flags matter: close-on-exec keeps the descriptor out of programs started later, and
  // non-blocking lets WaitFor empty the queue without hanging.
  explicit DirWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE), 0);
  }
  ~DirWatch() { ::close(fd_); }
  // The limit covers the whole wait, however many events arrive. Looking for the file before
  // polling loses nothing: a file that arrives in between leaves an event queued, and poll returns
  // at once.
  bool WaitFor(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::filesystem::exists(path)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // On a timeout or a poll error the file gets one last look, since it may have arrived just
      // then.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::filesystem::exists(path);
      char buf[4096];
      // Unread events would make the next poll return at once and turn the wait into a busy loop.
      // The event contents do not matter, because the loop looks for the path itself.
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  int fd_;
};

// The real launcher: a program started in the console user's session runs with that user's
// ids, in its own directory; the detached start passes the arguments as they are.
TEST(ProcessLauncherTest, StartsWithTheUsersIds) {
  // Switching to another user's ids and changing ownership need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testkit::TempDir tmp;
  const uid_t nobody = 65534;
  auto runUser = tmp / "run-user";
  // The launcher finds the console user from the entry in this folder: the directory named 65534
  // gives session 65534.
  std::filesystem::create_directories(runUser / "65534");
  ASSERT_EQ(::chown((runUser / "65534").c_str(), nobody, nobody), 0);
  // The unprivileged user must be able to pass through the temporary directory and create its
  // output in bin, hence the wider modes set below.
  auto bin = tmp / "bin";
  std::filesystem::create_directories(bin);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(bin.c_str(), 0777);
  {
    std::ofstream s(bin / "tovnet.exe");
    // The output is written under a temporary name and then renamed, so once "out" exists it is
    // complete and can be read at once.
    s << "#!/bin/sh\nid -u > out.tmp; id -G >> out.tmp; echo \"$HOME $@\" >> out.tmp; mv out.tmp out\n";
  }
  ::chmod((bin / "tovnet.exe").c_str(), 0755);
  auto l = NewProcessLauncher({.run_user = runUser});
  EXPECT_EQ(l->ActiveConsoleSession(), 65534u);
  // Set up before the launch, so that the move of the output file is reported even if the process
  // finishes quickly.
  DirWatch watch(bin);
  ASSERT_TRUE(launchInSession(*l, 65534, bin / "tovnet.exe"));
  ASSERT_TRUE(watch.WaitFor(bin / "out"));
  std::string got = ReadFile(bin / "out");
  EXPECT_TRUE(got.starts_with("65534\n65534\n")) << got;  // the user's ids and groups, none of ours
  // Without this the next wait would return at once on the old output.
  std::filesystem::remove(bin / "out");

  ASSERT_TRUE(l->StartDetached(bin / "tovnet.exe", {"/SP-", "/LOG=a b.log"}, bin, true));
  ASSERT_TRUE(watch.WaitFor(bin / "out"));
  got = ReadFile(bin / "out");
  // The detached start keeps the service's own ids, root here, unlike the start in a session.
  EXPECT_TRUE(got.starts_with("0\n")) << got;
  EXPECT_NE(got.find(" /SP- /LOG=a b.log\n"), std::string::npos) << got;

  // A program that cannot be executed must come back as an error to the caller, which is what lets
  // UpdateApply try again or report it.
  auto missing = l->StartDetached(bin / "missing.exe", {}, bin, true);
  EXPECT_FALSE(missing);
  auto noUser = launchInSession(*l, kNoSession, bin / "tovnet.exe");
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().Text(), "现在没有人登录在控制台上");
  EXPECT_EQ(NewProcessLauncher({.run_user = tmp / "none"})->ActiveConsoleSession(), kNoSession);
}

}  // namespace
}  // namespace tov::service
