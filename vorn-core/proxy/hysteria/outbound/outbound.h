// The Hysteria 2 outbound: each TCP request becomes one proxy stream of the "hysteria"
// transport (request, response, then the raw bytes); each UDP request one UDP session
// whose packets travel as UDP messages in QUIC datagrams, fragmented when a datagram cannot
// hold them. The UDP reader and writer serve the inbound too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/protocol/server_spec.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/hysteria/config.pb.h"
#include "vorn-core/proxy/hysteria/protocol.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::hysteria::outbound {

inline constexpr size_t kUDPBufferSize = 4096;
// The largest payload of a UDP datagram; a reassembled message beyond it is dropped.
inline constexpr size_t kMaxUDPPayload = 65535 - 8;

// Sends each buffer as one UDP message to its own destination or to the default address;
// a datagram the connection refuses as too large goes again as fragments.
class UDPWriter final : public buf::Writer {
 public:
  UDPWriter(base::ConnPtr conn, std::string addr, base::Context ctx = base::Context())
      : Writer(std::move(conn)), addr(std::move(addr)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

  base::ConnPtr Writer;
  std::string addr;

 private:
  boost::asio::awaitable<base::Result<void>> sendMsg(const UDPMessage& m);
  base::Context ctx_;
  std::array<uint8_t, kUDPBufferSize> buf_{};
};

// Reads whole UDP messages (reassembled), one buffer each, marked with the peer address.
class UDPReader final : public buf::Reader {
 public:
  UDPReader(base::ConnPtr conn, base::Context ctx = base::Context()) : Reader(std::move(conn)), ctx_(std::move(ctx)) {}
  // The first message when the caller already read it (the inbound).
  UDPReader(base::ConnPtr conn, std::vector<uint8_t> firstPayload, net::Destination firstDest,
            base::Context ctx = base::Context());
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

  base::ConnPtr Reader;
  Defragger df;

 private:
  base::Context ctx_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kUDPBufferSize);
  std::optional<std::vector<uint8_t>> firstMsg_;
  net::Destination firstDest_;
};

// Reads datagrams from `conn` until a whole message with a parsable address comes out:
// its payload and destination. Malformed datagrams, and messages larger than
// kMaxUDPPayload, are skipped.
boost::asio::awaitable<base::Result<std::pair<std::vector<uint8_t>, net::Destination>>> ReadUDPMessage(
    const base::Context& ctx, base::Conn& conn, std::span<uint8_t> buf, Defragger& df);

// The session connection under a counting wrapper, or null when it is none.
base::Conn* UnwrapUdpConn(base::Conn* c);

class Client final : public proxy::Outbound, public std::enable_shared_from_this<Client> {
 public:
  Client(protocol::ServerSpec server, std::shared_ptr<policy::Manager> policy, base::Clock& clock = base::SystemClock())
      : server_(std::move(server)), policyManager_(std::move(policy)), clock_(clock) {}

  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) override;
  const protocol::ServerSpec& Server() const { return server_; }

 private:
  struct session;
  static boost::asio::awaitable<base::Result<void>> tcpUpload(std::shared_ptr<session> s);
  static boost::asio::awaitable<base::Result<void>> tcpDownload(std::shared_ptr<session> s);
  static boost::asio::awaitable<base::Result<void>> udpUpload(std::shared_ptr<session> s);
  static boost::asio::awaitable<base::Result<void>> udpDownload(std::shared_ptr<session> s);

  protocol::ServerSpec server_;
  std::shared_ptr<policy::Manager> policyManager_;
  base::Clock& clock_;
};

// "no target server found" without a server; "failed to get server spec" when it cannot be
// built. The policy manager comes from the core instance of the context.
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, const proxy::hysteria::ClientConfig& config,
                                                base::Clock& clock = base::SystemClock());

// Registers the creator of ClientConfig; calling it again does nothing.
base::Result<void> RegisterAll();

}  // namespace vorn::hysteria::outbound
