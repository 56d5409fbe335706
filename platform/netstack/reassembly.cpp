/*
 * Gathers fragments under a key of addresses, id and protocol, and returns one rebuilt packet when
 * the bytes received equal the known total. Add first expires old datagrams, then validates the
 * fragment, finds or opens its record, rejects overlaps, makes room and inserts the piece. Three
 * members must move together: held_ owns the records, memory_ is the sum of their costs, and
 * order_ lists them by age. An entry in order_ may outlive its record, so readers match the serial
 * as well as the key.
 */
#include "platform/netstack/reassembly.h"

#include <algorithm>
#include <cstring>

namespace platform::netstack {

namespace {
// Largest payload a reassembled datagram may have.
uint32_t MaxPayload(bool v6) { return v6 ? 0xffff : 0xffff - kIpv4HeaderSize; }
}  // namespace

// Counts the held pieces as dropped and gives back the whole cost. An order_ entry the caller has
// not popped goes stale and is skipped by its serial.
void Reassembler::Drop(std::map<Key, Datagram>::iterator it) {
  dropped_ += it->second.pieces.size();
  memory_ -= it->second.cost;
  held_.erase(it);
}

// Empties the record but keeps it in held_, so later fragments meet the dead flag until it expires
// or is evicted. The extra one counted is the fragment that caused this, which was never stored.
// With two 1000-byte pieces the cost is 64 + 2 * 1064 = 2192; 2128 is returned and 64 stays
// charged.
void Reassembler::Poison(std::map<Key, Datagram>::iterator it) {
  Datagram& d = it->second;
  dropped_ += d.pieces.size() + 1;
  memory_ -= d.cost - kOverhead;
  d.cost = kOverhead;
  d.pieces.clear();
  d.pieces.shrink_to_fit();
  d.dead = true;
}

bool Reassembler::MakeRoom(size_t bytes) {
  if (bytes > limits_.memory) return false;
  while (memory_ + bytes > limits_.memory && !order_.empty()) {
    auto [serial, key] = order_.front();
    order_.pop_front();
    auto it = held_.find(key);
    // A key can come back after its datagram was completed; without the serial test a stale entry
    // would drop the newer one.
    if (it != held_.end() && it->second.serial == serial) Drop(it);
  }
  return memory_ + bytes <= limits_.memory;
}

std::optional<std::vector<uint8_t>> Reassembler::Add(const IpPacket& ip, base::MonoTime now) {
  Expire(now);
  const bool v6 = ip.version == 6;
  const uint32_t off = ip.frag_offset;
  const auto data = ip.transport;
  const uint64_t end = uint64_t{off} + data.size();
  // Every fragment but the last carries a multiple of 8 bytes; nothing may end past the
  // largest datagram.
  if ((ip.more_fragments && (data.size() % 8 != 0 || data.empty())) || end > MaxPayload(v6)) {
    dropped_++;
    return std::nullopt;
  }
  const Key key{ip.src, ip.dst, ip.frag_id, ip.protocol};
  auto it = held_.find(key);
  if (it == held_.end()) {
    if (!MakeRoom(kOverhead)) {
      dropped_++;
      return std::nullopt;
    }
    Datagram d;
    d.deadline = now + limits_.timeout;
    d.serial = next_serial_++;
    d.cost = kOverhead;
    memory_ += kOverhead;
    it = held_.emplace(key, std::move(d)).first;
    order_.emplace_back(it->second.serial, key);
  }
  Datagram& d = it->second;
  if (d.dead) {
    dropped_++;
    return std::nullopt;
  }
  // The end is known from the last fragment; a second, different end drops the datagram.
  if (!ip.more_fragments) {
    // Pieces are sorted and disjoint, so the last one reaches furthest; data already held beyond
    // the new end contradicts it.
    if ((d.total && *d.total != end) ||
        (!d.pieces.empty() && d.pieces.back().offset + d.pieces.back().bytes.size() > end)) {
      Poison(it);
      return std::nullopt;
    }
    d.total = static_cast<uint32_t>(end);
  } else if (d.total && end > *d.total) {
    Poison(it);
    return std::nullopt;
  }
  auto pos =
      std::lower_bound(d.pieces.begin(), d.pieces.end(), off, [](const Piece& p, uint32_t o) { return p.offset < o; });
  // An exact copy of a piece held is a retransmission; any other overlap drops it all.
  if (pos != d.pieces.end() && pos->offset == off && pos->bytes.size() == data.size()) {
    if (std::equal(data.begin(), data.end(), pos->bytes.begin())) return std::nullopt;
  }
  // With sorted, disjoint pieces only the two neighbours can overlap. Holding 0-1479 and 2960
  // onwards, a fragment of 1480 bytes at 1480 ends at 2960 and fits exactly.
  const bool overlaps_next = pos != d.pieces.end() && pos->offset < end;
  const bool overlaps_prev = pos != d.pieces.begin() && (pos - 1)->offset + (pos - 1)->bytes.size() > off;
  if (overlaps_next || overlaps_prev || d.pieces.size() >= limits_.max_fragments) {
    Poison(it);
    return std::nullopt;
  }
  const size_t cost = data.size() + kOverhead;
  if (memory_ + cost > limits_.memory) {
    // Older datagrams give way, never this one.
    const uint64_t serial = d.serial;
    while (memory_ + cost > limits_.memory && !order_.empty() && order_.front().first != serial) {
      auto [s, k] = order_.front();
      order_.pop_front();
      auto o = held_.find(k);
      if (o != held_.end() && o->second.serial == s) Drop(o);
    }
    it = held_.find(key);
    if (memory_ + cost > limits_.memory) {
      Drop(it);
      dropped_++;
      return std::nullopt;
    }
  }
  Datagram& dg = it->second;
  pos = std::lower_bound(dg.pieces.begin(), dg.pieces.end(), off,
                         [](const Piece& p, uint32_t o) { return p.offset < o; });
  dg.pieces.insert(pos, Piece{off, std::vector<uint8_t>(data.begin(), data.end())});
  dg.received += static_cast<uint32_t>(data.size());
  dg.cost += cost;
  memory_ += cost;
  // The rebuilt header takes its TTL from the fragment at offset 0, whatever the order of arrival.
  if (off == 0) dg.ttl = ip.ttl;
  if (!dg.total || dg.received != *dg.total) return std::nullopt;

  // Whole: disjoint pieces that add up to the total cover it without a gap.
  const uint32_t total = *dg.total;
  const size_t hdr = IpHeaderSize(v6);
  std::vector<uint8_t> out(hdr + total);
  BuildIpHeader(out.data(), ip.src, ip.dst, ip.protocol, total, dg.ttl);
  for (const Piece& p : dg.pieces) std::memcpy(out.data() + hdr + p.offset, p.bytes.data(), p.bytes.size());
  memory_ -= dg.cost;
  held_.erase(it);
  // Completed datagrams leave their order_ entry behind. The sweep waits for a surplus: with 10
  // held it runs once there are more than 84 entries.
  if (order_.size() > 2 * held_.size() + 64) {
    std::erase_if(order_, [&](const std::pair<uint64_t, Key>& e) {
      auto h = held_.find(e.second);
      return h == held_.end() || h->second.serial != e.first;
    });
  }
  return out;
}

void Reassembler::Expire(base::MonoTime now) {
  while (!order_.empty()) {
    auto [serial, key] = order_.front();
    auto it = held_.find(key);
    if (it == held_.end() || it->second.serial != serial) {
      order_.pop_front();
      continue;
    }
    // The timeout is the same for all datagrams, so arrival order is deadline order and the first
    // live entry not yet due ends the scan.
    if (it->second.deadline > now) break;
    order_.pop_front();
    Drop(it);
  }
}

base::MonoTime Reassembler::NextExpiry() const {
  for (const auto& [serial, key] : order_) {
    auto it = held_.find(key);
    if (it != held_.end() && it->second.serial == serial) return it->second.deadline;
  }
  return base::MonoTime::max();
}

void Reassembler::Clear() {
  // dropped_ and next_serial_ carry on, so the count stays cumulative and serials are not reused.
  held_.clear();
  order_.clear();
  memory_ = 0;
}

}  // namespace platform::netstack
