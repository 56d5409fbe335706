/*
 * Runs one set of behaviour tests against connected pairs that a factory in the test parameter
 * makes, with options that say where connections may differ. Each test runs a coroutine under a
 * time bound and gets its pair from Make, which fails the test and hands back empty ends if the
 * factory fails. Operations that must block are spawned as tasks, given a short pause to reach
 * their wait, and then ended by a close, a deadline or a cancel, and FailedWith checks the error
 * they end with. Make also collects the close functions of the pairs under a mutex, and TearDown
 * runs them after the test body. SocketPair and TcpLoopbackPair build pairs from real sockets.
 */
#include "base/testing/conn_conformance.h"

#include <string_view>
#include <vector>

#include "base/gather.h"
#include "base/readiness.h"
#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace base::testkit {

// Listens, starts the accept as a task of its own, dials the listener from here and joins the two
// ends. `keep` goes into the pair, so what it holds lives at least as long as the pair does. When
// both sides fail, the dial's error is the one returned, because it is unwrapped first.
asio::awaitable<Result<ConnPair>> SocketPair(std::string network, std::string address, std::shared_ptr<void> keep) {
  BASE_CO_ASSIGN_OR_RETURN(ListenerPtr listener, Listen(network, address));
  const Context bg;
  auto accept = Spawn(listener->Accept(bg));
  // A unix socket is dialed by the path it listens on. Otherwise the listener is asked for its
  // address, since a port of 0 in `address` is replaced by the system with a real one.
  std::string target = network == "unix" ? address : listener->Addr().String();
  auto dialed = co_await Dial(bg, network, target);
  // Without a client the accept may have nothing to wait for, and the wait below uses a context
  // that nothing cancels. Closing the listener first is what lets that wait end.
  if (!dialed) listener->Close();
  auto accepted = co_await accept.Wait(bg);
  listener->Close();
  BASE_CO_ASSIGN_OR_RETURN(ConnPtr client, std::move(dialed));
  // Two layers of result: the outer one is unwrapped here and tells whether the wait succeeded,
  // the inner one is what Accept itself returned and is checked next.
  BASE_CO_ASSIGN_OR_RETURN(Result<ConnPtr> server, std::move(accepted));
  if (!server) co_return Fail(server.error());
  co_return ConnPair{client, *server, keep};
}

asio::awaitable<Result<ConnPair>> TcpLoopbackPair() {
  // Port 0 lets the system pick a free port, so pairs made at the same time do not compete for
  // one.
  std::string network = "tcp", address = "127.0.0.1:0";
  std::shared_ptr<void> keep;
  auto p = co_await SocketPair(network, address, keep);
  co_return p;
}

// The name becomes part of the gtest test name, so it must be unique among the cases, not empty,
// and made of ASCII letters, digits and underscores.
std::string ConnCaseName(const ::testing::TestParamInfo<ConnCase>& info) { return info.param.name; }

// Reports a failed factory with ADD_FAILURE, which does not leave the function, and returns a pair
// with empty ends. Callers must therefore test `p.a` before they use the pair.
asio::awaitable<ConnPair> ConnConformance::Make() {
  auto make = GetParam().make;
  auto p = co_await make();
  if (!p) {
    ADD_FAILURE() << "making the pair: " << p.error().Text();
    co_return ConnPair{};
  }
  if (!p->a || !p->b) ADD_FAILURE() << "the factory gave an empty end";
  // Only a copy of the close function is kept for TearDown. The pair moved out below still has its
  // own.
  if (p->close) {
    std::lock_guard lk(mu_);
    closes_.push_back(p->close);
  }
  co_return std::move(*p);
}

// Runs the close functions in the order their pairs were made. One that does not end in 20 seconds
// fails the test, but the rest still run.
void ConnConformance::TearDown() {
  std::vector<std::function<boost::asio::awaitable<void>()>> closes;
  {
    std::lock_guard lk(mu_);
    // The list is swapped out so that the lock is not held while the closes run. The local list
    // also keeps each function object alive during its run, which a coroutine made from a lambda
    // with captures needs, as its frame does not hold the captures.
    closes.swap(closes_);
  }
  for (auto& c : closes) {
    if (!RunSync(c(), std::chrono::seconds(20))) ADD_FAILURE() << "the pair's close did not end";
  }
}

// A null clock in the options means the system clock. Deadlines in the tests must be computed from
// this clock, not from another.
Clock& ConnConformance::clock() const {
  Clock* c = GetParam().options.clock;
  return c ? *c : SystemClock();
}

namespace {

// A view, not a copy: the text must outlive the operation that uses the result.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Lets a task started just before reach its wait.
asio::awaitable<void> Settle() {
  // Nothing signals that the other task has reached its wait, so this is a pause and not a proof.
  // A check after it that a task is not done shows only that it had not ended by then.
  const Context bg;
  (void)co_await Sleep(bg, 30ms);
}

// The connection, the context and the buffer all live in this coroutine's frame, so a read spawned
// as a task stays valid whatever its starter does. The bytes are dropped and only the count or the
// error comes back.
asio::awaitable<Result<size_t>> ReadSome(ConnPtr c, Context ctx) {
  std::vector<uint8_t> buf(64);
  auto n = co_await c->Read(ctx, buf);
  co_return n;
}

// Reads straight into the string's storage. If the read fails before `n` bytes are there, the
// error is returned and the bytes that did arrive are lost.
asio::awaitable<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string out(n, '\0');
  const Context bg;
  std::span<uint8_t> into(reinterpret_cast<uint8_t*>(out.data()), out.size());
  auto r = co_await ReadFull(bg, *c, into);
  if (!r) co_return Fail(r.error());
  co_return out;
}

// Everything up to the end of the stream (at most `limit` bytes).
asio::awaitable<Result<std::string>> ReadToEnd(ConnPtr c, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(16 * 1024);
  const Context bg;
  // With exactly `limit` bytes collected one more read is made, so an end that falls right at the
  // limit still succeeds. One byte beyond it leaves the loop and fails, so a returned string is
  // never longer than `limit`.
  while (out.size() <= limit) {
    auto n = co_await c->Read(bg, buf);
    if (!n) {
      if (IsEndOfStream(n.error())) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return Fail("more than the limit before the end");
}

// `text` is taken by value so that the bytes stay in this frame until the write has ended.
asio::awaitable<Result<void>> WriteText(ConnPtr c, std::string text) {
  const Context bg;
  auto w = co_await c->Write(bg, Bytes(text));
  co_return w;
}

// The byte expected at offset `i`; writer and reader must use the same seed. Without the `i / 251`
// term the pattern would repeat every 256 bytes and hide a block shifted by that much. With seed
// 1, offset 0 gives 1, but offset 256 gives 1792 + 1 + 1 = 1794, which is 2 in the low byte.
uint8_t Pattern(size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xff); }

// Writes `n` pattern bytes in pieces of 64 KiB.
asio::awaitable<Result<void>> Pump(ConnPtr c, size_t n, uint8_t seed) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = Pattern(i, seed);
  const Context bg;
  for (size_t off = 0; off < n; off += 65536) {
    // The last piece is whatever remains: 100000 bytes go out as 65536 and then 34464. The first
    // failed write ends the loop with its error.
    const size_t len = std::min<size_t>(65536, n - off);
    auto w = co_await c->Write(bg, std::span<const uint8_t>(data).subspan(off, len));
    if (!w) co_return w;
  }
  co_return Ok();
}

// Reads `n` bytes and checks them against the pattern.
asio::awaitable<Result<void>> Drain(ConnPtr c, size_t n, uint8_t seed) {
  // Holds all `n` bytes before it compares them, so a stream that ends early is reported as a read
  // error and not as a difference. With `n` of 0 there is nothing to compare.
  std::vector<uint8_t> buf(n);
  const Context bg;
  auto r = co_await ReadFull(bg, *c, buf);
  if (!r) co_return r;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] != Pattern(i, seed)) co_return Fail("byte " + std::to_string(i) + " differs");
  }
  co_return Ok();
}

// One gathered write of pattern bytes cut into pieces of `sizes` bytes.
asio::awaitable<Result<void>> GatherPattern(ConnPtr c, std::vector<size_t> sizes, uint8_t seed) {
  size_t total = 0;
  for (size_t n : sizes) total += n;
  std::vector<uint8_t> data(total);
  for (size_t i = 0; i < total; ++i) data[i] = Pattern(i, seed);
  std::vector<Piece> pieces;
  size_t at = 0;
  // Pieces are neighbouring views into `data`, and an empty one keeps its place in the list. Sizes
  // {0, 3, 0, 0, 2, 0} give the offsets 0, 0, 3, 3, 3 and 5; the last sits at the very end, which
  // subspan allows for a length of 0. `data` must not change size once the views exist.
  for (size_t n : sizes) {
    pieces.push_back(std::span<const uint8_t>(data).subspan(at, n));
    at += n;
  }
  const Context bg;
  auto w = co_await WriteGathered(bg, *c, pieces);
  co_return w;
}

// One write of `n` bytes, more than the path to a peer that does not read can take.
asio::awaitable<Result<void>> Fill(ConnPtr c, Context ctx, size_t n) {
  // The content is never checked. A write ended halfway leaves an unknown number of bytes on the
  // way to the peer, so the tests make this the last transfer on their pair.
  std::vector<uint8_t> data(n, 0x5a);
  auto w = co_await c->Write(ctx, data);
  co_return w;
}

// For an operation that ran as a task: the outer result belongs to the wait, the inner one to the
// operation. This overload is the more specialised, so it is chosen for nested results. The one
// below would take a finished wait for a successful operation. Each mismatch is recorded as a test
// failure, so callers may ignore the returned value.
template <class T>
bool FailedWith(const Result<Result<T>>& waited, bool (*match)(const Error&), const char* what) {
  if (!waited) {
    ADD_FAILURE() << what << ": the operation did not end: " << waited.error().Text();
    return false;
  }
  if (waited->has_value()) {
    ADD_FAILURE() << what << ": the operation succeeded";
    return false;
  }
  if (!match(waited->error())) {
    ADD_FAILURE() << what << ": wrong error: " << waited->error().Text();
    return false;
  }
  return true;
}

// For an operation awaited directly, which has only its own result.
template <class T>
bool FailedWith(const Result<T>& r, bool (*match)(const Error&), const char* what) {
  if (r) {
    ADD_FAILURE() << what << ": the operation succeeded";
    return false;
  }
  if (!match(r.error())) {
    ADD_FAILURE() << what << ": wrong error: " << r.error().Text();
    return false;
  }
  return true;
}

bool IsClosedKind(const Error& e) { return e.Is(ErrorKind::kClosed); }
// For connections that cannot tell a peer's plain close from a stream that was cut off.
bool IsEndOrTruncation(const Error& e) { return IsEndOfStream(e) || e.Is(ErrorKind::kUnexpectedEof); }
// This is the error of a deadline set on the connection. A context whose deadline passes gives
// kDeadlineExceeded instead, and the tests keep the two apart.
bool IsIoTimeout(const Error& e) { return e.Is(ErrorKind::kTimeout); }
bool IsCancelledKind(const Error& e) { return e.Is(ErrorKind::kCancelled); }
bool IsDeadlineKind(const Error& e) { return e.Is(ErrorKind::kDeadlineExceeded); }

// How long a single operation may take to end once the test has done the thing that should end it.
constexpr auto kBound = 5s;
// Each task of the concurrent test; the whole test may take all four in turn (a slow
// machine under the sanitizers moves the bulk of a stack like QUIC in tens of seconds).
constexpr auto kBulkBound = 60s;
// Each other test as a whole: its bounded waits (at most three of kBound) and the pair's
// set-up, which for a TLS pair over loopback on a loaded machine under the sanitizers takes
// seconds of its own.
constexpr auto kWhole = 3 * kBound + 60s;

}  // namespace

// A close must end a read that already waits, and reads and writes begun after it must fail too, a
// gathered write included.
TEST_P(ConnConformance, CloseFromAnotherTaskEndsBlockedRead) {
  // `this` is passed as an argument because parameters are copied into the coroutine's frame,
  // while a capture would stay in the lambda object. Inside, only EXPECT checks and ADD_FAILURE
  // fit, since the fatal ASSERT macros use a plain return, which a coroutine may not contain. A
  // run that yields no value counts as false at the end.
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        const Context bg;
        auto reader = Spawn(ReadSome(p.a, bg));
        co_await Settle();
        EXPECT_FALSE(reader.Done()) << "a read without data ended";
        p.a->Close();
        auto ended = co_await reader.WaitBounded(bg, kBound);
        FailedWith(ended, IsEndOfStream, "blocked read after Close");
        p.a->Close();  // idempotent
        auto later = co_await ReadSome(p.a, bg);
        FailedWith(later, IsEndOfStream, "read after Close");
        auto w = co_await WriteText(p.a, "x");
        // Connections differ in how they refuse a write after their own close, so the option picks
        // the one error that is accepted.
        FailedWith(w, t->GetParam().options.closed_writes_end_of_stream ? IsEndOfStream : IsClosedKind,
                   "write after Close");
        const Piece two[2] = {Bytes("x"), Bytes("y")};
        auto gw = co_await WriteGathered(bg, *p.a, two);
        FailedWith(gw, t->GetParam().options.closed_writes_end_of_stream ? IsEndOfStream : IsClosedKind,
                   "gathered write after Close");
        co_return true;
      }(this),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
}

// The peer never reads, so the write blocks once the path is full. This works only if `fill_bytes`
// is more than the path can hold; if it is less, the check after the pause fails.
TEST_P(ConnConformance, CloseFromAnotherTaskEndsBlockedWrite) {
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        const Context bg;
        auto writer = Spawn(Fill(p.a, bg, t->GetParam().options.fill_bytes));
        co_await Settle();
        EXPECT_FALSE(writer.Done()) << "a write to a peer that does not read did not block";
        p.a->Close();
        auto ended = co_await writer.WaitBounded(bg, kBound);
        FailedWith(ended, t->GetParam().options.closed_writes_end_of_stream ? IsEndOfStream : IsClosedKind,
                   "blocked write after Close");
        co_return true;
      }(this),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
}

TEST_P(ConnConformance, PeerCloseIsEndOfStream) {
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        auto w = co_await WriteText(p.b, "hi");
        // The message is built only when the check fails, so error() is not called on a result
        // that has a value.
        EXPECT_TRUE(w.has_value()) << w.error().Text();
        // Closed before the other end has read anything: the two bytes already written must still
        // arrive ahead of the end.
        p.b->Close();
        auto got = co_await ReadExactly(p.a, 2);
        // The argument of value_or is evaluated even when there is a value, hence the test of
        // `got` before error() is called. On failure the error text appears in the comparison in
        // place of the bytes.
        EXPECT_EQ(got.value_or("<" + (got ? "" : got.error().Text()) + ">"), "hi");
        const Context bg;
        // The end, and again at once for every later read.
        for (int i = 0; i < 3; ++i) {
          auto end = co_await ReadSome(p.a, bg);
          FailedWith(end, t->GetParam().options.peer_close_may_be_truncation ? IsEndOrTruncation : IsEndOfStream,
                     "read after the peer closed");
        }
        co_return true;
      }(this),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
}

TEST_P(ConnConformance, PastDeadlinesFailTheirDirectionUntilMoved) {
  // The skip has to stand here, outside the coroutine, because GTEST_SKIP returns from the
  // function it is in.
  if (!GetParam().options.deadlines) GTEST_SKIP() << "deadlines change nothing on this connection";
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        Clock& clock = t->clock();
        const Context bg;
        p.a->SetReadDeadline(clock.Now() - 1s);
        // Twice, because a past deadline must stay in force until it is moved and not be used up
        // by the first failure.
        for (int i = 0; i < 2; ++i) {
          auto r = co_await ReadSome(p.a, bg);
          FailedWith(r, IsIoTimeout, "read past its deadline");
        }
        // The write direction is not affected.
        auto w = co_await WriteText(p.a, "ping");
        EXPECT_TRUE(w.has_value()) << w.error().Text();
        auto at_b = co_await ReadExactly(p.b, 4);
        EXPECT_EQ(at_b.value_or(""), "ping");
        // Moving the deadline lets the next read through.
        p.a->SetReadDeadline(std::nullopt);
        auto pong = co_await WriteText(p.b, "pong");
        EXPECT_TRUE(pong.has_value());
        auto at_a = co_await ReadExactly(p.a, 4);
        EXPECT_EQ(at_a.value_or(""), "pong");

        p.a->SetWriteDeadline(clock.Now() - 1s);
        auto late = co_await WriteText(p.a, "lost");
        FailedWith(late, IsIoTimeout, "write past its deadline");
        p.a->SetWriteDeadline(clock.Now() + 1h);
        // Nothing of the failed write reached the peer: the next write arrives as it was sent,
        // or (where a failed write is final) fails and sends nothing.
        auto again = co_await WriteText(p.a, "again");
        // Where a failed write is final, the expected failure ends the test here. If the write
        // went out all the same, the failure is recorded and the bytes are still checked below.
        if (t->GetParam().options.write_failure_is_final) {
          EXPECT_FALSE(again.has_value()) << "a write after a failed one went out";
          if (!again) co_return true;
        }
        EXPECT_TRUE(again.has_value()) << again.error().Text();
        // Any byte of the failed write would show up here: had "lost" gone out, these five bytes
        // would be "losta" and not "again".
        auto at_b2 = co_await ReadExactly(p.b, 5);
        EXPECT_EQ(at_b2.value_or("<" + (at_b2 ? "" : at_b2.error().Text()) + ">"), "again");
        co_return true;
      }(this),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
}

// Deadlines are changed while an operation already waits, so the connection has to apply the new
// value to the pending operation and not only to later ones.
TEST_P(ConnConformance, MovedDeadlinesReachPendingOperations) {
  if (!GetParam().options.deadlines) GTEST_SKIP() << "deadlines change nothing on this connection";
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        Clock& clock = t->clock();
        const Context bg;
        // A deadline moved into the past ends the pending read.
        p.a->SetReadDeadline(clock.Now() + 1h);
        auto reader = Spawn(ReadSome(p.a, bg));
        co_await Settle();
        p.a->SetReadDeadline(clock.Now() - 1s);
        auto ended = co_await reader.WaitBounded(bg, kBound);
        FailedWith(ended, IsIoTimeout, "pending read, deadline moved to the past");
        // A deadline that passes while the read waits ends it too.
        if (&clock == &SystemClock()) {
          // Done only on the system clock, because nothing in this test moves another clock
          // forward.
          p.a->SetReadDeadline(clock.Now() + 30ms);
          auto timed = co_await ReadSome(p.a, bg);
          FailedWith(timed, IsIoTimeout, "read whose deadline passes");
        }
        // Cleared, the next read gets the data.
        p.a->SetReadDeadline(std::nullopt);
        // This also shows that the reads which timed out left the connection usable.
        auto z = co_await WriteText(p.b, "z");
        EXPECT_TRUE(z.has_value());
        auto got = co_await ReadExactly(p.a, 1);
        EXPECT_EQ(got.value_or(""), "z");

        // The same for a write that waits for a peer that does not read.
        auto writer = Spawn(Fill(p.a, bg, t->GetParam().options.fill_bytes));
        co_await Settle();
        EXPECT_FALSE(writer.Done()) << "a write to a peer that does not read did not block";
        p.a->SetWriteDeadline(clock.Now() - 1s);
        auto wended = co_await writer.WaitBounded(bg, kBound);
        FailedWith(wended, IsIoTimeout, "pending write, deadline moved to the past");
        co_return true;
      }(this),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
}

// The error must name what ended the context, a cancel or its deadline, and an ended read must
// leave the connection working. The write comes last because it may stop partway.
TEST_P(ConnConformance, CancelEndsOperationsWithTheCause) {
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        const Context bg;
        {
          auto [ctx, cancel] = WithCancel(bg);
          auto reader = Spawn(ReadSome(p.a, ctx));
          co_await Settle();
          cancel();
          auto ended = co_await reader.WaitBounded(bg, kBound);
          FailedWith(ended, IsCancelledKind, "read under a cancelled context");
          // Cancelled before it starts.
          auto at_once = co_await ReadSome(p.a, ctx);
          FailedWith(at_once, IsCancelledKind, "read under a context cancelled before");
        }
        {
          // The deadline belongs to the context here and the connection has none, so the error
          // must be kDeadlineExceeded and not the kTimeout of a connection's deadline.
          auto [ctx, cancel] = WithTimeout(bg, 30ms);
          auto timed = co_await ReadSome(p.a, ctx);
          FailedWith(timed, IsDeadlineKind, "read under a context whose deadline passes");
          cancel();
        }
        // The connection still reads.
        auto y = co_await WriteText(p.b, "y");
        EXPECT_TRUE(y.has_value());
        auto got = co_await ReadExactly(p.a, 1);
        EXPECT_EQ(got.value_or(""), "y");
        {
          auto [ctx, cancel] = WithCancel(bg);
          auto writer = Spawn(Fill(p.a, ctx, t->GetParam().options.fill_bytes));
          co_await Settle();
          EXPECT_FALSE(writer.Done()) << "a write to a peer that does not read did not block";
          cancel();
          auto ended = co_await writer.WaitBounded(bg, kBound);
          FailedWith(ended, IsCancelledKind, "write under a cancelled context");
        }
        co_return true;
      }(this),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
}

namespace {
// The cast to a reference throws std::bad_cast if the connection offers no readiness, so callers
// first check with a pointer cast.
asio::awaitable<Result<void>> WaitReady(ConnPtr c, Context ctx) {
  auto w = co_await dynamic_cast<ReadinessConn&>(*c).WaitReadable(ctx);
  co_return w;
}
}  // namespace

// Only for connections that offer readiness (base/readiness.h).
TEST_P(ConnConformance, ReadinessWaitEndsWithBytesAndTakesNone) {
  // The coroutine cannot skip the test itself. It clears this flag through a pointer and returns
  // true, and the test body skips once the run is over.
  bool offered = true;
  auto ok = RunCo(
      [](ConnConformance* t, bool* offered) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        auto* ready = dynamic_cast<ReadinessConn*>(p.a.get());
        if (!ready) {
          *offered = false;
          co_return true;
        }
        const Context bg;
        auto waiter = Spawn(WaitReady(p.a, bg));
        co_await Settle();
        EXPECT_FALSE(waiter.Done()) << "a wait without data ended";
        auto w = co_await WriteText(p.b, "ab");
        EXPECT_TRUE(w.has_value());
        auto ended = co_await waiter.WaitBounded(bg, kBound);
        EXPECT_TRUE(ended && ended->has_value()) << "the wait did not end with the bytes";
        // The wait only reports the bytes, so they must still count as readable here and be
        // delivered by the read that follows.
        EXPECT_TRUE(ready->ReadableNow());
        auto got = co_await ReadExactly(p.a, 2);
        EXPECT_EQ(got.value_or(""), "ab") << "the wait took bytes";
        // Bytes a read left behind: nothing new arrives, so a wait that only hears of new
        // bytes would never end.
        auto more = co_await WriteText(p.b, "cdefgh");
        EXPECT_TRUE(more.has_value());
        co_await Settle();  // their arrival is seen while nothing waits
        // Takes one byte of six. A connection that reads ahead may now hold the other five in its
        // own buffer, with nothing left in the layer below to announce them.
        auto first = co_await ReadExactly(p.a, 1);
        EXPECT_EQ(first.value_or(""), "c");
        auto left = Spawn(WaitReady(p.a, bg));
        auto left_ended = co_await left.WaitBounded(bg, kBound);
        EXPECT_TRUE(left_ended && left_ended->has_value()) << "the wait missed bytes that were there already";
        auto rest = co_await ReadExactly(p.a, 5);
        EXPECT_EQ(rest.value_or(""), "defgh");
        {
          auto [ctx, cancel] = WithCancel(bg);
          auto cancelled = Spawn(WaitReady(p.a, ctx));
          co_await Settle();
          EXPECT_FALSE(cancelled.Done());
          cancel();
          auto c = co_await cancelled.WaitBounded(bg, kBound);
          FailedWith(c, IsCancelledKind, "readiness wait under a cancelled context");
        }
        if (t->GetParam().options.deadlines) {
          // A readiness wait follows the read deadline as a read does. The deadline is cleared
          // again afterwards, or the wait below would end before the close.
          p.a->SetReadDeadline(t->clock().Now() - 1s);
          auto d = co_await WaitReady(p.a, bg);
          FailedWith(d, IsIoTimeout, "readiness wait after a past read deadline");
          p.a->SetReadDeadline(std::nullopt);
        }
        // Close from another task ends a pending wait; the read after it ends the stream.
        auto closing = Spawn(WaitReady(p.a, bg));
        co_await Settle();
        EXPECT_FALSE(closing.Done());
        p.a->Close();
        auto c = co_await closing.WaitBounded(bg, kBound);
        EXPECT_TRUE(c.has_value()) << "Close did not end the readiness wait";
        // Both outcomes are accepted, a plain wake-up or the end of the stream. What matters is
        // that the wait ended and that the next read reports the end.
        if (c && !c->has_value()) {
          EXPECT_TRUE(IsEndOfStream(c->error())) << c->error().Text();
        }
        auto after = co_await ReadSome(p.a, bg);
        FailedWith(after, IsEndOfStream, "read after Close");
        co_return true;
      }(this, &offered),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
  if (!offered) GTEST_SKIP() << "the connection offers no readiness";
}

// The peer's end makes a readiness wait end at once: the read reports it.
TEST_P(ConnConformance, ReadinessWaitEndsAtThePeersEnd) {
  bool offered = true;
  auto ok = RunCo(
      [](ConnConformance* t, bool* offered) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        if (!dynamic_cast<ReadinessConn*>(p.a.get())) {
          *offered = false;
          co_return true;
        }
        const Context bg;
        auto waiter = Spawn(WaitReady(p.a, bg));
        co_await Settle();
        auto w = co_await WriteText(p.b, "z");
        EXPECT_TRUE(w.has_value());
        // The byte and the end may both have arrived before the waiter looks again. The byte must
        // still be read first.
        p.b->Close();
        auto ended = co_await waiter.WaitBounded(bg, kBound);
        EXPECT_TRUE(ended && ended->has_value()) << "the wait did not end";
        auto got = co_await ReadExactly(p.a, 1);
        EXPECT_EQ(got.value_or(""), "z");
        for (int i = 0; i < 2; ++i) {
          // Awaited directly, without a bound of its own, so a wait that blocks here shows up only
          // when the bound of the whole test runs out. The second round checks that the end is
          // lasting.
          auto again = co_await WaitReady(p.a, bg);
          EXPECT_TRUE(again.has_value() || IsEndOrTruncation(again.error()))
              << "a wait after the end blocked or failed";
          auto end = co_await ReadSome(p.a, bg);
          FailedWith(end, t->GetParam().options.peer_close_may_be_truncation ? IsEndOrTruncation : IsEndOfStream,
                     "read after the peer closed");
        }
        co_return true;
      }(this, &offered),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
  if (!offered) GTEST_SKIP() << "the connection offers no readiness";
}

// Both ends send and receive in bulk at once, with readers and writers as separate tasks. If the
// reads began only after the writes had ended, a transfer larger than the path holds would never
// finish.
TEST_P(ConnConformance, ConcurrentReadAndWrite) {
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        const size_t n = t->GetParam().options.bulk_bytes;
        const Context bg;
        // Each direction has its own seed, so bytes handed back to their sender fail the check:
        // the first byte is 1 one way and 2 the other.
        auto w1 = Spawn(Pump(p.a, n, 1));
        auto w2 = Spawn(Pump(p.b, n, 2));
        auto r1 = Spawn(Drain(p.b, n, 1));
        auto r2 = Spawn(Drain(p.a, n, 2));
        // The tasks run side by side but are awaited in turn, each with a full bound. The whole
        // test is therefore allowed 4 * 60 + 5 = 245 seconds.
        for (auto* task : {&w1, &w2, &r1, &r2}) {
          auto r = co_await task->WaitBounded(bg, kBulkBound);
          EXPECT_TRUE(r.has_value() && r->has_value()) << (!r               ? r.error().Text()
                                                           : r->has_value() ? std::string()
                                                                            : r->error().Text());
        }
        co_return true;
      }(this),
      4 * kBulkBound + kBound);
  EXPECT_TRUE(ok.value_or(false));
}

// A gathered write (the connection's own, or one write per piece) arrives as the joined
// bytes, in order, whatever the layout of its pieces.
TEST_P(ConnConformance, GatheredWritesArriveJoined) {
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        const Context bg;
        // Covers an empty list, lists of only empty pieces, empty pieces between full ones, and
        // many tiny pieces. Other sizes fall next to powers of two: 16383 + 2 passes 16384 by one
        // byte, and 65535 + 1 gives exactly 65536.
        const std::vector<std::vector<size_t>> layouts = {
            {1},
            {},
            {0, 0},
            {0, 3, 0, 0, 2, 0},
            {16383, 2, 16389},
            std::vector<size_t>(300, 1),
            {70000, 0, 1},
            {65535, 1, 65536, 7},
            // One piece of the bulk size, more than the path can hold at once, among small ones.
            {0, 1, 0, 7, 1500, 8192, t->GetParam().options.bulk_bytes, 3, 0, 65536, 1},
        };
        uint8_t seed = 11;
        for (const std::vector<size_t>& sizes : layouts) {
          size_t total = 0;
          for (size_t n : sizes) total += n;
          // The reader starts first because the layout with the bulk piece cannot be written in
          // full unless the peer is reading.
          auto reader = Spawn(Drain(p.b, total, seed));
          auto w = co_await GatherPattern(p.a, sizes, seed);
          EXPECT_TRUE(w.has_value()) << sizes.size() << " pieces: " << w.error().Text();
          auto r = co_await reader.WaitBounded(bg, kBulkBound);
          EXPECT_TRUE(r.has_value() && r->has_value()) << sizes.size() << " pieces, " << total << " bytes: "
                                                       << (!r               ? r.error().Text()
                                                           : r->has_value() ? std::string()
                                                                            : r->error().Text());
          // A new seed for each layout, 11 to 19 over the nine, so bytes left over from one layout
          // do not match the next.
          ++seed;
        }
        // A plain write after them follows in order.
        auto w = co_await WriteText(p.a, "end");
        EXPECT_TRUE(w.has_value());
        // Extra bytes sent by the last gathered write would appear here in place of "end".
        auto got = co_await ReadExactly(p.b, 3);
        EXPECT_EQ(got.value_or("<" + (got ? "" : got.error().Text()) + ">"), "end");
        co_return true;
      }(this),
      kBulkBound + kBound);
  EXPECT_TRUE(ok.value_or(false));
}

TEST_P(ConnConformance, CloseWriteEndsOnlyTheWriteDirection) {
  if (!GetParam().options.half_close) GTEST_SKIP() << "CloseWrite closes the whole connection";
  auto ok = RunCo(
      [](ConnConformance* t) -> asio::awaitable<bool> {
        ConnPair p = co_await t->Make();
        if (!p.a) co_return false;
        auto w = co_await WriteText(p.a, "request");
        EXPECT_TRUE(w.has_value());
        auto cw = p.a->CloseWrite();
        EXPECT_TRUE(cw.has_value()) << cw.error().Text();
        // Returns a value only after the end of the stream, so success proves that the peer saw
        // the half-close as a clean end and not just the seven bytes before it.
        auto req = co_await ReadToEnd(p.b, 1 << 20);
        EXPECT_EQ(req.value_or("<" + (req ? "" : req.error().Text()) + ">"), "request");
        // Sent after the peer has seen the end, which shows that closing one direction left the
        // other open.
        auto back = co_await WriteText(p.b, "response");
        EXPECT_TRUE(back.has_value()) << back.error().Text();
        p.b->Close();
        auto resp = co_await ReadToEnd(p.a, 1 << 20);
        EXPECT_EQ(resp.value_or("<" + (resp ? "" : resp.error().Text()) + ">"), "response");
        co_return true;
      }(this),
      kWhole);
  EXPECT_TRUE(ok.value_or(false));
}

}  // namespace base::testkit
