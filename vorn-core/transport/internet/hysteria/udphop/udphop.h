// A datagram socket that moves one connection over many server ports: every write goes to
// the port chosen last, a fresh local socket is opened at each hop, and the socket before
// it keeps receiving until the next hop so that replies in flight still arrive. Every read
// reports the same fixed source, so the connection above sees one unchanging peer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/task.h"

namespace vorn::udphop {

// The server as the connection above sees it.
struct UDPHopAddr {
  std::string IP;
  std::vector<uint32_t> Ports;
  std::string PortStr;

  std::string Network() const { return "udphop"; }
  // IP, a colon and PortStr; IPv6 in brackets.
  std::string String() const;
  // The address reported as the source of every read.
  base::NetAddr ToNetAddr() const { return {"udphop", IP, 0}; }
};

// Opens a socket for the newly chosen server address. Called from the hop task, never with
// the hopping socket's lock held.
using ListenUDPFunc = std::function<base::Result<base::PacketConnPtr>(const base::NetAddr& server)>;

// The same, for an opener that has to wait (a system dial). It runs on the hop task, never
// with the hopping socket's lock held.
using AsyncListenUDPFunc =
    std::function<boost::asio::awaitable<base::Result<base::PacketConnPtr>>(base::NetAddr server)>;

struct HopOptions {
  base::Clock* clock = nullptr;  // default: the system clock
  // Draws the index of the next server port in [0, n); default uniform.
  std::function<size_t(size_t n)> pick;
  // When set, the hop task opens sockets with it instead of the plain opener (which may then
  // be empty).
  AsyncListenUDPFunc listenAsync;
};

class UdpHopPacketConn final : public base::PacketConn, public std::enable_shared_from_this<UdpHopPacketConn> {
 public:
  // intervalMin and intervalMax in seconds; 0 for either means 30 for both. `first` is the
  // socket the caller opened for the port at startIndex; the new socket owns it.
  static base::Result<std::shared_ptr<UdpHopPacketConn>> New(UDPHopAddr addr, size_t startIndex, int64_t intervalMin,
                                                             int64_t intervalMax, ListenUDPFunc listenUDPFunc,
                                                             base::PacketConnPtr first, HopOptions opts = {});
  ~UdpHopPacketConn() override;

  boost::asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> buf) override;
  // The address argument is ignored: the datagram goes to the current server port.
  boost::asio::awaitable<base::Result<void>> WriteTo(const base::Context& ctx, std::span<const uint8_t> data,
                                                     const base::NetAddr& ignored) override;
  void Close() override;
  base::NetAddr LocalAddr() const override;
  void SetReadDeadline(std::optional<base::MonoTime> t) override;
  void SetWriteDeadline(std::optional<base::MonoTime> t) override;
  // The current socket's descriptor.
  int NativeHandle() override;
  // Socket buffer sizes, kept for the sockets of later hops.
  base::Result<void> SetReadBuffer(int size);
  base::Result<void> SetWriteBuffer(int size);

  int64_t HopIntervalMin() const { return min_; }
  int64_t HopIntervalMax() const { return max_; }
  // Hops once now with the plain opener (the hop task does this at each interval).
  void Hop();
  // Hops once now with the waiting opener of the options, or the plain one without it.
  boost::asio::awaitable<void> HopAsync();

  struct State;

 private:
  UdpHopPacketConn() = default;
  void StartReceive(base::PacketConnPtr conn);
  // Draws the next server port; nullopt once closed.
  std::optional<base::NetAddr> Next();
  // Makes a freshly opened socket the current one.
  void Install(base::PacketConnPtr fresh);

  std::shared_ptr<State> s_;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

}  // namespace vorn::udphop
