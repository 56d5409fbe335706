/*
 * Runs the readers over loopback TCP and UDP sockets and over small fakes, and checks the buffer
 * lists, list sizes, errors and byte counts that come back. Scenarios that need to await are
 * coroutines which a TEST_F body runs to their end through RunCo; the ASSERT macros use a plain
 * return, which a coroutine may not contain, so those scenarios pair EXPECT with co_return or a
 * guard. Real sockets serve where the kernel's behaviour matters, such as scatter reads, datagram
 * borders and Close. Fakes serve where the test has to decide when data is ready or a wait ends.
 * The last tests put a BufferedReader over scripted pieces and follow the bytes it holds.
 */
#include "vorn-core/common/buf/readers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/readiness.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "base/wait.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/reader_testutil.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/bytespool/bytespool.h"
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::buf {
namespace {

namespace asio = boost::asio;
using testing::AsBytes;
using testing::AtomicCounter;
using testing::Pattern;
using testing::PieceReader;

class ReadersTest : public testing::PoolBalanced {};

// The match is exact: another case ("Enable") or a leading space (" auto") turns scatter reads
// off, just as "disable" does.
TEST(ReadVSetting, OnlyUnsetAutoAndEnableAllowScatterReads) {
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"auto", true},     {"enable", true}, {"Enable", false},
      {"", false},          {"disable", false}, {" auto", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadVAllowed(c.value), c.allowed) << c.value.value_or("<unset>");
}

asio::awaitable<void> Factory() {
  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  base::Context ctx;
  std::shared_ptr<Reader> r = std::make_shared<PieceReader>(std::vector<std::string>{});
  // Compared by address: a source that is a Reader already has to come back as the same object,
  // not inside another one.
  EXPECT_EQ(NewReader(r).get(), r.get());
  // The readers made in these checks are temporaries that die with their statement. That leaves b
  // usable for the next one, because a scatter reader closes its own duplicate of the descriptor
  // and not the connection.
  EXPECT_NE(dynamic_cast<ReadVReader*>(NewReader(b, ctx, true).get()), nullptr);
  EXPECT_NE(dynamic_cast<SingleReader*>(NewReader(b, ctx, false).get()), nullptr);
  // vorn.buf.readv is unset here: scatter reads are on.
  EXPECT_NE(dynamic_cast<ReadVReader*>(NewReader(b, ctx).get()), nullptr);

  // Below a counting connection the scatter reader reads the socket and counts itself.
  auto counter = std::make_shared<AtomicCounter>();
  // The second argument is the read counter, the third the write counter, which is left out here.
  auto counted = std::make_shared<stat::CounterConnection>(b, counter, nullptr);
  std::shared_ptr<Reader> cr = NewReader(counted, ctx, true);
  auto* rv = dynamic_cast<ReadVReader*>(cr.get());
  EXPECT_NE(rv, nullptr);
  if (rv) {
    // The reader holds the socket and not its wrapper, so its reads bypass the counting of the
    // wrapper. It has to add to the counter itself: 300 bytes must show as 300, where no counting
    // would give 0 and counting in both places 600.
    EXPECT_EQ(rv->Conn().get(), b.get());
  }
  const std::string data = Pattern(300);
  auto w = co_await a->Write(ctx, AsBytes(data));
  EXPECT_TRUE(w.has_value());
  ReadResult got = co_await cr->ReadMultiBuffer();
  EXPECT_EQ(got.mb.String(), data);
  EXPECT_EQ(counter->Value(), 300);

  // A wrapper that is not a counting connection hides its socket.
  auto plain = std::make_shared<stat::CounterConnection>(b, nullptr, nullptr);
  // RawHandle does not look below a wrapper, so it gives -1 although b underneath has a
  // descriptor. Finding the socket below a counting connection, as checked above, is part of
  // NewReader.
  EXPECT_EQ(RawHandle(*plain), -1);
  a->Close();
  b->Close();
}

TEST_F(ReadersTest, NewReaderPicksTheReaderForTheSource) { EXPECT_TRUE(base::testkit::RunCo(Factory())); }

// Writes a pattern of n bytes on `a` and waits until all of it is queued at `b`.
asio::awaitable<std::string> Send(base::Conn& a, base::Conn& b, size_t n, unsigned seed) {
  // Different seeds give the sends different contents, so bytes left over from an earlier send
  // cannot pass for the current one.
  std::string d = Pattern(n, seed);
  base::Context ctx;
  auto w = co_await a.Write(ctx, AsBytes(d));
  EXPECT_TRUE(w.has_value());
  // The sizing checks depend on this wait. Without it a read could find only part of the bytes,
  // for example 5000 of 10000, and use one buffer where the test expects two.
  EXPECT_TRUE(testing::WaitReadable(b, static_cast<int>(n)));
  co_return d;
}

// Takes the number of buffers offered through 1, 2, 4, 1, 2, with one send and one read per step.
// The order matters, since what a read offers follows from the read before it.
asio::awaitable<void> ScatterSizing() {
  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  base::Context ctx;
  auto counter = std::make_shared<AtomicCounter>();
  auto made = NewReadVReader(b, counter, ctx);
  EXPECT_TRUE(made.has_value());
  if (!made) co_return;
  std::shared_ptr<ReadVReader> r = *made;

  // A read that fills its one buffer makes the next one offer two.
  std::string d1 = co_await Send(*a, *b, 8192, 1);
  ReadResult r1 = co_await r->ReadMultiBuffer();
  EXPECT_EQ(r1.mb.size(), 1u);
  EXPECT_EQ(r1.mb.String(), d1);
  EXPECT_EQ(r->NextReadBuffers(), 2u);

  // 10000 bytes into two buffers: 8192 + 1808; both used, so four next.
  std::string d2 = co_await Send(*a, *b, 10000, 2);
  ReadResult r2 = co_await r->ReadMultiBuffer();
  EXPECT_FALSE(r2.err);
  EXPECT_EQ(r2.mb.size(), 2u);
  if (r2.mb.size() == 2) {
    EXPECT_EQ(r2.mb[0].Len(), 8192);
    EXPECT_EQ(r2.mb[1].Len(), 1808);
  }
  EXPECT_EQ(r2.mb.String(), d2);
  // The second buffer holds just 1808 bytes, yet it counts as used. Growth depends on how many of
  // the offered buffers got data, not on the last one being full.
  EXPECT_EQ(r->NextReadBuffers(), 4u);

  // One buffer used of four: back to one.
  std::string d3 = co_await Send(*a, *b, 100, 3);
  ReadResult r3 = co_await r->ReadMultiBuffer();
  EXPECT_EQ(r3.mb.String(), d3);
  // The count drops straight to what was used, 1, and does not halve from 4 to 2.
  EXPECT_EQ(r->NextReadBuffers(), 1u);
  // The counter gets the bytes received, 18292 in all, and not the room that was offered.
  EXPECT_EQ(counter->Value(), 8192 + 10000 + 100);

  // Up to two again, then the peer's end: a scatter read of 0 bytes is the end of stream.
  std::string d4 = co_await Send(*a, *b, 8192, 4);
  ReadResult r4 = co_await r->ReadMultiBuffer();
  EXPECT_EQ(r4.mb.Len(), 8192);
  EXPECT_EQ(r->NextReadBuffers(), 2u);
  a->Close();
  ReadResult end = co_await r->ReadMultiBuffer();
  // The end arrives as an error with an empty list; the two buffers offered to this read are not
  // handed up as empty entries.
  EXPECT_TRUE(end.mb.empty());
  EXPECT_TRUE(end.err && base::IsEof(*end.err));
  b->Close();
}

TEST_F(ReadersTest, ScatterReadSizesFollowTheData) { EXPECT_TRUE(base::testkit::RunCo(ScatterSizing())); }

asio::awaitable<void> ScatterWaits() {
  auto [a, b] = co_await testing::TcpPair();
  if (!a) co_return;
  base::Context ctx;
  auto made = NewReadVReader(b, nullptr, ctx);
  if (!made) co_return;
  std::shared_ptr<ReadVReader> r = *made;
  // Get to two buffers per read, then read with nothing there: the reader waits for data.
  std::string d1 = Pattern(8192);
  (void)co_await a->Write(ctx, AsBytes(d1));
  ReadResult first;
  // Nothing waits here until all 8192 bytes are queued, so they may arrive over several reads. The
  // loop gathers them, which leaves the socket empty for the read that follows.
  while (first.mb.Len() < 8192) {
    ReadResult more = co_await r->ReadMultiBuffer();
    MergeMulti(first.mb, more.mb);
  }
  ReleaseMulti(first.mb);
  // The read runs as a task of its own so that this coroutine can go on to the write. Awaited in
  // place, it would wait for data that is sent only after it.
  auto pending = base::Spawn(r->ReadMultiBuffer());
  std::string d2 = Pattern(3000, 9);
  (void)co_await a->Write(ctx, AsBytes(d2));
  auto got = co_await pending.Wait(ctx);
  EXPECT_TRUE(got.has_value());
  if (got) {
    EXPECT_EQ(got->mb.String(), d2);
  }

  // Close of the connection from another task ends a waiting read.
  auto blocked = base::Spawn(r->ReadMultiBuffer());
  b->Close();
  auto ended = co_await blocked.Wait(ctx);
  // Two levels of result: the outer value says that the task finished, the inner error is the one
  // the read itself returned.
  EXPECT_TRUE(ended.has_value() && ended->err.has_value());
  a->Close();
}

TEST_F(ReadersTest, ScatterReadWaitsThroughTheConnection) { EXPECT_TRUE(base::testkit::RunCo(ScatterWaits())); }

asio::awaitable<void> Datagrams() {
  auto srv = base::ListenPacket("udp", "127.0.0.1:0");
  auto cli = base::ListenPacket("udp", "127.0.0.1:0");
  EXPECT_TRUE(srv && cli);
  if (!srv || !cli) co_return;
  base::Context ctx;
  // Port 0 let the system choose a free port, so the target address has to be taken from the bound
  // socket.
  const base::NetAddr to = (*srv)->LocalAddr();
  // A datagram without payload is legal in UDP and does not mean the end, unlike a read of 0 bytes
  // on a stream.
  std::span<const uint8_t> none;
  (void)co_await (*cli)->WriteTo(ctx, none, to);
  const std::string five = "hello";
  (void)co_await (*cli)->WriteTo(ctx, AsBytes(five), to);
  std::shared_ptr<Reader> r = NewReader(*srv, ctx);
  EXPECT_NE(dynamic_cast<PacketReader*>(r.get()), nullptr);
  // One read has to pass over the empty datagram and return the next. Handing the empty one up
  // would give a list without data here instead of "hello".
  ReadResult got = co_await r->ReadMultiBuffer();
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.mb.size(), 1u);
  EXPECT_EQ(got.mb.String(), "hello");
  (*srv)->Close();
  (*cli)->Close();
}

TEST_F(ReadersTest, PacketReaderSkipsEmptyDatagrams) { EXPECT_TRUE(base::testkit::RunCo(Datagrams())); }

// A connection over a datagram socket reads one datagram into one buffer, also with
// scatter reads on: a datagram split over two buffers would go out as two.
asio::awaitable<void> DatagramSource() {
  auto own = base::ListenPacket("udp", "127.0.0.1:0");
  auto peer = base::ListenPacket("udp", "127.0.0.1:0");
  EXPECT_TRUE(own && peer);
  if (!own || !peer) co_return;
  base::Context ctx;
  const base::NetAddr from = (*peer)->LocalAddr();
  EXPECT_TRUE(testing::ConnectDatagram((*own)->NativeHandle(), from.port));
  auto conn = std::make_shared<testing::DatagramConn>(*own, from);
  // Scatter reads are asked for explicitly, so the kind of the socket is what must keep NewReader
  // from choosing the scatter reader.
  std::shared_ptr<Reader> r = NewReader(conn, ctx, true);
  // The sizes and their order are chosen to expose a scatter reader. The first datagram fills one
  // buffer exactly, which would make such a reader offer two buffers next; the second, 808 bytes
  // larger than a buffer, would then spill into the second one.
  const std::string full = Pattern(Size, 1);
  const std::string more = Pattern(Size + 808, 2);
  const std::vector<const std::string*> datagrams = {&full, &more};
  for (const std::string* d : datagrams) {
    auto w = co_await (*peer)->WriteTo(ctx, AsBytes(*d), (*own)->LocalAddr());
    EXPECT_TRUE(w.has_value());
  }
  for (int i = 0; i < 2; i++) {
    ReadResult got = co_await r->ReadMultiBuffer();
    EXPECT_FALSE(got.err);
    // The second read also returns one buffer: the 808 bytes that do not fit are cut off by the
    // datagram read and do not turn up as a further buffer.
    EXPECT_EQ(got.mb.size(), 1u) << "read " << i;
    ReleaseMulti(got.mb);
  }
  (*own)->Close();
  (*peer)->Close();
}

TEST_F(ReadersTest, DatagramSocketsGetOneBufferPerDatagram) { EXPECT_TRUE(base::testkit::RunCo(DatagramSource())); }

// An inner reader whose reads wait until the test hands data in.
class GateReader final : public Reader {
 public:
  GateReader() : ch_(4) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override {
    // Counted on entry, before the wait, so a read that is still waiting is included. The counter
    // is atomic because the test thread looks at it while reads run in tasks.
    calls++;
    base::Context ctx;
    auto v = co_await ch_.Receive(ctx);
    ReadResult r;
    // A closed channel gives an error here, which becomes the error of the read; this is how End
    // finishes a waiting read.
    if (!v) {
      r.err = v.error();
      co_return r;
    }
    MergeBytes(r.mb, AsBytes(*v));
    co_return r;
  }
  // TrySend does not wait, so the test thread can call this outside a coroutine; the channel has
  // room for four strings.
  void Give(std::string s) { (void)ch_.TrySend(std::move(s)); }
  void End() { ch_.Close(); }
  std::atomic<int> calls{0};

 private:
  base::Channel<std::string> ch_;
};

TEST_F(ReadersTest, TimedReadThatExpiresLeavesItsReadForTheNext) {
  base::ManualClock clock;
  auto inner = std::make_shared<GateReader>();
  auto counter = std::make_shared<AtomicCounter>();
  auto r = std::make_shared<TimeoutWrapperReader>(inner, counter, clock);
  const base::Duration timeout = std::chrono::milliseconds(100);

  auto timed = base::Spawn(r->ReadMultiBufferTimeout(timeout));
  // The clock may move only once the read has set its timer. Advanced earlier, the timer would be
  // set from the later time, and the 100 ms would never pass on this clock.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(timeout);
  // The five seconds are real time and only bound the test if the expiry does not end the read.
  ASSERT_TRUE(timed.BlockingWait(std::chrono::seconds(5)));
  auto expired = timed.Take();
  ASSERT_TRUE(expired.has_value());
  EXPECT_TRUE(expired->mb.empty());
  EXPECT_FALSE(expired->err);

  inner->Give("late data");
  auto next = base::testkit::RunCo(r->ReadMultiBuffer());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->mb.String(), "late data");
  // "late data" is 9 bytes, counted once although two outer reads were involved; the expired one
  // adds nothing.
  EXPECT_EQ(counter->Value(), 9);
  // The second outer read picked up the inner read left running. Had it started another, two inner
  // reads would compete and the data could go to the one nobody collects.
  EXPECT_EQ(inner->calls.load(), 1);

  // Data that is there returns before the time-out, counted once.
  inner->Give("now");
  // The clock is not advanced again, so this time-out cannot expire and the result has to come
  // from the data: 9 + 3 = 12 on the counter.
  auto quick = base::testkit::RunCo(r->ReadMultiBufferTimeout(timeout));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->mb.String(), "now");
  EXPECT_EQ(counter->Value(), 12);
  inner->End();
}

TEST_F(ReadersTest, EndpointOverridePairRewritesOnlyMatchingAddresses) {
  const net::Address domain = net::DomainAddress("example.com");
  const net::Address ip = net::ParseAddress("10.0.0.1");
  const net::Address other = net::ParseAddress("10.0.0.2");
  // Builds a one-byte buffer with an optional datagram address. The variant without an address
  // checks that the override pair looks whether UDP is set before comparing it.
  auto labelled = [](std::optional<net::Address> a) {
    Buffer b = New();
    (void)b.WriteString("x");
    // The port is the same throughout, so the check after the rewrite shows that the address alone
    // was replaced.
    if (a) b.UDP = net::Destination{*a, net::Port(53), net::Network::UDP};
    return b;
  };
  auto make = [&] {
    MultiBuffer mb;
    mb.push_back(labelled(domain));
    mb.push_back(labelled(other));
    mb.push_back(labelled(std::nullopt));
    return mb;
  };

  struct Capture final : Writer {
    asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override {
      got = std::move(mb);
      co_return base::Ok();
    }
    MultiBuffer got;
  };

  // Outgoing: the original target's datagrams go to the effective one.
  MultiBuffer out_mb = make();
  struct OneList final : Reader {
    explicit OneList(MultiBuffer m) : mb(std::move(m)) {}
    asio::awaitable<ReadResult> ReadMultiBuffer() override { co_return ReadResult{std::move(mb), std::nullopt}; }
    MultiBuffer mb;
  };
  // Dest is the IP and OriginalDest the domain, so the reader turns domain into IP. The list holds
  // a match, a different address and no address, and just the first may change.
  EndpointOverrideReader er(std::make_shared<OneList>(std::move(out_mb)), ip, domain);
  auto read = base::testkit::RunCo(er.ReadMultiBuffer());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->mb.size(), 3u);
  EXPECT_EQ(read->mb[0].UDP->Address, ip);
  EXPECT_EQ(read->mb[0].UDP->Port, net::Port(53));
  EXPECT_EQ(read->mb[1].UDP->Address, other);
  EXPECT_FALSE(read->mb[2].UDP.has_value());

  // Returning: the effective target's datagrams are labelled with the original one.
  auto cap = std::make_shared<Capture>();
  // The arguments have the same order as for the reader, but the writer maps the other way, from
  // Dest back to OriginalDest. One pair of addresses can thus be given to both sides unchanged.
  EndpointOverrideWriter ew(cap, ip, domain);
  MultiBuffer back;
  back.push_back(labelled(ip));
  back.push_back(labelled(other));
  auto w = base::testkit::RunCo(ew.WriteMultiBuffer(std::move(back)));
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(cap->got.size(), 2u);
  EXPECT_EQ(cap->got[0].UDP->Address, domain);
  EXPECT_EQ(cap->got[1].UDP->Address, other);
  ReleaseMulti(cap->got);
}

// A record layer in miniature: Read hands out the first held chunk (or the end of the
// stream), TryRead the next one while `ready` chunks remain; a TryRead may fail once.
class ReadyFake final : public base::Conn, public ReadyConn {
 public:
  asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> b) override {
    // No chunks left means the end of the stream here, while TryRead answers the same state with
    // 0, which says only that a read would have to wait.
    if (chunks.empty()) co_return base::Fail(base::Eof());
    co_return take(b);
  }
  base::Result<size_t> TryRead(std::span<uint8_t> b) override {
    tries++;
    // The failure is used up by one call and takes no chunk, so later reads still deliver all the
    // data and the totals can be compared.
    if (failTry) {
      failTry = false;
      return base::Fail(base::Error::New("bad record"));
    }
    // Chunks may still be held when this returns 0: `ready` limits what TryRead gives out, and
    // Read ignores it.
    if (ready == 0 || chunks.empty()) return size_t{0};
    ready--;
    return take(b);
  }
  asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t>) override {
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  std::vector<std::string> chunks;
  int ready = 0;
  bool failTry = false;
  int tries = 0;

 private:
  // Copies from the front chunk alone and drops it once drained; a remainder stays for the next
  // call. A read therefore does not join two chunks, so a chunk of 100 bytes is a short read that
  // leaves its buffer partly filled.
  size_t take(std::span<uint8_t> b) {
    std::string& c = chunks.front();
    const size_t n = std::min(b.size(), c.size());
    std::memcpy(b.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks.erase(chunks.begin());
    return n;
  }
};

asio::awaitable<void> Batches() {
  struct Case {
    const char* name;
    bool batch;
    std::vector<size_t> chunks;
    int ready;
    bool failTry;
    bool counted;                // below a counting connection
    std::vector<int32_t> first;  // the buffers of the first read
  };
  const int32_t full = Size;
  // The first buffer comes from Read, further ones from TryRead. In the second case the chunks
  // 8192, 8192 and 100 are taken, and the batch stops at the 100 because that buffer is not full,
  // although another chunk is ready. With one ready chunk, the second TryRead returns 0 and two
  // buffers result. With ten full chunks, one Read and seven TryReads reach eight buffers, and two
  // chunks stay for later reads.
  const Case cases[] = {
      {"not told to batch", false, {8192, 8192}, 1, false, false, {full}},
      {"batches what is ready", true, {8192, 8192, 100, 8192}, 5, false, false, {full, full, 100}},
      {"stops when nothing is ready", true, {8192, 8192, 8192}, 1, false, false, {full, full}},
      {"a short first read ends the batch", true, {100, 8192}, 5, false, false, {100}},
      {"at most eight buffers", true, std::vector<size_t>(10, 8192), 20, false, false, std::vector<int32_t>(8, full)},
      {"a failed try ends the batch", true, {8192, 8192}, 5, true, false, {full}},
      {"below a counting connection", true, {8192, 8192, 10}, 5, false, true, {full, full, 10}},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<ReadyFake>();
    std::string all;
    unsigned seed = 1;
    for (size_t n : c.chunks) {
      // A new seed per chunk makes lost, repeated or swapped chunks visible when the whole stream
      // is compared.
      fake->chunks.push_back(Pattern(n, seed++));
      all += fake->chunks.back();
    }
    fake->ready = c.ready;
    fake->failTry = c.failTry;
    auto counter = std::make_shared<AtomicCounter>();
    base::ConnPtr conn = fake;
    if (c.counted) conn = std::make_shared<stat::CounterConnection>(fake, counter, nullptr);
    SingleReader reader(conn, base::Context());
    reader.SetBatch(c.batch);
    ReadResult r = co_await reader.ReadMultiBuffer();
    // This holds for the failed try too: its error ends the batch, but it is not returned along
    // with the data already read.
    EXPECT_FALSE(r.err.has_value()) << c.name;
    std::vector<int32_t> lens;
    for (const Buffer& b : r.mb) lens.push_back(b.Len());
    EXPECT_EQ(lens, c.first) << c.name;
    if (!c.batch) {
      // Without SetBatch the reader must not even try, since a try could take bytes that a reader
      // above it still has to leave in the connection.
      EXPECT_EQ(fake->tries, 0) << c.name;
    }
    std::string got = r.mb.String();
    ReleaseMulti(r.mb);
    // Reads on to the end of the stream to show that stopping a batch early loses nothing: what
    // one read left behind comes with the next ones, in order.
    for (;;) {
      ReadResult more = co_await reader.ReadMultiBuffer();
      got += more.mb.String();
      ReleaseMulti(more.mb);
      if (more.err) break;
    }
    EXPECT_EQ(got, all) << c.name;
    if (c.counted) {
      // Bytes from TryRead must count like those from Read. Here 8192 come through Read and 8192 +
      // 10 through TryRead, and the counter has to show 16394.
      EXPECT_EQ(counter->Value(), static_cast<int64_t>(all.size())) << c.name;
    }
  }
}

TEST_F(ReadersTest, SingleReaderBatchesWhatTheConnectionHolds) { EXPECT_TRUE(base::testkit::RunCo(Batches())); }

// A connection whose bytes come once `arrived` is set; the second kind also waits for
// readiness.
class LateFake : public base::Conn {
 public:
  // The caller passes its buffer in before the wait, so a reader that goes straight to Read holds
  // that buffer until `arrived` is set.
  asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> b) override {
    (void)co_await base::FirstOf(arrived);
    if (data.empty()) co_return base::Fail(base::Eof());
    const size_t n = std::min(b.size(), data.size());
    std::memcpy(b.data(), data.data(), n);
    data.erase(0, n);
    co_return n;
  }
  asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t>) override {
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  std::string data;
  base::Event arrived;
  // Only the readiness wait of the derived fake uses this. It is kept in the base so that the test
  // can set it through the common pointer type.
  std::optional<base::Error> waitFails;
};

// Adds the readiness interface and changes nothing else, so any difference in buffers held comes
// from the reader waiting before it calls Read.
class LateReadyFake final : public LateFake, public base::ReadinessConn {
 public:
  bool ReadableNow() override { return arrived.IsSet(); }
  asio::awaitable<base::Result<void>> WaitReadable(const base::Context&) override {
    (void)co_await base::FirstOf(arrived);
    // The failure is reported after `arrived` is set, so this case too can be observed while it
    // waits, without a buffer.
    if (waitFails) co_return base::Fail(*waitFails);
    co_return base::Ok();
  }
};

asio::awaitable<void> WaitsBeforeTakingItsBuffer() {
  struct Case {
    const char* name;
    bool readiness;
    bool waitFails;
    int64_t heldWhileWaiting;  // pooled buffers taken while nothing has arrived
  } cases[] = {
      {"waits for readiness first", true, false, 0},
      {"a failed wait is the read's failure", true, true, 0},
      {"without readiness the buffer waits in the read", false, false, 1},
  };
  for (const Case& c : cases) {
    std::shared_ptr<LateFake> fake =
        c.readiness ? std::shared_ptr<LateFake>(std::make_shared<LateReadyFake>()) : std::make_shared<LateFake>();
    fake->data = "late bytes";
    if (c.waitFails) fake->waitFails = base::Error::New("reset");
    auto reader = std::make_shared<SingleReader>(fake, base::Context());
    // The count covers the whole pool, so the test compares against a value taken just before the
    // read starts.
    const int64_t before = bytespool::Outstanding();
    // The reader is passed as a parameter because parameters are copied into the coroutine's
    // frame. A capture would live in the lambda object, a temporary that is gone while the read
    // still waits.
    auto read = base::Spawn([](std::shared_ptr<SingleReader> r) -> asio::awaitable<ReadResult> {
      ReadResult got = co_await r->ReadMultiBuffer();
      co_return got;
    }(reader));
    const base::Context bg;
    (void)co_await base::Sleep(bg, std::chrono::milliseconds(20));
    // The sleep gives the task time to reach its wait. If the read were done already, the count of
    // held buffers below would say nothing about waiting.
    EXPECT_FALSE(read.Done()) << c.name;
    EXPECT_EQ(bytespool::Outstanding() - before, c.heldWhileWaiting) << c.name;
    fake->arrived.Set();
    auto done = co_await read.WaitBounded(bg, std::chrono::seconds(5));
    EXPECT_TRUE(done.has_value()) << c.name;
    if (!done) continue;
    if (c.waitFails) {
      EXPECT_TRUE(done->err.has_value()) << c.name;
      // The fake does hold data, so an empty list shows that the reader stopped at the failed wait
      // and did not go on to Read.
      EXPECT_TRUE(done->mb.IsEmpty()) << c.name;
    } else {
      EXPECT_FALSE(done->err.has_value()) << c.name;
      EXPECT_EQ(done->mb.String(), "late bytes") << c.name;
    }
    ReleaseMulti(done->mb);
  }
}

TEST_F(ReadersTest, SingleReaderWaitsForReadinessBeforeTakingItsBuffer) {
  EXPECT_TRUE(base::testkit::RunCo(WaitsBeforeTakingItsBuffer()));
}

asio::awaitable<void> DatagramSplit() {
  auto inner = std::make_shared<PieceReader>(std::vector<std::string>{Pattern(50), "next"});
  // With SplitFirstBytes, a 50-byte piece read into 10 bytes gives those 10 and drops the other
  // 40, as a datagram socket would.
  BufferedReader r(inner, SplitFirstBytes);
  uint8_t dst[10];
  auto n = co_await r.Read(dst);
  EXPECT_TRUE(n.has_value() && *n == 10);
  EXPECT_EQ(r.BufferedBytes(), 0);
  auto b = co_await r.ReadByte();
  // The next byte is the first of the next piece, not the eleventh of the pattern.
  EXPECT_TRUE(b.has_value() && *b == 'n');
}

TEST_F(ReadersTest, DatagramSplitterDropsWhatDoesNotFit) { EXPECT_TRUE(base::testkit::RunCo(DatagramSplit())); }

asio::awaitable<void> HeldThenRest(std::shared_ptr<PieceReader> inner, std::shared_ptr<testing::RecordingWriter> out) {
  BufferedReader r(inner);
  // Takes 10 bytes of the 300-byte piece, so 290 stay held in the reader for WriteTo to send
  // first.
  ReadResult head = co_await r.ReadAtMost(10);
  EXPECT_EQ(head.mb.Len(), 10);
  IoResult moved = co_await r.WriteTo(out);
  EXPECT_FALSE(moved.err);
  // The total covers both parts, the held bytes and those copied from the inner reader afterwards:
  // 290 + 5000 = 5290.
  EXPECT_EQ(moved.n, 290u + 5000u);
  EXPECT_EQ(out->data, Pattern(300).substr(10) + Pattern(5000, 2));
  // The held bytes go out as a list of their own before the inner reader is read again, so they do
  // not wait for new data.
  EXPECT_EQ(out->lists.front(), (std::vector<int32_t>{290}));
}

TEST_F(ReadersTest, WriteToSendsWhatIsHeldThenCopiesTheRest) {
  auto inner = std::make_shared<PieceReader>(std::vector<std::string>{Pattern(300), Pattern(5000, 2)});
  auto out = std::make_shared<testing::RecordingWriter>();
  EXPECT_TRUE(base::testkit::RunCo(HeldThenRest(inner, out)));
}

asio::awaitable<void> HeldWriteFails(std::shared_ptr<PieceReader> inner,
                                     std::shared_ptr<testing::RecordingWriter> out) {
  BufferedReader r(inner);
  ReadResult head = co_await r.ReadAtMost(10);
  IoResult moved = co_await r.WriteTo(out);
  // The 290 held bytes were offered to the writer but not accepted, so they do not count as moved.
  EXPECT_EQ(moved.n, 0u);
  EXPECT_TRUE(moved.err && moved.err->SameAs(out->failure));
  // The one call is the read that filled the buffer; after the failed write, WriteTo must not take
  // more data from the inner reader.
  EXPECT_EQ(inner->calls, 1);
}

TEST_F(ReadersTest, WriteToReportsAFailedWriteOfWhatIsHeld) {
  auto inner = std::make_shared<PieceReader>(std::vector<std::string>{Pattern(300)});
  auto out = std::make_shared<testing::RecordingWriter>();
  // Makes the first write fail, which is the one that carries the held bytes.
  out->fail_at = 1;
  EXPECT_TRUE(base::testkit::RunCo(HeldWriteFails(inner, out)));
}

}  // namespace
}  // namespace vorn::buf
