/*
 * Opens or creates a TUN adapter, runs packet sessions on it and presents them as the packet
 * devices a user-space stack reads and writes. NewTun starts the first session, hands it with the
 * adapter to a WindowsTun and then adds further queues, each a SessionQueue over its own session.
 * Reads on either kind go through SessionReceive, which turns a session's result into a
 * DevicePacket with its checksum state.
 */
#include "vorn-core/proxy/tun/device.h"

#include <algorithm>

#include "base/runtime.h"
#include "platform/win/tun/wintun.h"
#include "vorn-core/proxy/tun/stack.h"

namespace vorn::proxy::tun {

namespace win = platform::win;

base::Result<std::unique_ptr<win::Adapter>> open(const std::string& name) {
  auto opened = win::Adapter::Open(name);
  // Whatever made Open fail, creation is tried next, so a caller sees only Create's error.
  if (opened) return std::move(*opened);
  return win::Adapter::Create(name, "Vorn", win::GuidFromName(name));
}

base::Result<std::shared_ptr<WindowsTun>> NewTun(const std::string& name, uint32_t mtu) {
  auto adapter = open(name);
  if (!adapter) return base::Fail(adapter.error());
  auto session = win::Session::Start(**adapter, WindowsTun::kRingCapacity);
  if (!session) {
    (*adapter)->Close();
    return base::Fail(session.error());
  }
  // The stack checks only the checksums the kernel neither left partial nor verified: those it
  // left partial stay so.
  (*session)->CompleteChecksums(false);
  auto tun = std::make_shared<WindowsTun>(TunOptions{name, mtu}, std::move(*adapter), std::move(*session));
  // The first session counts as one queue, hence the minus one: 4 threads ask for 3 more, 12
  // threads for 7, a single thread for none.
  tun->OpenQueues(std::min<size_t>(base::Runtime::Get().threads(), 8) - 1);
  return tun;
}

namespace {
base::Result<std::optional<DevicePacket>> SessionReceive(win::Session& s) {
  auto p = s.ReceivePacket();
  if (!p) {
    static const std::string kEmpty = std::to_string(win::kErrorNoMoreItems);
    // An empty queue arrives as an error with this code; it becomes a success without a packet, so
    // the reader waits instead of failing.
    if (p.error().IsCode(kEmpty)) return std::optional<DevicePacket>();
    return base::Fail(p.error());
  }
  DevicePacket pkt;
  pkt.data = *p;
  // A first byte of 0x45 gives 4 and 0x60 gives 6; an empty packet gives 0 without touching its
  // data.
  pkt.version = p->empty() ? 0 : uint8_t((*p)[0] >> 4);
  // Checksums are left to the kernel where it says none is needed: those it left partial
  // (never computed, the packet never crossed a wire) and those it verified.
  const auto c = s.LastChecksum();
  if (c.partial) {
    pkt.checksum = {platform::netstack::RxChecksum::kPartial, c.start, c.offset};
  } else if (c.verified) {
    pkt.checksum.kind = platform::netstack::RxChecksum::kValid;
  }
  return std::optional<DevicePacket>(pkt);
}
}  // namespace

SessionQueue::SessionQueue(std::unique_ptr<win::Session> session) : session_(std::move(session)) {}
SessionQueue::~SessionQueue() = default;
base::Result<std::optional<DevicePacket>> SessionQueue::ReadPacket() { return SessionReceive(*session_); }
void SessionQueue::Wait() { session_->WaitReadable(); }
int SessionQueue::ReadableFd() const { return session_->ReadableFd(); }
bool SessionQueue::WritePacket(std::span<const std::span<const uint8_t>> pieces) {
  return session_->SendPacket(pieces).has_value();
}
bool SessionQueue::WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) {
  return session_->SendSegment(packet, segment_size).has_value();
}

void WindowsTun::OpenQueues(size_t n) {
  for (size_t i = 0; i < n && adapter_->multi_queue(); i++) {
    auto s = win::Session::StartQueue(*adapter_, kRingCapacity);
    // A queue that fails to open is no error: the device runs with those opened so far.
    if (!s) break;
    (*s)->CompleteChecksums(false);
    queues_.push_back(std::make_shared<SessionQueue>(std::move(*s)));
  }
}

std::vector<std::shared_ptr<UserspaceDevice>> WindowsTun::ExtraQueues() {
  return std::vector<std::shared_ptr<UserspaceDevice>>(queues_.begin(), queues_.end());
}

WindowsTun::WindowsTun(TunOptions options, std::unique_ptr<win::Adapter> adapter, std::unique_ptr<win::Session> session)
    : options_(std::move(options)), adapter_(std::move(adapter)), session_(std::move(session)) {}

// Members go in reverse order of declaration, so the queues and the first session are destroyed
// before the adapter they run on.
WindowsTun::~WindowsTun() = default;

base::Result<void> WindowsTun::Close() {
  // Sessions on the adapter, further queues included, are ended before it is closed.
  session_->End();
  for (auto& q : queues_) q->session().End();
  adapter_->Close();
  return base::Ok();
}

void WindowsTun::WakeReader() {
  session_->SignalReadWait();
  // Each queue has its own wait, so waking the first session alone would leave the other readers
  // blocked.
  for (auto& q : queues_) q->session().SignalReadWait();
}

base::Result<std::optional<DevicePacket>> WindowsTun::ReadPacket() { return SessionReceive(*session_); }

void WindowsTun::ReleasePacket() { session_->ReleaseReceivePacket(); }

void WindowsTun::Wait() { session_->WaitReadable(); }

int WindowsTun::ReadableFd() const { return session_->ReadableFd(); }

bool WindowsTun::WritePacket(std::span<const std::span<const uint8_t>> pieces) {
  return session_->SendPacket(pieces).has_value();
}

bool WindowsTun::WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) {
  return session_->SendSegment(packet, segment_size).has_value();
}

base::Result<std::shared_ptr<LinkEndpoint>> WindowsTun::newEndpoint() {
  // The endpoint shares ownership of the device, which must therefore already be held by a
  // shared_ptr, as NewTun does.
  return std::make_shared<LinkEndpoint>(options_.MTU, shared_from_this());
}

}  // namespace vorn::proxy::tun
