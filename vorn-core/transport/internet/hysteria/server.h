// The server side of the "hysteria" transport on one QUIC connection: the authentication
// request, the masquerade for everything else, and the hand-over of proxy streams.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "base/async_mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/http3/http3.h"
#include "platform/quic/session.h"
#include "vorn-core/proxy/hysteria/account/account.h"
#include "vorn-core/transport/internet/hysteria/hysteria.h"
#include "vorn-core/transport/internet/hysteria/masq.h"
#include "vorn-core/transport/internet/hysteria/udp.h"

namespace vorn::hysteria {

// Takes each accepted connection; must return quickly.
using AddConn = std::function<void(base::ConnPtr)>;

// From the transport settings: the not-found reply (empty or "404"), a file server ("file"),
// a reverse proxy ("proxy") or the "string" reply; "unknown masq type" for other kinds.
base::Result<MasqHandler> NewMasqHandler(const Config& config);

class httpHandler : public std::enable_shared_from_this<httpHandler> {
 public:
  struct Options {
    base::Context ctx;  // the listener's: its datagram mark decides "Hysteria-UDP"
    platform::quic::SessionPtr conn;
    AddConn addConn;
    Config config;
    QuicParams quicParams;
    std::shared_ptr<account::Validator> validator;  // none: the settings' single auth
    MasqHandler masqHandler;
    base::Clock* clock = nullptr;  // the UDP sessions' idle sweep; the system clock when null
  };
  explicit httpHandler(Options o) : o_(std::move(o)), tasks_(o_.ctx) {}

  boost::asio::awaitable<platform::http3::Response> ServeHTTP(base::Context ctx, platform::http3::ServerRequest r);
  base::Result<bool> StreamDispatcher(uint64_t frame_type, base::ConnPtr stream);
  // The two hooks for the HTTP/3 server of this connection.
  platform::http3::ServerOptions ServerOptions();

  bool Authenticated() const;
  std::shared_ptr<const protocol::MemoryUser> User() const;
  // Ends the UDP session manager's tasks once the connection is over; waits up to `bound`.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

 private:
  Options o_;
  base::AsyncMutex auth_mutex_;  // serialises authentication requests
  mutable std::mutex mutex_;     // guards auth_ and user_
  bool auth_ = false;
  std::shared_ptr<const protocol::MemoryUser> user_;
  std::shared_ptr<udpSessionManagerServer> udp_;
  base::TaskGroup tasks_;  // the UDP session manager's receive loop and sweep
};

}  // namespace vorn::hysteria
