// The default dispatcher: records a request's destination in its session records, sniffs
// when asked, asks the router for an outbound, writes the access-log line and hands the
// link to the chosen outbound handler.
#pragma once

#include <memory>

#include "base/task.h"
#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::dispatcher {

// Counts the bytes written through it.
class SizeStatWriter final : public buf::Writer, public common::Closable, public common::Interruptible {
 public:
  SizeStatWriter(std::shared_ptr<stats::Counter> counter, std::shared_ptr<buf::Writer> writer)
      : Counter(std::move(counter)), Writer(std::move(writer)) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  base::Result<void> Close() override;
  void Interrupt() override;

  std::shared_ptr<stats::Counter> Counter;
  std::shared_ptr<buf::Writer> Writer;
};

class DefaultDispatcher final : public routing::Dispatcher {
 public:
  DefaultDispatcher() = default;

  base::Result<void> Init(const app::dispatcher::Config& config, std::shared_ptr<outbound::Manager> ohm,
                          std::shared_ptr<routing::Router> router, std::shared_ptr<policy::Manager> policy,
                          std::shared_ptr<stats::Manager> stats);

  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx,
                                                                 net::Destination dest) override;
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                          transport::Link link) override;
  base::Result<void> Start() override { return base::Ok(); }
  // Ends the routing tasks that Dispatch started (their requests end with them); does not
  // wait.
  base::Result<void> Close() override;
  // As Close, and waits up to `bound` for those tasks.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  // Sniffs, routes and hands the link on (the task that Dispatch starts).
  boost::asio::awaitable<void> sniffAndRoute(base::Context ctx, transport::Link link, net::Destination dest,
                                             bool sniff);
  // Reads the first bytes of `*link` through a cache and records what they tell: the
  // protocol, and the sniffed domain in `*dest` and the outbound's target where it applies.
  // Returns before the request is handed on, so that a session's life holds no frame of it.
  static boost::asio::awaitable<void> sniffLink(base::Context ctx, transport::Link* link, net::Destination* dest);
  // The handler the request goes to, with the access-log line written; null when there is
  // none (the link is then refused).
  boost::asio::awaitable<std::shared_ptr<outbound::Handler>> route(base::Context ctx, const transport::Link* link,
                                                                   net::Destination dest);

  std::shared_ptr<outbound::Manager> ohm_;
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<policy::Manager> policy_;
  std::shared_ptr<stats::Manager> stats_;
  // The routing tasks of Dispatch, each under its request's context bound to the group.
  base::TaskGroup tasks_;
};

// Wraps a link's reader for time-outs and the link for per-user counting. The user's source
// stays in its online map until the context ends.
transport::Link WrapLink(const base::Context& ctx, policy::Manager* policy, stats::Manager* stats,
                         transport::Link link);

// Registers the creator of app.dispatcher.Config; called once at start.
void RegisterAll();

}  // namespace vorn::dispatcher
