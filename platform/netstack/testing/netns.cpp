/*
 * Runs the user-space stack against real kernel sockets in throwaway network namespaces. A kernel
 * client's packets are routed to a TUN device, read from its descriptor by a read loop, handed to
 * the stack and echoed by its handlers, and the replies are written back to the same device.
 * Random loss and reordering can be put in both directions. The namespace has to exist first and
 * outlive the harness, because the harness borrows TUN descriptors that the namespace object
 * closes. A veth pair and a kernel echo server provide a setting where the kernel is the peer.
 */
#include "platform/netstack/testing/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/runtime.h"
#include "base/testing/testing.h"

extern char** environ;

namespace platform::netstack::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reports the first requirement that is not met. The nft program, which DropArriving runs, is not
// among the checks.
std::string WhyCannotRun() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (RunProgram({"ip", "-V"}) != 0) return "no ip program";
  return "";
}

// Runs a program found through PATH, without a shell, so arguments need no quoting. Returns its
// exit code, or -1 when it could not be started or waited for, or was ended by a signal. Standard
// output is discarded, but error output still reaches the test log.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer. The strings belong to argv, which outlives the
  // spawn call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, and giving up then would leave the child unreaped and its
  // result lost.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------------------
// NetnsTun

base::Result<std::unique_ptr<NetnsTun>> NetnsTun::CreateEmpty() {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at the same time, and the atomic counter
  // separates namespaces within one process.
  const std::string name = "tovns-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (RunProgram({"ip", "netns", "add", name}) != 0) return base::Fail("ip netns add " + name + " failed");
  std::unique_ptr<NetnsTun> ns(new NetnsTun());
  // From here on an early return destroys the object, and its destructor deletes the namespace by
  // this name.
  ns->name_ = name;
  // Loopback starts out down in a new namespace.
  if (RunProgram({"ip", "-n", name, "link", "set", "lo", "up"}) != 0) return base::Fail("loopback of " + name);
  return ns;
}

base::Result<std::unique_ptr<NetnsTun>> NetnsTun::Create(uint32_t mtu) { return CreateQueues(mtu, 1); }

// Builds a namespace with tun0 and one descriptor per queue. Any failure after CreateEmpty drops
// the object, which closes the descriptors opened so far and deletes the namespace.
base::Result<std::unique_ptr<NetnsTun>> NetnsTun::CreateQueues(uint32_t mtu, int queues) {
  auto made = CreateEmpty();
  if (!made) return base::Fail(made.error());
  std::unique_ptr<NetnsTun> ns = std::move(*made);
  const std::string name = ns->name_;
  int err = 0;
  // A TUN descriptor belongs to the network namespace of the thread that opened it, so the open
  // has to happen inside. Afterwards the descriptors work from any thread.
  auto inside = ns->RunInside([&] {
    // A count of zero or less still opens one queue.
    for (int q = 0; q < std::max(1, queues); q++) {
      const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        err = errno;
        return;
      }
      struct ifreq ifr {};
      // IFF_NO_PI makes reads and writes bare IP packets without a prefix. Opening the same device
      // name more than once needs the multi-queue flag on each descriptor.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (queues > 1 ? IFF_MULTI_QUEUE : 0);
      std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
      if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // errno is saved first, because close may overwrite it.
        err = errno;
        close(fd);
        return;
      }
      // From here the object owns the descriptor, so a failure on a later queue does not leak it.
      ns->tun_fds_.push_back(fd);
    }
  });
  if (!inside) return base::Fail(inside.error());
  if (err != 0) return base::Fail(base::Error::FromErrno(err, "tun0"));
  const std::string m = std::to_string(mtu);
  // The kernel gets an address of its own on tun0 for each IP version. The extra routes send
  // further ranges into the device, so connections to those addresses come out of the TUN
  // descriptors. With nodad the IPv6 address is usable at once instead of after duplicate
  // detection.
  const std::vector<std::vector<std::string>> cmds = {
      {"ip", "-n", name, "link", "set", "tun0", "mtu", m, "up"},
      {"ip", "-n", name, "addr", "add", "10.213.0.1/24", "dev", "tun0"},
      {"ip", "-n", name, "-6", "addr", "add", "fd00:213::1/64", "dev", "tun0", "nodad"},
      {"ip", "-n", name, "route", "add", "10.214.0.0/16", "dev", "tun0"},
      {"ip", "-n", name, "-6", "route", "add", "fd00:214::/64", "dev", "tun0"},
  };
  for (const auto& c : cmds) {
    if (RunProgram(c) != 0) {
      std::string line;
      for (auto& a : c) line += a + " ";
      return base::Fail("failed: " + line);
    }
  }
  return ns;
}

// Whoever still reads or writes the TUN descriptors must have stopped by now, since a closed
// number can be reused for something else.
NetnsTun::~NetnsTun() {
  for (int fd : tun_fds_) close(fd);
  RunProgram({"ip", "netns", "del", name_});
}

// Runs fn on a new thread, because setns moves only the calling thread and the caller must stay
// where it is. The join lets fn capture locals by reference. Errors inside fn are not seen here,
// so callers carry them out in their own variable, and an exception leaving fn would end the
// process.
base::Result<void> NetnsTun::RunInside(const std::function<void()>& fn) {
  int err = 0;
  std::thread t([&] {
    const std::string path = "/run/netns/" + name_;
    const int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) {
      err = errno;
      return;
    }
    if (setns(nsfd, CLONE_NEWNET) != 0) {
      err = errno;
      close(nsfd);
      return;
    }
    // The thread stays in the namespace without this descriptor.
    close(nsfd);
    fn();
  });
  t.join();
  if (err) return base::Fail(base::Error::FromErrno(err, "enter namespace " + name_));
  return base::Ok();
}

// A socket keeps the namespace it was created in, so the caller can use it from any thread. The
// caller owns the descriptor.
base::Result<int> NetnsTun::Socket(int domain, int type) {
  int fd = -1;
  int err = 0;
  auto r = RunInside([&] {
    fd = socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) err = errno;
  });
  if (!r) return base::Fail(r.error());
  if (fd < 0) return base::Fail(base::Error::FromErrno(err, "socket"));
  return fd;
}

// Enters the namespace once for all n sockets instead of starting a thread for each. The result is
// all or nothing: if the fourth socket fails, the first three are closed before the error is
// returned.
base::Result<std::vector<int>> NetnsTun::Sockets(int domain, int type, int n) {
  std::vector<int> fds;
  int err = 0;
  auto r = RunInside([&] {
    for (int i = 0; i < n; i++) {
      const int fd = socket(domain, type | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        err = errno;
        return;
      }
      fds.push_back(fd);
    }
  });
  if (!r || err) {
    for (int fd : fds) close(fd);
    if (!r) return base::Fail(r.error());
    return base::Fail(base::Error::FromErrno(err, "socket"));
  }
  return fds;
}

// ---------------------------------------------------------------------------------------
// VethPair, KernelEchoServer

base::Result<std::unique_ptr<VethPair>> VethPair::Create(uint32_t mtu) {
  // The object takes each namespace as soon as it is made, so a later failure removes them again.
  std::unique_ptr<VethPair> v(new VethPair());
  auto a = NetnsTun::CreateEmpty();
  if (!a) return base::Fail(a.error());
  v->a_ = std::move(*a);
  auto b = NetnsTun::CreateEmpty();
  if (!b) return base::Fail(b.error());
  v->b_ = std::move(*b);
  const std::string na = v->a_->name(), nb = v->b_->name(), m = std::to_string(mtu);
  // One command creates both ends directly in their namespaces, so neither passes through the
  // caller's. Addresses and link state need the devices and therefore come after it.
  const std::vector<std::vector<std::string>> cmds = {
      {"ip", "link", "add", "va", "netns", na, "mtu", m, "type", "veth", "peer", "name", "vb", "netns", nb, "mtu", m},
      {"ip", "-n", na, "addr", "add", "10.215.0.1/24", "dev", "va"},
      {"ip", "-n", nb, "addr", "add", "10.215.0.2/24", "dev", "vb"},
      {"ip", "-n", na, "link", "set", "va", "up"},
      {"ip", "-n", nb, "link", "set", "vb", "up"},
  };
  for (const auto& c : cmds) {
    if (RunProgram(c) != 0) return base::Fail("veth set-up failed");
  }
  return v;
}

// Each namespace is deleted by its NetnsTun, and the veth ends go away with the namespaces.
VethPair::~VethPair() = default;

// Listens on every IPv4 address of the namespace and serves all connections from one thread.
base::Result<std::unique_ptr<KernelEchoServer>> KernelEchoServer::Start(NetnsTun& ns, uint16_t port) {
  std::unique_ptr<KernelEchoServer> s(new KernelEchoServer());
  auto fd = ns.Socket(AF_INET, SOCK_STREAM);
  if (!fd) return base::Fail(fd.error());
  // Stored before bind and listen, so that the destructor closes it if either fails.
  s->listen_fd_ = *fd;
  const int one = 1;
  setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(*fd, 1024) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "listen"));
  }
  // Loop accepts until accept4 fails, so a blocking listener would hang the thread once the queue
  // is empty.
  const int flags = fcntl(*fd, F_GETFL);
  fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
  // The thread uses a plain pointer. That holds because the object stays at its heap address when
  // the unique_ptr moves, and the destructor joins before the object is gone.
  s->thread_ = std::thread([self = s.get()] { self->Loop(); });
  return s;
}

// Each connection waits either for input or, while it has a backlog, for room to write. A client
// that does not read is therefore not read from either, which limits pending to one buffer of 256
// KiB.
void KernelEchoServer::Loop() {
  struct C {
    // A finished connection is marked by storing -fd - 1, so 7 becomes -8 and even descriptor 0
    // turns negative. The same formula turns the mark back.
    int fd;
    std::vector<uint8_t> pending;  // read, not yet written back
    bool eof = false;
  };
  std::vector<C> conns;
  std::vector<uint8_t> buf(256 * 1024);
  std::vector<pollfd> pfds;
  while (!stop_.load()) {
    pfds.clear();
    pfds.push_back(pollfd{listen_fd_, POLLIN, 0});
    for (auto& c : conns) {
      pfds.push_back(pollfd{c.fd, static_cast<short>(c.pending.empty() ? POLLIN : POLLOUT), 0});
    }
    // The 100 ms limit bounds how long a stop request goes unnoticed. A timeout or an interrupted
    // poll starts a new round.
    if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    if (pfds[0].revents & POLLIN) {
      for (;;) {
        const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        conns.push_back(C{c, {}, false});
      }
    }
    // Entry i belongs to conns[i - 1], as entry 0 is the listener. Connections accepted in this
    // round sit at the end without an entry and wait for the next one. Entries must not be removed
    // before this loop ends, or the pairing would shift.
    for (size_t i = 1; i < pfds.size() && i - 1 < conns.size(); i++) {
      C& c = conns[i - 1];
      if (!pfds[i].revents) continue;
      if (!c.pending.empty()) {
        const ssize_t w = write(c.fd, c.pending.data(), c.pending.size());
        if (w > 0) c.pending.erase(c.pending.begin(), c.pending.begin() + w);
        if (w < 0 && errno != EAGAIN) c.eof = true;
        if (c.pending.empty() && c.eof) c.fd = -c.fd - 1;
        // Nothing more is read until the backlog is gone, so echoed bytes keep their order.
        continue;
      }
      const ssize_t n = read(c.fd, buf.data(), buf.size());
      if (n > 0) {
        const ssize_t w = write(c.fd, buf.data(), static_cast<size_t>(n));
        const size_t done = w > 0 ? static_cast<size_t>(w) : 0;
        // Keeps what the socket did not take: after reading 1000 bytes and writing 600, bytes 600
        // to 999 wait for POLLOUT. A failed write keeps all of them.
        c.pending.assign(buf.begin() + static_cast<long>(done), buf.begin() + n);
      } else if (n == 0 || errno != EAGAIN) {
        c.eof = true;
        if (c.pending.empty()) c.fd = -c.fd - 1;
      }
    }
    // Connections marked done (negative descriptors) are closed and dropped.
    for (auto& c : conns) {
      // Has to come before the erase below, which discards the only record of the descriptor.
      if (c.fd < 0) close(-c.fd - 1);
    }
    std::erase_if(conns, [](const C& c) { return c.fd < 0; });
  }
  for (auto& c : conns) close(c.fd);
}

KernelEchoServer::~KernelEchoServer() {
  // The thread must be joined before the listener is closed, because Loop still polls and accepts
  // on it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
}

// ---------------------------------------------------------------------------------------
// Impairment

namespace {
// Steps the state s and returns a scrambled copy of it, so the same starting state gives the same
// sequence on each run.
uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

Impairment::Impairment(double loss, double reorder, uint64_t seed, Out out)
    : loss_(loss), reorder_(reorder), out_(std::move(out)), rng_(seed) {}

// Drops, holds or forwards one packet. At most one is held at a time, and the next packet that is
// not dropped goes out ahead of it, which swaps the two.
void Impairment::Pass(std::span<const uint8_t> packet) {
  std::vector<uint8_t> release;
  bool have_release = false;
  uint64_t schedule = 0;
  {
    std::lock_guard lk(mu_);
    // The top 53 bits fill a double exactly and give a value from 0 up to but not including 1.
    // With loss 0.1 and reorder 0.05, 0.08 drops the packet, 0.12 holds it if none is held, and
    // 0.5 forwards it.
    const double r = static_cast<double>(SplitMix(rng_) >> 11) / static_cast<double>(1ull << 53);
    if (r < loss_) {
      dropped_++;
      return;
    }
    if (!holding_ && r < loss_ + reorder_) {
      held_.assign(packet.begin(), packet.end());
      holding_ = true;
      // The number ties the timer to this packet, so that it cannot flush one held later.
      schedule = ++generation_;
    } else if (holding_) {
      release.swap(held_);
      holding_ = false;
      have_release = true;
      reordered_++;
    }
  }
  if (schedule) {
    // The timer must not keep the object alive. This needs an Impairment owned by a shared_ptr;
    // otherwise the weak pointer is empty and the timer does nothing.
    std::weak_ptr<Impairment> weak = weak_from_this();
    // Without the timer, the last packet of a burst would stay held until more traffic came.
    base::SystemClock().ScheduleAfter(2ms, [weak, schedule] {
      if (auto s = weak.lock()) s->FlushHeld(schedule);
    });
    return;
  }
  // Called with mu_ released, so the output function may lead back into Pass without a deadlock.
  // The newer packet goes first, which is what makes the reordering.
  out_(packet);
  if (have_release) out_(release);
}

void Impairment::FlushHeld(uint64_t generation) {
  std::vector<uint8_t> p;
  {
    std::lock_guard lk(mu_);
    // If packet 5 has already been released and packet 6 is now held, the timer of 5 finds
    // generation 6 and leaves it alone.
    if (!holding_ || generation_ != generation) return;
    p.swap(held_);
    holding_ = false;
  }
  out_(p);
}

// ---------------------------------------------------------------------------------------
// EchoHarness

bool EchoHarness::Link::WritePacket(std::span<const uint8_t> p) {
  if (impair) {
    // Reports success even for a packet that gets dropped, as a lossy network would, so the stack
    // has to recover by itself.
    impair->Pass(p);
    return true;
  }
  return fd_.WritePacket(p);
}

namespace {

// Serves one connection until end of stream or an error. The state comes in as a shared_ptr by
// value, so it lives as long as the coroutine frame. Both ways out call req.Complete, with true
// only when no endpoint could be made.
asio::awaitable<void> EchoConn(std::shared_ptr<EchoHarness::State> st, size_t shards, TcpForwardRequest req) {
  const base::Context ctx = st->ctx;
  auto conn = co_await req.CreateEndpoint(ctx);
  if (!conn) {
    st->failures++;
    req.Complete(true);
    co_return;
  }
  st->connections++;
  // With shards on loops of their own, the connection is served on its shard's loop only.
  const size_t loops = base::Runtime::Get().threads();
  const bool pinned = shards > 1 && !base::Runtime::CurrentIsManual();
  // With four loops, a connection on shard 6 belongs to loop 2. A mismatch is only counted, for a
  // test to check afterwards.
  auto off_shard = [&] {
    return pinned && base::Runtime::CurrentIndex() != static_cast<int>((*conn)->shard() % loops);
  };
  if (off_shard()) st->off_shard++;
  std::vector<uint8_t> buf(st->read_buffer);
  for (;;) {
    auto n = co_await (*conn)->Read(ctx, buf);
    // Checked again after each read, since a resumed coroutine may find itself on another loop.
    if (off_shard()) st->off_shard++;
    if (!n) {
      // End of stream is how a connection normally finishes, so it is not counted as a failure.
      if (!base::IsEof(n.error())) st->failures++;
      break;
    }
    std::span<const uint8_t> data(buf.data(), *n);
    // The data is a view of buf, so the write has to finish before the next read fills the buffer
    // again.
    auto w = co_await (*conn)->Write(ctx, data);
    if (!w) {
      st->failures++;
      break;
    }
    st->echoed += *n;
  }
  (*conn)->Close();
  req.Complete(false);
}

}  // namespace

// Sets up link, stack, impairment and handlers, and starts the read loop last so that no packet
// arrives before there is a handler for it. The descriptor is borrowed and must stay open until
// Stop has returned.
base::Result<std::unique_ptr<EchoHarness>> EchoHarness::Start(int tun_fd, Options opts) {
  std::unique_ptr<EchoHarness> h(new EchoHarness());
  h->state_ = std::make_shared<State>();
  h->state_->read_buffer = opts.read_buffer;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  h->state_->ctx = ctx;
  h->cancel_ = cancel;
  h->link_ = std::make_unique<Link>(tun_fd);
  h->stack_ = AsyncStack::Create(h->link_.get(), opts.stack, base::SystemClock(), opts.shards);
  // The stack keeps the handlers set below, so a shared_ptr inside them would form a cycle and
  // keep the stack alive for good.
  std::weak_ptr<AsyncStack> weak = h->stack_;
  if (opts.loss > 0 || opts.reorder > 0) {
    FdLink* fdl = &h->link_->fd_;
    // Writes straight to the descriptor link, because Link::WritePacket would send the packet back
    // into this Impairment.
    h->link_->impair = std::make_shared<Impairment>(opts.loss, opts.reorder, opts.seed,
                                                    [fdl](std::span<const uint8_t> p) { fdl->WritePacket(p); });
    // The other seed gives incoming packets a pattern of drops different from that of outgoing
    // ones.
    h->in_impair_ =
        std::make_shared<Impairment>(opts.loss, opts.reorder, opts.seed + 1, [weak](std::span<const uint8_t> p) {
          if (auto s = weak.lock()) s->Deliver(p);
        });
  }
  auto st = h->state_;
  const size_t shards = opts.shards;
  h->stack_->SetTcpHandler([st, shards](TcpForwardRequest r) { return EchoConn(st, shards, std::move(r)); });
  // Echoes a datagram with the flow's local end as the sender, so the reply comes from the address
  // the client wrote to. RunUdpEchoClient checks for this.
  h->stack_->SetUdpHandler([weak](const FlowId& flow, std::span<const uint8_t> payload) {
    auto s = weak.lock();
    if (!s || payload.empty()) return false;
    (void)s->WriteRawUdp(payload, flow.local, flow.remote);
    return true;
  });
  auto in = h->in_impair_;
  // Impairment decides packet by packet, so a batch is taken apart when it is on and delivered
  // whole otherwise.
  PacketBatchFunc deliver = [weak, in](std::span<const std::span<const uint8_t>> batch) {
    if (in) {
      for (auto p : batch) in->Pass(p);
      return;
    }
    if (auto s = weak.lock()) s->DeliverBatch(batch);
  };
  h->loop_ = base::Spawn(RunReadLoop(ctx, tun_fd, opts.stack.mtu, std::move(deliver)));
  return h;
}

// Gives each TUN queue its own link and read loop. The number of queues sets the shard count, and
// no impairment is put in.
base::Result<std::unique_ptr<EchoHarness>> EchoHarness::StartQueues(const std::vector<int>& tun_fds, Options opts) {
  if (tun_fds.empty()) return base::Fail("no queues");
  std::unique_ptr<EchoHarness> h(new EchoHarness());
  h->state_ = std::make_shared<State>();
  h->state_->read_buffer = opts.read_buffer;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  h->state_->ctx = ctx;
  h->cancel_ = cancel;
  std::vector<LinkWriter*> links;
  for (int fd : tun_fds) {
    // The stack gets plain pointers to these links. They stay valid while the vector grows,
    // because each link has its own allocation.
    h->queue_links_.push_back(std::make_unique<FdLink>(fd));
    links.push_back(h->queue_links_.back().get());
  }
  h->stack_ = AsyncStack::Create(links, opts.stack);
  std::weak_ptr<AsyncStack> weak = h->stack_;
  auto st = h->state_;
  const size_t shards = tun_fds.size();
  h->stack_->SetTcpHandler([st, shards](TcpForwardRequest r) { return EchoConn(st, shards, std::move(r)); });
  h->stack_->SetUdpHandler([weak](const FlowId& flow, std::span<const uint8_t> payload) {
    auto s = weak.lock();
    if (!s || payload.empty()) return false;
    (void)s->WriteRawUdp(payload, flow.local, flow.remote);
    return true;
  });
  PacketBatchFunc deliver = [weak](std::span<const std::span<const uint8_t>> batch) {
    if (auto s = weak.lock()) s->DeliverBatch(batch);
  };
  auto& rt = base::Runtime::Get();
  // Loop i of the queues runs on executor i modulo the thread count, the same mapping EchoConn
  // uses to tell whether it is on its shard's loop.
  for (size_t i = 0; i < tun_fds.size(); i++) {
    h->queue_loops_.push_back(
        base::Spawn(RunReadLoop(ctx, tun_fds[i], opts.stack.mtu, deliver), rt.LoopExecutor(i % rt.threads())));
  }
  return h;
}

// Cancels first so that the read loops end, waits for them so that nothing more is delivered, and
// only then closes the stack and lets the handlers drain. Each wait is limited to five seconds and
// its result ignored, so a stuck loop delays the end of a test but does not hang it. A second call
// does nothing.
void EchoHarness::Stop() {
  if (stopped_) return;
  stopped_ = true;
  cancel_();
  if (loop_.Valid()) (void)loop_.BlockingWait(5000ms);
  for (auto& l : queue_loops_) (void)l.BlockingWait(5000ms);
  stack_->Close();
  base::testkit::Eventually([&] { return stack_->RunningHandlers() == 0; }, 5000ms);
}

EchoHarness::~EchoHarness() { Stop(); }

std::string EchoHarness::ImpairmentSummary() const {
  // Start creates both impairments together, so this test also covers the use of link_->impair
  // below.
  if (!in_impair_) return "none";
  return "in: dropped " + std::to_string(in_impair_->dropped()) + ", reordered " +
         std::to_string(in_impair_->reordered()) + "; out: dropped " + std::to_string(link_->impair->dropped()) +
         ", reordered " + std::to_string(link_->impair->reordered());
}

// ---------------------------------------------------------------------------------------
// Kernel clients

namespace {

// Byte i of a stream with this seed.
void FillPattern(uint64_t seed, uint64_t pos, uint8_t* out, size_t n) {
  while (n > 0) {
    // Each block of eight bytes depends only on the seed and its block number, so any part of the
    // stream can be made without what came before. Ten bytes from position 13 are three from block
    // 1, starting at offset 5, then seven from block 2.
    uint64_t s = seed ^ (pos / 8) * 0x9E3779B97F4A7C15ull;
    const uint64_t v = SplitMix(s);
    const size_t in = pos % 8;
    const size_t k = std::min<size_t>(n, 8 - in);
    std::memcpy(out, reinterpret_cast<const uint8_t*>(&v) + in, k);
    out += k;
    pos += k;
    n -= k;
  }
}

// Accepts numeric addresses only and tries IPv4 first. On false, *len is not set.
bool MakeSockaddr(const std::string& host, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  // The unused bytes must be zero, because RunUdpEchoClient compares whole addresses with memcmp.
  std::memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

// Drives all connections from one thread with poll. Each sends the given number of bytes and
// checks the echo against the same pattern as it arrives. With half_close a connection is done at
// the server's end of stream, otherwise as soon as the last byte is back. The first error on any
// connection ends the whole run.
base::Result<TcpClientReport> RunTcpEchoClients(NetnsTun& ns, const std::string& target, uint16_t port, int conns,
                                                uint64_t bytes, std::chrono::seconds limit, bool half_close) {
  sockaddr_storage ss;
  socklen_t sl;
  if (!MakeSockaddr(target, port, &ss, &sl)) return base::Fail("bad target " + target);
  struct C {
    int fd = -1;
    uint64_t seed = 0;
    uint64_t sent = 0;
    uint64_t recvd = 0;
    bool connected = false;
    bool shut = false;
    bool done = false;
  };
  std::vector<C> cs(static_cast<size_t>(conns));
  // Marks each closed descriptor with -1, so connections that finished earlier are not closed
  // twice.
  auto cleanup = [&] {
    for (auto& c : cs) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
  };
  // Taken before the sockets are made, so both the elapsed time and the limit include connecting.
  const auto start = std::chrono::steady_clock::now();
  auto fds = ns.Sockets(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, conns);
  if (!fds) return base::Fail(fds.error());
  for (int i = 0; i < conns; i++) {
    const int* fd = &(*fds)[i];
    cs[i].fd = *fd;
    // Each connection has its own seed, so bytes that end up on the wrong connection fail the
    // comparison.
    cs[i].seed = 0x1234567ull * (i + 1) + port;
  }
  for (int i = 0; i < conns; i++) {
    const int* fd = &cs[i].fd;
    // The sockets do not block, so EINPROGRESS is the usual answer and the real outcome is read
    // from SO_ERROR below.
    if (connect(*fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 && errno != EINPROGRESS) {
      const int e = errno;
      cleanup();
      return base::Fail(base::Error::FromErrno(e, "connect"));
    }
  }
  // No more room than the bytes need: fresh large buffers cost page faults on every call,
  // which is every connection of a one-at-a-time run.
  const size_t room = static_cast<size_t>(std::clamp<uint64_t>(bytes, 1, 256 * 1024));
  std::vector<uint8_t> wbuf(room), rbuf(room), want(room);
  std::vector<pollfd> pfds;
  std::vector<size_t> idx;
  TcpClientReport rep;
  const auto deadline = start + limit;
  for (;;) {
    pfds.clear();
    idx.clear();
    for (size_t i = 0; i < cs.size(); i++) {
      auto& c = cs[i];
      if (c.done) continue;
      short ev = POLLIN;
      // Write readiness is asked for only while needed. An idle socket is nearly always writable,
      // so poll would otherwise return at once and spin.
      if (!c.connected || c.sent < bytes) ev |= POLLOUT;
      pfds.push_back(pollfd{c.fd, ev, 0});
      idx.push_back(i);
    }
    if (pfds.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      uint64_t left = 0;
      for (auto& c : cs) left += c.done ? 0 : 1;
      cleanup();
      return base::Fail("clients did not finish in time: " + std::to_string(left) + " connections left");
    }
    // Wakes at least every 200 ms so that the deadline above is checked even when nothing moves.
    const int n = poll(pfds.data(), pfds.size(), 200);
    if (n < 0 && errno != EINTR) {
      cleanup();
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    for (size_t k = 0; k < pfds.size(); k++) {
      // Finished connections have no poll entry, so position k has to go through idx to find its
      // connection.
      auto& c = cs[idx[k]];
      const short re = pfds[k].revents;
      if (!re) continue;
      if (!c.connected && (re & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err) {
          cleanup();
          return base::Fail(base::Error::FromErrno(err, "connect"));
        }
        c.connected = true;
      }
      if ((re & POLLOUT) && c.sent < bytes) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(wbuf.size(), bytes - c.sent));
        // Rebuilt from the count of bytes sent, so a short write needs no saved remainder: if 600
        // of 1000 are taken, the next chunk starts at offset 600.
        FillPattern(c.seed, c.sent, wbuf.data(), chunk);
        const ssize_t w = write(c.fd, wbuf.data(), chunk);
        if (w > 0) {
          c.sent += static_cast<uint64_t>(w);
          rep.bytes_sent += static_cast<uint64_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          const int e = errno;
          cleanup();
          return base::Fail(base::Error::FromErrno(e, "write"));
        }
      }
      // Tells the server that no more data will come, which makes it close and gives the end of
      // stream awaited below. shut keeps this to one call.
      if (half_close && c.sent == bytes && !c.shut && c.connected) {
        shutdown(c.fd, SHUT_WR);
        c.shut = true;
      }
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        // Reads until the socket is empty, finished or failed. Hang-up and error events come here
        // too, so data still queued is checked before the end is seen.
        for (;;) {
          const ssize_t r = read(c.fd, rbuf.data(), rbuf.size());
          if (r > 0) {
            FillPattern(c.seed, c.recvd, want.data(), static_cast<size_t>(r));
            if (std::memcmp(want.data(), rbuf.data(), static_cast<size_t>(r)) != 0) {
              cleanup();
              return base::Fail("echoed bytes differ near offset " + std::to_string(c.recvd));
            }
            c.recvd += static_cast<uint64_t>(r);
            rep.bytes_checked += static_cast<uint64_t>(r);
            if (c.recvd > bytes) {
              cleanup();
              return base::Fail("more bytes echoed than sent");
            }
            if (!half_close && c.recvd == bytes) {
              c.done = true;
              close(c.fd);
              c.fd = -1;
              break;
            }
            continue;
          }
          if (r == 0) {
            // An end of stream counts as success only when the whole echo has arrived.
            if (c.recvd != bytes) {
              const uint64_t got = c.recvd;
              cleanup();
              return base::Fail("echo ended after " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
            }
            c.done = true;
            close(c.fd);
            c.fd = -1;
            break;
          }
          if (errno == EAGAIN || errno == EINTR) break;
          const int e = errno;
          cleanup();
          return base::Fail(base::Error::FromErrno(e, "read"));
        }
      }
    }
  }
  rep.elapsed = std::chrono::steady_clock::now() - start;
  cleanup();
  return rep;
}

base::Result<void> RunUdpEchoClient(NetnsTun& ns, const std::string& target, uint16_t port, int rounds, size_t size) {
  sockaddr_storage ss;
  socklen_t sl;
  if (!MakeSockaddr(target, port, &ss, &sl)) return base::Fail("bad target " + target);
  auto fd = ns.Socket(ss.ss_family, SOCK_DGRAM);
  if (!fd) return base::Fail(fd.error());
  // Closes the socket on each of the many ways out.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{*fd};
  timeval tv{0, 500 * 1000};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The 100 spare bytes expose a reply that is too long: for size 1000, one of 1050 bytes is seen
  // as 1050 rather than cut down to a length that matches.
  std::vector<uint8_t> out(size), in(size + 100);
  for (int r = 0; r < rounds; r++) {
    // Every round has its own pattern, so an echo from another round does not pass as this one.
    FillPattern(static_cast<uint64_t>(r) + 99, 0, out.data(), out.size());
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; attempt++) {
      if (sendto(*fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl) < 0) {
        return base::Fail(base::Error::FromErrno(errno, "sendto"));
      }
      sockaddr_storage from;
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(*fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      if (fl != sl || std::memcmp(&from, &ss, sl) != 0) return base::Fail("reply from another address");
      if (static_cast<size_t>(n) != out.size() || std::memcmp(in.data(), out.data(), out.size()) != 0) {
        return base::Fail("reply differs in round " + std::to_string(r));
      }
      ok = true;
    }
    if (!ok) return base::Fail("no reply in round " + std::to_string(r));
  }
  return base::Ok();
}

// Drops about the given percentage of the packets that arrive on ifname in the namespace; what it
// sends is untouched. The rule draws a number from 0 to 99 for each packet, so 5 drops those with
// 0 to 4. It stays in force until the namespace is deleted.
base::Result<void> DropArriving(NetnsTun& ns, const std::string& ifname, int percent) {
  const std::vector<std::vector<std::string>> cmds = {
      {"add", "table", "inet", "tovloss"},
      {"add", "chain", "inet", "tovloss", "in", "{ type filter hook prerouting priority -300 ; }"},
      {"add", "rule", "inet", "tovloss", "in", "iifname", ifname, "numgen", "random", "mod", "100", "<",
       std::to_string(percent), "drop"},
  };
  // The order matters, as the chain needs its table and the rule needs its chain. Each is a
  // separate nft run, and no shell is involved that would interpret the braces and semicolon.
  for (const auto& c : cmds) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), "nft"};
    argv.insert(argv.end(), c.begin(), c.end());
    if (RunProgram(argv) != 0) return base::Fail("nft " + c[0] + " " + c[2] + " in " + ns.name() + " failed");
  }
  return base::Ok();
}

}  // namespace platform::netstack::testing
