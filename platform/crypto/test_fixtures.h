// Helpers of the tests: the known-answer files under fixtures/ and hex text.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace platform::crypto::testing {

inline std::vector<uint8_t> FromHex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  EXPECT_EQ(s.size() % 2, 0u) << s;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 15]);
  }
  return s;
}

// Loads fixtures/<name> of the source tree named by TOV_SOURCE_DIR (ctest sets it). Fails
// the test fatally, with the reason, when the variable is unset or the file cannot be read.
inline void LoadFixture(const std::string& name, nlohmann::json& out) {
  const char* dir = std::getenv("TOV_SOURCE_DIR");
  ASSERT_TRUE(dir != nullptr && *dir != 0)
      << "TOV_SOURCE_DIR is not set: run the tests through ctest, or set it to the source tree";
  const auto path = std::filesystem::path(dir) / "platform/crypto/fixtures" / name;
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "cannot open the fixture " << path;
  out = nlohmann::json::parse(in);
}

// True when `needle` occurs in `hay`.
inline bool Contains(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Copies memory that the sanitizer may consider dead (a finished thread's stack).
__attribute__((no_sanitize_address)) inline void CopyRaw(const volatile uint8_t* from, uint8_t* to, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Runs `fn` on a thread of its own whose stack starts zeroed, and returns what is left on
// that stack afterwards: whatever fn and its callees did not wipe.
inline std::vector<uint8_t> StackLeftBy(const std::function<void()>& fn) {
  constexpr size_t kSize = 1 << 20;
  void* mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    ADD_FAILURE() << "mmap failed";
    return {};
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kSize);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  std::vector<uint8_t> left;
  if (rc != 0) {
    ADD_FAILURE() << "pthread_create: " << rc;
  } else {
    pthread_join(thread, nullptr);
    left.resize(kSize);
    CopyRaw(static_cast<const volatile uint8_t*>(mem), left.data(), kSize);
  }
  munmap(mem, kSize);
  return left;
}

}  // namespace platform::crypto::testing
