/*
 * Drives the buffered logger through its whole life: queueing, idle end, restart, closing, and
 * writing to a real file. The loop runs tasks only when a test tells it to, and time moves only
 * through its manual clock, so each test decides what happens between two messages. Most tests
 * write into a Sink, whose writers record their lines and count how many were made and closed.
 * Those tests end in Shutdown, which lets the last writer task finish while the Sink it points to
 * still exists.
 */
#include "vorn-core/common/log/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/testing/testing.h"

namespace vorn::log {
namespace {

using namespace std::chrono_literals;

// Writers that record their lines.
struct Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  // Compared with `closed` to show that no writer was left open. Both are atomic because writer
  // calls run on the worker pool, not on the thread of the test.
  std::atomic<int> created{0};
  std::atomic<int> closed{0};

  // Returns a copy made under the lock, so a test can look through it while a writer appends.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // The creator and its writers keep a plain pointer to this Sink. It must outlive the logger and
  // each writer task, which is why tests declare it before the logger.
  WriterCreator Creator() {
    return [this]() -> std::unique_ptr<Writer> {
      created.fetch_add(1);
      return std::make_unique<SinkWriter>(this);
    };
  }
  struct SinkWriter : Writer {
    explicit SinkWriter(Sink* s) : sink(s) {}
    Sink* sink;
    base::Result<void> Close() override {
      sink->closed.fetch_add(1);
      return base::Ok();
    }
    base::Result<void> Write(const std::string& text) override {
      std::lock_guard lk(sink->mu);
      sink->lines.push_back(text);
      return base::Ok();
    }
  };
};

// Closes the logger and lets its task close every writer it made.
void Shutdown(base::testkit::Loop& loop, GeneralLogger& logger, Sink& sink) {
  // Close only signals the end. The writer is closed when the task next runs, so the loop has to
  // run before the counts are compared.
  EXPECT_TRUE(logger.Close());
  loop.RunUntilIdle();
  EXPECT_EQ(sink.closed.load(), sink.created.load());
}

MessagePtr Msg(const std::string& text) { return std::make_shared<GeneralMessage>(Severity::Info, text); }

// 129 messages, m0 to m128, are handed in before the loop runs once. The first 128 fill the queue
// and m128 is the one lost, so the newest message is dropped and not the oldest.
TEST(Logger, QueueOf128DropsTheRestAndKeepsOrder) {
  base::testkit::Loop loop;
  Sink sink;
  auto logger = NewLogger(sink.Creator(), loop.clock());
  // The writer task starts with the first message but runs only when the loop does: the
  // queue takes 128 and drops the rest.
  for (int i = 0; i < 129; ++i) logger->Handle(Msg("m" + std::to_string(i)));
  loop.RunUntilIdle();
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(lines[i], "[Info] m" + std::to_string(i) + "\r\n");
  // One task drains the whole batch, so a single writer serves all 128 lines.
  EXPECT_EQ(sink.created.load(), 1);
  Shutdown(loop, *logger, sink);
}

// The ticker looks at whole minutes counted from the start of the task, not from the last message.
// Here the tick at 60 s finds that "first" was written and goes on, 119 s is still too early, and
// the tick at 120 s finds a quiet minute and ends the task.
TEST(Logger, IdleTaskEndsAfterAQuietTickAndRestartsOnTheNextMessage) {
  base::testkit::Loop loop;
  Sink sink;
  auto logger = NewLogger(sink.Creator(), loop.clock());
  logger->Handle(Msg("first"));
  loop.RunUntilIdle();
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_EQ(loop.clock().Pending(), 1u);  // the minute ticker
  loop.Advance(60s);                      // something was written since the start: keep going
  EXPECT_EQ(sink.closed.load(), 0);
  loop.Advance(59s);
  EXPECT_EQ(sink.closed.load(), 0);
  loop.Advance(1s);  // a quiet minute: end
  EXPECT_EQ(sink.closed.load(), 1);
  // The ended task must also give up its ticker, or an idle logger would leave a timer on the
  // clock.
  EXPECT_EQ(loop.clock().Pending(), 0u);

  logger->Handle(Msg("second"));
  loop.RunUntilIdle();
  ASSERT_EQ(sink.Lines().size(), 2u);
  // The restarted task asks the creator for a new writer, as the first one was closed with its
  // task.
  EXPECT_EQ(sink.created.load(), 2);
  EXPECT_EQ(sink.Lines()[1], "[Info] second\r\n");
  Shutdown(loop, *logger, sink);
}

TEST(Logger, CloseEndsTheRunningTaskAndClosesItsWriter) {
  base::testkit::Loop loop;
  Sink sink;
  auto logger = NewLogger(sink.Creator(), loop.clock());
  logger->Handle(Msg("one"));
  loop.RunUntilIdle();
  ASSERT_EQ(sink.Lines().size(), 1u);
  ASSERT_TRUE(logger->Close().has_value());
  loop.RunUntilIdle();
  EXPECT_EQ(sink.closed.load(), 1);
  // Later messages start a task that sees the done signal and ends.
  logger->Handle(Msg("late"));
  loop.RunUntilIdle();
  // The late task made a writer before it saw the signal and still closed it, so both counts reach
  // 2. Whether the late line was written is left open here.
  EXPECT_EQ(sink.closed.load(), 2);
  EXPECT_EQ(sink.created.load(), 2);
  Shutdown(loop, *logger, sink);
}

// A writer that cannot be made leaves the messages queued for the next task.
TEST(Logger, FailedWriterKeepsMessagesForTheNextTask) {
  base::testkit::Loop loop;
  Sink sink;
  // Captured by reference, so changing it later alters what the same creator does for the next
  // task.
  bool fail = true;
  WriterCreator creator = [&]() -> std::unique_ptr<Writer> {
    if (fail) return nullptr;
    // Builds the Sink's creator and calls it at once. A failed attempt returns before this point
    // and so is not counted in `created`, which keeps the final comparison in Shutdown valid.
    return sink.Creator()();
  };
  auto logger = NewLogger(creator, loop.clock());
  logger->Handle(Msg("kept"));
  loop.RunUntilIdle();
  EXPECT_TRUE(sink.Lines().empty());
  fail = false;
  logger->Handle(Msg("next"));
  loop.RunUntilIdle();
  // The older message comes first: the failed task took nothing out of the queue, and the next
  // task drains it in order.
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"[Info] kept\r\n", "[Info] next\r\n"}));
  Shutdown(loop, *logger, sink);
}

// Takes the logger by value, so the coroutine itself keeps it alive while it waits.
boost::asio::awaitable<base::Result<void>> CloseWithin(std::shared_ptr<GeneralLogger> logger, base::Duration bound) {
  auto r = co_await logger->Close(bound);
  co_return r;
}

// Close with a bound returns once the writer task has closed its writer; a cancelled start
// context ends the task as Close does.
TEST(Logger, BoundedCloseWaitsForTheWriterAndStartContextEndsIt) {
  base::testkit::Loop loop;
  Sink sink;
  base::ManualClock& clock = loop.clock();
  auto logger = GeneralLogger::New({sink.Creator(), &clock});
  logger->Handle(Msg("one"));
  loop.RunUntilIdle();
  ASSERT_EQ(sink.Lines().size(), 1u);
  auto closed = base::testkit::RunCo(loop, CloseWithin(logger, 5s));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->has_value());
  EXPECT_EQ(sink.closed.load(), 1);

  Sink sink2;
  auto started = GeneralLogger::New({sink2.Creator(), &clock});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(started->Start(ctx).has_value());
  started->Handle(Msg("two"));
  loop.RunUntilIdle();
  ASSERT_EQ(sink2.Lines().size(), 1u);
  EXPECT_FALSE(started->Start(ctx).has_value()) << "Start after the first message";
  // Ends the task through its context alone, without a call to Close. The bounded Close further
  // down then finds the task already ended and must still succeed.
  cancel();
  loop.RunUntilIdle();
  ASSERT_EQ(sink2.closed.load(), 1);
  auto done = base::testkit::RunCo(loop, CloseWithin(started, 5s));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->has_value());
}

// Binary mode keeps the "\r\n" line ends exactly as they are in the file.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Logger, FileLinesCarryLocalTimeWithMicrosecondsAndCrLf) {
  base::testkit::Loop loop;
  base::testkit::TempDir dir;
  const auto path = dir / "error.log";
  // The extra 123456 microseconds make the fraction of the prefix non-zero, so a lost or rounded
  // fraction would show.
  const base::WallTime wall{std::chrono::seconds(1'800'000'000) + 123456us};
  base::ManualClock& clock = loop.clock();
  clock.SetWall(wall);
  auto creator = CreateFileLogWriter(path.string(), clock);
  ASSERT_TRUE(creator.has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  // The mask drops bits that are not permissions; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto logger = NewLogger(*creator, clock);
  logger->Handle(std::make_shared<GeneralMessage>(Severity::Warning, "core: Vorn 26.3.27 started"));
  loop.RunUntilIdle();
  // The expected prefix comes from FormatLogTime itself, so this test holds in any time zone. The
  // exact layout is checked in the FormatLogTime test.
  const std::string want = FormatLogTime(wall) + " [Warning] core: Vorn 26.3.27 started\r\n";
  EXPECT_EQ(ReadAll(path), want);

  // A file deleted while the logger is idle is made again by the next task.
  EXPECT_TRUE(logger->Close());
  loop.RunUntilIdle();
  // A new logger is needed because tasks of the closed one end at once. It opens nothing until its
  // first message, so the file can still be removed after this line.
  logger = NewLogger(*creator, clock);
  std::filesystem::remove(path);
  logger->Handle(Msg("again"));
  loop.RunUntilIdle();
  EXPECT_EQ(ReadAll(path), FormatLogTime(wall) + " [Info] again\r\n");
  EXPECT_TRUE(logger->Close());
  loop.RunUntilIdle();

  // The parent directory does not exist, so the trial opening fails and the error appears here,
  // not at the first message.
  auto bad = CreateFileLogWriter((dir / "missing" / "x.log").string());
  EXPECT_FALSE(bad.has_value());
}

TEST(FormatLogTime, LocalDateAndTime) {
  const char* old = std::getenv("TZ");
  // Copied because a later setenv may invalidate the text that getenv returned. After that, `old`
  // is used only to tell whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again; it is repeated after each change of the variable.
  tzset();
  // 2026-12-14 14:05:42.123456 UTC
  const base::WallTime t{std::chrono::seconds(1797257142) + 123456us};
  EXPECT_EQ(FormatLogTime(t), "2026/12/14 14:05:42.123456");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // Checked only where the zone data is installed, since the name cannot be resolved without it.
  // Shanghai is 8 hours ahead of UTC, so 14:05:42 becomes 22:05:42 on the same day.
  if (std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) {
    EXPECT_EQ(FormatLogTime(t), "2026/12/14 22:05:42.123456");
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // TZ is process-wide, so a variable that was absent is removed again and not left behind for
    // other tests.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vorn::log
