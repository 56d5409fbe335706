// Test parts of the inbound handler tests: an inbound protocol that records the session
// context of every connection and echoes it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "vorn-core/app/proxyman/inbound/testing/testing.pb.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::proxyman::inbound::testing {

using TestInboundConfig = ::vorn::app::proxyman::inbound::testing::TestInboundConfig;

// What Process saw of one connection or flow.
struct Seen {
  net::Network network = net::Network::Unknown;
  std::shared_ptr<session::Inbound> inbound;
  std::vector<std::shared_ptr<session::Outbound>> outbounds;
  std::shared_ptr<session::Content> content;
  uint32_t id = 0;
  bool dispatcherSet = false;
  // The inbound record held the connection served.
  bool connRecorded = false;
  // Datagrams a flow read, with their address tags.
  std::vector<std::string> datagrams;
  std::vector<net::Destination> datagramTargets;
};

// Set once, waited for by the test thread (a bounded real time): for parts that run on loop
// threads of their own.
class Signal {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class TestInbound final : public proxy::Inbound, public common::Closable {
 public:
  explicit TestInbound(const TestInboundConfig& c);
  ~TestInbound() override { gone->Set(); }
  std::vector<net::Network> Network() const override { return networks_; }
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher) override;
  base::Result<void> Close() override;

  std::vector<Seen> TakeSeen();
  size_t SeenCount();
  // Blocks the test thread until `n` connections or flows were seen, or `n` Process calls
  // returned, or `limit` passed (false): for workers on the runtime's loops.
  bool WaitSeen(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitEnded(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int closes = 0;
  // Process calls that returned.
  std::atomic<int> ended{0};
  // Set when the object goes.
  std::shared_ptr<Signal> gone = std::make_shared<Signal>();

 private:
  boost::asio::awaitable<base::Result<void>> process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher);
  std::vector<net::Network> networks_;
  std::string mode_;
  std::mutex mu_;
  std::condition_variable changed_;  // seen_ grew or a Process call returned
  std::vector<Seen> seen_;
};

// The protocol object made last under a name.
std::shared_ptr<TestInbound> ByName(const std::string& name);

// Registers the protocol's creator and the "tcp" transport, once.
void RegisterTestParts();

}  // namespace vorn::proxyman::inbound::testing
