/*
 * Checks how each writer cuts a list into writes, what it counts and what it does on failure. Fake
 * connections record the size of every write, while socket pairs on the loopback show what really
 * arrives. Most scenarios are coroutines that a TEST_F runs to the end with RunCo. They use EXPECT
 * and an explicit co_return, because the ASSERT macros contain a plain return, which a coroutine
 * cannot have. Payloads come from Pattern with changing seeds, so lost or reordered bytes show up
 * in the comparison.
 */
#include "vorn-core/common/buf/writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <climits>

#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::buf {
namespace {

namespace asio = boost::asio;
using testing::AsBytes;
using testing::AtomicCounter;
using testing::Pattern;
using testing::RecordingWriter;

// The fixture compares the pool before and after each test, so a writer that forgets to release a
// list on some path fails here even when no expectation looks at that path.
class WritersTest : public testing::PoolBalanced {};

// A connection that records every write call; reads end at once.
class RecordingConn final : public base::Conn {
 public:
  asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t>) override {
    co_return base::Fail(base::Eof());
  }
  asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t> d) override {
    // A failed write is not recorded, so the size of writes stays at failAt and each later write
    // fails as well.
    if (static_cast<int>(writes.size()) == failAt) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
    writes.push_back(d.size());
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  std::vector<size_t> writes;
  std::string data;
  int failAt = -1;  // the write that fails, counted from 0
};

// The same that also takes gathered writes, recording the pieces of each.
class GatheringConn final : public base::Conn, public base::GatherConn {
 public:
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override {
    return plain.Read(ctx, b);
  }
  // Plain writes land in plain.writes and gathered ones in gathers, so a test can tell which way a
  // list went.
  asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override {
    return plain.Write(ctx, d);
  }
  asio::awaitable<base::Result<void>> WriteGathered(const base::Context&,
                                                    std::span<const base::Piece> pieces) override {
    if (fail) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
    std::vector<size_t> sizes;
    for (const base::Piece& p : pieces) {
      sizes.push_back(p.size());
      // The bytes join those of plain writes, but plain.writes gets no entry.
      plain.data.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
    gathers.push_back(sizes);
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  RecordingConn plain;
  std::vector<std::vector<size_t>> gathers;
  bool fail = false;
};

// Makes one buffer per size, each with its own seed. A size must fit one buffer (8192 bytes),
// since the result of the write into it is not looked at; a size of 0 gives an empty buffer.
MultiBuffer Lists(std::initializer_list<size_t> sizes, unsigned seed = 1) {
  MultiBuffer mb;
  for (size_t n : sizes) {
    Buffer b = New();
    (void)b.Write(AsBytes(Pattern(n, seed++)));
    mb.push_back(std::move(b));
  }
  return mb;
}

asio::awaitable<void> Factory() {
  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  base::Context ctx;
  // A TCP socket must lead to the gather writer, and a datagram socket below to the sequential
  // one.
  EXPECT_NE(dynamic_cast<BufferToBytesWriter*>(NewWriter(a, ctx).get()), nullptr);
  auto udp = base::ListenPacket("udp", "127.0.0.1:0");
  if (udp) {
    EXPECT_NE(dynamic_cast<SequentialWriter*>(NewWriter(*udp, ctx).get()), nullptr);
  }
  std::shared_ptr<Writer> w = std::make_shared<RecordingWriter>();
  // A sink that is already a Writer comes back as the same object, not wrapped again.
  EXPECT_EQ(NewWriter(w).get(), w.get());

  // Below a counting connection: a gather writer on the socket that counts what it wrote.
  auto counter = std::make_shared<AtomicCounter>();
  auto counted = std::make_shared<stat::CounterConnection>(a, nullptr, counter);
  std::shared_ptr<Writer> cw = NewWriter(counted, ctx);
  auto* gw = dynamic_cast<BufferToBytesWriter*>(cw.get());
  EXPECT_NE(gw, nullptr);
  if (gw) {
    // The writer holds the inner connection, so the wrapper no longer sees the writes. The 300
    // bytes expected below can reach the counter only through the writer itself.
    EXPECT_EQ(gw->Conn().get(), a.get());
  }
  MultiBuffer lists1 = Lists({100, 200});
  auto r = co_await cw->WriteMultiBuffer(std::move(lists1));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(counter->Value(), 300);
  EXPECT_TRUE(testing::WaitReadable(*b, 300));
  if (udp) (*udp)->Close();
  a->Close();
  b->Close();
}

TEST_F(WritersTest, NewWriterPicksTheWriterForTheSink) { EXPECT_TRUE(base::testkit::RunCo(Factory())); }

// A connection over a datagram socket, connected in the kernel or not, keeps one datagram
// per buffer: a gather write would send the list as one datagram (or fail without a peer).
asio::awaitable<void> DatagramSinks(bool connected) {
  auto peer = base::ListenPacket("udp", "127.0.0.1:0");
  auto own = base::ListenPacket("udp", "127.0.0.1:0");
  EXPECT_TRUE(peer && own);
  if (!peer || !own) co_return;
  base::Context ctx;
  const base::NetAddr to = (*peer)->LocalAddr();
  // Connecting in the kernel gives the socket a fixed peer. A gather write would then succeed and
  // merge the list, where without a peer it would fail, so both cases are tried.
  if (connected) {
    EXPECT_TRUE(testing::ConnectDatagram((*own)->NativeHandle(), to.port));
  }
  auto conn = std::make_shared<testing::DatagramConn>(*own, to);
  std::shared_ptr<Writer> w = NewWriter(conn, ctx);
  MultiBuffer lists = Lists({100, 200, 300});
  auto r = co_await w->WriteMultiBuffer(std::move(lists));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (r) {
    const std::vector<size_t> wants = {100, 200, 300};
    for (size_t want : wants) {
      // The space is larger than the whole list of 600 bytes, so merged buffers would show up as a
      // wrong size and not be cut to a right one.
      std::vector<uint8_t> got(2048);
      auto d = co_await (*peer)->ReadFrom(ctx, got);
      EXPECT_TRUE(d.has_value());
      // Stops at the first failed read, as the later datagrams cannot be expected either.
      if (!d) break;
      EXPECT_EQ(d->n, want);
    }
  }
  (*peer)->Close();
  (*own)->Close();
}

TEST_F(WritersTest, DatagramSocketsGetOneWritePerBuffer) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "unconnected");
    EXPECT_TRUE(base::testkit::RunCo(DatagramSinks(connected)));
  }
}

// Gathers through the real socket call and records each call's views.
struct GatherLog {
  // Holds the sizes offered to each call, not the part that was sent.
  std::vector<std::vector<size_t>> calls;
  // The most bytes one call sends; a small value forces short writes.
  size_t max_per_call = SIZE_MAX;
};

// Sends one list through a writer whose gather function logs and limits each call, then compares
// what the peer received. Nothing reads from the peer until the write has ended, so the list must
// be small enough for the socket's own buffers.
asio::awaitable<void> Gather(std::shared_ptr<GatherLog> log, std::initializer_list<size_t> sizes,
                             std::shared_ptr<AtomicCounter> counter) {
  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  base::Context ctx;
  // The writer closes the descriptor it is given, so it gets a duplicate; with the connection's
  // own number the same descriptor would be closed twice.
  const int fd = ::fcntl(a->NativeHandle(), F_DUPFD_CLOEXEC, 0);
  auto gather = [log](int fd, const iovec* iov, int count) -> ssize_t {
    std::vector<size_t> views;
    size_t allowed = log->max_per_call;
    std::vector<iovec> cut;
    for (int i = 0; i < count; i++) views.push_back(iov[i].iov_len);
    // Copies views until the allowance is used up and shortens the last one. With 5000 allowed and
    // a first view of 8192, one view of 5000 is sent.
    for (int i = 0; i < count; i++) {
      if (allowed == 0) break;
      const size_t take = std::min(allowed, iov[i].iov_len);
      cut.push_back(iovec{iov[i].iov_base, take});
      allowed -= take;
    }
    log->calls.push_back(views);
    msghdr msg{};
    msg.msg_iov = cut.data();
    msg.msg_iovlen = cut.size();
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  BufferToBytesWriter w(a, fd, counter, ctx, gather);
  MultiBuffer mb = Lists(sizes);
  // The text is taken before the list is moved into the writer, which releases it.
  const std::string want = mb.String();
  auto r = co_await w.WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(r.has_value());
  std::string got(want.size(), '\0');
  std::span<uint8_t> dst(reinterpret_cast<uint8_t*>(got.data()), got.size());
  auto read = co_await base::ReadFull(ctx, *b, dst);
  EXPECT_TRUE(read.has_value());
  EXPECT_EQ(got, want);
  a->Close();
  b->Close();
}

TEST_F(WritersTest, OneGatherWriteForAWholeList) {
  auto log = std::make_shared<GatherLog>();
  auto counter = std::make_shared<AtomicCounter>();
  EXPECT_TRUE(base::testkit::RunCo(Gather(log, {8192, 8192, 100}, counter)));
  ASSERT_EQ(log->calls.size(), 1u);
  // The three buffers appear as three views of a single call, and the counter gets 8192 + 8192 +
  // 100 = 16484.
  EXPECT_EQ(log->calls[0], (std::vector<size_t>{8192, 8192, 100}));
  EXPECT_EQ(counter->Value(), 16484);
}

TEST_F(WritersTest, ShortGatherWritesGoOnWithTheRest) {
  auto log = std::make_shared<GatherLog>();
  log->max_per_call = 5000;
  auto counter = std::make_shared<AtomicCounter>();
  EXPECT_TRUE(base::testkit::RunCo(Gather(log, {8192, 8192, 100}, counter)));
  // Three calls send 5000 each and the fourth the remaining 1484. The first leaves 3192 of view
  // one; the second finishes that and takes 1808 of view two, leaving 6384; the third leaves 1384
  // and the untouched 100.
  ASSERT_EQ(log->calls.size(), 4u);
  EXPECT_EQ(log->calls[1], (std::vector<size_t>{3192, 8192, 100}));
  EXPECT_EQ(log->calls[2], (std::vector<size_t>{6384, 100}));
  EXPECT_EQ(counter->Value(), 16484);
}

// A list longer than one gather call may carry (the mux writes frames of a few bytes
// between payloads): the writer splits it instead of failing with EMSGSIZE.
asio::awaitable<void> LongList() {
  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  base::Context ctx;
  auto counter = std::make_shared<AtomicCounter>();
  auto w = NewBufferToBytesWriter(a, counter, ctx);
  EXPECT_TRUE(w.has_value());
  if (!w) co_return;
  MultiBuffer mb;
  // Two full calls and a third with five views. The buffers are only 8 bytes each, so the list is
  // long in views but small enough to be written before the peer starts to read.
  for (int i = 0; i < 2 * IOV_MAX + 5; i++) {
    Buffer v = New();
    (void)v.Write(AsBytes(Pattern(8, static_cast<unsigned>(i))));
    mb.push_back(std::move(v));
  }
  const std::string want = mb.String();
  auto r = co_await (*w)->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  // Returns before the read below, which would otherwise wait for bytes that were never sent.
  if (!r) {
    a->Close();
    b->Close();
    co_return;
  }
  EXPECT_EQ(counter->Value(), static_cast<int64_t>(want.size()));
  std::string got(want.size(), '\0');
  std::span<uint8_t> dst(reinterpret_cast<uint8_t*>(got.data()), got.size());
  auto read = co_await base::ReadFull(ctx, *b, dst);
  EXPECT_TRUE(read.has_value());
  EXPECT_EQ(got, want);
  a->Close();
  b->Close();
}

TEST_F(WritersTest, ListsLongerThanOneGatherCall) { EXPECT_TRUE(base::testkit::RunCo(LongList())); }

asio::awaitable<void> EmptyLists() {
  base::Context ctx;
  auto conn = std::make_shared<RecordingConn>();
  SequentialWriter seq(conn, ctx);
  MultiBuffer lists2 = Lists({0, 0});
  auto r1 = co_await seq.WriteMultiBuffer(std::move(lists2));
  EXPECT_TRUE(r1.has_value());
  // Without joining, each empty buffer still causes a write, as an empty datagram would need.
  EXPECT_EQ(conn->writes, (std::vector<size_t>{0, 0}));

  auto next = std::make_shared<RecordingWriter>();
  BufferedWriter bw(next);
  MultiBuffer lists3 = Lists({0, 0});
  auto r2 = co_await bw.WriteMultiBuffer(std::move(lists3));
  EXPECT_TRUE(r2.has_value());
  auto f = co_await bw.Flush();
  EXPECT_TRUE(f.has_value());
  // Neither the list nor the flush reaches the next writer, because no byte was ever held.
  EXPECT_EQ(next->calls, 0);

  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  int gathers = 0;
  const int fd = ::fcntl(a->NativeHandle(), F_DUPFD_CLOEXEC, 0);
  // Sends nothing and just counts. It must not be called at all: a list without bytes is released
  // before the loop that gathers.
  auto count_calls = [&gathers](int, const iovec*, int) -> ssize_t {
    gathers++;
    return 0;
  };
  BufferToBytesWriter gw(a, fd, nullptr, ctx, count_calls);
  MultiBuffer lists4 = Lists({0, 0, 0});
  auto r3 = co_await gw.WriteMultiBuffer(std::move(lists4));
  EXPECT_TRUE(r3.has_value());
  EXPECT_EQ(gathers, 0);
  a->Close();
  b->Close();
}

asio::awaitable<void> JoinedWrites() {
  base::Context ctx;
  const int32_t k = SequentialWriter::kJoinedWrite;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> writes;
  };
  // Each case gives the buffer sizes and the writes expected from them. 8192 + 100 + 0 + 8192 make
  // one write of 16484; eight buffers of 8192 fill the limit of 65536 exactly, so the byte after
  // them needs a write of its own.
  const Case cases[] = {
      {"one buffer", {8192}, {8192}},
      {"several into one write", {8192, 100, 0, 8192}, {16484}},
      {"split where the next would not fit",
       {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 1},
       {static_cast<size_t>(k), 1}},
      {"empty buffers only", {0, 0}, {}},
  };
  for (const Case& c : cases) {
    auto conn = std::make_shared<RecordingConn>();
    SequentialWriter w(conn, ctx, true);
    MultiBuffer mb;
    std::string want;
    unsigned seed = 1;
    for (size_t n : c.sizes) {
      const std::string part = Pattern(n, seed++);
      want += part;
      Buffer b = New();
      (void)b.Write(AsBytes(part));
      mb.push_back(std::move(b));
    }
    auto r = co_await w.WriteMultiBuffer(std::move(mb));
    EXPECT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(conn->writes, c.writes) << c.name;
    // Sizes alone would not show a wrong offset in the joined array, so the bytes are compared
    // too.
    EXPECT_EQ(conn->data, want) << c.name;
  }

  // A failed write ends the list: the rest is released, not written.
  auto conn = std::make_shared<RecordingConn>();
  // Eighteen buffers form groups of eight, eight and two. The first group is written, the second
  // fails and the third is not tried; the fixture then checks that all eighteen went back to the
  // pool.
  conn->failAt = 1;
  SequentialWriter w(conn, ctx, true);
  MultiBuffer mb = Lists(
      {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192});
  auto r = co_await w.WriteMultiBuffer(std::move(mb));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(conn->writes, (std::vector<size_t>{static_cast<size_t>(k)}));

  // A datagram flow is never joined: NewWriter keeps one write per buffer.
  auto flow = std::make_shared<RecordingConn>();
  // NewWriter and NewStreamWriter differ here in the join flag alone, so the same kind of
  // connection gets 10 and 20 as separate writes.
  auto plain = NewWriter(flow, ctx);
  MultiBuffer two = Lists({10, 20});
  auto p = co_await plain->WriteMultiBuffer(std::move(two));
  EXPECT_TRUE(p.has_value());
  EXPECT_EQ(flow->writes, (std::vector<size_t>{10, 20}));
}

TEST_F(WritersTest, StreamWriterJoinsBuffers) { EXPECT_TRUE(base::testkit::RunCo(JoinedWrites())); }

// A stream writer over a connection that takes gathered writes (also below a counting
// connection) hands it each whole list in one call, buffers as they are, and joins nothing.
asio::awaitable<void> GatheredWrites() {
  base::Context ctx;
  const std::vector<bool> modes = {false, true};
  // The sizes add up to 73829 bytes, more than kJoinedWrite, to show that this limit does not
  // split a gathered list. The empty buffer in second place must not appear among the pieces.
  const std::vector<size_t> sizes = {8192, 0, 1, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 100};
  for (const bool counted : modes) {
    auto conn = std::make_shared<GatheringConn>();
    auto counter = std::make_shared<AtomicCounter>();
    base::ConnPtr sink = conn;
    // The wrapper has to be looked through: the gathered interface is on the connection inside it.
    if (counted) sink = std::make_shared<stat::CounterConnection>(conn, nullptr, counter);
    auto w = NewStreamWriter(sink, ctx);
    const std::string what = counted ? "counted" : "plain";
    MultiBuffer mb;
    std::string want;
    unsigned seed = 1;
    for (size_t n : sizes) {
      const std::string part = Pattern(n, seed++);
      want += part;
      Buffer b = New();
      (void)b.Write(AsBytes(part));
      mb.push_back(std::move(b));
    }
    auto r = co_await w->WriteMultiBuffer(std::move(mb));
    EXPECT_TRUE(r.has_value()) << what;
    const std::vector<std::vector<size_t>> one_gather = {
        {8192, 1, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 100}};
    EXPECT_EQ(conn->gathers, one_gather) << what;
    // No plain write took place, so nothing was joined or sent one by one.
    EXPECT_TRUE(conn->plain.writes.empty()) << what;
    EXPECT_EQ(conn->plain.data, want) << what;
    if (counted) {
      EXPECT_EQ(counter->Value(), static_cast<int64_t>(want.size()));
    }
    // A list of empty buffers writes nothing; a failed write fails the list and counts
    // nothing.
    MultiBuffer empty = Lists({0, 0});
    auto e = co_await w->WriteMultiBuffer(std::move(empty));
    EXPECT_TRUE(e.has_value()) << what;
    // Still the one call from before: the empty list made none.
    EXPECT_EQ(conn->gathers.size(), 1u) << what;
    conn->fail = true;
    MultiBuffer failing = Lists({10, 20});
    auto f = co_await w->WriteMultiBuffer(std::move(failing));
    EXPECT_FALSE(f.has_value()) << what;
    if (counted) {
      // The value is unchanged from the first list, so the 30 bytes of the failed one were not
      // added.
      EXPECT_EQ(counter->Value(), static_cast<int64_t>(want.size()));
    }
  }
  // A writer that does not join (datagram flows, Vision's shaped records) keeps one write per
  // buffer.
  auto conn = std::make_shared<GatheringConn>();
  // The connection does take gathered writes, but a writer made without joining does not ask for
  // them.
  auto plain = NewWriter(conn, ctx);
  MultiBuffer two = Lists({10, 20});
  auto p = co_await plain->WriteMultiBuffer(std::move(two));
  EXPECT_TRUE(p.has_value());
  EXPECT_TRUE(conn->gathers.empty());
  EXPECT_EQ(conn->plain.writes, (std::vector<size_t>{10, 20}));
}

TEST_F(WritersTest, StreamWriterHandsWholeListsToGatheredWrites) {
  EXPECT_TRUE(base::testkit::RunCo(GatheredWrites()));
}

TEST_F(WritersTest, ListsWithoutBytes) { EXPECT_TRUE(base::testkit::RunCo(EmptyLists())); }

asio::awaitable<void> HeaderWithFirstPayload() {
  base::Context ctx;
  auto conn = std::make_shared<RecordingConn>();
  auto bw = NewBufferedWriter(std::make_shared<SequentialWriter>(conn, ctx));
  const std::string header = Pattern(40, 5);
  auto h = co_await bw->Write(AsBytes(header));
  EXPECT_TRUE(h.has_value());
  // The header is held and has not reached the connection.
  EXPECT_TRUE(conn->writes.empty());
  // Has to come before the payload, since the flag is read at the end of the list that follows it.
  co_await bw->SetFlushNext();
  MultiBuffer lists5 = Lists({500}, 6);
  auto p = co_await bw->WriteMultiBuffer(std::move(lists5));
  EXPECT_TRUE(p.has_value());
  // Header and payload leave as one write of 40 + 500 bytes.
  EXPECT_EQ(conn->writes, (std::vector<size_t>{540}));
  EXPECT_EQ(conn->data, header + Pattern(500, 6));
  EXPECT_FALSE(bw->Buffered());
  // Unbuffered now: bytes go straight to the sink.
  auto d = co_await bw->Write(AsBytes(Pattern(7)));
  EXPECT_TRUE(d.has_value());
  // The 7 bytes are a second write of their own, made without a flush.
  EXPECT_EQ(conn->writes, (std::vector<size_t>{540, 7}));
}

TEST_F(WritersTest, BufferedWriterSendsTheHeaderWithTheFirstPayload) {
  EXPECT_TRUE(base::testkit::RunCo(HeaderWithFirstPayload()));
}

asio::awaitable<void> BufferedBytes() {
  auto next = std::make_shared<RecordingWriter>();
  BufferedWriter bw(next);
  const std::string data = Pattern(20000);
  auto w = co_await bw.Write(AsBytes(data));
  EXPECT_TRUE(w.has_value());
  // Of 20000 bytes two full buffers of 8192 go out during the write, each as a list of one buffer.
  // The last 3616 stay held until buffering is switched off.
  EXPECT_EQ(next->lists, (std::vector<std::vector<int32_t>>{{8192}, {8192}}));
  auto off = co_await bw.SetBuffered(false);
  EXPECT_TRUE(off.has_value());
  EXPECT_EQ(next->lists.back(), (std::vector<int32_t>{3616}));
  EXPECT_EQ(next->data, data);

  // A failing flush is what SetBuffered(false) returns; Close then does not go on.
  auto failing = std::make_shared<RecordingWriter>();
  // The first call to reach this writer fails; writing ten bytes makes none, as they do not fill a
  // buffer.
  failing->fail_at = 1;
  BufferedWriter bf(failing);
  const std::string ten = "0123456789";
  (void)co_await bf.Write(AsBytes(ten));
  EXPECT_EQ(failing->calls, 0);
  auto r = co_await bf.SetBuffered(false);
  EXPECT_FALSE(r.has_value());
  // The held bytes were handed over in the failing call, so the error comes from the flush itself.
  EXPECT_EQ(failing->data, ten);
}

TEST_F(WritersTest, BufferedWriterHoldsBytesUntilABufferFills) { EXPECT_TRUE(base::testkit::RunCo(BufferedBytes())); }

// Takes the data by value, so it lives in the coroutine's frame; a reference to the caller's
// temporary would dangle once the task runs on its own. Closing at the end is what gives the
// reader its end of stream.
asio::awaitable<void> WriteAndClose(base::ConnPtr c, std::string data) {
  base::Context ctx;
  auto w = co_await c->Write(ctx, AsBytes(data));
  EXPECT_TRUE(w.has_value());
  c->Close();
}

asio::awaitable<void> DiscardBulk() {
  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  base::Context ctx;
  // A megabyte may not fit the socket's buffers, so the sender runs as a task beside the reader;
  // awaiting it first could wait forever.
  auto writer = base::Spawn(WriteAndClose(a, Pattern(1 << 20)));
  IoResult r = co_await Discard()->ReadFrom(*b, ctx);
  EXPECT_EQ(r.n, size_t{1} << 20);
  // The end of the stream is the normal way to finish and is not reported as an error.
  EXPECT_FALSE(r.err);
  MultiBuffer lists6 = Lists({10, 20});
  // Discarding still has to give the two buffers back, which the fixture checks.
  auto mb = co_await Discard()->WriteMultiBuffer(std::move(lists6));
  EXPECT_TRUE(mb.has_value());
  (void)co_await writer.Wait(ctx);
  b->Close();
}

TEST_F(WritersTest, DiscardReadsASourceToItsEnd) { EXPECT_TRUE(base::testkit::RunCo(DiscardBulk())); }

}  // namespace
}  // namespace vorn::buf
