// The buffered logger: messages pass through a queue of 128 (dropped when it is full) to
// one writer task, which starts with the first message, ends after a minute without one,
// and starts again with the next. Handle never waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/common/log/log.h"

namespace vorn::log {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<void> Close() = 0;
  // Writes one whole line (the text ends with its line end). Blocking I/O: the logger calls
  // it on the worker pool.
  virtual base::Result<void> Write(const std::string& text) = 0;
};

// Makes the writer of one writer task, or nullptr when it cannot.
using WriterCreator = std::function<std::unique_ptr<Writer>()>;

class GeneralLogger;

struct LoggerOptions {
  // Makes the writer of each writer task.
  WriterCreator creator;
  // The clock of the ticker that ends an idle writer task; the system clock when null.
  base::Clock* clock = nullptr;
};

// A buffered logger; nothing starts until the first message.
std::shared_ptr<GeneralLogger> NewLogger(WriterCreator creator, base::Clock& clock = base::SystemClock());

class GeneralLogger final : public Handler, public std::enable_shared_from_this<GeneralLogger> {
 public:
  static std::shared_ptr<GeneralLogger> New(LoggerOptions options);
  explicit GeneralLogger(LoggerOptions options);
  // Ends a running writer task, as Close does.
  ~GeneralLogger() override;

  // Runs the writer tasks under `ctx`: its end ends them as Close does. Optional (they run
  // under the background context without it), and only before the first message.
  base::Result<void> Start(base::Context ctx);
  // Queues the message without waiting (a full queue drops it) and starts the writer task
  // when none runs.
  void Handle(MessagePtr message) override;
  // Ends a running writer task, which closes its writer; does not wait for it. Messages
  // handed in later may start a task that ends at once.
  base::Result<void> Close();
  // As Close, then waits up to `bound` (on the logger's clock) until every writer task has
  // ended and closed its writer; kTimeout when one is still writing.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

  // Shared with the writer task.
  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Each call makes a writer on the process's standard output.
WriterCreator CreateStdoutLogWriter(base::Clock& clock = base::SystemClock());
// Opens the file once (created when missing, appended to, owner read and write only) to
// report an error now, closes it, and gives a creator that opens it the same way each time.
base::Result<WriterCreator> CreateFileLogWriter(const std::string& path, base::Clock& clock = base::SystemClock());

// The line logger's prefix: local date and time with microseconds,
// "2026/12/14 14:05:42.123456".
std::string FormatLogTime(base::WallTime t);

}  // namespace vorn::log
