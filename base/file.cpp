/*
 * Writes, reads and creates files with raw POSIX calls, turning each reported failure into an
 * Error that keeps the errno value. Both writers open a descriptor, settle its permission and hand
 * it to FinishFile, which owns it from then on. The atomic writer then renames the temporary file
 * and syncs the directory, in that order. Errno is read before any cleanup call that could
 * overwrite it.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace base {

namespace {

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::FromErrno(err, Sprintf("%s %s", op, path.string()));
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the last
// 6. An interrupted call is repeated, and empty input makes no call.
Result<void> WriteAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes, flushes and closes; the descriptor is closed whatever happens.
Result<void> FinishFile(int fd, std::string_view bytes, const std::filesystem::path& path) {
  Result<void> r = WriteAll(fd, bytes, path);
  if (r && ::fsync(fd) != 0) r = Fail(SysError("sync", path, errno));
  // The close stands first in the condition so that it runs even after a failure; the first error
  // is the one kept.
  if (::close(fd) != 0 && r) r = Fail(SysError("close", path, errno));
  return r;
}

// Flushes the directory entry so that a rename survives a crash. This is best effort: errors are
// ignored, as the new content is already in place. An empty path, the parent of a bare file name,
// means the current directory.
void SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::filesystem::path tmp = path;
  // Appending with += keeps the file in the same directory, and so on the same file system, as
  // rename requires.
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("create", tmp, errno));
  Result<void> r = Ok();
  // The mode given to open is reduced by the umask and ignored for a leftover file, so it is set
  // again here.
  if (::fchmod(fd, mode) != 0) {
    r = Fail(SysError("chmod", tmp, errno));
    ::close(fd);
  } else {
    r = FinishFile(fd, bytes, tmp);
  }
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = Fail(Error::FromErrno(errno, Sprintf("rename %s to %s", tmp.string(), path.string())));
  }
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  SyncDir(path.parent_path());
  return Ok();
}

Result<void> WriteFileInPlace(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // O_EXCL tells a new file from an existing one, so only a file created here gets `mode`. The
  // second open empties the same inode; any other error falls through to the check below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("chmod", path, err));
    }
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return Fail(SysError("open", path, errno));
  return FinishFile(fd, bytes, path);
}

Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto too_large = [&] {
    return Fail(Error::FromCode(std::make_error_code(std::errc::file_too_large))
                    .Wrap(Sprintf("read %s: more than %d bytes", path.string(), max_bytes)));
  };
  struct stat st {};
  // Rejects a large regular file before reading it. If fstat fails, the zeroed struct does not
  // count as a regular file, so this check and the reserve are skipped.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    // Checked again while reading, because a file can grow and pipes report no useful size. A
    // total equal to the limit is accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return too_large();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> MakeDirOwnerOnly(const std::filesystem::path& path) {
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "mkdir \"\""));
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // "/a/b/" yields "/", "a", "b" and an empty part; the root and the empty part need no mkdir.
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) return Fail(SysError("chmod", prefix, errno));
      continue;
    }
    int err = errno;
    struct stat st {};
    // An existing directory, or a link to one, is accepted and a parent's mode is left alone;
    // anything else that exists gives ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", prefix, ENOTDIR));
      continue;
    }
    return Fail(SysError("mkdir", prefix, err));
  }
  if (::chmod(path.c_str(), 0700) != 0) return Fail(SysError("chmod", path, errno));
  return Ok();
}

}  // namespace base
