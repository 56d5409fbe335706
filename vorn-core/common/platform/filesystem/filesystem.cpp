/*
 * Reads whole files into memory through a replaceable opening function. ReadCert settles the path
 * and passes it to ReadFile, which asks the hook for a reader, reads until the end-of-file error
 * and closes. The default hook, OpenFile, wraps a POSIX descriptor in a reader that owns it. The
 * hook is shared by the whole process and has no lock, so it must be set before other threads
 * read.
 */
#include "vorn-core/common/platform/filesystem/filesystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vorn-core/common/platform/platform.h"

namespace vorn::filesystem {
namespace {

class FdReader final : public FileReader {
 public:
  FdReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdReader() override { (void)Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "read of a closed file"));
    // read() with size 0 returns 0, which would be taken for the end of the file below.
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::Eof());
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read"));
    }
  }
  base::Result<void> Close() override {
    // Cleared before closing, so a second Close, or the destructor after Close, cannot close a
    // descriptor number that has since been reused.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && owned_ && ::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close"));
    return base::Ok();
  }

 private:
  int fd_;
  const bool owned_;
};

// Set, if at all, before the core starts; only read afterwards.
struct Hook {
  FileReaderFunc f = OpenFile;
};

Hook& TheHook() {
  // Never freed, so it stays usable while other statics are destroyed at exit.
  static Hook* h = new Hook;
  return *h;
}

}  // namespace

std::unique_ptr<FileReader> NewFdReader(int fd, bool owned) { return std::make_unique<FdReader>(fd, owned); }

base::Result<std::unique_ptr<FileReader>> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  return NewFdReader(fd, true);
}

const FileReaderFunc& NewFileReader() { return TheHook().f; }

// An empty function restores OpenFile, so the hook can be called at any time.
void SetNewFileReader(FileReaderFunc f) { TheHook().f = f ? std::move(f) : FileReaderFunc(OpenFile); }

base::Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  auto opened = NewFileReader()(path);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<FileReader> r = std::move(*opened);
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    auto n = r->Read(buf);
    if (!n) {
      // The end arrives as an error and is the one that counts as success; any other drops the
      // bytes read so far.
      if (base::IsEof(n.error())) break;
      (void)r->Close();
      return base::Fail(n.error());
    }
    out.insert(out.end(), buf, buf + *n);
  }
  auto closed = r->Close();
  if (!closed) return base::Fail(closed.error());
  return out;
}

base::Result<std::vector<uint8_t>> ReadCert(const std::string& name) {
  if (std::filesystem::path(name).is_absolute()) return ReadFile(name);
  return ReadFile(platform::GetCertLocation(name));
}

}  // namespace vorn::filesystem
