// REALITY end to end on loopback: our client against our server (bulk both ways, the
// ML-DSA-65 check), clients that are not ours relayed to a real TLS site (openssl
// s_server, nghttpd) that the test's own authority vouches for, curl through the relay, the
// spider against nghttpd, and the session id of a captured hello.
#include "vorn-core/transport/internet/reality/reality.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/task.h"
#include "base/testing/testing.h"
#include "base/wait.h"
#include "platform/crypto/ml_dsa.h"
#include "platform/reality/auth.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/transport/internet/testutil.h"

namespace asio = boost::asio;

namespace vorn::internet::reality {
namespace {

namespace ptls = platform::tls;
using base::testkit::RunCo;
using namespace std::chrono_literals;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes back whatever each Read delivers until a read or a write fails. The peer's end of stream
// also arrives as a failed Read, so it is the normal way out of the loop, and the close below runs
// on both exits.
asio::awaitable<void> Echo(base::Context ctx, base::ConnPtr conn) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn->Read(ctx, buf);
    if (!n) break;
    const std::span<const uint8_t> chunk(buf.data(), *n);
    auto w = co_await conn->Write(ctx, chunk);
    if (!w) break;
  }
  conn->Close();
}

// The server's connection as the core's readers see it: a connection that tells what it
// holds already.
class ReadyServerConn final : public base::Conn, public buf::ReadyConn {
 public:
  explicit ReadyServerConn(std::shared_ptr<platform::reality::Conn> c) : c_(std::move(c)) {}
  // Hands back the inner connection's awaitable without a coroutine frame of its own, so ctx and
  // the memory behind b must stay alive until the caller has finished awaiting it. Write works the
  // same way.
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override {
    return c_->Read(ctx, b);
  }
  // Unlike Read this is no coroutine: it answers at once, which is what lets a batching reader
  // collect further records after its first Read without suspending for each one.
  base::Result<size_t> TryRead(std::span<uint8_t> b) override { return c_->TryRead(b); }
  asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override {
    return c_->Write(ctx, d);
  }
  void Close() override { c_->Close(); }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<platform::reality::Conn> c_;
};

// The echo through the core's batching reader and joining writer; counts the reads that
// gave more than one buffer, and the streams that ended with the client's close_notify.
asio::awaitable<void> BatchedEcho(base::Context ctx, base::ConnPtr conn, std::atomic<int>* batched,
                                  std::atomic<int>* cleanEnds) {
  buf::SingleReader reader(conn, ctx);
  reader.SetBatch(true);
  auto writer = buf::NewStreamWriter(conn, ctx);
  for (;;) {
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    if (r.mb.size() > 1) ++*batched;
    // One result can carry both data and an error, as when the last records and the close_notify
    // are taken in the same batch. The data is therefore echoed before r.err is looked at; testing
    // the error first would drop the tail of the stream.
    if (!r.mb.IsEmpty()) {
      auto w = co_await writer->WriteMultiBuffer(std::move(r.mb));
      if (!w) break;
    }
    buf::ReleaseMulti(r.mb);
    if (r.err) {
      // Only an orderly end counts. A connection that breaks off also leaves the loop here but
      // does not raise cleanEnds, so the test can tell the two apart.
      if (base::IsEndOfStream(*r.err)) ++*cleanEnds;
      break;
    }
  }
  conn->Close();
}

// Our server: every accepted connection goes through the REALITY handshake; our clients get
// an echo (batched: through the core's reader and writer).
class Server {
 public:
  // Listens on port 0, so the system picks a free port, and reads the chosen number back for the
  // tests to dial. The accept loop is spawned last because it uses listener_, config_ and group_
  // through the raw pointer to this object.
  explicit Server(std::shared_ptr<const ServerConfig> config, bool batched = false)
      : batchedEcho(batched), config_(std::move(config)) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    port = listener_->Addr().port;
    group_.Spawn(Accept(group_.ctx(), this));
  }
  ~Server() {
    // The listener is closed first so that the pending Accept fails and its loop returns. Only
    // then is the group waited for, for up to 5 s, because its tasks hold a raw pointer to this
    // object and must not run on after it is gone.
    listener_->Close();
    (void)group_.CloseBlocking(5s);
  }
  static asio::awaitable<void> Accept(base::Context ctx, Server* self) {
    for (;;) {
      auto c = co_await self->listener_->Accept(ctx);
      if (!c) co_return;
      // Each connection gets its own task. Relaying a foreign client lasts as long as that client
      // stays, and awaiting it here would keep the next connection from being accepted.
      self->group_.Spawn(Serve(self->group_.ctx(), self, *c));
    }
  }
  static asio::awaitable<void> Serve(base::Context ctx, Server* self, base::ConnPtr conn) {
    // The qualified name selects the handshake function; a plain Server would mean this class.
    auto s = co_await reality::Server(ctx, conn, self->config_);
    if (!s) {
      // A refused client is recorded and not reported as a test failure, since several tests send
      // foreign clients on purpose. The lock is needed because the test thread reads the list
      // through Refused() while connections are still being served.
      std::lock_guard lk(self->mu);
      self->refused.push_back(s.error().Text());
      co_return;
    }
    ++self->accepted;
    if (self->batchedEcho) {
      // The handshake returns a plain base::ConnPtr, which has no TryRead, so the concrete type is
      // recovered before it is wrapped in ReadyServerConn. The check uses EXPECT and a separate
      // co_return because the ASSERT macros contain a plain return, which a coroutine does not
      // allow.
      auto server = std::dynamic_pointer_cast<platform::reality::Conn>(*s);
      EXPECT_TRUE(server != nullptr);
      if (!server) co_return;
      co_await BatchedEcho(ctx, std::make_shared<ReadyServerConn>(server), &self->batchedReads, &self->cleanEnds);
    } else {
      co_await Echo(ctx, *s);
    }
  }
  std::vector<std::string> Refused() {
    std::lock_guard lk(mu);
    return refused;
  }

  uint16_t port = 0;
  std::atomic<int> accepted{0};
  const bool batchedEcho;
  std::atomic<int> batchedReads{0};
  std::atomic<int> cleanEnds{0};
  std::mutex mu;
  std::vector<std::string> refused;

 private:
  std::shared_ptr<const ServerConfig> config_;
  base::ListenerPtr listener_;
  base::TaskGroup group_;
};

class RealityTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Each test gets a fresh X25519 key pair: the private half goes into ServerSettings and the
    // public half, derived from it, into ClientSettings. The two match by construction, and a test
    // breaks the match by changing one side.
    Bytes priv(32);
    ptls::SystemRandom(priv);
    priv_ = Str(priv);
    pub_ = Str(*ptls::X25519PublicKey(priv));
    // Collects the core's log lines for this test. Some outcomes, such as the receipt of a real
    // certificate, are checked through these lines as well as through the error that UClient
    // returns.
    log_ = std::make_shared<testing::CoreLog>();
    log::RegisterHandler(log_);
  }
  void TearDown() override { log::RegisterHandler(nullptr); }

  // Settings that accept exactly the client described by ClientSettings: same server name, same
  // short id, matching key. The default dest is for tests that never turn to a real site; those
  // that relay pass the address of the site they started.
  Config ServerSettings(const std::string& dest = "127.0.0.1:9") {
    Config c;
    c.set_dest(dest);
    c.add_server_names("real.test");
    c.set_private_key(priv_);
    c.add_short_ids(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // In milliseconds, so a client's clock may differ by 60 s. The stale case further down runs an
    // hour behind and falls well outside this window.
    c.set_max_time_diff(60'000);
    return c;
  }
  Config ClientSettings() {
    Config c;
    c.set_server_name("real.test");
    c.set_public_key(pub_);
    c.set_short_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // Fingerprint names are case-sensitive: "Chrome" is one of the settings expected to fail in
    // BadSettingsFailBeforeAnythingIsSent.
    c.set_fingerprint("chrome");
    return c;
  }
  net::Destination Dest(uint16_t port) {
    return net::Destination{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  }

  // The real site: a TLS server with a certificate for real.test from the test's authority.
  void MakeSite() {
    // The null issuer makes this the self-signed root. It has to be stored in ca_ before the leaf
    // is made, because the leaf is signed through a pointer to ca_.
    auto ca = ptls::testkit::MakeCertificate({.common_name = "Reality Test Root", .is_ca = true}, nullptr);
    ASSERT_TRUE(ca.has_value());
    ca_ = std::move(*ca);
    auto leaf = ptls::testkit::MakeCertificate({.common_name = "real.test", .dns_names = {"real.test"}}, &ca_);
    ASSERT_TRUE(leaf.has_value());
    leaf_ = std::move(*leaf);
    ASSERT_TRUE(leaf_.WriteFiles(dir_.path(), "leaf").has_value());
    ASSERT_TRUE(ca_.WriteFiles(dir_.path(), "ca").has_value());
    // Trusts this one root and nothing else. Options() hands it to the client, which is how the
    // site's certificate passes the ordinary check without touching the system's store.
    roots_ = *ptls::TrustStore::FromDer(std::vector<Bytes>{ca_.der});
  }
  // Returns false when the program is absent or does not come up. MakeSite runs first because the
  // command line names the certificate and key files it writes, and the wait at the end keeps a
  // test from dialing before the site listens.
  bool StartOpensslSite() {
    if (ptls::testkit::FindProgram("openssl").empty()) return false;
    MakeSite();
    site_port_ = ptls::testkit::FreePort();
    auto p =
        ptls::testkit::PeerProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(site_port_),
                                           "-cert", leaf_.cert_path.string(), "-key", leaf_.key_path.string()},
                                          dir_ / "s_server.log");
    if (!p) return false;
    site_ = std::move(*p);
    return site_->WaitListening(site_port_);
  }
  bool StartNghttpd() {
    if (ptls::testkit::FindProgram("nghttpd").empty()) return false;
    MakeSite();
    std::filesystem::create_directories(dir_ / "htdocs");
    // The link to /about has no dot in it, so the spider may add it to its paths;
    // SpiderWithZerosFetchesOnce looks for exactly this entry.
    std::ofstream(dir_ / "htdocs" / "index.html") << "<html><body>the real site "
                                                  << "<a href=\"/about\">a</a></body></html>\n";
    site_port_ = ptls::testkit::FreePort();
    auto p = ptls::testkit::PeerProcess::Start(
        {"nghttpd", "-v", "-d", (dir_ / "htdocs").string(), "--address=127.0.0.1", std::to_string(site_port_),
         leaf_.key_path.string(), leaf_.cert_path.string()},
        dir_ / "nghttpd.log");
    if (!p) return false;
    site_ = std::move(*p);
    return site_->WaitListening(site_port_);
  }

  // roots_ stays null until MakeSite has run, and null roots mean the system's. Tests against our
  // own server can live with that, because there the client accepts the certificate through the
  // shared key and not through an authority.
  ClientOptions Options() {
    ClientOptions o;
    o.roots = roots_;
    return o;
  }

  std::string priv_, pub_;
  std::shared_ptr<testing::CoreLog> log_;
  base::testkit::TempDir dir_;
  ptls::testkit::Issued ca_, leaf_;
  std::shared_ptr<const ptls::TrustStore> roots_;
  uint16_t site_port_ = 0;
  // Declared after dir_, so it is destroyed before the directory that holds its certificate, key,
  // pages and log.
  std::unique_ptr<ptls::testkit::PeerProcess> site_;
};

// config and options are taken by value so that they live in this coroutine's frame: UClient
// receives references to them and uses them across suspensions. Callers get two layers of result,
// RunCo's outer one and UClient's own inside it, hence the checks of the form u && *u.
asio::awaitable<base::Result<std::shared_ptr<UConn>>> DialReality(uint16_t port, Config config, ClientOptions options) {
  const base::Context ctx;
  auto raw = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!raw) co_return base::Fail(raw.error());
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto u = co_await UClient(*raw, config, ctx, dest, options);
  co_return u;
}

// The expected byte at stream offset i. The product alone repeats every 256 bytes, so a lost or
// swapped block would go unnoticed; the second term changes every 2048 bytes and prevents that.
// Offset 0 gives 0, while offset 2048 gives 0 ^ 1 = 1. The whole pattern repeats after 512 KiB.
uint8_t PatternAt(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 11)); }

asio::awaitable<void> WriteAll(base::Context ctx, std::shared_ptr<UConn> c, size_t total,
                               std::shared_ptr<base::Event> done, std::shared_ptr<bool> ok) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t at = 0;
  while (at < total) {
    const size_t n = std::min(buf.size(), total - at);
    // Filled from the absolute stream offset and not from the place in the buffer, so the reader
    // can check bytes however the records happen to be cut.
    for (size_t i = 0; i < n; ++i) buf[i] = PatternAt(at + i);
    const std::span<const uint8_t> chunk(buf.data(), n);
    auto w = co_await c->Write(ctx, chunk);
    if (!w) break;
    at += n;
  }
  *ok = at == total;
  // Set on both ways out of the loop, or a failed write would leave the reader waiting forever. It
  // comes after *ok is stored, so whoever waits for the event sees the final value.
  done->Set();
}

// 64 MiB out and the same back through the server's echo, every byte checked.
asio::awaitable<base::Result<size_t>> Bulk(std::shared_ptr<UConn> c, size_t total) {
  const base::Context ctx;
  auto done = std::make_shared<base::Event>();
  auto ok = std::make_shared<bool>(false);
  base::TaskGroup group;
  // Writing has to run beside the reading below. The server echoes as it goes, so if nobody read
  // while 64 MiB were being sent, the buffers in both directions would fill and each side would
  // block in its write.
  group.Spawn(WriteAll(group.ctx(), c, total, done, ok));
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  while (got < total) {
    auto n = co_await c->Read(ctx, buf);
    // The end of the stream counts as a failure here as well, since the loop only runs while bytes
    // are still owed.
    if (!n) co_return base::Fail(n.error());
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != PatternAt(got + i)) co_return base::Fail("byte " + std::to_string(got + i) + " differs");
    }
    got += *n;
  }
  auto w = co_await base::WaitFor(ctx, *done);
  if (!w || !*ok) co_return base::Fail("the writer did not finish");
  c->Close();
  co_return got;
}

TEST_F(RealityTest, OurClientOurServerBulkBothWays) {
  auto cfg = GetREALITYConfig(ServerSettings());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  Server server(*cfg);
  // The server's dest is the default one, so this handshake has to succeed on the shared key and
  // short id alone, with no real site behind it.
  auto u = RunCo(DialReality(server.port, ClientSettings(), Options()));
  ASSERT_TRUE(u && *u) << (u ? (*u).error().Text() : "");
  std::shared_ptr<UConn> c = **u;
  EXPECT_TRUE(c->Verified);
  EXPECT_EQ(c->Version(), "TLSv1.3");
  auto moved = RunCo(Bulk(c, 64u << 20), 120s);
  ASSERT_TRUE(moved && *moved) << (moved ? (*moved).error().Text() : "");
  EXPECT_EQ(**moved, 64u << 20);
  EXPECT_EQ(server.accepted, 1);
}

// Both ends read through the batching reader: records received already are taken in one
// go; the stream arrives whole and in order, and the close_notify after the last record
// (often taken by a batch's try) still ends the stream cleanly.
asio::awaitable<base::Result<void>> BatchedBulk(std::shared_ptr<UConn> c, size_t total, int* batched) {
  const base::Context ctx;
  auto done = std::make_shared<base::Event>();
  auto ok = std::make_shared<bool>(false);
  base::TaskGroup group;
  group.Spawn(WriteAll(group.ctx(), c, total, done, ok));
  buf::SingleReader reader(c, ctx);
  reader.SetBatch(true);
  size_t got = 0;
  while (got < total) {
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    if (r.mb.size() > 1) ++*batched;
    for (const buf::Buffer& b : r.mb) {
      const auto bytes = b.Bytes();
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != PatternAt(got + i)) {
          // The early return skips the release after the loop, so the buffers are given back here
          // first.
          buf::ReleaseMulti(r.mb);
          co_return base::Fail("byte " + std::to_string(got + i) + " differs");
        }
      }
      got += bytes.size();
    }
    buf::ReleaseMulti(r.mb);
    if (r.err) co_return base::Fail(*r.err);
  }
  auto w = co_await base::WaitFor(ctx, *done);
  if (!w || !*ok) co_return base::Fail("the writer did not finish");
  // The server raises cleanEnds only when its reader sees an orderly end of stream, so the client
  // finishes with a graceful close, limited to 5 s.
  auto closed = co_await c->client().CloseGracefully(ctx, std::chrono::seconds(5));
  if (!closed) co_return base::Fail(closed.error());
  co_return base::Ok();
}

TEST_F(RealityTest, BatchedReadsBothWays) {
  auto cfg = GetREALITYConfig(ServerSettings());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  Server server(*cfg, true);
  auto u = RunCo(DialReality(server.port, ClientSettings(), Options()));
  ASSERT_TRUE(u && *u) << (u ? (*u).error().Text() : "");
  int batched = 0;
  auto moved = RunCo(BatchedBulk(**u, 16u << 20, &batched), 120s);
  ASSERT_TRUE(moved && *moved) << (moved ? (*moved).error().Text() : "");
  // Without these two checks the test would also pass if the readers returned one buffer at a
  // time. At least one read on each side must have delivered several buffers.
  EXPECT_GT(batched, 0);
  EXPECT_GT(server.batchedReads.load(), 0);
  // The server notices the end in its own task, possibly after the client's close has returned, so
  // the counter is polled for up to 10 s.
  for (int i = 0; i < 100 && server.cleanEnds.load() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.cleanEnds.load(), 1);
}

TEST_F(RealityTest, MlDsaExtensionVerified) {
  std::string seed(32, '\x07');
  Config s = ServerSettings();
  s.set_mldsa65_seed(seed);
  auto with_seed = GetREALITYConfig(s);
  ASSERT_TRUE(with_seed);
  // Key generation from a seed is deterministic, so the public key made here belongs to the
  // signing key that GetREALITYConfig derives from the same 32 bytes.
  auto kp = platform::crypto::MlDsa65::KeyGen(
      std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(seed.data()), 32));
  Config client = ClientSettings();
  client.set_mldsa65_verify(std::string(kp.pk.begin(), kp.pk.end()));
  {
    Server server(*with_seed);
    auto u = RunCo(DialReality(server.port, client, Options()));
    ASSERT_TRUE(u && *u) << (u ? (*u).error().Text() : "");
    EXPECT_TRUE((**u)->Verified);
    (**u)->Close();
  }
  // A wrong verification key: the HMAC matches, the signature does not, and the throw-away
  // certificate then fails the ordinary check.
  {
    Server server(*with_seed);
    Config wrong = client;
    std::string pk = wrong.mldsa65_verify();
    // Flipping one bit keeps the key's length, so the settings remain well-formed and it is the
    // signature check that must fail.
    pk[10] ^= 1;
    wrong.set_mldsa65_verify(pk);
    auto u = RunCo(DialReality(server.port, wrong, Options()));
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u);
  }
  // A server without a seed sends a leaf without extensions: the HMAC alone is not enough.
  {
    auto plain = GetREALITYConfig(ServerSettings());
    Server server(*plain);
    auto u = RunCo(DialReality(server.port, client, Options()));
    ASSERT_TRUE(u);
    ASSERT_FALSE(*u);
    // The client gives up on the certificate before it completes its side of the handshake, so the
    // server never reports a finished connection.
    EXPECT_EQ(server.accepted, 0);
  }
}

// Clients that are not ours reach the real site through the relay and see its certificate.
TEST_F(RealityTest, OthersAreRelayedToTheRealSite) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  ASSERT_TRUE(StartOpensslSite()) << (site_ ? site_->Log() : "no openssl");
  auto cfg = GetREALITYConfig(ServerSettings("127.0.0.1:" + std::to_string(site_port_)));
  ASSERT_TRUE(cfg);
  Server server(*cfg);

  Bytes other(32);
  ptls::SystemRandom(other);
  // Both this clock and the other key outlive the cases below, which capture them by reference.
  base::ManualClock stale(std::chrono::system_clock::now() - std::chrono::hours(1));
  struct Case {
    const char* name;
    std::function<void(Config&, ClientOptions&)> change;
  };
  const Case cases[] = {
      {"wrong short id", [](Config& c, ClientOptions&) { c.set_short_id("\x09"); }},
      {"stale time", [&](Config&, ClientOptions& o) { o.clock = &stale; }},
      {"wrong public key", [&](Config& c, ClientOptions&) { c.set_public_key(Str(*ptls::X25519PublicKey(other))); }},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    Config c = ClientSettings();
    ClientOptions o = Options();
    tc.change(c, o);
    // The log keeps growing over the three cases, so each one compares with the count taken just
    // before it and expects exactly one new line.
    const size_t before = log_->Count("REALITY: received real certificate (potential MITM or redirection)");
    auto u = RunCo(DialReality(server.port, c, o));
    ASSERT_TRUE(u) << tc.name;
    ASSERT_FALSE(*u) << tc.name;
    EXPECT_NE((*u).error().Text().find("REALITY: processed invalid connection"), std::string::npos)
        << tc.name << ": " << (*u).error().Text();
    EXPECT_EQ(log_->Count("REALITY: received real certificate (potential MITM or redirection)"), before + 1) << tc.name;
    ++n;
    // s_server prints the cipher of each handshake it completes.
    ASSERT_TRUE(site_->WaitStdout(
        [&](const std::string& s) {
          size_t k = 0;
          // The site's output also accumulates. Case number n therefore waits for at least n
          // matches, which shows that its own handshake reached the site and was completed there.
          for (size_t at = s.find("CIPHER is"); at != std::string::npos; at = s.find("CIPHER is", at + 1)) ++k;
          return k >= n;
        },
        5s))
        << tc.name << ": " << site_->Stdout();
  }
  EXPECT_EQ(server.accepted, 0);
  // The server gave up each one as relayed, never with the throw-away certificate.
  for (int i = 0; i < 50 && server.Refused().size() < 3; ++i) std::this_thread::sleep_for(100ms);
  for (const auto& r : server.Refused()) EXPECT_NE(r.find("REALITY: processed invalid connection"), std::string::npos);
}

// The real site itself: a valid certificate for the name ends in the same failure.
TEST_F(RealityTest, RealSiteWithoutSpider) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  ASSERT_TRUE(StartOpensslSite());
  // Dials the site directly with no REALITY server in between, as if the connection had been
  // redirected to it.
  auto u = RunCo(DialReality(site_port_, ClientSettings(), Options()));
  ASSERT_TRUE(u);
  ASSERT_FALSE(*u);
  EXPECT_TRUE((*u).error().Text().ends_with("REALITY: processed invalid connection")) << (*u).error().Text();
  EXPECT_TRUE(log_->Has("REALITY: received real certificate (potential MITM or redirection)"));
  // Without the test's authority the real certificate is refused by the ordinary check.
  auto refused = RunCo(DialReality(site_port_, ClientSettings(), ClientOptions{}));
  // Default options leave the roots null, so the system's store is used. The handshake then fails
  // earlier, in the certificate check, and the error must not be the one for a real certificate.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ((*refused).error().Text().find("REALITY: processed invalid connection"), std::string::npos);
}

// The records the site sends after its handshake (s_server: two session tickets) are
// learnt, and an authenticated client gets records of the same lengths before its data.
TEST_F(RealityTest, PostHandshakeRecordsMimicTheSite) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  ASSERT_TRUE(StartOpensslSite());
  auto cfg = GetREALITYConfig(ServerSettings("127.0.0.1:" + std::to_string(site_port_)));
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(RunCo(platform::reality::DetectPostHandshakeRecordLengths(base::Context(), *cfg)));
  // Detection stores its findings in a table that belongs to the shared configuration. Running it
  // to the end before the server starts makes sure that the first client already gets the learnt
  // lengths.
  const std::vector<size_t> lengths = (*cfg)->post_handshake->Get("real.test");
  ASSERT_EQ(lengths.size(), 2u) << site_->Stdout();
  for (size_t len : lengths) EXPECT_GT(len, 100u);

  Server server(*cfg);
  auto u = RunCo(DialReality(server.port, ClientSettings(), Options()));
  ASSERT_TRUE(u && *u) << (u ? (*u).error().Text() : "");
  // The imitated records must not show up as application data: a single stray byte would shift the
  // stream and fail the pattern check in Bulk.
  auto moved = RunCo(Bulk(**u, 1 << 20));
  ASSERT_TRUE(moved && *moved) << (moved ? (*moved).error().Text() : "");
}

// Counts occurrences of ":path", the HTTP/2 pseudo-header that each request carries once, in
// nghttpd's verbose output.
size_t CountRequests(const std::string& out) {
  size_t k = 0;
  for (size_t at = out.find(":path"); at != std::string::npos; at = out.find(":path", at + 1)) ++k;
  return k;
}

TEST_F(RealityTest, SpiderWithZerosFetchesOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  ASSERT_TRUE(StartNghttpd()) << (site_ ? site_->Log() : "no nghttpd");
  Config c = ClientSettings();
  // The presence of these numbers is what turns the spider on, even when they are zero; the second
  // half of the test leaves them out and expects no fetch.
  for (int i = 0; i < 10; ++i) c.add_spider_y(0);
  c.set_spider_x("/index.html");
  auto u = RunCo(DialReality(site_port_, c, Options()));
  ASSERT_TRUE(u);
  ASSERT_FALSE(*u);
  EXPECT_TRUE((*u).error().Text().ends_with("REALITY: processed invalid connection")) << (*u).error().Text();
  ASSERT_TRUE(site_->WaitStdout([](const std::string& s) { return CountRequests(s) >= 1; }, 10s)) << site_->Stdout();
  // The page's link without a dot joins the set.
  for (int i = 0; i < 50 && SpiderPaths("real.test").size() < 2; ++i) std::this_thread::sleep_for(20ms);
  // Leaves time for an unwanted second request to appear. Without the pause, the exact count below
  // could pass merely because it was taken too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountRequests(site_->Stdout()), 1u);
  auto paths = SpiderPaths("real.test");
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/about"), paths.end());

  // No spider numbers: no fetch at all.
  auto again = RunCo(DialReality(site_port_, ClientSettings(), Options()));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountRequests(site_->Stdout()), 1u);
}

TEST(RealitySpider, LinksThatJoinTheSet) {
  const std::string page =
      "<a href=\"/docs\">x</a><a href=\"/style.css\">y</a><a href=\"https://real.test/blog\">z</a>"
      "<a href=\"https://other.test/page\">w</a><a href=\"#top\">t</a>";
  EXPECT_EQ(ExtractSpiderPaths(page, "https://real.test"), (std::vector<std::string>{"/docs", "/blog"}));
  // With no known paths the choice falls back to the root page.
  EXPECT_EQ(getPathLocked({}), "/");
}

TEST_F(RealityTest, CurlThroughTheRelay) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  if (ptls::testkit::FindProgram("curl").empty()) GTEST_SKIP() << "curl missing";
  ASSERT_TRUE(StartNghttpd());
  auto cfg = GetREALITYConfig(ServerSettings("127.0.0.1:" + std::to_string(site_port_)));
  ASSERT_TRUE(cfg);
  Server server(*cfg);
  // The --resolve option sends real.test to the relay's port while curl still uses that name in
  // the handshake and the certificate check. The -w option appends a line with the verification
  // result, where 0 means success, and 2>&1 puts curl's errors into the same text for the failure
  // message.
  const std::string cmd = "curl -sS --max-time 10 --cacert " + ca_.cert_path.string() +
                          " --resolve real.test:" + std::to_string(server.port) +
                          ":127.0.0.1 -w '\\n%{ssl_verify_result}' https://real.test:" + std::to_string(server.port) +
                          "/index.html 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), f)) out.append(buf, n);
  pclose(f);
  EXPECT_NE(out.find("the real site"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n0")) << out;  // the real site's certificate verified
  EXPECT_EQ(server.accepted, 0);
}

// A listener that keeps the first bytes of each connection and closes it.
class Capture {
 public:
  Capture() {
    listener_ = *base::Listen("tcp", "127.0.0.1:0");
    port = listener_->Addr().port;
    group_.Spawn(Run(group_.ctx(), this));
  }
  ~Capture() {
    listener_->Close();
    (void)group_.CloseBlocking(5s);
  }
  static asio::awaitable<void> Run(base::Context ctx, Capture* self) {
    // Accepts a single connection, so a test creates a new object for each dial.
    auto c = co_await self->listener_->Accept(ctx);
    if (!c) co_return;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*c)->Read(ctx, buf);
      if (!n) break;
      // Taken after the await and released at the end of each pass, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lk(self->mu);
      self->bytes.insert(self->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      // Stops after one whole TLS record: 5 header bytes plus the big-endian length in bytes 3 and
      // 4. A header with 0x02 0x00 there means 512 bytes of payload, so 517 bytes are needed. The
      // size test comes first because those two bytes may not have arrived yet.
      if (self->bytes.size() >= 5 &&
          self->bytes.size() >= 5 + (static_cast<size_t>(self->bytes[3]) << 8 | self->bytes[4])) {
        break;
      }
    }
    (*c)->Close();
    self->done.Set();
  }
  Bytes Got() {
    std::lock_guard lk(mu);
    return bytes;
  }
  uint16_t port = 0;
  base::Event done;

 private:
  std::mutex mu;
  Bytes bytes;
  base::ListenerPtr listener_;
  base::TaskGroup group_;
};

TEST_F(RealityTest, SessionIdOfACapturedHello) {
  struct Case {
    std::string short_id;
    std::array<uint8_t, 8> want;
  };
  const Case cases[] = {
      {"", {}},
      {"\xaa\xbb\xcc", {0xaa, 0xbb, 0xcc}},
      {"0123456789", {'0', '1', '2', '3', '4', '5', '6', '7'}},
  };
  for (const auto& tc : cases) {
    Capture cap;
    // The value needs 33 bits while the time in the session id has 32, so the top bit is lost and
    // 0x123456789 is read back as 0x23456789.
    base::ManualClock clock(base::WallTime(std::chrono::seconds(0x1'2345'6789LL)));
    Config c = ClientSettings();
    c.set_short_id(tc.short_id);
    ClientOptions o = Options();
    o.clock = &clock;
    auto u = RunCo(DialReality(cap.port, c, o));
    ASSERT_TRUE(u);
    // The capture closes the connection without answering, so the handshake has to fail. It does
    // so only after storing the whole record, which is why the bytes can be read right away.
    EXPECT_FALSE(*u);
    const Bytes got = cap.Got();
    ASSERT_GT(got.size(), 5u);
    // Skips the 5-byte record header, so offsets count from the handshake message: 4 bytes of type
    // and length, 2 of version, 32 of random and 1 for the session id's length put the session id
    // at 39.
    auto hello = platform::reality::ParseClientHello(ptls::ByteView(got).subspan(5));
    ASSERT_TRUE(hello) << hello.error().Text();
    EXPECT_EQ(hello->session_id_offset, 39u);
    EXPECT_EQ(hello->server_name, "real.test");
    const ptls::ByteView share = platform::reality::X25519ShareOf(*hello);
    // Opens the session id the way a server would: its private key and the client's key share give
    // the shared secret, and the hello's random goes into the key derived from it.
    auto shared = ptls::X25519(ptls::AsBytes(priv_), share);
    ASSERT_TRUE(shared);
    auto plain = platform::reality::OpenSessionId(*hello, platform::reality::DeriveAuthKey(*shared, hello->random));
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(plain->version, kClientVersion);
    EXPECT_EQ(plain->unix_time, 0x2345'6789u);
    EXPECT_EQ(plain->short_id, tc.want);
  }
}

TEST_F(RealityTest, BadSettingsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"31-byte public key", [](Config& c) { c.set_public_key(std::string(31, 'k')); }, "REALITY: publicKey == nil"},
      {"no public key", [](Config& c) { c.clear_public_key(); }, "REALITY: publicKey == nil"},
      {"unknown fingerprint", [](Config& c) { c.set_fingerprint("Chrome"); }, "REALITY: failed to get fingerprint"},
      {"low-order public key", [](Config& c) { c.set_public_key(std::string(32, '\0')); }, "REALITY: SharedKey == nil"},
  };
  for (const auto& tc : cases) {
    Capture cap;
    Config c = ClientSettings();
    tc.change(c);
    auto u = RunCo(DialReality(cap.port, c, Options()));
    ASSERT_TRUE(u) << tc.name;
    ASSERT_FALSE(*u) << tc.name;
    // Only the end of the text is compared, since the error may carry a prefix from the layers
    // above.
    EXPECT_TRUE((*u).error().Text().ends_with(tc.want)) << tc.name << ": " << (*u).error().Text();
    // The TCP connection is already open at this point, so an empty capture shows that the
    // settings were refused before any part of a hello went out.
    EXPECT_TRUE(cap.Got().empty()) << tc.name;
  }
}

TEST(RealityConfig, KeyLogNoneOpensNothing) {
  Config c;
  EXPECT_EQ(KeyLogWriterFromConfig(c), nullptr);
  c.set_master_key_log("none");
  EXPECT_EQ(KeyLogWriterFromConfig(c), nullptr);
  base::testkit::TempDir dir;
  c.set_master_key_log((dir / "keys.log").string());
  EXPECT_NE(KeyLogWriterFromConfig(c), nullptr);
  // The writer must have created the file by now. The mask leaves only the permission bits, which
  // must be read and write for the owner and nothing for anyone else.
  EXPECT_EQ(std::filesystem::status(dir / "keys.log").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(RealityConfig, ServerSettingsConversion) {
  Config c;
  c.set_private_key(std::string(31, 'x'));
  EXPECT_FALSE(GetREALITYConfig(c));
  c.set_private_key(std::string(32, 'x'));
  c.add_short_ids("\x01\x02");
  c.add_short_ids("0123456789");
  c.set_max_time_diff(1500);
  // Only the upload limit is set, so the download limit must stay absent after the conversion and
  // not turn into a limit of zero.
  c.mutable_limit_fallback_upload()->set_bytes_per_sec(100);
  auto r = GetREALITYConfig(c);
  ASSERT_TRUE(r);
  const auto& s = (*r)->config;
  EXPECT_EQ(s.max_time_diff, std::chrono::milliseconds(1500));
  EXPECT_TRUE(s.short_ids.contains({1, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(s.short_ids.contains({'0', '1', '2', '3', '4', '5', '6', '7'}));
  ASSERT_TRUE(s.limit_fallback_upload);
  EXPECT_EQ(s.limit_fallback_upload->bytes_per_sec, 100u);
  EXPECT_FALSE(s.limit_fallback_download);
  EXPECT_TRUE(s.mldsa65_key.empty());
  EXPECT_EQ(s.handshake_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.relay_idle_timeout, std::chrono::seconds(300));
  EXPECT_EQ(s.relay_half_close_timeout, std::chrono::seconds(1));
  // No window: the library's default; one past what the time field can hold: that much.
  struct Window {
    uint64_t ms;
    base::Duration want;
  };
  for (const Window& w : {Window{0, platform::reality::kDefaultMaxTimeDiff},
                          Window{~uint64_t{0}, std::chrono::seconds(int64_t{1} << 31)}}) {
    c.set_max_time_diff(w.ms);
    auto converted = GetREALITYConfig(c);
    ASSERT_TRUE(converted);
    EXPECT_EQ(platform::reality::TimeWindow((*converted)->config), w.want) << w.ms;
  }
}

}  // namespace
}  // namespace vorn::internet::reality
