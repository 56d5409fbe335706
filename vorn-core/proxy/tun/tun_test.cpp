#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/testing/testing.h"
#include "platform/netstack/checksum.h"
#include "vorn-core/common/ctx/ctx.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/tun/handler.h"
#include "vorn-core/proxy/tun/stack.h"

namespace vorn::proxy::tun {
namespace {

using namespace std::chrono_literals;

// A device in memory: the test queues packets for the stack and sees what it writes.
// `stuck` makes Wait ignore wake-ups, as a read loop that never returns. The read loop runs
// on a thread of its own, as with the real device: the test waits for what it signals.
class FakeTun final : public Tun,
                      public UserspaceTun,
                      public UserspaceDevice,
                      public std::enable_shared_from_this<FakeTun> {
 public:
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override {
    std::lock_guard lk(mu);
    closed++;
    return base::Ok();
  }
  void WakeReader() override {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  }
  base::Result<std::optional<DevicePacket>> ReadPacket() override {
    std::lock_guard lk(mu);
    if (fail_reads) return base::Fail("device gone");
    if (in.empty()) return std::optional<DevicePacket>();
    current = std::move(in.front());
    in.pop_front();
    DevicePacket p;
    p.data = current;
    p.version = current.empty() ? 0 : uint8_t(current[0] >> 4);
    return std::optional<DevicePacket>(p);
  }
  void Wait() override {
    std::unique_lock lk(mu);
    while (stuck || !(woken || !in.empty())) {
      if (stuck && !parked) {
        parked = true;
        parked_cv.notify_all();
      }
      cv.wait(lk);
    }
    parked = false;
    woken = false;
  }
  bool WritePacket(std::span<const std::span<const uint8_t>> pieces) override {
    std::vector<uint8_t> p;
    for (auto s : pieces) p.insert(p.end(), s.begin(), s.end());
    std::lock_guard lk(mu);
    out.push_back(std::move(p));
    return true;
  }
  base::Result<std::shared_ptr<LinkEndpoint>> newEndpoint() override {
    return std::make_shared<LinkEndpoint>(1500, shared_from_this());
  }
  // The read loop is done with a packet: it has handed it to the stack (or dropped it).
  void ReleasePacket() override {
    std::lock_guard lk(mu);
    released++;
    released_cv.notify_all();
  }
  // Blocks the test thread until the read loop is done with `n` packets in all.
  bool WaitReleased(int n) {
    std::unique_lock lk(mu);
    return released_cv.wait_for(lk, std::chrono::seconds(30), [&] { return released >= n; });
  }
  void Push(std::vector<uint8_t> p) {
    std::lock_guard lk(mu);
    in.push_back(std::move(p));
    cv.notify_all();
  }
  // Makes the read loop stick in its next (or current) Wait.
  void Stick() {
    std::lock_guard lk(mu);
    stuck = true;
    cv.notify_all();
  }
  // True once the read loop sits in Wait while stuck; bounded so that a broken loop fails
  // the test instead of hanging it.
  bool WaitParked() {
    std::unique_lock lk(mu);
    return parked_cv.wait_for(lk, std::chrono::seconds(30), [&] { return parked; });
  }
  void Unstick() {
    std::lock_guard lk(mu);
    stuck = false;
    cv.notify_all();
  }
  std::vector<std::vector<uint8_t>> Out() {
    std::lock_guard lk(mu);
    return out;
  }
  int Closed() {
    std::lock_guard lk(mu);
    return closed;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable parked_cv;
  std::condition_variable released_cv;
  int released = 0;
  bool parked = false;
  std::deque<std::vector<uint8_t>> in;
  std::vector<uint8_t> current;
  std::vector<std::vector<uint8_t>> out;
  bool woken = false;
  bool stuck = false;
  bool fail_reads = false;
  int closed = 0;
};

// Records every dispatched session and, for UDP, collects its datagrams once released.
class RecordingDispatcher final : public routing::Dispatcher {
 public:
  struct Session {
    base::Context ctx;
    net::Destination dest;
    transport::Link link;
  };
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination) override {
    co_return base::Fail("not used");
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                          transport::Link link) override {
    {
      std::lock_guard lk(mu);
      sessions.push_back({ctx, dest, link});
    }
    changed.notify_all();
    base::Context c = ctx;
    auto r = co_await base::WaitFor(c, release);
    (void)r;
    // Read until the session ends.
    for (;;) {
      auto got = co_await link.Reader->ReadMultiBuffer();
      {
        std::lock_guard lk(mu);
        for (auto& b : got.mb) {
          read.push_back({b.String(), b.UDP});
          b.Release();
        }
      }
      changed.notify_all();
      if (got.err) break;
    }
    co_return base::Ok();
  }
  // Block the test thread until `n` sessions came in, or `n` datagrams were read, in all.
  bool WaitSessions(size_t n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, std::chrono::seconds(30), [&] { return sessions.size() >= n; });
  }
  bool WaitRead(size_t n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, std::chrono::seconds(30), [&] { return read.size() >= n; });
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<Session> sessions;
  std::vector<std::pair<std::string, std::optional<net::Destination>>> read;
  base::Event release;
};

std::vector<uint8_t> Udp4(std::array<uint8_t, 4> src, uint16_t sport, std::array<uint8_t, 4> dst, uint16_t dport,
                          std::string_view payload, uint8_t version = 4) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  p[0] = uint8_t(version << 4 | 5);
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  size_t ulen = 8 + payload.size();
  p[24] = uint8_t(ulen >> 8);
  p[25] = uint8_t(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // The header checksum, as the kernel fills it in; no UDP checksum (IPv4 allows none).
  platform::netstack::Checksum sum;
  sum.Add(p.data(), 20);
  platform::netstack::StoreChecksum(p.data() + 10, sum.Finish());
  return p;
}

net::Destination UdpDest(const char* ip, uint16_t port) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), net::Network::UDP};
}

class TunHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::make_shared<FakeTun>();
    dispatcher_ = std::make_shared<RecordingDispatcher>();
    Config cfg;
    cfg.set_name("tov-tun");
    cfg.set_mtu(1500);
    cfg.set_user_level(7);
    Handler::Options opts;
    auto dev = dev_;
    opts.newTun = [dev](const std::string&, uint32_t) -> base::Result<std::shared_ptr<Tun>> { return dev; };
    opts.clock = &clock_;
    handler_ = Handler::New(cfg, opts);
    auto in = std::make_shared<session::Inbound>();
    in->Tag = "tun-in";
    base::Context ctx = session::ContextWithInbound(base::Context::Background(), in);
    ASSERT_TRUE(handler_->Init(ctx, nullptr, dispatcher_));
  }
  void TearDown() override {
    if (!handler_) return;
    dev_->Unstick();
    dispatcher_->release.Set();
    auto r = base::testkit::RunCo(handler_->Close());
    (void)r;
  }
  size_t Sessions() {
    std::lock_guard lk(dispatcher_->mu);
    return dispatcher_->sessions.size();
  }

  base::ManualClock clock_;
  std::shared_ptr<FakeTun> dev_;
  std::shared_ptr<RecordingDispatcher> dispatcher_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(TunHandlerTest, UdpSessionQueuesSixteenInOrderAndKeepsEachDestination) {
  // 17 datagrams from one source before the session reads: the 17th is dropped. The
  // second destination joins the same session (full cone) and keeps its own address.
  for (int i = 0; i < 17; i++) {
    std::array<uint8_t, 4> to = i == 3 ? std::array<uint8_t, 4>{10, 0, 0, 9} : std::array<uint8_t, 4>{10, 0, 0, 8};
    dev_->Push(Udp4({10, 0, 0, 2}, 5000, to, 7000, "d" + std::to_string(i)));
  }
  // The read loop hands each packet to the stack before it lets it go.
  ASSERT_TRUE(dev_->WaitReleased(17));
  ASSERT_EQ(handler_->stack()->stack()->Stats().udp_in, 17u);
  ASSERT_TRUE(dispatcher_->WaitSessions(1));
  EXPECT_EQ(Sessions(), 1u);
  dispatcher_->release.Set();
  ASSERT_TRUE(dispatcher_->WaitRead(16));
  {
    std::lock_guard lk(dispatcher_->mu);
    ASSERT_EQ(dispatcher_->read.size(), 16u);
  }
  std::lock_guard lk(dispatcher_->mu);
  const auto& s = dispatcher_->sessions[0];
  EXPECT_EQ(s.dest, UdpDest("10.0.0.8", 7000));
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(dispatcher_->read[i].first, "d" + std::to_string(i));
    if (i == 3) {
      ASSERT_TRUE(dispatcher_->read[i].second);
      EXPECT_EQ(*dispatcher_->read[i].second, UdpDest("10.0.0.9", 7000));
    } else {
      EXPECT_FALSE(dispatcher_->read[i].second) << i;
    }
  }
  // The session records.
  auto in = session::InboundFromContext(s.ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Name, "tun");
  EXPECT_EQ(in->Tag, "tun-in");
  EXPECT_EQ(in->Source, UdpDest("10.0.0.2", 5000));
  EXPECT_EQ(in->CanSpliceCopy.Load(), 3);
  ASSERT_TRUE(in->User);
  EXPECT_EQ(in->User->Level, 7u);
  EXPECT_NE(ctx::IDFromContext(s.ctx), 0u);
  EXPECT_EQ(session::OutboundsFromContext(s.ctx).size(), 1u);
}

TEST_F(TunHandlerTest, PacketsThatAreNotTakenMakeNoSession) {
  dev_->Push(Udp4({10, 0, 0, 2}, 5000, {10, 0, 0, 8}, 7000, "x", /*version=*/5));  // first nibble 5
  dev_->Push(Udp4({10, 0, 0, 2}, 5001, {10, 0, 0, 8}, 7000, ""));                  // empty payload
  dev_->Push(Udp4({10, 0, 0, 2}, 5002, {10, 0, 0, 8}, 7000, "y"));
  ASSERT_TRUE(dev_->WaitReleased(3));
  ASSERT_TRUE(dispatcher_->WaitSessions(1));
  EXPECT_EQ(Sessions(), 1u);
  auto st = handler_->stack()->stack()->Stats();
  EXPECT_EQ(st.packets_in, 2u);  // the version-5 packet never reached the stack
  EXPECT_EQ(st.udp_unhandled, 1u);
  EXPECT_EQ(handler_->stack()->udp()->Sessions(), 1u);
}

TEST_F(TunHandlerTest, DnsHookTakesPort53OnlyWhileInstalled) {
  std::atomic<int> hooked{0};
  TovSetDNSHook([&](std::span<const uint8_t> q, const net::Destination& dst, auto reply) {
    EXPECT_EQ(dst.Port, net::Port(53));
    std::string answer = "A:" + std::string(q.begin(), q.end());
    auto r = reply(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    EXPECT_TRUE(r);
    hooked++;  // counted once the answer is out
    return true;
  });
  dev_->Push(Udp4({10, 0, 0, 2}, 5353, {1, 1, 1, 1}, 53, "q1"));
  // The stack asks the hook while the read loop hands it the packet.
  ASSERT_TRUE(dev_->WaitReleased(1));
  ASSERT_EQ(hooked.load(), 1);
  EXPECT_EQ(Sessions(), 0u);
  // The answer went back from 1.1.1.1:53 to the application.
  auto out = dev_->Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 28u + 4);
  EXPECT_EQ(std::string(out[0].begin() + 28, out[0].end()), "A:q1");
  EXPECT_EQ(out[0][12], 1);
  EXPECT_EQ((out[0][20] << 8) | out[0][21], 53);
  EXPECT_EQ((out[0][22] << 8) | out[0][23], 5353);

  TovSetDNSHook(nullptr);
  dev_->Push(Udp4({10, 0, 0, 2}, 5353, {1, 1, 1, 1}, 53, "q2"));
  ASSERT_TRUE(dispatcher_->WaitSessions(1));
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(dispatcher_->sessions[0].dest, UdpDest("1.1.1.1", 53));
}

TEST_F(TunHandlerTest, RawUdpReplyLayouts) {
  std::string payload(100, 'p');
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto& st = *handler_->stack();
  ASSERT_TRUE(st.writeRawUDPPacket(bytes, UdpDest("10.0.0.8", 7000), UdpDest("10.0.0.2", 5000)));
  ASSERT_TRUE(st.writeRawUDPPacket(bytes, UdpDest("fd00::8", 7000), UdpDest("fd00::2", 5000)));
  auto out = dev_->Out();
  ASSERT_EQ(out.size(), 2u);
  const auto& v4 = out[0];
  ASSERT_EQ(v4.size(), 128u);
  EXPECT_EQ(v4[0], 0x45);
  EXPECT_EQ((v4[2] << 8) | v4[3], 128);
  EXPECT_EQ(v4[8], 64);
  EXPECT_EQ(v4[9], 17);
  EXPECT_EQ((v4[24] << 8) | v4[25], 108);
  platform::netstack::Checksum sum;
  sum.Add(v4.data(), 20);
  EXPECT_TRUE(sum.Verifies());
  const auto& v6 = out[1];
  ASSERT_EQ(v6.size(), 148u);
  EXPECT_EQ(v6[0] >> 4, 6);
  EXPECT_EQ((v6[4] << 8) | v6[5], 108);
  EXPECT_EQ(v6[6], 17);
  EXPECT_EQ(v6[7], 64);
}

TEST_F(TunHandlerTest, ReleaseWithAnEndingLoopClosesTheDevice) {
  EXPECT_EQ(tovRegistered(), 1u);
  auto r = base::testkit::RunCo(handler_->Close());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(dev_->Closed(), 1);
  EXPECT_EQ(tovRegistered(), 0u);
  // A second release finds nothing.
  auto again = base::testkit::RunCo(TovCloseAll());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(dev_->Closed(), 1);
}

// The read loop is parked in the device's wait and ignores the release's wake-up.
TEST_F(TunHandlerTest, StuckReadLoopAfterThreeSecondsLeavesTheDevice) {
  dev_->Stick();
  ASSERT_TRUE(dev_->WaitParked());
  auto task = base::Spawn(TovCloseAll());
  clock_.WaitForPending(1);
  clock_.Advance(2999ms);
  EXPECT_FALSE(task.Done());
  clock_.Advance(1ms);
  ASSERT_TRUE(task.BlockingWait(5000ms));
  auto r = task.Take();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), kLoopStuckMessage);
  EXPECT_EQ(dev_->Closed(), 0);
  EXPECT_EQ(tovRegistered(), 0u);
}

// The registered creator inside a core instance: the handler is made at once and opens its
// device when the last of the policy manager and the dispatcher arrives; a device that
// cannot be opened fails that step.
TEST(TunCoreTest, CreatorInitialisesWhenTheFeaturesArrive) {
  auto dev = std::make_shared<FakeTun>();
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto fail = std::make_shared<std::atomic<bool>>(false);
  base::ManualClock clock;
  Handler::Options opts;
  opts.newTun = [dev, opened, fail](const std::string& name, uint32_t) -> base::Result<std::shared_ptr<Tun>> {
    if (*fail) return base::Fail("adapter " + name + " cannot be opened");
    ++*opened;
    return dev;
  };
  opts.clock = &clock;
  static const bool registered = RegisterAll(opts).has_value();
  ASSERT_TRUE(registered);
  Config cfg;
  cfg.set_name("tov-tun");
  cfg.set_mtu(1500);

  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "device fails" : "device opens");
    *fail = failing;
    auto instance = std::make_shared<core::Instance>();
    auto obj = core::CreateObject(instance, cfg);
    ASSERT_TRUE(obj.has_value()) << obj.error().Text();
    auto h = std::dynamic_pointer_cast<Handler>(*obj);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<proxy::Inbound>(h), nullptr);
    EXPECT_TRUE(h->Network().empty());
    EXPECT_EQ(h->stack(), nullptr);  // nothing opened before the features exist

    ASSERT_TRUE(instance->AddFeature(std::make_shared<policy::DefaultManager>()).has_value());
    EXPECT_EQ(h->stack(), nullptr);
    auto added = instance->AddFeature(std::make_shared<RecordingDispatcher>());
    if (failing) {
      ASSERT_FALSE(added.has_value());
      EXPECT_NE(added.error().Text().find("cannot be opened"), std::string::npos) << added.error().Text();
      EXPECT_EQ(tovRegistered(), 0u);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    EXPECT_EQ(*opened, 1);
    ASSERT_NE(h->stack(), nullptr);
    EXPECT_EQ(tovRegistered(), 1u);
    auto r = base::testkit::RunCo(h->Close());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(tovRegistered(), 0u);
  }
}

TEST(TunReleaseTest, CloseOfAnUnregisteredHandlerAndEmptyRegistry) {
  auto h = Handler::New(Config());
  auto r = base::testkit::RunCo(h->Close());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto all = base::testkit::RunCo(TovCloseAll());
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all);
}

TEST(TunRejectV6Test, OnlyNonMappedIPv6IsRefused) {
  struct Case {
    const char* ip;
    bool reject;
  } cases[] = {{"1.2.3.4", false}, {"::ffff:1.2.3.4", false}, {"2001:db8::1", true}, {"::1", true}, {"::", true}};
  for (const auto& c : cases) {
    auto ip = platform::netstack::IpAddr::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(TovShouldRejectV6(std::span<const uint8_t>(ip->data(), ip->size())), c.reject) << c.ip;
  }
}

// UDP sessions without a stack: the handler's write function records replies.
struct UdpFixture {
  struct Write {
    std::string payload;
    net::Destination from, to;
  };
  std::vector<std::shared_ptr<udpConn>> started;
  std::vector<Write> writes;
  bool fail_writes = false;
  std::shared_ptr<udpConnectionHandler> handler = std::make_shared<udpConnectionHandler>(
      [this](std::shared_ptr<udpConn> c, net::Destination) { started.push_back(std::move(c)); },
      [this](std::span<const uint8_t> p, const net::Destination& from,
             const net::Destination& to) -> base::Result<void> {
        if (fail_writes) return base::Fail("failed to write raw udp packet back to stack: ring full");
        writes.push_back({std::string(p.begin(), p.end()), from, to});
        return base::Ok();
      });
  static std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

TEST(UdpConnTest, ReadCutsLongDatagramsAndWritesKeepTheRemoteAddress) {
  UdpFixture f;
  auto src = UdpDest("10.0.0.2", 5000), dst = UdpDest("10.0.0.8", 7000);
  std::string big(2000, 'b');
  big[1499] = 'E';
  ASSERT_TRUE(f.handler->HandlePacket(src, dst, UdpFixture::Bytes(big)));
  ASSERT_EQ(f.started.size(), 1u);
  auto conn = f.started[0];
  std::vector<uint8_t> buf(1500);
  auto n = base::testkit::RunCo(conn->Read(base::Context::Background(), buf));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 1500u);
  EXPECT_EQ(buf[1499], 'E');

  // Replies: the buffer's own address (full cone), the session's destination without one,
  // and a buffer of the other family skipped.
  buf::MultiBuffer mb;
  auto b1 = buf::New();
  (void)b1.WriteString("r1");
  b1.UDP = UdpDest("10.0.0.9", 9000);
  auto b2 = buf::New();
  (void)b2.WriteString("r2");
  auto b3 = buf::New();
  (void)b3.WriteString("r3");
  b3.UDP = UdpDest("fd00::9", 9000);
  mb.push_back(std::move(b1));
  mb.push_back(std::move(b2));
  mb.push_back(std::move(b3));
  auto w = base::testkit::RunCo(conn->WriteMultiBuffer(std::move(mb)));
  ASSERT_TRUE(w && *w);
  ASSERT_EQ(f.writes.size(), 2u);
  EXPECT_EQ(f.writes[0].from, UdpDest("10.0.0.9", 9000));
  EXPECT_EQ(f.writes[0].to, src);
  EXPECT_EQ(f.writes[1].from, dst);

  // Write reports a failed raw write.
  f.fail_writes = true;
  auto failed = base::testkit::RunCo(conn->Write(base::Context::Background(), UdpFixture::Bytes(std::string("x"))));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);

  // Closing ends the session; a later datagram from the source starts a new one.
  conn->Close();
  auto eof = base::testkit::RunCo(conn->Read(base::Context::Background(), buf));
  ASSERT_TRUE(eof);
  EXPECT_FALSE(*eof);
  ASSERT_TRUE(f.handler->HandlePacket(src, dst, UdpFixture::Bytes(std::string("again"))));
  ASSERT_EQ(f.started.size(), 2u);
  f.started[1]->Close();
  EXPECT_EQ(f.handler->Sessions(), 0u);
}

// A device queue as the TUN gives it: packets in order, a descriptor that is readable while
// any is queued, and a count of reads that found nothing.
class QueueDevice final : public UserspaceDevice {
 public:
  QueueDevice() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~QueueDevice() override { ::close(fd_); }

  void Push(size_t n) {
    for (size_t i = 0; i < n; i++) queue_.push_back(std::vector<uint8_t>{0x45, uint8_t(next_++)});
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd_, &one, sizeof one), ssize_t(sizeof one));
  }
  base::Result<std::optional<DevicePacket>> ReadPacket() override {
    if (queue_.empty()) {
      empty_reads++;
      return std::optional<DevicePacket>();
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) {
      uint64_t v;
      (void)!::read(fd_, &v, sizeof v);
    }
    DevicePacket p;
    p.version = 4;
    p.data = current_;
    return std::optional<DevicePacket>(p);
  }
  void Wait() override {}
  int ReadableFd() const override { return fd_; }
  bool WritePacket(std::span<const std::span<const uint8_t>>) override { return true; }

  int empty_reads = 0;

 private:
  int fd_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<uint8_t> current_;
  uint8_t next_ = 0;
};

struct DrainCase {
  const char* name;
  std::vector<size_t> wakes;  // packets queued at once before each turn of the loop
  int max_empty_reads;        // reads that found the queue empty, at most
};

TEST(TunReadLoopTest, QueueDrainedByOnePacketIsNotReadAgainAndNothingIsLeftBehind) {
  const DrainCase cases[] = {
      // One packet per wake (an echo): after two wakes the reader stops at the first packet
      // and reads an empty queue only on every eighth wake.
      {"one at a time", std::vector<size_t>(40, 1), 2 + 40 / DrainGuess::kProbeEvery + 1},
      // A queue that fills once the guess is made: the wait that follows the first packet
      // ends at once, and the next probing wake goes back to reading until empty.
      {"one then bursts",
       [] {
         std::vector<size_t> w(10, 1);
         w.insert(w.end(), 20, 5);
         return w;
       }(),
       40},
      {"bursts", std::vector<size_t>(20, 6), 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::Loop loop;
    auto dev = std::make_shared<QueueDevice>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<uint8_t> got;
    auto t = loop.Spawn(readDevice(ctx, dev, [&got](const DevicePacket& p) { got.push_back(p.data[1]); }));
    loop.RunUntilIdle();
    const int start_empty = dev->empty_reads;
    size_t sent = 0;
    for (size_t n : c.wakes) {
      dev->Push(n);
      sent += n;
      loop.RunUntilIdle();
      ASSERT_EQ(got.size(), sent) << "packets left in the queue after a wake";
    }
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], uint8_t(i));
    EXPECT_LE(dev->empty_reads - start_empty, c.max_empty_reads);
    cancel();
    loop.RunUntilIdle();
    ASSERT_TRUE(t.Done());
    EXPECT_TRUE(t.Take().has_value());
  }
}

}  // namespace
}  // namespace vorn::proxy::tun
