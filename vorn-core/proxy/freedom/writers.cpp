// The UDP reader and writers of a session, the fragment writer and the PROXY header.
#include <arpa/inet.h>

#include <chrono>

#include "base/rand.h"
#include "base/text.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::freedom {
namespace {

namespace asio = boost::asio;

// Draws a number from a configured range, for lengths, piece limits and times. The tests rely on
// equal ends giving exactly that number.
int64_t Between(uint64_t a, uint64_t b) {
  return crypto::RandBetween(static_cast<int64_t>(a), static_cast<int64_t>(b));
}

// High byte first, as both TLS and the PROXY header need it: 300 becomes 1 and 44. Values must fit
// 16 bits, which ports and pieces of one TLS record do.
void AppendBE16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The 4 or 16 bytes of an IP literal, or none.
std::optional<std::vector<uint8_t>> IPBytesOf(const std::string& host) {
  // IPv4 is tried first and fills 4 of the 16 bytes. A host name matches neither form and gives
  // none.
  uint8_t b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return std::vector<uint8_t>(b, b + 4);
  if (inet_pton(AF_INET6, host.c_str(), b) == 1) return std::vector<uint8_t>(b, b + 16);
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> ProxyHeader(int version, const base::NetAddr& source, const base::NetAddr& destination) {
  auto src = IPBytesOf(source.host);
  auto dst = IPBytesOf(destination.host);
  // A header can name the two ends only if both are IP literals of the same family; otherwise each
  // version writes its form without addresses.
  const bool known = src && dst && src->size() == dst->size();
  if (version == 1) {
    std::string line = "PROXY UNKNOWN\r\n";
    if (known) {
      line = base::Sprintf("PROXY %s %s %s %d %d\r\n", src->size() == 4 ? "TCP4" : "TCP6", source.host,
                           destination.host, source.port, destination.port);
    }
    return std::vector<uint8_t>(line.begin(), line.end());
  }
  std::vector<uint8_t> out = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  if (!known) {
    out.insert(out.end(), {0x20, 0x00, 0x00, 0x00});  // LOCAL: the connection's own addresses apply
    return out;
  }
  const bool v4 = src->size() == 4;
  out.push_back(0x21);  // version 2, PROXY
  out.push_back(v4 ? 0x11 : 0x21);
  // The length counts what follows it: two addresses and two ports, so 4+4+2+2 = 12 for IPv4 and
  // 16+16+2+2 = 36 for IPv6.
  AppendBE16(out, v4 ? 12 : 36);
  out.insert(out.end(), src->begin(), src->end());
  out.insert(out.end(), dst->begin(), dst->end());
  AppendBE16(out, source.port);
  AppendBE16(out, destination.port);
  return out;
}

std::shared_ptr<buf::Reader> NewPacketReader(base::ConnPtr conn, const net::Destination& udp_override,
                                             const net::Destination& destination, base::Context ctx) {
  // The core's socket may sit inside a counting wrapper, where the cast below would not find it.
  // PacketReader then reads past that wrapper, so it takes over the counter and counts by itself.
  auto u = stat::TryUnwrapStatsConn(conn);
  if (auto pc = std::dynamic_pointer_cast<internet::PacketConnWrapper>(u.conn)) {
    auto r = std::make_shared<PacketReader>();
    r->Conn = pc;
    r->Counter = u.read_counter;
    // An override of the address or of the port alone is enough: the sender's address would no
    // longer match the one the session sent to, so replies go out unlabelled.
    r->IsOverridden = static_cast<bool>(udp_override.Address) || udp_override.Port.Value() != 0;
    r->InitUnchangedAddr = destination.Address;
    // The peer the connection was dialled to, that is, the address a domain was resolved to.
    r->InitChangedAddr = net::ParseAddress(pc->RemoteAddr().host);
    r->Ctx = std::move(ctx);
    return r;
  }
  // Passes on the original connection with any counting wrapper still around it, so nothing has to
  // be counted here.
  return std::make_shared<buf::SingleReader>(std::move(conn), std::move(ctx));
}

asio::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  auto b = buf::New();
  auto room = b.Room();
  auto r = co_await Conn->PacketConn()->ReadFrom(Ctx, room);
  if (!r) {
    b.Release();
    co_return buf::ReadResult{{}, r.error()};
  }
  b.Commit(static_cast<int32_t>(r->n));
  if (!IsOverridden) {
    net::Address from = net::ParseAddress(r->from.host);
    if (from == InitChangedAddr) from = InitUnchangedAddr;
    b.UDP = net::Destination{from, net::Port(r->from.port), net::Network::UDP};
  }
  if (Counter) Counter->Add(static_cast<int64_t>(r->n));
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return buf::ReadResult{std::move(mb), std::nullopt};
}

std::shared_ptr<buf::Writer> NewPacketWriter(base::ConnPtr conn, std::shared_ptr<const Handler> handler,
                                             const net::Destination& udp_override, const net::Destination& destination,
                                             base::Context ctx) {
  auto u = stat::TryUnwrapStatsConn(conn);
  if (auto pc = std::dynamic_pointer_cast<internet::PacketConnWrapper>(u.conn)) {
    auto w = std::make_shared<PacketWriter>();
    w->Conn = pc;
    w->Counter = u.write_counter;
    w->Handler = std::move(handler);
    w->UDPOverride = udp_override;
    // Stores the dialled address for the session's own domain in advance. Datagrams that name the
    // domain then go to the peer already in use, and its replies still match in PacketReader.
    if (destination.Address && net::IsDomain(destination.Address.Family())) {
      w->ResolvedUDPAddr.emplace(destination.Address.Domain(), net::ParseAddress(pc->RemoteAddr().host));
    }
    w->LocalAddr = net::ParseAddress(pc->LocalAddr().host);
    w->Ctx = std::move(ctx);
    return w;
  }
  return std::make_shared<buf::SequentialWriter>(std::move(conn), std::move(ctx));
}

asio::awaitable<std::optional<net::Address>> PacketWriter::resolve(const std::string& domain, uint16_t) {
  {
    // The lock is held for the lookup in the map and dropped before the co_await below, so no
    // other task is blocked while a name is being resolved.
    std::lock_guard lk(mu);
    auto it = ResolvedUDPAddr.find(domain);
    if (it != ResolvedUDPAddr.end()) co_return it->second;
  }
  std::optional<net::Address> found;
  const auto strategy = Handler->Config().domain_strategy();
  if (internet::HasStrategy(strategy)) {
    auto ips = co_await internet::LookupForIP(Ctx, domain, strategy, LocalAddr);
    if (!ips) {
      // A forcing strategy must not fall back to the system's resolver. The failure isn't stored,
      // so the next datagram to this domain tries again.
      if (internet::ForceIP(strategy)) co_return std::nullopt;
    } else {
      const size_t pick = ips->size() == 1 ? 0 : static_cast<size_t>(base::FastIntn(static_cast<int64_t>(ips->size())));
      found = (*ips)[pick];
    }
  }
  // Reached without a strategy, or when the lookup of a strategy that doesn't force an IP failed.
  if (!found) {
    auto hosts = co_await base::LookupHost(Ctx, domain);
    if (!hosts || hosts->empty()) co_return std::nullopt;
    found = net::ParseAddress(hosts->front());
  }
  std::lock_guard lk(mu);
  // emplace leaves an existing entry alone. If two lookups of one domain overlap, both return the
  // address stored first, and the domain keeps one peer for the session.
  auto [it, inserted] = ResolvedUDPAddr.emplace(domain, *found);
  co_return it->second;
}

asio::awaitable<base::Result<void>> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (size_t i = 0; i < mb.size(); ++i) {
    // Each buffer is moved out of the batch and released on its own, so on an early exit
    // ReleaseMulti has just the rest to free.
    buf::Buffer b = std::move(mb[i]);
    const std::span<const uint8_t> bytes = b.Bytes();
    base::Result<void> w = base::Ok();
    // A buffer without an address goes to the peer the connection was dialled to.
    if (!b.UDP) {
      w = co_await Conn->Write(Ctx, bytes);
    } else {
      net::Destination dest = *b.UDP;
      // Address and port are replaced independently, so an override of the port alone keeps each
      // datagram's host.
      if (UDPOverride.Address) dest.Address = UDPOverride.Address;
      if (UDPOverride.Port.Value() != 0) dest.Port = UDPOverride.Port;
      if (dest.Address && net::IsDomain(dest.Address.Family())) {
        const std::string domain = dest.Address.Domain();
        auto ip = co_await resolve(domain, dest.Port.Value());
        if (!ip) continue;  // dropped: the buffer goes with `b`
        dest.Address = *ip;
      }
      auto to = dest.RawNetAddr();
      if (!to || !dest.Address || net::IsDomain(dest.Address.Family())) continue;
      to->network = "udp";
      w = co_await Conn->PacketConn()->WriteTo(Ctx, bytes, *to);
    }
    // Taken before the release, because `bytes` points into the buffer.
    const auto n = static_cast<int64_t>(bytes.size());
    b.Release();
    // The first failed send ends the batch. A dropped datagram, by contrast, lets the loop go on
    // and is not counted.
    if (!w) {
      buf::ReleaseMulti(mb);
      co_return w;
    }
    if (Counter) Counter->Add(n);
  }
  buf::ReleaseMulti(mb);
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> NoisePacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (firstWrite_) {
    // Cleared before anything is sent, so a noise that fails isn't repeated by the next write.
    firstWrite_ = false;
    // Port 53 is DNS: with an override to it the payload goes out with no datagram ahead of it.
    if (udpOverride_.Port.Value() != 53) {
      // If the remote is unset or a domain, both flags are false and no noise is skipped.
      const bool v6 = remoteAddr_ && net::IsIPv6(remoteAddr_.Family());
      const bool v4 = remoteAddr_ && net::IsIPv4(remoteAddr_.Family());
      for (const auto& n : noises_) {
        if (n.apply_to() == "ipv4" && v6) continue;
        if (n.apply_to() == "ipv6" && v4) continue;
        std::vector<uint8_t> data;
        if (!n.packet().empty()) {
          data.assign(n.packet().begin(), n.packet().end());
        } else {
          auto r = GenerateRandomBytes(static_cast<size_t>(Between(n.length_min(), n.length_max())));
          if (!r) {
            // The payload belongs to this method until it is handed to the inner writer, so each
            // early return has to release it.
            buf::ReleaseMulti(mb);
            co_return base::Fail(r.error());
          }
          data = std::move(*r);
        }
        // Goes straight to the connection, past the inner writer, and so to the dialled peer.
        auto w = co_await conn_->Write(ctx_, data);
        if (!w) {
          buf::ReleaseMulti(mb);
          co_return w;
        }
        if (n.delay_min() != 0 || n.delay_max() != 0) {
          const auto ms = std::chrono::milliseconds(Between(n.delay_min(), n.delay_max()));
          auto s = co_await base::Sleep(ctx_, ms, clock_);
          if (!s) {
            buf::ReleaseMulti(mb);
            co_return s;
          }
        }
      }
    }
  }
  auto r = co_await writer_->WriteMultiBuffer(std::move(mb));
  co_return r;
}

asio::awaitable<base::Result<void>> FragmentWriter::pause(uint64_t min_ms, uint64_t max_ms) {
  const int64_t ms = Between(min_ms, max_ms);
  if (ms <= 0) co_return base::Ok();
  auto r = co_await base::Sleep(ctx_, std::chrono::milliseconds(ms), clock_);
  co_return r;
}

asio::awaitable<FragmentWriter::Written> FragmentWriter::WriteBytes(std::span<const uint8_t> b) {
  ++count_;
  const auto& f = fragment_;
  if (f.packets_from() == 0 && f.packets_to() == 1) {
    // Applies to the first call alone, and needs more than the 5 header bytes and the type of a
    // handshake record (22). Anything else passes through unchanged.
    if (count_ != 1 || b.size() <= 5 || b[0] != 22) {
      auto w = co_await writer_->Write(ctx_, b);
      co_return w ? Written{b.size(), std::nullopt} : Written{0, w.error()};
    }
    // Header included: the length bytes 0 and 100 give 105.
    const size_t recordLen = 5 + ((size_t{b[3]} << 8) | b[4]);
    // An incomplete record is passed on as it is and not held back for the rest. The count has
    // moved on, so the rest isn't split either.
    if (b.size() < recordLen) {
      auto w = co_await writer_->Write(ctx_, b);
      co_return w ? Written{b.size(), std::nullopt} : Written{0, w.error()};
    }
    const std::span<const uint8_t> data = b.subspan(5, recordLen - 5);
    std::vector<uint8_t> gathered;
    std::vector<uint8_t> record;
    record.reserve(2048);
    const int64_t n = Between(f.max_split_min(), f.max_split_max());
    for (size_t from = 0, i = 0; from < data.size(); ++i) {
      size_t to = from + static_cast<size_t>(Between(f.length_min(), f.length_max()));
      // The last piece takes what is left, either at the end of the data or when the piece limit n
      // is reached; 0 means no limit. With 100 bytes, pieces of 10 and n = 3 the sizes are 10, 10
      // and 80.
      if (to > data.size() || (n > 0 && static_cast<int64_t>(i) + 1 >= n)) to = data.size();
      // Keeps type and version and writes a new length, so each piece is a valid record. TLS lets
      // a handshake message span several records, and the receiver joins them again.
      record.assign(b.begin(), b.begin() + 3);
      AppendBE16(record, to - from);
      record.insert(record.end(), data.begin() + static_cast<ptrdiff_t>(from),
                    data.begin() + static_cast<ptrdiff_t>(to));
      from = to;
      // With an interval each record needs a write of its own, followed by the pause. Without one
      // the records are gathered and leave in a single write.
      if (f.interval_max() != 0) {
        auto w = co_await writer_->Write(ctx_, record);
        auto p = co_await pause(f.interval_min(), f.interval_max());
        if (!w) co_return Written{0, w.error()};
        if (!p) co_return Written{0, p.error()};
      } else {
        gathered.insert(gathered.end(), record.begin(), record.end());
      }
    }
    if (f.interval_max() == 0) {
      auto w = co_await writer_->Write(ctx_, gathered);
      if (!w) co_return Written{0, w.error()};
    }
    // What followed the record in the same write goes out unchanged after it. If that fails, the
    // record itself still counts as written.
    if (b.size() > recordLen) {
      auto w = co_await writer_->Write(ctx_, b.subspan(recordLen));
      if (!w) co_return Written{recordLen, w.error()};
    }
    // Counts the caller's bytes without the added headers: a record of 105 bytes cut into four
    // goes out as 120 and reports 105.
    co_return Written{b.size(), std::nullopt};
  }
  // Writes are counted from 1 and both ends belong to the range. A start of 0 with an end other
  // than 1 splits each write.
  if (f.packets_from() != 0 && (count_ < f.packets_from() || count_ > f.packets_to())) {
    auto w = co_await writer_->Write(ctx_, b);
    co_return w ? Written{b.size(), std::nullopt} : Written{0, w.error()};
  }
  const int64_t n = Between(f.max_split_min(), f.max_split_max());
  size_t total = 0;
  for (size_t from = 0, i = 0; from < b.size(); ++i) {
    // Eight bytes in pieces of 3 give 3, 3 and 2. A drawn length of 0 makes no progress, which is
    // why Validate refuses the range 0 to 0.
    size_t to = from + static_cast<size_t>(Between(f.length_min(), f.length_max()));
    if (to > b.size() || (n > 0 && static_cast<int64_t>(i) + 1 >= n)) to = b.size();
    auto w = co_await writer_->Write(ctx_, b.subspan(from, to - from));
    if (!w) co_return Written{total, w.error()};
    total += to - from;
    from = to;
    // Also runs after the last piece, so the next write keeps its distance from this one.
    auto p = co_await pause(f.interval_min(), f.interval_max());
    if (!p) co_return Written{total, p.error()};
  }
  co_return Written{total, std::nullopt};
}

asio::awaitable<base::Result<void>> FragmentWriter::Write(std::span<const uint8_t> data) {
  auto w = co_await WriteBytes(data);
  if (w.err) co_return base::Fail(*w.err);
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> FragmentWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (size_t i = 0; i < mb.size(); ++i) {
    // An empty buffer must not reach WriteBytes: it would raise the count and shift which writes
    // are split, or use up the first write of the hello mode.
    if (mb[i].IsEmpty()) {
      mb[i].Release();
      continue;
    }
    auto w = co_await WriteBytes(mb[i].Bytes());
    mb[i].Release();
    if (w.err) {
      buf::ReleaseMulti(mb);
      co_return base::Fail(*w.err);
    }
  }
  buf::ReleaseMulti(mb);
  co_return base::Ok();
}

}  // namespace vorn::freedom
