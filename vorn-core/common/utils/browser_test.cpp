/*
 * Checks the brand list, the version calendar and the header sets against fixed values. The
 * calendar tests pass their own seed and dates, and the header tests compare with the process's
 * own agent strings, so the results depend on neither the machine nor the day. The last test walks
 * through the profiles and modes, including the entries that must leave a set alone.
 */
#include "vorn-core/common/utils/browser.h"

#include <gtest/gtest.h>

namespace vorn::utils {
namespace {

using namespace std::chrono;

TEST(BrowserHeaders, BrandListWorkedValues) {
  struct Case {
    int v;
    std::string want;
  };
  // Four versions in a row cover remainders 5, 0, 1 and 2 of the ordering and all three
  // placeholder versions. For 143, 143 % 11 = 0 picks the space and "(", 143 % 3 = 2 picks "24",
  // and 143 % 6 = 5 reverses the items.
  const Case cases[] = {
      {143, R"("Google Chrome";v="143", "Chromium";v="143", "Not A(Brand";v="24")"},
      {144, R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")"},
      {145, R"("Not:A-Brand";v="99", "Google Chrome";v="145", "Chromium";v="145")"},
      {146, R"("Chromium";v="146", "Not-A.Brand";v="24", "Google Chrome";v="146")"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrandList(c.v, "chrome"), c.want) << c.v;
  EXPECT_EQ(BrandList(144, "edge"), R"("Not(A:Brand";v="8", "Chromium";v="144", "Microsoft Edge";v="144")");
}

// The dates are chosen so that the exact expectations hold for any seed, not just 7.
TEST(BrowserHeaders, VersionByDate) {
  auto at = [](sys_days d) { return system_clock::time_point(d); };
  EXPECT_EQ(ChromeVersionAt(7, at(year{2025} / June / 1)), 143);
  EXPECT_EQ(ChromeVersionAt(7, at(year{2026} / January / 13)), 143);
  EXPECT_EQ(ChromeVersionAt(7, at(year{2026} / January / 14)), 144);
  // The first step is 25 to 45 days long; a year later between 8 and 15 steps have passed.
  EXPECT_EQ(ChromeVersionAt(7, at(year{2026} / February / 6)), 144);
  // 47 days after the start the first step, at most 45 days, is over, and the second cannot end
  // before day 50.
  EXPECT_EQ(ChromeVersionAt(7, at(year{2026} / March / 1)), 145);
  int later = ChromeVersionAt(7, at(year{2027} / January / 13));
  // Eight steps take at most 360 days, so a year always fits them; fifteen take at least 375, so
  // it never reaches the upper bound's fifteenth.
  EXPECT_GE(later, 144 + 8);
  EXPECT_LE(later, 144 + 15);
  EXPECT_EQ(later, ChromeVersionAt(7, at(year{2027} / January / 13)));  // same seed, same day
}

TEST(BrowserHeaders, ProfilesAndModes) {
  base::http::Headers fetch;
  TryDefaultHeadersWith(fetch, "fetch");
  EXPECT_EQ(fetch.Get("User-Agent"), ChromeUserAgent());
  EXPECT_EQ(fetch.Get("Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(fetch.Get("Sec-Fetch-Dest"), "empty");
  EXPECT_EQ(fetch.Get("Sec-Fetch-Site"), "same-origin");
  EXPECT_EQ(fetch.Get("Priority"), "u=1, i");
  EXPECT_EQ(fetch.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(fetch.Get("Pragma"), "no-cache");
  EXPECT_EQ(fetch.Get("Accept"), "*/*");
  EXPECT_EQ(fetch.Get("Accept-Language"), "en-US,en;q=0.9");
  // The client hints keep their exact spelling on the wire.
  std::vector<std::string> names;
  for (const auto& [k, v] : fetch.List()) names.push_back(k);
  for (const char* exact : {"Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "DNT"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), exact), names.end()) << exact;
  }
  EXPECT_EQ(fetch.Get("Sec-CH-UA-Platform"), "\"Windows\"");

  struct Untouched {
    std::vector<std::string> ua;  // values of User-Agent
  };
  // An empty agent counts as the caller's own, keywords are case-sensitive, and a keyword as
  // second value selects nothing. The size check shows that no header was added or dropped.
  for (const auto& c : {Untouched{{"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}}, Untouched{{""}},
                        Untouched{{"Chrome"}}, Untouched{{"curl/8", "chrome"}}}) {
    base::http::Headers h;
    for (const auto& v : c.ua) h.Add("User-Agent", v);
    TryDefaultHeadersWith(h, "fetch");
    EXPECT_FALSE(h.Has("Sec-Fetch-Mode")) << c.ua[0];
    EXPECT_EQ(h.Size(), c.ua.size());
  }

  base::http::Headers def;
  def.Set("User-Agent", std::string(kClientDefaultAgent));
  TryDefaultHeadersWith(def, "nav");
  EXPECT_TRUE(def.Empty());

  // Sets both kinds of header beforehand: Accept survives, while Priority, Sec-Fetch-Mode and
  // Upgrade-Insecure-Requests are replaced by the navigation values.
  base::http::Headers own;
  own.Set("User-Agent", "firefox");
  own.Set("Accept", "application/json");
  own.Set("Priority", "u=7");
  own.Set("Sec-Fetch-Mode", "no-cors");
  own.Set("Upgrade-Insecure-Requests", "0");
  TryDefaultHeadersWith(own, "nav");
  EXPECT_EQ(own.Get("User-Agent"), std::string(kFirefoxUserAgent));
  EXPECT_EQ(own.Get("Accept"), "application/json");
  EXPECT_EQ(own.Get("Sec-Fetch-Mode"), "navigate");
  EXPECT_EQ(own.Get("Upgrade-Insecure-Requests"), "1");
  EXPECT_FALSE(own.Has("Cache-Control"));  // firefox sends none on navigation
  EXPECT_EQ(own.Get("Sec-Fetch-User"), "?1");
  EXPECT_EQ(own.Get("Priority"), "u=0, i");
  EXPECT_EQ(own.Get("Accept-Language"), "en-US,en;q=0.5");

  base::http::Headers edge_ws;
  edge_ws.Set("User-Agent", "edge");
  TryDefaultHeadersWith(edge_ws, "ws");
  EXPECT_EQ(edge_ws.Get("User-Agent"), EdgeUserAgent());
  EXPECT_EQ(edge_ws.Get("Sec-Fetch-Mode"), "websocket");
  EXPECT_FALSE(edge_ws.Has("Priority"));
  EXPECT_NE(edge_ws.Get("Sec-CH-UA").find("Microsoft Edge"), std::string::npos);
}

}  // namespace
}  // namespace vorn::utils
