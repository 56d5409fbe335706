/*
 * Moves IP packets between a tun device and a user-space TCP/IP stack, and turns the flows found
 * there into connections for the tun handler. stackUserspace::Start builds the link endpoint, the
 * stack and the UDP session table, installs the callbacks, and only then attaches the endpoint,
 * which starts a read loop per device queue. A TCP flow becomes an endpoint that HandleTcp passes
 * to the handler; a UDP datagram goes to the DNS hook first and then to the session of its source.
 * Replies return through the stack, which writes to the device by way of the links. The callbacks
 * hold the handler, the stack and the session table weakly, so each of them looks its target up
 * again and copes with it being gone.
 */
#include "vorn-core/proxy/tun/stack.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "base/runtime.h"
#include "base/text.h"
#include "platform/netstack/fd_link.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/proxy/tun/handler.h"

namespace vorn::proxy::tun {

namespace ns = platform::netstack;

// ---- addresses ----

ns::SockAddr ToSockAddr(const net::Destination& d) {
  // A missing address or a domain name leaves the ip at its default value and fills in only the
  // port; nothing is resolved here.
  ns::SockAddr a;
  a.port = d.Port.Value();
  if (d.Address && !net::IsDomain(d.Address.Family())) {
    auto ip = d.Address.IP();
    // Four bytes make an IPv4 address, and every other length is read as IPv6.
    a.ip = ip.size() == 4 ? ns::IpAddr::V4(ip.data()) : ns::IpAddr::V6(ip.data());
  }
  return a;
}

net::Destination ToDestination(const ns::SockAddr& a, net::Network network) {
  net::Destination d;
  d.Address = net::IPAddress(std::span<const uint8_t>(a.ip.data(), a.ip.size()));
  d.Port = net::Port(a.port);
  d.Network = network;
  return d;
}

namespace {
bool IsIPv6Dest(const net::Destination& d) { return d.Address && net::IsIPv6(d.Address.Family()); }
bool IsIPDest(const net::Destination& d) { return d.Address && net::IsIP(d.Address.Family()); }
// The session table is keyed by this text, so the lookup in HandlePacket and the removal in
// connectionFinished must both build it from the session's source.
std::string Key(const net::Destination& d) { return d.String(); }
}  // namespace

// ---- link endpoint ----

// A further queue as the link of its shard.
class LinkEndpoint::QueueLink final : public ns::LinkWriter {
 public:
  explicit QueueLink(std::shared_ptr<UserspaceDevice> q) : q_(std::move(q)) {}
  bool WritePacket(std::span<const uint8_t> packet) override {
    std::span<const uint8_t> pieces[1] = {packet};
    return q_->WritePacket(pieces);
  }
  bool WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) override {
    return q_->WriteSegment(packet, segment_size);
  }

 private:
  std::shared_ptr<UserspaceDevice> q_;
};

// The parameter has been moved from by the time the queues are fetched, so they are read through
// device_, which must stay declared before queues_.
LinkEndpoint::LinkEndpoint(uint32_t mtu, std::shared_ptr<UserspaceDevice> device)
    : deviceMTU_(mtu), device_(std::move(device)), queues_(device_->ExtraQueues()) {
  for (auto& q : queues_) queueLinks_.push_back(std::make_unique<QueueLink>(q));
}

// The order matches the device list in Attach, so link i and read loop i belong to the same queue.
// The pointers are borrowed and hold only as long as the endpoint lives.
std::vector<ns::LinkWriter*> LinkEndpoint::Links() {
  std::vector<ns::LinkWriter*> links{this};
  for (auto& l : queueLinks_) links.push_back(l.get());
  return links;
}

// A loop started by Attach holds a shared reference to the endpoint, so dropping the outside
// references does not end it; that takes Attach(nullptr).
LinkEndpoint::~LinkEndpoint() {
  std::lock_guard lk(mu_);
  if (dispatcherCancel_) dispatcherCancel_();
}

// Cancelling signals the old loop but does not wait for it. It could not wait, because a loop
// whose read fails calls this on its own endpoint.
void LinkEndpoint::Attach(std::shared_ptr<ns::AsyncStack> dispatcher) {
  std::lock_guard lk(mu_);
  if (dispatcherCancel_) {
    dispatcherCancel_();
    dispatcherCancel_ = nullptr;
  }
  if (!dispatcher) return;
  auto made = base::WithCancel(base::Context::Background());
  base::Context ctx = made.first;
  dispatcherCancel_ = made.second;
  // The end signal is made before the thread starts, so a release right after Attach
  // already waits for this loop.
  auto self = shared_from_this();
  auto done = tovLoopMark(this);
  std::vector<std::shared_ptr<UserspaceDevice>> devices{device_};
  devices.insert(devices.end(), queues_.begin(), queues_.end());
  // The end is signalled once every queue's loop has ended.
  auto left = std::make_shared<std::atomic<size_t>>(devices.size());
  auto& rt = base::Runtime::Get();
  // Queues are read on the runtime's loops only when shards and queues pair up one to one. With
  // one queue and four loops the stack is asked for four shards, four does not equal one, and the
  // queue gets its own thread.
  const bool on_loops = rt.threads() > 1 && dispatcher->Shards() == devices.size() && !base::Runtime::CurrentIsManual();
  for (size_t i = 0; i < devices.size(); i++) {
    auto dev = devices[i];
    if (on_loops && dev->ReadableFd() >= 0) {
      // More queues than loops wrap around: with four loops, queue 5 is read on loop 1.
      auto ex = rt.LoopExecutor(i % rt.threads());
      boost::asio::co_spawn(ex, readOnLoop(ctx, self, dev, dispatcher), [done, left](std::exception_ptr) {
        // fetch_sub returns the value before the subtraction, so with three queues the loops see
        // 3, 2 and 1, and the one that sees 1 signals the end. The completion handler runs after
        // an exception too, so a loop that throws is still counted.
        if (left->fetch_sub(1) == 1) done->Set();
      });
      continue;
    }
    // The thread is detached, so everything it uses is captured by value; the shared pointers keep
    // the endpoint, device and stack alive until the loop returns.
    std::thread([ctx = ctx, self, dev, dispatcher, done, left] {
      dispatchLoop(ctx, self, dev, dispatcher);
      if (left->fetch_sub(1) == 1) done->Set();
    }).detach();
  }
}

bool LinkEndpoint::IsAttached() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(dispatcherCancel_);
}

bool LinkEndpoint::WritePacket(std::span<const uint8_t> packet) {
  std::span<const uint8_t> pieces[1] = {packet};
  return device_->WritePacket(pieces);
}

bool LinkEndpoint::WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) {
  return device_->WriteSegment(packet, segment_size);
}

size_t LinkEndpoint::WritePackets(std::span<const std::span<const uint8_t>> packets) {
  size_t n = 0;
  for (const auto& p : packets) {
    if (!WritePacket(p)) break;
    n++;
  }
  return n;
}

boost::asio::awaitable<base::Result<void>> readDevice(base::Context ctx, std::shared_ptr<UserspaceDevice> device,
                                                      std::function<void(const DevicePacket&)> deliver) {
  namespace asio = boost::asio;
  // The descriptor is the device's.
  ns::ReadableWatch watch(co_await asio::this_coro::executor, device->ReadableFd(), ctx);
  DrainGuess guess;
  while (!ctx.Err()) {
    size_t packets = 0;
    bool drained = false;
    while (!ctx.Err()) {
      // With the constants of DrainGuess, two wakes of one packet each settle the guess. Wakes 3
      // to 9 then stop after their first packet, and wake 10 reads on because skipped_ has reached
      // 8. Finding a second packet there resets the guess.
      if (packets == 1 && !guess.ReadOn()) break;
      auto r = device->ReadPacket();
      if (!r) co_return base::Fail(r.error());
      if (!*r) {
        drained = true;
        break;
      }
      packets++;
      // The packet is the device's and goes back with ReleasePacket, so deliver must be done with
      // its bytes, or have copied them, when it returns.
      deliver(**r);
      device->ReleasePacket();
    }
    guess.WakeEnded(packets, drained);
    if (ctx.Err()) break;
    const boost::system::error_code ec = co_await watch.Wait();
    // An aborted wait is no failure: the outer loop looks at the context again, ending with
    // success if it was cancelled and reading on otherwise.
    if (ec && ec != asio::error::operation_aborted) co_return base::Fail(base::Error::FromCode(ec).Wrap("wait"));
  }
  co_return base::Ok();
}

boost::asio::awaitable<void> readOnLoop(base::Context ctx, std::shared_ptr<LinkEndpoint> endpoint,
                                        std::shared_ptr<UserspaceDevice> device,
                                        std::shared_ptr<ns::AsyncStack> dispatcher) {
  auto deliver = [dispatcher](const DevicePacket& p) {
    if (p.version == 4 || p.version == 6) dispatcher->Deliver(p.data, p.checksum);
  };
  auto r = co_await readDevice(ctx, std::move(device), std::move(deliver));
  // All queues share one context, so a failed read on one of them ends the loops of the others as
  // well.
  if (!r) endpoint->Attach(nullptr);
}

void dispatchLoop(base::Context ctx, std::shared_ptr<LinkEndpoint> endpoint, std::shared_ptr<UserspaceDevice> device,
                  std::shared_ptr<ns::AsyncStack> dispatcher) {
  while (!ctx.Err()) {
    auto r = device->ReadPacket();
    if (!r) {
      endpoint->Attach(nullptr);
      return;
    }
    if (!*r) {
      // This blocks the calling thread, which is why this loop gets a thread of its own and must
      // not run on an event loop.
      device->Wait();
      continue;
    }
    const DevicePacket& p = **r;
    if (p.version == 4 || p.version == 6) dispatcher->Deliver(p.data, p.checksum);
    device->ReleasePacket();
  }
}

// ---- DNS hook ----

namespace {
std::mutex g_hook_mu;
std::shared_ptr<const TovDNSHook> g_hook;

// The caller gets a shared reference and runs the hook without the lock, so replacing the hook
// during a call leaves the old one alive until that call is over.
std::shared_ptr<const TovDNSHook> LoadHook() {
  std::lock_guard lk(g_hook_mu);
  return g_hook;
}
}  // namespace

void TovSetDNSHook(TovDNSHook hook) {
  std::lock_guard lk(g_hook_mu);
  // An empty function removes the hook, and LoadHook then returns null.
  g_hook = hook ? std::make_shared<const TovDNSHook>(std::move(hook)) : nullptr;
}

bool tovHandleDNS(udpConnectionHandler& handler, const net::Destination& src, const net::Destination& dst,
                  std::span<const uint8_t> payload) {
  if (dst.Port != net::Port(53)) return false;
  auto hook = LoadHook();
  if (!hook) return false;
  // The hook sees this copy only while it is being called; one that answers later has to keep its
  // own copy of the query.
  std::vector<uint8_t> copy(payload.begin(), payload.end());
  net::Destination from{dst.Address, net::Port(53), dst.Network};
  auto write = handler.writePacket;
  // The reply holds its own copy of the write function and both addresses, so it does not depend
  // on the handler still existing. The answer's source is the server the application asked.
  auto reply = [write, from, src](std::span<const uint8_t> answer) { return write(answer, from, src); };
  return (*hook)(copy, from, reply);
}

// ---- UDP sessions ----

bool udpConnectionHandler::HandlePacket(const net::Destination& src, const net::Destination& dst,
                                        std::span<const uint8_t> payload) {
  if (tovHandleDNS(*this, src, dst, payload)) return true;
  std::lock_guard lk(mu_);
  // The lookup inserts an empty slot for a new source, which the next step fills. Only the source
  // counts: a second datagram from the same port to another server joins the existing session and
  // carries its own destination along.
  auto& conn = udpConns_[Key(src)];
  if (!conn) {
    conn = std::make_shared<udpConn>(shared_from_this(), src, dst);
    handleConnection(conn, dst);
  }
  (void)conn->Enqueue(udpConn::Datagram{std::vector<uint8_t>(payload.begin(), payload.end()), dst});
  return true;
}

// Session and table refer to each other through shared pointers, and the erase breaks that cycle.
// A source that is not in the table is ignored, so closing a session again after its removal does
// nothing here.
void udpConnectionHandler::connectionFinished(const net::Destination& src) {
  std::lock_guard lk(mu_);
  auto it = udpConns_.find(Key(src));
  if (it == udpConns_.end()) return;
  it->second->egress.Close();
  udpConns_.erase(it);
}

void udpConnectionHandler::CloseAll() {
  std::lock_guard lk(mu_);
  for (auto& [key, conn] : udpConns_) conn->egress.Close();
  udpConns_.clear();
}

size_t udpConnectionHandler::Sessions() {
  std::lock_guard lk(mu_);
  return udpConns_.size();
}

udpConn::udpConn(std::shared_ptr<udpConnectionHandler> h, net::Destination s, net::Destination d)
    : handler(std::move(h)), src(std::move(s)), dst(std::move(d)) {
  // The context has no parent, so it ends through this session's own cancel function, called in
  // Close.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

boost::asio::awaitable<base::Result<size_t>> udpConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto d = co_await egress.Receive(ctx);
  if (!d) co_return base::Fail(d.error());
  // One read takes one datagram, and what does not fit is lost: a 1200-byte datagram read into 512
  // bytes returns 512, and the next read starts with the next datagram.
  size_t n = std::min(buf.size(), d->payload.size());
  if (n) std::memcpy(buf.data(), d->payload.data(), n);
  co_return n;
}

boost::asio::awaitable<buf::ReadResult> udpConn::ReadMultiBuffer() {
  buf::ReadResult out;
  base::Context ctx = ctx_;
  auto d = co_await egress.Receive(ctx);
  if (!d) {
    out.err = d.error();
    co_return out;
  }
  // A datagram larger than the standard buffer gets one of its own size, so it is never split over
  // two buffers.
  auto b = d->payload.size() <= size_t(buf::Size) ? buf::New() : buf::NewWithSize(int32_t(d->payload.size()));
  auto room = b.Extend(int32_t(d->payload.size()));
  if (!d->payload.empty()) std::memcpy(room.data(), d->payload.data(), d->payload.size());
  if (!(d->dst == dst)) b.UDP = d->dst;
  out.mb.push_back(std::move(b));
  co_return out;
}

boost::asio::awaitable<base::Result<void>> udpConn::Write(const base::Context&, std::span<const uint8_t> data) {
  // The direction is reversed: the packet leaves from the session's first destination and goes to
  // the application's source.
  auto r = handler->writePacket(data, dst, src);
  if (!r) co_return base::Fail(r.error());
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> udpConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (auto& b : mb) {
    if (b.IsNull()) continue;
    const net::Destination& from = b.UDP ? *b.UDP : dst;
    // A reply must come from an IP address of the same family as the session's destination, so an
    // IPv6 sender is dropped in an IPv4 session, as is a domain. Failed writes are ignored too,
    // and a lost datagram does not end the session.
    if (IsIPDest(from) && IsIPv6Dest(from) == IsIPv6Dest(dst)) (void)handler->writePacket(b.Bytes(), from, src);
    b.Release();
  }
  co_return base::Ok();
}

void udpConn::Close() {
  // Leaving the table comes first, so the next datagram from this source opens a new session; the
  // cancel then ends a ReadMultiBuffer that is still waiting.
  handler->connectionFinished(src);
  cancel_();
}

// The session stands in for the remote server, so its local address is the destination the
// application sent to. A destination without a raw form gives an empty address.
base::NetAddr udpConn::LocalAddr() const { return dst.RawNetAddr().value_or(base::NetAddr{}); }
base::NetAddr udpConn::RemoteAddr() const { return src.RawNetAddr().value_or(base::NetAddr{}); }

// ---- the stack wrapper ----

ns::StackOptions StackOptionsFor(uint32_t mtu, uint32_t gso_max) {
  ns::StackOptions o;
  o.mtu = mtu ? mtu : 1500;
  o.gso_max = gso_max;
  // Only what the device does not vouch for is checked (DevicePacket::checksum).
  o.verify_checksums = true;
  o.max_inflight = 65535;
  o.sack = true;
  o.moderate_rcvbuf = true;
  o.rcvbuf = {4096, 1 << 20, 8 << 20};
  o.sndbuf = {4096, 1 << 20, 6 << 20};
  return o;
}

stackUserspace::stackUserspace(base::Context ctx, std::shared_ptr<UserspaceTun> tun, base::Duration idleTimeout,
                               std::shared_ptr<Handler> handler)
    : ctx_(std::move(ctx)), tun_(std::move(tun)), idleTimeout_(idleTimeout), handler_(handler) {}

stackUserspace::~stackUserspace() { (void)Close(); }

namespace {

boost::asio::awaitable<void> HandleTcp(std::shared_ptr<Handler> handler, std::shared_ptr<LinkEndpoint> keep,
                                       ns::TcpForwardRequest req) {
  (void)keep;  // the stack writes into the endpoint while any request runs
  // Seen from the stack, the local end of the flow is the address the application dialled, so that
  // is where the connection has to go.
  net::Destination dest = ToDestination(req.flow().local, net::Network::TCP);
  const ns::IpAddr& ip = req.flow().local.ip;
  if (TovShouldRejectV6(std::span<const uint8_t>(ip.data(), ip.size()))) {
    req.Complete(true);
    co_return;
  }
  base::Context ctx = handler->ctx();
  auto conn = co_await req.CreateEndpoint(ctx);
  if (!conn) {
    errors::LogError(ctx, conn.error().Text());
    req.Complete(true);
    co_return;
  }
  (*conn)->SetKeepAlive(false);
  base::ConnPtr c = *conn;
  co_await handler->HandleConnection(c, dest);
  (*conn)->Close();
  req.Complete(false);
}

// The TCP callback is a plain function that must return an awaitable, so the refusing path needs a
// coroutine that ends at once.
boost::asio::awaitable<void> Refused(ns::TcpForwardRequest req) {
  (void)req;
  co_return;
}

boost::asio::awaitable<void> RunUdpSession(std::shared_ptr<Handler> handler, std::shared_ptr<udpConn> conn,
                                           net::Destination dst) {
  base::ConnPtr c = conn;
  co_await handler->HandleConnection(c, dst);
}

}  // namespace

base::Result<void> stackUserspace::Start() {
  auto handler = handler_.lock();
  if (!handler) return base::Fail("tun handler is gone");
  auto ep = tun_->newEndpoint();
  if (!ep) return base::Fail(ep.error());
  endpoint_ = *ep;
  // One shard per loop: connections on different loops never wait for one another's lock.
  // With several queues, one shard per queue, writing to it only: the kernel then sends a
  // flow's packets to its shard's queue.
  const auto links = endpoint_->Links();
  const auto opts = StackOptionsFor(endpoint_->MTU(), endpoint_->MaxSegmentedPacket());
  stack_ = links.size() > 1
               ? ns::AsyncStack::Create(links, opts, handler->clock())
               : ns::AsyncStack::Create(endpoint_.get(), opts, handler->clock(), base::Runtime::Get().threads());
  std::shared_ptr<LinkEndpoint> keep = endpoint_;
  std::weak_ptr<Handler> weak = handler;
  // The lambda is not a coroutine itself: it hands what it captured to HandleTcp as parameters,
  // which then live in that coroutine's frame for as long as the request runs.
  stack_->SetTcpHandler([weak, keep](ns::TcpForwardRequest req) -> boost::asio::awaitable<void> {
    auto h = weak.lock();
    if (!h) {
      req.Complete(true);
      return Refused(std::move(req));
    }
    return HandleTcp(std::move(h), keep, std::move(req));
  });
  // The stack is held weakly here, so a session or a DNS reply that outlives it gets an error
  // instead of keeping it alive.
  std::weak_ptr<ns::AsyncStack> weak_stack = stack_;
  udp_ = std::make_shared<udpConnectionHandler>(
      [weak](std::shared_ptr<udpConn> conn, net::Destination dst) {
        auto h = weak.lock();
        if (!h) {
          conn->Close();
          return;
        }
        h->tasks().Spawn(RunUdpSession(h, std::move(conn), std::move(dst)));
      },
      [weak_stack](std::span<const uint8_t> payload, const net::Destination& from,
                   const net::Destination& to) -> base::Result<void> {
        auto s = weak_stack.lock();
        if (!s) return base::Fail("failed to write raw udp packet back to stack: stack closed");
        auto r = s->WriteRawUdp(payload, ToSockAddr(from), ToSockAddr(to));
        if (!r) return base::Fail(base::Errorf("failed to write raw udp packet back to stack: %w", r.error()));
        return base::Ok();
      });
  std::weak_ptr<udpConnectionHandler> weak_udp = udp_;
  stack_->SetUdpHandler([weak_udp](const ns::FlowId& flow, std::span<const uint8_t> payload) {
    // An empty datagram is reported as not taken and opens no session.
    if (payload.empty()) return false;
    auto u = weak_udp.lock();
    if (!u) return false;
    return u->HandlePacket(ToDestination(flow.remote, net::Network::UDP), ToDestination(flow.local, net::Network::UDP),
                           payload);
  });
  // Attaching comes last, since packets may arrive at once and both handlers must be in place by
  // then.
  endpoint_->Attach(stack_);
  return base::Ok();
}

base::Result<void> stackUserspace::writeRawUDPPacket(std::span<const uint8_t> payload, const net::Destination& from,
                                                     const net::Destination& to) {
  if (!udp_) return base::Fail("failed to write raw udp packet back to stack: stack not started");
  return udp_->writePacket(payload, from, to);
}

// The read loops are told to stop first, then the stack closes, then the sessions end. stack_
// stays set, so the destructor runs these steps again after an explicit Close, and each of them
// has to bear that.
base::Result<void> stackUserspace::Close() {
  if (!stack_) return base::Ok();
  if (endpoint_) endpoint_->Attach(nullptr);
  stack_->Close();
  if (udp_) udp_->CloseAll();
  return base::Ok();
}

}  // namespace vorn::proxy::tun
