/*
 * Spreads cancellation down a tree of contexts and wakes whatever waits on them. Derive gives a
 * child its own CancelState, registers it with the parent and starts a timer only if the child's
 * deadline is the earlier one. Parent, timer and cancel function all end in CancelState::Cancel,
 * which records the first cause, then wakes linked wakers and runs callbacks outside the lock.
 * Those callbacks carry the cause on to children. ContextDone adapts this to the Arm and Disarm
 * protocol that Wait, WaitFor and Sleep use.
 */
#include "base/context.h"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace base {
namespace detail {

// Shared by copies and value-children of one context. Its clock and deadline are settled in Derive
// before the state is handed out, so they are read without mu.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  bool done = false;
  std::atomic<bool> done_flag{false};  // `done`, readable without the lock
  std::optional<Error> err;
  // Starts at 1 because id 0 means that nothing is registered.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void(const Error&)>> callbacks;
  std::optional<MonoTime> deadline;
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;
  // Dropping this state also removes its callback from the parent, so a long-lived parent does not
  // collect dead children.
  DoneRegistration parent_reg;
  DoneLink* links = nullptr;  // the wakers linked in, newest first

  ~CancelState() {
    if (clock && timer) clock->Cancel(timer);
  }

  // The first call fixes the cause and later ones return early. Everything to run or release is
  // moved out under mu and handled after it, since callbacks may come back into this state.
  void Cancel(const Error& cause) {
    std::map<uint64_t, std::function<void(const Error&)>> fns;
    std::vector<std::pair<std::shared_ptr<Waker>, int>> wake;
    DoneRegistration reg;
    Clock::TimerId t = 0;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = cause;
      done_flag.store(true, std::memory_order_release);
      fns.swap(callbacks);
      // Resetting it locks the parent's mutex, so it is moved out and reset after this one is
      // released.
      reg = std::move(parent_reg);
      t = std::exchange(timer, 0);
      // The linked wakers leave their links now: a link may go as soon as the lock is
      // released.
      for (DoneLink* l = links; l; l = l->next) {
        l->linked = false;
        wake.emplace_back(std::move(l->waker), l->index);
      }
      links = nullptr;
    }
    for (auto& [w, index] : wake) {
      if (w->Claim(index)) w->Fire();
    }
    for (auto& [id, fn] : fns) fn(cause);
    if (clock && t) clock->Cancel(t);
    reg.Reset();
  }

  // Registers fn; returns 0 after running it at once when already done.
  uint64_t Add(std::function<void(const Error&)> fn) {
    Error cause;
    {
      std::lock_guard lk(mu);
      if (!done) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
      cause = *err;
    }
    fn(cause);
    return 0;
  }

  // Links `l` (its waker and index set); false when already done (nothing linked).
  bool Link(DoneLink* l) {
    std::lock_guard lk(mu);
    if (done) return false;
    l->prev = nullptr;
    l->next = links;
    if (links) links->prev = l;
    links = l;
    l->linked = true;
    return true;
  }

  void Unlink(DoneLink* l) {
    // Declared before the lock guard, so it is destroyed after the unlock and a last waker
    // reference does not die under mu.
    std::shared_ptr<Waker> dropped;
    std::lock_guard lk(mu);
    // Cancel has already taken the link off the list, so there is nothing to undo.
    if (!l->linked) return;
    if (l->prev) {
      l->prev->next = l->next;
    } else {
      links = l->next;
    }
    if (l->next) l->next->prev = l->prev;
    l->prev = l->next = nullptr;
    l->linked = false;
    dropped = std::move(l->waker);
  }

  void Remove(uint64_t id) {
    // Outlives the lock guard, so destructors of what the callback captured run without mu and may
    // use this context.
    std::function<void(const Error&)> dropped;
    std::lock_guard lk(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      dropped = std::move(it->second);
      callbacks.erase(it);
    }
  }
};

}  // namespace detail

// Does not wait for a callback: once Cancel has taken the callbacks, Remove finds nothing and the
// function may still be running.
void DoneRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Remove(id_);
  state_.reset();
  id_ = 0;
}

bool Context::Done() const {
  if (!cancel_) return false;
  return cancel_->done_flag.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (!cancel_ || !cancel_->done_flag.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(cancel_->mu);
  return cancel_->err;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

Clock& Context::GetClock() const {
  if (cancel_ && cancel_->clock) return *cancel_->clock;
  return SystemClock();
}

DoneRegistration Context::OnDone(std::function<void(const Error&)> fn) const {
  if (!cancel_) return {};
  uint64_t id = cancel_->Add(std::move(fn));
  if (id == 0) return {};
  return DoneRegistration(cancel_, id);
}

Context Context::Derive(const Context& parent, Clock* clock, std::optional<MonoTime> deadline) {
  Context c;
  c.values_ = parent.values_;
  auto st = std::make_shared<detail::CancelState>();
  st->clock = clock ? clock : (parent.cancel_ ? parent.cancel_->clock : nullptr);
  st->deadline = parent.Deadline();
  // The earlier deadline wins. With a parent due at 10s, asking for 12s keeps 10s and starts no
  // timer here, while asking for 8s sets 8s and starts one.
  if (deadline && (!st->deadline || *deadline < *st->deadline)) {
    st->deadline = deadline;
  } else {
    deadline.reset();  // the parent's earlier deadline ends this one through the parent
  }
  c.cancel_ = st;
  if (parent.cancel_) {
    std::weak_ptr<detail::CancelState> weak = st;
    auto reg = parent.OnDone([weak](const Error& cause) {
      if (auto s = weak.lock()) s->Cancel(cause);
    });
    std::lock_guard lk(st->mu);
    // An ended parent has already run the callback inside OnDone, and another thread may end it
    // just after; a finished state has no use for the registration.
    if (!st->done) st->parent_reg = std::move(reg);
  }
  if (deadline && !st->done) {
    Clock& ck = *st->clock;
    if (*deadline <= ck.Now()) {
      st->Cancel(DeadlineExceeded());
    } else {
      std::weak_ptr<detail::CancelState> weak = st;
      auto id = ck.Schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
      });
      std::lock_guard lk(st->mu);
      // The state may have ended since Schedule, and its Cancel saw no timer id to cancel, so the
      // new timer is dropped here.
      if (st->done) {
        ck.Cancel(id);
      } else {
        st->timer = id;
      }
    }
  }
  return c;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = Context::Derive(parent, nullptr, std::nullopt);
  // The cancel function does not keep the context alive; called after the last copy is gone, it
  // does nothing.
  std::weak_ptr<detail::CancelState> weak = c.cancel_;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Cancel(Cancelled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock& clock) {
  Context c = Context::Derive(parent, &clock, deadline);
  std::weak_ptr<detail::CancelState> weak = c.cancel_;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Cancel(Cancelled());
          }};
}

ContextDone::ContextDone(const Context& ctx) : state_(ctx.cancel_) {}

ContextDone::~ContextDone() {
  if (state_ && first_) state_->Unlink(&link_);
}

void ContextDone::Arm(const std::shared_ptr<Waker>& w, int index) {
  // A background or detached context never ends, so its waiter is never woken from here.
  if (!state_) return;
  {
    // Lock order is mu_, then the state's mutex. Cancel never takes mu_, so the two cannot
    // deadlock.
    std::unique_lock lk(mu_);
    if (!first_) {
      first_ = w.get();
      link_.waker = w;
      link_.index = index;
      if (state_->Link(&link_)) return;
      // Already ended.
      first_ = nullptr;
      link_.waker.reset();
      // Released before firing, so that woken code may disarm this object.
      lk.unlock();
      if (w->Claim(index)) w->Fire();
      return;
    }
  }
  // A second waker, armed while the first holds link_, goes in as a callback. The weak reference
  // keeps the registration from prolonging a finished wait.
  std::weak_ptr<Waker> weak = w;
  uint64_t id = state_->Add([weak, index](const Error&) {
    if (auto wk = weak.lock()) {
      if (wk->Claim(index)) wk->Fire();
    }
  });
  if (id == 0) return;
  std::lock_guard lk(mu_);
  regs_.emplace_back(w.get(), DoneRegistration(state_, id));
}

void ContextDone::Disarm(const Waker* w) {
  if (!state_) return;
  std::lock_guard lk(mu_);
  if (first_ == w) {
    first_ = nullptr;
    state_->Unlink(&link_);
  }
  if (!regs_.empty()) std::erase_if(regs_, [&](const auto& r) { return r.first == w; });
}

boost::asio::awaitable<Error> Context::Wait() const {
  ContextDone done(*this);
  co_await FirstOf(done);
  // Err has a value here: Cancel stores the cause before it wakes anyone.
  co_return *Err();
}

boost::asio::awaitable<Result<void>> WaitFor(const Context& ctx, Waitable& w) {
  ContextDone done(ctx);
  // The index follows argument order: 0 for w, 1 for the context.
  const int i = co_await FirstOf(w, done);
  if (i == 1) co_return Fail(*ctx.Err());
  co_return Ok();
}

boost::asio::awaitable<Result<void>> Sleep(const Context& ctx, Duration d, Clock& clock) {
  // Checked before the duration, so even a zero sleep fails under an ended context.
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (d <= Duration::zero()) co_return Ok();
  Timer t(clock, d);
  co_return co_await WaitFor(ctx, t);
}

}  // namespace base
