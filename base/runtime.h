// The process's event loops: N io_contexts, each run by one thread of its own (N = the cores,
// at most TOV_THREADS), and a bounded pool of worker threads for blocking calls.
//
// A task runs on one loop for its whole life; work started from a loop thread stays on that
// loop unless it names another, so one connection's chain of tasks needs no strand and no
// hop between threads. Whoever accepts new connections spreads them with NextLoop().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace base {

class Runtime {
 public:
  // The process's runtime, started on first use. The number of loops is the number of
  // cores, at most TOV_THREADS when that is set; blocking workers: 8.
  static Runtime& Get();

  // The number of loops.
  size_t threads() const { return loops_.size(); }
  // Loop `i` (0 <= i < threads()).
  boost::asio::io_context& loop(size_t i) { return *loops_[i]->io; }
  boost::asio::any_io_executor LoopExecutor(size_t i) { return loops_[i]->io->get_executor(); }
  // The next loop in turn, for spreading new connections and tasks; on a test loop, that
  // loop (it stands for all of them).
  boost::asio::any_io_executor NextLoop();
  // The calling thread's loop when it runs one (a runtime loop or a test loop), else the
  // next loop in turn: where new work of the caller goes.
  boost::asio::any_io_executor Here();
  // The calling thread's loop, or the next loop.
  boost::asio::io_context& io();
  // A runtime loop other than the caller's, for the other half of a connection's work so
  // that its two ends run side by side: the next loop after the caller's own. The caller's
  // loop when it is a test loop or the only loop; the next loop when it runs none.
  boost::asio::any_io_executor OtherLoop();
  // The same relative to the loop of `ex`: the runtime loop after it; `ex` itself when it is
  // not a runtime loop (a test loop) or the only one.
  boost::asio::any_io_executor LoopAfter(const boost::asio::any_io_executor& ex);

  // Kept for older callers: the same as Here(). Tasks no longer need strands: a loop is
  // one thread.
  boost::asio::any_io_executor NewStrand() { return Here(); }

  boost::asio::thread_pool& workers() { return workers_; }

  // The io_context the calling thread runs, or nullptr.
  static boost::asio::io_context* Current();
  // The index of the calling thread's runtime loop, or -1 (not a runtime loop thread).
  static int CurrentIndex();

  // Marks the calling thread as running `io` for the scope (test loops driven by hand).
  // `manual` loops run only when their owner drives them; a blocking wait on such a
  // thread drives the loop itself instead of blocking.
  class ScopedLoop {
   public:
    ScopedLoop(boost::asio::io_context& io, bool manual);
    ~ScopedLoop();
    ScopedLoop(const ScopedLoop&) = delete;
    ScopedLoop& operator=(const ScopedLoop&) = delete;

   private:
    boost::asio::io_context* prev_io_;
    bool prev_manual_;
    int prev_index_;
  };
  // True when the calling thread's loop is a manual (test) loop.
  static bool CurrentIsManual();

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };

  Runtime(size_t threads, size_t workers);
  ~Runtime();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
  boost::asio::thread_pool workers_;
};

}  // namespace base
