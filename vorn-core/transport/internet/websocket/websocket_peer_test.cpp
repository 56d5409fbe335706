// The WebSocket transport against an independent implementation (Debian's python3-websockets,
// started by the test on loopback): our dialer, with and without early data, against its
// server, and its client, offering early data, against our listener.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "base/rand.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "tests/fixtures/process.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/websocket/websocket.h"

namespace asio = boost::asio;

namespace vorn::internet::websocket {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// This one path serves both the probe in HavePeer and the peer runs themselves, so the interpreter
// that was checked for the package is the one that later runs the script.
const char* kPython = "/usr/bin/python3";

std::string PeerScript() {
  return (base::testkit::SourceDir() / "vorn-core/transport/internet/websocket/testdata/ws_peer.py").string();
}

// The command's status is zero only when the interpreter exists and the import works. A missing
// interpreter therefore also counts as no peer, and the tests are skipped instead of failing.
bool HavePeer() { return std::system((std::string(kPython) + " -c 'import websockets' >/dev/null 2>&1").c_str()) == 0; }

// An `ed` of 0 turns early data off, so the dial does its handshake at once. A larger value is the
// longest first write, in bytes, that may travel inside the handshake.
MemoryStreamConfigPtr Stream(const std::string& path, uint32_t ed) {
  Config c;
  c.set_path(path);
  c.set_ed(ed);
  auto s = std::make_shared<MemoryStreamConfig>();
  s->ProtocolName = "websocket";
  s->ProtocolSettings = std::make_shared<Config>(c);
  return s;
}

// Each read is capped at the bytes still missing, so nothing past `n` is consumed and the next
// call starts exactly there. On an error the part already read is dropped.
asio::awaitable<base::Result<std::string>> ReadN(base::ConnPtr c, base::Context ctx, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < n) {
    const std::span<uint8_t> into = std::span<uint8_t>(buf).first(std::min(buf.size(), n - got.size()));
    auto r = co_await c->Read(ctx, into);
    if (!r) co_return base::Fail(r.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

struct Seen {
  std::string line;  // the server's "early:N\n"
  bool echoed = false;
};

// Dials, writes `first` and then 1 MiB, and checks what the echo server gives back.
asio::awaitable<base::Result<Seen>> DialAndEcho(net::Destination dest, MemoryStreamConfigPtr settings, Bytes first) {
  const auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr c, co_await internet::Dial(ctx, dest, settings));
  // The write has to come before any read: with early data on, the connection is only dialed by
  // its first write.
  BASE_CO_RETURN_IF_ERROR(co_await c->Write(ctx, first));
  Seen seen;
  for (;;) {
    // The status line has no fixed length, so it is read byte by byte up to the newline. A larger
    // read could swallow echoed bytes that belong to the comparison below.
    BASE_CO_ASSIGN_OR_RETURN(std::string ch, co_await ReadN(c, ctx, 1));
    seen.line += ch;
    if (ch == "\n") break;
  }
  const Bytes bulk = base::SecureRandomBytes(1 << 20);
  BASE_CO_RETURN_IF_ERROR(co_await c->Write(ctx, bulk));
  // The first bytes come back either way: echoed as a message, or given back from the
  // handshake by the server.
  Bytes want = first;
  want.insert(want.end(), bulk.begin(), bulk.end());
  // For a first write of 100 bytes this waits for 100 + 1048576 = 1048676 bytes.
  BASE_CO_ASSIGN_OR_RETURN(std::string back, co_await ReadN(c, ctx, want.size()));
  seen.echoed = Bytes(back.begin(), back.end()) == want;
  c->Close();
  cancel();
  co_return seen;
}

// Success and failure are swapped here: the value is the text of the dial's error, and a dial that
// succeeds is reported as the failure.
asio::awaitable<base::Result<std::string>> DialError(net::Destination dest, MemoryStreamConfigPtr settings) {
  const auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto c = co_await internet::Dial(ctx, dest, settings);
  cancel();
  if (c) {
    (*c)->Close();
    co_return base::Fail("the dial succeeded");
  }
  co_return c.error().Text();
}

TEST(WebSocketPeer, OurClientAgainstTheirServer) {
  if (!HavePeer()) GTEST_SKIP() << "python3-websockets is not installed (scripts/setup.sh)";
  ASSERT_TRUE(RegisterAll());
  auto port = tests::fixtures::FreePort("127.0.0.1");
  ASSERT_TRUE(port.has_value());
  base::testkit::TempDir dir;
  auto peer = tests::fixtures::Process::Start({kPython, PeerScript(), "server", std::to_string(*port)},
                                              (dir.path() / "peer.log").string());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  // The process starts on its own time, so dialing before its port listens would fail with a
  // refused connection, not with an answer from the peer.
  ASSERT_TRUE(tests::fixtures::WaitForListener("127.0.0.1", *port, 20s));
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(*port), net::Network::TCP};

  struct Case {
    size_t first;
    std::string line;
  };
  // With ed 2048 a first write of 100 bytes goes in the handshake; 3000 bytes go as a message.
  const Case cases[] = {{100, "early:100\n"}, {2048, "early:2048\n"}, {3000, "early:0\n"}};
  // Each case dials anew, because only the first write of a connection can be early data. The 2048
  // case sits on the limit and must still fit in the handshake.
  for (const auto& tc : cases) {
    Bytes first = base::SecureRandomBytes(tc.first);
    auto seen = base::testkit::RunCo(DialAndEcho(dest, Stream("/ws", 2048), first), 90s);
    ASSERT_TRUE(seen.has_value() && seen->has_value())
        << tc.first << ": " << (seen && !*seen ? (*seen).error().Text() : "");
    EXPECT_EQ((*seen)->line, tc.line);
    EXPECT_TRUE((*seen)->echoed) << tc.first;
  }
  // Without early data the dial itself meets the refusal.
  auto err = base::testkit::RunCo(DialError(dest, Stream("/wrong", 0)), 30s);
  // The outer result says that the coroutine ended in time, the inner one that the dial was
  // refused.
  ASSERT_TRUE(err.has_value() && err->has_value());
  EXPECT_NE((*err)->find(base::Sprintf("failed to dial to (ws://127.0.0.1:%d/wrong): 404 Not Found", *port)),
            std::string::npos)
      << **err;
}

// Message borders are not kept: whatever one read returns is written back as one message. An error
// on either side, the end of the stream included, ends the loop and closes the connection.
asio::awaitable<void> Echo(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
    const std::span<const uint8_t> out(buf.data(), *n);
    auto w = co_await c->Write(ctx, out);
    if (!w) break;
  }
  c->Close();
}

// The exit status is dropped, so callers can judge a command by its output alone. If the command
// can't be started the result is empty, which doesn't match the expected "ok".
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(WebSocketPeer, TheirClientAgainstOurServer) {
  if (!HavePeer()) GTEST_SKIP() << "python3-websockets is not installed (scripts/setup.sh)";
  ASSERT_TRUE(RegisterAll());
  auto port = tests::fixtures::FreePort("127.0.0.1");
  ASSERT_TRUE(port.has_value());
  base::TaskGroup group;
  // The handler refers to `group`, so the group has to outlive the listener that calls it.
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Echo(group.ctx(), conn)); };
  auto l =
      base::RunSync(ListenWS(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(*port), Stream("/ws", 0), h));
  ASSERT_TRUE(l && *l);
  // The time limit keeps a stuck client from blocking the test for good, and joining stderr to
  // stdout makes a Python error visible in the failed comparison.
  const std::string out = Shell(base::Sprintf("timeout 60 %s %s client %d 2>&1", kPython, PeerScript().c_str(), *port));
  EXPECT_EQ(out, "ok\n");
  (void)(**l)->Close();
  // The group is closed after the listener, so that no new connection is spawned into it while it
  // waits for the running echoes.
  EXPECT_TRUE(group.CloseBlocking(5s));
}

}  // namespace
}  // namespace vorn::internet::websocket
