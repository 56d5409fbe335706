/*
 * Writes log messages to standard output or a file through a background task. Handle puts a
 * message into a bounded queue and starts a writer task unless one holds the single token. The
 * task makes a writer, takes messages from the queue, and ends when the logger closes, its context
 * ends or nothing was written for a while; it then closes the writer and returns the token. The
 * logger and its task share one State, so the task can outlast the logger. A parent context has to
 * be set with Start before the first message.
 */
#include "vorn-core/common/log/logger.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/channel.h"
#include "base/task.h"
#include "vorn-core/common/signal/done/done.h"
#include "vorn-core/common/signal/semaphore/semaphore.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace vorn::log {

std::string FormatLogTime(base::WallTime t) {
  const auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the microseconds from going negative before the epoch: -0.25 s
  // becomes second -1 and 750000 microseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

namespace {

// Prefixes each text with the local date and time and writes the line in one write.
class LineLogger {
 public:
  LineLogger(int fd, base::Clock& clock) : fd_(fd), clock_(clock) {}

  void Write(const std::string& text) {
    std::string line = FormatLogTime(clock_.WallNow());
    line += ' ';
    line += text;
    // Held over the whole loop, so a line that takes several partial writes is not mixed with
    // another one from this logger.
    std::lock_guard lk(mu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0) {
        // Interrupted by a signal before anything was written: the same bytes are tried again.
        // Other errors give up the rest of the line.
        if (errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  base::Clock& clock_;
  std::mutex mu_;
};

class ConsoleLogWriter final : public Writer {
 public:
  explicit ConsoleLogWriter(base::Clock& clock) : logger_(STDOUT_FILENO, clock) {}
  // Standard output belongs to the process and stays open for the next writer.
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> Write(const std::string& text) override {
    logger_.Write(text);
    return base::Ok();
  }

 private:
  LineLogger logger_;
};

class FileLogWriter final : public Writer {
 public:
  FileLogWriter(int fd, base::Clock& clock) : fd_(fd), logger_(fd, clock) {}
  ~FileLogWriter() override { (void)Close(); }
  base::Result<void> Close() override {
    // The exchange makes a second Close, such as the destructor's, do nothing. The line logger
    // keeps its copy of the number, which is why Write checks fd_ first.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return base::Ok();
  }
  base::Result<void> Write(const std::string& text) override {
    if (fd_ >= 0) logger_.Write(text);
    return base::Ok();
  }

 private:
  int fd_;
  LineLogger logger_;
};

int OpenLogFile(const std::string& path) {
  // Appending keeps what earlier writers left in the file; a new file can be read and written by
  // its owner alone.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

struct GeneralLogger::State {
  State(WriterCreator c, base::Clock& cl) : creator(std::move(c)), buffer(128), access(1), clock(cl) {}
  const WriterCreator creator;
  base::Channel<MessagePtr> buffer;
  // Its one token is held by the running writer task.
  semaphore::Instance access;
  done::Instance done;
  base::Clock& clock;

  // Owns every writer task; made with the first message. The writer task holds the state,
  // so a logger that goes while its task still writes leaves the task its group: Close
  // ends the task, Close(bound) waits for it.
  base::TaskGroup& Group() {
    std::lock_guard lk(mu);
    // The parent is read once, when the group is made; a context set later would have no effect,
    // so Start refuses it.
    if (!group) group = std::make_unique<base::TaskGroup>(parent.value_or(base::Context::Background()));
    return *group;
  }
  std::mutex mu;
  std::optional<base::Context> parent;
  std::unique_ptr<base::TaskGroup> group;
};

namespace {

asio::awaitable<void> WriterTask(std::shared_ptr<GeneralLogger::State> s, base::Context ctx);

}  // namespace

std::shared_ptr<GeneralLogger> GeneralLogger::New(LoggerOptions options) {
  return std::make_shared<GeneralLogger>(std::move(options));
}

GeneralLogger::GeneralLogger(LoggerOptions options)
    : s_(std::make_shared<State>(std::move(options.creator), options.clock ? *options.clock : base::SystemClock())) {}

GeneralLogger::~GeneralLogger() { (void)Close(); }

// Fails once the group exists, which the first message or a bounded Close brings about.
base::Result<void> GeneralLogger::Start(base::Context ctx) {
  std::lock_guard lk(s_->mu);
  if (s_->group) return base::Fail("logger: Start after the first message");
  s_->parent = std::move(ctx);
  return base::Ok();
}

void GeneralLogger::Handle(MessagePtr message) {
  (void)s_->buffer.TrySend(std::move(message));
  // The message is queued before the token is tried, so a task started here finds it waiting.
  // Without the token a writer task is still active, and no second one may start.
  if (!s_->access.TryAcquire()) return;
  base::TaskGroup& group = s_->Group();
  group.Spawn(WriterTask(s_, group.ctx()));
}

// Tells the writer task to end but does not wait for it.
base::Result<void> GeneralLogger::Close() { return s_->done.Close(); }

asio::awaitable<base::Result<void>> GeneralLogger::Close(base::Duration bound) {
  (void)Close();
  // The coroutine holds the state itself, so the group and clock stay valid if the logger is
  // destroyed during the wait.
  std::shared_ptr<State> s = s_;
  base::TaskGroup& group = s->Group();
  auto r = co_await group.Close(bound, s->clock);
  co_return r;
}

namespace {

asio::awaitable<void> WriterTask(std::shared_ptr<GeneralLogger::State> s, base::Context ctx) {
  WriterCreator creator = s->creator;
  auto make = [creator] { return std::shared_ptr<Writer>(creator ? creator() : nullptr); };
  // Opening and writing run under this fresh context instead of the task's, so the end of the
  // task's context does not cancel them.
  const base::Context bg;
  auto made = co_await base::RunBlocking(bg, std::move(make));
  std::shared_ptr<Writer> writer = made ? std::move(*made) : nullptr;
  if (!writer) {
    // Queued messages wait for the next task, started by the next message.
    s->access.Signal();
    co_return;
  }
  {
    // An idle task ends at the second tick after its last write: a message at 10 s sets the flag,
    // the tick at 60 s clears it, the tick at 120 s ends the task. The next message starts a new
    // task, which calls the creator again and so opens the file by its path once more.
    base::Ticker ticker(s->clock, 60s);
    bool written = false;
    base::Waitable& done = s->done.Wait();
    base::ContextDone ended(ctx);
    for (;;) {
      base::Channel<MessagePtr>::RecvOp msg(s->buffer);
      // The result is the position in the argument list: 0 the logger is closed, 1 a message, 2 a
      // tick, 3 the task's context has ended.
      const int which = co_await base::FirstOf(done, msg, ticker, ended);
      if (which == 0 || which == 3) break;
      if (which == 1) {
        if (msg.closed || !*msg.value) continue;
        std::string line = (*msg.value)->String();
        // Messages carry no line end and the writers add none, so it is put on here.
        line += "\r\n";
        // The blocking call owns a copy of the line and a share of the writer. It is awaited
        // before the next round, so lines keep their queue order and the writer is not closed
        // during a write.
        auto write = [writer, line] {
          (void)writer->Write(line);
          return true;
        };
        auto wrote = co_await base::RunBlocking(bg, std::move(write));
        (void)wrote;
        written = true;
      } else {
        // A tick: end when nothing was written since the one before.
        if (!written) break;
        written = false;
      }
    }
  }
  (void)writer->Close();
  // Returned after the writer is closed, so that the next task does not open its writer while this
  // one is still open.
  s->access.Signal();
}

}  // namespace

// The logger keeps a reference to the clock, which must outlive it and its writer task.
std::shared_ptr<GeneralLogger> NewLogger(WriterCreator creator, base::Clock& clock) {
  return GeneralLogger::New(LoggerOptions{std::move(creator), &clock});
}

WriterCreator CreateStdoutLogWriter(base::Clock& clock) {
  base::Clock* c = &clock;
  return [c]() -> std::unique_ptr<Writer> { return std::make_unique<ConsoleLogWriter>(*c); };
}

base::Result<WriterCreator> CreateFileLogWriter(const std::string& path, base::Clock& clock) {
  // Opened once up front so that a bad path is reported to the caller now; this also creates the
  // file before any message comes. The returned creator opens the path anew for each writer.
  int fd = OpenLogFile(path);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  ::close(fd);
  base::Clock* c = &clock;
  return WriterCreator([path, c]() -> std::unique_ptr<Writer> {
    int f = OpenLogFile(path);
    // A null writer makes the writer task give back its token and end; a later message tries
    // again.
    if (f < 0) return nullptr;
    return std::make_unique<FileLogWriter>(f, *c);
  });
}

}  // namespace vorn::log
