// Test parts of the coordinator: a fake tunnel, prober and threat sink, and a fixture with
// the fake gateway, a temporary data directory and the test loop. The coordinator's tasks,
// the gateway client and the gateway itself (an in-memory HTTP peer over TLS) all run on
// the test loop, on its manual clock: nothing happens until the test drives the loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/testing/http_peer.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "clientcore/shared/coord/coordinator.h"
#include "tests/fixtures/test_ca.h"

namespace tov::coord::testing {

using namespace std::chrono_literals;

class FakeTunnel : public Tunnel {
 public:
  boost::asio::awaitable<base::Result<void>> Down() override {
    downs++;
    if (fail_down) co_return base::Fail("路由删不掉");
    co_return base::Ok();
  }
  std::atomic<bool> fail_down{false};
  boost::asio::awaitable<base::Result<void>> Up(base::Context, Spec) override {
    ups++;
    co_return base::Ok();
  }
  std::atomic<int> ups{0};
  std::atomic<int> downs{0};
};

class FakeProber : public Prober {
 public:
  boost::asio::awaitable<std::string> Diagnose(base::Context) override { co_return ""; }
  boost::asio::awaitable<base::Result<Reading>> Exit(base::Context) override { co_return Reading{}; }
  boost::asio::awaitable<base::Result<void>> Neutral(base::Context) override { co_return base::Ok(); }
  bool Online() override { return online.load(); }
  boost::asio::awaitable<base::Result<int64_t>> RTT(base::Context) override { co_return int64_t{10}; }
  std::atomic<bool> online{true};
};

class FakeThreat : public ThreatSink {
 public:
  void ApplyThreat(ThreatState s) override {
    std::lock_guard lk(mu);
    got.push_back(std::move(s));
  }
  std::vector<ThreatState> Got() {
    std::lock_guard lk(mu);
    return got;
  }
  std::mutex mu;
  std::vector<ThreatState> got;
};

inline boost::asio::awaitable<base::Result<std::vector<std::string>>> LocalLookup(base::Context, std::string) {
  co_return std::vector<std::string>{"127.0.0.1"};
}

// 2026-03-04 05:06:07 UTC.
inline base::WallTime TestWallStart() { return base::WallTime(std::chrono::seconds(1772600767)); }

inline gw::Node MakeNode(std::string id, std::string name, std::string region, std::string host, int port,
                         int64_t hop2 = 0) {
  gw::Node n;
  n.id = std::move(id);
  n.display_name = std::move(name);
  n.region = std::move(region);
  n.tier = "free";
  n.hop2_ms = hop2;
  n.endpoints.push_back(gw::Endpoint{"reality", std::move(host), port, {}});
  return n;
}

// The coordinator's surroundings without a gateway or a loop of their own: the data
// directory, the bootstrap cache, the fakes, the captured log and statuses. For tests whose
// coordinator runs on the runtime's loops beside threads of their own (the service
// runtime's); the coordinator's own tests use CoordFixture.
class CoordParts : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<Store>(tmp_.path());
    cache_ = std::make_shared<gw::Cache>(store_->BundlePath(), CacheClock());
  }
  void TearDown() override {
    for (auto& c : made_) (void)base::testkit::RunCo(c->Close());
    made_.clear();
  }
  // The bootstrap cache's clock (the system clock when null).
  virtual base::Clock* CacheClock() { return nullptr; }

  // Deps without a gateway client, on the system clock.
  Deps MakeDeps() {
    Deps d;
    d.Cache = cache_;
    d.Store = store_;
    d.Tunnel = tunnel_;
    d.Prober = prober_;
    d.DeviceID = "win-dev";
    d.Version = "0.4.22";
    d.Device = "Test PC · Windows 11";
    d.SelfPaths = {R"(C:\Program Files\TovNet\tov-service.exe)"};
    d.Logf = [this](const std::string& l) { log_.Add(l); };
    d.OnStatus = [this](const ipc::Status& s) {
      std::lock_guard lk(mu_);
      statuses_.push_back(s);
    };
    d.Protect = true;
    d.Threat = threat_;
    return d;
  }
  // A dialer that dials nothing: tests that measure or probe give their own.
  static boost::asio::awaitable<base::Result<base::ConnPtr>> NoDial(base::Context, std::string, std::string address) {
    co_return base::Fail("this test dials nothing: " + address);
  }
  // A coordinator whose measurements and leak check dial nothing.
  std::shared_ptr<Coordinator> Make(Deps d) {
    auto c = Coordinator::New(std::move(d));
    c->SetHop1Dial(NoDial);
    c->SetLeakDial(NoDial);
    made_.push_back(c);
    return c;
  }

  std::vector<ipc::Status> Statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  size_t StatusCount() {
    std::lock_guard lk(mu_);
    return statuses_.size();
  }

  void SignedIn(const std::string& token = "tok", const std::string& email = "a@b.c") {
    ASSERT_TRUE(store_->SaveSession({token, email, std::nullopt}));
  }
  void WriteFile(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileInPlace(tmp_ / name, text));
  }

  void CacheBundle(const gw::Bootstrap& b) { ASSERT_TRUE(cache_->Save(&b)); }

  base::testkit::TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<gw::Cache> cache_;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  std::shared_ptr<FakeThreat> threat_ = std::make_shared<FakeThreat>();
  base::testkit::LogCapture log_;
  std::mutex mu_;
  std::vector<ipc::Status> statuses_;
  std::vector<std::shared_ptr<Coordinator>> made_;
};

// Holds the test loop, so that it is made before everything else of a fixture and goes
// after it (whatever still waits on the loop is dropped before the rest goes).
struct TestLoopHolder {
  base::testkit::Loop loop_;
};

// The coordinator, the gateway client and the gateway itself (an in-memory peer over TLS at
// "gw.test:443") on the test loop and its manual clock.
class CoordFixture : protected TestLoopHolder, public CoordParts {
 protected:
  CoordFixture() { clock_.SetWall(TestWallStart()); }

  // Runs `aw` on the test loop until the loop is idle; a test failure when it has not
  // ended by then.
  template <class T>
  auto Co(boost::asio::awaitable<T> aw) {
    return base::testkit::RunCo(loop_, std::move(aw));
  }
  // Runs the loop until nothing is left to do, then tells whether `cond` holds.
  bool Settled(const std::function<bool()>& cond) {
    loop_.RunUntilIdle();
    return cond();
  }
  // Runs the loop until idle, then tells whether some log line contains `needle`.
  bool Logged(std::string_view needle) {
    loop_.RunUntilIdle();
    return log_.Contains(needle);
  }

  void SetUp() override {
    CoordParts::SetUp();
    auto cert = ca_.Issue({"gw.test"});
    server_ = base::testkit::HttpPeer::New(
        {.clock = &clock_, .tls = base::http::TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}}});
    net_.Listen("127.0.0.1:443", server_->Acceptor());
    gw::ResolverOptions ro;
    ro.servers = {};
    ro.doh = {};
    ro.clock = &clock_;
    ro.system = [](base::Context ctx, std::string host) { return LocalLookup(std::move(ctx), std::move(host)); };
    gw::ClientOptions co;
    co.clock = &clock_;
    co.dial = net_.Dialer();
    co.roots = base::http::TlsRoots{ca_.CertPem()};
    co.resolver = gw::Resolver::New(ro);
    gwc_ = gw::Client::New({GwDomain()}, "0.4.22", co);
  }
  void TearDown() override {
    for (auto& c : made_) (void)Co(c->Close());
    made_.clear();
  }
  base::Clock* CacheClock() override { return &clock_; }

  std::string GwDomain() const { return "gw.test:443"; }

  Deps MakeDeps() {
    Deps d = CoordParts::MakeDeps();
    d.GW = gwc_;
    d.Clock = &clock_;
    return d;
  }
  // A coordinator whose measurements dial nothing and whose leak check dials the test's
  // network.
  std::shared_ptr<Coordinator> Make(Deps d) {
    auto c = CoordParts::Make(std::move(d));
    c->SetLeakDial(net_.Dialer());
    return c;
  }
  std::shared_ptr<Coordinator> Make() { return Make(MakeDeps()); }

  base::ManualClock& clock_ = loop_.clock();
  tests::fixtures::TestCA ca_;
  base::testkit::MemNet net_{&clock_};
  base::testkit::HttpPeerPtr server_;
  std::shared_ptr<gw::Client> gwc_;
};

}  // namespace tov::coord::testing
