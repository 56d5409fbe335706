#include "platform/quic/endpoint.h"

#include <algorithm>

namespace platform::quic {

ServerEndpoint::ServerEndpoint(EndpointOptions options) : options_(std::move(options)) {
  if (!options_.connection.random) options_.connection.random = tls::SystemRandom;
  token_key_.resize(32);
  options_.connection.random(token_key_);
  reset_key_.resize(32);
  options_.connection.random(reset_key_);
  options_.connection.reset_token = [this](ByteView cid) { return ResetToken(cid); };
}

Bytes ServerEndpoint::ResetToken(ByteView cid) const {
  Bytes mac = tls::Hmac(tls::HashAlg::kSha256, reset_key_, cid);
  mac.resize(16);
  return mac;
}

// Token: 8-byte issue time, the original DCID with its length, an HMAC over time, address,
// original DCID and the Retry's Source Connection ID.
Bytes ServerEndpoint::Token(Instant now, ByteView address, ByteView odcid, ByteView retry_scid) const {
  Bytes t;
  tls::ByteWriter w(t);
  w.U32(static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
  w.U32(static_cast<uint32_t>(now));
  w.U8(static_cast<uint8_t>(odcid.size()));
  w.Raw(odcid);
  Bytes mac_in = t;
  tls::Append(mac_in, address);
  tls::Append(mac_in, retry_scid);
  Bytes mac = tls::Hmac(tls::HashAlg::kSha256, token_key_, mac_in);
  tls::Append(t, ByteView(mac).first(16));
  return t;
}

bool ServerEndpoint::CheckToken(Instant now, ByteView token, ByteView address, ByteView dcid, Bytes& odcid) const {
  Cursor c(token);
  uint32_t hi, lo;
  uint8_t len;
  ByteView od;
  if (!c.U32(hi) || !c.U32(lo) || !c.U8(len) || len > kMaxCidLength || !c.Take(len, od) || c.Left() != 16) {
    return false;
  }
  const Instant issued = static_cast<Instant>(static_cast<uint64_t>(hi) << 32 | lo);
  if (now < issued || now - issued > options_.token_lifetime) return false;
  Bytes want = Token(issued, address, od, dcid);
  if (!tls::ConstantTimeEqual(want, token)) return false;
  odcid.assign(od.begin(), od.end());
  return true;
}

void ServerEndpoint::Index(Connection* c) {
  for (const Bytes& cid : c->LocalCids()) by_cid_[cid] = c;
}

Connection* ServerEndpoint::Receive(Instant now, ByteView dg, PathId path, ByteView address, Bytes& reply) {
  reply.clear();
  auto h = ParseHeader(dg, kLocalCidLength);
  if (!h) return nullptr;
  auto it = by_cid_.find(Bytes(h->dcid.begin(), h->dcid.end()));
  if (it != by_cid_.end()) {
    Connection* c = it->second;
    c->Receive(now, dg, path);
    Index(c);
    return c;
  }
  if (h->type == PacketType::kOneRtt) {
    // A connection we no longer know: tell the peer with a stateless reset, smaller than
    // what it sent so two endpoints can never loop.
    if (options_.stateless_reset && dg.size() > 41) {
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
  if (h->type != PacketType::kInitial || dg.size() < 1200 || h->dcid.size() < 8) return nullptr;
  std::optional<Bytes> odcid, retry_scid;
  if (options_.retry) {
    if (h->token.empty()) {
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
  conns_.push_back(std::move(*c));
  by_cid_[Bytes(h->dcid.begin(), h->dcid.end())] = raw;
  raw->Receive(now, dg, path);
  Index(raw);
  return raw;
}

void ServerEndpoint::Sweep() {
  for (auto it = by_cid_.begin(); it != by_cid_.end();) {
    it = it->second->IsClosed() ? by_cid_.erase(it) : std::next(it);
  }
  std::erase_if(conns_, [](const std::unique_ptr<Connection>& c) { return c->IsClosed(); });
}

}  // namespace platform::quic
