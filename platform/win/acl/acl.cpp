/*
 * Turns SDDL text into an access list, puts such a list on files as owner and mode bits, and maps
 * Windows paths to local ones. ParseSecurityDescriptor cuts the text into entries for ParseAce;
 * the resulting Acl goes to LinuxFileSecurity, which first asks Representable and then sets owner
 * and mode through Own. In the other direction ReadDacl builds entries from the mode bits, so
 * inheritance flags do not come back. ProgramDataDir builds on LocalPath and StateDir, and
 * CreateDirectories uses it to find the one folder that gets a wider mode.
 */
#include "platform/win/acl/acl.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace platform::win {

namespace {

base::Error SddlError(std::string_view why, std::string_view sddl) {
  return base::Errorf("sddl %q: %s", std::string(sddl), std::string(why));
}

// Splits on each semicolon and keeps empty fields: "A;OICI;GA;;;SY" gives A, OICI, GA, two empty
// parts and SY. `sddl` is the whole text, used for error messages only.
base::Result<Ace> ParseAce(std::string_view text, std::string_view sddl) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t semi = text.find(';', start);
    parts.push_back(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (parts.size() != 6) return base::Fail(SddlError("an access entry has six fields", sddl));
  if (parts[0] != "A") return base::Fail(SddlError("only allow entries (\"A\") are supported", sddl));
  if (!parts[3].empty() || !parts[4].empty()) return base::Fail(SddlError("object entries are not supported", sddl));
  if (parts[2].empty() || parts[5].empty()) return base::Fail(SddlError("an entry needs rights and a trustee", sddl));
  Ace ace;
  ace.rights = std::string(parts[2]);
  ace.trustee = std::string(parts[5]);
  // Read two letters at a time: "OICI" is OI, then CI. An odd last letter matches nothing and is
  // refused. NP, IO and ID are accepted but leave no trace in the Ace.
  std::string_view flags = parts[1];
  while (!flags.empty()) {
    std::string_view f = flags.substr(0, 2);
    if (f == "OI") {
      ace.object_inherit = true;
    } else if (f == "CI") {
      ace.container_inherit = true;
    } else if (f != "NP" && f != "IO" && f != "ID") {
      return base::Fail(SddlError("unknown entry flags", sddl));
    }
    flags.remove_prefix(f.size());
  }
  return ace;
}

base::Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return base::Error::FromErrno(err, base::Sprintf("%s %s", std::string(op), path.string()));
}

class LinuxFileSecurity : public FileSecurity {
 public:
  explicit LinuxFileSecurity(LinuxSecurityOptions opts) : opts_(opts) {}

  base::Result<void> CreateDirectory(const std::filesystem::path& path, const SecurityDescriptor& sd) override {
    // Checked before mkdir, so a list that is refused leaves no directory behind.
    if (sd.dacl) BASE_RETURN_IF_ERROR(Representable(*sd.dacl));
    if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(SysError("mkdir", path, errno));
    if (!sd.dacl) return base::Ok();
    // Own sets the mode again because the umask may cut mkdir's, and hands over the owner; without
    // a DACL the directory stays with the process.
    return Own(path, 0700);
  }

  base::Result<StoredDacl> ReadDacl(const std::filesystem::path& path) override {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return base::Fail(SysError("statfs", path, errno));
    StoredDacl out;
    out.present = true;
    if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic) {
      out.null = true;
      return out;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(SysError("stat", path, errno));
    out.protect = true;
    // Example: 0750 splits into 7, 5 and 0. Owned by `opts_.owner`, it reads back as
    // (FA;SY)(FA;BA)(FRFX;BU), with no entry for the others.
    const mode_t owner = (st.st_mode >> 6) & 7, group = (st.st_mode >> 3) & 7, other = st.st_mode & 7;
    if (st.st_uid == opts_.owner) {
      if (owner != 0) {
        out.entries.push_back({Rights(owner), "SY"});
        out.entries.push_back({Rights(owner), "BA"});
      }
    } else {
      out.entries.push_back({Rights(7), "SY"});
      out.entries.push_back({Rights(7), "BA"});
      if (owner != 0) {
        out.entries.push_back({Rights(owner), base::Sprintf("S-1-5-21-%d", static_cast<int64_t>(st.st_uid))});
      }
    }
    if (group != 0) out.entries.push_back({Rights(group), "BU"});
    if (other != 0) out.entries.push_back({Rights(other), "WD"});
    return out;
  }

  base::Result<void> UnprotectDacl(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(SysError("stat", path, errno));
    // The usual modes stand in for what a parent's list would grant; the owner and anything inside
    // a directory stay as they were.
    if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0755 : 0644) != 0)
      return base::Fail(SysError("chmod", path, errno));
    return base::Ok();
  }

  base::Result<void> SetProtectedDacl(const std::filesystem::path& path, const Acl& acl) override {
    BASE_RETURN_IF_ERROR(Representable(acl));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(SysError("stat", path, errno));
    // A file named directly keeps only its owner's read and write bits (0755 becomes 0600). A link
    // takes this branch too, since lstat does not follow it, and Own then refuses it.
    if (!S_ISDIR(st.st_mode)) return Own(path, st.st_mode & 0600);
    BASE_RETURN_IF_ERROR(Own(path, 0700));
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(path, ec), end;
    if (ec) return base::Fail(base::Error::FromCode(ec).Wrap("list " + path.string()));
    for (; it != end; it.increment(ec)) {
      if (ec) return base::Fail(base::Error::FromCode(ec).Wrap("list " + path.string()));
      const auto& p = it->path();
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        return base::Fail(SysError("stat", p, errno));
      }
      if (S_ISLNK(st.st_mode)) continue;
      // Runs before the iterator steps into a subdirectory, which is therefore owner-only by the
      // time its entries are visited. Group and other bits are masked away: 0666 becomes 0600,
      // 0755 becomes 0700.
      BASE_RETURN_IF_ERROR(Own(p, S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0700)));
    }
    return base::Ok();
  }

 private:
  static constexpr decltype(statfs::f_type) kExfatMagic = 0x2011BAB0;

  // "FA" for all three bits, else the file rights the bits allow.
  static std::string Rights(mode_t bits) {
    if (bits == 7) return "FA";
    std::string r;
    if (bits & 4) r += "FR";
    if (bits & 2) r += "FW";
    if (bits & 1) r += "FX";
    return r;
  }

  // Only "SY" and "BA" with full access are known here: both are root.
  static base::Result<void> Representable(const Acl& acl) {
    // The inheritance flags and `protect` are not looked at, since both callers set an owner-only
    // mode whatever these say.
    for (const Ace& e : acl.entries) {
      if (e.trustee != "SY" && e.trustee != "BA") {
        return base::Fail(base::Errorf("acl: trustee %q cannot be represented here", e.trustee));
      }
      if (e.rights != "GA" && e.rights != "FA") {
        return base::Fail(base::Errorf("acl: rights %q cannot be represented here", e.rights));
      }
    }
    return base::Ok();
  }

  // The system account becomes the owner where this process may give the path away; else
  // the path must be this process's own and stays so. A path that has become a link
  // meanwhile is refused, never followed.
  base::Result<void> Own(const std::filesystem::path& p, mode_t mode) const {
    if (::lchown(p.c_str(), opts_.owner, opts_.group) != 0) {
      // The lstat below may overwrite errno, and the error reported must be the one from lchown.
      const int err = errno;
      struct stat st {};
      // Only EPERM on a path this process owns is let through. With uid 1000 and owner 0, its own
      // directory goes on to the chmod, while one of root's has st_uid 0 and is refused.
      if (err != EPERM || ::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
        return base::Fail(SysError("chown", p, err));
      }
    }
    // Linux cannot set the mode of a link, so with AT_SYMLINK_NOFOLLOW this call fails for a link
    // that lchown has accepted.
    if (::fchmodat(AT_FDCWD, p.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(SysError("chmod", p, errno));
    return base::Ok();
  }

  LinuxSecurityOptions opts_;
};

}  // namespace

base::Result<SecurityDescriptor> ParseSecurityDescriptor(std::string_view sddl) {
  SecurityDescriptor sd;
  if (sddl.empty()) return sd;
  if (!sddl.starts_with("D:")) return base::Fail(SddlError("only a DACL (\"D:\") is supported", sddl));
  std::string_view rest = sddl.substr(2);
  size_t open = rest.find('(');
  // `open` is npos when no entry follows, and substr then takes the whole rest as flags. "PAI" is
  // read as P, then AI.
  std::string_view flags = rest.substr(0, open);
  Acl acl;
  while (!flags.empty()) {
    if (flags.starts_with("P")) {
      acl.protect = true;
      flags.remove_prefix(1);
    } else if (flags.starts_with("AI") || flags.starts_with("AR")) {
      flags.remove_prefix(2);
    } else {
      return base::Fail(SddlError("unknown DACL flags", sddl));
    }
  }
  rest.remove_prefix(open == std::string_view::npos ? rest.size() : open);
  while (!rest.empty()) {
    if (rest.front() != '(') return base::Fail(SddlError("expected \"(\"", sddl));
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return base::Fail(SddlError("unterminated access entry", sddl));
    // The length leaves out both parentheses: in "(A;;GA;;;SY)" `close` is 11 and the entry has 10
    // characters.
    auto ace = ParseAce(rest.substr(1, close - 1), sddl);
    if (!ace) return base::Fail(ace.error());
    acl.entries.push_back(std::move(*ace));
    rest.remove_prefix(close + 1);
  }
  sd.dacl = std::move(acl);
  return sd;
}

base::Result<StoredDacl> FileSecurity::ReadDacl(const std::filesystem::path& path) {
  return base::Fail(base::Errorf("acl: reading the access list of %s is not supported here", path.string()));
}

base::Result<void> FileSecurity::UnprotectDacl(const std::filesystem::path& path) {
  return base::Fail(base::Errorf("acl: changing the access list of %s is not supported here", path.string()));
}

base::Error ObjectNotFound() { return base::Error::FromErrno(ENOENT, "the DACL"); }

std::shared_ptr<FileSecurity> NewLinuxFileSecurity(LinuxSecurityOptions opts) {
  return std::make_shared<LinuxFileSecurity>(opts);
}

FileSecurity& SystemFileSecurity() {
  static LinuxFileSecurity sys{LinuxSecurityOptions{}};
  return sys;
}

std::filesystem::path StateDir() {
  const char* env = std::getenv("TOV_WIN_STATE_DIR");
  if (env != nullptr && *env != '\0') return env;
  return "/var/lib/tovnet";
}

std::filesystem::path ProgramDataDir() {
  const char* env = std::getenv("ProgramData");
  const std::string base = (env != nullptr && *env != '\0') ? std::string(env) : std::string(R"(C:\ProgramData)");
  return LocalPath(base);
}

base::Result<void> CreateDirectories(const std::filesystem::path& path) {
  // Normalised like `path` below, with a trailing slash cut, because the comparison that grants
  // mode 1777 looks at path elements, not at the directory itself.
  std::filesystem::path shared = ProgramDataDir().lexically_normal();
  if (!shared.has_filename()) shared = shared.parent_path();
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = path.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  // Climbs to the nearest existing directory and notes what is missing, deepest first: with only
  // /x present, /x/a/b gives /x/a/b, then /x/a. A relative path ends at the empty parent, an
  // absolute one at the root.
  for (; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(SysError("mkdir", p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return base::Fail(SysError("stat", p, errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: left as it is
      return base::Fail(SysError("mkdir", *it, errno));
    }
    // Unlike mkdir's mode, chmod's is not cut by the umask. Only a folder made just now gets here:
    // an existing one is not in `missing` or took the EEXIST branch.
    if (*it == shared && ::chmod(it->c_str(), 01777) != 0) return base::Fail(SysError("chmod", *it, errno));
  }
  return base::Ok();
}

std::filesystem::path LocalPath(std::string_view windows_path) {
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (windows_path.size() < 2 || !is_letter(windows_path[0]) || windows_path[1] != ':') {
    return std::filesystem::path(std::string(windows_path));
  }
  // Sets the ASCII lower-case bit: 'C' (0x43) becomes 'c' (0x63). This works for letters only,
  // which the check above ensures.
  char drive = static_cast<char>(windows_path[0] | 0x20);
  std::filesystem::path out = StateDir() / (std::string("drive_") + drive);
  std::string_view rest = windows_path.substr(2);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    std::string_view part = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // ".." is dropped, not resolved, so the path built here cannot climb out of the drive's
    // directory. Empty parts come from doubled or trailing separators.
    if (!part.empty() && part != "." && part != "..") out /= std::string(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace platform::win
