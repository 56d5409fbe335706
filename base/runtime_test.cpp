// The loops of the runtime and the test loop: where tasks, timers and sockets run, and
// hand-offs between tasks of different loops.
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <set>

#include "base/async_mutex.h"
#include "base/await_op.h"
#include "base/channel.h"
#include "base/conn.h"
#include "base/conn_state.h"
#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace base {
namespace {

using testkit::Loop;
// Real time, for waits on tasks that run on the runtime's own threads: a lost wake-up fails the
// test instead of hanging it.
constexpr auto kLimit = std::chrono::milliseconds(10000);

// First in this file, before any test makes a socket: each loop makes its reactor when the
// runtime starts, so that a first socket on a loop cannot fail for want of a descriptor.
TEST(Runtime, EveryLoopHasItsReactorFromTheStart) {
  auto& rt = Runtime::Get();
  for (size_t i = 0; i < rt.threads(); ++i) {
    // has_service only looks. use_service would create a missing reactor, and the check could then
    // not fail.
    EXPECT_TRUE(asio::has_service<asio::detail::reactor>(rt.loop(i))) << "loop " << i;
  }
}

// Two different loops of the runtime (the same one when it has only one).
std::pair<asio::any_io_executor, asio::any_io_executor> TwoLoops() {
  // With a single loop both executors are loop 0, so tests built on this still run there but cross
  // no threads.
  auto& rt = Runtime::Get();
  return {rt.LoopExecutor(0), rt.LoopExecutor(rt.threads() > 1 ? 1 : 0)};
}

// The index is read when the coroutine body runs, not when it is called, so it names the loop the
// task was spawned on. On a test loop it is -1.
asio::awaitable<int> LoopIndex() { co_return Runtime::CurrentIndex(); }

asio::awaitable<std::pair<int, int>> ParentAndChild() {
  const int parent = Runtime::CurrentIndex();
  // No executor is given, so the child's loop follows from the thread that runs this line.
  auto child = Spawn(LoopIndex());
  const Context bg;
  auto r = co_await child.Wait(bg);
  // -2 marks a failed wait. It is kept apart from -1, which CurrentIndex returns on a thread that
  // is not a runtime loop.
  co_return std::pair{parent, r ? *r : -2};
}

TEST(Runtime, SpawnStaysOnTheCallersLoopUnlessGivenAnother) {
  auto& rt = Runtime::Get();
  // Checks at most three loops, fewer when the runtime has fewer.
  for (size_t i = 0; i < std::min<size_t>(rt.threads(), 3); ++i) {
    auto t = Spawn(ParentAndChild(), rt.LoopExecutor(i));
    ASSERT_TRUE(t.BlockingWait(kLimit));
    auto [parent, child] = *t.Take();
    EXPECT_EQ(parent, int(i));
    EXPECT_EQ(child, int(i));
  }
  auto [a, b] = TwoLoops();
  auto t = Spawn(LoopIndex(), b);
  ASSERT_TRUE(t.BlockingWait(kLimit));
  EXPECT_EQ(*t.Take(), rt.threads() > 1 ? 1 : 0);
}

TEST(Runtime, NextLoopVisitsEveryLoop) {
  auto& rt = Runtime::Get();
  std::set<int> seen;
  // NextLoop takes a shared counter modulo the loop count, so threads() calls in a row reach every
  // loop wherever the counter stood. With 4 loops and the counter at 6 they give 2, 3, 0, 1. This
  // holds as long as nothing else advances the counter meanwhile.
  for (size_t i = 0; i < rt.threads(); ++i) {
    auto t = Spawn(LoopIndex(), rt.NextLoop());
    ASSERT_TRUE(t.BlockingWait(kLimit));
    seen.insert(*t.Take());
  }
  EXPECT_EQ(seen.size(), rt.threads());
}

asio::awaitable<int> OtherLoopIndex() {
  auto t = Spawn(LoopIndex(), Runtime::Get().OtherLoop());
  const Context bg;
  auto r = co_await t.Wait(bg);
  co_return r ? *r : -2;
}

TEST(Runtime, OtherLoopIsTheNextLoopAfterTheCallersOwn) {
  auto& rt = Runtime::Get();
  for (size_t i = 0; i < rt.threads(); ++i) {
    auto t = Spawn(OtherLoopIndex(), rt.LoopExecutor(i));
    ASSERT_TRUE(t.BlockingWait(kLimit));
    // The last loop wraps to the first: with 4 loops, loop 3 gives 0. With one loop the formula
    // gives 0 as well, which matches OtherLoop returning the caller's own loop.
    EXPECT_EQ(*t.Take(), int((i + 1) % rt.threads())) << "from loop " << i;
  }
  // A thread that runs no loop gets one of the runtime's.
  auto t = Spawn(LoopIndex(), rt.OtherLoop());
  ASSERT_TRUE(t.BlockingWait(kLimit));
  EXPECT_GE(*t.Take(), 0);
}

TEST(TestLoop, OtherLoopOfATestLoopIsTheTestLoop) {
  Loop loop;
  // The parent starts on the test loop, where a loop is set but the index is -1; OtherLoop then
  // returns that same loop. One RunUntilIdle can therefore finish both parent and child.
  auto t = Spawn(OtherLoopIndex());
  loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(*t.Take(), -1);  // the child ran on the test loop too
}

// Work spread over the loops from a test loop stays on it.
TEST(TestLoop, NextLoopOfATestLoopIsTheTestLoop) {
  Loop loop;
  for (int i = 0; i < 3; ++i) {
    // On a manual loop NextLoop returns before it touches the shared counter. Were the task sent
    // to a runtime thread instead, Done right after RunUntilIdle would be a race.
    auto t = Spawn(LoopIndex(), Runtime::Get().NextLoop());
    loop.RunUntilIdle();
    ASSERT_TRUE(t.Done());
    EXPECT_EQ(*t.Take(), -1);
  }
}

asio::awaitable<std::pair<int, int>> TimerLoop() {
  const int here = Runtime::CurrentIndex();
  // Starts at -2, which CurrentIndex does not return, so a callback that did not run cannot pass
  // for one that ran off the runtime's loops.
  auto fired_on = std::make_shared<std::atomic<int>>(-2);
  Event done;
  SystemClock().ScheduleAfter(Duration::zero(), [fired_on, &done] {
    // Stored before Set, because the waiting coroutine may resume and read the value as soon as
    // the event is set.
    fired_on->store(Runtime::CurrentIndex());
    done.Set();
  });
  co_await FirstOf(done);
  co_return std::pair{here, fired_on->load()};
}

TEST(Runtime, SystemClockFiresOnTheSchedulingLoop) {
  auto [a, b] = TwoLoops();
  for (auto ex : {a, b}) {
    auto t = Spawn(TimerLoop(), ex);
    ASSERT_TRUE(t.BlockingWait(kLimit));
    auto [here, fired] = *t.Take();
    EXPECT_EQ(here, fired);
  }
}

TEST(Runtime, SystemClockCancelFromAnotherThread) {
  std::atomic<bool> ran{false};
  // An hour is far beyond the test's run, so the timer is still pending when it is cancelled. The
  // callback refers to a local, which the cancel keeps it from touching after the test returns.
  auto id = SystemClock().ScheduleAfter(1h, [&] { ran = true; });
  EXPECT_TRUE(SystemClock().Cancel(id));
  // The first Cancel removed the timer, so a second one with the same id has nothing to cancel and
  // says so.
  EXPECT_FALSE(SystemClock().Cancel(id));
  EXPECT_FALSE(ran.load());
}

// ---------------------------------------------------------------------------------------
// Hand-offs between loops

asio::awaitable<std::vector<int>> Consume(std::shared_ptr<Channel<int>> ch, Context ctx) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await ch->Receive(ctx);
    // A failed Receive is the normal way out: Produce closes the channel after its last item. With
    // the background context passed by the test, nothing else would end this loop.
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

asio::awaitable<void> Produce(std::shared_ptr<Channel<int>> ch, int n) {
  const Context bg;
  for (int i = 0; i < n; ++i) {
    auto r = co_await ch->Send(bg, i);
    EXPECT_TRUE(r.has_value());
  }
  // Closing must follow the last Send. Items sent before it still have to reach the consumer, as
  // the test counts all of them.
  ch->Close();
}

TEST(CrossLoop, ChannelDeliversEveryItemOnceInOrder) {
  auto [a, b] = TwoLoops();
  auto ch = std::make_shared<Channel<int>>(1);
  constexpr int kItems = 5000;
  auto c = Spawn(Consume(ch, Context()), b);
  auto p = Spawn(Produce(ch, kItems), a);
  ASSERT_TRUE(c.BlockingWait(kLimit));
  ASSERT_TRUE(p.BlockingWait(kLimit));
  auto got = *c.Take();
  // The right count together with the value i at position i rules out lost, repeated and reordered
  // items.
  ASSERT_EQ(got.size(), size_t(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

asio::awaitable<int> WaitEvent(std::shared_ptr<Event> ev, Context ctx) {
  auto r = co_await WaitFor(ctx, *ev);
  // 1 means the event was set, 2 the context was cancelled, 3 any other error, so a waiter woken
  // for the wrong reason is told apart from a correct one.
  co_return r ? 1 : (r.error().Is(ErrorKind::kCancelled) ? 2 : 3);
}

asio::awaitable<void> SetEvent(std::shared_ptr<Event> ev) {
  ev->Set();
  co_return;
}

TEST(CrossLoop, EventAndCancellationWakeWaitersOnOtherLoops) {
  auto& rt = Runtime::Get();
  auto ev = std::make_shared<Event>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<Task<int>> on_event, on_cancel;
  for (size_t i = 0; i < rt.threads(); ++i) {
    on_event.push_back(Spawn(WaitEvent(ev, Context()), rt.LoopExecutor(i)));
    // Each of these waiters gets an event of its own that nobody sets, so cancellation is the only
    // thing that can end it.
    on_cancel.push_back(Spawn(WaitEvent(std::make_shared<Event>(), ctx), rt.LoopExecutor(i)));
  }
  auto setter = Spawn(SetEvent(ev), rt.LoopExecutor(0));
  // The waiters may or may not have parked by now. Both orders must give the same result: a wait
  // that begins after the event is set or the context is cancelled has to end too.
  cancel();  // from the test thread, which runs no loop
  for (auto& t : on_event) {
    ASSERT_TRUE(t.BlockingWait(kLimit));
    EXPECT_EQ(*t.Take(), 1);
  }
  for (auto& t : on_cancel) {
    ASSERT_TRUE(t.BlockingWait(kLimit));
    EXPECT_EQ(*t.Take(), 2);
  }
  EXPECT_TRUE(setter.BlockingWait(kLimit));
}

asio::awaitable<void> CountUnderLock(std::shared_ptr<AsyncMutex> mu, std::shared_ptr<int> counter,
                                     std::shared_ptr<std::atomic<int>> inside, int rounds) {
  const Context bg;
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await mu->Lock(bg);
    EXPECT_TRUE(g.has_value());
    // fetch_add returns the count before this holder entered, so anything but 0 means another task
    // is inside the lock.
    EXPECT_EQ(inside->fetch_add(1), 0);
    // The value is copied before the hop and written back after it, so an overlap would lose an
    // update: two holders that both read 5 would both write 6. The counter is a plain int and
    // relies on the mutex alone.
    const int v = *counter;
    auto y = co_await RunBlocking(bg, [] { return 0; });  // leave the loop while holding the lock
    (void)y;
    *counter = v + 1;
    // Must come before the guard goes out of scope at the end of the round; otherwise the next
    // holder could enter and still find 1.
    inside->fetch_sub(1);
  }
}

TEST(CrossLoop, AsyncMutexSerializesHoldersOfEveryLoop) {
  auto& rt = Runtime::Get();
  auto mu = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<int>(0);
  auto inside = std::make_shared<std::atomic<int>>(0);
  std::vector<Task<void>> ts;
  // At least two tasks even with one loop, where they contend because each leaves the loop while
  // it holds the lock.
  const size_t n = std::max<size_t>(2, rt.threads());
  for (size_t i = 0; i < n; ++i)
    ts.push_back(Spawn(CountUnderLock(mu, counter, inside, 40), rt.LoopExecutor(i % rt.threads())));
  for (auto& t : ts) ASSERT_TRUE(t.BlockingWait(kLimit));
  // Every round adds one if no update is lost: 4 loops give 4 tasks and 160.
  EXPECT_EQ(*counter, int(n) * 40);
  EXPECT_FALSE(mu->Locked());
}

// ---------------------------------------------------------------------------------------
// The test loop

asio::awaitable<std::vector<int>> SleepyOrder(Clock& clock, std::shared_ptr<std::vector<int>> log, int id, Duration d) {
  for (int i = 0; i < 3; ++i) {
    // Each sleep starts when the one before it ended, so the entries fall at d, 2d and 3d on the
    // given clock.
    auto r = co_await Sleep(Context(), d, clock);
    EXPECT_TRUE(r.has_value());
    log->push_back(id);
  }
  co_return *log;
}

TEST(TestLoop, AdvanceWakesSleepersInTimeOrderWithinTheWindow) {
  Loop loop;
  auto log = std::make_shared<std::vector<int>>();
  auto a = loop.Spawn(SleepyOrder(loop.clock(), log, 1, 3s));
  auto b = loop.Spawn(SleepyOrder(loop.clock(), log, 2, 2s));
  // Lets both tasks reach their first sleep at time 0. The clock has not moved, so nothing is
  // logged yet.
  loop.RunUntilIdle();
  EXPECT_TRUE(log->empty());
  loop.Advance(5s);  // b at 2 and 4, a at 3
  EXPECT_EQ(*log, (std::vector<int>{2, 1, 2}));
  // One of its three sleeps is over; the others end at 6 and 9.
  EXPECT_FALSE(a.Done());
  loop.Advance(4s);  // a at 6, b at 6 (b slept first), a at 9
  EXPECT_EQ(*log, (std::vector<int>{2, 1, 2, 1, 2, 1}));
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(b.Done());
}

asio::awaitable<int> SpawnsChild() {
  auto t = Spawn(LoopIndex());
  const Context bg;
  auto r = co_await t.Wait(bg);
  co_return r ? *r : -2;
}

TEST(TestLoop, TasksSpawnedFromTheTestStayOnIt) {
  Loop loop;
  auto t = Spawn(SpawnsChild());  // no executor given: the test thread's loop
  // A manual loop runs nothing until its owner drives it, so the task cannot have finished here.
  EXPECT_FALSE(t.Done());
  loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(*t.Take(), -1);  // not a runtime loop
}

TEST(TestLoop, RunReportsATaskThatCannotEnd) {
  Loop loop;
  // The sleep is on the loop's clock, which nobody advances during Run. The task can therefore not
  // reach its co_return, and Run comes back without a value.
  auto ok = loop.Run([](Clock& c) -> asio::awaitable<int> {
    co_await Sleep(Context(), 1s, c);
    co_return 7;
  }(loop.clock()));
  EXPECT_FALSE(ok.has_value());
  auto r = loop.Run([]() -> asio::awaitable<int> { co_return 7; }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

// ---------------------------------------------------------------------------------------
// ConnState and AwaitOp

asio::awaitable<Result<void>> WaitInterrupt(ConnState& st, ConnState::Dir d, Context ctx) {
  // Stands for an operation that does not complete, so the wait can end only through the interrupt
  // or the context.
  Event never;
  ContextDone done(ctx);
  const int i = co_await FirstOf(never, st.Interrupt(d), done);
  // FirstOf gives the position of what ended the wait: 2 is the context. For the interrupt, Check
  // tells whether a deadline or Close was behind it.
  if (i == 2) co_return Fail(*ctx.Err());
  if (auto e = st.Check(d)) co_return Fail(*e);
  co_return Ok();
}

TEST(ConnState, DeadlinesAndCloseEndWaitsWithTheStandardErrors) {
  Loop loop;
  ConnState st(loop.clock(), "tcp a->b");
  auto r = loop.Spawn(WaitInterrupt(st, ConnState::Dir::kRead, Context()));
  auto w = loop.Spawn(WaitInterrupt(st, ConnState::Dir::kWrite, Context()));
  st.SetDeadline(ConnState::Dir::kRead, loop.clock().Now() + 10s);
  loop.Advance(5s);
  // The deadline was 10 and becomes 15. At 14 the read must still be waiting, which it would not
  // be if the first deadline still counted; at 15 it ends.
  st.SetDeadline(ConnState::Dir::kRead, loop.clock().Now() + 10s);  // moved: the old one does nothing
  loop.Advance(9s);
  EXPECT_FALSE(r.Done());
  loop.Advance(1s);
  ASSERT_TRUE(r.Done());
  auto re = *r.Take();
  ASSERT_FALSE(re.has_value());
  EXPECT_TRUE(re.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(re.error().Text(), "read tcp a->b: i/o timeout");
  // The write side has no deadline, so the read timeout must leave it waiting.
  EXPECT_FALSE(w.Done());
  // Clearing the deadline lets the direction go on.
  st.SetDeadline(ConnState::Dir::kRead, std::nullopt);
  // The timeout is not latched: Check reports no error once the deadline is gone.
  EXPECT_FALSE(st.Check(ConnState::Dir::kRead).has_value());

  EXPECT_TRUE(st.Close());
  // Only the first Close returns true, so a caller can tell whether it was the one that closed.
  EXPECT_FALSE(st.Close());
  loop.RunUntilIdle();
  ASSERT_TRUE(w.Done());
  auto we = *w.Take();
  ASSERT_FALSE(we.has_value());
  EXPECT_TRUE(we.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(we.error().Text(), "write tcp a->b: use of closed network connection");
  // After the same Close the two directions report different kinds: end of stream for reads,
  // closed for writes.
  EXPECT_TRUE(st.Check(ConnState::Dir::kRead)->Is(ErrorKind::kEndOfStream));
}

TEST(ConnState, DeadlineInThePastEndsTheWaitAtOnce) {
  Loop loop;
  ConnState st(loop.clock(), "x");
  auto r = loop.Spawn(WaitInterrupt(st, ConnState::Dir::kRead, Context()));
  // Parks the waiter first, so that the deadline has to wake a wait in progress and is not merely
  // noticed at its start.
  loop.RunUntilIdle();
  EXPECT_FALSE(r.Done());
  // A deadline equal to the current time counts as passed, so the wait ends without any Advance.
  st.SetDeadline(ConnState::Dir::kRead, loop.clock().Now());
  loop.RunUntilIdle();
  ASSERT_TRUE(r.Done());
  EXPECT_TRUE(r.Take()->error().Is(ErrorKind::kTimeout));
}

// An Asio wait of an hour, ended by the context or by the interrupt.
asio::awaitable<boost::system::error_code> LongAsioWait(Context ctx, ConnState* st) {
  auto ex = co_await asio::this_coro::executor;
  // Runs on real time, not on the test loop's clock, so Advance cannot make it expire. Within a
  // test it can end only by being cancelled.
  asio::steady_timer t(ex, std::chrono::hours(1));
  if (st) {
    auto [ec] = co_await AwaitOp(ctx, t.async_wait(asio::deferred), st->Interrupt(ConnState::Dir::kRead));
    co_return ec;
  }
  auto [ec] = co_await AwaitOp(ctx, t.async_wait(asio::deferred));
  co_return ec;
}

TEST(AwaitOp, ContextOrInterruptCancelsTheOperation) {
  Loop loop;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto t = loop.Spawn(LongAsioWait(ctx, nullptr));
  loop.RunUntilIdle();
  EXPECT_FALSE(t.Done());
  cancel();
  loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  // The code comes from the timer operation itself: AwaitOp cancels it and hands back its result,
  // not the context's error.
  EXPECT_EQ(*t.Take(), asio::error::operation_aborted);

  ConnState st(loop.clock());
  auto u = loop.Spawn(LongAsioWait(Context(), &st));
  loop.RunUntilIdle();
  EXPECT_FALSE(u.Done());
  st.SetDeadline(ConnState::Dir::kRead, loop.clock().Now() + 1s);
  // Moves the loop's clock to the deadline. The timer does not follow that clock, so the abort
  // must come from the interrupt.
  loop.Advance(1s);
  ASSERT_TRUE(u.Done());
  EXPECT_EQ(*u.Take(), asio::error::operation_aborted);
}

TEST(AwaitOp, CancelFromAnotherThreadReachesARuntimeLoop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [a, b] = TwoLoops();
  auto t = Spawn(LongAsioWait(ctx, nullptr), b);
  ConnState st(SystemClock());
  auto u = Spawn(LongAsioWait(Context(), &st), a);
  // Neither task need have started waiting yet. A cancel or Close that comes first must still
  // abort the wait, or it would last an hour.
  cancel();
  st.Close();
  // Both waits finish before the test returns, since the second task holds a pointer to the local
  // `st`.
  ASSERT_TRUE(t.BlockingWait(kLimit));
  ASSERT_TRUE(u.BlockingWait(kLimit));
  EXPECT_EQ(*t.Take(), asio::error::operation_aborted);
  EXPECT_EQ(*u.Take(), asio::error::operation_aborted);
}

// ---------------------------------------------------------------------------------------
// Connections used across loops

asio::awaitable<Result<ConnPtr>> AcceptOnLoop(ListenerPtr l, asio::any_io_executor loop) {
  const Context bg;
  auto c = co_await l->AcceptOn(bg, loop);
  co_return c;
}

// Takes the address by value: the body starts after the call returns, when the caller's temporary
// string may be gone.
asio::awaitable<Result<ConnPtr>> DialTo(std::string addr) {
  const Context bg;
  auto c = co_await Dial(bg, "tcp", addr);
  co_return c;
}

asio::awaitable<Result<std::string>> Echo(ConnPtr c, std::string text) {
  const Context bg;
  const std::vector<uint8_t> out(text.begin(), text.end());
  BASE_CO_RETURN_IF_ERROR(co_await c->Write(bg, out));
  std::vector<uint8_t> in(out.size());
  // Reads until `in` is full, because a stream may deliver the echo in several pieces.
  BASE_CO_RETURN_IF_ERROR(co_await ReadFull(bg, *c, in));
  co_return std::string(in.begin(), in.end());
}

asio::awaitable<Result<size_t>> ReadSome(ConnPtr c, Context ctx) {
  std::vector<uint8_t> in(16);
  auto n = co_await c->Read(ctx, in);
  co_return n;
}

asio::awaitable<Result<int>> EchoServer(ConnPtr c) {
  const Context bg;
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto n = co_await c->Read(bg, buf);
    // A failed read is how the server normally ends, once the client has closed. It returns its
    // loop's index so that the test can check where it ran.
    if (!n) co_return Runtime::CurrentIndex();
    // Sends back just the bytes this read delivered, not the whole 64-byte buffer.
    auto w = co_await c->Write(bg, std::span<const uint8_t>(buf.data(), *n));
    if (!w) co_return Fail(w.error());
  }
}

// A socket used by tasks of other loops than its own: reads, writes, a deadline, Close and
// cancellation all work from there.
TEST(CrossLoop, ConnOperationsFromAnotherLoop) {
  auto [a, b] = TwoLoops();
  // Port 0 lets the system pick a free port, so the dialer has to ask the listener for its
  // address.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto acc = Spawn(AcceptOnLoop(*l, b), a);  // accepted on the listener's loop, socket on b
  auto dial = Spawn(DialTo((*l)->Addr().String()), a);
  ASSERT_TRUE(acc.BlockingWait(kLimit) && dial.BlockingWait(kLimit));
  auto server = **acc.Take();
  auto client = **dial.Take();  // its socket is on a
  auto srv = Spawn(EchoServer(server), b);

  auto e = Spawn(Echo(client, "over there"), b);  // client's socket is on a
  ASSERT_TRUE(e.BlockingWait(kLimit));
  auto er = e.Take();
  // There are two layers to check: the task's own outcome, then the Result its coroutine returned.
  ASSERT_TRUE(er && *er);
  EXPECT_EQ(**er, "over there");

  // A read blocked on another loop ends with the context's cause, then with the deadline.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The server sends only what it receives, and Echo has read all of that back, so this read gets
  // no data and can end only through the cancel.
  auto r1 = Spawn(ReadSome(client, ctx), b);
  cancel();
  ASSERT_TRUE(r1.BlockingWait(kLimit));
  EXPECT_TRUE(r1.Take()->error().Is(ErrorKind::kCancelled));
  auto r2 = Spawn(ReadSome(client, Context()), b);
  // The deadline stays set, so the read times out even if it starts after this call.
  client->SetReadDeadline(SystemClock().Now());
  ASSERT_TRUE(r2.BlockingWait(kLimit));
  EXPECT_TRUE(r2.Take()->error().Is(ErrorKind::kTimeout));
  // Cleared so that the next read ends because of Close and not because of the old deadline.
  client->SetReadDeadline(std::nullopt);

  // Close from the test thread ends a read pending on another loop as end of stream; the
  // server sees the end too.
  auto r3 = Spawn(ReadSome(client, Context()), b);
  client->Close();
  ASSERT_TRUE(r3.BlockingWait(kLimit));
  EXPECT_TRUE(r3.Take()->error().Is(ErrorKind::kEndOfStream));
  ASSERT_TRUE(srv.BlockingWait(kLimit));
  auto sr = srv.Take();
  ASSERT_TRUE(sr && *sr);
  if (Runtime::Get().threads() > 1) {
    // The server was spawned on b, which is loop 1 when there is more than one loop, and it must
    // still be there after all its reads and writes.
    EXPECT_EQ(**sr, 1);
  }
  (*l)->Close();
}

}  // namespace
}  // namespace base
