// The stack's endpoints (TcpConn) through the Conn conformance suite. Each pair is a kernel
// TCP socket inside a namespace of the test's own, connected through its TUN device to the
// stack, which hands the endpoint to the test. The kernel socket is the peer: a small
// blocking Conn on the worker pool that only carries bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "base/channel.h"
#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "platform/netstack/async_stack.h"
#include "platform/netstack/fd_link.h"
#include "platform/netstack/testing/netns.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace platform::netstack {
namespace {

// A connected kernel socket in blocking mode, its calls run on the worker pool.
class KernelPeer final : public base::Conn {
 public:
  explicit KernelPeer(int fd) : fd_(fd) {}
  ~KernelPeer() override {
    Close();
    ::close(fd_);
  }
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    const int fd = fd_;
    const size_t cap = buf.size();
    auto recv = [fd, cap]() -> base::Result<std::vector<uint8_t>> {
      std::vector<uint8_t> tmp(cap);
      const ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
      if (n < 0) return base::Fail(base::Error::FromErrno(errno, "recv"));
      tmp.resize(static_cast<size_t>(n));
      return tmp;
    };
    // Named, never a temporary inside the co_await.
    auto got = co_await base::RunBlocking(ctx, std::move(recv));
    if (!got) co_return base::Fail(got.error());
    if (!*got) co_return base::Fail(got->error());
    if ((*got)->empty()) co_return base::Fail(base::Eof());
    std::copy((*got)->begin(), (*got)->end(), buf.begin());
    co_return (*got)->size();
  }
  asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    const int fd = fd_;
    std::vector<uint8_t> copy(data.begin(), data.end());
    auto send = [fd, copy = std::move(copy)]() -> base::Result<void> {
      size_t off = 0;
      while (off < copy.size()) {
        const ssize_t n = ::send(fd, copy.data() + off, copy.size() - off, MSG_NOSIGNAL);
        if (n < 0) return base::Fail(base::Error::FromErrno(errno, "send"));
        off += static_cast<size_t>(n);
      }
      return base::Ok();
    };
    auto sent = co_await base::RunBlocking(ctx, std::move(send));
    if (!sent) co_return base::Fail(sent.error());
    co_return *sent;
  }
  // Wakes blocked calls; the descriptor is closed with the object.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  base::Result<void> CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return base::Ok();
  }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  const int fd_;
};

using Accepted = base::Channel<std::shared_ptr<TcpConn>>;

asio::awaitable<void> HandOver(std::shared_ptr<Accepted> q, base::Context ctx, TcpForwardRequest req) {
  auto conn = co_await req.CreateEndpoint(ctx);
  if (!conn) {
    req.Complete(true);
    co_return;
  }
  (void)q->TrySend(*conn);
}

// The namespace and the device link; they go when the read loop has ended.
struct Device {
  std::unique_ptr<testing::NetnsTun> ns;
  std::unique_ptr<FdLink> link;
};

// The stack on the device, for one pair. Released on an event loop, so it never waits: it
// closes the stack and cancels the read loop, which lets go of the device.
struct Rig {
  std::shared_ptr<Device> device = std::make_shared<Device>();
  std::shared_ptr<AsyncStack> stack;
  std::shared_ptr<Accepted> accepted = std::make_shared<Accepted>(4);
  base::TaskGroup tasks;
  ~Rig() {
    if (stack) stack->Close();
  }
};

asio::awaitable<void> ReadLoop(base::Context ctx, std::shared_ptr<Device> device, PacketBatchFunc deliver) {
  (void)co_await RunReadLoop(ctx, device->ns->tun_fd(), 1500, std::move(deliver));
}

// The close of a pair: the stack with its handler tasks, then the read loop.
asio::awaitable<void> CloseRig(std::shared_ptr<Rig> rig) {
  auto handlers = co_await rig->stack->Close(5s);
  EXPECT_TRUE(handlers) << (handlers ? "" : handlers.error().Text());
  auto loop = co_await rig->tasks.Close(5s);
  EXPECT_TRUE(loop) << (loop ? "" : loop.error().Text());
}

asio::awaitable<base::Result<base::testkit::ConnPair>> StackPair() {
  auto rig = std::make_shared<Rig>();
  BASE_CO_ASSIGN_OR_RETURN(rig->device->ns, testing::NetnsTun::Create(1500));
  rig->device->link = std::make_unique<FdLink>(rig->device->ns->tun_fd());
  rig->stack = AsyncStack::Create(rig->device->link.get());
  auto q = rig->accepted;
  const base::Context group_ctx = rig->tasks.ctx();
  rig->stack->SetTcpHandler([q, group_ctx](TcpForwardRequest r) { return HandOver(q, group_ctx, std::move(r)); });
  std::weak_ptr<AsyncStack> weak = rig->stack;
  PacketBatchFunc deliver = [weak](std::span<const std::span<const uint8_t>> batch) {
    if (auto s = weak.lock()) s->DeliverBatch(batch);
  };
  rig->tasks.Spawn(ReadLoop(group_ctx, rig->device, std::move(deliver)));

  BASE_CO_ASSIGN_OR_RETURN(int fd, rig->device->ns->Socket(AF_INET, SOCK_STREAM));
  auto peer = std::make_shared<KernelPeer>(fd);
  const base::Context bg;
  auto connect = [fd]() -> base::Result<void> {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    ::inet_pton(AF_INET, testing::NetnsTun::kTarget4, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return base::Fail(base::Error::FromErrno(errno, "connect"));
    return base::Ok();
  };
  auto connected = co_await base::RunBlocking(bg, std::move(connect));
  if (!connected) co_return base::Fail(connected.error());
  if (!*connected) co_return base::Fail(connected->error());
  auto [ctx, cancel] = base::WithTimeout(bg, 10s);
  auto endpoint = co_await q->Receive(ctx);
  cancel();
  BASE_CO_ASSIGN_OR_RETURN(std::shared_ptr<TcpConn> conn, std::move(endpoint));
  co_return base::testkit::ConnPair{conn, peer, rig, [rig] { return CloseRig(rig); }};
}

TOV_CONN_CONFORMANCE(Netstack, base::testkit::ConnCase{"tcp_endpoint", StackPair, {.half_close = true}});

}  // namespace
}  // namespace platform::netstack

// Skips the whole binary where namespaces cannot be made (the suite has no hook of its own).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string why = platform::netstack::testing::WhyCannotRun();
  if (!why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  return RUN_ALL_TESTS();
}
