/*
 * Keeps a map from topic to subscribers and offers each published value to the queues of those
 * still open. Publish takes mu_ shared, so publishers can run side by side, while Subscribe and
 * Cleanup change the map and take it exclusively.
 */
#include "vorn-core/common/signal/pubsub/pubsub.h"

#include <chrono>
#include <mutex>

namespace vorn::pubsub {

Subscriber::Subscriber() : buffer(std::make_shared<base::Channel<std::any>>(16)) {}

void Subscriber::push(std::any value) { (void)buffer->TrySend(std::move(value)); }

Service::Service(base::Clock& clock)
    : ctask(std::make_unique<task::Periodic>(
          std::chrono::seconds(30), [this] { return Cleanup(); }, clock)) {}

Service::~Service() { (void)ctask->Close(); }

std::unique_ptr<Service> NewService(base::Clock& clock) { return std::make_unique<Service>(clock); }

std::shared_ptr<Subscriber> Service::Subscribe(const std::string& topic) {
  auto sub = std::make_shared<Subscriber>();
  {
    // The subscriber goes in before Start, whose first Cleanup would otherwise find no topic and
    // fail; the lock ends with this block because that Cleanup takes mu_ itself.
    std::unique_lock lk(mu_);
    subs[topic].push_back(sub);
  }
  (void)ctask->Start();
  return sub;
}

void Service::Publish(const std::string& topic, std::any value) {
  std::shared_lock lk(mu_);
  auto it = subs.find(topic);
  if (it == subs.end()) return;
  for (const auto& s : it->second) {
    if (!s->IsClosed()) s->push(value);
  }
}

base::Result<void> Service::Cleanup() {
  std::unique_lock lk(mu_);
  if (subs.empty()) return base::Fail("nothing to do");
  for (auto it = subs.begin(); it != subs.end();) {
    std::erase_if(it->second, [](const std::shared_ptr<Subscriber>& s) { return s->IsClosed(); });
    if (it->second.empty()) {
      it = subs.erase(it);
    } else {
      ++it;
    }
  }
  if (subs.empty()) subs = {};
  return base::Ok();
}

}  // namespace vorn::pubsub
