// Gives the allocator's free memory back to the system after a load has passed.
//
// glibc keeps what a burst of connections freed: every loop thread allocates from an arena of
// its own, and an arena returns memory only from its top, past a threshold that grows with
// the largest buffer ever freed. malloc_trim gives back every whole free page of every
// arena, at the cost of a walk over the free chunks with the arenas locked, so it runs on a
// thread of its own, only when the process holds much more than its heap uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace base {

// What the decision looks at, in bytes.
struct HeapReading {
  uint64_t rss = 0;     // resident set of the process
  uint64_t in_use = 0;  // allocated and not freed (small and mapped blocks)
};

// True when the resident memory beyond what is in use has grown past `slack` over what it
// was at `start` (code, stacks and the rest that is not heap).
bool HeapWorthTrimming(const HeapReading& start, const HeapReading& now, uint64_t slack);

// This process's reading now.
HeapReading ReadHeap();

// When to trim, from one reading to the next. A trim is worth it once the memory kept beyond
// the heap in use has grown past `slack` over the base: the start, or what the last trim
// could not give back when that was more (pages held by live blocks among free ones), so
// that a heap that no trim can shrink is not walked again every period.
class TrimPolicy {
 public:
  TrimPolicy(const HeapReading& start, uint64_t slack) : base_(start), start_(start), slack_(slack) {}
  bool Worth(const HeapReading& now) const { return HeapWorthTrimming(base_, now, slack_); }
  // The reading right after a trim.
  void Trimmed(const HeapReading& after);

 private:
  HeapReading base_;
  const HeapReading start_;
  const uint64_t slack_;
};

// Checks every `period` and trims when its TrimPolicy says so; `release`, when given, runs
// first each time (a pool of the program's that gives its idle arrays back to the heap).
// Stops (and joins) when destroyed.
class HeapTrimmer {
 public:
  HeapTrimmer(Duration period, uint64_t slack, std::function<void()> release = nullptr);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  // How many trims have run.
  uint64_t Trims() const;

 private:
  void Run();

  const Duration period_;
  const uint64_t slack_;
  const std::function<void()> release_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t trims_ = 0;
  std::thread thread_;
};

}  // namespace base
