// The statistics feature: named 64-bit counters, online-address maps and message channels
// that fan published messages out to their subscribers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "vorn-core/app/stats/config.pb.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::app::stats {

class Counter final : public vorn::stats::Counter {
 public:
  int64_t Value() const override { return value_.load(); }
  int64_t Set(int64_t v) override { return value_.exchange(v); }
  int64_t Add(int64_t d) override { return value_.fetch_add(d) + d; }

 private:
  std::atomic<int64_t> value_{0};
};

class OnlineMap final : public vorn::stats::OnlineMap {
 public:
  explicit OnlineMap(base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // "127.0.0.1" and "[::1]" are ignored.
  void AddIP(const std::string& ip) override;
  int64_t Count() const override { return count_.load(); }
  std::map<std::string, base::WallTime> IPTimeMap() const override;
  std::vector<std::string> List() const override;
  void RemoveIP(const std::string& ip) override;

 private:
  struct ipEntry {
    int refCount = 0;
    base::WallTime lastSeen{};
  };
  base::Clock& clock_;
  mutable std::mutex access;
  std::map<std::string, ipEntry> entries;
  std::atomic<int64_t> count_{0};
};

class Channel final : public vorn::stats::Channel {
 public:
  Channel(bool blocking, int32_t subscriber_limit, int32_t buffer_size);
  ~Channel() override;

  base::Result<void> Close() override;
  // As Close, and ends the deliveries left running, waiting up to `bound` for them and the
  // dispatch task: the close of a channel that goes (it does not start again).
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
  boost::asio::awaitable<void> Publish(const base::Context& ctx, std::any message) override;
  // Starts the dispatch task unless it runs.
  base::Result<void> Start() override;
  bool Running() const;
  base::Result<vorn::stats::Subscriber> Subscribe() override;
  std::vector<vorn::stats::Subscriber> Subscribers() const override;
  base::Result<void> Unsubscribe(const vorn::stats::Subscriber& sub) override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

class Manager final : public vorn::stats::Manager {
 public:
  std::vector<std::string> GetAllOnlineUsers() override;
  std::shared_ptr<vorn::stats::Channel> GetChannel(const std::string& name) override;
  std::shared_ptr<vorn::stats::Counter> GetCounter(const std::string& name) override;
  std::shared_ptr<vorn::stats::OnlineMap> GetOnlineMap(const std::string& name) override;
  base::Result<std::shared_ptr<vorn::stats::Channel>> RegisterChannel(const std::string& name) override;
  base::Result<std::shared_ptr<vorn::stats::Counter>> RegisterCounter(const std::string& name) override;
  base::Result<std::shared_ptr<vorn::stats::OnlineMap>> RegisterOnlineMap(const std::string& name) override;
  base::Result<void> UnregisterChannel(const std::string& name) override;
  base::Result<void> UnregisterCounter(const std::string& name) override;
  base::Result<void> UnregisterOnlineMap(const std::string& name) override;
  // Calls the visitor with each counter until it returns false.
  void VisitCounters(const std::function<bool(const std::string&, const std::shared_ptr<vorn::stats::Counter>&)>& v);
  // Starts every channel; start errors joined.
  base::Result<void> Start() override;
  // Closes and removes every channel; counters and online maps stay.
  base::Result<void> Close() override;
  // The same, with each channel's tasks awaited, within `bound` in all.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  std::shared_mutex access;
  std::map<std::string, std::shared_ptr<Counter>> counters;
  std::map<std::string, std::shared_ptr<OnlineMap>> onlineMap;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  bool running = false;
};

std::shared_ptr<Manager> NewManager();

// Registers the creator of vorn.app.stats.Config; a refusal stops the program. Calling it
// again does nothing.
void RegisterAll();

}  // namespace vorn::app::stats
