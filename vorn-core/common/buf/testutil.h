// Test helpers: byte sources and sinks with scripted behaviour, and a fixture that fails a
// test which leaves pooled arrays behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/buf/io.h"
#include "vorn-core/common/bytespool/bytespool.h"

namespace vorn::buf::testing {

// Hands out `data` in reads of at most `chunk` bytes, then `end` (the end of stream unless
// set otherwise). With `end_with_last`, the final bytes come together with the error.
class ScriptedReader : public ByteReader {
 public:
  explicit ScriptedReader(std::string data, size_t chunk = SIZE_MAX, base::Error end = base::Eof())
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  IoResult Read(std::span<uint8_t> dst) override {
    calls++;
    if (pos_ == data_.size()) return {0, end_};
    size_t n = std::min({dst.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, dst.data());
    pos_ += n;
    if (end_with_last && pos_ == data_.size()) return {n, end_};
    return {n, std::nullopt};
  }

  int calls = 0;
  bool end_with_last = false;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  base::Error end_;
};

// Collects what is written; fails write number `fail_at` (1-based) when set.
class ScriptedWriter : public ByteWriter {
 public:
  IoResult Write(std::span<const uint8_t> src) override {
    calls++;
    if (fail_at && calls == *fail_at) return {0, base::Error::New("write failed")};
    data.append(reinterpret_cast<const char*>(src.data()), src.size());
    return {src.size(), std::nullopt};
  }

  std::string data;
  int calls = 0;
  std::optional<int> fail_at;
};

// Fails the test when the pools hand out more arrays than they took back.
class PoolBalanced : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = bytespool::Outstanding(); }
  void TearDown() override { EXPECT_EQ(bytespool::Outstanding(), baseline_) << "pooled arrays leaked"; }
  int64_t Held() const { return bytespool::Outstanding() - baseline_; }

 private:
  int64_t baseline_ = 0;
};

inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

inline std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vorn::buf::testing
