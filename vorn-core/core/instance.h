// The core instance: one running proxy core, built from a core Config. Every app becomes a
// feature; missing essential features get built-in defaults; components that need other
// features get them through callbacks that run as soon as the last one exists; the
// configured handlers are added through the handler managers. Start and Close run over
// the features in the order they were added; Dial opens an in-process connection through
// the dispatcher.
#pragma once

#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/transport/internet/dialer.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/async_mutex.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/core/config.pb.h"
#include "vorn-core/features/feature.h"

namespace vorn::core {

// The three parts of the core's version.
std::string Version();

// The "cone" value of an instance's base context: true unless vorn.cone.disabled is "true".
inline const base::ContextKey<bool> kConeKey{"cone"};
// The cone value of a context (true when it has none).
bool ConeFromContext(const base::Context& ctx);

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // A callback gets one feature per requested kind, in the order of the kinds.
  using Callback = std::function<base::Result<void>(const std::vector<std::shared_ptr<features::Feature>>& deps)>;

  Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // How long Close waits, by default, for the features' tasks to end.
  static constexpr base::Duration kCloseBound = std::chrono::seconds(5);

  // Starts every feature in the order added; the first failure stops there and comes back
  // (the instance stays marked running). Logs the start line at Warning. Fails at once while
  // a Close runs.
  base::Result<void> Start();
  // Closes every feature in the order added, whatever fails, each with what is left of
  // `bound` (on `clock`) for its tasks to end; failures come back joined as the inner error
  // of "failed to close all features".
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound = kCloseBound,
                                                   base::Clock& clock = base::SystemClock());
  features::Kind Type() const { return features::KindOf<Instance>(); }
  bool IsRunning() const;

  // While running, starts the feature and does not keep it (a failed start is logged).
  // Otherwise keeps it and runs every waiting callback whose kinds now all exist, mandatory
  // ones first; the first callback failure comes back (the other callbacks still run).
  base::Result<void> AddFeature(std::shared_ptr<features::Feature> feature);
  // The first feature added of that kind, or nullptr.
  std::shared_ptr<features::Feature> GetFeature(features::Kind kind) const;
  // Runs the callback at once when every kind exists (its result comes back), otherwise
  // queues it and succeeds.
  base::Result<void> RequireFeatures(std::vector<features::Kind> kinds, Callback callback, bool optional);

  // The base context: the root context with the cone value.
  const base::Context& BaseContext() const { return ctx_; }

 private:
  friend base::Result<std::shared_ptr<Instance>> New(const Config& config);
  struct resolution {
    std::vector<features::Kind> deps;
    Callback callback;
  };
  bool allPresentLocked(const std::vector<features::Kind>& kinds) const;
  base::Result<void> run(const resolution& r) const;
  bool hasPendingLocked() const;

  base::AsyncMutex statusLock;
  std::vector<std::shared_ptr<features::Feature>> features_;
  std::vector<resolution> pendingResolutions;
  std::vector<resolution> pendingOptionalResolutions;
  std::atomic<bool> running{false};
  mutable std::mutex resolveLock;
  base::Context ctx_;
};

// Builds an instance from the configuration; on failure there is none (features made up to
// then are not closed).
base::Result<std::shared_ptr<Instance>> New(const Config& config);

// The context itself when it holds the instance, else a child context that does.
base::Context toContext(const base::Context& ctx, const std::shared_ptr<Instance>& instance);
// The instance of the context, or nullptr.
std::shared_ptr<Instance> FromContext(const base::Context& ctx);
// The same; stops the program with "Vorn is not in context." when there is none.
std::shared_ptr<Instance> MustFromContext(const base::Context& ctx);
// A fresh root context that holds the same instance and nothing else.
base::Context ToBackgroundDetachedContext(const base::Context& ctx);

// CreateObject of the registry with the instance's base context holding the instance.
base::Result<std::shared_ptr<common::Object>> CreateObject(const std::shared_ptr<Instance>& instance,
                                                           const google::protobuf::Message& config);
base::Result<void> AddInboundHandler(const std::shared_ptr<Instance>& instance, const InboundHandlerConfig& config);
base::Result<void> AddOutboundHandler(const std::shared_ptr<Instance>& instance, const OutboundHandlerConfig& config);

// A connection to `dest` through the instance's dispatcher: a byte stream for TCP, one
// datagram per read otherwise (what does not fit the read is dropped).
boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, std::shared_ptr<Instance> instance,
                                                         net::Destination dest);

// The instance's outbound handlers as the transport layer's dial path takes them (for
// dialer proxies); none for none.
std::shared_ptr<internet::OutboundManager> OutboundsForDialPath(const std::shared_ptr<outbound::Manager>& m);

namespace detail {
template <class... F, class Fn, size_t... I>
Instance::Callback Adapt(Fn fn, std::index_sequence<I...>) {
  return [fn = std::move(fn)](const std::vector<std::shared_ptr<features::Feature>>& deps) -> base::Result<void> {
    std::tuple<std::shared_ptr<F>...> typed{std::dynamic_pointer_cast<F>(deps[I])...};
    if (((std::get<I>(typed) == nullptr) || ...)) common::Panic(base::Error::New("Can't get all input parameters"));
    return fn(std::get<I>(typed)...);
  };
}
}  // namespace detail

// Asks the instance of the context for the features of the interfaces F..., in that order:
//   core::RequireFeatures<outbound::Manager, dns::Client>(ctx,
//       [](std::shared_ptr<outbound::Manager> m, std::shared_ptr<dns::Client> d) { ...; });
// The callback returns base::Result<void>.
template <class... F, class Fn>
base::Result<void> RequireFeatures(const base::Context& ctx, Fn callback) {
  return MustFromContext(ctx)->RequireFeatures(
      {features::KindOf<F>()...}, detail::Adapt<F...>(std::move(callback), std::index_sequence_for<F...>{}), false);
}
// The same for features that may never exist; the callback then never runs.
template <class... F, class Fn>
base::Result<void> OptionalFeatures(const base::Context& ctx, Fn callback) {
  return MustFromContext(ctx)->RequireFeatures(
      {features::KindOf<F>()...}, detail::Adapt<F...>(std::move(callback), std::index_sequence_for<F...>{}), true);
}

}  // namespace vorn::core
