// Encrypted Client Hello between a real browser and our ECH test server: headless Chromium
// looks up https://secret.test/ with its own DNS client, takes the ECH configuration from the
// name's HTTPS record (served by dnsmasq), and loads the page from the test server, which
// opens the outer hello with its keys. The test checks what the server saw (the inner name,
// the outer name), what the page says, and a capture of the connection: every ClientHello
// on the wire names the public name and the inner name appears in no byte of it.
//
// The binary runs in network and mount namespaces of its own, with only loopback up: the
// browser's resolv.conf (and nsswitch.conf) are bind-mounted over the system's there, the
// server listens on 127.0.0.1:443 and dnsmasq on 127.0.0.1:53.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/testing/testing.h"
#include "platform/tls/ech.h"
#include "platform/tls/testkit/ech_server.h"
#include "platform/tls/testkit/ech_web_server.h"
#include "platform/tls/testkit/pki.h"
#include "tests/fixtures/private_network.h"
#include "tests/fixtures/process.h"

namespace {

constexpr char kNamespaceMark[] = "TOV_ECH_BROWSER_TEST_NETNS";

// Before any thread starts: run again in namespaces of its own.
const bool kPrivateNetwork = tests::fixtures::RerunInPrivateNetwork(kNamespaceMark, true);

namespace ptls = platform::tls;
namespace tk = platform::tls::testkit;
namespace fx = tests::fixtures;
using namespace std::chrono_literals;

constexpr char kInner[] = "secret.test";
constexpr char kPublic[] = "public.test";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Hex(ptls::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The rdata of an HTTPS record (RFC 9460) for the name itself: priority 1, target ".", the
// ECH configuration list as its only parameter.
std::string HttpsRecordHex(const ptls::Bytes& list) {
  ptls::Bytes rd = {0, 1, 0, 0, 5, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  ptls::Append(rd, list);
  return Hex(rd);
}

// The base64 SHA-256 of a certificate's SubjectPublicKeyInfo, as Chromium's
// --ignore-certificate-errors-spki-list takes it.
std::string SpkiHash(const tk::Issued& cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(static_cast<X509*>(cert.cert)), &der);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  return base::EncodeBase64(digest);
}

// Calls `fn(src_port, dst_port, payload)` for each TCP packet of a tcpdump capture on lo, in
// capture order. Fails the test on a capture it cannot read.
template <typename Fn>
void ForEachTcpPacket(const std::string& pcap, Fn&& fn) {
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(pcap[at]) << 8 | static_cast<uint8_t>(pcap[at + 1]));
  };
  auto u32le = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(pcap[at + static_cast<size_t>(i)]);
    return v;
  };
  if (pcap.size() < 24) return;
  const uint32_t magic = u32le(0);
  if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) {
    ADD_FAILURE() << "capture not in little-endian pcap form";
    return;
  }
  const uint32_t link = u32le(20);
  const size_t link_header = link == 1 ? 14 : link == 113 ? 16 : link == 276 ? 20 : link == 0 ? 4 : SIZE_MAX;
  if (link_header == SIZE_MAX) {
    ADD_FAILURE() << "capture link type " << link;
    return;
  }
  size_t at = 24;
  while (at + 16 <= pcap.size()) {
    const size_t caplen = u32le(at + 8);
    const size_t pkt = at + 16;
    at = pkt + caplen;
    if (at > pcap.size() || caplen < link_header + 20) break;
    size_t ip = pkt + link_header;
    size_t tcp = 0, end = 0;
    const uint8_t version = static_cast<uint8_t>(pcap[ip]) >> 4;
    if (version == 4) {
      if (static_cast<uint8_t>(pcap[ip + 9]) != 6) continue;
      tcp = ip + (static_cast<uint8_t>(pcap[ip]) & 15) * 4;
      end = ip + u16(ip + 2);
    } else if (version == 6) {
      if (static_cast<uint8_t>(pcap[ip + 6]) != 6) continue;
      tcp = ip + 40;
      end = tcp + u16(ip + 4);
    } else {
      continue;
    }
    if (end > at || tcp + 20 > end) continue;
    const size_t data = std::min(end, tcp + (static_cast<uint8_t>(pcap[tcp + 12]) >> 4) * 4);
    fn(u16(tcp), u16(tcp + 2), std::string_view(pcap).substr(data, end - data));
  }
}

// The client-to-server TCP payloads to `port`, by client port, in capture order (a
// retransmission only repeats bytes after the hello it starts with).
std::map<uint16_t, ptls::Bytes> ClientPayloads(const std::string& pcap, uint16_t port) {
  std::map<uint16_t, ptls::Bytes> flows;
  ForEachTcpPacket(pcap, [&](uint16_t src, uint16_t dst, std::string_view payload) {
    if (dst == port && !payload.empty()) ptls::Append(flows[src], ptls::AsBytes(payload));
  });
  return flows;
}

struct Pki {
  tk::Issued ca, inner, outer;
};

Pki MakePki() {
  Pki p;
  auto ca = tk::MakeCertificate({.common_name = "ECH test CA", .is_ca = true}, nullptr);
  EXPECT_TRUE(ca);
  p.ca = std::move(*ca);
  auto inner = tk::MakeCertificate({.common_name = kInner, .dns_names = {kInner}}, &p.ca);
  auto outer = tk::MakeCertificate({.common_name = kPublic, .dns_names = {kPublic}}, &p.ca);
  EXPECT_TRUE(inner && outer);
  p.inner = std::move(*inner);
  p.outer = std::move(*outer);
  return p;
}

bool Available(std::string& why) {
  if (!kPrivateNetwork || !std::getenv(kNamespaceMark)) {
    why = "needs root for its own network namespace";
    return false;
  }
  for (const char* p : {"chromium", "dnsmasq", "tcpdump"}) {
    if (!fx::HaveProgram(p)) {
      why = std::string(p) + " is not installed (scripts/setup.sh)";
      return false;
    }
  }
  return true;
}

// resolv.conf and nsswitch.conf for this mount namespace: the browser's own DNS client asks
// dnsmasq on 127.0.0.1 (it steps aside for the system's resolver when nsswitch names more
// than files and dns).
// Returns the errno and why it could not (0 and empty: done).
std::pair<int, std::string> PointResolverAtLoopback(const base::testkit::TempDir& dir) {
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
  std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";
  for (const auto& [file, target] :
       {std::pair{"resolv.conf", "/etc/resolv.conf"}, std::pair{"nsswitch.conf", "/etc/nsswitch.conf"},
        std::pair{"hosts", "/etc/hosts"}}) {
    const std::string src = (dir / file).string();
    if (::mount(src.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
      const int e = errno;
      return {e, "bind " + src + " over " + target + ": " + strerror(e)};
    }
  }
  return {0, ""};
}

// Nothing listens on the marker port: a connect there is refused at once.
constexpr uint16_t kMarkerPort = 9;

void TouchMarkerPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMarkerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
}

struct BrowserRun {
  std::string log;  // the browser's output: the page's DOM and its own lines
  std::string capture;
};

// dnsmasq with the HTTPS record, tcpdump on lo, then Chromium on the inner name's page.
BrowserRun Browse(const base::testkit::TempDir& dir, const std::string& name, const ptls::Bytes& dns_list,
                  const std::vector<const tk::Issued*>& trusted) {
  BrowserRun out;
  auto dns = fx::Process::Start(
      {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
       "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root", "--pid-file=", "--log-queries",
       "--log-facility=-", std::string("--host-record=") + kInner + ",127.0.0.1",
       std::string("--host-record=") + kPublic + ",127.0.0.1",
       std::string("--dns-rr=") + kInner + ",65," + HttpsRecordHex(dns_list)},
      (dir / (name + "-dnsmasq.log")).string());
  EXPECT_TRUE(dns);
  const auto pcap = dir / (name + ".pcap");
  const auto dump_log = dir / (name + "-tcpdump.log");
  // Packets are handed over as they come (no capture block held back) and written at once.
  // The ring holds about a thousand packets of lo's size, so a capture that is not scheduled
  // for a while under load still loses none (the default one holds about 30).
  auto dump = fx::Process::Start({"tcpdump", "-i", "lo", "-n", "--immediate-mode", "-U", "-B", "65536", "-s", "0", "-w",
                                  pcap.string(), "tcp port 443 or tcp port " + std::to_string(kMarkerPort)},
                                 dump_log.string());
  EXPECT_TRUE(dump);
  EXPECT_TRUE(
      base::testkit::Eventually([&] { return ReadFile(dump_log).find("listening on") != std::string::npos; }, 10s))
      << ReadFile(dump_log);
  EXPECT_TRUE(fx::WaitForListener("127.0.0.1", 53));

  std::string spki;
  for (const auto* c : trusted) spki += (spki.empty() ? "" : ",") + SpkiHash(*c);
  const auto log = dir / (name + "-chromium.log");
  auto browser = fx::Process::Start(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + (dir / (name + "-profile")).string(), "--ignore-certificate-errors-spki-list=" + spki,
       "--dump-dom", std::string("https://") + kInner + "/"},
      log.string());
  EXPECT_TRUE(browser);
  if (browser) {
    EXPECT_TRUE(base::testkit::Eventually([&] { return !(*browser)->Running(); }, 120s)) << "chromium did not finish";
  }
  if (dump) {
    // A refused connect to the marker port comes after every packet of the browser's: once
    // the capture file holds it (each packet is written at once), tcpdump has read all of
    // them, and stopping it loses none of what it had not read yet.
    EXPECT_TRUE(base::testkit::Eventually(
        [&] {
          TouchMarkerPort();
          bool seen = false;
          ForEachTcpPacket(ReadFile(pcap),
                           [&](uint16_t, uint16_t dst, std::string_view) { seen = seen || dst == kMarkerPort; });
          return seen;
        },
        30s))
        << "the marker never reached the capture";
    ::kill((*dump)->pid(), SIGINT);
    EXPECT_TRUE(base::testkit::Eventually([&] { return !(*dump)->Running(); }, 10s)) << "tcpdump did not end";
    // A capture that dropped packets cannot show what the browser sent.
    const std::string stats = ReadFile(dump_log);
    EXPECT_NE(stats.find("\n0 packets dropped by kernel"), std::string::npos) << stats;
  }
  out.log = ReadFile(log);
  out.capture = ReadFile(pcap);
  return out;
}

TEST(BrowserEchTest, ChromiumSendsTheInnerNameOnlyInsideEch) {
  std::string why;
  if (!Available(why)) GTEST_SKIP() << why;
  base::testkit::TempDir dir;
  if (const auto [e, why_not] = PointResolverAtLoopback(dir); e != 0) {
    // A system without the file to cover (a dangling resolv.conf link) cannot run this.
    if (e == ENOENT) GTEST_SKIP() << why_not;
    FAIL() << why_not;
  }
  const Pki pki = MakePki();
  const auto published = tk::MakeEchKey({.config_id = 7, .public_name = kPublic});
  const auto rotated = tk::MakeEchKey({.config_id = 8, .public_name = kPublic});

  struct Case {
    const char* name;
    std::vector<tk::EchKey> server_keys;
    bool send_retry_configs;
    std::vector<uint16_t> groups;
    // The first connection is rejected and the browser comes back with the retry
    // configuration; the first accepted one went through a HelloRetryRequest.
    bool rejected_first;
    bool hello_retry;
  };
  const std::vector<uint16_t> usual = {ptls::group::kX25519, ptls::group::kX25519MlKem768};
  const Case cases[] = {
      {"accepted", {published}, false, usual, false, false},
      {"retry-configs", {rotated}, true, usual, true, false},
      // Chromium sends shares for X25519 (and its hybrid) only: P-256 takes a HelloRetryRequest,
      // and the second inner hello opens under the first one's HPKE context.
      {"hello-retry", {published}, false, {ptls::group::kSecp256r1}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::EchWebServerOptions o;
    o.port = 443;
    o.keys = c.server_keys;
    o.certificates = {{kInner, &pki.inner}, {kPublic, &pki.outer}};
    o.chain = {pki.ca.der};
    if (c.send_retry_configs) o.retry_configs = tk::EchConfigList(c.server_keys);
    o.groups = c.groups;
    auto server = tk::EchWebServer::Start(o);
    ASSERT_TRUE(server) << server.error().Text();

    const BrowserRun run = Browse(dir, c.name, tk::EchConfigList({published}), {&pki.inner, &pki.outer});
    (*server)->Stop();
    const auto seen = (*server)->Connections();

    // The page came over the inner connection (the browser prints its DOM re-serialised).
    EXPECT_NE(run.log.find(std::string("<p id=\"sni\">server name: ") + kInner + "</p><p id=\"ech\">ech: accepted</p>"),
              std::string::npos)
        << run.log;
    ASSERT_FALSE(seen.empty()) << run.log;
    bool served = false, rejected = false;
    size_t hellos = 0;
    for (const auto& s : seen) {
      if (s.error == "no ClientHello") continue;  // a spare connection the browser never used
      ++hellos;
      EXPECT_EQ(s.outer_name, kPublic);
      if (!s.accepted) {
        rejected = true;
        // The browser checks the public name's certificate, takes the retry configuration
        // and ends this connection with ech_required.
        EXPECT_EQ(s.error, "client alert 121");
        continue;
      }
      EXPECT_EQ(s.inner_name, kInner);
      EXPECT_EQ(s.hello_retry, c.hello_retry);
      if (s.request_line == "GET / HTTP/1.1") served = true;
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(rejected, c.rejected_first);
    if (c.rejected_first) {
      EXPECT_FALSE(seen.front().accepted);
    }

    // On the wire: each connection opens with an outer hello to the public name carrying
    // the ECH extension, and the inner name is in none of the bytes either way.
    const auto flows = ClientPayloads(run.capture, 443);
    EXPECT_GE(flows.size(), hellos);
    for (const auto& [port, bytes] : flows) {
      const ptls::Bytes hello = tk::ClientHelloFromRecords(bytes);
      ASSERT_FALSE(hello.empty()) << "client port " << port << ": " << bytes.size() << " bytes from "
                                  << Hex(ptls::ByteView(bytes).first(std::min<size_t>(bytes.size(), 16)));
      EXPECT_EQ(tk::ServerNameOf(hello), kPublic) << "client port " << port;
      EXPECT_TRUE(ptls::ech::FindExtension(hello, ptls::ext::kEncryptedClientHello).has_value());
    }
    EXPECT_EQ(run.capture.find(kInner), std::string::npos) << "the inner name is in the capture";
  }
}

}  // namespace
