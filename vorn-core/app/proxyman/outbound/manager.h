// The outbound handler manager: every outbound handler of one core instance, by tag, with
// the first one added as the default and a cache of tag-prefix selections.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/outbound/outbound.h"

namespace vorn::proxyman::outbound {

class Manager final : public vorn::outbound::Manager, public vorn::outbound::HandlerSelector {
 public:
  using Handler = vorn::outbound::Handler;

  Manager();

  // Keeps the handler; the first one kept is the default. A non-empty tag that is taken is
  // refused ("existing tag found: <tag>"), and the refused handler is neither kept nor made
  // the default. While running the handler is started and its start's result comes back.
  base::Result<void> AddHandler(base::Context ctx, std::shared_ptr<Handler> handler) override;
  // Closes every handler, tagged ones first; failures joined.
  base::Result<void> Close() override;
  // The same with each handler's tasks awaited, within `bound` in all; the handlers removed
  // since the start are closed last.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  std::shared_ptr<Handler> GetDefaultHandler() override;
  std::shared_ptr<Handler> GetHandler(const std::string& tag) override;
  // Untagged handlers in their order, then the tagged ones.
  std::vector<std::shared_ptr<Handler>> ListHandlers(base::Context ctx) override;
  // Forgets the tag (and the default when it has that tag); neither stops nor closes the
  // handler. An empty tag fails with ErrUndecided.
  base::Result<void> RemoveHandler(base::Context ctx, const std::string& tag) override;
  // Starts the tagged handlers, then the untagged ones; the first failure stops there.
  base::Result<void> Start() override;

  // The tags that begin with any selector, sorted; cached per selector list until the next
  // add or remove.
  std::shared_ptr<const std::vector<std::string>> Select(const std::vector<std::string>& selectors) override;

 private:
  struct tagsCache {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const std::vector<std::string>>> byKey;
  };
  void resetCacheLocked();
  std::shared_ptr<tagsCache> cache();

  std::shared_mutex access;
  std::shared_ptr<Handler> defaultHandler;
  std::map<std::string, std::shared_ptr<Handler>> taggedHandler;
  std::vector<std::shared_ptr<Handler>> untaggedHandlers;
  // Removed handlers may still carry requests: the close of the manager ends them.
  std::vector<std::shared_ptr<Handler>> removed_;
  bool running = false;
  std::mutex cacheMu_;  // guards the pointer only
  std::shared_ptr<tagsCache> tagsCache_;
};

std::shared_ptr<Manager> NewManager();

}  // namespace vorn::proxyman::outbound
