/*
 * Resolves a host by sending an A and an AAAA question to one server and merging the addresses.
 * Lookup encodes both with BuildQuery, sends them over one UDP socket and offers each datagram to
 * ParseResponse until both questions are answered. A truncated answer is asked again through
 * QueryTcp with the same query bytes and id. Names pass through Normalize on the way out and on
 * the way in, so they compare without regard to case or a final dot.
 */
#include "clientcore/shared/gw/dns.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "base/conn.h"

namespace tov::gw::dns {

namespace {

// Big-endian read without a bounds check: the caller must have made sure that at + 1 lies inside
// the message.
uint16_t Get16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

// Drops one final dot only: "Gw.Test." becomes "gw.test", "." becomes empty, and "a.." keeps a dot
// that BuildQuery then rejects as an empty label.
std::string Normalize(std::string_view name) {
  std::string n(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

// Reads a possibly compressed name at `at`; moves `at` past it in the message.
base::Result<std::string> ReadName(std::span<const uint8_t> m, size_t& at) {
  std::string out;
  size_t pos = at;
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (pos >= m.size()) return base::Fail("dns: name runs past the message");
    uint8_t len = m[pos];
    // Two high bits set mark a pointer, whose other 14 bits are an offset from the start of the
    // message: C0 0C leads to offset 12.
    if ((len & 0xC0) == 0xC0) {
      // The hop limit ends pointer cycles, which add no text and so would never reach the length
      // limit below.
      if (pos + 1 >= m.size() || ++hops > 32) return base::Fail("dns: bad name pointer");
      size_t target = static_cast<size_t>((len & 0x3F) << 8 | m[pos + 1]);
      // The caller goes on after the first pointer, wherever the name itself continues; later
      // jumps must not move `at` again.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xC0) return base::Fail("dns: bad label");
    ++pos;
    if (len == 0) break;
    if (pos + len > m.size()) return base::Fail("dns: label runs past the message");
    if (!out.empty()) out.push_back('.');
    out.append(reinterpret_cast<const char*>(m.data() + pos), len);
    pos += len;
    if (out.size() > 255) return base::Fail("dns: name too long");
  }
  if (!jumped) at = pos;
  return Normalize(out);
}

uint16_t RandomId() {
  uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id;
}

// One question of a Lookup: what was sent, kept for matching answers and for a repeat over TCP,
// and the outcome.
struct Pending {
  uint16_t id;
  uint16_t qtype;
  std::vector<uint8_t> query;
  bool done = false;
  base::Result<Answer> result = base::Fail("dns: no answer");
};

// The reference parameters must outlive the coroutine; Lookup awaits it at once, while its own
// frame holds them.
boost::asio::awaitable<base::Result<Answer>> QueryTcp(const base::Context& ctx, const std::string& server,
                                                      const std::string& host, const Pending& p) {
  std::string network = "tcp";
  auto c = co_await base::Dial(ctx, network, server);
  if (!c) co_return base::Fail(c.error());
  base::ConnPtr conn = *c;
  std::vector<uint8_t> framed;
  // DNS over TCP puts a two-byte big-endian length before each message. A query is at most 12 +
  // 255 + 4 = 271 bytes, so it fits.
  framed.push_back(static_cast<uint8_t>(p.query.size() >> 8));
  framed.push_back(static_cast<uint8_t>(p.query.size()));
  framed.insert(framed.end(), p.query.begin(), p.query.end());
  std::span<const uint8_t> out(framed);
  auto w = co_await conn->Write(ctx, out);
  if (!w) co_return base::Fail(w.error());
  uint8_t len[2];
  std::span<uint8_t> len_span(len, 2);
  auto r = co_await base::ReadFull(ctx, *conn, len_span);
  if (!r) co_return base::Fail(r.error());
  std::vector<uint8_t> msg(static_cast<size_t>(len[0] << 8 | len[1]));
  std::span<uint8_t> msg_span(msg);
  auto r2 = co_await base::ReadFull(ctx, *conn, msg_span);
  if (!r2) co_return base::Fail(r2.error());
  conn->Close();
  co_return ParseResponse(msg, p.id, host, p.qtype);
}

}  // namespace

base::Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string n = Normalize(name);
  // The encoded form adds a first length byte and a closing zero, so 253 characters make the 255
  // bytes that DNS allows.
  if (n.empty() || n.size() > 253) return base::Fail("dns: bad name \"" + std::string(name) + "\"");
  std::vector<uint8_t> m = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // `<=` gives a name that still ends in a dot one more round, where the empty label is refused.
  // For "ab", start goes from 0 to 3 and the loop ends.
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return base::Fail("dns: bad name \"" + std::string(name) + "\"");
    m.push_back(static_cast<uint8_t>(len));
    m.insert(m.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  m.push_back(static_cast<uint8_t>(qtype >> 8));
  m.push_back(static_cast<uint8_t>(qtype));
  m.push_back(0);
  m.push_back(1);  // class IN
  return m;
}

base::Result<Answer> ParseResponse(std::span<const uint8_t> m, uint16_t id, std::string_view name, uint16_t qtype) {
  if (m.size() < 12) return base::Fail("dns: short message");
  if (Get16(m, 0) != id) return base::Fail("dns: answer to another query");
  uint16_t flags = Get16(m, 2);
  if (!(flags & 0x8000)) return base::Fail("dns: not a response");
  Answer a;
  // Flags 0x8383, for example, give rcode 3 and truncated. Neither is a failure here; Lookup
  // decides what they mean.
  a.rcode = flags & 0x0F;
  a.truncated = flags & 0x0200;
  uint16_t qd = Get16(m, 4), an = Get16(m, 6);
  size_t at = 12;
  if (qd != 1) return base::Fail("dns: answer to another question");
  auto qn = ReadName(m, at);
  if (!qn) return base::Fail(qn.error());
  if (at + 4 > m.size()) return base::Fail("dns: short question");
  if (*qn != Normalize(name) || Get16(m, at) != qtype) return base::Fail("dns: answer to another question");
  at += 4;
  struct Record {
    std::string owner;
    uint16_t type;
    size_t data;         // offset of the data in the message
    std::string target;  // a CNAME's
  };
  std::vector<Record> records;
  for (uint16_t i = 0; i < an; ++i) {
    auto rn = ReadName(m, at);
    if (!rn) return base::Fail(rn.error());
    if (at + 10 > m.size()) return base::Fail("dns: short record");
    uint16_t type = Get16(m, at);
    uint16_t rdlen = Get16(m, at + 8);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes; `at` now stands on the data.
    at += 10;
    if (at + rdlen > m.size()) return base::Fail("dns: record runs past the message");
    Record r{std::move(*rn), type, at, {}};
    if (type == kTypeCNAME) {
      // The target is read through a copy of the offset, as it may be compressed; `at` itself
      // moves on by rdlen.
      size_t t = at;
      auto target = ReadName(m, t);
      if (!target) return base::Fail(target.error());
      r.target = std::move(*target);
    }
    // The length test lets the inet_ntop call below read 4 or 16 bytes without a check of its own.
    // Records of other types are stepped over.
    if (type == kTypeCNAME || (type == kTypeA && qtype == kTypeA && rdlen == 4) ||
        (type == kTypeAAAA && qtype == kTypeAAAA && rdlen == 16)) {
      records.push_back(std::move(r));
    }
    at += rdlen;
  }
  // The names that stand for the asked one: itself and where its CNAME chain leads, in
  // whatever order the records came.
  std::vector<std::string> names = {Normalize(name)};
  // Each pass adds at most one name and then searches all records again, so a CNAME that stands
  // before its predecessor is still found. A target already in the list ends the chain, which
  // keeps the loop finite.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : records) {
      if (r.type != kTypeCNAME || r.owner != names.back()) continue;
      if (std::find(names.begin(), names.end(), r.target) != names.end()) break;  // a loop
      names.push_back(r.target);
      grew = true;
      break;
    }
  }
  for (const auto& r : records) {
    if (r.type == kTypeCNAME || std::find(names.begin(), names.end(), r.owner) == names.end()) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(r.type == kTypeA ? AF_INET : AF_INET6, m.data() + r.data, buf, sizeof buf);
    a.addrs.emplace_back(buf);
  }
  return a;
}

boost::asio::awaitable<base::Result<std::vector<std::string>>> Lookup(base::Context ctx, std::string server,
                                                                      std::string host) {
  const std::string what = "lookup " + host + " on " + server;
  std::vector<Pending> qs;
  for (uint16_t t : {kTypeA, kTypeAAAA}) {
    Pending p{RandomId(), t, {}};
    auto q = BuildQuery(p.id, host, t);
    if (!q) co_return base::Fail(q.error().Wrap(what));
    p.query = std::move(*q);
    qs.push_back(std::move(p));
  }
  std::string network = "udp";
  auto pc = co_await base::DialPacket(ctx, network, server);
  if (!pc) co_return base::Fail(pc.error().Wrap(what));
  base::PacketConnPtr conn = *pc;
  base::NetAddr none;
  // Both questions go out before any answer is awaited, so neither waits for the other.
  for (auto& p : qs) {
    std::span<const uint8_t> out(p.query);
    auto w = co_await conn->WriteTo(ctx, out, none);
    if (!w) {
      conn->Close();
      co_return base::Fail(w.error().Wrap(what));
    }
  }
  std::vector<uint8_t> buf(4096);
  // Answers may come in either order. A failed read ends the whole lookup, even with one answer in
  // hand.
  while (std::any_of(qs.begin(), qs.end(), [](const Pending& p) { return !p.done; })) {
    std::span<uint8_t> into(buf);
    auto r = co_await conn->ReadFrom(ctx, into);
    if (!r) {
      conn->Close();
      co_return base::Fail(r.error().Wrap(what));
    }
    std::span<const uint8_t> msg(buf.data(), r->n);
    // The id and the question together pick the matching entry; should both ids be equal, the type
    // still tells them apart.
    for (auto& p : qs) {
      if (p.done) continue;
      auto a = ParseResponse(msg, p.id, host, p.qtype);
      if (!a) continue;  // a stray or forged datagram; keep waiting
      p.done = true;
      p.result = std::move(a);
    }
  }
  conn->Close();
  for (auto& p : qs) {
    if (p.result && p.result->truncated) {
      auto t = co_await QueryTcp(ctx, server, host, p);
      // The TCP outcome replaces the truncated answer even when it is a failure, so partial
      // addresses are not used.
      p.result = std::move(t);
    }
  }
  std::vector<std::string> addrs;
  std::optional<base::Error> err;
  bool not_found = false;
  for (auto& p : qs) {
    if (!p.result) {
      err = p.result.error();
      continue;
    }
    // Rcode 3 is NXDOMAIN, the server's statement that the name does not exist.
    if (p.result->rcode == 3) {
      not_found = true;
    } else if (p.result->rcode != 0) {
      err = base::Error::New("server misbehaving");
    }
    addrs.insert(addrs.end(), p.result->addrs.begin(), p.result->addrs.end());
  }
  // Addresses of one family are enough, whatever happened to the other. Without any, a nonexistent
  // name outweighs an error, and two empty answers also end as "no such host".
  if (!addrs.empty()) co_return addrs;
  if (err && !not_found) co_return base::Fail(err->Wrap(what));
  co_return base::Fail(what + ": no such host");
}

}  // namespace tov::gw::dns
