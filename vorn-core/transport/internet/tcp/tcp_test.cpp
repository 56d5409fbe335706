// The TCP transport through the transport registry on loopback: raw, TLS (fingerprinted
// and plain, the ALPN rules) and REALITY, the connection header refusals, Unix sockets, and
// the accept loop's back-off on the test loop.
#include "vorn-core/transport/internet/tcp/tcp.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/tls/crypto.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "platform/tls/testkit/scripted_server.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/direct_copy.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/testutil.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace asio = boost::asio;

namespace vorn::internet::tcp {
namespace {

namespace ptls = platform::tls;
namespace tlsx = transport::internet::tls;
using base::testkit::RunCo;
using namespace std::chrono_literals;

TEST(TcpMitm, VerifyNameRewrite) {
  struct Case {
    std::vector<std::string> names;
    std::string mitm;
    bool rewritten;
    std::vector<std::string> want;
  };
  // Trace of the third case: the marker is dropped, leaving other; a.b.c.d, b.c.d and c.d are
  // appended, and the reversal gives the wanted order. localhost has no dot and so no suffix, and
  // FromMITM shows that the marker is matched without regard to case.
  const Case cases[] = {
      {{"frommitm"}, "localhost", true, {"localhost"}},
      {{"frommitm"}, "a.b.c", true, {"b.c", "a.b.c"}},
      {{"frommitm", "other"}, "a.b.c.d", true, {"c.d", "b.c.d", "a.b.c.d", "other"}},
      {{"x.test", "FromMITM"}, "a.b", true, {"a.b", "x.test"}},
      {{"frommitm"}, "", true, {}},
      {{"x.test"}, "a.b", false, {"x.test"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> names = tc.names;
    EXPECT_EQ(RewriteMitmVerifyNames(names, tc.mitm), tc.rewritten) << tc.mitm;
    EXPECT_EQ(names, tc.want) << tc.mitm;
  }
}

// Settings go through StreamConfig and ToMemoryStreamConfig, so the tests use the registered
// creator and typed messages instead of filling the in-memory form by hand. A null security or tcp
// argument leaves that part out.
MemoryStreamConfigPtr Stream(const google::protobuf::Message* security, const Config* tcp = nullptr) {
  auto s = std::make_shared<StreamConfig>();
  s->set_protocol_name("tcp");
  if (tcp) {
    auto* t = s->add_transport_settings();
    t->set_protocol_name("tcp");
    *t->mutable_settings() = *serial::ToTypedMessage(tcp);
  }
  if (security) {
    *s->add_security_settings() = *serial::ToTypedMessage(security);
    s->set_security_type(serial::GetMessageType(*security));
  }
  auto m = ToMemoryStreamConfig(s);
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return m ? *m : nullptr;
}

asio::awaitable<void> Echo(base::Context ctx, base::ConnPtr conn) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn->Read(ctx, buf);
    // The end of the stream arrives as a failed result too, so this one test ends the loop for a
    // closed peer and for a real error.
    if (!n) break;
    const std::span<const uint8_t> chunk(buf.data(), *n);
    auto w = co_await conn->Write(ctx, chunk);
    if (!w) break;
  }
  conn->Close();
}

// A listener of the registry whose connections are echoed; `last` keeps the newest one.
class EchoServer {
 public:
  // The order matters: closing the listener stops new echo tasks, then the group is drained. The
  // handler and the tasks use this object's members, so neither may outlive it.
  ~EchoServer() {
    if (listener) (void)listener->Close();
    (void)group.CloseBlocking(5s);
  }
  base::Result<void> Listen(MemoryStreamConfigPtr settings, net::Address addr, uint16_t port) {
    ConnHandler h = [this](base::ConnPtr c) {
      {
        // The handler runs with the accepting task while the test body calls Last, so both take
        // the lock around the pointer.
        std::lock_guard lk(mu);
        last = c;
      }
      group.Spawn(Echo(group.ctx(), c));
    };
    // Port 0 is a Unix socket, which the registry opens through ListenUnix.
    auto l = port ? base::RunSync(internet::ListenTCP(base::Context(), addr, net::Port(port), settings, h))
                  : base::RunSync(internet::ListenUnix(base::Context(), addr, settings, h));
    // Two results are nested: the outer one fails when the blocking run itself fails, the inner
    // one when the listen call was refused. Both are flattened into one error for the test.
    if (!l) return base::Fail(l.error());
    if (!*l) return base::Fail((*l).error());
    listener = **l;
    return base::Ok();
  }
  base::ConnPtr Last() {
    std::lock_guard lk(mu);
    return last;
  }
  ListenerPtr listener;
  base::TaskGroup group;
  std::mutex mu;
  base::ConnPtr last;
};

asio::awaitable<base::Result<std::string>> DialAndEcho(base::Context ctx, net::Destination dest,
                                                       MemoryStreamConfigPtr settings, std::string payload,
                                                       std::shared_ptr<base::ConnPtr> keep) {
  auto c = co_await internet::Dial(ctx, dest, settings);
  if (!c) co_return base::Fail(c.error());
  // The connection is handed out before the echo, so a test can look at its type and negotiated
  // state even after it has been closed below.
  if (keep) *keep = *c;
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto w = co_await (*c)->Write(ctx, out);
  if (!w) co_return base::Fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  // A stream may return the echo in pieces of any size, so reading goes on until as many bytes
  // have come back as were sent.
  while (got.size() < payload.size()) {
    auto n = co_await (*c)->Read(ctx, buf);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*c)->Close();
  co_return got;
}

asio::awaitable<base::Result<std::string>> UnixEcho(std::string path, std::string payload) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "unix", path);
  if (!c) co_return base::Fail(c.error());
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto w = co_await (*c)->Write(ctx, out);
  if (!w) co_return base::Fail(w.error());
  std::vector<uint8_t> buf(1024);
  // One read is enough for the few bytes this helper is given; a payload above the 1024-byte
  // buffer would need a loop as in DialAndEcho.
  auto n = co_await (*c)->Read(ctx, buf);
  if (!n) co_return base::Fail(n.error());
  (*c)->Close();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

class TcpTest : public ::testing::Test {
 public:
  // Registration is repeated for each test, which is harmless because RegisterAll keeps its first
  // result. The log handler is global, so TearDown removes it before the next fixture installs its
  // own.
  void SetUp() override {
    ASSERT_TRUE(RegisterAll());
    log_ = std::make_shared<testing::CoreLog>();
    log::RegisterHandler(log_);
  }
  void TearDown() override { log::RegisterHandler(nullptr); }
  net::Destination Dest(uint16_t port) {
    return net::Destination{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  }
  std::optional<std::string> Run(net::Destination dest, MemoryStreamConfigPtr s, std::string payload,
                                 std::string* error = nullptr, base::Context ctx = base::Context(),
                                 std::shared_ptr<base::ConnPtr> keep = nullptr) {
    auto r = base::RunSync(DialAndEcho(ctx, dest, s, payload, keep), 30000ms);
    // A failure of the run itself, such as passing the 30 s limit, fails the test at once. A dial
    // or echo error is handed back through error instead, since several tests expect one.
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return std::nullopt;
    }
    if (!*r) {
      if (error) *error = (*r).error().Text();
      return std::nullopt;
    }
    return **r;
  }
  std::shared_ptr<testing::CoreLog> log_;
};

TEST_F(TcpTest, RawEcho) {
  EchoServer server;
  const uint16_t port = ptls::testkit::FreePort();
  ASSERT_TRUE(server.Listen(Stream(nullptr), net::ParseAddress("127.0.0.1"), port));
  // The log lines are compared with the port, which pins down how addresses are printed: plain
  // host and port when listening, with a tcp: prefix when dialling.
  EXPECT_TRUE(log_->Has("listening TCP on 127.0.0.1:" + std::to_string(port)));
  auto got = Run(Dest(port), Stream(nullptr), "hello raw");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello raw");
  EXPECT_TRUE(log_->Has("dialing TCP to tcp:127.0.0.1:" + std::to_string(port)));
}

TEST_F(TcpTest, RealityBothSides) {
  // The server holds a fresh X25519 private key and the client gets the public key derived from
  // it. The server name and the short id must also agree on both sides for the client to be
  // accepted.
  ptls::Bytes priv(32);
  ptls::SystemRandom(priv);
  const ptls::Bytes pub = *ptls::X25519PublicKey(priv);
  reality::Config server_cfg;
  server_cfg.set_dest("127.0.0.1:9");
  server_cfg.add_server_names("real.test");
  server_cfg.set_private_key(std::string(priv.begin(), priv.end()));
  server_cfg.add_short_ids("\x05");
  reality::Config client_cfg;
  client_cfg.set_server_name("real.test");
  client_cfg.set_public_key(std::string(pub.begin(), pub.end()));
  client_cfg.set_short_id("\x05");

  EchoServer server;
  const uint16_t port = ptls::testkit::FreePort();
  ASSERT_TRUE(server.Listen(Stream(&server_cfg), net::ParseAddress("127.0.0.1"), port));
  auto keep = std::make_shared<base::ConnPtr>();
  // 1 << 20 is 1048576 bytes. A TLS record holds at most 16384 bytes of plaintext, so the payload
  // needs at least 64 records each way and many reads of the 64 KiB buffers.
  const std::string payload = ptls::testkit::TestPayload(1 << 20);
  auto got = Run(Dest(port), Stream(&client_cfg), payload, nullptr, base::Context(), keep);
  ASSERT_TRUE(got);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte each.
  EXPECT_TRUE(*got == payload);
  auto u = std::dynamic_pointer_cast<reality::UConn>(*keep);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->Verified);
  EXPECT_NE(std::dynamic_pointer_cast<platform::reality::Conn>(server.Last()), nullptr);
  // Direct copy looks through both ends to their sockets; the client's pending input comes
  // from its TLS engine.
  for (const base::ConnPtr& end : {*keep, server.Last()}) {
    const base::ConnPtr raw = proxy::UnwrapRawConn(end).conn;
    ASSERT_NE(raw, nullptr);
    // Unwrapping must stop exactly one layer down, at the connection the end wraps, and that one
    // wraps nothing further.
    EXPECT_EQ(raw.get(), end->Inner());
    EXPECT_EQ(raw->Inner(), nullptr);
  }
  auto pending = proxy::PendingInputOf(*keep);
  ASSERT_NE(pending, nullptr);
  // The whole echo has been read by now, so neither decrypted nor raw bytes may be left over in
  // the engine.
  EXPECT_TRUE(pending->TakeInput().empty());
  EXPECT_TRUE(pending->TakeRawInput().empty());
}

class TcpTlsTest : public TcpTest {
 public:
  void SetUp() override {
    // The base SetUp registers the transport and installs the log, which the tests of this fixture
    // need as well.
    TcpTest::SetUp();
    auto leaf = ptls::testkit::MakeCertificate({.common_name = "tls.test", .dns_names = {"tls.test"}}, nullptr);
    ASSERT_TRUE(leaf);
    leaf_ = std::move(*leaf);
  }
  tlsx::Config ServerSettings(std::vector<std::string> alpn) {
    tlsx::Config c;
    auto* cert = c.add_certificate();
    cert->set_certificate(leaf_.cert_pem);
    cert->set_key(leaf_.key_pem);
    for (auto& a : alpn) c.add_next_protocol(a);
    return c;
  }
  tlsx::Config ClientSettings(std::string fingerprint, std::vector<std::string> alpn) {
    tlsx::Config c;
    c.set_server_name("tls.test");
    // The leaf is made without an issuer, so the client is told to accept a certificate it cannot
    // chain to a root.
    c.set_allow_insecure(true);
    c.set_fingerprint(fingerprint);
    for (auto& a : alpn) c.add_next_protocol(a);
    return c;
  }
  ptls::testkit::Issued leaf_;
};

TEST_F(TcpTlsTest, ClientKindsAndAlpn) {
  EchoServer server;
  const uint16_t port = ptls::testkit::FreePort();
  const tlsx::Config s = ServerSettings({"h2", "http/1.1"});
  ASSERT_TRUE(server.Listen(Stream(&s), net::ParseAddress("127.0.0.1"), port));
  struct Case {
    const char* name;
    std::string fingerprint;
    std::vector<std::string> alpn;
    bool fingerprinted;
    std::string negotiated;
  };
  // The server offers h2 and http/1.1. A client with no ALPN setting offers both and ends with h2;
  // one restricted to http/1.1 must get that, with a fingerprint or without.
  const Case cases[] = {
      {"empty fingerprint is Chrome", "", {}, true, "h2"},
      {"no fingerprint of that name: plain client", "unsafe", {}, false, "h2"},
      {"plain client with ALPN", "unsafe", {"http/1.1"}, false, "http/1.1"},
      {"http/1.1 alone is all the fingerprint offers", "chrome", {"http/1.1"}, true, "http/1.1"},
  };
  for (const auto& tc : cases) {
    auto keep = std::make_shared<base::ConnPtr>();
    const tlsx::Config c = ClientSettings(tc.fingerprint, tc.alpn);
    std::string err;
    auto got = Run(Dest(port), Stream(&c), "over tls", &err, base::Context(), keep);
    ASSERT_TRUE(got) << tc.name << ": " << err;
    EXPECT_EQ(*got, "over tls");
    // Only the fingerprinted path of Dial yields a UConn, so the cast tells which client was used.
    // The negotiated protocol is read through SecureConn, which both kinds implement.
    const bool fingerprinted = std::dynamic_pointer_cast<tlsx::UConn>(*keep) != nullptr;
    EXPECT_EQ(fingerprinted, tc.fingerprinted) << tc.name;
    auto sec = std::dynamic_pointer_cast<base::SecureConn>(*keep);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->NegotiatedProtocol(), tc.negotiated) << tc.name;
  }
}

// A client that connects to a TLS listener and sends nothing is not waited for beyond the
// policy's handshake time: the handshake fails, the connection closes.
TEST_F(TcpTlsTest, SilentClientIsClosedAfterTheHandshakeTime) {
  // The listener, its accepted connection and the client all run on the test loop; the
  // kernel's loopback is waited for through the loop, never polled for.
  base::testkit::Loop loop;
  const tlsx::Config s = ServerSettings({"http/1.1"});
  auto socket = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(socket) << socket.error().Text();
  base::TaskGroup readers;
  auto accepted = std::make_shared<base::Event>();
  // Three states are kept apart: an empty optional means the read has not returned, an error
  // inside means it failed, and a number means that data came.
  auto read = std::make_shared<std::optional<base::Result<size_t>>>();
  auto read_done = std::make_shared<base::Event>();
  // The Listener is built by hand and not through ListenTCP, because only Parts lets the test put
  // in its own clock.
  Listener::Parts parts;
  parts.listener = *socket;
  parts.tlsConfig = tlsx::GetTLSConfig(s);
  parts.clock = &loop.clock();
  parts.addConn = [&readers, accepted, read, read_done](base::ConnPtr c) {
    accepted->Set();
    // The lambda takes its values as parameters and captures nothing. Parameters are copied into
    // the coroutine frame, whereas captures live in the closure, a temporary that is gone before
    // the read resumes.
    readers.Spawn([](base::ConnPtr c, std::shared_ptr<std::optional<base::Result<size_t>>> read,
                     std::shared_ptr<base::Event> done) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64);
      auto r = co_await c->Read(base::Context(), buf);
      *read = std::move(r);
      done->Set();
    }(c, read, read_done));
  };
  auto wait = [](std::shared_ptr<base::Event> e) -> asio::awaitable<void> { co_await base::FirstOf(*e); };
  auto l = std::make_shared<Listener>(std::move(parts));
  l->Start();
  const std::string addr = (*socket)->Addr().String();
  auto client = base::RunSync(base::Dial(base::Context(), "tcp", addr), 5000ms);
  ASSERT_TRUE(client && *client);
  base::ConnPtr silent = **client;
  ASSERT_TRUE(base::RunSync(wait(accepted), 5000ms));
  // The server's first read starts the handshake and its bound.
  loop.RunUntilIdle();
  // The pending timer shows that the handshake bound is armed on the test clock. Advancing before
  // that would move time past a timer not yet set.
  ASSERT_GE(loop.clock().Pending(), 1u);
  // The policy's handshake time is 60 s. At 59 s the read must still be waiting, and the one
  // second more reaches the bound and makes it fail.
  loop.Advance(59s);
  EXPECT_FALSE(read_done->IsSet());
  loop.Advance(1s);
  ASSERT_TRUE(base::RunSync(wait(read_done), 5000ms));
  ASSERT_TRUE(read->has_value());
  EXPECT_FALSE(read->value().has_value());
  // The server's end is gone: the client reads the end of the stream.
  auto end = base::RunSync(
      [](base::ConnPtr c) -> asio::awaitable<base::Result<size_t>> {
        std::vector<uint8_t> buf(64);
        auto r = co_await c->Read(base::Context(), buf);
        co_return r;
      }(silent),
      5000ms);
  ASSERT_TRUE(end.has_value());
  // The end of the stream is reported as an error result, so a failed read is what shows the
  // client that the server closed.
  EXPECT_FALSE(end->has_value());
  silent->Close();
  (void)l->Close();
  (void)readers.CloseBlocking(5s);
}

TEST_F(TcpTlsTest, MitmAlpn) {
  EchoServer server;
  const uint16_t port = ptls::testkit::FreePort();
  // The server knows only http/1.1, so that is what gets negotiated in both halves of the test;
  // the flag in the context alone decides whether Dial accepts it.
  const tlsx::Config s = ServerSettings({"http/1.1"});
  ASSERT_TRUE(server.Listen(Stream(&s), net::ParseAddress("127.0.0.1"), port));
  const tlsx::Config c = ClientSettings("chrome", {"FromMitm"});
  // Without the flag the list is h2 and http/1.1, and only h2 is accepted.
  std::string err;
  EXPECT_FALSE(Run(Dest(port), Stream(&c), "x", &err));
  // The message ends in a blank after with, because this context carries no MITM server name.
  EXPECT_NE(err.find("MITM freedom RAW TLS: unexpected Negotiated Protocol (http/1.1) with "), std::string::npos)
      << err;
  // With the flag the offer is http/1.1 alone and anything negotiated goes.
  const base::Context flagged = session::ContextWithMitmAlpn11(base::Context(), true);
  auto keep = std::make_shared<base::ConnPtr>();
  auto got = Run(Dest(port), Stream(&c), "x", &err, flagged, keep);
  ASSERT_TRUE(got) << err;
  EXPECT_EQ(std::dynamic_pointer_cast<base::SecureConn>(*keep)->NegotiatedProtocol(), "http/1.1");
}

// Reads the first record of one connection, then closes it.
asio::awaitable<base::Result<ptls::Bytes>> CaptureHello(base::ListenerPtr l) {
  const base::Context ctx;
  auto c = co_await l->Accept(ctx);
  if (!c) co_return base::Fail(c.error());
  ptls::Bytes got;
  std::vector<uint8_t> buf(64 * 1024);
  // A TLS record starts with five header bytes, the last two being the body length, high byte
  // first. With 2 and 0 there the body has 2 * 256 = 512 bytes, so reading goes on until 517 have
  // come. The size test comes first, so the length bytes are not read before they exist.
  while (got.size() < 5 || got.size() < 5 + (static_cast<size_t>(got[3]) << 8 | got[4])) {
    auto n = co_await (*c)->Read(ctx, buf);
    if (!n) co_return base::Fail(n.error());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  (*c)->Close();
  co_return ptls::Bytes(got.begin() + 5, got.end());
}

asio::awaitable<base::Result<ptls::Bytes>> DialForHello(base::Context ctx, net::Destination dest,
                                                        MemoryStreamConfigPtr s, base::ListenerPtr l) {
  // The capture must already run when Dial starts, because Dial waits for a reply to its hello. No
  // reply comes: the capture closes the connection, the dial fails, and its result is dropped on
  // purpose.
  auto hello = base::Spawn(CaptureHello(l));
  auto c = co_await internet::Dial(ctx, dest, s);
  (void)c;
  auto h = co_await hello.Wait(ctx);
  if (!h) co_return base::Fail(h.error());
  co_return *h;
}

// What the TLS settings and the context's MITM values put into the ClientHello.
TEST_F(TcpTest, MitmNameAndAlpnInTheHello) {
  struct Case {
    const char* name;
    std::string server_name;
    std::vector<std::string> alpn;
    std::string mitm_name;
    bool mitm_alpn11;
    std::string want_sni;
    std::vector<std::string> want_alpn;
  };
  // The first two rows take the server name from the context, so a context without a name sends no
  // SNI at all. The last two differ only in the flag, which narrows the offer from h2 and http/1.1
  // to http/1.1.
  const Case cases[] = {
      {"frommitm without a MITM name", "FromMitm", {}, "", false, "", {"h2", "http/1.1"}},
      {"frommitm with a MITM name", "frommitm", {}, "mitm.test", false, "mitm.test", {"h2", "http/1.1"}},
      {"http/1.1 alone", "tls.test", {"http/1.1"}, "", false, "tls.test", {"http/1.1"}},
      {"MITM ALPN with the flag", "tls.test", {"FROMMITM"}, "", true, "tls.test", {"http/1.1"}},
      {"MITM ALPN without the flag", "tls.test", {"frommitm"}, "", false, "tls.test", {"h2", "http/1.1"}},
  };
  for (const auto& tc : cases) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    tlsx::Config c;
    c.set_server_name(tc.server_name);
    c.set_allow_insecure(true);
    for (const auto& a : tc.alpn) c.add_next_protocol(a);
    base::Context ctx = session::ContextWithMitmAlpn11(base::Context(), tc.mitm_alpn11);
    // The name is set only when the case has one, so the other cases cover a context that lacks
    // the value.
    if (!tc.mitm_name.empty()) ctx = session::ContextWithMitmServerName(ctx, tc.mitm_name);
    auto raw = base::RunSync(DialForHello(ctx, Dest((*l)->Addr().port), Stream(&c), *l));
    ASSERT_TRUE(raw && *raw) << tc.name;
    auto hello = ptls::testkit::ParseClientHello(**raw);
    ASSERT_TRUE(hello) << tc.name;
    std::string sni;
    // Five bytes come before the host name in this extension: two for the list length, one for the
    // name type and two for the name length. An absent extension leaves sni empty.
    if (const ptls::Bytes* e = hello->Extension(ptls::ext::kServerName)) sni.assign(e->begin() + 5, e->end());
    EXPECT_EQ(sni, tc.want_sni) << tc.name;
    std::vector<std::string> alpn;
    if (const ptls::Bytes* e = hello->Extension(ptls::ext::kAlpn)) {
      // After a two-byte list length, each entry is one length byte and the name. For h2 and
      // http/1.1 the entries start at 2 and at 2 + 1 + 2 = 5, and the next start, 5 + 1 + 8 = 14,
      // is the end.
      for (size_t at = 2; at < e->size(); at += 1 + (*e)[at]) {
        alpn.emplace_back(e->begin() + static_cast<std::ptrdiff_t>(at + 1),
                          e->begin() + static_cast<std::ptrdiff_t>(at + 1 + (*e)[at]));
      }
    }
    EXPECT_EQ(alpn, tc.want_alpn) << tc.name;
    (*l)->Close();
  }
}

// A verify-by-name list of "frommitm" checks the certificate for the MITM server name and
// its shorter suffixes; a failure says which name it was.
TEST_F(TcpTlsTest, MitmVerifyByName) {
  auto ca = ptls::testkit::MakeCertificate({.common_name = "Mitm Root", .is_ca = true}, nullptr);
  ASSERT_TRUE(ca);
  auto leaf = ptls::testkit::MakeCertificate({.common_name = "b.test", .dns_names = {"b.test"}}, &*ca);
  ASSERT_TRUE(leaf);
  tlsx::Config s;
  auto* cert = s.add_certificate();
  // The client pins the hash of the root and does not allow insecure certificates, so the server
  // sends the root after the leaf to give the pin something to match.
  cert->set_certificate(leaf->cert_pem + ca->cert_pem);
  cert->set_key(leaf->key_pem);
  EchoServer server;
  const uint16_t port = ptls::testkit::FreePort();
  ASSERT_TRUE(server.Listen(Stream(&s), net::ParseAddress("127.0.0.1"), port));

  tlsx::Config c;
  c.set_server_name("frommitm");
  c.set_fingerprint("chrome");
  c.add_verify_peer_cert_by_name("frommitm");
  const auto digest = tlsx::GenerateCertHash(ca->der);
  c.add_pinned_peer_cert_sha256(std::string(digest.begin(), digest.end()));
  struct Case {
    std::string mitm;
    std::string err;  // empty: the connection succeeds
  };
  // a.b.test is checked as b.test too; other.test has no name the certificate holds; no
  // name at all leaves nothing to check the certificate against, which must not pass.
  for (const Case& tc :
       {Case{"a.b.test", ""}, Case{"other.test", "failed to verify Domain Fronting certificate from other.test"},
        Case{"", "no server name to verify the certificate against"}}) {
    // a.b.test is rewritten to b.test and a.b.test, and the leaf holds b.test, so the dial
    // succeeds. other.test gains no shorter form, since test alone is a single label, and the leaf
    // does not hold it.
    const base::Context ctx = session::ContextWithMitmServerName(base::Context(), tc.mitm);
    std::string err;
    auto got = Run(Dest(port), Stream(&c), "x", &err, ctx);
    EXPECT_EQ(got.has_value(), tc.err.empty()) << tc.mitm << ": " << err;
    if (!tc.err.empty()) {
      EXPECT_NE(err.find("MITM freedom RAW TLS: " + tc.err), std::string::npos) << err;
    }
  }
}

TEST_F(TcpTest, HeaderSettingsRefused) {
  // The two configs fail at different steps: the type name of the first cannot be resolved to a
  // message, while the second resolves to a real message that no header authenticator can be made
  // from.
  Config unknown;
  unknown.mutable_header_settings()->set_type("vorn.no.such.Header");
  Config known;
  *known.mutable_header_settings() = *serial::ToTypedMessage(&unknown);  // a message, but no header kind
  // Dial looks at the header settings only once it is connected, so a plain server has to be there
  // for the refusal to be reached.
  EchoServer server;
  const uint16_t port = ptls::testkit::FreePort();
  ASSERT_TRUE(server.Listen(Stream(nullptr), net::ParseAddress("127.0.0.1"), port));
  struct Case {
    const Config* config;
    std::string dial_error, listen_error;
  };
  // The listener's two messages differ only in the final dot, so the dot in the second row is part
  // of what is checked.
  const Case cases[] = {
      {&unknown, "failed to get header settings", "invalid header settings"},
      {&known, "failed to create header authenticator", "invalid header settings."},
  };
  for (const auto& tc : cases) {
    std::string err;
    EXPECT_FALSE(Run(Dest(port), Stream(nullptr, tc.config), "x", &err));
    EXPECT_NE(err.find(tc.dial_error), std::string::npos) << err;
    EchoServer other;
    auto l = other.Listen(Stream(nullptr, tc.config), net::ParseAddress("127.0.0.1"), ptls::testkit::FreePort());
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(tc.listen_error), std::string::npos) << l.error().Text();
  }
}

TEST_F(TcpTest, UnixSocketListener) {
  base::testkit::TempDir dir;
  const std::string path = (dir / "s.sock").string();
  EchoServer server;
  // The socket path travels as a domain address, and port 0 selects the Unix branch of the
  // listener.
  auto listened = server.Listen(Stream(nullptr), net::DomainAddress(path), 0);
  ASSERT_TRUE(listened) << listened.error().Text();
  EXPECT_TRUE(log_->Has("listening Unix Domain Socket on " + path));
  auto got = RunCo(UnixEcho(path, "over unix"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "over unix");
  EchoServer bad;
  // An IP address with port 0 is not a path, so the listen is refused before a socket is opened.
  auto l = bad.Listen(Stream(nullptr), net::ParseAddress("127.0.0.1"), 0);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("invalid unix listen: 127.0.0.1"), std::string::npos) << l.error().Text();
}

// A listener that fails as told, then reports itself closed.
class ScriptedListener final : public base::Listener {
 public:
  explicit ScriptedListener(std::deque<std::string> errors) : errors_(std::move(errors)) {}
  asio::awaitable<base::Result<base::ConnPtr>> Accept(const base::Context&) override {
    ++calls;
    // Once the script has run out, each accept reports a closed listener, which is how the accept
    // loop comes to its end.
    if (errors_.empty()) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "listener closed"));
    std::string e = errors_.front();
    errors_.pop_front();
    co_return base::Fail(e);
  }
  void Close() override {}
  base::NetAddr Addr() const override { return {"tcp", "127.0.0.1", 1}; }
  // The count includes the accept that reports the close, so a script of two errors ends at 3.
  std::atomic<int> calls{0};

 private:
  std::deque<std::string> errors_;
};

TEST_F(TcpTest, AcceptBacksOffOnTooManyOpenFiles) {
  base::testkit::Loop loop;
  // The first text contains the words that trigger the pause. The second contains neither those
  // nor the word closed, so it must be retried at once.
  auto fake = std::make_shared<ScriptedListener>(
      std::deque<std::string>{"accept: too many open files", "accept: connection aborted"});
  Listener::Parts parts;
  parts.listener = fake;
  parts.clock = &loop.clock();
  auto l = std::make_shared<Listener>(std::move(parts));
  auto start = loop.Spawn([](std::shared_ptr<Listener> l) -> asio::awaitable<void> {
    l->Start();
    co_return;
  }(l));
  loop.RunUntilIdle();
  // The loop has made one accept, logged its error and gone to sleep. It stays at one call through
  // 499 ms, and the next millisecond completes the 500 ms pause.
  EXPECT_EQ(fake->calls, 1);
  EXPECT_EQ(log_->Count("failed to accepted raw connections"), 1u);
  loop.Advance(499ms);
  EXPECT_EQ(fake->calls, 1);
  loop.Advance(1ms);
  // The second error is logged without a pause; the third accept reports the close.
  EXPECT_EQ(fake->calls, 3);
  // The third accept ends the loop without a warning, so three calls leave two log entries.
  EXPECT_EQ(log_->Count("failed to accepted raw connections"), 2u);
  (void)l->Close();
}

}  // namespace
}  // namespace vorn::internet::tcp
