// Hysteria 2 through the core with datagrams dropped on the way: a client core (this
// process, in namespace "b" at 10.215.0.2) with the Hysteria 2 outbound to a server core
// in a child process (namespace "a" at 10.215.0.1, Hysteria 2 inbound, freedom), the two
// joined by a veth pair, and a TCP echo target beside the client. Each transfer sends
// HY2_BENCH_MIB MiB (64 by default) through the tunnel to the echo target and reads them
// back. nftables in namespace "a" drops 0 %, 1 % or 5 % of the UDP datagrams that arrive
// there (this kernel has no netem): the client's uploads and its acknowledgements of the
// server's data. Root, nftables and ethtool are needed.
//
// BM_HysteriaLoss runs one transfer at the given loss. BM_HysteriaLossRatio runs, in each of
// HY2_LOSS_ROUNDS rounds (3 by default), the loss-free transfer and the lossy one back to
// back, alternating which goes first, and reports the lossy/loss-free ratios (median,
// lowest, highest): the machine's load moves a single rate too much for rows run apart.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "clientcore/tovcore/register.h"
#include "platform/netstack/testing/netns.h"
#include "tests/fixtures/bulk.h"
#include "tests/fixtures/process.h"
#include "tests/hysteria/peers.h"
#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/app/log/config.pb.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/freedom/config.pb.h"
#include "vorn-core/proxy/hysteria/account/config.pb.h"
#include "vorn-core/proxy/hysteria/config.pb.h"
#include "vorn-core/transport/internet/hysteria/config.pb.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

namespace {

namespace asio = boost::asio;
namespace hy = tests::hysteria;
namespace internet = vorn::transport::internet;
namespace nstest = platform::netstack::testing;
using namespace vorn;

const size_t kBytes = (std::getenv("HY2_BENCH_MIB") ? std::stoull(std::getenv("HY2_BENCH_MIB")) : 64) << 20;
constexpr uint64_t kBrutalRate = 500'000'000;  // bytes per second, both directions
constexpr char kPassword[] = "hy2-loss-secret";
constexpr uint16_t kBbrPort = 4431, kBrutalPort = 4432, kEchoPort = 7007;
const std::string kServerIp("\x0a\xd7\x00\x01", 4);  // 10.215.0.1, namespace "a"

enum class Cc { kBbr, kBrutal };

// Passes on only warnings and errors, to standard error.
class warningsOnly final : public log::Handler {
 public:
  void Handle(log::MessagePtr m) override {
    auto* g = dynamic_cast<const log::GeneralMessage*>(m.get());
    if (g && g->Severity > log::Severity::Warning) return;
    std::fprintf(stderr, "%s\n", m->String().c_str());
  }
};

// Echoes every TCP connection on 10.215.0.2:kEchoPort, a thread per connection.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, nstest::VethPair::kAddrB, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (!ok_) return;
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.emplace_back([c] {
          std::vector<char> b(1 << 16);
          for (;;) {
            const ssize_t n = ::read(c, b.data(), b.size());
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              const ssize_t w = ::write(c, b.data() + off, static_cast<size_t>(n - off));
              if (w <= 0) {
                ::close(c);
                return;
              }
              off += w;
            }
          }
          ::close(c);
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (accept_.joinable()) accept_.join();
    for (auto& t : conns_) t.join();
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

internet::tls::Config tlsConfig(const hy::Pki& pki, bool server) {
  internet::tls::Config c;
  auto* cert = c.add_certificate();
  if (server) {
    cert->set_certificate(pki.cert.cert_pem);
    cert->set_key(pki.cert.key_pem);
    cert->set_usage(internet::tls::Certificate::ENCIPHERMENT);
  } else {
    c.set_server_name("localhost");
    c.set_disable_system_root(true);
    cert->set_certificate(pki.ca.CertPem());
    cert->set_usage(internet::tls::Certificate::AUTHORITY_VERIFY);
  }
  c.add_next_protocol("h3");
  return c;
}

internet::QuicParams quicParams(Cc cc) {
  internet::QuicParams q;
  if (cc == Cc::kBrutal) {
    q.set_brutal_up(kBrutalRate);
    q.set_brutal_down(kBrutalRate);
  }
  return q;
}

// The server core's configuration: Hysteria 2 inbound on 10.215.0.1:`port`, freedom out.
core::Config serverConfig(const hy::Pki& pki, uint16_t port, Cc cc) {
  core::Config config;
  app::log::Config lc;
  lc.set_error_log_type(app::log::Console);
  lc.set_error_log_level(common::log::Warning);
  core::testing::AddApp(config, lc);
  core::testing::AddApp(config, app::dispatcher::Config());
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  app::proxyman::ReceiverConfig receiver;
  auto* range = receiver.mutable_port_list()->add_range();
  range->set_from(port);
  range->set_to(port);
  receiver.mutable_listen()->set_ip(kServerIp);
  const internet::QuicParams q = quicParams(cc);
  *receiver.mutable_stream_settings() = hy::ServerStream(pki, "", &q);
  proxy::hysteria::account::Account account;
  account.set_auth(kPassword);
  proxy::hysteria::ServerConfig proxy;
  auto* user = proxy.add_users();
  user->set_email("loss@hy2.test");
  *user->mutable_account() = *serial::ToTypedMessage(&account);
  auto* in = config.add_inbound();
  in->set_tag("hy-in");
  *in->mutable_receiver_settings() = *serial::ToTypedMessage(&receiver);
  *in->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy);
  auto* out = config.add_outbound();
  out->set_tag("direct");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy::freedom::Config::default_instance());
  return config;
}

// A client core (in this process) whose default outbound is Hysteria 2 to 10.215.0.1:`port`.
std::shared_ptr<core::Instance> clientCore(const hy::Pki& pki, uint16_t port, Cc cc) {
  internet::hysteria::Config hc;
  hc.set_version(2);
  hc.set_auth(kPassword);
  internet::StreamConfig s;
  s.set_protocol_name("hysteria");
  auto* ts = s.add_transport_settings();
  ts->set_protocol_name("hysteria");
  *ts->mutable_settings() = *serial::ToTypedMessage(&hc);
  const internet::tls::Config tc = tlsConfig(pki, false);
  s.set_security_type(serial::GetMessageType(tc));
  *s.add_security_settings() = *serial::ToTypedMessage(&tc);
  *s.mutable_quic_params() = quicParams(cc);
  app::proxyman::SenderConfig sender;
  *sender.mutable_stream_settings() = s;
  proxy::hysteria::account::Account account;
  account.set_auth(kPassword);
  proxy::hysteria::ClientConfig proxy;
  proxy.set_version(2);
  proxy.mutable_server()->mutable_address()->set_ip(kServerIp);
  proxy.mutable_server()->set_port(port);
  *proxy.mutable_server()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&account);
  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  auto* out = config.add_outbound();
  out->set_tag("hysteria");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy);
  *out->mutable_sender_settings() = *serial::ToTypedMessage(&sender);
  auto inst = core::New(config);
  if (!inst || !(*inst)->Start()) return nullptr;
  return *inst;
}

// The server core in namespace "a", started with `ip netns exec`.
struct Server {
  base::testkit::TempDir dir;
  std::unique_ptr<tests::fixtures::Process> process;

  std::string LogText() const {
    std::ifstream f(dir / "server.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool Start(const std::string& ns, const core::Config& config) {
    const auto path = dir / "server.pb";
    {
      std::ofstream f(path, std::ios::binary);
      f << config.SerializeAsString();
    }
    // HY2_SERVER_BIN runs another build's server (to compare two builds).
    const char* bin = std::getenv("HY2_SERVER_BIN") ? std::getenv("HY2_SERVER_BIN") : TOV_HY2_SERVER_BIN;
    auto p =
        tests::fixtures::Process::Start({"ip", "netns", "exec", ns, bin, path.string()}, (dir / "server.log").string());
    if (!p) return false;
    process = std::move(*p);
    (void)base::testkit::Eventually([&] { return LogText().find("ready") != std::string::npos || !process->Running(); },
                                    std::chrono::seconds(30));
    return LogText().find("ready") != std::string::npos;
  }
};

// Enters namespace `ns` for good on the calling thread; the threads it starts afterwards (the
// cores' and the echo's) live there too.
bool enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

struct World {
  std::string why;  // empty when ready
  std::unique_ptr<nstest::VethPair> veth;
  hy::Pki pki;
  std::unique_ptr<Echo> echo;
  Server bbrServer, brutalServer;
  std::shared_ptr<core::Instance> bbrClient, brutalClient;

  World() {
    if (geteuid() != 0) {
      why = "needs root for namespaces";
      return;
    }
    auto v = nstest::VethPair::Create(1500);
    if (!v) {
      why = v.error().Text();
      return;
    }
    veth = std::move(*v);
    // Segmentation offload would carry a run of datagrams across the veth as one packet,
    // and the drop rule would take them all at once: each datagram crosses alone.
    for (auto [ns, dev] : {std::pair{&veth->a(), "va"}, std::pair{&veth->b(), "vb"}}) {
      if (nstest::RunProgram({"ip", "netns", "exec", ns->name(), "ethtool", "-K", dev, "tx-udp-segmentation", "off"}) !=
          0) {
        why = "ethtool failed (is it installed?)";
        return;
      }
    }
    if (!SetLoss(0)) {
      why = "nft failed (is nftables installed?)";
      return;
    }
    // The main thread has started no thread yet: from here on this process lives in "b".
    if (!enter(veth->b().name())) {
      why = "cannot enter the client's namespace";
      return;
    }
    echo = std::make_unique<Echo>();
    if (!echo->ok()) {
      why = "the echo target cannot listen";
      return;
    }
    core::testing::RegisterTestCreators();
    tov::tovcore::RegisterCore();
    if (!bbrServer.Start(veth->a().name(), serverConfig(pki, kBbrPort, Cc::kBbr)) ||
        !brutalServer.Start(veth->a().name(), serverConfig(pki, kBrutalPort, Cc::kBrutal))) {
      why = "the server core did not start: " + bbrServer.LogText() + brutalServer.LogText();
      return;
    }
    bbrClient = clientCore(pki, kBbrPort, Cc::kBbr);
    brutalClient = clientCore(pki, kBrutalPort, Cc::kBrutal);
    if (!bbrClient || !brutalClient) {
      why = "the client core did not start";
      return;
    }
    log::RegisterHandler(std::make_shared<warningsOnly>());
  }

  // Drops `percent` of the UDP datagrams that arrive in namespace "a".
  bool SetLoss(int percent) {
    const std::string n = veth->a().name();
    if (nstest::RunProgram({"ip", "netns", "exec", n, "nft", "flush", "ruleset"}) != 0) return false;
    if (percent == 0) return true;
    return nstest::RunProgram({"ip", "netns", "exec", n, "nft", "add", "table", "inet", "hy2loss"}) == 0 &&
           nstest::RunProgram({"ip", "netns", "exec", n, "nft", "add", "chain", "inet", "hy2loss", "in",
                               "{ type filter hook input priority 0 ; }"}) == 0 &&
           nstest::RunProgram({"ip",
                               "netns",
                               "exec",
                               n,
                               "nft",
                               "add",
                               "rule",
                               "inet",
                               "hy2loss",
                               "in",
                               "meta",
                               "l4proto",
                               "udp",
                               "numgen",
                               "random",
                               "mod",
                               "100",
                               "<",
                               std::to_string(percent),
                               "drop"}) == 0;
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    // The server cores (their processes) and the namespaces go when the benchmark ends.
    std::atexit([] {
      world().bbrClient.reset();
      world().brutalClient.reset();
      world().bbrServer.process.reset();
      world().brutalServer.process.reset();
      world().echo.reset();
      world().veth.reset();
    });
    return made;
  }();
  return *w;
}

// `kBytes` to the echo target through `core` and back (a failed read closes the connection,
// so the writer ends with it).
asio::awaitable<base::Result<void>> echoThrough(std::shared_ptr<core::Instance> core) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress(nstest::VethPair::kAddrB), net::Port(kEchoPort), net::Network::TCP};
  auto c = co_await core::Dial(ctx, core, dest);
  if (!c) co_return base::Fail(c.error());
  auto echoed = co_await tests::fixtures::EchoBulk(*c, kBytes);
  if (!echoed) co_return base::Fail(echoed.error());
  co_return base::Ok();
}

// One transfer at `percent` loss; its rate in MiB/s, or a negative value with `err` set.
double transfer(Cc cc, int percent, std::string& err) {
  World& w = world();
  if (!w.SetLoss(percent)) {
    err = "nft failed";
    return -1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = base::RunSync(echoThrough(cc == Cc::kBbr ? w.bbrClient : w.brutalClient), std::chrono::minutes(5));
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  (void)w.SetLoss(0);
  if (!r || !*r) {
    err = r ? r->error().Text() : "transfer timed out";
    return -1;
  }
  return static_cast<double>(kBytes) / d.count() / (1 << 20);
}

void BM_HysteriaLoss(benchmark::State& state, Cc cc, int percent) {
  if (!world().why.empty()) {
    state.SkipWithError(world().why.c_str());
    return;
  }
  for (auto _ : state) {
    std::string err;
    if (transfer(cc, percent, err) < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["loss_percent"] = percent;
}

void BM_HysteriaLossRatio(benchmark::State& state, Cc cc, int percent) {
  if (!world().why.empty()) {
    state.SkipWithError(world().why.c_str());
    return;
  }
  const int rounds = std::max(1, std::getenv("HY2_LOSS_ROUNDS") ? std::atoi(std::getenv("HY2_LOSS_ROUNDS")) : 3);
  std::vector<double> ratios;
  double clean_sum = 0, lossy_sum = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      std::string err;
      // Alternate which of the pair goes first.
      const double a = transfer(cc, r % 2 ? percent : 0, err);
      const double b = a < 0 ? -1 : transfer(cc, r % 2 ? 0 : percent, err);
      if (a < 0 || b < 0) {
        state.SkipWithError(err.c_str());
        return;
      }
      const double clean = r % 2 ? b : a, lossy = r % 2 ? a : b;
      clean_sum += clean;
      lossy_sum += lossy;
      ratios.push_back(lossy / clean);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["clean_MiBps"] = clean_sum / static_cast<double>(ratios.size());
  state.counters["lossy_MiBps"] = lossy_sum / static_cast<double>(ratios.size());
  state.counters["loss_percent"] = percent;
}

#define TOV_LOSS_CASE(fn, name, cc, pct) \
  BENCHMARK_CAPTURE(fn, name, cc, pct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
TOV_LOSS_CASE(BM_HysteriaLoss, bbr_0pct, Cc::kBbr, 0);
TOV_LOSS_CASE(BM_HysteriaLoss, bbr_1pct, Cc::kBbr, 1);
TOV_LOSS_CASE(BM_HysteriaLoss, bbr_5pct, Cc::kBbr, 5);
TOV_LOSS_CASE(BM_HysteriaLoss, brutal_0pct, Cc::kBrutal, 0);
TOV_LOSS_CASE(BM_HysteriaLoss, brutal_1pct, Cc::kBrutal, 1);
TOV_LOSS_CASE(BM_HysteriaLoss, brutal_5pct, Cc::kBrutal, 5);
TOV_LOSS_CASE(BM_HysteriaLossRatio, bbr_1pct, Cc::kBbr, 1);
TOV_LOSS_CASE(BM_HysteriaLossRatio, bbr_5pct, Cc::kBbr, 5);
TOV_LOSS_CASE(BM_HysteriaLossRatio, brutal_1pct, Cc::kBrutal, 1);
TOV_LOSS_CASE(BM_HysteriaLossRatio, brutal_5pct, Cc::kBrutal, 5);
#undef TOV_LOSS_CASE

}  // namespace
