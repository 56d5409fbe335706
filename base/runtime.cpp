#include "base/runtime.h"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace base {
namespace {

thread_local boost::asio::io_context* t_io = nullptr;
thread_local bool t_manual = false;
thread_local int t_index = -1;

size_t LoopCount() {
  size_t n = std::max(1u, std::thread::hardware_concurrency());
  if (const char* env = std::getenv("TOV_THREADS")) {
    int v = std::atoi(env);
    if (v > 0) n = std::min(n, static_cast<size_t>(v));
  }
  return n;
}

}  // namespace

Runtime& Runtime::Get() {
  // Never destroyed: tasks may still be parked when static destructors run.
  static Runtime* rt = new Runtime(LoopCount(), 8);
  return *rt;
}

Runtime::Runtime(size_t threads, size_t workers) : workers_(workers) {
  for (size_t i = 0; i < threads; ++i) {
    auto l = std::make_unique<Loop>();
    l->io = std::make_unique<boost::asio::io_context>(1);
    // A loop would make its reactor (an epoll descriptor, an eventfd and a timerfd) with its
    // first socket or timer, and throw there if the process were then out of descriptors:
    // made here, while there are some.
    boost::asio::use_service<boost::asio::detail::reactor>(*l->io);
    l->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        l->io->get_executor());
    loops_.push_back(std::move(l));
  }
  for (size_t i = 0; i < threads; ++i) {
    Loop* l = loops_[i].get();
    l->thread = std::thread([l, i] {
      t_io = l->io.get();
      t_index = static_cast<int>(i);
      l->io->run();
    });
  }
}

Runtime::~Runtime() {
  for (auto& l : loops_) {
    l->work.reset();
    l->io->stop();
  }
  for (auto& l : loops_) l->thread.join();
  workers_.join();
}

boost::asio::any_io_executor Runtime::NextLoop() {
  // A test loop stands for all loops: work spread from it stays on it.
  if (t_io && t_manual) return t_io->get_executor();
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->io->get_executor();
}

boost::asio::any_io_executor Runtime::Here() {
  if (t_io) return t_io->get_executor();
  return NextLoop();
}

boost::asio::any_io_executor Runtime::OtherLoop() {
  if (t_io && (t_index < 0 || loops_.size() == 1)) return t_io->get_executor();
  if (t_index < 0) return NextLoop();
  return loops_[(static_cast<size_t>(t_index) + 1) % loops_.size()]->io->get_executor();
}

boost::asio::any_io_executor Runtime::LoopAfter(const boost::asio::any_io_executor& ex) {
  const auto* target = &boost::asio::query(ex, boost::asio::execution::context);
  for (size_t i = 0; i < loops_.size(); i++) {
    if (static_cast<const boost::asio::execution_context*>(loops_[i]->io.get()) == target) {
      return loops_[(i + 1) % loops_.size()]->io->get_executor();
    }
  }
  return ex;
}

boost::asio::io_context& Runtime::io() {
  if (t_io) return *t_io;
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return *loops_[i]->io;
}

boost::asio::io_context* Runtime::Current() { return t_io; }
int Runtime::CurrentIndex() { return t_index; }
bool Runtime::CurrentIsManual() { return t_io && t_manual; }

Runtime::ScopedLoop::ScopedLoop(boost::asio::io_context& io, bool manual)
    : prev_io_(t_io), prev_manual_(t_manual), prev_index_(t_index) {
  t_io = &io;
  t_manual = manual;
  t_index = -1;
}

Runtime::ScopedLoop::~ScopedLoop() {
  t_io = prev_io_;
  t_manual = prev_manual_;
  t_index = prev_index_;
}

}  // namespace base
