// The split-HTTP dial: one outbound connection whose downlink is the body of a long response
// and whose uplink goes as numbered posts (packet-up) or as a streamed request body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/conn.h"
#include "base/http/http.h"
#include "base/task.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/splithttp/client.h"

namespace vorn::internet::splithttp {

// The request client over an HTTP client for one destination and stream settings.
class DefaultDialerClient : public DialerClient {
 public:
  DefaultDialerClient(Config config, std::string httpVersion, RawPostPool::DialFunc dialUploadConn);
  ~DefaultDialerClient() override;
  bool IsClosed() const override { return closed_->load(); }
  boost::asio::awaitable<base::Result<OpenedStream>> OpenStream(base::Context ctx, std::string url,
                                                                std::string sessionId, StreamReaderPtr body,
                                                                bool uploadOnly) override;
  boost::asio::awaitable<base::Result<void>> PostPacket(base::Context ctx, std::string url, std::string sessionId,
                                                        std::string seq, std::string payload,
                                                        std::shared_ptr<base::Event> written) override;
  boost::asio::awaitable<void> Settle(base::Context ctx) override;
  const std::string& httpVersion() const { return httpVersion_; }

 private:
  static boost::asio::awaitable<void> RunStream(base::Context ctx, std::shared_ptr<base::http::Client> client,
                                                base::http::Request req, bool uploadOnly,
                                                std::shared_ptr<WaitReadCloser> reader,
                                                std::shared_ptr<std::atomic<bool>> closed,
                                                std::shared_ptr<base::Event> connected);

  Config transportConfig_;
  std::string httpVersion_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<base::http::Client> client_;
  RawPostPool uploadRawPool_;
};

// A request client and its reuse entry for the destination and stream settings.
struct ClientAndEntry {
  std::shared_ptr<DialerClient> client;
  XmuxClientPtr entry;
};
ClientAndEntry getHTTPClient(const base::Context& ctx, const net::Destination& dest,
                             const MemoryStreamConfigPtr& settings);

boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         MemoryStreamConfigPtr settings);

// The packet-up uplink: bytes written are batched into posts of at most `maxPostBytes`,
// numbered from 0, at least the drawn interval apart. Each post runs on a task of its own;
// the next one starts once the previous request has been written (not answered) when its
// client asks for that, at once otherwise. A failed post stops the uplink.
class PacketUploader {
 public:
  // Runs one post and sets `written` once its request is written (the uploader sets it
  // too when the post ends).
  using PostFn = std::function<boost::asio::awaitable<base::Result<void>>(
      base::Context, std::string seq, std::string payload, std::shared_ptr<base::Event> written)>;
  // The post of the next batch, on the client chosen for it, and whether the uploader waits
  // until its request is written before it goes on.
  struct Next {
    PostFn post;
    bool waitWritten = true;
  };
  using NextFn = std::function<Next()>;

  PacketUploader(int64_t maxPostBytes, Range interval, NextFn next, base::Clock* clock = nullptr);
  boost::asio::awaitable<base::Result<void>> Write(base::Context ctx, std::span<const uint8_t> data);
  void Close();
  // Runs until the writer is closed and what it buffered is sent, or a post fails; ends
  // once the posts it started have ended.
  static boost::asio::awaitable<void> Run(base::Context ctx, std::shared_ptr<PacketUploader> self);
  // Set once Run has ended.
  base::Event& Done() { return done_; }

 private:
  void Interrupt(base::Error e);
  bool Failed();
  static boost::asio::awaitable<void> Loop(base::Context ctx, std::shared_ptr<PacketUploader> self,
                                           std::vector<std::shared_ptr<base::Event>>& posts);
  static boost::asio::awaitable<void> PostTask(base::Context ctx, std::shared_ptr<PacketUploader> self, PostFn post,
                                               std::string seq, std::string payload,
                                               std::shared_ptr<base::Event> written,
                                               std::shared_ptr<base::Event> ended);

  const int64_t maxPostBytes_;
  const Range interval_;
  NextFn next_;
  base::Clock& clock_;
  base::Channel<std::string> pipe_;
  std::mutex mu_;
  std::optional<base::Error> failed_;
  base::Event done_;
};

// The streamed uplink of "stream-one" and "stream-up": the request body reads what the
// connection writes, and each write waits until the HTTP client has taken its bytes.
class SyncPipe : public StreamReader {
 public:
  boost::asio::awaitable<base::Result<void>> Write(base::Context ctx, std::span<const uint8_t> data);
  // Ends the body once what was written is read.
  void CloseWrite();
  boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override;
  // Read's alternative for a client that sends the bytes where they lie: what is left of
  // the write being read, or the next write, whole (at least one byte), taken at once.
  boost::asio::awaitable<base::Result<std::string>> ReadChunk(base::Context ctx);
  // The HTTP client is done with the body: later writes fail with the closed-pipe error.
  base::Result<void> Close() override;

 private:
  base::Channel<std::string> chunks_{1};
  base::Channel<bool> taken_{1};
  std::atomic<bool> closed_{false};
  std::string pending_;  // owned by the reading side
  size_t off_ = 0;
};

}  // namespace vorn::internet::splithttp
