/*
 * Runs the prober against loopback servers and compares its results and log lines with exact
 * expected values. The fixture starts a TLS server, a plain HTTP server, a listener that never
 * accepts and a port that refuses connections, and builds Options that point every target at them.
 * Each test changes the setting it is about, hands the Options to a new Prober and runs one
 * coroutine to its end. All probers of a test share one manual clock, so a step takes 0s unless
 * the test itself moves time. The last two tests need no network: they check the error texts and
 * the line format directly.
 */
#include "clientcore/shared/prober/prober.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/http/tls.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "clientcore/shared/gw/errors.h"
#include "tests/fixtures/dial.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"

namespace tov::prober {
namespace {

namespace asio = boost::asio;
using base::testkit::RunCo;
using namespace std::chrono_literals;
using namespace tests::fixtures;

// The verdict expected when no step failed; a skipped DNS step or a 503 from the whole request
// still leads to it.
const char kAllFine[] = "⇒ 四步都通 —— 那验证失败的原因不在隧道上，看网关那一侧";

// A gateway client that knows its primary domain and a canned exit reading.
class FakeGateway : public Gateway {
 public:
  // The default is a success that holds an empty reading, so a test that only needs the domain can
  // leave it out.
  FakeGateway(std::string domain, base::Result<ExitInfo> exit = ExitInfo{})
      : domain_(std::move(domain)), exit_(std::move(exit)) {}
  std::string PrimaryDomain() const override { return domain_; }
  asio::awaitable<base::Result<ExitInfo>> ExitIP(base::Context) const override {
    calls_++;
    co_return exit_;
  }
  mutable std::atomic<int> calls_{0};

 private:
  std::string domain_;
  base::Result<ExitInfo> exit_;
};

// A resolver that knows only the test names; others fail as a name without an address.
LookupFunc HostsLookup(std::map<std::string, std::vector<std::string>> hosts) {
  // The map is shared and const: every copy of the returned function and each running lookup reads
  // the same one, and no lock is needed.
  auto h = std::make_shared<const std::map<std::string, std::vector<std::string>>>(std::move(hosts));
  struct Impl {
    // A static coroutine with by-value parameters keeps the map and the host in its own frame. A
    // capturing lambda that was itself a coroutine would reach its captures through the lambda
    // object, which may be gone when it resumes.
    static asio::awaitable<base::Result<std::vector<std::string>>> Run(
        std::shared_ptr<const std::map<std::string, std::vector<std::string>>> h, std::string host) {
      auto it = h->find(host);
      // Only an unlisted name fails. A name listed with no addresses succeeds with an empty list,
      // which Diagnose reports with a different note.
      if (it == h->end()) {
        // The payload is what ShortError goes by: with the flag true it gives "解析不出来", with false
        // it would quote the message instead.
        co_return base::Fail(base::Error::New("lookup " + host + ": Name or service not known")
                                 .WithPayload(base::LookupError{host, true}));
      }
      co_return it->second;
    }
  };
  return [h](base::Context, std::string host) { return Impl::Run(h, std::move(host)); };
}

// A TCP server on its own thread that accepts and then either holds every connection
// silently or, once the client has sent something, resets it (an RST, not a FIN).
class RawServer {
 public:
  // kHold makes a client wait for an answer that never comes; kReset breaks the connection in the
  // middle of an exchange.
  enum class Mode { kHold, kReset };

  // Port 0 lets the kernel choose a free port. The socket is already listening when the
  // constructor returns, so a client may connect at once and wait in the backlog until the thread
  // accepts it.
  explicit RawServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // Reads the address back, because the chosen port is known only after bind.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since Run uses the descriptor and the mode as soon as it begins.
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    // The join comes before the close, so the thread can't call accept on a descriptor number that
    // has been given to something else. It also makes reading held_ below possible without a lock.
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Blocks the test thread until `n` connections were accepted or `limit` passed.
  bool WaitAccepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The predicate is checked before the first wait, so connections accepted before the call
    // count too.
    return cv_.wait_for(lk, limit, [&] { return accepted_.load() >= n; });
  }

 private:
  void Run() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The way out of the loop: the destructor's shutdown makes accept fail.
      if (c < 0) return;
      {
        // The counter is atomic, yet it is raised under the mutex: otherwise the change and its
        // notify could fall between a waiter's check and its sleep, and the waiter would miss
        // them.
        std::lock_guard lk(mu_);
        accepted_++;
      }
      cv_.notify_all();
      if (mode_ == Mode::kHold) {
        // Keeping the descriptor open leaves the client with an established connection that stays
        // silent; closing it would end the wait early.
        held_.push_back(c);
        continue;
      }
      // Waits for the client's first bytes, so that the reset hits a handshake under way and not
      // the connect.
      char buf[512];
      (void)::recv(c, buf, sizeof buf, 0);
      // Linger switched on with a time of zero makes close drop the connection with an RST.
      linger lg{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(c);
    }
  }

  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // touched by the server thread until it is joined
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Gives each test its own servers, clock and certificate authority, so replies set and time moved
// in one test can't reach another.
class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions o;
    // Covers both the gateway's name and the loopback address, since the TLS step checks the name
    // while other URLs may use the address.
    o.cert = ca_.Issue({"gw.test", "127.0.0.1"});
    auto s = HttpServer::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    https_ = std::move(*s);
    https_->Set("/generate_204", Reply::Status(204));

    // Without a certificate the server speaks plain HTTP, as the RTT target does. It has no reply
    // set here; the RTT tests set their own.
    auto p = HttpServer::Start(HttpServerOptions{});
    ASSERT_TRUE(p) << p.error().Text();
    plain_ = std::move(*p);

    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    raw_ = *l;  // connects succeed in the backlog; nothing is accepted

    // No listener is opened on this port, so connecting to it gives the "refused" failures the
    // tests expect.
    auto port = FreePort("127.0.0.1");
    ASSERT_TRUE(port);
    refused_ = base::JoinHostPort("127.0.0.1", *port);
  }
  void TearDown() override { raw_->Close(); }

  // A prober aimed at the loopback servers, with the gateway at "gw.test" → 127.0.0.1.
  Options Opts(std::string domain = "gw.test") {
    // What is not set here, such as the dial function and the online test, stays empty, so the
    // prober falls back to its defaults unless a test fills it in.
    Options o;
    o.gw = std::make_shared<FakeGateway>(std::move(domain));
    o.neutral_target = https_->Url("/generate_204");
    // Sets the built-in target and not rtt_target, which leaves the explicit one free for the test
    // that shows it wins.
    o.default_rtt_target = plain_->Url("/generate_204");
    o.raw_tcp_target = raw_->Addr().String();
    o.tls_port = https_->port();
    o.lookup = HostsLookup({{"gw.test", {"127.0.0.1", "::1"}}});
    o.roots = base::http::TlsRoots{ca_.CertPem()};
    // The prober times its steps and deadlines with this clock, which is why expected lines can
    // contain exact durations.
    o.clock = &clock_;
    return o;
  }

  // These wrappers take the prober by shared_ptr, so the coroutine frame keeps both it and the
  // context alive until the call ends, even when the caller has dropped its own pointer.
  static asio::awaitable<std::string> DiagnoseCo(std::shared_ptr<Prober> p) {
    base::Context ctx;
    auto line = co_await p->Diagnose(ctx);
    co_return line;
  }
  static asio::awaitable<base::Result<int64_t>> RTTCo(std::shared_ptr<Prober> p) {
    base::Context ctx;
    auto r = co_await p->RTT(ctx);
    co_return r;
  }
  static asio::awaitable<base::Result<void>> NeutralCo(std::shared_ptr<Prober> p) {
    base::Context ctx;
    auto r = co_await p->Neutral(ctx);
    co_return r;
  }
  static asio::awaitable<base::Result<Reading>> ExitCo(std::shared_ptr<Prober> p) {
    base::Context ctx;
    auto r = co_await p->Exit(ctx);
    co_return r;
  }

  // A run that doesn't finish becomes an empty string, which matches none of the expected lines.
  std::string Diagnose(Options o) { return RunCo(DiagnoseCo(std::make_shared<Prober>(std::move(o)))).value_or(""); }
  base::Result<int64_t> RTT(Options o) {
    // Two layers come back: the outer one tells whether the coroutine finished, the inner one is
    // the prober's own result. The two are merged so that tests check a single Result.
    auto r = RunCo(RTTCo(std::make_shared<Prober>(std::move(o))));
    if (!r) return base::Fail("did not finish");
    return *r;
  }
  base::Result<void> Neutral(Options o) {
    auto r = RunCo(NeutralCo(std::make_shared<Prober>(std::move(o))));
    if (!r) return base::Fail("did not finish");
    return *r;
  }

  // The raw TCP step carries its target in its name, and the port differs from run to run, so the
  // expected text is built here.
  std::string Raw() const { return "裸TCP→" + raw_->Addr().String(); }

  // Declared before the servers and therefore destroyed after them: a route handler on plain_ may
  // hold a pointer to this clock.
  base::ManualClock clock_;
  TestCA ca_;
  std::unique_ptr<HttpServer> https_;
  std::unique_ptr<HttpServer> plain_;
  base::ListenerPtr raw_;
  std::string refused_;
};

// ---------------------------------------------------------------------------------------
// Exit, Neutral, Online

TEST_F(ProberTest, ExitTurnsTheGatewayReadingIntoAReading) {
  Options o = Opts();
  o.gw = std::make_shared<FakeGateway>("gw.test", ExitInfo{"203.0.113.7", "JP", "日本", true});
  auto r = RunCo(ExitCo(std::make_shared<Prober>(o)));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_EQ(**r, (Reading{"203.0.113.7", "JP", "日本", true}));

  // The failure must pass through with its HTTP payload intact, so that a caller can still tell a
  // 401 from a network fault.
  o.gw = std::make_shared<FakeGateway>("gw.test", base::Fail(gw::MakeHTTPError(401, "no")));
  r = RunCo(ExitCo(std::make_shared<Prober>(o)));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  ASSERT_NE(gw::AsHTTPError((*r).error()), nullptr);
  EXPECT_EQ(gw::AsHTTPError((*r).error())->Code, 401);
}

// The gateway client itself serves as the prober's gateway: its exit reading call and its
// pool's first domain.
TEST_F(ProberTest, GatewayClientAsGateway) {
  https_->Set("/v1/exit-ip",
              Reply::Status(200, R"({"ip":"198.51.100.9","region":"SG","region_label":"新加坡","dedicated":false})"));
  gw::ResolverOptions ro;
  ro.servers = {};
  ro.doh = {};
  ro.system = [](base::Context, std::string) -> asio::awaitable<base::Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  gw::ClientOptions co;
  co.roots = base::http::TlsRoots{ca_.CertPem()};
  co.resolver = gw::Resolver::New(ro);
  // The first domain carries its port because the test server doesn't listen on 443. The second is
  // there to show that PrimaryDomain returns the first.
  auto client = gw::Client::New({"gw.test:" + std::to_string(https_->port()), "other.test"}, "0.4.22", co);
  client->SetToken("tok");
  Options o = Opts();
  o.gw = GatewayOf(client);
  EXPECT_EQ(o.gw->PrimaryDomain(), "gw.test:" + std::to_string(https_->port()));
  auto r = RunCo(ExitCo(std::make_shared<Prober>(o)));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_EQ(**r, (Reading{"198.51.100.9", "SG", "新加坡", false}));
  EXPECT_TRUE((*r)->HasReading());
  // A label and the dedicated flag alone don't make a reading.
  EXPECT_FALSE((Reading{"", "", "label", true}).HasReading());
}

TEST_F(ProberTest, NeutralTakesAny2xx) {
  auto ok = Neutral(Opts());
  EXPECT_TRUE(ok) << ok.error().Text();

  // The server sends the body "broken", but the error keeps just the status: code 500, empty body.
  https_->Set("/generate_204", Reply::Status(500, "broken"));
  auto bad = Neutral(Opts());
  ASSERT_FALSE(bad);
  const auto* he = gw::AsHTTPError(bad.error());
  ASSERT_NE(he, nullptr) << bad.error().Text();
  EXPECT_EQ(he->Code, 500);
  EXPECT_EQ(he->Body, "");

  https_->Set("/generate_204", Reply::Status(404, ""));
  bad = Neutral(Opts());
  ASSERT_FALSE(bad);
  ASSERT_NE(gw::AsHTTPError(bad.error()), nullptr);
  EXPECT_EQ(gw::AsHTTPError(bad.error())->Code, 404);

  // Nothing answers here, so the error must still be recognisable as a refused connection and not
  // appear as an HTTP status.
  Options o = Opts();
  o.neutral_target = "http://" + refused_ + "/generate_204";
  auto down = Neutral(o);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(std::errc::connection_refused)) << down.error().Text();
}

TEST_F(ProberTest, OnlineAsksTheHost) {
  EXPECT_TRUE(Prober(Opts()).Online());
  Options o = Opts();
  o.online = [] { return false; };
  EXPECT_FALSE(Prober(o).Online());
}

// ---------------------------------------------------------------------------------------
// RTT

TEST_F(ProberTest, RTTWarmUpFailureEndsTheCall) {
  // The warm-up gets the 503, and the single recorded request shows that no measurement follows
  // it.
  plain_->Set("/generate_204", Reply::Status(503, "busy"));
  auto r = RTT(Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "HTTP 503: ");
  ASSERT_NE(gw::AsHTTPError(r.error()), nullptr);
  EXPECT_EQ(plain_->Requests().size(), 1u);
}

TEST_F(ProberTest, RTTKeepsTheBestOfThreeOverTheWarmConnection) {
  // Each answer moves the shared clock by the time the request should appear to take.
  struct Sample {
    int status;
    base::Duration took;
  };
  // The first entry answers the warm-up. Of the three measurements, the 30 ms one is the fastest
  // but has status 500 and is dropped; the better of 85 and 60 gives 60.
  auto samples =
      std::make_shared<std::vector<Sample>>(std::vector<Sample>{{204, 0ms}, {500, 30ms}, {204, 85ms}, {204, 60ms}});
  auto next = std::make_shared<std::atomic<size_t>>(0);
  base::ManualClock* clock = &clock_;
  plain_->Route("/generate_204", [samples, next, clock](const RecordedRequest&) {
    // The index stops at the last sample, so an unexpected extra request repeats it instead of
    // reading past the end; the request count below then shows the error.
    const Sample& s = (*samples)[std::min(next->fetch_add(1), samples->size() - 1)];
    // Time moves before the reply is sent, so the whole amount falls inside the round trip the
    // prober measures.
    clock->Advance(s.took);
    return Reply::Status(s.status);
  });
  auto r = RTT(Opts());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 60);
  auto reqs = plain_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // One connection id for all four requests proves that connecting was paid for by the warm-up and
  // is not part of any measurement.
  for (const auto& q : reqs) EXPECT_EQ(q.conn_id, reqs.front().conn_id);
}

TEST_F(ProberTest, RTTUnderOneMillisecondCountsAsOne) {
  // The clock stands still, so each round trip measures 0 ms and is reported as 1; a success is
  // thus never 0.
  plain_->Set("/generate_204", Reply::Status(204));
  auto r = RTT(Opts());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(plain_->Requests().size(), 4u);
}

TEST_F(ProberTest, RTTWithEveryMeasurementFailing) {
  auto next = std::make_shared<std::atomic<int>>(0);
  // The first answer lets the warm-up pass; the three measurements after it all get 502.
  plain_->Route("/generate_204",
                [next](const RecordedRequest&) { return Reply::Status(next->fetch_add(1) == 0 ? 204 : 502); });
  auto r = RTT(Opts());
  ASSERT_FALSE(r);
  // The prefix is added around the last failure without hiding it: the status can still be read
  // from the error.
  EXPECT_EQ(r.error().Text(), "量不到往返：HTTP 502: ");
  ASSERT_NE(gw::AsHTTPError(r.error()), nullptr);
  EXPECT_EQ(gw::AsHTTPError(r.error())->Code, 502);
}

TEST_F(ProberTest, RTTTargetAndDialer) {
  // A redirect counts as a success; the explicit target wins over the built-in one; a dial
  // function carries every connection.
  plain_->Set("/moved", Reply{.status = 301, .headers = {{"Location", "/generate_204"}}});
  plain_->Set("/generate_204", Reply::Status(204));
  Options o = Opts();
  // Using this target would fail the call, so success proves that rtt_target was taken.
  o.default_rtt_target = "http://" + refused_ + "/";
  o.rtt_target = "http://rtt.test/moved";
  // The name rtt.test is reachable only through this map, so the requests can arrive only if the
  // dial function is used.
  o.dial = MapDial({{"rtt.test:80", plain_->Address()}});
  auto r = RTT(o);
  ASSERT_TRUE(r) << r.error().Text();
  // One warm-up and three measurements make four requests, and each follows the redirect, so both
  // paths are hit four times.
  EXPECT_EQ(plain_->RequestsTo("/moved").size(), 4u);
  EXPECT_EQ(plain_->RequestsTo("/generate_204").size(), 4u);
  // The Host header keeps the name from the URL although the dialer connects to another address.
  EXPECT_EQ(plain_->Requests().front().headers.Get("Host"), "rtt.test");
}

// ---------------------------------------------------------------------------------------
// Diagnose

TEST_F(ProberTest, DiagnoseWithAnEmptyPool) { EXPECT_EQ(Diagnose(Opts("")), "域名池是空的 —— 没法诊断"); }

TEST_F(ProberTest, DiagnoseAllStepsFine) {
  EXPECT_EQ(Diagnose(Opts()),
            "✓ " + Raw() + " 0s | ✓ DNS 0s(127.0.0.1) | ✓ TLS 0s | ✓ 整条请求 0s(204)\u3000" + kAllFine);
}

TEST_F(ProberTest, DiagnoseDNSFailureSkipsTLS) {
  // This name is not in the resolver's table. Without an address the TLS step has nothing to dial
  // and counts as skipped, not failed, so the verdict falls on DNS. The whole request still passes
  // because its URL doesn't depend on this name.
  Options o = Opts("nowhere.test");
  EXPECT_EQ(Diagnose(o), "✓ " + Raw() +
                             " 0s | ✗ DNS 0s(解析不出来) | – TLS 0s(跳过:没解析出IP) | ✓ 整条请求 0s(204)\u3000" +
                             "⇒ 隧道通，但 DNS 不通（走隧道的解析被挡住了）");
  // The lookup now succeeds but returns no addresses: also a failure, with its own note and the
  // same verdict.
  o.lookup = HostsLookup({{"nowhere.test", {}}});
  EXPECT_EQ(Diagnose(o), "✓ " + Raw() +
                             " 0s | ✗ DNS 0s(空结果) | – TLS 0s(跳过:没解析出IP) | ✓ 整条请求 0s(204)\u3000" +
                             "⇒ 隧道通，但 DNS 不通（走隧道的解析被挡住了）");
}

TEST_F(ProberTest, DiagnoseRawTCPRefused) {
  Options o = Opts();
  o.raw_tcp_target = refused_;
  std::string line = Diagnose(o);
  // DNS still runs after the raw TCP failure, and the verdict names the raw TCP layer although
  // later steps may pass.
  EXPECT_TRUE(line.starts_with("✗ 裸TCP→" + refused_ + " 0s(被拒) | ✓ DNS")) << line;
  EXPECT_TRUE(line.ends_with("\u3000⇒ 隧道一个包都过不去（换 IP / 换端口，不是客户端的事）")) << line;
}

TEST_F(ProberTest, DiagnoseTLSFailures) {
  RawServer reset(RawServer::Mode::kReset);
  HttpServerOptions other;
  // Issued by the same authority the prober trusts, so the name is the only thing wrong with it.
  other.cert = ca_.Issue({"other.test"});
  auto wrong_name = HttpServer::Start(other);
  ASSERT_TRUE(wrong_name);

  struct Case {
    const char* name;
    uint16_t port;
    std::string note;
  };
  // The refused case needs only the port, which is cut from the "host:port" text after its last
  // colon.
  const Case cases[] = {
      {"reset", reset.Port(), "被重置"},
      {"certificate for another name", (*wrong_name)->port(), "证书不对"},
      {"refused", static_cast<uint16_t>(std::stoi(refused_.substr(refused_.rfind(':') + 1))), "被拒"},
  };
  for (const auto& c : cases) {
    Options o = Opts();
    // Only the TLS step uses this port; the whole request goes to its own URL and still gets its
    // 204.
    o.tls_port = c.port;
    EXPECT_EQ(Diagnose(o), "✓ " + Raw() + " 0s | ✓ DNS 0s(127.0.0.1) | ✗ TLS 0s(" + c.note +
                               ") | ✓ 整条请求 0s(204)\u3000⇒ TCP 和 DNS 都通，TLS 握不上（这一层被针对）")
        << c.name;
  }
}

TEST_F(ProberTest, DiagnoseStepTimesOutAfterFourSeconds) {
  RawServer hold(RawServer::Mode::kHold);
  Options o = Opts();
  o.tls_port = hold.Port();
  // Runs in the background, because this thread has to move the clock while the diagnosis is
  // waiting.
  auto task = base::Spawn(DiagnoseCo(std::make_shared<Prober>(o)));
  // The TLS step has connected and waits for the server's answer under its own deadline.
  ASSERT_TRUE(hold.WaitAccepted(1));
  // The deadline must be pending before the clock moves. If it were set after the jump, it would
  // lie 4 s past the new time, and nothing would advance the clock again.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(Prober::kStepLimit);
  // This limit is in real time and keeps a stuck diagnosis from hanging the test.
  ASSERT_TRUE(task.BlockingWait(10000ms));
  auto line = task.Take();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "✓ " + Raw() + " 0s | ✓ DNS 0s(127.0.0.1) | ✗ TLS 4s(超时) | ✓ 整条请求 0s(204)\u3000" +
                       "⇒ TCP 和 DNS 都通，TLS 握不上（这一层被针对）");
}

TEST_F(ProberTest, DiagnoseThroughTheCoreDialer) {
  // With a dial function the DNS step is skipped and the core resolves the gateway's name;
  // the raw TCP target never leaves the dial function's map.
  Options o = Opts();
  o.raw_tcp_target = kRawTCPTarget;
  // An empty table makes any lookup fail, so a passing TLS step shows that the resolver was not
  // used.
  o.lookup = HostsLookup({});
  // The first entry maps a host with its port, the second a host alone; the TLS step must still
  // arrive at tls_port on the mapped address.
  o.dial = MapDial({{kRawTCPTarget, raw_->Addr().String()}, {"gw.test", "127.0.0.1"}});
  EXPECT_EQ(Diagnose(o), std::string("✓ 裸TCP→") + kRawTCPTarget +
                             " 0s | – DNS 0s(跳过:经核心拨号，由节点解析) | ✓ TLS 0s | ✓ 整条请求 0s(204)\u3000" +
                             kAllFine);
}

TEST_F(ProberTest, DiagnoseWholeRequestAnswersWithAnyStatus) {
  // Any answer proves that the request got out and back, so a 503 passes here, while Neutral
  // treats a status outside 2xx as a failure.
  https_->Set("/generate_204", Reply::Status(503, "busy"));
  std::string line = Diagnose(Opts());
  EXPECT_TRUE(line.ends_with("✓ 整条请求 0s(503)\u3000" + std::string(kAllFine))) << line;

  Options o = Opts();
  // Now no answer comes at all. The last verdict applies because the three steps before it passed.
  o.neutral_target = "https://" + refused_ + "/generate_204";
  line = Diagnose(o);
  EXPECT_TRUE(line.ends_with("✗ 整条请求 0s(被拒)\u3000⇒ 前三步都通，只有整条请求出不去")) << line;
}

// ---------------------------------------------------------------------------------------
// Short error texts

base::Error Sys(std::errc e, std::string_view what) {
  // Wrapping adds text in front but keeps the code, which is what ShortError must find.
  return base::Error::FromCode(std::make_error_code(e)).Wrap(what);
}

TEST(ShortError, ChosenByKindInOrder) {
  const std::string long_ascii = "tls: handshake failed: wrong version number (record layer)";
  // A cut at 40 bytes would split the 14th character, which covers bytes 40 to 42. The text is
  // therefore cut after 13 characters, at 39 bytes.
  const std::string long_cjk = "握手失败了：对端给出的记录版本号不对，不是 TLS";  // 3-byte characters
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    std::string want;
  };
  // The joined errors hold two kinds at once and fix the order of the checks: time-out before
  // refusal, refusal before reset, whichever was joined first. The 40-byte limit doesn't count the
  // "…", and a text of exactly 40 bytes stays whole.
  const Case cases[] = {
      {"no error", std::nullopt, "空结果"},
      {"deadline", base::DeadlineExceeded(), "超时"},
      {"i/o timeout", base::Timeout().Wrap("read tcp"), "超时"},
      {"system time-out", Sys(std::errc::timed_out, "dial tcp 10.0.0.1:443"), "超时"},
      {"refused", Sys(std::errc::connection_refused, "dial tcp 127.0.0.1:1"), "被拒"},
      {"reset", Sys(std::errc::connection_reset, "read tcp"), "被重置"},
      {"reset and refused",
       base::Error::Join({Sys(std::errc::connection_reset, "a"), Sys(std::errc::connection_refused, "b")}), "被拒"},
      {"time-out before refusal", base::Error::Join({Sys(std::errc::connection_refused, "a"), base::Timeout()}),
       "超时"},
      {"unknown host", base::Error::New("lookup x.test: no such host").WithPayload(base::LookupError{"x.test", true}),
       "解析不出来"},
      {"resolver failure",
       base::Error::New("lookup x.test: Temporary failure in name resolution")
           .WithPayload(base::LookupError{"x.test", false}),
       std::string("lookup x.test: Temporary failure in name") + "…"},
      {"certificate", base::Error::New("tls: bad").WithPayload(base::http::CertificateError{"expired"}), "证书不对"},
      {"network unreachable", Sys(std::errc::network_unreachable, "dial tcp"), "网络不可达"},
      {"host unreachable", Sys(std::errc::host_unreachable, "dial tcp"), "网络不可达"},
      // Only the kind counts: texts that merely mention a kind stay as they are.
      {"text says refused", base::Error::New("refused by policy"), "refused by policy"},
      {"text says x509", base::Error::New("x509 certificate reset"), "x509 certificate reset"},
      {"exactly 40 bytes", base::Error::New(std::string(40, 'a')), std::string(40, 'a')},
      {"long", base::Error::New(long_ascii), long_ascii.substr(0, 40) + "…"},
      {"long, cut on a character", base::Error::New(long_cjk), long_cjk.substr(0, 39) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortError(c.err), c.want) << c.name;
  }
}

TEST(FormatDiagnosis, MarksTimesAndNotes) {
  // The times test rounding to whole milliseconds: 12499 µs becomes 12ms, and 999600 µs rounds to
  // 1000 ms and prints as 1s. The skipped step has ok false too, yet gets "–" and not "✗".
  std::vector<DiagStep> steps = {
      {.name = "裸TCP→1.1.1.1:443", .ok = true, .took = 12499us},
      {.name = "DNS", .skip = true, .note = "跳过:经核心拨号，由节点解析"},
      {.name = "TLS", .took = 1500ms, .note = "超时"},
      {.name = "整条请求", .took = 999600us, .note = "被拒"},
  };
  // A step with an empty note gets no parentheses. TLS and the whole request both failed, and the
  // verdict names the earlier one.
  EXPECT_EQ(FormatDiagnosis(steps),
            "✓ 裸TCP→1.1.1.1:443 12ms | – DNS 0s(跳过:经核心拨号，由节点解析) | ✗ TLS 1.5s(超时) | ✗ 整条请求 1s(被拒)"
            "\u3000⇒ TCP 和 DNS 都通，TLS 握不上（这一层被针对）");
}

}  // namespace
}  // namespace tov::prober
