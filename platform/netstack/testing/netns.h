// Test support for running the stack against the kernel: a network namespace of the test's
// own with a TUN device, addresses and routes into it; sockets made inside it; an echo
// harness that runs the stack on the device; loss and reordering between device and stack;
// kernel TCP and UDP clients that check every byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/netstack/async_stack.h"
#include "platform/netstack/fd_link.h"

namespace platform::netstack::testing {

// Empty when this process may create namespaces and TUN devices; else why not.
std::string WhyCannotRun();

// Runs a program (no shell) and waits for it; its exit code, or -1.
int RunProgram(const std::vector<std::string>& argv);

// A namespace "tovns-<pid>-<n>" with tun0 (MTU `mtu`): tun0 has 10.213.0.1/24 and
// fd00:213::1/64, and 10.214.0.0/16 and fd00:214::/64 are routed into it. Removed (with
// the device) on destruction.
class NetnsTun {
 public:
  static base::Result<std::unique_ptr<NetnsTun>> Create(uint32_t mtu = 1500);
  // tun0 made with `queues` queues (a multi-queue device when more than one): the kernel
  // spreads flows over them, and sends a flow's packets back on the queue last written.
  static base::Result<std::unique_ptr<NetnsTun>> CreateQueues(uint32_t mtu, int queues);
  // A namespace with only its loopback up.
  static base::Result<std::unique_ptr<NetnsTun>> CreateEmpty();
  ~NetnsTun();
  NetnsTun(const NetnsTun&) = delete;
  NetnsTun& operator=(const NetnsTun&) = delete;

  const std::string& name() const { return name_; }
  int tun_fd() const { return tun_fds_.empty() ? -1 : tun_fds_[0]; }
  // Every queue's descriptor, the first one being tun_fd().
  const std::vector<int>& tun_fds() const { return tun_fds_; }
  // A socket made inside the namespace.
  base::Result<int> Socket(int domain, int type);
  // `n` of them at once.
  base::Result<std::vector<int>> Sockets(int domain, int type, int n);
  // Runs `fn` on a thread inside the namespace and waits for it.
  base::Result<void> RunInside(const std::function<void()>& fn);

  static constexpr const char* kTarget4 = "10.214.0.7";
  static constexpr const char* kTarget6 = "fd00:214::7";

 private:
  NetnsTun() = default;
  std::string name_;
  std::vector<int> tun_fds_;
};

// Two namespaces joined by a veth pair: "a" holds 10.215.0.1/24, "b" 10.215.0.2/24, both
// with MTU `mtu`. A plain kernel path to compare the TUN path with.
class VethPair {
 public:
  static base::Result<std::unique_ptr<VethPair>> Create(uint32_t mtu = 1500);
  ~VethPair();
  NetnsTun& a() { return *a_; }
  NetnsTun& b() { return *b_; }
  static constexpr const char* kAddrB = "10.215.0.2";

 private:
  VethPair() = default;
  std::unique_ptr<NetnsTun> a_, b_;
};

// A kernel echo server (one thread polling every connection) listening on port `port` of
// every address of a namespace, until destroyed.
class KernelEchoServer {
 public:
  static base::Result<std::unique_ptr<KernelEchoServer>> Start(NetnsTun& ns, uint16_t port);
  ~KernelEchoServer();

 private:
  KernelEchoServer() = default;
  void Loop();
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Drops and reorders packets with fixed chances, from a seeded generator. A held packet
// goes out after the next one, or by itself after 2 ms.
class Impairment : public std::enable_shared_from_this<Impairment> {
 public:
  using Out = std::function<void(std::span<const uint8_t>)>;
  Impairment(double loss, double reorder, uint64_t seed, Out out);
  void Pass(std::span<const uint8_t> packet);
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t reordered() const { return reordered_.load(); }

 private:
  void FlushHeld(uint64_t generation);

  const double loss_;
  const double reorder_;
  Out out_;
  std::mutex mu_;
  uint64_t rng_;
  std::vector<uint8_t> held_;
  bool holding_ = false;
  uint64_t generation_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> reordered_{0};
};

// The stack on the device's descriptor, echoing every TCP connection and UDP datagram.
class EchoHarness {
 public:
  struct Options {
    StackOptions stack;
    double loss = 0;
    double reorder = 0;
    uint64_t seed = 1;
    // Read buffer of each echoed connection.
    size_t read_buffer = 64 * 1024;
    // Shards of the stack over the one device (Start).
    size_t shards = 1;
  };
  static base::Result<std::unique_ptr<EchoHarness>> Start(int tun_fd, Options opts);
  // One shard per queue: queue i is read on the runtime's loop i and written by shard i
  // only (without loss or reordering).
  static base::Result<std::unique_ptr<EchoHarness>> StartQueues(const std::vector<int>& tun_fds, Options opts);
  ~EchoHarness();
  void Stop();

  AsyncStack& stack() { return *stack_; }
  uint64_t connections_seen() const { return state_->connections.load(); }
  uint64_t echoed_bytes() const { return state_->echoed.load(); }
  // Echoed connections whose handler ran on a loop other than its shard's.
  uint64_t off_shard_handlers() const { return state_->off_shard.load(); }
  std::string ImpairmentSummary() const;

  struct State {
    size_t read_buffer = 64 * 1024;
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> echoed{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> off_shard{0};
    base::Context ctx;
  };

 private:
  // Writes to the device through the outbound impairment (if any).
  class Link : public LinkWriter {
   public:
    explicit Link(int fd) : fd_(fd) {}
    bool WritePacket(std::span<const uint8_t> p) override;
    FdLink fd_;
    std::shared_ptr<Impairment> impair;
  };

  EchoHarness() = default;
  std::unique_ptr<Link> link_;
  std::vector<std::unique_ptr<FdLink>> queue_links_;
  std::shared_ptr<AsyncStack> stack_;
  std::shared_ptr<Impairment> in_impair_;
  std::shared_ptr<State> state_;
  base::CancelFunc cancel_;
  base::Task<base::Result<void>> loop_;
  std::vector<base::Task<base::Result<void>>> queue_loops_;
  bool stopped_ = false;
};

// Kernel TCP clients inside the namespace: `conns` connections to target:port at once,
// each sending `bytes` of a pattern of its own, half-closing, and reading the echo back to
// its end; every byte is checked. Fails with the first problem or when `limit` passes.
struct TcpClientReport {
  uint64_t bytes_sent = 0;
  uint64_t bytes_checked = 0;
  std::chrono::nanoseconds elapsed{0};
};
// Without `half_close` a client closes once its whole echo is back instead of half-closing
// after sending (a proxy's policy may end a half-closed connection's downlink after a short
// pause, which a loaded machine can exceed).
base::Result<TcpClientReport> RunTcpEchoClients(NetnsTun& ns, const std::string& target, uint16_t port, int conns,
                                                uint64_t bytes, std::chrono::seconds limit, bool half_close = true);

// Drops `percent` of the packets arriving on `ifname` inside `ns`, chosen by nftables'
// random numbers (IPv4 and IPv6). Needs the nft program.
base::Result<void> DropArriving(NetnsTun& ns, const std::string& ifname, int percent);

// UDP round trips from a kernel socket inside the namespace; each datagram must come back
// unchanged, from the address it was sent to.
base::Result<void> RunUdpEchoClient(NetnsTun& ns, const std::string& target, uint16_t port, int rounds, size_t size);

}  // namespace platform::netstack::testing
