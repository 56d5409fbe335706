// The SOCKS wire formats: the version 5 client and server handshakes with username and
// password authentication, the version 4 and 4a requests, and the UDP request header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/protocol/address.h"
#include "vorn-core/common/protocol/headers.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/proxy/socks/config.pb.h"

namespace vorn::socks {

// The user's protocol account: its password is not compared.
class Account final : public protocol::Account {
 public:
  explicit Account(proxy::socks::Account a) : a_(std::move(a)) {}
  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;
  const proxy::socks::Account& Proto() const { return a_; }

 private:
  proxy::socks::Account a_;
};
// Registers the account builder and the client's creator; called once at start.
base::Result<void> RegisterAll();

bool HasAccount(const proxy::socks::ServerConfig& config, const std::string& username, const std::string& password);

// The address-and-port codec of the package (0x01 IPv4, 0x03 domain, 0x04 IPv6).
const protocol::AddressSerializer& AddrParser();

// The client side over the connection to the SOCKS server. For a UDP request the result is
// the header naming the server's UDP relay; for a TCP request none.
boost::asio::awaitable<base::Result<std::optional<protocol::RequestHeader>>> ClientHandshake(
    base::Context ctx, protocol::RequestHeader request, base::Conn& conn);

// The server side of one accepted connection, up to and including the success reply.
class ServerSession {
 public:
  const proxy::socks::ServerConfig* config = nullptr;
  net::Address reply_address;  // where the inbound listens
  net::Port reply_port;
  net::Address local_address;  // the local IP of the accepted connection
  // Called with a UDP ASSOCIATE request right before its success reply, so that what the
  // association allows is in place before the client can use it.
  std::function<void(const protocol::RequestHeader&)> before_udp_reply;

  // `first` is a byte the caller has already read from the connection.
  boost::asio::awaitable<base::Result<protocol::RequestHeader>> Handshake(base::Context ctx, base::Conn& conn,
                                                                          std::optional<uint8_t> first = {});
};

boost::asio::awaitable<base::Result<std::pair<std::string, std::string>>> ReadUsernamePassword(base::Context ctx,
                                                                                               base::Conn& conn);
boost::asio::awaitable<base::Result<std::string>> ReadUntilNull(base::Context ctx, base::Conn& conn);

// Removes the UDP request header from the front of the buffer.
base::Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& b);
// Header and payload in a new buffer; an empty buffer when both together exceed 8192 bytes.
base::Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request, std::span<const uint8_t> payload);

// Reads SOCKS UDP packets from a reader, one buffer each, with its destination set.
class UDPReader final : public buf::Reader {
 public:
  explicit UDPReader(std::shared_ptr<buf::Reader> r) : reader_(std::move(r)) {}
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::Reader> reader_;
};

// Writes each buffer as one SOCKS UDP packet, to its own destination or to the request's.
class UDPWriter final : public buf::Writer {
 public:
  UDPWriter(std::shared_ptr<buf::Writer> w, protocol::RequestHeader request)
      : writer_(std::move(w)), request_(std::move(request)) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> writer_;
  protocol::RequestHeader request_;
};

}  // namespace vorn::socks
