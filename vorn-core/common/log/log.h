// Log messages of the core and the process-wide handler that receives them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/serial/string.h"

namespace vorn::log {

// Lower is more severe.
enum class Severity : int32_t {
  Unknown = 0,
  Error = 1,
  Warning = 2,
  Info = 3,
  Debug = 4,
};

// "Unknown", "Error", "Warning", "Info", "Debug" (the number for any other value).
std::string SeverityName(Severity s);
inline std::string ToString(Severity s) { return SeverityName(s); }

class Message {
 public:
  virtual ~Message() = default;
  // The message's text, without line end.
  virtual std::string String() const = 0;
};
using MessagePtr = std::shared_ptr<const Message>;

// A message carrying one of the core's errors.
struct GeneralMessage final : Message {
  GeneralMessage() = default;
  GeneralMessage(log::Severity s, serial::Value c) : Severity(s), Content(std::move(c)) {}
  log::Severity Severity = log::Severity::Unknown;
  serial::Value Content;

  // "[Warning] " and the content's text.
  std::string String() const override;
};

// "accepted" or "rejected".
using AccessStatus = std::string;
inline constexpr std::string_view AccessAccepted = "accepted";
inline constexpr std::string_view AccessRejected = "rejected";

// One accepted or rejected request.
struct AccessMessage final : Message {
  serial::Value From;
  serial::Value To;
  AccessStatus Status;
  serial::Value Reason;
  std::string Email;
  // The outbound chosen for the request, filled in just before the message is logged.
  std::string Detour;

  std::string String() const override;
};

// One answer of a name server.
struct DNSLog final : Message {
  std::string Server;
  std::string Domain;
  std::vector<serial::Value> Result;
  std::string Status;
  base::Duration Elapsed{};
  std::optional<base::Error> Error;

  std::string String() const override;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(MessagePtr message) = 0;
  // The least severe general message this handler ever passes on; the log functions build no
  // record for a message less severe than that.
  virtual Severity MostVerbose() const { return Severity::Debug; }
};

// Whether a general message of severity `s` can reach the process-wide handler.
bool Wants(Severity s);

// Hands the message to the process-wide handler; dropped when there is none. The handler
// runs under the slot's read lock.
void Record(MessagePtr message);
// Replaces the process-wide handler; waits for running Handle calls to finish. At start
// the slot holds a buffered logger on standard output.
void RegisterHandler(std::shared_ptr<Handler> handler);

// The access message an inbound handler leaves for the dispatcher.
base::Context ContextWithAccessMessage(const base::Context& ctx, std::shared_ptr<AccessMessage> msg);
std::shared_ptr<AccessMessage> AccessMessageFromContext(const base::Context& ctx);

}  // namespace vorn::log
