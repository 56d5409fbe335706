// The stream transport "tcp": Dial opens a system TCP connection, lays the stream's TCP
// masks over it, secures it with TLS or REALITY and applies a connection header; ListenTCP
// accepts TCP or Unix-socket connections and gives each the same layers in server form.
//
// RegisterAll() registers the settings creator, the dialer and the listener under "tcp";
// call it once at start.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/tcp/config.pb.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::internet::tcp {

using Config = ::vorn::transport::internet::tcp::Config;

// Registers "tcp" (settings creator, dialer, listener). Safe to call more than once.
base::Result<void> RegisterAll();

boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         MemoryStreamConfigPtr settings);

boost::asio::awaitable<base::Result<ListenerPtr>> ListenTCP(base::Context ctx, net::Address address, net::Port port,
                                                            MemoryStreamConfigPtr settings, ConnHandler handler);

// The verify-by-name rewrite for a TLS setting of "frommitm": the list with the MITM
// server name and its shorter dotted suffixes in place of the "frommitm" entry. False (the
// list unchanged) when the list holds no such entry.
bool RewriteMitmVerifyNames(std::vector<std::string>& names, const std::string& mitm_server_name);

class Listener final : public internet::Listener, public std::enable_shared_from_this<Listener> {
 public:
  struct Parts {
    base::ListenerPtr listener;
    transport::internet::tls::TlsConfigPtr tlsConfig;
    std::shared_ptr<const reality::ServerConfig> realityConfig;
    std::shared_ptr<ConnectionAuthenticator> authConfig;
    std::shared_ptr<const Config> config;
    ConnHandler addConn;
    base::Clock* clock = nullptr;  // of the accept back-off and the TLS handshake bound; the system clock when null
  };
  explicit Listener(Parts p);
  ~Listener() override;

  // Starts the accept task.
  void Start();
  base::NetAddr Addr() const override;
  base::Result<void> Close() override;
  // Ends the accept task and the handshakes under way.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  static boost::asio::awaitable<void> keepAccepting(base::Context ctx, std::shared_ptr<Listener> self);
  static boost::asio::awaitable<void> serve(base::Context ctx, std::shared_ptr<Listener> self, base::ConnPtr conn);

  Parts p_;
  base::TaskGroup tasks_;
  std::atomic<bool> closed_{false};
};

}  // namespace vorn::internet::tcp
