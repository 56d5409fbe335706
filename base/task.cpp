#include "base/task.h"

#include <boost/asio/use_awaitable.hpp>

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

}  // namespace detail

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { cancel_(); }

void TaskGroup::Spawn(boost::asio::awaitable<void> aw) {
  auto t = base::Spawn(std::move(aw));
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
    co_return Fail(Error::OfKind(ErrorKind::kTimeout,
                                 std::to_string(left) + " task(s) still running after the close bound"));
  }
  co_return Ok();
}

Result<void> TaskGroup::CloseBlocking(Duration bound) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound) + std::chrono::milliseconds(1000);
  auto r = RunSync(Close(bound), ms);
  if (!r) return Fail(r.error());
  return *r;
}

}  // namespace base
