/*
 * Formats the message types as text and keeps the process-wide handler. The handler sits in a slot
 * behind a shared mutex: Record takes the read side, RegisterHandler the write side. Beside it an
 * atomic holds the handler's verbosity limit, which Wants reads without a lock. Access messages
 * travel separately, as shared pointers in a request context.
 */
#include "vorn-core/common/log/log.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "vorn-core/common/log/logger.h"

namespace vorn::log {

std::string SeverityName(Severity s) {
  switch (s) {
    case Severity::Unknown:
      return "Unknown";
    case Severity::Error:
      return "Error";
    case Severity::Warning:
      return "Warning";
    case Severity::Info:
      return "Info";
    case Severity::Debug:
      return "Debug";
  }
  // Reached for a number outside the enumeration: 9 gives "9".
  return std::to_string(static_cast<int32_t>(s));
}

std::string GeneralMessage::String() const { return "[" + SeverityName(Severity) + "] " + Content.String(); }

std::string AccessMessage::String() const {
  std::string out = "from " + From.String() + " " + Status + " " + To.String();
  if (!Detour.empty()) out += " [" + Detour + "]";
  std::string reason = Reason.String();
  if (!reason.empty()) out += " " + reason;
  if (!Email.empty()) out += " email: " + Email;
  return out;
}

std::string DNSLog::String() const {
  std::string out = Server + " " + Status + " " + Domain + " -> [";
  for (size_t i = 0; i < Result.size(); ++i) {
    if (i) out += ", ";
    out += Result[i].String();
  }
  out += "]";
  // A zero duration counts as not measured and is left out.
  if (Elapsed > base::Duration::zero()) out += " " + base::FormatDuration(Elapsed);
  if (Error) out += " <" + Error->Text() + ">";
  return out;
}

namespace {

struct Slot {
  std::shared_mutex mu;
  std::shared_ptr<Handler> handler;
};

Slot& TheSlot() {
  // Never destroyed: messages may be logged while the process ends.
  static Slot* slot = [] {
    auto* s = new Slot;
    s->handler = NewLogger(CreateStdoutLogWriter());
    return s;
  }();
  return *slot;
}

inline const base::ContextKey<std::shared_ptr<AccessMessage>> kAccessMessageKey{"access message"};

// The handler's MostVerbose, kept beside the slot so that a log call can be skipped without
// taking the slot's lock.
std::atomic<int> most_verbose{static_cast<int>(Severity::Debug)};

}  // namespace

void Record(MessagePtr message) {
  Slot& s = TheSlot();
  // Readers share the lock, so Handle can run on several threads at once and must cope with that.
  // A handler must not call RegisterHandler from Handle: it would wait for its own read lock.
  std::shared_lock lk(s.mu);
  if (s.handler) s.handler->Handle(std::move(message));
}

// With a limit of Warning (2), Error (1) passes and Info (3) does not.
bool Wants(Severity s) { return static_cast<int>(s) <= most_verbose.load(std::memory_order_relaxed); }

void RegisterHandler(std::shared_ptr<Handler> handler) {
  Slot& s = TheSlot();
  // Declared outside the locked block so that this reference to the old handler is released after
  // the lock; a destructor that logs would otherwise block on the slot.
  std::shared_ptr<Handler> old;
  {
    std::unique_lock lk(s.mu);
    // Read before the handler is moved into the slot. Without a handler the limit is 0, which
    // refuses Error and everything less severe.
    most_verbose.store(static_cast<int>(handler ? handler->MostVerbose() : Severity::Unknown),
                       std::memory_order_relaxed);
    old = std::exchange(s.handler, std::move(handler));
  }
}

base::Context ContextWithAccessMessage(const base::Context& ctx, std::shared_ptr<AccessMessage> msg) {
  return ctx.WithValue(kAccessMessageKey, std::move(msg));
}

std::shared_ptr<AccessMessage> AccessMessageFromContext(const base::Context& ctx) {
  const auto* m = ctx.Value(kAccessMessageKey);
  return m ? *m : nullptr;
}

}  // namespace vorn::log
