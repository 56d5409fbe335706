// The "hysteria" transport: proxy streams and UDP sessions over one authenticated QUIC
// connection. This header has what both sides share: the connection wrappers, the
// authentication exchange and the choice of the congestion controller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gather.h"
#include "platform/quic/session.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/transport/internet/config.pb.h"
#include "vorn-core/transport/internet/hysteria/config.pb.h"

namespace vorn::hysteria {

using transport::internet::QuicParams;
using Config = transport::internet::hysteria::Config;

inline constexpr int kStatusAuthOK = 233;
inline constexpr uint64_t kCloseNoError = 0x100;
inline constexpr uint64_t kCloseProtocolError = 0x101;

// "Hysteria-CC-RX": an unsigned decimal, 0 when missing or not a number, the largest value
// when it is larger than that.
uint64_t ParseRx(std::string_view text);
// "Hysteria-UDP": true for 1, t, T, true, True, TRUE.
bool ParseBool(std::string_view text);

struct CongestionChoice {
  enum Kind { kBBR, kBrutal, kKeep } kind = kKeep;
  uint64_t rate = 0;  // bytes per second, for Brutal
  // The debug log text of the choice.
  std::string LogText() const;
  bool operator==(const CongestionChoice&) const = default;
};
// The client's choice from its parameters and the reply's "Hysteria-CC-RX" text.
CongestionChoice ClientCongestion(const QuicParams* params, std::string_view rx_header);
// The server's choice from its parameters and the client's rx.
CongestionChoice ServerCongestion(const QuicParams* params, uint64_t rx);
void ApplyCongestion(const CongestionChoice& c, platform::quic::Session& session);

// The QUIC settings of both sides from the parameters (none: all defaults): stream window
// 8 MiB, connection window 20 MiB, idle time-out 30 s, datagrams of up to 1200 bytes; a
// server also takes `max_incoming_streams` (default 1024).
platform::quic::ConnectionOptions QuicOptions(const QuicParams* params, bool server);

// A proxy stream. On the client side the first write puts the frame type 0x401 in front of
// the data; on the server side the frame type (left in the stream by the HTTP/3 layer's
// peek) is read and dropped before the first read.
class interConn final : public base::Conn, public base::GatherConn {
 public:
  interConn(base::ConnPtr stream, base::NetAddr local, base::NetAddr remote, bool client,
            std::shared_ptr<const protocol::MemoryUser> user = nullptr);

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  // The parts go to the stream in one gathered write (the frame type in front on the first).
  boost::asio::awaitable<base::Result<void>> WriteGathered(const base::Context& ctx,
                                                           std::span<const base::Piece> parts) override;
  // Abandons the receive side with code 0, then ends the send side.
  void Close() override;
  // Ends the send side only: the peer reads to the end and can still answer.
  base::Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return local_; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { stream_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return stream_.get(); }
  const std::shared_ptr<const protocol::MemoryUser>& User() const { return user_; }

 private:
  base::ConnPtr stream_;
  base::NetAddr local_, remote_;
  // The frame type is still to be written: read on every write, so an atomic rather than a
  // lock; cleared once the first write went out.
  std::atomic<bool> client_;
  bool skip_type_;  // the frame type is still to be read
  std::shared_ptr<const protocol::MemoryUser> user_;
};

struct AuthResult {
  bool udp = false;
  uint64_t rx = 0;
  CongestionChoice congestion;
  // The HTTP/3 control streams of the exchange: held open while the session is used.
  std::vector<base::ConnPtr> control;
};

// The client's authentication on a fresh session: POST to "hysteria" "/auth" with the
// credential, rx and padding. Status 233 installs the congestion choice; anything else
// closes the session with 0x101 and fails with "auth failed"; a failed round trip closes
// it the same way and fails with "RoundTrip err".
boost::asio::awaitable<base::Result<AuthResult>> Authenticate(base::Context ctx, platform::quic::SessionPtr session,
                                                              const Config& config, const QuicParams* params);

}  // namespace vorn::hysteria
