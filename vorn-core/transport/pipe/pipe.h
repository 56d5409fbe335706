// The in-process pipe: a queue of buffer lists between tasks with a writing end and a
// reading end, an optional byte limit that makes a fast writer wait for a slow reader, and
// close and interrupt signals that reach the other end.
//
// One reading task and any number of writing tasks may use a pipe at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/signal/done/done.h"

namespace vorn::pipe {

struct pipeOption {
  int32_t limit = -1;  // bytes; -1 means no limit
  bool discardOverflow = false;
  base::Clock* clock = &base::SystemClock();  // of timed reads
};

using Option = std::function<void(pipeOption&)>;

Option WithSizeLimit(int32_t limit);
Option WithoutSizeLimit();
// Writes that find the pipe over its limit are dropped instead of waiting.
Option DiscardOverflow();
// The clock of timed reads (the system clock by default).
Option WithClock(base::Clock& clock);

// The options that the buffer policy of the context (or the default policy) gives.
std::vector<Option> OptionsFromContext(const base::Context& ctx);

enum class state : uint8_t {
  open = 0,
  closed = 1,   // the writer has finished; held data may still be read
  errored = 2,  // interrupted; nothing more can be read or written
};

// A one-slot wake-up, as small as an idle pipe needs (no allocation until someone waits):
// a signal with nobody waiting stays pending until the next wait takes it, and several
// signals before that count as one.
class wakeSlot final : public base::Waitable {
 public:
  void Signal();
  void Arm(const std::shared_ptr<base::Waker>& w, int index) override;
  void Disarm(const base::Waker* w) override;

 private:
  std::mutex mu_;
  bool pending_ = false;
  base::WaiterList waiters_;
};

class pipe {
 public:
  explicit pipe(pipeOption option) : option(option) {}

  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer();
  boost::asio::awaitable<buf::ReadResult> ReadMultiBufferTimeout(base::Duration timeout);
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb);
  base::Result<void> Close();
  void Interrupt();
  int32_t Len();
  // Ready once the pipe is closed or interrupted.
  base::Waitable& Ended() { return done.Wait(); }
  // The queue of one injected error: Inject waits while one is pending.
  boost::asio::awaitable<base::Result<void>> Inject(base::Context ctx, base::Error err);
  std::optional<base::Error> Recover();

 private:
  // Takes the held data, or the error the state gives a reader; false when there is neither.
  bool TryRead(buf::ReadResult& out);
  std::optional<base::Error> WriteState() const;

  std::mutex mu_;
  buf::MultiBuffer data;
  wakeSlot readSignal;
  wakeSlot writeSignal;
  done::Instance done;
  std::optional<base::Error> injected_;  // guarded by mu_
  wakeSlot errReady;                     // an error was injected
  wakeSlot errRoom;                      // the injected error was taken
  pipeOption option;
  state state_ = state::open;
};

class Reader final : public buf::TimeoutReader, public buf::EndSignal, public common::Interruptible {
 public:
  explicit Reader(std::shared_ptr<pipe> p) : pipe_(std::move(p)) {}

  // Everything held, as one list; waits while the pipe is open and empty. The end of stream
  // once closed and drained; the closed-pipe error once interrupted; an injected error.
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  // The same; "IO timeout" when `timeout` passes first (injected errors are left queued).
  boost::asio::awaitable<buf::ReadResult> ReadMultiBufferTimeout(base::Duration timeout) override;
  void Interrupt() override { pipe_->Interrupt(); }
  // Ready once the writer has finished or either end interrupted the pipe, without taking
  // anything: data held may still be read.
  base::Waitable* WriterEnded() override { return &pipe_->Ended(); }
  // Makes the blocked (or next) plain read return `err`; waits while another injected
  // error is still pending.
  boost::asio::awaitable<base::Result<void>> ReturnAnError(base::Context ctx, base::Error err);
  // Withdraws an injected error that no read has taken yet.
  std::optional<base::Error> Recover();

 private:
  std::shared_ptr<pipe> pipe_;
};

class Writer final : public buf::Writer, public common::Closable, public common::Interruptible {
 public:
  explicit Writer(std::shared_ptr<pipe> p) : pipe_(std::move(p)) {}

  // Takes ownership of the buffers in every case; waits while the pipe is over its limit.
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Ends writing: the reader drains what is held, then gets the end of stream.
  base::Result<void> Close() override { return pipe_->Close(); }
  void Interrupt() override { pipe_->Interrupt(); }
  // Bytes held.
  int32_t Len() { return pipe_->Len(); }

 private:
  std::shared_ptr<pipe> pipe_;
};

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(const std::vector<Option>& options = {});

// Moves everything `from` gives into the pipe of `to`: the reader's end of stream closes the
// pipe, a failure of either side interrupts it.
boost::asio::awaitable<void> Fill(std::shared_ptr<buf::Reader> from, std::shared_ptr<Writer> to);
// Moves what the pipe of `from` holds into `to` and hands on how the pipe ended: closed,
// `to` is closed; interrupted, `to` is interrupted. A failed write interrupts the pipe too,
// so that its writer's next write fails.
boost::asio::awaitable<void> Drain(std::shared_ptr<Reader> from, std::shared_ptr<buf::Writer> to);

}  // namespace vorn::pipe
