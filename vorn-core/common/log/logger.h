// The buffered logger: messages pass through a queue of 128 (dropped when it is full) to
// one writer task, which starts with the first message, ends after a minute without one,
// and starts again with the next. Handle never waits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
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

// A buffered logger; nothing starts until the first message. The ticker that ends an idle
// writer task runs on `clock`.
std::shared_ptr<GeneralLogger> NewLogger(WriterCreator creator, base::Clock& clock = base::SystemClock());

class GeneralLogger final : public Handler, public std::enable_shared_from_this<GeneralLogger> {
 public:
  GeneralLogger(WriterCreator creator, base::Clock& clock);
  ~GeneralLogger() override;

  // Queues the message without waiting (a full queue drops it) and starts the writer task
  // when none runs.
  void Handle(MessagePtr message) override;
  // Ends a running writer task, which closes its writer. Messages handed in later may start
  // a task that ends at once.
  base::Result<void> Close();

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
