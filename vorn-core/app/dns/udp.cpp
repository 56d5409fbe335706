/*
 * Asks a DNS server over UDP and matches the datagrams that come back with the queries that wait
 * for them. A transport carries the packets, either through the core's dispatcher or through the
 * system's sockets, and passes whatever arrives to one receiver. ClassicNameServer gives each
 * request an unused ID, stores it in requests_ and then sends it; HandleResponse takes it out
 * again and updates the cache. Requests that get no answer are removed by a periodic cleanup,
 * which runs while there are any. The receiver has to be set before the first Send, because both
 * transports capture it when they open their link or socket.
 */
#include "vorn-core/app/dns/udp.h"

#include <algorithm>

#include "base/task.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/udp/udp.h"

namespace vorn::app::dns {
namespace {

// Creates its UDP dispatcher at the first Send, so the routing dispatcher need not exist when the
// server is built. If the getter still yields none, the query is logged and dropped, and the next
// Send tries again.
class DispatcherTransport final : public PacketTransport {
 public:
  DispatcherTransport(DispatcherGetter d, base::Clock& clock) : dispatcher_(std::move(d)), clock_(clock) {}
  // The link's answer loop may still run: the UDP dispatcher is closed on a task that keeps
  // it until the loop has ended.
  ~DispatcherTransport() override {
    if (udp_) base::ProcessTasks()->Spawn(closeDispatcher(std::move(udp_)));
  }
  void SetReceiver(Receiver r) override {
    std::lock_guard lk(mu_);
    recv_ = std::make_shared<Receiver>(std::move(r));
  }
  boost::asio::awaitable<void> Send(base::Context ctx, net::Destination dest, std::vector<uint8_t> payload) override {
    std::shared_ptr<udp::Dispatcher> udp;
    {
      std::lock_guard lk(mu_);
      if (!udp_) {
        // The getter runs under mu_, so it must not call back into this transport.
        auto d = dispatcher_ ? dispatcher_() : nullptr;
        if (!d) {
          errors::LogError(ctx, "no routing dispatcher for DNS queries to ", dest.NetAddr());
          co_return;
        }
        auto recv = recv_;
        udp_ = udp::Dispatcher::New(
            d,
            [recv](const base::Context& c, udp::Packet p) {
              auto b = p.Payload.Bytes();
              if (recv && *recv) (*recv)(c, p.Source, std::vector<uint8_t>(b.begin(), b.end()));
            },
            clock_);
      }
      // The copy lets the lock go before the co_await below: a mutex must not stay held while the
      // coroutine is suspended, and the dispatcher stays alive meanwhile.
      udp = udp_;
    }
    buf::Buffer b = buf::New();
    auto room = b.Extend(static_cast<int32_t>(std::min<size_t>(payload.size(), static_cast<size_t>(b.Cap()))));
    std::copy_n(payload.begin(), room.size(), room.begin());
    co_await udp->Dispatch(ctx, dest, std::move(b));
  }

 private:
  // Taking the pointer by value keeps the dispatcher alive in this coroutine after the transport
  // itself is gone.
  static boost::asio::awaitable<void> closeDispatcher(std::shared_ptr<udp::Dispatcher> udp) {
    (void)co_await udp->Close(std::chrono::seconds(5));
  }

  DispatcherGetter dispatcher_;
  base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<Receiver> recv_;
  std::shared_ptr<udp::Dispatcher> udp_;
};

// Keeps one socket per address family, opened at the first Send to that family and then reused.
// Each socket has a read loop that holds the socket and the receiver but not the transport, so a
// running loop does not keep the transport alive; the destructor closes the sockets, which ends
// the loops.
class SocketTransport final : public PacketTransport, public std::enable_shared_from_this<SocketTransport> {
 public:
  ~SocketTransport() override {
    for (auto& c : {v4_, v6_}) {
      if (c) c->Close();
    }
  }
  void SetReceiver(Receiver r) override { recv_ = std::make_shared<Receiver>(std::move(r)); }
  boost::asio::awaitable<void> Send(base::Context ctx, net::Destination dest, std::vector<uint8_t> payload) override {
    auto to = dest.RawNetAddr();
    if (!to) co_return;
    const bool v6 = dest.Address.Family() == net::AddressFamily::IPv6;
    base::PacketConnPtr conn;
    {
      std::lock_guard lk(mu_);
      conn = v6 ? v6_ : v4_;
    }
    if (!conn) {
      auto c = base::ListenPacket(v6 ? "udp6" : "udp4", v6 ? "[::]:0" : "0.0.0.0:0");
      if (!c) {
        errors::LogErrorInner(ctx, c.error(), "failed to open a DNS socket");
        co_return;
      }
      conn = *c;
      {
        std::lock_guard lk(mu_);
        (v6 ? v6_ : v4_) = conn;
      }
      auto group = base::ProcessTasks();
      group->Spawn(readLoop(conn, recv_, group->ctx()));
    }
    auto w = co_await conn->WriteTo(ctx, payload, *to);
    if (!w) errors::LogErrorInner(ctx, w.error(), "failed to send DNS query to ", dest.NetAddr());
  }
  // The local address of the IPv4 socket (tests).
  base::NetAddr LocalV4() const {
    std::lock_guard lk(mu_);
    return v4_ ? v4_->LocalAddr() : base::NetAddr{};
  }

 private:
  // Ends when the socket closes or the process closes its tasks.
  static boost::asio::awaitable<void> readLoop(base::PacketConnPtr conn, std::shared_ptr<Receiver> recv,
                                               base::Context ctx) {
    // A UDP length field has 16 bits, so no datagram is cut off here. The receiver gets a copy of
    // the bytes because the next read overwrites the buffer.
    std::vector<uint8_t> buf(65535);
    const base::Context bg = base::Context::Background();
    while (true) {
      auto r = co_await conn->ReadFrom(ctx, buf);
      if (!r) co_return;
      if (recv && *recv) {
        (*recv)(bg, net::DestinationFromAddr(r->from),
                std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n)));
      }
    }
  }
  mutable std::mutex mu_;
  std::shared_ptr<Receiver> recv_;
  base::PacketConnPtr v4_, v6_;
};

}  // namespace

// The transport keeps a reference to the clock, which therefore has to outlive it.
std::shared_ptr<PacketTransport> NewDispatcherTransport(DispatcherGetter dispatcher, base::Clock& clock) {
  return std::make_shared<DispatcherTransport>(std::move(dispatcher), clock);
}

std::shared_ptr<PacketTransport> NewSocketTransport() { return std::make_shared<SocketTransport>(); }

namespace {
std::string Upper(std::string s) {
  // toupper is undefined for negative values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

// The name is built from the member address_, since the parameter has been moved from by then;
// address_ must stay declared before name_.
ClassicNameServer::ClassicNameServer(net::Destination address, std::shared_ptr<PacketTransport> transport,
                                     std::shared_ptr<CacheController> cache, std::vector<uint8_t> clientIP,
                                     base::Clock& clock)
    : CachedNameserver(std::move(cache)),
      address_(std::move(address)),
      name_(Upper(address_.String())),
      transport_(std::move(transport)),
      clientIP_(std::move(clientIP)),
      clock_(clock) {}

std::shared_ptr<ClassicNameServer> ClassicNameServer::New(net::Destination address,
                                                          std::shared_ptr<PacketTransport> transport, bool disableCache,
                                                          bool serveStale, uint32_t serveExpiredTTL,
                                                          std::vector<uint8_t> clientIP, base::Clock& clock) {
  address.Network = net::Network::UDP;
  if (address.Port.Value() == 0) address.Port = net::Port(53);
  const std::string name = Upper(address.String());
  auto cache = std::make_shared<CacheController>(name, disableCache, serveStale, serveExpiredTTL, clock);
  auto s = std::shared_ptr<ClassicNameServer>(
      new ClassicNameServer(address, std::move(transport), std::move(cache), std::move(clientIP), clock));
  std::weak_ptr<ClassicNameServer> weak = s;
  // The server owns the transport and the transport owns this callback, so a strong pointer would
  // form a cycle and neither would be freed. An answer that arrives after the server is gone is
  // ignored.
  s->transport_->SetReceiver([weak](const base::Context& ctx, const net::Destination& src, std::vector<uint8_t> p) {
    if (auto self = weak.lock()) self->HandleResponse(ctx, src, p);
  });
  s->requestsCleanup_ = std::make_unique<task::Periodic>(
      std::chrono::seconds(60),
      [weak]() -> base::Result<void> {
        auto self = weak.lock();
        if (!self) return base::Fail("gone");
        auto r = self->RequestsCleanup();
        // A failed run means that nothing was pending. Clearing the flag lets the next
        // addPendingRequest start the task again.
        if (!r) self->cleanupRunning_ = false;
        return r;
      },
      clock);
  errors::LogInfo(base::Context::Background(), "DNS: created UDP client initialized for ", address.NetAddr());
  return s;
}

void ClassicNameServer::addPendingRequest(udpDnsRequest& r) {
  {
    std::unique_lock lk(mu_);
    // A random ID that no pending request holds: two pending requests never share one.
    uint16_t id = RandomID();
    while (requests_.contains(id)) id = RandomID();
    // The ID is written into the caller's request as well, so the message must be packed after
    // this call, not before. The deadline of 8 seconds is counted from here, also for a retry.
    r.req.message.header.ID = id;
    r.req.expire = clock_.Now() + std::chrono::seconds(8);
    requests_[id] = r;
  }
  // The exchange lets just one of several concurrent callers start the task. It happens outside
  // mu_, which RequestsCleanup takes itself.
  if (!cleanupRunning_.exchange(true)) {
    if (!requestsCleanup_->Start()) cleanupRunning_ = false;
  }
}

void ClassicNameServer::sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) {
  errors::LogInfo(ctx, name_, " querying DNS for: ", domain);
  auto edns = GenEDNS0Options(clientIP_, 0);
  // Zero is a placeholder: addPendingRequest assigns the real ID when the request is about to be
  // sent.
  auto reqs = BuildReqMsgs(
      domain, option, [] { return uint16_t{0}; }, edns, clock_.Now());
  auto self = std::static_pointer_cast<ClassicNameServer>(shared_from_this());
  base::ProcessTasks()->Spawn(self->sendAll(std::move(ctx), std::move(failures), std::move(reqs)));
}

boost::asio::awaitable<void> ClassicNameServer::sendAll(base::Context ctx, FailureQueue failures,
                                                        std::vector<DnsRequest> reqs) {
  auto self = std::static_pointer_cast<ClassicNameServer>(shared_from_this());
  for (auto& req : reqs) {
    udpDnsRequest u{std::move(req), ctx};
    // The request is stored before it is sent, as the answer may arrive on another thread before
    // Send returns.
    addPendingRequest(u);
    auto packed = PackMessage(u.req.message);
    if (!packed) {
      errors::LogErrorInner(ctx, packed.error(), "failed to pack dns query");
      {
        std::unique_lock lk(mu_);
        // Nothing was sent, so no answer can come to remove this entry.
        requests_.erase(u.req.message.header.ID);
      }
      if (failures) (void)failures->TrySend(packed.error());
      co_return;
    }
    co_await transport_->Send(ToDnsContext(ctx, address_.String()), address_, std::move(*packed));
  }
}

void ClassicNameServer::HandleResponse(const base::Context& ctx, const net::Destination& source,
                                       std::span<const uint8_t> payload) {
  auto rec = ParseResponse(payload, clock_.Now());
  if (!rec) {
    errors::LogErrorInner(ctx, rec.error(), name_, " fail to parse responded DNS udp");
    return;
  }
  // Only the server the queries went to answers them.
  if (source.Address != address_.Address || source.Port != address_.Port) {
    errors::LogError(ctx, name_, " drops an answer from another sender: ", source.NetAddr());
    return;
  }
  udpDnsRequest req;
  {
    std::unique_lock lk(mu_);
    auto it = requests_.find(rec->ReqID);
    // The ID alone is not enough, the answer must also fit the stored question. One that does not
    // fit leaves the request pending, so the right answer can still arrive.
    if (it == requests_.end() || !Answers(*rec, it->second.req)) {
      errors::LogError(ctx, name_, " cannot find the pending request");
      return;
    }
    req = std::move(it->second);
    // Removed under the same lock as the lookup, so a duplicate datagram finds nothing and is
    // dropped.
    requests_.erase(it);
  }
  const bool has_edns = std::any_of(req.req.message.Additionals.begin(), req.req.message.Additionals.end(),
                                    [](const msg::Resource& r) { return r.Type == msg::kTypeOPT; });
  if (!rec->RawHeader.Truncated || has_edns) {
    cache_->updateRecord(req.req, *rec);
    return;
  }
  // A truncated answer to a query without EDNS0: ask once more, advertising a larger size.
  udpDnsRequest retry = req;
  // The added OPT record also ends the retries: if the second answer is truncated too, has_edns is
  // true and that answer goes to the cache as it is. The retry waits under a new ID, with the
  // context of the original query.
  retry.req.message.Additionals.push_back(msg::MakeOPT(1350, 0xE0008000, {}));
  addPendingRequest(retry);
  auto packed = PackMessage(retry.req.message);
  if (!packed) return;
  auto self = std::static_pointer_cast<ClassicNameServer>(shared_from_this());
  base::ProcessTasks()->Spawn(
      transport_->Send(ToDnsContext(retry.ctx, address_.String()), address_, std::move(*packed)));
}

// Fails just when the map is already empty on entry, which is the signal to stop. The run that
// removes the last request still succeeds, and the one after it fails. A request stored at second
// 10 expires at 18 and goes with the first run after that.
base::Result<void> ClassicNameServer::RequestsCleanup() {
  std::unique_lock lk(mu_);
  if (requests_.empty()) return base::Fail(errors::New(name_, " nothing to do. stopping..."));
  const auto now = clock_.Now();
  std::erase_if(requests_, [&](const auto& kv) { return kv.second.req.expire < now; });
  if (requests_.empty()) requests_ = {};
  return base::Ok();
}

size_t ClassicNameServer::Pending() const {
  std::shared_lock lk(mu_);
  return requests_.size();
}

}  // namespace vorn::app::dns
