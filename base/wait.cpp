/*
 * Arms one shared waker on several sources and implements the sources that signal once, at a due
 * time or periodically. A source that is ready claims the waker at once; otherwise it keeps it in
 * a list under its own mutex until it becomes ready or is disarmed. Timer forwards its waits to an
 * Event that the clock's callback sets, while Ticker keeps a shared state that its callbacks reach
 * through a weak pointer. The single claim settles races between sources, so a tick is used up
 * only after a claim succeeds. A free list per thread supplies the memory for wakers.
 */
#include "base/wait.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace asio = boost::asio;

namespace base {

namespace {
thread_local std::vector<std::weak_ptr<Waker>>* t_parked = nullptr;
thread_local size_t t_parked_cap = 256;

void Track(const std::shared_ptr<Waker>& w) {
  auto& list = *t_parked;
  // Sweeps ended waits only when the list is full, then sets the limit to twice the survivors, so
  // the cost is spread over many calls: 200 live entries give 400, 10 give 256.
  if (list.size() >= t_parked_cap) {
    std::erase_if(list, [](const std::weak_ptr<Waker>& x) { return x.expired(); });
    t_parked_cap = std::max<size_t>(256, list.size() * 2);
  }
  list.push_back(w);
}

// The calling thread's free wait blocks; they go with the thread.
struct FreeBlocks {
  static constexpr size_t kKeep = 64;
  void* head = nullptr;
  size_t n = 0;
  bool gone = false;  // the thread is ending: blocks freed later are not kept
  ~FreeBlocks() {
    gone = true;
    while (head) {
      // The link lies inside the block, so it is read before the block is deleted.
      void* next = *static_cast<void**>(head);
      UnpoisonBlock(head);
      ::operator delete(head);
      head = next;
    }
  }
  // A block on the list is off limits to the program (the sanitizer reports a touch of it)
  // but its first word, the link.
  static void PoisonBlock(void* p) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof(void*), detail::kWaitBlockSize - sizeof(void*));
#else
    (void)p;
#endif
  }
  static void UnpoisonBlock(void* p) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, detail::kWaitBlockSize);
#else
    (void)p;
#endif
  }
};
thread_local FreeBlocks t_free;
}  // namespace

namespace detail {
std::vector<std::weak_ptr<Waker>>* TrackWaits(std::vector<std::weak_ptr<Waker>>* parked) {
  // The limit was grown for the list being replaced, so the new one starts from the minimum.
  t_parked_cap = 256;
  return std::exchange(t_parked, parked);
}

void* AllocWaitBlock(size_t size) {
  if (size > kWaitBlockSize) return ::operator new(size);
  FreeBlocks& f = t_free;
  // Takes the full block size even for a smaller request, so that a block on the list fits
  // whichever small request comes next.
  if (!f.head) return ::operator new(kWaitBlockSize);
  void* p = f.head;
  FreeBlocks::UnpoisonBlock(p);
  f.head = *static_cast<void**>(p);
  f.n--;
  return p;
}

void FreeWaitBlock(void* p, size_t size) {
  FreeBlocks& f = t_free;
  // Larger blocks were allocated at their own size and must not join the list. The limit bounds
  // what a thread keeps when it frees more blocks than it takes.
  if (size > kWaitBlockSize || f.n >= FreeBlocks::kKeep || f.gone) {
    ::operator delete(p);
    return;
  }
  *static_cast<void**>(p) = f.head;
  FreeBlocks::PoisonBlock(p);
  f.head = p;
  f.n++;
}

}  // namespace detail

namespace detail {
void ArmAll(std::span<Waitable* const> sources, const std::shared_ptr<Waker>& w) {
  if (t_parked) Track(w);
  // Stops at the first claim, so of several ready sources the first listed wins and later ones may
  // never see w. Disarm must therefore accept a waker it does not hold.
  for (size_t i = 0; i < sources.size() && !w->Claimed(); ++i) {
    sources[i]->Arm(w, static_cast<int>(i));
  }
}
}  // namespace detail

bool Event::Set() {
  WaiterList woken;
  {
    std::lock_guard lk(mu_);
    if (set_) return false;
    // Set under the same lock that Arm takes, so a waiter is either in the list taken here or
    // finds set_ true; none is missed.
    set_ = true;
    // Nobody is added once set: the list is taken whole and fired outside the lock.
    std::swap(woken, waiters_);
  }
  woken.FireAll();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

void Event::Arm(const std::shared_ptr<Waker>& w, int index) {
  {
    std::lock_guard lk(mu_);
    if (!set_) {
      waiters_.Add(w, index);
      return;
    }
  }
  // Needs no lock, since set_ never goes back to false.
  if (w->Claim(index)) w->Fire();
}

void Event::Disarm(const Waker* w) {
  std::lock_guard lk(mu_);
  waiters_.Remove(w);
}

Timer::Timer(Clock& clock, Duration after) : Timer(clock, clock.Now() + after) {}

Timer::Timer(Clock& clock, MonoTime at) : clock_(clock), event_(std::make_shared<Event>()) {
  // The callback shares ownership of the event, so it never needs the Timer itself and can finish
  // after the Timer is gone.
  id_ = clock_.Schedule(at, [ev = event_] { ev->Set(); });
}

// The clock must outlive the timer, as it is used here.
Timer::~Timer() { clock_.Cancel(id_); }

bool Timer::Fired() const { return event_->IsSet(); }

bool Timer::Stop() { return clock_.Cancel(id_); }

void Timer::Arm(const std::shared_ptr<Waker>& w, int index) { event_->Arm(w, index); }

void Timer::Disarm(const Waker* w) { event_->Disarm(w); }

// Kept apart from the Ticker so that a tick already running on the clock's thread has a live
// object to finish on. mu guards the fields that change after construction.
struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  Clock& clock;
  std::function<void()> on_tick;
  std::mutex mu;
  Duration period{};
  MonoTime next{};
  Clock::TimerId id = 0;
  bool pending = false;
  bool stopped = false;
  WaiterList waiters;

  State(Clock& c, std::function<void()> f) : clock(c), on_tick(std::move(f)) {}

  // Called with mu held.
  void ScheduleNext() {
    // A weak pointer keeps a scheduled tick from holding the state alive. Schedule is called with
    // mu held, so it must not run the callback inline: Tick locks mu.
    std::weak_ptr<State> weak = shared_from_this();
    id = clock.Schedule(next, [weak] {
      if (auto s = weak.lock()) s->Tick();
    });
  }

  void Tick() {
    std::optional<WaiterList::Entry> woken;
    {
      std::lock_guard lk(mu);
      // Covers a callback that was already under way when Stop took the lock: it neither delivers
      // a tick nor schedules another.
      if (stopped) return;
      woken = waiters.ClaimFirst();
      if (!woken) pending = true;
      // Counts from the due time, not from now, so a late callback does not shift later ticks: a
      // 30 s period started at 0 stays due at 30, 60 and 90.
      next += period;
      ScheduleNext();
    }
    // From here mu is free, so on_tick may call TryTake without deadlock.
    if (woken) woken->waker->Fire();
    if (on_tick) on_tick();
  }
};

Ticker::Ticker(Clock& clock, Duration period, std::function<void()> on_tick)
    : state_(std::make_shared<State>(clock, std::move(on_tick))) {
  // Once scheduled, a tick may run on another thread; the lock makes it wait until id is stored.
  std::lock_guard lk(state_->mu);
  state_->period = period;
  state_->next = clock.Now() + period;
  state_->ScheduleNext();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lk(state_->mu);
  // A pending tick and the registered waiters stay: the tick can still be taken, and a later Reset
  // can wake the waiters.
  state_->stopped = true;
  state_->clock.Cancel(state_->id);
}

void Ticker::Reset(Duration period) {
  std::lock_guard lk(state_->mu);
  state_->clock.Cancel(state_->id);
  state_->stopped = false;
  state_->period = period;
  state_->next = state_->clock.Now() + period;
  state_->ScheduleNext();
}

bool Ticker::TryTake() {
  std::lock_guard lk(state_->mu);
  bool had = state_->pending;
  state_->pending = false;
  return had;
}

void Ticker::Arm(const std::shared_ptr<Waker>& w, int index) {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->pending) {
      state_->waiters.Add(w, index);
      return;
    }
    // Claims before using up the tick: if another source has already won w, the tick stays pending
    // for the next waiter.
    if (!w->Claim(index)) return;
    state_->pending = false;
  }
  w->Fire();
}

void Ticker::Disarm(const Waker* w) {
  std::lock_guard lk(state_->mu);
  state_->waiters.Remove(w);
}

}  // namespace base
