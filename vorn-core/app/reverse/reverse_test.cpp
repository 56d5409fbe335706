/*
 * Joins a bridge and a portal in one process through in-memory pipes and checks how they register,
 * share load, drain, time out and rewrite addresses. A bridge's dial enters BridgeSide::Dispatch,
 * which hands the far ends of two pipes to the portal. A user connection made with Open goes into
 * the portal, crosses the bridge's connection as a mux session, comes back to Dispatch with its
 * own target and is echoed along the same path. Timers run on the test loop's clock, so nothing
 * moves until a test runs or advances the loop. The portal has to exist before StartBridge if the
 * first dial is to reach it.
 */
#include "vorn-core/app/reverse/reverse.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/mux/client.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::reverse {
namespace {

namespace asio = boost::asio;

// A bridge dials the domain by which the portal knows it.
constexpr char kBridgeDomain[] = "portal.test";
// Has to equal kBridgeDomain: Dispatch recognises a bridge's dial by that name, while the portal
// is configured with this one.
constexpr char kPortalDomain[] = "portal.test";

// The result is always TCP; tests that need UDP build the destination themselves.
net::Destination Tcp(const std::string& domain, uint16_t port) {
  return net::Destination{net::DomainAddress(domain), net::Port(port), net::Network::TCP};
}

// Builds the inbound and outbound records that the portal finds in a connection's context. An
// empty email leaves the user unset. Leaving out `original` makes OriginalTarget equal to the
// target, which differs from passing an empty Destination: that one is stored as it is, and the
// UDP test uses it for its "no original" case.
base::Context WithRecords(const std::string& inboundTag, const net::Destination& target, std::string email = "",
                          std::optional<net::Destination> original = std::nullopt) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = inboundTag;
  if (!email.empty()) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->Email = email;
    in->User = u;
  }
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = target;
  ob->OriginalTarget = original ? *original : target;
  return session::ContextWithOutbounds(session::ContextWithInbound(base::Context::Background(), in), {ob});
}

// The pipe ends are taken by value because the coroutine runs on after Dispatch has returned, and
// its frame then keeps them alive. Closing the writer once the copy ends lets the other side see
// the end of the stream.
asio::awaitable<void> Echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
  auto c = co_await buf::Copy(*r, *w);
  (void)c;
  (void)w->Close();
}

// Echoes datagrams with their addresses, recording the address of each one that arrives.
asio::awaitable<void> DatagramEcho(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w,
                                   std::shared_ptr<std::vector<std::string>> seen) {
  for (;;) {
    auto rr = co_await r->ReadMultiBuffer();
    // The addresses are noted before the write below moves the buffers away.
    for (auto& b : rr.mb) seen->push_back(b.UDP ? b.UDP->String() : "none");
    if (!rr.mb.empty()) {
      auto w2 = co_await w->WriteMultiBuffer(std::move(rr.mb));
      if (!w2) break;
    }
    // Checked after the echo, so data delivered together with the end of the stream is still sent
    // back.
    if (rr.err) break;
  }
  (void)w->Close();
}

// What a portal's HandleConnection gave back.
struct Outcome {
  // Set after HandleConnection has returned. Until then `result` holds its default value and says
  // nothing about the connection.
  bool done = false;
  base::Result<void> result;
};

// Runs HandleConnection as a task of its own and keeps the answer where the test can look at it
// later. On failure both pipe ends are interrupted, so a peer waiting on the connection is
// released. The portal is held by value, which lets MakePortal replace the fixture's portal while
// this is still running.
asio::awaitable<void> Handle(std::shared_ptr<Portal> portal, base::Context ctx, transport::Link link,
                             std::shared_ptr<Outcome> out) {
  auto r = co_await portal->HandleConnection(ctx, link);
  out->result = r;
  out->done = true;
  if (!r) {
    (void)common::Interrupt(link.Writer);
    (void)common::Interrupt(link.Reader);
  }
}

// The core around the bridge: its own connections to the bridge domain reach the portal
// through an inbound tagged `portalInbound` (as a network and the portal core's inbound
// would deliver them); every other request is answered by an echo and recorded.
class BridgeSide final : public routing::Dispatcher {
 public:
  // Plays both the network and the final destination. `up` carries what the caller writes and
  // `down` what it reads, so the caller gets {downR, upW} and the serving side the opposite pair
  // {upR, downW}. Swapping one of them would leave a side reading its own data.
  asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx, net::Destination dest) override {
    auto up = pipe::New();
    auto down = pipe::New();
    std::shared_ptr<pipe::Reader> upR = up.first, downR = down.first;
    std::shared_ptr<pipe::Writer> upW = up.second, downW = down.second;
    if (isDomain(dest, kBridgeDomain)) {
      // The tag is noted here because the portal is given a fresh context below, not the bridge's
      // own.
      auto in = session::InboundFromContext(ctx);
      bridgeTags.push_back(in ? in->Tag : "");
      auto out = std::make_shared<Outcome>();
      bridgeOutcomes.push_back(out);
      // The portal judges the connection by these records, so portalInbound and portalUser decide
      // whether it is accepted as a bridge.
      auto pctx = WithRecords(portalInbound, Tcp(kBridgeDomain, 0), portalUser);
      if (portal) {
        tasks_.Spawn(Handle(portal, pctx, transport::Link{upR, downW}, out));
      } else {
        // Keeping the link holds the pipe ends, so the bridge sees an open connection on which
        // nobody answers until a test takes it over.
        silent.push_back(transport::Link{upR, downW});
      }
      co_return transport::Link{downR, upW};
    }
    auto in = session::InboundFromContext(ctx);
    // Recorded at dispatch, before any data has been echoed; a test that expects `seen` to be
    // empty therefore proves that no request got this far.
    seen.push_back({dest, in ? in->Tag : ""});
    if (dest.Network == net::Network::UDP) {
      tasks_.Spawn(DatagramEcho(upR, downW, datagrams));
    } else {
      tasks_.Spawn(Echo(upR, downW));
    }
    co_return transport::Link{downR, upW};
  }
  asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination, transport::Link) override {
    co_return base::Fail(base::Error::New("not used"));
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  std::shared_ptr<Portal> portal;  // none: the bridge's links are kept in `silent`
  std::string portalInbound = "bridge-in";
  std::string portalUser;
  std::vector<std::string> bridgeTags;
  // One entry for each dial, in dialling order. A dial that went to `silent` has an entry too, but
  // its `done` stays false.
  std::vector<std::shared_ptr<Outcome>> bridgeOutcomes;
  std::vector<transport::Link> silent;
  std::vector<std::pair<net::Destination, std::string>> seen;
  // The address of each datagram that reached the bridge's side.
  std::shared_ptr<std::vector<std::string>> datagrams = std::make_shared<std::vector<std::string>>();

 private:
  // Holds the portal and echo tasks, which run on after Dispatch has returned its link.
  base::TaskGroup tasks_;
};

// A user connection handed to the portal: the test's end of it.
struct UserConn {
  transport::Link link;  // reads the downlink, writes the uplink
  // Shared with the Handle task, which fills it in, so copies of a UserConn all see the same
  // outcome.
  std::shared_ptr<Outcome> outcome;
};

// Writes the whole text, then reads until as many bytes have come back, since an echo may arrive
// in several pieces. It compares nothing; the caller checks the returned text. An error fails the
// trip even when it comes together with the last bytes.
asio::awaitable<base::Result<std::string>> RoundTrip(transport::Link link, std::string text) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto w = co_await link.Writer->WriteMultiBuffer(std::move(mb));
  if (!w) co_return base::Fail(w.error());
  std::string got;
  while (got.size() < text.size()) {
    auto rr = co_await link.Reader->ReadMultiBuffer();
    got += rr.mb.String();
    // The bytes were copied into `got` above, so the buffers can be given back.
    buf::ReleaseMulti(rr.mb);
    if (rr.err) co_return base::Fail(*rr.err);
  }
  co_return got;
}

// A bridge and a portal joined in one process over pipes, on the test loop.
class ReverseTest : public ::testing::Test {
 protected:
  // Makes the portal alone. Tests call StartBridge when they want a bridge, so some can run
  // against a portal that has none.
  void SetUp() override { MakePortal(DefaultPortal()); }
  void TearDown() override {
    if (bridge) (void)bridge->Close();
    // The conditional yields a copy of the list, so workers that leave the bridge while being
    // closed do not disturb the loop. The bridge is null in tests that did not start one.
    for (auto& w : bridge ? bridge->Workers() : std::vector<std::shared_ptr<BridgeWorker>>{}) w->CloseWorker();
    for (auto& w : portal->Picker()->Workers()) w->Client()->Close();
    // Lets the tasks woken by the closes finish before the fixture's members are destroyed.
    loop.RunUntilIdle();
  }

  // Accepts bridges by inbound tag alone. The tag matches BridgeSide::portalInbound, and differs
  // from "public", which Open uses for users.
  static PortalConfig DefaultPortal() {
    PortalConfig pc;
    pc.set_tag("portal");
    pc.set_domain(kPortalDomain);
    pc.add_inbound_tag("bridge-in");
    return pc;
  }
  // Replaces the portal in the fixture and in `side` together; otherwise later dials would go to
  // the old one. A failed assertion leaves this helper but not the test that called it.
  void MakePortal(const PortalConfig& pc) {
    auto p = Portal::New(pc, nullptr, loop.clock());
    ASSERT_TRUE(p) << p.error().Text();
    portal = *p;
    side->portal = portal;
  }
  void StartBridge() {
    BridgeConfig bc;
    bc.set_tag("bridge");
    bc.set_domain(kBridgeDomain);
    auto b = Bridge::New(bc, side, loop.clock());
    ASSERT_TRUE(b) << b.error().Text();
    bridge = *b;
    ASSERT_TRUE(bridge->Start());
    // Start sets the dialling going; the connection reaches the portal while the loop runs. After
    // this the tests can count on one registered worker.
    loop.RunUntilIdle();
  }
  // Hands the portal a user connection and returns once the loop is idle. By then a refused
  // connection has `done` set and a failed result, while an accepted one may still wait for its
  // first data before the bridge hears of it.
  UserConn Open(const net::Destination& target, const std::string& inbound = "public",
                std::optional<net::Destination> original = std::nullopt) {
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    UserConn c{transport::Link{downR, upW}, std::make_shared<Outcome>()};
    auto t =
        loop.Spawn(Handle(portal, WithRecords(inbound, target, "", original), transport::Link{upR, downW}, c.outcome));
    (void)t;
    loop.RunUntilIdle();
    return c;
  }
  // Gives an empty string on failure, so callers compare with a text that is not empty.
  std::string Trip(UserConn& c, const std::string& text) {
    auto r = base::testkit::RunCo(loop, RoundTrip(c.link, text));
    // The outer result tells whether the coroutine ran to its end on the loop, the inner one
    // whether the trip itself worked.
    if (!r || !*r) return "";
    return **r;
  }
  // Closing the uplink ends the echo's copy, which closes the downlink in turn, so the session
  // goes away in both directions and drops out of the portal's count.
  void End(UserConn& c) {
    (void)common::Close(c.link.Writer);
    loop.RunUntilIdle();
  }
  // Live sessions for each of the portal's workers, in the picker's order. The control stream
  // counts as one, so a registered worker without users shows 1.
  std::vector<size_t> PortalSessions() {
    std::vector<size_t> out;
    for (auto& w : portal->Picker()->Workers()) out.push_back(w->Client()->ActiveConnections());
    return out;
  }

  // Declared first and so destroyed last, after the portal and the bridge that were given its
  // clock.
  base::testkit::Loop loop;
  std::shared_ptr<BridgeSide> side = std::make_shared<BridgeSide>();
  std::shared_ptr<Portal> portal;
  std::shared_ptr<Bridge> bridge;
};

// Each row leaves exactly one of the four fields empty, so the error text can come from that field
// alone.
TEST(ReverseConfig, BadConfigurationsFailInit) {
  struct Case {
    const char* name;
    std::string bridgeTag, bridgeDomain, portalTag, portalDomain;
    const char* error;
  };
  const Case cases[] = {
      {"bridge tag", "", "b.test", "p", "p.test", "bridge tag is empty"},
      {"bridge domain", "b", "", "p", "p.test", "bridge domain is empty"},
      {"portal tag", "b", "b.test", "", "p.test", "portal tag is empty"},
      {"portal domain", "b", "b.test", "p", "", "portal domain is empty"},
  };
  for (const auto& c : cases) {
    Config config;
    auto* bc = config.add_bridge_config();
    bc->set_tag(c.bridgeTag);
    bc->set_domain(c.bridgeDomain);
    auto* pc = config.add_portal_config();
    pc->set_tag(c.portalTag);
    pc->set_domain(c.portalDomain);
    Reverse r;
    auto res = r.Init(config, nullptr, nullptr);
    ASSERT_FALSE(res) << c.name;
    EXPECT_NE(res.error().Text().find(c.error), std::string::npos) << c.name << ": " << res.error().Text();
    // A bad bridge stops before any portal is made.
    if (std::string(c.name).starts_with("bridge")) {
      EXPECT_TRUE(r.Portals().empty()) << c.name;
    }
  }
}

// Port and network play no part in the match, but letter case does, and an IP address does not
// match at all.
TEST(ReverseDomain, MatchesTheDomainExactly) {
  EXPECT_TRUE(isDomain(Tcp(kControlDomain, 0), kControlDomain));
  EXPECT_TRUE(
      isDomain(net::Destination{net::DomainAddress(kControlDomain), net::Port(7), net::Network::UDP}, kControlDomain));
  EXPECT_FALSE(isDomain(Tcp("Reverse.vorn.invalid", 0), kControlDomain));
  EXPECT_FALSE(
      isDomain(net::Destination{net::ParseAddress("127.0.0.1"), net::Port(0), net::Network::TCP}, kControlDomain));
}

// If the 64 lengths are equally likely, the eight shortest and the eight longest each turn up with
// a chance of 1/8. The chance that 2000 draws miss one of these groups is (7/8)^2000, which is
// practically zero.
TEST(ReverseControl, RandomFillIsBetweenOneAnd64Bytes) {
  bool sawShort = false, sawLong = false;
  for (int i = 0; i < 2000; i++) {
    Control c;
    FillInRandom(c);
    ASSERT_GE(c.random().size(), 1u);
    ASSERT_LE(c.random().size(), 64u);
    sawShort |= c.random().size() <= 8;
    sawLong |= c.random().size() >= 57;
  }
  EXPECT_TRUE(sawShort && sawLong);
}

// Follows one user connection along the whole path and then leaves the bridge idle, to show that
// the heartbeats alone keep its connection up.
TEST_F(ReverseTest, BridgeRegistersAndCarriesUserConnections) {
  StartBridge();
  ASSERT_EQ(bridge->Workers().size(), 1u);
  EXPECT_EQ(side->bridgeTags, std::vector<std::string>{"bridge"});
  ASSERT_EQ(side->bridgeOutcomes.size(), 1u);
  // HandleConnection may have returned or still be running at this point. Both are accepted, but
  // if it has returned it must have succeeded.
  if (side->bridgeOutcomes[0]->done) {
    EXPECT_TRUE(side->bridgeOutcomes[0]->result) << side->bridgeOutcomes[0]->result.error().Text();
  }
  ASSERT_EQ(portal->Picker()->Workers().size(), 1u);
  EXPECT_TRUE(bridge->Workers()[0]->IsActive());

  auto c = Open(Tcp("app.test", 80));
  EXPECT_EQ(Trip(c, "hello through the bridge"), "hello through the bridge");
  ASSERT_EQ(side->seen.size(), 1u);
  EXPECT_EQ(side->seen[0].first.String(), Tcp("app.test", 80).String());
  // Everything the bridge dispatches carries the bridge's tag.
  EXPECT_EQ(side->seen[0].second, "bridge");
  End(c);
  EXPECT_TRUE(c.outcome->done && c.outcome->result);

  // Heartbeats every 10 s keep the bridge's connection up far past its 60 s idle time-out.
  for (int i = 0; i < 60; i++) loop.Advance(std::chrono::seconds(5));
  // 60 steps of 5 s make 300 s, five time-outs long. The single entry in bridgeTags, checked
  // below, rules out that a lost connection was quietly replaced.
  EXPECT_EQ(bridge->Workers().size(), 1u);
  EXPECT_FALSE(bridge->Workers()[0]->Closed());
  EXPECT_EQ(side->bridgeTags.size(), 1u);
}

TEST_F(ReverseTest, NewWorkerOnceSessionsPerWorkerExceed16AndPicksSpreadOverWorkers) {
  StartBridge();
  std::vector<UserConn> conns;
  // A session reaches the bridge with its first data.
  auto open = [&](uint16_t port) {
    conns.push_back(Open(Tcp("app.test", port)));
    EXPECT_EQ(Trip(conns.back(), "x"), "x");
  };
  // 15 users and the control stream: 16 sessions on one worker is not more than 16.
  for (int i = 0; i < 15; i++) open(1000 + i);
  loop.Advance(std::chrono::seconds(2));
  EXPECT_EQ(bridge->Workers().size(), 1u);
  // The sixteenth user makes 17 sessions with the control stream. 17 on one worker is more than
  // 16, so the bridge dials a second connection when it next looks at the load.
  open(2000);
  loop.Advance(std::chrono::seconds(2));
  ASSERT_EQ(bridge->Workers().size(), 2u);
  ASSERT_EQ(portal->Picker()->Workers().size(), 2u);
  // 17 is 16 users and the control stream; the 1 is the new worker's control stream. Sessions
  // already open stay where they are.
  EXPECT_EQ(PortalSessions(), (std::vector<size_t>{17, 1}));

  // New connections go to the worker with the fewest live sessions.
  for (int i = 0; i < 10; i++) open(3000 + i);
  // The second worker starts at 1 and grows to 11, still below 17, so it has the fewest sessions
  // at each of the ten picks.
  EXPECT_EQ(PortalSessions(), (std::vector<size_t>{17, 11}));
  EXPECT_EQ(bridge->Workers()[1]->Connections(), 11u);
  for (auto& c : conns) End(c);
  // The control streams are all that is left once the users have gone.
  EXPECT_EQ(PortalSessions(), (std::vector<size_t>{1, 1}));
}

// A worker's total of opened sessions, not the number open at one time, is what leads to the
// drain: each connection here ends before the next begins.
TEST_F(ReverseTest, DrainMovesNewConnectionsToAnotherWorker) {
  StartBridge();
  // 256 connections after the control stream: 257 opened in total.
  for (int i = 0; i < 256; i++) {
    auto c = Open(Tcp("app.test", 80));
    ASSERT_EQ(Trip(c, "y"), "y") << i;
    End(c);
  }
  // The two ends of the same connection. They are held here because the bridge drops its end from
  // the list later in the test.
  auto first = portal->Picker()->Workers()[0];
  auto drained = bridge->Workers()[0];
  // Reaching the count does not start the drain at once; it shows after time has moved on by 2 s.
  EXPECT_FALSE(first->Draining());
  loop.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(first->Draining());
  loop.Advance(std::chrono::seconds(2));
  EXPECT_EQ(drained->State(), Control::DRAIN);
  // The bridge has taken the DRAIN, dropped the worker and dialled a new one.
  ASSERT_EQ(side->bridgeTags.size(), 2u);
  ASSERT_EQ(bridge->Workers().size(), 1u);
  EXPECT_NE(bridge->Workers()[0], drained);
  // The portal still lists the drained worker, because its connection is open, while the bridge
  // lists the fresh one alone.
  ASSERT_EQ(portal->Picker()->Workers().size(), 2u);

  auto c = Open(Tcp("app.test", 81));
  EXPECT_EQ(Trip(c, "z"), "z");
  // The new connection went to the fresh worker; the drained one still runs, without its
  // control stream.
  EXPECT_EQ(PortalSessions(), (std::vector<size_t>{0, 2}));
  // Draining stops new sessions from coming in but does not cut the connection.
  EXPECT_FALSE(first->Client()->Closed());
  End(c);
  // Its heartbeat task has ended ("already disposed") and sends nothing more.
  auto hb = base::testkit::RunCo(loop, first->heartbeat());
  ASSERT_TRUE(hb);
  ASSERT_FALSE(*hb);
  EXPECT_NE(hb->error().Text().find("already disposed"), std::string::npos);
}

// A portal that opened the control stream and then went silent.
class SilentPortalTest : public ReverseTest {
 protected:
  // The portal is taken away before StartBridge, so the bridge's dial lands in `silent`. The test
  // then puts its own mux client on that link and opens the control stream itself, which gives it
  // full say over what the bridge hears and when.
  void SetUp() override {
    ReverseTest::SetUp();
    side->portal = nullptr;
    StartBridge();
    ASSERT_EQ(side->silent.size(), 1u);
    client = mux::ClientWorker::New(side->silent[0], mux::ClientStrategy{}, loop.clock());
    // The first pipe carries control bytes to the bridge, the second what the bridge sends back.
    auto [r, w] = pipe::New();
    auto [r2, w2] = pipe::New();
    control = w;
    auto ob = std::make_shared<session::Outbound>();
    // The bridge recognises the control stream by this domain; with another name it would dispatch
    // the session like any user's.
    ob->Target = net::Destination{net::DomainAddress(kControlDomain), net::Port(0), net::Network::UDP};
    auto took = base::testkit::RunCo(
        loop,
        client->Dispatch(session::ContextWithOutbounds(base::Context::Background(), {ob}), transport::Link{r, w2}));
    ASSERT_TRUE(took && *took);
    // Held so that the return pipe keeps its reader for as long as the test runs.
    keep = r2;
    loop.RunUntilIdle();
  }
  void TearDown() override {
    // This client is not in the portal's picker, so the base TearDown would not close it.
    client->Close();
    ReverseTest::TearDown();
  }
  // Sends the bytes in one write and runs the loop, so the bridge has dealt with them by the time
  // this returns.
  void Send(const std::string& bytes) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    auto w = base::testkit::RunCo(loop, control->WriteMultiBuffer(std::move(mb)));
    ASSERT_TRUE(w && *w);
    loop.RunUntilIdle();
  }

  std::shared_ptr<mux::ClientWorker> client;
  std::shared_ptr<pipe::Writer> control;
  std::shared_ptr<pipe::Reader> keep;
};

TEST_F(SilentPortalTest, IdleWorkerEndsAfterItsTimeAndIsReplaced) {
  auto w = bridge->Workers()[0];
  // Closed between one and two time-outs of 60 s after the last control packet.
  loop.Advance(std::chrono::seconds(58));
  EXPECT_FALSE(w->Closed());
  // 58 + 63 = 121 s, just past two time-outs of 60 s, the latest moment at which the worker may
  // still be open.
  loop.Advance(std::chrono::seconds(63));
  EXPECT_TRUE(w->Closed());
  // The monitor has dialled a new connection in its place.
  EXPECT_GE(side->bridgeTags.size(), 2u);
  // The dead worker has left the list; the one there now is another object, dialled to the same
  // silent side.
  ASSERT_EQ(bridge->Workers().size(), 1u);
  EXPECT_NE(bridge->Workers()[0], w);
}

TEST_F(SilentPortalTest, ControlPacketsSetStateAndABadOneClosesTheWorker) {
  auto w = bridge->Workers()[0];
  // DRAIN makes the worker inactive for new sessions and leaves it open, so a later message can
  // still change its state.
  Control drain;
  drain.set_state(Control::DRAIN);
  FillInRandom(drain);
  Send(drain.SerializeAsString());
  EXPECT_EQ(w->State(), Control::DRAIN);
  EXPECT_FALSE(w->IsActive());
  EXPECT_FALSE(w->Closed());
  // No state is set, so the message carries the default, and the worker goes back from DRAIN to
  // ACTIVE.
  Control active;
  FillInRandom(active);
  Send(active.SerializeAsString());
  EXPECT_EQ(w->State(), Control::ACTIVE);
  // A truncated varint is no Control message.
  Send(std::string("\x08\xff", 2));
  EXPECT_TRUE(w->Closed());
}

TEST_F(SilentPortalTest, OtherCaseOfTheControlTargetIsDispatchedNormally) {
  auto [r, w] = pipe::New();
  auto [r2, w2] = pipe::New();
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = Tcp("Reverse.vorn.invalid", 0);
  auto took = base::testkit::RunCo(
      loop, client->Dispatch(session::ContextWithOutbounds(base::Context::Background(), {ob}), transport::Link{r, w2}));
  ASSERT_TRUE(took && *took);
  // The session reaches the bridge with its first data, so without this byte `seen` would stay
  // empty.
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
  auto written = base::testkit::RunCo(loop, w->WriteMultiBuffer(std::move(mb)));
  ASSERT_TRUE(written && *written);
  loop.RunUntilIdle();
  ASSERT_EQ(side->seen.size(), 1u);
  EXPECT_EQ(side->seen[0].first.String(), Tcp("Reverse.vorn.invalid", 0).String());
  // The session shared the bridge's connection with the control stream and did not upset it.
  EXPECT_FALSE(bridge->Workers()[0]->Closed());
}

// A connection to the portal's domain becomes a bridge if its inbound tag or its user's email is
// configured. With neither configured nothing is accepted, as the last row shows.
TEST_F(ReverseTest, PortalTakesBridgesOnlyThroughConfiguredInboundsOrUsers) {
  struct Case {
    const char* name;
    std::vector<std::string> tags, users;
    std::string inbound, email;
    bool taken;
  };
  const Case cases[] = {
      {"configured inbound", {"bridge-in"}, {}, "bridge-in", "", true},
      {"other inbound", {"bridge-in"}, {}, "public", "", false},
      {"configured user", {}, {"b@test"}, "public", "b@test", true},
      {"other user", {}, {"b@test"}, "public", "u@test", false},
      {"names neither", {}, {}, "bridge-in", "b@test", false},
  };
  for (const auto& c : cases) {
    PortalConfig pc;
    pc.set_tag("portal");
    pc.set_domain(kPortalDomain);
    for (auto& t : c.tags) pc.add_inbound_tag(t);
    for (auto& u : c.users) pc.add_user(u);
    // A fresh portal for each row, so its worker list starts empty and the count below belongs to
    // this row.
    MakePortal(pc);
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    auto out = std::make_shared<Outcome>();
    auto t = loop.Spawn(
        Handle(portal, WithRecords(c.inbound, Tcp(kPortalDomain, 0), c.email), transport::Link{upR, downW}, out));
    (void)t;
    loop.RunUntilIdle();
    // `done` is expected for accepted bridges too: HandleConnection returns after registering the
    // worker and does not wait for the connection to end.
    ASSERT_TRUE(out->done) << c.name;
    EXPECT_EQ(bool(out->result), c.taken) << c.name;
    EXPECT_EQ(portal->Picker()->Workers().size(), c.taken ? 1u : 0u) << c.name;
    if (!c.taken) {
      // The refused connection is ended: its other side reads no more.
      auto rr = base::testkit::RunCo(loop, downR->ReadMultiBuffer());
      ASSERT_TRUE(rr) << c.name;
      EXPECT_TRUE(rr->err) << c.name;
    }
    // Closed before the next row replaces the portal, while its picker can still be reached.
    for (auto& w : portal->Picker()->Workers()) w->Client()->Close();
    loop.RunUntilIdle();
  }
}

// Open uses the inbound "public", which the portal does not take bridges from. The portal's domain
// is refused on any port tried here, and the control target over TCP as well as UDP.
TEST_F(ReverseTest, UsersCannotReachThePortalDomainOrTheControlTarget) {
  StartBridge();
  const net::Destination targets[] = {
      Tcp(kPortalDomain, 0),
      Tcp(kPortalDomain, 443),
      Tcp(kControlDomain, 0),
      net::Destination{net::DomainAddress(kControlDomain), net::Port(0), net::Network::UDP},
  };
  for (const auto& t : targets) {
    auto c = Open(t);
    ASSERT_TRUE(c.outcome->done) << t.String();
    EXPECT_FALSE(c.outcome->result) << t.String();
  }
  // None of the attempts got through to the bridge's side, registered as a worker or disturbed the
  // real one.
  EXPECT_TRUE(side->seen.empty());
  EXPECT_EQ(portal->Picker()->Workers().size(), 1u);
  EXPECT_TRUE(bridge->Workers()[0]->IsActive());
}

// Sends one datagram addressed to `to` and gives the address of the one that comes back.
asio::awaitable<std::string> DatagramTrip(transport::Link link, net::Destination to) {
  buf::Buffer b = buf::New();
  (void)b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("dgram"), 5));
  // The address travels with the buffer, beside the payload and not in it.
  b.UDP = to;
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  auto w = co_await link.Writer->WriteMultiBuffer(std::move(mb));
  if (!w) co_return "write failed";
  auto rr = co_await link.Reader->ReadMultiBuffer();
  // "nothing" means that the read gave no datagram, "none" that one came without an address, so a
  // failed comparison shows which of the two happened.
  std::string from = rr.mb.empty() ? "nothing" : (rr.mb[0].UDP ? rr.mb[0].UDP->String() : "none");
  buf::ReleaseMulti(rr.mb);
  co_return from;
}

TEST_F(ReverseTest, UdpDatagramAddressesAreRewrittenBetweenTargetAndOriginalTarget) {
  StartBridge();
  auto udp = [](const std::string& host, uint16_t port) {
    return net::Destination{net::ParseAddress(host), net::Port(port), net::Network::UDP};
  };
  struct Case {
    const char* name;
    net::Destination target;
    std::optional<net::Destination> original;
    net::Destination sentTo;
    // `atBridge` is the address DatagramEcho records, `backFrom` the one on the reply that the
    // user reads.
    std::string atBridge, backFrom;
  };
  // A sniffed name replaced the address that the application sent to.
  const Case cases[] = {
      {"to the original address", udp("dns.test", 53), udp("127.0.0.53", 53), udp("127.0.0.53", 53), "udp:dns.test:53",
       "udp:127.0.0.53:53"},
      {"to another peer", udp("dns.test", 53), udp("127.0.0.53", 53), udp("127.0.0.9", 53), "udp:127.0.0.9:53",
       "udp:127.0.0.9:53"},
      {"original equals target", udp("127.0.0.53", 53), std::nullopt, udp("127.0.0.53", 53), "udp:127.0.0.53:53",
       "udp:127.0.0.53:53"},
      {"no original", udp("dns.test", 53), net::Destination{}, udp("127.0.0.53", 53), "udp:127.0.0.53:53",
       "udp:127.0.0.53:53"},
  };
  for (const auto& c : cases) {
    // Emptied in place, because echo tasks already running hold this same vector.
    side->datagrams->clear();
    auto conn = Open(c.target, "public", c.original);
    // The first datagram of a session travels under the session's target; the ones after it
    // carry their own addresses.
    auto first = base::testkit::RunCo(loop, DatagramTrip(conn.link, c.target));
    ASSERT_TRUE(first) << c.name;
    auto second = base::testkit::RunCo(loop, DatagramTrip(conn.link, c.sentTo));
    ASSERT_TRUE(second) << c.name;
    ASSERT_EQ(side->datagrams->size(), 2u) << c.name;
    // Entry 0 belongs to the datagram that opened the session; entry 1 is the one whose address
    // may have been rewritten.
    EXPECT_EQ((*side->datagrams)[1], c.atBridge) << c.name;
    EXPECT_EQ(*second, c.backFrom) << c.name;
    End(conn);
  }
}

// Asks for a worker in two ways while no bridge is connected: straight from a new portal's picker,
// and through a user connection, where the same error has to come out of HandleConnection.
TEST_F(ReverseTest, PickerErrors) {
  auto p = Portal::New(DefaultPortal(), nullptr, loop.clock());
  ASSERT_TRUE(p);
  auto none = (*p)->Picker()->PickAvailable();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("empty worker list"), std::string::npos);
  auto c = Open(Tcp("app.test", 80));
  ASSERT_TRUE(c.outcome->done);
  ASSERT_FALSE(c.outcome->result);
  EXPECT_NE(c.outcome->result.error().Text().find("empty worker list"), std::string::npos);
}

}  // namespace
}  // namespace vorn::reverse
