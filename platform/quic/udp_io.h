// Datagram I/O of the async layer. On a kernel UDP socket that lets its owner drive it
// (base::RawUdpSocket), datagrams go in batches: recvmmsg and sendmmsg, with UDP
// segmentation offload on send (one system call for a run of equal-sized datagrams to one
// peer) and receive offload where the kernel has them. Any other packet connection (masks,
// port hopping, in-memory ones) is read and written one datagram at a time through
// ReadFrom and WriteTo.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace base {
class RawUdpSocket;
}

namespace platform::quic {

// A peer's address in the socket's own form (compared byte for byte) and as a NetAddr.
struct PeerAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;  // 0: none (a connected socket's peer, or an address that is no IP)
  base::NetAddr net;

  // The bytes that tell one peer from another.
  std::string Key() const { return len > 0 ? std::string(reinterpret_cast<const char*>(&sa), len) : net.String(); }
  // From a NetAddr with an IP literal host; len stays 0 for anything else. `v6_socket`
  // maps IPv4 addresses for a dual-stack socket.
  static PeerAddr FromNet(const base::NetAddr& a, bool v6_socket);
  // From what the kernel reported; the NetAddr shows IPv4-mapped addresses as IPv4.
  static PeerAddr FromSockaddr(const sockaddr* sa, socklen_t len);
};

class UdpIo {
 public:
  // Buffers of at most this many datagrams are read or written in one system call.
  static constexpr size_t kBatch = 16;

  // `offload` false: batched system calls without segmentation or receive offload.
  explicit UdpIo(base::PacketConnPtr pc, bool offload = true);
  UdpIo(const UdpIo&) = delete;
  UdpIo& operator=(const UdpIo&) = delete;

  const base::PacketConnPtr& pc() const { return pc_; }
  bool Batched() const { return batched_; }
  bool Segmentation() const { return gso_; }
  bool ReceiveOffload() const { return gro_; }
  bool V6Socket() const { return v6_; }
  // The ECN codepoint of each datagram is read and set (a kernel socket).
  bool Ecn() const { return ecn_; }

  // Sizes the socket's buffers (where it is a kernel socket); returns what the kernel
  // granted for receiving (0 when unknown).
  size_t SizeBuffers(size_t receive, size_t send);

  struct Received {
    std::span<const uint8_t> data;
    const PeerAddr* from;
    uint8_t ecn = 0;  // the IP header's ECN bits (0 when unknown)
  };
  // Waits for datagrams and returns those that arrived, at least one; the views stay
  // valid until the next Read.
  boost::asio::awaitable<base::Result<std::span<const Received>>> Read(const base::Context& ctx);

  struct Out {
    std::span<const uint8_t> data;
    const PeerAddr* to;
    uint8_t ecn = 0;  // the ECN bits to send with (where the socket can)
  };
  // Sends every datagram of `out`, waiting where the socket's buffer is full. A datagram
  // the kernel refuses is dropped (loss recovery sends its frames again); fails only when
  // the connection is closed or `ctx` ends.
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const Out> out);

 private:
  // Sends out[from..to) as one message: one datagram, or with segmentation a run of
  // datagrams of equal size (the last may be shorter) to one peer.
  struct Msg {
    size_t first, count;
    uint16_t segment;  // 0: no segmentation
  };
  void Group(std::span<const Out> out, std::vector<Msg>& msgs) const;
  int SendMsgs(std::span<const Out> out, std::span<const Msg> msgs, int& err);

  base::PacketConnPtr pc_;
  base::RawUdpSocket* raw_ = nullptr;  // pc_ itself, when it is a kernel socket
  bool batched_ = false;
  bool v6_ = false;
  bool gso_ = false, gro_ = false;
  bool ecn_ = false;
  // Not cleared when made: the kernel writes what is read, and pages no datagram reached are
  // never touched.
  std::unique_ptr<uint8_t[]> rbuf_;
  std::vector<PeerAddr> rfrom_;
  std::vector<Received> received_;
};

}  // namespace platform::quic
