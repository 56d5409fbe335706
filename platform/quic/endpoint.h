// The server side of a UDP socket: hands each datagram to its connection by Destination
// Connection ID, makes connections for new clients, answers unknown versions with Version
// Negotiation and, when asked, makes clients prove their address with a Retry first.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/quic/connection.h"

namespace platform::quic {

struct EndpointOptions {
  ConnectionOptions connection;
  tls::QuicServerConfig tls;
  // Every new client gets a Retry and must come back with its token.
  bool retry = false;
  // Tokens older than this are refused.
  Duration token_lifetime = 10 * kSecond;
  // Answers short-header packets for unknown connections with a stateless reset.
  bool stateless_reset = true;
};

class ServerEndpoint {
 public:
  explicit ServerEndpoint(EndpointOptions options);
  ServerEndpoint(const ServerEndpoint&) = delete;
  ServerEndpoint& operator=(const ServerEndpoint&) = delete;

  // A datagram from the client at `address` (the caller's own encoding, compared as
  // bytes), which the caller knows as `path`. Returns the connection it went to (nullptr
  // when none); `reply` receives a datagram to send back at once (Version Negotiation,
  // Retry, stateless reset), to the same address.
  Connection* Receive(Instant now, ByteView datagram, PathId path, ByteView address, Bytes& reply);
  // Connections in order of creation; closed ones are dropped by Sweep.
  const std::vector<std::unique_ptr<Connection>>& connections() const { return conns_; }
  void Sweep();

 private:
  Bytes ResetToken(ByteView cid) const;
  Bytes Token(Instant now, ByteView address, ByteView odcid, ByteView retry_scid) const;
  bool CheckToken(Instant now, ByteView token, ByteView address, ByteView dcid, Bytes& odcid) const;
  void Index(Connection* c);

  EndpointOptions options_;
  Bytes token_key_, reset_key_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::map<Bytes, Connection*> by_cid_;
};

}  // namespace platform::quic
