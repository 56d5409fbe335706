// `ping` against a real pipe server, and `selftest` with its own coordinator and private pipe
// in the test's directories.
#include "clientcore/win/cmd/tov-service/selftest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "base/testing/testing.h"
#include "base/text.h"
#include "clientcore/shared/ipc/test_fixture.h"

namespace tov::service {
namespace {

using namespace std::chrono_literals;

// Keeps the registry stand-in that the coordinator's wiring reads inside the test.
class Environment : public ::testing::Environment {
 public:
  // Runs before the first test, so the variable is in place before a coordinator is built. The
  // final 1 overwrites a value inherited from the shell.
  void SetUp() override { ::setenv("TOV_WIN_STATE_DIR", state_.path().c_str(), 1); }
  base::testkit::TempDir state_;
};
// Registered during static initialisation, before the tests start. Googletest takes ownership of
// the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

boost::asio::awaitable<void> Serve(base::Context ctx, std::shared_ptr<ipc::Server> server, std::string name,
                                   platform::win::PipeSettings settings) {
  // The listener's result is dropped: the tests judge the server by what ping gets from it.
  auto r = co_await ipc::Listen(ctx, server, name, settings);
  (void)r;
}

// A pipe server over a scripted handler on the service's pipe name in the test's directory.
class PingTest : public ::testing::Test {
 protected:
  // A run directory per test keeps the fixed pipe name from colliding with another test's server.
  void SetUp() override { settings_.run_dir = (dir_ / "run").string(); }
  // Ends the listener while the server, the handler and the directory still exist, waiting at most
  // 5 s.
  void TearDown() override { (void)tasks_.CloseBlocking(5s); }
  // Called by each test rather than from SetUp: the handler's script must be complete before the
  // listener can use it, and one test needs no server at all.
  void StartServer() {
    server_ = std::make_shared<ipc::Server>(handler_);
    // Runs on one of the runtime's own loops because ping blocks the test's thread. The group's
    // context lets TearDown stop it.
    tasks_.Spawn(Serve(tasks_.ctx(), server_, std::string(ipc::kPipeName), settings_), base::Runtime::Get().NextLoop());
  }
  base::Result<void> Ping(std::string& printed, base::Duration timeout = 3s) {
    std::ostringstream out;
    PingOptions o;
    o.pipe = settings_;
    o.timeout = timeout;
    o.out = &out;
    auto r = ping(o);
    // Copied before the result is looked at, so failing cases can check what was printed too.
    printed = out.str();
    return r;
  }

  // Declared first and therefore destroyed last, after the task group and the server that use
  // paths beneath it.
  base::testkit::TempDir dir_;
  platform::win::PipeSettings settings_;
  std::shared_ptr<ipc::testing::FakeHandler> handler_ = std::make_shared<ipc::testing::FakeHandler>();
  std::shared_ptr<ipc::Server> server_;
  base::TaskGroup tasks_;
};

TEST_F(PingTest, PrintsTheRunningServicesStatus) {
  handler_->status.state = "connected";
  handler_->status.logged_in = true;
  // Set although ping does not print it; the exact comparison below would fail if it appeared.
  handler_->status.exit_ip = "203.0.113.7";
  StartServer();
  std::string printed;
  auto r = Ping(printed);
  ASSERT_TRUE(r) << r.error().Text();
  // Compares the whole output, so an added or missing line fails. The name shown is the default
  // one, because Ping leaves pipeName empty.
  EXPECT_EQ(printed,
            "✅ 连上了正在跑的服务（\\\\.\\pipe\\tovnet-ctl）\n"
            "   身份: 普通用户进程 → SYSTEM 服务建的管道（SDDL 的 IU 在起作用）\n"
            "   状态: connected   已登录: true\n");
  ASSERT_EQ(handler_->Count(), 1u);
  EXPECT_EQ(handler_->Last()->method, "Status");
}

// An event pushed between the request and its reply is skipped.
TEST_F(PingTest, SkipsAnEventBeforeTheReply) {
  handler_->status.state = "idle";
  // Holds back the Status reply until the test has pushed its event, which fixes the order of the
  // two frames.
  auto gate = std::make_shared<base::Event>();
  handler_->On("Status", {.gate = gate});
  StartServer();
  std::string printed;
  base::Result<void> r = base::Ok();
  // Ping blocks until the reply comes, so it needs a thread of its own. That thread writes r and
  // printed, which may be read only after the join.
  std::thread t([&] { r = Ping(printed); });
  // The server runs on the runtime's loops and Ping on a thread of its own.
  ASSERT_TRUE(handler_->WaitCalls(1));
  EXPECT_EQ(handler_->Count(), 1u);
  ipc::Status pushed;
  pushed.state = "connecting";
  // Sent while the call is still waiting at the gate: the request has arrived and its reply has
  // not been written.
  server_->Broadcast("status", pushed);
  gate->Set();
  t.join();
  ASSERT_TRUE(r) << r.error().Text();
  // The idle state comes from the reply; the pushed event said connecting, so printing that would
  // mean the event was taken for the answer.
  EXPECT_NE(printed.find("   状态: idle   已登录: false\n"), std::string::npos) << printed;
}

TEST_F(PingTest, AnErrorReplyIsTheCommandsError) {
  handler_->On("Status", {.fail = ipc::NewError("internal", "坏了")});
  StartServer();
  std::string printed;
  auto r = Ping(printed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "服务回了个错：internal / 坏了");
  // The success lines come after the reply's ok check, so an error reply prints nothing.
  EXPECT_EQ(printed, "");
}

TEST_F(PingTest, NoServiceFailsWithTheHints) {
  std::string printed;
  // No server was started, so the dial uses up its whole timeout; 200 ms keeps that short.
  auto r = Ping(printed, 200ms);
  ASSERT_FALSE(r);
  const std::string& text = r.error().Text();
  // The pipe is named twice, once by ping and once by the dial error it wraps. Only the start and
  // the end are compared, leaving the underlying cause between them open.
  EXPECT_TRUE(text.starts_with("连不上 \\\\.\\pipe\\tovnet-ctl：连 \\\\.\\pipe\\tovnet-ctl 超时：")) << text;
  EXPECT_TRUE(
      text.ends_with("\n   · 拒绝访问 → SDDL 少了 IU，普通用户进不来（UI 也会打不开）\n"
                     "   · 找不到   → 服务没跑，或者它还没把管道建起来"))
      << text;
}

// The self-test in the test's directories: its temporary data directory, its private pipe
// and the access check's test directory.
class SelfTestTest : public ::testing::Test {
 protected:
  SelfTestOptions Options(std::ostringstream& out) {
    SelfTestOptions o;
    o.out = &out;
    o.pipe.run_dir = (dir_ / "run").string();
    // mkdtemp needs an existing parent, so the root is created here.
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "data");
    o.tempRoot = dir_ / "tmp";
    o.acl.parent = dir_ / "data";
    return o;
  }
  // is_empty throws for a path that does not exist, so this also shows that the parent directory
  // itself was left in place.
  bool Empty(const std::filesystem::path& p) { return std::filesystem::is_empty(p); }

  base::testkit::TempDir dir_;
};

TEST_F(SelfTestTest, AllSixRequestsAndTheAccessCheckPass) {
  std::ostringstream out;
  auto o = Options(out);
  auto r = selfTest(o);
  const std::string printed = out.str();
  ASSERT_TRUE(r) << r.error().Text() << "\n" << printed;
  EXPECT_TRUE(printed.starts_with("✅ 管道建起来了，也连上了：\\\\.\\pipe\\tovnet-ctl-selftest\n\n")) << printed;
  // Each row with its padded columns; none with a verdict.
  for (const char* row : {
           "  status                       ok=true  err=             msg=\n",
           "  gateway                      ok=false err=path_denied  msg=",
           "  gateway                      ok=false err=auth_required msg=",
           "  connect                      ok=false err=auth_required msg=",
           "  rm -rf                       ok=false err=unknown_cmd  msg=",
           "  disconnect                   ok=true  err=             msg=\n      数据: （无）\n",
       }) {
    // Padding follows the format string: err is at least 12 wide, so path_denied (11 characters)
    // is followed by two spaces and auth_required (13) by just one.
    EXPECT_NE(printed.find(row), std::string::npos) << row << " in\n" << printed;
  }
  // The closing note contains one red mark of its own. The first mark in the output being that one
  // means no row and no access check failed before it.
  EXPECT_EQ(printed.find("🔴"), printed.find("🔴 但它验的仍然只是")) << printed;
  EXPECT_NE(printed.find("\n✅ 数据目录只放行 SYSTEM + 管理员（2 条 ACE，继承已断开）\n"), std::string::npos);
  EXPECT_NE(printed.find("\n  管道 SDDL: D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)\n"), std::string::npos);
  // The pass line is printed after the teardown, so log lines from closing the coordinator would
  // come before it.
  EXPECT_TRUE(printed.ends_with("自检回答不了，只有真连一次、看出口 IP 等不等于节点的才算。\n\n✅ 自检全过\n"))
      << printed;
  // The requests go out in the table's order, ids as listed.
  const auto status_at = printed.find("  status ");
  // The two leading spaces matter: without them the search could also match the end of disconnect.
  const auto connect_at = printed.find("  connect ");
  const auto rm_at = printed.find("  rm -rf ");
  const auto disconnect_at = printed.find("  disconnect ");
  EXPECT_LT(status_at, connect_at);
  EXPECT_LT(connect_at, rm_at);
  EXPECT_LT(rm_at, disconnect_at);
  // Nothing left: the temporary data directory, the access check's directory.
  EXPECT_TRUE(Empty(dir_ / "tmp"));
  EXPECT_TRUE(Empty(dir_ / "data"));
}

// A file system that lets everyone read what the data directory's operation protected.
class WorldReadable : public platform::win::FileSecurity {
 public:
  std::shared_ptr<platform::win::FileSecurity> real = platform::win::NewLinuxFileSecurity();
  base::Result<void> CreateDirectory(const std::filesystem::path& p,
                                     const platform::win::SecurityDescriptor& sd) override {
    BASE_RETURN_IF_ERROR(real->CreateDirectory(p, sd));
    return Open(p);
  }
  // Loosens the mode again after each protection, so the check finds an open directory whichever
  // of the two calls it made last.
  base::Result<void> SetProtectedDacl(const std::filesystem::path& p, const platform::win::Acl& acl) override {
    BASE_RETURN_IF_ERROR(real->SetProtectedDacl(p, acl));
    return Open(p);
  }
  base::Result<platform::win::StoredDacl> ReadDacl(const std::filesystem::path& p) override {
    return real->ReadDacl(p);
  }
  base::Result<void> UnprotectDacl(const std::filesystem::path& p) override { return real->UnprotectDacl(p); }

 private:
  static base::Result<void> Open(const std::filesystem::path& p) {
    // 0755 gives group and others read and search rights, which the access check reports as Users
    // and Everyone.
    if (::chmod(p.c_str(), 0755) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod"));
    return base::Ok();
  }
};

TEST_F(SelfTestTest, AWorldReadableDataDirectoryFailsNamingTheEntries) {
  std::ostringstream out;
  auto o = Options(out);
  WorldReadable fs;
  // Passed as a plain pointer; the local outlives the blocking selfTest call that uses it.
  o.acl.fs = &fs;
  auto r = selfTest(o);
  const std::string printed = out.str();
  ASSERT_FALSE(r) << printed;
  // The returned error is the general one. Which entries were found is told only in the printed
  // output.
  EXPECT_EQ(r.error().Text(), "自检没全过");
  EXPECT_NE(printed.find("\n🔴 数据目录权限：数据目录放行了 [Users Everyone] —— 令牌对本机其他用户可读\n"),
            std::string::npos)
      << printed;
  // The six requests still passed, and the summary is not printed.
  EXPECT_EQ(printed.find("      🔴"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("✅ 自检全过"), std::string::npos);
  EXPECT_TRUE(Empty(dir_ / "tmp"));
  EXPECT_TRUE(Empty(dir_ / "data"));
}

// A build whose status and disconnect misbehave: each failed verdict is printed under its
// row, the other rows still run, and the summary fails.
class Misbehaving : public forwardingHandler {
 public:
  using forwardingHandler::forwardingHandler;
  Op<ipc::Status> Status(base::Context) override { return Connected(); }
  Op<void> Disconnect(base::Context) override { return Refuse(); }
  // Static, so the coroutine holds no pointer to the handler and does not depend on its lifetime.
  static Op<ipc::Status> Connected() {
    ipc::Status st;
    st.state = "connected";
    st.exit_ip = "203.0.113.7";
    co_return st;
  }
  static Op<void> Refuse() { co_return base::Fail(ipc::NewError("busy", "正忙")); }
};

TEST_F(SelfTestTest, FailedVerdictsArePrintedAndTheSummaryFails) {
  std::ostringstream out;
  auto o = Options(out);
  // Wraps the regular handler, so calls other than the two overridden ones go through to the
  // self-test's coordinator.
  o.handler = [](std::shared_ptr<coord::Coordinator> c) {
    return std::make_shared<Misbehaving>(CoordinatorHandler(std::move(c)));
  };
  auto r = selfTest(o);
  const std::string printed = out.str();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "自检没全过");
  for (const char* want : {
           "      🔴 现在什么都没连，状态该是 idle，拿到 \"connected\"\n",
           "  disconnect                   ok=false err=busy         msg=正忙\n"
           "      数据: （无）\n"
           "      🔴 断开在任何状态下都必须被受理\n",
       }) {
    EXPECT_NE(printed.find(want), std::string::npos) << want << " in\n" << printed;
  }
  // The rows between them passed.
  EXPECT_NE(printed.find("  rm -rf                       ok=false err=unknown_cmd  msg="), std::string::npos);
  EXPECT_EQ(printed.find("✅ 自检全过"), std::string::npos);
  EXPECT_TRUE(Empty(dir_ / "tmp"));
}

TEST_F(SelfTestTest, NoTemporaryFolderEndsAtOnce) {
  std::ostringstream out;
  auto o = Options(out);
  // Never created, so mkdtemp fails before a coordinator or a pipe exists.
  o.tempRoot = dir_ / "missing";
  auto r = selfTest(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("建临时目录失败：")) << r.error().Text();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tov::service
