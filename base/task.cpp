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

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { cancel_(); }

void TaskGroup::Spawn(boost::asio::awaitable<void> aw, boost::asio::any_io_executor ex) {
  auto t = base::Spawn(std::move(aw), std::move(ex));
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](const Task<void>& x) { return x.Done(); });
  tasks_.push_back(std::move(t));
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& t : tasks_) n += t.Done() ? 0 : 1;
  return n;
}

boost::asio::awaitable<Result<void>> TaskGroup::Close(Duration bound, Clock& clock) {
  cancel_();
  std::vector<Task<void>> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = tasks_;
  }
  Timer limit(clock, bound);
  for (auto& t : tasks) {
    if (t.Done()) continue;
    const int i = co_await FirstOf(t.Finished(), limit);
    if (i == 1) break;
  }
  size_t left = Running();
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
