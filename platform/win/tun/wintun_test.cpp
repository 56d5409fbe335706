#include "platform/win/tun/wintun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"

namespace platform::win {
namespace {

namespace nst = platform::netstack::testing;

TEST(GuidTest, StableFromTheNameInMemoryOrder) {
  // MD5("tov-tun") = 0x6f 0x4e ... laid out as the record's fields.
  Guid a = GuidFromName("tov-tun");
  Guid b = GuidFromName("tov-tun");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == GuidFromName("tov-tun2"));
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  Guid g = GuidFromName("abc");
  EXPECT_EQ(g.Data1, 0x98500190u);
  EXPECT_EQ(g.Data2, 0xd23cu);
  EXPECT_EQ(g.Data3, 0xb04fu);
  EXPECT_EQ(g.String(), "{98500190-D23C-B04F-D696-3F7D28E17F72}");
}

// What a crashed run leaves: a persistent device with no descriptor attached.
void LeaveAdapterBehind(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  ASSERT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0);
  ::close(fd);
}

class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto ns = nst::NetnsTun::CreateEmpty();
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
  }
  std::unique_ptr<nst::NetnsTun> ns_;
};

TEST_F(WintunTest, CreateThenOpenReusesALeftoverAdapter) {
  ASSERT_TRUE(ns_->RunInside([&] {
    EXPECT_FALSE(Adapter::Exists("tov-tun"));
    EXPECT_FALSE(Adapter::Open("tov-tun"));
    {
      auto created = Adapter::Create("tov-tun", "Vorn", GuidFromName("tov-tun"));
      ASSERT_TRUE(created) << created.error().Text();
      EXPECT_TRUE((*created)->created());
      // A second creation of the same name fails.
      EXPECT_FALSE(Adapter::Create("tov-tun", "Vorn", GuidFromName("tov-tun")));
      (*created)->Close();
      EXPECT_FALSE(Adapter::Exists("tov-tun"));
    }
    // A run that crashed leaves its adapter without a descriptor: Open reuses it.
    LeaveAdapterBehind("tov-tun");
    ASSERT_TRUE(Adapter::Exists("tov-tun"));
    auto opened = Adapter::Open("tov-tun");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_FALSE((*opened)->created());
    EXPECT_EQ((*opened)->guid(), GuidFromName("tov-tun"));
    (*opened)->Close();
    EXPECT_TRUE(Adapter::Exists("tov-tun"));  // an opened adapter is not removed
    EXPECT_EQ(nst::RunProgram({"ip", "link", "del", "tov-tun"}), 0);
  }));
}

// Only an adapter that a process holds can still go by itself; a leftover one stays until it
// is removed, whether it is up or down.
TEST_F(WintunTest, AnAdapterIsInUseWhileADescriptorHoldsIt) {
  ASSERT_TRUE(ns_->RunInside([&] {
    EXPECT_FALSE(Adapter::InUse("tov-tun"));  // none at all
    auto created = Adapter::Create("tov-tun", "Vorn", GuidFromName("tov-tun"));
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_TRUE(Adapter::InUse("tov-tun"));
    EXPECT_EQ(nst::RunProgram({"ip", "link", "set", "tov-tun", "up"}), 0);
    EXPECT_TRUE(Adapter::InUse("tov-tun"));
    (*created)->Close();
    LeaveAdapterBehind("tov-tun");
    EXPECT_FALSE(Adapter::InUse("tov-tun"));
    EXPECT_EQ(nst::RunProgram({"ip", "link", "set", "tov-tun", "up"}), 0);
    EXPECT_FALSE(Adapter::InUse("tov-tun"));
    auto opened = Adapter::Open("tov-tun");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_TRUE(Adapter::InUse("tov-tun"));
    (*opened)->Close();
    EXPECT_FALSE(Adapter::InUse("tov-tun"));
    EXPECT_EQ(nst::RunProgram({"ip", "link", "del", "tov-tun"}), 0);
  }));
}

// The DNS servers kept for an adapter go with the adapter we remove, and a new adapter (or one
// taken over as new) starts without them; an adapter merely opened keeps them.
TEST_F(WintunTest, TheAdaptersDnsServersGoWithIt) {
  base::testkit::TempDir state;
  ::setenv("TOV_WIN_STATE_DIR", state.path().c_str(), 1);
  const std::filesystem::path record = state / "dns" / "tov-tun";
  auto keep = [&] {
    std::filesystem::create_directories(record.parent_path());
    std::ofstream(record) << "172.19.0.53\n";
  };
  ASSERT_TRUE(ns_->RunInside([&] {
    keep();  // left from an adapter of that name that went without us
    auto created = Adapter::Create("tov-tun", "Vorn", GuidFromName("tov-tun"));
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_FALSE(std::filesystem::exists(record));
    keep();
    (*created)->Close();
    EXPECT_FALSE(std::filesystem::exists(record));

    LeaveAdapterBehind("tov-tun");
    keep();
    auto opened = Adapter::Open("tov-tun");
    ASSERT_TRUE(opened) << opened.error().Text();
    (*opened)->Close();
    EXPECT_TRUE(std::filesystem::exists(record));
    auto taken = Adapter::TakeOver("tov-tun", "Vorn", GuidFromName("tov-tun"));
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_FALSE(std::filesystem::exists(record));
    keep();
    (*taken)->Close();
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(Adapter::Exists("tov-tun"));
  }));
  ::unsetenv("TOV_WIN_STATE_DIR");
}

TEST_F(WintunTest, SessionReceivesSendsAndWakes) {
  ASSERT_TRUE(ns_->RunInside([&] {
    auto a = Adapter::Create("tovt0", "Vorn", GuidFromName("tovt0"));
    ASSERT_TRUE(a);
    EXPECT_FALSE(Session::Start(**a, 1000));  // not a power of two in range
    auto s = Session::Start(**a, 0x800000);
    ASSERT_TRUE(s) << s.error().Text();
    auto empty = (*s)->ReceivePacket();
    ASSERT_FALSE(empty);  // the device is down: nothing queued
    EXPECT_EQ(empty.error().Code(), std::to_string(kErrorNoMoreItems));
    // A signalled read-wait event ends a wait with nothing to read.
    (*s)->SignalReadWait();
    (*s)->WaitReadable();
    (*s)->End();
    EXPECT_FALSE((*s)->ReceivePacket());
  }));
}

uint16_t Fold(const std::vector<uint8_t>& d) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < d.size(); i += 2) s += uint32_t(d[i] << 8 | d[i + 1]);
  if (d.size() % 2) s += uint32_t(d.back() << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

// The kernel leaves the checksum of what it sends into the device to the device (its
// offloads are on); every packet received is still a plain IP packet with a valid checksum,
// also on an adapter an earlier run left behind, unless the reader wants none.
TEST_F(WintunTest, ReceivedPacketsArePlainWithCompleteChecksums) {
  ASSERT_TRUE(ns_->RunInside([&] {
    LeaveAdapterBehind("tovt1");
    auto a = Adapter::Open("tovt1");
    ASSERT_TRUE(a) << a.error().Text();
    auto s = Session::Start(**a, 0x800000);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(nst::RunProgram({"ip", "addr", "add", "10.88.0.1/24", "dev", "tovt1"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "link", "set", "tovt1", "up"}), 0);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.88.0.2", &to.sin_addr);
    for (size_t n : {size_t(1), size_t(999), size_t(1400)}) {
      std::vector<uint8_t> payload(n);
      for (size_t i = 0; i < n; i++) payload[i] = uint8_t(i * 13 + n);
      ASSERT_EQ(::sendto(fd, payload.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(n));
      // The datagram is queued on the device when sendto returns; skip what else is there.
      std::vector<uint8_t> got;
      for (int i = 0; i < 64 && got.empty(); i++) {
        auto p = (*s)->ReceivePacket();
        ASSERT_TRUE(p) << "datagram of " << n << " bytes not received";
        if (p->size() >= 28 && (*p)[0] == 0x45 && (*p)[9] == 17) got.assign(p->begin(), p->end());
      }
      ASSERT_EQ(got.size(), 28 + n);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 28));
      EXPECT_TRUE((*s)->LastChecksumUnneeded());
      std::vector<uint8_t> ps(got.begin() + 12, got.begin() + 20);
      ps.insert(ps.end(), {0, 17, uint8_t((8 + n) >> 8), uint8_t(8 + n)});
      ps.insert(ps.end(), got.begin() + 20, got.end());
      EXPECT_EQ(Fold(ps), 0xffff) << "UDP checksum of a " << n << "-byte datagram";
    }
    // A reader that wants no checksums gets the kernel's partial one: the pseudo-header sum.
    (*s)->CompleteChecksums(false);
    std::vector<uint8_t> payload(1000, 0x5a);
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1000);
    std::vector<uint8_t> got;
    for (int i = 0; i < 64 && got.empty(); i++) {
      auto p = (*s)->ReceivePacket();
      ASSERT_TRUE(p) << "datagram not received";
      if (p->size() >= 28 && (*p)[0] == 0x45 && (*p)[9] == 17) got.assign(p->begin(), p->end());
    }
    ASSERT_EQ(got.size(), 1028u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 28));
    EXPECT_TRUE((*s)->LastChecksumUnneeded());
    std::vector<uint8_t> pseudo(got.begin() + 12, got.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, uint8_t(1008 >> 8), uint8_t(1008 & 0xff)});
    EXPECT_EQ(uint16_t(got[26] << 8 | got[27]), Fold(pseudo));
    ::close(fd);
    (*s)->End();
    (*a)->Close();
    EXPECT_EQ(nst::RunProgram({"ip", "link", "del", "tovt1"}), 0);
  }));
}

// What the kernel says of each packet's checksum reaches the reader: with its checksum
// offload on, TCP and UDP over IPv4 and IPv6 come with the checksum left partial, its start
// at the transport header and its field where the protocol has it; with the offload off
// they come complete and flagged neither way (a reader then checks them itself).
TEST_F(WintunTest, TheKernelsWordOnEachChecksumIsKept) {
  ASSERT_TRUE(ns_->RunInside([&] {
    auto a = Adapter::Create("tovt3", "Test", GuidFromName("tovt3"));
    ASSERT_TRUE(a) << a.error().Text();
    auto s = Session::Start(**a, 0x800000);
    ASSERT_TRUE(s) << s.error().Text();
    (*s)->CompleteChecksums(false);
    ASSERT_EQ(nst::RunProgram({"ip", "addr", "add", "10.88.3.1/24", "dev", "tovt3"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-6", "addr", "add", "fd88:3::1/64", "dev", "tovt3", "nodad"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "link", "set", "tovt3", "up"}), 0);
    struct Sent {
      bool v6, tcp;
    };
    for (const bool offload : {true, false}) {
      if (!offload) {
        ASSERT_EQ(nst::RunProgram({"ethtool", "-K", "tovt3", "tx", "off"}), 0);
      }
      for (const Sent c : {Sent{false, false}, Sent{false, true}, Sent{true, false}, Sent{true, true}}) {
        SCOPED_TRACE(std::string(c.v6 ? "IPv6 " : "IPv4 ") + (c.tcp ? "TCP" : "UDP") +
                     (offload ? " offloaded" : " not offloaded"));
        int fd =
            ::socket(c.v6 ? AF_INET6 : AF_INET, (c.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage to{};
        socklen_t to_len;
        if (c.v6) {
          auto* t = reinterpret_cast<sockaddr_in6*>(&to);
          t->sin6_family = AF_INET6;
          t->sin6_port = htons(9);
          ::inet_pton(AF_INET6, "fd88:3::2", &t->sin6_addr);
          to_len = sizeof *t;
        } else {
          auto* t = reinterpret_cast<sockaddr_in*>(&to);
          t->sin_family = AF_INET;
          t->sin_port = htons(9);
          ::inet_pton(AF_INET, "10.88.3.2", &t->sin_addr);
          to_len = sizeof *t;
        }
        const uint8_t payload[100] = {1, 2, 3};
        // A TCP socket sends its SYN on connect; a UDP one the datagram.
        if (c.tcp) {
          (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len);
        } else {
          ASSERT_EQ(::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), to_len),
                    ssize_t(sizeof payload));
        }
        const size_t iph = c.v6 ? 40 : 20;
        const uint8_t proto = c.tcp ? 6 : 17;
        std::vector<uint8_t> got;
        Session::ChecksumInfo info;
        for (int i = 0; i < 200 && got.empty(); i++) {
          auto p = (*s)->ReceivePacket();
          if (!p) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          if (p->size() < iph + 8 || ((*p)[0] >> 4) != (c.v6 ? 6 : 4)) continue;
          if ((*p)[c.v6 ? 6 : 9] != proto || (*p)[iph + 2] != 0 || (*p)[iph + 3] != 9) continue;
          got.assign(p->begin(), p->end());
          info = (*s)->LastChecksum();
        }
        ::close(fd);
        ASSERT_FALSE(got.empty()) << "no packet read";
        EXPECT_FALSE(info.verified);
        EXPECT_EQ(info.partial, offload);
        if (offload) {
          EXPECT_EQ(info.start, iph);
          EXPECT_EQ(info.offset, c.tcp ? 16u : 6u);
        } else {
          // Complete: the sum over pseudo header and transport folds to all ones.
          std::vector<uint8_t> ps(got.begin() + (c.v6 ? 8 : 12), got.begin() + static_cast<long>(iph));
          const size_t len = got.size() - iph;
          ps.insert(ps.end(), {0, 0, uint8_t(len >> 8), uint8_t(len), 0, proto});
          ps.insert(ps.end(), got.begin() + static_cast<long>(iph), got.end());
          EXPECT_EQ(Fold(ps), 0xffff);
        }
      }
    }
    (*s)->End();
    (*a)->Close();
  }));
}

// An IPv4 UDP datagram from 10.88.2.2:5000 to 10.88.2.1:9 (no UDP checksum).
std::vector<uint8_t> Datagram(const std::vector<uint8_t>& payload) {
  const size_t total = 28 + payload.size();
  std::vector<uint8_t> p = {
      0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 88, 2, 2, 10, 88, 2, 1};
  const uint16_t sum = uint16_t(~Fold(p));  // the header alone so far
  p[10] = uint8_t(sum >> 8);
  p[11] = uint8_t(sum);
  const size_t ulen = 8 + payload.size();
  p.insert(p.end(), {0x13, 0x88, 0, 9, uint8_t(ulen >> 8), uint8_t(ulen), 0, 0});
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// What is sent reaches the kernel whole and in order, also packets made of several pieces and
// more of them than the kernel takes at once; after End sending fails.
TEST_F(WintunTest, SentPacketsArriveInOrder) {
  ASSERT_TRUE(ns_->RunInside([&] {
    auto a = Adapter::Create("tovt2", "Vorn", GuidFromName("tovt2"));
    ASSERT_TRUE(a) << a.error().Text();
    auto s = Session::Start(**a, 0x800000);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(nst::RunProgram({"ip", "addr", "add", "10.88.2.1/24", "dev", "tovt2"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "link", "set", "tovt2", "up"}), 0);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.88.2.1", &at.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    constexpr int kCount = 600;
    for (int i = 0; i < kCount; i++) {
      std::vector<uint8_t> payload(size_t(1 + i * 2 % 1400));
      for (size_t k = 0; k < payload.size(); k++) payload[k] = uint8_t(i + k);
      const auto pkt = Datagram(payload);
      // Header and payload as separate pieces, the payload split once more.
      const std::span<const uint8_t> whole(pkt);
      const size_t cut = 28 + payload.size() / 2;
      const std::span<const uint8_t> pieces[3] = {whole.first(28), whole.subspan(28, cut - 28), whole.subspan(cut)};
      auto sent = (*s)->SendPacket(pieces);
      ASSERT_TRUE(sent) << "packet " << i << ": " << sent.error().Text();
    }
    for (int i = 0; i < kCount; i++) {
      std::vector<uint8_t> got(2000);
      const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
      ASSERT_EQ(n, ssize_t(1 + i * 2 % 1400)) << "datagram " << i;
      for (ssize_t k = 0; k < n; k++) ASSERT_EQ(got[size_t(k)], uint8_t(i + k)) << "datagram " << i;
    }
    EXPECT_EQ((*s)->SendErrors(), 0u);
    ::close(fd);
    (*s)->End();
    const auto pkt = Datagram({1});
    const std::span<const uint8_t> one[1] = {pkt};
    EXPECT_FALSE((*s)->SendPacket(one));
    (*a)->Close();
  }));
}

// Senders on several threads at once, each packet written either by its sender (nothing
// waiting) or by the session's writer: each sender's packets arrive whole and in its order,
// also one made of more pieces than one write takes.
TEST_F(WintunTest, ConcurrentSendersKeepTheirOrder) {
  ASSERT_TRUE(ns_->RunInside([&] {
    auto a = Adapter::Create("tovt3", "Vorn", GuidFromName("tovt3"));
    ASSERT_TRUE(a) << a.error().Text();
    auto s = Session::Start(**a, 0x800000);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(nst::RunProgram({"ip", "addr", "add", "10.88.2.1/24", "dev", "tovt3"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "link", "set", "tovt3", "up"}), 0);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int big = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.88.2.1", &at.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    constexpr int kThreads = 4, kEach = 400;
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          std::vector<uint8_t> payload(size_t(3 + (i * 37) % 900));
          payload[0] = uint8_t(t);
          payload[1] = uint8_t(i >> 8);
          payload[2] = uint8_t(i);
          for (size_t k = 3; k < payload.size(); k++) payload[k] = uint8_t(t * 31 + i + k);
          const auto pkt = Datagram(payload);
          const std::span<const uint8_t> whole(pkt);
          // Every 50th packet in 24 pieces, the rest in two.
          std::vector<std::span<const uint8_t>> pieces;
          if (i % 50 == 0) {
            size_t at = 0;
            for (int k = 0; k < 23; k++, at++) pieces.push_back(whole.subspan(at, 1));
            pieces.push_back(whole.subspan(at));
          } else {
            pieces = {whole.first(28), whole.subspan(28)};
          }
          if (!(*s)->SendPacket(pieces)) failed++;
        }
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(failed.load(), 0);
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; n++) {
      std::vector<uint8_t> got(2000);
      const ssize_t len = ::recv(fd, got.data(), got.size(), 0);
      ASSERT_GE(len, 3) << "datagram " << n;
      const int t = got[0], i = got[1] << 8 | got[2];
      ASSERT_LT(t, kThreads);
      ASSERT_EQ(i, next[size_t(t)]) << "sender " << t;
      ASSERT_EQ(len, ssize_t(3 + (i * 37) % 900));
      for (ssize_t k = 3; k < len; k++) ASSERT_EQ(got[size_t(k)], uint8_t(t * 31 + i + k)) << t << " " << i;
      next[size_t(t)]++;
    }
    EXPECT_EQ((*s)->SendErrors(), 0u);
    ::close(fd);
    (*s)->End();
    (*a)->Close();
  }));
}

// An adapter made here has several queues: each further session reads and writes a queue of
// its own, and the kernel answers a flow on the queue that last sent a packet of it. A
// single-queue adapter made by another program opens as it is, without further queues.
TEST_F(WintunTest, FurtherQueuesOfOneAdapter) {
  ASSERT_TRUE(ns_->RunInside([&] {
    auto a = Adapter::Create("tovt4", "Vorn", GuidFromName("tovt4"));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_TRUE((*a)->multi_queue());
    std::vector<std::unique_ptr<Session>> q;
    auto first = Session::Start(**a, 0x800000);
    ASSERT_TRUE(first) << first.error().Text();
    q.push_back(std::move(*first));
    for (int i = 0; i < 2; i++) {
      auto more = Session::StartQueue(**a, 0x800000);
      ASSERT_TRUE(more) << more.error().Text();
      q.push_back(std::move(*more));
    }
    ASSERT_EQ(nst::RunProgram({"ip", "addr", "add", "10.88.2.1/24", "dev", "tovt4"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "link", "set", "tovt4", "up"}), 0);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.88.2.1", &at.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t via : {1u, 2u, 0u, 2u}) {
      const auto pkt = Datagram({uint8_t(via)});
      const std::span<const uint8_t> one[1] = {pkt};
      ASSERT_TRUE(q[via]->SendPacket(one));
      uint8_t got[16];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ASSERT_EQ(::recvfrom(fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 1) << via;
      ASSERT_EQ(got[0], via);
      ASSERT_EQ(::sendto(fd, got, 1, 0, reinterpret_cast<sockaddr*>(&from), len), 1);
      // The answer (UDP from port 9) comes on the queue the flow's packet went out on.
      int on = -1;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (on < 0 && std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < q.size() && on < 0; i++) {
          while (auto p = q[i]->ReceivePacket()) {
            if (p->size() >= 29 && (*p)[9] == 17 && (*p)[20] == 0 && (*p)[21] == 9 && (*p)[28] == via) {
              on = int(i);
              break;
            }
          }
        }
        if (on < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(on, int(via));
    }
    ::close(fd);
    for (auto& s : q) s->End();
    (*a)->Close();

    LeaveAdapterBehind("tovt5");
    auto single = Adapter::Open("tovt5");
    ASSERT_TRUE(single) << single.error().Text();
    EXPECT_FALSE((*single)->multi_queue());
    EXPECT_TRUE(Session::Start(**single, 0x800000));
    auto refused = Session::StartQueue(**single, 0x800000);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("single queue"), std::string::npos) << refused.error().Text();
  }));
}

}  // namespace
}  // namespace platform::win
