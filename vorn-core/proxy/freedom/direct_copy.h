// The response copy of a plain TCP connection when the direct copy is allowed: the shared
// direct-copy routines of the proxy package, under the names freedom calls. Every
// response copy that may skip the connection's wrappers goes through these two functions,
// so the way the raw socket is reached is decided in one place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/signal/timer.h"

namespace vorn::freedom {

// True when the connection (below a counting wrapper) is a plain socket without a security
// layer.
bool IsRAWTransportWithoutSecurity(const base::ConnPtr& conn);

// Copies the reader connection into `writer`, marking activity on `timer`; a failure comes
// back as "failed to process response". The writer connection and the inbound timer do not
// change the copy.
boost::asio::awaitable<base::Result<void>> CopyRawConnIfExist(base::Context ctx, base::ConnPtr reader_conn,
                                                              base::ConnPtr writer_conn,
                                                              std::shared_ptr<buf::Writer> writer,
                                                              std::shared_ptr<signal::ActivityTimer> timer,
                                                              std::shared_ptr<signal::ActivityTimer> inbound_timer);

}  // namespace vorn::freedom
