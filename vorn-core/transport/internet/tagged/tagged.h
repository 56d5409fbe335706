// The tagged dial: an in-process connection through the outbound with a given tag, routed
// by the dispatcher without rules (the outbound observatory's probes use it).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::tagged {

using DialFunc = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(
    base::Context, std::shared_ptr<routing::Dispatcher>, net::Destination, std::string)>;

// The hook slot; RegisterAll() fills it with DialTaggedOutbound.
DialFunc& Dialer();

// Whether a context carries the core instance. The core instance sets it when it is built
// (the instance lives in the core package, which this one cannot depend on); unset, no
// context carries one.
using InstanceCheck = std::function<bool(const base::Context&)>;
void SetInstanceCheck(InstanceCheck check);

boost::asio::awaitable<base::Result<base::ConnPtr>> DialTaggedOutbound(base::Context ctx,
                                                                       std::shared_ptr<routing::Dispatcher> dispatcher,
                                                                       net::Destination dest, std::string tag);

void RegisterAll();

}  // namespace vorn::tagged
