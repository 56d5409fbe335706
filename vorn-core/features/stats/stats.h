// The statistics manager feature and the objects it hands out: counters, online-address
// maps and message channels. NoopManager, the core's default, records nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/feature.h"

namespace vorn::stats {

// A signed 64-bit value updated atomically.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Value() const = 0;
  // Stores v; gives the previous value.
  virtual int64_t Set(int64_t v) = 0;
  // Adds d; gives the new value.
  virtual int64_t Add(int64_t d) = 0;
};

// The client addresses of a user that are connected, with a use count and a last-seen
// time each.
class OnlineMap {
 public:
  virtual ~OnlineMap() = default;
  virtual void AddIP(const std::string& ip) = 0;
  virtual int64_t Count() const = 0;
  virtual std::map<std::string, base::WallTime> IPTimeMap() const = 0;
  virtual std::vector<std::string> List() const = 0;
  virtual void RemoveIP(const std::string& ip) = 0;
};

// A subscriber's queue of published messages.
using Subscriber = std::shared_ptr<base::Channel<std::any>>;

// Fans published messages out to its subscribers.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual base::Result<void> Close() = 0;
  // Hands the message on; it is dropped when it cannot be delivered before `ctx` ends.
  virtual boost::asio::awaitable<void> Publish(const base::Context& ctx, std::any message) = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<Subscriber> Subscribe() = 0;
  virtual std::vector<Subscriber> Subscribers() const = 0;
  virtual base::Result<void> Unsubscribe(const Subscriber& sub) = 0;
};

class Manager : public features::Feature {
 public:
  // The names of the online maps that have someone online.
  virtual std::vector<std::string> GetAllOnlineUsers() = 0;
  // The object of that name, or nullptr.
  virtual std::shared_ptr<Channel> GetChannel(const std::string& name) = 0;
  virtual std::shared_ptr<Counter> GetCounter(const std::string& name) = 0;
  virtual std::shared_ptr<OnlineMap> GetOnlineMap(const std::string& name) = 0;
  virtual base::Result<std::shared_ptr<Channel>> RegisterChannel(const std::string& name) = 0;
  virtual base::Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) = 0;
  virtual base::Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string& name) = 0;
  virtual base::Result<void> UnregisterChannel(const std::string& name) = 0;
  virtual base::Result<void> UnregisterCounter(const std::string& name) = 0;
  virtual base::Result<void> UnregisterOnlineMap(const std::string& name) = 0;
  // The statistics manager kind.
  features::Kind Type() const final { return features::KindOf<Manager>(); }
};

// The statistics manager kind.
inline features::Kind ManagerType() { return features::KindOf<Manager>(); }

// Holds nothing: registrations fail with "not implemented", look-ups find nothing, the rest
// succeeds.
class NoopManager final : public Manager {
 public:
  std::vector<std::string> GetAllOnlineUsers() override { return {}; }
  std::shared_ptr<Channel> GetChannel(const std::string&) override { return nullptr; }
  std::shared_ptr<Counter> GetCounter(const std::string&) override { return nullptr; }
  std::shared_ptr<OnlineMap> GetOnlineMap(const std::string&) override { return nullptr; }
  base::Result<std::shared_ptr<Channel>> RegisterChannel(const std::string& name) override;
  base::Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) override;
  base::Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string& name) override;
  base::Result<void> UnregisterChannel(const std::string&) override { return base::Ok(); }
  base::Result<void> UnregisterCounter(const std::string&) override { return base::Ok(); }
  base::Result<void> UnregisterOnlineMap(const std::string&) override { return base::Ok(); }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
};

// The manager's counter of that name, else the one RegisterCounter gives (or its error).
base::Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, const std::string& name);
// The same for online maps.
base::Result<std::shared_ptr<OnlineMap>> GetOrRegisterOnlineMap(Manager& m, const std::string& name);

}  // namespace vorn::stats
