// The inbound handler manager: every inbound handler of one core instance, by tag, started
// and closed with the core.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/inbound/inbound.h"

namespace vorn::proxyman::inbound {

class Manager final : public vorn::inbound::Manager {
 public:
  using Handler = vorn::inbound::Handler;

  // A non-empty tag that is taken is refused ("existing tag found: <tag>"). While running
  // the handler is started and its start's result comes back (it stays kept on failure).
  base::Result<void> AddHandler(base::Context ctx, std::shared_ptr<Handler> handler) override;
  base::Result<std::shared_ptr<Handler>> GetHandler(base::Context ctx, const std::string& tag) override;
  // Untagged handlers in their order, then the tagged ones.
  std::vector<std::shared_ptr<Handler>> ListHandlers(base::Context ctx) override;
  // Closes the handler of the tag and forgets it. An empty or unknown tag fails with
  // ErrUndecided; untagged handlers cannot be removed.
  base::Result<void> RemoveHandler(base::Context ctx, const std::string& tag) override;
  // Starts the tagged handlers, then the untagged ones; the first failure stops there.
  base::Result<void> Start() override;
  // Closes every handler, tagged ones first; "failed to close all handlers" with the
  // failures' texts inside.
  base::Result<void> Close() override;
  // The same with each handler's tasks awaited, within `bound` in all; the handlers removed
  // since the start are awaited last.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  std::shared_mutex access;
  std::vector<std::shared_ptr<Handler>> untaggedHandlers;
  std::map<std::string, std::shared_ptr<Handler>> taggedHandlers;
  // Removed (and closed) handlers whose connections may still be ending.
  std::vector<std::shared_ptr<Handler>> removed_;
  bool running = false;
};

std::shared_ptr<Manager> New();

}  // namespace vorn::proxyman::inbound
