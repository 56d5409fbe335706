// A growable FIFO ring buffer: doubles when full, never shrinks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vorn::congestion::bbr {

// Stores elements from head_ up to, but not including, tail_, with both indexes wrapping at the
// vector's size. Equal indexes mean either empty or full, and full_ tells the two apart. PushBack
// grows the storage before writing, while reading from an empty buffer or past its length aborts
// the process.
template <class T>
class RingBuffer {
 public:
  void Init(size_t n) {
    ring_.assign(n, T{});
    head_ = tail_ = 0;
    full_ = false;
  }
  void PushBack(T x) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(x);
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }
  T PopFront() {
    if (Empty()) Die("PopFront of an empty ring buffer");
    T x = std::move(ring_[head_]);
    // Resetting the slot releases at once whatever the moved-from element may still hold.
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
    return x;
  }
  T& Front() {
    if (Empty()) Die("Front of an empty ring buffer");
    return ring_[head_];
  }
  T& Back() {
    if (Empty()) Die("Back of an empty ring buffer");
    // Adding the size first keeps the unsigned subtraction from wrapping when tail_ is 0.
    return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
  }
  T& Offset(size_t i) {
    if (i >= Len()) Die("ring buffer offset out of range");
    return ring_[(head_ + i) % ring_.size()];
  }
  size_t Len() const {
    if (full_) return ring_.size();
    if (ring_.empty()) return 0;
    // With size 8, head_ 6 and tail_ 2 this gives (2 + 8 - 6) % 8 = 4.
    return (tail_ + ring_.size() - head_) % ring_.size();
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  void Clear() {
    for (auto& x : ring_) x = T{};
    head_ = tail_ = 0;
    full_ = false;
  }
  size_t Capacity() const { return ring_.size(); }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  void Grow() {
    const size_t old = ring_.size();
    std::vector<T> next(old == 0 ? 1 : 2 * old);
    const size_t n = Len();
    for (size_t i = 0; i < n; ++i) next[i] = std::move(ring_[(head_ + i) % old]);
    ring_ = std::move(next);
    head_ = 0;
    // PushBack calls this only when the ring is full or has no storage, so exactly old elements
    // were moved to the start.
    tail_ = old;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_ = 0, tail_ = 0;
  bool full_ = false;
};

}  // namespace vorn::congestion::bbr
