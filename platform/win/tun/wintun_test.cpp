#include "platform/win/tun/wintun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace
}  // namespace platform::win
