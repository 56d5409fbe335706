/*
 * Turns a datagram socket into a queue of packets that a worker can await. ListenUDP settles the
 * address, opens the socket and starts one read task, which runs until the socket fails or is
 * closed and then closes the queue, so that Receive ends. Plain sockets are read through the
 * packet connection; when the original destination is wanted, recvmsg is called directly to reach
 * the control data. Replies bypass the queue and go out through the same connection.
 */
#include "vorn-core/app/proxyman/inbound/hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/channel.h"
#include "base/runtime.h"
#include "base/task.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/listener.h"

namespace vorn::proxyman::inbound {
namespace {

namespace asio = boost::asio;

// Addresses and ports arrive in network byte order, so the port bytes 04 38 become 1080. A family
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

class systemHub final : public Hub, public std::enable_shared_from_this<systemHub> {
 public:
  systemHub(base::PacketConnPtr conn, size_t capacity, bool origDest)
      : conn_(std::move(conn)), queue_(capacity), origDest_(origDest) {}

  // Must be called once the hub is held by a shared_ptr, so not from the constructor. The task
  // keeps its own reference, so the hub lives until reading ends; dropping the outside references
  // does not stop it, Close does.
  void start(base::Context ctx) {
    if (origDest_) {
      tasks_.Spawn(readOrig(ctx, shared_from_this()), base::Runtime::Get().NextLoop());
    } else {
      tasks_.Spawn(read(ctx, shared_from_this()), base::Runtime::Get().NextLoop());
    }
  }

  asio::awaitable<std::optional<Packet>> Receive() override {
    const base::Context ctx;
    auto r = co_await queue_.Receive(ctx);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }

  // Domains are refused, not resolved. The network is forced to "udp" whatever the destination
  // carries, and a success reports the full length of the input.
  asio::awaitable<base::Result<size_t>> WriteTo(std::span<const uint8_t> b, net::Destination dest) override {
    auto to = dest.RawNetAddr();
    if (!to || !dest.Address || !net::IsIP(dest.Address.Family())) {
      co_return base::Fail(errors::New("cannot send to ", dest.String()));
    }
    to->network = "udp";
    const base::Context ctx;
    auto r = co_await conn_->WriteTo(ctx, b, *to);
    if (!r) co_return base::Fail(r.error());
    co_return b.size();
  }

  base::NetAddr Addr() const override { return conn_->LocalAddr(); }

  // Closing the connection is not enough for readOrig, whose duplicated descriptor keeps the
  // socket open, so its wait has to be cancelled as well. The stop function is copied under the
  // lock and called outside it.
  base::Result<void> Close() override {
    conn_->Close();
    std::function<void()> stop;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      stop = stopOrig_;
    }
    if (stop) stop();
    return base::Ok();
  }

 private:
  // Takes ownership of the buffer: it is either queued or released here. Empty datagrams are
  // dropped, and a full queue loses the new datagram instead of holding up the read task.
  void offer(buf::Buffer b, net::Destination source, net::Destination target) {
    if (b.IsEmpty()) {
      b.Release();
      return;
    }
    Packet p{std::move(b), std::move(source), std::move(target)};
    if (!queue_.TrySend(std::move(p))) {
      // Full (or closed): TrySend leaves the value with us only on failure.
      p.Payload.Release();
    }
  }

  static asio::awaitable<void> read(base::Context ctx, std::shared_ptr<systemHub> self) {
    while (true) {
      buf::Buffer b = buf::New();
      auto room = b.Room();
      auto r = co_await self->conn_->ReadFrom(ctx, room);
      if (!r) {
        b.Release();
        errors::LogInfoInner(ctx, r.error(), "failed to read UDP msg");
        break;
      }
      b.Commit(static_cast<int32_t>(r->n));
      net::Destination src = net::DestinationFromAddr(r->from);
      // Set explicitly so that the source counts as UDP whatever network the address conversion
      // chose.
      src.Network = net::Network::UDP;
      self->offer(std::move(b), std::move(src), net::Destination{});
    }
    self->queue_.Close();
  }

  // recvmsg with the original destination in its control data. The wait runs on a
  // descriptor of our own (a dup) so that it never meets the socket's own reactor entry.
  static asio::awaitable<void> readOrig(base::Context ctx, std::shared_ptr<systemHub> self) {
    const int fd = self->conn_->NativeHandle();
    const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      errors::LogInfoInner(ctx, base::Error::FromErrno(errno, "dup"), "failed to read UDP msg");
      self->queue_.Close();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto sd = std::make_shared<asio::posix::stream_descriptor>(ex, own);
    {
      // Close may have run before this point. Then no stop function is stored and the loop below
      // sees closed_ before it waits; otherwise Close finds the function and can cancel the wait.
      std::lock_guard lk(self->mu_);
      if (!self->closed_) {
        std::weak_ptr<asio::posix::stream_descriptor> weak = sd;
        self->stopOrig_ = [ex, weak] {
          // The cancel is posted to the executor that the descriptor works on, because Close may
          // be called from another thread. The weak pointer makes it a no-op once readOrig has
          // finished.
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
    while (!failed) {
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
      }
      auto [ec] = co_await sd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // One readiness event can stand for several datagrams, so the socket is read until it
      // reports that nothing is left.
      while (true) {
        buf::Buffer b = buf::New();
        auto room = b.Room();
        sockaddr_storage from{};
        iovec iov{room.data(), room.size()};
        alignas(cmsghdr) char control[256];
        // Built anew for each datagram because recvmsg overwrites the name and control lengths
        // with the sizes it actually used.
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
          if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
          errors::LogInfoInner(ctx, base::Error::FromErrno(err, "recvmsg"), "failed to read UDP msg");
          failed = true;
          break;
        }
        b.Commit(static_cast<int32_t>(n));
        net::Destination target;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR;
          const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR;
          if (!v4 && !v6) continue;
          sockaddr_storage ss{};
          // cmsg_len includes the header, so CMSG_LEN(0) is taken off to get the data size: with a
          // 16-byte header, a length of 32 leaves 16 bytes, one sockaddr_in. The copy is capped at
          // the size of the storage.
          std::memcpy(&ss, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof ss));
          target = FromSockaddr(ss);
        }
        self->offer(std::move(b), FromSockaddr(from), std::move(target));
      }
    }
    {
      std::lock_guard lk(self->mu_);
      self->stopOrig_ = nullptr;
    }
    boost::system::error_code ec;
    sd->close(ec);
    self->queue_.Close();
  }

  base::PacketConnPtr conn_;
  base::Channel<Packet> queue_;
  bool origDest_;
  // Guards closed_ and stopOrig_, which Close and readOrig share.
  std::mutex mu_;
  bool closed_ = false;
  std::function<void()> stopOrig_;
  base::TaskGroup tasks_;
};

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Hub>>> ListenUDP(base::Context ctx, net::Address address, net::Port port,
                                                              internet::MemoryStreamConfigPtr stream, size_t capacity) {
  // Only the exact name "localhost" is accepted as a domain; a missing address means all IPv4
  // interfaces.
  if (address && net::IsDomain(address.Family())) {
    if (address.Domain() != "localhost") {
      co_return base::Fail(errors::New("domain address is not allowed for listening: ", address.Domain()));
    }
    address = net::LoopbackIPv4;
  }
  if (!address) address = net::UnspecifiedIPv4;
  std::shared_ptr<const internet::SocketConfig> sockopt = stream ? stream->SocketSettings : nullptr;
  const bool orig = sockopt && sockopt->receive_original_dest_address();
  std::string host = address.String();
  // Strips the brackets of an IPv6 literal for the socket address: "[::1]" has five characters,
  // and the middle three, "::1", are kept.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const base::NetAddr addr{"udp", host, port.Value()};
  auto pc = internet::ListenSystemPacket(ctx, addr, sockopt);
  if (!pc) co_return base::Fail(pc.error());
  errors::LogInfo(ctx, "listening UDP on ", address.String(), ":", port.String());
  auto hub = std::make_shared<systemHub>(*pc, capacity, orig);
  hub->start(ctx);
  co_return std::shared_ptr<Hub>(hub);
}

}  // namespace vorn::proxyman::inbound
