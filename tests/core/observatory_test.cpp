// The observatory through a whole core instance on the manual clock: probes dialled through
// the freedom exit reach a loopback HTTP server and find it alive; probes through the
// blackhole exit find it dead; the interval between probes comes from the clock.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/observatory/observer.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/blackhole/blackhole.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/tagged/tagged.h"

namespace vorn {
namespace {

// Probes leave through this plain TCP dialer, which ignores the stream settings. The address is
// kept in a local so that it outlives the suspended dial.
boost::asio::awaitable<base::Result<base::ConnPtr>> obsTcpDial(base::Context ctx, net::Destination dest,
                                                               internet::MemoryStreamConfigPtr) {
  const std::string addr = dest.NetAddr();
  auto c = co_await base::Dial(ctx, "tcp", addr);
  co_return c;
}

// The static makes the registration happen once for both tests. Unlike a setup built on the fake
// dispatcher feature, this one registers the real dispatcher and the tagged dialer, which lets a
// connection name the outbound it must use.
void ObsRegisterOnce() {
  static const bool registered = [] {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    dispatcher::RegisterAll();
    tagged::RegisterAll();
    // The check accepts a context only if a core instance can be found in it. ObsCore stores its
    // instance in the context for this reason.
    tagged::SetInstanceCheck([](const base::Context& ctx) { return core::FromContext(ctx) != nullptr; });
    return internet::RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<internet::ProxyConfig>(); })
               .has_value() &&
           internet::RegisterTransportDialer("tcp", obsTcpDial).has_value() && freedom::RegisterAll().has_value() &&
           blackhole::RegisterAll().has_value();
  }();
  ASSERT_TRUE(registered);
}

// Answers every request with 204 and counts them.
boost::asio::awaitable<void> Serve204(base::Context ctx, base::ListenerPtr l, std::shared_ptr<int> served) {
  for (;;) {
    auto c = co_await l->Accept(ctx);
    if (!c) co_return;
    std::string req;
    std::vector<uint8_t> b(2048);
    // The request head may arrive in pieces, so reading goes on up to the blank line that ends it.
    // A failed read also leaves the loop.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*c)->Read(ctx, b);
      if (!n) break;
      req.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    // The count goes up once per accepted connection and before the answer is sent, so a test may
    // see the new value while the probe is still waiting for its response.
    ++*served;
    // A 204 has no body, so the blank line completes the response. "Connection: close" keeps the
    // client from reusing a connection that is closed right after.
    const std::string resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)co_await (*c)->Write(ctx,
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (*c)->Close();
  }
}

// Drives the loop until `done` holds; real sockets are involved, so it waits on them, with
// a real-time bound only against a hang.
bool DriveUntil(base::testkit::Loop& loop, const std::function<bool()>& done) {
  // The limit uses the real clock, not the loop's manual one. Waiting here never moves the manual
  // clock, so it cannot trigger the next probe by itself.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    loop.RunUntilIdle();
    if (done()) return true;
    // When nothing is ready, this blocks for up to 20 ms until a socket event arrives, which
    // avoids a busy loop.
    loop.io().run_one_for(std::chrono::milliseconds(20));
  }
  // One last check counts a condition that became true just as the time ran out.
  return done();
}

// The result is a fresh copy keyed by tag, and it is empty if the observation fails or has another
// type. Indexing a missing tag yields a default record, which reads as not alive, so callers wait
// for the tag to appear before they trust its fields.
std::map<std::string, observatory::OutboundStatus> Records(extension::Observatory& o) {
  auto r = o.GetObservation(base::Context::Background());
  std::map<std::string, observatory::OutboundStatus> out;
  if (!r) return out;
  auto* res = dynamic_cast<const observatory::ObservationResult*>(r->get());
  if (res == nullptr) return out;
  for (const auto& s : res->status()) out[s.outbound_tag()] = s;
  return out;
}

// This builds and starts a core with three exits and a context that carries it. A constructor
// cannot use ASSERT, so a failed build leaves `v` null and each test has to check it before going
// on.
struct ObsCore {
  std::shared_ptr<core::Instance> v;
  base::Context ctx;
  explicit ObsCore() {
    core::Config config;
    app::dispatcher::Config dc;
    core::testing::AddApp(config, dc);
    app::proxyman::OutboundConfig oc;
    core::testing::AddApp(config, oc);
    auto add = [&](std::string tag, const google::protobuf::Message& settings) {
      auto* out = config.add_outbound();
      out->set_tag(std::move(tag));
      *out->mutable_proxy_settings() = *serial::ToTypedMessage(&settings);
    };
    add("direct", proxy::freedom::Config());
    add("block", proxy::blackhole::Config());
    // The third exit matches no selector and would work if probed, so its absence from the records
    // shows that the selectors are obeyed.
    add("unselected", proxy::freedom::Config());
    auto built = core::New(config);
    EXPECT_TRUE(built) << built.error().Text();
    if (!built) return;
    v = *built;
    EXPECT_TRUE(v->Start());
    // The observer receives only this context, so the context must hold the running instance for
    // probes to find the outbounds.
    ctx = core::toContext(base::Context::Background(), v);
  }
};

TEST(Observatory, SerialProbesAndTheInterval) {
  base::testkit::Loop loop;
  ObsRegisterOnce();
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // The counter is shared with the server coroutine, so it stays valid for as long as either side
  // uses it.
  auto served = std::make_shared<int>(0);
  base::TaskGroup group;
  group.Spawn(Serve204(group.ctx(), *l, served));
  ObsCore core;
  ASSERT_NE(core.v, nullptr);

  observatory::Config config;
  // "direct" is listed first although "block" is probed first, which shows that the order of
  // selectors does not decide the order of probes.
  config.add_subject_selector("direct");
  config.add_subject_selector("block");
  config.set_probe_url("http://127.0.0.1:" + std::to_string((*l)->Addr().port) + "/generate_204");
  // The observer takes its time from the loop's manual clock, so intervals pass only when the test
  // advances it.
  auto obs = observatory::Observer::New(core.ctx, config, &loop.clock());
  ASSERT_TRUE(obs) << obs.error().Text();
  ASSERT_TRUE((*obs)->Start());

  // In text order: "block" first, at once.
  ASSERT_TRUE(DriveUntil(loop, [&] { return Records(**obs).contains("block"); }));
  auto block = Records(**obs)["block"];
  EXPECT_FALSE(block.alive());
  // A dead outbound carries this fixed large delay in place of a measured one.
  EXPECT_EQ(block.delay(), 99999999);
  // Only the start and the end of the reason are compared, so the wording of the error in between
  // may vary.
  EXPECT_TRUE(block.last_error_reason().starts_with("the outbound block is dead: GET request failed:"))
      << block.last_error_reason();
  EXPECT_TRUE(block.last_error_reason().ends_with("with outbound handler report underlying connection failed"));
  // The blackhole probe must not have reached the server by some other way.
  EXPECT_EQ(*served, 0);

  // The default interval separates single probes: nothing before 10 s.
  loop.Advance(std::chrono::seconds(9));
  // Nine seconds are short of the interval, so "direct" must still have no record. The next step
  // adds the missing second and makes exactly ten.
  EXPECT_FALSE(Records(**obs).contains("direct"));
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(DriveUntil(loop, [&] { return Records(**obs).contains("direct"); }));
  auto direct = Records(**obs)["direct"];
  EXPECT_TRUE(direct.alive());
  EXPECT_EQ(direct.delay(), 0);  // the manual clock did not move during the probe
  EXPECT_EQ(direct.last_error_reason(), "");
  // For a successful probe both times are the same; "last seen" would lag behind only after a
  // failure.
  EXPECT_EQ(direct.last_seen_time(), direct.last_try_time());
  EXPECT_EQ(*served, 1);
  EXPECT_FALSE(Records(**obs).contains("unselected"));

  // The next pass: block again after 10 s.
  const auto first_try = block.last_try_time();
  loop.Advance(std::chrono::seconds(10));
  // The probes run at 0 s (block), 10 s (direct) and 20 s (block), so the second try of "block"
  // lies 20 s after its first. Waiting for the exact value also rules out an earlier try.
  ASSERT_TRUE(DriveUntil(loop, [&] { return Records(**obs)["block"].last_try_time() == first_try + 20; }));

  // The observer is closed first because it probes through the core, then the core, and the HTTP
  // server last.
  EXPECT_TRUE(base::testkit::Await((*obs)->Close(std::chrono::seconds(5))));
  EXPECT_TRUE(base::testkit::Await(core.v->Close()));
  EXPECT_TRUE(group.CloseBlocking(std::chrono::seconds(5)));
}

TEST(Observatory, ConcurrentProbes) {
  base::testkit::Loop loop;
  ObsRegisterOnce();
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto served = std::make_shared<int>(0);
  base::TaskGroup group;
  group.Spawn(Serve204(group.ctx(), *l, served));
  ObsCore core;
  ASSERT_NE(core.v, nullptr);

  observatory::Config config;
  config.add_subject_selector("direct");
  config.add_subject_selector("block");
  config.set_enable_concurrency(true);
  // The setting is in nanoseconds, so 30 s becomes 30000000000.
  config.set_probe_interval(std::chrono::nanoseconds(std::chrono::seconds(30)).count());
  config.set_probe_url("http://127.0.0.1:" + std::to_string((*l)->Addr().port) + "/");
  auto obs = observatory::Observer::New(core.ctx, config, &loop.clock());
  ASSERT_TRUE(obs);
  ASSERT_TRUE((*obs)->Start());
  // Both records appear without the clock being advanced. Serial probing would leave the second
  // one waiting for the interval.
  ASSERT_TRUE(DriveUntil(loop, [&] { return Records(**obs).size() == 2; }));
  EXPECT_TRUE(Records(**obs)["direct"].alive());
  EXPECT_FALSE(Records(**obs)["block"].alive());
  // Two probes ran but only "direct" can reach the server, so one pass adds one request.
  EXPECT_EQ(*served, 1);
  loop.Advance(std::chrono::seconds(29));
  loop.RunUntilIdle();
  // At 29 s the next pass is not yet due. One more second makes 30, and the count goes to two.
  EXPECT_EQ(*served, 1);
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(DriveUntil(loop, [&] { return *served == 2; }));

  // With no selector nothing runs and the records stay empty.
  observatory::Config none;
  auto idle = observatory::Observer::New(core.ctx, none, &loop.clock());
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)->Start());
  // Both observers share this clock, so the first may start another pass here. The request count
  // is therefore not checked after this point.
  loop.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(Records(**idle).empty());

  EXPECT_TRUE(base::testkit::Await((*obs)->Close(std::chrono::seconds(5))));
  EXPECT_TRUE(base::testkit::Await(core.v->Close()));
  EXPECT_TRUE(group.CloseBlocking(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vorn
