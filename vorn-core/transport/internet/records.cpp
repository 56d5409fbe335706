/*
 * Looks up SRV and TXT records by encoding a DNS query itself and decoding the reply. Both lookups
 * go through DnsRecordResolver::Query, which builds the message with BuildQuery, sends it over UDP
 * and hands what comes back to Parse; a truncated answer makes it ask again over TCP through
 * AskTcp. Parse collects the records of the requested type in an Answer, and LookupSRV then has
 * OrderSRV arrange them. Failures travel back as base::Result errors, and Query depends on the
 * wording of one of them.
 */
#include "vorn-core/transport/internet/records.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/conn.h"
#include "base/rand.h"

namespace vorn::internet {
namespace dnsmsg {
namespace {

uint16_t U16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

// Reads a possibly compressed name at `at`; returns its text and moves `at` past it.
base::Result<std::string> ReadName(std::span<const uint8_t> m, size_t& at) {
  std::string out;
  size_t pos = at;
  bool jumped = false;
  // Labels, pointers and the closing zero each use up a hop, so a cycle of pointers ends in an
  // error after 64 steps instead of spinning forever.
  for (int hops = 0; hops < 64; hops++) {
    if (pos >= m.size()) return base::Fail("dns: name out of range");
    const uint8_t len = m[pos];
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return out;
    }
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size()) return base::Fail("dns: bad pointer");
      // The caller resumes right after the first pointer, wherever the name continues, so `at` is
      // not moved again after a jump. The 14-bit offset counts from the start of the message:
      // bytes c0 0c give 12, the first byte after the header.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = static_cast<size_t>((len & 0x3f) << 8 | m[pos + 1]);
      continue;
    }
    if (pos + 1 + len > m.size()) return base::Fail("dns: label out of range");
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(m.data() + pos + 1), len);
    pos += 1 + len;
  }
  return base::Fail("dns: name loops");
}

}  // namespace

// Writes a 12-byte header that asks for recursion and announces one question, then the name as
// length-prefixed labels, the type and class 1 (IN). For example.com the name takes 13 bytes (7
// example 3 com 0) and the query 29. An empty name encodes as the root.
base::Result<std::vector<uint8_t>> BuildQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return base::Fail("dns: bad name " + name);
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // The closing zero is not in q yet, so 254 bytes of labels plus that byte reach the 255-byte
  // limit on an encoded name.
  if (q.size() > 12 + 254) return base::Fail("dns: name too long " + name);
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  return q;
}

base::Result<Answer> Parse(std::span<const uint8_t> m, uint16_t id, uint16_t type) {
  if (m.size() < 12) return base::Fail("dns: short message");
  // Query compares this exact text to tell a stray reply from a real failure, so both places have
  // to change together.
  if (U16(m, 0) != id) return base::Fail("dns: id mismatch");
  if (!(m[2] & 0x80)) return base::Fail("dns: not a response");
  Answer a;
  a.truncated = (m[2] & 0x02) != 0;
  const int rcode = m[3] & 0x0f;
  if (rcode == 3) return base::Fail("dns: no such host");
  if (rcode != 0) return base::Fail("dns: server failure (rcode " + std::to_string(rcode) + ")");
  const uint16_t qd = U16(m, 4), an = U16(m, 6);
  size_t at = 12;
  for (int i = 0; i < qd; i++) {
    auto n = ReadName(m, at);
    if (!n) return base::Fail(n.error());
    if (at + 4 > m.size()) return base::Fail("dns: short question");
    at += 4;
  }
  for (int i = 0; i < an; i++) {
    auto n = ReadName(m, at);
    if (!n) return base::Fail(n.error());
    // Ten fixed bytes follow the name: type, class, a 4-byte TTL and, at offset 8, the data
    // length.
    if (at + 10 > m.size()) return base::Fail("dns: short record");
    const uint16_t rtype = U16(m, at);
    const uint16_t rdlen = U16(m, at + 8);
    at += 10;
    if (at + rdlen > m.size()) return base::Fail("dns: short record data");
    const size_t end = at + rdlen;
    if (rtype == type && type == kTypeSRV) {
      // Priority, weight and port take 6 bytes, and even a root target needs one more.
      if (rdlen < 7) return base::Fail("dns: short SRV record");
      SRV s{"", U16(m, at + 4), U16(m, at), U16(m, at + 2)};
      size_t t = at + 6;
      auto target = ReadName(m, t);
      if (!target) return base::Fail(target.error());
      s.Target = *target + ".";
      a.srv.push_back(std::move(s));
    } else if (rtype == type && type == kTypeTXT) {
      std::string text;
      for (size_t p = at; p < end;) {
        const uint8_t len = m[p];
        if (p + 1 + len > end) return base::Fail("dns: bad TXT string");
        text.append(reinterpret_cast<const char*>(m.data() + p + 1), len);
        p += 1 + len;
      }
      a.txt.push_back(std::move(text));
    }
    // Steps by the declared length, which also passes over records of other types, such as a CNAME
    // ahead of the answer.
    at = end;
  }
  return a;
}

void OrderSRV(std::vector<SRV>& r) {
  std::stable_sort(r.begin(), r.end(), [](const SRV& a, const SRV& b) { return a.Priority < b.Priority; });
  for (size_t i = 0; i < r.size();) {
    size_t j = i;
    while (j < r.size() && r[j].Priority == r[i].Priority) j++;
    for (size_t k = i; k + 1 < j; k++) {
      // Draws the record for position k with a chance proportional to its weight among those left.
      // With weights 5, 0, 15 the total is 20; a pick of 7 passes the first, leaving 2, passes the
      // zero, and 2 < 15 selects the third, which is swapped into place.
      uint32_t total = 0;
      for (size_t x = k; x < j; x++) total += r[x].Weight;
      // Only zero weights are left: they keep their present order, and the modulo below never
      // divides by zero.
      if (total == 0) break;
      uint32_t pick = static_cast<uint32_t>(base::FastUint64() % total);
      size_t x = k;
      for (; x < j; x++) {
        if (pick < r[x].Weight) break;
        pick -= r[x].Weight;
      }
      std::swap(r[k], r[std::min(x, j - 1)]);
    }
    i = j;
  }
}

}  // namespace dnsmsg

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string SystemNameServer() {
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key == "nameserver" && !value.empty()) return base::JoinHostPort(value, 53);
  }
  return "127.0.0.1:53";
}

asio::awaitable<base::Result<std::vector<uint8_t>>> AskTcp(base::Context ctx, std::string server,
                                                           std::vector<uint8_t> q) {
  auto c = co_await base::Dial(ctx, "tcp", server);
  if (!c) co_return base::Fail(c.error());
  // Over TCP a DNS message is preceded by its length in two big-endian bytes, so a 29-byte query
  // gets 00 1d. The reply is framed the same way.
  std::vector<uint8_t> framed{static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  auto w = co_await (*c)->Write(ctx, framed);
  if (!w) co_return base::Fail(w.error());
  uint8_t len[2];
  auto r = co_await base::ReadFull(ctx, **c, len);
  if (!r) co_return base::Fail(r.error());
  std::vector<uint8_t> msg(static_cast<size_t>(len[0] << 8 | len[1]));
  r = co_await base::ReadFull(ctx, **c, msg);
  (*c)->Close();
  if (!r) co_return base::Fail(r.error());
  co_return msg;
}

}  // namespace

asio::awaitable<base::Result<dnsmsg::Answer>> DnsRecordResolver::Query(base::Context ctx, std::string name,
                                                                       uint16_t type) {
  const std::string server = server_.empty() ? SystemNameServer() : server_;
  // One 5-second limit covers the UDP exchange and the TCP retry together.
  auto [qctx, cancel] = base::WithTimeout(ctx, 5s);
  const uint16_t id = static_cast<uint16_t>(base::SecureUint64());
  auto q = dnsmsg::BuildQuery(id, name, type);
  if (!q) co_return base::Fail(q.error());
  auto pc = co_await base::DialPacket(qctx, "udp", server);
  if (!pc) co_return base::Fail(pc.error());
  const base::NetAddr none;
  auto w = co_await (*pc)->WriteTo(qctx, *q, none);
  if (!w) co_return base::Fail(w.error());
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto r = co_await (*pc)->ReadFrom(qctx, buf);
    if (!r) {
      (*pc)->Close();
      co_return base::Fail(r.error());
    }
    auto a = dnsmsg::Parse(std::span(buf).first(r->n), id, type);
    // A datagram with another id is dropped and the wait goes on; any other parse failure ends the
    // query without a try over TCP.
    if (!a && a.error().Text() == "dns: id mismatch") continue;
    (*pc)->Close();
    if (!a || !a->truncated) co_return a;
    break;
  }
  auto msg = co_await AskTcp(qctx, server, *q);
  cancel();
  if (!msg) co_return base::Fail(msg.error());
  co_return dnsmsg::Parse(*msg, id, type);
}

asio::awaitable<base::Result<std::vector<SRV>>> DnsRecordResolver::LookupSRV(base::Context ctx, std::string service,
                                                                             std::string proto, std::string name) {
  const std::string full = "_" + service + "._" + proto + "." + name;
  auto a = co_await Query(ctx, full, dnsmsg::kTypeSRV);
  if (!a) co_return base::Fail(a.error().Wrap("lookup " + full));
  // An answer without SRV records is an error here, whereas LookupTXT returns an empty list as a
  // success.
  if (a->srv.empty()) co_return base::Fail("lookup " + full + ": no SRV records");
  dnsmsg::OrderSRV(a->srv);
  co_return std::move(a->srv);
}

asio::awaitable<base::Result<std::vector<std::string>>> DnsRecordResolver::LookupTXT(base::Context ctx,
                                                                                     std::string name) {
  auto a = co_await Query(ctx, name, dnsmsg::kTypeTXT);
  if (!a) co_return base::Fail(a.error().Wrap("lookup " + name));
  co_return std::move(a->txt);
}

}  // namespace vorn::internet
