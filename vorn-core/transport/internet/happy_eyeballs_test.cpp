/*
 * Checks the address ordering with a table of cases and the racing dial with a manual clock and
 * hand-decided attempts. A race runs on its own thread, and the test thread steers it: it waits
 * until an attempt has started or a timer is pending, advances the clock or decides an attempt,
 * then joins and inspects the result. Waiting before acting matters, since a clock advanced too
 * early would shift the deadline that the race computes afterwards.
 */
#include "vorn-core/transport/internet/happy_eyeballs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/testing/testing.h"
#include "base/wait.h"
#include "vorn-core/transport/internet/testutil.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CoreLog;
using testing::StubConn;

std::vector<net::Address> Ips(std::initializer_list<const char*> l) {
  std::vector<net::Address> v;
  for (auto* s : l) v.push_back(net::ParseAddress(s));
  return v;
}

std::vector<std::string> Texts(const std::vector<net::Address>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(SortIPs, Interleave) {
  struct Case {
    std::vector<net::Address> in;
    bool v6first;
    uint32_t interleave;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Ips({"1.0.0.1", "1.0.0.2", "1.0.0.3", "::b1", "::b2"}),
       false,
       2,
       {"1.0.0.1", "1.0.0.2", "[::b1]", "[::b2]", "1.0.0.3"}},
      {Ips({"1.0.0.1", "1.0.0.2", "::b1", "::b2"}), true, 1, {"[::b1]", "1.0.0.1", "[::b2]", "1.0.0.2"}},
      {Ips({"::b2", "::b1"}), false, 1, {"[::b2]", "[::b1]"}},
      {Ips({"1.0.0.1", "::b1", "1.0.0.2"}), false, 0, {"1.0.0.1", "1.0.0.2", "[::b1]"}},
      {Ips({"::ffff:1.0.0.9", "::b1"}), true, 1, {"[::b1]", "1.0.0.9"}},
      {{}, false, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(sortIPs(c.in, c.v6first, c.interleave)), c.want);
}

// A system dialer whose attempts wait for the test to decide them.
class GatedDialer final : public SystemDialer {
 public:
  // `ok` is written before `decided` is set and read after it, so the event orders the two
  // threads. `conn` is set by the dial itself and is meant to be read after the race was joined.
  struct Attempt {
    std::string ip;
    base::MonoTime started;
    base::Event decided;
    bool ok = false;
    bool connect_anyway = false;  // makes a connection even when cancelled
    std::shared_ptr<StubConn> conn;
  };
  explicit GatedDialer(base::ManualClock& clock) : clock_(clock) {}

  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Address, net::Destination dest,
                                                    std::shared_ptr<const SocketConfig>) override {
    auto a = std::make_shared<Attempt>();
    a->ip = dest.Address.String();
    a->started = clock_.Now();
    {
      // The attempt is filled in before it is published under the lock, and the lock is released
      // before the coroutine suspends; holding it across the wait would block Decide, which needs
      // it to find the attempt.
      std::lock_guard lk(mu_);
      a->connect_anyway = connect_anyway_next_;
      attempts_.push_back(a);
    }
    cv_.notify_all();
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(a->decided, done);
    // Index 0 means the test decided, 1 that the race's context ended. A cancelled attempt fails
    // with the context's error unless it was marked to connect anyway, which imitates a connect
    // finishing just as the cancellation arrives.
    if (i == 1 && !a->connect_anyway) co_return base::Fail(*ctx.Err());
    if (i == 0 && !a->ok) co_return base::Fail("connect: connection refused " + a->ip);
    a->conn = std::make_shared<StubConn>(a->ip);
    co_return base::ConnPtr(a->conn);
  }

  // Waits (real time, bounded) until n attempts have started.
  bool WaitStarted(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return attempts_.size() >= n; });
  }
  size_t Started() {
    std::lock_guard lk(mu_);
    return attempts_.size();
  }
  std::shared_ptr<Attempt> At(size_t i) {
    std::lock_guard lk(mu_);
    return attempts_.at(i);
  }
  void Decide(size_t i, bool ok) {
    auto a = At(i);
    a->ok = ok;
    a->decided.Set();
  }
  // Applies to attempts that start after this call, and stays on; those already started keep the
  // value they copied.
  void ConnectAnywayNext() {
    std::lock_guard lk(mu_);
    connect_anyway_next_ = true;
  }

 private:
  base::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
  bool connect_anyway_next_ = false;
};

// Runs one race on a thread of its own while the test drives the clock and the attempts.
class Race {
 public:
  Race(base::Context ctx, std::vector<net::Address> ips, uint64_t delay_ms, uint32_t max_try)
      : dialer(clock), t0(clock.Now()) {
    // The settings are complete before the thread starts, and the thread starts in the constructor
    // body, when the clock, the dialer and `t0` are already built.
    auto s = std::make_shared<SocketConfig>();
    s->mutable_happy_eyeballs()->set_try_delayms(delay_ms);
    s->mutable_happy_eyeballs()->set_max_concurrent_try(max_try);
    thread_ = std::thread([this, ctx, ips, s] {
      result = base::testkit::RunCo(TcpRaceDial(ctx, dialer, clock, net::Address(), ips, 443, s, "example.com"));
      finished = true;
    });
  }
  ~Race() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  base::Duration StartOf(size_t i) { return dialer.At(i)->started - t0; }

  base::ManualClock clock;
  GatedDialer dialer;
  base::MonoTime t0;
  // Written by the race thread without a lock, so read it after Join.
  std::optional<base::Result<base::ConnPtr>> result;
  std::atomic<bool> finished{false};

 private:
  std::thread thread_;
};

TEST(TcpRaceDial, SecondAttemptAfterTheDelay) {
  Race race(base::Context(), Ips({"192.0.2.1", "192.0.2.2"}), 300, 2);
  ASSERT_TRUE(race.dialer.WaitStarted(1));
  EXPECT_EQ(race.StartOf(0), 0ms);
  // The timer has to be armed at 0 ms first; then 299 ms leaves it one short of its deadline and
  // the next millisecond fires it.
  ASSERT_TRUE(race.clock.WaitForPending(1));
  race.clock.Advance(299ms);
  EXPECT_EQ(race.dialer.Started(), 1u);
  race.clock.Advance(1ms);
  ASSERT_TRUE(race.dialer.WaitStarted(2));
  EXPECT_EQ(race.StartOf(1), 300ms);
  race.dialer.Decide(0, false);
  race.dialer.Decide(1, false);
  race.Join();
  ASSERT_TRUE(race.result && !*race.result);
}

TEST(TcpRaceDial, AFailureStartsTheNextAttemptAtOnce) {
  Race race(base::Context(), Ips({"192.0.2.1", "192.0.2.2"}), 300, 2);
  ASSERT_TRUE(race.dialer.WaitStarted(1));
  ASSERT_TRUE(race.clock.WaitForPending(1));
  race.clock.Advance(100ms);
  race.dialer.Decide(0, false);
  ASSERT_TRUE(race.dialer.WaitStarted(2));
  // The 300 ms timer still had 200 ms to run, so a start at 100 ms shows that the failure, not the
  // timer, caused it.
  EXPECT_EQ(race.StartOf(1), 100ms);
  race.dialer.Decide(1, true);
  race.Join();
  ASSERT_TRUE(race.result && *race.result);
  EXPECT_EQ(dynamic_cast<StubConn*>(race.result->value().get())->tag, "192.0.2.2");
}

TEST(TcpRaceDial, OneAtATimeWithMaxConcurrentOne) {
  Race race(base::Context(), Ips({"192.0.2.1", "192.0.2.2", "192.0.2.3"}), 300, 1);
  ASSERT_TRUE(race.dialer.WaitStarted(1));
  // With a limit of 1 the race arms no timer while an attempt is running, so there is no pending
  // timer to wait for, and a second of clock time starts nothing.
  race.clock.Advance(1s);
  EXPECT_EQ(race.dialer.Started(), 1u);
  race.dialer.Decide(0, false);
  ASSERT_TRUE(race.dialer.WaitStarted(2));
  EXPECT_EQ(race.StartOf(1), 1s);
  race.clock.Advance(1s);
  EXPECT_EQ(race.dialer.Started(), 2u);
  race.dialer.Decide(1, false);
  ASSERT_TRUE(race.dialer.WaitStarted(3));
  race.dialer.Decide(2, true);
  race.Join();
  ASSERT_TRUE(race.result && *race.result);
}

TEST(TcpRaceDial, TheWinnerCancelsTheOthersAndLateConnectionsAreClosed) {
  Race race(base::Context(), Ips({"192.0.2.1", "192.0.2.2"}), 300, 2);
  ASSERT_TRUE(race.dialer.WaitStarted(1));
  // Called once the first attempt has started, so that just the second one connects despite the
  // cancellation.
  race.dialer.ConnectAnywayNext();
  ASSERT_TRUE(race.clock.WaitForPending(1));
  race.clock.Advance(300ms);
  ASSERT_TRUE(race.dialer.WaitStarted(2));
  race.dialer.Decide(0, true);
  race.Join();
  ASSERT_TRUE(race.result && *race.result);
  auto first = race.dialer.At(0)->conn;
  auto second = race.dialer.At(1)->conn;
  // The win of the first attempt cancels the second, which still makes a connection. Join
  // returning shows that the race waited for that late result, so its closing can be checked
  // without another wait.
  EXPECT_EQ(race.result->value().get(), first.get());
  EXPECT_FALSE(first->closed);
  ASSERT_NE(second, nullptr);  // made after the cancellation, and closed
  EXPECT_TRUE(second->closed);
}

TEST(TcpRaceDial, AllRefusedGivesTheLastErrorAndOneDebugLine) {
  auto log = std::make_shared<CoreLog>();
  log::RegisterHandler(log);
  {
    Race race(base::Context(), Ips({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}), 300, 4);
    for (size_t i = 0; i < 4; i++) {
      ASSERT_TRUE(race.dialer.WaitStarted(i + 1));
      race.dialer.Decide(i, false);
    }
    race.Join();
    ASSERT_TRUE(race.result && !*race.result);
    EXPECT_EQ(race.result->error().Text(), "connect: connection refused 192.0.2.4");
  }
  // The inner scope has ended the race by now, so its thread no longer logs when the handler is
  // removed.
  log::RegisterHandler(nullptr);
  EXPECT_EQ(log->Count("happy eyeballs no connection established for example.com"), 1u);
}

TEST(TcpRaceDial, CallerCancellationEndsTheRaceAfterEveryAttemptReported) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Race race(ctx, Ips({"192.0.2.1", "192.0.2.2", "192.0.2.3"}), 300, 3);
  ASSERT_TRUE(race.dialer.WaitStarted(1));
  ASSERT_TRUE(race.clock.WaitForPending(1));
  race.clock.Advance(300ms);
  ASSERT_TRUE(race.dialer.WaitStarted(2));
  cancel();
  race.Join();
  ASSERT_TRUE(race.result && !*race.result);
  EXPECT_TRUE(race.result->error().Is(base::ErrorKind::kCancelled)) << race.result->error().Text();
  // The third address stays undialed: once the caller has cancelled, results are counted down and
  // no new attempt is started.
  EXPECT_EQ(race.dialer.Started(), 2u);
}

}  // namespace
}  // namespace vorn::internet
