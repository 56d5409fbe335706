// HTTP/3 over our QUIC sessions, framed and header-compressed by nghttp3: the buffered API,
// whole requests and responses, on the engine of the streamed API (stream.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/quic/session.h"

namespace platform::http3 {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;  // host[:port]; the dial hook gets it as the address
  std::string path = "/";
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  // The first value of `name` (case-insensitive), empty when absent.
  std::string Get(std::string_view name) const;
};

// Opens the QUIC connection a round trip goes over.
using DialHook =
    std::function<boost::asio::awaitable<base::Result<quic::SessionPtr>>(base::Context ctx, std::string address)>;

struct ClientOptions {
  DialHook dial;
  // Bodies longer than this fail the round trip.
  size_t max_body = 64 << 20;
};

// An HTTP/3 client: each round trip dials through the hook, runs one request on a new
// QUIC connection and closes it.
class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  boost::asio::awaitable<base::Result<Response>> RoundTrip(base::Context ctx, Request req);
  // One request over a session the caller opened (and keeps). It opens the connection's
  // control streams, so it runs once per session. Dropping a control stream closes it,
  // which the peer takes as a connection error: a caller that goes on using the session
  // passes `keep_streams` and holds the control streams (both directions) as long.
  static boost::asio::awaitable<base::Result<Response>> RoundTripOn(base::Context ctx, quic::SessionPtr session,
                                                                    Request req, size_t max_body = 64 << 20,
                                                                    std::vector<base::ConnPtr>* keep_streams = nullptr);

 private:
  ClientOptions options_;
};

// A request as the server received it.
struct ServerRequest {
  std::string method, scheme, authority, path;
  std::vector<Header> headers;
  std::string body;
  base::NetAddr remote;
  std::string Get(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<Response>(base::Context ctx, ServerRequest req)>;
// Offered every new bidirectional stream with its first variable-length integer (a frame
// type) peeked: the stream handed over still starts with it. True when the hook took the
// stream; false leaves it to be served as a request; an error cancels the stream both ways
// with code 0x10d.
using StreamHook = std::function<base::Result<bool>(uint64_t frame_type, base::ConnPtr stream)>;

struct ServerOptions {
  Handler handler;
  StreamHook stream_hook;
  // Request bodies longer than this fail the request's stream.
  size_t max_body = 1 << 20;
};

// Serves HTTP/3 on one accepted QUIC connection until the connection ends or `ctx` does.
boost::asio::awaitable<base::Result<void>> ServeConn(base::Context ctx, quic::SessionPtr session,
                                                     ServerOptions options);

}  // namespace platform::http3
