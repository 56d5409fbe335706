/*
 * Builds core instances from small configs whose apps are fakes and checks what they add, start
 * and close, and in which order. The fakes write each event to one process-wide journal, and
 * taking the journal empties it, so a check sees just the events since the last take. Some tests
 * also install a hook that runs while an app is being created, which is how a feature request gets
 * made before the built-in defaults exist. The journal and the hook are shared by the whole
 * process, so the fixture resets them around each test.
 */
#include "vorn-core/core/instance.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "base/text.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::core {
namespace {

using testing::AddApp;
using testing::Feature;
using testing::Journal;

// Keeps the text of every log message it is handed; `lines` may be read only while holding `mu`.
class captureLog final : public log::Handler {
 public:
  void Handle(log::MessagePtr m) override {
    std::lock_guard lk(mu);
    lines.push_back(m->String());
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// SetUp empties the journal and clears the hook because both outlive a test. TearDown clears the
// hook again, so a lambda installed by one test cannot run for apps created elsewhere later.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterTestCreators();
    (void)Journal::Get().Take();
    testing::SetOnCreate(nullptr);
  }
  void TearDown() override { testing::SetOnCreate(nullptr); }
};

// Records, by kind name, when a callback for that kind ran.
base::Result<void> askForEach(const base::Context& ctx, const testing::TestFeatureConfig& c) {
  // The hook is called for every test feature app, so the name picks the one that makes the
  // requests.
  if (c.name() != "asker") return base::Ok();
  auto note = [](std::string what) {
    // The `auto` parameter lets one note fit callbacks for any single feature type. `what` is
    // captured by copy because a queued callback runs long after this function has returned.
    return [what](auto) -> base::Result<void> {
      Journal::Get().Add("cb:" + what);
      return base::Ok();
    };
  };
  // None of the four kinds exists while the asker is being created, so each request is queued.
  // Each callback then runs when its own default is added, which makes the journal show the order
  // of the defaults rather than the order of these requests.
  if (auto r = RequireFeatures<dns::Client>(ctx, note("dns")); !r) return r;
  if (auto r = RequireFeatures<policy::Manager>(ctx, note("policy")); !r) return r;
  if (auto r = RequireFeatures<routing::Router>(ctx, note("router")); !r) return r;
  return RequireFeatures<stats::Manager>(ctx, note("stats"));
}

TEST_F(InstanceTest, NoAppsGivesTheFourDefaultsInOrderAndStartLogsTheVersion) {
  testing::SetOnCreate(askForEach);
  Config config;
  AddApp(config, Feature("asker", "1"));
  auto v = New(config);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Journal::Get().Take(), (std::vector<std::string>{"cb:dns", "cb:policy", "cb:router", "cb:stats"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<routing::DefaultRouter>((*v)->GetFeature(routing::RouterType())));
  EXPECT_TRUE(std::dynamic_pointer_cast<stats::NoopManager>((*v)->GetFeature(stats::ManagerType())));
  EXPECT_TRUE(std::dynamic_pointer_cast<policy::DefaultManager>((*v)->GetFeature(policy::ManagerType())));
  EXPECT_TRUE((*v)->GetFeature(dns::ClientType()));
  // The dispatcher is not among the defaults: without an app for it, the kind stays absent.
  EXPECT_FALSE((*v)->GetFeature(routing::DispatcherType()));

  // Registered only after New, so the single line expected below comes from Start and not from
  // building the instance.
  auto cap = std::make_shared<captureLog>();
  log::RegisterHandler(cap);
  ASSERT_TRUE((*v)->Start());
  EXPECT_TRUE((*v)->IsRunning());
  log::RegisterHandler(nullptr);
  std::lock_guard lk(cap->mu);
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_EQ(cap->lines[0], "[Warning] core: Vorn 26.3.27 started");
}

// GetFeature returns the first feature added of a kind, so the cast to TestRouter shows that the
// configured router is the one other features get. The other defaults must still be filled in.
TEST_F(InstanceTest, ConfiguredRouterSuppressesTheDefaultOnly) {
  Config config;
  AddApp(config, Feature("mine", "router"));
  auto v = New(config);
  ASSERT_TRUE(v) << v.error().Text();
  auto r = std::dynamic_pointer_cast<testing::TestRouter>((*v)->GetFeature(routing::RouterType()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name(), "mine");
  EXPECT_TRUE((*v)->GetFeature(stats::ManagerType()));
  EXPECT_TRUE((*v)->GetFeature(dns::ClientType()));
}

TEST_F(InstanceTest, CallbackRunsWhenItsLastFeatureArrives) {
  // The callback needs kinds 2 and 3 (apps, added in that order) and the DNS client (a
  // default): it runs while the default DNS client is added, before "after" is made.
  testing::SetOnCreate([](const base::Context& ctx, const testing::TestFeatureConfig& c) -> base::Result<void> {
    Journal::Get().Add("create:" + c.name());
    // Apps "two" and "three" pass through here too; they only record their creation.
    if (c.name() != "waiter") return base::Ok();
    return RequireFeatures<testing::KindFeature<2>, testing::KindFeature<3>, dns::Client>(
        ctx,
        [](std::shared_ptr<testing::KindFeature<2>> a, std::shared_ptr<testing::KindFeature<3>> b,
           std::shared_ptr<dns::Client> d) -> base::Result<void> {
          // The dependencies arrive in the order of the requested kinds, not of their creation, so
          // `a` is kind 2 and `b` is kind 3.
          Journal::Get().Add("cb:" + a->Name() + "+" + b->Name() + (d ? "+dns" : ""));
          return base::Ok();
        });
  });
  Config config;
  AddApp(config, Feature("waiter", "1"));
  AddApp(config, Feature("two", "2"));
  AddApp(config, Feature("three", "3"));
  auto v = New(config);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Journal::Get().Take(),
            (std::vector<std::string>{"create:waiter", "create:two", "create:three", "cb:two+three+dns"}));
}

// The only app is of kind 1, so nothing ever supplies kind 3 and the callback stays queued to the
// end. A queued mandatory request makes New fail, while an optional one is let go.
TEST_F(InstanceTest, PendingMandatoryCallbackFailsNewButOptionalOneDoesNot) {
  struct Case {
    bool optional;
    bool ok;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    testing::SetOnCreate([c](const base::Context& ctx, const testing::TestFeatureConfig&) -> base::Result<void> {
      auto cb = [](std::shared_ptr<testing::KindFeature<3>>) -> base::Result<void> {
        Journal::Get().Add("cb:never");
        return base::Ok();
      };
      if (c.optional) return OptionalFeatures<testing::KindFeature<3>>(ctx, cb);
      return RequireFeatures<testing::KindFeature<3>>(ctx, cb);
    });
    Config config;
    AddApp(config, Feature("asker", "1"));
    auto v = New(config);
    EXPECT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(v.error().Text().find("not all dependencies are resolved."), std::string::npos) << v.error().Text();
    }
    // Checked in both cases, since neither may run the callback; taking the journal also empties
    // it for the next case.
    for (const auto& e : Journal::Get().Take()) EXPECT_NE(e, "cb:never");
  }
}

TEST_F(InstanceTest, StartStopsAtTheFirstFailureAndCloseJoinsFailures) {
  Config config;
  // The last two arguments are fail_start and fail_close: "a" and "c" fail to close, "b" fails to
  // start.
  AddApp(config, Feature("a", "1", false, true));
  AddApp(config, Feature("b", "2", true, false));
  AddApp(config, Feature("c", "3", false, true));
  auto v = New(config);
  ASSERT_TRUE(v) << v.error().Text();
  auto started = (*v)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "start of b failed");
  // A failed Start leaves the instance marked running, so Close is still needed to reset it.
  EXPECT_TRUE((*v)->IsRunning());
  EXPECT_EQ(Journal::Get().Take(), (std::vector<std::string>{"start:a", "start:b"}));

  auto closed = base::testkit::Await((*v)->Close());
  ASSERT_FALSE(closed);
  EXPECT_FALSE((*v)->IsRunning());
  // Close also reaches "c", which was never started, and goes on after the failure of "a".
  EXPECT_EQ(Journal::Get().Take(), (std::vector<std::string>{"close:a", "close:b", "close:c"}));
  const std::string text = closed.error().Text();
  EXPECT_NE(text.find("failed to close all features"), std::string::npos) << text;
  // Each fake's message ends in its own semicolon, so the joined text shows both failures in order
  // with nothing between them.
  EXPECT_NE(text.find("close of a failed;close of c failed;"), std::string::npos) << text;
}

// A feature with a task of its own: its close cancels the task and waits for it, within the
// bound it is given; a stubborn task ends only when released.
class TaskFeature final : public features::Feature {
 public:
  // The clock is kept by reference and must outlive the feature.
  TaskFeature(std::string name, base::Clock& clock, bool stubborn)
      : name_(std::move(name)), clock_(clock), stubborn_(stubborn) {}
  base::Result<void> Start() override {
    // The task gets its own share of the release event and a copy of the flag, so it never touches
    // the feature itself.
    tasks_.Spawn(Run(tasks_.ctx(), release_, stubborn_));
    return base::Ok();
  }
  base::Result<void> Close() override {
    tasks_.Cancel();
    return base::Ok();
  }
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override {
    // Records the bound as received, which lets a test see how much time the features closed
    // earlier have left.
    Journal::Get().Add("close:" + name_ + " " + base::FormatDuration(bound));
    auto r = co_await tasks_.Close(bound, clock_);
    co_return r;
  }
  features::Kind Type() const override { return features::KindOf<TaskFeature>(); }
  void Release() { release_->Set(); }

 private:
  static boost::asio::awaitable<void> Run(base::Context ctx, std::shared_ptr<base::Event> release, bool stubborn) {
    // A stubborn task waits on a context unrelated to the group, so cancelling the group does not
    // wake it.
    const base::Context never;
    (void)co_await base::WaitFor(stubborn ? never : ctx, *release);
  }
  std::string name_;
  base::Clock& clock_;
  bool stubborn_;
  std::shared_ptr<base::Event> release_ = std::make_shared<base::Event>();
  base::TaskGroup tasks_;
};

// The bound is shared by all features, not granted to each. When "a" ends at once, no time passes
// and "b" still gets 10s. When "a" is stubborn, it uses up all 10s and "b" is closed with 0s left.
TEST_F(InstanceTest, CloseWaitsForEachFeaturesTasksInOrderWithinOneBound) {
  struct Case {
    const char* name;
    bool stubborn_first;
    std::vector<std::string> journal;
    bool ok;
  };
  const Case cases[] = {
      {"every task ends when cancelled", false, {"close:a 10s", "close:b 10s"}, true},
      {"the first task outlives the bound", true, {"close:a 10s", "close:b 0s"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::Loop loop;
    auto a = std::make_shared<TaskFeature>("a", loop.clock(), c.stubborn_first);
    auto b = std::make_shared<TaskFeature>("b", loop.clock(), false);
    auto v = New(Config{});
    ASSERT_TRUE(v) << v.error().Text();
    // The instance is not running yet, so both features are kept and take part in Start and Close.
    ASSERT_TRUE((*v)->AddFeature(a));
    ASSERT_TRUE((*v)->AddFeature(b));
    ASSERT_TRUE((*v)->Start());
    (void)Journal::Get().Take();
    auto closing = loop.Spawn((*v)->Close(std::chrono::seconds(10), loop.clock()));
    loop.RunUntilIdle();
    if (!c.ok) {
      // Close must still be waiting for the stubborn task here; only moving the loop's clock by
      // the full bound lets it go on.
      EXPECT_FALSE(closing.Done());
      loop.Advance(std::chrono::seconds(10));
    }
    ASSERT_TRUE(closing.Done());
    auto closed = *closing.Take();
    EXPECT_EQ(Journal::Get().Take(), c.journal);
    EXPECT_EQ(closed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(closed.error().Text().find("failed to close all features"), std::string::npos);
      EXPECT_NE(closed.error().Text().find("1 task(s) still running"), std::string::npos) << closed.error().Text();
    }
    EXPECT_FALSE((*v)->IsRunning());
    // Lets the stubborn task end, and runs the loop once more so it finishes before the loop and
    // the features are destroyed.
    a->Release();
    loop.RunUntilIdle();
  }
}

// The late feature is set to fail its start, yet AddFeature succeeds because that failure is only
// logged. As the feature is not kept, it cannot be looked up and Close writes nothing for it.
TEST_F(InstanceTest, FeatureAddedWhileRunningIsStartedButNotKept) {
  Config config;
  auto v = New(config);
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->Start());
  auto late = std::make_shared<testing::KindFeature<1>>(Feature("late", "1", true));
  EXPECT_TRUE((*v)->AddFeature(late));
  EXPECT_EQ(Journal::Get().Take(), (std::vector<std::string>{"start:late"}));
  EXPECT_FALSE((*v)->GetFeature(features::KindOf<testing::KindFeature<1>>()));
  ASSERT_TRUE(base::testkit::Await((*v)->Close()));
  EXPECT_EQ(Journal::Get().Take(), std::vector<std::string>{});
}

TEST_F(InstanceTest, ContextsCarryTheInstance) {
  Config config;
  auto v = New(config);
  ASSERT_TRUE(v);
  const base::ContextKey<int> key{"test"};
  const base::Context req = base::Context::Background().WithValue(key, 7);
  const base::Context with = toContext(req, *v);
  EXPECT_EQ(FromContext(with), *v);
  // toContext made a child, so the request context it started from still holds no instance.
  EXPECT_EQ(FromContext(req), nullptr);
  const base::Context bg = ToBackgroundDetachedContext(with);
  EXPECT_EQ(FromContext(bg), *v);
  // The detached context keeps the instance but loses the request's other values, here the 7.
  EXPECT_EQ(bg.Value(key), nullptr);
  EXPECT_TRUE(ConeFromContext((*v)->BaseContext()));
}

TEST_F(InstanceTest, DialWithoutDispatcherFails) {
  Config config;
  auto v = New(config);
  ASSERT_TRUE(v);
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(9), net::Network::TCP};
  auto got = base::testkit::RunCo(Dial(base::Context::Background(), *v, dest));
  // The outer result tells that the coroutine finished, the inner one is what Dial returned.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error().Text().find("routing.Dispatcher is not registered in Vorn core"), std::string::npos);
}

// Handlers are added through a manager feature that has no built-in default, so an outbound entry
// without a manager app must fail the build.
TEST_F(InstanceTest, HandlersWithoutTheirManagerFailNew) {
  Config config;
  config.add_outbound()->set_tag("x");
  auto v = New(config);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("outbound handler manager is not configured"), std::string::npos);
}

// An app whose type cannot be resolved must make New fail rather than be skipped.
TEST_F(InstanceTest, AppOfUnknownTypeFailsNew) {
  Config config;
  auto* app = config.add_app();
  app->set_type("vorn.no.such.Config");
  EXPECT_FALSE(New(config));
}

}  // namespace
}  // namespace vorn::core
