// A link over a packet file descriptor (a TUN device opened without packet information):
// writes one packet per write(2), and a read loop that hands batches of packets over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "platform/netstack/stack.h"

namespace platform::netstack {

class FdLink : public LinkWriter {
 public:
  // Does not own `fd`; sets it non-blocking.
  explicit FdLink(int fd);
  // A packet the device cannot take now is dropped (false), as a full link would.
  bool WritePacket(std::span<const uint8_t> packet) override;
  int fd() const { return fd_; }
  uint64_t write_errors() const { return write_errors_.load(); }

 private:
  int fd_;
  std::atomic<uint64_t> write_errors_{0};
};

// Waits on the loop of `ex` for a descriptor someone else owns to become readable; a wait
// ends with operation_aborted once `ctx` ends. The descriptor is handed back, never closed.
class ReadableWatch {
 public:
  ReadableWatch(const boost::asio::any_io_executor& ex, int fd, const base::Context& ctx);
  ~ReadableWatch();
  ReadableWatch(const ReadableWatch&) = delete;
  ReadableWatch& operator=(const ReadableWatch&) = delete;

  boost::asio::awaitable<boost::system::error_code> Wait();

 private:
  struct Descriptor;
  std::shared_ptr<Descriptor> sd_;
  base::DoneRegistration reg_;
};

// Receives the packets read in one go; the spans are valid during the call only.
using PacketBatchFunc = std::function<void(std::span<const std::span<const uint8_t>> packets)>;

// Reads packets of up to `mtu` bytes from `fd` until `ctx` ends (success) or a read fails
// (the error). Each wake-up reads what is there, up to a batch, and hands it over at once.
boost::asio::awaitable<base::Result<void>> RunReadLoop(base::Context ctx, int fd, size_t mtu, PacketBatchFunc deliver);

}  // namespace platform::netstack
