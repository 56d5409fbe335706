// The freedom outbound: dials a session's target directly (through the outbound handler's
// dialer), optionally rewrites the destination and resolves domains by a strategy, and
// copies both directions between the session's link and the connection. UDP stays full
// cone: every received datagram carries the address it came from.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/features/stats/stats.h"
#include "vorn-core/proxy/freedom/config.pb.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/transport/internet/system_dialer.h"

namespace vorn::freedom {

namespace pb = ::vorn::proxy::freedom;

// Whether a value of vorn.buf.splice allows the direct copy: "auto", "enable", or the
// placeholder of an unset variable.
bool SpliceAllowed(std::string_view value);
// The process-wide switch, read once from the environment.
bool SpliceEnabled();

// Refuses what the configuration must not carry: an override without a server, an unknown
// domain strategy, a noise for none of "ip", "ipv4", "ipv6", a fragment length range of 0 to
// 0.
base::Result<void> Validate(const pb::Config& config);

class Handler final : public proxy::Outbound, public std::enable_shared_from_this<Handler> {
 public:
  // `clock` times the dial retries, the idle timer, fragment intervals and noise delays.
  explicit Handler(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // Always succeeds.
  base::Result<void> Init(const pb::Config& config, std::shared_ptr<policy::Manager> policy);

  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) override;

  const pb::Config& Config() const { return config_; }
  base::Clock& Clock() const { return clock_; }

 private:
  struct session;
  boost::asio::awaitable<base::Result<void>> dialOnce(std::shared_ptr<session> s);
  boost::asio::awaitable<base::Result<void>> requestCopy(std::shared_ptr<session> s);
  boost::asio::awaitable<base::Result<void>> responseCopy(std::shared_ptr<session> s);

  pb::Config config_;
  std::shared_ptr<policy::Manager> policy_;
  base::Clock& clock_;
};

// n bytes from the system's cryptographic random source.
base::Result<std::vector<uint8_t>> GenerateRandomBytes(size_t n);

// A PROXY protocol header of version 1 or 2 from `source` to `destination` (TCP).
std::vector<uint8_t> ProxyHeader(int version, const base::NetAddr& source, const base::NetAddr& destination);

// The downlink of a UDP session over the core's datagram socket.
class PacketReader final : public buf::Reader {
 public:
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

  std::shared_ptr<internet::PacketConnWrapper> Conn;
  std::shared_ptr<stats::Counter> Counter;
  bool IsOverridden = false;
  // Replies from InitChangedAddr (the address dialled) are labelled InitUnchangedAddr (the
  // session's destination address).
  net::Address InitUnchangedAddr;
  net::Address InitChangedAddr;
  base::Context Ctx;
};

// The uplink of a UDP session: each buffer to its own destination (after the override),
// domains resolved once per session.
class PacketWriter final : public buf::Writer {
 public:
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

  std::shared_ptr<internet::PacketConnWrapper> Conn;
  std::shared_ptr<stats::Counter> Counter;
  std::shared_ptr<const freedom::Handler> Handler;
  net::Destination UDPOverride;
  net::Address LocalAddr;
  base::Context Ctx;

  // Domain to address; the first stored address of a domain stays.
  std::mutex mu;
  std::unordered_map<std::string, net::Address> ResolvedUDPAddr;

 private:
  boost::asio::awaitable<std::optional<net::Address>> resolve(const std::string& domain, uint16_t port);
};

// Sends the configured noise datagrams before the first payload of a UDP session.
class NoisePacketWriter final : public buf::Writer {
 public:
  NoisePacketWriter(std::shared_ptr<buf::Writer> writer, base::ConnPtr conn, std::vector<pb::Noise> noises,
                    net::Destination udp_override, net::Address remote, base::Context ctx, base::Clock& clock)
      : writer_(std::move(writer)),
        conn_(std::move(conn)),
        noises_(std::move(noises)),
        udpOverride_(std::move(udp_override)),
        remoteAddr_(std::move(remote)),
        ctx_(std::move(ctx)),
        clock_(clock) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> writer_;
  base::ConnPtr conn_;
  std::vector<pb::Noise> noises_;
  bool firstWrite_ = true;
  net::Destination udpOverride_;
  net::Address remoteAddr_;
  base::Context ctx_;
  base::Clock& clock_;
};

// Splits the writes of a TCP connection into pieces, or the first TLS handshake record
// into several records.
class FragmentWriter final : public buf::Writer, public buf::BytesWriter {
 public:
  FragmentWriter(pb::Fragment fragment, base::ConnPtr conn, base::Context ctx, base::Clock& clock)
      : fragment_(std::move(fragment)), writer_(std::move(conn)), ctx_(std::move(ctx)), clock_(clock) {}

  // The bytes written and the error of a failed write.
  struct Written {
    size_t n = 0;
    std::optional<base::Error> err;
  };
  boost::asio::awaitable<Written> WriteBytes(std::span<const uint8_t> b);

  boost::asio::awaitable<base::Result<void>> Write(std::span<const uint8_t> data) override;
  // One write per buffer.
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  boost::asio::awaitable<base::Result<void>> pause(uint64_t min_ms, uint64_t max_ms);

  pb::Fragment fragment_;
  base::ConnPtr writer_;
  base::Context ctx_;
  base::Clock& clock_;
  uint64_t count_ = 0;
};

// The UDP session's reader and writer (a plain reader or writer when the connection is no
// datagram socket of the core).
std::shared_ptr<buf::Reader> NewPacketReader(base::ConnPtr conn, const net::Destination& udp_override,
                                             const net::Destination& destination, base::Context ctx);
std::shared_ptr<buf::Writer> NewPacketWriter(base::ConnPtr conn, std::shared_ptr<const Handler> handler,
                                             const net::Destination& udp_override, const net::Destination& destination,
                                             base::Context ctx);

// Registers the creator of the configuration; called once at start.
base::Result<void> RegisterAll();

}  // namespace vorn::freedom
