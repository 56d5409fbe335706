// The control pipe's byte-stream layer: Listen serves a pipe name with a Server for as long
// as its context lives; Dial opens the pipe as a client, retrying while it is missing or busy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "clientcore/shared/ipc/server.h"
#include "platform/win/pipe/pipe.h"

namespace tov::ipc {

// The service's pipe, used when a caller passes an empty name.
inline constexpr std::string_view kPipeName = R"(\\.\pipe\tovnet-ctl)";
// Full access for the system account, administrators and interactive users.
inline constexpr std::string_view kPipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";
inline constexpr base::Duration kDialRetry = std::chrono::milliseconds(30);
// The pause after an accept failed for want of descriptors, buffers or memory.
inline constexpr base::Duration kAcceptBackoff = std::chrono::milliseconds(500);
// How long Listen waits for its client tasks once it stops.
inline constexpr base::Duration kClientsCloseBound = std::chrono::seconds(10);

// Accept failures that pass by themselves (EMFILE, ENFILE, ECONNABORTED, ENOBUFS, ENOMEM).
bool TransientAcceptError(const base::Error& e);

// Accepts clients one at a time and serves each with `server` on a task of its own, whose
// stream is closed when the context ends. A transient accept failure is logged and retried
// after kAcceptBackoff (on settings.clock); any other one stops listening. Returns the
// context's error once it has ended and the client tasks are over, or the error that stopped
// it earlier (the client tasks are then cancelled).
boost::asio::awaitable<base::Result<void>> Listen(base::Context ctx, std::shared_ptr<Server> server, std::string name,
                                                  platform::win::PipeSettings settings = {});

// Opens the pipe. While it is missing or busy the dial is retried every 30 ms until
// `timeout` has passed ("连 %s 超时：%w"); the first attempt is always made. Other errors
// (access denied) return at once.
boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, std::string name, base::Duration timeout,
                                                         platform::win::PipeSettings settings = {},
                                                         base::Clock* clock = nullptr);

}  // namespace tov::ipc
