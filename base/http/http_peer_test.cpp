// The HTTP/2 path against an independent server (nghttpd), chosen by ALPN.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/testing/testing.h"
#include "tests/fixtures/dial.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"

namespace base::http {
namespace {

using namespace tests::fixtures;
using testkit::RunCo;

// Client and request are taken by value so that the coroutine frame owns them. The caller can then
// change its own request for the next fetch, and the client lives at least until this one ends.
boost::asio::awaitable<Result<Fetched>> FetchCo(std::shared_ptr<Client> c, Request req, size_t limit, Context ctx) {
  auto r = co_await c->Fetch(ctx, req, limit);
  co_return r;
}

TEST(Http2PeerTest, AgainstNghttpd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
  testkit::TempDir dir;
  TestCA ca;
  TestCA::Write(ca.Issue({"h2.test"}), dir.path(), "server");
  std::filesystem::create_directory(dir / "www");
  std::ofstream(dir / "www" / "index.html") << "hello over h2";
  // 3145728 + 17 = 3145745 bytes, so the body ends in an odd tail and does not fill a round number
  // of MiB. It is far above HTTP/2's default stream window of 65535 bytes, so it cannot arrive
  // unless window updates are sent.
  const std::string big(3 * 1024 * 1024 + 17, 'q');
  std::ofstream(dir / "www" / "big.bin") << big;
  auto port = FreePort("127.0.0.1");
  ASSERT_TRUE(port);
  // The port was picked before the server starts, so the wait for the listener below has to come
  // before the first request; without it the dial could be refused.
  auto peer = Process::Start({"nghttpd", "-a", "127.0.0.1", "-d", (dir / "www").string(), std::to_string(*port),
                              (dir / "server.key").string(), (dir / "server.crt").string()});
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE(WaitForListener("127.0.0.1", *port));

  TransportOptions o;
  o.roots = TlsRoots{ca.CertPem()};
  // Only the dialled address is changed. The URL keeps the name h2.test, which is the name the
  // certificate was issued for.
  o.dial = MapDial({{"h2.test", "127.0.0.1"}});
  ClientOptions co;
  co.transport = Transport::New(o);
  co.timeout = std::chrono::seconds(20);
  auto c = std::make_shared<Client>(co);

  auto conns = std::make_shared<std::vector<ConnInfo>>();
  auto mu = std::make_shared<std::mutex>();
  auto trace = std::make_shared<Trace>();
  // The callback shares ownership of the list and its mutex, so both last as long as the trace
  // does. The lock covers calls made away from the test's thread.
  trace->got_conn = [conns, mu](const ConnInfo& i) {
    std::lock_guard lk(*mu);
    conns->push_back(i);
  };
  Context ctx = WithTrace(Context{}, trace);
  const std::string base_url = "https://h2.test:" + std::to_string(*port);

  Request req;
  req.url = base_url + "/index.html";
  auto r1 = RunCo(FetchCo(c, req, 0, ctx));
  // The outer result tells whether the coroutine finished, the inner one whether the fetch worked.
  // Both must hold before the answer is read.
  ASSERT_TRUE(r1 && *r1) << (r1 ? r1->error().Text() : "");
  EXPECT_EQ((*r1)->status, 200);
  EXPECT_EQ((*r1)->proto, "HTTP/2.0");
  EXPECT_EQ((*r1)->body.data, "hello over h2");

  // A body larger than the stream window arrives whole; a capped one is cut and its stream
  // reset without spoiling the connection.
  req.url = base_url + "/big.bin";
  auto r2 = RunCo(FetchCo(c, req, 0, ctx));
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ((*r2)->body.data.size(), big.size());
  EXPECT_FALSE((*r2)->body.err);
  // The limit of 1048576 bytes is about a third of the file, so the body has to be cut. The
  // fetches above passed 0 and got their bodies whole.
  auto r3 = RunCo(FetchCo(c, req, 1024 * 1024, ctx));
  ASSERT_TRUE(r3 && *r3);
  EXPECT_EQ((*r3)->body.data.size(), 1024u * 1024u);
  EXPECT_TRUE((*r3)->body.truncated);

  // Several requests at once share the session.
  req.url = base_url + "/index.html";
  // All four are spawned before the first is waited for, so they can overlap.
  std::vector<Task<Result<Fetched>>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(Spawn(FetchCo(c, req, 0, ctx)));
  for (auto& t : tasks) {
    ASSERT_TRUE(t.BlockingWait(std::chrono::seconds(10)));
    auto r = t.Take();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body.data, "hello over h2");
  }
  {
    std::lock_guard lk(*mu);
    // One small fetch, the whole big one, the capped one and four spawned ones make 7. Entry 0
    // dialled; entries 3 to 6 come after the capped fetch, so their reuse shows that cutting a
    // stream left the connection usable.
    ASSERT_EQ(conns->size(), 7u);
    EXPECT_FALSE((*conns)[0].reused);
    for (size_t i = 1; i < conns->size(); ++i) {
      EXPECT_TRUE((*conns)[i].reused) << i;
      EXPECT_EQ((*conns)[i].protocol, "HTTP/2.0");
    }
  }

  // After the idle pool is closed the next request dials anew.
  ASSERT_TRUE(testkit::Eventually([&] { return c->transport()->IdleConnections() == 1; }));
  // This closes idle connections, so the wait above first lets the session come back to the pool;
  // a session still counted as busy could be left open and reused.
  c->transport()->CloseIdleConnections();
  auto r4 = RunCo(FetchCo(c, req, 0, ctx));
  ASSERT_TRUE(r4 && *r4);
  std::lock_guard lk(*mu);
  EXPECT_FALSE(conns->back().reused);
}

// A body of unknown length read in pieces of at most 7000 bytes.
class SlicedSource : public BodySource {
 public:
  // The fail flag changes only how the data ends: with a plain error in place of Eof. The bytes
  // before that are delivered either way.
  explicit SlicedSource(std::string data, bool fail = false) : data_(std::move(data)), fail_(fail) {}
  boost::asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t> buf) override {
    if (off_ == data_.size()) co_return Fail(fail_ ? Error::New("source broke") : Eof());
    // The smallest of the room in the buffer, the bytes left and 7000. With large enough buffers,
    // 300000 bytes go out as 42 reads of 7000 and one of 6000; the read after that reports the
    // end.
    size_t n = std::min({buf.size(), data_.size() - off_, size_t{7000}});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  void Close() override { closed = true; }
  // Atomic because the test polls it while the client may close the source from another thread.
  std::atomic<bool> closed{false};

 private:
  std::string data_;
  size_t off_ = 0;
  bool fail_;
};

// A streamed body larger than the peer's stream window goes as DATA frames, paced by the
// peer's window updates, and comes back whole.
TEST(Http2PeerTest, StreamedBodyEchoedByNghttpd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
  testkit::TempDir dir;
  TestCA ca;
  TestCA::Write(ca.Issue({"h2.test"}), dir.path(), "server");
  std::filesystem::create_directory(dir / "www");
  std::ofstream(dir / "www" / "up") << "x";
  auto port = FreePort("127.0.0.1");
  ASSERT_TRUE(port);
  auto peer = Process::Start({"nghttpd", "--echo-upload", "-a", "127.0.0.1", "-d", (dir / "www").string(),
                              std::to_string(*port), (dir / "server.key").string(), (dir / "server.crt").string()});
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE(WaitForListener("127.0.0.1", *port));

  TransportOptions o;
  o.roots = TlsRoots{ca.CertPem()};
  o.dial = MapDial({{"h2.test", "127.0.0.1"}});
  ClientOptions co;
  co.transport = Transport::New(o);
  co.timeout = std::chrono::seconds(20);
  auto c = std::make_shared<Client>(co);
  std::string data(300000, '\0');
  // The bytes run 3, 14, 25 and so on, and repeat every 256. As 7000 is not a multiple of 256, a
  // lost or doubled slice shifts the pattern and the comparison below fails.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11 + 3);
  auto src = std::make_shared<SlicedSource>(data);
  Request req;
  req.method = "POST";
  req.url = "https://h2.test:" + std::to_string(*port) + "/up";
  req.body_stream = src;
  auto r = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : "");
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->proto, "HTTP/2.0");
  // Compared inside EXPECT_TRUE so that a failure prints the size received and not 300000 bytes of
  // binary data.
  EXPECT_TRUE((*r)->body.data == data) << (*r)->body.data.size();
  // Polled, since the source may be closed a little after the answer has been handed back.
  EXPECT_TRUE(testkit::Eventually([&] { return src->closed.load(); }));

  // A body that breaks off resets its stream: the request fails instead of looking whole,
  // and the session serves the next request.
  auto broken = std::make_shared<SlicedSource>(data.substr(0, 100000), true);
  req.body_stream = broken;
  auto r2 = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
  EXPECT_TRUE(testkit::Eventually([&] { return broken->closed.load(); }));
  // A fresh source is needed for each request: a source keeps its offset and cannot be read from
  // the start again.
  req.body_stream = std::make_shared<SlicedSource>("again");
  auto r3 = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r3 && *r3) << (r3 ? r3->error().Text() : "");
  EXPECT_EQ((*r3)->body.data, "again");
}

}  // namespace
}  // namespace base::http
