/*
 * Passes buffer lists from writing tasks to one reading task through a queue under a mutex.
 * Writers merge into the queue and signal the reader; a read takes the whole queue and signals a
 * waiting writer. State changes happen under the lock and are followed by closing `done`, which
 * wakes both sides, and a woken task loops to check the state again because a wake-up is only a
 * hint. Fill and Drain connect the two ends to other readers and writers and carry the ending
 * across.
 */
#include "vorn-core/transport/pipe/pipe.h"

#include "base/wait.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/features/policy/policy.h"

namespace vorn::pipe {

namespace asio = boost::asio;

Option WithSizeLimit(int32_t limit) {
  return [limit](pipeOption& o) { o.limit = limit; };
}

Option WithoutSizeLimit() {
  return [](pipeOption& o) { o.limit = -1; };
}

Option DiscardOverflow() {
  return [](pipeOption& o) { o.discardOverflow = true; };
}

// Only the address is kept, so the clock must outlive every pipe built with this option.
Option WithClock(base::Clock& clock) {
  return [c = &clock](pipeOption& o) { o.clock = c; };
}

std::vector<Option> OptionsFromContext(const base::Context& ctx) {
  const policy::Buffer b = policy::BufferPolicyFromContext(ctx);
  // A policy of 0 is still a limit: a write is then accepted only while the pipe is empty, since 0
  // > 0 is false but 1 > 0 is true.
  if (b.PerConnection < 0) return {WithoutSizeLimit()};
  return {WithSizeLimit(b.PerConnection)};
}

void wakeSlot::Signal() {
  std::optional<base::WaiterList::Entry> e;
  {
    std::lock_guard lk(mu_);
    e = waiters_.ClaimFirst();
    if (!e) pending_ = true;
  }
  // Fired after the lock is released, so the woken task can use this slot without meeting a held
  // mutex.
  if (e) e->waker->Fire();
}

void wakeSlot::Arm(const std::shared_ptr<base::Waker>& w, int index) {
  {
    std::lock_guard lk(mu_);
    if (!pending_) {
      waiters_.Add(w, index);
      return;
    }
    // If the waker was already claimed by another source, the signal stays pending for the next
    // wait instead of being lost.
    if (!w->Claim(index)) return;
    pending_ = false;
  }
  w->Fire();
}

void wakeSlot::Disarm(const base::Waker* w) {
  std::lock_guard lk(mu_);
  waiters_.Remove(w);
}

bool pipe::TryRead(buf::ReadResult& out) {
  std::lock_guard lk(mu_);
  switch (state_) {
    case state::open:
      break;
    case state::closed:
      // A closed pipe gives out its held data first; the end of stream comes only on a read that
      // finds it empty.
      if (data.empty()) {
        out.err = base::Eof();
        return true;
      }
      break;
    case state::errored:
      out.err = base::ClosedPipe();
      return true;
  }
  if (data.empty()) return false;
  out.mb = std::move(data);
  data = buf::MultiBuffer();
  return true;
}

asio::awaitable<buf::ReadResult> pipe::ReadMultiBuffer() {
  for (;;) {
    buf::ReadResult out;
    if (TryRead(out)) {
      writeSignal.Signal();
      co_return out;
    }
    base::Waitable& closed = done.Wait();
    // A write landing between the failed TryRead and this wait is not missed, because its signal
    // stays pending in the slot. Injected errors are reached only here, so held data goes out
    // before them.
    const int i = co_await base::FirstOf(readSignal, closed, errReady);
    if (i == 2) {
      // Empty when the error was withdrawn after its signal; the loop then goes back to waiting.
      if (auto e = Recover()) {
        out.err = std::move(*e);
        co_return out;
      }
    }
  }
}

asio::awaitable<buf::ReadResult> pipe::ReadMultiBufferTimeout(base::Duration timeout) {
  // Created once outside the loop, so wake-ups that bring no data do not extend the deadline.
  base::Timer timer(*option.clock, timeout);
  for (;;) {
    buf::ReadResult out;
    if (TryRead(out)) {
      writeSignal.Signal();
      co_return out;
    }
    base::Waitable& closed = done.Wait();
    const int i = co_await base::FirstOf(readSignal, closed, timer);
    if (i == 2) {
      out.err = buf::ErrIOTimeout();
      co_return out;
    }
  }
}

// The caller must hold `mu_`.
std::optional<base::Error> pipe::WriteState() const {
  switch (state_) {
    case state::open:
      return std::nullopt;
    case state::closed:
    case state::errored:
      return base::ClosedPipe();
  }
  return std::nullopt;
}

asio::awaitable<base::Result<void>> pipe::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (mb.IsEmpty()) {
    buf::ReleaseMulti(mb);
    co_return base::Ok();
  }
  for (;;) {
    std::optional<base::Error> err;
    bool full = false;
    {
      std::lock_guard lk(mu_);
      err = WriteState();
      if (!err) {
        // The check ignores the size of the new list, so the limit can be overshot: with a limit
        // of 4096 and 4096 held, a 2048-byte write is accepted, and at 6144 the next one waits.
        full = option.limit >= 0 && data.Len() > option.limit;
        if (!full) buf::MergeMulti(data, mb);
      }
    }
    if (!err && !full) {
      readSignal.Signal();
      co_return base::Ok();
    }
    if (err) {
      buf::ReleaseMulti(mb);
      readSignal.Signal();
      co_return base::Fail(std::move(*err));
    }
    // The writer is told the write succeeded although its data was dropped.
    if (option.discardOverflow) {
      buf::ReleaseMulti(mb);
      co_return base::Ok();
    }
    base::Waitable& closed = done.Wait();
    const int i = co_await base::FirstOf(writeSignal, closed);
    if (i == 1) {
      buf::ReleaseMulti(mb);
      co_return base::Fail(base::ClosedPipe());
    }
  }
}

base::Result<void> pipe::Close() {
  {
    std::lock_guard lk(mu_);
    // Keeps a late Close from turning an interrupted pipe into one that ends normally.
    if (state_ != state::open) return base::Ok();
    state_ = state::closed;
  }
  (void)done.Close();
  return base::Ok();
}

void pipe::Interrupt() {
  buf::MultiBuffer dropped;
  {
    std::lock_guard lk(mu_);
    if (!data.empty()) {
      dropped = std::move(data);
      data = buf::MultiBuffer();
      // Unread data was just thrown away, so the reader must get an error, not a normal end. A
      // closed pipe already drained stays closed and still reports the end of stream.
      if (state_ == state::closed) state_ = state::errored;
    }
    if (state_ == state::open) state_ = state::errored;
  }
  buf::ReleaseMulti(dropped);
  (void)done.Close();
}

asio::awaitable<base::Result<void>> pipe::Inject(base::Context ctx, base::Error err) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!injected_) {
        // Moved from only on the pass that leaves the loop, so `err` is intact through every wait.
        injected_ = std::move(err);
        break;
      }
    }
    base::ContextDone ended(ctx);
    const int i = co_await base::FirstOf(errRoom, ended);
    if (i == 1) co_return base::Fail(*ctx.Err());
  }
  errReady.Signal();
  co_return base::Ok();
}

std::optional<base::Error> pipe::Recover() {
  std::optional<base::Error> e;
  {
    std::lock_guard lk(mu_);
    e = std::exchange(injected_, std::nullopt);
  }
  // Lets one waiting Inject try again, whether a read took the error or the caller withdrew it.
  if (e) errRoom.Signal();
  return e;
}

int32_t pipe::Len() {
  std::lock_guard lk(mu_);
  return data.Len();
}

asio::awaitable<buf::ReadResult> Reader::ReadMultiBuffer() {
  buf::ReadResult r = co_await pipe_->ReadMultiBuffer();
  co_return r;
}

asio::awaitable<buf::ReadResult> Reader::ReadMultiBufferTimeout(base::Duration timeout) {
  buf::ReadResult r = co_await pipe_->ReadMultiBufferTimeout(timeout);
  co_return r;
}

asio::awaitable<base::Result<void>> Reader::ReturnAnError(base::Context ctx, base::Error err) {
  auto r = co_await pipe_->Inject(std::move(ctx), std::move(err));
  co_return r;
}

std::optional<base::Error> Reader::Recover() { return pipe_->Recover(); }

asio::awaitable<base::Result<void>> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  auto r = co_await pipe_->WriteMultiBuffer(std::move(mb));
  co_return r;
}

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(const std::vector<Option>& options) {
  pipeOption o;
  // Applied in order, so a later option overrides an earlier one.
  for (const Option& f : options) f(o);
  auto p = std::make_shared<pipe>(o);
  return {std::make_shared<Reader>(p), std::make_shared<Writer>(p)};
}

asio::awaitable<void> Fill(std::shared_ptr<buf::Reader> from, std::shared_ptr<Writer> to) {
  auto c = co_await buf::Copy(*from, *to);
  if (c) {
    (void)to->Close();
  } else {
    // Also discards whatever the pipe still holds, unlike Close.
    to->Interrupt();
  }
}

asio::awaitable<void> Drain(std::shared_ptr<Reader> from, std::shared_ptr<buf::Writer> to) {
  for (;;) {
    buf::ReadResult r = co_await from->ReadMultiBuffer();
    // Data is written before the error is looked at, so a result carrying both loses nothing.
    if (!r.mb.IsEmpty()) {
      auto w = co_await to->WriteMultiBuffer(std::move(r.mb));
      if (!w) {
        from->Interrupt();
        (void)common::Interrupt(to);
        co_return;
      }
    }
    if (r.err) {
      if (base::IsEof(*r.err)) {
        (void)common::Close(to);
      } else {
        (void)common::Interrupt(to);
      }
      co_return;
    }
  }
}

}  // namespace vorn::pipe
