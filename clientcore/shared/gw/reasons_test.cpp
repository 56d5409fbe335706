/*
 * Table-driven checks of how gateway error bodies turn into codes, user messages, eviction records
 * and expired sessions, and how firmware texts turn into a device name. A table pairs inputs with
 * expected results and runs through one loop, with the input or the case name set as the trace so
 * that a failure names its row. Some tests pass the raw body straight in, while the session test
 * first packs it into an HTTP error, because there the status decides as well.
 */
#include "clientcore/shared/gw/reasons.h"

#include <gtest/gtest.h>

#include "clientcore/shared/gw/errors.h"

namespace tov::gw {
namespace {

// The rows fix the order of choice for the message: the trimmed reason first, then the text for
// the code. A reason of two blanks falls through to the code's text, and an unknown code without a
// reason still yields the code but an empty message.
TEST(GwReasons, CodesAndMessages) {
  struct Case {
    std::string body, code, human;
  } cases[] = {
      {R"({"error":"bad_code","reason":"  "})", "bad_code", "验证码不对或已过期，重新获取一个"},
      {R"({"error":"bad_code","reason":" 换个码 "})", "bad_code", "换个码"},
      {"  \n{\"error\":\" bad_invite \"}", "bad_invite", "这个邀请码不对，检查一下或者先空着"},
      {R"({"error":"no_such_code"})", "no_such_code", ""},
      {"not json", "", ""},
      {R"(["error"])", "", ""},
      {R"({"error":5})", "", ""},
      {R"({"error":"unauthorized"})", "unauthorized", "邮箱或密码不对"},
      {R"({"error":"disposable_email"})", "disposable_email",
       "这个邮箱收不到我们的验证码，换一个常用邮箱（QQ、163、Gmail 都行）"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(ReasonOf(tc.body), tc.code);
    EXPECT_EQ(Human(tc.body), tc.human);
  }
}

// Both verdicts need status 401, so the same bodies under 403 give neither. The row whose reason
// mentions an eviction must count as expiry, which shows that the "error" field is compared and
// the body is not searched as text.
TEST(GwReasons, EvictionAndExpiry) {
  std::string evicted = R"({"error":"device_evicted","evicted":{"by":"新电脑","at_ms":1700000000123,"reason":"r"}})";
  std::string unauthorized = R"({"error":"unauthorized","reason":"device_evicted elsewhere"})";
  struct Case {
    std::string name;
    base::Error err;
    bool evicted;
    bool expired;
  } cases[] = {
      {"401 eviction", MakeHTTPError(401, evicted), true, false},
      {"wrapped in all-domains", MakeAllDomainsFailed(2, MakeHTTPError(401, evicted)).Wrap("bootstrap"), true, false},
      {"403 eviction", MakeHTTPError(403, evicted), false, false},
      {"401 unauthorized mentioning eviction", MakeHTTPError(401, unauthorized), false, true},
      {"403 unauthorized", MakeHTTPError(403, R"({"error":"unauthorized"})"), false, false},
      {"401 not json", MakeHTTPError(401, "unauthorized"), false, false},
      {"plain error", base::Error::New("device_evicted"), false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ev, found] = EvictedOf(tc.err);
    EXPECT_EQ(found, tc.evicted);
    // The record is compared just for rows that expect one; what the first half of the pair holds
    // otherwise is left open.
    if (tc.evicted) {
      EXPECT_EQ(ev, (Evicted{"新电脑", 1700000000123, "r"}));
    }
    EXPECT_EQ(SessionExpiredOf(tc.err), tc.expired);
  }
}

// Absent or null fields take their defaults, but a wrong type rejects the whole record: "by":null
// with at_ms 5 gives {"", 5, ""}, while at_ms 1.5 gives nothing. The code is matched untrimmed
// here, so a trailing blank is refused.
TEST(GwReasons, EvictionRecordOfABody) {
  struct Case {
    std::string body;
    std::optional<Evicted> want;
  } cases[] = {
      {R"({"error":"device_evicted"})", Evicted{}},
      {R"({"error":"device_evicted","evicted":null})", Evicted{}},
      {R"({"error":"device_evicted","evicted":{"by":null,"at_ms":5}})", Evicted{"", 5, ""}},
      {R"({"extra":[1,{"a":2}],"error":"device_evicted","evicted":{"by":"a","more":true}})", Evicted{"a", 0, ""}},
      {R"({"error":"device_evicted","evicted":{"at_ms":1.5}})", std::nullopt},
      {R"({"error":"device_evicted","evicted":{"by":7}})", std::nullopt},
      {R"({"error":"device_evicted","evicted":"x"})", std::nullopt},
      {R"({"error":"device_evicted ","evicted":{}})", std::nullopt},
      {R"(["device_evicted"])", std::nullopt},
      {R"({"error":"device_evicted")", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(EvictedFromBody(tc.body), tc.want);
  }
}

// The family is tried before the product and gives way when it is a placeholder or looks like a
// code, as "ABC12" does to "Thing". A vendor with no usable name beside it yields an empty result.
TEST(GwDeviceNaming, ModelNames) {
  struct Case {
    std::string vendor, family, product, want;
  } cases[] = {
      {"LENOVO", "Book Pro 14", "21AB0001CD", "Lenovo Book Pro 14"},
      {"Dell Inc.", "", "Latitude 5420", "Dell Latitude 5420"},
      {"Dell Inc.", "To be filled by O.E.M.", "SYS_PRODUCT", ""},
      {"HP", "HP Pavilion", "", "HP Pavilion"},
      {"Hewlett-Packard", "hp envy", "", "hp envy"},
      {"Foo Corp., Ltd", "Widget", "", "Foo Widget"},
      {"LG Electronics", "Gram", "", "LG Gram"},
      {"System manufacturer", "Gram", "", "Gram"},
      {"Micro-Star International", "Default string", "Modern", "MSI Modern"},
      {"Acer", "", "", ""},
      {"", "Surface_Book", "  Surface Book  ", "Surface Book"},
      {"", "ABC12", "Thing", "Thing"},
      // 45 code points: cut to 40, then trailing blanks go.
      {"", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九 十一二三四五", "",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九"},
      {"", std::string(45, 'a'), "", std::string(40, 'a')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vendor + "|" + tc.family + "|" + tc.product);
    EXPECT_EQ(WindowsModelName(tc.vendor, tc.family, tc.product), tc.want);
  }
  // The helpers are pinned at their edges: "X13" counts as a code but "X1" does not, and an
  // underscore makes a code even of a text with a blank in it.
  EXPECT_EQ(shortVendor("Foo Corp., Ltd"), "Foo");
  EXPECT_EQ(shortVendor("Acme."), "Acme");
  EXPECT_EQ(shortVendor("OEM"), "");
  EXPECT_FALSE(usable("  "));
  EXPECT_FALSE(usable("Not Specified"));
  EXPECT_TRUE(usable("ThinkPad"));
  EXPECT_TRUE(looksLikeCode("A_B C"));
  EXPECT_FALSE(looksLikeCode("Book 14"));
  EXPECT_TRUE(looksLikeCode("X13"));
  EXPECT_FALSE(looksLikeCode("X1"));
}

// The fallback stands in for an empty model. When both are empty no separator is written, so a
// single further item "v" comes out as "v".
TEST(GwDeviceNaming, DeviceLine) {
  EXPECT_EQ(DeviceLine("", "Windows 电脑", {"Windows 11"}), "Windows 电脑 · Windows 11");
  EXPECT_EQ(DeviceLine(" Lenovo X1 ", "Windows 电脑", {" ", " Windows 10 "}), "Lenovo X1 · Windows 10");
  EXPECT_EQ(DeviceLine("", "", {"v"}), "v");
  EXPECT_EQ(DeviceLine("", "", {}), "");
}

}  // namespace
}  // namespace tov::gw
