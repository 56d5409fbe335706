#include "base/testing/testing.h"

#include <cstdlib>
#include <random>
#include <thread>

namespace base::testkit {

bool LogCapture::Contains(std::string_view needle) const {
  std::lock_guard lk(mu_);
  for (auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Contains(needle); }, limit);
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("tovtest-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

std::filesystem::path SourceDir() {
  if (const char* d = std::getenv("TOV_SOURCE_DIR")) return d;
  return std::filesystem::current_path();
}

}  // namespace base::testkit
