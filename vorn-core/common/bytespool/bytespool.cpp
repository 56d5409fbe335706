/*
 * Recycles byte arrays through two levels: a small stack per size class in each thread, used
 * without a lock, and a mutex-guarded list per class that the threads share. A take pops the
 * thread's stack, refills it from the shared list when empty, and goes to the heap only when both
 * have nothing. A give-back pushes onto the stack and first spills half of it when full. The count
 * of arrays handed out is split over per-thread counters, and only their sum means anything,
 * because an array may be taken on one thread and given back on another.
 */
#include "vorn-core/common/bytespool/bytespool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VORN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VORN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VORN_POISON(p, n) ((void)(p), (void)(n))
#define VORN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vorn::bytespool {
namespace {

// Per-thread cache bounds and the shared free lists' bounds (16 MiB per class).
constexpr std::array<int, kNumClasses> kCacheMax = {64, 64, 8, 2};
// The bound counts arrays, not bytes: 8192 arrays of 2048 bytes make 16 MiB, but an array longer
// than its class still counts as one, so a list can hold more.
constexpr std::array<size_t, kNumClasses> kGlobalMax = {8192, 2048, 512, 128};

// `n` is the array's real length, which may exceed the size of the class it is pooled in.
struct Entry {
  uint8_t* p;
  size_t n;
};

uint8_t* NewArray(size_t n) { return static_cast<uint8_t*>(::operator new(n)); }
void DeleteArray(uint8_t* p) { ::operator delete(p); }

struct ThreadCache;

// Shared state; never destroyed, so that arrays released during exit still find it.
struct Global {
  struct Class {
    std::mutex mu;
    std::vector<Entry> free;
    std::atomic<uint64_t> fresh{0};
  };
  std::array<Class, kNumClasses> classes;
  std::atomic<uint64_t> fresh_oversize{0};
  std::atomic<uint64_t> released{0};

  // Guards `threads` and `retired` together, so that Outstanding sees an exiting thread's count in
  // exactly one of the two.
  std::mutex reg_mu;
  std::vector<ThreadCache*> threads;
  int64_t retired = 0;               // outstanding count left by exited threads
  std::atomic<int64_t> uncached{0};  // counted by threads whose cache is gone
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

// Takes up to `want` arrays from the shared list of class `c`.
int Refill(int c, Entry* out, int want) {
  auto& cl = G().classes[c];
  std::lock_guard lk(cl.mu);
  int got = 0;
  while (got < want && !cl.free.empty()) {
    out[got++] = cl.free.back();
    cl.free.pop_back();
  }
  return got;
}

// Moves arrays to the shared list of class `c`, beyond its bound back to the heap.
void Spill(int c, const Entry* in, int count) {
  auto& cl = G().classes[c];
  int kept = 0;
  {
    // The lock covers only the list; arrays over the bound are deleted after it is dropped.
    std::lock_guard lk(cl.mu);
    while (kept < count && cl.free.size() < kGlobalMax[c]) cl.free.push_back(in[kept++]);
  }
  for (int i = kept; i < count; i++) {
    VORN_UNPOISON(in[i].p, in[i].n);
    DeleteArray(in[i].p);
  }
  if (kept < count) G().released.fetch_add(static_cast<uint64_t>(count - kept), std::memory_order_relaxed);
}

struct ThreadCache {
  struct Class {
    // The stack's live entries are e[0] to e[n-1]. The capacity must be no less than the largest
    // value in kCacheMax.
    std::array<Entry, 64> e;
    int n = 0;
  };
  std::array<Class, kNumClasses> classes;
  // Written only by the owning thread; read by Outstanding from any thread.
  std::atomic<int64_t> outstanding{0};

  ThreadCache() {
    std::lock_guard lk(G().reg_mu);
    G().threads.push_back(this);
  }
  ~ThreadCache();

  void Count(int64_t d) {
    // A plain load and store is enough in place of an atomic add, since no other thread writes
    // this counter.
    outstanding.store(outstanding.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
};

// Has no destructor, so it can still be read by code that runs after tl_cache is destroyed during
// thread exit.
thread_local bool tl_gone = false;
thread_local ThreadCache tl_cache;

ThreadCache::~ThreadCache() {
  for (int c = 0; c < kNumClasses; c++) {
    Spill(c, classes[c].e.data(), classes[c].n);
    classes[c].n = 0;
  }
  // From here on Cache gives null, and this thread's later takes and give-backs go straight to the
  // shared lists and `uncached`.
  tl_gone = true;
  std::lock_guard lk(G().reg_mu);
  auto& t = G().threads;
  t.erase(std::find(t.begin(), t.end(), this));
  G().retired += outstanding.load(std::memory_order_relaxed);
}

ThreadCache* Cache() { return tl_gone ? nullptr : &tl_cache; }

void Count(ThreadCache* tc, int64_t d) {
  if (tc) {
    tc->Count(d);
  } else {
    G().uncached.fetch_add(d, std::memory_order_relaxed);
  }
}

std::span<uint8_t> GetFrom(int c) {
  ThreadCache* tc = Cache();
  Entry e{nullptr, 0};
  if (tc) {
    auto& cl = tc->classes[c];
    // Fetches half the cache's bound (32, 32, 4 or 1 arrays) under one lock, which leaves room for
    // give-backs before the next spill.
    if (cl.n == 0) cl.n = Refill(c, cl.e.data(), std::max(1, kCacheMax[c] / 2));
    if (cl.n > 0) e = cl.e[--cl.n];
  } else {
    if (Refill(c, &e, 1) != 1) e = {nullptr, 0};
  }
  if (!e.p) {
    e = {NewArray(static_cast<size_t>(kClassSizes[c])), static_cast<size_t>(kClassSizes[c])};
    G().classes[c].fresh.fetch_add(1, std::memory_order_relaxed);
  } else {
    VORN_UNPOISON(e.p, e.n);
  }
  Count(tc, 1);
  return {e.p, e.n};
}

void PutTo(int c, std::span<uint8_t> a) {
  // Under AddressSanitizer, touching the array after giving it back is reported until GetFrom
  // lifts the mark.
  VORN_POISON(a.data(), a.size());
  Entry e{a.data(), a.size()};
  ThreadCache* tc = Cache();
  if (tc) {
    auto& cl = tc->classes[c];
    if (cl.n == kCacheMax[c]) {
      // With a bound of 64, n drops to 32 and entries 32 to 63 move out. Moving half keeps a
      // thread that alternates takes and give-backs at the bound from locking each time.
      int half = std::max(1, kCacheMax[c] / 2);
      cl.n -= half;
      Spill(c, cl.e.data() + cl.n, half);
    }
    cl.e[cl.n++] = e;
  } else {
    Spill(c, &e, 1);
  }
  Count(tc, -1);
}

int ClassFor(int32_t size) {
  for (int c = 0; c < kNumClasses; c++) {
    if (size <= kClassSizes[c]) return c;
  }
  return -1;
}

// The largest class whose size is at most `n`, or -1.
int ClassAtMost(size_t n) {
  // Rounds down where ClassFor rounds up: 20000 bytes join the 8192 class, so an array pooled here
  // is never shorter than its class promises.
  for (int c = kNumClasses - 1; c >= 0; c--) {
    if (n >= static_cast<size_t>(kClassSizes[c])) return c;
  }
  return -1;
}

constexpr std::array<Pool, kNumClasses> kPools = {Pool(0), Pool(1), Pool(2), Pool(3)};

}  // namespace

std::span<uint8_t> Pool::Get() const { return GetFrom(index_); }

void Pool::Put(std::span<uint8_t> array) const {
  if (array.data() == nullptr) return;
  if (array.size() < static_cast<size_t>(Size())) {
    Free(array);
    return;
  }
  PutTo(index_, array);
}

const Pool* GetPool(int32_t size) {
  int c = ClassFor(size);
  return c < 0 ? nullptr : &kPools[c];
}

std::span<uint8_t> Alloc(int32_t size) {
  int c = ClassFor(size);
  if (c >= 0) return GetFrom(c);
  auto n = static_cast<size_t>(size);
  G().fresh_oversize.fetch_add(1, std::memory_order_relaxed);
  Count(Cache(), 1);
  return {NewArray(n), n};
}

void Free(std::span<uint8_t> array) {
  if (array.data() == nullptr) return;
  int c = ClassAtMost(array.size());
  if (c < 0) {
    // Get and Alloc never hand out arrays this short, so no counter changes.
    DeleteArray(array.data());
    return;
  }
  PutTo(c, array);
}

void Discard(std::span<uint8_t> array) {
  if (array.data() == nullptr) return;
  DeleteArray(array.data());
  G().released.fetch_add(1, std::memory_order_relaxed);
  Count(Cache(), -1);
}

int64_t Outstanding() {
  auto& g = G();
  std::lock_guard lk(g.reg_mu);
  int64_t n = g.retired + g.uncached.load(std::memory_order_relaxed);
  for (auto* t : g.threads) n += t->outstanding.load(std::memory_order_relaxed);
  return n;
}

uint64_t ReleaseShared() {
  uint64_t bytes = 0;
  for (int c = 0; c < kNumClasses; c++) {
    std::vector<Entry> taken;
    {
      auto& cl = G().classes[c];
      std::lock_guard lk(cl.mu);
      // Swapping empties the list in constant time, so the deletes below do not hold up other
      // threads.
      taken.swap(cl.free);
    }
    for (const Entry& e : taken) {
      VORN_UNPOISON(e.p, e.n);
      DeleteArray(e.p);
      bytes += e.n;
    }
    G().released.fetch_add(taken.size(), std::memory_order_relaxed);
  }
  return bytes;
}

uint64_t ReleaseThreadCache() {
  ThreadCache* tc = Cache();
  if (!tc) return 0;
  uint64_t bytes = 0, count = 0;
  // Needs no lock, as only the owning thread touches these stacks.
  for (auto& cl : tc->classes) {
    for (int i = 0; i < cl.n; i++) {
      VORN_UNPOISON(cl.e[i].p, cl.e[i].n);
      DeleteArray(cl.e[i].p);
      bytes += cl.e[i].n;
    }
    count += static_cast<uint64_t>(cl.n);
    cl.n = 0;
  }
  G().released.fetch_add(count, std::memory_order_relaxed);
  return bytes;
}

Stats GetStats() {
  Stats s;
  s.outstanding = Outstanding();
  for (int c = 0; c < kNumClasses; c++) s.fresh[c] = G().classes[c].fresh.load(std::memory_order_relaxed);
  s.fresh_oversize = G().fresh_oversize.load(std::memory_order_relaxed);
  s.released_to_heap = G().released.load(std::memory_order_relaxed);
  return s;
}

}  // namespace vorn::bytespool
