// The split-HTTP server's request handling: the requests that carry one session id are
// joined into one connection (the download response of one request, and the uploads: one
// streamed upload request or numbered posts put back in order), which is handed to the
// inbound handler. A request without a session id is a whole connection by itself.
//
// The handler works on a small request/response interface so that the HTTP/1.1, HTTP/2 and
// HTTP/3 servers plug in beneath it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/task.h"
#include "base/wait.h"
#include "vorn-core/transport/internet/splithttp/config.h"

namespace vorn::internet::splithttp {

// A byte source that can be closed: a request body, or a stream-up upload.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // At least one byte, or an error (kEndOfStream at the end).
  virtual boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) = 0;
  virtual base::Result<void> Close() = 0;
};
using StreamReaderPtr = std::shared_ptr<StreamReader>;

// Bytes of posts waiting in the upload queues of one listener, under a limit. Thread-safe.
class PostBudget : public std::enable_shared_from_this<PostBudget> {
 public:
  explicit PostBudget(size_t limit) : limit_(limit) {}
  // Holds `n` bytes until the returned hold and its copies are gone; null when they would
  // pass the limit.
  std::shared_ptr<const void> Take(size_t n);

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One unit handed to an upload queue: a stream reader that carries the whole rest of the
// upload, or the payload of one numbered post.
struct Packet {
  StreamReaderPtr Reader;
  std::string Payload;
  uint64_t Seq = 0;
  // The payload's share of the listener's budget, given back when the packet is read or
  // dropped.
  std::shared_ptr<const void> Hold;
};

// The upload side of a session's connection: posts arrive in any order from the request
// tasks and are read back in sequence by the connection's one reading task.
class UploadQueue {
 public:
  explicit UploadQueue(int64_t max_packets);

  // Waits while the queue holds max_packets packets. Fails once closed, or after a stream
  // reader was pushed.
  boost::asio::awaitable<base::Result<void>> Push(base::Context ctx, Packet p);
  // The next bytes in sequence; 0 bytes for an empty post or when only duplicates were seen.
  boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf);
  boost::asio::awaitable<base::Result<void>> Close();

 private:
  struct Later {
    bool operator()(const Packet& a, const Packet& b) const { return a.Seq > b.Seq; }
  };
  StreamReaderPtr reader() const;

  const int64_t maxPackets_;
  base::Channel<Packet> pushedPackets_;
  base::AsyncMutex writeCloseMutex_;
  mutable std::mutex mu_;  // guards reader_
  StreamReaderPtr reader_;
  bool nomore_ = false;
  std::atomic<bool> closed_{false};
  // Owned by the reading task.
  std::priority_queue<Packet, std::vector<Packet>, Later> heap_;
  uint64_t nextSeq_ = 0;
};

// An HTTP request as the server hands it over. The request's context ends when the client
// goes away.
struct ServerRequest {
  std::string method = "GET";
  std::string url;  // the request target: path and query
  std::string host;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"
  base::http::Headers headers;
  int64_t content_length = -1;  // -1: not declared
  StreamReaderPtr body;         // never null; ends at once for a request without a body
  std::string remote_addr;      // "host:port" of the peer
};

// The answer to one request. Write sends the status (200 unless set) and headers first.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual base::http::Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual boost::asio::awaitable<base::Result<void>> Write(base::Context ctx, std::span<const uint8_t> data) = 0;
  virtual boost::asio::awaitable<base::Result<void>> Flush(base::Context ctx) = 0;
};

// Ends the operations in flight on a connection when it is closed: each runs under a child
// of its caller's context, which Close cancels. Thread-safe.
class CloseGate {
 public:
  struct Entered {
    base::Context ctx;
    uint64_t id = 0;
  };
  // The operation's context (already cancelled once closed).
  Entered Enter(const base::Context& ctx);
  void Leave(uint64_t id);
  // Cancels what is in flight; false when already closed.
  bool Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, base::CancelFunc> ops_;
};

// The error of a write on a closed connection.
base::Error ClosedConnError();

// A stream reader whose reads end with their context, over one whose reads do not (an HTTP
// response body): a task of `tasks` reads the inner reader ahead, one chunk at a time.
class PumpedReader : public StreamReader {
 public:
  PumpedReader(StreamReaderPtr inner, std::shared_ptr<base::TaskGroup> tasks)
      : inner_(std::move(inner)), tasks_(std::move(tasks)) {}
  ~PumpedReader() override;
  // One reader at a time.
  boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override;
  // Closes the inner reader.
  base::Result<void> Close() override;

  struct Chunk {
    std::string data;
    std::optional<base::Error> err;
  };

 private:
  StreamReaderPtr inner_;
  std::shared_ptr<base::TaskGroup> tasks_;
  std::shared_ptr<base::Channel<Chunk>> chunks_ = std::make_shared<base::Channel<Chunk>>(1);
  std::atomic<bool> started_{false};
  // Owned by the reading task.
  std::string pending_;
  size_t off_ = 0;
  std::optional<base::Error> final_;
};

// One request's body and response seen as one byte stream.
class HttpServerConn : public StreamReader {
 public:
  HttpServerConn(StreamReaderPtr body, ResponseWriter* w);
  boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override;
  // Writes and flushes; the closed-pipe error once closed.
  boost::asio::awaitable<base::Result<void>> Write(base::Context ctx, std::span<const uint8_t> data);
  base::Result<void> Close() override;
  base::Event& Done() { return done_; }
  // Waits (within `bound`) until no write is in flight: the response writer may go after it.
  boost::asio::awaitable<void> Drain(base::Duration bound);

 private:
  StreamReaderPtr body_;
  ResponseWriter* w_;
  base::AsyncMutex mu_;
  base::Event done_;
};

struct HttpSession {
  explicit HttpSession(int64_t max_packets) : uploadQueue(std::make_shared<UploadQueue>(max_packets)) {}
  std::shared_ptr<UploadQueue> uploadQueue;
  base::Event isFullyConnected;
};

using ConnHandler = std::function<void(base::ConnPtr)>;

struct HandlerOptions {
  Config config;
  base::NetAddr localAddr;
  std::vector<std::string> trusted_x_forwarded_for;
  ConnHandler addConn;
  base::Clock* clock = nullptr;  // the system clock when null
  // Sessions held at once, and bytes of posts waiting in all their upload queues; a request
  // that would pass either is refused.
  size_t max_sessions = 1024;
  size_t max_buffered_bytes = 128u << 20;
};

class RequestHandler {
 public:
  static std::shared_ptr<RequestHandler> New(HandlerOptions opts);
  ~RequestHandler();

  // Handles one request; returns when the answer is complete (a download or stream-up
  // request only when its connection ends).
  boost::asio::awaitable<void> ServeHTTP(base::Context ctx, ServerRequest req, ResponseWriter& w);
  // The session of an id, made when new; null when the listener holds max_sessions already.
  std::shared_ptr<HttpSession> upsertSession(const std::string& sessionId);
  std::shared_ptr<HttpSession> FindSession(const std::string& sessionId) const;
  // Cancels the session reapers and keep-alive tasks.
  void Close();
  // The same, and waits up to `bound` (on the handler's clock) for them to end.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
  // The local address given to every connection (the listener's, once it is known).
  void SetLocalAddr(base::NetAddr a);

  // How long a session waits for its download request.
  static constexpr base::Duration kSessionReap = std::chrono::seconds(30);

 private:
  explicit RequestHandler(HandlerOptions opts);
  boost::asio::awaitable<void> StreamUp(base::Context ctx, ServerRequest& req, ResponseWriter& w,
                                        std::shared_ptr<HttpSession> s);
  boost::asio::awaitable<void> PacketUp(base::Context ctx, ServerRequest& req, ResponseWriter& w,
                                        std::shared_ptr<HttpSession> s, const std::string& seq);
  boost::asio::awaitable<void> Download(base::Context ctx, ServerRequest& req, ResponseWriter& w,
                                        std::shared_ptr<HttpSession> s, const std::string& sessionId);
  base::NetAddr RemoteAddr(const ServerRequest& req) const;
  void RemoveSession(const std::string& id, const HttpSession* s);
  static boost::asio::awaitable<void> Reap(base::Context ctx, std::shared_ptr<RequestHandler> self, std::string id,
                                           std::shared_ptr<HttpSession> s);
  static boost::asio::awaitable<void> KeepAlive(base::Context ctx, std::shared_ptr<RequestHandler> self,
                                                std::shared_ptr<HttpServerConn> conn);

  std::weak_ptr<RequestHandler> weak_;
  HandlerOptions opts_;
  base::Clock& clock_;
  std::string host_;
  std::string path_;
  mutable std::mutex sessionMu_;
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions_;
  std::shared_ptr<PostBudget> budget_;
  mutable std::mutex localMu_;
  base::NetAddr local_;
  base::TaskGroup tasks_;
};

}  // namespace vorn::internet::splithttp
