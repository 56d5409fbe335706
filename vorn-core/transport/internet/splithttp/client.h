// The split-HTTP client side: which HTTP version and mode a dial uses, the reuse manager
// that decides whether a dial shares an HTTP client, the reader that stands in for a
// response not there yet, and the request clients.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait.h"
#include "vorn-core/transport/internet/splithttp/config.h"
#include "vorn-core/transport/internet/splithttp/server.h"

namespace google::protobuf {
class Message;
}

namespace vorn::internet::splithttp {

// "1.1", "2" or "3" for the security settings (a TLS or REALITY settings message, or none).
std::string DecideHTTPVersion(const google::protobuf::Message* security);
// "stream-one", "stream-up" or "packet-up".
std::string ResolveMode(const std::string& mode, const google::protobuf::Message* security, bool hasDownloadSettings);
// "https" under TLS or REALITY, else "http".
std::string SchemeFor(const google::protobuf::Message* security);
// `host`, else the TLS server name, else the REALITY server name, else `fallback`.
std::string AuthorityFor(const Config& c, const google::protobuf::Message* security, const std::string& fallback);

// What the reuse manager needs of a request client.
class XmuxConn {
 public:
  virtual ~XmuxConn() = default;
  virtual bool IsClosed() const = 0;
};

struct XmuxClient {
  std::shared_ptr<XmuxConn> conn;
  std::atomic<int32_t> OpenUsage{0};
  int32_t leftUsage = -1;
  std::atomic<int32_t> LeftRequests{0};
  std::optional<base::MonoTime> UnreusableAt;
};
using XmuxClientPtr = std::shared_ptr<XmuxClient>;

// Chooses, per dial, an existing request client or a new one, within the reuse limits.
// Not thread-safe: callers hold the one process-wide lock (XmuxLock()).
class XmuxManager {
 public:
  using Factory = std::function<std::shared_ptr<XmuxConn>()>;
  XmuxManager(const XmuxConfig* config, Factory factory, base::Clock* clock = nullptr);

  XmuxClientPtr GetXmuxClient(const base::Context& ctx);
  size_t Size() const { return xmuxClients_.size(); }
  int32_t concurrency() const { return concurrency_; }
  int32_t connections() const { return connections_; }

 private:
  XmuxClientPtr newXmuxClient();

  XmuxConfig xmuxConfig_;
  int32_t concurrency_;
  int32_t connections_;
  Factory newConnFunc_;
  base::Clock& clock_;
  std::vector<XmuxClientPtr> xmuxClients_;
};
std::mutex& XmuxLock();

// The reader handed out before the response exists.
class WaitReadCloser : public StreamReader {
 public:
  void Set(StreamReaderPtr body);
  boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override;
  base::Result<void> Close() override;

 private:
  std::mutex mu_;
  base::Event wait_;
  StreamReaderPtr body_;
};

struct OpenedStream {
  StreamReaderPtr reader;
  base::NetAddr remote, local;
};

// A request client: streamed requests and single posts for one destination.
class DialerClient : public XmuxConn {
 public:
  virtual boost::asio::awaitable<base::Result<OpenedStream>> OpenStream(base::Context ctx, std::string url,
                                                                        std::string sessionId, StreamReaderPtr body,
                                                                        bool uploadOnly) = 0;
  // One post; `written` (when given) is set once the whole request has been written, which
  // may be well before its answer.
  virtual boost::asio::awaitable<base::Result<void>> PostPacket(base::Context ctx, std::string url,
                                                                std::string sessionId, std::string seq,
                                                                std::string payload,
                                                                std::shared_ptr<base::Event> written) = 0;
  // Returns once the posts sent so far have been answered (within `ctx`).
  virtual boost::asio::awaitable<void> Settle(base::Context ctx) {
    (void)ctx;
    co_return;
  }
};

// The client of the browser dialer. Bidirectional streams are refused at once; without a
// browser dialer every request fails at once.
class BrowserDialerClient : public DialerClient {
 public:
  explicit BrowserDialerClient(Config c) : transportConfig_(std::move(c)) {}
  bool IsClosed() const override;
  boost::asio::awaitable<base::Result<OpenedStream>> OpenStream(base::Context ctx, std::string url,
                                                                std::string sessionId, StreamReaderPtr body,
                                                                bool uploadOnly) override;
  boost::asio::awaitable<base::Result<void>> PostPacket(base::Context ctx, std::string url, std::string sessionId,
                                                        std::string seq, std::string payload,
                                                        std::shared_ptr<base::Event> written) override;

 private:
  Config transportConfig_;
};

// HTTP/1.1 posts on kept raw connections: each post is one write of the whole request; its
// answer is read, and checked, when the connection is next used. A failed answer fails that
// next post and marks the client closed, so a refused post is never lost silently.
class RawPostPool {
 public:
  using DialFunc = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(base::Context)>;
  RawPostPool(DialFunc dial, std::shared_ptr<std::atomic<bool>> closed)
      : dial_(std::move(dial)), closed_(std::move(closed)) {}
  ~RawPostPool();

  // `req.url` is absolute; `owner` names the split-HTTP connection (its session id) that
  // posts. A refused answer fails the next post of its own connection; a post of another
  // connection that meets it goes on over another HTTP connection. A refused answer of a
  // post without an owner fails the post that meets it.
  boost::asio::awaitable<base::Result<void>> Post(base::Context ctx, const HttpRequest& req,
                                                  const std::string& owner = "");
  // Reads the answers still owed on the kept connections (within `ctx`): the posts of a
  // connection about to end are then surely taken by the server.
  boost::asio::awaitable<void> Settle(base::Context ctx);
  size_t Idle() const;

  struct H1Conn;

 private:
  // Reads what `c` owes; false (and `c` closed) when an answer failed, with `failure` set
  // when that answer was `owner`'s (or there is no owner).
  boost::asio::awaitable<bool> ReadOwed(base::Context ctx, H1Conn& c, const std::string& owner,
                                        std::optional<base::Error>& failure);

  DialFunc dial_;
  std::shared_ptr<std::atomic<bool>> closed_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<H1Conn>> idle_;
  // Refused answers of owners that have not posted since.
  std::unordered_map<std::string, base::Error> failed_;
};

// The whole request as HTTP/1.1 bytes.
base::Result<std::string> SerializeH1Request(const HttpRequest& req);

}  // namespace vorn::internet::splithttp
