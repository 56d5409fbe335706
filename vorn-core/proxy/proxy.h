// The two contracts of the core's proxy protocols: an Outbound carries one session to the
// network through a Dialer, an Inbound serves accepted connections and hands their requests
// to a dispatcher.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/link.h"

namespace vorn::proxy {

class Outbound : public virtual common::Object {
 public:
  // Runs one session over the link on the caller's task until either side ends. End of
  // stream, the closed pipe and cancellation as root cause are a normal end.
  virtual boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                             std::shared_ptr<internet::Dialer> dialer) = 0;
};

class Inbound : public virtual common::Object {
 public:
  virtual std::vector<net::Network> Network() const = 0;
  // Serves one accepted connection or UDP flow on the caller's task.
  virtual boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, net::Network network,
                                                             base::ConnPtr conn,
                                                             std::shared_ptr<routing::Dispatcher> dispatcher) = 0;
};

}  // namespace vorn::proxy
