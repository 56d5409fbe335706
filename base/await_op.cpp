/*
 * Turns a context's end or a ready Waitable into a terminal cancellation of the pending Asio
 * operation. OpCanceller arms one waker for a single operation, while OpGate keeps its
 * registration across successive operations under the same cancellation. Both post the emission to
 * the operation's loop and check there that it is still pending, so their flags need no lock.
 */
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
  // Arming stops once a source has claimed the waker; Disarm later runs on every source
  // regardless.
  for (size_t i = 0; i < sources_.size() && !waker_->Claimed(); ++i) sources_[i]->Arm(waker_, static_cast<int>(i) + 1);
  if (!waker_->Claimed()) done_.Arm(waker_, 0);
}

OpCanceller::~OpCanceller() {
  if (!sh_) return;
  // An emission already posted may run after this destructor; it holds its own reference to the
  // state and finds done set.
  sh_->done = true;
  done_.Disarm(waker_.get());
  for (auto* s : sources_) s->Disarm(waker_.get());
}

boost::asio::cancellation_slot OpCanceller::slot() { return sh_->signal.slot(); }

}  // namespace base::detail

namespace base {

struct OpGate::Shared {
  explicit Shared(boost::asio::any_io_executor e) : ex(std::move(e)) {}
  const boost::asio::any_io_executor ex;
  boost::asio::cancellation_signal signal;
  bool pending = false;
  uint64_t op_ctx = 0;   // the registration the pending operation listens to (0: none)
  uint64_t ctx_gen = 0;  // the current registration
};

OpGate::OpGate(boost::asio::any_io_executor ex) : sh_(std::make_shared<Shared>(std::move(ex))) {}

OpGate::~OpGate() = default;

boost::asio::cancellation_slot OpGate::Begin(const Context& ctx) {
  sh_->pending = true;
  // Generations start at 1, so 0 matches no registration, and a kept one cannot cancel an
  // operation whose context is not cancellable.
  sh_->op_ctx = 0;
  if (ctx.Cancellable()) {
    if (!ctx_.Cancellable() || !ctx_.SharesCancellation(ctx)) {
      reg_.Reset();
      ctx_ = ctx.CancellationOnly();
      // A late post from registration 1 finds op_ctx at 2 and leaves the new operation alone.
      const uint64_t gen = ++sh_->ctx_gen;
      std::weak_ptr<Shared> weak = sh_;
      reg_ = ctx.OnDone([weak, gen](const Error&) {
        auto s = weak.lock();
        if (!s) return;
        boost::asio::post(s->ex, [s, gen] {
          if (s->pending && s->op_ctx == gen) s->signal.emit(boost::asio::cancellation_type::terminal);
        });
      });
    }
    sh_->op_ctx = sh_->ctx_gen;
  }
  return sh_->signal.slot();
}

void OpGate::End() {
  sh_->pending = false;
  sh_->op_ctx = 0;
}

bool OpGate::Pending() const { return sh_->pending; }

void OpGate::Emit() {
  if (sh_->pending) sh_->signal.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace base
