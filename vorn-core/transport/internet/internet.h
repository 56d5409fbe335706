// What the core needs of its transport layer: the Dialer through which outbound protocols
// open connections, the decoded stream settings, the registry of transport dialers behind
// Dial, and name resolution by domain strategy through the DNS client the core instance
// hands over (InitSystemDialer).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/transport/internet/config.pb.h"

namespace vorn::internet {

using DomainStrategy = ::vorn::transport::internet::DomainStrategy;
using ProxyConfig = ::vorn::transport::internet::ProxyConfig;
using SocketConfig = ::vorn::transport::internet::SocketConfig;
using StreamConfig = ::vorn::transport::internet::StreamConfig;
using TransportConfig = ::vorn::transport::internet::TransportConfig;
using ::vorn::transport::internet::AS_IS;
using ::vorn::transport::internet::FORCE_IP;
using ::vorn::transport::internet::FORCE_IP4;
using ::vorn::transport::internet::FORCE_IP46;
using ::vorn::transport::internet::FORCE_IP6;
using ::vorn::transport::internet::FORCE_IP64;
using ::vorn::transport::internet::USE_IP;
using ::vorn::transport::internet::USE_IP4;
using ::vorn::transport::internet::USE_IP46;
using ::vorn::transport::internet::USE_IP6;
using ::vorn::transport::internet::USE_IP64;

// Opens the connections of one outbound protocol.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // The destination IP the system dialer reports (none).
  virtual net::Address DestIpAddress() const = 0;
  // On success the caller owns the connection.
  virtual boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest) = 0;
  // Fills the record's Gateway (the source address to bind) from the send-through settings.
  virtual void SetOutboundGateway(const base::Context& ctx, session::Outbound& record) = 0;
};

// Decoded stream settings, made once per handler and only read afterwards.
struct MemoryStreamConfig {
  std::string ProtocolName;
  // Empty without security.
  std::string SecurityType;
  std::shared_ptr<const google::protobuf::Message> SecuritySettings;
  std::shared_ptr<const SocketConfig> SocketSettings;
};

// Never absent on success: the protocol name is the record's, or "tcp"; socket settings as
// given; security only when the record carries security settings. Decoding failures come
// back unchanged.
base::Result<std::shared_ptr<const MemoryStreamConfig>> ToMemoryStreamConfig(const StreamConfig* config);

using TransportDialer = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(
    base::Context ctx, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings)>;

// Registered at program start by each transport; a taken name is refused (Error severity,
// "<name> dialer already registered").
base::Result<void> RegisterTransportDialer(const std::string& name, TransportDialer dialer);

// Dials through the transport registered for the settings' protocol name (TCP; the default
// settings when none are given) or under "udp" (UDP). The transport's result comes back
// unchanged.
boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         std::shared_ptr<const MemoryStreamConfig> settings);

// The rows of the domain-strategy table.
struct StrategyRow {
  int mode;       // 0 none, 1 use, 2 force
  int preferred;  // 0 both, 4, 6
  int fallback;   // 0 none, 4, 6
};
// The row of a value; AS_IS for a value outside the table.
StrategyRow RowOf(DomainStrategy s);
inline bool HasStrategy(DomainStrategy s) { return RowOf(s).mode != 0; }
inline bool ForceIP(DomainStrategy s) { return RowOf(s).mode == 2; }
// USE_IP and FORCE_IP made specific to the family of an IP address; the rest unchanged.
DomainStrategy GetDynamicStrategy(DomainStrategy s, net::AddressFamily family);

// Resolves through the kept DNS client, in the strategy's preferred families and, when
// the first answer fails or is empty and no address was given, once more in its fallback
// family. Never empty on success.
boost::asio::awaitable<base::Result<std::vector<net::Address>>> LookupForIP(base::Context ctx, std::string domain,
                                                                            DomainStrategy strategy,
                                                                            net::Address address = {});

// Keeps the core instance's DNS client and outbound handler manager (either may be none)
// for the look-ups and dialer-proxy chains of the transport layer. Held weakly: they live
// as long as their instance.
void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> manager);
std::shared_ptr<outbound::Manager> SystemOutboundManager();

}  // namespace vorn::internet
