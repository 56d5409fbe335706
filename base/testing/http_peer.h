// An in-memory HTTP/1.1 peer for the HTTP client of base/http and the clients built on it:
// it answers from a table of paths (a fixed reply or a handler), over TLS when it has a
// certificate, on in-process connections, on the loop of the task that dials it. On a
// testkit::Loop a whole exchange runs in RunUntilIdle(), and replies that wait (a delay, a
// gate) follow the manual clock and the test.
//
//   auto peer = HttpPeer::New({.clock = &loop.clock(), .tls = cert});
//   peer->Set("/v1/x", HttpReply::Status(200, "ok"));
//   MemNet net(&loop.clock());
//   net.Listen("127.0.0.1:443", peer->Acceptor());   // or dial with peer->Dialer()
//
// Every request is recorded with its headers, body and the connection that carried it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/http/http.h"
#include "base/wait.h"

namespace base::testkit {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  http::Headers headers;
  std::string body;
  uint64_t conn_id = 0;  // connections are numbered from 1 in the order they came
  std::string peer;      // the client's address ("host:port")
  std::string sni;       // the server name the client sent, empty without TLS or SNI
  std::string alpn;      // the protocol agreed by ALPN
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long (on the peer's clock) before answering.
  Duration delay{0};
  // Waits until this event is set before answering.
  std::shared_ptr<Event> gate;
  // Never answers; holds the connection until the client closes it.
  bool hang = false;
  // Closes the connection without an answer.
  bool reset = false;
  // Announces the whole body's length but sends only this many bytes, then closes.
  std::optional<size_t> cut_body_at;
  // Sends the body with chunked transfer coding instead of a length.
  bool chunked = false;
  // Sends this many bytes made while sending (a repeating pattern), announced by their
  // length, instead of `body`: a large download without holding it in memory.
  std::optional<uint64_t> generated;
  // Closes the connection after this reply even when the client would keep it.
  bool close = false;
  // Closes the connection after this reply while announcing that it stays open, as a server
  // does that drops idle connections without telling.
  bool drop_after = false;

  static HttpReply Status(int status, std::string body = {}) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpPeerOptions {
  // The clock of reply delays and of the connections' deadlines; the system clock when null.
  Clock* clock = nullptr;
  // TLS with this certificate and key when given (list "http/1.1" in its ALPN to agree on
  // it); plain HTTP otherwise.
  std::optional<http::TlsServerConfig> tls;
  // Bytes one direction of a connection holds before a write waits.
  size_t window = 256 * 1024;
};

class HttpPeer : public std::enable_shared_from_this<HttpPeer> {
 public:
  static std::shared_ptr<HttpPeer> New(HttpPeerOptions opts = {});
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Routes by path (without the query); the empty path is the fallback (404 without one).
  void Route(const std::string& path, HttpHandler h);
  void Set(const std::string& path, HttpReply r);

  // A dial function that connects to this peer whatever the address.
  DialFunc Dialer();
  // A MemNet handler that serves each connection it is given.
  std::function<void(ConnPtr)> Acceptor();
  // Serves `conn` (a connection from elsewhere, a listener's) until it ends or the peer
  // closes; counts it as a connection of its own.
  boost::asio::awaitable<void> Serve(ConnPtr conn);
  // Starts Serve(conn) in a task of the peer, on the calling task's loop.
  void Accept(ConnPtr conn);

  std::vector<HttpRequest> Requests() const;
  // Requests received on `path`.
  std::vector<HttpRequest> RequestsTo(const std::string& path) const;
  // Connections accepted so far.
  size_t Accepted() const;
  // Hanging, delayed or gated requests whose client went away before the answer.
  size_t Abandoned() const;
  // Connections currently open.
  size_t Open() const;
  // Blocks the calling thread until at most `n` connections are open or `limit` (real time)
  // passed: for a peer served on loop threads of its own (behind a listener). On the test
  // loop, run the loop and ask Open instead.
  bool WaitOpenAtMost(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Ends every connection and refuses new ones (they are closed at once). The destructor
  // does the same.
  void Close();

  struct State;

 private:
  HttpPeer() = default;
  std::shared_ptr<State> st_;
};

using HttpPeerPtr = std::shared_ptr<HttpPeer>;

}  // namespace base::testkit
