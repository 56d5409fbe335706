// The stack against the Linux kernel: kernel sockets in a namespace of the test's own talk
// through a TUN device to the stack, which echoes every connection and datagram.
//
// Sizes are settings so that the sanitizer build stays quick: TOV_NETSTACK_BIG_BYTES (the
// single large transfer, each way; 1073741824 for the full run), TOV_NETSTACK_IMPAIRED_BYTES
// (the large transfer under loss and reordering).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"

namespace platform::netstack {
namespace {

using namespace std::chrono_literals;
using testing::EchoHarness;
using testing::NetnsTun;

// Every connection of the harness's stack ends, and every request with it.
void ExpectAllClosedIn(EchoHarness& h) {
  EXPECT_TRUE(
      base::testkit::Eventually([&] { return h.stack().Connections() == 0 && h.stack().Inflight() == 0; }, 10000ms))
      << h.stack().Connections() << " connections, " << h.stack().Inflight() << " requests left";
}

uint64_t SizeSetting(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  return std::strtoull(v, nullptr, 10);
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing::WhyCannotRun();
    if (!why.empty()) GTEST_SKIP() << why;
    auto ns = NetnsTun::Create(1500);
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
  }
  void TearDown() override {
    if (harness_) {
      EXPECT_EQ(harness_->stack().Stats().tcp_syn_over_limit, 0u);
      harness_.reset();
    }
    ns_.reset();
  }
  void StartHarness(EchoHarness::Options o = {}) {
    o.stack.verify_checksums = true;
    auto h = EchoHarness::Start(ns_->tun_fd(), o);
    ASSERT_TRUE(h) << h.error().Text();
    harness_ = std::move(*h);
  }
  void ExpectAllClosed() { ExpectAllClosedIn(*harness_); }

  std::unique_ptr<NetnsTun> ns_;
  std::unique_ptr<EchoHarness> harness_;
};

TEST_F(NetnsTest, ManyParallelConnections) {
  StartHarness();
  struct Case {
    const char* target;
    int conns;
  } cases[] = {{NetnsTun::kTarget4, 64}, {NetnsTun::kTarget6, 32}};
  for (const auto& c : cases) {
    auto r = testing::RunTcpEchoClients(*ns_, c.target, 8080, c.conns, 256 * 1024, 60s);
    ASSERT_TRUE(r) << c.target << ": " << r.error().Text();
    EXPECT_EQ(r->bytes_checked, static_cast<uint64_t>(c.conns) * 256 * 1024);
  }
  EXPECT_EQ(harness_->connections_seen(), 96u);
  ExpectAllClosed();
  EXPECT_EQ(harness_->stack().MemoryInUse(), 0u);
}

TEST_F(NetnsTest, LargeTransferBothWays) {
  StartHarness();
  const uint64_t bytes = SizeSetting("TOV_NETSTACK_BIG_BYTES", 32ull << 20);
  auto r = testing::RunTcpEchoClients(*ns_, NetnsTun::kTarget4, 443, 1, bytes, 1800s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->bytes_checked, bytes);
  const double secs = std::chrono::duration<double>(r->elapsed).count();
  std::printf("%llu bytes each way in %.2f s: %.1f Mbit/s each way\n", static_cast<unsigned long long>(bytes), secs,
              static_cast<double>(bytes) * 8 / secs / 1e6);
  ExpectAllClosed();
}

TEST_F(NetnsTest, LossAndReorderingBothWays) {
  EchoHarness::Options o;
  o.loss = 0.02;
  o.reorder = 0.02;
  o.seed = 7;
  StartHarness(o);
  const uint64_t bytes = SizeSetting("TOV_NETSTACK_IMPAIRED_BYTES", 8ull << 20);
  auto big = testing::RunTcpEchoClients(*ns_, NetnsTun::kTarget4, 443, 1, bytes, 1800s);
  ASSERT_TRUE(big) << big.error().Text() << " (" << harness_->ImpairmentSummary() << ")";
  EXPECT_EQ(big->bytes_checked, bytes);
  auto many = testing::RunTcpEchoClients(*ns_, NetnsTun::kTarget6, 443, 16, 128 * 1024, 120s);
  ASSERT_TRUE(many) << many.error().Text() << " (" << harness_->ImpairmentSummary() << ")";
  std::printf("impairment: %s\n", harness_->ImpairmentSummary().c_str());
  const auto stats = harness_->stack().Stats();
  EXPECT_GT(stats.tcp_retransmits, 0u);
  ExpectAllClosed();
}

// Packets toward the application dropped in the kernel (as a full TUN queue does): every
// byte still arrives, on one large connection and on several at once.
TEST_F(NetnsTest, LossTowardTheApplication) {
  if (testing::RunProgram({"nft", "--version"}) != 0) GTEST_SKIP() << "no nft program";
  StartHarness();
  ASSERT_TRUE(testing::DropArriving(*ns_, "tun0", 5));
  const uint64_t bytes = SizeSetting("TOV_NETSTACK_IMPAIRED_BYTES", 8ull << 20);
  auto big = testing::RunTcpEchoClients(*ns_, NetnsTun::kTarget4, 443, 1, bytes, 1800s);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->bytes_checked, bytes);
  auto many = testing::RunTcpEchoClients(*ns_, NetnsTun::kTarget6, 443, 8, 256 * 1024, 300s);
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_EQ(many->bytes_checked, 8u * 256 * 1024);
  const auto st = harness_->stack().Stats();
  std::printf("%llu bytes in %.2f s; retransmits %llu, timeouts %llu, lost retransmissions %llu\n",
              static_cast<unsigned long long>(bytes), std::chrono::duration<double>(big->elapsed).count(),
              static_cast<unsigned long long>(st.tcp_retransmits), static_cast<unsigned long long>(st.tcp_timeouts),
              static_cast<unsigned long long>(st.tcp_lost_retransmits));
  EXPECT_GT(st.tcp_retransmits, 0u);
  ExpectAllClosed();
}

TEST_F(NetnsTest, UdpRoundTrips) {
  StartHarness();
  for (const char* target : {NetnsTun::kTarget4, NetnsTun::kTarget6}) {
    // Datagrams over the MTU arrive in fragments and are put together again.
    for (size_t size : {1u, 512u, 1400u, 4000u, 20000u}) {
      auto r = testing::RunUdpEchoClient(*ns_, target, 5353, 20, size);
      ASSERT_TRUE(r) << target << " " << size << ": " << r.error().Text();
    }
  }
  EXPECT_GE(harness_->stack().Stats().udp_in, 200u);
  EXPECT_GE(harness_->stack().Stats().reassembled, 80u);
}

TEST_F(NetnsTest, ConnectionsBeyondTheLimitAreUnanswered) {
  EchoHarness::Options o;
  o.stack.max_inflight = 4;
  StartHarness(o);
  // Four connections held open take every slot; the fifth SYN gets no answer.
  std::vector<int> fds;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9000);
  inet_pton(AF_INET, NetnsTun::kTarget4, &sa.sin_addr);
  for (int i = 0; i < 5; i++) {
    auto fd = ns_->Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    ASSERT_TRUE(fd);
    fds.push_back(*fd);
    connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  auto connected = [&](int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, ms) != 1) return false;
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    return err == 0;
  };
  for (int i = 0; i < 4; i++) EXPECT_TRUE(connected(fds[i], 5000)) << i;
  EXPECT_FALSE(connected(fds[4], 1500));
  EXPECT_GE(harness_->stack().Stats().tcp_syn_over_limit, 1u);
  // One ends: the kernel's next SYN retransmission gets through.
  close(fds[0]);
  EXPECT_TRUE(connected(fds[4], 5000));
  for (size_t i = 1; i < fds.size(); i++) close(fds[i]);
  ExpectAllClosed();
  harness_.reset();
}

// The connections split over shards, over one device or over the queues of a multi-queue
// device (queue i read on loop i, written by shard i only).
struct ShardedSetup {
  const char* name;
  int queues;
  size_t shards;
};

class ShardedNetnsTest : public ::testing::TestWithParam<ShardedSetup> {
 protected:
  void SetUp() override {
    const std::string why = testing::WhyCannotRun();
    if (!why.empty()) GTEST_SKIP() << why;
    auto ns = NetnsTun::CreateQueues(1500, GetParam().queues);
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
    EchoHarness::Options o;
    o.stack.verify_checksums = true;
    o.shards = GetParam().shards;
    auto h = GetParam().queues > 1 ? EchoHarness::StartQueues(ns_->tun_fds(), o) : EchoHarness::Start(ns_->tun_fd(), o);
    ASSERT_TRUE(h) << h.error().Text();
    harness_ = std::move(*h);
    ASSERT_EQ(harness_->stack().Shards(), GetParam().queues > 1 ? static_cast<size_t>(GetParam().queues) : o.shards);
  }
  void TearDown() override {
    harness_.reset();
    ns_.reset();
  }
  void ExpectAllClosed() { ExpectAllClosedIn(*harness_); }

  std::unique_ptr<NetnsTun> ns_;
  std::unique_ptr<EchoHarness> harness_;
};

TEST_P(ShardedNetnsTest, ConcurrentStreamsSpreadOverShards) {
  struct Case {
    const char* target;
    int conns;
    uint64_t bytes;
  } cases[] = {{NetnsTun::kTarget4, 64, 512 * 1024}, {NetnsTun::kTarget6, 32, 256 * 1024}};
  uint64_t conns = 0;
  for (const auto& c : cases) {
    auto r = testing::RunTcpEchoClients(*ns_, c.target, 8080, c.conns, c.bytes, 120s);
    ASSERT_TRUE(r) << c.target << ": " << r.error().Text();
    EXPECT_EQ(r->bytes_checked, static_cast<uint64_t>(c.conns) * c.bytes);
    conns += static_cast<uint64_t>(c.conns);
  }
  EXPECT_EQ(harness_->connections_seen(), conns);
  // Every shard took connections, and each connection was served on its shard's loop only.
  for (size_t i = 0; i < harness_->stack().Shards(); i++) {
    EXPECT_GT(harness_->stack().WithStack([](Stack& s) { return s.stats().tcp_requests; }, i), 0u) << "shard " << i;
  }
  EXPECT_EQ(harness_->off_shard_handlers(), 0u);
  EXPECT_EQ(harness_->stack().Stats().tcp_syn_over_limit, 0u);
  ExpectAllClosed();
  EXPECT_EQ(harness_->stack().MemoryInUse(), 0u);
}

TEST_P(ShardedNetnsTest, FragmentedDatagramsReachTheirFlowsShard) {
  // Fragments all go to one shard; the datagram they make goes on to its flow's shard. Each
  // client round uses a socket of its own, so the flows land on different shards.
  for (const char* target : {NetnsTun::kTarget4, NetnsTun::kTarget6}) {
    for (size_t size : {1u, 1400u, 4000u, 20000u, 4000u, 20000u, 4000u, 20000u}) {
      auto r = testing::RunUdpEchoClient(*ns_, target, 5353, 5, size);
      ASSERT_TRUE(r) << target << " " << size << ": " << r.error().Text();
    }
  }
  EXPECT_GE(harness_->stack().Stats().reassembled, 60u);
  EXPECT_EQ(harness_->stack().Stats().udp_unhandled, 0u);
}

TEST_P(ShardedNetnsTest, StopUnderLoadLeavesNothing) {
  // Many streams in flight when the stack goes: every connection ends, every handler returns
  // and the buffers go back (the sanitizer build reports what leaks).
  auto ns = ns_.get();
  std::thread clients([ns] { (void)testing::RunTcpEchoClients(*ns, NetnsTun::kTarget4, 8080, 32, 64ull << 20, 60s); });
  EXPECT_TRUE(base::testkit::Eventually([&] { return harness_->echoed_bytes() > (8u << 20); }, 60000ms));
  EXPECT_GT(harness_->stack().Connections(), 0u);
  harness_->Stop();
  EXPECT_EQ(harness_->stack().Connections(), 0u);
  EXPECT_EQ(harness_->stack().RunningHandlers(), 0u);
  EXPECT_TRUE(base::testkit::Eventually([&] { return harness_->stack().MemoryInUse() == 0; }, 10000ms))
      << harness_->stack().MemoryInUse() << " bytes held";
  clients.join();
}

INSTANTIATE_TEST_SUITE_P(Setups, ShardedNetnsTest,
                         ::testing::Values(ShardedSetup{"ShardsOverOneQueue", 1, 4},
                                           ShardedSetup{"OneShardPerQueue", 4, 0}),
                         [](const ::testing::TestParamInfo<ShardedSetup>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace platform::netstack
