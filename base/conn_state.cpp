/*
 * Turns Close and passed deadlines into wake-ups for waiting operations, one read and one write
 * direction at a time. The state sits in a Shared record behind one mutex, and timer callbacks
 * hold it weakly, so a late callback can outlive the ConnState. SetDeadline, Close and the timer
 * claim waiters under the mutex, release it, then fire them and call the interrupt handler. Woken
 * operations call Check, which takes the mutex only if the connection is closed or that direction
 * has a deadline.
 */
#include "base/conn_state.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace base {

struct ConnState::Shared {
  explicit Shared(Clock& c) : clock(c) {}
  Clock& clock;
  mutable std::mutex mu;
  bool closed = false;
  // Mirrors for the lock-free check before each operation.
  std::atomic<bool> closed_flag{false};
  // True means a deadline is set, not that it has passed; Check then compares times under mu.
  std::atomic<bool> has_deadline[2] = {false, false};
  std::function<void(Dir)> on_interrupt;
  struct Direction {
    std::optional<MonoTime> deadline;
    Clock::TimerId timer = 0;
    uint64_t generation = 0;  // counts deadline changes, so a stale timer does nothing
    WaiterList waiters;
  };
  Direction dirs[2];

  // Needs mu held. A deadline equal to now counts as passed, and an unset one does not.
  bool PassedLocked(int d) const { return dirs[d].deadline && *dirs[d].deadline <= clock.Now(); }

  // Runs after mu is released, so code woken by Fire can take mu again.
  static void FireAll(std::vector<WaiterList::Entry>& woken) {
    for (auto& e : woken) e.waker->Fire();
  }
  void Interrupted(int d) {
    if (on_interrupt) on_interrupt(static_cast<Dir>(d));
  }
};

namespace {
const char* OpName(ConnState::Dir d) { return d == ConnState::Dir::kRead ? "read" : "write"; }
}  // namespace

ConnState::ConnState(Clock& clock, std::string what)
    : sh_(std::make_shared<Shared>(clock)), what_(std::move(what)), interrupt_{{this, 0}, {this, 1}} {}

ConnState::~ConnState() {
  std::lock_guard lk(sh_->mu);
  for (auto& d : sh_->dirs) {
    if (d.timer) sh_->clock.Cancel(d.timer);
    d.timer = 0;
  }
}

Clock& ConnState::clock() const { return sh_->clock; }

void ConnState::SetDeadline(Dir dir, std::optional<MonoTime> t) {
  const int d = static_cast<int>(dir);
  std::vector<WaiterList::Entry> woken;
  bool past = false;
  {
    std::lock_guard lk(sh_->mu);
    auto& st = sh_->dirs[d];
    if (st.timer) sh_->clock.Cancel(st.timer);
    st.timer = 0;
    st.deadline = t;
    sh_->has_deadline[d].store(t.has_value(), std::memory_order_release);
    // Stops a callback that had already started when its timer was cancelled. If the timer was set
    // at generation 3 and this makes it 4, the callback gets mu, sees 4 != 3 and leaves the new
    // deadline alone.
    const uint64_t gen = ++st.generation;
    if (t) {
      if (*t <= sh_->clock.Now()) {
        past = true;
        woken = st.waiters.ClaimAll();
      } else {
        // A strong reference here would keep the state alive until the timer ran.
        std::weak_ptr<Shared> weak = sh_;
        st.timer = sh_->clock.Schedule(*t, [weak, d, gen] {
          auto s = weak.lock();
          if (!s) return;
          std::vector<WaiterList::Entry> due;
          {
            std::lock_guard lk2(s->mu);
            auto& x = s->dirs[d];
            if (x.generation != gen) return;
            x.timer = 0;
            due = x.waiters.ClaimAll();
          }
          Shared::FireAll(due);
          s->Interrupted(d);
        });
      }
    }
  }
  Shared::FireAll(woken);
  if (past) sh_->Interrupted(d);
}

std::optional<MonoTime> ConnState::Deadline(Dir d) const {
  std::lock_guard lk(sh_->mu);
  return sh_->dirs[static_cast<int>(d)].deadline;
}

bool ConnState::DeadlinePassed(Dir d) const {
  std::lock_guard lk(sh_->mu);
  return sh_->PassedLocked(static_cast<int>(d));
}

bool ConnState::Close() {
  std::vector<WaiterList::Entry> woken;
  {
    std::lock_guard lk(sh_->mu);
    // A repeated call stops here, so Close runs the handler just once per direction.
    if (sh_->closed) return false;
    sh_->closed = true;
    sh_->closed_flag.store(true, std::memory_order_release);
    for (auto& d : sh_->dirs) {
      auto w = d.waiters.ClaimAll();
      woken.insert(woken.end(), w.begin(), w.end());
    }
  }
  Shared::FireAll(woken);
  sh_->Interrupted(0);
  sh_->Interrupted(1);
  return true;
}

// Stored without mu, and Interrupted reads it without mu, so it must not change once timers or
// other threads can interrupt.
void ConnState::SetInterruptHandler(std::function<void(Dir)> fn) { sh_->on_interrupt = std::move(fn); }

bool ConnState::Closed() const {
  std::lock_guard lk(sh_->mu);
  return sh_->closed;
}

std::optional<Error> ConnState::Check(Dir d) const {
  if (!sh_->closed_flag.load(std::memory_order_acquire) &&
      !sh_->has_deadline[static_cast<int>(d)].load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  bool closed, passed;
  {
    std::lock_guard lk(sh_->mu);
    closed = sh_->closed;
    passed = sh_->PassedLocked(static_cast<int>(d));
  }
  // Closing outranks a passed deadline: a closed connection with an expired read deadline reports
  // end of stream, not a timeout.
  if (closed) return d == Dir::kRead ? Eof() : ClosedError("write");
  if (passed) return TimeoutError(d);
  return std::nullopt;
}

Waitable& ConnState::Interrupt(Dir d) { return interrupt_[static_cast<int>(d)]; }

Error ConnState::TimeoutError(Dir d) const {
  return Error::OfKind(ErrorKind::kTimeout, std::string(OpName(d)) + " " + what_ + ": i/o timeout");
}

Error ConnState::ClosedError(std::string_view op) const {
  return Error::OfKind(ErrorKind::kClosed, std::string(op) + " " + what_ + ": use of closed network connection");
}

void ConnState::InterruptOp::Arm(const std::shared_ptr<Waker>& w, int index) {
  auto& sh = *s_->sh_;
  {
    std::lock_guard lk(sh.mu);
    // Tested and added under the mutex that Close and the timer claim under, so a waiter is either
    // listed in time or sees the ended state here. No wake-up falls between.
    if (!sh.closed && !sh.PassedLocked(dir_)) {
      sh.dirs[dir_].waiters.Add(w, index);
      return;
    }
  }
  // Another source in the same wait may have claimed the waker already; then it must not fire
  // again.
  if (w->Claim(index)) w->Fire();
}

void ConnState::InterruptOp::Disarm(const Waker* w) {
  auto& sh = *s_->sh_;
  std::lock_guard lk(sh.mu);
  sh.dirs[dir_].waiters.Remove(w);
}

}  // namespace base
