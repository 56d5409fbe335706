/*
 * Exercises running functions side by side, chaining them and closing objects, with events
 * deciding when a function may end. A test that must see a run still pending spawns it and waits
 * with a time limit; the others run the coroutine to its end directly. Results come in two layers,
 * so the outer one is checked or unwrapped before the function's own result is read.
 */
#include "vorn-core/common/task/task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace vorn::task {
namespace {

using base::testkit::RunCo;

// Waits for the event, then gives `result`.
asio::awaitable<base::Result<void>> After(std::shared_ptr<base::Event> ev, base::Result<void> result) {
  // The coroutine's own copy of the shared pointer keeps the event alive during the wait, even
  // after Run has returned.
  co_await base::FirstOf(*ev);
  co_return result;
}

asio::awaitable<base::Result<void>> Now(base::Result<void> result) { co_return result; }

// The lambda is not a coroutine itself. It hands copies to After, whose frame then owns all it
// needs, and each call makes a fresh coroutine.
Func Waiting(std::shared_ptr<base::Event> ev, base::Result<void> result = base::Ok()) {
  return [ev, result] { return After(ev, result); };
}
Func Immediate(base::Result<void> result) {
  return [result] { return Now(result); };
}

// Holds `a` and `b` as named parameters, because the variadic Run must not be given temporaries
// inside a co_await expression.
asio::awaitable<base::Result<void>> RunTwo(base::Context ctx, Func a, Func b) {
  auto r = co_await task::Run(std::move(ctx), a, b);
  co_return r;
}

TEST(Run, SecondFailingAtOnceReturnsWithoutWaitingForTheFirst) {
  auto gate = std::make_shared<base::Event>();
  auto slow = Waiting(gate);
  auto failing = Immediate(base::Fail("second failed"));
  // The gate is still shut here, so a Run that waited for the slow function could not come back.
  auto r = RunCo(RunTwo(base::Context(), slow, failing));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().Text(), "second failed");
  gate->Set();  // the first still runs and ends on its own
}

TEST(Run, ContextEndingFirstGivesTheContextsError) {
  auto gate = std::make_shared<base::Event>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto a = Waiting(gate);
  auto b = Waiting(gate);
  auto t = base::Spawn(RunTwo(ctx, a, b));
  // Running out the 20 ms is the expected outcome: it shows that Run is still waiting before the
  // cancel.
  EXPECT_FALSE(t.BlockingWait(std::chrono::milliseconds(20)));
  cancel();
  // The long limit turns a hang into a failed test.
  ASSERT_TRUE(t.BlockingWait(std::chrono::seconds(5)));
  auto r = t.Take();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(base::ErrorKind::kCancelled));
  // Run does not stop its functions, so both are still waiting and have to be let go.
  gate->Set();
}

TEST(Run, SucceedsOnceAllSucceedAndAtOnceForNone) {
  auto none = RunCo(task::Run(base::Context(), std::vector<Func>{}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->has_value());

  auto gate = std::make_shared<base::Event>();
  auto a = Waiting(gate);
  auto b = Immediate(base::Ok());
  auto t = base::Spawn(RunTwo(base::Context(), a, b));
  // `b` has given its token back, which satisfies the first of Run's two waits; the second stays
  // open until the gate lets `a` finish.
  EXPECT_FALSE(t.BlockingWait(std::chrono::milliseconds(20)));
  gate->Set();
  ASSERT_TRUE(t.BlockingWait(std::chrono::seconds(5)));
  EXPECT_TRUE(t.Take()->has_value());
}

// A task whose lambda captures state keeps it for its coroutine's whole run.
TEST(Run, CapturedStateOutlivesTheCall) {
  auto gate = std::make_shared<base::Event>();
  auto counter = std::make_shared<std::atomic<int>>(0);
  // This lambda is a coroutine itself and reads its captures through the function object, so that
  // object has to live until the coroutine ends.
  Func f = [gate, counter]() -> asio::awaitable<base::Result<void>> {
    co_await base::FirstOf(*gate);
    counter->fetch_add(1);
    co_return base::Ok();
  };
  std::vector<Func> tasks{f};
  // Drops the test's own copy, leaving the one handed to Run to keep the captures alive.
  f = nullptr;
  auto t = base::Spawn(task::Run(base::Context(), std::move(tasks)));
  gate->Set();
  ASSERT_TRUE(t.BlockingWait(std::chrono::seconds(5)));
  EXPECT_TRUE(t.Take()->has_value());
  EXPECT_EQ(counter->load(), 1);
}

TEST(OnSuccess, RunsTheSecondOnlyAfterTheFirstSucceeded) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  Func second = [ran]() -> asio::awaitable<base::Result<void>> {
    ran->fetch_add(1);
    co_return base::Fail("second");
  };
  // `second` always fails with its own text, so the error tells which function decided, and the
  // counter shows whether it was called at all.
  auto failed = RunCo(OnSuccess(Immediate(base::Fail("first")), second)());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error().Text(), "first");
  EXPECT_EQ(ran->load(), 0);

  auto both = RunCo(OnSuccess(Immediate(base::Ok()), second)());
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->error().Text(), "second");
  EXPECT_EQ(ran->load(), 1);
}

// Its Close returns a plain result, which CloseNow passes on. It fails on purpose, because a
// success would look the same as the branch for types without Close.
struct Closer {
  int closed = 0;
  base::Result<void> Close() {
    ++closed;
    return base::Fail("close failed");
  }
};
struct NoClose {};

TEST(Close, ClosesWhatOffersCloseAndSucceedsOtherwise) {
  auto c = std::make_shared<Closer>();
  auto r = RunCo(Close(c)());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().Text(), "close failed");
  EXPECT_EQ(c->closed, 1);

  auto n = std::make_shared<NoClose>();
  auto r2 = RunCo(Close(n)());
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->has_value());
}

}  // namespace
}  // namespace vorn::task
