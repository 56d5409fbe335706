// The event log: sources registered in the Application log, and events written through an
// open source. The file backend keeps each registration as <root>/sources/<name> (the
// message file and the supported types) and appends each event as one line to
// <root>/<name>.log ("<RFC 3339 time> <type> <id> <message>", line breaks in the message
// written as "\n"); the log files are only ever appended to. The memory backend serves
// unit tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::win {

inline constexpr uint32_t kEventError = 1;
inline constexpr uint32_t kEventWarning = 2;
inline constexpr uint32_t kEventInformation = 4;

// An open source.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual base::Result<void> Report(uint32_t type, uint32_t id, const std::string& message) = 0;
  base::Result<void> Info(uint32_t id, const std::string& m) { return Report(kEventInformation, id, m); }
  base::Result<void> Error(uint32_t id, const std::string& m) { return Report(kEventError, id, m); }
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Registers a source; an existing one fails with "... already exists".
  virtual base::Result<void> InstallSource(const std::string& name, const std::string& message_file,
                                           uint32_t types) = 0;
  // Removes a source's registration (its log stays); a missing one fails with "... does not
  // exist".
  virtual base::Result<void> RemoveSource(const std::string& name) = 0;
  // Opens a registered source.
  virtual base::Result<std::unique_ptr<EventSource>> Open(const std::string& name) = 0;
};

std::shared_ptr<EventLog> NewFileEventLog(std::filesystem::path root);

// The memory backend; `events` holds "<type> <id> <message>" per event.
class MemoryEventLog : public EventLog {
 public:
  base::Result<void> InstallSource(const std::string& name, const std::string& message_file, uint32_t types) override;
  base::Result<void> RemoveSource(const std::string& name) override;
  base::Result<std::unique_ptr<EventSource>> Open(const std::string& name) override;
  std::vector<std::string> Events();
  bool HasSource(const std::string& name);

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> sources;
    std::vector<std::string> events;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// The machine's event log: the file backend on StateDir()/eventlog.
std::shared_ptr<EventLog> SystemEventLog();

}  // namespace platform::win
