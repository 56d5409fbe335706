// The split-HTTP server over HTTP/2 with prior knowledge, spoken to by curl.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/tls/testkit/peer.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"

namespace vorn::internet::splithttp {
namespace {

namespace asio = boost::asio;
namespace ptls = platform::tls;
using namespace std::chrono_literals;

asio::awaitable<void> Shout(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(std::toupper(buf[i]));
    std::span<const uint8_t> out(buf.data(), *n);
    auto w = co_await c->Write(ctx, out);
    if (!w) break;
  }
  c->Close();
}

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

TEST(SplitHttpH2Peer, CurlPacketUpWithPriorKnowledge) {
  ASSERT_TRUE(RegisterAll());
  Config c;
  c.set_path("/h2");
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->ProtocolName = "splithttp";
  settings->ProtocolSettings = std::make_shared<Config>(c);
  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, h));
  ASSERT_TRUE(l && *l);
  const std::string base = base::Sprintf("http://127.0.0.1:%d/h2/", port);
  const std::string referer = "-H 'Referer: " + base + "?x_padding=" + std::string(200, 'X') + "'";
  const std::string curl = "curl -s --http2-prior-knowledge " + referer + " ";
  // Posts out of order, before the download.
  EXPECT_EQ(Shell(curl + "-o /dev/null -w '%{http_code} %{http_version}' --data-binary ' h2' " + base + "sess/1"),
            "200 2");
  EXPECT_EQ(Shell(curl + "-o /dev/null -w '%{http_code} %{http_version}' --data-binary 'hello' " + base + "sess/0"),
            "200 2");
  // A header block without padding is refused.
  EXPECT_EQ(Shell("curl -s --http2-prior-knowledge -o /dev/null -w '%{http_code}' " + base + "sess"), "400");
  // The download streams until curl gives up waiting.
  std::string got = Shell(curl + "--max-time 2 -D - " + base + "sess");
  EXPECT_NE(got.find("HTTP/2 200"), std::string::npos) << got;
  EXPECT_NE(got.find("content-type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("x-padding: XXX"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("HELLO H2")) << got;
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// The streamed shapes from an independent HTTP/2 client: curl sends its standard input as
// the request body (DATA frames as it reads) while our server answers on the same request
// (stream-one) or on the session's download (stream-up).
struct StreamShape {
  const char* name;
  const char* mode;
  // A shell script; BASE is the URL of the path, OUT a file to use, curlx curl with padding.
  const char* script;
  const char* want;
};

class SplitHttpH2PeerStream : public ::testing::TestWithParam<StreamShape> {};

TEST_P(SplitHttpH2PeerStream, CurlStreamsTheUpload) {
  const StreamShape& tc = GetParam();
  ASSERT_TRUE(RegisterAll());
  Config c;
  c.set_path("/h2");
  c.set_mode(tc.mode);
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->ProtocolName = "splithttp";
  settings->ProtocolSettings = std::make_shared<Config>(c);
  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, h));
  ASSERT_TRUE(l && *l);
  const std::string base = base::Sprintf("http://127.0.0.1:%d/h2/", port);
  const std::string curl = "curl -s --http2-prior-knowledge --max-time 10 -H \"Referer: " + base +
                           "?x_padding=" + std::string(200, 'X') + "\"";
  char dir[] = "/tmp/xh-peer-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/shape.sh";
  {
    std::ofstream f(path);
    f << "BASE='" << base << "'\nOUT='" << dir << "/down'\ncurlx() { " << curl << " \"$@\"; }\n" << tc.script << "\n";
  }
  EXPECT_EQ(Shell("bash " + path), tc.want);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SplitHttpH2PeerStream,
    ::testing::Values(
        // One request carries both directions: the answer streams the shouted body.
        StreamShape{"StreamOne", "stream-one", "printf 'one request' | curlx -X POST -T - \"$BASE\"", "ONE REQUEST"},
        // The download first, then the streamed upload of the same session.
        StreamShape{"StreamUp", "stream-up",
                    "curlx \"${BASE}up1\" > \"$OUT\" & "
                    "printf 'streamed up' | curlx -o /dev/null -X POST -T - \"${BASE}up1\"; wait; cat \"$OUT\"",
                    "STREAMED UP"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::internet::splithttp
