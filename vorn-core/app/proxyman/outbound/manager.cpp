/*
 * Keeps the outbound handlers of an instance, starts and closes them, and answers lookups by tag
 * or tag prefix. One reader-writer lock covers the handler lists, the default and the running
 * flag; prefix selections sit in a separate cache object with its own lock. Adding or removing
 * replaces that object, so a selection begun earlier can't put a stale list into the new cache.
 */
#include "vorn-core/app/proxyman/outbound/manager.h"

#include <algorithm>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::proxyman::outbound {

Manager::Manager() : tagsCache_(std::make_shared<tagsCache>()) {}

std::shared_ptr<Manager> NewManager() { return std::make_shared<Manager>(); }

// The caller holds the exclusive access lock. The old cache is dropped, not cleared, because a
// running Select may still be using it.
void Manager::resetCacheLocked() {
  auto fresh = std::make_shared<tagsCache>();
  std::lock_guard lk(cacheMu_);
  tagsCache_ = std::move(fresh);
}

std::shared_ptr<Manager::tagsCache> Manager::cache() {
  std::lock_guard lk(cacheMu_);
  // The returned copy keeps the cache alive after the lock is released, even if it is replaced
  // meanwhile.
  return tagsCache_;
}

base::Result<void> Manager::AddHandler(base::Context, std::shared_ptr<Handler> handler) {
  std::unique_lock lk(access);
  resetCacheLocked();
  const std::string tag = handler->Tag();
  if (!tag.empty()) {
    if (taggedHandler.contains(tag)) return base::Fail(errors::New("existing tag found: ", tag));
    taggedHandler.emplace(tag, handler);
  } else {
    untaggedHandlers.push_back(handler);
  }
  // After the default is removed this slot is empty, so the next handler added fills it; older
  // handlers are not promoted.
  if (!defaultHandler) defaultHandler = handler;
  // Runs under the exclusive lock, so a handler's Start must not call back into the manager. A
  // handler that fails to start stays registered.
  if (running) return handler->Start();
  return base::Ok();
}

base::Result<void> Manager::RemoveHandler(base::Context, const std::string& tag) {
  if (tag.empty()) return base::Fail(common::ErrUndecided());
  std::unique_lock lk(access);
  resetCacheLocked();
  if (auto it = taggedHandler.find(tag); it != taggedHandler.end()) {
    removed_.push_back(it->second);
    taggedHandler.erase(it);
  }
  // An untagged default can't match here, because empty tags were refused above.
  if (defaultHandler && defaultHandler->Tag() == tag) defaultHandler = nullptr;
  return base::Ok();
}

std::shared_ptr<Manager::Handler> Manager::GetDefaultHandler() {
  std::shared_lock lk(access);
  return defaultHandler;
}

std::shared_ptr<Manager::Handler> Manager::GetHandler(const std::string& tag) {
  std::shared_lock lk(access);
  auto it = taggedHandler.find(tag);
  return it == taggedHandler.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Manager::Handler>> Manager::ListHandlers(base::Context) {
  std::shared_lock lk(access);
  std::vector<std::shared_ptr<Handler>> out = untaggedHandlers;
  for (const auto& [tag, h] : taggedHandler) out.push_back(h);
  return out;
}

base::Result<void> Manager::Start() {
  std::unique_lock lk(access);
  running = true;
  for (const auto& [tag, h] : taggedHandler) {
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
  std::vector<std::optional<base::Error>> errs;
  // Failures are gathered instead of returned at once, so one bad handler doesn't keep the rest
  // open.
  for (const auto& [tag, h] : taggedHandler) errs.push_back(errors::AsOptional(h->Close()));
  for (const auto& h : untaggedHandlers) errs.push_back(errors::AsOptional(h->Close()));
  if (auto e = errors::CombineAll(errs)) return base::Fail(*e);
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Manager::Close(base::Duration bound) {
  common::CloseBudget budget(bound);
  std::vector<std::shared_ptr<Handler>> all;
  {
    // The lock covers only the copying. Holding it across co_await would block other callers, and
    // the coroutine might resume on another thread.
    std::unique_lock lk(access);
    running = false;
    for (const auto& [tag, h] : taggedHandler) all.push_back(h);
    all.insert(all.end(), untaggedHandlers.begin(), untaggedHandlers.end());
    all.insert(all.end(), removed_.begin(), removed_.end());
    removed_.clear();
  }
  std::vector<std::optional<base::Error>> errs;
  for (const auto& h : all) {
    auto r = co_await h->Close(budget.Left());
    errs.push_back(errors::AsOptional(r));
  }
  if (auto e = errors::CombineAll(errs)) co_return base::Fail(*e);
  co_return base::Ok();
}

std::shared_ptr<const std::vector<std::string>> Manager::Select(const std::vector<std::string>& selectors) {
  // The count first, so that no selectors and one empty selector differ.
  std::string key = std::to_string(selectors.size()) + ":";
  for (size_t i = 0; i < selectors.size(); ++i) {
    if (i) key += ",";
    key += selectors[i];
  }
  // Taken before the tags are read: if handlers change in between, the result lands in the
  // discarded cache.
  auto c = cache();
  {
    std::lock_guard lk(c->mu);
    if (auto it = c->byKey.find(key); it != c->byKey.end()) return it->second;
  }
  std::vector<std::string> tags;
  {
    std::shared_lock lk(access);
    for (const auto& [tag, h] : taggedHandler) {
      // An empty selector is a prefix of every tag and selects them all, while an empty selector
      // list selects none.
      const bool hit =
          std::any_of(selectors.begin(), selectors.end(), [&tag](const std::string& s) { return tag.starts_with(s); });
      if (hit) tags.push_back(tag);
    }
  }
  std::sort(tags.begin(), tags.end());
  auto result = std::make_shared<const std::vector<std::string>>(std::move(tags));
  std::lock_guard lk(c->mu);
  c->byKey[key] = result;
  return result;
}

}  // namespace vorn::proxyman::outbound
