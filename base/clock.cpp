#include "base/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "base/runtime.h"

namespace base {
namespace {

namespace asio = boost::asio;

// The real clock: each callback is an Asio timer on the loop of the thread that scheduled it
// (the next loop when the caller runs none), so a loop's timers fire on that loop with no
// lock shared between loops. The table that maps ids to timers is split by loop.
class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
  WallTime WallNow() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  TimerId Schedule(MonoTime at, std::function<void()> fn) override {
    // Only a runtime loop keeps the timer: a test loop may go before the timer's owner
    // cancels it, and real time on it would not be deterministic anyway.
    const int loop = Runtime::CurrentIndex();
    const bool here = loop >= 0;
    const uint64_t seq = next_.fetch_add(1, std::memory_order_relaxed);
    auto& rt = Runtime::Get();
    asio::io_context* io = here ? Runtime::Current() : &rt.loop(seq % rt.threads());
    auto e = std::make_shared<Entry>(*io);
    e->fn = std::move(fn);
    const size_t shard = loop >= 0 ? static_cast<size_t>(loop) % kShards : seq % kShards;
    const TimerId id = seq * kShards + shard;
    {
      std::lock_guard lk(shards_[shard].mu);
      shards_[shard].live.emplace(id, e);
    }
    auto arm = [this, e, id, at] {
      if (e->state.load(std::memory_order_acquire) != kPending) return;
      e->timer.expires_at(at);
      e->timer.async_wait([this, e, id](boost::system::error_code ec) {
        if (ec) return;
        int expected = kPending;
        if (!e->state.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) return;
        Erase(id);
        auto f = std::move(e->fn);
        f();
      });
    };
    if (here) {
      arm();
    } else {
      asio::post(*io, std::move(arm));
    }
    return id;
  }

  bool Cancel(TimerId id) override {
    if (id == 0) return false;
    std::shared_ptr<Entry> e = Erase(id);
    if (!e) return false;
    int expected = kPending;
    if (!e->state.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) return false;
    e->fn = nullptr;
    if (Runtime::Current() == e->io) {
      e->timer.cancel();
    } else {
      asio::post(*e->io, [e] { e->timer.cancel(); });
    }
    return true;
  }

 private:
  static constexpr size_t kShards = 64;
  enum : int { kPending = 0, kFired = 1, kCancelled = 2 };

  struct Entry {
    explicit Entry(asio::io_context& ctx) : io(&ctx), timer(ctx) {}
    asio::io_context* io;
    asio::steady_timer timer;  // touched only on `io`'s thread
    std::atomic<int> state{kPending};
    std::function<void()> fn;  // run by whoever moves `state` to kFired
  };
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<TimerId, std::shared_ptr<Entry>> live;
  };

  std::shared_ptr<Entry> Erase(TimerId id) {
    Shard& s = shards_[id % kShards];
    std::lock_guard lk(s.mu);
    auto it = s.live.find(id);
    if (it == s.live.end()) return nullptr;
    auto e = std::move(it->second);
    s.live.erase(it);
    return e;
  }

  std::atomic<uint64_t> next_{1};
  Shard shards_[kShards];
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: timers may be cancelled from static destructors of other objects.
  static RealClock* clock = new RealClock();
  return *clock;
}

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1'700'000'000))) {}

ManualClock::ManualClock(WallTime wall_start) : now_(MonoTime(std::chrono::hours(1000))) {
  wall_offset_ = wall_start.time_since_epoch() - now_.time_since_epoch();
}

ManualClock::~ManualClock() = default;

MonoTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lk(mu_);
  return WallTime(now_.time_since_epoch() + wall_offset_);
}

Clock::TimerId ManualClock::Schedule(MonoTime at, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    timers_.emplace(at, Entry{id, std::move(fn)});
    index_.emplace(id, at);
  }
  cv_.notify_all();
  return id;
}

bool ManualClock::Cancel(TimerId id) {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  auto range = timers_.equal_range(it->second);
  for (auto t = range.first; t != range.second; ++t) {
    if (t->second.id == id) {
      timers_.erase(t);
      break;
    }
  }
  index_.erase(it);
  cv_.notify_all();
  return true;
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const MonoTime target = now_ + d;
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto first = timers_.begin();
    if (first->first > now_) now_ = first->first;
    auto fn = std::move(first->second.fn);
    index_.erase(first->second.id);
    timers_.erase(first);
    lk.unlock();
    fn();
    lk.lock();
  }
  now_ = target;
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_offset_ = t.time_since_epoch() - now_.time_since_epoch();
}

std::optional<MonoTime> ManualClock::NextDue() const {
  std::lock_guard lk(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

size_t ManualClock::Pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

bool ManualClock::WaitForPending(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return timers_.size() >= n; });
}

void ManualClock::AdvanceStepwise(Duration total, Duration step) {
  Duration done{0};
  while (done < total) {
    Duration s = std::min(step, total - done);
    Advance(s);
    done += s;
    // Give woken tasks a moment to run and schedule their next wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace base
