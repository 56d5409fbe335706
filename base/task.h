// Tasks: coroutines started on a strand of the runtime, with a handle to wait for them,
// groups that cancel and wait a bound on close, and a worker pool for blocking calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/runtime.h"
#include "base/wait.h"

namespace base {

namespace detail {
std::string ExceptionText(std::exception_ptr e);

template <class T>
struct TaskState {
  Event done;
  std::mutex mu;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::optional<Error> failure;  // the coroutine threw
};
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
  boost::asio::awaitable<Result<T>> WaitBounded(const Context& ctx, Duration bound, Clock& clock = SystemClock()) const {
    Timer t(clock, bound);
    ContextDone cd(ctx);
    const int i = co_await FirstOf(s_->done, t, cd);
    if (i == 1) co_return Fail(Error::OfKind(ErrorKind::kTimeout, "task did not end in time"));
    if (i == 2) co_return Fail(*ctx.Err());
    co_return Take();
  }
  // Blocks the calling thread (never an event-loop thread) until the task ends or the real
  // time `limit` passes. False on time-out.
  bool BlockingWait(std::chrono::milliseconds limit) const;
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

// Starts `aw` on `ex` (a new strand of the runtime by default). The coroutine's own waits
// decide how it reacts to cancellation; Spawn itself never stops it.
template <class T>
Task<T> Spawn(boost::asio::awaitable<T> aw, boost::asio::any_io_executor ex = {}) {
  if (!ex) ex = Runtime::Get().NewStrand();
  auto st = std::make_shared<detail::TaskState<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(aw), [st](std::exception_ptr e) {
      {
        std::lock_guard lk(st->mu);
        if (e) st->failure = Error::New("task failed: " + detail::ExceptionText(e));
        st->value.emplace(true);
      }
      st->done.Set();
    });
  } else {
    boost::asio::co_spawn(ex, std::move(aw), [st](std::exception_ptr e, T v) {
      {
        std::lock_guard lk(st->mu);
        if (e) {
          st->failure = Error::New("task failed: " + detail::ExceptionText(e));
        } else {
          st->value.emplace(std::move(v));
        }
      }
      st->done.Set();
    });
  }
  return Task<T>(std::move(st));
}

template <class T>
bool Task<T>::BlockingWait(std::chrono::milliseconds limit) const {
  if (Done()) return true;
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  Spawn([](std::shared_ptr<detail::TaskState<T>> s, std::shared_ptr<std::promise<void>> p) -> boost::asio::awaitable<void> {
    co_await FirstOf(s->done);
    p->set_value();
  }(s_, p));
  return f.wait_for(limit) == std::future_status::ready;
}

// A set of tasks under one context; Close cancels the context and waits a bound.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the group's tasks run under.
  const Context& ctx() const { return ctx_; }
  // Starts a task in the group. Make the coroutine from ctx() and values, never from a
  // lambda with captures.
  void Spawn(boost::asio::awaitable<void> aw);
  size_t Running() const;
  // Cancels the context and waits up to `bound` for every task. Fails with kTimeout and the
  // number of tasks still running when the bound passed.
  boost::asio::awaitable<Result<void>> Close(Duration bound, Clock& clock = SystemClock());
  // The same for callers outside the event loop (shutdown, tests).
  Result<void> CloseBlocking(Duration bound);

 private:
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<Task<void>> tasks_;
};

// Runs `fn` on the worker pool; the caller waits for its result or the context's end
// (the call then goes on in the background and its result is dropped).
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
