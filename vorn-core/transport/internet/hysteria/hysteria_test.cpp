/*
 * Tests run from pure functions up to whole connections: header parsing and settings tables first,
 * then the stream wrapper over a recording connection, then real QUIC sessions on loopback.
 * Coroutine cases are written as separate functions, and each TEST runs its case to the end with
 * RunCo. Two fixtures give a server: Start makes one session with one handler, while StartMulti
 * accepts connections in a loop so that shared clients can be counted against it. Handlers put
 * every stream or UDP session into an Accepted list under its mutex, and the cases poll that list.
 * A case ends with Stop or StopMulti, which end the connections first so that the server's tasks
 * can finish in time.
 */
#include "vorn-core/transport/internet/hysteria/hysteria.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <limits>

#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "platform/http3/http3.h"
#include "platform/tls/testkit/pki.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/test_ca.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/proxy/hysteria/protocol.h"
#include "vorn-core/transport/internet/finalmask/finalmask.h"
#include "vorn-core/transport/internet/hysteria/client.h"
#include "vorn-core/transport/internet/hysteria/server.h"
#include "vorn-core/transport/internet/hysteria/transport.h"
#include "vorn-core/transport/internet/system_dialer.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

namespace vorn::hysteria {
namespace {

namespace quic = platform::quic;
namespace http3 = platform::http3;
namespace tls = platform::tls;
using ::testing::EndsWith;

TEST(HeaderTest, RxAndBool) {
  EXPECT_EQ(ParseRx(""), 0u);
  EXPECT_EQ(ParseRx("auto"), 0u);
  // A sign is not part of an unsigned decimal, so this gives 0 and does not wrap round to a huge
  // rate.
  EXPECT_EQ(ParseRx("-1"), 0u);
  EXPECT_EQ(ParseRx("500000"), 500000u);
  // 2^64-1 has 20 digits and this text has more. The result stays at the maximum and does not fall
  // to 0, because 0 would turn Brutal off while a very large rx just leaves the own rate as the
  // limit.
  EXPECT_EQ(ParseRx("99999999999999999999999"), std::numeric_limits<uint64_t>::max());
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) EXPECT_TRUE(ParseBool(t)) << t;
  // The accepted spellings are a fixed list and not a comparison without case, so "tRUE" counts as
  // false.
  for (const char* t : {"", "0", "false", "yes", "tRUE"}) EXPECT_FALSE(ParseBool(t)) << t;
}

// Sets just the name and the upward rate. The table below gives the same parameters to both sides,
// since client and server alike limit their own sending by brutal_up.
QuicParams Params(const std::string& cc, uint64_t up) {
  QuicParams p;
  p.set_congestion(cc);
  p.set_brutal_up(up);
  return p;
}

// An empty name and "brutal" choose Brutal at the smaller of up and rx: up 1000000 with rx 500000
// gives 500000, with rx 2000000 it gives 1000000. With an empty name, a zero on either side falls
// back to BBR. "force-brutal" takes up as it is and ignores rx. "cubic" and "reno" leave the
// session's controller in place.
TEST(CongestionChoiceTest, ClientAndServerTables) {
  using K = CongestionChoice;
  struct Case {
    const char* name;
    QuicParams params;
    std::string rx;
    CongestionChoice client, server;
  };
  const Case cases[] = {
      {"empty, no up", Params("", 0), "500000", {K::kBBR}, {K::kBBR}},
      {"empty, up, rx", Params("", 1000000), "500000", {K::kBrutal, 500000}, {K::kBrutal, 500000}},
      {"brutal, rx above up", Params("brutal", 1000000), "2000000", {K::kBrutal, 1000000}, {K::kBrutal, 1000000}},
      {"empty, auto", Params("", 1000000), "auto", {K::kBBR}, {K::kBBR}},
      {"empty, rx 0", Params("", 1000000), "0", {K::kBBR}, {K::kBBR}},
      {"force-brutal", Params("force-brutal", 1000000), "500000", {K::kBrutal, 1000000}, {K::kBrutal, 1000000}},
      {"bbr", Params("bbr", 1000000), "500000", {K::kBBR}, {K::kBBR}},
      {"cubic", Params("cubic", 1000000), "500000", {K::kKeep}, {K::kKeep}},
      {"reno", Params("reno", 0), "0", {K::kKeep}, {K::kKeep}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientCongestion(&c.params, c.rx), c.client) << c.name;
    // The client's function takes the header text and the server's a number, so the row's text
    // goes through ParseRx here. The row with "auto" therefore tests the server with rx 0, and
    // both sides must end at BBR.
    EXPECT_EQ(ServerCongestion(&c.params, ParseRx(c.rx)), c.server) << c.name;
  }
  // No parameters count as an empty name with no upward rate, so even a peer that names a rate
  // gets BBR.
  EXPECT_EQ(ClientCongestion(nullptr, "1"), CongestionChoice{K::kBBR});
  // kKeep is logged as reno whichever name led to it, so a "cubic" setting shows up in the log as
  // reno too.
  EXPECT_EQ(CongestionChoice{K::kKeep}.LogText(), "congestion reno");
  EXPECT_EQ(CongestionChoice{K::kBBR}.LogText(), "congestion bbr");
  EXPECT_EQ((CongestionChoice{K::kBrutal, 42}).LogText(), "congestion brutal bytes per second 42");
}

TEST(QuicOptionsTest, DefaultsAndParameters) {
  // The params member has the transport parameters announced to the peer. The local receive
  // windows, the keep-alive and path MTU discovery sit beside it in the options and are checked
  // further down.
  const auto d = QuicOptions(nullptr, false).params;
  EXPECT_EQ(d.initial_max_stream_data_bidi_local, 8388608u);
  EXPECT_EQ(d.initial_max_stream_data_bidi_remote, 8388608u);
  EXPECT_EQ(d.initial_max_data, 20971520u);
  EXPECT_EQ(d.max_idle_timeout_ms, 30000u);
  EXPECT_EQ(d.max_datagram_frame_size, 1200u);
  EXPECT_EQ(QuicOptions(nullptr, true).params.initial_max_streams_bidi, 1024u);
  // Each value differs from its default, so a setting that was not carried over shows up as a
  // failure.
  QuicParams p;
  p.set_init_stream_receive_window(1 << 20);
  p.set_init_conn_receive_window(4 << 20);
  // The setting is in seconds and the transport parameter in milliseconds, so 5 must come out as
  // 5000.
  p.set_max_idle_timeout(5);
  p.set_max_incoming_streams(16);
  const auto c = QuicOptions(&p, false).params;
  EXPECT_EQ(c.initial_max_stream_data_bidi_remote, 1u << 20);
  EXPECT_EQ(c.initial_max_data, 4u << 20);
  EXPECT_EQ(c.max_idle_timeout_ms, 5000u);
  EXPECT_EQ(c.initial_max_streams_bidi, d.initial_max_streams_bidi);  // a client's own limit stays
  EXPECT_EQ(QuicOptions(&p, true).params.initial_max_streams_bidi, 16u);

  // The receive windows and the keep-alive: the defaults, then the parameters.
  const auto dw = QuicOptions(nullptr, false);
  // Without parameters the receive windows equal the announced initial limits, 8 MiB for a stream
  // and 20 MiB for the connection.
  EXPECT_EQ(dw.stream_receive_window, 8388608u);
  EXPECT_EQ(dw.conn_receive_window, 20971520u);
  // Zero means that no keep-alive period is set, so an idle connection is left to its time-out by
  // default.
  EXPECT_EQ(dw.keep_alive, 0);
  EXPECT_TRUE(dw.path_mtu_discovery);
  // The initial and the maximum windows are separate settings. Here p still has the 1 MiB and 4
  // MiB initial values from above, and the receive windows must follow the 16 MiB and 40 MiB
  // maximums instead.
  p.set_max_stream_receive_window(16 << 20);
  p.set_max_conn_receive_window(40 << 20);
  p.set_keep_alive_period(10);
  // The setting is a negative one while the option is positive, so true here must give false
  // there.
  p.set_disable_path_mtu_discovery(true);
  const auto w = QuicOptions(&p, false);
  EXPECT_EQ(w.stream_receive_window, 16u << 20);
  EXPECT_EQ(w.conn_receive_window, 40u << 20);
  EXPECT_EQ(w.keep_alive, 10 * platform::quic::kSecond);
  EXPECT_FALSE(w.path_mtu_discovery);
}

TEST(MasqTest, KindsAndTheStringReply) {
  Config c;
  c.set_masq_type("nope");
  auto bad = NewMasqHandler(c);
  ASSERT_FALSE(bad);
  // The kind is checked when the handler is made, so a wrong setting shows up at start and not at
  // the first request.
  EXPECT_THAT(bad.error().Text(), EndsWith("unknown masq type"));
  // The kind is compared without regard to case. The same Config is changed in place, so nothing
  // of the refused kind may linger.
  c.set_masq_type("STRING");
  c.set_masq_string("hello");
  (*c.mutable_masq_string_headers())["x-a"] = "1";
  auto h = NewMasqHandler(c);
  ASSERT_TRUE(h);
  http3::ServerRequest req;
  req.path = "/";
  auto r = base::testkit::RunCo((*h)(base::Context(), req));
  ASSERT_TRUE(r);
  // The settings name no status, and the reply must then carry 200 rather than 0.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  ASSERT_EQ(r->headers.size(), 1u);
  // The setting wrote "x-a", and the reply carries the name in its canonical form.
  EXPECT_EQ(r->headers[0].name, "X-A");
}

// Records writes; serves fixed bytes.
class RecordingConn final : public base::Conn {
 public:
  explicit RecordingConn(std::vector<uint8_t> in = {}) : in_(std::move(in)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> buf) override {
    // The end is reported once all bytes were handed out. A connection made with no bytes thus
    // ends at the first read, and a short buffer gets the rest on later reads.
    if (at_ == in_.size()) co_return base::Fail(base::Eof());
    const size_t n = std::min(buf.size(), in_.size() - at_);
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t> d) override {
    // Every call gets an entry of its own, so a test can tell one write of prefix and data from
    // two separate writes.
    writes.emplace_back(d.begin(), d.end());
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> in_;
  size_t at_ = 0;
};

TEST(InterConnTest, ClientPrefixesTheFirstWriteServerDropsTheFrameType) {
  auto stream = std::make_shared<RecordingConn>();
  interConn c(stream, {}, {}, true);
  const std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  base::Context ctx;
  ASSERT_TRUE(base::testkit::RunCo(c.Write(ctx, ten)).value_or(base::Fail("no")));
  ASSERT_TRUE(base::testkit::RunCo(c.Write(ctx, ten)).value_or(base::Fail("no")));
  ASSERT_EQ(stream->writes.size(), 2u);
  // The frame type 0x401 as a QUIC variable-length integer. It is above 63, so it takes the
  // two-byte form, whose top bits are 01: 0x4000 | 0x0401 = 0x4401, sent as 44 01.
  std::vector<uint8_t> first = {0x44, 0x01};
  first.insert(first.end(), ten.begin(), ten.end());
  // The type and the payload must arrive as a single write of 12 bytes, and the second write must
  // be the bare 10 bytes.
  EXPECT_EQ(stream->writes[0], first);
  EXPECT_EQ(stream->writes[1], ten);

  auto in = std::make_shared<RecordingConn>(first);
  interConn s(in, {}, {}, false);
  std::vector<uint8_t> buf(64);
  auto r = base::testkit::RunCo(s.Read(ctx, buf));
  // RunCo wraps the coroutine's own result, so there are two levels to check: that the coroutine
  // finished, and that the read succeeded.
  ASSERT_TRUE(r && *r);
  // One read must both drop the two type bytes and deliver data: 12 bytes are waiting and 10 come
  // back.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**r)), ten);
  // Server writes go out unchanged.
  ASSERT_TRUE(base::testkit::RunCo(s.Write(ctx, ten)).value_or(base::Fail("no")));
  // The at() call throws when nothing was written, so a lost write fails the test and is not an
  // access past the end.
  EXPECT_EQ(in->writes.at(0), ten);
}

struct Pki {
  tls::testkit::Issued ca, leaf;
};

// One CA and one leaf for the whole process, made on first use. The initialisation of a static
// local is thread-safe, and the object is left allocated on purpose so that no destructor runs at
// exit while something may still use it.
const Pki& TestPki() {
  static const Pki* p = [] {
    auto* x = new Pki;
    tls::testkit::CertSpec ca;
    ca.is_ca = true;
    x->ca = *tls::testkit::MakeCertificate(ca, nullptr);
    tls::testkit::CertSpec leaf;
    // Clients must ask for exactly this name and trust the CA above, or the handshake fails before
    // any authentication.
    leaf.dns_names = {"hy.test"};
    x->leaf = *tls::testkit::MakeCertificate(leaf, &x->ca);
    return x;
  }();
  return *p;
}

// Streams handed over by the server.
struct Accepted {
  // Handlers add to the list from their own tasks while a test polls it, so every access to conns
  // takes this mutex.
  std::mutex mu;
  std::vector<base::ConnPtr> conns;
};

// The parameters are taken by value because they live in the coroutine's frame: this keeps the
// session and the handler alive for as long as the connection is served. The outcome is dropped,
// since the tests end connections in both orderly and abrupt ways and check the effects
// themselves.
boost::asio::awaitable<void> ServeOne(base::Context ctx, quic::SessionPtr s, std::shared_ptr<httpHandler> h) {
  auto r = co_await http3::ServeConn(ctx, s, h->ServerOptions());
  (void)r;
}

// A QUIC server on loopback whose connections run the authentication handler, and a client
// session dialled to it.
struct Server {
  base::Context ctx = base::Context::Background();
  quic::ListenerPtr listener;
  quic::SessionPtr server;
  std::shared_ptr<httpHandler> handler;
  std::shared_ptr<Accepted> accepted = std::make_shared<Accepted>();
  // Declared last so that it is destroyed first, while the listener, the session and the handler
  // that its tasks work with still exist.
  std::unique_ptr<base::TaskGroup> group;
};

struct Setup {
  Config server_config;
  QuicParams server_params;
  // Decides whether the server's context carries the datagram mark, which in turn decides the
  // "Hysteria-UDP" value of the reply.
  bool datagrams = true;
  // Left null, the handler checks against the single auth of server_config. Once set, the table
  // alone decides and that single auth no longer opens anything.
  std::shared_ptr<account::Validator> validator;
  // Set by tests that move time by hand, and it must then outlive the server.
  base::Clock* clock = nullptr;
};

// Brings up both ends in a single coroutine: listen, dial, accept, then start the handler's task.
// The setup comes by value because the coroutine is suspended several times and must not depend on
// the caller's object. Any failing step returns its error.
boost::asio::awaitable<base::Result<std::pair<std::shared_ptr<Server>, quic::SessionPtr>>> Start(Setup setup) {
  auto f = std::make_shared<Server>();
  auto spc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc) co_return base::Fail(spc.error());
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {TestPki().leaf.der};
  eo.tls.private_key_pem = TestPki().leaf.key_pem;
  eo.tls.alpn = {"h3"};
  auto l = quic::Listener::New(*spc, eo);
  if (!l) co_return base::Fail(l.error());
  f->listener = *l;
  // The listener has to be running before the dial below, because that dial waits for a handshake
  // the listener must answer.
  f->listener->Start(f->ctx);
  auto cpc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!cpc) co_return base::Fail(cpc.error());
  tls::ClientConfig ct;
  ct.server_name = "hy.test";
  std::vector<tls::Bytes> roots = {TestPki().ca.der};
  // The test CA is the sole root, so the machine's own trust store has no influence on the result.
  ct.verify.roots = *tls::TrustStore::FromDer(roots);
  std::vector<std::string> alpn = {"h3"};
  base::NetAddr to = f->listener->Addr();
  auto c = co_await quic::Dial(f->ctx, *cpc, to, ct, alpn);
  if (!c) co_return base::Fail(c.error());
  // The dial has finished its handshake by now, so the connection is already there or about to be,
  // and it can only be the one just dialled.
  auto a = co_await f->listener->Accept(f->ctx);
  if (!a) co_return base::Fail(a.error());
  f->server = *a;

  httpHandler::Options o;
  o.ctx = setup.datagrams ? ctx::ContextWithRequireDatagram(f->ctx) : f->ctx;
  o.conn = f->server;
  auto acc = f->accepted;
  // The callback holds the list and not f. f owns the handler, and the handler gets this callback,
  // so capturing f would make a cycle that keeps the whole fixture alive.
  o.addConn = [acc](base::ConnPtr c) {
    std::lock_guard lk(acc->mu);
    acc->conns.push_back(std::move(c));
  };
  o.config = setup.server_config;
  o.quicParams = setup.server_params;
  o.validator = setup.validator;
  o.clock = setup.clock;
  // Must come before the options are moved into the handler, since it reads the Config inside
  // them.
  auto masq = NewMasqHandler(o.config);
  if (!masq) co_return base::Fail(masq.error());
  o.masqHandler = *masq;
  f->handler = std::make_shared<httpHandler>(std::move(o));
  f->group = std::make_unique<base::TaskGroup>(f->ctx);
  f->group->Spawn(ServeOne(f->group->ctx(), f->server, f->handler));
  co_return std::pair{f, *c};
}

boost::asio::awaitable<void> Stop(std::shared_ptr<Server> f, quic::SessionPtr client) {
  // The client closes first. That ends the server's session and lets ServeOne return, so the group
  // below can finish within its two seconds. The result is ignored because some cases have already
  // closed this session.
  auto c = co_await client->Close(std::chrono::seconds(2));
  (void)c;
  auto g = co_await f->group->Close(std::chrono::seconds(2));
  EXPECT_TRUE(g) << (g ? "" : g.error().Text());
  auto l = co_await f->listener->Close(std::chrono::seconds(2));
  EXPECT_TRUE(l);
}

std::shared_ptr<account::Validator> Users() {
  // A table with the single credential "pw1". The email is what tests compare to see which user
  // the server found.
  auto v = std::make_shared<account::Validator>();
  auto u = std::make_shared<protocol::MemoryUser>();
  u->Account = std::make_shared<const account::MemoryAccount>("pw1");
  u->Email = "one@x";
  EXPECT_TRUE(v->Add(u));
  return v;
}

boost::asio::awaitable<base::ConnPtr> WaitAccepted(std::shared_ptr<Accepted> acc) {
  // Polls for up to 200 rounds of 10 ms, about two seconds. The entry stays in the list, so a
  // second call returns the same connection, and a time-out gives null.
  for (int i = 0; i < 200; ++i) {
    {
      // The block ends the lock before the sleep. A mutex held across co_await would block the
      // handler that is to add the stream.
      std::lock_guard lk(acc->mu);
      if (!acc->conns.empty()) co_return acc->conns.front();
    }
    co_await base::Sleep(base::Context(), std::chrono::milliseconds(10));
  }
  co_return nullptr;
}

boost::asio::awaitable<void> AuthAndStreamCase() {
  Setup setup;
  setup.validator = Users();
  setup.server_params.set_brutal_down(500000);
  auto started = co_await Start(setup);
  // The ASSERT macros leave with a plain return, which a coroutine does not allow, so the cases
  // pair EXPECT with a co_return of their own. The text after << is evaluated on failure only, so
  // error() is not touched on success.
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto [srv, client] = *started;

  Config cc;
  cc.set_auth("pw1");
  QuicParams cp;
  // The client may send 1000000 bytes per second and the server announces its brutal_down of
  // 500000, so the agreed rate is the lower one.
  cp.set_brutal_up(1000000);
  auto auth = co_await Authenticate(srv->ctx, client, cc, &cp);
  // The session goes on after the exchange: its control streams stay open.
  EXPECT_TRUE(auth) << auth.error().Text();
  if (auth) {
    EXPECT_TRUE(auth->udp);
    EXPECT_EQ(auth->rx, 500000u);
    // Brutal from the server's "Hysteria-CC-RX", at the smaller of the two rates.
    EXPECT_EQ(auth->congestion, (CongestionChoice{CongestionChoice::kBrutal, 500000}));
  }
  EXPECT_TRUE(srv->handler->Authenticated());
  EXPECT_EQ(srv->handler->User()->Email, "one@x");

  // A proxy stream: the client's first write carries the frame type, the server drops it.
  auto st = client->OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  // The stream is wrapped by hand here to test the wrapper and the handler against each other,
  // without the shared client in between.
  interConn cs(*st, client->LocalAddr(), client->RemoteAddr(), true);
  const std::string hello = "hello";
  auto w = co_await cs.Write(srv->ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), 5));
  EXPECT_TRUE(w);
  // The server learns of a proxy stream from its frame type, so the write above has to come before
  // this wait.
  auto sc = co_await WaitAccepted(srv->accepted);
  EXPECT_NE(sc, nullptr);
  if (!sc) co_return;
  // The list stores plain connections, and the user is known to the wrapper alone.
  auto* ic = dynamic_cast<interConn*>(sc.get());
  EXPECT_NE(ic, nullptr);
  if (ic) {
    EXPECT_EQ(ic->User()->Email, "one@x");
  }
  std::vector<uint8_t> buf(5);
  // A stream read may return fewer bytes than asked for, so ReadFull gathers all five.
  auto r = co_await base::ReadFull(srv->ctx, *sc, buf);
  EXPECT_TRUE(r);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
  auto back = co_await sc->Write(srv->ctx, std::span<const uint8_t>(buf));
  if (!back) {
    ADD_FAILURE() << "write back: " << back.error().Text() << " closed=" << srv->server->Closed();
  }
  std::vector<uint8_t> got(5);
  // The server's answer has no frame type in front, so the client must get exactly the five bytes
  // back.
  auto r2 = co_await base::ReadFull(srv->ctx, cs, got);
  EXPECT_TRUE(r2);
  EXPECT_EQ(got, buf);
  co_await Stop(srv, client);
}

TEST(HysteriaAuth, RightCredentialAuthenticatesAndCarriesStreams) { base::testkit::RunCo(AuthAndStreamCase()); }

boost::asio::awaitable<void> WrongCredentialCase() {
  // With a user table and without one (the settings' single auth).
  for (bool table : {true, false}) {
    Setup setup;
    if (table) setup.validator = Users();
    setup.server_config.set_auth("single");
    auto started = co_await Start(setup);
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) co_return;
    auto [srv, client] = *started;
    Config cc;
    // Each round uses the credential that would be right for the other set-up: "single" against
    // the table and "pw1" against the single auth. Success in either round would mean that the two
    // sources are mixed.
    cc.set_auth(table ? "single" : "pw1");
    auto auth = co_await Authenticate(srv->ctx, client, cc, nullptr);
    EXPECT_FALSE(auth);
    if (!auth) {
      EXPECT_THAT(auth.error().Text(), EndsWith("auth failed"));
    }
    EXPECT_FALSE(srv->handler->Authenticated());
    // Looks at the close from the server's side. The client ends the session after the refusal, so
    // the server must see an application close with 0x101 that came from its peer.
    auto why = co_await srv->server->WaitClosed(srv->ctx);
    EXPECT_TRUE(why);
    if (why) {
      EXPECT_TRUE(why->application);
      EXPECT_EQ(why->code, kCloseProtocolError);
      EXPECT_TRUE(why->by_peer);
    }
    co_await Stop(srv, client);
  }
}

TEST(HysteriaAuth, WrongCredentialFailsAndClosesWith0x101) { base::testkit::RunCo(WrongCredentialCase()); }

boost::asio::awaitable<void> MasqueradeCase() {
  // A wrong credential and a plain GET both get the masquerade; no UDP without the mark.
  struct Case {
    std::string method, authority, path, auth;
    int status;
  };
  const Case cases[] = {
      {"POST", "hysteria", "/auth", "wrong", 404},
      {"GET", "hy.test", "/", "", 404},
      {"POST", "hysteria", "/auth", "pw1", 233},
  };
  for (const auto& k : cases) {
    Setup setup;
    setup.validator = Users();
    // Without the datagram mark even a right credential must be told that there is no UDP.
    setup.datagrams = false;
    auto started = co_await Start(setup);
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) co_return;
    auto [srv, client] = *started;
    http3::Request req;
    req.method = k.method;
    req.authority = k.authority;
    req.path = k.path;
    if (!k.auth.empty()) req.headers = {{"Hysteria-Auth", k.auth}};
    // A bare HTTP/3 round trip is used in place of Authenticate, because the test needs to see the
    // raw status, headers and body.
    auto r = co_await http3::Client::RoundTripOn(srv->ctx, client, req);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
      if (k.status == 404) {
        // No masquerade kind is set, and the default answer is this plain 404. The refused
        // credential and the ordinary request must look the same to the peer.
        EXPECT_EQ(r->body, "404 page not found\n");
      }
      if (k.status == 233) {
        EXPECT_EQ(r->Get("Hysteria-UDP"), "false");
        // The server has no brutal_down, so it announces 0, which a client reads as a missing rate
        // and answers with BBR.
        EXPECT_EQ(r->Get("Hysteria-CC-RX"), "0");
        const size_t pad = r->Get("Hysteria-Padding").size();
        // The padding differs in length from reply to reply, so the test checks its range, 256 to
        // 2047 characters, and not a fixed value.
        EXPECT_GE(pad, 256u);
        EXPECT_LT(pad, 2048u);
      }
    }
    EXPECT_EQ(srv->handler->Authenticated(), k.status == 233);
    co_await Stop(srv, client);
  }
}

TEST(HysteriaAuth, OtherRequestsGetTheMasquerade) { base::testkit::RunCo(MasqueradeCase()); }

// A server that accepts any number of connections, each with its own handler.
struct MultiServer {
  base::Context ctx = base::Context::Background();
  quic::ListenerPtr listener;
  std::shared_ptr<account::Validator> validator;
  std::shared_ptr<Accepted> accepted = std::make_shared<Accepted>();
  // Counts accepted connections. Tests compare it with the number of streams to prove that
  // connections are shared or were made anew.
  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<base::TaskGroup> group;
};

boost::asio::awaitable<void> AcceptLoop(base::Context ctx, quic::ListenerPtr l, std::shared_ptr<Accepted> acc,
                                        std::shared_ptr<account::Validator> v, std::shared_ptr<std::atomic<int>> n,
                                        base::TaskGroup* group) {
  for (;;) {
    auto s = co_await l->Accept(ctx);
    // A closed listener or a cancelled context makes Accept fail, and that is the way out of this
    // endless loop.
    if (!s) co_return;
    ++*n;
    httpHandler::Options o;
    o.ctx = ctx::ContextWithRequireDatagram(ctx);
    o.conn = *s;
    o.addConn = [acc](base::ConnPtr c) {
      std::lock_guard lk(acc->mu);
      acc->conns.push_back(std::move(c));
    };
    o.validator = v;
    o.masqHandler = *NewMasqHandler(o.config);
    auto h = std::make_shared<httpHandler>(std::move(o));
    // The raw group pointer is usable here because this loop is itself a task of that group, so
    // the group exists while the loop runs.
    group->Spawn(ServeOne(group->ctx(), *s, h));
  }
}

// With masks given, the server's socket is wrapped before the listener gets it, so QUIC sees
// unmasked packets. With early_data off the listener declines 0-RTT, which the test of a declined
// early dial needs. Two users, "pw1" and "pw2", are always in the table.
base::Result<std::shared_ptr<MultiServer>> StartMulti(std::shared_ptr<const finalmask::UdpmaskManager> masks = nullptr,
                                                      bool early_data = true) {
  auto f = std::make_shared<MultiServer>();
  auto spc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc) return base::Fail(spc.error());
  if (masks) {
    auto m = masks->WrapPacketConnServer(*spc);
    if (!m) return base::Fail(m.error());
    spc = *m;
  }
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {TestPki().leaf.der};
  eo.tls.private_key_pem = TestPki().leaf.key_pem;
  eo.tls.alpn = {"h3"};
  eo.early_data = early_data;
  auto l = quic::Listener::New(*spc, eo);
  if (!l) return base::Fail(l.error());
  f->listener = *l;
  f->listener->Start(f->ctx);
  f->validator = Users();
  auto u = std::make_shared<protocol::MemoryUser>();
  u->Account = std::make_shared<const account::MemoryAccount>("pw2");
  u->Email = "two@x";
  EXPECT_TRUE(f->validator->Add(u));
  f->group = std::make_unique<base::TaskGroup>(f->ctx);
  // The group must already be stored in f, because the loop receives a pointer to it for the tasks
  // it adds.
  f->group->Spawn(AcceptLoop(f->group->ctx(), f->listener, f->accepted, f->validator, f->connections, f->group.get()));
  return f;
}

// Closes the client's connection (when given), then the server and its tasks.
boost::asio::awaitable<void> StopMulti(std::shared_ptr<MultiServer> srv, std::shared_ptr<client> cl = nullptr) {
  if (cl) {
    // Session() is null for a client that is not connected, and then there is nothing to close.
    if (auto s = cl->Session()) (void)co_await s->Close(std::chrono::seconds(2));
  }
  // The listener goes before the group here, the other way round from Stop: the accept loop is a
  // task of the group and ends when the listener does.
  auto l = co_await srv->listener->Close(std::chrono::seconds(2));
  EXPECT_TRUE(l);
  auto g = co_await srv->group->Close(std::chrono::seconds(2));
  EXPECT_TRUE(g) << (g ? "" : g.error().Text());
}

// Settings for a client of the given server. Two calls with the same password must give the same
// ClientKey, which the shared table tests rely on.
ClientSettings Settings(const MultiServer& srv, const std::string& password) {
  ClientSettings s;
  s.dest = srv.listener->Addr();
  s.dest.network = "udp";
  s.config.set_version(2);
  s.config.set_auth(password);
  s.tls.server_name = "hy.test";
  std::vector<tls::Bytes> roots = {TestPki().ca.der};
  s.tls.verify.roots = *tls::TrustStore::FromDer(roots);
  // The key of a client is built from this text and not from the TLS settings themselves, so it
  // has to stand for them.
  s.tls_key = "hy.test";
  // Each call binds a new socket on a free port and pairs it with the target address. The hopping
  // test needs this: its hop shows up as a changed local port.
  s.dialSocket = [](base::Context, base::NetAddr to) -> boost::asio::awaitable<base::Result<base::ConnPtr>> {
    auto pc = base::ListenPacket("udp", "127.0.0.1:0");
    if (!pc) co_return base::Fail(pc.error());
    co_return std::make_shared<internet::PacketConnWrapper>(*pc, to);
  };
  return s;
}

// The email of the user the server gave the stream that carries `tag`.
boost::asio::awaitable<std::string> ServedAs(base::Context ctx, std::shared_ptr<client> c,
                                             std::shared_ptr<Accepted> acc, std::string tag) {
  // Opens a stream on the client's shared connection, which is dialled and authenticated first
  // when there is none.
  auto st = co_await c->tcp(ctx);
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) co_return "";
  // This first write is also what makes the server hand over the stream, so the search below
  // cannot find anything before it.
  auto w =
      co_await (*st)->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  EXPECT_TRUE(w);
  for (int i = 0; i < 300; ++i) {
    std::vector<base::ConnPtr> conns;
    {
      std::lock_guard lk(acc->mu);
      // The list is copied under the lock and walked without it, because the reads below suspend
      // the coroutine.
      conns = acc->conns;
    }
    for (auto& sc : conns) {
      auto* ic = dynamic_cast<interConn*>(sc.get());
      // UDP sessions share this list and are not interConn objects, so the cast filters them out.
      if (!ic || ic->User() == nullptr) continue;
      // Streams from earlier calls have had their tag read and are silent now. The short deadline
      // lets the search pass over them, where a plain read would wait for data that does not come.
      sc->SetReadDeadline(base::SystemClock().Now() + std::chrono::milliseconds(20));
      std::vector<uint8_t> buf(tag.size());
      auto r = co_await base::ReadFull(ctx, *sc, buf);
      // Takes the deadline off again so that later reads on this stream are not cut short.
      sc->SetReadDeadline(std::nullopt);
      if (r && std::string(buf.begin(), buf.end()) == tag) co_return ic->User()->Email;
    }
    co_await base::Sleep(base::Context(), std::chrono::milliseconds(10));
  }
  co_return "";
}

boost::asio::awaitable<void> SharedTableCase() {
  auto started = StartMulti();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  base::Context ctx;
  clientManager manager;
  // Get just makes or finds the table entry. The connection is dialled by the first request, which
  // is why the same client can later reconnect.
  auto one = manager.Get(Settings(*srv, "pw1"));
  auto two = manager.Get(Settings(*srv, "pw2"));
  // Same server address, other credential: a client of its own.
  EXPECT_NE(one, two);
  EXPECT_EQ(manager.Get(Settings(*srv, "pw1")), one);
  EXPECT_EQ(manager.Size(), 2u);

  auto as1 = co_await ServedAs(ctx, one, srv->accepted, "first");
  auto as2 = co_await ServedAs(ctx, two, srv->accepted, "second");
  EXPECT_EQ(as1, "one@x");
  EXPECT_EQ(as2, "two@x");
  EXPECT_TRUE(two->ServerCarriesUDP());
  // A second stream of the first client reuses its connection.
  auto again = co_await ServedAs(ctx, one, srv->accepted, "third");
  EXPECT_EQ(again, "one@x");
  // Three streams have gone over two connections, one for each credential.
  EXPECT_EQ(srv->connections->load(), 2);

  // An ended connection is cleaned and the next request connects again.
  one->Session()->CloseWithError(kCloseNoError, "");
  // The status is 0 without a connection, 1 with an open one and 2 with one that ended but was not
  // cleaned yet. The end may be noticed a little later, so the test waits for up to a second.
  for (int i = 0; i < 100 && one->status() != 2; ++i) {
    co_await base::Sleep(base::Context(), std::chrono::milliseconds(10));
  }
  EXPECT_EQ(one->status(), 2);
  manager.clean();
  // The clean-up drops the ended connection and keeps the client in the table, so the pointer held
  // here can be used again.
  EXPECT_EQ(one->status(), 0);
  auto after = co_await ServedAs(ctx, one, srv->accepted, "fourth");
  EXPECT_EQ(after, "one@x");
  EXPECT_EQ(srv->connections->load(), 3);
  // The new connection resumed the session of the server's ticket to the first one, and
  // its authentication went as 0-RTT data.
  bool resumed = false, early = false;
  one->Session()->WithConnection([&](platform::quic::Connection& c) {
    resumed = c.Resumed();
    early = c.EarlyDataAccepted();
  });
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(early);
  // Both start as true so that the expectations below fail if the callback did not run.
  bool first_resumed = true, first_early = true;
  two->Session()->WithConnection([&](platform::quic::Connection& c) {
    first_resumed = c.Resumed();
    first_early = c.EarlyDataOffered();
  });
  // The second client had no ticket of its own when it connected, although the first client had
  // already been to the same server.
  EXPECT_FALSE(first_resumed);
  EXPECT_FALSE(first_early);

  // A wrong credential fails every request with "auth failed".
  auto bad = manager.Get(Settings(*srv, "nope"));
  auto st = co_await bad->tcp(ctx);
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_THAT(st.error().Text(), EndsWith("auth failed"));
  }
  // A refused authentication leaves no half-open connection behind: the client is back at 0 and
  // the next request would try again.
  EXPECT_EQ(bad->status(), 0);

  // StopMulti takes one client at most, so both open sessions are closed here first.
  for (auto* c : {one.get(), two.get()}) {
    auto s = c->Session();
    if (s) (void)co_await s->Close(std::chrono::seconds(2));
  }
  co_await StopMulti(srv);
}

TEST(HysteriaClient, SettingsKeyTheSharedConnections) { base::testkit::RunCo(SharedTableCase()); }

// A server that declines 0-RTT: the reconnect offers it, resumes without it, and its
// authentication and request still go through (sent again in 1-RTT).
boost::asio::awaitable<void> DeclinedEarlyCase() {
  auto started = StartMulti(nullptr, false);
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  base::Context ctx;
  clientManager manager;
  auto settings = Settings(*srv, "pw2");
  auto tickets = std::make_shared<std::atomic<int>>(0);
  // Counts the session tickets as they reach the client, which is the one sign the test has that a
  // resumption is possible.
  settings.tls.on_session = [tickets](std::shared_ptr<const tls::Session>) { ++*tickets; };
  auto one = manager.Get(settings);
  EXPECT_EQ(co_await ServedAs(ctx, one, srv->accepted, "first"), "two@x");
  // The ticket arrives after the handshake: wait until the client holds it.
  for (int i = 0; i < 200 && tickets->load() == 0; ++i) {
    co_await base::Sleep(base::Context(), std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tickets->load(), 1);
  one->Session()->CloseWithError(kCloseNoError, "");
  for (int i = 0; i < 100 && one->status() != 2; ++i) {
    co_await base::Sleep(base::Context(), std::chrono::milliseconds(10));
  }
  manager.clean();
  EXPECT_EQ(co_await ServedAs(ctx, one, srv->accepted, "second"), "two@x");
  // Starts as true so that the last expectation proves a refusal the callback reported and not
  // just an untouched variable.
  bool resumed = false, offered = false, accepted = true;
  one->Session()->WithConnection([&](platform::quic::Connection& c) {
    resumed = c.Resumed();
    offered = c.EarlyDataOffered();
    accepted = c.EarlyDataAccepted();
  });
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(offered);
  // The offer was made and declined, yet the stream above was served as the right user, so what
  // went early must have been sent again after the handshake.
  EXPECT_FALSE(accepted);
  co_await StopMulti(srv, one);
}

TEST(HysteriaClient, ADeclinedEarlyDialStillAuthenticates) { base::testkit::RunCo(DeclinedEarlyCase()); }

TEST(HysteriaClient, KeyCoversEverySetting) {
  ClientSettings base;
  base.dest = {"udp", "127.0.0.1", 443};
  base.config.set_auth("a");
  const std::string k = ClientKey(base);
  // Applies one edit to a copy of the base settings and tells whether the key differs, so each
  // line below tests a single setting by itself.
  auto changed = [&](auto edit) {
    ClientSettings s = base;
    edit(s);
    return ClientKey(s) != k;
  };
  // The control case: an untouched copy keeps its key. Without it, a key that changed on every
  // call would pass all the other lines.
  EXPECT_FALSE(changed([](ClientSettings&) {}));
  EXPECT_TRUE(changed([](ClientSettings& s) { s.dest.port = 444; }));
  EXPECT_TRUE(changed([](ClientSettings& s) { s.config.set_auth("b"); }));
  // Parameters that are present but empty already give another key than no parameters at all.
  EXPECT_TRUE(changed([](ClientSettings& s) { s.quicParams.emplace(); }));
  EXPECT_TRUE(changed([](ClientSettings& s) { s.quicParams.emplace().set_congestion("bbr"); }));
  EXPECT_TRUE(changed([](ClientSettings& s) { s.tls_key = "other sni"; }));
  EXPECT_TRUE(changed([](ClientSettings& s) { s.socket_key = "mark"; }));
  auto masks = std::make_shared<finalmask::UdpmaskManager>(std::vector<std::shared_ptr<finalmask::Udpmask>>{});
  EXPECT_TRUE(changed([&](ClientSettings& s) { s.masks = masks; }));
  ClientSettings m1 = base, m2 = base;
  m1.masks = masks;
  m2.masks = std::make_shared<finalmask::UdpmaskManager>(std::vector<std::shared_ptr<finalmask::Udpmask>>{});
  // Masks count by identity and not by content: both managers are empty and still give different
  // keys. Callers have to pass the same manager object to share a connection.
  EXPECT_NE(ClientKey(m1), ClientKey(m2));
}

boost::asio::awaitable<std::shared_ptr<InterUdpConn>> WaitUdp(std::shared_ptr<Accepted> acc) {
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(acc->mu);
      for (auto& c : acc->conns) {
        // Picks the first UDP session and skips streams, so it works on a server that has served
        // both. Returning inside the locked block is fine, as nothing waits there.
        if (auto u = std::dynamic_pointer_cast<InterUdpConn>(c)) co_return u;
      }
    }
    co_await base::Sleep(base::Context(), std::chrono::milliseconds(10));
  }
  co_return nullptr;
}

boost::asio::awaitable<void> UdpCase() {
  auto started = StartMulti();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  base::Context ctx;
  clientManager manager;
  auto cl = manager.Get(Settings(*srv, "pw2"));
  auto uc = co_await cl->udp(ctx);
  EXPECT_TRUE(uc) << uc.error().Text();
  if (!uc) co_return;
  auto second = co_await cl->udp(ctx);
  EXPECT_TRUE(second);
  if (second) {
    // Session ids count up from 1 in each client, so the second session gets 2.
    EXPECT_EQ(dynamic_cast<InterUdpConn*>(second->get())->ID(), 2u);
  }

  // A payload larger than a datagram goes as fragments and is reassembled on the server.
  std::vector<uint8_t> payload(3000);
  // The pattern repeats every 251 bytes, which is not a power of two, so fragments put together in
  // the wrong order are very likely to show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  UDPMessage m;
  m.PacketID = 4321;
  m.FragCount = 1;
  m.Addr = "127.0.0.1:53";
  m.Data = payload;
  // The limit belongs to the live connection, so it can be asked for only after the client has
  // connected. With datagrams of up to 1200 bytes, 3000 bytes need at least three fragments.
  const int limit = static_cast<int>(cl->Session()->MaxDatagramPayload());
  auto frags = FragUDPMessage(m, limit);
  EXPECT_GT(frags.size(), 2u);
  for (const auto& f : frags) {
    std::vector<uint8_t> wire(f.Size());
    EXPECT_EQ(f.Serialize(wire), static_cast<int>(wire.size()));
    // The message has no session id set. The session's Write puts its own into the first four
    // bytes, and the server must therefore read id 1 below.
    auto w = co_await (*uc)->Write(ctx, wire);
    EXPECT_TRUE(w) << w.error().Text();
  }
  // The server makes a UDP session when the first datagram with a new id arrives, so there is
  // nothing to find before the writes above.
  auto su = co_await WaitUdp(srv->accepted);
  EXPECT_NE(su, nullptr);
  if (!su) co_return;
  EXPECT_EQ(su->ID(), 1u);
  EXPECT_EQ(su->User()->Email, "two@x");
  Defragger d;
  std::optional<UDPMessage> whole;
  std::vector<std::vector<uint8_t>> kept;
  for (size_t i = 0; i < frags.size() && !whole; ++i) {
    std::vector<uint8_t> buf(2048);
    auto r = co_await su->Read(ctx, buf);
    EXPECT_TRUE(r);
    if (!r) break;
    buf.resize(*r);
    // The data of a parsed message is a span, so each buffer must live until the message is whole.
    // Moving a vector keeps its heap storage, and the message is parsed after the move.
    kept.push_back(std::move(buf));
    auto msg = ParseUDPMessage(kept.back());
    EXPECT_TRUE(msg) << msg.error().Text();
    if (!msg) break;
    EXPECT_EQ(msg->SessionID, 1u);
    // Feed gives nothing until the last fragment is in, and then the joined message ends the loop.
    whole = d.Feed(*msg);
  }
  EXPECT_TRUE(whole);
  if (whole) {
    EXPECT_EQ(whole->Addr, "127.0.0.1:53");
    EXPECT_TRUE(std::equal(whole->Data.begin(), whole->Data.end(), payload.begin(), payload.end()));
  }

  // The reply reaches the client's session; a too-short write is refused.
  UDPMessage reply;
  reply.FragCount = 1;
  reply.Addr = "127.0.0.1:53";
  const std::string answer = "answer";
  reply.Data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  std::vector<uint8_t> wire(reply.Size());
  (void)reply.Serialize(wire);
  auto w = co_await su->Write(ctx, wire);
  EXPECT_TRUE(w);
  std::vector<uint8_t> buf(2048);
  auto r = co_await (*uc)->Read(ctx, buf);
  EXPECT_TRUE(r);
  if (r) {
    auto msg = ParseUDPMessage(std::span<const uint8_t>(buf).first(*r));
    EXPECT_TRUE(msg);
    if (msg) {
      // The reply was written without an id as well, so the server's session must put in the one
      // the client knows.
      EXPECT_EQ(msg->SessionID, 1u);
      EXPECT_EQ(std::string(msg->Data.begin(), msg->Data.end()), "answer");
    }
  }
  // Two bytes cannot hold the four-byte session id that Write fills in, so the write has to fail.
  std::vector<uint8_t> tiny = {1, 2};
  auto t = co_await (*uc)->Write(ctx, tiny);
  EXPECT_FALSE(t);

  // When the connection ends, the sessions' reads see the end.
  auto s = cl->Session();
  (void)co_await s->Close(std::chrono::seconds(2));
  auto end = co_await (*uc)->Read(ctx, buf);
  EXPECT_FALSE(end);
  if (!end) {
    EXPECT_TRUE(base::IsEndOfStream(end.error())) << end.error().Text();
  }
  co_await StopMulti(srv);
}

TEST(HysteriaUdp, SessionsCarryFragmentedDatagramsBothWays) { base::testkit::RunCo(UdpCase()); }

internet::MemoryStreamConfigPtr StreamSettings(const std::string& password) {
  auto ms = std::make_shared<internet::MemoryStreamConfig>();
  ms->ProtocolName = "hysteria";
  auto c = std::make_shared<Config>();
  c->set_version(2);
  c->set_auth(password);
  ms->ProtocolSettings = c;
  auto t = std::make_shared<transport::internet::tls::Config>();
  t->set_server_name("hy.test");
  // Nothing in these settings names the test CA, so the certificate check is turned off. The tests
  // that go through Settings do check it.
  t->set_allow_insecure(true);
  t->add_next_protocol("h3");
  // The security kind is given by the full name of its protobuf message.
  ms->SecurityType = t->GetDescriptor()->full_name();
  ms->SecuritySettings = t;
  return ms;
}

boost::asio::awaitable<void> RegistryDialCase() {
  auto started = StartMulti();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  base::Context ctx;
  const base::NetAddr at = srv->listener->Addr();
  // The destination says tcp, as a proxied stream would, although the connection under it runs
  // over UDP.
  net::Destination dest = net::DestinationFromAddr(base::NetAddr{"tcp", at.host, at.port});

  // Two outbounds for the same server address with their own passwords.
  for (const auto& [password, email, tag] :
       {std::tuple{"pw1", "one@x", "via-one"}, std::tuple{"pw2", "two@x", "via-two"}}) {
    auto c = co_await Dial(ctx, dest, StreamSettings(password));
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) co_return;
    const std::string t = tag;
    auto w = co_await (*c)->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    EXPECT_TRUE(w);
    bool found = false;
    for (int i = 0; i < 300 && !found; ++i) {
      std::vector<base::ConnPtr> conns;
      {
        std::lock_guard lk(srv->accepted->mu);
        conns = srv->accepted->conns;
      }
      for (auto& sc : conns) {
        auto* ic = dynamic_cast<interConn*>(sc.get());
        // With one stream per user at this point, the email is enough to find the right one, and
        // the read below needs no deadline.
        if (!ic || !ic->User() || ic->User()->Email != email) continue;
        std::vector<uint8_t> buf(t.size());
        auto r = co_await base::ReadFull(ctx, *sc, buf);
        EXPECT_TRUE(r);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), t);
        found = true;
        break;
      }
      if (!found) co_await base::Sleep(base::Context(), std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(found) << password;
  }
  EXPECT_EQ(srv->connections->load(), 2);

  // The datagram mark asks for a UDP session.
  auto u = co_await Dial(ctx::ContextWithRequireDatagram(ctx), dest, StreamSettings("pw1"));
  EXPECT_TRUE(u) << u.error().Text();
  if (u) {
    EXPECT_NE(dynamic_cast<InterUdpConn*>(u->get()), nullptr);
  }
  // The UDP session uses the connection that "pw1" already has, so the count stays at 2.
  EXPECT_EQ(srv->connections->load(), 2);

  // Security other than TLS is refused.
  auto plain = StreamSettings("pw1");
  // Removing the settings makes the dial fail on its own check, before a connection is attempted.
  plain->SecuritySettings.reset();
  auto bad = co_await Dial(ctx, dest, plain);
  EXPECT_FALSE(bad);
  if (!bad) {
    EXPECT_THAT(bad.error().Text(), EndsWith("tls config is nil"));
  }

  co_await StopMulti(srv);
}

TEST(HysteriaTransport, OutboundsWithTheirOwnPasswordsForOneServer) {
  ASSERT_TRUE(RegisterAll());
  base::testkit::RunCo(RegistryDialCase());
}

boost::asio::awaitable<void> HopCase() {
  auto started = StartMulti();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  base::Context ctx;
  clientManager manager;
  auto settings = Settings(*srv, "pw1");
  const uint16_t port = srv->listener->Addr().port;
  auto& hop = settings.quicParams.emplace();
  // The server has one port, so it is listed twice. Whichever entry a hop draws, it reaches the
  // same server, and the change to watch is the one on the local side.
  hop.mutable_udp_hop()->add_ports(port);
  hop.mutable_udp_hop()->add_ports(port);
  // Sixty seconds is far longer than the test runs, so the sole hops are the ones it asks for with
  // HopAsync.
  hop.mutable_udp_hop()->set_interval_min(60);
  hop.mutable_udp_hop()->set_interval_max(60);
  // Every socket, the first and each hop's, comes from the system dial of the drawn port.
  auto dialed = std::make_shared<std::vector<base::NetAddr>>();
  // The original dial is kept and called from the recording one, so the sockets stay real while
  // each target address is written down.
  auto inner = settings.dialSocket;
  settings.dialSocket = [dialed, inner](base::Context c, base::NetAddr to) {
    dialed->push_back(to);
    return inner(std::move(c), std::move(to));
  };
  auto cl = manager.Get(settings);
  EXPECT_EQ(co_await ServedAs(ctx, cl, srv->accepted, "before"), "one@x");
  auto h = cl->HopConn();
  EXPECT_NE(h, nullptr);
  if (!h) co_return;
  EXPECT_EQ(dialed->size(), 1u);
  const auto local = h->LocalAddr();
  // A hop moves the connection to a fresh local socket; the server follows it.
  co_await h->HopAsync();
  EXPECT_EQ(dialed->size(), 2u);
  if (dialed->size() == 2) {
    EXPECT_EQ(dialed->back(), (base::NetAddr{"udp", "127.0.0.1", port}));
  }
  // The hop changed the local port while the count below stays at 1, so the QUIC connection moved
  // to the new socket and was not dialled again.
  EXPECT_NE(h->LocalAddr().port, local.port);
  EXPECT_EQ(co_await ServedAs(ctx, cl, srv->accepted, "after"), "one@x");
  EXPECT_EQ(srv->connections->load(), 1);

  auto s = cl->Session();
  (void)co_await s->Close(std::chrono::seconds(2));
  // A hop of an ended connection is skipped.
  co_await h->HopAsync();
  // The hop after the close must not open a socket, or a dead connection would go on using up
  // ports.
  EXPECT_EQ(dialed->size(), 2u);
  co_await StopMulti(srv);
}

TEST(HysteriaClient, PortHoppingKeepsTheConnection) { base::testkit::RunCo(HopCase()); }

void WriteText(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A request as the HTTP/3 layer would hand it over, without going through a connection.
http3::ServerRequest Get(std::string path, std::string method = "GET") {
  http3::ServerRequest r;
  r.method = std::move(method);
  r.authority = "hy.test";
  r.path = std::move(path);
  return r;
}

// The file masquerade serves its directory and nothing outside it, whatever the request
// path says.
TEST(MasqFile, ServesTheDirectoryAndNothingOutsideIt) {
  base::testkit::TempDir tmp;
  const auto root = tmp / "site";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(root / "empty");
  WriteText(root / "index.html", "<p>home</p>");
  WriteText(root / "a.txt", "alpha");
  WriteText(root / "sub" / "b.css", "b{}");
  WriteText(root / "sub" / "sp ace.bin", std::string("\x01\x02", 2));
  // This file lies beside the served directory. Its text "outside" is the marker that no reply may
  // contain.
  WriteText(tmp / "secret", "outside");
  // Three links lead out of the directory: one absolute, one relative and one to the parent
  // directory. The fourth, in-link, stays inside and must still be served, so refusing links
  // altogether would fail the test.
  std::filesystem::create_symlink(tmp / "secret", root / "abs-link");
  std::filesystem::create_symlink("../secret", root / "rel-link");
  std::filesystem::create_symlink("a.txt", root / "in-link");
  std::filesystem::create_symlink(tmp.path(), root / "dir-link");

  Config c;
  c.set_masq_type("File");
  c.set_masq_file(root.string());
  auto h = NewMasqHandler(c);
  ASSERT_TRUE(h) << h.error().Text();

  struct Case {
    std::string path;
    int status;
    std::string body;  // checked when not empty
    std::string header, value;
  };
  // Paths are decoded and cleaned before the lookup: "/../secret" becomes "/secret", which is not
  // in the directory and gives 404, while "/sub/../a.txt" becomes "/a.txt" and is served.
  // Redirects are relative and keep the query, so "/sub?q=1" leads to "sub/?q=1". A broken escape
  // or a zero byte gives 400.
  const Case cases[] = {
      {"/", 200, "<p>home</p>", "content-type", "text/html; charset=utf-8"},
      {"/a.txt", 200, "alpha", "content-type", "text/plain; charset=utf-8"},
      {"/a.txt?x=1", 200, "alpha", "", ""},
      {"/sub/b.css", 200, "b{}", "content-type", "text/css; charset=utf-8"},
      {"/sub/sp%20ace.bin", 200, std::string("\x01\x02", 2), "content-type", "application/octet-stream"},
      {"/in-link", 200, "alpha", "", ""},
      {"/sub", 301, "", "location", "sub/"},
      {"/sub?q=1", 301, "", "location", "sub/?q=1"},
      {"/a.txt/", 301, "", "location", "../a.txt"},
      {"/index.html", 301, "", "location", "./"},
      {"/sub/", 200, "<a href=\"b.css\">b.css</a>", "", ""},
      {"/empty/", 200, "<pre>\n</pre>", "", ""},
      {"/missing", 404, "404 page not found\n", "", ""},
      // Attempts to leave the directory: the cleaned path stays inside it, links out are
      // refused by the kernel.
      {"/../secret", 404, "", "", ""},
      {"/sub/../../secret", 404, "", "", ""},
      {"/%2e%2e/secret", 404, "", "", ""},
      {"/..%2fsecret", 404, "", "", ""},
      {"/../site/a.txt", 404, "", "", ""},
      {"/sub/../a.txt", 200, "alpha", "", ""},
      {"/abs-link", 404, "", "", ""},
      {"/rel-link", 404, "", "", ""},
      {"/dir-link/secret", 404, "", "", ""},
      {"/dir-link/", 404, "", "", ""},
      {"/%zz", 400, "", "", ""},
      {"/a.txt%00", 400, "", "", ""},
  };
  for (const auto& k : cases) {
    auto r = base::testkit::RunCo((*h)(base::Context(), Get(k.path)));
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (!k.body.empty()) {
      // Directory listings hold more than the one entry checked, so a part of the body is enough
      // there. The root serves its index file and is compared whole.
      if (k.path.ends_with("/") && k.path != "/") {
        EXPECT_THAT(r->body, ::testing::HasSubstr(k.body)) << k.path;
      } else {
        EXPECT_EQ(r->body, k.body) << k.path;
      }
    }
    // Checked for every row whatever its status, so an error page that leaked the file would be
    // caught too.
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << k.path;
    if (!k.header.empty()) {
      EXPECT_EQ(r->Get(k.header), k.value) << k.path;
    }
  }
  auto head = base::testkit::RunCo((*h)(base::Context(), Get("/a.txt", "HEAD")));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  // A directory that cannot be opened fails at creation, and so does an empty setting.
  c.set_masq_file((tmp / "nope").string());
  EXPECT_FALSE(NewMasqHandler(c));
  c.set_masq_file("");
  EXPECT_FALSE(NewMasqHandler(c));
}

// The proxy masquerade against a real HTTP server on loopback.
TEST(MasqProxy, ForwardsToTheUpstream) {
  tests::fixtures::HttpServerOptions o;
  auto up = tests::fixtures::HttpServer::Start(o);
  ASSERT_TRUE(up) << up.error().Text();
  (*up)->Route("/base/x", [](const tests::fixtures::RecordedRequest&) {
    tests::fixtures::Reply r = tests::fixtures::Reply::Status(201, "from upstream");
    // Connection describes a single hop, so the proxy has to drop it from the reply, while X-Up is
    // passed on.
    r.headers = {{"X-Up", "1"}, {"Connection", "close"}};
    return r;
  });
  for (bool rewrite : {false, true}) {
    Config c;
    c.set_masq_type("proxy");
    // The base address has a path and a query of its own. Both are joined with the request's:
    // "/base" and "/x" give "/base/x", and "k=v" and "q=1" give "k=v&q=1".
    c.set_masq_url((*up)->Url("/base?k=v"));
    c.set_masq_url_rewrite_host(rewrite);
    auto h = NewMasqHandler(c);
    ASSERT_TRUE(h) << h.error().Text();
    auto req = Get("/x?q=1", "POST");
    // The connection header names x-drop, which makes x-drop belong to this hop as well. Both it
    // and te must be missing at the upstream, while x-client arrives.
    req.headers = {{"x-client", "c"}, {"connection", "x-drop"}, {"x-drop", "1"}, {"te", "trailers"}};
    req.body = "payload";
    req.remote = {"udp", "127.0.0.9", 5000};
    auto r = base::testkit::RunCo((*h)(base::Context(), req));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "from upstream");
    EXPECT_EQ(r->Get("x-up"), "1");
    EXPECT_EQ(r->Get("connection"), "");
    auto seen = (*up)->RequestsTo("/base/x");
    ASSERT_FALSE(seen.empty());
    // The upstream keeps the requests of both rounds, so the last one is the request just made.
    const auto& last = seen.back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/base/x?k=v&q=1");
    EXPECT_EQ(last.body, "payload");
    // By default the upstream sees the host the client asked for. With the rewrite on it sees its
    // own address, which a server that picks its site by host may need.
    EXPECT_EQ(last.headers.Get("Host"), rewrite ? (*up)->Address() : "hy.test");
    EXPECT_EQ(last.headers.Get("X-Client"), "c");
    EXPECT_FALSE(last.headers.Has("X-Drop"));
    EXPECT_FALSE(last.headers.Has("Te"));
    // The address goes in without the port.
    EXPECT_EQ(last.headers.Get("X-Forwarded-For"), "127.0.0.9");
  }

  // An upstream that is gone: 502.
  Config gone;
  gone.set_masq_type("proxy");
  gone.set_masq_url((*up)->Url("/"));
  auto h = NewMasqHandler(gone);
  // The handler is made while the upstream still runs and used after it stopped, so the failure
  // belongs to the request and turns into a 502 reply, not an error.
  ASSERT_TRUE(h);
  (*up)->Stop();
  auto r = base::testkit::RunCo((*h)(base::Context(), Get("/x")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);

  // A URL that does not parse fails at creation.
  gone.set_masq_url("no scheme here");
  auto bad = NewMasqHandler(gone);
  EXPECT_FALSE(bad);
}

// An HTTPS upstream with a certificate of a private CA: refused unless insecure is set.
TEST(MasqProxy, InsecureSkipsTheUpstreamCertificateCheck) {
  tests::fixtures::TestCA ca;
  tests::fixtures::HttpServerOptions o;
  // The certificate carries the address the test connects to, so its unknown issuer is the one
  // reason for a refusal.
  o.cert = ca.Issue({"127.0.0.1"});
  auto up = tests::fixtures::HttpServer::Start(o);
  ASSERT_TRUE(up) << up.error().Text();
  (*up)->Set("/", tests::fixtures::Reply::Status(200, "tls upstream"));
  for (bool insecure : {false, true}) {
    Config c;
    c.set_masq_type("proxy");
    c.set_masq_url((*up)->Url("/"));
    c.set_masq_url_insecure(insecure);
    auto h = NewMasqHandler(c);
    ASSERT_TRUE(h);
    auto r = base::testkit::RunCo((*h)(base::Context(), Get("/")));
    ASSERT_TRUE(r);
    // A failed certificate check looks like an unreachable upstream to the peer: a 502 reply, with
    // the handler's own result still a success.
    EXPECT_EQ(r->status, insecure ? 200 : 502) << insecure;
    if (insecure) {
      EXPECT_EQ(r->body, "tls upstream");
    }
  }
}

// Through a real QUIC connection: a wrong credential and a plain request both reach the
// proxied site.
boost::asio::awaitable<void> ProxyOverQuicCase(std::string url) {
  Setup setup;
  setup.validator = Users();
  setup.server_config.set_masq_type("proxy");
  setup.server_config.set_masq_url(url);
  auto started = co_await Start(setup);
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto [srv, client] = *started;
  // The empty entry stands for the ordinary request: GET "/page" without the credential header.
  // The other one is a POST to "/auth" with a wrong credential.
  for (const char* auth : {"wrong", ""}) {
    http3::Request req;
    req.method = *auth ? "POST" : "GET";
    req.authority = *auth ? "hysteria" : "hy.test";
    req.path = *auth ? "/auth" : "/page";
    if (*auth) req.headers = {{"Hysteria-Auth", auth}};
    auto r = co_await http3::Client::RoundTripOn(srv->ctx, client, req);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      EXPECT_EQ(r->status, 200) << req.path;
      // The upstream puts the path it saw into the body, so this also proves that "/auth" was
      // passed on and not answered by the server itself.
      EXPECT_EQ(r->body, "site " + req.path) << req.path;
    }
    // One HTTP/3 exchange per session: the test dials again for the next request.
    co_await Stop(srv, client);
    auto again = co_await Start(setup);
    EXPECT_TRUE(again);
    if (!again) co_return;
    // Assigns the new pair to the existing names, so the next round and the final Stop work on the
    // fresh server and session.
    std::tie(srv, client) = *again;
  }
  EXPECT_FALSE(srv->handler->Authenticated());
  co_await Stop(srv, client);
}

TEST(MasqProxy, WrongCredentialOverQuicGetsTheProxiedSite) {
  tests::fixtures::HttpServerOptions o;
  auto up = tests::fixtures::HttpServer::Start(o);
  ASSERT_TRUE(up) << up.error().Text();
  (*up)->Route("", [](const tests::fixtures::RecordedRequest& r) {
    return tests::fixtures::Reply::Status(200, "site " + r.path);
  });
  base::testkit::RunCo(ProxyOverQuicCase((*up)->Url("/")));
}

// The table's periodic clean-up closes ended connections every 30 seconds; the next request
// connects again.
boost::asio::awaitable<void> PeriodicCleanCase() {
  auto started = StartMulti();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  base::Context ctx;
  // Declared before the manager so that it outlives it, as the manager's periodic task refers to
  // this clock.
  base::ManualClock clock;
  clientManager manager(clock);
  auto cl = manager.Get(Settings(*srv, "pw1"));
  EXPECT_EQ(co_await ServedAs(ctx, cl, srv->accepted, "one"), "one@x");
  EXPECT_EQ(cl->status(), 1);
  clock.Advance(kCleanInterval);
  EXPECT_EQ(cl->status(), 1);  // an open connection is left alone

  cl->Session()->CloseWithError(kCloseNoError, "");
  EXPECT_EQ(cl->status(), 2);
  // The clean-up runs at fixed steps of the clock and not at once when a connection ends. After 29
  // seconds the ended connection is still there, and the thirtieth second removes it.
  clock.Advance(kCleanInterval - std::chrono::seconds(1));
  EXPECT_EQ(cl->status(), 2);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(cl->status(), 0);
  // The entry itself survives the clean-up, so the next request goes through the same client
  // object.
  EXPECT_EQ(manager.Size(), 1u);
  EXPECT_EQ(co_await ServedAs(ctx, cl, srv->accepted, "two"), "one@x");
  EXPECT_EQ(srv->connections->load(), 2);

  co_await StopMulti(srv, cl);
}

TEST(HysteriaClient, PeriodicCleanClosesEndedConnections) { base::testkit::RunCo(PeriodicCleanCase()); }

// Builds a datagram for sending past the session wrapper. The id is written over the first four
// bytes in big-endian order, so id 7 gives 00 00 00 07. When such a datagram goes through a
// session's Write, the wrapper puts its own id there.
std::vector<uint8_t> SessionDatagram(uint32_t id, const std::string& text) {
  UDPMessage m;
  m.FragCount = 1;
  m.Addr = "127.0.0.1:53";
  m.Data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<uint8_t> wire(m.Size());
  (void)m.Serialize(wire);
  wire[0] = static_cast<uint8_t>(id >> 24);
  wire[1] = static_cast<uint8_t>(id >> 16);
  wire[2] = static_cast<uint8_t>(id >> 8);
  wire[3] = static_cast<uint8_t>(id);
  return wire;
}

// Lets the other tasks of this loop run.
boost::asio::awaitable<void> Yield(int times) {
  for (int i = 0; i < times; ++i) {
    // Posting to the own executor and waiting for it puts this coroutine behind the work already
    // queued, so other tasks get their turn without real time passing.
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
}

// The server's sweep closes a UDP session silent for longer than udp_idle_timeout, within
// the second after.
boost::asio::awaitable<void> IdleSweepCase() {
  base::ManualClock clock;
  Setup setup;
  setup.validator = Users();
  setup.server_config.set_udp_idle_timeout(60);
  setup.clock = &clock;
  auto started = co_await Start(setup);
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto [srv, client] = *started;
  Config cc;
  cc.set_auth("pw1");
  auto auth = co_await Authenticate(srv->ctx, client, cc, nullptr);
  EXPECT_TRUE(auth && auth->udp);
  if (!auth) co_return;
  const auto first = SessionDatagram(7, "hello");
  // Sent straight on the session, so the client chooses the id. The server must take 7 as it
  // comes.
  EXPECT_TRUE(client->SendDatagram(first));
  auto su = co_await WaitUdp(srv->accepted);
  EXPECT_NE(su, nullptr);
  if (!su) co_return;
  EXPECT_EQ(su->ID(), 7u);
  std::vector<uint8_t> buf(2048);
  auto r = co_await su->Read(srv->ctx, buf);  // sets `last` to now
  EXPECT_TRUE(r);
  // Moving the clock before the sweep has set its timer would lose that second, and the counting
  // below would be off.
  EXPECT_TRUE(clock.WaitForPending(1));  // the sweep waits for its first tick

  // The sweep runs on this test's loop: the clock moves a second at a time and the loop
  // gets to run the sweep in between.
  for (int i = 0; i < 60; ++i) {
    clock.Advance(std::chrono::seconds(1));
    co_await Yield(20);
  }
  // At exactly 60 seconds the session is still open, because the silence must be longer than the
  // setting. Offer itself does not count as activity: the session closes one second later in spite
  // of it.
  EXPECT_TRUE(su->Offer(first)) << "closed after exactly the idle time";
  clock.Advance(std::chrono::seconds(1));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    co_await Yield(20);
    // Offer returns false once the session is closed, which is how the test notices the sweep. The
    // sweep runs as a task of this loop, so it needs the yields before each try.
    closed = !su->Offer(first);
  }
  EXPECT_TRUE(closed);
  // Datagrams queued before the close are still read, then the end.
  base::Result<size_t> end = 0;
  // At most kUdpQueueSize datagrams can be waiting, so one read more than that is enough to reach
  // the end.
  for (int i = 0; i <= static_cast<int>(kUdpQueueSize) && end; ++i) end = co_await su->Read(srv->ctx, buf);
  EXPECT_FALSE(end);
  if (!end) {
    EXPECT_TRUE(base::IsEndOfStream(end.error())) << end.error().Text();
  }
  co_await Stop(srv, client);
}

TEST(HysteriaUdp, IdleSessionsAreSweptAfterTheTimeout) { base::testkit::RunCo(IdleSweepCase()); }

// What a system dial can give, and what the shared connection takes from it.
TEST(HysteriaClient, TakeSocketByKindOfDial) {
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  const base::NetAddr to{"udp", "127.0.0.1", 4433};
  for (bool hop : {false, true}) {
    // Both with and without hopping, the wrapper is taken off: the result is the packet socket
    // itself and the peer address the wrapper held.
    auto w = TakeSocket(std::make_shared<internet::PacketConnWrapper>(*pc, to), hop);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->conn, *pc);
    EXPECT_EQ(w->remote, to);
  }
  // Through another outbound: datagrams over the stream, unless ports are to hop.
  auto chained = cnc::NewConnection({});
  auto fake = TakeSocket(chained, false);
  ASSERT_TRUE(fake) << fake.error().Text();
  EXPECT_NE(dynamic_cast<internet::FakePacketConn*>(fake->conn.get()), nullptr);
  // A stream through another outbound has no peer address to give to the packet layer, so a fixed
  // unspecified address takes its place.
  EXPECT_EQ(fake->remote, (base::NetAddr{"udp", "0.0.0.0", 0}));
  auto refused = TakeSocket(chained, true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), EndsWith("udphop requires being at the outermost level"));
  std::vector<uint8_t> one(1);
  // TakeSocket owns what it is given even when it refuses it, so the refused stream must be
  // closed. A write that fails shows this.
  auto w = base::testkit::RunCo(chained->Write(base::Context(), one));
  EXPECT_TRUE(w && !*w) << "the refused connection is closed";
  // Any other connection.
  auto other = std::make_shared<RecordingConn>();
  auto unknown = TakeSocket(other, false);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(), ::testing::HasSubstr("unknown conn "));
  (*pc)->Close();
}

// Inverts every byte of each datagram and counts them.
class FlipPacket final : public base::PacketConn {
 public:
  FlipPacket(base::PacketConnPtr inner, std::shared_ptr<std::atomic<int>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  boost::asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(ctx, buf);
    if (r) {
      // Inverting twice gives the byte back, so the same wrapper on both ends cancels out. The
      // loop stops at the received length and leaves the rest of the buffer alone.
      for (size_t i = 0; i < r->n; ++i) buf[i] = static_cast<uint8_t>(~buf[i]);
      ++*count_;
    }
    co_return r;
  }
  boost::asio::awaitable<base::Result<void>> WriteTo(const base::Context& ctx, std::span<const uint8_t> data,
                                                     const base::NetAddr& to) override {
    // The caller's data is const, so the bytes are inverted in a copy. The copy lives in this
    // coroutine's frame and so lasts until the inner write has finished.
    std::vector<uint8_t> flipped(data.begin(), data.end());
    for (auto& b : flipped) b = static_cast<uint8_t>(~b);
    ++*count_;
    auto r = co_await inner_->WriteTo(ctx, flipped, to);
    co_return r;
  }
  void Close() override { inner_->Close(); }
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }

 private:
  base::PacketConnPtr inner_;
  std::shared_ptr<std::atomic<int>> count_;
};

class FlipMask final : public finalmask::Udpmask {
 public:
  explicit FlipMask(bool fail = false) : fail_(fail) {}
  base::Result<base::PacketConnPtr> WrapPacketConnClient(base::PacketConnPtr conn, int, int) override {
    // Lets a test see how the dial reports a mask that cannot be laid over the socket.
    if (fail_) return base::Fail("refused");
    return base::PacketConnPtr(std::make_shared<FlipPacket>(std::move(conn), count));
  }
  base::Result<base::PacketConnPtr> WrapPacketConnServer(base::PacketConnPtr conn, int l, int n) override {
    return WrapPacketConnClient(std::move(conn), l, n);
  }
  // Shared with each packet connection the mask makes, so a test can read the count after the
  // connection was handed over to QUIC.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);

 private:
  bool fail_;
};

std::shared_ptr<const finalmask::UdpmaskManager> MaskChain(std::shared_ptr<FlipMask> m) {
  return std::make_shared<finalmask::UdpmaskManager>(std::vector<std::shared_ptr<finalmask::Udpmask>>{std::move(m)});
}

// The client lays the stream settings' UDP masks over its socket; the QUIC connection runs
// through them to a server whose socket has the same masks. A failing mask fails the dial.
boost::asio::awaitable<void> MaskedCase() {
  auto serverMask = std::make_shared<FlipMask>();
  auto started = StartMulti(MaskChain(serverMask));
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  base::Context ctx;
  clientManager manager;
  auto clientMask = std::make_shared<FlipMask>();
  auto settings = Settings(*srv, "pw1");
  settings.masks = MaskChain(clientMask);
  auto cl = manager.Get(settings);
  EXPECT_EQ(co_await ServedAs(ctx, cl, srv->accepted, "masked"), "one@x");
  // The counters show that traffic went through the masks on both ends. The stream working is not
  // enough, since it would also work if both sides left the masks out.
  EXPECT_GT(clientMask->count->load(), 2);
  EXPECT_GT(serverMask->count->load(), 2);

  auto failing = Settings(*srv, "pw1");
  // The other mask manager gives these settings a key of their own. Without it the table would
  // return the connected client, and the failing mask would not be tried.
  failing.masks = MaskChain(std::make_shared<FlipMask>(true));
  auto bad = manager.Get(failing);
  auto st = co_await bad->tcp(ctx);
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("mask err"));
    EXPECT_THAT(st.error().Text(), EndsWith("refused"));
  }
  EXPECT_EQ(bad->status(), 0);
  // The failing mask stops the dial before anything reaches the server, so the count is still the
  // first client's connection.
  EXPECT_EQ(srv->connections->load(), 1);

  co_await StopMulti(srv, cl);
}

TEST(HysteriaClient, UdpMasksUnderTheQuicConnection) { base::testkit::RunCo(MaskedCase()); }

// The shared connection outlives the request that opened it: cancelling that request's
// context leaves the connection, its UDP sessions and the other streams working.
boost::asio::awaitable<void> FirstContextCase() {
  auto started = StartMulti();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  clientManager manager;
  auto cl = manager.Get(Settings(*srv, "pw2"));
  auto [first, cancel] = base::WithCancel(base::Context());
  EXPECT_EQ(co_await ServedAs(first, cl, srv->accepted, "opened"), "two@x");
  auto udp = co_await cl->udp(first);
  EXPECT_TRUE(udp) << udp.error().Text();
  if (!udp) co_return;
  // Cancelled after the stream and the UDP session exist, so the lines below check what is already
  // open and not just new dials.
  cancel();

  base::Context later;
  EXPECT_EQ(cl->status(), 1);
  EXPECT_EQ(co_await ServedAs(later, cl, srv->accepted, "after"), "two@x");
  const auto hello = SessionDatagram(0, "ping");
  // The datagram was built with id 0. The session writes its real id over it, so the server can
  // match it to this session.
  auto w = co_await (*udp)->Write(later, hello);
  EXPECT_TRUE(w) << w.error().Text();
  auto su = co_await WaitUdp(srv->accepted);
  EXPECT_NE(su, nullptr);
  if (su) {
    auto back = co_await su->Write(later, hello);
    EXPECT_TRUE(back);
    std::vector<uint8_t> buf(2048);
    auto r = co_await (*udp)->Read(later, buf);
    EXPECT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(srv->connections->load(), 1);
  EXPECT_EQ(cl->status(), 1);

  co_await StopMulti(srv, cl);
}

TEST(HysteriaClient, ConnectionOutlivesTheFirstRequestsContext) { base::testkit::RunCo(FirstContextCase()); }

// Through the registered dialer with hop ports: the connection reaches the server on the
// hop port although the server address names another (silent) port.
boost::asio::awaitable<void> RegistryHopCase() {
  auto started = StartMulti();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) co_return;
  auto srv = *started;
  // A silent socket holds the port the server address names.
  auto silent = base::ListenPacket("udp", "127.0.0.1:0");
  // The silent socket stays open during the dial, so the port stays taken and packets sent there
  // go unanswered. A dial that used the server address would not succeed.
  EXPECT_TRUE(silent);
  if (!silent) co_return;
  base::Context ctx;
  const base::NetAddr at = srv->listener->Addr();
  net::Destination dest = net::DestinationFromAddr(base::NetAddr{"tcp", at.host, (*silent)->LocalAddr().port});
  auto settings = StreamSettings("pw1");
  auto qp = std::make_shared<QuicParams>();
  // The real server can be reached through this hop port alone, so a working stream proves which
  // port was used first.
  qp->mutable_udp_hop()->add_ports(at.port);
  qp->mutable_udp_hop()->set_interval_min(60);
  qp->mutable_udp_hop()->set_interval_max(60);
  settings->QuicParams = qp;
  auto c = co_await Dial(ctx, dest, settings);
  EXPECT_TRUE(c) << c.error().Text();
  if (c) {
    const std::string t = "hop";
    auto w = co_await (*c)->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    EXPECT_TRUE(w);
    auto sc = co_await WaitAccepted(srv->accepted);
    EXPECT_NE(sc, nullptr);
    if (sc) {
      std::vector<uint8_t> buf(3);
      auto r = co_await base::ReadFull(ctx, *sc, buf);
      EXPECT_TRUE(r);
      EXPECT_EQ(std::string(buf.begin(), buf.end()), t);
    }
  }
  (*silent)->Close();
  co_await StopMulti(srv);
}

TEST(HysteriaTransport, HopPortsChooseTheFirstPort) {
  (void)RegisterAll();  // the other case of this process may have registered already
  base::testkit::RunCo(RegistryHopCase());
}

// Both ends of one proxy stream, through the client table and the server's handler.
struct StreamEnds {
  std::shared_ptr<MultiServer> srv;
  // Declared before cl, so the pair's own reference to the client goes first and the table after
  // it.
  std::unique_ptr<clientManager> manager;
  std::shared_ptr<client> cl;
  // May run on a loop thread (the suite's coroutines drop the pair): nothing here waits.
  ~StreamEnds() {
    if (cl) {
      if (auto s = cl->Session()) s->CloseWithError(kCloseNoError, "");
    }
    // Closes without waiting for tasks, as a destructor cannot suspend. The orderly end is
    // CloseEnds, which runs StopMulti while the objects are still alive.
    if (srv) srv->listener->CloseNow();
  }
};

// The close of a pair: the client's connection, then the server and its tasks.
boost::asio::awaitable<void> CloseEnds(std::shared_ptr<StreamEnds> ends) { co_await StopMulti(ends->srv, ends->cl); }

// Opens one proxy stream through the shared client and returns both of its ends, with the side
// under test as a. Every pair has a server and a table of its own, so the suite's cases do not
// affect each other.
boost::asio::awaitable<base::Result<base::testkit::ConnPair>> InterConnPair(bool client_side) {
  auto started = StartMulti();
  if (!started) co_return base::Fail(started.error());
  auto ends = std::make_shared<StreamEnds>();
  ends->srv = *started;
  ends->manager = std::make_unique<clientManager>();
  ends->cl = ends->manager->Get(Settings(*ends->srv, "pw1"));
  base::Context ctx;
  auto a = co_await ends->cl->tcp(ctx);
  if (!a) co_return base::Fail(a.error());
  // The server takes the stream with its first write (the frame type and one byte).
  const uint8_t hello = 'h';
  std::span<const uint8_t> hv(&hello, 1);
  auto w = co_await (*a)->Write(ctx, hv);
  if (!w) co_return base::Fail(w.error());
  auto b = co_await WaitAccepted(ends->srv->accepted);
  if (!b) co_return base::Fail("the server took no stream");
  uint8_t got = 0;
  std::span<uint8_t> gv(&got, 1);
  // Takes the greeting byte out again, and the frame type with it, so that the suite starts with
  // an empty stream in both directions.
  auto r = co_await b->Read(ctx, gv);
  if (!r) co_return base::Fail(r.error());
  base::testkit::ConnPair p;
  p.a = client_side ? *a : b;
  p.b = client_side ? b : *a;
  // Ties the server, the table and the client to the pair. Without it they would be destroyed when
  // this coroutine returns, and the streams would end with them.
  p.keep = ends;
  p.close = [ends] { return CloseEnds(ends); };
  co_return p;
}

boost::asio::awaitable<base::Result<base::testkit::ConnPair>> ClientInterConnPair() {
  auto r = co_await InterConnPair(true);
  co_return r;
}
boost::asio::awaitable<base::Result<base::testkit::ConnPair>> ServerInterConnPair() {
  auto r = co_await InterConnPair(false);
  co_return r;
}

}  // namespace
}  // namespace vorn::hysteria

// Runs the common connection suite once for each side, since the two differ in who writes and who
// drops the frame type. Half-close is on because CloseWrite ends the send side alone. The fill
// size, 64 << 20 = 67108864 bytes, is above the 20 MiB connection window that QuicOptions gives by
// default.
TOV_CONN_CONFORMANCE(InterConn,
                     base::testkit::ConnCase{
                         "client", vorn::hysteria::ClientInterConnPair, {.half_close = true, .fill_bytes = 64 << 20}},
                     base::testkit::ConnCase{
                         "server", vorn::hysteria::ServerInterConnPair, {.half_close = true, .fill_bytes = 64 << 20}});
