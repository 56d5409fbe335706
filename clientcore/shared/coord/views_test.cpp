/*
 * Checks the update and support views as the JSON a client would receive. Each case caches a
 * bootstrap record, builds a coordinator, runs the view and compares parsed JSON, so key order is
 * irrelevant but a field that should have been left out makes the case fail. Update cases also
 * compare Coordinator::Status with the view, since both must agree on whether an update is
 * required.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clientcore/shared/coord/coord_fixture.h"

namespace tov::coord {
namespace {

using namespace testing;
using nlohmann::json;

class ViewsTest : public CoordFixture {
 protected:
  // A missing outcome or a failed Result becomes JSON null, which equals none of the expected
  // objects, so the comparison in the test reports it.
  json UpdateOf(const std::shared_ptr<Coordinator>& c) {
    auto v = Co(c->Update(base::Context()));
    if (!v || !*v) return json();
    return json::parse(ipc::Encode(**v).text);
  }
};

TEST_F(ViewsTest, UpdateView) {
  const std::string exe = "https://dl.example/TovNet-Setup.exe";
  const std::string kWrongSystem = "有新版本，但这个下载地址看起来不是给你这个系统的 —— 请去官网下载页拿，别用这个链接";
  // Codes in the table split by hundreds: 422 is 0.4.22, 423 is 0.4.23 and 500 is 0.5.0. A code
  // such as "v423" is no number, so the name decides whether there is something newer. Flags that
  // are false and texts that are empty do not appear in the wanted JSON.
  struct Case {
    const char* name;
    std::string current;  // the running version; empty: the gateway client's 0.4.22
    std::map<std::string, std::string> config;
    std::string want;
  } cases[] = {
      {"same code",
       "",
       {{"latest_version_code", "422"}, {"update_url", exe}},
       R"({"current":"0.4.22","latest":"422","url":")" + exe + R"(","note":"已经是最新版"})"},
      {"newer code",
       "",
       {{"latest_version_code", " 423 "}, {"update_url", exe}},
       R"({"current":"0.4.22","latest":"423","url":")" + exe + R"(","has":true})"},
      {"code no number, other name",
       "",
       {{"latest_version_code", "v423"}, {"latest_version_name", "0.4.23"}, {"update_url", exe}},
       R"({"current":"0.4.22","latest":"0.4.23","url":")" + exe + R"(","has":true})"},
      {"code no number, same name",
       "",
       {{"latest_version_code", "v423"}, {"latest_version_name", "0.4.22"}, {"update_url", exe}},
       R"({"current":"0.4.22","latest":"0.4.22","url":")" + exe + R"(","note":"已经是最新版"})"},
      {"too old",
       "",
       {{"latest_version_code", "422"}, {"min_version_code", "500"}, {"update_url", exe}},
       R"({"current":"0.4.22","latest":"422","url":")" + exe +
           R"(","required":true,"note":"这个版本太旧了，可能连不上。更新到新版就好"})"},
      {"query and fragment",
       "",
       {{"latest_version_code", "423"}, {"update_url", " " + exe + "?a=1#x "}},
       R"({"current":"0.4.22","latest":"423","url":")" + exe + R"(?a=1#x","has":true})"},
      {"wrong system",
       "",
       {{"latest_version_code", "423"}, {"min_version_code", "500"}, {"update_url", "https://dl.example/a.dmg"}},
       R"({"current":"0.4.22","latest":"423","has":true,"note":")" + kWrongSystem + R"("})"},
      {"wrong system, not newer",
       "",
       {{"latest_version_name", "0.4.22"}, {"update_url", ""}},
       R"({"current":"0.4.22","latest":"0.4.22","note":")" + kWrongSystem + R"("})"},
      {"nothing named",
       "",
       {{"latest_version_name", " "}, {"update_url", exe}},
       R"({"current":"0.4.22","note":"现在查不到，等联网之后再看一次"})"},
      // Compared part by part: 0.4.150 is older than 0.5.0 (code 500), though its
      // X × 10000 + Y × 100 + Z is larger.
      {"parts",
       "0.4.150",
       {{"latest_version_code", "500"}, {"min_version_code", "500"}, {"update_url", exe}},
       R"({"current":"0.4.150","latest":"500","url":")" + exe +
           R"(","has":true,"required":true,"note":"这个版本太旧了，可能连不上。更新到新版就好"})"},
      {"parts, newer than the code",
       "0.5.1",
       {{"latest_version_code", "500"}, {"update_url", exe}},
       R"({"current":"0.5.1","latest":"500","url":")" + exe + R"(","note":"已经是最新版"})"},
  };
  for (const auto& tc : cases) {
    gw::Bootstrap b;
    b.version = 1;
    b.config = tc.config;
    CacheBundle(b);
    Deps d = MakeDeps();
    if (!tc.current.empty()) {
      // Without the gateway client, Update takes the running version from Version, which lets a
      // case choose its own.
      d.GW = nullptr;
      d.Version = tc.current;
    }
    auto c = Make(d);
    EXPECT_EQ(UpdateOf(c), json::parse(tc.want)) << tc.name;
    // A false flag is absent from the wanted JSON, so the presence of the key alone stands for
    // true.
    EXPECT_EQ(c->Status().update_required, json::parse(tc.want).contains("required")) << tc.name;
  }

  // The loop leaves its last record behind; it has to go before the answer without any record can
  // be tested.
  cache_->Clear();
  auto c = Make();
  EXPECT_EQ(UpdateOf(c), json::parse(R"({"current":"0.4.22","note":"现在查不到，等联网之后再看一次"})"));
  // A record that exists but has an empty config must give the same view as no record at all.
  CacheBundle(gw::Bootstrap{});
  EXPECT_EQ(UpdateOf(c), json::parse(R"({"current":"0.4.22","note":"现在查不到，等联网之后再看一次"})"));
}

TEST_F(ViewsTest, SupportView) {
  auto c = Make();
  // Takes the coordinator by reference and asks it anew on each call, so one coordinator serves
  // the whole test and has to notice each newly cached record.
  auto support = [&] {
    auto v = Co(c->Support(base::Context()));
    return (v && *v) ? json::parse(ipc::Encode(**v).text) : json();
  };
  // An empty object, not null: having no record is a successful call with nothing to show.
  EXPECT_EQ(support(), json::object());
  // Text that is not JSON gives an empty view instead of an error. In the second case the texts
  // come back trimmed, and the channels with an empty label or an empty url are dropped, so two of
  // four remain.
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {"not json", "{}"},
      {R"({"note":" 工作日 9-18 点 ","channels":[{"label":" 微信 ","url":" https://x/wx ","hint":" 扫码 "},
        {"label":"","url":"https://x/empty"},{"label":"邮件","url":""},{"label":"电报","url":"https://t/x"}]})",
       R"({"note":"工作日 9-18 点","channels":[{"label":"微信","url":"https://x/wx","hint":"扫码"},
        {"label":"电报","url":"https://t/x"}]})"},
  };
  for (const auto& tc : cases) {
    gw::Bootstrap b;
    b.version = 1;
    b.config["support"] = tc.config;
    CacheBundle(b);
    EXPECT_EQ(support(), json::parse(tc.want)) << tc.config;
  }
}

}  // namespace
}  // namespace tov::coord
