/*
 * Supplies test helpers: an event loop driven by hand on a manual clock, log and directory
 * fixtures, and a polling wait. Loop alternates between running queued handlers and moving its
 * clock, and tracks parked waits so that its destructor can end them. LogCapture::WaitFor and
 * Eventually wait in real time instead.
 */
#include "base/testing/testing.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

namespace base::testkit {

// `work_` keeps `io_` from stopping when it has nothing to do, after which poll() would run no
// more handlers.
Loop::Loop() : prev_parked_(detail::TrackWaits(&parked_)), work_(io_.get_executor()), scope_(io_, true) {}

Loop::~Loop() {
  // Handlers already queued may still wake tasks that tidy up (release locks, close
  // connections) before the loop goes; the tasks still waiting after that are destroyed.
  RunUntilIdle();
  for (;;) {
    std::vector<std::weak_ptr<Waker>> parked;
    // Swapped out first, because abandoned tasks may park again while tidying up; this repeats
    // until none do.
    parked.swap(parked_);
    if (parked.empty()) break;
    for (auto& w : parked) {
      if (auto s = w.lock()) s->Abandon();
    }
    RunUntilIdle();
  }
  detail::TrackWaits(prev_parked_);
  work_.reset();
}

size_t Loop::RunUntilIdle() {
  size_t total = 0;
  for (;;) {
    const size_t n = io_.poll();
    total += n;
    if (n == 0) break;
  }
  return total;
}

// Stops at each due time, so timers see their own time: with timers at 3s and 7s, Advance(10s)
// moves by 3, 4 and 3. Timers set on the way also run if due by `end`.
void Loop::Advance(Duration d) {
  RunUntilIdle();
  const MonoTime end = clock_.Now() + d;
  for (;;) {
    auto due = clock_.NextDue();
    if (!due || *due > end) break;
    clock_.Advance(std::max(Duration::zero(), *due - clock_.Now()));
    RunUntilIdle();
  }
  clock_.Advance(end - clock_.Now());
  RunUntilIdle();
}

bool LogCapture::ContainsLocked(std::string_view needle) const {
  for (auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::Contains(std::string_view needle) const {
  std::lock_guard lk(mu_);
  return ContainsLocked(needle);
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return added_.wait_for(lk, limit, [&] { return ContainsLocked(needle); });
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("tovtest-" + std::to_string(rd()));
    // False means the directory already exists, so another name is tried.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last check, so even a limit of zero tests the condition once.
  return cond();
}

std::filesystem::path SourceDir() {
  if (const char* d = std::getenv("TOV_SOURCE_DIR")) return d;
  return std::filesystem::current_path();
}

}  // namespace base::testkit
