// Test kit: run coroutines with a time limit, capture log lines, temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"

namespace base::testkit {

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

// Collects log lines written through a printf-style log function.
class LogCapture {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // True when some line contains `needle`.
  bool Contains(std::string_view needle) const;
  // Waits (real time) until some line contains `needle`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  mutable std::mutex mu_;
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

// Polls `cond` (real time) until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The source tree (for fixtures), from TOV_SOURCE_DIR.
std::filesystem::path SourceDir();

}  // namespace base::testkit
