#include "vorn-core/app/dispatcher/default.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testing/testing.h"
#include "vorn-core/app/stats/stats.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::dispatcher {
namespace {

namespace asio = boost::asio;
using base::testkit::Loop;

// What an outbound handler saw of the requests it carried.
struct Carried {
  std::string tag;
  std::string forced;  // the forced-tag attribute as the handler saw it
  // Shares the reader and writer with the dispatcher, so a test can play the outbound side after
  // the handler has returned. Holding it also keeps those ends alive.
  transport::Link link;
};

// Notes the request and returns at once, without moving any data. The log is not owned and has to
// outlive the handler.
class RecordingHandler final : public outbound::Handler {
 public:
  RecordingHandler(std::string tag, std::vector<Carried>* log) : tag_(std::move(tag)), log_(log) {}
  asio::awaitable<void> Dispatch(base::Context ctx, transport::Link link) override {
    auto content = session::ContentFromContext(ctx);
    // The attribute is copied now, because the content record is shared and could have changed by
    // the time the test looks.
    log_->push_back(Carried{tag_, content ? content->Attribute("forcedOutboundTag") : "", link});
    co_return;
  }
  std::unique_ptr<serial::TypedMessage> ProxySettings() const override { return nullptr; }
  std::unique_ptr<serial::TypedMessage> SenderSettings() const override { return nullptr; }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::string Tag() const override { return tag_; }

 private:
  std::string tag_;
  std::vector<Carried>* log_;
};

// Keeps handlers by tag. Removing and listing do nothing, as the dispatcher calls neither.
class Handlers final : public outbound::Manager {
 public:
  base::Result<void> AddHandler(base::Context, std::shared_ptr<outbound::Handler> h) override {
    // The first handler added becomes the default, so the order in which the Fixture adds them
    // matters.
    if (!default_) default_ = h;
    byTag_[h->Tag()] = h;
    return base::Ok();
  }
  std::shared_ptr<outbound::Handler> GetDefaultHandler() override { return default_; }
  std::shared_ptr<outbound::Handler> GetHandler(const std::string& tag) override {
    auto it = byTag_.find(tag);
    // Null for an unknown tag is what makes route refuse the request.
    return it == byTag_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<outbound::Handler>> ListHandlers(base::Context) override { return {}; }
  base::Result<void> RemoveHandler(base::Context, const std::string&) override { return base::Ok(); }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  std::shared_ptr<outbound::Handler> default_;
  std::map<std::string, std::shared_ptr<outbound::Handler>> byTag_;
};

// A route to `tag` (with `rule` as its rule's tag) over the request's own view.
class FixedRoute final : public routing::Route {
 public:
  FixedRoute(std::shared_ptr<routing::Context> c, std::string tag, std::string rule)
      : c_(std::move(c)), tag_(std::move(tag)), rule_(std::move(rule)) {}
  std::vector<std::string> GetOutboundGroupTags() const override { return {}; }
  std::string GetOutboundTag() const override { return tag_; }
  std::string GetRuleTag() const override { return rule_; }
  const std::map<std::string, std::string>* GetAttributes() const override { return c_->GetAttributes(); }
  std::string GetInboundTag() const override { return c_->GetInboundTag(); }
  std::vector<net::Address> GetLocalIPs() const override { return c_->GetLocalIPs(); }
  net::Port GetLocalPort() const override { return c_->GetLocalPort(); }
  net::Network GetNetwork() const override { return c_->GetNetwork(); }
  std::string GetProtocol() const override { return c_->GetProtocol(); }
  bool GetSkipDNSResolve() const override { return c_->GetSkipDNSResolve(); }
  std::vector<net::Address> GetSourceIPs() const override { return c_->GetSourceIPs(); }
  net::Port GetSourcePort() const override { return c_->GetSourcePort(); }
  std::string GetTargetDomain() const override { return c_->GetTargetDomain(); }
  std::vector<net::Address> GetTargetIPs() const override { return c_->GetTargetIPs(); }
  net::Port GetTargetPort() const override { return c_->GetTargetPort(); }
  std::string GetUser() const override { return c_->GetUser(); }
  net::Port GetVlessRoute() const override { return c_->GetVlessRoute(); }

 private:
  std::shared_ptr<routing::Context> c_;
  std::string tag_, rule_;
};

// Routes to `tag` when it is set, else finds no route; counts its calls.
class FixedRouter final : public routing::Router {
 public:
  base::Result<void> AddRule(const serial::TypedMessage&, bool) override { return base::Ok(); }
  std::vector<std::shared_ptr<routing::Route>> ListRule() override { return {}; }
  asio::awaitable<base::Result<std::shared_ptr<routing::Route>>> PickRoute(
      std::shared_ptr<routing::Context> ctx) override {
    // Counted before the decision, so a call that finds no route is counted too.
    ++asked;
    // The dispatcher takes this error as "no route" and goes on to the default handler.
    if (tag.empty()) co_return base::Fail(common::ErrUndecided());
    co_return std::shared_ptr<routing::Route>(std::make_shared<FixedRoute>(ctx, tag, rule));
  }
  base::Result<void> RemoveRule(const std::string&) override { return base::Ok(); }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  // Set by a test before it sends the request; they are read at the time of the call.
  std::string tag, rule;
  int asked = 0;
};

// The default policy with the three per-user statistics on.
class CountingPolicy final : public policy::Manager {
 public:
  // The level is ignored, so every user gets the statistics. The rest of the session policy stays
  // at its defaults.
  policy::Session ForLevel(uint32_t) const override {
    policy::Session s = policy::SessionDefault();
    s.Stats = policy::Stats{true, true, true};
    return s;
  }
  policy::System ForSystem() const override { return {}; }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
};

// An IP address and not a name, so that a sniffed domain in its place is easy to tell apart.
const net::Destination kTarget{net::ParseAddress("192.0.2.10"), net::Port(443), net::Network::TCP};

// One dispatcher with everything it needs. The handlers hold a pointer to carried, which is
// declared before them and is therefore destroyed after them. Unless a test passes another policy,
// the default one is used.
struct Fixture {
  explicit Fixture(std::shared_ptr<policy::Manager> policy = std::make_shared<policy::DefaultManager>()) {
    // "default" comes first because Handlers makes the first one its default handler.
    for (const char* tag : {"default", "routed", "forced"}) {
      (void)handlers->AddHandler(base::Context(), std::make_shared<RecordingHandler>(tag, &carried));
    }
    // An EXPECT is used because the fatal ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(d->Init({}, handlers, router, std::move(policy), stats));
  }
  // Cancels the routing tasks that Dispatch may have left running, before the members go away.
  ~Fixture() { (void)d->Close(); }

  // A request context from the inbound tagged `inbound` with an access record, and the
  // forced tag when given.
  base::Context Request(const std::string& inbound, const std::string& forced = "",
                        std::shared_ptr<const protocol::MemoryUser> user = nullptr) {
    auto in = std::make_shared<session::Inbound>();
    in->Tag = inbound;
    // The address of this source is what the user's online map is expected to list, without the
    // port.
    in->Source = net::Destination{net::ParseAddress("10.0.0.5"), net::Port(40000), net::Network::TCP};
    in->User = std::move(user);
    base::Context ctx = session::ContextWithInbound(base::Context(), in);
    // The outbound is supplied here so that the test can read it back through its own context.
    // Prepare would add a missing one to its own copy of the context, out of the test's sight.
    ctx = session::ContextWithOutbounds(ctx, {std::make_shared<session::Outbound>()});
    auto content = std::make_shared<session::Content>();
    if (!forced.empty()) content->SetAttribute("forcedOutboundTag", forced);
    ctx = session::ContextWithContent(ctx, content);
    // Replaced on each call, so access belongs to the latest request.
    access = std::make_shared<log::AccessMessage>();
    return log::ContextWithAccessMessage(ctx, access);
  }

  Loop loop;
  std::vector<Carried> carried;
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::shared_ptr<FixedRouter> router = std::make_shared<FixedRouter>();
  std::shared_ptr<stats::Manager> stats = app::stats::NewManager();
  std::shared_ptr<DefaultDispatcher> d = std::make_shared<DefaultDispatcher>();
  std::shared_ptr<log::AccessMessage> access;
};

// Both ends of a single pipe, enough for tests that do not look at the traffic: what is written to
// this link would come back on its reader.
transport::Link PipeLink() {
  auto [r, w] = pipe::New();
  return transport::Link{r, w};
}

// The handler chosen, the access record's Detour and the forced tag cleared before the
// handler runs, for every kind of route.
TEST(DefaultDispatcher, RouteKindsAndDetour) {
  // Each row sets the inbound tag, the forced tag and the router's answer, then names the handler
  // and Detour expected. An empty route makes the router find none. The forced row also sets a
  // route, to show that the forced tag wins over it.
  struct Case {
    const char* name;
    std::string inbound, forced, route, rule;
    std::string handler, detour;
    bool routerAsked;
  } cases[] = {
      {"rule's route", "tun-in", "", "routed", "r1", "routed", "tun-in -> routed", true},
      {"route without a rule tag", "tun-in", "", "routed", "", "routed", "tun-in -> routed", true},
      {"default handler", "tun-in", "", "", "", "default", "tun-in >> default", true},
      {"forced tag", "tun-in", "forced", "routed", "", "forced", "tun-in ==> forced", false},
      {"no inbound tag", "", "", "routed", "", "routed", "routed", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::LogCapture logs;
    // A new fixture for each row, so that carried and the router's count start from nothing.
    Fixture f;
    f.router->tag = tc.route;
    f.router->rule = tc.rule;
    base::Context ctx = f.Request(tc.inbound, tc.forced);
    auto r = f.loop.Run(f.d->DispatchLink(ctx, kTarget, PipeLink()));
    // The first half checks that the loop run gave a result, the second that the dispatcher's own
    // result is a success.
    ASSERT_TRUE(r && *r);
    ASSERT_EQ(f.carried.size(), 1u);
    EXPECT_EQ(f.carried[0].tag, tc.handler);
    // The tag has to be gone by the time the handler runs, also in the row that set it.
    EXPECT_EQ(f.carried[0].forced, "");
    // A forced tag skips the router altogether, so its count stays at 0 in that row.
    EXPECT_EQ(f.router->asked, tc.routerAsked ? 1 : 0);
    EXPECT_EQ(f.access->Detour, tc.detour);
    // Read through the test's own context, which shows that route wrote to the shared outbound
    // record.
    EXPECT_EQ(session::OutboundsFromContext(ctx).back()->Tag, tc.handler);
    bool logged = false;
    // Compared by pointer: the very record placed in the context has to be logged, not a message
    // with equal text.
    for (const auto& m : logs.Messages()) logged = logged || m.get() == f.access.get();
    EXPECT_TRUE(logged) << "the access record was not logged";
  }
}

// A forced tag or a route that names no handler closes the connection (the routing side's
// writer closed, its reader interrupted) and never falls back to the default handler.
TEST(DefaultDispatcher, MissingHandlerRefusesTheConnection) {
  // "gone" is not among the tags the Fixture adds. The two rows reach the missing handler by the
  // two different branches of route.
  struct Case {
    const char* name;
    std::string forced, route;
  } cases[] = {{"forced tag", "gone", ""}, {"routed tag", "", "gone"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::LogCapture logs;
    Fixture f;
    f.router->tag = tc.route;
    auto inbound = f.loop.Run(f.d->Dispatch(f.Request("tun-in", tc.forced), kTarget));
    // Dispatch still succeeds, because it returns the caller's ends without waiting for the route.
    ASSERT_TRUE(inbound && *inbound);
    // Lets the routing task finish, so that the refusal has happened before the pipe ends are
    // examined.
    f.loop.RunUntilIdle();
    EXPECT_TRUE(f.carried.empty());
    // The routing side closed its writer with nothing written, so the caller's first read meets
    // end of file.
    auto end = f.loop.Run((*inbound)->Reader->ReadMultiBuffer());
    ASSERT_TRUE(end && end->err);
    EXPECT_TRUE(base::IsEof(*end->err));
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, buf::testing::AsBytes(std::string("late")));
    auto w = f.loop.Run((*inbound)->Writer->WriteMultiBuffer(std::move(mb)));
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);  // the routing side's reader was interrupted
  }
}

// With the policy's statistics on, a user's traffic is counted both ways and its source is
// in the user's online map while the request's context runs; a user without an e-mail
// address is not counted.
TEST(DefaultDispatcher, PerUserCountersAndOnlineMap) {
  Fixture f(std::make_shared<CountingPolicy>());
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Email = "u@example.com";
  // The cancel sits on top of the request's context, so the test can end the request at a chosen
  // moment.
  auto [ctx, cancel] = base::WithCancel(f.Request("tun-in", "", user));
  auto inbound = f.loop.Run(f.d->Dispatch(ctx, kTarget));
  ASSERT_TRUE(inbound && *inbound);
  ASSERT_EQ(f.carried.size(), 1u);
  // The handler's side of the pipes; writing here plays the answer from the target.
  const transport::Link outbound = f.carried[0].link;

  buf::MultiBuffer up;
  buf::MergeBytes(up, buf::testing::AsBytes(std::string("hello")));
  // Dispatch counts uplink as the caller writes, so the 5 bytes of "hello" count although nobody
  // reads them.
  ASSERT_TRUE(f.loop.Run((*inbound)->Writer->WriteMultiBuffer(std::move(up))));
  buf::MultiBuffer down;
  buf::MergeBytes(down, buf::testing::AsBytes(std::string("answer!")));
  ASSERT_TRUE(f.loop.Run(outbound.Writer->WriteMultiBuffer(std::move(down))));

  const std::string base = "user>>>u@example.com>>>";
  auto upC = f.stats->GetCounter(base + "traffic>>>uplink");
  auto downC = f.stats->GetCounter(base + "traffic>>>downlink");
  ASSERT_TRUE(upC && downC);
  // 5 is the length of "hello" and 7 that of "answer!". Different lengths would show the two
  // directions being swapped.
  EXPECT_EQ(upC->Value(), 5);
  EXPECT_EQ(downC->Value(), 7);
  auto online = f.stats->GetOnlineMap(base + "online");
  ASSERT_TRUE(online);
  EXPECT_EQ(online->List(), std::vector<std::string>{"10.0.0.5"});
  // Ending the context fires the callback that TrackOnline registered, which takes the address out
  // of the map. The loop then runs until idle before the count is checked.
  cancel();
  f.loop.RunUntilIdle();
  EXPECT_EQ(online->Count(), 0);

  // The caller's link: the time-out reader counts what is read, the writer what is written.
  auto [lr, lw] = pipe::New();
  auto [rr, rw] = pipe::New();
  // The test keeps lw to feed the link. The handler gets wrapped forms of lr and rw, so the
  // counting happens inside the dispatcher's wrappers.
  auto linked = f.loop.Run(f.d->DispatchLink(f.Request("tun-in", "", user), kTarget, transport::Link{lr, rw}));
  ASSERT_TRUE(linked && *linked);
  ASSERT_EQ(f.carried.size(), 2u);
  buf::MultiBuffer in;
  buf::MergeBytes(in, buf::testing::AsBytes(std::string("abc")));
  ASSERT_TRUE(f.loop.Run(lw->WriteMultiBuffer(std::move(in))));
  // With a caller's link, uplink is counted on reading, so the 3 bytes of "abc" count here and not
  // when they were written to lw.
  auto got = f.loop.Run(f.carried[1].link.Reader->ReadMultiBuffer());
  ASSERT_TRUE(got);
  buf::ReleaseMulti(got->mb);
  buf::MultiBuffer out;
  buf::MergeBytes(out, buf::testing::AsBytes(std::string("xy")));
  ASSERT_TRUE(f.loop.Run(f.carried[1].link.Writer->WriteMultiBuffer(std::move(out))));
  // The same user shares the counters of the first request, so the sums go on: 5 + 3 = 8 up, and 7
  // + 2 = 9 down for "xy".
  EXPECT_EQ(upC->Value(), 8);
  EXPECT_EQ(downC->Value(), 9);

  auto anonymous = std::make_shared<protocol::MemoryUser>();
  auto plain = f.loop.Run(f.d->Dispatch(f.Request("tun-in", "", anonymous), kTarget));
  ASSERT_TRUE(plain && *plain);
  // The name that StatsFor would build for a user without an e-mail. Its early return keeps such a
  // counter from being registered, so the lookup finds nothing.
  EXPECT_EQ(f.stats->GetCounter("user>>>>>>traffic>>>uplink"), nullptr);
}

// A destination without a network is refused by DispatchLink with the error, and nothing
// is dispatched.
TEST(DefaultDispatcher, DispatchLinkRefusesAnUnknownNetwork) {
  Fixture f;
  net::Destination none = kTarget;
  none.Network = net::Network::Unknown;
  auto r = f.loop.Run(f.d->DispatchLink(f.Request("tun-in"), none, PipeLink()));
  // The run itself has to give a result; the failure expected next is the one DispatchLink
  // returned.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Text().find("Dispatcher: Invalid destination."), std::string::npos) << r->error().Text();
  EXPECT_TRUE(f.carried.empty());
  // The network is checked before anything else, so the router is not asked either.
  EXPECT_EQ(f.router->asked, 0);
}

// A sniffed HTTP host replaces the target (or only the routing target), unless excluded,
// through both entries, and the handler still reads every byte that sniffing looked at.
TEST(DefaultDispatcher, SniffedDomainAndTheBytesBehindIt) {
  const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  // The port is that of the original target, because sniffing replaces the address alone.
  const net::Destination sniffed{net::ParseAddress("example.com"), kTarget.Port, net::Network::TCP};
  struct Case {
    const char* name;
    bool viaDispatch, routeOnly;
    std::vector<std::string> exclude;
    // An empty routeTarget stands for a record that sniffing did not touch. In the route-only rows
    // target stays at kTarget and the domain appears in routeTarget.
    net::Destination target, routeTarget;
  } cases[] = {
      {"DispatchLink, target", false, false, {}, sniffed, {}},
      {"DispatchLink, route only", false, true, {}, kTarget, sniffed},
      {"DispatchLink, excluded domain", false, false, {"example.com"}, kTarget, {}},
      {"Dispatch, target", true, false, {}, sniffed, {}},
      {"Dispatch, route only", true, true, {}, kTarget, sniffed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    base::Context ctx = f.Request("tun-in");
    auto content = session::ContentFromContext(ctx);
    // Changed on the shared content record before the request is sent, because Prepare copies the
    // sniffing request when the dispatcher is entered.
    content->SniffingRequest.Enabled = true;
    content->SniffingRequest.RouteOnly = tc.routeOnly;
    content->SniffingRequest.OverrideDestinationForProtocol = {"http"};
    content->SniffingRequest.ExcludeForDomain = tc.exclude;
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, buf::testing::AsBytes(request));
    if (tc.viaDispatch) {
      auto inbound = f.loop.Run(f.d->Dispatch(ctx, kTarget));
      ASSERT_TRUE(inbound && *inbound);
      // Dispatch has returned while its task is still sniffing, so the request can be written
      // afterwards, as a real caller would do.
      ASSERT_TRUE(f.loop.Run((*inbound)->Writer->WriteMultiBuffer(std::move(mb))));
      f.loop.RunUntilIdle();
    } else {
      auto [r, w] = pipe::New();
      // DispatchLink does not return until sniffing and the handler are done, so the bytes have to
      // be in the pipe beforehand.
      ASSERT_TRUE(f.loop.Run(w->WriteMultiBuffer(std::move(mb))));
      auto done = f.loop.Run(f.d->DispatchLink(ctx, kTarget, transport::Link{r, w}));
      ASSERT_TRUE(done && *done);
    }
    ASSERT_EQ(f.carried.size(), 1u);
    // Expected in the excluded row too, since the protocol is recorded before the override is
    // decided. The override list says "http", so the two strings need not be equal for the domain
    // to apply.
    EXPECT_EQ(content->Protocol, "http1");
    const auto& ob = *session::OutboundsFromContext(ctx).back();
    EXPECT_EQ(ob.Target.String(), tc.target.String());
    EXPECT_EQ(ob.RouteTarget.String(), tc.routeTarget.String());
    // Reads through the cache that sniffLink put in front of the pipe. Bytes used up by sniffing
    // and not given back would be missing from seen.
    auto read = f.loop.Run(f.carried[0].link.Reader->ReadMultiBuffer());
    ASSERT_TRUE(read);
    std::string seen;
    for (auto& b : read->mb) seen += b.String();
    buf::ReleaseMulti(read->mb);
    EXPECT_EQ(seen, request);
  }
}

}  // namespace
}  // namespace vorn::dispatcher
