/*
 * Accepts inbound traffic over TCP, Unix sockets and UDP, and hands each connection or flow to the
 * protocol's Process with a context that carries an id, the inbound record and the sniffing
 * settings. The stream workers spawn one task per accepted connection; the UDP worker sorts the
 * datagrams of one socket into flows, each read through a pipe. Listener callbacks hold the worker
 * weakly and running tasks hold it strongly, so it lives until its tasks end. `mu_` guards the
 * listener or hub and the flow table, and is not held across an await. The plain Close stops
 * things without waiting; the bounded one also awaits the tasks.
 */
#include "vorn-core/app/proxyman/inbound/worker.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/runtime.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/ctx/ctx.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/transport/internet/stat/stat.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::proxyman::inbound {
namespace {

namespace asio = boost::asio;

// Compared with the socket setting's `tproxy` value cast to int in tcpWorker::callback, so these
// numbers must match that enum.
constexpr int kTProxy = 1;
constexpr int kRedirect = 2;
// Bytes that may wait in one flow's pipe, 16384; what does not fit is dropped.
constexpr int32_t kFlowPipeLimit = 16 * 1024;
// Compared with a strict "greater than" in clean: a flow idle for exactly 120 seconds stays.
constexpr int64_t kFlowIdleSeconds = 120;
constexpr size_t kHubCapacity = udp::Hub::kDefaultCapacity;

// Builds a new record for each connection or flow, with the configured lists copied in. Without a
// sniffing configuration the request keeps its defaults.
std::shared_ptr<session::Content> NewContent(const std::shared_ptr<const app::proxyman::SniffingConfig>& sc) {
  auto content = std::make_shared<session::Content>();
  if (sc) {
    auto& r = content->SniffingRequest;
    r.Enabled = sc->enabled();
    r.OverrideDestinationForProtocol.assign(sc->destination_override().begin(), sc->destination_override().end());
    r.ExcludeForDomain.assign(sc->domains_excluded().begin(), sc->domains_excluded().end());
    r.MetadataOnly = sc->metadata_only();
    r.RouteOnly = sc->route_only();
  }
  return content;
}

net::Destination WithNetwork(net::Address a, net::Port p, net::Network n) { return net::Destination{a, p, n}; }

bool IsUnspecified(const net::Address& a) { return a == net::UnspecifiedIPv4 || a == net::UnspecifiedIPv6; }

// Converts a kernel socket address. The address bytes are already in network order and are taken
// as they are, while the port needs ntohs: bytes 0x1F 0x90 become 8080. The network is set to TCP
// since just the redirect lookup for TCP connections uses this. Other families give nothing.
std::optional<net::Destination> FromRaw(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&a.sin_addr);
    return net::Destination{net::IPAddress(std::span<const uint8_t>(b, 4)), net::Port(ntohs(a.sin_port)),
                            net::Network::TCP};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&a.sin6_addr);
    return net::Destination{net::IPAddress(std::span<const uint8_t>(b, 16)), net::Port(ntohs(a.sin6_port)),
                            net::Network::TCP};
  }
  return std::nullopt;
}

// The socket under wrappers (counting, PROXY protocol) that have one.
int SocketOf(base::Conn& conn) {
  // Starts with the connection itself and goes inward until a layer has a descriptor; 0 is a valid
  // one, so just negative values are passed over.
  for (base::Conn* c = &conn; c; c = c->Inner()) {
    if (const int fd = c->NativeHandle(); fd >= 0) return fd;
  }
  return -1;
}

// The close's own result, else the wait's.
base::Result<void> JoinClose(const base::Result<void>& closed, const base::Result<void>& waited) {
  if (!closed) return closed;
  return waited;
}

// The listener's close result and then the protocol object's, as one.
base::Result<void> CloseWorkerProxy(const base::Result<void>& listener, const std::shared_ptr<proxy::Inbound>& proxy) {
  std::string texts;
  bool failed = false;
  if (!listener) {
    failed = true;
    texts += listener.error().Text();
  }
  if (auto r = common::Close(proxy); !r) {
    failed = true;
    texts += r.error().Text();
  }
  if (failed) return base::Fail(errors::New("failed to close all resources").Base(errors::New(texts)));
  return base::Ok();
}

base::Result<void> CloseWorker(internet::ListenerPtr& hub, const std::shared_ptr<proxy::Inbound>& proxy) {
  // No listener means that the worker never listened or was already closed. The protocol object is
  // then left alone, so a repeated Close does not close it twice.
  if (!hub) return base::Ok();
  auto r = hub->Close();
  hub.reset();
  return CloseWorkerProxy(r, proxy);
}

// As CloseWorker, with the listener's tasks awaited, then the worker's connections ended and
// awaited: within `bound` in all.
asio::awaitable<base::Result<void>> CloseWorkerWithin(internet::ListenerPtr hub, std::shared_ptr<proxy::Inbound> proxy,
                                                      base::TaskGroup& tasks, base::Duration bound,
                                                      base::Clock& clock) {
  // One budget covers both waits: with a bound of 5 seconds and a listener that takes 2, the
  // connections get the remaining 3.
  common::CloseBudget budget(bound, clock);
  base::Result<void> closed = base::Ok();
  if (hub) {
    auto l = co_await hub->Close(budget.Left());
    closed = CloseWorkerProxy(l, proxy);
  }
  // Runs even without a listener, so a bounded Close after a plain one still waits for the
  // connections. The listener goes first so that it stops handing over new ones.
  auto t = co_await tasks.Close(budget.Left(), clock);
  co_return JoinClose(closed, t);
}

}  // namespace

// Tells whether an address belongs to one of this machine's interfaces. Bytes that form no
// address, and a failed interface query, both give false, which the caller takes as no loop.
bool IsLocal(std::span<const uint8_t> ip) {
  const net::Address want = net::IPAddress(ip);
  if (!want) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // `found` ends the loop in place of a return, so that the list is freed on each path.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface entry may come without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      found = net::IPAddress(std::span<const uint8_t>(b, 4)) == want;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      found = net::IPAddress(std::span<const uint8_t>(b, 16)) == want;
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<net::Destination> OriginalDestination(base::Conn& conn, int tproxyMode) {
  if (tproxyMode == kTProxy) {
    const base::NetAddr local = conn.LocalAddr();
    if (local.Empty()) return std::nullopt;
    net::Destination d = net::DestinationFromAddr(local);
    d.Network = net::Network::TCP;
    return d;
  }
  if (tproxyMode != kRedirect) return std::nullopt;
  const int fd = SocketOf(conn);
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) == 0) return FromRaw(ss);
  // getsockopt writes to `len`, so it is set again before the IPv6 query.
  len = sizeof ss;
  if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len) == 0) return FromRaw(ss);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// TCP

tcpWorker::tcpWorker(WorkerSettings s, net::Address address, net::Port port, bool recvOrigDest)
    : address(std::move(address)), port(port), s_(std::move(s)), recvOrigDest(recvOrigDest), tasks_(s_.ctx) {}

tcpWorker::~tcpWorker() = default;

asio::awaitable<base::Result<void>> tcpWorker::Start() {
  // Not derived from the worker's own context: cancelling that context is not what ends the
  // listener, Close is.
  base::Context lctx = base::Context::Background();
  // A Hysteria inbound's listener authenticates against its user table and carries UDP.
  if (auto* hy = dynamic_cast<hysteria::ctx::ValidatorSource*>(s_.proxy.get())) {
    lctx = hysteria::ctx::ContextWithRequireDatagram(
        hysteria::ctx::ContextWithValidator(lctx, hy->HysteriaInboundValidator()));
  }
  // Weak because the worker owns the listener and the listener owns this callback: a shared
  // pointer would make a cycle and keep both alive.
  std::weak_ptr<tcpWorker> weak = weak_from_this();
  internet::ConnHandler handler = [weak](base::ConnPtr conn) {
    auto self = weak.lock();
    // The worker went away between accept and callback, so no one else would close this
    // connection.
    if (!self) {
      conn->Close();
      return;
    }
    self->tasks_.Spawn(serve(self, std::move(conn)));
  };
  auto l = co_await internet::ListenTCP(lctx, address, port, s_.stream, std::move(handler));
  if (!l) co_return base::Fail(errors::New("failed to listen TCP on ", port.String()).Base(l.error()).AtWarning());
  // Taken after the await, so the lock is not held while suspended. A connection may be accepted
  // before `hub` is set; ListenerAddr then falls back to the configured address.
  std::lock_guard lk(mu_);
  hub = *l;
  co_return base::Ok();
}

base::NetAddr tcpWorker::ListenerAddr() const {
  std::lock_guard lk(mu_);
  if (hub) return hub->Addr();
  // Not listening (yet): the address it was given.
  return net::Destination{address, port, net::Network::TCP}.RawNetAddr().value_or(base::NetAddr{});
}

// A static coroutine that takes the worker by value: its frame holds the shared pointer, so `this`
// stays valid inside callback until the connection ends.
asio::awaitable<void> tcpWorker::serve(std::shared_ptr<tcpWorker> self, base::ConnPtr conn) {
  co_await self->callback(std::move(conn));
}

// Serves one accepted connection to its end: finds the original destination, refuses loops, builds
// the session context, runs the protocol and then lets go of the connection. The context descends
// from the task group's, so closing the group cancels it.
asio::awaitable<void> tcpWorker::callback(base::ConnPtr conn) {
  auto [ctx, cancel] = base::WithCancel(tasks_.ctx());
  ctx = ctx::ContextWithID(ctx, ctx::NewID());
  auto ob = std::make_shared<session::Outbound>();
  if (recvOrigDest) {
    const int mode = s_.stream && s_.stream->SocketSettings ? static_cast<int>(s_.stream->SocketSettings->tproxy()) : 0;
    std::optional<net::Destination> dest = OriginalDestination(*conn, mode);
    if (dest && dest->IsValid()) {
      bool loops;
      if (IsUnspecified(address)) {
        loops = dest->Port == port && net::IsIP(dest->Address.Family()) && IsLocal(dest->Address.IP());
      } else {
        loops = ListenerAddr().String() == dest->NetAddr();
      }
      if (loops) {
        cancel();
        conn->Close();
        errors::LogError(ctx, "loopback connection detected");
        co_return;
      }
      ob->Target = *dest;
    }
  }
  ctx = session::ContextWithOutbounds(ctx, {ob});
  // Wrapped before the inbound record is filled, so that the record and the protocol share the
  // same counted connection.
  if (s_.uplinkCounter || s_.downlinkCounter) {
    conn = std::make_shared<stat::CounterConnection>(conn, s_.uplinkCounter, s_.downlinkCounter);
  }
  auto in = std::make_shared<session::Inbound>();
  in->Source = net::DestinationFromAddr(conn->RemoteAddr());
  in->Local = net::DestinationFromAddr(conn->LocalAddr());
  in->Gateway = WithNetwork(address, port, net::Network::TCP);
  in->Tag = s_.tag;
  in->Conn = conn;
  ctx = session::ContextWithInbound(ctx, in);
  ctx = session::ContextWithContent(ctx, NewContent(s_.sniffingConfig));
  auto proxy = s_.proxy;
  auto dispatcher = s_.dispatcher;
  auto r = co_await proxy->Process(ctx, net::Network::TCP, conn, dispatcher);
  // An error from the protocol is logged at info level and goes no further; the clean-up below
  // runs either way.
  if (!r) errors::LogInfoInner(ctx, r.error(), "connection ends");
  cancel();
  conn->Close();
  // The socket keeps the context of its last operation, and the context this record: let
  // go of the connection so that the two do not keep each other alive.
  in->Conn = nullptr;
}

base::Result<void> tcpWorker::Close() {
  internet::ListenerPtr l;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock and closed outside it. `hub` is left empty, so a second Close finds
    // nothing to do and ListenerAddr gives the configured address.
    l = std::move(hub);
  }
  return CloseWorker(l, s_.proxy);
}

asio::awaitable<base::Result<void>> tcpWorker::Close(base::Duration bound) {
  internet::ListenerPtr l;
  {
    std::lock_guard lk(mu_);
    l = std::move(hub);
  }
  // The listener and connection tasks share `bound`; the worker must outlive this wait because the
  // task group is passed by reference.
  auto r = co_await CloseWorkerWithin(std::move(l), s_.proxy, tasks_, bound, *s_.clock);
  co_return r;
}

// ---------------------------------------------------------------------------------------
// Unix

dsWorker::dsWorker(WorkerSettings s, net::Address address)
    : address(std::move(address)), s_(std::move(s)), tasks_(s_.ctx) {}

dsWorker::~dsWorker() = default;

asio::awaitable<base::Result<void>> dsWorker::Start() {
  base::Context lctx = base::Context::Background();
  // Held weakly for the same reason as in tcpWorker::Start: the listener's callback must not own
  // the worker that owns the listener.
  std::weak_ptr<dsWorker> weak = weak_from_this();
  internet::ConnHandler handler = [weak](base::ConnPtr conn) {
    auto self = weak.lock();
    if (!self) {
      conn->Close();
      return;
    }
    self->tasks_.Spawn(serve(self, std::move(conn)));
  };
  auto l = co_await internet::ListenUnix(lctx, address, s_.stream, std::move(handler));
  if (!l) {
    co_return base::Fail(
        errors::New("failed to listen Unix Domain Socket on ", address.String()).Base(l.error()).AtWarning());
  }
  std::lock_guard lk(mu_);
  hub = *l;
  co_return base::Ok();
}

// Holds the worker for as long as the connection is served, as tcpWorker::serve does.
asio::awaitable<void> dsWorker::serve(std::shared_ptr<dsWorker> self, base::ConnPtr conn) {
  co_await self->callback(std::move(conn));
}

// The Unix counterpart of tcpWorker::callback. It looks up no original destination and puts no
// outbound list into the context.
asio::awaitable<void> dsWorker::callback(base::ConnPtr conn) {
  auto [ctx, cancel] = base::WithCancel(tasks_.ctx());
  ctx = ctx::ContextWithID(ctx, ctx::NewID());
  if (s_.uplinkCounter || s_.downlinkCounter) {
    conn = std::make_shared<stat::CounterConnection>(conn, s_.uplinkCounter, s_.downlinkCounter);
  }
  auto in = std::make_shared<session::Inbound>();
  in->Source = net::DestinationFromAddr(conn->RemoteAddr());
  in->Local = net::DestinationFromAddr(conn->LocalAddr());
  // A Unix socket has no port, so the gateway carries the path address with port 0.
  in->Gateway = WithNetwork(address, net::Port(0), net::Network::UNIX);
  in->Tag = s_.tag;
  in->Conn = conn;
  ctx = session::ContextWithInbound(ctx, in);
  ctx = session::ContextWithContent(ctx, NewContent(s_.sniffingConfig));
  auto proxy = s_.proxy;
  auto dispatcher = s_.dispatcher;
  auto r = co_await proxy->Process(ctx, net::Network::UNIX, conn, dispatcher);
  if (!r) errors::LogInfoInner(ctx, r.error(), "connection ends");
  cancel();
  conn->Close();
  // The socket keeps the context of its last operation, and the context this record: let
  // go of the connection so that the two do not keep each other alive.
  in->Conn = nullptr;
}

base::Result<void> dsWorker::Close() {
  internet::ListenerPtr l;
  {
    std::lock_guard lk(mu_);
    // Emptying `hub` here makes a repeated Close skip the listener and the protocol object.
    l = std::move(hub);
  }
  return CloseWorker(l, s_.proxy);
}

asio::awaitable<base::Result<void>> dsWorker::Close(base::Duration bound) {
  internet::ListenerPtr l;
  {
    std::lock_guard lk(mu_);
    l = std::move(hub);
  }
  auto r = co_await CloseWorkerWithin(std::move(l), s_.proxy, tasks_, bound, *s_.clock);
  co_return r;
}

// ---------------------------------------------------------------------------------------
// UDP flows

udpConn::udpConn(std::shared_ptr<buf::Reader> reader, std::shared_ptr<buf::Writer> writer,
                 std::shared_ptr<udp::Hub> hub, net::Destination source, base::NetAddr remote, base::NetAddr local,
                 std::shared_ptr<stats::Counter> uplink, std::shared_ptr<stats::Counter> downlink, base::Clock& clock)
    : writer(std::move(writer)),
      reader(std::move(reader)),
      hub(std::move(hub)),
      source(std::move(source)),
      remote(std::move(remote)),
      local(std::move(local)),
      uplink(std::move(uplink)),
      downlink(std::move(downlink)),
      clock_(clock) {}

// Stored in whole seconds of the wall clock, the same unit and clock that clean subtracts from.
void udpConn::updateActivity() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  lastActivityTime.store(static_cast<int64_t>(now));
}

asio::awaitable<buf::ReadResult> udpConn::ReadMultiBuffer() {
  buf::ReadResult r = co_await reader->ReadMultiBuffer();
  // A read that ends in an error neither counts bytes nor refreshes the idle time.
  if (r.err) co_return r;
  updateActivity();
  if (uplink) uplink->Add(r.mb.Len());
  co_return r;
}

asio::awaitable<base::Result<size_t>> udpConn::Read(const base::Context&, std::span<uint8_t>) {
  co_return base::Fail(errors::New("not implemented"));
}

asio::awaitable<base::Result<void>> udpConn::Write(const base::Context& ctx, std::span<const uint8_t> d) {
  // A local copy keeps the hub alive until the send has finished.
  auto h = hub;
  const base::Context wctx = ctx;
  // Each call sends one datagram from the shared socket back to the flow's client.
  auto r = co_await h->WriteTo(wctx, d, source);
  if (r && downlink) downlink->Add(static_cast<int64_t>(*r));
  if (!r) co_return base::Fail(r.error());
  updateActivity();
  co_return base::Ok();
}

// Ends a flow from any side: cancels its context, marks it done so that getConnection stops
// reusing it, and closes the pipe's writing end. It can run more than once for a flow, for example
// by the sweep and then at the end of runFlow, so each step must tolerate repetition.
void udpConn::Close() {
  std::function<void()> c;
  {
    std::lock_guard lk(cancelMu);
    // Copied under the lock and called outside it, since cancelling may run code that needs locks
    // of its own. It is empty until callback has set it.
    c = cancel;
  }
  if (c) c();
  (void)done->Close();
  (void)common::Close(writer);
}

// ---------------------------------------------------------------------------------------
// UDP worker

udpWorker::udpWorker(WorkerSettings s, net::Address address, net::Port port, bool cone)
    : s_(std::move(s)), address(std::move(address)), port(port), cone(cone), tasks_(s_.ctx) {}

udpWorker::~udpWorker() {
  // The timer holds the worker weakly and so does not stop this destructor from running; it is
  // stopped here if Close has not already taken it.
  if (checker) (void)checker->Close();
}

asio::awaitable<base::Result<void>> udpWorker::Start() {
  {
    std::lock_guard lk(mu_);
    activeConn.clear();
    activeConn.reserve(16);
  }
  base::Context lctx = base::Context::Background();
  auto h = udp::Hub::ListenUDP(lctx, address, port, s_.stream, udp::Hub::Options{kHubCapacity});
  if (!h) co_return base::Fail(h.error());
  std::weak_ptr<udpWorker> weak = weak_from_this();
  {
    std::lock_guard lk(mu_);
    hub = *h;
    // Created here but started by callback when a new flow appears, so an idle worker runs no
    // timer.
    checker = std::make_shared<task::Periodic>(
        std::chrono::seconds(60),
        [weak]() -> base::Result<void> {
          auto self = weak.lock();
          if (!self) return base::Fail(errors::New("worker is gone"));
          return self->clean();
        },
        *s_.clock);
  }
  // The receive loop gets a loop of its own choosing by the runtime and holds the worker until the
  // hub's queue ends.
  tasks_.Spawn(handlePackets(shared_from_this(), *h), base::Runtime::Get().NextLoop());
  co_return base::Ok();
}

// Handles datagrams one after another, which keeps their order within a flow and lets the first
// one finish setting up its flow before the next is looked at. Receive fails once the queue is
// closed, and that ends the loop.
asio::awaitable<void> udpWorker::handlePackets(std::shared_ptr<udpWorker> self, std::shared_ptr<udp::Hub> hub) {
  auto& packets = hub->Receive();
  const base::Context ctx;
  while (true) {
    auto p = co_await packets.Receive(ctx);
    if (!p) break;
    co_await self->callback(std::move(p->Payload), p->Source, p->Target);
  }
}

asio::awaitable<void> udpWorker::callback(buf::Buffer b, net::Destination source, net::Destination originalDest) {
  // The key decides what counts as one flow. With `cone` it is the source alone: a client port
  // that sends to two servers gets one flow. Without it the destination is part of the key and the
  // same client gets two. When no original destination is known, both ways use the source alone.
  connID id{source, net::Destination{}};
  if (originalDest.IsValid()) {
    if (!cone) id.dest = originalDest;
    // Each datagram carries its own destination, since the datagrams of one cone flow may go to
    // different ones.
    b.UDP = originalDest;
  }
  auto [conn, existed] = getConnection(id);
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  // The pipe drops what does not fit: this write never waits.
  auto w = conn->writer;
  auto wr = co_await w->WriteMultiBuffer(std::move(mb));
  (void)wr;
  // A known flow already has a task that reads the pipe. For a new one the datagram is in the pipe
  // before that task is spawned, so its first read finds data.
  if (existed) co_return;
  std::shared_ptr<task::Periodic> c;
  {
    std::lock_guard lk(mu_);
    c = checker;
  }
  // The sweep gives up when the table is empty, so each new flow asks for it again.
  if (c) (void)c->Start();
  auto [ctx, cancel] = base::WithCancel(tasks_.ctx());
  {
    std::lock_guard lk(conn->cancelMu);
    // Stored before the task is spawned, so that closing the flow can cancel the context its
    // protocol runs under.
    conn->cancel = cancel;
  }
  tasks_.Spawn(runFlow(shared_from_this(), ctx, id, conn, source, originalDest), base::Runtime::Get().Here());
}

// Runs the protocol over one flow, from its first datagram until Process returns. The outbound
// target is the destination of that first datagram, even if later ones of a cone flow go
// elsewhere. Unlike the stream workers, it leaves the inbound record's Conn unset.
asio::awaitable<void> udpWorker::runFlow(std::shared_ptr<udpWorker> self, base::Context ctx, connID id,
                                         std::shared_ptr<udpConn> conn, net::Destination source,
                                         net::Destination originalDest) {
  ctx = ctx::ContextWithID(ctx, ctx::NewID());
  auto ob = std::make_shared<session::Outbound>();
  if (originalDest.IsValid()) ob->Target = originalDest;
  ctx = session::ContextWithOutbounds(ctx, {ob});
  net::Destination local;
  {
    std::shared_ptr<udp::Hub> hub;
    {
      std::lock_guard lk(self->mu_);
      hub = self->hub;
    }
    if (hub) local = net::DestinationFromAddr(hub->Addr());
  }
  local.Network = net::Network::UDP;
  // A socket bound to all addresses says nothing of the family in use, so the family is taken from
  // the client: with a hub on [::] and an IPv4 source, Local becomes 0.0.0.0.
  if (local.Address && IsUnspecified(local.Address)) {
    const bool v4 = source.Address && net::IsIPv4(source.Address.Family());
    local.Address = v4 ? net::UnspecifiedIPv4 : net::UnspecifiedIPv6;
  }
  auto in = std::make_shared<session::Inbound>();
  in->Source = source;
  in->Local = local;
  in->Gateway = WithNetwork(self->address, self->port, net::Network::UDP);
  in->Tag = self->s_.tag;
  ctx = session::ContextWithInbound(ctx, in);
  ctx = session::ContextWithContent(ctx, NewContent(self->s_.sniffingConfig));
  auto proxy = self->s_.proxy;
  auto dispatcher = self->s_.dispatcher;
  base::ConnPtr c = conn;
  auto r = co_await proxy->Process(ctx, net::Network::UDP, c, dispatcher);
  if (!r) errors::LogInfoInner(ctx, r.error(), "connection ends");
  conn->Close();
  bool expected = false;
  // The `inactive` flag goes from false to true once, and whoever flips it takes the flow out of
  // the table. If the sweep or Close came first, there is nothing to remove here.
  if (conn->inactive.compare_exchange_strong(expected, true)) self->removeConn(id);
}

// Finds the live flow of a key or makes one; the bool tells which. Search and insertion happen
// under one lock, so two callers cannot both create a flow for the same key.
std::pair<std::shared_ptr<udpConn>, bool> udpWorker::getConnection(const connID& id) {
  std::lock_guard lk(mu_);
  // A flow that is done may still be in the table until its task ends. It takes no more data, so a
  // new flow takes its place.
  if (auto it = activeConn.find(id); it != activeConn.end() && !it->second->done->Done()) {
    it->second->updateActivity();
    return {it->second, true};
  }
  // Overflow is discarded so that one slow protocol task cannot hold up the receive loop that
  // serves all flows.
  auto [r, w] = pipe::New({pipe::DiscardOverflow(), pipe::WithSizeLimit(kFlowPipeLimit)});
  base::NetAddr remote{"udp", "", id.src.Port.Value()};
  if (id.src.Address) remote = *net::Destination{id.src.Address, id.src.Port, net::Network::UDP}.RawNetAddr();
  base::NetAddr local{"udp", "", port.Value()};
  // RawNetAddr gives an optional, so it is dereferenced just for an IP; otherwise the local
  // address has an empty host and the port.
  if (address && net::IsIP(address.Family())) {
    local = *net::Destination{address, port, net::Network::UDP}.RawNetAddr();
  }
  auto conn =
      std::make_shared<udpConn>(r, w, hub, id.src, remote, local, s_.uplinkCounter, s_.downlinkCounter, *s_.clock);
  // Without this first stamp the sweep could take the new flow for one that has long been idle.
  conn->updateActivity();
  activeConn[id] = conn;
  return {conn, false};
}

void udpWorker::removeConn(const connID& id) {
  std::lock_guard lk(mu_);
  activeConn.erase(id);
}

size_t udpWorker::ActiveFlows() {
  std::lock_guard lk(mu_);
  return activeConn.size();
}

// The periodic sweep of idle flows. With runs every 60 seconds, a flow last active at second 0
// survives the one at 120, because 120 is not greater than 120, and is closed at 180.
base::Result<void> udpWorker::clean() {
  std::vector<std::shared_ptr<udpConn>> closing;
  {
    std::lock_guard lk(mu_);
    // This failure is the signal that ends the periodic task, not a fault.
    if (activeConn.empty()) return base::Fail(errors::New("no more connections. stopping..."));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(s_.clock->WallNow().time_since_epoch()).count();
    for (auto it = activeConn.begin(); it != activeConn.end();) {
      auto& conn = it->second;
      if (now - conn->LastActivityTime() > kFlowIdleSeconds) {
        bool expected = false;
        closing.push_back(conn);
        // If the flag was already set, another party is removing the flow, and the entry is left
        // to it.
        if (conn->inactive.compare_exchange_strong(expected, true)) {
          it = activeConn.erase(it);
          continue;
        }
      }
      ++it;
    }
    if (activeConn.empty()) {
      // Erasing entries does not shrink a hash table, so after a burst of flows the grown one is
      // swapped for a small one.
      decltype(activeConn) fresh;
      fresh.reserve(16);
      activeConn.swap(fresh);
    }
  }
  // Closing cancels the flows' contexts: done outside the lock, since their tasks take it.
  for (auto& c : closing) c->Close();
  return base::Ok();
}

// Stops the socket, the flows, the sweep and the protocol object in that order, without waiting
// for tasks. Failures of the last two are gathered into one error; the socket's result is ignored.
base::Result<void> udpWorker::Close() {
  std::shared_ptr<udp::Hub> h;
  std::shared_ptr<task::Periodic> c;
  std::vector<std::shared_ptr<udpConn>> flows;
  {
    std::lock_guard lk(mu_);
    h = hub;
    c = std::move(checker);
    for (auto& [id, conn] : activeConn) {
      bool expected = false;
      // Claiming the flag under the lock keeps runFlow from removing entries from a table that is
      // cleared here. The flows themselves are closed later, outside the lock.
      if (conn->inactive.compare_exchange_strong(expected, true)) flows.push_back(conn);
    }
    activeConn.clear();
  }
  if (h) (void)h->Close();
  // With the socket closed no flow can answer any more: end them, so that their protocol
  // tasks (and with them this worker) do not wait for an idle time-out that no sweep runs.
  for (auto& f : flows) f->Close();
  std::string texts;
  bool failed = false;
  if (c) {
    if (auto r = c->Close(); !r) {
      failed = true;
      texts += r.error().Text();
    }
  }
  if (auto r = common::Close(s_.proxy); !r) {
    failed = true;
    texts += r.error().Text();
  }
  if (failed) return base::Fail(errors::New("failed to close all resources").Base(errors::New(texts)));
  return base::Ok();
}

asio::awaitable<base::Result<void>> udpWorker::Close(base::Duration bound) {
  common::CloseBudget budget(bound, *s_.clock);
  std::shared_ptr<udp::Hub> h;
  {
    std::lock_guard lk(mu_);
    h = hub;
  }
  // The plain Close goes first because it ends the receive loop and cancels the flows; waiting
  // before that would use up the budget on tasks with no reason to end.
  auto r = Close();
  if (h) (void)co_await h->Close(budget.Left());
  auto t = co_await tasks_.Close(budget.Left(), *s_.clock);
  // A failure to close is reported ahead of a failed wait for the tasks.
  co_return JoinClose(r, t);
}

}  // namespace vorn::proxyman::inbound
