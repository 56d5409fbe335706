/*
 * Opens outgoing sockets by one of two routes. A UDP destination without both a bind address and a
 * bind port gets an unconnected socket that only listens locally; everything else is dialed under
 * a time limit. On both routes a control callback runs the registered controllers and then applies
 * the socket options, logging failures instead of returning them. Datagram sockets come back
 * wrapped as connections, and the wrapper decides per write whether to name the destination. Each
 * dial copies the controller list, so controllers have to be registered before dialing starts.
 */
#include "vorn-core/transport/internet/system_dialer.h"

#include <chrono>

#include "platform/win/sockopt/sockopt.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/sockopt.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;
namespace win = platform::win;
using namespace std::chrono_literals;

constexpr base::Duration kConnectTimeout = 16s;
// Seconds, used for both the idle time and the interval.
constexpr int kDefaultKeepAlive = 45;

std::string DialNetwork(net::Network n) {
  switch (n) {
    case net::Network::TCP:
      return "tcp";
    case net::Network::UDP:
      return "udp";
    case net::Network::UNIX:
      return "unix";
    default:
      return "unknown";
  }
}

// An IP without brackets, or the domain.
std::string HostText(const net::Address& a) {
  if (!a) return {};
  std::string s = a.String();
  // "[::1]" has 5 characters, so 3 are taken from index 1, which leaves "::1".
  if (s.starts_with("[")) s = s.substr(1, s.size() - 2);
  return s;
}

// True when the dial should not bind a particular local address: none given, a domain, or 0.0.0.0.
// Only four-byte addresses are tested for zero, so an all-zero IPv6 source returns false and is
// used as a bind address.
bool IsWildcardOrNone(const net::Address& a) {
  if (!a || net::IsDomain(a.Family())) return true;
  const auto ip = a.IP();
  if (ip.size() != 4) return false;
  return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
}

// Switching off writes an explicit 0 and stops before the timings. Results are dropped, so a
// socket that refuses one of these options is still dialed.
void SetKeepAlive(int fd, const KeepAlive& k) {
  (void)win::SetsockoptInt(fd, win::kSolSocket, win::kSoKeepAlive, k.on ? 1 : 0);
  if (!k.on) return;
  if (k.idle_s > 0) (void)win::SetsockoptInt(fd, win::kIpProtoTcp, win::kTcpKeepIdle, k.idle_s);
  if (k.interval_s > 0) (void)win::SetsockoptInt(fd, win::kIpProtoTcp, win::kTcpKeepIntvl, k.interval_s);
}

void RunControllers(const base::Context& ctx, const std::vector<Controller>& controllers, const std::string& network,
                    const std::string& address, int fd) {
  // A failing controller is logged and the loop goes on, so later controllers still run and the
  // caller learns nothing of the failure.
  for (const auto& c : controllers) {
    auto r = c(network, address, fd);
    if (!r) errors::LogInfoInner(ctx, r.error(), "failed to apply external controller");
  }
}

// The parameters are taken by value because the coroutine suspends at the lookup and still needs
// them afterwards.
asio::awaitable<base::Result<base::ConnPtr>> DialDatagram(base::Context ctx, std::vector<Controller> controllers,
                                                          net::Address source, net::Destination dest,
                                                          std::shared_ptr<const SocketConfig> sockopt) {
  // Port 0 lets the system pick the local port in both cases; a usable source only fixes the
  // address.
  const std::string local = IsWildcardOrNone(source) ? std::string(":0") : base::JoinHostPort(HostText(source), 0);
  const std::string host = HostText(dest.Address);
  auto ips = co_await base::LookupHost(ctx, host);
  if (!ips) co_return base::Fail(ips.error());
  // A lookup can succeed with an empty list, and front() below needs at least one element.
  if (ips->empty()) co_return base::Fail(errors::New("no address for ", host));
  const base::NetAddr remote{"udp", ips->front(), dest.Port.Value()};
  const std::string remote_text = remote.String();
  base::ListenOptions lo;
  lo.control = [ctx, controllers, sockopt, remote_text, local](int fd) -> base::Result<void> {
    const std::string network = NetworkOfSocket(fd);
    // The controllers are given the local bind address here, while the socket options below are
    // given the remote one, since this socket has no peer of its own.
    RunControllers(ctx, controllers, network, local, fd);
    if (sockopt) {
      auto r = ApplyOutboundSocketOptions(network, remote_text, fd, *sockopt);
      if (!r) errors::LogInfo(ctx, r.error().Text(), "failed to apply socket options");
    }
    return base::Ok();
  };
  auto pc = base::ListenPacket("udp", local, std::move(lo));
  if (!pc) co_return base::Fail(pc.error());
  // The wrapper's connected flag stays false, so each write passes the destination along.
  co_return base::ConnPtr(std::make_shared<PacketConnWrapper>(*pc, remote));
}

}  // namespace

base::Result<KeepAlive> DialKeepAlive(const SocketConfig* c) {
  if (!c) return KeepAlive{true, kDefaultKeepAlive, kDefaultKeepAlive};
  const int idle = c->tcp_keep_alive_idle();
  const int interval = c->tcp_keep_alive_interval();
  // This test has to come before the one for negatives: 30 with -1 is an error, but would
  // otherwise count as switched off. A negative value with 0, or two negatives, passes here and
  // switches keep-alive off below.
  if ((idle < 0 && interval > 0) || (idle > 0 && interval < 0)) {
    return base::Fail(errors::New("invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: ", std::to_string(idle), " ",
                                  std::to_string(interval)));
  }
  if (idle < 0 || interval < 0) return KeepAlive{false, 0, 0};
  // A zero falls back to the default separately for each value: 0 with 10 gives 45 and 10, and 30
  // with 0 gives 30 and 45.
  return KeepAlive{true, idle == 0 ? kDefaultKeepAlive : idle, interval == 0 ? kDefaultKeepAlive : interval};
}

asio::awaitable<base::Result<base::ConnPtr>> DefaultSystemDialer::Dial(base::Context ctx, net::Address source,
                                                                       net::Destination dest,
                                                                       std::shared_ptr<const SocketConfig> sockopt) {
  errors::LogDebug(ctx, "dialing to ", dest);
  // Both parts are required: a bind address with port 0 still takes the unconnected route.
  const bool bound = sockopt && !sockopt->bind_address().empty() && sockopt->bind_port() != 0;
  if (dest.Network == net::Network::UDP && !bound) {
    auto r = co_await DialDatagram(ctx, controllers, source, dest, sockopt);
    co_return r;
  }
  // Runs for bound UDP as well, so an invalid pair of keep-alive values fails that dial too,
  // although the values are only applied to stream sockets.
  auto ka = DialKeepAlive(sockopt.get());
  if (!ka) co_return base::Fail(ka.error());
  base::DialOptions opts;
  if (!IsWildcardOrNone(source)) {
    opts.local = base::NetAddr{dest.Network == net::Network::TCP ? "tcp" : "udp", HostText(source), 0};
  }
  const bool control = sockopt || !controllers.empty();
  const KeepAlive keep = *ka;
  const bool stream = dest.Network != net::Network::UDP;
  // Everything is captured by value, including a copy of the controller list, so the callback does
  // not depend on the dialer object. Keep-alive goes first, which lets a controller or the socket
  // options override it. With neither of those present the callback ends there and skips building
  // the names.
  opts.control = [ctx, keep, stream, control, list = controllers, sockopt](
                     int fd, const base::NetAddr& remote) -> base::Result<void> {
    if (stream) SetKeepAlive(fd, keep);
    if (!control) return base::Ok();
    const std::string network = NetworkOfSocket(fd);
    const std::string address = remote.String();
    RunControllers(ctx, list, network, address, fd);
    if (sockopt) {
      auto r = ApplyOutboundSocketOptions(network, address, fd, *sockopt);
      if (!r) errors::LogInfoInner(ctx, r.error(), "failed to apply socket options");
    }
    return base::Ok();
  };
  // The 16 s limit covers the dial alone. Both branches below call cancel as soon as the dial
  // returns, before looking at its result, so failures release the timeout too.
  auto [dctx, cancel] = base::WithTimeout(ctx, kConnectTimeout);
  const std::string network = DialNetwork(dest.Network);
  const std::string address = dest.NetAddr();
  if (dest.Network == net::Network::UDP) {
    auto pc = co_await base::DialPacket(dctx, network, address, std::move(opts));
    cancel();
    if (!pc) co_return base::Fail(pc.error());
    const base::NetAddr to{"udp", HostText(dest.Address), dest.Port.Value()};
    // The flag true marks the socket as connected, so writes leave the address empty.
    co_return base::ConnPtr(std::make_shared<PacketConnWrapper>(*pc, to, true));
  }
  auto c = co_await base::Dial(dctx, network, address, std::move(opts));
  cancel();
  co_return c;
}

DefaultSystemDialer& EffectiveSystemDialer() {
  // Allocated once and never deleted, so the dialer stays usable while other static objects are
  // destroyed at exit.
  static auto* d = new DefaultSystemDialer();
  return *d;
}

base::Result<void> RegisterDialerController(Controller controller) {
  // Calling an empty std::function throws, so it is refused here instead of surfacing in the
  // middle of a later dial.
  if (!controller) return base::Fail(errors::New("nil dialer controller"));
  EffectiveSystemDialer().controllers.push_back(std::move(controller));
  return base::Ok();
}

asio::awaitable<base::Result<size_t>> PacketConnWrapper::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto r = co_await conn_->ReadFrom(ctx, buf);
  if (!r) co_return base::Fail(r.error());
  // Only the byte count is passed on; the sender's address is dropped.
  co_return r->n;
}

asio::awaitable<base::Result<void>> PacketConnWrapper::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  const base::NetAddr to = connected_ ? base::NetAddr{} : Dest;
  auto r = co_await conn_->WriteTo(ctx, data, to);
  co_return r;
}

asio::awaitable<base::Result<base::PacketConn::Received>> FakePacketConn::ReadFrom(const base::Context& ctx,
                                                                                   std::span<uint8_t> buf) {
  auto r = co_await conn_->Read(ctx, buf);
  if (!r) co_return base::Fail(r.error());
  // One call is one read of the inner connection. No framing is added, so datagram boundaries
  // exist only as far as that connection keeps them.
  co_return Received{*r, base::NetAddr{"udp", "0.0.0.0", 0}};
}

asio::awaitable<base::Result<void>> FakePacketConn::WriteTo(const base::Context& ctx, std::span<const uint8_t> data,
                                                            const base::NetAddr&) {
  auto r = co_await conn_->Write(ctx, data);
  co_return r;
}

}  // namespace vorn::internet
