// Running several functions at once with first-failure semantics, and small combinators.
//
// A task function makes a coroutine each time it is called. Run keeps the function object
// alive until its coroutine has ended, so a lambda may capture what its coroutine uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorn::task {

using Func = std::function<boost::asio::awaitable<base::Result<void>>()>;

// Runs every function on a task of its own. Returns the first error, the context's error
// when the context ends first, or success once all succeeded (at once for none). Functions
// still running when Run returns keep running; Run never stops them.
boost::asio::awaitable<base::Result<void>> Run(base::Context ctx, std::vector<Func> tasks);

// Pass named functions, never temporaries made inside the co_await expression:
//   auto up = ...; auto down = ...; auto r = co_await task::Run(ctx, up, down);
// Not a coroutine itself: the wait is Run's one frame.
template <class... F>
requires(std::is_convertible_v<F, Func>&&...) boost::asio::awaitable<base::Result<void>> Run(base::Context ctx,
                                                                                             F... fs) {
  std::vector<Func> tasks;
  tasks.reserve(sizeof...(F));
  (tasks.emplace_back(std::move(fs)), ...);
  return Run(std::move(ctx), std::move(tasks));
}

// A function that runs `f` and, only when it succeeded, `g`; its result is `f`'s error or
// `g`'s result.
Func OnSuccess(Func f, Func g);

namespace detail {
template <class T>
boost::asio::awaitable<base::Result<void>> CloseNow(T v) {
  if constexpr (requires { v->Close(); }) {
    using R = decltype(v->Close());
    if constexpr (std::is_void_v<R>) {
      v->Close();
      co_return base::Ok();
    } else if constexpr (std::is_same_v<R, boost::asio::awaitable<base::Result<void>>>) {
      auto r = co_await v->Close();
      co_return r;
    } else {
      co_return v->Close();
    }
  } else {
    co_return base::Ok();
  }
}
}  // namespace detail

// A function that closes `v` (a pointer or shared pointer) when it offers Close, and
// otherwise succeeds; its result is that of Close.
template <class T>
Func Close(T v) {
  return [v]() { return detail::CloseNow(v); };
}

}  // namespace vorn::task
