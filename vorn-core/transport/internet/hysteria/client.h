// The client side of the "hysteria" transport: one shared, authenticated QUIC connection per
// server and set of connection settings, opened on first use and again after it ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/quic/session.h"
#include "platform/tls/client.h"
#include "vorn-core/common/task/periodic.h"
#include "vorn-core/transport/internet/finalmask/finalmask.h"
#include "vorn-core/transport/internet/hysteria/hysteria.h"
#include "vorn-core/transport/internet/hysteria/udp.h"
#include "vorn-core/transport/internet/hysteria/udphop/udphop.h"

namespace vorn::hysteria {

// The datagram socket under the QUIC connection and the UDP address to send to.
struct DialedSocket {
  base::PacketConnPtr conn;
  base::NetAddr remote;
};
// The system dial of the server address over UDP.
using DialSocket = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(base::Context, base::NetAddr)>;

// The socket a system dial gave: an unconnected or connected UDP socket with its
// destination, or a connection through another outbound seen as datagrams (address
// 0.0.0.0:0). Port hopping (`hop`) needs a socket of its own: over another outbound it
// fails with "udphop requires being at the outermost level". Anything else fails with
// "unknown conn " and its type. Failures close the connection.
base::Result<DialedSocket> TakeSocket(base::ConnPtr dialed, bool hop);

// Everything that shapes one shared connection. `tls_key` and `socket_key` are the
// serialized security and socket settings the TLS configuration and the socket were made
// from: with the other fields (the mask chain by identity) they key the connection table,
// so requests with other settings for the same server get a connection of their own.
struct ClientSettings {
  base::NetAddr dest;  // the server, network "udp"
  Config config;
  std::optional<QuicParams> quicParams;
  platform::tls::ClientConfig tls;
  std::string tls_key;
  std::string socket_key;
  // Laid over the socket (after port hopping) when set.
  std::shared_ptr<const finalmask::UdpmaskManager> masks;
  // The system dial: of the server for a connect, of the newly drawn server port for a hop.
  DialSocket dialSocket;
};

// The table key: the server address and every setting above.
std::string ClientKey(const ClientSettings& s);

class client : public std::enable_shared_from_this<client> {
 public:
  explicit client(ClientSettings s) : s_(std::move(s)) {}
  ~client();

  // A new proxy stream on the shared connection, connecting and authenticating first when
  // there is no open connection.
  boost::asio::awaitable<base::Result<base::ConnPtr>> tcp(base::Context ctx);
  // A new UDP session; "server does not support udp" when the server said so.
  boost::asio::awaitable<base::Result<base::ConnPtr>> udp(base::Context ctx);
  // 0: no connection, 1: open, 2: ended.
  int status() const;
  // Closes an ended connection (the periodic sweep).
  void CleanIfEnded();
  // What the last authentication said about UDP.
  bool ServerCarriesUDP() const;
  platform::quic::SessionPtr Session() const;
  // The port-hopping socket under the connection, when the parameters list hop ports.
  std::shared_ptr<udphop::UdpHopPacketConn> HopConn() const;

 private:
  boost::asio::awaitable<base::Result<void>> dial(base::Context ctx);
  void closeLocked();
  // The socket opener of port hopping: a system dial of the new server port while the
  // connection is open.
  boost::asio::awaitable<base::Result<base::PacketConnPtr>> udphopDialer(base::NetAddr server);
  static boost::asio::awaitable<base::Result<base::PacketConnPtr>> HopDial(std::weak_ptr<client> self,
                                                                           base::NetAddr server);

  ClientSettings s_;
  base::AsyncMutex dial_mutex_;  // held for the whole connect
  mutable std::mutex mutex_;     // guards the fields below
  platform::quic::SessionPtr conn_;
  std::vector<base::ConnPtr> control_;
  bool udp_ = false;
  std::shared_ptr<udpSessionManagerClient> udpSM_;
  std::shared_ptr<udphop::UdpHopPacketConn> hop_;
  // The server's latest NEW_TOKEN token: the next connect's Initials carry it, so the server
  // need not check our address with a Retry.
  std::vector<uint8_t> token_;
  // The server's latest session ticket, offered by the next connect to resume. The engine
  // hands it over under its own lock, so it has a lock of its own.
  struct SessionSlot {
    std::mutex mutex;
    std::shared_ptr<const platform::tls::Session> session;
  };
  std::shared_ptr<SessionSlot> session_ = std::make_shared<SessionSlot>();
  base::Context ctx_;  // the latest request's, without its cancellation: hop dials run under it
};

// How often the table's ended connections are closed.
inline constexpr base::Duration kCleanInterval = std::chrono::seconds(30);

class clientManager {
 public:
  // Starts the periodic clean-up on `clock`, which runs until the manager goes.
  explicit clientManager(base::Clock& clock = base::SystemClock());
  ~clientManager();
  clientManager(const clientManager&) = delete;
  clientManager& operator=(const clientManager&) = delete;

  // The client for these settings, made on first use.
  std::shared_ptr<client> Get(ClientSettings s);
  // Closes the ended connections; clients stay and reconnect on their next request.
  void clean();
  size_t Size() const;

  struct Table;

 private:
  std::shared_ptr<Table> t_;
  std::unique_ptr<task::Periodic> cleaner_;
};

// The process's table of shared connections.
clientManager& Manager();

}  // namespace vorn::hysteria
