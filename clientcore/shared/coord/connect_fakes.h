// Scriptable tunnel and prober for the connect tests, and a fixture that drives a
// coordinator on the test loop without a gateway (so that the only timers are those of the
// connect task).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "clientcore/shared/coord/coord_fixture.h"

namespace tov::coord::testing {

// One ordered record of what the tunnel side and the status broadcasts did.
class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Index of the first event equal to `e` at or after `from`, or -1.
  int Find(const std::string& e, size_t from = 0) const {
    std::lock_guard lk(mu_);
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i] == e) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A tunnel side that models one tunnel child. Each Up takes the next scripted step (none
// left: it succeeds). It records every overlap: a call into it while another runs, or an
// Up while a child is still up.
class ChildTunnel : public Tunnel, public GuardTunnel {
 public:
  struct UpStep {
    std::string fail;                   // fail with this text
    std::shared_ptr<base::Event> hold;  // wait for it first
    bool deaf = false;                  // and ignore the context while waiting
  };
  explicit ChildTunnel(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}

  void Script(UpStep s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }

  boost::asio::awaitable<base::Result<void>> Up(base::Context ctx, Spec spec) override {
    UpStep step;
    {
      std::lock_guard lk(mu_);
      if (inflight_++ > 0 || up_) ++overlaps_;
      specs_.push_back(spec);
      if (ctx.Deadline()) left_.push_back(*ctx.Deadline() - ctx.GetClock().Now());
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (log_) log_->Add("up:" + spec.NodeID + ":" + spec.Endpoint.protocol);
    base::Result<void> r = base::Ok();
    if (step.hold && step.deaf) {
      co_await base::FirstOf(*step.hold);
    } else if (step.hold) {
      auto w = co_await base::WaitFor(ctx, *step.hold);
      if (!w) r = base::Fail(w.error());
    }
    if (r && !step.fail.empty()) r = base::Fail(step.fail);
    {
      std::lock_guard lk(mu_);
      if (r) up_ = true;
      --inflight_;
    }
    co_return r;
  }

  boost::asio::awaitable<base::Result<void>> UpGuard(base::Context) override {
    bool failed = false;
    {
      std::lock_guard lk(mu_);
      if (inflight_++ > 0 || up_) ++overlaps_;
      ++guards_;
      failed = guard_fail_ > 0;
      if (failed) {
        --guard_fail_;
      } else {
        up_ = true;
      }
      --inflight_;
    }
    if (log_) log_->Add(failed ? "guard-failed" : "guard");
    if (failed) co_return base::Fail("适配器没出来");
    co_return base::Ok();
  }
  // The next `n` guard starts fail.
  void FailGuard(int n) {
    std::lock_guard lk(mu_);
    guard_fail_ = n;
  }
  int Guards() {
    std::lock_guard lk(mu_);
    return guards_;
  }

  boost::asio::awaitable<base::Result<void>> Down() override {
    {
      std::lock_guard lk(mu_);
      if (inflight_++ > 0) ++overlaps_;
      up_ = false;
      ++downs_;
      --inflight_;
    }
    if (log_) log_->Add("down");
    co_return base::Ok();
  }

  std::vector<Spec> Specs() {
    std::lock_guard lk(mu_);
    return specs_;
  }
  std::vector<std::string> Protocols() {
    std::vector<std::string> out;
    for (const auto& s : Specs()) out.push_back(s.Endpoint.protocol);
    return out;
  }
  size_t Ups() {
    std::lock_guard lk(mu_);
    return specs_.size();
  }
  int Downs() {
    std::lock_guard lk(mu_);
    return downs_;
  }
  int Overlaps() {
    std::lock_guard lk(mu_);
    return overlaps_;
  }
  bool IsUp() {
    std::lock_guard lk(mu_);
    return up_;
  }
  std::vector<base::Duration> UpTimeouts() {
    std::lock_guard lk(mu_);
    return left_;
  }

 private:
  std::shared_ptr<EventLog> log_;
  std::mutex mu_;
  std::deque<UpStep> steps_;
  std::vector<Spec> specs_;
  std::vector<base::Duration> left_;
  int inflight_ = 0;
  bool up_ = false;
  int downs_ = 0;
  int overlaps_ = 0;
  int guards_ = 0;
  int guard_fail_ = 0;
};

// Beat outcomes as the prober produces them.
enum class Beat { healthy, broken, offline };

// A prober whose exit readings come from a queue (then a default reading) and whose
// heartbeat answers come from a queue of beat outcomes (then healthy).
class ScriptProber : public Prober {
 public:
  struct ExitStep {
    base::Result<Reading> result = Reading{};
    bool hang = false;  // wait for the context's end, then fail with its cause
  };

  void Exits(std::vector<ExitStep> steps) {
    std::lock_guard lk(mu_);
    for (auto& s : steps) exits_.push_back(std::move(s));
  }
  void ExitDefault(base::Result<Reading> r) {
    std::lock_guard lk(mu_);
    exit_default_ = std::move(r);
  }
  void Beats(std::vector<Beat> beats) {
    std::lock_guard lk(mu_);
    for (auto b : beats) beats_.push_back(b);
  }
  void SetOnline(bool on) {
    std::lock_guard lk(mu_);
    online_ = on;
  }

  boost::asio::awaitable<std::string> Diagnose(base::Context) override {
    std::lock_guard lk(mu_);
    ++diagnoses_;
    co_return diagnosis_;
  }
  boost::asio::awaitable<base::Result<Reading>> Exit(base::Context ctx) override {
    ExitStep step{exit_default_, false};
    {
      std::lock_guard lk(mu_);
      ++exit_calls_;
      if (second_online_) co_return base::Fail("网关没答");  // a broken beat
      if (ctx.Deadline()) exit_left_.push_back(*ctx.Deadline() - ctx.GetClock().Now());
      if (!exits_.empty()) {
        step = std::move(exits_.front());
        exits_.pop_front();
      }
    }
    if (step.hang) {
      base::Error e = co_await ctx.Wait();
      co_return base::Fail(e);
    }
    co_return step.result;
  }
  // The first Online of a beat (an offline beat ends here), or the second one of a broken
  // beat.
  bool Online() override {
    std::lock_guard lk(mu_);
    if (second_online_) {
      second_online_ = false;
      ++beats_done_;
      beats_.pop_front();
      return true;
    }
    if (!beats_.empty() && beats_.front() == Beat::offline) {
      ++beats_done_;
      beats_.pop_front();
      return false;
    }
    return online_;
  }
  boost::asio::awaitable<base::Result<void>> Neutral(base::Context) override {
    std::lock_guard lk(mu_);
    if (beats_.empty() || beats_.front() == Beat::healthy) {
      if (!beats_.empty()) beats_.pop_front();
      ++beats_done_;
      co_return base::Ok();
    }
    second_online_ = true;  // broken: Exit fails, then Online says online
    co_return base::Fail("空白页没打开");
  }
  boost::asio::awaitable<base::Result<int64_t>> RTT(base::Context) override {
    std::lock_guard lk(mu_);
    co_return rtt_;
  }

  int BeatsDone() {
    std::lock_guard lk(mu_);
    return beats_done_;
  }
  int ExitCalls() {
    std::lock_guard lk(mu_);
    return exit_calls_;
  }
  std::vector<base::Duration> ExitTimeouts() {
    std::lock_guard lk(mu_);
    return exit_left_;
  }
  int Diagnoses() {
    std::lock_guard lk(mu_);
    return diagnoses_;
  }
  void SetDiagnosis(std::string d) {
    std::lock_guard lk(mu_);
    diagnosis_ = std::move(d);
  }
  void SetRTT(base::Result<int64_t> r) {
    std::lock_guard lk(mu_);
    rtt_ = std::move(r);
  }

 private:
  std::mutex mu_;
  std::deque<ExitStep> exits_;
  base::Result<Reading> exit_default_ = Reading{"198.51.100.7", "JP", "日本", false};
  std::deque<Beat> beats_;
  bool second_online_ = false;
  bool online_ = true;
  int beats_done_ = 0;
  int exit_calls_ = 0;
  int diagnoses_ = 0;
  std::string diagnosis_;
  std::vector<base::Duration> exit_left_;
  base::Result<int64_t> rtt_ = int64_t{0};
};

// The manual clock as the coordinator sees it, telling which timers are pending and when
// they are due, so that a test moves time only once the wait it means has begun.
class WatchClock : public base::Clock {
 public:
  explicit WatchClock(base::ManualClock& m) : m_(m) {}
  base::MonoTime Now() const override { return m_.Now(); }
  base::WallTime WallNow() const override { return m_.WallNow(); }
  TimerId Schedule(base::MonoTime at, std::function<void()> fn) override {
    auto st = st_;
    uint64_t mine = st->Add(at);
    TimerId id = m_.Schedule(at, [st, mine, fn = std::move(fn)] {
      st->Erase(mine);
      fn();
    });
    st->Map(id, mine);
    return id;
  }
  bool Cancel(TimerId id) override {
    bool had = m_.Cancel(id);
    st_->Unmap(id);
    return had;
  }
  bool HasTimerAt(base::MonoTime at) const { return st_->Has(at); }

 private:
  struct State {
    std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, base::MonoTime> due;
    std::map<TimerId, uint64_t> ids;
    uint64_t Add(base::MonoTime at) {
      std::lock_guard lk(mu);
      due[++next] = at;
      return next;
    }
    void Erase(uint64_t mine) {
      std::lock_guard lk(mu);
      due.erase(mine);
    }
    void Map(TimerId id, uint64_t mine) {
      std::lock_guard lk(mu);
      ids[id] = mine;
    }
    void Unmap(TimerId id) {
      std::lock_guard lk(mu);
      auto it = ids.find(id);
      if (it == ids.end()) return;
      due.erase(it->second);
      ids.erase(it);
    }
    bool Has(base::MonoTime at) {
      std::lock_guard lk(mu);
      for (const auto& [k, t] : due) {
        if (t == at) return true;
      }
      return false;
    }
  };
  base::ManualClock& m_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

inline gw::Node TwoLegNode(std::string id, std::vector<std::string> protocols) {
  gw::Node n;
  n.id = id;
  n.display_name = "线路 " + id;
  n.region = "jp";
  for (size_t i = 0; i < protocols.size(); ++i) {
    n.endpoints.push_back(gw::Endpoint{protocols[i], id + ".example", static_cast<int64_t>(443 + i), {}});
  }
  return n;
}

class ConnectFixture : public CoordFixture {
 protected:
  void SetUp() override {
    CoordFixture::SetUp();
    SignedIn();
  }

  // A coordinator without a gateway client, so that nothing but the connect task keeps
  // timers on the manual clock.
  std::shared_ptr<Coordinator> Quiet() { return Make(QuietDeps()); }
  Deps QuietDeps() {
    Deps d = MakeDeps();
    d.GW = nullptr;
    d.Protect = false;
    d.Tunnel = tun_;
    d.Prober = probe_;
    d.Clock = &watch_;
    d.OnStatus = [this](const ipc::Status& s) {
      events_->Add("status:" + s.state);
      std::lock_guard lk(mu_);
      statuses_.push_back(s);
    };
    return d;
  }

  gw::Bootstrap BundleOf(std::vector<gw::Node> nodes, gw::ProtocolPolicy policy = {}) {
    gw::Bootstrap b;
    b.version = 1;
    b.nodes = std::move(nodes);
    b.protocol = std::move(policy);
    return b;
  }

  // Runs the loop until idle; then the last broadcast status satisfies `pred`.
  bool StatusIs(const std::function<bool(const ipc::Status&)>& pred) {
    return Settled([&] {
      auto st = Statuses();
      return !st.empty() && pred(st.back());
    });
  }
  bool StateIs(const std::string& state) {
    return StatusIs([&](const ipc::Status& s) { return s.state == state; });
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& s : Statuses()) {
      if (!s.msg.empty() && (out.empty() || out.back() != s.msg)) out.push_back(s.msg);
    }
    return out;
  }
  bool WaitState(const std::shared_ptr<Coordinator>& c, const std::string& state) {
    return Settled([&] { return c->Status().state == state; });
  }
  // Runs the loop until idle, checks that some timer is due `d` from now (the wait the test
  // means has begun), then moves the clock by `d`.
  void Step(base::Duration d) {
    const base::MonoTime at = clock_.Now() + d;
    ASSERT_TRUE(Settled([&] { return watch_.HasTimerAt(at); })) << "no timer due in " << base::FormatDuration(d);
    loop_.Advance(d);
  }

  WatchClock watch_{clock_};
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<ChildTunnel> tun_ = std::make_shared<ChildTunnel>(events_);
  std::shared_ptr<ScriptProber> probe_ = std::make_shared<ScriptProber>();
};

}  // namespace tov::coord::testing
