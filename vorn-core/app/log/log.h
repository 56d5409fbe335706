// The log feature: turns the log configuration into the process-wide log handler, with an
// error logger for general messages (filtered by level) and an access logger for access
// and, when asked, DNS messages; IP addresses in every line can be masked.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/app/log/config.pb.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/features/feature.h"

namespace vorn::app::log {

struct HandlerCreatorOptions {
  std::string Path;
};

using HandlerCreator =
    std::function<base::Result<std::shared_ptr<vorn::log::Handler>>(LogType type, const HandlerCreatorOptions& o)>;

// Stores or replaces the creator of a log type; a missing creator fails with
// "nil HandlerCreator". Console and File are registered at start.
base::Result<void> RegisterHandlerCreator(LogType type, HandlerCreator creator);

// (mask4, mask6) of a mask setting.
base::Result<std::pair<int, int>> ParseMaskAddress(const std::string& text);
// The text with IPv4 and then IPv6 addresses masked.
std::string MaskAddresses(const std::string& text, int mask4, int mask6);

// A message whose text is the masked text of the inner one.
struct MaskedMsgWrapper final : vorn::log::Message {
  MaskedMsgWrapper(vorn::log::MessagePtr m, int mask4, int mask6) : Message(std::move(m)), Mask4(mask4), Mask6(mask6) {}
  std::string String() const override { return MaskAddresses(Message->String(), Mask4, Mask6); }
  vorn::log::MessagePtr Message;
  int Mask4;
  int Mask6;
};

class Instance final : public features::Feature, public vorn::log::Handler {
 public:
  Instance(Config config, int mask4, int mask6);

  features::Kind Type() const override { return features::KindOf<Instance>(); }
  // Makes the loggers unless active; a logger that cannot be made fails the start and
  // leaves the loggers made before it.
  base::Result<void> Start() override;
  // Closes the loggers; from then on every message is dropped. Always succeeds.
  base::Result<void> Close() override;
  // As Close, and waits up to `bound` until the loggers' writer tasks have closed their
  // writers.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  void Handle(vorn::log::MessagePtr message) override;
  vorn::log::Severity MostVerbose() const override {
    return static_cast<vorn::log::Severity>(static_cast<int>(config.error_log_level()));
  }

 private:
  // Leaves the active state and gives the loggers it had (none when it was not active).
  std::vector<std::shared_ptr<vorn::log::Handler>> deactivate();

  std::shared_mutex mu_;
  Config config;
  std::shared_ptr<vorn::log::Handler> accessLogger;
  std::shared_ptr<vorn::log::Handler> errorLogger;
  bool active = false;
  bool dns = false;
  int mask4 = 0;
  int mask6 = 0;
};

// Installs the new instance as the process-wide handler at once and starts it.
base::Result<std::shared_ptr<Instance>> New(const base::Context& ctx, const Config& config);

// Registers the creator of vorn.app.log.Config; a refusal stops the program. Calling it
// again does nothing.
void RegisterAll();

}  // namespace vorn::app::log
