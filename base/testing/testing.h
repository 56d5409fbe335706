// Test kit: a deterministic loop with a manual clock, coroutines run on it or with a time
// limit, captured log lines, temporary directories. The rest of the kit: pipe.h (in-memory
// connections and a network of them), scripted_conn.h (a connection whose peer is a
// script), http_peer.h (an in-memory HTTP peer), conn_conformance.h (the Conn suite).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/runtime.h"
#include "base/task.h"

namespace base::testkit {

// A single-threaded loop on the test's own thread, with a ManualClock: nothing runs until
// the test drives it, so a test decides the order of events and moves time by hand.
//
// While it exists it is the calling thread's loop: tasks spawned from the test (and from
// the tasks it runs) stay on it, sockets made there belong to it, and a blocking wait on
// the test thread (RunSync, RunCo, Task::BlockingWait) drives it. Give the code under test
// clock() as its clock. Declare it before the objects that use it (sockets and tasks made
// on it must go first).
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  ManualClock& clock() { return clock_; }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Tasks still waiting when the loop goes are destroyed, not resumed.

  // Starts `aw` on the loop; it runs when the loop is driven.
  template <class T>
  Task<T> Spawn(boost::asio::awaitable<T> aw) {
    return base::Spawn(std::move(aw), executor());
  }
  // Runs ready handlers, and those they make ready, until none is left. Returns how many ran.
  size_t RunUntilIdle();
  // Moves the clock forward by `d`: every timer due on the way fires at its due time, in
  // order, each followed by RunUntilIdle(), so a task that sleeps again within the window
  // wakes again within it.
  void Advance(Duration d);
  // Spawns `aw`, runs until idle and returns its value; a failure when it has not ended by
  // then (it waits for something that does not come without more time or input).
  template <class T>
  Result<T> Run(boost::asio::awaitable<T> aw) {
    auto t = Spawn(std::move(aw));
    RunUntilIdle();
    if (!t.Done()) return Fail(Error::New("the task did not end: it waits for time or input that did not come"));
    return t.Take();
  }

 private:
  ManualClock clock_;
  std::vector<std::weak_ptr<Waker>> parked_;
  std::vector<std::weak_ptr<Waker>>* prev_parked_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Runtime::ScopedLoop scope_;
};

// Runs a coroutine to its end with a real-time limit and returns its value; a test
// failure (and an empty optional) when it did not end in time or threw.
template <class T>
auto RunCo(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto r = RunSync(std::move(aw), limit);
  if (!r) ADD_FAILURE() << "coroutine: " << r.error().Text();
  if constexpr (std::is_void_v<T>) {
    return r.has_value();
  } else {
    std::optional<T> out;
    if (r) out.emplace(std::move(*r));
    return out;
  }
}

// Runs a coroutine that gives a Result to its end from the test thread and gives that Result,
// or the time-out when it did not end within the real-time `limit` (a test loop of the thread
// is driven meanwhile): `EXPECT_TRUE(Await(component->Close(1s)))`.
template <class T>
Result<T> Await(boost::asio::awaitable<Result<T>> aw,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto r = RunSync(std::move(aw), limit);
  if (!r) return Fail(r.error());
  return std::move(*r);
}

// Runs a coroutine on the test loop until the loop is idle and returns its value as RunCo
// does; a test failure (and an empty optional, or false) when it has not ended by then: it
// waits for time or input that only the test can give.
template <class T>
auto RunCo(Loop& loop, boost::asio::awaitable<T> aw) {
  auto r = loop.Run(std::move(aw));
  if (!r) ADD_FAILURE() << "coroutine: " << r.error().Text();
  if constexpr (std::is_void_v<T>) {
    return r.has_value();
  } else {
    std::optional<T> out;
    if (r) out.emplace(std::move(*r));
    return out;
  }
}

// Collects log lines written through a printf-style log function.
class LogCapture {
 public:
  void Add(std::string line) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
    }
    added_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // True when some line contains `needle`.
  bool Contains(std::string_view needle) const;
  // Blocks the calling thread until some line contains `needle` or `limit` (real time)
  // passed: for lines written on other threads. On a test loop, run the loop and ask
  // Contains instead.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  bool ContainsLocked(std::string_view needle) const;
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

// A fresh directory, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `cond` (real time) until it holds or `limit` passes. Only for tests with real peers
// or namespaces (labelled peer or netns), whose peers act on their own time; unit tests run
// the test loop, or wait on a condition the code signals.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The source tree (for fixtures), from TOV_SOURCE_DIR.
std::filesystem::path SourceDir();

}  // namespace base::testkit
