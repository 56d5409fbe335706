// Test features and protocols that core instances in tests are built from: recording
// features of three test kinds, a router, a dispatcher that sends every request to the
// default outbound handler, an outbound protocol with scripted endings (and a relay mode
// that dials its target and copies both ways), and a DNS client with scripted answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/testing.pb.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::core::testing {

// Events in the order they happened ("start:a", "close:b", ...).
class Journal {
 public:
  static Journal& Get();
  void Add(std::string e);
  std::vector<std::string> Take();

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class recordingFeature : public features::Feature {
 public:
  explicit recordingFeature(const TestFeatureConfig& c) : config_(c) {}
  base::Result<void> Start() override;
  base::Result<void> Close() override;
  const std::string& Name() const { return config_.name(); }

 private:
  TestFeatureConfig config_;
};

template <int N>
class KindFeature final : public recordingFeature {
 public:
  using recordingFeature::recordingFeature;
  features::Kind Type() const override { return features::KindOf<KindFeature<N>>(); }
};

class TestRouter final : public routing::Router {
 public:
  explicit TestRouter(std::string name) : name_(std::move(name)) {}
  base::Result<void> AddRule(const serial::TypedMessage&, bool) override { return base::Ok(); }
  std::vector<std::shared_ptr<routing::Route>> ListRule() override { return {}; }
  boost::asio::awaitable<base::Result<std::shared_ptr<routing::Route>>> PickRoute(
      std::shared_ptr<routing::Context> ctx) override;
  base::Result<void> RemoveRule(const std::string&) override { return base::Ok(); }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Sends every request to the default outbound handler over two pipes.
class TestDispatcher final : public routing::Dispatcher {
 public:
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx,
                                                                 net::Destination dest) override;
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                          transport::Link link) override;
  base::Result<void> Start() override { return base::Ok(); }
  // Ends the requests' tasks; Close(bound) also waits for them.
  base::Result<void> Close() override;
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

  std::shared_ptr<outbound::Manager> manager;

 private:
  base::TaskGroup tasks_;
};

// An outbound protocol whose Process ends as its mode says; "dial" dials the current
// target and keeps the connection in `Dialed`; "relay" dials and copies both ways.
class TestOutbound final : public proxy::Outbound, public common::Closable {
 public:
  explicit TestOutbound(std::string mode) : mode_(std::move(mode)) {}
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) override;
  base::Result<void> Close() override;

  // What the last Process saw.
  struct Seen {
    net::Destination target;
    std::vector<std::shared_ptr<session::Outbound>> outbounds;
    std::optional<base::Error> dialError;
    base::ConnPtr dialed;
    int processed = 0;
  };
  Seen Last();

 private:
  std::string mode_;
  std::mutex mu_;
  Seen seen_;
};

// The protocol objects made, by the mode they were made with (the last one per mode).
std::shared_ptr<TestOutbound> OutboundByMode(const std::string& mode);

class FakeDns final : public dns::Client {
 public:
  boost::asio::awaitable<base::Result<dns::LookupResult>> LookupIP(const base::Context& ctx, std::string domain,
                                                                   dns::IPOption option) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  // Answers by domain; a missing domain fails with "no such host".
  std::map<std::string, std::vector<net::Address>> answers;
  std::vector<dns::IPOption> asked;
};

// Called by the creator of TestFeatureConfig before the feature is returned (to ask for
// features); a failure fails the creation.
using OnCreate = std::function<base::Result<void>(const base::Context& ctx, const TestFeatureConfig& c)>;
void SetOnCreate(OnCreate f);

// Registers the creators of TestFeatureConfig and TestOutbound once.
void RegisterTestCreators();

// An app entry of the configuration.
void AddApp(Config& config, const google::protobuf::Message& app);
TestFeatureConfig Feature(std::string name, std::string kind, bool fail_start = false, bool fail_close = false);

}  // namespace vorn::core::testing
