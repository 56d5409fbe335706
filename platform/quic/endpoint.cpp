/*
 * Routes datagrams by Destination Connection ID, and turns acceptable Initial packets with an
 * unknown ID into new connections. Receive drives the rest: it may answer without keeping state,
 * check a token, hold early data, or create a connection and then register its IDs through Index.
 * The two kinds of token carry their own issue time and are verified with keys drawn at
 * construction, so nothing is stored per token and a new endpoint refuses older ones. Connections
 * are owned by conns_; by_cid_ and routed_ hold plain pointers into it, which Sweep clears
 * together.
 */
#include "platform/quic/endpoint.h"

#include <algorithm>

namespace platform::quic {

namespace {
// The first byte of a token tells what made it.
constexpr uint8_t kRetryToken = 0x00, kNewToken = 0x01;
}  // namespace

// The random source is settled first because the keys below are drawn from it. The callbacks
// installed here capture this, so the endpoint must stay at one address, which the deleted copy
// operations ensure.
ServerEndpoint::ServerEndpoint(EndpointOptions options) : options_(std::move(options)) {
  if (!options_.connection.random) options_.connection.random = tls::SystemRandom;
  token_key_.resize(32);
  options_.connection.random(token_key_);
  reset_key_.resize(32);
  options_.connection.random(reset_key_);
  Bytes aead_key(tls::AeadKeySize(tls::AeadAlg::kAes128Gcm));
  options_.connection.random(aead_key);
  new_token_aead_ = std::move(*tls::Aead::New(tls::AeadAlg::kAes128Gcm, aead_key));
  tls::Wipe(aead_key);
  if (!options_.session_tickets) {
    // An empty ticket key also makes the early data test further down fail, so switching tickets
    // off switches 0-RTT off.
    options_.tls.ticket_key.clear();
  } else if (options_.tls.ticket_key.empty()) {
    options_.tls.ticket_key.resize(tls::kQuicTicketKeySize);
    options_.connection.random(options_.tls.ticket_key);
  }
  options_.connection.reset_token = [this](ByteView cid) { return ResetToken(cid); };
  if (options_.early_data && !options_.tls.ticket_key.empty()) {
    options_.tls.accept_early_data = [this](ByteView ticket, ByteView remembered) {
      return AcceptEarlyData(ticket, remembered);
    };
  } else {
    // Overwrites a callback the caller may have put in the configuration, so early data can't be
    // accepted without the limit and replay checks.
    options_.tls.accept_early_data = nullptr;
  }
}

// Called back by TLS during a connection's Receive. It has no time argument, so it uses now_,
// which ServerEndpoint::Receive sets beforehand. True means the ticket's early data is taken and
// its identity is now used up.
bool ServerEndpoint::AcceptEarlyData(ByteView ticket, ByteView remembered) {
  // The client sends 0-RTT under the limits it remembers: ours must not have shrunk since.
  auto r = DecodeTransportParams(remembered, true);
  if (!r) return false;
  const TransportParams& n = options_.connection.params;
  if (n.initial_max_data < r->initial_max_data ||
      n.initial_max_stream_data_bidi_local < r->initial_max_stream_data_bidi_local ||
      n.initial_max_stream_data_bidi_remote < r->initial_max_stream_data_bidi_remote ||
      n.initial_max_stream_data_uni < r->initial_max_stream_data_uni ||
      n.initial_max_streams_bidi < r->initial_max_streams_bidi ||
      n.initial_max_streams_uni < r->initial_max_streams_uni ||
      n.active_connection_id_limit < r->active_connection_id_limit ||
      n.max_datagram_frame_size < r->max_datagram_frame_size) {
    return false;
  }
  // A replay of a hello is refused by its ticket's age once it is older than twice the age
  // window; until then the identity is remembered.
  const Duration keep = 2 * static_cast<Duration>(options_.tls.early_data_window.count()) * kMillisecond + kSecond;
  // With a window of 10000 ms, identities are kept for 21 s. Entries are queued in the order
  // taken, so the loop can stop at the first one still young enough. The queue and the set must
  // lose the same identity.
  while (!early_used_.empty() && now_ - early_used_.front().first > keep) {
    early_used_set_.erase(early_used_.front().second);
    early_used_.pop_front();
  }
  Bytes id(ticket.begin(), ticket.end());
  // When the set is full, new early data is declined; dropping a live identity to make room would
  // let its replay through.
  if (early_used_set_.count(id) > 0 || early_used_set_.size() >= options_.early_data_replay_entries) return false;
  early_used_set_.insert(id);
  early_used_.emplace_back(now_, std::move(id));
  return true;
}

void ServerEndpoint::HoldEarly(Instant now, const Header& h, ByteView dg, PathId path, ByteView address, uint8_t ecn) {
  // Receive makes no connection for an Initial whose ID is shorter than 8 bytes, so such a
  // datagram could never be claimed.
  if (h.dcid.size() < 8) return;
  // Drops from the oldest end until there is a free slot and the front entry is recent, which
  // bounds the memory that unknown senders can occupy.
  while (!overtaking_.empty() &&
         (overtaking_.size() >= kMaxOvertaking || now - overtaking_.front().at > kOvertakingTime)) {
    overtaking_.pop_front();
  }
  overtaking_.push_back({Bytes(h.dcid.begin(), h.dcid.end()), Bytes(address.begin(), address.end()),
                         Bytes(dg.begin(), dg.end()), path, ecn, now});
}

// Derived from the ID alone, so a token given out with an ID can be computed again after the
// connection's state is gone.
Bytes ServerEndpoint::ResetToken(ByteView cid) const {
  Bytes mac = tls::Hmac(tls::HashAlg::kSha256, reset_key_, cid);
  mac.resize(16);
  return mac;
}

// Retry token: its kind, 8-byte issue time, the original DCID with its length, an HMAC over
// all of that, the address and the Retry's Source Connection ID.
Bytes ServerEndpoint::Token(Instant now, ByteView address, ByteView odcid, ByteView retry_scid) const {
  Bytes t;
  tls::ByteWriter w(t);
  w.U8(kRetryToken);
  w.U32(static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
  w.U32(static_cast<uint32_t>(now));
  w.U8(static_cast<uint8_t>(odcid.size()));
  w.Raw(odcid);
  // The address and the Retry's ID enter the HMAC but not the token itself, so CheckToken must
  // supply the same values. An 8-byte original ID gives a token of 1 + 8 + 1 + 8 + 16 = 34 bytes.
  Bytes mac_in = t;
  tls::Append(mac_in, address);
  tls::Append(mac_in, retry_scid);
  Bytes mac = tls::Hmac(tls::HashAlg::kSha256, token_key_, mac_in);
  tls::Append(t, ByteView(mac).first(16));
  return t;
}

bool ServerEndpoint::CheckToken(Instant now, ByteView token, ByteView address, ByteView dcid, Bytes& odcid) const {
  Cursor c(token);
  uint8_t kind;
  uint32_t hi, lo;
  uint8_t len;
  ByteView od;
  // Exactly 16 bytes, the shortened HMAC, must remain after the ID, so trailing bytes are refused.
  if (!c.U8(kind) || kind != kRetryToken || !c.U32(hi) || !c.U32(lo) || !c.U8(len) || len > kMaxCidLength ||
      !c.Take(len, od) || c.Left() != 16) {
    return false;
  }
  const Instant issued = static_cast<Instant>(static_cast<uint64_t>(hi) << 32 | lo);
  if (now < issued || now - issued > options_.token_lifetime) return false;
  // Builds the token again from the time and ID it claims and compares the whole. Here dcid stands
  // in for the Retry's Source Connection ID, because the client addresses its next Initial to that
  // ID.
  Bytes want = Token(issued, address, od, dcid);
  if (!tls::ConstantTimeEqual(want, token)) return false;
  odcid.assign(od.begin(), od.end());
  return true;
}

// NEW_TOKEN token: its kind, a random nonce and the issue time sealed under the endpoint's
// key, with the kind and the client's host as associated data.
Bytes ServerEndpoint::NewToken(Instant now, ByteView host) {
  Bytes t(1 + tls::kAeadNonceSize);
  t[0] = kNewToken;
  options_.connection.random(std::span<uint8_t>(t).subspan(1));
  Bytes issued;
  tls::ByteWriter w(issued);
  w.U32(static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
  w.U32(static_cast<uint32_t>(now));
  Bytes aad(1, kNewToken);
  tls::Append(aad, host);
  const size_t head = t.size();
  // Grown to its final size before the pointer for Seal is taken, since a later resize could move
  // the buffer.
  t.resize(head + issued.size() + tls::kAeadTagSize);
  const ByteView parts[] = {issued};
  if (!new_token_aead_->Seal(ByteView(t).subspan(1, tls::kAeadNonceSize), aad, parts, t.data() + head)) return {};
  return t;
}

bool ServerEndpoint::CheckNewToken(Instant now, ByteView token, ByteView host) {
  constexpr size_t kSize = 1 + tls::kAeadNonceSize + 8 + tls::kAeadTagSize;
  if (token.size() != kSize || token[0] != kNewToken) return false;
  Bytes aad(1, kNewToken);
  tls::Append(aad, host);
  uint8_t issued[8];
  // The host is not in the token: a different one makes the associated data differ, and opening
  // fails.
  if (!new_token_aead_->Open(token.subspan(1, tls::kAeadNonceSize), aad, token.subspan(1 + tls::kAeadNonceSize),
                             issued)) {
    return false;
  }
  Instant at = 0;
  for (uint8_t b : issued) at = static_cast<Instant>(static_cast<uint64_t>(at) << 8 | b);
  return now >= at && now - at <= options_.new_token_lifetime;
}

void ServerEndpoint::Index(Connection* c) {
  const uint64_t version = c->LocalCidsVersion();
  auto [it, fresh] = routed_.try_emplace(c);
  Routed& r = it->second;
  // A new entry starts with version 0, so fresh is tested too; otherwise a connection whose own
  // version is 0 would not be registered.
  if (!fresh && r.version == version) return;
  std::vector<Bytes> now = c->LocalCids();
  for (const Bytes& old : r.cids) {
    if (std::find(now.begin(), now.end(), old) != now.end()) continue;
    auto at = by_cid_.find(old);
    // Erased only while it still leads to this connection, as the ID may have been entered for
    // another since.
    if (at != by_cid_.end() && at->second == c) by_cid_.erase(at);
  }
  for (const Bytes& cid : now) by_cid_[cid] = c;
  r.version = version;
  r.cids = std::move(now);
}

Connection* ServerEndpoint::Receive(Instant now, ByteView dg, PathId path, ByteView address, Bytes& reply,
                                    ByteView host, uint8_t ecn) {
  reply.clear();
  now_ = now;
  if (host.empty()) host = address;
  // A client whose handshake is done gets a token for its next connection, once.
  auto give_token = [&](Connection* c) {
    if (options_.new_tokens && c->WantsNewToken()) c->GiveNewToken(NewToken(now, host));
  };
  auto h = ParseHeader(dg, kLocalCidLength);
  if (!h) return nullptr;
  auto it = by_cid_.find(Bytes(h->dcid.begin(), h->dcid.end()));
  if (it != by_cid_.end()) {
    Connection* c = it->second;
    c->Receive(now, dg, path, ecn);
    // Handling the datagram may have changed the connection's set of IDs, so the table is brought
    // up to date afterwards.
    Index(c);
    give_token(c);
    return c;
  }
  if (h->type == PacketType::kOneRtt) {
    // A connection we no longer know: tell the peer with a stateless reset, smaller than
    // what it sent so two endpoints can never loop.
    if (options_.stateless_reset && dg.size() > 41) {
      // A 42-byte datagram gets 41 bytes back, a 1200-byte one gets 43. Random bytes fill the
      // reply, the first is shaped like a short header (0xc5 becomes 0x45), and the token takes
      // the last 16.
      reply.resize(std::min<size_t>(dg.size() - 1, 43));
      options_.connection.random(reply);
      reply[0] = static_cast<uint8_t>(0x40 | (reply[0] & 0x3f));
      Bytes token = ResetToken(h->dcid);
      std::copy(token.begin(), token.end(), reply.end() - 16);
    }
    return nullptr;
  }
  if (h->type == PacketType::kVersionNegotiation) return nullptr;
  if (h->version != kVersion1) {
    if (dg.size() >= 1200) reply = VersionNegotiation(h->dcid, h->scid, 0x1a2a3a4a);
    return nullptr;
  }
  if (h->type == PacketType::kZeroRtt) {
    if (options_.early_data) HoldEarly(now, *h, dg, path, address, ecn);
    return nullptr;
  }
  if (h->type != PacketType::kInitial || dg.size() < 1200 || h->dcid.size() < 8) return nullptr;
  std::optional<Bytes> odcid, retry_scid;
  // A token of ours from an earlier connection proves the address as a Retry would; one that
  // fails (too old, another address, another key) counts as none.
  const bool token_valid = !h->token.empty() && h->token[0] == kNewToken && CheckNewToken(now, h->token, host);
  if (options_.retry && !token_valid) {
    // With no token, or a NEW_TOKEN one that failed, the client gets a Retry, and the token holds
    // all that is needed later. Any other token must pass CheckToken, or the datagram is dropped
    // without an answer.
    if (h->token.empty() || h->token[0] == kNewToken) {
      Bytes scid(kLocalCidLength);
      options_.connection.random(scid);
      reply = RetryPacket(h->scid, scid, h->dcid, Token(now, address, h->dcid, scid));
      return nullptr;
    }
    Bytes od;
    if (!CheckToken(now, h->token, address, h->dcid, od)) return nullptr;
    odcid = od;
    retry_scid = Bytes(h->dcid.begin(), h->dcid.end());
  }
  auto c = Connection::Server(options_.connection, options_.tls, h->dcid, h->scid, odcid, retry_scid, path, now);
  if (!c) return nullptr;
  Connection* raw = c->get();
  // Set before the first Receive, so the connection already counts the address as validated when
  // it handles the Initial.
  if (token_valid) raw->SetAddressValidated();
  conns_.push_back(std::move(*c));
  // Repeated Initials still carry the client's first ID; this entry leads them here instead of to
  // a second connection. Index does not record it in routed_, so it normally stays until Sweep.
  by_cid_[Bytes(h->dcid.begin(), h->dcid.end())] = raw;
  raw->Receive(now, dg, path, ecn);
  // 0-RTT datagrams of this client that came first.
  const Bytes dcid(h->dcid.begin(), h->dcid.end());
  // Runs after the Initial, whose ClientHello is needed for the 0-RTT keys. ID and address must
  // both match; expired entries are skipped here and removed later by HoldEarly.
  for (auto it = overtaking_.begin(); it != overtaking_.end();) {
    if (it->dcid != dcid || !std::equal(it->address.begin(), it->address.end(), address.begin(), address.end()) ||
        now - it->at > kOvertakingTime) {
      ++it;
      continue;
    }
    raw->Receive(now, it->datagram, it->path, it->ecn);
    it = overtaking_.erase(it);
  }
  Index(raw);
  give_token(raw);
  return raw;
}

// The order matters: both tables read IsClosed through pointers that conns_ owns, so conns_ goes
// last. A leftover routed_ entry could also be mistaken for that of a new connection at the same
// memory address. Pointers to closed connections that Receive returned are invalid afterwards.
void ServerEndpoint::Sweep() {
  for (auto it = by_cid_.begin(); it != by_cid_.end();) {
    it = it->second->IsClosed() ? by_cid_.erase(it) : std::next(it);
  }
  std::erase_if(routed_, [](const auto& e) { return e.first->IsClosed(); });
  std::erase_if(conns_, [](const std::unique_ptr<Connection>& c) { return c->IsClosed(); });
}

}  // namespace platform::quic
