/*
 * Checks Copy at two levels. The small cases pair a PieceReader with a RecordingWriter and compare
 * the number of reads, the bytes written, the counters and the kind of error. The bulk case sends
 * 256 MiB through two loopback TCP pairs, with Source and Sink running as separate tasks around
 * the copy, and compares each byte received with a value computed from its offset.
 */
#include "vorn-core/common/buf/copy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/reader_testutil.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/buf/writers.h"

namespace vorn::buf {
namespace {

namespace asio = boost::asio;
using testing::PieceReader;
using testing::RecordingWriter;

class CopyTest : public testing::PoolBalanced {};

class CountingUpdater final : public signal::ActivityUpdater {
 public:
  void Update() override { updates++; }
  int updates = 0;
};

TEST_F(CopyTest, Outcomes) {
  const base::Error reset = base::Error::FromErrno(ECONNRESET, "read");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    base::Error end;
    std::optional<int> write_fails_at;
    bool ok;
    bool write_error;
    int reads;
    std::string written;
  };
  // A clean copy of one piece takes two reads, one for the data and one that meets the end. A
  // failed write stops after the first read, and "abc" still counts as written because
  // RecordingWriter records a list before it fails.
  const Case cases[] = {
      {"end of stream", {"abc"}, base::Eof(), std::nullopt, true, false, 2, "abc"},
      {"write fails", {"abc", "def"}, base::Eof(), 1, false, true, 1, "abc"},
      {"reset read", {"abc"}, reset, std::nullopt, false, false, 2, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = std::make_shared<PieceReader>(c.pieces, c.end);
    auto writer = std::make_shared<RecordingWriter>();
    writer->fail_at = c.write_fails_at;
    SizeCounter size;
    auto count = CountSize(&size);
    auto r = base::testkit::RunCo(Copy(*reader, *writer, count));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), c.ok);
    EXPECT_EQ(reader->calls, c.reads);
    EXPECT_EQ(writer->data, c.written);
    EXPECT_EQ(size.Size, static_cast<int64_t>(c.written.size()));
    // A successful result holds no error, so the checks below apply only to failures.
    if (c.ok) continue;
    const base::Error& e = r->error();
    EXPECT_EQ(IsWriteError(e), c.write_error);
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_TRUE(e.Cause()->SameAs(c.write_error ? writer->failure : c.end));
    EXPECT_EQ(e.Text(), e.Cause()->Text());
    // Only the record Copy made counts, not an error that wraps it.
    EXPECT_FALSE(IsWriteError(e.Wrap("outer")));
  }
}

TEST_F(CopyTest, WriterEndOfStreamIsSuccess) {
  auto reader = std::make_shared<PieceReader>(std::vector<std::string>{"abc", "def"});
  auto writer = std::make_shared<RecordingWriter>();
  writer->fail_at = 1;
  // The end of stream is wrapped here, so the case also covers recognising it through an outer
  // error.
  writer->failure = base::Eof().Wrap("peer gone");
  auto r = base::testkit::RunCo(Copy(*reader, *writer));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

// Five pieces, two of them empty, give three updates, three writes and 1 + 2 + 3 = 6 bytes.
TEST_F(CopyTest, ActivityAndCountersSeeOnlyNonEmptyLists) {
  auto reader = std::make_shared<PieceReader>(std::vector<std::string>{"a", "", "bc", "", "def"});
  auto writer = std::make_shared<RecordingWriter>();
  auto timer = std::make_shared<CountingUpdater>();
  auto stat = std::make_shared<testing::AtomicCounter>();
  auto activity = UpdateActivity(timer);
  auto counted = AddToStatCounter(stat);
  auto absent = AddToStatCounter(nullptr);
  auto r = base::testkit::RunCo(Copy(*reader, *writer, activity, counted, absent));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(timer->updates, 3);
  EXPECT_EQ(writer->calls, 3);
  EXPECT_EQ(stat->Value(), 6);
}

TEST_F(CopyTest, CopyOnceTimeoutNeedsATimeoutReader) {
  auto reader = std::make_shared<PieceReader>(std::vector<std::string>{"abc"});
  auto writer = std::make_shared<RecordingWriter>();
  auto r = base::testkit::RunCo(CopyOnceTimeout(*reader, *writer, std::chrono::seconds(1)));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().SameAs(ErrNotTimeoutReader()));
  EXPECT_NE(r->error().Text().find("not a TimeoutReader"), std::string::npos);
  // The type is checked before any read, so no data is lost when the call is refused.
  EXPECT_EQ(reader->calls, 0);
}

// The whole data path over real sockets: a source writes a pattern into one loopback pair,
// the readers and writers of this package copy it into a second pair, and a sink checks
// every byte.
constexpr size_t kBulk = size_t{256} << 20;

// The i >> 13 term shifts the pattern by one every 8192 bytes; without it the values would repeat
// every 256 bytes and a misplaced block could go unnoticed. For example, offset 0 gives 0 and
// offset 8192 gives 57345 & 0xFF = 1.
uint8_t BulkByte(size_t i) { return static_cast<uint8_t>((i * 7 + (i >> 13)) & 0xFF); }

asio::awaitable<void> Source(base::ConnPtr c) {
  // At 65659 bytes, chunk ends drift against power-of-two boundaries instead of lining up with
  // them.
  std::vector<uint8_t> chunk(65536 + 123);
  base::Context ctx;
  for (size_t off = 0; off < kBulk;) {
    // Cuts the last chunk to what is left: 4088 full chunks make 268413992 bytes, and 21464
    // remain.
    const size_t n = std::min(chunk.size(), kBulk - off);
    for (size_t i = 0; i < n; i++) chunk[i] = BulkByte(off + i);
    auto w = co_await c->Write(ctx, std::span<const uint8_t>(chunk.data(), n));
    if (!w) {
      ADD_FAILURE() << w.error().Text();
      break;
    }
    off += n;
  }
  // Ends the stream for the reading side of the pair, which is what lets Copy finish.
  c->Close();
}

asio::awaitable<size_t> Sink(base::ConnPtr c) {
  std::vector<uint8_t> buf(100000);
  base::Context ctx;
  size_t got = 0;
  size_t bad = 0;
  for (;;) {
    auto r = co_await c->Read(ctx, buf);
    // A plain end and a failure both leave the loop; Bulk tells them apart by comparing the
    // returned count with kBulk.
    if (!r) break;
    // got + i is the offset in the whole stream, so the check does not depend on how the reads
    // split the data.
    for (size_t i = 0; i < *r; i++) bad += buf[i] != BulkByte(got + i);
    got += *r;
  }
  EXPECT_EQ(bad, 0u);
  co_return got;
}

asio::awaitable<void> Bulk() {
  auto [src, in] = co_await testing::TcpPair();
  auto [out, dst] = co_await testing::TcpPair();
  // TcpPair gives either two connections or two nulls, so testing one end of each pair is enough.
  if (!src || !out) co_return;
  base::Context ctx;
  // Both ends must run while Copy does: the data is far larger than what sockets usually queue, so
  // without a running sink the writes would stall.
  auto source = base::Spawn(Source(src));
  auto sink = base::Spawn(Sink(dst));
  std::shared_ptr<Reader> reader = NewReader(in, ctx, true);
  std::shared_ptr<Writer> writer = NewWriter(out, ctx);
  // Pins the concrete types the factories chose; with others the copy could still succeed while
  // testing a different path.
  EXPECT_NE(dynamic_cast<ReadVReader*>(reader.get()), nullptr);
  EXPECT_NE(dynamic_cast<BufferToBytesWriter*>(writer.get()), nullptr);
  SizeCounter size;
  auto count = CountSize(&size);
  auto r = co_await Copy(*reader, *writer, count);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  EXPECT_EQ(size.Size, static_cast<int64_t>(kBulk));
  // Copy leaves the writer's connection open. Sink reads until its stream ends, so waiting for it
  // before this close would not finish.
  out->Close();
  auto got = co_await sink.Wait(ctx);
  EXPECT_TRUE(got.has_value() && *got == kBulk);
  (void)co_await source.Wait(ctx);
  in->Close();
  dst->Close();
}

TEST_F(CopyTest, LoopbackBulkThroughReaderCopyAndWriter) {
  EXPECT_TRUE(base::testkit::RunCo(Bulk(), std::chrono::seconds(240)));
}

}  // namespace
}  // namespace vorn::buf
