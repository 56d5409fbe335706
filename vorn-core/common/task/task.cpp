#include "vorn-core/common/task/task.h"

#include "base/channel.h"
#include "base/task.h"
#include "vorn-core/common/signal/semaphore/semaphore.h"

namespace asio = boost::asio;

namespace vorn::task {
namespace {

struct RunState {
  explicit RunState(size_t n) : done(n), errors(1) {}
  // One token per function; a function that succeeded gives its token back.
  semaphore::Instance done;
  // The first failure; later ones are dropped.
  base::Channel<base::Error> errors;
  // Owns the functions' tasks. They run to their own end even after Run returned, and each
  // holds the state: the group goes with the last of them, never before.
  base::TaskGroup tasks;
};

asio::awaitable<void> RunOne(std::shared_ptr<RunState> st, Func f) {
  base::Result<void> r;
  try {
    auto aw = f();
    r = co_await std::move(aw);
  } catch (const std::exception& e) {
    r = base::Fail(std::string("task failed: ") + e.what());
  } catch (...) {
    r = base::Fail("task failed");
  }
  if (r) {
    st->done.Signal();
  } else {
    (void)st->errors.TrySend(std::move(r).error());
  }
}

asio::awaitable<base::Result<void>> RunThen(Func f, Func g) {
  auto first = f();
  auto r = co_await std::move(first);
  if (!r) co_return r;
  auto second = g();
  auto r2 = co_await std::move(second);
  co_return r2;
}

}  // namespace

asio::awaitable<base::Result<void>> Run(base::Context ctx, std::vector<Func> tasks) {
  const size_t n = tasks.size();
  if (n == 0) co_return base::Ok();
  auto st = std::make_shared<RunState>(n);
  for (auto& f : tasks) {
    (void)st->done.TryAcquire();
    st->tasks.Spawn(RunOne(st, std::move(f)));
  }
  for (size_t i = 0; i < n; ++i) {
    auto token = st->done.Wait();
    base::ContextDone end(ctx);
    base::Channel<base::Error>::RecvOp failure(st->errors);
    const int which = co_await base::FirstOf(token, end, failure);
    if (which == 1) co_return base::Fail(*ctx.Err());
    if (which == 2) co_return base::Fail(std::move(*failure.value));
  }
  co_return base::Ok();
}

Func OnSuccess(Func f, Func g) {
  return [f = std::move(f), g = std::move(g)]() { return RunThen(f, g); };
}

}  // namespace vorn::task
