/*
 * Keeps handlers in two containers, a map for those with a tag and a list for those without, and
 * starts and closes them as a group. One mutex guards both containers, `removed_` and `running`:
 * lookups share it, changes take it alone. It stays held while a handler's Start or plain Close
 * runs, so a handler must not call back into the manager from there. A removed handler moves to
 * `removed_`, where the awaiting Close picks it up to wait for its remaining tasks.
 */
#include "vorn-core/app/proxyman/inbound/manager.h"

#include <mutex>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::proxyman::inbound {

std::shared_ptr<Manager> New() { return std::make_shared<Manager>(); }

base::Result<void> Manager::AddHandler(base::Context, std::shared_ptr<Handler> handler) {
  std::unique_lock lk(access);
  const std::string tag = handler->Tag();
  if (!tag.empty()) {
    // The duplicate test comes before anything is stored or started, so a refused handler leaves
    // no trace. Untagged handlers are not compared with each other.
    if (taggedHandlers.contains(tag)) return base::Fail(errors::New("existing tag found: ", tag));
    taggedHandlers.emplace(tag, handler);
  } else {
    untaggedHandlers.push_back(handler);
  }
  // Read under the same lock that Start takes: a handler added before Start is started by its
  // loop, one added after it is started here.
  if (running) return handler->Start();
  return base::Ok();
}

base::Result<std::shared_ptr<Manager::Handler>> Manager::GetHandler(base::Context, const std::string& tag) {
  std::shared_lock lk(access);
  auto it = taggedHandlers.find(tag);
  if (it == taggedHandlers.end()) return base::Fail(errors::New("handler not found: ", tag));
  return it->second;
}

base::Result<void> Manager::RemoveHandler(base::Context ctx, const std::string& tag) {
  if (tag.empty()) return base::Fail(common::ErrUndecided());
  std::unique_lock lk(access);
  auto it = taggedHandlers.find(tag);
  if (it == taggedHandlers.end()) return base::Fail(common::ErrUndecided());
  // A failed close is logged and the removal goes on, so the tag becomes free either way.
  if (auto r = it->second->Close(); !r) errors::LogWarningInner(ctx, r.error(), "failed to close handler ", tag);
  // Must come before the erase, which invalidates `it`.
  removed_.push_back(it->second);
  taggedHandlers.erase(it);
  return base::Ok();
}

std::vector<std::shared_ptr<Manager::Handler>> Manager::ListHandlers(base::Context) {
  std::shared_lock lk(access);
  std::vector<std::shared_ptr<Handler>> out = untaggedHandlers;
  for (const auto& [tag, h] : taggedHandlers) out.push_back(h);
  return out;
}

base::Result<void> Manager::Start() {
  std::unique_lock lk(access);
  // Set before the loops and left set when one fails, so handlers added later are still started at
  // once.
  running = true;
  for (const auto& [tag, h] : taggedHandlers) {
    if (auto r = h->Start(); !r) return r;
  }
  for (const auto& h : untaggedHandlers) {
    if (auto r = h->Start(); !r) return r;
  }
  return base::Ok();
}

base::Result<void> Manager::Close() {
  std::unique_lock lk(access);
  running = false;
  std::string texts;
  bool failed = false;
  auto close = [&](const std::shared_ptr<Handler>& h) {
    // A failure is noted and the loops go on, so one bad handler does not leave the others open.
    if (auto r = h->Close(); !r) {
      failed = true;
      texts += r.error().Text();
    }
  };
  for (const auto& [tag, h] : taggedHandlers) close(h);
  for (const auto& h : untaggedHandlers) close(h);
  if (failed) return base::Fail(errors::New("failed to close all handlers").Base(errors::New(texts)));
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Manager::Close(base::Duration bound) {
  common::CloseBudget budget(bound);
  std::vector<std::shared_ptr<Handler>> all;
  size_t kept = 0;
  {
    // The lock ends with this block because a coroutine may resume on another thread, and a mutex
    // must be unlocked by the thread that locked it.
    std::unique_lock lk(access);
    running = false;
    for (const auto& [tag, h] : taggedHandlers) all.push_back(h);
    all.insert(all.end(), untaggedHandlers.begin(), untaggedHandlers.end());
    // Marks where the removed handlers begin. With two tagged, one untagged and one removed
    // handler, `kept` is 3: any failure at index 0 to 2 counts, at index 3 just a time-out.
    kept = all.size();
    all.insert(all.end(), removed_.begin(), removed_.end());
    removed_.clear();
  }
  std::string texts;
  bool failed = false;
  for (size_t i = 0; i < all.size(); ++i) {
    auto r = co_await all[i]->Close(budget.Left());
    // A removed handler was closed when it went: only its tasks' end counts here.
    if (!r && (i < kept || r.error().Is(base::ErrorKind::kTimeout))) {
      failed = true;
      texts += r.error().Text();
    }
  }
  if (failed) co_return base::Fail(errors::New("failed to close all handlers").Base(errors::New(texts)));
  co_return base::Ok();
}

}  // namespace vorn::proxyman::inbound
