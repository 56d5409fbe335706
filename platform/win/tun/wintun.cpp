#include "platform/win/tun/wintun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/win/route/route.h"

namespace platform::win {
namespace {

base::Error SysError(std::string what, int err) { return base::Errorf("%s: %s", what, std::strerror(err)); }

// The header in front of every packet on the device (host byte order, as the kernel uses
// it for a TUN device on a little-endian host).
struct VnetHdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr uint8_t kVnetNeedsCsum = 1;
constexpr uint8_t kVnetDataValid = 2;
constexpr uint8_t kVnetGsoTcpV4 = 1;
constexpr uint8_t kVnetGsoTcpV6 = 4;
constexpr size_t kVnetHdrSize = sizeof(VnetHdr);

// Completes a checksum the kernel left partial: the field at `start + offset` holds the
// pseudo-header sum, and the ones' complement sum runs from `start` to the end.
void CompleteChecksum(uint8_t* p, size_t n, size_t start, size_t offset) {
  if (start >= n || start + offset + 2 > n) return;
  uint64_t sum = 0;
  const uint8_t* q = p + start;
  size_t len = n - start;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    uint64_t lo = w & 0xffffffffu, hi = w >> 32;
    sum += lo + hi;
    q += 8;
    len -= 8;
  }
  while (len >= 2) {
    uint16_t w;
    std::memcpy(&w, q, 2);
    sum += w;
    q += 2;
    len -= 2;
  }
  if (len) {
    uint16_t w = 0;
    std::memcpy(&w, q, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = uint16_t(~sum);
  std::memcpy(p + start + offset, &c, 2);
}

// Opens /dev/net/tun attached to `name` as one of its queues; `exclusive` refuses an
// existing device. Devices made here have several queues; one made elsewhere with a single
// queue is attached as it is (`*multi_queue` says which).
base::Result<int> AttachTun(const std::string& name, bool exclusive, bool* multi_queue = nullptr) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Fail(base::Sprintf("adapter name %q is not valid", name));
  int e = 0;
  for (const bool mq : {true, false}) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return base::Fail(SysError("open /dev/net/tun", errno));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    // Every packet carries a VnetHdr, so that the kernel may hand over large TCP
    // segments with their checksum left to complete (see Session::Start).
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (mq) ifr.ifr_flags |= IFF_MULTI_QUEUE;
    if (exclusive) ifr.ifr_flags |= IFF_TUN_EXCL;
    if (::ioctl(fd, TUNSETIFF, &ifr) == 0) {
      if (multi_queue) *multi_queue = mq;
      return fd;
    }
    e = errno;
    ::close(fd);
    // EINVAL: an existing device whose queue kind differs.
    if (!(mq && e == EINVAL && !exclusive)) break;
  }
  return base::Fail(SysError(base::Sprintf("attach adapter %q", name), e));
}

}  // namespace

// Packets waiting for the adapter, at most `capacity` bytes, each in a buffer of its own;
// the writer thread takes everything queued at once and writes it packet by packet. Spent
// buffers are kept for reuse, a few of each size.
class Session::SendRing {
 public:
  SendRing(int fd, size_t capacity) : fd_(fd), capacity_(capacity), writer_([this] { run(); }) {}
  ~SendRing() {
    stop();
    writer_.join();
  }

  base::Result<void> Queue(const void* header, std::span<const std::span<const uint8_t>> pieces) {
    size_t len = kVnetHdrSize;
    for (auto p : pieces) len += p.size();
    Packet pkt;
    {
      std::unique_lock lk(mu_);
      if (stopped_) return base::Fail("session ended");
      // Nothing waiting and nobody writing: the caller writes the packet itself, which
      // spares a small packet the hop to the writer thread and back.
      if (queue_.empty() && !writing_) {
        writing_ = true;
        lk.unlock();
        WriteNow(header, pieces);
        lk.lock();
        writing_ = false;
        const bool wake = !queue_.empty() && idle_;
        if (wake) idle_ = false;
        lk.unlock();
        if (wake) cv_.notify_one();
        return base::Ok();
      }
      if (queued_ + len > capacity_) {
        return base::Fail(base::Error::New("send ring full").WithCode(std::to_string(kErrorBufferOverflow)));
      }
      queued_ += len;
      auto& spare = len <= kSmall ? small_ : large_;
      if (!spare.empty()) {
        pkt = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (pkt.cap < len) {
      pkt.cap = len <= kSmall ? kSmall : std::max(len, kLarge);
      pkt.data = std::make_unique<uint8_t[]>(pkt.cap);
    }
    std::memcpy(pkt.data.get(), header, kVnetHdrSize);
    pkt.len = kVnetHdrSize;
    for (auto p : pieces) {
      if (!p.empty()) std::memcpy(pkt.data.get() + pkt.len, p.data(), p.size());
      pkt.len += p.size();
    }
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        queued_ -= len;
        return base::Fail("session ended");
      }
      queue_.push_back(std::move(pkt));
      wake = idle_;
      idle_ = false;
    }
    if (wake) cv_.notify_one();
    return base::Ok();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_one();
  }

  uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kSmall = 2048;
  static constexpr size_t kLarge = kVnetHdrSize + 65536;
  static constexpr size_t kKeep = 16;  // spare buffers kept of each size

  struct Packet {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0;
    size_t len = 0;
  };

  // One packet written at once from its pieces (the writing turn is the caller's).
  void WriteNow(const void* header, std::span<const std::span<const uint8_t>> pieces) {
    constexpr size_t kMaxIov = 16;
    iovec iov[kMaxIov];
    size_t n = 0;
    iov[n++] = {const_cast<void*>(header), kVnetHdrSize};
    for (auto p : pieces) {
      if (p.empty()) continue;
      if (n == kMaxIov) {
        // More pieces than a write takes at once here: joined into one buffer.
        std::vector<uint8_t> whole(static_cast<const uint8_t*>(header),
                                   static_cast<const uint8_t*>(header) + kVnetHdrSize);
        for (auto q : pieces) whole.insert(whole.end(), q.begin(), q.end());
        ssize_t w;
        do {
          w = ::write(fd_, whole.data(), whole.size());
        } while (w < 0 && errno == EINTR);
        if (w < 0) errors_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      iov[n++] = {const_cast<uint8_t*>(p.data()), p.size()};
    }
    ssize_t w;
    do {
      w = ::writev(fd_, iov, static_cast<int>(n));
    } while (w < 0 && errno == EINTR);
    if (w < 0) errors_.fetch_add(1, std::memory_order_relaxed);
  }

  void run() {
    std::deque<Packet> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      // A sender writing its own packet has the turn: what was queued meanwhile follows it.
      while ((queue_.empty() || writing_) && !stopped_) {
        idle_ = true;
        cv_.wait(lk);
      }
      if (stopped_) return;
      batch.swap(queue_);
      writing_ = true;
      lk.unlock();
      size_t done = 0;
      for (Packet& p : batch) {
        ssize_t n;
        do {
          n = ::write(fd_, p.data.get(), p.len);
        } while (n < 0 && errno == EINTR);
        if (n < 0) errors_.fetch_add(1, std::memory_order_relaxed);
        done += p.len;
      }
      lk.lock();
      writing_ = false;
      queued_ -= done;
      for (Packet& p : batch) {
        auto& spare = p.cap <= kSmall ? small_ : large_;
        if (spare.size() < kKeep) spare.push_back(std::move(p));
      }
      batch.clear();
    }
  }

  const int fd_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  std::vector<Packet> small_, large_;
  size_t queued_ = 0;
  bool idle_ = false;
  // Someone (the writer thread or a sender) is writing to the device.
  bool writing_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> errors_{0};
  std::thread writer_;  // last: starts once the rest is made
};

std::string Guid::String() const {
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3, Data4[0], Data4[1],
                       Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
}

Guid GuidFromName(const std::string& name) {
  uint8_t d[16];
  unsigned int n = 0;
  EVP_Digest(name.data(), name.size(), d, &n, EVP_md5(), nullptr);
  Guid g;
  g.Data1 = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
  g.Data2 = uint16_t(d[4] | d[5] << 8);
  g.Data3 = uint16_t(d[6] | d[7] << 8);
  std::memcpy(g.Data4.data(), d + 8, 8);
  return g;
}

bool Adapter::Exists(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  return ::if_nametoindex(name.c_str()) != 0;
}

bool Adapter::InUse(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return false;
  // The device has its carrier exactly while a descriptor is attached to it: ask the
  // kernel for the link's carrier.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return true;
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = static_cast<int>(index);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool in_use = true;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[32768];
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      auto* m = reinterpret_cast<nlmsghdr*>(buf);
      if (NLMSG_OK(m, static_cast<unsigned>(n))) {
        if (m->nlmsg_type == NLMSG_ERROR) {
          // Gone meanwhile: nobody holds it.
          auto* err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(m));
          if (err->error == -ENODEV) in_use = false;
        } else if (m->nlmsg_type == RTM_NEWLINK) {
          auto* info = reinterpret_cast<ifinfomsg*>(NLMSG_DATA(m));
          int len = static_cast<int>(IFLA_PAYLOAD(m));
          for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == IFLA_CARRIER && RTA_PAYLOAD(a) >= 1) {
              in_use = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
            }
          }
        }
      }
    }
  }
  ::close(fd);
  return in_use;
}

base::Result<std::unique_ptr<Adapter>> Adapter::Open(const std::string& name) {
  if (!Exists(name)) return base::Fail(base::Sprintf("adapter %q not found", name));
  bool mq = false;
  auto fd = AttachTun(name, false, &mq);
  if (!fd) return base::Fail(fd.error());
  std::unique_ptr<Adapter> a(new Adapter());
  a->multi_queue_ = mq;
  a->name_ = name;
  a->guid_ = GuidFromName(name);
  a->fd_ = *fd;
  return a;
}

base::Result<std::unique_ptr<Adapter>> Adapter::Create(const std::string& name, const std::string& tunnel_type,
                                                       const Guid& guid) {
  (void)tunnel_type;  // the kernel keeps no tunnel type; the name finds the adapter again
  bool mq = false;
  auto fd = AttachTun(name, true, &mq);
  if (!fd) return base::Fail(fd.error());
  if (::ioctl(*fd, TUNSETPERSIST, 1) < 0) {
    int e = errno;
    ::close(*fd);
    return base::Fail(SysError(base::Sprintf("create adapter %q", name), e));
  }
  (void)ForgetInterfaceSettings(name);
  std::unique_ptr<Adapter> a(new Adapter());
  a->multi_queue_ = mq;
  a->name_ = name;
  a->guid_ = guid;
  a->created_ = true;
  a->fd_ = *fd;
  return a;
}

base::Result<std::unique_ptr<Adapter>> Adapter::TakeOver(const std::string& name, const std::string& tunnel_type,
                                                         const Guid& guid) {
  if (!Exists(name)) return Create(name, tunnel_type, guid);
  bool mq = false;
  auto fd = AttachTun(name, false, &mq);
  if (!fd) return base::Fail(fd.error());
  if (::ioctl(*fd, TUNSETPERSIST, 1) < 0) {
    int e = errno;
    ::close(*fd);
    return base::Fail(SysError(base::Sprintf("take over adapter %q", name), e));
  }
  (void)ForgetInterfaceSettings(name);
  std::unique_ptr<Adapter> a(new Adapter());
  a->multi_queue_ = mq;
  a->name_ = name;
  a->guid_ = guid;
  a->created_ = true;
  a->fd_ = *fd;
  return a;
}

Adapter::~Adapter() { Close(); }

void Adapter::Close() {
  if (fd_ < 0) return;
  // The settings go first, so that nobody sees them on an adapter that is gone.
  if (created_) (void)ForgetInterfaceSettings(name_);
  if (created_) (void)::ioctl(fd_, TUNSETPERSIST, 0);
  ::close(fd_);
  fd_ = -1;
}

base::Result<std::unique_ptr<Session>> Session::Start(Adapter& adapter, uint32_t capacity) {
  if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0)
    return base::Fail(base::Sprintf("ring capacity %d is not valid", capacity));
  if (adapter.fd() < 0) return base::Fail("adapter is closed");
  int fd = ::fcntl(adapter.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("start session", errno));
  return StartOn(fd, capacity);
}

base::Result<std::unique_ptr<Session>> Session::StartQueue(Adapter& adapter, uint32_t capacity) {
  if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0)
    return base::Fail(base::Sprintf("ring capacity %d is not valid", capacity));
  if (adapter.fd() < 0) return base::Fail("adapter is closed");
  if (!adapter.multi_queue()) return base::Fail(base::Sprintf("adapter %q has a single queue", adapter.name()));
  auto fd = AttachTun(adapter.name(), false);
  if (!fd) return base::Fail(fd.error());
  return StartOn(*fd, capacity);
}

base::Result<std::unique_ptr<Session>> Session::StartOn(int fd, uint32_t capacity) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(SysError("start session", e));
  }
  // Large TCP segments (up to 64 KiB) and checksums left to us come in one read each;
  // what goes out carries full checksums and is never segmented by the kernel.
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(SysError("start session offloads", e));
  }
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(SysError("read-wait event", e));
  }
  std::unique_ptr<Session> s(new Session());
  s->fd_ = fd;
  s->event_fd_ = ev;
  s->rx_cap_ = kVnetHdrSize + 65536;
  s->rx_ = std::make_unique<uint8_t[]>(s->rx_cap_);
  s->tx_ = std::make_unique<SendRing>(fd, capacity);
  return s;
}

Session::Session() = default;

Session::~Session() {
  End();
  tx_.reset();  // joins the writer before its descriptor goes
  if (fd_ >= 0) ::close(fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
}

base::Result<std::span<const uint8_t>> Session::ReceivePacket() {
  if (ended_.load()) return base::Fail("session ended");
  for (;;) {
    ssize_t n = ::read(fd_, rx_.get(), rx_cap_);
    if (n >= 0) {
      if (size_t(n) < kVnetHdrSize) {
        last_checksum_ = {};
        return std::span<const uint8_t>();
      }
      VnetHdr h;
      std::memcpy(&h, rx_.get(), sizeof h);
      uint8_t* pkt = rx_.get() + kVnetHdrSize;
      size_t len = size_t(n) - kVnetHdrSize;
      // A large segment is passed on whole; only its checksum is completed (unless the
      // reader wants none), so that every packet read is valid as it stands.
      last_checksum_.partial = (h.flags & kVnetNeedsCsum) != 0;
      last_checksum_.verified = (h.flags & kVnetDataValid) != 0;
      last_checksum_.start = last_checksum_.partial ? h.csum_start : 0;
      last_checksum_.offset = last_checksum_.partial ? h.csum_offset : 0;
      if ((h.flags & kVnetNeedsCsum) && complete_checksums_.load(std::memory_order_relaxed)) {
        CompleteChecksum(pkt, len, h.csum_start, h.csum_offset);
      }
      return std::span<const uint8_t>(pkt, len);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // An empty ring is the reader's every other call: its error is made once and shared.
      static const base::Error kEmpty = base::Error::New("no more items").WithCode(std::to_string(kErrorNoMoreItems));
      return base::Fail(kEmpty);
    }
    return base::Fail(SysError("receive packet", errno));
  }
}

void Session::ReleaseReceivePacket() {}

base::Result<void> Session::SendPacket(std::span<const std::span<const uint8_t>> pieces) {
  if (ended_.load()) return base::Fail("session ended");
  static const VnetHdr kPlain{};  // no segmentation, checksums complete
  return tx_->Queue(&kPlain, pieces);
}

base::Result<void> Session::SendSegment(std::span<const uint8_t> packet, uint16_t segment_size) {
  if (ended_.load()) return base::Fail("session ended");
  if (packet.empty() || segment_size == 0) return base::Fail("send segment: not a TCP packet");
  const uint8_t version = packet[0] >> 4;
  size_t ip_len = 0;
  if (version == 4 && packet.size() >= 20 && packet[9] == 6) ip_len = size_t(packet[0] & 0x0f) * 4;
  if (version == 6 && packet.size() >= 40 && packet[6] == 6) ip_len = 40;
  if (ip_len == 0 || packet.size() < ip_len + 20) return base::Fail("send segment: not a TCP packet");
  const size_t tcp_len = size_t(packet[ip_len + 12] >> 4) * 4;
  if (tcp_len < 20 || packet.size() < ip_len + tcp_len) return base::Fail("send segment: not a TCP packet");
  VnetHdr h{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = version == 4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6;
  h.hdr_len = uint16_t(ip_len + tcp_len);
  h.gso_size = segment_size;
  h.csum_start = uint16_t(ip_len);
  h.csum_offset = 16;
  const std::span<const uint8_t> whole[1] = {packet};
  return tx_->Queue(&h, whole);
}

void Session::SignalReadWait() {
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof one);
}

void Session::WaitReadable() {
  __builtin_ia32_pause();
  pollfd p[2] = {{fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  if (p[1].revents & POLLIN) {
    uint64_t v;
    (void)!::read(event_fd_, &v, sizeof v);
  }
}

void Session::End() {
  // The descriptor stays open until the session is destroyed, so that a receive or wait
  // still running on another thread never touches a reused descriptor number.
  if (ended_.exchange(true)) return;
  if (tx_) tx_->stop();
  SignalReadWait();
}

uint64_t Session::SendErrors() const { return tx_ ? tx_->errors() : 0; }

}  // namespace platform::win
