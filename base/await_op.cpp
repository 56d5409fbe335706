#include "base/await_op.h"

#include <boost/asio/post.hpp>

namespace base::detail {

struct OpCanceller::Shared {
  boost::asio::cancellation_signal signal;
  bool done = false;  // the operation ended; touched only on the waiting task's loop
};

OpCanceller::OpCanceller(const Context& ctx, std::span<Waitable* const> sources, boost::asio::any_io_executor ex)
    : done_(ctx), sources_(sources) {
  if (!ctx.Cancellable() && sources.empty()) return;
  sh_ = std::make_shared<Shared>();
  waker_ = std::make_shared<Waker>([sh = sh_, ex = std::move(ex)](int) {
    boost::asio::post(ex, [sh] {
      if (!sh->done) sh->signal.emit(boost::asio::cancellation_type::terminal);
    });
  });
  for (size_t i = 0; i < sources_.size() && !waker_->Claimed(); ++i) sources_[i]->Arm(waker_, static_cast<int>(i) + 1);
  if (!waker_->Claimed()) done_.Arm(waker_, 0);
}

OpCanceller::~OpCanceller() {
  if (!sh_) return;
  sh_->done = true;
  done_.Disarm(waker_.get());
  for (auto* s : sources_) s->Disarm(waker_.get());
}

boost::asio::cancellation_slot OpCanceller::slot() { return sh_->signal.slot(); }

}  // namespace base::detail
