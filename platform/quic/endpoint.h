// The server side of a UDP socket: hands each datagram to its connection by Destination
// Connection ID, makes connections for new clients, answers unknown versions with Version
// Negotiation and, when asked, makes clients prove their address with a Retry first.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/quic/connection.h"

namespace platform::quic {

struct EndpointOptions {
  ConnectionOptions connection;
  tls::QuicServerConfig tls;
  // Every new client gets a Retry and must come back with its token.
  bool retry = false;
  // Retry tokens older than this are refused.
  Duration token_lifetime = 10 * kSecond;
  // Each client gets a token (NEW_TOKEN) once its handshake is done; an Initial that carries
  // one, from the same IP address and younger than `new_token_lifetime`, has its address
  // validated: no Retry, no limit on what is sent before the handshake ends.
  bool new_tokens = true;
  // Session tickets for resumption (the TLS configuration's ticket key, made here when it
  // has none).
  bool session_tickets = true;
  Duration new_token_lifetime = 24 * 3600 * kSecond;
  // 0-RTT from resumed clients, when their ticket remembers limits no larger than
  // `connection.params` has now; each ticket's early data is taken once (the identities
  // used are kept while the age check could still pass a replay: at most
  // `early_data_replay_entries`, beyond which early data is declined).
  bool early_data = true;
  size_t early_data_replay_entries = 4096;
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
  // Retry, stateless reset), to the same address. `host` is the client's address without
  // its port, which NEW_TOKEN tokens are bound to (a later connection comes from another
  // port); `address` when empty. `ecn`: the datagram's ECN codepoint.
  Connection* Receive(Instant now, ByteView datagram, PathId path, ByteView address, Bytes& reply, ByteView host = {},
                      uint8_t ecn = kNotEct);
  // Connections in order of creation; closed ones are dropped by Sweep.
  const std::vector<std::unique_ptr<Connection>>& connections() const { return conns_; }
  void Sweep();
  // Connection IDs that lead to a connection: each one's IDs in use and the one its client
  // first chose.
  size_t RoutedCids() const { return by_cid_.size(); }

 private:
  Bytes ResetToken(ByteView cid) const;
  Bytes Token(Instant now, ByteView address, ByteView odcid, ByteView retry_scid) const;
  bool CheckToken(Instant now, ByteView token, ByteView address, ByteView dcid, Bytes& odcid) const;
  Bytes NewToken(Instant now, ByteView host);
  bool CheckNewToken(Instant now, ByteView token, ByteView host);
  void Index(Connection* c);
  bool AcceptEarlyData(ByteView ticket, ByteView remembered);
  // 0-RTT datagrams for a connection not yet made (they overtook its Initial).
  struct Overtaking {
    Bytes dcid, address, datagram;
    PathId path = 0;
    uint8_t ecn = 0;
    Instant at = 0;
  };
  void HoldEarly(Instant now, const Header& h, ByteView dg, PathId path, ByteView address, uint8_t ecn);

  EndpointOptions options_;
  Bytes token_key_, reset_key_;
  std::unique_ptr<tls::Aead> new_token_aead_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::map<Bytes, Connection*> by_cid_;
  // Of each connection, its IDs in by_cid_ (beside the client's first choice) as of which
  // version: retired ones leave the table when the connection's set changes.
  struct Routed {
    uint64_t version = 0;
    std::vector<Bytes> cids;
  };
  std::unordered_map<const Connection*, Routed> routed_;
  Instant now_ = 0;
  std::deque<std::pair<Instant, Bytes>> early_used_;  // in the order taken
  std::set<Bytes> early_used_set_;
  std::deque<Overtaking> overtaking_;
  static constexpr size_t kMaxOvertaking = 32;
  static constexpr Duration kOvertakingTime = 1 * kSecond;
};

}  // namespace platform::quic
