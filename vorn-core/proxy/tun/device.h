// The TUN device as the inbound uses it: the device contract (start, close), the packet
// device under the stack (read, wait, write) and the adapter-backed device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/netstack/ip.h"

namespace platform::win {
class Adapter;
class Session;
}  // namespace platform::win

namespace vorn::proxy::tun {

class LinkEndpoint;

class Tun {
 public:
  virtual ~Tun() = default;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Close() = 0;
  // Wakes a read loop blocked in Wait (no-op for devices without a read-wait event).
  virtual void WakeReader() {}
};

// One packet from the device, valid until the next read; version is the high nibble of its
// first byte.
struct DevicePacket {
  uint8_t version = 0;
  std::span<const uint8_t> data;
  // What the device vouches for of its TCP or UDP checksum.
  platform::netstack::RxChecksum checksum;
};

class UserspaceDevice {
 public:
  virtual ~UserspaceDevice() = default;
  // A packet, nothing when the queue is empty (the reader then waits), or an error.
  virtual base::Result<std::optional<DevicePacket>> ReadPacket() = 0;
  virtual void ReleasePacket() {}
  // Waits until a packet may be there or the device is woken.
  virtual void Wait() = 0;
  // A descriptor that is readable when a packet may be there, so that an event loop can wait
  // for packets instead of a thread blocked in Wait; -1 when the device has none.
  virtual int ReadableFd() const { return -1; }
  // Writes one packet made of `pieces`; false when it was dropped.
  virtual bool WritePacket(std::span<const std::span<const uint8_t>> pieces) = 0;
  // The largest TCP packet WriteSegment takes; 0 when the device cannot split packets.
  virtual uint32_t MaxSegmentedPacket() const { return 0; }
  // Writes a TCP packet that the device splits into segments of `segment_size` payload
  // bytes (see platform::netstack::LinkWriter::WriteSegment); false when it was dropped.
  virtual bool WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) {
    (void)packet;
    (void)segment_size;
    return false;
  }
  // The device's further queues, each read, waited on and written apart (the kernel spreads
  // flows over the queues); none by default.
  virtual std::vector<std::shared_ptr<UserspaceDevice>> ExtraQueues() { return {}; }
};

// A further queue of an adapter: a packet session of its own on it.
class SessionQueue final : public UserspaceDevice {
 public:
  explicit SessionQueue(std::unique_ptr<platform::win::Session> session);
  ~SessionQueue() override;
  base::Result<std::optional<DevicePacket>> ReadPacket() override;
  void Wait() override;
  int ReadableFd() const override;
  bool WritePacket(std::span<const std::span<const uint8_t>> pieces) override;
  uint32_t MaxSegmentedPacket() const override { return 0xffff; }
  bool WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) override;
  platform::win::Session& session() { return *session_; }

 private:
  std::unique_ptr<platform::win::Session> session_;
};

class UserspaceTun {
 public:
  virtual ~UserspaceTun() = default;
  virtual base::Result<std::shared_ptr<LinkEndpoint>> newEndpoint() = 0;
};

struct TunOptions {
  std::string Name;
  uint32_t MTU = 0;
};

// The device over an adapter's packet session.
class WindowsTun final : public Tun,
                         public UserspaceTun,
                         public UserspaceDevice,
                         public std::enable_shared_from_this<WindowsTun> {
 public:
  static constexpr uint32_t kRingCapacity = 0x800000;

  WindowsTun(TunOptions options, std::unique_ptr<platform::win::Adapter> adapter,
             std::unique_ptr<platform::win::Session> session);
  ~WindowsTun() override;

  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override;
  void WakeReader() override;

  base::Result<std::optional<DevicePacket>> ReadPacket() override;
  void ReleasePacket() override;
  void Wait() override;
  int ReadableFd() const override;
  bool WritePacket(std::span<const std::span<const uint8_t>> pieces) override;
  uint32_t MaxSegmentedPacket() const override { return 0xffff; }
  bool WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) override;
  std::vector<std::shared_ptr<UserspaceDevice>> ExtraQueues() override;
  // Opens up to `n` further queues (fewer when the adapter has a single queue or opening
  // one fails); call before the device is used.
  void OpenQueues(size_t n);

  base::Result<std::shared_ptr<LinkEndpoint>> newEndpoint() override;

  const TunOptions& options() const { return options_; }
  platform::win::Adapter& adapter() { return *adapter_; }
  uint32_t MTU = 65535;

 private:
  TunOptions options_;
  std::unique_ptr<platform::win::Adapter> adapter_;
  std::unique_ptr<platform::win::Session> session_;
  std::vector<std::shared_ptr<SessionQueue>> queues_;
};

// Opens the adapter of that name, else creates it with the name's GUID and tunnel type
// "Vorn".
base::Result<std::unique_ptr<platform::win::Adapter>> open(const std::string& name);
// With more than one runtime loop, one queue per loop (at most eight) when the adapter has
// several.
base::Result<std::shared_ptr<WindowsTun>> NewTun(const std::string& name, uint32_t mtu);

}  // namespace vorn::proxy::tun
