// The packet adapter layer: adapters opened or created by name, packet sessions with their
// read-wait event. Backed here by the kernel's TUN driver (/dev/net/tun, IP packets without
// packet information); an adapter we create persists until we close it, so one left behind
// by a crashed run is found again by name and reused. A created (or taken over) adapter
// starts without interface settings, and its settings go when it is removed
// (ForgetInterfaceSettings of the route layer).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace platform::win {

// The adapter identity in memory order: Data1, Data2 and Data3 are little-endian fields.
struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  bool operator==(const Guid&) const = default;
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  std::string String() const;
};

// The stable identity of an adapter name: the MD5 digest of the name's bytes laid into the
// record in memory order.
Guid GuidFromName(const std::string& name);

// The error code of a receive from an empty ring.
inline constexpr int kErrorNoMoreItems = 259;
// The error code of a send into a full ring.
inline constexpr int kErrorBufferOverflow = 111;

class Adapter {
 public:
  // An existing adapter of that name; fails when there is none.
  static base::Result<std::unique_ptr<Adapter>> Open(const std::string& name);
  // A new adapter; fails when the name is taken.
  static base::Result<std::unique_ptr<Adapter>> Create(const std::string& name, const std::string& tunnel_type,
                                                       const Guid& guid);
  // A new adapter, or the one left behind under that name taken over as if new (closing it
  // removes it).
  static base::Result<std::unique_ptr<Adapter>> TakeOver(const std::string& name, const std::string& tunnel_type,
                                                         const Guid& guid);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Closes the adapter; one this process created is removed. Idempotent.
  void Close();
  const std::string& name() const { return name_; }
  const Guid& guid() const { return guid_; }
  bool created() const { return created_; }
  int fd() const { return fd_; }
  // Whether more queues can be opened on the adapter (Session::StartQueue): those made here
  // can; one made elsewhere with a single queue cannot.
  bool multi_queue() const { return multi_queue_; }
  // Whether an adapter of that name exists.
  static bool Exists(const std::string& name);
  // Whether a process holds the adapter of that name open (also when that cannot be told).
  // An adapter that nobody holds stays until it is removed: it never goes by itself.
  static bool InUse(const std::string& name);

 private:
  Adapter() = default;
  std::string name_;
  Guid guid_;
  bool created_ = false;
  bool multi_queue_ = false;
  int fd_ = -1;
};

// A packet session on an adapter. One task receives, any task sends. What is sent goes into
// the session's send ring (at most its capacity in bytes waiting) and reaches the adapter
// from the session's own writer thread, in the order sent; the sender never waits for the
// kernel's handling of the packet.
class Session {
 public:
  // Ring capacities a session accepts (a power of two in this range).
  static constexpr uint32_t kMinRingCapacity = 0x20000;
  static constexpr uint32_t kMaxRingCapacity = 0x4000000;

  static base::Result<std::unique_ptr<Session>> Start(Adapter& adapter, uint32_t capacity);
  // A session on a queue of its own of a multi-queue adapter: the kernel spreads flows over
  // the queues and sends a flow's packets to the queue that last sent one of it.
  static base::Result<std::unique_ptr<Session>> StartQueue(Adapter& adapter, uint32_t capacity);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next packet, valid until ReleaseReceivePacket; an empty ring fails with the code
  // kErrorNoMoreItems (see base::Error::Code()).
  base::Result<std::span<const uint8_t>> ReceivePacket();
  // Whether ReceivePacket completes the TCP and UDP checksums that the kernel left partial
  // (its packets need none: they never crossed a wire), so that each packet is valid as it
  // stands. On by default; a reader that never verifies checksums turns it off and saves a
  // pass over every byte.
  void CompleteChecksums(bool on) { complete_checksums_.store(on, std::memory_order_relaxed); }
  // What the kernel said of the TCP or UDP checksum of the last packet received, as it said
  // it (before any completion): left partial (the field at `offset` past `start` holds the
  // pseudo-header sum only) or already verified; neither when the packet has to be checked.
  struct ChecksumInfo {
    bool partial = false;
    bool verified = false;
    uint16_t start = 0;
    uint16_t offset = 0;
  };
  ChecksumInfo LastChecksum() const { return last_checksum_; }
  // True when the last packet received came with its checksum left partial or already
  // verified by the kernel (and so needs no check).
  bool LastChecksumUnneeded() const { return last_checksum_.partial || last_checksum_.verified; }
  void ReleaseReceivePacket();
  // A descriptor that is readable when ReceivePacket may have a packet (for an event loop's
  // wait instead of WaitReadable); the session keeps it.
  int ReadableFd() const { return fd_; }
  // Sends one packet made of `pieces` in order; fails when the ring cannot take it (the code
  // kErrorBufferOverflow) or the session has ended.
  base::Result<void> SendPacket(std::span<const std::span<const uint8_t>> pieces);
  // Sends an IPv4 or IPv6 TCP packet larger than the MTU that the kernel splits into
  // segments of `segment_size` payload bytes, completing their checksums; the packet's TCP
  // checksum field holds the sum of the pseudo header only.
  base::Result<void> SendSegment(std::span<const uint8_t> packet, uint16_t segment_size);
  // Signals the read-wait event.
  void SignalReadWait();
  // Waits without time limit until a packet can be received or the read-wait event is
  // signalled (which it then resets).
  void WaitReadable();
  // Ends the session; packets still in the send ring are dropped. Idempotent.
  void End();
  // Packets the adapter refused (counted by the writer thread).
  uint64_t SendErrors() const;

 private:
  class SendRing;
  Session();
  // Takes `fd` (an attached queue) and sets it up.
  static base::Result<std::unique_ptr<Session>> StartOn(int fd, uint32_t capacity);
  int fd_ = -1;
  int event_fd_ = -1;
  std::atomic<bool> ended_{false};
  std::atomic<bool> complete_checksums_{true};
  ChecksumInfo last_checksum_;  // of the reading thread
  std::unique_ptr<uint8_t[]> rx_;
  size_t rx_cap_ = 0;
  std::unique_ptr<SendRing> tx_;
};

}  // namespace platform::win
