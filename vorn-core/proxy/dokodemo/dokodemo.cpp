/*
 * Forwards each accepted connection to a destination taken from the configuration or, with
 * follow_redirect, from the session or the TLS server name. Init sets the fields that Process
 * relies on and so has to come first; RegisterAll supplies the creator that ties Init to the
 * arrival of the policy manager. Process settles the destination, fills in the session's inbound
 * record and the access message, wraps the connection as reader and writer, and hands both to the
 * dispatcher. What differs per connection is kept in locals and the context, not in the door.
 */
#include "vorn-core/proxy/dokodemo/dokodemo.h"

#include <charconv>

#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace vorn::dokodemo {

namespace asio = boost::asio;
namespace tlsx = transport::internet::tls;

namespace {

// The whole text has to be a decimal number: "443" gives 443, while "", "443x" and "-1" give none.
// Parsing into 32 bits lets 65536 be refused as too large instead of wrapping to 0.
std::optional<net::Port> ParsePortText(std::string_view s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return std::nullopt;
  return net::Port(static_cast<uint16_t>(v));
}

// The TLS server connection of the inbound, also under a counting wrapper.
tlsx::Interface* TlsOf(base::Conn* c) {
  // At most four connections are examined, `c` itself included, so a TLS layer deeper than that is
  // not found.
  for (int depth = 0; c && depth < 4; ++depth) {
    if (auto* t = dynamic_cast<tlsx::Interface*>(c)) return t;
    c = c->Inner();
  }
  return nullptr;
}

// Fake UDP sockets (bound to a foreign source address) are not available on the service's
// platform, so the transparent UDP road always fails here.
base::Error FakeUDPUnavailable() { return base::Error::New("fake: !linux"); }

}  // namespace

base::Result<void> DokodemoDoor::Init(const proxy::dokodemo::Config& config, std::shared_ptr<policy::Manager> policy,
                                      std::shared_ptr<session::Sockopt> sockopt) {
  // Checked before any field is changed, so a refused configuration leaves the door as it was.
  if (config.networks().empty()) return base::Fail(errors::New("no network specified").ToBase());
  config_ = config;
  policyManager_ = std::move(policy);
  sockopt_ = std::move(sockopt);
  address_ = config.has_address() ? net::AsAddress(&config.address()) : net::Address();
  port_ = config.port();
  networks_.clear();
  for (int n : config.networks()) networks_.push_back(static_cast<net::Network>(n));
  return base::Ok();
}

base::Result<net::Destination> DokodemoDoor::fixedDestination(const base::NetAddr& local, net::Network network) const {
  net::Destination dest{address_, net::Port(static_cast<uint16_t>(port_)), network};
  // Only a TCP or UDP address has a host and port to use. For other kinds, such as a Unix socket,
  // the port map is skipped and a configured port of 0 is an error.
  const bool split = (local.network == "tcp" || local.network == "udp") && !local.host.empty();
  if (!dest.Address) {
    if (!split) {
      dest.Address = net::DomainAddress("localhost");
    } else if (local.host.find('.') == std::string::npos) {
      // A host without a dot is taken as IPv6, so the default loopback address follows the family
      // the client connected over.
      dest.Address = net::LoopbackIPv6;
    } else {
      dest.Address = net::LoopbackIPv4;
    }
  }
  if (port_ == 0) {
    if (!split)
      return base::Fail(errors::New("unable to get destination port from local address ", local.String()).ToBase());
    dest.Port = net::Port(local.port);
  }
  if (!split) return dest;
  // The map is keyed by the local port as text and applied last, so it overrides the configured
  // values. An entry ":53" under "8080" sends connections on local port 8080 to port 53 and keeps
  // the address; an entry with an empty port keeps the port.
  const auto it = config_.port_map().find(std::to_string(local.port));
  if (it == config_.port_map().end() || it->second.empty()) return dest;
  auto parts = net::SplitHostPort(it->second);
  if (!parts) return dest;  // no colon: the entry changes nothing
  const auto [host, port] = *parts;
  if (!port.empty()) {
    auto p = ParsePortText(port);
    if (!p) {
      return base::Fail(errors::New("invalid port in port map entry ", it->first, ": ", it->second).ToBase());
    }
    dest.Port = *p;
  }
  if (!host.empty()) dest.Address = net::ParseAddress(host);
  return dest;
}

asio::awaitable<base::Result<void>> DokodemoDoor::Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                          std::shared_ptr<routing::Dispatcher> dispatcher) {
  const std::string remote = conn->RemoteAddr().String();
  errors::LogDebug(ctx, "processing connection from: ", remote);
  net::Destination dest{address_, net::Port(static_cast<uint16_t>(port_)), network};
  bool fromConn = false;
  if (!config_.follow_redirect()) {
    auto d = fixedDestination(conn->LocalAddr(), network);
    if (!d) co_return base::Fail(d.error());
    dest = *d;
  } else {
    auto outbounds = session::OutboundsFromContext(ctx);
    // A target already in the session wins over the TLS name, and no handshake is run here in that
    // case.
    if (!outbounds.empty() && outbounds.back() && outbounds.back()->Target.IsValid()) {
      dest = outbounds.back()->Target;
      fromConn = true;
    } else if (auto* t = TlsOf(conn.get())) {
      const std::string name = co_await t->HandshakeContextServerName(ctx);
      if (!name.empty()) {
        dest.Address = net::DomainAddress(name);
        fromConn = true;
        ctx = session::ContextWithMitmServerName(ctx, name);
      }
      // Asked after the handshake, which settles the protocol; an empty answer also counts as not
      // "h2".
      if (t->NegotiatedProtocol() != "h2") ctx = session::ContextWithMitmAlpn11(ctx, true);
    }
  }
  // With follow_redirect and neither a target nor a server name, `dest` still holds the configured
  // address and port, so this fails only if those are unusable too.
  if (!dest.IsValid() || !dest.Address) co_return base::Fail(errors::New("unable to get destination").ToBase());

  auto in = session::InboundFromContext(ctx);
  // An existing record is reused, so fields set on it earlier are kept, apart from those written
  // below.
  if (!in) {
    in = std::make_shared<session::Inbound>();
    ctx = session::ContextWithInbound(ctx, in);
  }
  in->Name = "dokodemo-door";
  in->CanSpliceCopy = 1;
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Level = config_.user_level();
  in->User = user;
  auto access = std::make_shared<log::AccessMessage>();
  access->From = remote;
  access->To = dest.String();
  access->Status = std::string(log::AccessAccepted);
  access->Reason = "";
  ctx = log::ContextWithAccessMessage(ctx, access);
  errors::LogInfo(ctx, "received request for ", remote);

  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
  // The reader follows the destination's network and the writer the network the connection came in
  // on; the two can differ when the session supplied the target.
  if (dest.Network == net::Network::TCP) {
    reader = buf::NewReader(conn, ctx);
  } else {
    reader = std::dynamic_pointer_cast<buf::Reader>(conn);
    if (!reader) reader = std::make_shared<buf::SingleReader>(conn, ctx);
  }
  if (network == net::Network::TCP) {
    writer = buf::NewWriter(conn, ctx);
  } else if (!fromConn) {
    // Every reply goes back from the door's own port, whoever sent it.
    writer = std::make_shared<buf::SequentialWriter>(conn, ctx);
  } else {
    co_return base::Fail(FakeUDPUnavailable());
  }
  transport::Link link{reader, writer};
  auto r = co_await dispatcher->DispatchLink(ctx, dest, link);
  if (!r) co_return base::Fail(errors::New("failed to dispatch request").Base(r.error()).ToBase());
  co_return base::Ok();
}

base::Result<void> RegisterAll() {
  // The static makes registration happen once; later calls return the stored result, even if it is
  // a failure.
  static const base::Result<void> once = common::RegisterConfig<proxy::dokodemo::Config>(
      [](const base::Context& ctx, const proxy::dokodemo::Config& c) -> base::Result<std::shared_ptr<DokodemoDoor>> {
        auto door = std::make_shared<DokodemoDoor>();
        auto sockopt = session::SockoptFromContext(ctx);
        // The callback may outlive this call, so it holds the door weakly: it does not keep the
        // door alive, and if the door is gone it reports success without calling Init.
        std::weak_ptr<DokodemoDoor> weak = door;
        auto r = core::RequireFeatures<policy::Manager>(
            ctx, [weak, c, sockopt](std::shared_ptr<policy::Manager> pm) -> base::Result<void> {
              auto d = weak.lock();
              if (!d) return base::Ok();
              return d->Init(c, std::move(pm), sockopt);
            });
        if (!r) return base::Fail(r.error());
        return door;
      });
  return once;
}

}  // namespace vorn::dokodemo
