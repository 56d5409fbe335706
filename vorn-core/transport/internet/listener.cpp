/*
 * Opens listeners on two levels. ListenTCP and ListenUnix look up a transport's ListenFunc by
 * protocol name in a process-wide registry and await it; DefaultListener opens the actual sockets
 * for the transports. For TCP and packet sockets it passes base a control callback that runs the
 * controllers, the inbound socket options and the keep-alive settings on the descriptor, while
 * Unix sockets get path, permission and peer-address handling instead. Registry and controller
 * list have no lock, so registration has to be over before listeners are opened from other
 * threads.
 */
#include "vorn-core/transport/internet/listener.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "platform/win/sockopt/sockopt.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/proxyproto.h"
#include "vorn-core/transport/internet/sockopt.h"

namespace vorn::internet {

// Dispatches to the derived class's Close() and ignores the bound. Nothing is closed until the
// result is awaited, because asio coroutines start suspended.
boost::asio::awaitable<base::Result<void>> Listener::Close(base::Duration) { co_return Close(); }

namespace {

namespace asio = boost::asio;
namespace win = platform::win;

// Allocated on first use and never destroyed, so it is usable from static initializers and during
// program exit.
std::map<std::string, ListenFunc>& Listeners() {
  static auto* m = new std::map<std::string, ListenFunc>();
  return *m;
}

// Builds the callback that base runs on a new socket. It owns copies of the context and the
// controller list, so it does not depend on the DefaultListener, and controllers added later
// affect later sockets only.
std::function<base::Result<void>(int)> SocketControl(const base::Context& ctx, std::vector<Controller> controllers,
                                                     std::shared_ptr<const SocketConfig> sockopt, std::string address,
                                                     std::optional<KeepAlive> keep) {
  return [ctx, controllers = std::move(controllers), sockopt, address, keep](int fd) -> base::Result<void> {
    const std::string network = NetworkOfSocket(fd);
    for (const auto& c : controllers) {
      // A failing controller is logged and the next one still runs; the callback returns Ok at its
      // end, so none of these steps can stop the listening.
      auto r = c(network, address, fd);
      if (!r) errors::LogInfoInner(ctx, r.error(), "failed to apply external controller");
    }
    if (sockopt) {
      auto r = ApplyInboundSocketOptions(network, fd, *sockopt);
      if (!r) errors::LogInfoInner(ctx, r.error(), "failed to apply socket options to incoming connection");
    }
    // Runs last, so it overrides whatever an earlier step left in SO_KEEPALIVE, also when
    // keep-alive is off. Packet sockets pass nullopt and skip it.
    if (keep) {
      // Accepted sockets take the listener's keep-alive settings.
      (void)win::SetsockoptInt(fd, win::kSolSocket, win::kSoKeepAlive, keep->on ? 1 : 0);
      if (keep->on && keep->idle_s > 0) (void)win::SetsockoptInt(fd, win::kIpProtoTcp, win::kTcpKeepIdle, keep->idle_s);
      if (keep->on && keep->interval_s > 0) {
        (void)win::SetsockoptInt(fd, win::kIpProtoTcp, win::kTcpKeepIntvl, keep->interval_s);
      }
    }
    return base::Ok();
  };
}

}  // namespace

base::Result<void> RegisterTransportListener(const std::string& name, ListenFunc listen) {
  auto& m = Listeners();
  if (m.contains(name)) return base::Fail(errors::New(name, " listener already registered.").AtError());
  m.emplace(name, std::move(listen));
  return base::Ok();
}

base::Result<void> RegisterListenerController(Controller controller) {
  if (!controller) return base::Fail(errors::New("nil listener controller"));
  // Reaches sockets opened through the shared listener; a separately made DefaultListener has its
  // own list.
  EffectiveSystemListener().controllers.push_back(std::move(controller));
  return base::Ok();
}

asio::awaitable<base::Result<ListenerPtr>> ListenTCP(base::Context ctx, net::Address address, net::Port port,
                                                     MemoryStreamConfigPtr settings, ConnHandler handler) {
  // Null settings become the defaults, whose protocol name is "tcp".
  if (!settings) {
    auto s = ToMemoryStreamConfig(nullptr);
    if (!s) co_return base::Fail(errors::New("failed to create default stream settings").Base(s.error()));
    settings = *s;
  }
  if (address && net::IsDomain(address.Family())) {
    if (address.Domain() != "localhost") {
      co_return base::Fail(errors::New("domain address is not allowed for listening: ", address.Domain()));
    }
    address = net::ParseAddress("127.0.0.1");
  }
  auto& m = Listeners();
  auto it = m.find(settings->ProtocolName);
  if (it == m.end()) co_return base::Fail(errors::New(settings->ProtocolName, " listener not registered.").AtError());
  // The map iterator stays valid across the suspension even if another name is registered
  // meanwhile, since std::map insertions do not move entries.
  auto l = co_await it->second(ctx, address, port, settings, std::move(handler));
  if (!l) {
    co_return base::Fail(
        errors::New("failed to listen on address: ", address.String(), ":", port.String()).Base(l.error()));
  }
  co_return l;
}

// Uses the same registry as ListenTCP, with port 0 and no check of the address.
asio::awaitable<base::Result<ListenerPtr>> ListenUnix(base::Context ctx, net::Address address,
                                                      MemoryStreamConfigPtr settings, ConnHandler handler) {
  if (!settings) {
    auto s = ToMemoryStreamConfig(nullptr);
    if (!s) co_return base::Fail(errors::New("failed to create default unix stream settings").Base(s.error()));
    settings = *s;
  }
  auto& m = Listeners();
  auto it = m.find(settings->ProtocolName);
  if (it == m.end()) {
    co_return base::Fail(errors::New(settings->ProtocolName, " unix listener not registered.").AtError());
  }
  auto l = co_await it->second(ctx, address, net::Port(0), settings, std::move(handler));
  if (!l) co_return base::Fail(errors::New("failed to listen on unix address: ", address.String()).Base(l.error()));
  co_return l;
}

base::Result<KeepAlive> ListenKeepAlive(const SocketConfig* c) {
  if (!c) return KeepAlive{};
  const int idle = c->tcp_keep_alive_idle();
  const int interval = c->tcp_keep_alive_interval();
  // Opposite signs are refused: idle 60 with interval -1 fails. Two negative values, or a negative
  // and a zero, pass and leave keep-alive off.
  if ((idle < 0 && interval > 0) || (idle > 0 && interval < 0)) {
    return base::Fail(errors::New("invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: ", std::to_string(idle), " ",
                                  std::to_string(interval)));
  }
  KeepAlive k;
  if (idle > 0) {
    k.on = true;
    k.idle_s = idle;
  }
  // Either value alone turns keep-alive on; idle 0 with interval 30 sets the interval and leaves
  // the idle time to the system.
  if (interval > 0) {
    k.on = true;
    k.interval_s = interval;
  }
  return k;
}

base::Result<base::ListenerPtr> DefaultListener::Listen(const base::Context& ctx, const base::NetAddr& addr,
                                                        std::shared_ptr<const SocketConfig> sockopt) {
  base::Result<base::ListenerPtr> l = base::Fail("listen: no address");
  if (addr.network == "tcp") {
    auto keep = ListenKeepAlive(sockopt.get());
    // Invalid keep-alive values fail here, before a socket is opened.
    if (!keep) return base::Fail(keep.error());
    const std::string text = base::JoinHostPort(addr.host, addr.port);
    base::ListenOptions lo;
    lo.control = SocketControl(ctx, controllers, sockopt, text, *keep);
    l = base::Listen("tcp", text, std::move(lo));
  } else if (addr.network == "unix") {
    std::string path = addr.host;
    std::optional<uint32_t> perm;
    // Exactly one comma separates a permission: "a.sock,0666" gives path "a.sock" and octal 0666.
    // With two or more commas the whole string is the path.
    if (std::count(path.begin(), path.end(), ',') == 1) {
      const size_t comma = path.find(',');
      const std::string p = path.substr(comma + 1);
      path = path.substr(0, comma);
      uint32_t v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 8);
      // Refuses an empty permission, a non-octal digit such as "9", trailing characters and values
      // beyond 32 bits.
      if (ec != std::errc() || end != p.data() + p.size() || p.empty()) {
        const base::Error cause = base::Error::New("strconv.ParseUint: parsing \"" + p + "\": invalid syntax");
        return base::Fail(errors::New("failed to parse permission: ", p).Base(cause));
      }
      perm = v;
    }
    auto locker = std::make_shared<FileLocker>(FileLocker{path + ".lock"});
    // No ListenOptions are passed, so controllers and socket options do not run for Unix sockets.
    auto raw = base::Listen("unix", path);
    if (!raw) return base::Fail(raw.error());
    auto wrapped = std::make_shared<UnixListenerWrapper>(*raw, locker);
    if (perm) {
      // The socket file exists only after the listen call, so the mode is set afterwards. errno is
      // read before Close, which could overwrite it.
      if (::chmod(path.c_str(), static_cast<mode_t>(*perm)) != 0) {
        const base::Error cause = base::Error::FromErrno(errno, "chmod " + path);
        wrapped->Close();
        return base::Fail(errors::New("failed to set permission for ", path).Base(cause));
      }
    }
    l = base::ListenerPtr(wrapped);
  } else {
    l = base::Listen("", "");
  }
  // Applies to TCP and Unix listeners alike, outside the Unix wrapper, so a header's source
  // address can replace the fixed peer address.
  if (l && sockopt && sockopt->accept_proxy_protocol()) {
    return base::ListenerPtr(std::make_shared<proxyproto::Listener>(*l));
  }
  return l;
}

base::Result<base::PacketConnPtr> DefaultListener::ListenPacket(const base::Context& ctx, const base::NetAddr& addr,
                                                                std::shared_ptr<const SocketConfig> sockopt) {
  const std::string text = base::JoinHostPort(addr.host, addr.port);
  base::ListenOptions lo;
  lo.control = SocketControl(ctx, controllers, sockopt, text, std::nullopt);
  // An empty network means "udp".
  return base::ListenPacket(addr.network.empty() ? "udp" : addr.network, text, std::move(lo));
}

DefaultListener& EffectiveSystemListener() {
  static auto* l = new DefaultListener();
  return *l;
}

asio::awaitable<base::Result<base::ConnPtr>> UnixListenerWrapper::Accept(const base::Context& ctx) {
  auto c = co_await l_->Accept(ctx);
  if (!c) co_return c;
  co_return base::ConnPtr(std::make_shared<UnixConnWrapper>(*c));
}

void UnixListenerWrapper::Close() {
  // Dropping the locker makes a second Close skip the release.
  if (locker) {
    locker->Release();
    locker.reset();
  }
  l_->Close();
}

}  // namespace vorn::internet
