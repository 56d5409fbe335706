// The update and support views: both read the last bootstrap record that was saved and never
// ask the gateway.
#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/coord/versions.h"

namespace tov::coord {

namespace {

std::string ConfigText(const gw::Bootstrap& b, const char* key) {
  auto it = b.config.find(key);
  return it == b.config.end() ? "" : std::string(base::TrimSpace(it->second));
}

}  // namespace

boost::asio::awaitable<base::Result<ipc::UpdateView>> Coordinator::Update(base::Context) {
  ipc::UpdateView v;
  // Without a gateway client the version comes from the dependencies.
  v.current = d_.GW ? d_.GW->AppVersion() : d_.Version;
  auto b = cachedBundle();
  const std::string name = b ? ConfigText(*b, "latest_version_name") : "";
  const std::string code = b ? ConfigText(*b, "latest_version_code") : "";
  // A record that names no version gets the same answer as no record. The texts are already
  // trimmed, so a name of one space counts as missing.
  if (!b || b->config.empty() || (name.empty() && code.empty())) {
    v.note = "现在查不到，等联网之后再看一次";
    co_return v;
  }
  v.latest = name.empty() ? code : name;
  const std::string url = ConfigText(*b, "update_url");
  // Set before the address is checked, so a newer version is reported even when url and required
  // stay unset.
  v.has = newer(v.current, name, code);
  if (ArtifactFor("windows", url)) {
    v.url = url;
    v.required = mustUpdate(&*b, v.current);
    // Tested before has: with 0.4.22 running, latest code 422 and minimum 500, nothing newer is
    // named, yet the user must see the too-old note.
    if (v.required) {
      v.note = "这个版本太旧了，可能连不上。更新到新版就好";
    } else if (!v.has) {
      v.note = "已经是最新版";
    }
  } else {
    v.note = "有新版本，但这个下载地址看起来不是给你这个系统的 —— 请去官网下载页拿，别用这个链接";
  }
  co_return v;
}

boost::asio::awaitable<base::Result<ipc::SupportView>> Coordinator::Support(base::Context) {
  ipc::SupportView v;
  auto b = cachedBundle();
  // A missing record or a missing "support" key is no error; the caller gets an empty view.
  if (!b) co_return v;
  auto it = b->config.find("support");
  if (it == b->config.end()) co_return v;
  auto [note, channels] = gw::ParseSupport(it->second);
  v.note = std::move(note);
  for (auto& c : channels) v.channels.push_back(ipc::SupportChannelView{c.label, c.url, c.hint});
  co_return v;
}

}  // namespace tov::coord
