// The whole client's data path (tests/e2e/harness.h with every leg kind): iperf3 from
// "client" to "server" through the service's tunnel (TUN → VLESS+REALITY+Vision), through
// each leg kind the gateway hands out (BM_Leg, the kind's place in LegKinds() and the
// direction), beside OpenVPN (UDP,
// AES-256-GCM, a test PKI made here) between the same two namespaces and beside the bare
// veth pair; the time from "connect" to connected (median of 10); the memory of the service
// and its tunnel child while idle and under load. One run each; needs root, iperf3, openssl
// and openvpn. TOV_E2E_BENCH_SECONDS sets the length of each iperf3 run (10 s).
// Throughput rows take 1, 4 or 16 parallel streams each way, with the cores the tunnel
// child used meanwhile; the echo rows send one byte on one connection and wait for it back,
// over the veth pair and through the tunnel, with the child's system calls and context
// switches per round trip.
//
// The connection-rate rows (BM_ConnRateVeth, BM_ConnRateWholeClient) open connections one
// at a time and 32 at once, each carrying one byte each way, over the veth pair and through
// the tunnel (with the child's CPU per connection), with the median and 90th percentile of
// each connection's two phases: SYN to connected, and connected to its byte back.
// BM_WireGuardGo runs iperf3 over
// user-space WireGuard (wireguard-go and wg, MTU 1420) between the same namespaces, with
// the cores of each end's daemon.
//
// BM_IdleConnections opens N connections through the tunnel (each sends a few bytes and gets
// them echoed, then stays idle) and reports the tunnel child's RSS per connection, and its RSS
// once they have closed. The two ends of those connections are this program run again inside
// the namespaces (`--hold-server ADDR PORT`, `--hold-clients ADDR PORT N`).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.h"
#include "tests/e2e/harness.h"
#include "tests/fixtures/process.h"

namespace {

namespace e2e = tests::e2e;
namespace fx = tests::fixtures;
using nlohmann::json;
using namespace std::chrono_literals;

int Seconds() {
  const char* v = std::getenv("TOV_E2E_BENCH_SECONDS");
  return v ? std::max(1, std::atoi(v)) : 10;
}

// One harness for every benchmark of the run.
std::unique_ptr<e2e::WholeClient>& Harness() {
  static std::unique_ptr<e2e::WholeClient> w;
  return w;
}

e2e::WholeClient* Get(benchmark::State& state) {
  if (!Harness()) {
    if (auto why = e2e::WholeClient::WhyCannotRun(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return nullptr;
    }
    if (!fx::HaveProgram("iperf3")) {
      state.SkipWithError("needs iperf3");
      return nullptr;
    }
    if (!fx::HaveProgram("danted")) {
      state.SkipWithError("needs danted");
      return nullptr;
    }
    auto w = e2e::WholeClient::Start({.allLegs = true});
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      return nullptr;
    }
    Harness() = std::move(*w);
  }
  return Harness().get();
}

// One iperf3 run from "client" to `addr` in "server" (with `reverse` from "server" to
// "client") over `streams` connections; bits per second received, or 0.
double Iperf(e2e::WholeClient& w, const std::string& addr, std::string* err, bool reverse = false, int streams = 1) {
  auto server =
      fx::Process::Start({"ip", "netns", "exec", w.serverNs(), "iperf3", "-s", "-1", "-B", addr, "-p", "5299"},
                         (w.dir() / "iperf3-server.log").string());
  if (!server) {
    *err = server.error().Text();
    return 0;
  }
  std::this_thread::sleep_for(300ms);
  const std::string out =
      e2e::Output(w.In("iperf3 -J -c " + addr + " -p 5299 -t " + std::to_string(Seconds()) + (reverse ? " -R" : "") +
                       (streams > 1 ? " -P " + std::to_string(streams) : "")));
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) {
    *err = "iperf3: " + out.substr(0, 400);
    return 0;
  }
  return j["end"]["sum_received"].value("bits_per_second", 0.0);
}

int64_t RssKiB(int64_t pid) {
  if (pid == 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// CPU seconds the process has used (all its threads).
double CpuSeconds(int64_t pid) {
  if (pid == 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of every thread of the process so far.
uint64_t ContextSwitches(int64_t pid) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return n;
}

// The argument 0: 1 from "server" to "client"; argument 1: parallel streams.
void BM_Veth(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  state.SetLabel(std::to_string(state.range(1)) + (state.range(0) == 1 ? " down" : " up"));
  for (auto _ : state) {
    std::string err;
    const double bps = Iperf(*w, e2e::kTargetAddr, &err, state.range(0) == 1, static_cast<int>(state.range(1)));
    if (bps <= 0) state.SkipWithError(err.c_str());
    state.counters["Mbit/s"] = bps / 1e6;
  }
}
BENCHMARK(BM_Veth)->ArgsProduct({{0, 1}, {1, 4, 16}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A thread of this process moved into the namespace `ns` (its sockets are made there).
bool EnterNs(const std::string& ns) {
  const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return false;
  const bool ok = setns(nsfd, CLONE_NEWNET) == 0;
  close(nsfd);
  return ok;
}

// A socket made inside the namespace `ns` (it stays there), or -1.
int SocketIn(const std::string& ns) {
  int fd = -1;
  std::thread([&] {
    if (EnterNs(ns)) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  if (fd >= 0) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  return fd;
}

// The target address and `port` in "server"; with a socket listening there (backlog
// `backlog`) in `*ls`, or -1 with errno telling why.
sockaddr_in ListenOnTarget(e2e::WholeClient& w, uint16_t port, int backlog, int* ls) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, e2e::kTargetAddr, &sa.sin_addr);
  *ls = SocketIn(w.serverNs());
  if (*ls >= 0 && (bind(*ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(*ls, backlog) != 0)) {
    const int e = errno;
    close(*ls);
    *ls = -1;
    errno = e;
  }
  return sa;
}

struct EchoFigures {
  std::vector<double> us;  // each round trip
  std::string err;
};

// One byte sent from "client" to an echo server on the target address in "server" and read
// back, again and again for `seconds`.
EchoFigures Echo1(e2e::WholeClient& w, int seconds) {
  EchoFigures out;
  int ls = -1;
  const sockaddr_in sa = ListenOnTarget(w, 5301, 4, &ls);
  if (ls < 0) {
    out.err = "echo server: " + std::string(strerror(errno));
    return out;
  }
  std::thread server([ls] {
    const int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    for (;;) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
    }
    close(c);
  });
  const int c = SocketIn(w.clientNs());
  if (c < 0 || connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    out.err = "echo client: " + std::string(strerror(errno));
  } else {
    // A few round trips first: the connection's set-up is not measured.
    char b = 'x';
    for (int i = 0; i < 50 && write(c, &b, 1) == 1 && read(c, &b, 1) == 1; i++) {
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const auto t0 = std::chrono::steady_clock::now();
      if (write(c, &b, 1) != 1 || read(c, &b, 1) != 1) {
        out.err = "echo: the connection ended";
        break;
      }
      out.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  if (c >= 0) close(c);
  shutdown(ls, SHUT_RDWR);
  close(ls);
  server.join();
  return out;
}

void EchoCounters(benchmark::State& state, EchoFigures& f, double seconds) {
  std::sort(f.us.begin(), f.us.end());
  state.counters["round_trips/s"] = static_cast<double>(f.us.size()) / seconds;
  state.counters["p50_us"] = f.us[f.us.size() / 2];
  state.counters["p99_us"] = f.us[f.us.size() * 99 / 100];
}

void BM_EchoVeth(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  for (auto _ : state) {
    auto f = Echo1(*w, Seconds());
    if (f.us.empty()) {
      state.SkipWithError(f.err.c_str());
      return;
    }
    EchoCounters(state, f, Seconds());
  }
}
BENCHMARK(BM_EchoVeth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct RateFigures {
  uint64_t made = 0;    // connections that connected, echoed their byte and saw the end
  uint64_t failed = 0;  // connections that did not
  double seconds = 0;
  // For each connection made, in microseconds: from the SYN to connected (the stack's
  // side: through the tunnel, the netstack's SYN to accept), and from connected to its byte
  // back (through the tunnel, what the dial adds: connect to the server, the REALITY
  // handshake, the VLESS request and the server's own dial).
  std::vector<double> connect_us;
  std::vector<double> first_byte_us;
  std::string err;
};

// New connections from "client" to a server on the target address in "server", `parallel`
// at once, for `seconds`: each connects, sends one byte, reads it back and closes (the
// server closes too once it has answered). The client namespace reuses ports in TIME_WAIT
// for new connections, so that its ports last the run.
RateFigures ConnRate(e2e::WholeClient& w, int parallel, int seconds) {
  RateFigures out;
  int ls = -1;
  const sockaddr_in sa = ListenOnTarget(w, 5302, 4096, &ls);
  if (ls < 0) {
    out.err = "rate server: " + std::string(strerror(errno));
    return out;
  }
  (void)e2e::Output("ip netns exec " + w.clientNs() + " sysctl -qw net.ipv4.tcp_tw_reuse=1");
  std::vector<std::thread> servers;
  for (int i = 0; i < parallel; ++i) {
    servers.emplace_back([ls] {
      for (;;) {
        const int c = accept(ls, nullptr, nullptr);
        if (c < 0) return;
        char b;
        if (read(c, &b, 1) == 1) (void)!write(c, &b, 1);
        close(c);
      }
    });
  }
  std::atomic<uint64_t> made{0}, failed{0};
  std::atomic<int> first_error{0};
  std::atomic<bool> entered_all{true};
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  std::vector<std::vector<double>> connect_us(static_cast<size_t>(parallel)), first_us(static_cast<size_t>(parallel));
  for (int i = 0; i < parallel; ++i) {
    clients.emplace_back([&, i] {
      if (!EnterNs(w.clientNs())) {
        entered_all = false;
        return;
      }
      auto& mine_connect = connect_us[static_cast<size_t>(i)];
      auto& mine_first = first_us[static_cast<size_t>(i)];
      while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          failed++;
          continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A connection that hangs ends the thread's wait after two seconds.
        const timeval limit{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        char b = 'c';
        const auto t_start = std::chrono::steady_clock::now();
        const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        const auto t_connected = std::chrono::steady_clock::now();
        const bool ok = connected && write(fd, &b, 1) == 1 && read(fd, &b, 1) == 1;
        const auto t_back = std::chrono::steady_clock::now();
        if (!ok && failed++ == 0) first_error = errno;
        close(fd);
        if (ok) {
          made++;
          mine_connect.push_back(std::chrono::duration<double, std::micro>(t_connected - t_start).count());
          mine_first.push_back(std::chrono::duration<double, std::micro>(t_back - t_connected).count());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  shutdown(ls, SHUT_RDWR);
  close(ls);
  for (auto& t : servers) t.join();
  out.made = made;
  out.failed = failed;
  for (int i = 0; i < parallel; ++i) {
    const auto& c = connect_us[static_cast<size_t>(i)];
    const auto& f = first_us[static_cast<size_t>(i)];
    out.connect_us.insert(out.connect_us.end(), c.begin(), c.end());
    out.first_byte_us.insert(out.first_byte_us.end(), f.begin(), f.end());
  }
  if (!entered_all) out.err = "could not enter the client namespace";
  if (out.made == 0 && out.err.empty()) out.err = "no connection was made: " + std::string(strerror(first_error));
  return out;
}

int RateSeconds() { return std::min(Seconds(), 5); }

// The value below which `share` of `v` lies (v is sorted here); 0 when empty.
double Quantile(std::vector<double>& v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(share * static_cast<double>(v.size())))];
}

void RateCounters(benchmark::State& state, RateFigures& f) {
  state.counters["conns/s"] = static_cast<double>(f.made) / f.seconds;
  state.counters["failed"] = static_cast<double>(f.failed);
  state.counters["connect_p50_us"] = Quantile(f.connect_us, 0.5);
  state.counters["connect_p90_us"] = Quantile(f.connect_us, 0.9);
  state.counters["first_byte_p50_us"] = Quantile(f.first_byte_us, 0.5);
  state.counters["first_byte_p90_us"] = Quantile(f.first_byte_us, 0.9);
}

// The argument: connections made at once.
void BM_ConnRateVeth(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  for (auto _ : state) {
    RateFigures f = ConnRate(*w, static_cast<int>(state.range(0)), RateSeconds());
    if (f.made == 0) {
      state.SkipWithError(f.err.c_str());
      return;
    }
    RateCounters(state, f);
  }
}
BENCHMARK(BM_ConnRateVeth)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// OpenVPN in point-to-point TLS mode: 10.8.0.2 in "client", 10.8.0.1 in "server".
void BM_OpenVPN(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  if (!fx::HaveProgram("openvpn") || !fx::HaveProgram("openssl")) {
    state.SkipWithError("needs openvpn and openssl");
    return;
  }
  const auto d = w->dir() / "ovpn";
  std::filesystem::create_directories(d);
  const std::string p = d.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string pki = "cd " + p + " && openssl req -x509" + ec +
                    " -keyout ca.key -out ca.crt -days 1 -subj /CN=bench-ca >/dev/null 2>&1";
  for (const char* who : {"server", "client"}) {
    const std::string n = who;
    pki += " && openssl req" + ec + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n +
           " >/dev/null 2>&1 && openssl x509 -req -in " + n + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " +
           n + ".crt -days 1 >/dev/null 2>&1";
  }
  if (std::system(pki.c_str()) != 0) {
    state.SkipWithError("making the test PKI failed");
    return;
  }
  auto common = [&](const std::string& who) {
    return std::vector<std::string>{"openvpn",
                                    "--dev",
                                    "tun",
                                    "--proto",
                                    "udp",
                                    "--ca",
                                    p + "/ca.crt",
                                    "--cert",
                                    p + "/" + who + ".crt",
                                    "--key",
                                    p + "/" + who + ".key",
                                    "--data-ciphers",
                                    "AES-256-GCM",
                                    "--cipher",
                                    "AES-256-GCM",
                                    "--verb",
                                    "3"};
  };
  auto sargs = common("server");
  for (const char* a : {"--tls-server", "--dh", "none", "--local", e2e::kVlessAddr, "--lport", "1194", "--ifconfig",
                        "10.8.0.1", "10.8.0.2"})
    sargs.push_back(a);
  auto cargs = common("client");
  for (const char* a :
       {"--tls-client", "--remote", e2e::kVlessAddr, "1194", "--nobind", "--ifconfig", "10.8.0.2", "10.8.0.1"})
    cargs.push_back(a);
  sargs.insert(sargs.begin(), {"ip", "netns", "exec", w->serverNs()});
  cargs.insert(cargs.begin(), {"ip", "netns", "exec", w->clientNs()});
  auto server = fx::Process::Start(sargs, p + "/server.log");
  auto client = fx::Process::Start(cargs, p + "/client.log");
  if (!server || !client) {
    state.SkipWithError("openvpn did not start");
    return;
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto up = [&](const char* who) {
    return base::ReadFile(d / (std::string(who) + ".log")).value_or("").find("Initialization Sequence Completed") !=
           std::string::npos;
  };
  while (!(up("server") && up("client")) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  if (!(up("server") && up("client"))) {
    state.SkipWithError(("openvpn did not connect: " + base::ReadFile(d / "client.log").value_or("")).c_str());
    return;
  }
  for (auto _ : state) {
    std::string err;
    const double bps = Iperf(*w, "10.8.0.1", &err);
    if (bps <= 0) state.SkipWithError(err.c_str());
    state.counters["Mbit/s"] = bps / 1e6;
  }
}
BENCHMARK(BM_OpenVPN)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// User-space WireGuard (wireguard-go, configured with wg) between the same two namespaces:
// 10.9.0.2 on "wgc0" in "client", 10.9.0.1 on "wgs0" in "server", over the physical link,
// MTU 1420. The argument 0: 1 from "server" to "client"; argument 1: parallel streams. The
// cores each end's wireguard-go used during the run are beside the throughput.
struct WireGuard {
  std::unique_ptr<fx::Process> client, server;
};

std::string WireGuardUp(e2e::WholeClient& w, WireGuard& wg) {
  const auto d = w.dir() / "wg";
  std::filesystem::create_directories(d);
  const std::string p = d.string();
  const std::string keys = "cd " + p +
                           " && umask 077 && for n in client server; do wg genkey > $n.key && wg pubkey < " +
                           "$n.key > $n.pub; done";
  if (std::system(keys.c_str()) != 0) return "wg genkey failed";
  auto pub = [&](const char* who) {
    std::string k = base::ReadFile(d / (std::string(who) + ".pub")).value_or("");
    while (!k.empty() && (k.back() == '\n' || k.back() == ' ')) k.pop_back();
    return k;
  };
  auto start = [&](const std::string& ns, const char* dev) {
    return fx::Process::Start(
        {"ip", "netns", "exec", ns, "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", dev},
        p + "/" + dev + ".log");
  };
  auto s = start(w.serverNs(), "wgs0");
  auto c = start(w.clientNs(), "wgc0");
  if (!s || !c) return "wireguard-go did not start";
  wg.server = std::move(*s);
  wg.client = std::move(*c);
  // The device and its control socket appear once the daemon is up.
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    up = std::filesystem::exists("/var/run/wireguard/wgs0.sock") &&
         std::filesystem::exists("/var/run/wireguard/wgc0.sock");
  }
  if (!up) return "wireguard-go made no device: " + base::ReadFile(d / "wgc0.log").value_or("");
  const std::string sset = "ip netns exec " + w.serverNs() + " sh -c 'wg set wgs0 private-key " + p +
                           "/server.key listen-port 51820 peer " + pub("client") +
                           " allowed-ips 10.9.0.2/32 && ip addr add 10.9.0.1/24 dev wgs0 && ip link set wgs0 mtu "
                           "1420 up' 2>&1";
  const std::string cset = "ip netns exec " + w.clientNs() + " sh -c 'wg set wgc0 private-key " + p +
                           "/client.key peer " + pub("server") + " endpoint " + e2e::kVlessAddr +
                           ":51820 allowed-ips 10.9.0.1/32 && ip addr add 10.9.0.2/24 dev wgc0 && ip link set wgc0 mtu "
                           "1420 up' 2>&1";
  if (const std::string o = e2e::Output(sset); !o.empty()) return "wg set (server): " + o;
  if (const std::string o = e2e::Output(cset); !o.empty()) return "wg set (client): " + o;
  // One datagram starts the handshake; the client's peer then shows its time.
  const std::string knock = "ip netns exec " + w.clientNs() + " bash -c 'echo x > /dev/udp/10.9.0.1/9' 2>&1";
  const std::string shown = "ip netns exec " + w.clientNs() + " wg show wgc0 latest-handshakes";
  bool shook = false;
  for (int i = 0; i < 30 && !shook; ++i) {
    if (i % 10 == 0) (void)e2e::Output(knock);
    std::this_thread::sleep_for(200ms);
    const std::string o = e2e::Output(shown);
    const size_t tab = o.find('\t');
    shook = tab != std::string::npos && std::atoll(o.c_str() + tab + 1) > 0;
  }
  if (!shook) return "no WireGuard handshake: " + e2e::Output(shown);
  return "";
}

void BM_WireGuardGo(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  if (!fx::HaveProgram("wireguard-go") || !fx::HaveProgram("wg")) {
    state.SkipWithError("needs wireguard-go and wireguard-tools");
    return;
  }
  static WireGuard wg;
  static std::string why = WireGuardUp(*w, wg);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetLabel(std::to_string(state.range(1)) + (state.range(0) == 1 ? " down" : " up"));
  for (auto _ : state) {
    std::string err;
    const double c0 = CpuSeconds(wg.client->pid()), s0 = CpuSeconds(wg.server->pid());
    const auto t0 = std::chrono::steady_clock::now();
    const double bps = Iperf(*w, "10.9.0.1", &err, state.range(0) == 1, static_cast<int>(state.range(1)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["client_cores"] = (CpuSeconds(wg.client->pid()) - c0) / wall;
    state.counters["server_cores"] = (CpuSeconds(wg.server->pid()) - s0) / wall;
    if (bps <= 0) state.SkipWithError(err.c_str());
    state.counters["Mbit/s"] = bps / 1e6;
  }
}
BENCHMARK(BM_WireGuardGo)->ArgsProduct({{0, 1}, {1, 16}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A control pipe over which the service has signed in and connected (to `node` when given);
// null, with the row skipped for the reason, when it has not.
std::unique_ptr<e2e::PipeSession> ConnectedPipe(e2e::WholeClient& w, benchmark::State& state,
                                                const std::string& node = "") {
  auto pipe = w.Pipe();
  if (!pipe) {
    state.SkipWithError(pipe.error().Text().c_str());
    return nullptr;
  }
  if (!node.empty()) {
    auto signedIn = w.SignIn(**pipe);
    if (!signedIn) {
      state.SkipWithError(signedIn.error().Text().c_str());
      return nullptr;
    }
  }
  auto r = node.empty() ? w.SignInAndConnect(**pipe) : w.ConnectTo(**pipe, node);
  if (!r) {
    state.SkipWithError(r.error().Text().c_str());
    return nullptr;
  }
  if (!r->connected) {
    const std::string why = "not connected: " + r->last.dump();
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  return std::move(*pipe);
}

// The argument 1: from "server" to "client".
void BM_WholeClient(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  auto pipe = ConnectedPipe(*w, state);
  if (!pipe) return;
  std::this_thread::sleep_for(2s);
  const int64_t service = w->ServicePid(), child = w->ChildPid();
  state.counters["idle_service_KiB"] = static_cast<double>(RssKiB(service));
  state.counters["idle_child_KiB"] = static_cast<double>(RssKiB(child));
  state.SetLabel(std::to_string(state.range(1)) + (state.range(0) == 1 ? " down" : " up"));
  for (auto _ : state) {
    std::string err;
    const double cpu0 = CpuSeconds(child);
    const auto t0 = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [&] {
      return Iperf(*w, e2e::kTargetAddr, &err, state.range(0) == 1, static_cast<int>(state.range(1)));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(Seconds() * 600));
    state.counters["load_service_KiB"] = static_cast<double>(RssKiB(service));
    state.counters["load_child_KiB"] = static_cast<double>(RssKiB(child));
    const double bps = run.get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The whole iperf3 run (its start and its 300 ms pause included) is the window.
    state.counters["child_cores"] = (CpuSeconds(child) - cpu0) / wall;
    if (bps <= 0) state.SkipWithError(err.c_str());
    state.counters["Mbit/s"] = bps / 1e6;
  }
  // What the child keeps once the load has ended.
  std::this_thread::sleep_for(5s);
  state.counters["after_load_child_KiB"] = static_cast<double>(RssKiB(child));
  (void)pipe->Call("disconnect");
}
BENCHMARK(BM_WholeClient)->ArgsProduct({{0, 1}, {1, 4, 16}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The count perf gives for `event` in the file it wrote with -x, (0 when missing). The event
// is matched as a whole field, so that one name that begins another is not taken for it.
double PerfCount(const std::string& text, const std::string& event) {
  for (size_t at = 0; at < text.size();) {
    const size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    const size_t f = line.find("," + event);
    if (f != std::string::npos && (f + 1 + event.size() == line.size() || line[f + 1 + event.size()] == ',')) {
      return std::atof(line.c_str());
    }
    at = eol == std::string::npos ? text.size() : eol + 1;
  }
  return 0;
}

// perf counting `event` in process `pid` into `out` while a window of `seconds` runs (a
// second longer, so that its start is not missed; the extra second of an idle child adds
// little); the future ends with perf.
std::future<int> CountInChild(int64_t pid, const std::string& event, const std::string& out, int seconds) {
  return std::async(std::launch::async, [=] {
    const std::string cmd = "perf stat -x, -e " + event + " -o " + out + " -p " + std::to_string(pid) + " -- sleep " +
                            std::to_string(seconds + 1) + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  });
}

// The child's calls of malloc per round trip over a second, shorter echo window (each call
// then traps into a probe, which would distort the latency of the measured one): counted
// through a uprobe on libc's malloc, made for the run and removed after it when it was not
// there before. Negative when perf cannot make one.
double MallocsPerRoundTrip(e2e::WholeClient& w, int64_t child) {
  const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
  const bool had = std::system("perf probe -l 2>/dev/null | grep -q 'probe_libc:malloc '") == 0;
  if (!had && std::system(("perf probe -q -x " + libc + " --add malloc >/dev/null 2>&1").c_str()) != 0) return -1;
  const std::string out = (w.dir() / "echo-malloc.txt").string();
  constexpr int kSeconds = 2;
  auto perf = CountInChild(child, "probe_libc:malloc", out, kSeconds);
  std::this_thread::sleep_for(500ms);
  auto f = Echo1(w, kSeconds);
  perf.get();
  if (!had) (void)std::system("perf probe -q --del probe_libc:malloc >/dev/null 2>&1");
  if (f.us.empty()) return -1;
  return PerfCount(base::ReadFile(out).value_or(""), "probe_libc:malloc") / (static_cast<double>(f.us.size()) + 50);
}

// The system calls of the echo path counted one by one beside their sum.
constexpr const char* kEchoCalls[] = {"epoll_wait", "epoll_ctl", "poll",     "futex",   "read",   "write",
                                      "writev",     "sendto",    "recvfrom", "recvmsg", "sendmsg"};

// The one-byte echo through the tunnel, with what the tunnel child did per round trip:
// system calls (perf's count over the same window, in all and those of kEchoCalls one by
// one), context switches of its threads, and (over a window of its own) calls of malloc.
// The VLESS test server's part beside it (counters "server_..."): its system calls,
// cross-loop wakes (epoll_ctl, which re-arms a sleeping loop's wake descriptor) and context
// switches per round trip.
void BM_EchoWholeClient(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  auto pipe = ConnectedPipe(*w, state);
  if (!pipe) return;
  std::this_thread::sleep_for(2s);
  const int64_t child = w->ChildPid();
  const int64_t server = w->PeerPid("vless");
  const std::string perf_out = (w->dir() / "echo-perf.txt").string();
  const std::string server_out = (w->dir() / "echo-perf-server.txt").string();
  constexpr const char* kServerCalls[] = {"epoll_wait", "epoll_ctl", "futex"};
  for (auto _ : state) {
    const uint64_t cs0 = ContextSwitches(child);
    const uint64_t scs0 = server ? ContextSwitches(server) : 0;
    const double cpu0 = CpuSeconds(child);
    const double scpu0 = CpuSeconds(server);
    std::string events = "raw_syscalls:sys_enter";
    for (const char* call : kEchoCalls) events += std::string(",syscalls:sys_enter_") + call;
    std::string server_events = "raw_syscalls:sys_enter";
    for (const char* call : kServerCalls) server_events += std::string(",syscalls:sys_enter_") + call;
    auto perf = CountInChild(child, events, perf_out, Seconds());
    std::optional<std::future<int>> server_perf;
    if (server) server_perf = CountInChild(server, server_events, server_out, Seconds());
    std::this_thread::sleep_for(500ms);
    auto f = Echo1(*w, Seconds());
    perf.get();
    if (server_perf) server_perf->get();
    if (f.us.empty()) {
      state.SkipWithError(f.err.c_str());
      break;
    }
    const double n = static_cast<double>(f.us.size()) + 50;
    state.counters["child_cs_per_rt"] = static_cast<double>(ContextSwitches(child) - cs0) / n;
    state.counters["child_cpu_us_per_rt"] = (CpuSeconds(child) - cpu0) * 1e6 / n;
    const std::string counted = base::ReadFile(perf_out).value_or("");
    state.counters["child_syscalls_per_rt"] = PerfCount(counted, "raw_syscalls:sys_enter") / n;
    for (const char* call : kEchoCalls) {
      state.counters[std::string(call) + "_per_rt"] = PerfCount(counted, std::string("syscalls:sys_enter_") + call) / n;
    }
    if (server) {
      state.counters["server_cs_per_rt"] = static_cast<double>(ContextSwitches(server) - scs0) / n;
      state.counters["server_cpu_us_per_rt"] = (CpuSeconds(server) - scpu0) * 1e6 / n;
      const std::string scounted = base::ReadFile(server_out).value_or("");
      state.counters["server_syscalls_per_rt"] = PerfCount(scounted, "raw_syscalls:sys_enter") / n;
      for (const char* call : kServerCalls) {
        state.counters[std::string("server_") + call + "_per_rt"] =
            PerfCount(scounted, std::string("syscalls:sys_enter_") + call) / n;
      }
    }
    EchoCounters(state, f, Seconds());
    const double mallocs = MallocsPerRoundTrip(*w, child);
    if (mallocs >= 0) state.counters["child_mallocs_per_rt"] = mallocs;
  }
  (void)pipe->Call("disconnect");
  (void)pipe->WaitStatus([](const json& s) { return s.value("state", "") == "idle"; });
}
BENCHMARK(BM_EchoWholeClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// New connections through the tunnel, as BM_ConnRateVeth makes them, with the tunnel
// child's CPU per connection. The argument: connections made at once.
void BM_ConnRateWholeClient(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  auto pipe = ConnectedPipe(*w, state);
  if (!pipe) return;
  std::this_thread::sleep_for(2s);
  const int64_t child = w->ChildPid();
  for (auto _ : state) {
    const double cpu0 = CpuSeconds(child);
    RateFigures f = ConnRate(*w, static_cast<int>(state.range(0)), RateSeconds());
    if (f.made == 0) {
      state.SkipWithError(f.err.c_str());
      break;
    }
    const double cpu = CpuSeconds(child) - cpu0;
    RateCounters(state, f);
    state.counters["child_cpu_us_per_conn"] = cpu * 1e6 / static_cast<double>(f.made);
    state.counters["child_cores"] = cpu / f.seconds;
  }
  (void)pipe->Call("disconnect");
  (void)pipe->WaitStatus([](const json& s) { return s.value("state", "") == "idle"; });
}
BENCHMARK(BM_ConnRateWholeClient)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Through one leg kind: the argument's first value is its place in LegKinds(), the second
// 1 for "server" to "client".
void BM_Leg(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  const e2e::LegKind& kind = e2e::LegKinds().at(static_cast<size_t>(state.range(0)));
  state.SetLabel(std::string(kind.name) + (state.range(1) == 1 ? " download" : " upload"));
  auto pipe = ConnectedPipe(*w, state, kind.node);
  if (!pipe) return;
  for (auto _ : state) {
    std::string err;
    const double bps = Iperf(*w, e2e::kTargetAddr, &err, state.range(1) == 1);
    if (bps <= 0) state.SkipWithError(err.c_str());
    state.counters["Mbit/s"] = bps / 1e6;
  }
  (void)pipe->Call("disconnect");
  (void)pipe->WaitStatus([](const json& s) { return s.value("state", "") == "idle"; });
}
BENCHMARK(BM_Leg)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// From sending "connect" to the connected status, ten times; the median.
void BM_TimeToConnected(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  auto pipe = ConnectedPipe(*w, state);
  if (!pipe) return;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      auto down = pipe->Call("disconnect");
      if (!down || !pipe->WaitStatus([](const json& s) { return s.value("state", "") == "idle"; })) break;
      pipe->ClearStatuses();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = pipe->Call("connect", std::string(R"({"node_id":")") + e2e::kNodeId + R"(","manual":true})");
      if (!r || !r->ok) break;
      auto up = pipe->WaitStatus([](const json& s) { return s.value("state", "") == "connected"; });
      if (!up) break;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  if (ms.size() < 10) {
    state.SkipWithError("a connect did not finish");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = (ms[4] + ms[5]) / 2;
  state.counters["max_ms"] = ms.back();
  (void)pipe->Call("disconnect");
}
BENCHMARK(BM_TimeToConnected)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The first line of `log` that starts with `prefix`, waiting up to `limit` for it.
std::optional<std::string> WaitLine(const std::filesystem::path& log, const std::string& prefix,
                                    std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

constexpr uint16_t kHoldPort = 7070;
constexpr int kIdleServerProcesses = 4;

// The argument: the number of connections.
void BM_IdleConnections(benchmark::State& state) {
  auto* w = Get(state);
  if (!w) return;
  // The VLESS test server takes two descriptors for each connection (its client's socket
  // and its target's), more than one process may have for ten thousand of them: here it
  // runs as several processes sharing its port, and as one again after the row.
  if (auto more = w->ServeVlessIn(kIdleServerProcesses); !more) {
    state.SkipWithError(more.error().Text().c_str());
    return;
  }
  struct oneServer {
    e2e::WholeClient* w;
    ~oneServer() { (void)w->ServeVlessIn(1); }
  } restore{w};
  auto pipe = ConnectedPipe(*w, state);
  if (!pipe) return;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto slog = w->dir() / "hold-server.log", clog = w->dir() / "hold-clients.log";
  std::filesystem::remove(slog);
  std::filesystem::remove(clog);
  auto server = fx::Process::Start(
      {"ip", "netns", "exec", w->serverNs(), self, "--hold-server", e2e::kTargetAddr, std::to_string(kHoldPort)},
      slog.string());
  if (!server || !WaitLine(slog, "ready", 10s)) {
    state.SkipWithError("the holding server did not start");
    return;
  }
  std::this_thread::sleep_for(2s);
  const int64_t child = w->ChildPid();
  const int64_t before = RssKiB(child);
  // TOV_BENCH_IDLE_PAUSE=S: S seconds before the connections open and again while they are
  // held, for a heap profiler to attach to the child (its pid printed) and stop.
  const char* pause_env = std::getenv("TOV_BENCH_IDLE_PAUSE");
  const auto pause = std::chrono::seconds(pause_env ? std::atoi(pause_env) : 0);
  if (pause.count() > 0) {
    std::fprintf(stderr, "tunnel child %lld\n", static_cast<long long>(child));
    std::this_thread::sleep_for(pause);
  }
  for (auto _ : state) {
    auto clients = fx::Process::Start({"ip", "netns", "exec", w->clientNs(), self, "--hold-clients", e2e::kTargetAddr,
                                       std::to_string(kHoldPort), std::to_string(state.range(0))},
                                      clog.string());
    auto up = clients ? WaitLine(clog, "up ", 600s) : std::nullopt;
    if (!up) {
      state.SkipWithError("the connections were not made");
      break;
    }
    const int64_t n = std::atoll(up->c_str() + 3);
    std::this_thread::sleep_for(3s);
    const int64_t held = RssKiB(child);
    if (pause.count() > 0) {
      std::fprintf(stderr, "connections held\n");
      std::this_thread::sleep_for(pause);
    }
    state.counters["conns"] = static_cast<double>(n);
    state.counters["idle_child_KiB"] = static_cast<double>(held);
    state.counters["per_conn_KiB"] = n > 0 ? static_cast<double>(held - before) / static_cast<double>(n) : 0;
    (*clients)->Kill();
    // The sessions end by the policy's times once their application has closed, a few
    // thousand of them over several seconds, and the heap trimmer runs every 5 s: the figure
    // is taken once the RSS has stopped falling (within 1 % of the reading 6 s before, after
    // at least 10 s; at most 60 s).
    std::vector<int64_t> rss;
    int waited = 0;
    for (; waited < 60; ++waited) {
      std::this_thread::sleep_for(1s);
      rss.push_back(RssKiB(child));
      if (waited >= 10 && rss.back() * 100 >= rss[rss.size() - 7] * 99) break;
    }
    state.counters["closed_child_KiB"] = static_cast<double>(rss.back());
    state.counters["closed_after_s"] = waited + 1;
  }
  state.counters["before_child_KiB"] = static_cast<double>(before);
  (*server)->Kill();
  (void)pipe->Call("disconnect");
  (void)pipe->WaitStatus([](const json& s) { return s.value("state", "") == "idle"; });
}
BENCHMARK(BM_IdleConnections)->Arg(1000)->Arg(6000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

sockaddr_in Ipv4(const char* addr, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// Accepts every connection and echoes what it reads, until killed.
int HoldServer(const char* addr, const char* port) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Ipv4(addr, port);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = l}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  std::printf("ready\n");
  std::fflush(stdout);
  epoll_event got[256];
  char buf[4096];
  for (;;) {
    const int n = ::epoll_wait(ep, got, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = got[i].data.fd;
      if (fd == l) {
        for (int c; (c = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fd);
      } else if (::write(fd, buf, static_cast<size_t>(r)) != r) {
        ::close(fd);
      }
    }
  }
}

// Opens `count` connections, at most 64 being made at once; each sends 32 bytes and reads
// them back. Prints "up N" with the number made so, then holds them until killed.
int HoldClients(const char* addr, const char* port, int count) {
  const sockaddr_in a = Ipv4(addr, port);
  std::vector<int> held;
  char msg[32];
  std::memset(msg, 'i', sizeof msg);
  for (int done = 0; done < count;) {
    const int batch = std::min(64, count - done);
    std::vector<pollfd> fds;
    for (int i = 0; i < batch; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      fds.push_back({fd, POLLOUT, 0});
    }
    done += batch;
    std::vector<int> got(fds.size(), 0);  // 0 connecting, 1 sent, 2 echoed, -1 failed
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      bool waiting = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (got[i] == 0 || got[i] == 1) waiting = true;
      }
      if (!waiting || std::chrono::steady_clock::now() > end) break;
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          got[i] = -1;
          fds[i].events = 0;
        } else if (got[i] == 0 && (fds[i].revents & POLLOUT)) {
          got[i] = ::send(fds[i].fd, msg, sizeof msg, MSG_NOSIGNAL) == sizeof msg ? 1 : -1;
          fds[i].events = got[i] == 1 ? POLLIN : 0;
        } else if (got[i] == 1 && (fds[i].revents & POLLIN)) {
          char back[sizeof msg];
          got[i] = ::recv(fds[i].fd, back, sizeof back, MSG_WAITALL) == sizeof back ? 2 : -1;
          fds[i].events = 0;
        }
      }
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (got[i] == 2) {
        held.push_back(fds[i].fd);
      } else {
        ::close(fds[i].fd);
      }
    }
  }
  std::printf("up %zu\n", held.size());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--hold-server") return HoldServer(argv[2], argv[3]);
  if (argc >= 5 && std::string(argv[1]) == "--hold-clients") return HoldClients(argv[2], argv[3], std::atoi(argv[4]));
  // Every process started from here inherits this limit: the holding client and server
  // take one descriptor for each idle connection, the service's tunnel child one too.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = std::max<rlim_t>(nofile.rlim_cur, std::min<rlim_t>(nofile.rlim_max, 1 << 16));
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Harness().reset();
  return 0;
}
