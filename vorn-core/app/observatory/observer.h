// The observatory: probes the selected outbounds again and again with an HTTP GET dialled
// through each of them, and keeps per outbound whether it is alive, the delay of its last
// good probe and the reason of its last failure. Balancers read the records.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/wait.h"
#include "vorn-core/app/observatory/config.pb.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/extension/observatory.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::observatory {

using Config = core::app::observatory::Config;
using ObservationResult = core::app::observatory::ObservationResult;
using OutboundStatus = core::app::observatory::OutboundStatus;
using ProbeResult = core::app::observatory::ProbeResult;

// The probe URL when the configuration gives none: a public connectivity check answering 204.
inline constexpr std::string_view kDefaultProbeUrl = "https://www.google.com/generate_204";

// Receives the failures an outbound handler reports about its underlying connection.
class errorCollector final : public session::TrackedRequestErrorFeedback {
 public:
  void SubmitError(const base::Error& err) override;
  base::Error UnderlyingError() const;

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> errors_;
};

class Observer final : public extension::Observatory {
 public:
  // Takes the outbound handler manager and the dispatcher the core of `ctx` has now.
  static base::Result<std::shared_ptr<Observer>> New(const base::Context& ctx, const Config& config,
                                                     base::Clock* clock = nullptr);
  ~Observer() override;

  base::Result<void> Start() override;
  // Signals the end at once; Close(bound) also waits for the probes and the background task.
  base::Result<void> Close() override;
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  base::Result<std::shared_ptr<const google::protobuf::Message>> GetObservation(const base::Context& ctx) override;

  // One probe of the outbound with the tag.
  boost::asio::awaitable<ProbeResult> probe(base::Context ctx, std::string tag);

 private:
  Observer(const base::Context& ctx, Config config, base::Clock& clock);
  // The tasks take the observer as a plain pointer: its owner awaits Close(bound) first.
  static boost::asio::awaitable<void> background(base::Context ctx, Observer* self);
  static boost::asio::awaitable<void> probeOne(base::Context ctx, Observer* self, std::string tag,
                                               std::shared_ptr<std::pair<size_t, base::Event>> left);
  void updateStatusForResult(const std::string& tag, const ProbeResult& result);

  Config config_;
  base::Context ctx_;
  base::Clock& clock_;
  std::shared_ptr<outbound::Manager> ohm_;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  std::mutex statusLock;
  std::vector<OutboundStatus> status_;
  bool started_ = false;
  base::TaskGroup tasks_;
};

// Registers the creator of Config; called once at start.
void RegisterAll();

}  // namespace vorn::observatory
