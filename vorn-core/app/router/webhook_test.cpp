/*
 * Checks the rule webhook from address parsing to shutdown. The pure functions are compared with
 * tables of exact strings, while the notifier posts to an in-memory HTTP peer on a test loop with
 * a manual clock. HookFixture joins the parts: its dial function wraps the peer's, so a test can
 * see what was dialled and how many bytes were read. A test sets the peer's reply, calls Make and
 * then Fire, which runs the loop until it is idle, so the checks after it see a settled state.
 * Time-outs and suppression windows are reached by advancing the clock.
 */
#include "vorn-core/app/router/webhook.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/http_peer.h"
#include "base/testing/testing.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/routing/session/session.h"

namespace vorn::router {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The fixture sets the clock to this time, so a posted body can be compared with a WebhookEvent
// call given the same value. It is a whole number of seconds, which the expected texts carry as
// "ts":1700000000.
const base::WallTime kNow = base::WallTime(std::chrono::seconds(1700000000));

// The host may be an IP address or a domain name, since the text goes through ParseAddress; the
// tests pass both.
net::Destination Dest(std::string_view host, uint16_t port, net::Network n = net::Network::TCP) {
  return net::Destination{net::ParseAddress(host), net::Port(port), n};
}

// A routing view that is not the core's own record view.
struct PlainContext final : routing::Context {
  // The two values a test can set. The other getters return constants, several of them empty, so
  // an event built from this view has to do without a source, a local address and attributes.
  std::string user;
  std::vector<net::Address> target_ips;
  const std::map<std::string, std::string>* GetAttributes() const override { return nullptr; }
  std::string GetInboundTag() const override { return "plain-in"; }
  std::vector<net::Address> GetLocalIPs() const override { return {}; }
  net::Port GetLocalPort() const override { return {}; }
  net::Network GetNetwork() const override { return net::Network::UDP; }
  std::string GetProtocol() const override { return "dns"; }
  bool GetSkipDNSResolve() const override { return false; }
  std::vector<net::Address> GetSourceIPs() const override { return {}; }
  net::Port GetSourcePort() const override { return {}; }
  std::string GetTargetDomain() const override { return ""; }
  std::vector<net::Address> GetTargetIPs() const override { return target_ips; }
  net::Port GetTargetPort() const override { return net::Port(53); }
  std::string GetUser() const override { return user; }
  net::Port GetVlessRoute() const override { return {}; }
};

// A record view with a user of that e-mail (none when empty).
routing::session::Context UserContext(const std::string& email) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = "in";
  // Without an e-mail the inbound has no user record at all, rather than a user whose e-mail is
  // empty.
  if (!email.empty()) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->Email = email;
    in->User = u;
  }
  // The target is the same whatever the e-mail, so contexts made here differ in their user alone.
  auto out = std::make_shared<session::Outbound>();
  out->Target = Dest("192.0.2.1", 80);
  return routing::session::Context(in, out, nullptr);
}

// The split is at the first ":/" only. "/a:/b:/c" therefore gives the socket "/a" and the path
// "/b:/c", and a ":/" further on stays part of the path. A socket without a path gets "/".
TEST(WebhookTarget, SocketsAndUrls) {
  struct Case {
    std::string address, url, socket;
  } cases[] = {
      {"http://hook.example:8080/in?x=1", "http://hook.example:8080/in?x=1", ""},
      {"https://hook.example/in", "https://hook.example/in", ""},
      {"/run/hook.sock", "http://localhost/", "/run/hook.sock"},
      {"/run/hook.sock:/events/in?x=1", "http://localhost/events/in?x=1", "/run/hook.sock"},
      {"/a:/b:/c", "http://localhost/b:/c", "/a"},
      {"@hook", "http://localhost/", "@hook"},
      {"@hook:/p", "http://localhost/p", "@hook"},
      // Neither absolute nor abstract: taken as a URL (which then fails to build).
      {"relative.sock:/p", "relative.sock:/p", ""},
  };
  for (const auto& tc : cases) {
    auto t = ParseWebhookTarget(tc.address);
    EXPECT_EQ(t.url, tc.url) << tc.address;
    EXPECT_EQ(t.socket, tc.socket) << tc.address;
  }
}

// Only a hyphen starts a new word: "X-API-KEY" becomes "X-Api-Key", while the underscore of "a_b"
// leaves its "b" in lower case. The space in "bad key" is outside the token set, so that name must
// come back untouched.
TEST(WebhookTarget, CanonicalHeaderKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"x", "X"},
      {"-a-b", "-A-B"},
      {"bad key", "bad key"},
      {"a_b", "A_b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Whole JSON texts are compared, so a change in key order, spacing or escaping fails just like a
// wrong value.
TEST(WebhookEvent, KeysValuesAndNulls) {
  // Every record present, an IPv6 target and local address, text that needs escaping.
  auto in = std::make_shared<session::Inbound>();
  in->Source = Dest("10.0.0.2", 5000);
  in->Local = Dest("fe80::1", 1080);
  in->Tag = "socks-in";
  in->Name = "socks";
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Email = "a<b>&c@x\"\n";
  user->Level = 3;
  in->User = user;
  auto out = std::make_shared<session::Outbound>();
  out->Target = Dest("2001:db8::1", 443);
  out->OriginalTarget = Dest("www.example.com", 443);
  auto content = std::make_shared<session::Content>();
  content->Protocol = "tls";
  routing::session::Context full(in, out, content);

  // An inbound without a user or name, a route target by name, no content.
  auto in2 = std::make_shared<session::Inbound>();
  auto out2 = std::make_shared<session::Outbound>();
  out2->Target = Dest("1.2.3.4", 80);
  out2->RouteTarget = Dest("sniffed.example", 80);
  routing::session::Context partial(in2, out2, nullptr);

  // The level and inbound name are expected as null even though a user is set, because none of the
  // getters of this view carries them.
  PlainContext plain;
  plain.user = "u@x";
  plain.target_ips = {net::ParseAddress("::1")};

  // A missing inbound gives a null "inboundName", while the blank inbound of `partial` gives "".
  // "inboundTag" is "" in both cases, and the network reads "unknown" here.
  routing::session::Context empty;

  struct Case {
    const char* name;
    const routing::Context* ctx;
    std::string tag;
    std::string want;
  } cases[] = {
      {"full", &full, "out<1>",
       R"({"email":"a\u003cb\u003e\u0026c@x\"\n","level":3,"protocol":"tls","network":"tcp",)"
       R"("source":"10.0.0.2:5000","destination":"[2001:db8::1]:443","originalTarget":"tcp:www.example.com:443",)"
       R"("routeTarget":null,"inboundTag":"socks-in","inboundName":"socks","inboundLocal":"[fe80::1]:1080",)"
       R"("outboundTag":"out\u003c1\u003e","ts":1700000000})"},
      {"partial", &partial, "direct",
       R"({"email":null,"level":null,"protocol":"","network":"tcp","source":null,)"
       R"("destination":"sniffed.example:80","originalTarget":null,"routeTarget":"tcp:sniffed.example:80",)"
       R"("inboundTag":"","inboundName":"","inboundLocal":null,"outboundTag":"direct","ts":1700000000})"},
      {"not the record view", &plain, "dns-out",
       R"({"email":"u@x","level":null,"protocol":"dns","network":"udp","source":null,"destination":"[::1]:53",)"
       R"("originalTarget":null,"routeTarget":null,"inboundTag":"plain-in","inboundName":null,"inboundLocal":null,)"
       R"("outboundTag":"dns-out","ts":1700000000})"},
      {"no records", &empty, "",
       R"({"email":null,"level":null,"protocol":"","network":"unknown","source":null,"destination":null,)"
       R"("originalTarget":null,"routeTarget":null,"inboundTag":"","inboundName":null,"inboundLocal":null,)"
       R"("outboundTag":"","ts":1700000000})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(WebhookEvent(*tc.ctx, tc.tag, kNow), tc.want) << tc.name;
}

// Counts the bytes read through the connections it wraps.
class CountingConn final : public base::Conn {
 public:
  // The counter is shared with the fixture and with every other wrapped connection, so it holds
  // the total over all of them.
  CountingConn(base::ConnPtr c, std::shared_ptr<std::atomic<size_t>> read) : c_(std::move(c)), read_(std::move(read)) {}
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override {
    auto n = co_await c_->Read(ctx, b);
    // Only a successful read adds to the total; an error is passed on unchanged.
    if (n) *read_ += *n;
    co_return n;
  }
  asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override {
    return c_->Write(ctx, d);
  }
  void Close() override { c_->Close(); }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { c_->SetWriteDeadline(t); }

 private:
  base::ConnPtr c_;
  std::shared_ptr<std::atomic<size_t>> read_;
};

// The parameters are taken by value because an awaitable starts suspended: the lambda in Make has
// returned, and its own arguments are gone, by the time the body runs.
asio::awaitable<base::Result<base::ConnPtr>> CountingDial(base::Context ctx, std::string network, std::string address,
                                                          base::DialFunc inner,
                                                          std::shared_ptr<std::atomic<size_t>> read,
                                                          std::shared_ptr<std::vector<std::string>> dialled) {
  // Has to come before the strings are moved into the inner dial. It also means that a dial that
  // fails is still listed.
  dialled->push_back(network + " " + address);
  auto c = co_await inner(std::move(ctx), std::move(network), std::move(address));
  if (!c) co_return c;
  co_return base::ConnPtr(std::make_shared<CountingConn>(*c, read));
}

// A notifier posting to an in-memory HTTP peer on the test loop and its manual clock.
struct HookFixture {
  // Declared first and so destroyed last: the peer, and the notifier built by Make, are given this
  // loop's clock.
  base::testkit::Loop loop;
  base::testkit::HttpPeerPtr peer = base::testkit::HttpPeer::New({.clock = &loop.clock()});
  // This counter and the list below are shared pointers because the dial function keeps copies of
  // both, and each wrapped connection keeps the counter.
  std::shared_ptr<std::atomic<size_t>> read = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::vector<std::string>> dialled = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<WebhookNotifier> hook;

  HookFixture() { loop.clock().SetWall(kNow); }
  // Closes the notifier while the loop can still run its coroutine, and before the peer goes. The
  // 10 s bound is above the 5 s time-out of a post, so a post left hanging by a test can end by
  // itself. The close must also succeed when the test has already closed the notifier.
  ~HookFixture() {
    if (hook) {
      EXPECT_TRUE(loop.Run(hook->Close(10s)).has_value());
    }
    peer->Close();
  }

  // Replaces the clock and the dial function of `opts`; limits such as max_in_flight are kept as
  // the caller set them.
  void Make(const WebhookConfig& config, WebhookOptions opts = {}) {
    opts.clock = &loop.clock();
    // Captures copies of what it needs instead of `this`, so the function does not depend on the
    // fixture's address.
    opts.dial = [inner = peer->Dialer(), read = read, dialled = dialled](base::Context c, std::string network,
                                                                         std::string address) {
      return CountingDial(std::move(c), std::move(network), std::move(address), inner, read, dialled);
    };
    auto h = WebhookNotifier::New(&config, std::move(opts));
    // New can succeed and still hand back a null notifier, so the result and the pointer are both
    // checked.
    ASSERT_TRUE(h && *h);
    hook = *h;
  }
  // The notifier's Fire only starts a task; running the loop until idle carries the post to the
  // peer. If the peer hangs, this returns with the post still in flight.
  void Fire(const routing::Context& ctx, const std::string& tag = "out") {
    hook->Fire(ctx, tag);
    loop.RunUntilIdle();
  }
};

// `dedup` is the suppression window in seconds; 0 turns suppression off.
WebhookConfig Config(std::string url, uint32_t dedup = 0) {
  WebhookConfig c;
  c.set_url(std::move(url));
  c.set_deduplication(dedup);
  return c;
}

TEST(Webhook, NoUrlNoNotifier) {
  const WebhookConfig empty;
  // The cast gives both list elements the same pointer type; with a bare nullptr the loop's list
  // type could not be deduced.
  for (const WebhookConfig* c : {static_cast<const WebhookConfig*>(nullptr), &empty}) {
    auto h = WebhookNotifier::New(c);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, nullptr);
  }
}

TEST(Webhook, PostsTheEventWithItsHeaders) {
  HookFixture f;
  f.peer->Set("/hook", base::testkit::HttpReply::Status(204));
  auto config = Config("http://hook.example:9000/hook?k=v");
  (*config.mutable_headers())["x-api-key"] = "secret";
  (*config.mutable_headers())["content-type"] = "application/vnd.event+json";
  f.Make(config);
  auto ctx = UserContext("a@x");
  f.Fire(ctx, "direct");
  auto got = f.peer->RequestsTo("/hook");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The peer files the request under its path, "/hook", while the target keeps the query.
  EXPECT_EQ(got[0].target, "/hook?k=v");
  EXPECT_EQ(got[0].body, WebhookEvent(ctx, "direct", kNow));
  // Reads all values of the header, not just one, to show that the configured type replaces the
  // default "application/json" instead of being sent beside it.
  EXPECT_EQ(got[0].headers.Values("Content-Type"), std::vector<std::string>{"application/vnd.event+json"});
  EXPECT_EQ(got[0].headers.Get("X-Api-Key"), "secret");
  EXPECT_EQ(got[0].headers.Get("Host"), "hook.example:9000");
  EXPECT_EQ(*f.dialled, std::vector<std::string>{"tcp hook.example:9000"});
  EXPECT_EQ(f.hook->InFlight(), 0u);
}

TEST(Webhook, SocketTargetTakesEveryConnection) {
  HookFixture f;
  f.peer->Set("/events", base::testkit::HttpReply::Status(200, "ok"));
  f.Make(Config("/run/tov/hook.sock:/events"));
  f.Fire(UserContext(""));
  f.Fire(UserContext(""));
  auto got = f.peer->RequestsTo("/events");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].headers.Get("Host"), "localhost");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json");
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(f.dialled->empty());
  for (const auto& d : *f.dialled) EXPECT_EQ(d, "unix /run/tov/hook.sock");
  EXPECT_EQ(f.dialled->size(), 1u) << "the second post reuses the kept connection";
}

// The window is per e-mail, across destinations; events without an e-mail always go.
TEST(Webhook, DuplicatesSuppressedInTheirWindow) {
  struct Step {
    base::Duration at;  // since the first event
    std::string email;
    bool sent;
  };
  struct Case {
    const char* name;
    uint32_t window;
    // In "one user" the event at 61 s goes although one was suppressed at 59 s, so a suppressed
    // event does not restart the window. The one at 100 s is 39 s after the last sent event and is
    // held back; the one at 121 s is exactly 60 s after it and goes, so the window's end is
    // already outside it.
    std::vector<Step> steps;
  } cases[] = {
      {"one user",
       60,
       {{0s, "a@x", true},
        {10s, "a@x", false},
        {59s, "a@x", false},
        {61s, "a@x", true},
        {100s, "a@x", false},
        {121s, "a@x", true}}},
      {"two users", 60, {{0s, "a@x", true}, {1s, "b@x", true}, {2s, "a@x", false}, {3s, "b@x", false}}},
      {"no e-mail", 60, {{0s, "", true}, {1s, "", true}, {2s, "", true}}},
      {"window off", 0, {{0s, "a@x", true}, {1s, "a@x", true}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new fixture for each case, so no remembered e-mail or clock time carries over.
    HookFixture f;
    f.peer->Set("/", base::testkit::HttpReply::Status(204));
    f.Make(Config("http://hook.example/", tc.window));
    base::Duration now{0};
    size_t want = 0;
    for (const auto& s : tc.steps) {
      // Steps give times since the first event, so the clock moves by the difference: from 59 s to
      // 61 s it advances 2 s.
      f.loop.Advance(s.at - now);
      now = s.at;
      f.Fire(UserContext(s.email));
      want += s.sent ? 1 : 0;
      // Compares the running total, so an event that should have been suppressed shows up at its
      // own step.
      EXPECT_EQ(f.peer->Requests().size(), want) << "at " << s.at.count();
    }
  }
}

// A receiver that never answers holds at most the bound of posts; the rest are dropped, and
// each held post ends with its time-out, after which events go again.
TEST(Webhook, InFlightBoundHoldsAgainstASilentReceiver) {
  // Declared before the fixture so that it still exists while the fixture's destructor closes the
  // notifier.
  log::testing::LogCapture logs;
  HookFixture f;
  base::testkit::HttpReply hang;
  hang.hang = true;
  f.peer->Set("/", hang);
  f.Make(Config("http://hook.example/"), WebhookOptions{.max_in_flight = 3});
  // The manual clock stands still during these ten events, so the three accepted posts share one
  // deadline. The other 7 find the bound reached and are dropped, each with a log line.
  for (int i = 0; i < 10; ++i) f.Fire(UserContext(""));
  EXPECT_EQ(f.peer->Requests().size(), 3u);
  EXPECT_EQ(f.hook->InFlight(), 3u);
  size_t dropped = 0;
  for (const auto& l : logs.Lines()) dropped += l.find("webhook: too many posts in flight") != std::string::npos;
  EXPECT_EQ(dropped, 7u);

  // Stops 100 ms short of the 5 s time-out, where all three posts must still be held; the next
  // step reaches 5000 ms exactly and ends them together.
  f.loop.Advance(4900ms);
  EXPECT_EQ(f.hook->InFlight(), 3u);
  f.loop.Advance(100ms);
  EXPECT_EQ(f.hook->InFlight(), 0u);
  size_t failed = 0;
  for (const auto& l : logs.Lines())
    failed += l.starts_with("[Info]") && l.find("webhook: POST failed: ") != std::string::npos;
  EXPECT_EQ(failed, 3u);

  f.Fire(UserContext(""));
  // A fourth request in total shows that the timed-out posts gave their places back.
  EXPECT_EQ(f.peer->Requests().size(), 4u);
  // Lets this last hanging post reach its time-out before the fixture is torn down.
  f.loop.Advance(5s);
}

// A long answer is read only up to the bound, then its connection is dropped.
TEST(Webhook, AnswerReadIsBounded) {
  HookFixture f;
  base::testkit::HttpReply big;
  // 64 MiB, far more than the 1024 bytes the notifier may read of an answer.
  big.generated = 64ull << 20;
  f.peer->Set("/", big);
  f.Make(Config("http://hook.example/"), WebhookOptions{.max_answer = 1024});
  f.Fire(UserContext(""));
  EXPECT_EQ(f.hook->InFlight(), 0u) << "the post ended without reading the whole answer";
  // The count is taken at the connection, so it includes the answer's headers and may include data
  // buffered ahead. The limit is therefore a loose 1 MiB, still only a 64th of the body.
  EXPECT_LT(f.read->load(), size_t{1} << 20);
}

TEST(Webhook, FailuresAreLoggedAndLost) {
  struct Case {
    const char* name;
    std::string url;
    int status;  // 0: the dial fails
    // Extra headers for the post. In the two cases with an unacceptable name or value, the post
    // must fail before any request reaches the peer.
    std::map<std::string, std::string> headers;
    std::string want;  // the log line's start, "" for none
    bool sent;
  } cases[] = {
      {"ok", "http://hook.example/", 204, {}, "", true},
      {"server error",
       "http://hook.example/",
       500,
       {},
       "[Warning] app/router: webhook: POST returned status 500",
       true},
      {"not found", "http://hook.example/", 404, {}, "[Warning] app/router: webhook: POST returned status 404", true},
      {"dial fails", "http://hook.example/", 0, {}, "[Info] app/router: webhook: POST failed: ", false},
      {"bad url", "relative.sock:/p", 204, {}, "[Warning] app/router: webhook: request build failed: ", false},
      {"header with a line break",
       "http://hook.example/",
       204,
       {{"X-A", "1\r\nX-Injected: 1"}},
       "[Info] app/router: webhook: POST failed: invalid header field value for \"X-A\"",
       false},
      {"header name not a token",
       "http://hook.example/",
       204,
       {{"X A", "1"}},
       "[Info] app/router: webhook: POST failed: invalid header field name \"X A\"",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::LogCapture logs;
    HookFixture f;
    f.peer->Set("/", base::testkit::HttpReply::Status(tc.status));
    auto config = Config(tc.url);
    for (const auto& [k, v] : tc.headers) (*config.mutable_headers())[k] = v;
    WebhookOptions opts;
    f.Make(config, opts);
    // Closed only after Make has taken the peer's dial function, so the notifier is built normally
    // and the failure comes with the post itself.
    if (tc.status == 0) f.peer->Close();
    f.Fire(UserContext("a@x"));
    EXPECT_EQ(f.peer->Requests().size(), tc.sent ? 1u : 0u);
    EXPECT_EQ(f.hook->InFlight(), 0u);
    std::vector<std::string> hook_lines;
    for (const auto& l : logs.Lines()) {
      if (l.find("webhook:") != std::string::npos) hook_lines.push_back(l);
    }
    if (tc.want.empty()) {
      // The streamed front() is evaluated only when the check fails, which is when there is a line
      // to show.
      EXPECT_TRUE(hook_lines.empty()) << hook_lines.front();
    } else {
      ASSERT_EQ(hook_lines.size(), 1u);
      // Only the start is compared, as the rest of a failure line depends on the error text of the
      // layer below.
      EXPECT_TRUE(hook_lines[0].starts_with(tc.want)) << hook_lines[0];
    }
  }
}

// Close waits for the posts in flight (they end with their time-out); events after it are
// dropped, and a second close does nothing more.
TEST(Webhook, CloseWaitsForPostsInFlight) {
  HookFixture f;
  base::testkit::HttpReply hang;
  hang.hang = true;
  f.peer->Set("/", hang);
  // The window of 30 s gives the notifier a suppression cleanup to end, which the check on pending
  // timers relies on. The events have no e-mail, so both are still sent.
  f.Make(Config("http://hook.example/", 30));
  f.Fire(UserContext(""));
  f.Fire(UserContext(""));
  ASSERT_EQ(f.hook->InFlight(), 2u);
  auto closing = f.loop.Spawn(f.hook->Close(10s));
  f.loop.RunUntilIdle();
  EXPECT_FALSE(closing.Done());
  // Fired while the close is still waiting: the count of requests has to stay at 2.
  f.Fire(UserContext(""));
  EXPECT_EQ(f.peer->Requests().size(), 2u);
  f.loop.Advance(5s);
  ASSERT_TRUE(closing.Done());
  EXPECT_TRUE(closing.Take().has_value());
  EXPECT_EQ(f.hook->InFlight(), 0u);
  // Counts every timer left on the clock, so a leftover from a post or from the close bound would
  // fail here too.
  EXPECT_EQ(f.loop.clock().Pending(), 0u) << "the cleanup timer is gone";
  f.hook->Close();
}

// A close bound shorter than the posts' time-out cancels them at the bound.
TEST(Webhook, CloseBoundCancelsLatePosts) {
  HookFixture f;
  base::testkit::HttpReply hang;
  hang.hang = true;
  f.peer->Set("/", hang);
  f.Make(Config("http://hook.example/"));
  f.Fire(UserContext(""));
  // The bound of 1 s ends well before the posts' 5 s time-out, so the close can only finish by
  // cancelling.
  auto closing = f.loop.Spawn(f.hook->Close(1s));
  f.loop.Advance(1s);
  ASSERT_TRUE(closing.Done());
  EXPECT_EQ(f.hook->InFlight(), 0u);
}

}  // namespace
}  // namespace vorn::router
