#include "base/runtime.h"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace base {

Runtime& Runtime::Get() {
  static Runtime* rt = [] {
    size_t n = std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
    if (const char* env = std::getenv("TOV_THREADS")) {
      int v = std::atoi(env);
      if (v > 0) n = static_cast<size_t>(v);
    }
    // Never destroyed: tasks may still be parked when static destructors run.
    return new Runtime(n, 8);
  }();
  return *rt;
}

Runtime::Runtime(size_t threads, size_t workers)
    : work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      workers_(workers) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  workers_.join();
}

boost::asio::any_io_executor Runtime::NewStrand() { return boost::asio::make_strand(io_); }

}  // namespace base
