/*
 * Samples memory use, decides whether a trim pays and calls malloc_trim from a background thread.
 * Run passes its readings to a TrimPolicy local to that thread, and reads again after a trim to
 * move the base. The mutex guards only the stop flag and the trim count.
 */
#include "base/heap_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace base {

bool HeapWorthTrimming(const HeapReading& start, const HeapReading& now, uint64_t slack) {
  // Clamped at zero, since the unsigned difference would wrap when rss is below in_use.
  const uint64_t other = start.rss > start.in_use ? start.rss - start.in_use : 0;
  const uint64_t kept = now.rss > now.in_use ? now.rss - now.in_use : 0;
  return kept > other + slack;
}

void TrimPolicy::Trimmed(const HeapReading& after) {
  const auto kept = [](const HeapReading& r) { return r.rss > r.in_use ? r.rss - r.in_use : 0; };
  // With 60 MB kept at the start and 100 MB after a trim, the next one needs more than 100 MB plus
  // the slack.
  base_ = kept(after) > kept(start_) ? after : start_;
}

HeapReading ReadHeap() {
  // If statm cannot be read, rss stays 0, nothing counts as kept and no trim follows.
  HeapReading r;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2) {
      r.rss = static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(f);
  }
  const struct mallinfo2 m = ::mallinfo2();
  r.in_use = m.uordblks + m.hblkhd;
  return r;
}

HeapTrimmer::HeapTrimmer(Duration period, uint64_t slack, std::function<void()> release)
    : period_(period), slack_(slack), release_(std::move(release)) {
  thread_ = std::thread([this] { Run(); });
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t HeapTrimmer::Trims() const {
  std::lock_guard lk(mu_);
  return trims_;
}

void HeapTrimmer::Run() {
  TrimPolicy policy(ReadHeap(), slack_);
  std::unique_lock lk(mu_);
  // The wait gives false when a period ends and true once stopping, so a stop starts no further
  // pass.
  while (!cv_.wait_for(lk, period_, [this] { return stop_; })) {
    // Unlocked during the slow work so that Trims() does not wait for it.
    lk.unlock();
    if (release_) release_();
    const bool trim = policy.Worth(ReadHeap());
    if (trim) {
      ::malloc_trim(0);
      policy.Trimmed(ReadHeap());
    }
    lk.lock();
    if (trim) ++trims_;
  }
}

}  // namespace base
