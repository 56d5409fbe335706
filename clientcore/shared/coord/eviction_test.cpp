/*
 * Checks the eviction texts, the device-limit details through their JSON form, and the copy of a
 * gateway notice into a pipe record.
 */
#include "clientcore/shared/coord/eviction.h"

#include <gtest/gtest.h>

namespace tov::coord {
namespace {

// The third row pins the exact match on the reason: "Expired" with a capital letter takes the
// general text, and its log line repeats the reason as given.
TEST(EvictionTest, Texts) {
  struct Case {
    ipc::Evicted e;
    std::string log, say;
  } cases[] = {
      {{"Office PC", 5, "replaced"}, "这台已被退出登录（被 Office PC 请走，replaced）", "这台电脑已退出登录"},
      {{"", 5, "expired"}, "登录已失效（网关不认这个令牌了）", "登录已失效，请重新登录"},
      {{"x", 0, "Expired"}, "这台已被退出登录（被 x 请走，Expired）", "这台电脑已退出登录"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evictedLogText(c.e), c.log);
    EXPECT_EQ(evictedSay(c.e), c.say);
  }
}

TEST(EvictionTest, DeviceFull) {
  EXPECT_FALSE(toDeviceFull(std::nullopt));
  gw::DeviceFull d;
  d.limit = 2;
  d.will_evict = {"d1", "windows", "0.4.1", "Home", 10, true};
  d.devices = {{"d1", "windows", "0.4.1", "Home", 10, true}, {"d2", "", "", "", 20, false}};
  auto out = toDeviceFull(d);
  ASSERT_TRUE(out);
  // The second device shows that empty strings and a false `stale` are left out of the JSON.
  EXPECT_EQ(
      base::EncodeJson(*out),
      R"({"limit":2,"will_evict":{"device_id":"d1","platform":"windows","app_version":"0.4.1","label":"Home",)"
      R"("last_seen_ms":10,"stale":true},"devices":[{"device_id":"d1","platform":"windows","app_version":"0.4.1",)"
      R"("label":"Home","last_seen_ms":10,"stale":true},{"device_id":"d2","last_seen_ms":20}]})");
}

TEST(EvictionTest, RecordOfNotice) { EXPECT_EQ(EvictedRecord(gw::Evicted{"b", 7, "r"}), (ipc::Evicted{"b", 7, "r"})); }

}  // namespace
}  // namespace tov::coord
