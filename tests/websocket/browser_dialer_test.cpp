// The browser dialer in a real browser: headless Chromium opens the dialer's page, and a core
// whose VLESS outbound runs over WebSocket dials through it to our WebSocket listener, every
// byte checked. A page of another origin, opened in the same kind of browser, can neither
// read the page (and its token) nor open a control connection, even with the right token.
//
// The binary runs in a network namespace of its own with only loopback up, so that the
// browser reaches nothing but the test's own servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/tls/testkit/peer.h"
#include "tests/fixtures/bulk.h"
#include "tests/fixtures/private_network.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/vless_core.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/websocket/browser_dialer.h"
#include "vorn-core/transport/internet/websocket/frame.h"
#include "vorn-core/transport/internet/websocket/websocket.h"

namespace {

// The mark is handed to RerunInPrivateNetwork during static initialisation, before main. The
// result lands in kPrivateNetwork, and the fixture below skips its tests when that is false.
constexpr char kNamespaceMark[] = "TOV_BROWSER_TEST_NETNS";

// Before any thread starts: run again in namespaces of its own.
const bool kPrivateNetwork = tests::fixtures::RerunInPrivateNetwork(kNamespaceMark, false);

}  // namespace

namespace vorn {
namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace ws = internet::websocket;
namespace bd = internet::browser_dialer;
using namespace std::chrono_literals;

// Both ends use this id: the test server through VlessServerOptions and the core through coreTo.
// They have to agree for the server to take the core's requests.
constexpr char kUUID[] = "3a1f6e2d-9c4b-4a7e-8f1d-2b3c4d5e6f70";

// Asked by the suite setup and again by SetUp, so that a machine without the browser skips the
// tests instead of failing them.
bool HaveChromium() { return fx::HaveProgram("chromium"); }

// Starts headless Chromium on `url` with a profile of its own.
base::Result<std::unique_ptr<fx::Process>> Browse(const base::testkit::TempDir& dir, const std::string& name,
                                                  const std::string& url) {
  // The profile directory and the log file both come from `name`: "dialer" gives <dir>/dialer and
  // <dir>/dialer.log. The tests declare the TempDir before the browser, so the process handle is
  // destroyed first.
  const std::string profile = (dir.path() / name).string();
  // Chromium will not start as root with its sandbox on, and the private network namespace needs
  // root, hence --no-sandbox. A separate --user-data-dir keeps this process from handing the URL
  // to a browser that already runs on the same profile.
  return fx::Process::Start({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile, url},
                            (dir.path() / (name + ".log")).string());
}

// Builds a core whose outbound dials `port` over the named transport, with no security settings.
// On failure it records the error and returns null, so callers assert the result before they use
// it.
std::shared_ptr<core::Instance> coreTo(uint16_t port, const google::protobuf::Message& transport,
                                       const std::string& name) {
  auto v = fx::VlessCoreOver(port, kUUID, name, transport, nullptr, "vless-ws-browser");
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : nullptr;
}

// A site of another origin: serves `page` on "/" and keeps what the page reports on
// "/report?...".
class OtherSite {
 public:
  // Port 0 lets the system pick a free port. If listening fails, listener_ stays null and serve is
  // not started, which is why serve can use listener_ without a check.
  explicit OtherSite(std::string page) : page_(std::move(page)) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    listener_ = *l;
    tasks_.Spawn(serve(tasks_.ctx(), this));
  }
  // The tasks hold a raw pointer to this object, so they have to end before the members go.
  // Closing the listener comes first because serve leaves its loop when Accept fails; the group is
  // then given five seconds to finish.
  ~OtherSite() {
    if (listener_) listener_->Close();
    (void)tasks_.CloseBlocking(5s);
  }
  // Zero stands for a listener that failed to open; the test asserts against it.
  uint16_t Port() const { return listener_ ? listener_->Addr().port : 0; }
  // Returns a copy made under the lock, because the test polls this while answer may be storing a
  // report.
  std::string Report() {
    std::lock_guard lk(mu_);
    return report_;
  }

 private:
  // A static coroutine with its context taken by value, so the frame keeps its own copy. Every
  // accepted connection gets a task of its own, and a slow client does not hold up the next
  // Accept.
  static asio::awaitable<void> serve(base::Context ctx, OtherSite* self) {
    for (;;) {
      auto c = co_await self->listener_->Accept(ctx);
      if (!c) co_return;
      self->tasks_.Spawn(answer(ctx, self, *c));
    }
  }
  static asio::awaitable<void> answer(base::Context ctx, OtherSite* self, base::ConnPtr c) {
    // Reads the request head, with 8192 as the limit. A request that cannot be read gets no
    // answer.
    auto req = co_await ws::ReadRequestHead(ctx, *c, 8192);
    if (!req) co_return;
    std::string body;
    // Keeps what follows the question mark: "/report?fetch=blocked&ws=refused" is stored as
    // "fetch=blocked&ws=refused". A later report replaces an earlier one. Without a question mark,
    // npos + 1 wraps to 0 and the whole target is kept.
    if (req->path == "/report") {
      std::lock_guard lk(self->mu_);
      self->report_ = req->target.substr(req->target.find('?') + 1);
    } else if (req->path == "/") {
      body = self->page_;
    }
    // Paths other than "/" get a 200 with an empty body, and that covers "/report" too. One
    // request is answered per connection, so the header announces the close. `text` lives in the
    // coroutine frame and stays valid while Write is suspended on the span over it.
    const std::string text =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto w = co_await c->Write(ctx, out);
    (void)w;
    c->Close();
  }
  // Set before serve is spawned and not changed afterwards, so answer reads it without the lock.
  std::string page_;
  base::ListenerPtr listener_;
  base::TaskGroup tasks_;
  // Guards report_.
  std::mutex mu_;
  std::string report_;
};

// A TCP relay that keeps the first bytes each client sends: the request heads.
class Recorder {
 public:
  // Once an entry holds this much, nothing more is added to it, so a bulk transfer does not pile
  // up in memory.
  static constexpr size_t kKept = 256 * 1024;
  // `to` is the port of the real listener. Clients are pointed at Port() instead, and relay opens
  // a matching connection to `to` for each of them.
  explicit Recorder(uint16_t to) : to_(to) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    listener_ = *l;
    tasks_.Spawn(serve(tasks_.ctx(), this));
  }
  // As in OtherSite, the listener closes first so that serve can end, and the group is then waited
  // for while the members its tasks use still exist.
  ~Recorder() {
    if (listener_) listener_->Close();
    (void)tasks_.CloseBlocking(5s);
  }
  uint16_t Port() const { return listener_ ? listener_->Addr().port : 0; }
  // One entry for each client whose onward dial succeeded, in the order the entries were reserved.
  // An entry stays empty if its client sent nothing.
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  static asio::awaitable<void> serve(base::Context ctx, Recorder* self) {
    for (;;) {
      auto c = co_await self->listener_->Accept(ctx);
      if (!c) co_return;
      self->tasks_.Spawn(relay(ctx, self, *c));
    }
  }
  // Moves bytes one way until a read or a write fails. With `self` set, the bytes are also
  // recorded under `slot`; the direction back to the client passes null, and its slot is then
  // ignored.
  static asio::awaitable<void> copy(base::Context ctx, base::ConnPtr from, base::ConnPtr to, Recorder* self,
                                    size_t slot) {
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      auto n = co_await from->Read(ctx, b);
      if (!n) break;
      if (self) {
        // The lock ends with this block, before the co_await below: a std::mutex must be unlocked
        // by the thread that locked it, and a coroutine may resume on another one. The entry is
        // looked up again for each chunk because a new connection can make the vector reallocate.
        std::lock_guard lk(self->mu_);
        std::string& head = self->heads_[slot];
        // The size is tested before the append, so an entry can pass the limit by less than one
        // buffer: 262143 bytes plus a full read of 65536 makes 327679 at most.
        if (head.size() < kKept) head.append(reinterpret_cast<const char*>(b.data()), std::min<size_t>(*n, kKept));
      }
      const std::span<const uint8_t> d(b.data(), *n);
      auto w = co_await to->Write(ctx, d);
      if (!w) break;
    }
    // Both ends are closed whichever side failed, so that the copy running in the other direction
    // stops as well.
    from->Close();
    to->Close();
  }
  static asio::awaitable<void> relay(base::Context ctx, Recorder* self, base::ConnPtr a) {
    const std::string address = base::Sprintf("127.0.0.1:%d", self->to_);
    // The onward dial comes before the slot is reserved, so a failed dial closes the client and
    // leaves no entry in heads_.
    auto b = co_await base::Dial(ctx, "tcp", address);
    if (!b) {
      a->Close();
      co_return;
    }
    size_t slot;
    {
      // Choosing the index and growing the vector happen under one lock, so two relays cannot get
      // the same slot. The index stays good because entries are not removed.
      std::lock_guard lk(self->mu_);
      slot = self->heads_.size();
      self->heads_.emplace_back();
    }
    // The download runs as a task of its own while the upload is copied inline. When the upload
    // ends it has closed both connections, and Close waits up to five seconds for the download to
    // notice.
    base::TaskGroup back(ctx);
    back.Spawn(copy(back.ctx(), *b, a, nullptr, 0));
    co_await copy(ctx, a, *b, self, slot);
    auto closed = co_await back.Close(5s);
    (void)closed;
  }
  uint16_t to_;
  base::ListenerPtr listener_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// The dialer is shared by the whole suite: its address is chosen once, and each test points a
// browser of its own at it or, in the last test, at another site.
class BrowserDialer : public ::testing::Test {
 protected:
  // The dialer's address goes into the environment before the transports are registered and before
  // SetUp first asks for bd::Default(). An early return leaves everything unset, and SetUp then
  // skips each test.
  static void SetUpTestSuite() {
    if (!kPrivateNetwork || !HaveChromium()) return;
    auto port = fx::FreePort("127.0.0.1");
    ASSERT_TRUE(port.has_value());
    dialerAddress_ = new std::string(base::Sprintf("127.0.0.1:%d", *port));
    setenv("vorn.browser.dialer", dialerAddress_->c_str(), 1);
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    vless::outbound::RegisterAll();
    ASSERT_TRUE(internet::tcp::RegisterAll());
    ASSERT_TRUE(ws::RegisterAll());
    ASSERT_TRUE(internet::splithttp::RegisterAll());
  }
  // A skip or a failed assertion here keeps the test body from running, so the bodies can rely on
  // a private network, an installed browser and a started dialer.
  void SetUp() override {
    if (!kPrivateNetwork) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
    ASSERT_NE(bd::Default(), nullptr) << "the browser dialer did not start";
  }
  // Null until the suite setup has picked a port. The tests dereference it without a check because
  // SetUp skips them under the same two conditions that make the suite setup return early.
  static std::string* dialerAddress_;
};
std::string* BrowserDialer::dialerAddress_ = nullptr;

// The bytes go from the core to the browser, from there through the Recorder to the WebSocket
// listener, then to the VLESS server and the echo target, and back the same way.
TEST_F(BrowserDialer, VlessOverWebSocketThroughTheBrowser) {
  base::testkit::TempDir dir;
  auto browser = Browse(dir, "dialer", "http://" + *dialerAddress_ + "/");
  ASSERT_TRUE(browser.has_value()) << browser.error().Text();

  fx::EchoTarget echo;
  ASSERT_NE(echo.Port(), 0);
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  auto vless = fx::VlessServer::Start(so);
  ASSERT_TRUE(vless);
  fx::VlessServer* vs = vless->get();
  // Each round has its own listener, recorder and core, while the browser, the VLESS server and
  // the echo target serve both.
  for (const uint32_t ed : {0u, 2048u}) {
    ws::Config transport;
    transport.set_path("/browser");
    transport.set_ed(ed);
    auto settings = std::make_shared<internet::MemoryStreamConfig>();
    settings->ProtocolName = "websocket";
    settings->ProtocolSettings = std::make_shared<ws::Config>(transport);
    std::atomic<int> accepted{0};
    // The handler refers to `accepted` on this round's stack. The counter is declared before the
    // listener and so outlives it.
    internet::ConnHandler addConn = [vs, &accepted](base::ConnPtr conn) {
      ++accepted;
      vs->Serve(std::move(conn));
    };
    const uint16_t port = platform::tls::testkit::FreePort();
    // The result has two layers, one from RunSync and one from ListenWS. Both are checked before
    // **l is used as the listener.
    auto l = base::RunSync(
        ws::ListenWS(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, addConn));
    ASSERT_TRUE(l && *l);
    Recorder recorder(port);
    ASSERT_NE(recorder.Port(), 0);
    auto v = coreTo(recorder.Port(), transport, "websocket");
    ASSERT_TRUE(v);
    // 8 << 20 is 8388608 bytes, and the count that comes back has to match exactly.
    const size_t total = size_t{8} << 20;
    auto got = base::testkit::RunCo(fx::EchoThroughCore(v, echo.Port(), total), std::chrono::minutes(4));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().Text();
    EXPECT_EQ(**got, total) << "ed " << ed;
    EXPECT_EQ(accepted.load(), 1) << "ed " << ed;
    // The upgrade came from the browser, from the dialer's page, with the early data as its
    // sub-protocol.
    const auto heads = recorder.Heads();
    // One transfer must make exactly one connection, which also makes heads[0] the upgrade request
    // looked at below.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("HeadlessChrome"), std::string::npos) << heads[0];
    // The closing "\r\n" makes the match exact: without it a port of 4100 would also match 41001.
    EXPECT_NE(heads[0].find("Origin: http://" + *dialerAddress_ + "\r\n"), std::string::npos) << heads[0];
    // VLESS's first write (its header with the first data) is larger than the early data.
    EXPECT_EQ(heads[0].find("Sec-WebSocket-Protocol: "), std::string::npos) << heads[0];
    EXPECT_TRUE(base::testkit::Await(v->Close()));
    EXPECT_TRUE(base::testkit::Await((**l)->Close(5s)));
  }
  vs->Close();
}

// Sends back what it reads until either direction fails, then closes. The write is awaited before
// the next read because both use the same buffer.
asio::awaitable<void> EchoWs(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, b);
    if (!n) break;
    const std::span<const uint8_t> d(b.data(), *n);
    auto w = co_await c->Write(ctx, d);
    if (!w) break;
  }
  c->Close();
}

// Sends `text` in one write and collects the reply until it is at least as long. The caller
// compares the contents.
asio::awaitable<base::Result<std::string>> SendEarly(net::Destination dest, internet::MemoryStreamConfigPtr settings,
                                                     std::string text) {
  // Shorter than the 90 seconds the test gives the whole coroutine, so a stalled step can come
  // back as an error of its own first.
  const auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr c, co_await internet::Dial(ctx, dest, settings));
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The test expects this text inside the upgrade request, so with early data that request cannot
  // leave before this write, although Dial has already returned.
  BASE_CO_RETURN_IF_ERROR(co_await c->Write(ctx, out));
  std::string back;
  std::vector<uint8_t> buf(4096);
  // The reply may arrive in pieces, so reads go on until the length is reached. A read that fails
  // earlier returns its error and drops the partial reply.
  while (back.size() < text.size()) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) co_return base::Fail(n.error());
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c->Close();
  cancel();
  co_return back;
}

// The counterpart of the VLESS test above: 100 bytes fit within the 2048 allowed as early data, so
// the sub-protocol header has to be there.
TEST_F(BrowserDialer, EarlyDataThroughTheBrowser) {
  base::testkit::TempDir dir;
  auto browser = Browse(dir, "early", "http://" + *dialerAddress_ + "/");
  ASSERT_TRUE(browser.has_value()) << browser.error().Text();
  ws::Config transport;
  transport.set_path("/early");
  transport.set_ed(2048);
  auto settings = std::make_shared<internet::MemoryStreamConfig>();
  settings->ProtocolName = "websocket";
  settings->ProtocolSettings = std::make_shared<ws::Config>(transport);
  // Declared before the handler and the listener, both of which can lead to it, so that it
  // outlives them.
  base::TaskGroup group;
  internet::ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(EchoWs(group.ctx(), conn)); };
  const uint16_t port = platform::tls::testkit::FreePort();
  auto l = base::RunSync(ws::ListenWS(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, h));
  ASSERT_TRUE(l && *l);
  Recorder recorder(port);
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(recorder.Port()), net::Network::TCP};
  const std::string text(100, 'e');
  auto back = base::testkit::RunCo(SendEarly(dest, settings, text), 90s);
  ASSERT_TRUE(back.has_value() && back->has_value()) << (back && !*back ? (*back).error().Text() : "");
  EXPECT_EQ(**back, text);
  const auto heads = recorder.Heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  // Matching the name, the whole encoded text and the line end shows that the header holds all 100
  // bytes and nothing after them.
  EXPECT_NE(heads[0].find("Sec-WebSocket-Protocol: " + ws::EncodeEarlyData(bytes) + "\r\n"), std::string::npos)
      << heads[0];
  EXPECT_NE(heads[0].find("HeadlessChrome"), std::string::npos) << heads[0];
  (void)(**l)->Close();
  // SendEarly has closed its side by now, which is what ends EchoWs; the group gets five seconds
  // for that.
  EXPECT_TRUE(group.CloseBlocking(5s));
}

// Split-HTTP through the browser: packet-up (a streamed GET for the download, one request
// with a body per post) carries VLESS both ways; a mode that needs a streamed upload is
// refused before the browser is asked.
TEST_F(BrowserDialer, SplitHttpThroughTheBrowser) {
  namespace xh = internet::splithttp;
  base::testkit::TempDir dir;
  auto browser = Browse(dir, "xhttp", "http://" + *dialerAddress_ + "/");
  ASSERT_TRUE(browser.has_value()) << browser.error().Text();
  fx::EchoTarget echo;
  ASSERT_NE(echo.Port(), 0);
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  auto vless = fx::VlessServer::Start(so);
  ASSERT_TRUE(vless);
  fx::VlessServer* vs = vless->get();

  xh::Config transport;
  transport.set_path("/xhttp");
  transport.set_mode("packet-up");
  auto settings = std::make_shared<internet::MemoryStreamConfig>();
  settings->ProtocolName = "splithttp";
  // The listener gets a copy of the settings as they are here. The host and the mode set on
  // `transport` further down therefore reach the cores and not the server.
  settings->ProtocolSettings = std::make_shared<xh::Config>(transport);
  std::atomic<int> joined{0};
  // Counts joined connections, not HTTP requests: however many posts the upload takes, the server
  // must hand over a single connection.
  xh::ConnHandler addConn = [vs, &joined](base::ConnPtr conn) {
    ++joined;
    vs->Serve(std::move(conn));
  };
  const uint16_t port = platform::tls::testkit::FreePort();
  auto l =
      base::RunSync(xh::ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, addConn));
  ASSERT_TRUE(l && *l);
  Recorder recorder(port);
  ASSERT_NE(recorder.Port(), 0);
  // The browser goes by the URL, whose authority is the configured host: the port has to be
  // in it. The server accepts any host.
  transport.set_host(base::Sprintf("127.0.0.1:%d", recorder.Port()));
  auto v = coreTo(recorder.Port(), transport, "splithttp");
  ASSERT_TRUE(v);
  const size_t total = size_t{2} << 20;
  auto got = base::testkit::RunCo(fx::EchoThroughCore(v, echo.Port(), total), std::chrono::minutes(4));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text() << "\n"
                    << [&] {
                         // Evaluated when the assertion fails: it adds the first 1500 bytes of
                         // every recorded connection to the message.
                         std::string all;
                         for (const auto& h : recorder.Heads()) all += h.substr(0, 1500) + "\n----\n";
                         return all;
                       }();
  EXPECT_EQ(**got, total);
  EXPECT_EQ(joined.load(), 1);
  // Every request came from the browser: the download and the posts.
  const auto heads = recorder.Heads();
  ASSERT_FALSE(heads.empty());
  bool get = false, post = false;
  for (const auto& h : heads) {
    if (h.empty()) continue;  // a spare connection the browser opened and never used
    EXPECT_NE(h.find("HeadlessChrome"), std::string::npos) << h.substr(0, h.find("\r\n\r\n"));
    // Searches the whole record instead of its start, because a browser may send several requests
    // over one kept-alive connection.
    get = get || h.find("GET /xhttp/") != std::string::npos;
    post = post || h.find("POST /xhttp/") != std::string::npos;
  }
  EXPECT_TRUE(get && post) << heads.size() << " connections, the first: " << heads[0].substr(0, 2000);
  EXPECT_TRUE(base::testkit::Await(v->Close()));

  transport.set_mode("stream-one");
  // Capturing starts after the packet-up transfer, so the refusal looked for below belongs to the
  // stream-one core.
  log::testing::LogCapture logs;
  auto one = coreTo(recorder.Port(), transport, "splithttp");
  ASSERT_TRUE(one);
  auto refused = base::testkit::RunCo(fx::EchoThroughCore(one, echo.Port(), 1000), std::chrono::minutes(1));
  ASSERT_TRUE(refused);
  // The coroutine itself has to finish, as checked just above, while the transfer it ran has to
  // fail.
  EXPECT_FALSE(*refused);
  // A failed transfer alone could have other causes, such as a timeout. The log line ties it to
  // the refusal of this mode.
  bool refusal = false;
  for (const auto& line : logs.Lines()) {
    refusal =
        refusal || line.find("bidirectional streaming for browser dialer not implemented yet") != std::string::npos;
  }
  EXPECT_TRUE(refusal) << "stream-one went through the browser";
  EXPECT_TRUE(base::testkit::Await(one->Close()));
  EXPECT_TRUE(base::testkit::Await((**l)->Close(5s)));
  vs->Close();
}

// Two separate barriers are tested. The browser's same-origin policy hides the dialer's page from
// the script, but it does not stop a script from opening a WebSocket elsewhere, so there the
// dialer has to refuse by the Origin header.
TEST_F(BrowserDialer, PageOfAnotherOriginIsRefused) {
  auto d = bd::Default();
  // Even with the token in hand (as if it had leaked), the other origin's page gets no
  // control connection; without a cross-origin header it cannot read the page either.
  const std::string page =
      "<!DOCTYPE html><script>\n"
      "const report = (q) => fetch('/report?' + q);\n"
      "fetch('http://" +
      *dialerAddress_ +
      "/').then((r) => r.text())\n"
      "  .then(() => 'read', () => 'blocked').then((f) => {\n"
      "    const ws = new WebSocket('ws://" +
      *dialerAddress_ + "/websocket?token=" + d->Token() +
      "');\n"
      "    ws.onopen = () => report('fetch=' + f + '&ws=open');\n"
      "    ws.onerror = () => report('fetch=' + f + '&ws=refused');\n"
      "  });\n"
      "</script>";
  // The script opens its WebSocket after the fetch has settled, so one report carries both
  // outcomes. Its relative "/report" address leads back to this site.
  OtherSite site(page);
  ASSERT_NE(site.Port(), 0);
  log::testing::LogCapture logs;
  base::testkit::TempDir dir;
  // Host and scheme equal the dialer's; the port alone makes this another origin.
  auto browser = Browse(dir, "other", base::Sprintf("http://127.0.0.1:%d/", site.Port()));
  ASSERT_TRUE(browser.has_value()) << browser.error().Text();
  // The report stays empty until the page has tried both ways, so waiting for any text is enough.
  EXPECT_TRUE(base::testkit::Eventually([&] { return !site.Report().empty(); }, 60s));
  EXPECT_EQ(site.Report(), "fetch=blocked&ws=refused");
  // "refused" in the report means just that the socket failed, which an unreachable dialer would
  // cause too. The log shows that the dialer received the attempt and turned this origin away.
  bool refused = false;
  for (const auto& line : logs.Lines()) {
    refused = refused || line.find(base::Sprintf("refused a control connection from origin http://127.0.0.1:%d",
                                                 site.Port())) != std::string::npos;
  }
  EXPECT_TRUE(refused) << "the dialer did not see the other origin's control connection";
}

}  // namespace
}  // namespace vorn
