/*
 * Sets up a hysteria connection over QUIC and wraps its streams. Authenticate sends one HTTP/3
 * request on the session, reads the peer's receive rate from the reply, and lets ClientCongestion
 * choose the controller that ApplyCongestion installs. ServerCongestion makes the matching choice
 * from a rate already parsed, and QuicOptions fills in the transport limits. On each stream
 * interConn hides the leading frame type, which the client side writes and the other side
 * discards.
 */
#include "vorn-core/transport/internet/hysteria/hysteria.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/http3/http3.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/proxy/hysteria/protocol.h"
#include "vorn-core/transport/internet/hysteria/congestion/congestion.h"
#include "vorn-core/transport/internet/hysteria/padding/padding.h"

namespace vorn::hysteria {

// Accepts plain decimal digits only: an empty text, a sign, a space or a word such as "auto" gives
// 0, which the congestion choice takes as no usable rate.
uint64_t ParseRx(std::string_view text) {
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [_, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for 64 bits becomes the maximum, so the later min picks the local limit;
  // returning 0 would switch to BBR instead.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return ec == std::errc() ? v : 0;
}

bool ParseBool(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "true" || t == "True" || t == "TRUE";
}

std::string CongestionChoice::LogText() const {
  switch (kind) {
    case kBBR:
      return "congestion bbr";
    case kBrutal:
      return "congestion brutal bytes per second " + std::to_string(rate);
    case kKeep:
      break;
  }
  // Reached for kKeep, where no controller is installed by this code.
  return "congestion reno";
}

// Brutal needs a rate from both sides and runs at the smaller: a header of "5000000" with a local
// limit of 2000000 gives 2000000. If either is 0, BBR is chosen.
CongestionChoice ClientCongestion(const QuicParams* params, std::string_view rx_header) {
  const std::string cc = params ? params->congestion() : "";
  const uint64_t up = params ? params->brutal_up() : 0;
  if (cc == "bbr") return {CongestionChoice::kBBR};
  if (cc.empty() || cc == "brutal") {
    const uint64_t rx = ParseRx(rx_header);
    if (rx_header == "auto" || up == 0 || rx == 0) return {CongestionChoice::kBBR};
    return {CongestionChoice::kBrutal, std::min(rx, up)};
  }
  // The peer's rate is ignored here, and a local limit of 0 is passed on as it is; the sender then
  // works at its floors.
  if (cc == "force-brutal") return {CongestionChoice::kBrutal, up};
  return {CongestionChoice::kKeep};
}

CongestionChoice ServerCongestion(const QuicParams* params, uint64_t rx) {
  const std::string cc = params ? params->congestion() : "";
  const uint64_t up = params ? params->brutal_up() : 0;
  if (cc == "bbr") return {CongestionChoice::kBBR};
  if (cc.empty() || cc == "brutal") {
    if (up != 0 && rx != 0) return {CongestionChoice::kBrutal, std::min(rx, up)};
    return {CongestionChoice::kBBR};
  }
  if (cc == "force-brutal") return {CongestionChoice::kBrutal, up};
  // An unrecognized name lands here too, and the session keeps the controller it has.
  return {CongestionChoice::kKeep};
}

void ApplyCongestion(const CongestionChoice& c, platform::quic::Session& session) {
  switch (c.kind) {
    case CongestionChoice::kBBR:
      congestion::UseBBR(session);
      break;
    case CongestionChoice::kBrutal:
      congestion::UseBrutal(session, c.rate);
      break;
    case CongestionChoice::kKeep:
      break;
  }
}

platform::quic::ConnectionOptions QuicOptions(const QuicParams* params, bool server) {
  // A null pointer behaves like default parameters, and or_default treats 0 as not set, so a
  // window of 0 cannot be configured.
  const QuicParams p = params ? *params : QuicParams();
  auto or_default = [](uint64_t v, uint64_t d) { return v ? v : d; };
  platform::quic::ConnectionOptions o;
  auto& t = o.params;
  t.initial_max_stream_data_bidi_local = or_default(p.init_stream_receive_window(), 8388608);
  t.initial_max_stream_data_bidi_remote = or_default(p.init_stream_receive_window(), 8388608);
  t.initial_max_stream_data_uni = or_default(p.init_stream_receive_window(), 8388608);
  t.initial_max_data = or_default(p.init_conn_receive_window(), 20971520);
  // The setting is in seconds and the transport parameter in milliseconds, so the default of 30
  // becomes 30000.
  t.max_idle_timeout_ms = static_cast<uint64_t>(p.max_idle_timeout() > 0 ? p.max_idle_timeout() : 30) * 1000;
  t.max_datagram_frame_size = 1200;
  // The client leaves this limit at the option's own default.
  if (server) t.initial_max_streams_bidi = p.max_incoming_streams() > 0 ? uint64_t(p.max_incoming_streams()) : 1024;
  // The windows kept open as data is read.
  o.stream_receive_window = or_default(p.max_stream_receive_window(), 8388608);
  o.conn_receive_window = or_default(p.max_conn_receive_window(), 20971520);
  if (p.keep_alive_period() > 0) {
    o.keep_alive = static_cast<platform::quic::Duration>(p.keep_alive_period()) * platform::quic::kSecond;
  }
  o.path_mtu_discovery = !p.disable_path_mtu_discovery();
  return o;
}

// The two flags start as opposites: a client owes the frame type on its first write, while the
// other side must skip it on its first read.
interConn::interConn(base::ConnPtr stream, base::NetAddr local, base::NetAddr remote, bool client,
                     std::shared_ptr<const protocol::MemoryUser> user)
    : stream_(std::move(stream)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      client_(client),
      skip_type_(!client),
      user_(std::move(user)) {}

boost::asio::awaitable<base::Result<size_t>> interConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (skip_type_) {
    // One reader at a time: the flag needs no lock.
    auto t = co_await ReadVarint(ctx, *stream_);
    if (!t) co_return base::Fail(t.error());
    // Cleared only after a successful read, so stream data is not handed out before the type has
    // been consumed.
    skip_type_ = false;
  }
  auto r = co_await stream_->Read(ctx, buf);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> interConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[1] = {data};
  const std::span<const base::Piece> parts(one);
  auto r = co_await WriteGathered(ctx, parts);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> interConn::WriteGathered(const base::Context& ctx,
                                                                    std::span<const base::Piece> parts) {
  // The server side, and a client whose first write has succeeded, pass data straight through. The
  // first client write must finish before another starts, or both would see the flag set and send
  // the type.
  if (!client_.load(std::memory_order_acquire)) {
    auto r = co_await base::WriteGathered(ctx, *stream_, parts);
    co_return r;
  }
  // The frame type leaves with the first bytes, in the same write: a part of its own for a
  // stream that gathers, copied in front of them for any other.
  std::vector<uint8_t> type;
  VarintAppend(type, kFrameTypeTCPRequest);
  base::Result<void> r;
  if (auto* g = dynamic_cast<base::GatherConn*>(stream_.get())) {
    std::vector<base::Piece> all;
    all.reserve(parts.size() + 1);
    // This piece only refers to type, which lives in the coroutine frame and so stays valid until
    // the write completes.
    all.emplace_back(type);
    all.insert(all.end(), parts.begin(), parts.end());
    r = co_await g->WriteGathered(ctx, all);
  } else {
    for (const auto& p : parts) type.insert(type.end(), p.begin(), p.end());
    r = co_await stream_->Write(ctx, type);
  }
  if (!r) co_return r;
  // Set only on success, so a failed first write leaves the type still owed. The release pairs
  // with the acquire load above.
  client_.store(false, std::memory_order_release);
  co_return base::Ok();
}

void interConn::Close() {
  (void)platform::quic::CancelRead(*stream_, 0);
  (void)stream_->CloseWrite();
}

// The context and session are taken by value and stay alive while the coroutine is suspended;
// config and params are not copied, so the caller must keep them until it finishes.
boost::asio::awaitable<base::Result<AuthResult>> Authenticate(base::Context ctx, platform::quic::SessionPtr session,
                                                              const Config& config, const QuicParams* params) {
  platform::http3::Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = "hysteria";
  req.path = "/auth";
  // The local receive rate is announced here, and 0 is sent when there are no parameters.
  req.headers = {
      {"Hysteria-Auth", config.auth()},
      {"Hysteria-CC-RX", std::to_string(params ? params->brutal_down() : 0)},
      {"Hysteria-Padding", padding::AuthRequest.String()},
  };
  std::vector<base::ConnPtr> control;
  auto resp = co_await platform::http3::Client::RoundTripOn(ctx, session, req, 64 << 10, &control);
  // Both a failed round trip and an unexpected status close the session, so the caller cannot go
  // on using it after an error.
  if (!resp) {
    session->CloseWithError(kCloseProtocolError, "");
    co_return base::Fail(errors::New("RoundTrip err").Base(resp.error()));
  }
  if (resp->status != kStatusAuthOK) {
    session->CloseWithError(kCloseProtocolError, "");
    co_return base::Fail(errors::New("auth failed"));
  }
  AuthResult out;
  out.udp = ParseBool(resp->Get("Hysteria-UDP"));
  const std::string rx = resp->Get("Hysteria-CC-RX");
  out.rx = ParseRx(rx);
  out.congestion = ClientCongestion(params, rx);
  // The connections collected during the round trip go to the caller, so they are not released
  // when this coroutine ends.
  out.control = std::move(control);
  // Installed only after the status was accepted, since the choice depends on the reply's header;
  // the request itself ran under the session's earlier controller.
  ApplyCongestion(out.congestion, *session);
  errors::LogDebug(ctx, out.congestion.LogText());
  co_return out;
}

}  // namespace vorn::hysteria
