// Reassembly of fragmented IPv4 and IPv6 datagrams, with bounds: bytes held across all
// datagrams (the oldest give way), fragments per datagram, and a time limit per datagram.
// Overlapping fragments drop their datagram, and the fragments of it still to come until
// its time is up (RFC 5722); so do too many fragments. Single-threaded (the stack's).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/netstack/addr.h"
#include "platform/netstack/ip.h"

namespace platform::netstack {

struct ReassemblyLimits {
  size_t memory = 4u << 20;
  size_t max_fragments = 64;
  base::Duration timeout = std::chrono::seconds(30);
};

class Reassembler {
 public:
  explicit Reassembler(ReassemblyLimits limits) : limits_(limits) {}

  // Takes one fragment (ip.fragment set). Once its datagram is whole, returns it as an IP
  // packet of its own: a plain header (no options, no fragment header) and the payload.
  std::optional<std::vector<uint8_t>> Add(const IpPacket& ip, base::MonoTime now);
  // Drops datagrams whose time is up.
  void Expire(base::MonoTime now);
  // When the oldest datagram's time is up (MonoTime::max() when none is held).
  base::MonoTime NextExpiry() const;
  void Clear();

  size_t memory() const { return memory_; }
  size_t datagrams() const { return held_.size(); }
  // Fragments dropped: bad, overlapping, over a limit, or of datagrams that timed out.
  uint64_t dropped() const { return dropped_; }

 private:
  struct Key {
    IpAddr src;
    IpAddr dst;
    uint32_t id = 0;
    uint8_t protocol = 0;
    auto operator<=>(const Key&) const = default;
    bool operator==(const Key&) const = default;
  };
  struct Piece {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  struct Datagram {
    base::MonoTime deadline;
    uint64_t serial = 0;
    std::vector<Piece> pieces;      // sorted by offset, disjoint
    std::optional<uint32_t> total;  // payload length, once the last fragment is in
    uint32_t received = 0;
    uint8_t ttl = 0;
    size_t cost = 0;
    bool dead = false;  // dropped: later fragments are dropped too
  };
  static constexpr size_t kOverhead = 64;  // bookkeeping charged per piece and datagram

  void Drop(std::map<Key, Datagram>::iterator it);
  void Poison(std::map<Key, Datagram>::iterator it);
  bool MakeRoom(size_t bytes);

  ReassemblyLimits limits_;
  std::map<Key, Datagram> held_;
  // Datagrams in order of arrival (and so of deadline); stale entries are skipped.
  std::deque<std::pair<uint64_t, Key>> order_;
  uint64_t next_serial_ = 1;
  size_t memory_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace platform::netstack
