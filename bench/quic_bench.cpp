// Bulk throughput over loopback UDP: our QUIC client downloading from our QUIC server (the
// engine driven directly in one thread; through the async driver with each end on a loop
// thread of its own, as the TCP row has two threads), with BBR, with Brutal at a fixed rate and with the library's own
// NewReno; beside ngtcp2's example server and client between the same endpoints (when installed) and beside a TCP
// transfer; and BBR and Brutal over a veth pair between two namespaces with 0 %, 1 % and 5 % of the datagrams dropped
// (root and nftables needed). Each run moves 256 MiB; the counters give the CPU time per GiB (this process's CPU, plus
// the children's for the ngtcp2 pair).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/task.h"
#include "platform/netstack/testing/netns.h"
#include "platform/quic/connection.h"
#include "platform/quic/endpoint.h"
#include "platform/quic/session.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/hysteria/congestion/congestion.h"

namespace {

using namespace platform::quic;
namespace tls = platform::tls;
constexpr size_t kBytes = size_t{256} << 20;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Udp {
  int fd;
  uint16_t port;
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd); }
  void SendTo(uint16_t to, tls::ByteView d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  size_t Recv(std::span<uint8_t> b) const {
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
};

struct Pki {
  tls::testkit::Issued ca, leaf;
  Pki() {
    tls::testkit::CertSpec c;
    c.is_ca = true;
    ca = *tls::testkit::MakeCertificate(c, nullptr);
    tls::testkit::CertSpec l;
    l.dns_names = {"localhost"};
    l.ip_addresses = {"127.0.0.1"};
    leaf = *tls::testkit::MakeCertificate(l, &ca);
  }
};
const Pki& TestPki() {
  static Pki p;
  return p;
}

enum class Cc { kBbr, kBrutal, kNewReno };

// One download of kBytes on a raw bidirectional stream.
bool Download(Cc cc) {
  Udp cs, ss;
  EndpointOptions eo;
  eo.tls.certificate_chain = {TestPki().leaf.der};
  eo.tls.private_key_pem = TestPki().leaf.key_pem;
  eo.tls.alpn = {"bench"};
  ServerEndpoint ep(eo);
  tls::ClientConfig ct;
  ct.server_name = "localhost";
  std::vector<tls::Bytes> roots = {TestPki().ca.der};
  ct.verify.roots = *tls::TrustStore::FromDer(roots);
  auto cr = Connection::Client({}, ct, {"bench"}, 1, MonotonicNow());
  if (!cr) return false;
  Connection& c = **cr;
  std::vector<uint8_t> body(1 << 20, 0x5a);
  bool requested = false, installed = false;
  uint64_t stream = 0;
  size_t got = 0, sent = 0;
  bool fin = false;
  uint8_t buf[65536];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool busy = true;
  while (!fin && std::chrono::steady_clock::now() < end && !c.IsClosed()) {
    const Instant now = MonotonicNow();
    bool moved = false;
    for (int i = 0; i < 256; ++i) {
      PathId p;
      const size_t n = c.Send(now, std::span<uint8_t>(buf, 1500), p);
      if (!n) break;
      moved = true;
      cs.SendTo(ss.port, tls::ByteView(buf, n));
    }
    for (const auto& s : ep.connections()) {
      if (!installed && s->HandshakeDone()) {
        if (cc == Cc::kBbr) vorn::congestion::UseBBR(*s);
        if (cc == Cc::kBrutal) vorn::congestion::UseBrutal(*s, 400u << 20);
        installed = true;
      }
      while (auto e = s->NextEvent()) {
        if (e->kind == EventKind::kStreamOpened) stream = e->stream_id;
      }
      if (installed && s->StreamExists(stream) && sent < kBytes) {
        auto n = s->StreamWrite(stream, tls::ByteView(body).first(std::min(body.size(), kBytes - sent)),
                                sent + body.size() >= kBytes);
        if (n) sent += *n;
      }
      for (int i = 0; i < 256; ++i) {
        PathId p;
        const size_t n = s->Send(now, std::span<uint8_t>(buf, 1500), p);
        if (!n) break;
        moved = true;
        ss.SendTo(cs.port, tls::ByteView(buf, n));
      }
      if (s->NextTimeout() && s->NextTimeout() <= now) s->OnTimeout(now);
    }
    // Block only when the last round moved nothing.
    pollfd fds[2] = {{cs.fd, POLLIN, 0}, {ss.fd, POLLIN, 0}};
    poll(fds, 2, busy ? 0 : 1);
    busy = moved;
    for (size_t n; (n = cs.Recv(buf)) > 0;) {
      busy = true;
      c.Receive(MonotonicNow(), tls::ByteView(buf, n), 1);
    }
    for (size_t n; (n = ss.Recv(buf)) > 0;) {
      busy = true;
      tls::Bytes reply;
      const uint8_t addr[2] = {0, 1};
      (void)ep.Receive(MonotonicNow(), tls::ByteView(buf, n), 1, addr, reply);
    }
    if (c.NextTimeout() && c.NextTimeout() <= MonotonicNow()) c.OnTimeout(MonotonicNow());
    if (!requested && c.HandshakeDone()) {
      auto id = c.OpenStream(true);
      if (id) {
        stream = *id;
        (void)c.StreamWrite(stream, tls::AsBytes("get"), true);
        requested = true;
      }
    }
    if (requested) {
      for (;;) {
        bool f = false;
        auto n = c.StreamRead(stream, buf, f);
        if (!n || *n == 0) {
          fin |= f;
          break;
        }
        got += *n;
        fin |= f;
      }
    }
  }
  return fin && got == kBytes;
}

void Report(benchmark::State& state, double cpu, int64_t bytes) {
  state.SetBytesProcessed(bytes);
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1 << 30));
}

void BM_Quic(benchmark::State& state, Cc cc) {
  double cpu = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds(RUSAGE_SELF);
    if (!Download(cc)) state.SkipWithError("transfer failed");
    cpu += CpuSeconds(RUSAGE_SELF) - c0;
    bytes += kBytes;
  }
  Report(state, cpu, bytes);
}
BENCHMARK_CAPTURE(BM_Quic, bbr, Cc::kBbr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Quic, brutal_400MiBps, Cc::kBrutal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Quic, newreno, Cc::kNewReno)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// What held the server's sender back during the last driver download, counted by a
// wrapper around its controller: the calls that found the window full or the pacer empty,
// the connection's reports that it had nothing it could send (with the stream's send buffer
// full, that is the peer's flow control), and the packets sent and declared lost.
struct SendStats {
  std::atomic<uint64_t> window_held{0}, pacing_held{0}, app_limited{0}, sent{0}, lost{0};
  // Time from a report that the connection ran dry, or from a call that found the window
  // full, to the next packet sent (both taken from the last packet's send time, the
  // connection's clock); and the span from the first packet to the last.
  std::atomic<int64_t> dry_since{0}, dry_ns{0}, held_since{0}, held_ns{0}, first_sent{0}, last_sent{0};
  void Reset() {
    for (auto* c : {&window_held, &pacing_held, &app_limited, &sent, &lost}) c->store(0);
    for (auto* c : {&dry_since, &dry_ns, &held_since, &held_ns, &first_sent, &last_sent}) c->store(0);
  }
  void OnSent(Instant t) {
    if (first_sent == 0) first_sent = t;
    last_sent = t;
    if (const int64_t d = dry_since.exchange(0); d != 0) dry_ns += t - d;
    if (const int64_t h = held_since.exchange(0); h != 0) held_ns += t - h;
  }
  double Share(const std::atomic<int64_t>& ns) const {
    const auto span = static_cast<double>(last_sent - first_sent);
    return span > 0 ? static_cast<double>(ns.load()) / span : 0;
  }
};
SendStats& LastSend() {
  static SendStats s;
  return s;
}

class Counting : public CongestionController {
 public:
  explicit Counting(std::unique_ptr<CongestionController> c) : c_(std::move(c)) {}
  Instant TimeUntilSend(ByteCount f) const override { return c_->TimeUntilSend(f); }
  bool HasPacingBudget(Instant now) const override {
    const bool r = c_->HasPacingBudget(now);
    if (!r) ++LastSend().pacing_held;
    return r;
  }
  void OnPacketSent(Instant t, ByteCount f, PacketNumber pn, ByteCount n, bool r) override {
    ++LastSend().sent;
    LastSend().OnSent(t);
    c_->OnPacketSent(t, f, pn, n, r);
  }
  bool CanSend(ByteCount f) const override {
    const bool r = c_->CanSend(f);
    if (!r) {
      ++LastSend().window_held;
      int64_t none = 0;
      LastSend().held_since.compare_exchange_strong(none, LastSend().last_sent.load());
    }
    return r;
  }
  void MaybeExitSlowStart() override { c_->MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber pn, ByteCount n, ByteCount f, Instant t) override { c_->OnPacketAcked(pn, n, f, t); }
  void OnCongestionEvent(PacketNumber pn, ByteCount n, ByteCount f) override { c_->OnCongestionEvent(pn, n, f); }
  void OnRetransmissionTimeout(bool r) override { c_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount size) override { c_->SetMaxDatagramSize(size); }
  bool InSlowStart() const override { return c_->InSlowStart(); }
  bool InRecovery() const override { return c_->InRecovery(); }
  ByteCount GetCongestionWindow() const override { return c_->GetCongestionWindow(); }
  void SetRTTStatsProvider(const RttStats* r) override { c_->SetRTTStatsProvider(r); }
  void OnCongestionEventEx(ByteCount prior, Instant t, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    LastSend().lost += lost.size();
    c_->OnCongestionEventEx(prior, t, acked, lost);
  }
  void OnAppLimited(ByteCount f) override {
    ++LastSend().app_limited;
    int64_t none = 0;
    LastSend().dry_since.compare_exchange_strong(none, LastSend().last_sent.load());
    c_->OnAppLimited(f);
  }

 private:
  std::unique_ptr<CongestionController> c_;
};

// Installs the controllers through the wrapper.
class CountingHost : public CongestionHost {
 public:
  explicit CountingHost(CongestionHost& h) : h_(h) {}
  bool RemoteIsUdpAddress() const override { return h_.RemoteIsUdpAddress(); }
  void SetCongestionControl(std::unique_ptr<CongestionController> c) override {
    h_.SetCongestionControl(std::make_unique<Counting>(std::move(c)));
  }

 private:
  CongestionHost& h_;
};

// The same download through the async layer: a listener and a dialled session over base's
// UDP sockets, the server writing on the stream the client opened.
boost::asio::awaitable<void> ServeOne(base::Context ctx, SessionPtr s, Cc cc) {
  LastSend().Reset();
  CountingHost host(*s);
  if (cc == Cc::kBbr) vorn::congestion::UseBBR(host);
  if (cc == Cc::kBrutal) vorn::congestion::UseBrutal(host, 400u << 20);
  auto st = co_await s->AcceptStream(ctx);
  if (!st) co_return;
  uint8_t req[8];
  std::span<uint8_t> rv(req);
  auto r = co_await (*st)->Read(ctx, rv);
  if (!r) co_return;
  std::vector<uint8_t> body(1 << 20, 0x5a);
  for (size_t sent = 0; sent < kBytes; sent += body.size()) {
    auto w = co_await (*st)->Write(ctx, body);
    if (!w) co_return;
  }
  (void)(*st)->CloseWrite();
  auto closed = co_await s->WaitClosed(ctx);
  (void)closed;
}

// Where the two ends of a transfer live: loopback, or a namespace each (the server in "a"
// at 10.215.0.1, the client in "b" at 10.215.0.2, joined by a veth pair).
struct Ends {
  platform::netstack::testing::VethPair* veth = nullptr;
};

// A UDP socket bound in `ns` (the caller's own namespace when null): this thread enters the
// namespace just for the socket's creation.
base::Result<base::PacketConnPtr> ListenIn(platform::netstack::testing::NetnsTun* ns, const std::string& addr) {
  if (ns == nullptr) return base::ListenPacket("udp", addr);
  const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = open(("/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) {
    if (self >= 0) close(self);
    if (there >= 0) close(there);
    return base::Fail("cannot enter " + ns->name());
  }
  auto pc = base::ListenPacket("udp", addr);
  const bool back = setns(self, CLONE_NEWNET) == 0;
  close(self);
  close(there);
  if (!back) std::abort();  // this thread would go on in the wrong namespace
  return pc;
}

// Knobs for finding what holds a transfer back: the server's stream send buffer
// (QUIC_BENCH_SEND_BUFFER_MIB) and the client's stream receive window, its connection
// window three times that (QUIC_BENCH_RECEIVE_WINDOW_MIB); the engine's defaults when unset.
size_t EnvMiB(const char* name) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : 0;
}

// The server's half of a driver download, run on a loop of its own: it listens, publishes
// its address, serves one session and ends once that session has closed.
struct ServerHalf {
  base::Event listening;  // `addr` is set (or `failed`)
  base::NetAddr addr;
  bool failed = false;
};
boost::asio::awaitable<void> ServeDownload(std::shared_ptr<ServerHalf> half, Cc cc, bool pmtud, Ends ends) {
  base::Context ctx = base::Context::Background();
  auto spc = ends.veth ? ListenIn(&ends.veth->a(), "10.215.0.1:0") : base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc) {
    half->failed = true;
    half->listening.Set();
    co_return;
  }
  int big = 16 << 20;
  setsockopt((*spc)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt((*spc)->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  EndpointOptions eo;
  eo.tls.certificate_chain = {TestPki().leaf.der};
  eo.tls.private_key_pem = TestPki().leaf.key_pem;
  eo.tls.alpn = {"bench"};
  eo.connection.path_mtu_discovery = pmtud;
  if (const size_t mib = EnvMiB("QUIC_BENCH_SEND_BUFFER_MIB")) eo.connection.stream_send_buffer = mib << 20;
  auto l = Listener::New(*spc, eo);
  if (!l) {
    half->failed = true;
    half->listening.Set();
    co_return;
  }
  (*l)->Start(ctx);
  half->addr = (*l)->Addr();
  half->listening.Set();
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(150));
  auto s = co_await (*l)->Accept(bounded);
  if (s) co_await ServeOne(bounded, *s, cc);
  cancel();
  auto lc = co_await (*l)->Close(std::chrono::seconds(2));
  (void)lc;
}

// The client reads in `read_size` chunks: 64 KiB, or 8 KiB as the core's relays do. The
// client runs on the caller's loop, the server on another: each end has a thread of its
// own, as two processes would.
boost::asio::awaitable<bool> DriverDownload(Cc cc, bool pmtud, Ends ends = {}, size_t read_size = 1 << 16) {
  base::Context ctx = base::Context::Background();
  auto half = std::make_shared<ServerHalf>();
  base::Task<void> server = base::Spawn(ServeDownload(half, cc, pmtud, ends), base::Runtime::Get().OtherLoop());
  if (!(co_await base::WaitFor(ctx, half->listening)) || half->failed) co_return false;
  auto cpc = ends.veth ? ListenIn(&ends.veth->b(), "10.215.0.2:0") : base::ListenPacket("udp", "127.0.0.1:0");
  if (!cpc) co_return false;
  int big = 16 << 20;
  setsockopt((*cpc)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt((*cpc)->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  tls::ClientConfig ct;
  ct.server_name = "localhost";
  std::vector<tls::Bytes> roots = {TestPki().ca.der};
  ct.verify.roots = *tls::TrustStore::FromDer(roots);
  std::vector<std::string> alpn = {"bench"};
  SessionOptions so;
  so.connection.path_mtu_discovery = pmtud;
  if (const size_t mib = EnvMiB("QUIC_BENCH_RECEIVE_WINDOW_MIB")) {
    so.connection.stream_receive_window = mib << 20;
    so.connection.conn_receive_window = 3 * (mib << 20);
  }
  auto c = co_await Dial(ctx, *cpc, half->addr, ct, alpn, so);
  if (!c) co_return false;
  auto st = (*c)->OpenStream();
  if (!st) co_return false;
  const uint8_t get[3] = {'g', 'e', 't'};
  std::span<const uint8_t> gv(get, 3);
  auto w = co_await (*st)->Write(ctx, gv);
  if (!w) co_return false;
  std::vector<uint8_t> buf(read_size);
  size_t got = 0;
  while (true) {
    auto r = co_await (*st)->Read(ctx, buf);
    if (!r) break;
    got += *r;
  }
  auto cc_close = co_await (*c)->Close(std::chrono::seconds(2));
  (void)cc_close;
  auto sw = co_await server.WaitBounded(ctx, std::chrono::seconds(10));
  (void)sw;
  co_return got == kBytes;
}

// The last transfer's SendStats (BBR and Brutal rows).
void ReportSend(benchmark::State& state) {
  const SendStats& st = LastSend();
  if (st.sent == 0) return;
  const auto sent = static_cast<double>(st.sent.load());
  state.counters["lost_per_sent"] = static_cast<double>(st.lost.load()) / sent;
  state.counters["window_held_per_sent"] = static_cast<double>(st.window_held.load()) / sent;
  state.counters["pacing_held_per_sent"] = static_cast<double>(st.pacing_held.load()) / sent;
  state.counters["ran_dry_per_sent"] = static_cast<double>(st.app_limited.load()) / sent;
  state.counters["ran_dry_time_share"] = st.Share(st.dry_ns);
  state.counters["window_held_time_share"] = st.Share(st.held_ns);
}

void BM_QuicDriver(benchmark::State& state, Cc cc, bool pmtud, size_t read_size = 1 << 16) {
  double cpu = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds(RUSAGE_SELF);
    auto ok = base::RunSync(DriverDownload(cc, pmtud, {}, read_size), std::chrono::milliseconds(180000));
    if (!ok || !*ok) state.SkipWithError("transfer failed");
    cpu += CpuSeconds(RUSAGE_SELF) - c0;
    bytes += kBytes;
  }
  Report(state, cpu, bytes);
  ReportSend(state);
}
// Each with path MTU discovery, and with the datagrams held at their first size.
BENCHMARK_CAPTURE(BM_QuicDriver, bbr, Cc::kBbr, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_QuicDriver, bbr_fixed_size, Cc::kBbr, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_QuicDriver, brutal_400MiBps, Cc::kBrutal, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_QuicDriver, brutal_400MiBps_fixed_size, Cc::kBrutal, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_QuicDriver, newreno, Cc::kNewReno, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_QuicDriver, newreno_fixed_size, Cc::kNewReno, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// The reader takes 8 KiB at a time.
BENCHMARK_CAPTURE(BM_QuicDriver, bbr_8KiB_reads, Cc::kBbr, true, 8192)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_QuicDriver, newreno_8KiB_reads, Cc::kNewReno, true, 8192)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Loss between two namespaces: the same download over a veth pair, with each direction
// dropping `percent` of its UDP datagrams, each datagram on its own (nftables in both
// namespaces, this kernel has no netem; the veth does not carry offloaded runs). A case at 0 % gives each controller's
// loss-free rate to compare with.
struct LossNet {
  std::unique_ptr<platform::netstack::testing::VethPair> veth;
  std::string why;
  LossNet() {
    if (geteuid() != 0) {
      why = "needs root for namespaces";
      return;
    }
    auto v = platform::netstack::testing::VethPair::Create(1500);
    if (!v) {
      why = v.error().Text();
      return;
    }
    veth = std::move(*v);
    // Segmentation offload would carry a whole run of datagrams across the veth as one
    // packet, and the drop rule would take them all at once: each datagram crosses alone.
    using platform::netstack::testing::RunProgram;
    if (RunProgram({"ip", "netns", "exec", veth->a().name(), "ethtool", "-K", "va", "tx-udp-segmentation", "off"}) !=
            0 ||
        RunProgram({"ip", "netns", "exec", veth->b().name(), "ethtool", "-K", "vb", "tx-udp-segmentation", "off"}) !=
            0) {
      why = "ethtool failed (is it installed?)";
      veth.reset();
    }
  }
  bool SetLoss(int percent) {
    for (auto* ns : {&veth->a(), &veth->b()}) {
      using platform::netstack::testing::RunProgram;
      const std::string n = ns->name();
      if (RunProgram({"ip", "netns", "exec", n, "nft", "flush", "ruleset"}) != 0) return false;
      if (percent == 0) continue;
      if (RunProgram({"ip", "netns", "exec", n, "nft", "add", "table", "inet", "benchloss"}) != 0 ||
          RunProgram({"ip", "netns", "exec", n, "nft", "add", "chain", "inet", "benchloss", "in",
                      "{ type filter hook input priority 0 ; }"}) != 0 ||
          RunProgram({"ip",
                      "netns",
                      "exec",
                      n,
                      "nft",
                      "add",
                      "rule",
                      "inet",
                      "benchloss",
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
                      "drop"}) != 0) {
        return false;
      }
    }
    return true;
  }
};
LossNet& TheLossNet() {
  static LossNet n;
  return n;
}

void BM_QuicLoss(benchmark::State& state, Cc cc, int percent) {
  LossNet& net = TheLossNet();
  if (!net.veth) {
    state.SkipWithError(net.why.c_str());
    return;
  }
  if (!net.SetLoss(percent)) {
    state.SkipWithError("nft failed (is nftables installed?)");
    return;
  }
  double cpu = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds(RUSAGE_SELF);
    auto ok = base::RunSync(DriverDownload(cc, true, Ends{net.veth.get()}), std::chrono::milliseconds(180000));
    if (!ok || !*ok) state.SkipWithError("transfer failed");
    cpu += CpuSeconds(RUSAGE_SELF) - c0;
    bytes += kBytes;
  }
  (void)net.SetLoss(0);
  Report(state, cpu, bytes);
  state.counters["loss_percent"] = percent;
  ReportSend(state);
}
#define TOV_LOSS_CASE(name, cc, pct) \
  BENCHMARK_CAPTURE(BM_QuicLoss, name, cc, pct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
TOV_LOSS_CASE(bbr_0pct, Cc::kBbr, 0);
TOV_LOSS_CASE(bbr_1pct, Cc::kBbr, 1);
TOV_LOSS_CASE(bbr_5pct, Cc::kBbr, 5);
TOV_LOSS_CASE(brutal_0pct, Cc::kBrutal, 0);
TOV_LOSS_CASE(brutal_1pct, Cc::kBrutal, 1);
TOV_LOSS_CASE(brutal_5pct, Cc::kBrutal, 5);
#undef TOV_LOSS_CASE

// The machine's load moves a single transfer's rate by a factor of two or more, so a loss
// row set against a loss-free row run seconds apart says little. Here each round runs the
// loss-free transfer and the lossy one back to back, and the row reports the lossy/loss-free
// ratio of every round (median, lowest and highest) beside the rates.
void BM_QuicLossRatio(benchmark::State& state, Cc cc, int percent) {
  LossNet& net = TheLossNet();
  if (!net.veth) {
    state.SkipWithError(net.why.c_str());
    return;
  }
  const int rounds =
      std::max(1, std::getenv("QUIC_BENCH_LOSS_ROUNDS") ? std::atoi(std::getenv("QUIC_BENCH_LOSS_ROUNDS")) : 5);
  std::vector<double> ratios;
  double clean_sum = 0, lossy_sum = 0;
  auto timed = [&](int pct) -> double {
    if (!net.SetLoss(pct)) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    auto ok = base::RunSync(DriverDownload(cc, true, Ends{net.veth.get()}), std::chrono::milliseconds(180000));
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (!ok || !*ok) return -1;
    return static_cast<double>(kBytes) / d.count() / (1 << 20);
  };
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      // Alternate which of the pair goes first.
      const double a = timed(r % 2 ? percent : 0);
      const double b = timed(r % 2 ? 0 : percent);
      if (a < 0 || b < 0) {
        (void)net.SetLoss(0);
        state.SkipWithError("transfer failed (or nft failed: is nftables installed?)");
        return;
      }
      const double clean = r % 2 ? b : a, lossy = r % 2 ? a : b;
      clean_sum += clean;
      lossy_sum += lossy;
      ratios.push_back(lossy / clean);
    }
  }
  (void)net.SetLoss(0);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["clean_MiBps"] = clean_sum / static_cast<double>(ratios.size());
  state.counters["lossy_MiBps"] = lossy_sum / static_cast<double>(ratios.size());
  state.counters["loss_percent"] = percent;
}
#define TOV_LOSS_CASE(name, cc, pct) \
  BENCHMARK_CAPTURE(BM_QuicLossRatio, name, cc, pct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
TOV_LOSS_CASE(bbr_1pct, Cc::kBbr, 1);
TOV_LOSS_CASE(bbr_5pct, Cc::kBbr, 5);
TOV_LOSS_CASE(brutal_1pct, Cc::kBrutal, 1);
TOV_LOSS_CASE(brutal_5pct, Cc::kBrutal, 5);
#undef TOV_LOSS_CASE

// ngtcp2's server and client between the same loopback endpoints.
void BM_Ngtcp2Pair(benchmark::State& state) {
  const std::string server = tls::testkit::FindProgram("gtlsserver");
  const std::string client = tls::testkit::FindProgram("gtlsclient");
  if (server.empty() || client.empty()) {
    state.SkipWithError("ngtcp2-server/ngtcp2-client not installed");
    return;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quic-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "htdocs");
  fs::create_directories(dir / "down");
  (void)TestPki().leaf.WriteFiles(dir, "server");
  {
    std::ofstream f(dir / "htdocs" / "blob", std::ios::binary);
    std::vector<char> chunk(1 << 20, 0x5a);
    for (size_t i = 0; i < kBytes / chunk.size(); ++i)
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const uint16_t port = tls::testkit::FreePort();
  double cpu = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto srv = tls::testkit::PeerProcess::Start(
        {server, "-q", "-d", (dir / "htdocs").string(), "127.0.0.1", std::to_string(port),
         TestPki().leaf.key_path.string(), TestPki().leaf.cert_path.string()},
        dir / "server.log");
    if (!srv) {
      state.SkipWithError("server did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double c0 = CpuSeconds(RUSAGE_CHILDREN);
    auto cli = tls::testkit::PeerProcess::Start(
        {client, "-q", "--exit-on-all-streams-close", "--download=" + (dir / "down").string(), "127.0.0.1",
         std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/blob"},
        dir / "client.log");
    int status = 0;
    if (cli) waitpid((*cli)->pid(), &status, 0);
    cpu += CpuSeconds(RUSAGE_CHILDREN) - c0;  // the client's CPU (the server is still running)
    bytes += kBytes;
  }
  fs::remove_all(dir);
  Report(state, cpu, bytes);
  state.counters["client_cpu_only"] = 1;
}
BENCHMARK(BM_Ngtcp2Pair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A TCP transfer over loopback between two threads.
void BM_Tcp(benchmark::State& state) {
  double cpu = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    listen(l, 1);
    const double c0 = CpuSeconds(RUSAGE_SELF);
    std::thread writer([&] {
      int s = accept(l, nullptr, nullptr);
      std::vector<char> chunk(1 << 20, 0x5a);
      for (size_t sent = 0; sent < kBytes;) {
        const ssize_t n = write(s, chunk.data(), chunk.size());
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(s);
    });
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
    writer.join();
    close(c);
    close(l);
    cpu += CpuSeconds(RUSAGE_SELF) - c0;
    bytes += static_cast<int64_t>(got);
  }
  Report(state, cpu, bytes);
}
BENCHMARK(BM_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
