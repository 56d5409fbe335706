/*
 * Checks the DNS plan for all six pairings of mode and protection, and the order in which the leak
 * verdict weighs its reasons.
 */
#include "clientcore/win/cmd/tov-service/dnsplan.h"

#include <gtest/gtest.h>

namespace tov::service {
namespace {

TEST(PlanDNSTest, Table) {
  struct Case {
    std::string mode;
    bool protect;
    dnsPlan want;
  } cases[] = {
      {"smart", true, {"172.19.0.53", "172.19.0.53", true}}, {"global", true, {"172.19.0.53", "172.19.0.53", true}},
      {"apps", true, {"172.19.0.53", "172.19.0.53", false}}, {"smart", false, {"1.1.1.1", "1.1.1.1", true}},
      {"global", false, {"1.1.1.1", "1.1.1.1", true}},       {"apps", false, {"1.1.1.1", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    coord::Spec s;
    s.Mode = c.mode;
    s.Protect = c.protect;
    EXPECT_EQ(planDNS(s), c.want) << c.mode << " " << c.protect;
  }
  // Protect keeps its default here, since the custom resolver only shows up in the unprotected
  // branches.
  coord::Spec s;
  s.Mode = "global";
  EXPECT_EQ(planDNS(s, "9.9.9.9").nrpt, "9.9.9.9");
}

TEST(LeakVerdictTest, FirstMatchingRowWins) {
  dnsPlan tunneled{"172.19.0.53", "172.19.0.53", true};
  dnsPlan apps{"172.19.0.53", "172.19.0.53", false};
  // planDNS always sets nrpt when viaTunnel is true, so this plan is built by hand to reach the
  // last return with no rule.
  dnsPlan no_rule{"1.1.1.1", std::nullopt, true};
  // The first two rows have a matching server and a group policy. The apps row must still report
  // the mode and the tunneled row the policy, which pins the order: mode, then policy, then
  // server.
  struct Case {
    dnsPlan plan;
    std::string server;
    bool policy;
    bool passed;
    std::string headline;
  } cases[] = {
      {apps, "172.19.0.53", true, false, "不走加速线路"},
      {tunneled, "172.19.0.53", true, false, "这台电脑由单位统一设置了查网址的规则"},
      {tunneled, "172.19.0.53", false, true, "走加速线路"},
      {tunneled, "8.8.8.8", false, false, "系统没按我们的设置查网址"},  // another program rewrote it
      {tunneled, "", false, false, "系统没按我们的设置查网址"},
      {no_rule, "", false, false, "系统没按我们的设置查网址"},
  };
  for (const auto& c : cases) {
    auto [passed, headline, advice] = leakVerdict(c.plan, c.server, c.policy);
    EXPECT_EQ(passed, c.passed) << c.headline;
    EXPECT_EQ(headline, c.headline);
    EXPECT_FALSE(advice.empty());
  }
  EXPECT_EQ(std::get<2>(leakVerdict(tunneled, "172.19.0.53", false)), "你的运营商看不到你在查哪些网址");
  EXPECT_EQ(std::get<2>(leakVerdict(apps, "", false)),
            "选了「分应用」时，查网址不经过加速线路，你的运营商看得到你在查哪些网址。要藏住，就在设置里把加速模式换成「"
            "智能」或"
            "「全局」");
}

}  // namespace
}  // namespace tov::service
