// Named topics whose subscribers receive published values through a queue of 16; publishing
// never waits (a full queue drops the value for that subscriber), and a periodic clean-up
// every 30 s sweeps closed subscribers out while there is anything to sweep.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "vorn-core/common/signal/done/done.h"
#include "vorn-core/common/task/periodic.h"

namespace vorn::pubsub {

class Subscriber {
 public:
  Subscriber();
  // The queue of published values. It is never closed: the end is IsClosed or the done
  // signal.
  base::Channel<std::any>& Wait() { return *buffer; }
  base::Result<void> Close() { return done.Close(); }
  bool IsClosed() const { return done.Done(); }
  done::Instance& Done() { return done; }

 private:
  friend class Service;
  // Offers one value without waiting; dropped when the queue is full.
  void push(std::any value);
  std::shared_ptr<base::Channel<std::any>> buffer;
  done::Instance done;
};

class Service {
 public:
  explicit Service(base::Clock& clock = base::SystemClock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<Subscriber> Subscribe(const std::string& topic);
  void Publish(const std::string& topic, std::any value);
  // Drops closed subscribers and empty topics; "nothing to do" without any topic, which
  // stops the periodic clean-up until the next subscription.
  base::Result<void> Cleanup();

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>> subs;
  std::unique_ptr<task::Periodic> ctask;
};

std::unique_ptr<Service> NewService(base::Clock& clock = base::SystemClock());

}  // namespace vorn::pubsub
