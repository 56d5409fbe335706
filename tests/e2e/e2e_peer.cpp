// The server side of the whole-client test, one process per role, run inside the test's
// "server" namespace:
//   e2e_peer gateway LISTEN CERT KEY VLESS_HOST VLESS_PORT REALITY_KEY_HEX UUID
//     the gateway's endpoints the client needs over HTTPS: sign-in, the bundle with one
//     VLESS+REALITY+Vision server, the exit reading (the address the request came from),
//     the threat list (one name: "threat.e2e"), and an empty answer for the reports;
//   e2e_peer vless LISTEN REALITY_KEY_HEX UUID
//     the VLESS+REALITY+Vision test server;
//   e2e_peer target LISTEN
//     a plain HTTP target that answers "/" with a fixed page.
// Each prints "ready" once it listens and one line per request ("req ..."), and stops on
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "clientcore/shared/gw/api.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/transport/internet/reality/reality.h"

namespace {

namespace fx = tests::fixtures;

constexpr const char* kShortId = "5e11";
constexpr const char* kServerName = "real.test";
constexpr const char* kThreatName = "threat.e2e";

void Line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The threat list with one entry: `name` in category 1 (the 64-bit FNV-1a of the name with
// its two low bits holding the category).
std::string ThreatList(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  const uint64_t entry = (h & ~uint64_t{3}) | 1;
  auto put = [](std::string& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string b = "TTHR";
  put(b, 1, 4);
  put(b, 1, 4);
  put(b, 0, 4);
  b.append(8, '\0');
  put(b, entry, 8);
  return b;
}

void WaitForSignal() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  int sig = 0;
  (void)::sigwait(&mask, &sig);
}

void Logged(const fx::RecordedRequest& r) { Line("req " + r.method + " " + r.target + " " + r.peer); }

int Gateway(const std::vector<std::string>& a) {
  if (a.size() != 7) return 2;
  auto [host, port] = base::SplitHostPort(a[0]).value();
  fx::HttpServerOptions o;
  o.host = host;
  o.port = port;
  o.cert = fx::IssuedCert{base::ReadFile(a[1]).value_or(""), base::ReadFile(a[2]).value_or("")};
  auto s = fx::HttpServer::Start(o);
  if (!s) {
    Line("gateway: " + s.error().Text());
    return 1;
  }
  auto server = std::move(*s);
  const std::string domain = a[0];
  const auto priv = platform::tls::HexDecode(a[5]);
  const auto pub = platform::tls::X25519PublicKey(priv).value();

  tov::gw::Bootstrap b;
  b.version = 1;
  const auto now = base::WallTime(std::chrono::system_clock::now().time_since_epoch());
  b.issued_at = now;
  b.expires_at = now + std::chrono::hours(24);
  tov::gw::Node n;
  n.id = "e2e-1";
  n.display_name = "测试节点";
  n.region = "ZZ";
  n.tier = "free";
  n.endpoints.push_back(tov::gw::Endpoint{"vless-reality",
                                          a[3],
                                          std::stoi(a[4]),
                                          {{"uuid", a[6]},
                                           {"flow", "xtls-rprx-vision"},
                                           {"pbk", platform::tls::HexEncode(pub)},
                                           {"sid", kShortId},
                                           {"sni", kServerName},
                                           {"fp", "chrome"}}});
  b.nodes.push_back(n);
  b.protocol.recommended = "vless-reality";
  b.protocol.enabled = {"vless-reality"};
  b.protocol.order = {"vless-reality"};
  b.config["threat_rules_ver"] = "e2e-threat-1";
  b.discovery.api_domains = {domain};
  b.discovery.refresh_after = now + std::chrono::hours(24);
  const std::string bundle = base::EncodeJson(b);

  server->Route("/v1/auth/login", [](const fx::RecordedRequest& r) {
    Logged(r);
    return fx::Reply::Status(200, R"({"token":"e2e-token","new_account":false})");
  });
  server->Route("/v1/bootstrap", [bundle](const fx::RecordedRequest& r) {
    Logged(r);
    return fx::Reply::Status(200, bundle);
  });
  server->Route("/v1/exit-ip", [](const fx::RecordedRequest& r) {
    Logged(r);
    auto hp = base::SplitHostPort(r.peer);
    std::string ip = hp ? hp->first : r.peer;
    return fx::Reply::Status(200,
                             R"({"ip":")" + ip + R"(","region":"ZZ","region_label":"测试出口","dedicated":false})");
  });
  const std::string threat = ThreatList(kThreatName);
  server->Route("/v1/rules/threat", [threat](const fx::RecordedRequest& r) {
    Logged(r);
    fx::Reply reply = fx::Reply::Status(200, threat);
    reply.headers.push_back({"ETag", "\"e2e-threat-1\""});
    reply.headers.push_back({"Content-Type", "application/octet-stream"});
    return reply;
  });
  server->Route("", [](const fx::RecordedRequest& r) {
    Logged(r);
    return fx::Reply::Status(r.method == "GET" ? 404 : 204);
  });
  Line("ready");
  WaitForSignal();
  server->Stop();
  return 0;
}

int Vless(const std::vector<std::string>& a) {
  if (a.size() != 3) return 2;
  const auto priv = platform::tls::HexDecode(a[1]);
  vorn::internet::reality::Config rc;
  rc.set_dest("127.0.0.1:9");
  rc.add_server_names(kServerName);
  rc.set_private_key(std::string(priv.begin(), priv.end()));
  const auto sid = platform::tls::HexDecode(kShortId);
  rc.add_short_ids(std::string(sid.begin(), sid.end()));
  auto sc = vorn::internet::reality::GetREALITYConfig(rc);
  if (!sc) {
    Line("vless: " + sc.error().Text());
    return 1;
  }
  fx::VlessServerOptions so;
  so.uuid = a[2];
  so.listen = a[0];
  so.security = fx::RealitySecurity(*sc);
  so.onRequest = [](const std::string& target) { Line("req vless " + target); };
  auto s = fx::VlessServer::Start(so);
  if (!s) {
    Line("vless: " + s.error().Text());
    return 1;
  }
  Line("ready");
  WaitForSignal();
  (*s)->Close();
  return 0;
}

int Target(const std::vector<std::string>& a) {
  if (a.size() != 1) return 2;
  auto [host, port] = base::SplitHostPort(a[0]).value();
  fx::HttpServerOptions o;
  o.host = host;
  o.port = port;
  auto s = fx::HttpServer::Start(o);
  if (!s) {
    Line("target: " + s.error().Text());
    return 1;
  }
  (*s)->Route("", [](const fx::RecordedRequest& r) {
    Logged(r);
    return fx::Reply::Status(200, "e2e target page\n");
  });
  Line("ready");
  WaitForSignal();
  (*s)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The signals are waited for, never delivered.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string role = args[0];
  args.erase(args.begin());
  if (role == "gateway") return Gateway(args);
  if (role == "vless") return Vless(args);
  if (role == "target") return Target(args);
  return 2;
}
