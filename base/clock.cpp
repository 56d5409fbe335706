#include "base/clock.h"

#include <vector>

namespace base {
namespace {

// The real clock: one thread sleeps until the earliest due callback and runs it.
class RealClock final : public Clock {
 public:
  RealClock() : thread_([this] { Loop(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  MonoTime Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
  WallTime WallNow() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  TimerId Schedule(MonoTime at, std::function<void()> fn) override {
    TimerId id;
    bool earliest;
    {
      std::lock_guard lk(mu_);
      id = next_id_++;
      auto it = timers_.emplace(at, Entry{id, std::move(fn)});
      index_.emplace(id, at);
      earliest = it == timers_.begin();
    }
    if (earliest) cv_.notify_all();
    return id;
  }

  bool Cancel(TimerId id) override {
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
    return true;
  }

 private:
  struct Entry {
    TimerId id;
    std::function<void()> fn;
  };

  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = timers_.begin();
      const MonoTime due = first->first;  // the node may go while we wait
      if (due > Now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      timers_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  TimerId next_id_ = 1;
  std::multimap<MonoTime, Entry> timers_;
  std::map<TimerId, MonoTime> index_;
  std::thread thread_;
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
