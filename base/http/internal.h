// Connection engines behind the transport: one HTTP/1.1 connection, one HTTP/2 session.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/http/http.h"

namespace base::http::detail {

// Payload of an error that came before the server saw the request, so that the request
// may be sent again on another connection.
struct Retryable {};
Error MarkRetryable(Error e);
bool IsRetryable(const Error& e);

// "Get", "Post": the method as errors name it.
std::string MethodWord(std::string_view method);

// One HTTP/1.1 connection, serving one exchange at a time.
class H1Conn : public std::enable_shared_from_this<H1Conn> {
 public:
  // Called once the body of an exchange ended; `reusable` when the connection may serve
  // another request.
  using Release = std::function<void(std::shared_ptr<H1Conn>, bool reusable)>;

  H1Conn(ConnPtr conn, Clock& clock) : conn_(std::move(conn)), clock_(clock) {}
  ~H1Conn() { conn_->Close(); }

  boost::asio::awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req, const Url& url, bool keep_alive,
                                                     Release release);
  void Close() { conn_->Close(); }
  NetAddr Remote() const { return conn_->RemoteAddr(); }
  NetAddr Local() const { return conn_->LocalAddr(); }
  int NativeHandle() { return conn_->NativeHandle(); }
  int uses() const { return uses_; }

  // Pool bookkeeping, guarded by the transport's lock.
  MonoTime idle_since{};
  uint64_t idle_timer = 0;

 private:
  friend class H1Body;
  ConnPtr conn_;
  Clock& clock_;
  int uses_ = 0;
};

// The health check of an HTTP/2 connection: after `read_idle` without a frame from the
// server a PING goes out, and a connection that then stays silent for `ping_timeout` is
// ended. A zero `read_idle` switches it off.
struct H2Health {
  Duration read_idle{0};
  Duration ping_timeout = std::chrono::seconds(15);
  Clock* clock = nullptr;  // the system clock when null
};

// One HTTP/2 session over a connection, serving many streams at once.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  struct Hooks {
    // The session became idle (no stream) or busy again.
    std::function<void(H2Conn*, bool idle)> on_idle;
    // The session ended and takes no more streams.
    std::function<void(H2Conn*)> on_dead;
  };

  using Health = H2Health;

  static Result<std::shared_ptr<H2Conn>> Start(ConnPtr conn, Hooks hooks, Health health = {});
  ~H2Conn();

  // True while a new stream can be opened.
  bool Usable() const;
  boost::asio::awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req, const Url& url);
  void Close();
  size_t Active() const;
  NetAddr Remote() const { return conn_->RemoteAddr(); }
  NetAddr Local() const { return conn_->LocalAddr(); }
  int uses() const { return uses_.load(); }

  // Pool bookkeeping, guarded by the transport's lock.
  MonoTime idle_since{};
  uint64_t idle_timer = 0;

  struct Impl;

 private:
  H2Conn() = default;
  ConnPtr conn_;
  std::shared_ptr<Impl> impl_;
  std::atomic<int> uses_{0};
};

}  // namespace base::http::detail
