/*
 * Records events under a source name that has been registered before, either in files or in
 * memory. In the file version InstallSource creates a file under "sources", Open refuses a name
 * without one, and events are appended to a log named after the source. The memory version keeps
 * names and lines in one shared state behind a mutex, which open sources reach through a callback.
 * Both need InstallSource before Open and word their errors for duplicate and unknown names alike.
 */
#include "platform/win/eventlog/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

#include "base/file.h"
#include "base/text.h"
#include "platform/win/acl/acl.h"

namespace platform::win {
namespace {

std::string TypeName(uint32_t type) {
  switch (type) {
    case kEventError:
      return "error";
    case kEventWarning:
      return "warning";
    case kEventInformation:
      return "information";
  }
  return base::Sprintf("type%d", type);
}

// A source name as a file name.
bool ValidName(const std::string& name) {
  // The name becomes one path component: a slash could lead out of the directory, and a zero byte
  // would cut the path short at c_str().
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Keeps the log at one line per event: a line break in the message is written as a backslash and a
// letter.
std::string OneLine(const std::string& m) {
  std::string out;
  for (char c : m) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

class FileSource final : public EventSource {
 public:
  // Takes over `fd`, which is closed together with the source.
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  base::Result<void> Report(uint32_t type, uint32_t id, const std::string& message) override {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::string line = base::Sprintf("%s %s %d %s\n", base::FormatRFC3339(now), TypeName(type), id, OneLine(message));
    // One write per event: O_APPEND keeps lines of several writers whole.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write event"));
    return base::Ok();
  }

 private:
  int fd_;
};

class FileEventLog final : public EventLog {
 public:
  explicit FileEventLog(std::filesystem::path root) : root_(std::move(root)) {}

  base::Result<void> InstallSource(const std::string& name, const std::string& message_file, uint32_t types) override {
    if (!ValidName(name)) return base::Fail(base::Errorf("event source %q: bad name", name));
    if (auto made = base::MakeDirOwnerOnly(root_ / "sources"); !made) return made;
    auto path = root_ / "sources" / name;
    // O_EXCL makes the existence check and the creation one step, so of two callers with the same
    // name only one succeeds.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return base::Fail(base::Errorf("%s registry key already exists", name));
      return base::Fail(base::Error::FromErrno(errno, "register event source"));
    }
    std::string body = base::Sprintf("EventMessageFile=%s\nTypesSupported=%d\n", message_file, types);
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!ok) return base::Fail("register event source: short write");
    return base::Ok();
  }
  base::Result<void> RemoveSource(const std::string& name) override {
    if (!ValidName(name)) return base::Fail(base::Errorf("event source %q: bad name", name));
    // Only the registration goes; the log file stays, and a source that is already open can still
    // write to it.
    if (::unlink((root_ / "sources" / name).c_str()) != 0) {
      if (errno == ENOENT) return base::Fail(base::Errorf("%s registry key does not exist", name));
      return base::Fail(base::Error::FromErrno(errno, "remove event source"));
    }
    return base::Ok();
  }
  base::Result<std::unique_ptr<EventSource>> Open(const std::string& name) override {
    if (!ValidName(name)) return base::Fail(base::Errorf("event source %q: bad name", name));
    if (::access((root_ / "sources" / name).c_str(), F_OK) != 0) {
      return base::Fail(base::Errorf("%s registry key does not exist", name));
    }
    // Lies beside the "sources" directory, so a log and a registration cannot be the same file.
    auto path = root_ / (name + ".log");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open event log"));
    return std::unique_ptr<EventSource>(new FileSource(fd));
  }

 private:
  std::filesystem::path root_;
};

struct MemorySource final : public EventSource {
  std::function<void(std::string)> sink;
  base::Result<void> Report(uint32_t type, uint32_t id, const std::string& message) override {
    sink(base::Sprintf("%s %d %s", TypeName(type), id, message));
    return base::Ok();
  }
};

}  // namespace

std::shared_ptr<EventLog> NewFileEventLog(std::filesystem::path root) {
  return std::make_shared<FileEventLog>(std::move(root));
}

base::Result<void> MemoryEventLog::InstallSource(const std::string& name, const std::string&, uint32_t) {
  // Search and insertion happen under one lock, so a name cannot be added twice. The message file
  // and the types are not kept.
  std::lock_guard lock(s_->mu);
  if (std::find(s_->sources.begin(), s_->sources.end(), name) != s_->sources.end()) {
    return base::Fail(base::Errorf("%s registry key already exists", name));
  }
  s_->sources.push_back(name);
  return base::Ok();
}

base::Result<void> MemoryEventLog::RemoveSource(const std::string& name) {
  std::lock_guard lock(s_->mu);
  auto it = std::find(s_->sources.begin(), s_->sources.end(), name);
  if (it == s_->sources.end()) return base::Fail(base::Errorf("%s registry key does not exist", name));
  s_->sources.erase(it);
  return base::Ok();
}

base::Result<std::unique_ptr<EventSource>> MemoryEventLog::Open(const std::string& name) {
  if (!HasSource(name)) return base::Fail(base::Errorf("%s registry key does not exist", name));
  auto src = std::make_unique<MemorySource>();
  // The source may outlive the log. A weak pointer does not keep the shared state alive; once that
  // is gone, lines are dropped and Report still returns success.
  std::weak_ptr<Shared> weak = s_;
  src->sink = [weak](std::string line) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->events.push_back(std::move(line));
    }
  };
  return std::unique_ptr<EventSource>(std::move(src));
}

std::vector<std::string> MemoryEventLog::Events() {
  // The copy is made under the lock, so the caller can read it while sources go on reporting.
  std::lock_guard lock(s_->mu);
  return s_->events;
}

bool MemoryEventLog::HasSource(const std::string& name) {
  std::lock_guard lock(s_->mu);
  return std::find(s_->sources.begin(), s_->sources.end(), name) != s_->sources.end();
}

// Each call makes a new object, but registrations live on disk, so objects with the same state
// directory see the same sources.
std::shared_ptr<EventLog> SystemEventLog() { return NewFileEventLog(StateDir() / "eventlog"); }

}  // namespace platform::win
