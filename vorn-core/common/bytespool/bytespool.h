// Pools of byte arrays in four size classes: 2048, 8192, 32768 and 131072 bytes.
//
// Arrays are raw blocks from ::operator new, carried as spans whose size is the array's full
// capacity. Each class keeps a small per-thread cache in front of a shared free list, so that
// taking and giving back an array takes no lock in the steady state. Every array handed out
// is counted until it comes back, which makes leaks visible (Outstanding).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::bytespool {

inline constexpr int kNumClasses = 4;
inline constexpr std::array<int32_t, kNumClasses> kClassSizes = {2048, 8192, 32768, 131072};
inline constexpr int32_t kMinSize = kClassSizes.front();
inline constexpr int32_t kMaxSize = kClassSizes.back();

class Pool {
 public:
  explicit constexpr Pool(int index) : index_(index) {}
  int32_t Size() const { return kClassSizes[index_]; }
  // An array of at least Size() bytes: one given back earlier, or a fresh one of Size().
  std::span<uint8_t> Get() const;
  // Takes back an array of at least Size() bytes (a smaller one goes through Free).
  void Put(std::span<uint8_t> array) const;

 private:
  int index_;
};

// The pool of the smallest class that holds `size` bytes, or nullptr above 131072.
const Pool* GetPool(int32_t size);
// An array from the smallest class that holds `size`, at its full size; above 131072 a fresh
// array of exactly `size` bytes.
std::span<uint8_t> Alloc(int32_t size);
// Gives an array back to the largest class whose size is at most its length; one of under
// 2048 bytes goes back to the heap. Takes only arrays from ::operator new.
void Free(std::span<uint8_t> array);
// Gives an array that was handed out back to the heap instead of a pool.
void Discard(std::span<uint8_t> array);

struct Stats {
  // Arrays handed out (by Get, Alloc) and not yet given back (Put, Free, Discard).
  int64_t outstanding = 0;
  // Fresh arrays made per class, and above the largest class.
  std::array<uint64_t, kNumClasses> fresh{};
  uint64_t fresh_oversize = 0;
  // Arrays that went back to the heap: discarded, or over a free list's bound.
  uint64_t released_to_heap = 0;
};

int64_t Outstanding();
Stats GetStats();

// Gives every array on the shared free lists back to the heap (the threads' own small caches
// stay): what a load left pooled once it has passed. The bytes given back.
uint64_t ReleaseShared();
// Gives the calling thread's own cached arrays back to the heap (a loop does it for itself
// once a load has passed: no other thread can reach its cache). The bytes given back.
uint64_t ReleaseThreadCache();

}  // namespace vorn::bytespool
