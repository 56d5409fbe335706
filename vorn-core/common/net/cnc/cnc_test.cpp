/*
 * Checks connections that NewConnection assembles from a list of options: an input option supplies
 * the writer that Write feeds, an output option the reader that Read drains, and a close option a
 * hook. Coroutine bodies run to completion through RunCo, while the close test spawns one read
 * beside the test thread so that the connection can be closed under it. Once closed, writes and
 * that read have to fail with kClosedPipe.
 */
#include "vorn-core/common/net/cnc/cnc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/task.h"
#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::cnc {
namespace {

namespace asio = boost::asio;
using buf::testing::AsBytes;
using buf::testing::Pattern;
using buf::testing::RecordingWriter;

class CncTest : public buf::testing::PoolBalanced {};

// Close fails on purpose, so a test can tell whether the hook's error reaches the caller, and the
// counter shows how often the hook ran.
class CountingCloser final : public common::Closable {
 public:
  base::Result<void> Close() override {
    closes++;
    return base::Fail("hook failed");
  }
  int closes = 0;
};

asio::awaitable<void> WritesAsLists(std::shared_ptr<RecordingWriter> out) {
  std::vector<ConnectionOption> options{ConnectionInputMulti(out)};
  auto c = NewConnection(options);
  base::Context ctx;
  const std::string data = Pattern(20000);
  auto w = co_await c->Write(ctx, AsBytes(data));
  EXPECT_TRUE(w.has_value());
  // 20000 bytes fill two buffers of 8192 and leave 3616 for a third. The outer list has a single
  // entry, so the three buffers must arrive in one call.
  EXPECT_EQ(out->lists, (std::vector<std::vector<int32_t>>{{8192, 8192, 3616}}));
  EXPECT_EQ(out->data, data);

  // After closing, both write paths must refuse; the call count staying at 1 proves that neither
  // reached the writer.
  c->Close();
  auto late = co_await c->Write(ctx, AsBytes(data));
  EXPECT_TRUE(!late.has_value() && late.error().Is(base::ErrorKind::kClosedPipe));
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, AsBytes(data));
  auto late_mb = co_await c->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(!late_mb.has_value() && late_mb.error().Is(base::ErrorKind::kClosedPipe));
  EXPECT_EQ(out->calls, 1);
}

TEST_F(CncTest, WriteHandsTheWriterOneListOfStandardBuffers) {
  EXPECT_TRUE(base::testkit::RunCo(WritesAsLists(std::make_shared<RecordingWriter>())));
}

asio::awaitable<void> Datagrams() {
  auto [r, w] = pipe::New();
  buf::MultiBuffer two;
  buf::MergeBytes(two, AsBytes(Pattern(1000, 1)));
  buf::Buffer second = buf::New();
  (void)second.WriteString("second");
  two.push_back(std::move(second));
  auto put = co_await w->WriteMultiBuffer(std::move(two));
  EXPECT_TRUE(put.has_value());
  std::vector<ConnectionOption> options{ConnectionOutputMultiUDP(r)};
  auto c = NewConnection(options);
  base::Context ctx;
  uint8_t dst[100];
  auto n1 = co_await c->Read(ctx, dst);
  EXPECT_TRUE(n1.has_value() && *n1 == 100);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 100), Pattern(1000, 1).substr(0, 100));
  // The first read took 100 of 1000 bytes. The other 900 are dropped, because a read in datagram
  // mode starts at the next buffer instead of the rest of the last one.
  auto n2 = co_await c->Read(ctx, dst);
  EXPECT_TRUE(n2.has_value() && *n2 == 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 6), "second");
  c->Close();
}

TEST_F(CncTest, DatagramOutputGivesOneDatagramPerRead) { EXPECT_TRUE(base::testkit::RunCo(Datagrams())); }

TEST_F(CncTest, CloseEndsABlockedReadAndRunsTheHookLast) {
  auto [up_r, up_w] = pipe::New();
  // Nothing is ever written to down_w, so the read started below gets no data and can end only
  // through the close.
  auto [down_r, down_w] = pipe::New();
  auto hook = std::make_shared<CountingCloser>();
  std::vector<ConnectionOption> options{ConnectionInputMulti(up_w), ConnectionOutputMulti(down_r),
                                        ConnectionOnClose(hook)};
  auto c = NewConnection(options);
  EXPECT_EQ(c->LocalAddr(), (base::NetAddr{"tcp", "", 0}));
  EXPECT_EQ(c->RemoteAddr(), (base::NetAddr{"tcp", "", 0}));
  c->SetReadDeadline(base::MonoTime{});

  // Bytes pass both ways as a stream.
  base::Context ctx;
  const std::string hello = "hello";
  ASSERT_TRUE(base::testkit::RunCo(c->Write(ctx, AsBytes(hello))).has_value());
  auto up = base::testkit::RunCo(up_r->ReadMultiBuffer());
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->mb.String(), "hello");

  std::vector<uint8_t> dst(64);
  auto blocked = base::Spawn(c->Read(ctx, dst));
  auto res = c->CloseWithResult();
  // The limit of five seconds turns a read that closing fails to wake into a test failure instead
  // of a hang.
  ASSERT_TRUE(blocked.BlockingWait(std::chrono::seconds(5)));
  auto got = blocked.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(!got->has_value() && got->error().Is(base::ErrorKind::kClosedPipe));
  // The hook's error becomes the result of the close, and the second Close must not run the hook
  // again.
  EXPECT_FALSE(res.has_value());
  EXPECT_EQ(hook->closes, 1);
  c->Close();
  EXPECT_EQ(hook->closes, 1);
  // The writer was closed: its reader drains and ends.
  auto end = base::testkit::RunCo(up_r->ReadMultiBuffer());
  // The end of the stream arrives in the err field of a successful result, not as a failed one, so
  // both levels are checked.
  ASSERT_TRUE(end.has_value() && end->err.has_value());
  EXPECT_TRUE(end->err->Is(base::ErrorKind::kEndOfStream));
}

}  // namespace
}  // namespace vorn::cnc
