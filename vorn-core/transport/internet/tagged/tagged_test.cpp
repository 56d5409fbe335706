/*
 * Runs the tagged dial against a fake dispatcher that records what it was asked and keeps the far
 * ends of the pipes. The test covers the refusal without an instance check, then a dial whose
 * bytes are read back on the fake's side. The instance check is process-wide state, so the test
 * sets it before each stage and clears it at the end.
 */
#include "vorn-core/transport/internet/tagged/tagged.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::tagged {
namespace {

namespace asio = boost::asio;

// Hands out the test's end of two pipes and remembers the request's context.
class FakeDispatcher final : public routing::Dispatcher {
 public:
  asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx, net::Destination dest) override {
    forced = session::GetForcedOutboundTagFromContext(ctx);
    auto c = session::ContentFromContext(ctx);
    skip_dns = c && c->SkipDNSResolve;
    target = dest;
    // Each pipe is one direction. The dialled side gets downR to read and upW to write, while the
    // fake keeps upR and downW, so bytes written to the connection come out of uplink.
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    uplink = upR;
    downlink = downW;
    co_return transport::Link{downR, upW};
  }
  asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination, transport::Link) override {
    co_return base::Ok();
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  std::string forced;
  bool skip_dns = false;
  net::Destination target;
  std::shared_ptr<pipe::Reader> uplink;
  std::shared_ptr<pipe::Writer> downlink;
};

asio::awaitable<void> WriteThrough(std::shared_ptr<FakeDispatcher> d, std::string* got) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("192.0.2.1"), net::Port(80), net::Network::TCP};
  auto c = co_await DialTaggedOutbound(ctx, d, dest, "probe-out");
  EXPECT_TRUE(c.has_value());
  // The ASSERT macros expand to a plain return, which a coroutine may not contain, so the early
  // exit is written out.
  if (!c) co_return;
  const std::string hi = "ping";
  auto w = co_await (*c)->Write(ctx, std::span(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
  EXPECT_TRUE(w.has_value());
  auto r = co_await d->uplink->ReadMultiBuffer();
  *got = r.mb.String();
  buf::ReleaseMulti(r.mb);
  (*c)->Close();
}

TEST(Tagged, DialThroughTheForcedOutbound) {
  auto d = std::make_shared<FakeDispatcher>();
  const net::Destination dest{net::ParseAddress("192.0.2.1"), net::Port(80), net::Network::TCP};
  SetInstanceCheck(nullptr);
  auto r = base::testkit::RunCo(DialTaggedOutbound(base::Context(), d, dest, "x"));
  // The outer result says the coroutine ran to its end; the inner one is the dial's own answer,
  // which must be an error here.
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Text(), "transport/internet/tagged: Instance context variable is not in context, dial denied. ");

  SetInstanceCheck([](const base::Context&) { return true; });
  RegisterAll();
  ASSERT_TRUE(static_cast<bool>(Dialer()));
  std::string got;
  base::testkit::RunCo(WriteThrough(d, &got));
  EXPECT_EQ(d->forced, "probe-out");
  EXPECT_TRUE(d->skip_dns);
  EXPECT_EQ(d->target, dest);
  EXPECT_EQ(got, "ping");
  SetInstanceCheck(nullptr);
}

}  // namespace
}  // namespace vorn::tagged
