#include "base/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

namespace base {
namespace detail {

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void SpawnErased(boost::asio::awaitable<void> aw, std::shared_ptr<TaskStateBase> st, boost::asio::any_io_executor ex) {
  if (!ex) ex = Runtime::Get().Here();
  boost::asio::co_spawn(ex, std::move(aw), [st = std::move(st)](std::exception_ptr e) {
    if (e) {
      std::lock_guard lk(st->mu);
      st->failure = Error::New("task failed: " + ExceptionText(e));
    }
    st->done.Set();
  });
}

bool BlockingWaitFor(Event& done, std::chrono::milliseconds limit) {
  if (done.IsSet()) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  if (Runtime::Current()) {
    // A test loop runs only when driven, and a runtime loop that blocked here could not run
    // the task it waits for: run the loop here until the event is set, waiting for handlers
    // that other threads post.
    auto* io = Runtime::Current();
    while (!done.IsSet()) {
      if (io->poll_one() > 0) continue;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      io->run_one_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
    return done.IsSet();
  }
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  auto w = std::make_shared<Waker>([p](int) { p->set_value(); });
  done.Arm(w, 0);
  const bool ok = f.wait_until(end) == std::future_status::ready;
  done.Disarm(w.get());
  return ok || done.IsSet();
}

}  // namespace detail

namespace detail {

// The members of a group: an intrusive list of the tasks still running, and the waits for it
// to empty. Held by the group and by each of its tasks, so a task may end after the group.
class GroupState : public Waitable {
 public:
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    std::source_location where;
  };

  Node* Join(std::source_location where) {
    auto* n = new Node{nullptr, nullptr, where};
    std::lock_guard lk(mu_);
    n->next = head_;
    if (head_) head_->prev = n;
    head_ = n;
    ++running_;
    return n;
  }
  void Leave(Node* n) {
    std::vector<WaiterList::Entry> woken;
    {
      std::lock_guard lk(mu_);
      if (n->prev) n->prev->next = n->next;
      if (n->next) n->next->prev = n->prev;
      if (head_ == n) head_ = n->next;
      if (--running_ == 0) woken = idle_.ClaimAll();
    }
    delete n;
    for (auto& e : woken) e.waker->Fire();
  }
  size_t Running() const {
    std::lock_guard lk(mu_);
    return running_;
  }
  std::vector<std::source_location> Sites() const {
    std::lock_guard lk(mu_);
    std::vector<std::source_location> out;
    for (Node* n = head_; n; n = n->next) out.push_back(n->where);
    return out;
  }

  // Ready while no task runs.
  void Arm(const std::shared_ptr<Waker>& w, int index) override {
    {
      std::lock_guard lk(mu_);
      if (running_ > 0) {
        idle_.Add(w, index);
        return;
      }
    }
    if (w->Claim(index)) w->Fire();
  }
  void Disarm(const Waker* w) override {
    std::lock_guard lk(mu_);
    idle_.Remove(w);
  }

 private:
  mutable std::mutex mu_;
  Node* head_ = nullptr;
  size_t running_ = 0;
  WaiterList idle_;
};

namespace {

// A task's place in its group, given up when the task ends or is destroyed unfinished.
class Membership {
 public:
  Membership(std::shared_ptr<GroupState> g, GroupState::Node* n) : g_(std::move(g)), n_(n) {}
  Membership(Membership&& o) noexcept : g_(std::move(o.g_)), n_(std::exchange(o.n_, nullptr)) {}
  Membership& operator=(Membership&&) = delete;
  ~Membership() { Leave(); }
  void Leave() {
    if (n_) g_->Leave(std::exchange(n_, nullptr));
  }

 private:
  std::shared_ptr<GroupState> g_;
  GroupState::Node* n_;
};

// The end of a task: its place in the group goes with this handler, whether the task ends
// (an exception it threw is dropped: the group keeps no results) or is destroyed unfinished.
// Held by the spawn itself, so that a task costs no frame of its own around the coroutine.
struct LeaveOnEnd {
  Membership m;
  void operator()(std::exception_ptr) { m.Leave(); }
};

std::atomic<GroupLeakHook> g_leak_hook{nullptr};

// The verdict on a group destroyed with tasks running, given once the handler that destroyed
// it has returned, and only then the cancellation: a task that dropped the last reference to
// its own group leaves it as that handler returns, and is no leak; the tasks that wait for
// anything else (the cancellation included) are. Without a loop, at once.
void CheckOrphan(std::shared_ptr<GroupState> st, std::source_location made, CancelFunc cancel) {
  auto verdict = [st, made, cancel] {
    if (GroupLeakHook hook = g_leak_hook.load()) {
      GroupLeak leak{made, st->Sites()};
      if (!leak.running.empty()) hook(leak);
    }
    cancel();
  };
  if (auto* io = Runtime::Current()) {
    boost::asio::post(*io, verdict);
  } else {
    verdict();
  }
}

}  // namespace
}  // namespace detail

std::string GroupLeak::Text() const {
  std::string out = std::string("task group made at ") + made.file_name() + ":" + std::to_string(made.line()) +
                    " went with " + std::to_string(running.size()) + " task(s) still running, started at";
  for (const auto& w : running) out += std::string(" ") + w.file_name() + ":" + std::to_string(w.line());
  return out;
}

GroupLeakHook SetGroupLeakHook(GroupLeakHook hook) { return detail::g_leak_hook.exchange(hook); }

TaskGroup::TaskGroup(const Context& parent, std::source_location made)
    : state_(std::make_shared<detail::GroupState>()), made_(made) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  if (detail::g_leak_hook.load() && state_->Running() > 0) {
    detail::CheckOrphan(state_, made_, std::move(cancel_));
    return;
  }
  cancel_();
}

void TaskGroup::Spawn(boost::asio::awaitable<void> aw, boost::asio::any_io_executor ex, std::source_location where) {
  if (!ex) ex = Runtime::Get().Here();
  detail::Membership m(state_, state_->Join(where));
  boost::asio::co_spawn(ex, std::move(aw), detail::LeaveOnEnd{std::move(m)});
}

size_t TaskGroup::Running() const { return state_->Running(); }

Waitable& TaskGroup::Idle() const { return *state_; }

namespace {
// Keeps the link from a group's context to a bound child for as long as the child lives.
const ContextKey<DoneRegistration> kBoundToGroup{"bound to a task group"};
}  // namespace

Context TaskGroup::Bind(const Context& ctx) const {
  auto [child, cancel] = WithCancel(ctx);
  DoneRegistration reg = ctx_.OnDone([cancel](const Error&) { cancel(); });
  return child.WithValue(kBoundToGroup, std::move(reg));
}

boost::asio::awaitable<Result<void>> TaskGroup::Close(Duration bound, Clock& clock) {
  cancel_();
  std::shared_ptr<detail::GroupState> st = state_;
  // A bound of zero does not wait at all, on any clock.
  if (st->Running() > 0 && bound > Duration::zero()) {
    Timer limit(clock, bound);
    (void)co_await FirstOf(*st, limit);
  }
  const size_t left = st->Running();
  if (left > 0) {
    co_return Fail(
        Error::OfKind(ErrorKind::kTimeout, std::to_string(left) + " task(s) still running after the close bound"));
  }
  co_return Ok();
}

Result<void> TaskGroup::CloseBlocking(Duration bound, Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound) + std::chrono::milliseconds(1000);
  auto r = RunSync(Close(bound, clock), ms);
  if (!r) return Fail(r.error());
  return *r;
}

}  // namespace base

namespace base {

namespace {
struct ProcessGroup {
  std::mutex mu;
  std::shared_ptr<TaskGroup> group;
};
ProcessGroup& TheProcessGroup() {
  static auto* g = new ProcessGroup();  // lives as long as the process: tasks may end late
  return *g;
}
}  // namespace

std::shared_ptr<TaskGroup> ProcessTasks() {
  auto& p = TheProcessGroup();
  std::lock_guard lk(p.mu);
  if (!p.group) p.group = std::make_shared<TaskGroup>();
  return p.group;
}

namespace {
// Holds `group` until its tasks (already cancelled) end. The process's own close, which
// bounds how long it waits for its tasks, bounds this wait too: a group let go at once when
// the process closes would go with the tasks that were about to end.
boost::asio::awaitable<void> LingerTask(std::shared_ptr<TaskGroup> group) { (void)co_await FirstOf(group->Idle()); }
}  // namespace

void Linger(std::shared_ptr<TaskGroup> group) {
  if (!group || group->Running() == 0) return;
  group->Cancel();
  auto process = ProcessTasks();
  process->Spawn(LingerTask(std::move(group)));
}

std::shared_ptr<TaskGroup> TakeProcessTasks() {
  auto& p = TheProcessGroup();
  std::lock_guard lk(p.mu);
  return std::move(p.group);
}

}  // namespace base
