/*
 * Runs two blocking console checks as coroutines over the control pipe, both printing through a
 * mutex-guarded printer. Each writes a request frame, skips event frames until another kind
 * arrives, and judges that frame as the reply. The single-request check returns at its first
 * failure, while the table-driven one serves a coordinator of its own, carries on after a failed
 * row and reports one failure at the end. Its teardown order matters: cancel the context, receive
 * the listener's end, close the connection and the coordinator, then close the task group.
 */
#include "clientcore/win/cmd/tov-service/selftest.h"

#include <stdlib.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "base/text.h"
#include "clientcore/shared/coord/store.h"
#include "clientcore/shared/ipc/frame.h"
#include "clientcore/shared/ipc/pipe.h"
#include "clientcore/win/cmd/tov-service/service.h"
#include "clientcore/win/tun/leftovers.h"

namespace tov::service {

namespace {

// Added to a check's own limit to give the outer RunSync wait, so the inner timeout normally fires
// first and its more specific error is the one returned.
constexpr base::Duration kSyncSlack = std::chrono::seconds(10);
// How long a listener that reported its end may take to finish.
constexpr base::Duration kListenerEnd = std::chrono::seconds(1);

// A tunnel whose teardown touches nothing: the self-test's disconnect must not take down
// what the running service has raised on this machine.
class inertTunnel : public coord::Tunnel {
 public:
  boost::asio::awaitable<base::Result<void>> Down() override { co_return base::Ok(); }
  // A connect that got as far as raising a tunnel is refused here instead of changing the
  // machine's network.
  boost::asio::awaitable<base::Result<void>> Up(base::Context, coord::Spec) override {
    co_return base::Fail("自检不建隧道");
  }
};

// Output shared by the console steps and the coordinator's log lines.
struct printer {
  // Borrowed, not owned: the stream has to outlive each holder of the shared printer, including
  // the coordinator's log callback.
  std::ostream& out;
  std::mutex mu;
  void operator()(const std::string& text) {
    // The lock covers both the write and the flush, so a log line from another thread cannot land
    // inside a console line.
    std::lock_guard lock(mu);
    out << text;
    out.flush();
  }
};

// Reads frames until one that is not an event.
boost::asio::awaitable<base::Result<void>> readReply(base::Context ctx, ipc::FrameReader& reader, ipc::Frame& f) {
  // The reply's id is not compared with the request's, so a caller must have one request
  // outstanding at a time and read its reply before sending the next. On success f holds that
  // reply.
  for (;;) {
    auto r = co_await ipc::ReadFrame(ctx, reader, f);
    if (!r) co_return r;
    if (f.kind != ipc::kKindEvent) co_return base::Ok();
  }
}

boost::asio::awaitable<base::Result<void>> pingCo(PingOptions o, std::shared_ptr<printer> print) {
  const std::string name = o.pipeName.empty() ? std::string(ipc::kPipeName) : o.pipeName;
  // Only the dial is given o.timeout. The write and the read run under this plain context, and the
  // wait that covers them is RunSync's in ping().
  const base::Context bg;
  auto dialed = co_await ipc::Dial(bg, name, o.timeout, o.pipe);
  if (!dialed) {
    co_return base::Fail(
        base::Errorf("连不上 %s：%w\n   · 拒绝访问 → SDDL 少了 IU，普通用户进不来（UI 也会打不开）\n"
                     "   · 找不到   → 服务没跑，或者它还没把管道建起来",
                     name, dialed.error()));
  }
  base::ConnPtr conn = *dialed;
  // Closes the connection on each co_return below, whether the exchange failed or succeeded.
  struct closer {
    base::ConnPtr c;
    ~closer() { c->Close(); }
  } close_on_exit{conn};

  ipc::Frame req;
  req.kind = std::string(ipc::kKindReq);
  req.id = 1;
  req.name = "status";
  auto sent = co_await ipc::WriteFrame(bg, *conn, req);
  if (!sent) co_return base::Fail(base::Errorf("发不出去：%w", sent.error()));

  ipc::FrameReader reader(conn, 4096);
  ipc::Frame reply;
  auto got = co_await readReply(bg, reader, reply);
  if (!got) co_return base::Fail(base::Errorf("没等到响应：%w", got.error()));
  // A reply that arrived but reports failure is an error too, carrying both the code and the
  // message. Nothing has been printed by then, so a failed check leaves the output empty.
  if (!reply.ok) co_return base::Fail(base::Errorf("服务回了个错：%s / %s", reply.err, reply.msg));
  ipc::Status st;
  if (auto parsed = ipc::Decode(reply.arg, st); !parsed) {
    co_return base::Fail(base::Errorf("状态解不开：%w", parsed.error()));
  }
  (*print)(base::Sprintf("✅ 连上了正在跑的服务（%s）\n", name));
  (*print)("   身份: 普通用户进程 → SYSTEM 服务建的管道（SDDL 的 IU 在起作用）\n");
  (*print)(base::Sprintf("   状态: %s   已登录: %v\n", st.state, st.logged_in));
  co_return base::Ok();
}

// One row of the self-test: what is sent and how the reply is judged ("" passes).
struct selfTestRequest {
  // Sent as listed and not required to ascend: the table runs 1, 2, 3, 6, 4, 5.
  uint64_t id;
  std::string command;
  // Raw JSON text; without a value the request frame's arg is left untouched.
  std::optional<std::string> arg;
  std::function<std::string(const ipc::Frame&)> verdict;
};

// The vector's order is the sending order. Status comes first, while the new coordinator has had
// no chance to leave idle, and disconnect comes last.
std::vector<selfTestRequest> selfTestRequests() {
  std::vector<selfTestRequest> rows;
  rows.push_back({1, "status", std::nullopt, [](const ipc::Frame& f) -> std::string {
                    if (!f.ok) return "status 该成功";
                    ipc::Status st;
                    if (auto r = ipc::Decode(f.arg, st); !r) return base::Sprintf("状态解不开：%v", r.error());
                    if (st.state != "idle") return base::Sprintf("现在什么都没连，状态该是 idle，拿到 %q", st.state);
                    return "";
                  }});
  // Must be stopped by the path check itself, so path_denied is the sole passing code; even a
  // successful reply fails this row.
  rows.push_back({2, "gateway", R"({"method":"GET","path":"/v1/bootstrap"})", [](const ipc::Frame& f) -> std::string {
                    if (f.err == "path_denied") return "";
                    return "白名单外的路径该回 path_denied —— 白名单没在起作用";
                  }});
  // The counterpart of the row above: auth_required shows that the path got through the list and
  // stopped at the missing sign-in. A path_denied here gets a message of its own because it means
  // the list is too narrow.
  rows.push_back({3, "gateway", R"({"method":"GET","path":"/v1/plans"})", [](const ipc::Frame& f) -> std::string {
                    if (f.err == "auth_required") return "";
                    if (f.err == "path_denied") return "白名单内的路径被拒了 —— 这些功能会整个用不了";
                    return base::Sprintf("没登录时该回 auth_required（UI 靠这个码跳登录页），拿到 %q", f.err);
                  }});
  // Both the sign-in and the node id are bad, so either code passes; the row does not depend on
  // which of them the handler checks first.
  rows.push_back({6, "connect", R"({"node_id":"我编的","manual":true})", [](const ipc::Frame& f) -> std::string {
                    if (f.ok) return "没登录、节点 id 还是编的，居然成功了";
                    if (f.err == "auth_required" || f.err == "unknown_node") return "";
                    return base::Sprintf("该回 auth_required 或 unknown_node，拿到 %q", f.err);
                  }});
  rows.push_back({4, "rm -rf", std::nullopt, [](const ipc::Frame& f) -> std::string {
                    if (f.err == "unknown_cmd") return "";
                    return "不认识的命令该回 unknown_cmd";
                  }});
  // Nothing is connected at this point, and the request must still be accepted.
  rows.push_back({5, "disconnect", std::nullopt, [](const ipc::Frame& f) -> std::string {
                    if (f.ok) return "";
                    return "断开在任何状态下都必须被受理";
                  }});
  return rows;
}

// Sends one request and judges its reply; false when anything failed.
boost::asio::awaitable<bool> requestStep(base::Context ctx, base::ConnPtr conn, ipc::FrameReader* reader,
                                         const selfTestRequest* row, std::shared_ptr<printer> print) {
  // The reader is shared by all the rows, since bytes it has buffered would be lost to a new one.
  // Both pointers stay valid because the caller awaits this step before moving on.
  ipc::Frame req;
  req.kind = std::string(ipc::kKindReq);
  req.id = row->id;
  req.name = row->command;
  if (row->arg) req.arg = ipc::RawJson{*row->arg};
  auto sent = co_await ipc::WriteFrame(ctx, *conn, req);
  // A send or read failure ends this row only; the caller notes the false and tries the next one.
  if (!sent) {
    (*print)(base::Sprintf("🔴 %s 发不出去：%v\n", row->command, sent.error()));
    co_return false;
  }
  ipc::Frame reply;
  auto got = co_await readReply(ctx, *reader, reply);
  if (!got) {
    (*print)(base::Sprintf("🔴 %s 没等到响应：%v\n", row->command, got.error()));
    co_return false;
  }
  const std::string data = reply.arg.empty() ? std::string("（无）") : reply.arg.text;
  (*print)(base::Sprintf("  %-28s ok=%-5v err=%-12s msg=%s\n      数据: %s\n", row->command, reply.ok, reply.err,
                         reply.msg, data));
  // Judged after the reply has been printed, so a failure message appears directly beneath the
  // reply it is about.
  const std::string verdict = row->verdict(reply);
  if (verdict.empty()) co_return true;
  (*print)(base::Sprintf("      🔴 %s\n", verdict));
  co_return false;
}

boost::asio::awaitable<void> listenTask(base::Context ctx, std::shared_ptr<ipc::Server> server, std::string name,
                                        platform::win::PipeSettings settings,
                                        std::shared_ptr<base::Channel<base::Result<void>>> out) {
  // Returns when listening ends, with or without an error. The channel has room for one result and
  // gets one, so the send does not have to wait for a receiver.
  auto r = co_await ipc::Listen(ctx, server, name, settings);
  (void)out->TrySend(std::move(r));
}

// The temporary directory and everything in it goes on every way out.
struct tempDir {
  std::filesystem::path path;
  ~tempDir() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::filesystem::remove_all(path, ec);
  }
};

base::Result<std::filesystem::path> makeTempDir(const std::filesystem::path& root_opt) {
  std::error_code ec;
  // Only the system lookup can set ec, so the check below concerns the empty root_opt case. A
  // given root must already exist, because mkdtemp does not create parents.
  std::filesystem::path root = root_opt.empty() ? std::filesystem::temp_directory_path(ec) : root_opt;
  if (ec) return base::Fail(base::Error::FromCode(ec));
  // mkdtemp overwrites the six trailing X characters in place, hence a writable string whose
  // content afterwards is the real path.
  std::string templ = (root / "tov-selftest-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp " + templ));
  return std::filesystem::path(templ);
}

boost::asio::awaitable<base::Result<void>> selfTestCo(SelfTestOptions o, std::shared_ptr<printer> print) {
  // One deadline spans the dial and all the requests, rather than each row having its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), o.deadline);
  // Also covers early returns. After an explicit cancel() this is a second call, so cancelling
  // must be repeatable.
  struct canceller {
    base::CancelFunc f;
    ~canceller() { f(); }
  } cancel_on_exit{cancel};

  auto made = makeTempDir(o.tempRoot);
  if (!made) co_return base::Fail(base::Errorf("建临时目录失败：%w", made.error()));
  // Declared ahead of the store, the journal and the coordinator, so it is destroyed after those
  // locals and the directory is removed last.
  tempDir tmp{*made};

  LogFunc logf = [print](const std::string& line) { (*print)("   [服务] " + line + "\n"); };
  auto store = std::make_shared<coord::Store>(tmp.path);
  auto journal = std::make_shared<wintun::Leftovers>(tmp.path / "routes.json");
  // The two null arguments are the status and event callbacks: this coordinator broadcasts nothing
  // to the pipe. The inert tunnel takes the place of the host tunnel for connecting and
  // disconnecting.
  auto c = newCoordinatorWith(store, journal, logf, nullptr, nullptr, std::make_shared<inertTunnel>());

  HandlerFactory factory = o.handler ? o.handler : HandlerFactory(CoordinatorHandler);
  auto server = std::make_shared<ipc::Server>(factory(c), logf);
  auto listened = std::make_shared<base::Channel<base::Result<void>>>(1);
  // The listener; it has reported its end before each close below.
  base::TaskGroup tasks;
  // The listener starts alongside the dial below, which allows pipeWait for the pipe to appear.
  tasks.Spawn(listenTask(ctx, server, kSelfTestPipe, o.pipe, listened));

  bool passed = true;
  auto dialed = co_await ipc::Dial(ctx, kSelfTestPipe, o.pipeWait, o.pipe);
  if (!dialed) {
    // Cancel has to come before the receive, because the listener is otherwise free to go on
    // listening.
    cancel();
    // A fresh context, since ctx is cancelled by now and a wait under it could end before the
    // listener does.
    const base::Context bg;
    auto ended = co_await listened->Receive(bg);
    (void)ended;
    co_await c->Close();
    auto closed = co_await tasks.Close(kListenerEnd);
    (void)closed;
    co_return base::Fail(base::Errorf("连不上自己刚建的管道：%w", dialed.error()));
  }
  base::ConnPtr conn = *dialed;
  (*print)(base::Sprintf("✅ 管道建起来了，也连上了：%s\n\n", kSelfTestPipe));

  ipc::FrameReader reader(conn, 4096);
  const auto rows = selfTestRequests();
  for (const auto& row : rows) {
    const bool ok = co_await requestStep(ctx, conn, &reader, &row, print);
    if (!ok) passed = false;
  }

  (*print)("\n");
  // Copied so that a missing stream can be filled in; the access check then writes to the same
  // place as the self-test.
  StoreACLOptions acl = o.acl;
  if (!acl.out) acl.out = &print->out;
  auto checked = checkStoreACL(acl);
  if (!checked) {
    (*print)(base::Sprintf("🔴 数据目录权限：%v\n", checked.error()));
    passed = false;
  } else {
    (*print)(base::Sprintf("✅ %s\n", *checked));
  }

  (*print)(base::Sprintf("\n  管道 SDDL: %s\n", ipc::kPipeSddl));
  (*print)(
      "  ⚠️ 它只放行 SYSTEM + 管理员 + 本机交互用户，但**挡不住同一个\n"
      "     用户的其它进程** —— 真正的防线是命令面本身（见 ipc/protocol）。\n"
      "\n"
      "📌 这次自检走的是**真的那个 Handler**（2026-09-12 起，接线已完成）——\n"
      "   存储落在一个临时目录，所以它不用管理员，也不碰你真的会话。\n"
      "🔴 但它验的仍然只是**命令面**。「隧道到底通没通」这个问题\n"
      "   自检回答不了，只有真连一次、看出口 IP 等不等于节点的才算。\n");

  cancel();
  {
    const base::Context bg;
    auto ended = co_await listened->Receive(bg);
    (void)ended;
  }
  conn->Close();
  co_await c->Close();
  auto closed = co_await tasks.Close(kListenerEnd);
  (void)closed;
  if (!passed) co_return base::Fail("自检没全过");
  (*print)("\n✅ 自检全过\n");
  co_return base::Ok();
}

}  // namespace

// Two layers of result: the outer one fails when RunSync itself does, the inner one carries the
// check's verdict. With the default timeout the wait is 3 s + 10 s = 13 s.
base::Result<void> ping(const PingOptions& opts) {
  auto print = std::make_shared<printer>(opts.out ? *opts.out : std::cout);
  auto r = base::RunSync(pingCo(opts, print),
                         std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout + kSyncSlack));
  if (!r) return base::Fail(r.error());
  return *r;
}

base::Result<void> selfTest(const SelfTestOptions& opts) {
  auto print = std::make_shared<printer>(opts.out ? *opts.out : std::cout);
  // By default 20 s + 10 s = 30 s, which leaves time for the teardown after the inner deadline has
  // passed.
  auto r = base::RunSync(selfTestCo(opts, print),
                         std::chrono::duration_cast<std::chrono::milliseconds>(opts.deadline + kSyncSlack));
  if (!r) return base::Fail(r.error());
  return *r;
}

}  // namespace tov::service
