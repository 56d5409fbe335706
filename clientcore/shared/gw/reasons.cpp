/*
 * Turns gateway error bodies into code words, user texts and session verdicts, and turns raw
 * hardware strings into a short device name. The error half rests on ErrorBodyOf and
 * EvictedFromBody, and its verdicts hold for status 401 only. In the device half WindowsModelName
 * filters its inputs through usable and looksLikeCode, then puts the brand from shortVendor in
 * front.
 */
#include "clientcore/shared/gw/reasons.h"

#include <map>

#include "base/text.h"
#include "clientcore/shared/gw/errors.h"

namespace tov::gw {

namespace {

const std::map<std::string, std::string, std::less<>>& ReasonTable() {
  // Allocated once and never freed, so the table stays valid even for code that runs while statics
  // are destroyed.
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"unauthorized", "邮箱或密码不对"},
      {"bad_email", "这个邮箱地址看起来不对"},
      {"weak_password", "密码至少 8 位"},
      {"email_taken", "这个邮箱已经注册过了，直接登录就行"},
      {"email_not_found", "这个邮箱还没注册。"},
      {"wrong_password", "当前密码不对"},
      {"bad_code", "验证码不对或已过期，重新获取一个"},
      {"too_many_requests", "操作太频繁了，等一会儿再试"},
      {"accounts_unavailable", "账号服务暂时不可用，过一会儿再试"},
      {"not_found", "没找到这个东西"},
      {"bad_request", "提交的内容有问题，检查一下再试"},
      {"internal", "我们这边出了点问题，过一会儿再试"},
      {"gateway_unreachable", "连不上服务器，过一会儿再试"},
      {"disposable_email", "这个邮箱收不到我们的验证码，换一个常用邮箱（QQ、163、Gmail 都行）"},
      {"code_required", "先点「获取验证码」，把邮件里的 6 位数字填进来"},
      {"mail_failed", "邮件暂时发不出去，稍后再试；一直不行就找客服"},
      {"already_verified", "这个邮箱已经验证过了"},
      {"bad_invite", "这个邀请码不对，检查一下或者先空着"},
  };
  return *table;
}

// Matched as substrings of lowercased text, so entries must be lowercase: "To Be Filled By O.E.M."
// is caught by the first. A short entry also rejects longer words that contain it.
constexpr const char* kPlaceholders[] = {"to be filled",
                                         "system product name",
                                         "system manufacturer",
                                         "default string",
                                         "not applicable",
                                         "not specified",
                                         "o.e.m",
                                         "oem",
                                         "none",
                                         "invalid",
                                         "type1",
                                         "x.x"};

// Searched from the top as lowercase substrings, and the first hit wins. The space in "lg " keeps
// it from matching inside a word; a bare "LG" still comes out right through shortVendor's
// first-word rule.
constexpr std::pair<const char*, const char*> kVendors[] = {
    {"lenovo", "Lenovo"},
    {"hewlett", "HP"},
    {"hp", "HP"},
    {"dell", "Dell"},
    {"asus", "ASUS"},
    {"acer", "Acer"},
    {"micro-star", "MSI"},
    {"msi", "MSI"},
    {"microsoft", "Microsoft"},
    {"huawei", "HUAWEI"},
    {"honor", "HONOR"},
    {"xiaomi", "Xiaomi"},
    {"timi", "Xiaomi"},
    {"samsung", "Samsung"},
    {"gigabyte", "GIGABYTE"},
    {"razer", "Razer"},
    {"lg ", "LG"},
    {"apple", "Apple"},
    {"vmware", "VMware"},
    {"parallels", "Parallels"},
};

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string ReasonOf(std::string_view body) { return std::string(base::TrimSpace(ErrorBodyOf(body).error)); }

// The gateway's own text goes first, then the table's text for the code word. An unknown code
// gives an empty string, so the caller needs a text of its own.
std::string Human(std::string_view body) {
  std::string reason(base::TrimSpace(ErrorBodyOf(body).reason));
  if (!reason.empty()) return reason;
  auto it = ReasonTable().find(ReasonOf(body));
  return it == ReasonTable().end() ? std::string() : it->second;
}

// The flag tells a notice with empty fields from no notice at all.
std::pair<Evicted, bool> EvictedOf(const base::Error& err) {
  const HTTPError* h = AsHTTPError(err);
  if (h == nullptr || h->Code != 401) return {Evicted{}, false};
  auto ev = EvictedFromBody(h->Body);
  if (!ev) return {Evicted{}, false};
  return {*ev, true};
}

// An evicted device also gets a 401, but with another code word, so it does not count as an
// expired session here.
bool SessionExpiredOf(const base::Error& err) {
  const HTTPError* h = AsHTTPError(err);
  if (h == nullptr || h->Code != 401) return false;
  return ErrorBodyOf(h->Body).error == "unauthorized";
}

bool usable(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  std::string lower = base::AsciiLower(t);
  for (const char* p : kPlaceholders) {
    if (lower.find(p) != std::string::npos) return false;
  }
  return true;
}

// Tells part numbers from names people know. An underscore decides first, then a space means a
// name: "ThinkPad X1" passes. A single word with two digits or more, such as "82JQ", is a code,
// while "G5" is not.
bool looksLikeCode(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.find('_') != std::string_view::npos) return true;
  if (t.find(' ') != std::string_view::npos) return false;
  int digits = 0;
  for (char ch : t) {
    if (ch >= '0' && ch <= '9') ++digits;
  }
  return digits >= 2;
}

std::string shortVendor(std::string_view vendor) {
  if (!usable(vendor)) return {};
  std::string lower = base::AsciiLower(vendor);
  for (const auto& [key, name] : kVendors) {
    if (lower.find(key) != std::string::npos) return name;
  }
  std::string_view t = base::TrimSpace(vendor);
  // An unlisted vendor is cut to its first word without end punctuation: "Acme, Inc." gives
  // "Acme". Without a space, find returns npos and the whole text is taken.
  std::string word(t.substr(0, t.find(' ')));
  while (!word.empty() && (word.back() == ',' || word.back() == '.')) word.pop_back();
  return word;
}

std::string WindowsModelName(std::string_view vendor, std::string_view family, std::string_view product) {
  std::string model;
  // The family is preferred, the product is second choice, and with neither the result is empty,
  // so the vendor is not shown alone.
  if (usable(family) && !looksLikeCode(family)) {
    model = base::TrimSpace(family);
  } else if (usable(product) && !looksLikeCode(product)) {
    model = base::TrimSpace(product);
  } else {
    return {};
  }
  std::string sv = shortVendor(vendor);
  // Avoids a doubled brand: "HP Pavilion" stays as it is, while "ThinkPad X1 Carbon" from LENOVO
  // becomes "Lenovo ThinkPad X1 Carbon".
  if (!sv.empty() && base::AsciiLower(model).find(base::AsciiLower(sv)) == std::string::npos) {
    model = sv + " " + model;
  }
  // The limit covers the brand too. The cut can fall just after a word, hence the trimming.
  if (base::Utf8Length(model) > 40) model = TrimRight(std::string(base::Utf8Truncate(model, 40)));
  return model;
}

// The fallback stands in only for a blank model, and blank extras leave no separator behind: "",
// "PC" and {" Win 11 ", ""} give "PC · Win 11".
std::string DeviceLine(std::string_view model, std::string_view fallback, const std::vector<std::string>& more) {
  std::vector<std::string> items;
  std::string_view m = base::TrimSpace(model);
  if (!m.empty()) {
    items.emplace_back(m);
  } else if (!fallback.empty()) {
    items.emplace_back(fallback);
  }
  for (const auto& s : more) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) items.emplace_back(t);
  }
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " · ";
    out += items[i];
  }
  return out;
}

}  // namespace tov::gw
