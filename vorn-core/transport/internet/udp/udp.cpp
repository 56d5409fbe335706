/*
 * Carries UDP datagrams for the transport layer: it dials outgoing connections, feeds datagrams
 * into a routed link and receives them on a listening socket. The dispatcher keeps one link at a
 * time, opens it on demand, and passes replies to a callback from a background reader until the
 * link ends or stays idle too long. The hub's read loop puts datagrams into a queue and closes
 * that queue when it stops, which tells the consumer that no more will come. In both, an orderly
 * close first stops the source the loop waits on and then waits for the loop within a bound.
 */
#include "vorn-core/transport/internet/udp/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/system_dialer.h"
#include "vorn-core/transport/internet/udp/config.pb.h"

namespace vorn::udp {
namespace {

namespace asio = boost::asio;

// Marks the entry ended, cancels its context and interrupts its link; once.
void Terminate(Dispatcher::connEntry& e) {
  // The idle timer, the reader and a Close can all arrive here; the atomic exchange lets just the
  // first one through.
  if (e.closed.exchange(true)) return;
  if (e.cancel) e.cancel();
  (void)common::Interrupt(e.link.Reader);
  (void)common::Interrupt(e.link.Writer);
}

// Converts a kernel socket address. The address bytes are already in network order and are taken
// as they stand, while the port is swapped to host order: the bytes 0x00 0x35 become 53. A family
// other than IPv4 or IPv6 gives an empty destination.
net::Destination FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&a.sin_addr);
    return net::Destination{net::IPAddress(std::span<const uint8_t>(b, 4)), net::Port(ntohs(a.sin_port)),
                            net::Network::UDP};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&a.sin6_addr);
    return net::Destination{net::IPAddress(std::span<const uint8_t>(b, 16)), net::Port(ntohs(a.sin6_port)),
                            net::Network::UDP};
  }
  return {};
}

}  // namespace

// Stops the original-destination read loop, which waits on a descriptor of its own.
struct Hub::origReader {
  // Guards `closed` and `stop`, which the read loop and a closing caller both touch.
  std::mutex mu;
  bool closed = false;
  std::function<void()> stop;

  // Calls `stop` after the lock is released, so the callback never runs under it. If the loop has
  // not set `stop` yet, the flag alone is enough, because the loop checks it before each wait.
  void Close() {
    std::function<void()> s;
    {
      std::lock_guard lk(mu);
      closed = true;
      s = stop;
    }
    if (s) s();
  }
};

base::Result<void> RegisterAll() {
  // The dialer is registered only after the configuration creator succeeded; the first error is
  // returned.
  if (auto r = internet::RegisterProtocolConfigCreator(
          "udp", [] { return std::make_unique<::vorn::transport::internet::udp::Config>(); });
      !r) {
    return r;
  }
  return internet::RegisterTransportDialer(
      "udp", [](base::Context ctx, net::Destination dest, internet::MemoryStreamConfigPtr settings) {
        return udp::Dial(std::move(ctx), std::move(dest), std::move(settings));
      });
}

// Dials through the system dialer and, when the settings hold masks, puts them between the caller
// and the socket. Without masks the dialed connection is returned unchanged.
asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                  internet::MemoryStreamConfigPtr settings) {
  std::shared_ptr<const internet::SocketConfig> sockopt = settings ? settings->SocketSettings : nullptr;
  auto dialed = co_await internet::DialSystem(ctx, dest, sockopt);
  if (!dialed) co_return base::Fail(dialed.error());
  base::ConnPtr conn = *dialed;
  if (!settings || !settings->UdpmaskManager) co_return conn;
  const auto& masks = *settings->UdpmaskManager;
  std::shared_ptr<internet::PacketConnWrapper> wrapped;
  if (auto pc = std::dynamic_pointer_cast<internet::PacketConnWrapper>(conn)) {
    // The mask goes around the inner packet socket, and a new wrapper with the same destination
    // and connected state goes around the mask, so the caller still gets a connection.
    auto masked = masks.WrapPacketConnClient(pc->PacketConn());
    if (!masked) {
      // Each failure after the dial closes the connection here, since the caller receives only the
      // error.
      conn->Close();
      co_return base::Fail(errors::New("mask err").Base(masked.error()));
    }
    wrapped = std::make_shared<internet::PacketConnWrapper>(*masked, pc->Dest, pc->Connected());
  } else if (std::dynamic_pointer_cast<cnc::Connection>(conn)) {
    // The dial went through another outbound: its stream is seen as a datagram socket.
    auto masked = masks.WrapPacketConnClient(std::make_shared<internet::FakePacketConn>(conn));
    if (!masked) {
      conn->Close();
      co_return base::Fail(errors::New("mask err").Base(masked.error()));
    }
    // The wrapper gets an all-zero address instead of `dest`, which the dial above has already
    // used.
    wrapped = std::make_shared<internet::PacketConnWrapper>(*masked, base::NetAddr{"udp", "0.0.0.0", 0});
  } else {
    const std::string kind = typeid(*conn).name();
    conn->Close();
    co_return base::Fail(errors::New("unknown conn ", kind));
  }
  co_return base::ConnPtr(wrapped);
}

// An entry with a timer ends through it: the zero timeout leads to the callback set in
// getInboundRay, which calls Terminate. An entry without one is ended directly.
void Dispatcher::connEntry::Close() {
  if (timer) {
    timer->SetTimeout(base::Duration::zero());
  } else {
    Terminate(*this);
  }
}

Dispatcher::Dispatcher(std::shared_ptr<routing::Dispatcher> dispatcher, ResponseCallback callback, base::Clock& clock)
    : dispatcher_(std::move(dispatcher)), callback_(std::move(callback)), clock_(clock) {}

// Ends the link but does not itself wait for the reader; Close with a bound does that.
Dispatcher::~Dispatcher() { RemoveLink(); }

std::shared_ptr<Dispatcher> Dispatcher::New(std::shared_ptr<routing::Dispatcher> dispatcher, ResponseCallback callback,
                                            base::Clock& clock) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(dispatcher), std::move(callback), clock));
}

// Returns the live link or opens a new one. A live link is reused whatever `dest` is, so `dest`
// matters only for the datagram that opens it.
asio::awaitable<base::Result<std::shared_ptr<Dispatcher::connEntry>>> Dispatcher::getInboundRay(base::Context ctx,
                                                                                                net::Destination dest) {
  // Held across the suspensions below, so that two datagrams arriving together open one link
  // rather than two. `mu_` guards just the fields and is never held over a co_await.
  auto guard = co_await linkMu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return base::Fail(errors::New("dispatcher is closed"));
    // An entry ended by its timer or reader is still stored here; its flag shows that it must be
    // replaced.
    if (conn_ && !conn_->closed.load()) co_return conn_;
    conn_.reset();
  }
  errors::LogInfo(ctx, "establishing new connection for ", dest);
  auto [lctx, cancel] = base::WithCancel(ctx);
  auto link = co_await dispatcher_->Dispatch(lctx, dest);
  if (!link) {
    cancel();
    co_return base::Fail(errors::New("failed to dispatch request to ", dest).Base(link.error()));
  }
  auto entry = std::make_shared<connEntry>();
  entry->link = *link;
  entry->cancel = cancel;
  // The entry owns the timer and the timer holds the callback, so a shared pointer in the callback
  // would form a cycle and keep the entry alive.
  std::weak_ptr<connEntry> weak = entry;
  entry->timer = signal::CancelAfterInactivity(
      lctx,
      [weak] {
        if (auto e = weak.lock()) Terminate(*e);
      },
      kIdleTimeout, clock_);
  {
    std::lock_guard lk(mu_);
    // RemoveLink does not take `linkMu_`, so it may have run while the dispatch was suspended and
    // found no entry to close. The new one must then be closed here, or nobody would end it.
    if (closed_) {
      entry->Close();
      co_return base::Fail(errors::New("dispatcher is closed"));
    }
    conn_ = entry;
  }
  // The reader gets its own copies of the entry and callback and touches no member of the
  // dispatcher.
  tasks_.Spawn(handleInput(lctx, entry, dest, callback_));
  co_return entry;
}

asio::awaitable<void> Dispatcher::handleInput(base::Context ctx, std::shared_ptr<connEntry> entry,
                                              net::Destination dest, ResponseCallback callback) {
  // Holds the last source seen, not just that of the current buffer. With destination A, an
  // unmarked buffer is reported from A, then one marked B and the unmarked one after it both from
  // B.
  net::Destination source = dest;
  while (!ctx.Done()) {
    auto r = co_await entry->link.Reader->ReadMultiBuffer();
    // Replies that carry data postpone the idle timeout; empty reads do not.
    if (!r.mb.empty()) entry->timer->Update();
    for (auto& b : r.mb) {
      if (b.IsNull()) continue;
      // Must come before the buffer is moved into the packet, because the source is read from it.
      if (b.UDP) source = *b.UDP;
      Packet p{std::move(b), source, net::Destination{}};
      callback(ctx, std::move(p));
    }
    // Checked after the buffers are delivered, so data that arrives together with an error is not
    // lost. A normal end of the stream is not logged.
    if (r.err) {
      if (!r.err->Is(base::ErrorKind::kEndOfStream)) errors::LogInfoInner(ctx, *r.err, "failed to handle UDP input");
      break;
    }
  }
  // Marks the entry ended, so the next Dispatch opens a new link.
  entry->Close();
}

// Sends one datagram into the link. Failures are logged rather than returned, and the datagram is
// not tried again.
asio::awaitable<void> Dispatcher::Dispatch(base::Context ctx, net::Destination destination, buf::Buffer payload) {
  errors::LogDebug(ctx, "dispatch request to: ", destination);
  auto entry = co_await getInboundRay(ctx, destination);
  if (!entry) {
    errors::LogInfoInner(ctx, entry.error(), "failed to get inbound");
    // The payload has not been handed on yet, so it is released here; further down, the write
    // takes it over.
    payload.Release();
    co_return;
  }
  buf::MultiBuffer mb;
  mb.push_back(std::move(payload));
  auto w = co_await (*entry)->link.Writer->WriteMultiBuffer(std::move(mb));
  if (!w) {
    errors::LogInfoInner(ctx, w.error(), "failed to write first UDP payload");
    (*entry)->Close();
  }
}

// Sets `closed_` for good, so no later call can open a link. The entry is moved out under the lock
// and closed outside it, and a second call finds nothing left to close.
void Dispatcher::RemoveLink() {
  std::shared_ptr<connEntry> entry;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    entry = std::move(conn_);
  }
  if (entry) entry->Close();
}

asio::awaitable<base::Result<void>> Dispatcher::Close(base::Duration bound) {
  // Ending the link first wakes the reader from its read; otherwise the wait below could last for
  // the whole bound.
  RemoveLink();
  auto r = co_await tasks_.Close(bound, clock_);
  co_return r;
}

base::Result<std::shared_ptr<Hub>> Hub::ListenUDP(base::Context ctx, net::Address address, net::Port port,
                                                  internet::MemoryStreamConfigPtr settings, Options options) {
  std::shared_ptr<Hub> hub(new Hub());
  hub->capacity_ = options.capacity;
  // No name is resolved here: "localhost" becomes the IPv4 loopback address and other domains are
  // refused.
  if (address && net::IsDomain(address.Family())) {
    if (address.Domain() != "localhost") {
      return base::Fail(errors::New("domain address is not allowed for listening: ", address.Domain()));
    }
    address = net::ParseAddress("127.0.0.1");
  }
  std::shared_ptr<const internet::SocketConfig> sockopt = settings ? settings->SocketSettings : nullptr;
  if (sockopt) hub->recvOrigDest_ = sockopt->receive_original_dest_address();
  std::string host = address ? address.String() : std::string("0.0.0.0");
  // Strips the brackets from the text of an IPv6 address: "[::1]" has five characters, and the
  // three from index 1 are "::1".
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  const base::NetAddr at{"udp", host, port.Value()};
  auto pc = internet::ListenSystemPacket(ctx, at, sockopt);
  if (!pc) return base::Fail(pc.error());
  base::PacketConnPtr conn = *pc;
  hub->plainUDP_ = true;
  if (settings && settings->UdpmaskManager) {
    auto masked = settings->UdpmaskManager->WrapPacketConnServer(conn);
    if (!masked) {
      // The hub does not hold the connection yet, so its destructor would not close it.
      conn->Close();
      return base::Fail(errors::New("mask err").Base(masked.error()));
    }
    conn = *masked;
    hub->plainUDP_ = false;
  }
  hub->conn_ = conn;
  errors::LogInfo(ctx, "listening UDP on ", host, ":", static_cast<int>(port.Value()));
  hub->cache_ = std::make_shared<base::Channel<Packet>>(hub->capacity_);
  // The original destination is read with recvmsg straight from the socket, which would bypass a
  // mask. A masked socket therefore uses the ordinary loop even when the option is set.
  if (hub->recvOrigDest_ && hub->plainUDP_) {
    hub->orig_ = std::make_shared<origReader>();
    // The loops receive shared pointers instead of the hub, so the hub can be destroyed while one
    // is still winding down.
    hub->tasks_->Spawn(startOrig(hub->tasks_->ctx(), conn, hub->cache_, hub->orig_, hub->tasks_));
  } else {
    hub->tasks_->Spawn(start(hub->tasks_->ctx(), conn, hub->cache_, hub->tasks_));
  }
  return hub;
}

// Cannot wait for the loop, so it only wakes and cancels it. The checks are needed because
// ListenUDP can fail before these members are set.
Hub::~Hub() {
  if (conn_) conn_->Close();
  if (orig_) orig_->Close();
  tasks_->Cancel();
}

// recvmsg with the original destination in its control data. The wait runs on a
// descriptor of our own (a dup) so that it never meets the socket's own reactor entry.
asio::awaitable<void> Hub::startOrig(base::Context ctx, base::PacketConnPtr conn,
                                     std::shared_ptr<base::Channel<Packet>> cache, std::shared_ptr<origReader> orig,
                                     std::shared_ptr<base::TaskGroup> group) {
  (void)group;  // held until the loop ends
  const int fd = conn->NativeHandle();
  // The duplicate refers to the same socket and so receives the same datagrams, but it has to be
  // closed separately.
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    errors::LogInfoInner(ctx, base::Error::FromErrno(errno, "dup"), "failed to read UDP msg");
    // Lets the consumer see the end of the queue instead of waiting for datagrams that cannot
    // come.
    cache->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto sd = std::make_shared<asio::posix::stream_descriptor>(ex, own);
  {
    std::lock_guard lk(orig->mu);
    if (!orig->closed) {
      std::weak_ptr<asio::posix::stream_descriptor> weak = sd;
      // The cancel is posted to the loop's executor because the descriptor must not be used from
      // two threads at once. The weak pointer keeps a late stop from holding the descriptor open.
      orig->stop = [ex, weak] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) {
            boost::system::error_code ec;
            s->cancel(ec);
          }
        });
      };
    }
  }
  bool failed = false;
  while (!failed && !ctx.Done()) {
    {
      // A cancel that arrives while no wait is pending interrupts nothing, so the flag is checked
      // again before each wait.
      std::lock_guard lk(orig->mu);
      if (orig->closed) break;
    }
    auto [ec] = co_await sd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // One wake-up can stand for several datagrams, so the socket is read until it has none left.
    while (true) {
      auto b = buf::New();
      auto room = b.Extend(buf::Size);
      sockaddr_storage from{};
      iovec iov{room.data(), room.size()};
      // The CMSG macros read headers directly from this buffer, hence the alignment.
      alignas(cmsghdr) char control[256];
      // Set up anew for each datagram, because recvmsg overwrites the name and control lengths
      // with the sizes it filled.
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(own, &msg, MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        b.Release();
        // Nothing is left to read, or a signal broke in; both go back to the wait. Other errors
        // end the loop.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
        errors::LogInfoInner(ctx, base::Error::FromErrno(err, "recvmsg"), "failed to read UDP msg");
        failed = true;
        break;
      }
      b.Resize(0, static_cast<int32_t>(n));
      if (b.IsEmpty()) {
        b.Release();
        continue;
      }
      // Stays empty when the control data holds no original destination.
      net::Destination target;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR;
        const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR;
        if (!v4 && !v6) continue;
        sockaddr_storage ss{};
        // The length in the header counts the header itself, so that part is subtracted: an IPv4
        // address of 16 bytes leaves 16. The minimum keeps a longer record within `ss`.
        std::memcpy(&ss, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof ss));
        target = FromSockaddr(ss);
      }
      Packet p{std::move(b), FromSockaddr(from), std::move(target)};
      // A full queue drops the datagram (its buffer goes with `p`).
      (void)cache->TrySend(std::move(p));
    }
  }
  {
    std::lock_guard lk(orig->mu);
    // From here on a Close finds no callback, as there is no wait left to interrupt.
    orig->stop = nullptr;
  }
  boost::system::error_code ec;
  sd->close(ec);
  cache->Close();
}

asio::awaitable<void> Hub::start(base::Context ctx, base::PacketConnPtr conn,
                                 std::shared_ptr<base::Channel<Packet>> cache, std::shared_ptr<base::TaskGroup> group) {
  (void)group;  // held until the loop ends
  for (;;) {
    // A new buffer for each datagram, since the previous one went into the queue with its packet.
    auto b = buf::New();
    auto room = b.Extend(buf::Size);
    auto r = co_await conn->ReadFrom(ctx, room);
    // Closing the connection also ends the loop through this path.
    if (!r) {
      errors::LogInfoInner(ctx, r.error(), "failed to read UDP msg");
      b.Release();
      break;
    }
    b.Resize(0, static_cast<int32_t>(r->n));
    if (b.IsEmpty()) {
      b.Release();
      continue;
    }
    // The packet's target is left unset, as this way of reading yields just the sender.
    Packet p;
    p.Payload = std::move(b);
    p.Source = net::Destination{net::ParseAddress(r->from.host), net::Port(r->from.port), net::Network::UDP};
    // A full queue drops the datagram (its buffer goes with `p`).
    (void)cache->TrySend(std::move(p));
  }
  cache->Close();
}

asio::awaitable<base::Result<size_t>> Hub::WriteTo(base::Context ctx, std::span<const uint8_t> payload,
                                                   net::Destination dest) {
  if (!dest.Address || net::IsDomain(dest.Address.Family())) {
    co_return base::Fail(errors::New("not an IP destination: ", dest));
  }
  auto to = dest.RawNetAddr();
  if (!to) co_return base::Fail(errors::New("not an IP destination: ", dest));
  to->network = "udp";
  auto w = co_await conn_->WriteTo(ctx, payload, *to);
  if (!w) co_return base::Fail(w.error());
  // Reports the caller's payload length, not the count from the connection, so any bytes a mask
  // adds do not show.
  co_return payload.size();
}

base::Result<void> Hub::Close() {
  conn_->Close();
  // The loop that reads original destinations waits on its own duplicate, which closing the
  // connection does not wake, so it needs this separate stop.
  if (orig_) orig_->Close();
  return base::Ok();
}

// Stops the loop first and then waits for it, for at most `bound`.
asio::awaitable<base::Result<void>> Hub::Close(base::Duration bound) {
  (void)Close();
  auto r = co_await tasks_->Close(bound);
  co_return r;
}

}  // namespace vorn::udp
