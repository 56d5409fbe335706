// The HTTP client: HTTP/1.1 and HTTP/2 (chosen by ALPN) over TLS or plain TCP, on any dial
// function, with keep-alive pooling, per-request trace hooks, a bound on the whole exchange,
// body caps and a redirect policy.
//
// The interface is plain structs and coroutines; the protocol engines (Beast for HTTP/1.1,
// nghttp2 for HTTP/2) stay in the .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/tls.h"

namespace base::http {

// Header fields in their order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& List() const { return fields_; }
  size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// An absolute http or https URL, split.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // IPv6 without brackets
  uint16_t port = 0;   // the explicit port or the scheme's default
  bool explicit_port = false;
  std::string target;  // path and query, at least "/"

  // host:port as dialled ("[v6]:port").
  std::string HostPort() const;
  // The Host header's value: the port only when explicit and not the default.
  std::string Authority() const;
  std::string String() const;
};
Result<Url> ParseUrl(std::string_view text);

// A response's status as a status line gives it: the code, a space and its reason phrase
// ("404 Not Found"); just the code and the space for a code without a registered phrase.
std::string StatusText(int code);
// Resolves a redirect's Location against the URL that sent it.
Result<Url> ResolveReference(const Url& base, std::string_view ref);
// Escapes a text for a URL query component ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);

// What the trace learns about the connection a request runs on.
struct ConnInfo {
  bool reused = false;    // the connection served an earlier request
  bool was_idle = false;  // it came from the idle pool
  Duration idle_time{0};  // how long it sat there
  std::string protocol;   // "HTTP/1.1" or "HTTP/2.0"
  NetAddr remote;
  NetAddr local;
};

// Hooks of one request, each optional, called on the requesting task. Attach them to the
// request's context with WithTrace; dial functions find them there too (name resolution).
struct Trace {
  std::function<void(const std::string& host_port)> get_conn;
  std::function<void(const std::string& host)> dns_start;
  std::function<void(const std::vector<std::string>& addrs, const std::optional<Error>& err)> dns_done;
  std::function<void(const std::string& network, const std::string& address)> connect_start;
  std::function<void(const std::string& network, const std::string& address, const std::optional<Error>& err)>
      connect_done;
  std::function<void()> tls_start;
  std::function<void(const std::optional<Error>& err)> tls_done;
  std::function<void(const ConnInfo& info)> got_conn;
  std::function<void(const std::optional<Error>& err)> wrote_request;
  std::function<void()> first_byte;
};
using TracePtr = std::shared_ptr<const Trace>;
Context WithTrace(const Context& ctx, TracePtr trace);
// The trace attached to the context, or nullptr.
const Trace* TraceOf(const Context& ctx);

// A request body of unknown length, sent as it is read: chunked over HTTP/1.1, as DATA
// frames over HTTP/2. The request reads it on a task of its own while the response comes in,
// until kEndOfStream, and closes it once done or failed.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // At least one byte, or an error (kEndOfStream at the end of the body).
  virtual boost::asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) = 0;
  // No more reads come; called once.
  virtual void Close() = 0;
};
using BodySourcePtr = std::shared_ptr<BodySource>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent with a Content-Length; empty means none
  // When set, the body is this stream and `body` is ignored. Such a request is never sent
  // twice (no retry, no redirect with a body), and its HTTP/1.1 connection is not reused.
  BodySourcePtr body_stream;
};

// A response body, read as a stream under the exchange's context.
class Body {
 public:
  virtual ~Body() = default;
  // At least one byte, or kEndOfStream at the end of the body.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Stops reading. The connection goes back to the pool only when the body was read to its
  // end; otherwise it is closed (HTTP/1.1) or the stream reset (HTTP/2).
  virtual void Close() = 0;
};
using BodyPtr = std::shared_ptr<Body>;

struct Response {
  int status = 0;
  std::string reason;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  Headers headers;
  std::string url;  // the URL that gave this response (the last one after redirects)
  BodyPtr body;     // never null
};

// What reading a body up to a limit gave.
struct BodyText {
  std::string data;          // the bytes read (at most the limit)
  bool truncated = false;    // the body went on past the limit; the rest was dropped
  std::optional<Error> err;  // the read broke off (data holds what came before)
};
// Reads the body to its end or to `limit` bytes (0: no limit), then closes it.
boost::asio::awaitable<BodyText> ReadBody(BodyPtr body, size_t limit);

struct TransportOptions {
  // Opens the byte stream to "host:port" ("tcp"); the system dialer when empty.
  DialFunc dial;
  Clock* clock = nullptr;  // idle limits and handshake time-outs; the system clock when null
  TlsRoots roots;
  bool insecure_skip_verify = false;
  // Runs TLS over the dialed connection for "https" URLs, with `roots`,
  // `insecure_skip_verify` and the ALPN list in its config; OpenSSL (one context shared by
  // the transport's connections) when empty.
  TlsClientFunc tls;
  bool http2 = true;       // offer h2 by ALPN on TLS connections
  bool keep_alive = true;  // keep connections for later requests
  size_t max_idle = 100;   // idle connections kept, in all
  Duration idle_timeout = std::chrono::seconds(90);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // HTTP/2: a connection without a frame from the server for this long is pinged, and
  // closed when the ping gets no answer within `ping_timeout`; zero for no check.
  Duration read_idle_timeout{0};
  Duration ping_timeout = std::chrono::seconds(15);
};

// Opens, pools and reuses connections. Thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  static std::shared_ptr<Transport> New(TransportOptions opts = {});

  // One exchange; the response's body reads under `ctx` too.
  virtual boost::asio::awaitable<Result<Response>> RoundTrip(Context ctx, Request req) = 0;
  // Closes every idle connection; connections in use finish their request.
  virtual void CloseIdleConnections() = 0;
  virtual size_t IdleConnections() const = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

struct ClientOptions {
  TransportPtr transport;  // a fresh default transport when null
  // Bound on the whole exchange, from the dial to the body's last byte; zero for none.
  Duration timeout{0};
  bool follow_redirects = true;
  int max_redirects = 10;
  Clock* clock = nullptr;
};

// A response with its body read.
struct Fetched {
  int status = 0;
  std::string proto;
  Headers headers;
  std::string url;
  BodyText body;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // Sends the request; the response's body must be read or closed. With redirects off, a
  // 3xx comes back as it is.
  boost::asio::awaitable<Result<Response>> Do(Context ctx, Request req) const;
  // Do, then the body read up to `limit` bytes (0: no limit).
  boost::asio::awaitable<Result<Fetched>> Fetch(Context ctx, Request req, size_t limit) const;

  const TransportPtr& transport() const { return opts_.transport; }
  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

}  // namespace base::http
