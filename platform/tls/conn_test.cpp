// ClientConn over a real TCP connection to gnutls-serv in echo mode.
#include "platform/tls/conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/tls/errors.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "platform/tls/testkit/scripted_server.h"

namespace asio = boost::asio;

namespace platform::tls {
namespace {

using namespace std::chrono_literals;
using base::testkit::RunCo;

// Each test gets a server process of its own, with a fresh root and a leaf for localhost signed by
// it. The steps of SetUp depend on each other: the leaf needs the root, the server needs the
// leaf's files and a port, and the tests need the server listening.
class ConnTest : public ::testing::Test {
 public:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a body can count on a
    // running server.
    if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
    if (testkit::FindProgram("gnutls-serv").empty()) GTEST_SKIP() << "gnutls-serv missing";
    auto ca = testkit::MakeCertificate({.common_name = "Conn Root", .is_ca = true}, nullptr);
    ASSERT_TRUE(ca.has_value());
    ca_ = std::move(*ca);
    auto leaf = testkit::MakeCertificate({.common_name = "localhost", .dns_names = {"localhost"}}, &ca_);
    ASSERT_TRUE(leaf.has_value());
    leaf_ = std::move(*leaf);
    ASSERT_TRUE(leaf_.WriteFiles(dir_.path(), "leaf").has_value());
    port_ = testkit::FreePort();
    auto p = testkit::PeerProcess::Start({"gnutls-serv", "--echo", "-a", "-p", std::to_string(port_), "--x509certfile",
                                          leaf_.cert_path.string(), "--x509keyfile", leaf_.key_path.string()},
                                         dir_ / "server.log");
    ASSERT_TRUE(p.has_value());
    server_ = std::move(*p);
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Log();
  }

  // Only the test's own root is in the trust store. The leaf is valid for localhost alone, so any
  // other name makes the handshake fail at verification.
  ClientConfig Config(std::string name = "localhost") {
    ClientConfig c;
    c.server_name = std::move(name);
    c.verify.roots = *TrustStore::FromDer(std::vector<Bytes>{ca_.der});
    return c;
  }

  // Returns the connection before its handshake, which the first operation then runs; null when
  // TCP fails. Checks in these coroutines are EXPECT and not ASSERT, because ASSERT expands to a
  // plain return, which a coroutine cannot contain.
  asio::awaitable<std::shared_ptr<ClientConn>> Dial(ClientConfig cfg) {
    auto c = co_await base::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(c.has_value());
    if (!c) co_return nullptr;
    co_return std::make_shared<ClientConn>(*c, std::move(cfg));
  }

  // Declared before server_, so it is destroyed after it: the directory with the certificate files
  // and the log outlasts the process object.
  base::testkit::TempDir dir_;
  testkit::Issued ca_, leaf_;
  uint16_t port_ = 0;
  std::unique_ptr<testkit::PeerProcess> server_;
};

// Writes `p` on a task of its own while reading the echo back, `chunk` bytes at most per
// read; fails with the first error or a wrong echo. A failed read closes the connection, so
// that the writer ends as well: it never outlives the call.
asio::awaitable<base::Result<void>> EchoBeside(std::shared_ptr<ClientConn> c, std::string p, size_t chunk) {
  const base::Context bg;
  // The lambda takes its values as parameters and captures nothing. Parameters are moved into the
  // coroutine's frame, while captures would die with the temporary lambda before the task is done.
  auto writer = base::Spawn([](std::shared_ptr<ClientConn> c, std::string p) -> asio::awaitable<base::Result<void>> {
    const base::Context bg;
    const std::span<const uint8_t> bytes(AsBytes(p));
    auto r = co_await c->Write(bg, bytes);
    co_return r;
  }(c, p));
  std::string got;
  std::vector<uint8_t> buf(chunk);
  base::Result<void> read = base::Ok();
  // The echo has no end mark, so the loop counts bytes: it stops once as many have come back as
  // were sent, or at the first error.
  while (read && got.size() < p.size()) {
    auto n = co_await c->Read(bg, buf);
    if (n) {
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    } else {
      read = base::Fail(n.error());
    }
  }
  if (!read) c->Close();
  auto w = co_await writer.Wait(bg);
  // The read's error goes first: after the Close above a write error may be only its consequence.
  if (!read) co_return read;
  // A failure of w means the task could not be waited for; a failure of *w is that of the write
  // itself.
  if (!w) co_return base::Fail(w.error());
  if (!*w) co_return base::Fail(w->error());
  if (got != p) co_return base::Fail("the echo differs from what was written");
  co_return base::Ok();
}

TEST_F(ConnTest, ConcurrentReaderAndWriterEcho) {
  auto ok = RunCo([](ConnTest* t) -> asio::awaitable<void> {
    auto conn = co_await t->Dial(t->Config());
    if (!conn) co_return;
    // The writer starts the handshake; the reader waits for it.
    const std::string payload = testkit::TestPayload(256 * 1024, 7);
    // A TLS record carries at most 16 KiB, so 256 KiB take at least 16 records each way. Reads of
    // 10000 bytes are smaller than a full record, whose plaintext then spans several reads.
    auto echoed = co_await EchoBeside(conn, payload, 10000);
    EXPECT_TRUE(echoed) << (echoed ? "" : echoed.error().Text());
    EXPECT_EQ(conn->State().version, kVersionTls13);
    // All that was sent has been read back, so no decrypted bytes may be left over.
    EXPECT_EQ(conn->PendingPlaintextSize(), 0u);
    EXPECT_NE(conn->Inner(), nullptr);
  }(this));
  EXPECT_TRUE(ok);
}

// Forwards to another connection and keeps a copy of everything written.
class RecordingConn final : public base::Conn {
 public:
  // This class does not implement base::ReadinessConn, so a ClientConn above it has no readiness
  // to wait for and must keep a buffer while it reads.
  explicit RecordingConn(base::ConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    // Noted before the read waits, so a read still pending is already in the list.
    asked.push_back(buf.size());
    co_return co_await inner_->Read(ctx, buf);
  }
  asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    // Kept before forwarding, so the copy also holds bytes whose write then fails.
    written.insert(written.end(), data.begin(), data.end());
    co_return co_await inner_->Write(ctx, data);
  }
  void Close() override { inner_->Close(); }
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Bytes written;
  std::vector<size_t> asked;  // the room of every read

 private:
  base::ConnPtr inner_;
};

TEST_F(ConnTest, TransportReadsGrowWhileTheyFillAndShrinkOnceQuiet) {
  auto ok = RunCo([](ConnTest* t) -> asio::awaitable<void> {
    auto tcp = co_await base::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(t->port_));
    if (!tcp) co_return;
    auto rec = std::make_shared<RecordingConn>(*tcp);
    auto conn = std::make_shared<ClientConn>(rec, t->Config());
    auto h = co_await conn->Handshake(base::Context());
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
    // A mebibyte echoed: the reads that find the socket full ask for more each time, up to the cap.
    const std::string payload = testkit::TestPayload(1 << 20, 3);
    auto echoed = co_await EchoBeside(conn, payload, 512 * 1024);
    EXPECT_TRUE(echoed) << (echoed ? "" : echoed.error().Text());
    // Marks where the bulk traffic ends in the list of reads, for the check on the count below.
    const size_t bulk = rec->asked.size();
    size_t largest = 0;
    for (size_t a : rec->asked) largest = std::max(largest, a);
    EXPECT_GT(largest, ReadSize::kMin);
    EXPECT_LE(largest, ReadSize::kMax);
    // Two small answers later the read waiting on a quiet connection is back to the least.
    const std::string ping = "ping\n", pong = "pong\n";  // the server echoes whole lines
    auto pinged = co_await EchoBeside(conn, ping, 512 * 1024);
    auto ponged = co_await EchoBeside(conn, pong, 512 * 1024);
    EXPECT_TRUE(pinged && ponged);
    // Shows that reads were made after the bulk; without it the last entry checked next could be a
    // leftover from the large transfer.
    EXPECT_GT(rec->asked.size(), bulk);
    EXPECT_EQ(rec->asked.back(), ReadSize::kMin);
  }(this));
  EXPECT_TRUE(ok);
}

// After traffic has grown the buffers, a read that waits on a quiet connection holds none of
// them where the TCP connection can wait for readiness, and the room it reads into where it
// cannot. The handshake's state is gone either way; the connection goes on after the wait.
TEST_F(ConnTest, IdleReadHoldsNoBuffersWhereTheSocketCanWait) {
  struct Case {
    const char* name;
    bool wrapped;  // under a connection without readiness
  };
  for (const Case c : {Case{"socket", false}, Case{"wrapped", true}}) {
    SCOPED_TRACE(c.name);
    auto ok = RunCo([](ConnTest* t, Case c) -> asio::awaitable<void> {
      auto tcp = co_await base::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(t->port_));
      if (!tcp) co_return;
      base::ConnPtr inner = *tcp;
      // The wrapper hides the socket's readiness from the ClientConn, which makes the second case.
      if (c.wrapped) inner = std::make_shared<RecordingConn>(inner);
      auto conn = std::make_shared<ClientConn>(inner, t->Config());
      const std::string payload = testkit::TestPayload(1 << 20, 5);
      auto echoed = co_await EchoBeside(conn, payload, 512 * 1024);
      EXPECT_TRUE(echoed) << (echoed ? "" : echoed.error().Text());
      // KeepHandshakeState was not called, so both must be empty once the handshake has succeeded.
      EXPECT_TRUE(conn->engine().RawClientHello().empty());
      EXPECT_TRUE(conn->engine().HandshakeMessages().empty());
      const base::Context bg;
      // The read runs on its own task because it is meant to stay pending: the echo has been read
      // in full and the server has nothing more to send.
      auto reader = base::Spawn([](std::shared_ptr<ClientConn> c) -> asio::awaitable<base::Result<std::string>> {
        std::vector<uint8_t> buf(64);
        auto n = co_await c->Read(base::Context(), buf);
        if (!n) co_return base::Fail(n.error());
        co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
      }(conn));
      (void)co_await base::Sleep(bg, 50ms);
      // The sizes below mean something only while the read waits. No write runs at this point, as
      // HeldBufferBytes requires: EchoBeside has waited for its writer.
      EXPECT_FALSE(reader.Done());
      if (c.wrapped) {
        // A lower bound only: the room may still be larger than the least after the bulk transfer.
        EXPECT_GE(conn->HeldBufferBytes(), ReadSize::kMin);
      } else {
        EXPECT_EQ(conn->HeldBufferBytes(), 0u);
      }
      const std::string ping = "ping\n";
      auto w = co_await conn->Write(bg, std::span<const uint8_t>(AsBytes(ping)));
      EXPECT_TRUE(w.has_value());
      auto got = co_await reader.WaitBounded(bg, 10s);
      EXPECT_TRUE(got && got->has_value());
      // The outer result is that of the bounded wait, the inner one that of the read. EXPECT does
      // not stop the test, so both are checked again before the text is used.
      if (got && *got) {
        EXPECT_EQ(**got, ping);
      }
      conn->Close();
    }(this, c));
    EXPECT_TRUE(ok);
  }
}

// The reader that looked (ReadableNow) and found nothing waits without a second look: the
// buffers still go while it waits, and the next record ends the wait with its bytes held.
TEST_F(ConnTest, WaitAfterALookHoldsNoBuffersAndEndsWithTheNextRecord) {
  auto ok = RunCo([](ConnTest* t) -> asio::awaitable<void> {
    auto conn = co_await t->Dial(t->Config());
    if (!conn) co_return;
    const base::Context bg;
    auto echoed = co_await EchoBeside(conn, "hello\n", 64);
    EXPECT_TRUE(echoed) << (echoed ? "" : echoed.error().Text());
    // The whole echo was read, so nothing is held and nothing is on its way. This answer is also
    // what WaitReadableAfterCheck requires of its caller.
    EXPECT_FALSE(conn->ReadableNow());
    auto waiter = base::Spawn(conn->WaitReadableAfterCheck(bg));
    (void)co_await base::Sleep(bg, 50ms);
    EXPECT_FALSE(waiter.Done());
    EXPECT_EQ(conn->HeldBufferBytes(), 0u);
    const std::string ping = "ping\n";
    auto w = co_await conn->Write(bg, std::span<const uint8_t>(AsBytes(ping)));
    EXPECT_TRUE(w.has_value());
    auto waited = co_await waiter.WaitBounded(bg, 10s);
    EXPECT_TRUE(waited && waited->has_value());
    EXPECT_TRUE(conn->ReadableNow());
    std::vector<uint8_t> buf(64);
    // TryRead cannot wait, so it returns the ping only because the waiter has already read its
    // record in.
    auto n = conn->TryRead(buf);
    EXPECT_TRUE(n.has_value());
    if (n) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), ping);
    }
    conn->Close();
  }(this));
  EXPECT_TRUE(ok);
}

TEST_F(ConnTest, GracefulCloseSendsCloseNotify) {
  auto ok = RunCo([](ConnTest* t) -> asio::awaitable<void> {
    auto tcp = co_await base::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(t->port_));
    if (!tcp) co_return;
    auto rec = std::make_shared<RecordingConn>(*tcp);
    ClientConfig cfg = t->Config();
    // TLS 1.2 keeps the record type visible: the last record must be an alert.
    cfg.hello = DefaultHelloSpec();
    // Without the supported_versions extension a server may not choose TLS 1.3, so the handshake
    // settles on TLS 1.2.
    std::erase_if(cfg.hello.extensions,
                  [](const HelloExtension& e) { return std::holds_alternative<hello_ext::SupportedVersions>(e); });
    auto conn = std::make_shared<ClientConn>(rec, cfg);
    auto h = co_await conn->Handshake(base::Context());
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
    EXPECT_EQ(conn->State().version, kVersionTls12);
    // All bytes written from here on belong to the close.
    const size_t before = rec->written.size();
    auto c = co_await conn->CloseGracefully(base::Context(), 1s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    EXPECT_GT(rec->written.size(), before);
    // The check above does not end the test, and the next one would index past the end if nothing
    // was written.
    if (rec->written.size() <= before) co_return;
    EXPECT_EQ(rec->written[before], 21);                       // alert
    // In all 31 bytes. The explicit nonce of 8 bytes exists in the AES-GCM suites of TLS 1.2 but
    // not in the ChaCha20-Poly1305 ones, so the sum assumes that an AES-GCM suite was agreed.
    EXPECT_EQ(rec->written.size() - before, 5u + 2 + 8 + 16);  // header, alert, explicit nonce, tag
    std::vector<uint8_t> buf(16);
    auto n = co_await conn->Read(base::Context(), buf);
    EXPECT_FALSE(n.has_value());
  }(this));
  EXPECT_TRUE(ok);
}

TEST_F(ConnTest, HandshakeFailureReachesTheCallerAndTheServer) {
  auto ok = RunCo([](ConnTest* t) -> asio::awaitable<void> {
    // The leaf names only localhost, so verifying it for this name fails. No Handshake is called:
    // the Read starts it and must report its error.
    auto conn = co_await t->Dial(t->Config("other.test"));
    if (!conn) co_return;
    std::vector<uint8_t> buf(16);
    auto n = co_await conn->Read(base::Context(), buf);
    EXPECT_FALSE(n.has_value());
    if (!n) {
      EXPECT_NE(n.error().Text().find("not valid for \"other.test\""), std::string::npos) << n.error().Text();
      EXPECT_NE(AlertOf(n.error()), nullptr);
    }
    // A second call reports the same failure without another handshake.
    auto w = co_await conn->Write(base::Context(), std::span<const uint8_t>(buf));
    EXPECT_FALSE(w.has_value());
  }(this));
  EXPECT_TRUE(ok);
  // The server is another process and writes its output in its own time, so the text is polled for
  // up to three seconds. Both output streams are searched.
  EXPECT_TRUE(base::testkit::Eventually(
      [&] { return (server_->Stdout() + server_->Log()).find("fatal alert has been received") != std::string::npos; },
      3000ms))
      << server_->Stdout() << server_->Log();
}

TEST_F(ConnTest, CancelledReadEndsWithTheContextsCause) {
  auto ok = RunCo([](ConnTest* t) -> asio::awaitable<void> {
    auto conn = co_await t->Dial(t->Config());
    if (!conn) co_return;
    // With the handshake done first, the cancellation meets a read of application data and not a
    // handshake.
    auto h = co_await conn->Handshake(base::Context());
    EXPECT_TRUE(h.has_value());
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto reader =
        base::Spawn([](std::shared_ptr<ClientConn> c, base::Context ctx) -> asio::awaitable<base::Result<size_t>> {
          std::vector<uint8_t> buf(16);
          co_return co_await c->Read(ctx, buf);
        }(conn, ctx));
    // The reader may or may not have begun to wait by now; either way the read must end as
    // cancelled.
    cancel();
    auto r = co_await reader.WaitBounded(base::Context(), 2s);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_FALSE(r->has_value());
      if (!r->has_value()) {
        EXPECT_TRUE(r->error().Is(base::ErrorKind::kCancelled)) << r->error().Text();
      }
    }
  }(this));
  EXPECT_TRUE(ok);
}

// The server side played in memory: answers the ClientHello with the whole first flight,
// and the client's Finished with `after_finished`; reads end once nothing is queued.
class ScriptedConn final : public base::Conn {
 public:
  // The callback runs once, at the client's second write, and returns the bytes to queue after the
  // handshake.
  explicit ScriptedConn(std::function<Bytes(testkit::ScriptedServer&)> after_finished)
      : after_finished_(std::move(after_finished)) {}
  asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> buf) override {
    // Nothing here ever waits: an empty queue is the end of the stream. A client that asks for
    // more than the script holds fails at once and cannot hang the test.
    if (pos_ == queued_.size()) co_return base::Fail(base::Eof());
    const size_t n = std::min(buf.size(), queued_.size() - pos_);
    std::copy_n(queued_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t> data) override {
    // The server takes in the client's bytes before it is asked for an answer, since its hello and
    // flight depend on them.
    auto r = srv.FromClient(data);
    if (!r) co_return r;
    ++writes_;
    // Writes are counted, not parsed: the first is taken for the ClientHello and the second for
    // the Finished, so each must arrive as a single write. Later ones only feed the server.
    if (writes_ == 1) {
      auto hello = srv.Hello();
      auto flight = srv.Flight();
      if (!hello || !flight) co_return base::Fail("scripted server: no flight");
      Append(queued_, *hello);
      Append(queued_, *flight);
    } else if (writes_ == 2) {
      Append(queued_, after_finished_(srv));
    }
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  testkit::ScriptedServer srv;

 private:
  std::function<Bytes(testkit::ScriptedServer&)> after_finished_;
  // Bytes stay here after they are read; pos_ marks how far the client has come.
  Bytes queued_;
  size_t pos_ = 0;
  int writes_ = 0;
};

// The engine's events do not pile up under a ClientConn, whatever the peer repeats.
TEST(ClientConnEvents, AreDrained) {
  auto inner = std::make_shared<ScriptedConn>([](testkit::ScriptedServer& s) {
    Bytes in;
    // The updates are queued ahead of the data, so the read that returns "done" has to get through
    // all 500 first.
    for (int i = 0; i < 500; ++i) Append(in, s.KeyUpdate(false));
    Append(in, s.Seal(ContentType::kApplicationData, AsBytes("done")));
    return in;
  });
  ClientConfig cfg;
  cfg.server_name = "scripted.test";
  cfg.verify.skip_builtin = true;
  const Bytes cert = inner->srv.certificate();
  // The built-in check is off, and this one takes its place: the chain must be exactly the
  // scripted server's certificate. The certificate is captured by value, so the callback does not
  // refer back to the connection.
  cfg.verify.verify = [cert](const PeerInfo& info) -> base::Result<void> {
    if (info.chain.size() != 1 || info.chain[0] != cert) return base::Fail("unexpected chain");
    return base::Ok();
  };
  auto conn = std::make_shared<ClientConn>(inner, cfg);
  auto ok = RunCo([](std::shared_ptr<ClientConn> c) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(16);
    auto n = co_await c->Read(base::Context(), buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
    if (n) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "done");
    }
  }(conn));
  EXPECT_TRUE(ok);
  // The engine may be used directly here because the read has ended and no other operation runs.
  EXPECT_FALSE(conn->engine().NextEvent().has_value());
}

}  // namespace
}  // namespace platform::tls
