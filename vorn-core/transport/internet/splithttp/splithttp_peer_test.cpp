// The split-HTTP server over HTTP/2 with prior knowledge, spoken to by curl.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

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
  (void)(**l)->Close();
  (void)group.CloseBlocking(5s);
}

}  // namespace
}  // namespace vorn::internet::splithttp
