// The listener of the "hysteria" transport: a QUIC listener on a UDP port whose
// connections run the HTTP/3 authentication and masquerade, and hand their proxy streams
// and UDP sessions to the caller as connections.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/quic/session.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/hysteria/server.h"
#include "vorn-core/transport/internet/listener.h"

namespace vorn::hysteria {

class Listener final : public internet::Listener, public std::enable_shared_from_this<Listener> {
 public:
  struct Parts {
    base::Context ctx;  // the worker's: datagram mark and user table
    base::PacketConnPtr pktConn;
    platform::quic::ListenerPtr listener;
    internet::ConnHandler addConn;
    Config config;
    QuicParams quicParams;
    std::shared_ptr<account::Validator> validator;
    MasqHandler masqHandler;
  };
  explicit Listener(Parts p);
  ~Listener() override;

  // Starts the accept loop.
  void Start();
  base::NetAddr Addr() const override;
  // Closes the QUIC listener (and every connection on it), then the socket.
  base::Result<void> Close() override;
  // As Close, and waits up to `bound` for the accept loop and the connections' tasks.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  static boost::asio::awaitable<void> acceptLoop(base::Context ctx, std::shared_ptr<Listener> self);
  static boost::asio::awaitable<void> handle(base::Context ctx, std::shared_ptr<Listener> self,
                                             platform::quic::SessionPtr conn);

  Parts p_;
  std::atomic<bool> closed_{false};
  base::TaskGroup tasks_;
};

// Listens on address:port with the stream settings (TLS security required); every proxy
// stream and UDP session of an authenticated connection goes to `addConn`.
boost::asio::awaitable<base::Result<internet::ListenerPtr>> Listen(base::Context ctx, net::Address address,
                                                                   net::Port port,
                                                                   internet::MemoryStreamConfigPtr settings,
                                                                   internet::ConnHandler addConn);

}  // namespace vorn::hysteria
