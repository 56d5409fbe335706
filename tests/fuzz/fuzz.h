// What every fuzz target uses: the form of a target, the check of a rule, and a reader that
// cuts an input into fields.
//
// A target is one function over the bytes of an input, in a package's fuzz/ directory:
//
//   TOV_FUZZ_TARGET(mux_frame) {
//     tests::fuzz::Input in(data, size);
//     ...
//     return 0;
//   }
//
// declared with tov_fuzz_target() in the package's CMakeLists.txt, with its seed corpus in
// fuzz/corpus/<name>/. The clang build makes it a libFuzzer executable (scripts/fuzz.sh);
// the normal build replays its corpus (tov_fuzz_replay_test). A crash, a sanitizer report,
// a leak or a broken rule (Check) is a fault of the code under test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define TOV_FUZZ_TARGET(name) int TovFuzz_##name(const uint8_t* data, size_t size)

namespace tests::fuzz {

// A rule of the target broken: says which and aborts, which the fuzzer reports as a crash
// and keeps the input.
[[noreturn]] inline void Broken(std::string_view why) {
  std::fprintf(stderr, "fuzz rule broken: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}
inline void Check(bool ok, std::string_view why) {
  if (!ok) Broken(why);
}

// Fields from the front of an input; past its end every field is zero or empty, so a
// target never needs to test the length before it reads.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit Input(std::span<const uint8_t> s) : Input(s.data(), s.size()) {}

  bool empty() const { return at_ >= size_; }
  size_t remaining() const { return size_ - at_; }

  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  bool Bool() { return U8() & 1; }
  uint16_t U16() {
    const uint16_t hi = U8();
    return static_cast<uint16_t>(hi << 8 | U8());
  }
  uint32_t U32() {
    const uint32_t hi = U16();
    return hi << 16 | U16();
  }
  // Up to `n` bytes.
  std::span<const uint8_t> Bytes(size_t n) {
    n = std::min(n, remaining());
    std::span<const uint8_t> s(data_ + at_, n);
    at_ += n;
    return s;
  }
  // A field behind a one-byte (or two-byte) length.
  std::span<const uint8_t> Short() { return Bytes(U8()); }
  std::span<const uint8_t> Long() { return Bytes(U16()); }
  std::string ShortText() { return Text(Short()); }
  std::string LongText() { return Text(Long()); }
  std::span<const uint8_t> Rest() { return Bytes(remaining()); }
  std::string RestText() { return Text(Rest()); }

  static std::string Text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }
  static std::vector<uint8_t> Vec(std::span<const uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace tests::fuzz
