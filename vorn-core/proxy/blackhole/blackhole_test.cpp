/*
 * Drives the handler over in-memory pipes with a test loop whose clock is advanced by hand, so the
 * one-second pause is checked without waiting for it. Session builds both pipes and the context,
 * and the coroutine helpers take shared pointers by value so that the pipes live as long as the
 * task. The tests cover the canned answer and its timing, its exact bytes, the empty
 * configuration, and the choice of response by message type.
 */
#include "vorn-core/proxy/blackhole/blackhole.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::blackhole {
namespace {

using namespace std::chrono_literals;

// A session's two pipes: the outbound side's link, the inbound side's ends, and the record.
struct Session {
  std::shared_ptr<pipe::Reader> upR;
  std::shared_ptr<pipe::Writer> upW;
  std::shared_ptr<pipe::Reader> downR;
  std::shared_ptr<pipe::Writer> downW;
  // The same object goes into the context, so a name set by Process can be read here.
  std::shared_ptr<session::Outbound> ob = std::make_shared<session::Outbound>();
  base::Context ctx;

  Session() {
    // The up pipe carries the request towards the outbound and the down pipe the answer back; Link
    // hands out the outbound's two ends, upR and downW.
    std::tie(upR, upW) = pipe::New();
    std::tie(downR, downW) = pipe::New();
    ctx = session::ContextWithOutbounds(base::Context(), {ob});
  }
  transport::Link Link() const { return {upR, downW}; }
};

boost::asio::awaitable<base::Result<void>> RunProcess(std::shared_ptr<Handler> h, base::Context ctx,
                                                      transport::Link link) {
  // A null dialer is enough because Process ignores that argument.
  auto r = co_await h->Process(ctx, link, nullptr);
  co_return r;
}

boost::asio::awaitable<buf::ReadResult> Read(std::shared_ptr<pipe::Reader> r) {
  auto got = co_await r->ReadMultiBuffer();
  co_return got;
}

boost::asio::awaitable<void> WriteRequest(std::shared_ptr<pipe::Writer> w) {
  buf::MultiBuffer mb;
  const std::string req = "GET / HTTP/1.1\r\n\r\n";
  buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  (void)co_await w->WriteMultiBuffer(std::move(mb));
}

// Wraps `m` as a typed message, the form GetInternalResponse decodes, so a test can pass a message
// of the wrong kind as well.
proxy::blackhole::Config WithResponse(const google::protobuf::Message& m) {
  proxy::blackhole::Config c;
  *c.mutable_response() = *serial::ToTypedMessage(&m);
  return c;
}

TEST(Blackhole, HttpResponseThenDownlinkBreaksOneSecondLater) {
  base::testkit::Loop loop;
  auto h = Handler::New(WithResponse(proxy::blackhole::HTTPResponse()), loop.clock());
  ASSERT_TRUE(h.has_value());
  Session s;
  (void)loop.Run(WriteRequest(s.upW));
  // Spawned rather than run to its end, because the task is expected to stop in the pause until
  // the clock is advanced.
  auto t = loop.Spawn(RunProcess(*h, s.ctx, s.Link()));
  loop.RunUntilIdle();
  EXPECT_EQ(s.ob->Name, "blackhole");
  EXPECT_EQ(s.downW->Len(), 97);  // the whole answer at once
  EXPECT_FALSE(t.Done());
  // 999 ms leaves the task in the pause and one more completes the second, which pins the length
  // from both sides.
  loop.Advance(999ms);
  EXPECT_FALSE(t.Done());
  loop.Advance(1ms);
  ASSERT_TRUE(t.Done());
  EXPECT_TRUE(t.Take().has_value());
  // What the inbound side had not taken is gone: the downlink is broken, not ended.
  auto got = loop.Run(Read(s.downR));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->mb.IsEmpty());
  ASSERT_TRUE(got->err.has_value());
  EXPECT_TRUE(got->err->Is(base::ErrorKind::kClosedPipe)) << got->err->Text();
  // The request was never read.
  EXPECT_GT(s.upW->Len(), 0);
}

TEST(Blackhole, HttpResponseBytes) {
  base::testkit::Loop loop;
  HTTPResponse r;
  auto [reader, writer] = pipe::New();
  // The coroutine holds only a pointer to the response, so the response has to outlive the run, as
  // the local above does.
  struct W {
    static boost::asio::awaitable<int32_t> Go(const HTTPResponse* r, std::shared_ptr<pipe::Writer> w) {
      auto n = co_await r->WriteTo(*w);
      co_return n;
    }
  };
  auto n = loop.Run(W::Go(&r, writer));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 97);
  auto got = loop.Run(Read(reader));
  ASSERT_TRUE(got.has_value());
  // WriteTo puts the whole answer into a single buffer, so exactly one is expected.
  ASSERT_EQ(got->mb.size(), 1u);
  EXPECT_EQ(got->mb[0].String(),
            "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n");
  buf::ReleaseMulti(got->mb);
}

TEST(Blackhole, EmptySettingsBreakAtOnce) {
  base::testkit::Loop loop;
  auto h = Handler::New(proxy::blackhole::Config(), loop.clock());
  ASSERT_TRUE(h.has_value());
  Session s;
  auto r = loop.Run(RunProcess(*h, s.ctx, s.Link()));  // no time passes
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(s.downW->Len(), 0);
  auto got = loop.Run(Read(s.downR));
  ASSERT_TRUE(got.has_value() && got->err.has_value());
  EXPECT_TRUE(got->err->Is(base::ErrorKind::kClosedPipe));
}

TEST(Blackhole, ResponseOfAnotherKindIsRefused) {
  proxy::blackhole::Config inner;
  // A blackhole Config is a known message, so it decodes and is then refused by the choice of
  // type, not by the decoding.
  auto h = Handler::New(WithResponse(inner));
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().Text().find("not a blackhole response"), std::string::npos) << h.error().Text();
  auto none = Handler::New(WithResponse(proxy::blackhole::NoneResponse()));
  EXPECT_TRUE(none.has_value());
}

}  // namespace
}  // namespace vorn::blackhole
