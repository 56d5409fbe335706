/*
 * Reads and writes small JSON records under one mutex and prepares the directory that holds them.
 * Reads fall back to an empty record, while failed writes are reported to the caller. OpenStore
 * applies the access list before it hands out a Store, so no record is written through that Store
 * beforehand.
 */
#include "clientcore/shared/coord/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/text.h"

namespace tov::coord {

namespace {
// 4 MiB, the read limit passed for a single record.
constexpr size_t kRecordLimit = 4 << 20;
}

std::filesystem::path DefaultStoreDir() { return platform::win::ProgramDataDir() / "TovNet"; }

base::Result<std::string> readFileBytes(const std::filesystem::path& path) {
  return base::ReadFile(path, kRecordLimit);
}

base::Result<void> writeJSONBytes(const std::filesystem::path& path, const std::string& bytes) {
  return base::WriteFileAtomic(path, bytes, 0600);
}

Store::Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

template <class T>
T Store::Read(const char* name) const {
  // readJSON assigns only after a complete decode, so on failure this value-initialised record is
  // returned untouched.
  T record{};
  std::lock_guard lk(mu_);
  (void)readJSON(dir_ / name, record);
  return record;
}

template <class T>
base::Result<void> Store::Write(const char* name, const T& record) const {
  std::lock_guard lk(mu_);
  return writeJSON(dir_ / name, record);
}

coord::Prefs Store::Prefs() const { return Read<coord::Prefs>("prefs.json"); }

base::Result<void> Store::SavePrefs(const coord::Prefs& p) { return Write("prefs.json", p); }

// Calls readJSON and writeJSON directly because Prefs and SavePrefs lock the same non-recursive
// mutex.
base::Result<bool> Store::UpdatePrefs(const std::function<bool(coord::Prefs&)>& change) {
  std::lock_guard lk(mu_);
  coord::Prefs p{};
  (void)readJSON(dir_ / "prefs.json", p);
  // This false is a successful result meaning "nothing written", not an error.
  if (!change(p)) return false;
  BASE_RETURN_IF_ERROR(writeJSON(dir_ / "prefs.json", p));
  return true;
}

coord::Routing Store::Routing() const {
  auto r = Read<coord::Routing>("routing.json");
  // Covers a missing or unreadable file as well, since both give an empty mode.
  if (r.mode.empty()) r.mode = "smart";
  return r;
}

base::Result<void> Store::SaveRouting(const coord::Routing& r) { return Write("routing.json", r); }

coord::Session Store::Session() const { return Read<coord::Session>("session.json"); }

base::Result<void> Store::SaveSession(const coord::Session& s) {
  std::lock_guard lk(mu_);
  const auto path = dir_ / "session.json";
  // An eviction keeps the file even when the token is blank, so the notice survives a sign-out.
  if (!base::TrimSpace(s.token).empty() || s.evicted) return writeJSON(path, s);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return base::Fail(base::Error::FromCode(ec).Wrap("remove " + path.string()));
  return base::Ok();
}

base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& dir) {
  return OpenStore(dir, platform::win::SystemFileSecurity());
}

base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& dir, platform::win::FileSecurity& fs) {
  auto sd = platform::win::ParseSecurityDescriptor(kDataDirSddl);
  if (!sd) return base::Fail(base::Errorf("解析数据目录的 SDDL 失败: %w", sd.error()));
  // A link in its place is refused: the folder it lives in may be open to every user.
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link fails the directory test below
  // and is refused with ENOTDIR.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "stat " + dir.string()));
    base::Result<void> made =
        dir.has_parent_path() ? platform::win::CreateDirectories(dir.parent_path()) : base::Result<void>(base::Ok());
    // Parents come first, with ordinary access; only the data directory itself gets the protected
    // descriptor, at creation.
    if (made) made = fs.CreateDirectory(dir, *sd);
    if (!made) return base::Fail(base::Errorf("建数据目录 %s 失败: %w", dir.string(), made.error()));
  } else {
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(
          base::Errorf("建数据目录 %s 失败: %w", dir.string(), base::Error::FromErrno(ENOTDIR, dir.string())));
    }
    if (!sd->dacl) return base::Fail(base::Errorf("取 DACL 失败: %w", platform::win::ObjectNotFound()));
    // An existing directory may carry looser access, so the list is set again on each open, and a
    // failure stops the open.
    auto set = fs.SetProtectedDacl(dir, *sd->dacl);
    if (!set) {
      return base::Fail(base::Errorf("给数据目录 %s 设权限失败（令牌会对本机其他用户可读，拒绝继续）: %w", dir.string(),
                                     set.error()));
    }
  }
  return std::make_shared<Store>(dir);
}

}  // namespace tov::coord
