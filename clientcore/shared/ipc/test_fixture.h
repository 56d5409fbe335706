// Test helpers of the control pipe: a scriptable handler, a client, a server on a real pipe
// in a temporary run directory, and a server on in-memory streams.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "clientcore/shared/ipc/frame.h"
#include "clientcore/shared/ipc/pipe.h"
#include "clientcore/shared/ipc/server.h"

namespace tov::ipc::testing {

using namespace std::chrono_literals;

// One call the handler saw: the method, its argument as JSON, and whether the context
// carried the refresh wish.
struct Call {
  std::string method;
  std::string arg;
  bool refresh = false;
};

// A handler whose every method records the call and then does what the script says for
// that method: fail with an error, throw, wait for a gate, or return its canned result.
class FakeHandler : public Handler {
 public:
  struct Script {
    std::optional<base::Error> fail;
    bool raise = false;
    std::shared_ptr<base::Event> gate;  // waited for before answering
  };

  void On(const std::string& method, Script s) {
    std::lock_guard lk(mu_);
    scripts_[method] = std::move(s);
  }
  // Chooses the script per call; takes the place of On.
  void OnEach(std::function<Script(const Call&)> fn) {
    std::lock_guard lk(mu_);
    script_fn_ = std::move(fn);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  // Blocks the calling thread until `n` calls came in all, or `limit` passed (false): for a
  // server on the runtime's loops. On a test loop, run the loop and ask Count instead.
  bool WaitCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return called_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
  }
  std::optional<Call> Last() const {
    std::lock_guard lk(mu_);
    if (calls_.empty()) return std::nullopt;
    return calls_.back();
  }

  ipc::Status status;
  std::vector<NodeView> nodes;
  RawJson gateway{R"({"ok":1})"};
  AuthResult auth;
  ProtectView protect;
  SupportView support;
  UpdateView update;

  Op<void> AutoConnect(base::Context ctx, AutoConnectArg a) override { return Void(ctx, "AutoConnect", Encode(a)); }
  Op<void> Connect(base::Context ctx, ConnectArg a) override { return Void(ctx, "Connect", Encode(a)); }
  Op<void> Disconnect(base::Context ctx) override { return Void(ctx, "Disconnect", {}); }
  Op<void> Forgot(base::Context ctx, ForgotArg a) override { return Void(ctx, "Forgot", Encode(a)); }
  Op<RawJson> Gateway(base::Context ctx, GatewayArg a) override {
    return Value<RawJson>(ctx, "Gateway", Encode(a), gateway);
  }
  Op<AuthResult> Login(base::Context ctx, AuthArg a) override {
    return Value<AuthResult>(ctx, "Login", Encode(a), auth);
  }
  Op<AuthResult> LoginCode(base::Context ctx, LoginCodeArg a) override {
    return Value<AuthResult>(ctx, "LoginCode", Encode(a), auth);
  }
  Op<void> Logout(base::Context ctx) override { return Void(ctx, "Logout", {}); }
  Op<std::vector<NodeView>> Nodes(base::Context ctx) override {
    return Value<std::vector<NodeView>>(ctx, "Nodes", {}, nodes);
  }
  Op<ProtectView> Protect(base::Context ctx, ProtectArg a) override {
    return Value<ProtectView>(ctx, "Protect", Encode(a), protect);
  }
  Op<void> Register(base::Context ctx, AuthArg a) override { return Void(ctx, "Register", Encode(a)); }
  Op<void> RegisterCode(base::Context ctx, RegisterCodeArg a) override { return Void(ctx, "RegisterCode", Encode(a)); }
  Op<void> Reset(base::Context ctx, ResetArg a) override { return Void(ctx, "Reset", Encode(a)); }
  Op<void> Routing(base::Context ctx, RoutingArg a) override { return Void(ctx, "Routing", Encode(a)); }
  Op<void> Speedtest(base::Context ctx) override { return Void(ctx, "Speedtest", {}); }
  Op<ipc::Status> Status(base::Context ctx) override { return Value<ipc::Status>(ctx, "Status", {}, status); }
  Op<SupportView> Support(base::Context ctx) override { return Value<SupportView>(ctx, "Support", {}, support); }
  Op<UpdateView> Update(base::Context ctx) override { return Value<UpdateView>(ctx, "Update", {}, update); }
  Op<void> UpdateApply(base::Context ctx) override { return Void(ctx, "UpdateApply", {}); }

 private:
  Script Record(const base::Context& ctx, const std::string& method, const RawJson& arg) {
    Script s;
    {
      std::lock_guard lk(mu_);
      const bool* refresh = ctx.Value(nodesRefreshKey);
      calls_.push_back(Call{method, arg.text, refresh && *refresh});
      if (script_fn_) {
        s = script_fn_(calls_.back());
      } else {
        auto it = scripts_.find(method);
        if (it != scripts_.end()) s = it->second;
      }
    }
    called_.notify_all();
    return s;
  }

  static boost::asio::awaitable<base::Result<void>> Play(base::Context ctx, Script s) {
    if (s.gate) {
      auto w = co_await base::WaitFor(ctx, *s.gate);
      if (!w) co_return base::Fail(w.error());
    }
    if (s.raise) throw std::runtime_error("boom");
    if (s.fail) co_return base::Fail(*s.fail);
    co_return base::Ok();
  }

  Op<void> Void(base::Context ctx, std::string method, RawJson arg) {
    Script s = Record(ctx, method, arg);
    return Play(ctx, std::move(s));
  }

  template <class T>
  Op<T> Value(base::Context ctx, std::string method, RawJson arg, T value) {
    Script s = Record(ctx, method, arg);
    return ValueCo<T>(ctx, std::move(s), std::move(value));
  }
  template <class T>
  static Op<T> ValueCo(base::Context ctx, Script s, T value) {
    auto aw = Play(ctx, std::move(s));
    auto r = co_await std::move(aw);
    if (!r) co_return base::Fail(r.error());
    co_return value;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  std::vector<Call> calls_;
  std::map<std::string, Script> scripts_;
  std::function<Script(const Call&)> script_fn_;
};

// A client of the pipe whose operations block the test thread (each bounded in real time),
// or, on a test loop, run that loop until it is idle (a frame that has not come by then is
// not there: the read stays pending for the next call).
class Client {
 public:
  explicit Client(base::ConnPtr c, base::testkit::Loop* loop = nullptr)
      : st_(std::make_shared<St>(std::move(c))), loop_(loop) {}

  bool Valid() const { return st_->conn != nullptr; }
  const base::ConnPtr& conn() const { return st_->conn; }

  // Writes raw bytes; `expect_ok` false for writes the server may refuse by closing.
  void SendLine(std::string line, bool expect_ok = true) {
    base::Result<base::Result<void>> r = base::Fail("not run");
    if (loop_) {
      r = loop_->Run(WriteCo(st_, std::move(line)));
    } else {
      r = base::RunSync(WriteCo(st_, std::move(line)), std::chrono::milliseconds(5000));
    }
    if (expect_ok) {
      EXPECT_TRUE(r.has_value() && r->has_value()) << "write failed";
    }
  }
  void Send(const Frame& f) {
    auto line = EncodeFrame(f);
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    SendLine(*line);
  }
  void Request(uint64_t id, std::string name, std::string arg = "") {
    Send(Frame{"req", id, std::move(name), RawJson{std::move(arg)}, false, "", ""});
  }
  // The next frame, or an error (end of stream, a time-out as kTimeout).
  base::Result<Frame> Next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    if (loop_) {
      if (!st_->pending.Valid()) st_->pending = loop_->Spawn(ReadCo(st_));
      loop_->RunUntilIdle();
      if (!st_->pending.Done()) {
        return base::Fail(base::Error::OfKind(base::ErrorKind::kTimeout, "no frame came while the loop ran"));
      }
      auto r = st_->pending.Take();
      st_->pending = {};
      if (!r) return base::Fail(r.error());
      return std::move(*r);
    }
    auto r = base::RunSync(ReadCo(st_), limit);
    if (!r) return base::Fail(r.error());
    return std::move(*r);
  }
  // Reads until end of stream; true when it came within the limit.
  bool Ends(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    for (int i = 0; i < 100000; ++i) {
      auto f = Next(limit);
      if (!f) return base::IsEof(f.error());
    }
    return false;
  }
  void Close() { st_->conn->Close(); }

 private:
  struct St {
    explicit St(base::ConnPtr c) : conn(std::move(c)), reader(conn) {}
    base::ConnPtr conn;
    FrameReader reader;
    base::Task<base::Result<Frame>> pending;  // a read on the test loop not answered yet
  };
  static boost::asio::awaitable<base::Result<void>> WriteCo(std::shared_ptr<St> st, std::string line) {
    const base::Context bg;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    auto r = co_await st->conn->Write(bg, bytes);
    co_return r;
  }
  static boost::asio::awaitable<base::Result<Frame>> ReadCo(std::shared_ptr<St> st) {
    const base::Context bg;
    Frame f;
    auto r = co_await ReadFrame(bg, st->reader, f);
    if (!r) co_return base::Fail(r.error());
    co_return f;
  }
  std::shared_ptr<St> st_;
  base::testkit::Loop* loop_ = nullptr;
};

// A server with a fake handler listening on a real pipe in a temporary run directory, on the
// test loop. The listener and its clients run when the test drives the loop: Start runs it
// until the listener waits for its first client, and the clients' blocking operations drive
// it while they wait for the kernel.
// A client connected through the fixture `F` (its Connect, loop and server) and seen by the
// server once the loop has settled.
template <class F>
class RegisteredConnect {
 public:
  Client ConnectRegistered() {
    auto& f = static_cast<F&>(*this);
    size_t before = f.server->Clients();
    Client c = f.Connect();
    f.loop.RunUntilIdle();
    EXPECT_GT(f.server->Clients(), before);
    return c;
  }
};

class PipeFixture : public ::testing::Test, public RegisteredConnect<PipeFixture> {
 public:
  PipeFixture() { settings.run_dir = (dir.path() / "run").string(); }
  ~PipeFixture() override { Stop(); }

  void Start(ServerOptions opts = {}) {
    handler = std::make_shared<FakeHandler>();
    server = std::make_shared<Server>(
        handler, [this](const std::string& l) { log.Add(l); }, opts);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    listen = loop.Spawn(Listen(ctx, server, "", settings));
    loop.RunUntilIdle();
    ASSERT_TRUE(std::filesystem::exists(settings.run_dir + "/tovnet-ctl"));
  }
  void Stop() {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
      EXPECT_TRUE(listen.BlockingWait(std::chrono::milliseconds(10000)));
    }
  }

  Client Connect() {
    auto dial = StartDial();
    EXPECT_TRUE(Settle(dial));
    auto c = dial.Take();
    EXPECT_TRUE(c.has_value() && c->has_value()) << (c && !*c ? c->error().Text() : "");
    if (!c || !*c) return Client(nullptr);
    return Client(std::move(**c));
  }
  // The dial on the test loop, for a test that lets it wait while the server cannot answer yet.
  base::Task<base::Result<base::ConnPtr>> StartDial(base::Duration timeout = std::chrono::seconds(2)) {
    return loop.Spawn(DialCo(settings, timeout));
  }
  // Runs the loop until the task has ended. The connect, the server's accept and its verdict
  // are done in the kernel, where the loop's next poll finds them; the bound only keeps a
  // broken dial from hanging the test.
  template <class T>
  bool Settle(base::Task<T>& t, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      loop.RunUntilIdle();
      if (t.Done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Connects and lets the server take the client in.
  base::testkit::Loop loop;
  base::testkit::TempDir dir;
  platform::win::PipeSettings settings;
  base::testkit::LogCapture log;
  std::shared_ptr<FakeHandler> handler;
  std::shared_ptr<Server> server;
  base::Task<base::Result<void>> listen;

 private:
  static boost::asio::awaitable<base::Result<base::ConnPtr>> DialCo(platform::win::PipeSettings s,
                                                                    base::Duration timeout = std::chrono::seconds(2)) {
    const base::Context bg;
    const std::string name;
    auto c = co_await Dial(bg, name, timeout, s);
    co_return c;
  }
  base::CancelFunc cancel_;
};

// A server with a fake handler whose clients come over in-memory streams, on the test loop:
// every exchange runs when the test drives the loop.
class ServerFixture : public ::testing::Test, public RegisteredConnect<ServerFixture> {
 public:
  ~ServerFixture() override {
    for (auto& c : streams_) c->Close();
    loop.RunUntilIdle();
  }

  void Start(ServerOptions opts = {}) {
    handler = std::make_shared<FakeHandler>();
    opts.clock = &loop.clock();
    server = std::make_shared<Server>(
        handler, [this](const std::string& l) { log.Add(l); }, opts);
  }
  // A new client; the server serves it on the loop and closes its end afterwards, as the
  // pipe's listener does.
  Client Connect() {
    // Whole writes, as the pipe's Unix sockets take each line of the server.
    auto [client, served] = base::testkit::Pipe({.clock = &loop.clock(), .window = 128 * 1024, .whole_writes = true});
    streams_.push_back(client);
    served_.push_back(loop.Spawn(ServeCo(server, served)));
    return Client(client, &loop);
  }
  // Connects and lets the server take the client in.
  base::testkit::Loop loop;
  base::testkit::LogCapture log;
  std::shared_ptr<FakeHandler> handler;
  std::shared_ptr<Server> server;

 private:
  static boost::asio::awaitable<void> ServeCo(std::shared_ptr<Server> server, base::ConnPtr stream) {
    const base::Context bg;
    auto r = co_await server->Serve(bg, stream);
    (void)r;
    stream->Close();
  }
  std::vector<base::ConnPtr> streams_;
  std::vector<base::Task<void>> served_;
};

}  // namespace tov::ipc::testing
