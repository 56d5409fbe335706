/*
 * Drives tunnelGate against ChildTunnel, a fake whose Ups, Downs and Overlaps counters show which
 * calls reached the host. The deterministic tests step one Loop: RunCo finishes a single call,
 * while Spawn and RunUntilIdle park an Up on a hold event so that another call can be made beside
 * it. The last test gives up that control and lets seeded Churn coroutines compete on real
 * threads, checking only that some Ups ran and that nothing overlapped.
 */
#include "clientcore/shared/coord/tunnel_gate.h"

#include <gtest/gtest.h>

#include "base/rand.h"
#include "clientcore/shared/coord/connect_fakes.h"

namespace tov::coord {
namespace {

using base::testkit::RunCo;
using namespace testing;

// The gate hands a Spec on without reading it, so the id merely tells the requests of a test
// apart.
Spec SpecFor(std::string id) {
  Spec s;
  s.NodeID = std::move(id);
  s.Endpoint.protocol = "reality";
  return s;
}

TEST(TunnelGateTest, DownForAReplacedOwnerDoesNothing) {
  base::testkit::Loop loop;
  auto t = std::make_shared<ChildTunnel>();
  tunnelGate g(t);
  auto a = RunCo(loop, g.Up(base::Context(), SpecFor("a")));
  ASSERT_TRUE(a && a->result);
  auto b = RunCo(loop, g.Up(base::Context(), SpecFor("b")));  // takes a down first
  ASSERT_TRUE(b && b->result);
  EXPECT_NE(a->owner, b->owner);
  // This one Down was made by the second Up, which found owner_ still set to a's token.
  EXPECT_EQ(t->Downs(), 1);
  // A stale token is answered with success, not an error; only the unchanged Downs count shows
  // that the host was not called.
  ASSERT_TRUE(*RunCo(loop, g.Down(a->owner)));
  EXPECT_EQ(t->Downs(), 1);
  EXPECT_TRUE(t->IsUp());
  EXPECT_EQ(g.current(), b->owner);
  ASSERT_TRUE(*RunCo(loop, g.Down(b->owner)));
  EXPECT_EQ(t->Downs(), 2);
  EXPECT_FALSE(t->IsUp());
  ASSERT_TRUE(*RunCo(loop, g.Down()));  // nothing up: still a Down of the host
  EXPECT_EQ(t->Downs(), 3);
  EXPECT_EQ(t->Overlaps(), 0);
}

// A failed Up still makes its caller the owner, so its tear-down reaches the host.
TEST(TunnelGateTest, FailedUpKeepsItsOwner) {
  base::testkit::Loop loop;
  auto t = std::make_shared<ChildTunnel>();
  t->Script({.fail = "握手失败"});
  tunnelGate g(t);
  auto a = RunCo(loop, g.Up(base::Context(), SpecFor("a")));
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->result);
  EXPECT_EQ(a->result.error().Text(), "握手失败");
  ASSERT_TRUE(*RunCo(loop, g.Down(a->owner)));
  EXPECT_EQ(t->Downs(), 1);
}

// A Down made while an Up runs (one that ignores its context) returns at once and revokes
// it: the Up takes down what it brought up and fails; a later Up waits its turn.
TEST(TunnelGateTest, DownDuringAnUpRevokesIt) {
  base::testkit::Loop loop;
  auto t = std::make_shared<ChildTunnel>();
  auto hold = std::make_shared<base::Event>();
  t->Script({.hold = hold, .deaf = true});
  auto g = std::make_shared<tunnelGate>(t);
  auto first = loop.Spawn(g->Up(base::Context(), SpecFor("old")));
  // Runs the first Up until it waits on hold inside the host, so rising_ is set when the Down
  // below arrives.
  loop.RunUntilIdle();
  ASSERT_EQ(t->Ups(), 1u);
  ASSERT_TRUE(*RunCo(loop, g->Down()));
  // The Down only set revoked_; the host sees its tear-down later, from the revoked Up itself.
  EXPECT_EQ(t->Downs(), 0);
  auto second = loop.Spawn(g->Up(base::Context(), SpecFor("new")));
  loop.RunUntilIdle();
  // The second Up is queued on calls_, which the first keeps until its own tear-down is done.
  EXPECT_FALSE(second.Done());
  EXPECT_EQ(t->Ups(), 1u);
  hold->Set();
  loop.RunUntilIdle();
  ASSERT_TRUE(first.Done());
  auto r1 = first.Take();
  ASSERT_TRUE(r1);
  ASSERT_FALSE(r1->result);
  EXPECT_EQ(r1->result.error().Text(), "隧道还没起好就被撤下了");
  loop.RunUntilIdle();
  ASSERT_TRUE(second.Done());
  auto r2 = second.Take();
  ASSERT_TRUE(r2 && r2->result);
  // Exactly one Down: the revoked Up cleared owner_ after itself, so the second found nothing to
  // take down first.
  EXPECT_EQ(t->Downs(), 1);
  EXPECT_TRUE(t->IsUp());
  EXPECT_EQ(g->current(), r2->owner);
  // The old owner's late tear-down leaves the new tunnel alone.
  ASSERT_TRUE(*RunCo(loop, g->Down(r1->owner)));
  EXPECT_TRUE(t->IsUp());
  EXPECT_EQ(t->Overlaps(), 0);
}

// The wait for calls_ ends with the caller's context, although the Up that holds the lock is deaf
// to cancellation.
TEST(TunnelGateTest, WaitingUpEndsWithItsContext) {
  base::testkit::Loop loop;
  auto t = std::make_shared<ChildTunnel>();
  auto hold = std::make_shared<base::Event>();
  t->Script({.hold = hold, .deaf = true});
  tunnelGate g(t);
  auto first = loop.Spawn(g.Up(base::Context(), SpecFor("a")));
  loop.RunUntilIdle();
  ASSERT_EQ(t->Ups(), 1u);
  auto cp = base::WithCancel(base::Context());
  base::Context ctx = cp.first;
  auto second = loop.Spawn(g.Up(ctx, SpecFor("b")));
  cp.second();
  loop.RunUntilIdle();
  ASSERT_TRUE(second.Done());
  auto r = second.Take();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->result);
  // The error comes from calls_.Lock and is passed through with its kind. That path returns before
  // rising_ or owner_ is touched, so the first Up is not disturbed.
  EXPECT_TRUE(r->result.error().Is(base::ErrorKind::kCancelled));
  EXPECT_EQ(t->Ups(), 1u);
  hold->Set();
  loop.RunUntilIdle();
  ASSERT_TRUE(first.Done());
  EXPECT_EQ(g.current(), first.Take()->owner);
}

TEST(TunnelGateTest, GuardOnlyWhenTheHostHasOne) {
  base::testkit::Loop loop;
  // Implements Tunnel alone, so the gate's dynamic_cast to GuardTunnel gives null.
  class Plain : public Tunnel {
   public:
    boost::asio::awaitable<base::Result<void>> Down() override { co_return base::Ok(); }
    boost::asio::awaitable<base::Result<void>> Up(base::Context, Spec) override { co_return base::Ok(); }
  };
  tunnelGate plain(std::make_shared<Plain>());
  EXPECT_FALSE(plain.hasGuard());
  auto r = RunCo(loop, plain.UpGuard(base::Context()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->result);

  auto t = std::make_shared<ChildTunnel>();
  tunnelGate g(t);
  ASSERT_TRUE(g.hasGuard());
  auto up = RunCo(loop, g.Up(base::Context(), SpecFor("a")));
  auto guard = RunCo(loop, g.UpGuard(base::Context()));  // the tunnel goes first
  ASSERT_TRUE(guard && guard->result);
  EXPECT_EQ(t->Downs(), 1);
  // The guard's Up replaced this token, so the call must leave the guard running.
  ASSERT_TRUE(*RunCo(loop, g.Down(up->owner)));
  EXPECT_TRUE(t->IsUp());
  EXPECT_EQ(t->Overlaps(), 0);
}

// One caller that makes 40 random calls. The seed fixes its own sequence of calls, though not how
// the callers interleave.
boost::asio::awaitable<void> Churn(std::shared_ptr<tunnelGate> g, int seed) {
  base::SeededRandom rnd(static_cast<uint64_t>(seed));
  uint64_t mine = 0;
  for (int i = 0; i < 40; ++i) {
    switch (rnd.Uint64() % 3) {
      case 0: {
        auto r = co_await g->Up(base::Context(), SpecFor("n" + std::to_string(seed)));
        mine = r.owner;
        break;
      }
      case 1:
        (void)co_await g->Down(mine);
        break;
      default:
        (void)co_await g->Down();
        break;
    }
  }
}

// Many callers at once, on several loop threads: the host never sees two calls at a time
// nor an Up beside a child.
TEST(TunnelGateTest, ConcurrentCallersNeverOverlap) {
  auto t = std::make_shared<ChildTunnel>();
  for (int i = 0; i < 60; ++i) {
    auto hold = std::make_shared<base::Event>();
    // Set beforehand, so that no scripted Up waits for the test to release it.
    hold->Set();
    t->Script({.hold = hold});
  }
  auto g = std::make_shared<tunnelGate>(t);
  std::vector<base::Task<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(base::Spawn(Churn(g, i + 1)));
  // The time limit turns a deadlock between callers into a failed test instead of a hang.
  for (auto& task : tasks) ASSERT_TRUE(task.BlockingWait(20000ms));
  // Without a single Up, the zero overlaps below would prove nothing.
  EXPECT_GT(t->Ups(), 0u);
  EXPECT_EQ(t->Overlaps(), 0);
}

}  // namespace
}  // namespace tov::coord
