#include "clientcore/win/cmd/tov-service/crash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "platform/win/acl/acl.h"

namespace tov::service {

std::string crashBanner(const std::string& local_time) {
  return base::Sprintf("\n=== 服务启动 %s（下面如果有东西，那就是崩溃现场）===\n", local_time);
}

void captureCrash(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  if (!platform::win::CreateDirectories(dir)) return;
  // The folder around the data directory is open to every user: the file goes only into a
  // directory of this process's own account, and never through a link.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  struct stat dst {};
  if (::fstat(dfd, &dst) != 0 || dst.st_uid != ::geteuid()) {
    ::close(dfd);
    return;
  }
  int fd = ::openat(dfd, "service-stderr.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  ::close(dfd);
  if (fd < 0) return;
  std::fflush(stderr);
  if (::dup2(fd, STDERR_FILENO) < 0) {
    ::close(fd);
    return;
  }
  ::close(fd);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string banner = crashBanner(when);
  (void)!::write(STDERR_FILENO, banner.data(), banner.size());
}

}  // namespace tov::service
