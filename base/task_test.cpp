#include "base/task.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace base {
namespace {

asio::awaitable<void> Listen(Context ctx, std::shared_ptr<Event> go) { (void)co_await WaitFor(ctx, *go); }

asio::awaitable<void> Ignore(std::shared_ptr<Event> go) {
  const Context never;
  (void)co_await WaitFor(never, *go);
}

// Records the reports of the leak hook for the scope, in place of the test gate.
class LeakSpy {
 public:
  LeakSpy() : prev_(SetGroupLeakHook(&Record)) { Seen().clear(); }
  ~LeakSpy() { SetGroupLeakHook(prev_); }
  static std::vector<GroupLeak>& Seen() {
    static std::vector<GroupLeak> seen;
    return seen;
  }

 private:
  static void Record(const GroupLeak& leak) { Seen().push_back(leak); }
  GroupLeakHook prev_;
};

TEST(TaskGroup, TasksLeaveTheGroupInAnyOrder) {
  testkit::Loop loop;
  TaskGroup g;
  constexpr int kTasks = 2000;
  std::vector<std::shared_ptr<Event>> gates;
  for (int i = 0; i < kTasks; ++i) {
    gates.push_back(std::make_shared<Event>());
    g.Spawn(Ignore(gates.back()));
  }
  loop.RunUntilIdle();
  EXPECT_EQ(g.Running(), size_t{kTasks});
  std::vector<int> order(kTasks);
  for (int i = 0; i < kTasks; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  size_t left = kTasks;
  for (int i : order) {
    gates[i]->Set();
    loop.RunUntilIdle();
    ASSERT_EQ(g.Running(), --left);
  }
  auto r = loop.Run(g.Close(1s, loop.clock()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

TEST(TaskGroup, CloseWaitsForTasksStartedWhileItWaits) {
  testkit::Loop loop;
  TaskGroup g;
  auto first = std::make_shared<Event>();
  auto second = std::make_shared<Event>();
  g.Spawn(Ignore(first));
  auto close = loop.Spawn(g.Close(10s, loop.clock()));
  loop.RunUntilIdle();
  g.Spawn(Ignore(second));
  first->Set();
  loop.RunUntilIdle();
  EXPECT_FALSE(close.Done());
  second->Set();
  loop.RunUntilIdle();
  ASSERT_TRUE(close.Done());
  EXPECT_TRUE(close.Take()->has_value());
}

// On a manual clock that nobody moves, a close with no time to give still returns.
TEST(TaskGroup, ZeroBoundCloseDoesNotWait) {
  testkit::Loop loop;
  TaskGroup g;
  auto go = std::make_shared<Event>();
  g.Spawn(Ignore(go));
  loop.RunUntilIdle();
  auto r = loop.Run(g.Close(Duration::zero(), loop.clock()));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(ErrorKind::kTimeout));
  go->Set();
  loop.RunUntilIdle();
  EXPECT_EQ(g.Running(), 0u);
}

// A group whose close ran out of time goes to the process's group until its tasks end.
TEST(TaskGroup, ALingeringGroupIsKeptUntilItsTasksEnd) {
  LeakSpy spy;
  testkit::Loop loop;
  auto go = std::make_shared<Event>();
  auto g = std::make_shared<TaskGroup>();
  g->Spawn(Ignore(go));
  loop.RunUntilIdle();
  Linger(std::move(g));
  loop.RunUntilIdle();
  auto process = TakeProcessTasks();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->Running(), 1u);
  go->Set();
  loop.RunUntilIdle();
  EXPECT_EQ(process->Running(), 0u);
  EXPECT_TRUE(LeakSpy::Seen().empty());
  ASSERT_TRUE(loop.Run(process->Close(1s, loop.clock())).has_value());
}

TEST(TaskGroup, ATaskThatThrowsEndsAndLeaves) {
  testkit::Loop loop;
  TaskGroup g;
  g.Spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  loop.RunUntilIdle();
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, ATaskDestroyedUnfinishedLeaves) {
  TaskGroup g;
  {
    testkit::Loop loop;
    g.Spawn(Ignore(std::make_shared<Event>()));
    loop.RunUntilIdle();
    EXPECT_EQ(g.Running(), 1u);
  }  // the loop destroys the waiting task
  EXPECT_EQ(g.Running(), 0u);
}

// A group that goes with tasks still running, as the owner that forgot to close it leaves it,
// and the cases that are not leaks.
TEST(TaskGroup, ADestroyedGroupReportsTheTasksStillRunning) {
  struct Case {
    const char* name;
    bool close_first;
    int running;
  };
  const Case cases[] = {
      {"two tasks still running", false, 2},
      {"closed before it goes", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeakSpy spy;
    testkit::Loop loop;
    auto g = std::make_unique<TaskGroup>();
    const int line = __LINE__ + 2;
    for (int i = 0; i < 2; ++i) {
      g->Spawn(Listen(g->ctx(), std::make_shared<Event>()));
    }
    auto ended = std::make_shared<Event>();
    ended->Set();
    g->Spawn(Ignore(ended));  // ends by itself: never reported
    loop.RunUntilIdle();
    if (c.close_first) {
      ASSERT_TRUE(loop.Run(g->Close(1s, loop.clock())).has_value());
    }
    g.reset();
    EXPECT_TRUE(LeakSpy::Seen().empty());  // the verdict waits for the handler to return
    loop.RunUntilIdle();
    if (c.running == 0) {
      EXPECT_TRUE(LeakSpy::Seen().empty());
      continue;
    }
    ASSERT_EQ(LeakSpy::Seen().size(), 1u);
    const GroupLeak& leak = LeakSpy::Seen()[0];
    ASSERT_EQ(leak.running.size(), size_t(c.running));
    for (const auto& w : leak.running) EXPECT_EQ(w.line(), uint_least32_t(line));
    EXPECT_NE(leak.Text().find("went with 2 task(s) still running"), std::string::npos) << leak.Text();
  }
}

// An object whose tasks hold it, and whose last task drops the last reference on its way out.
struct SelfOwned : std::enable_shared_from_this<SelfOwned> {
  TaskGroup tasks;
  static asio::awaitable<void> Run(std::shared_ptr<SelfOwned> self, std::shared_ptr<Event> go) {
    (void)co_await WaitFor(self->tasks.ctx(), *go);
  }
};

TEST(TaskGroup, ATaskThatDropsItsOwnGroupIsNoLeak) {
  LeakSpy spy;
  testkit::Loop loop;
  auto go = std::make_shared<Event>();
  {
    auto o = std::make_shared<SelfOwned>();
    o->tasks.Spawn(SelfOwned::Run(o, go));
  }
  loop.RunUntilIdle();
  go->Set();
  loop.RunUntilIdle();
  EXPECT_TRUE(LeakSpy::Seen().empty());
}

TEST(TaskGroup, TheTestGateFailsATestThatLeaksATask) {
  EXPECT_NONFATAL_FAILURE(
      {
        testkit::Loop loop;
        auto g = std::make_unique<TaskGroup>();
        g->Spawn(Ignore(std::make_shared<Event>()));
        loop.RunUntilIdle();
        g.reset();
        loop.RunUntilIdle();
      },
      "went with 1 task(s) still running");
}

// A task that serves a request of its own context still ends with the group, and the
// request's own end still ends it.
TEST(TaskGroup, BoundContextsEndWithTheGroupOrTheirOwn) {
  struct Case {
    const char* name;
    bool end_request;
  };
  const Case cases[] = {{"the group closes", false}, {"the request ends", true}};
  const ContextKey<int> key{"request"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Loop loop;
    TaskGroup g;
    auto [request, end] = WithCancel(Context::Background().WithValue(key, 7));
    const Context bound = g.Bind(request);
    ASSERT_NE(bound.Value(key), nullptr);
    EXPECT_EQ(*bound.Value(key), 7);
    g.Spawn(Listen(bound, std::make_shared<Event>()));
    loop.RunUntilIdle();
    ASSERT_EQ(g.Running(), 1u);
    if (c.end_request) {
      end();
      loop.RunUntilIdle();
      EXPECT_EQ(g.Running(), 0u);
      EXPECT_FALSE(g.ctx().Done());
    } else {
      auto r = loop.Run(g.Close(1s, loop.clock()));
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->has_value());
      EXPECT_TRUE(bound.Done());
      EXPECT_FALSE(request.Done());
    }
  }
  // Bound after the close: ended at once.
  TaskGroup closed;
  closed.Cancel();
  EXPECT_TRUE(closed.Bind(Context::Background()).Done());
}

TEST(ProcessTasks, TakenGroupIsReplacedByAFreshOne) {
  auto first = ProcessTasks();
  EXPECT_EQ(ProcessTasks(), first);
  EXPECT_EQ(TakeProcessTasks(), first);
  EXPECT_EQ(TakeProcessTasks(), nullptr);
  auto second = ProcessTasks();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->ctx().Err());
  ASSERT_TRUE(first->CloseBlocking(1s).has_value());
}

}  // namespace
}  // namespace base
