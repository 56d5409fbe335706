// The VLESS outbound: carries each request (a TCP stream or a UDP flow) to one VLESS server
// over a connection from the outbound's dialer, optionally through the VLESS encryption
// layer, with the Vision flow when the account names it, and UDP as XUDP where it applies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/common/protocol/server_spec.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/proxy/vless/account.h"
#include "vorn-core/proxy/vless/outbound/config.pb.h"

namespace vorn::vless::encryption {
class ClientInstance;
class CommonConn;
}  // namespace vorn::vless::encryption

namespace vorn::vless::outbound {

class reverseBridge;

// The target of a reverse bridge's own connection (agreed with the server).
inline constexpr char kReverseMarkerDomain[] = "reverse.vorn.invalid";
// The port that marks a request carried as XUDP.
inline constexpr uint16_t kXudpPort = 666;

// A pre-dialled connection and the time after which it is not used.
struct ConnExpire {
  base::ConnPtr Conn;
  base::MonoTime Expire;
};

class Handler final : public proxy::Outbound, public common::Closable, public std::enable_shared_from_this<Handler> {
 public:
  ~Handler() override;

  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) override;
  // Ends the pre-connections; does not wait.
  base::Result<void> Close() override;
  // As Close, and waits up to `bound` (on the handler's clock) for the pre-connection tasks.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

  const protocol::ServerSpec& server() const { return server_; }
  const MemoryAccount& account() const { return *account_; }

 private:
  friend base::Result<std::shared_ptr<Handler>> New(const base::Context&, const proxy::vless::outbound::Config&,
                                                    base::Clock&);
  Handler() = default;

  // The server connection of one request, made.
  struct serverConn {
    base::ConnPtr conn;           // what the request speaks on
    base::ConnPtr counted;        // as dialed (the record's connection)
    base::ConnPtr transportView;  // under a counting wrapper
    std::shared_ptr<encryption::CommonConn> encConn;
  };
  // Dials (or takes a pre-dialled connection) and runs the encryption handshake; what it
  // made is closed again on failure.
  boost::asio::awaitable<base::Result<void>> connect(base::Context ctx, std::shared_ptr<internet::Dialer> dialer,
                                                     net::Destination target, serverConn& out);
  boost::asio::awaitable<base::Result<base::ConnPtr>> dial(base::Context ctx, std::shared_ptr<internet::Dialer> dialer);
  boost::asio::awaitable<base::Result<base::ConnPtr>> takePreConn(base::Context ctx,
                                                                  std::shared_ptr<internet::Dialer> dialer);
  // Holds nothing of the handler, so that the handler can go while they run.
  static boost::asio::awaitable<void> preConnect(std::shared_ptr<base::Channel<ConnExpire>> queue, base::Clock* clock,
                                                 net::Destination dest, base::Context ctx,
                                                 std::shared_ptr<internet::Dialer> dialer);

  protocol::ServerSpec server_;
  std::shared_ptr<const MemoryAccount> account_;
  std::shared_ptr<policy::Manager> policyManager_;
  bool cone_ = true;
  std::shared_ptr<encryption::ClientInstance> encryption_;
  uint32_t testpre_ = 0;
  std::once_flag initpre_;
  std::shared_ptr<base::Channel<ConnExpire>> preConns_;
  // The reverse bridge, when the account asks for one.
  std::shared_ptr<reverseBridge> reverse_;
  base::Clock* clock_ = nullptr;
  // The pre-connection tasks.
  base::TaskGroup tasks_;
};

// The context is the core's creation context (core instance, cone value, and the owning
// outbound handler, which a reverse bridge dials through). The clock serves the dial
// pauses, the pre-connections and the reverse bridge's monitor.
base::Result<std::shared_ptr<Handler>> New(const base::Context& ctx, const proxy::vless::outbound::Config& config,
                                           base::Clock& clock = base::SystemClock());

// Registers the account builder and the creator of the outbound's configuration; calling it
// again does nothing.
void RegisterAll();

}  // namespace vorn::vless::outbound
