// Tasks: coroutines started on a loop of the runtime, with a handle to wait for them,
// groups that cancel and wait a bound on close, and a worker pool for blocking calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/runtime.h"
#include "base/wait.h"

namespace base {

namespace detail {
std::string ExceptionText(std::exception_ptr e);

// What every task shares with its handles, whatever its result type.
struct TaskStateBase {
  Event done;
  std::mutex mu;
  std::optional<Error> failure;  // the coroutine threw
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

// Starts `aw` on `ex` (the caller's loop when empty); on its end records a failure when it
// threw and sets `st->done`. The one co_spawn behind every Spawn.
void SpawnErased(boost::asio::awaitable<void> aw, std::shared_ptr<TaskStateBase> st, boost::asio::any_io_executor ex);
// Waits (blocking the calling thread) until `done` is set or `limit` passes; on a thread
// that owns a manual (test) loop, runs that loop instead. True when set.
bool BlockingWaitFor(Event& done, std::chrono::milliseconds limit);

// Runs `aw` and stores its value in `st`.
template <class T>
boost::asio::awaitable<void> RunInto(boost::asio::awaitable<T> aw, std::shared_ptr<TaskState<T>> st) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    std::lock_guard lk(st->mu);
    st->value.emplace(true);
  } else {
    T v = co_await std::move(aw);
    std::lock_guard lk(st->mu);
    st->value.emplace(std::move(v));
  }
}
}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  bool Valid() const { return s_ != nullptr; }
  bool Done() const { return s_ && s_->done.IsSet(); }
  // The Waitable of the task's end.
  Waitable& Finished() const { return s_->done; }

  // Waits for the end; the value, or the exception the task ended with as an error, or the
  // context's cause.
  boost::asio::awaitable<Result<T>> Wait(const Context& ctx) const {
    BASE_CO_RETURN_IF_ERROR(co_await WaitFor(ctx, s_->done));
    co_return Take();
  }
  // As Wait, at most `bound` of `clock` time; fails with kTimeout ("task did not end within
  // <bound>") after that.
  boost::asio::awaitable<Result<T>> WaitBounded(const Context& ctx, Duration bound,
                                                Clock& clock = SystemClock()) const {
    Timer t(clock, bound);
    ContextDone cd(ctx);
    const int i = co_await FirstOf(s_->done, t, cd);
    if (i == 1) co_return Fail(Error::OfKind(ErrorKind::kTimeout, "task did not end in time"));
    if (i == 2) co_return Fail(*ctx.Err());
    co_return Take();
  }
  // Blocks the calling thread (never a runtime loop thread) until the task ends or the real
  // time `limit` passes. False on time-out. On a thread that owns a test loop, runs that
  // loop meanwhile.
  bool BlockingWait(std::chrono::milliseconds limit) const { return detail::BlockingWaitFor(s_->done, limit); }
  // The result of an ended task.
  Result<T> Take() const {
    std::lock_guard lk(s_->mu);
    if (s_->failure) return Fail(*s_->failure);
    if constexpr (std::is_void_v<T>) {
      return Ok();
    } else {
      return std::move(*s_->value);
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> s_;
};

// Starts `aw` on `ex`: by default the caller's loop (the next loop when the caller runs
// none). The coroutine's own waits decide how it reacts to cancellation; Spawn itself
// never stops it.
template <class T>
Task<T> Spawn(boost::asio::awaitable<T> aw, boost::asio::any_io_executor ex = {}) {
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::SpawnErased(detail::RunInto<T>(std::move(aw), st), st, std::move(ex));
  return Task<T>(std::move(st));
}

namespace detail {
class GroupState;
}

// What a group that went with tasks still running leaves behind: where it was made, and where
// each of those tasks was started (one entry per task).
struct GroupLeak {
  std::source_location made;
  std::vector<std::source_location> running;
  // "task group made at <file>:<line> went with N task(s) still running, started at ...".
  std::string Text() const;
};
// Called for each group destroyed with tasks still running, once the handler that destroyed it
// has returned (a task that drops the last reference to its own group is not counted). Tests
// install one that fails the test; without one the group only cancels its tasks. Returns the
// previous hook.
using GroupLeakHook = void (*)(const GroupLeak&);
GroupLeakHook SetGroupLeakHook(GroupLeakHook hook);

// A set of tasks under one context; Close cancels the context and waits a bound. Starting and
// ending a task cost a constant time however many run, so a group may serve many thousands of
// short tasks a second. A group must be closed (and its tasks awaited) before it goes: one
// destroyed with tasks still running cancels them and reports them to the leak hook.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background(),
                     std::source_location made = std::source_location::current());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the group's tasks run under.
  const Context& ctx() const { return ctx_; }
  // Starts a task in the group. Make the coroutine from ctx() and values, never from a
  // lambda with captures. The task runs on `ex`, by default the caller's loop.
  void Spawn(boost::asio::awaitable<void> aw, boost::asio::any_io_executor ex = {},
             std::source_location where = std::source_location::current());
  size_t Running() const;
  // Ready while no task of the group runs.
  Waitable& Idle() const;
  // A child of `ctx`, with its values and its end, that also ends when the group is cancelled
  // or closed: the context of a task that serves a request of its own and must still end
  // with the group.
  Context Bind(const Context& ctx) const;
  // Cancels the context without waiting.
  void Cancel() { cancel_(); }
  // Cancels the context and waits up to `bound` for every task, those started meanwhile
  // included (a bound of zero does not wait). Fails with kTimeout and the number of tasks
  // still running when the bound passed.
  boost::asio::awaitable<Result<void>> Close(Duration bound, Clock& clock = SystemClock());
  // The same for callers outside the event loop: main, the tunnel child's entry, tests.
  Result<void> CloseBlocking(Duration bound, Clock& clock = SystemClock());

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<detail::GroupState> state_;
  std::source_location made_;
};

// The group of the process's own tasks: work that outlives, by design, the call that started
// it (a crawl after a dial, the body pump of a stream whose client is gone). Made on first use;
// the process takes it at exit (TakeProcessTasks) and closes it, and a later call gives a
// fresh group.
std::shared_ptr<TaskGroup> ProcessTasks();
// The process's group for closing, or nullptr when none was made since the last take.
std::shared_ptr<TaskGroup> TakeProcessTasks();

// Keeps a group whose close ran out of time, and whose owner has reported the tasks still
// running, in the process's group until they end: the owner goes on without waiting longer.
// They are reported only if they are still running when the process closes its group.
void Linger(std::shared_ptr<TaskGroup> group);

// Runs `fn` on the worker pool; the caller waits for its result or the context's end
// (the call then goes on in the background and its result is dropped). On a test loop
// (testkit::Loop) the call runs in place.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F>>> RunBlocking(const Context& ctx, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "RunBlocking needs a function that returns a value");
  struct Shared {
    Event done;
    std::mutex mu;
    std::optional<R> value;
    std::optional<Error> failure;
  };
  auto sh = std::make_shared<Shared>();
  if (Runtime::CurrentIsManual()) {
    // A test loop runs the call in place, so that the test sees its effects in order.
    try {
      R r = fn();
      co_return std::move(r);
    } catch (...) {
      co_return Fail(Error::New("blocking call failed: " + detail::ExceptionText(std::current_exception())));
    }
  }
  boost::asio::post(Runtime::Get().workers(), [sh, fn = std::move(fn)]() mutable {
    try {
      R r = fn();
      std::lock_guard lk(sh->mu);
      sh->value.emplace(std::move(r));
    } catch (...) {
      std::lock_guard lk(sh->mu);
      sh->failure = Error::New("blocking call failed: " + detail::ExceptionText(std::current_exception()));
    }
    sh->done.Set();
  });
  BASE_CO_RETURN_IF_ERROR(co_await WaitFor(ctx, sh->done));
  std::lock_guard lk(sh->mu);
  if (sh->failure) co_return Fail(*sh->failure);
  co_return std::move(*sh->value);
}

// Runs a coroutine to its end from a thread outside the event loop (main, tests) and
// returns its value. Fails (as an Error with kTimeout) when it has not ended within `limit`.
template <class T>
Result<T> RunSync(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  Task<T> t = Spawn(std::move(aw));
  if (!t.BlockingWait(limit)) return Fail(Error::OfKind(ErrorKind::kTimeout, "coroutine did not end in time"));
  return t.Take();
}

}  // namespace base
