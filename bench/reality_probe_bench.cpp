// What a REALITY server adds to the answer that a client which is not ours gets from the
// real site, in one run: the time from a ClientHello's write to the first byte of the
// answer, straight from the site (openssl s_server on loopback) and relayed through our
// server to the same site. Each iteration is a new connection; the connect is not timed.
// Beside it, the CPU time of the server's check of that hello.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/task.h"
#include "platform/reality/auth.h"
#include "platform/tls/client.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/reality/reality.h"

namespace {

namespace asio = boost::asio;
namespace ptls = platform::tls;
namespace vr = vorn::internet::reality;

// The site, our server in front of it, and the hello a browser would send.
struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<ptls::testkit::PeerProcess> site;
  uint16_t site_port = 0;
  base::ListenerPtr listener;
  uint16_t server_port = 0;
  std::unique_ptr<base::TaskGroup> group;
  ptls::Bytes hello;
  std::string error;
};

asio::awaitable<void> Serve(base::Context ctx, base::ConnPtr conn, std::shared_ptr<const vr::ServerConfig> cfg) {
  auto s = co_await vr::Server(ctx, conn, cfg);
  if (s) (*s)->Close();
}

asio::awaitable<void> AcceptLoop(base::Context ctx, Setup* st, std::shared_ptr<const vr::ServerConfig> cfg) {
  for (;;) {
    auto c = co_await st->listener->Accept(ctx);
    if (!c) co_return;
    st->group->Spawn(Serve(st->group->ctx(), *c, cfg));
  }
}

Setup& Shared() {
  static Setup* st = [] {
    auto* s = new Setup;
    if (ptls::testkit::FindProgram("openssl").empty()) {
      s->error = "openssl missing";
      return s;
    }
    s->dir = std::filesystem::temp_directory_path() / ("reality-probe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(s->dir);
    // The rest stays for the process's life; the site and its files go at its end.
    std::atexit([] {
      Setup& t = Shared();
      t.site.reset();
      std::error_code ec;
      std::filesystem::remove_all(t.dir, ec);
    });
    auto cert = ptls::testkit::MakeCertificate({.common_name = "probe.test", .dns_names = {"probe.test"}}, nullptr);
    if (!cert || !cert->WriteFiles(s->dir, "site")) {
      s->error = "certificate";
      return s;
    }
    static auto* keep = new ptls::testkit::Issued(std::move(*cert));
    s->site_port = ptls::testkit::FreePort();
    auto p = ptls::testkit::PeerProcess::Start(
        {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(s->site_port), "-cert",
         keep->cert_path.string(), "-key", keep->key_path.string()},
        s->dir / "s_server.log");
    if (!p || !(*p)->WaitListening(s->site_port)) {
      s->error = "s_server did not start";
      return s;
    }
    s->site = std::move(*p);

    ptls::Bytes priv(32);
    ptls::SystemRandom(priv);
    vr::Config rc;
    rc.set_dest("127.0.0.1:" + std::to_string(s->site_port));
    rc.add_server_names("probe.test");
    rc.set_private_key(std::string(priv.begin(), priv.end()));
    rc.add_short_ids("");
    auto cfg = vr::GetREALITYConfig(rc);
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!cfg || !l) {
      s->error = "server";
      return s;
    }
    s->listener = *l;
    s->server_port = (*l)->Addr().port;
    s->group = std::make_unique<base::TaskGroup>();
    s->group->Spawn(AcceptLoop(s->group->ctx(), s, *cfg));

    // A browser's hello whose session id opens with no key of the server's.
    ptls::ClientConfig cc;
    cc.server_name = "probe.test";
    cc.hello = *ptls::HelloSpecFor({"Chrome", "auto"});
    cc.verify.skip_builtin = true;
    ptls::Client engine(cc);
    if (!engine.Start()) {
      s->error = "hello";
      return s;
    }
    s->hello = engine.TakeOutput();
    return s;
  }();
  return *st;
}

// One connection: connect, then the time from the hello's write to the answer's first byte.
bool FirstAnswer(uint16_t port, const ptls::Bytes& hello, double& seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  if (ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
    pollfd p{fd, POLLIN, 0};
    uint8_t b[4096];
    ok = ok && ::poll(&p, 1, 5000) == 1 && ::recv(fd, b, sizeof b, 0) > 0;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  return ok;
}

void BM_FirstAnswer(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const uint16_t port = state.range(0) == 1 ? s.server_port : s.site_port;
  std::vector<double> times;
  for (auto _ : state) {
    double seconds = 0;
    if (!FirstAnswer(port, s.hello, seconds)) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  // On a loaded machine the mean mostly measures the scheduler: the low quantiles show
  // what the path itself costs.
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<size_t>(q * static_cast<double>(times.size() - 1))] * 1e6; };
  state.counters["min_us"] = at(0);
  state.counters["p10_us"] = at(0.1);
  state.counters["p50_us"] = at(0.5);
}

// What our server does with that hello before it passes it on: the check of its session id
// (a hello for one of the server's names with a key share goes as far as the seal), with
// the server's key imported for the call or once.
void BM_CheckProbeHello(benchmark::State& state) {
  const Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto hello = platform::reality::ParseClientHello(ptls::ByteView(s.hello).subspan(5));
  ptls::Bytes priv(32);
  ptls::SystemRandom(priv);
  platform::reality::Config c;
  c.private_key = priv;
  c.server_names = {"probe.test"};
  auto key = ptls::X25519Key::FromPrivate(priv);
  if (!hello || !key) {
    state.SkipWithError("hello");
    return;
  }
  const bool imported = state.range(0) == 1;
  for (auto _ : state) {
    const base::WallTime now = std::chrono::system_clock::now();
    auto r = imported ? platform::reality::Authenticate(c, *key, *hello, now)
                      : platform::reality::Authenticate(c, *hello, now);
    if (r.refusal != platform::reality::Refusal::kSeal) {
      state.SkipWithError("not refused at the seal");
      return;
    }
  }
}
BENCHMARK(BM_CheckProbeHello)->Arg(0)->Arg(1)->ArgName("key_imported_once")->Unit(benchmark::kMicrosecond);

// relayed:0 is the site itself, relayed:1 the same site through our server.
BENCHMARK(BM_FirstAnswer)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("relayed")
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace
