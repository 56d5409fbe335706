// Memory of idle TLS client connections: N connections of platform::tls::ClientConn with a
// browser fingerprint (X25519MLKEM768 and X25519 key shares, as REALITY sends) over loopback
// TCP to an OpenSSL echo server in a child process; each sends 32 bytes, reads them back and
// then waits in a read, as a relay's downlink does while its connection is idle. Reported per
// connection: the heap bytes in use (mallinfo2) and the RSS of this process.
//
// The argument's second value picks what the connection may do, each step adding to the one
// before: 0 keeps the handshake's state and reads through a connection without readiness (a
// reader's buffer and the TLS read room held while waiting), 1 drops the handshake state,
// 2 lets the TLS connection wait for readiness with no room, 3 lets the reader above wait
// for readiness too before it takes its 8 KiB buffer.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/heap_trim.h"
#include "base/readiness.h"
#include "base/runtime.h"
#include "base/task.h"
#include "platform/tls/conn.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/testkit/pki.h"

namespace {

namespace asio = boost::asio;
namespace ptls = platform::tls;

int64_t RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// The echo server: TLS 1.3 on a non-blocking listener, every connection on one epoll loop.
[[noreturn]] void ServeTls(int listener, X509* cert, EVP_PKEY* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_num_tickets(ctx, 0);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::map<int, SSL*> conns;
  epoll_event got[256];
  char buf[4096];
  for (;;) {
    const int n = epoll_wait(ep, got, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = got[i].data.fd;
      if (fd == listener) {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          SSL* s = SSL_new(ctx);
          SSL_set_fd(s, c);
          SSL_set_accept_state(s);
          conns[c] = s;
          epoll_event cev{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      SSL* s = conns[fd];
      bool drop = false;
      for (;;) {
        const int r = SSL_read(s, buf, sizeof buf);
        if (r > 0) {
          // The client reads while it writes: waiting here for its room ends.
          int w;
          while ((w = SSL_write(s, buf, r)) <= 0 && SSL_get_error(s, w) == SSL_ERROR_WANT_WRITE) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
          }
          if (w != r) {
            drop = true;
            break;
          }
          continue;
        }
        const int e = SSL_get_error(s, r);
        drop = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        break;
      }
      if (drop) {
        SSL_free(s);
        conns.erase(fd);
        close(fd);
      }
    }
  }
}

// A connection that forwards to another and offers no readiness: the reader above it reads
// as a connection without it must.
class Plain final : public base::Conn {
 public:
  explicit Plain(base::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    return c_->Read(ctx, buf);
  }
  asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    return c_->Write(ctx, data);
  }
  void Close() override { c_->Close(); }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { c_->SetWriteDeadline(t); }

 private:
  base::ConnPtr c_;
};

struct Run {
  std::atomic<int> up{0}, failed{0}, ended{0};
  std::mutex mu;
  std::vector<std::weak_ptr<ptls::ClientConn>> conns;
  // What the connections' TLS buffers hold now.
  size_t Held() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& w : conns) {
      if (auto c = w.lock()) n += c->HeldBufferBytes();
    }
    return n;
  }
};

asio::awaitable<void> OneConn(base::Context ctx, uint16_t port, int level, std::shared_ptr<ptls::HelloSpec> spec,
                              std::shared_ptr<Run> run) {
  struct Ender {
    Run& r;
    ~Ender() { ++r.ended; }
  } ender{*run};
  auto tcp = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!tcp) {
    ++run->failed;
    co_return;
  }
  base::ConnPtr inner = *tcp;
  if (level < 2) inner = std::make_shared<Plain>(inner);
  ptls::ClientConfig cfg;
  cfg.server_name = "idle.test";
  cfg.hello = *spec;
  cfg.verify.skip_builtin = true;
  cfg.verify.verify = [](const ptls::PeerInfo&) -> base::Result<void> { return base::Ok(); };
  auto conn = std::make_shared<ptls::ClientConn>(inner, std::move(cfg));
  if (level < 1) conn->KeepHandshakeState();
  const uint8_t msg[32] = {'i'};
  auto w = co_await conn->Write(ctx, msg);
  if (!w) {
    ++run->failed;
    co_return;
  }
  std::vector<uint8_t> back(32);
  auto r = co_await base::ReadFull(ctx, *conn, back);
  if (!r) {
    ++run->failed;
    co_return;
  }
  {
    std::lock_guard lk(run->mu);
    run->conns.push_back(conn);
  }
  ++run->up;
  for (;;) {
    if (level >= 3) {
      auto ready = co_await conn->WaitReadable(ctx);
      if (!ready) break;
    }
    std::vector<uint8_t> room(8192);
    auto n = co_await conn->Read(ctx, room);
    if (!n) break;
  }
  conn->Close();
}

uint16_t g_port = 0;

asio::awaitable<void> Pump(base::Context ctx, std::shared_ptr<ptls::ClientConn> conn, size_t bytes) {
  std::vector<uint8_t> chunk(64 * 1024, 'l');
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    auto w = co_await conn->Write(ctx, chunk);
    if (!w) co_return;
  }
}

// One connection under load: `bytes` out and back, then closed.
asio::awaitable<void> OneLoad(base::Context ctx, uint16_t port, size_t bytes, std::shared_ptr<ptls::HelloSpec> spec,
                              std::shared_ptr<Run> run) {
  struct Ender {
    Run& r;
    ~Ender() { ++r.ended; }
  } ender{*run};
  auto tcp = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!tcp) {
    ++run->failed;
    co_return;
  }
  ptls::ClientConfig cfg;
  cfg.server_name = "idle.test";
  cfg.hello = *spec;
  cfg.verify.skip_builtin = true;
  cfg.verify.verify = [](const ptls::PeerInfo&) -> base::Result<void> { return base::Ok(); };
  auto conn = std::make_shared<ptls::ClientConn>(*tcp, std::move(cfg));
  base::TaskGroup writer(ctx);
  writer.Spawn(Pump(ctx, conn, bytes));
  size_t got = 0;
  while (got < bytes) {
    std::vector<uint8_t> room(8192);
    auto n = co_await conn->Read(ctx, room);
    if (!n) break;
    got += *n;
  }
  if (got >= bytes) ++run->up;
  conn->Close();
  (void)co_await writer.Close(std::chrono::seconds(5), base::SystemClock());
}

// The RSS this process keeps once a load has ended: 256 connections each send 4 MiB and read
// it back, then close. The argument 1 trims the heap (malloc_trim) after the load; 2 runs
// a base::HeapTrimmer (every second, 8 MiB of slack) through the load.
void BM_AfterLoad(benchmark::State& state) {
  ptls::Fingerprint fp;
  fp.client = "Chrome";
  fp.version = "auto";
  auto spec = ptls::HelloSpecFor(fp);
  if (!spec) {
    state.SkipWithError(spec.error().Text().c_str());
    return;
  }
  auto shared = std::make_shared<ptls::HelloSpec>(std::move(*spec));
  constexpr int kConns = 256;
  for (auto _ : state) {
    const int64_t rss0 = RssKiB();
    std::unique_ptr<base::HeapTrimmer> trimmer;
    if (state.range(0) == 2) trimmer = std::make_unique<base::HeapTrimmer>(std::chrono::seconds(1), 8 << 20);
    auto run = std::make_shared<Run>();
    base::TaskGroup group;
    for (int i = 0; i < kConns; ++i) {
      group.Spawn(OneLoad(group.ctx(), g_port, 4 << 20, shared, run), base::Runtime::Get().NextLoop());
    }
    int64_t peak = 0;
    while (run->ended < kConns) {
      peak = std::max(peak, RssKiB());
      usleep(20 * 1000);
    }
    usleep(2500 * 1000);
    const int64_t kept = RssKiB();
    if (trimmer) state.counters["trims"] = static_cast<double>(trimmer->Trims());
    if (state.range(0) == 1) malloc_trim(0);
    state.counters["done"] = run->up.load();
    state.counters["before_KiB"] = static_cast<double>(rss0);
    state.counters["peak_KiB"] = static_cast<double>(peak);
    state.counters["after_KiB"] = static_cast<double>(kept);
    state.counters["trimmed_KiB"] = static_cast<double>(RssKiB());
  }
}
BENCHMARK(BM_AfterLoad)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleTls(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  ptls::Fingerprint fp;
  fp.client = "Chrome";
  fp.version = "auto";
  auto spec = ptls::HelloSpecFor(fp);
  if (!spec) {
    state.SkipWithError(spec.error().Text().c_str());
    return;
  }
  auto shared = std::make_shared<ptls::HelloSpec>(std::move(*spec));
  for (auto _ : state) {
    malloc_trim(0);
    const size_t heap0 = mallinfo2().uordblks;
    const int64_t rss0 = RssKiB();
    auto run = std::make_shared<Run>();
    base::TaskGroup group;
    for (int i = 0; i < count; ++i) {
      group.Spawn(OneConn(group.ctx(), g_port, level, shared, run), base::Runtime::Get().NextLoop());
      // At most 64 handshakes at once.
      while (i - run->up - run->failed >= 64) usleep(200);
    }
    while (run->up + run->failed < count) usleep(1000);
    usleep(500 * 1000);
    const size_t heap1 = mallinfo2().uordblks;
    const int64_t rss1 = RssKiB();
    const double n = std::max(1, run->up.load());
    state.counters["conns"] = run->up.load();
    state.counters["failed"] = run->failed.load();
    state.counters["heap_per_conn_B"] = (static_cast<double>(heap1) - static_cast<double>(heap0)) / n;
    state.counters["rss_per_conn_KiB"] = static_cast<double>(rss1 - rss0) / n;
    state.counters["tls_buffers_per_conn_B"] = static_cast<double>(run->Held()) / n;
    group.Cancel();
    while (run->ended < count) usleep(1000);
  }
}
BENCHMARK(BM_IdleTls)
    ->ArgsProduct({{1000, 10000}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  rlimit nofile{1 << 16, 1 << 16};
  (void)setrlimit(RLIMIT_NOFILE, &nofile);
  ptls::testkit::CertSpec cs;
  cs.common_name = "idle.test";
  cs.dns_names = {"idle.test"};
  auto issued = ptls::testkit::MakeCertificate(cs, nullptr);
  if (!issued) return 1;
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4096) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 1;
  }
  g_port = ntohs(a.sin_port);
  const pid_t server = fork();
  if (server == 0) ServeTls(l, static_cast<X509*>(issued->cert), static_cast<EVP_PKEY*>(issued->key));
  close(l);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
