// The stream transport "websocket": a stream connection carried in one WebSocket
// connection, over TCP or TLS. The client can send its first write inside the handshake
// (early data, in the Sec-WebSocket-Protocol header) and ping on a heartbeat; the server
// checks host and path, takes the early data out of the handshake and may take the client's
// address from X-Forwarded-For.
//
// RegisterAll() registers the settings creator, the dialer and the listener under
// "websocket"; call it once at start.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/task.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/websocket/config.pb.h"
#include "vorn-core/transport/internet/websocket/conn.h"

namespace vorn::internet::websocket {

using Config = ::vorn::transport::internet::websocket::Config;

// Registers "websocket" (settings creator, dialer, listener). Safe to call more than once.
base::Result<void> RegisterAll();

// "/" when empty, with a "/" put in front when missing.
std::string GetNormalizedPath(const Config& c);
// The configured headers under their canonical names, completed with browser-like headers.
base::http::Headers GetRequestHeader(const Config& c);

boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         MemoryStreamConfigPtr settings);

boost::asio::awaitable<base::Result<ListenerPtr>> ListenWS(base::Context ctx, net::Address address, net::Port port,
                                                           MemoryStreamConfigPtr settings, ConnHandler handler);

// The client's side of the opening handshake over a connected (and secured) stream.
struct ClientRequest {
  std::string url;              // for error texts
  std::string target;           // the request path
  base::http::Headers headers;  // "Host" among them
  std::optional<std::vector<uint8_t>> early;
  base::Duration heartbeat{0};
  base::Clock* clock = nullptr;  // of the handshake's bound and the connection's tasks
  base::Duration timeout = std::chrono::seconds(8);
};
boost::asio::awaitable<base::Result<base::ConnPtr>> ClientHandshake(base::Context ctx, base::ConnPtr conn,
                                                                    ClientRequest req);

// The server's side: one request on an accepted (and secured) stream, answered with 404 for
// a wrong host or path and upgraded otherwise; the new connection goes to `handler`.
struct ServerOptions {
  std::string host;  // empty: any
  std::string path = "/";
  std::vector<std::string> trustedXForwardedFor;
  base::Duration heartbeat{0};
  base::Duration handshakeTimeout = std::chrono::seconds(4);
  size_t maxHeaderBytes = 8192;
  base::Clock* clock = nullptr;
};
boost::asio::awaitable<void> ServeUpgrade(base::Context ctx, base::ConnPtr conn, ServerOptions opts,
                                          ConnHandler handler);

// A request head read from an accepted stream.
struct RequestHead {
  std::string method;
  std::string target;
  std::string path;  // the target without its query
  base::http::Headers headers;
  std::vector<uint8_t> rest;  // bytes read past the head
};
// Reads one request head of at most `maxHeaderBytes` bytes.
boost::asio::awaitable<base::Result<RequestHead>> ReadRequestHead(const base::Context& ctx, base::Conn& conn,
                                                                  size_t maxHeaderBytes);
// Checks that `req` asks for a WebSocket upgrade and answers 101 (with `protocol` as the
// sub-protocol when not empty), or answers 400 and fails. The connection takes the bytes
// read past the head; `opts.client` is ignored.
boost::asio::awaitable<base::Result<std::shared_ptr<Connection>>> AcceptUpgrade(const base::Context& ctx,
                                                                                base::ConnPtr conn, RequestHead& req,
                                                                                const std::string& protocol,
                                                                                ConnOptions opts);

// The client connection of a dial with early data: the dial waits for the first write.
class DelayDialConn final : public base::Conn {
 public:
  struct State;
  DelayDialConn(base::Context ctx, net::Destination dest, MemoryStreamConfigPtr settings, uint32_t ed);
  ~DelayDialConn() override;

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  void Close() override;
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  void SetReadDeadline(std::optional<base::MonoTime> t) override;
  void SetWriteDeadline(std::optional<base::MonoTime> t) override;

 private:
  std::shared_ptr<State> st_;
};

class Listener final : public internet::Listener, public std::enable_shared_from_this<Listener> {
 public:
  struct Parts {
    base::ListenerPtr listener;
    std::shared_ptr<void> tlsConfig;  // a TLS server configuration, or null
    ServerOptions server;
    ConnHandler addConn;
  };
  explicit Listener(Parts p);
  ~Listener() override;

  void Start();
  base::NetAddr Addr() const override;
  base::Result<void> Close() override;
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  static boost::asio::awaitable<void> keepAccepting(base::Context ctx, std::shared_ptr<Listener> self);
  static boost::asio::awaitable<void> serve(base::Context ctx, std::shared_ptr<Listener> self, base::ConnPtr conn);

  Parts p_;
  base::TaskGroup tasks_;
  std::atomic<bool> closed_{false};
};

}  // namespace vorn::internet::websocket
