// The sniffers on bytes that real clients send: curl's HTTP request, openssl's ClientHello and
// a QUIC client's Initial packets, each caught by a listener on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/process.h"
#include "vorn-core/common/protocol/http/sniff.h"
#include "vorn-core/common/protocol/quic/sniff.h"
#include "vorn-core/common/protocol/tls/sniff.h"
#include "vorn-core/common/session/session.h"

namespace {

using tests::fixtures::HaveProgram;
using tests::fixtures::Process;

// A socket bound to 127.0.0.1 on a free port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // The address keeps port 0, so the kernel picks a free one at the bind and getsockname reads it
  // back into the same struct. ntohs is needed because sin_port is in network byte order, while
  // tests put `port` into URLs and arguments as a plain number.
  explicit Listener(int type) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Only a stream socket has to listen; a datagram socket can receive once bound. Listening here
    // lets a client started later connect before accept is called.
    if (type == SOCK_STREAM) ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// poll gives 0 on a timeout and -1 on an error, and both count as not readable. A peer that hung
// up counts as readable; the read that follows then reports the end.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Accepts one connection and reads until `enough` says so or 10 s pass.
template <class F>
std::vector<uint8_t> ReadFirstBytes(Listener& l, F enough) {
  std::vector<uint8_t> got;
  if (!WaitReadable(l.fd, 10000)) return got;
  int c = ::accept(l.fd, nullptr, nullptr);
  uint8_t buf[4096];
  // `enough` is asked before each wait, because a client that has sent its whole message then
  // waits for an answer that never comes. Each wait has its own 10 s.
  while (!enough(got) && WaitReadable(c, 10000)) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(c);
  return got;
}

TEST(SniffPeer, CurlRequest) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  Listener l(SOCK_STREAM);
  // --resolve maps the name to loopback without DNS. The sniffed domain must come out in lower
  // case and without the port, while the "host" attribute keeps both as sent.
  std::string url = "http://MixedCase.Example:" + std::to_string(l.port) + "/";
  auto p = Process::Start(
      {"curl", "-s", "-m", "5", "--resolve", "MixedCase.Example:" + std::to_string(l.port) + ":127.0.0.1", url});
  ASSERT_TRUE(p.has_value());
  auto bytes = ReadFirstBytes(l, [](const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end()).find("\r\n\r\n") != std::string::npos;
  });
  auto content = std::make_shared<vorn::session::Content>();
  // The sniffer reaches `content` through the context and leaves the request's attributes there,
  // so the test keeps its own pointer to read them afterwards.
  auto ctx = vorn::session::ContextWithContent(base::Context::Background(), content);
  auto r = vorn::protocol::http::SniffHTTP(bytes, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Domain(), "mixedcase.example");
  EXPECT_EQ(content->Attribute(":method"), "GET");
  EXPECT_EQ(content->Attribute("host"), "MixedCase.Example:" + std::to_string(l.port));
}

TEST(SniffPeer, OpensslClientHello) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  struct Case {
    std::string sni;
    std::string domain;  // empty: the sniff must fail
  };
  for (const Case& c : {Case{"tls.example", "tls.example"}, Case{"dot.example.", ""}}) {
    Listener l(SOCK_STREAM);
    auto p = Process::Start(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port), "-servername", c.sni});
    ASSERT_TRUE(p.has_value());
    // A TLS record starts with 5 bytes, the last two being the big-endian length: 0x02 0x00 means
    // 512, so 517 bytes are needed. The size test comes first so that b[3] and b[4] exist.
    auto bytes = ReadFirstBytes(
        l, [](const std::vector<uint8_t>& b) { return b.size() >= 5 && b.size() >= 5u + ((b[3] << 8) | b[4]); });
    auto r = vorn::protocol::tls::SniffTLS(bytes);
    if (c.domain.empty()) {
      ASSERT_FALSE(r.has_value()) << c.sni;
    } else {
      ASSERT_TRUE(r.has_value()) << c.sni << ": " << r.error().Text();
      EXPECT_EQ(r->Domain(), c.domain);
    }
  }
}

TEST(SniffPeer, QuicClientInitial) {
  if (!HaveProgram("gtlsclient")) GTEST_SKIP() << "ngtcp2-client not installed";
  Listener l(SOCK_DGRAM);
  // The client names the host it was given ("localhost", which resolves to the listener).
  auto p = Process::Start({"gtlsclient", "--timeout=5s", "--exit-on-first-stream-close", "localhost",
                           std::to_string(l.port), "https://quic.example/"});
  ASSERT_TRUE(p.has_value());
  std::vector<uint8_t> cached;
  // Starts as a failure, so a client that sends nothing fails the assertion below with this text.
  base::Result<vorn::protocol::quic::SniffHeader> r = base::Fail("no datagram");
  for (int i = 0; i < 4 && WaitReadable(l.fd, 10000); ++i) {
    uint8_t buf[65536];
    ssize_t n = ::recv(l.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // A ClientHello can span several datagrams, so each round sniffs everything received so far,
    // from the first byte. Another round follows only when the sniffer asks for more data, up to
    // four datagrams.
    cached.insert(cached.end(), buf, buf + n);
    std::vector<uint8_t> copy = cached;  // the sniffer works in place
    r = vorn::protocol::quic::SniffQUIC(copy);
    if (r || !vorn::sniff::IsNeedMoreData(r.error())) break;
  }
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Domain(), "localhost");
}

}  // namespace
