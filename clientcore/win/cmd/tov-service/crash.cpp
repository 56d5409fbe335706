#include "clientcore/win/cmd/tov-service/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace tov::service {

std::string crashBanner(const std::string& local_time) {
  return base::Sprintf("\n=== 服务启动 %s（下面如果有东西，那就是崩溃现场）===\n", local_time);
}

void captureCrash(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  int fd = ::open((dir / "service-stderr.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
