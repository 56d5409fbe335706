// The process's event loop: one io_context run by a small pool of threads, a strand per
// task, and a bounded pool of worker threads for blocking calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace base {

class Runtime {
 public:
  // The process's runtime, started on first use. The number of event-loop threads comes
  // from TOV_THREADS (default: 4, at most the number of cores); blocking workers: 8.
  static Runtime& Get();

  boost::asio::io_context& io() { return io_; }
  // A new strand on the event loop: one per task or connection.
  boost::asio::any_io_executor NewStrand();
  boost::asio::thread_pool& workers() { return workers_; }
  size_t threads() const { return threads_.size(); }

 private:
  Runtime(size_t threads, size_t workers);
  ~Runtime();

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool workers_;
  std::vector<std::thread> threads_;
};

}  // namespace base
