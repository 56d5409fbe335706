/*
 * Checks that a data directory made by the store's own code ends up closed to ordinary users.
 * checkStoreACL has Judge create a scratch directory through coord::OpenStore and read its access
 * list back, then lifts the protection and deletes the directory whatever the verdict. Cleanup
 * trouble is printed as a warning and does not change the result.
 */
#include "clientcore/win/storeacl/storeacl.h"

#include <unistd.h>

#include <array>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "clientcore/shared/coord/store.h"

namespace tov::service {

namespace {

// Broad groups that must not appear in the data directory's list, in the order checked:
// the name as printed, the trustee's short form and its SID.
struct BroadGroup {
  std::string_view name;
  std::string_view alias;
  std::string_view sid;
};
constexpr std::array<BroadGroup, 4> kBroadGroups = {{
    {"Everyone", "WD", "S-1-1-0"},
    {"Users", "BU", "S-1-5-32-545"},
    {"Authenticated Users", "AU", "S-1-5-11"},
    {"INTERACTIVE", "IU", "S-1-5-4"},
}};

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += " ";
    s += names[i];
  }
  return s + "]";
}

// Tests run from the most basic condition to the finest, so the error names the first one that
// fails: list absent, list null, inheritance still on, a broad group present, too few entries.
base::Result<std::string> Judge(const std::filesystem::path& path, platform::win::FileSecurity& fs) {
  auto opened = coord::OpenStore(path, fs);
  if (!opened) return base::Fail(base::Errorf("建数据目录失败：%w", opened.error()));
  auto read = fs.ReadDacl(path);
  if (!read) return base::Fail(base::Errorf("读不回 DACL：%w", read.error()));
  if (!read->present) return base::Fail(base::Errorf("取 DACL 失败：%w", platform::win::ObjectNotFound()));
  if (read->null) return base::Fail(base::Errorf("这个目录根本没有 DACL —— 等于对所有人开放"));
  if (!read->protect) {
    return base::Fail(base::Errorf("DACL 没有 protected 位 —— 父目录上那条「Users 可读」还继承着"));
  }
  std::vector<std::string> open;
  for (const auto& ace : read->entries) {
    for (const auto& g : kBroadGroups) {
      // A trustee may be reported in either form, so both are compared. Two entries for the same
      // group put its name in the message twice.
      if (ace.trustee == g.alias || ace.trustee == g.sid) open.emplace_back(g.name);
    }
  }
  if (!open.empty()) {
    return base::Fail(base::Errorf("数据目录放行了 %s —— 令牌对本机其他用户可读", JoinNames(open)));
  }
  const int n = static_cast<int>(read->entries.size());
  // Fewer than two entries cannot cover both SYSTEM and the administrators, so a list of 0 or 1
  // fails even though no broad group was found.
  if (n > 1) return base::Sprintf("数据目录只放行 SYSTEM + 管理员（%d 条 ACE，继承已断开）", n);
  return base::Fail(base::Errorf("DACL 里只有 %d 条 ACE —— 这条检查没验到东西", n));
}

}  // namespace

// The process id keeps concurrent runs apart; pid 42 gives "TovNet-acltest-42". By default it sits
// beside the real data directory, so it would inherit from the same parent.
std::filesystem::path aclTestDir(const StoreACLOptions& opts) {
  std::filesystem::path parent = opts.parent.empty() ? coord::DefaultStoreDir().parent_path() : opts.parent;
  const int pid = opts.pid != 0 ? opts.pid : static_cast<int>(::getpid());
  return parent / base::Sprintf("TovNet-acltest-%d", pid);
}

base::Result<std::string> checkStoreACL() { return checkStoreACL(StoreACLOptions{}); }

base::Result<std::string> checkStoreACL(const StoreACLOptions& opts) {
  platform::win::FileSecurity& fs = opts.fs != nullptr ? *opts.fs : platform::win::SystemFileSecurity();
  std::ostream& out = opts.out != nullptr ? *opts.out : std::cout;
  const std::filesystem::path path = aclTestDir(opts);
  auto result = Judge(path, fs);
  // Must come before the removal, since the restricted list could keep this process from deleting
  // the directory.
  auto un = unprotectDir(path, fs);
  if (!un)
    out << base::Sprintf("   ⚠️ 临时目录 %s 的权限放不开（%v），可能要手工删", path.string(),
                         un.error())
        << "\n";
  // Two codes, because looking up a path that does not exist may set one, and that must not be
  // printed as a failed removal.
  std::error_code probe, ec;
  // A directory that was never made (or whose parent is no directory) is nothing to remove.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, probe))) std::filesystem::remove_all(path, ec);
  if (ec) {
    out << base::Sprintf("   ⚠️ 临时目录没删掉：%s（%v）", path.string(), base::Error::FromCode(ec))
        << "\n";
  }
  out.flush();
  return result;
}

base::Result<void> unprotectDir(const std::filesystem::path& path, platform::win::FileSecurity& fs) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is not followed. A path that is missing or
  // cannot be examined counts as nothing to do.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return base::Ok();
  return fs.UnprotectDacl(path);
}

}  // namespace tov::service
