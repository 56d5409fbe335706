/*
 * Exercises the in-memory pipe through both of its ends: size limits, closing, interruption,
 * injected errors, timed reads, the Fill and Drain pumps, and the options taken from a buffer
 * policy. New hands each test a reader and a writer on one shared pipe. Steps expected to finish
 * run in place through RunCo, while steps that may have to wait are spawned as tasks, which leaves
 * the test free to act on the other end. Waits on those tasks are bounded by five seconds, so a
 * lost wakeup shows up as a failure and not as a hang.
 */
#include "vorn-core/transport/pipe/pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/task.h"
#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/reader_testutil.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/features/policy/policy.h"

namespace vorn::pipe {
namespace {

namespace asio = boost::asio;
using buf::MultiBuffer;
using buf::ReadResult;
using buf::testing::AsBytes;
using buf::testing::Pattern;

class PipeTest : public buf::testing::PoolBalanced {};

// The seed marks the payload: a test recomputes Pattern with the same size and seed to tell which
// write a read returned.
MultiBuffer Bytes(size_t n, unsigned seed = 1) {
  MultiBuffer mb;
  buf::MergeBytes(mb, AsBytes(Pattern(n, seed)));
  return mb;
}

// Takes the shared pointer by value so the coroutine frame owns a reference; a spawned write can
// stay suspended long after the calling statement has ended.
asio::awaitable<base::Result<void>> Write(std::shared_ptr<Writer> w, size_t n, unsigned seed) {
  MultiBuffer mb = Bytes(n, seed);
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  co_return r;
}

// Runs a write on a task of its own.
base::Task<base::Result<void>> StartWrite(const std::shared_ptr<Writer>& w, size_t n, unsigned seed) {
  return base::Spawn(Write(w, n, seed));
}

// Call it only when the pipe holds data or has ended, since a read on an empty open pipe waits. A
// run that yields nothing becomes a result with neither data nor error, which then fails the
// caller's check on content or kind.
ReadResult Read(const std::shared_ptr<Reader>& r) {
  auto got = base::testkit::RunCo(r->ReadMultiBuffer());
  return got ? std::move(*got) : ReadResult{};
}

// A result without an error matches no kind, so this also fails for an ordinary read.
bool IsKind(const ReadResult& r, base::ErrorKind k) { return r.err && r.err->Is(k); }

TEST_F(PipeTest, CloseLetsTheReaderDrainThenEnd) {
  auto [r, w] = New();
  // Results come in two layers: the outer says the coroutine delivered something, the inner
  // whether the write succeeded. value_or turns a missing outer layer into a failure, so one check
  // covers both.
  ASSERT_TRUE(base::testkit::RunCo(Write(w, 100, 1)).value_or(base::Fail("x")).has_value());
  ASSERT_TRUE(w->Close().has_value());
  ReadResult first = Read(r);
  EXPECT_EQ(first.mb.String(), Pattern(100, 1));
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(IsKind(Read(r), base::ErrorKind::kEndOfStream));
  // The end is lasting: a further read reports it again and does not wait.
  EXPECT_TRUE(IsKind(Read(r), base::ErrorKind::kEndOfStream));
  auto late = base::testkit::RunCo(Write(w, 10, 2));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(!late->has_value() && late->error().Is(base::ErrorKind::kClosedPipe));
}

TEST_F(PipeTest, SizeLimit) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    size_t first;   // accepted into the empty pipe
    size_t second;  // finds `first` bytes held
    bool waits;     // the second write waits for a read
    bool dropped;   // the second write succeeds and its data is gone
  };
  // A write into an empty pipe is taken whole even above the limit: with limit 1000, 3000 bytes go
  // in, and then 10 more must wait. Limit 0 still admits one write at a time and is not the same
  // as no limit.
  const Case cases[] = {
      {"limit 1000", {WithSizeLimit(1000)}, 3000, 10, true, false},
      {"limit 0", {WithSizeLimit(0)}, 10, 10, true, false},
      {"limit 16384, discard", {WithSizeLimit(16384), DiscardOverflow()}, 20000, 500, false, true},
      {"no limit", {}, 600000, 10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = New(c.options);
    auto first = base::testkit::RunCo(Write(w, c.first, 1));
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(w->Len(), static_cast<int32_t>(c.first));
    auto second = StartWrite(w, c.second, 2);
    if (!c.waits) {
      ASSERT_TRUE(second.BlockingWait(std::chrono::seconds(5)));
      EXPECT_TRUE(second.Take().value_or(base::Fail("x")).has_value());
      // In the discard case the length stays at 20000 although the write of 500 reported success;
      // without a limit it grows to 600010.
      EXPECT_EQ(w->Len(), static_cast<int32_t>(c.dropped ? c.first : c.first + c.second));
      (void)Read(r);  // dropping a list releases its buffers
      continue;
    }
    // The second write stays out of the pipe until the reader took the first.
    EXPECT_FALSE(second.Done());
    EXPECT_EQ(w->Len(), static_cast<int32_t>(c.first));
    // One read takes all that is held, and the emptied pipe is what lets the waiting write go
    // ahead.
    ReadResult got = Read(r);
    EXPECT_EQ(got.mb.String(), Pattern(c.first, 1));
    ASSERT_TRUE(second.BlockingWait(std::chrono::seconds(5)));
    EXPECT_TRUE(second.Take().value_or(base::Fail("x")).has_value());
    EXPECT_EQ(Read(r).mb.String(), Pattern(c.second, 2));
  }
}

TEST_F(PipeTest, WaitingWriterFailsWhenThePipeEnds) {
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupt" : "close");
    // With limit 0 the 10 bytes already held are enough to make the next write wait.
    auto [r, w] = New({WithSizeLimit(0)});
    ASSERT_TRUE(base::testkit::RunCo(Write(w, 10, 1)).has_value());
    auto waiting = StartWrite(w, 5000, 2);
    if (interrupt) {
      r->Interrupt();
    } else {
      ASSERT_TRUE(w->Close().has_value());
    }
    ASSERT_TRUE(waiting.BlockingWait(std::chrono::seconds(5)));
    auto res = waiting.Take();
    ASSERT_TRUE(res.has_value());
    // Closing and interrupting look the same to a waiting writer: both end its write with
    // kClosedPipe.
    EXPECT_TRUE(!res->has_value() && res->error().Is(base::ErrorKind::kClosedPipe));
    (void)Read(r);  // dropping a list releases its buffers
  }
}

TEST_F(PipeTest, InterruptAndClose) {
  struct Case {
    const char* name;
    bool write;
    bool close_first;
    base::ErrorKind reader_gets;
  };
  // Interrupting a closed pipe changes what the reader sees only while data is still held: losing
  // that data is reported as kClosedPipe, whereas a drained pipe keeps its normal end.
  const Case cases[] = {
      {"interrupt open pipe with data", true, false, base::ErrorKind::kClosedPipe},
      {"interrupt empty open pipe", false, false, base::ErrorKind::kClosedPipe},
      {"interrupt after close with data", true, true, base::ErrorKind::kClosedPipe},
      {"interrupt after close, drained", false, true, base::ErrorKind::kEndOfStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = New();
    if (c.write) {
      ASSERT_TRUE(base::testkit::RunCo(Write(w, 3000, 1)).has_value());
    }
    if (c.close_first) {
      ASSERT_TRUE(w->Close().has_value());
    }
    w->Interrupt();
    // The interrupt discards the held bytes itself, without a read: 3000 drop to 0.
    EXPECT_EQ(w->Len(), 0);
    ReadResult got = Read(r);
    EXPECT_TRUE(got.mb.empty());
    EXPECT_TRUE(IsKind(got, c.reader_gets));
    // A Close after the interrupt changes nothing.
    ASSERT_TRUE(w->Close().has_value());
    EXPECT_TRUE(IsKind(Read(r), c.reader_gets));
    // Writers get kClosedPipe in every case, even where the reader sees kEndOfStream.
    auto late = base::testkit::RunCo(Write(w, 10, 2));
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(!late->has_value() && late->error().Is(base::ErrorKind::kClosedPipe));
  }
}

TEST_F(PipeTest, InterruptWakesABlockedReader) {
  auto [r, w] = New();
  auto blocked = base::Spawn(r->ReadMultiBuffer());
  w->Interrupt();
  ASSERT_TRUE(blocked.BlockingWait(std::chrono::seconds(5)));
  auto got = blocked.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(IsKind(*got, base::ErrorKind::kClosedPipe));
}

asio::awaitable<base::Result<void>> Inject(std::shared_ptr<Reader> r, base::Error e) {
  // Lives in the coroutine frame, so it stays valid while the injection waits behind an earlier
  // one.
  base::Context ctx;
  auto res = co_await r->ReturnAnError(ctx, std::move(e));
  co_return res;
}

TEST_F(PipeTest, InjectedErrors) {
  const base::Error e = base::Error::New("injected");
  {
    // A reader waiting on an empty open pipe returns it; nothing is left to recover.
    auto [r, w] = New();
    auto blocked = base::Spawn(r->ReadMultiBuffer());
    ASSERT_TRUE(base::testkit::RunCo(Inject(r, e)).has_value());
    ASSERT_TRUE(blocked.BlockingWait(std::chrono::seconds(5)));
    auto got = blocked.Take();
    ASSERT_TRUE(got.has_value() && got->err.has_value());
    EXPECT_TRUE(got->err->SameAs(e));
    EXPECT_TRUE(got->mb.empty());
    // The blocked reader consumed the error, so there is none to withdraw.
    EXPECT_FALSE(r->Recover().has_value());
  }
  {
    // Not taken yet: Recover withdraws it, and the next read is an ordinary one.
    auto [r, w] = New();
    ASSERT_TRUE(base::testkit::RunCo(Inject(r, e)).has_value());
    auto back = r->Recover();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->SameAs(e));
    // Closing gives the next read something to report; on an open, empty pipe it would wait.
    ASSERT_TRUE(w->Close().has_value());
    EXPECT_TRUE(IsKind(Read(r), base::ErrorKind::kEndOfStream));
  }
  {
    // Injection works on a closed pipe too; a second injection waits for the first.
    auto [r, w] = New();
    r->Interrupt();
    ASSERT_TRUE(base::testkit::RunCo(Inject(r, e)).has_value());
    const base::Error e2 = base::Error::New("second");
    auto second = base::Spawn(Inject(r, e2));
    EXPECT_FALSE(second.Done());
    // Withdrawing the first error frees the place the second injection is waiting for.
    EXPECT_TRUE(r->Recover()->SameAs(e));
    ASSERT_TRUE(second.BlockingWait(std::chrono::seconds(5)));
    EXPECT_TRUE(r->Recover()->SameAs(e2));
  }
}

TEST_F(PipeTest, TimedRead) {
  // Declared before the pipe so that it is destroyed after it.
  base::ManualClock clock;
  auto [r, w] = New({WithClock(clock)});
  const base::Duration timeout = std::chrono::milliseconds(100);
  auto timed = base::Spawn(r->ReadMultiBufferTimeout(timeout));
  // The timer must be pending before the clock moves. Advancing earlier could put the deadline
  // past the new time, and the read would never expire.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(timed.Done());
  clock.Advance(timeout);
  ASSERT_TRUE(timed.BlockingWait(std::chrono::seconds(5)));
  auto got = timed.Take();
  ASSERT_TRUE(got.has_value() && got->err.has_value());
  EXPECT_TRUE(got->err->SameAs(buf::ErrIOTimeout()));
  EXPECT_TRUE(got->mb.empty());

  // A timeout leaves the pipe usable: the same reader now gets data without the clock moving, and
  // no timer stays behind.
  ASSERT_TRUE(base::testkit::RunCo(Write(w, 50, 3)).has_value());
  auto quick = base::testkit::RunCo(r->ReadMultiBufferTimeout(timeout));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->mb.String(), Pattern(50, 3));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(PipeTest, CopyOnceTimeoutFromAPipe) {
  base::ManualClock clock;
  auto [r, w] = New({WithClock(clock)});
  auto out = std::make_shared<buf::testing::RecordingWriter>();
  const base::Duration timeout = std::chrono::milliseconds(50);
  auto idle = base::Spawn(buf::CopyOnceTimeout(*r, *out, timeout));
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(timeout);
  ASSERT_TRUE(idle.BlockingWait(std::chrono::seconds(5)));
  auto expired = idle.Take();
  ASSERT_TRUE(expired.has_value());
  EXPECT_TRUE(!expired->has_value() && expired->error().SameAs(buf::ErrIOTimeout()));
  // An expired wait must not reach the writer, not even with an empty list.
  EXPECT_EQ(out->calls, 0);

  ASSERT_TRUE(base::testkit::RunCo(Write(w, 70, 4)).has_value());
  auto copied = base::testkit::RunCo(buf::CopyOnceTimeout(*r, *out, timeout));
  ASSERT_TRUE(copied.has_value() && copied->has_value());
  EXPECT_EQ(out->data, Pattern(70, 4));
}

bool HasLimit(const std::vector<Option>& options, int32_t want) {
  pipeOption o;
  // A starting value that no caller asks for, so options that never set the limit fail the
  // comparison.
  o.limit = 12345;
  for (const auto& f : options) f(o);
  return o.limit == want;
}

TEST_F(PipeTest, FillClosesOnTheEndAndInterruptsOnAFailure) {
  {
    auto [r, w] = New();
    auto from = std::make_shared<buf::testing::PieceReader>(std::vector<std::string>{"ab", "cd"});
    ASSERT_TRUE(base::testkit::RunCo(Fill(from, w)));
    ReadResult got = Read(r);
    EXPECT_EQ(got.mb.String(), "abcd");
    buf::ReleaseMulti(got.mb);
    EXPECT_TRUE(IsKind(Read(r), base::ErrorKind::kEndOfStream));
  }
  {
    auto [r, w] = New();
    // The source delivers "ab" and then fails. The pipe's reader sees kClosedPipe, not the
    // source's own error.
    auto from = std::make_shared<buf::testing::PieceReader>(std::vector<std::string>{"ab"}, base::Error::New("reset"));
    ASSERT_TRUE(base::testkit::RunCo(Fill(from, w)));
    EXPECT_TRUE(IsKind(Read(r), base::ErrorKind::kClosedPipe));  // what was held is dropped
  }
}

TEST_F(PipeTest, DrainHandsOnTheEndAndInterruptsBackOnAFailedWrite) {
  {
    // Closed: what was held arrives, then the end.
    auto [r1, w1] = New();
    auto [r2, w2] = New();
    ASSERT_TRUE(base::testkit::RunCo(Write(w1, 100, 3)).value_or(base::Fail("x")).has_value());
    // Closing first lets Drain run to its end here; on an open pipe it would wait for more data.
    ASSERT_TRUE(w1->Close().has_value());
    ASSERT_TRUE(base::testkit::RunCo(Drain(r1, w2)));
    ReadResult got = Read(r2);
    EXPECT_EQ(got.mb.String(), Pattern(100, 3));
    buf::ReleaseMulti(got.mb);
    EXPECT_TRUE(IsKind(Read(r2), base::ErrorKind::kEndOfStream));
  }
  {
    // Interrupted: the interruption.
    auto [r1, w1] = New();
    auto [r2, w2] = New();
    w1->Interrupt();
    ASSERT_TRUE(base::testkit::RunCo(Drain(r1, w2)));
    EXPECT_TRUE(IsKind(Read(r2), base::ErrorKind::kClosedPipe));
  }
  {
    // The far side gone: the drained pipe is interrupted, so its writer learns of it.
    auto [r1, w1] = New();
    auto [r2, w2] = New();
    r2->Interrupt();
    // Drain needs something to pass on: only the failed write into the second pipe shows it that
    // the far side is gone.
    ASSERT_TRUE(base::testkit::RunCo(Write(w1, 10, 4)).value_or(base::Fail("x")).has_value());
    ASSERT_TRUE(base::testkit::RunCo(Drain(r1, w2)));
    auto late = base::testkit::RunCo(Write(w1, 10, 5));
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->has_value());
  }
}

TEST(PipeOptions, FromTheBufferPolicy) {
  // The environment setting is unset in tests: the default policy's 512 KiB.
  base::Context bg;
  // 512 * 1024 = 524288.
  EXPECT_TRUE(HasLimit(OptionsFromContext(bg), 524288));
  struct Case {
    int32_t per_connection;
    int32_t limit;
  };
  // Per-connection sizes carry over unchanged, 0 included. A setting of 0 is different: after
  // BufferSizeFromSetting it ends as limit -1, not 0.
  const Case cases[] = {{-1, -1}, {0, 0}, {65536, 65536}, {policy::BufferSizeFromSetting(0), -1}};
  for (const auto& c : cases) {
    const base::Context ctx = policy::ContextWithBufferPolicy(bg, policy::Buffer{c.per_connection});
    EXPECT_TRUE(HasLimit(OptionsFromContext(ctx), c.limit)) << c.per_connection;
  }
}

}  // namespace
}  // namespace vorn::pipe
