// The HTTP/3 side of the split-HTTP client: a request client over one QUIC connection at a
// time (dialled when first needed and again after it ended), the QUIC dial with port
// hopping, UDP masks and the congestion choice, and the QUIC settings from the stream
// settings' QUIC parameters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/async_mutex.h"
#include "platform/http3/stream.h"
#include "platform/quic/session.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/splithttp/client.h"

namespace vorn::internet::splithttp {

// The QUIC settings for the QUIC parameters (null: all zero). A zero keeps the engine's
// default, except on the client: idle time-out 300 s, no streams accepted from the server
// when `max_incoming_streams` is 0, and a keep-alive of `keep_alive_period` seconds, or 10 s
// when both it and the XMUX keep-alive period are 0.
platform::quic::SessionOptions QuicOptionsFor(const QuicParams* p, bool client, int64_t xmuxKeepAlive = 0);
// Puts the controller that `congestion` of the QUIC parameters names on the session, and logs
// the choice at Debug.
void ApplyCongestion(const base::Context& ctx, const QuicParams* p, platform::quic::Session& session);

using H3Dial = std::function<boost::asio::awaitable<base::Result<platform::quic::SessionPtr>>(base::Context)>;

// Dials the destination (UDP) for HTTP/3 with the stream settings: port hopping, UDP masks,
// QUIC with the TLS settings, then the congestion controller.
boost::asio::awaitable<base::Result<platform::quic::SessionPtr>> DialH3(base::Context ctx, net::Destination dest,
                                                                        MemoryStreamConfigPtr settings);

// The request client for HTTP version "3".
class H3DialerClient : public DialerClient {
 public:
  H3DialerClient(Config config, H3Dial dial);
  ~H3DialerClient() override;
  bool IsClosed() const override { return closed_->load(); }
  boost::asio::awaitable<base::Result<OpenedStream>> OpenStream(base::Context ctx, std::string url,
                                                                std::string sessionId, StreamReaderPtr body,
                                                                bool uploadOnly) override;
  boost::asio::awaitable<base::Result<void>> PostPacket(base::Context ctx, std::string url, std::string sessionId,
                                                        std::string seq, std::string payload,
                                                        std::shared_ptr<base::Event> written) override;
  // QUIC connections dialled so far.
  int Dials() const { return dials_.load(); }

 private:
  boost::asio::awaitable<base::Result<platform::http3::ClientConnPtr>> Connection(base::Context ctx);

  Config transportConfig_;
  H3Dial dial_;
  std::shared_ptr<std::atomic<bool>> closed_;
  base::AsyncMutex dialMu_;
  std::mutex connMu_;
  platform::http3::ClientConnPtr conn_;
  std::atomic<int> dials_{0};
};

}  // namespace vorn::internet::splithttp
