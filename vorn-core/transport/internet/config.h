// Stream settings of a handler (the schema vorn.transport.internet), their decoded in-memory
// form MemoryStreamConfig, and the registry of transport settings creators.
//
// Registration: each transport registers, from its package's RegisterAll() called once at
// start (before the core dials or listens), its settings creator here, its dialer with
// RegisterTransportDialer (dialer.h) and its listener with RegisterTransportListener
// (listener.h), all under its name ("tcp", "udp", "websocket", "splithttp", "hysteria"). A
// refused registration (a name taken twice) is fatal at start. Nothing registers afterwards,
// so lookups take no lock.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <map>

#include "base/error.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.pb.h"
#include "vorn-core/transport/internet/finalmask/finalmask.h"

namespace vorn::internet {

namespace pb = ::vorn::transport::internet;
using TransportConfig = pb::TransportConfig;
using StreamConfig = pb::StreamConfig;
using SocketConfig = pb::SocketConfig;
using ProxyConfig = pb::ProxyConfig;
using QuicParams = pb::QuicParams;
using CustomSockopt = pb::CustomSockopt;
using HappyEyeballsConfig = pb::HappyEyeballsConfig;
using DomainStrategy = pb::DomainStrategy;
using AddressPortStrategy = pb::AddressPortStrategy;
using TProxyMode = pb::SocketConfig_TProxyMode;

using Message = google::protobuf::Message;
using MessagePtr = std::shared_ptr<Message>;

// Returns a new, empty configuration message of a transport.
using ConfigCreator = std::function<std::unique_ptr<Message>()>;

base::Result<void> RegisterProtocolConfigCreator(const std::string& name, ConfigCreator creator);
base::Result<MessagePtr> CreateTransportConfig(const std::string& name);

base::Result<MessagePtr> GetTypedSettings(const TransportConfig& c);
inline const std::string& GetUnifiedProtocolName(const TransportConfig& c) { return c.protocol_name(); }

// The methods of a StreamConfig that may be absent (nullptr).
std::string GetEffectiveProtocol(const StreamConfig* s);
base::Result<MessagePtr> GetTransportSettingsFor(const StreamConfig* s, const std::string& name);
base::Result<MessagePtr> GetEffectiveTransportSettings(const StreamConfig* s);
base::Result<MessagePtr> GetEffectiveSecuritySettings(const StreamConfig& s);
bool HasSecuritySettings(const StreamConfig& s);

bool HasTag(const ProxyConfig* c);
bool IsEnabled(TProxyMode m);
// The two name maps of TProxyMode.
const std::map<int, std::string>& TProxyModeName();
const std::map<std::string, int>& TProxyModeValue();

// The table row of a domain strategy: mode (0 none, 1 use, 2 force), preferred family and
// fallback family (0 both / none, 4, 6). Values outside the table read as AS_IS.
struct StrategyRow {
  int mode = 0;
  int prefer = 0;
  int fallback = 0;
};
StrategyRow RowOf(DomainStrategy s);
bool HasStrategy(DomainStrategy s);
bool ForceIP(DomainStrategy s);
bool PreferIP4(DomainStrategy s);
bool PreferIP6(DomainStrategy s);
bool HasFallback(DomainStrategy s);
bool FallbackIP4(DomainStrategy s);
bool FallbackIP6(DomainStrategy s);
DomainStrategy GetDynamicStrategy(DomainStrategy s, net::AddressFamily family);

// -1 leave the system default, 0 switch off, positive switch on.
int32_t ParseTFOValue(const SocketConfig& c);

struct MemoryStreamConfig {
  std::optional<net::Destination> Destination;
  std::string ProtocolName;
  MessagePtr ProtocolSettings;
  std::string SecurityType;
  MessagePtr SecuritySettings;
  std::shared_ptr<const finalmask::TcpmaskManager> TcpmaskManager;
  std::shared_ptr<const finalmask::UdpmaskManager> UdpmaskManager;
  std::shared_ptr<const pb::QuicParams> QuicParams;
  std::shared_ptr<const pb::SocketConfig> SocketSettings;
  std::shared_ptr<MemoryStreamConfig> DownloadSettings;
};
using MemoryStreamConfigPtr = std::shared_ptr<MemoryStreamConfig>;

// Decodes stream settings (absent: the plain "tcp" transport). The shared pointer keeps the
// configuration alive: QuicParams and SocketSettings point into it.
base::Result<MemoryStreamConfigPtr> ToMemoryStreamConfig(std::shared_ptr<const StreamConfig> s);

// A connection header (no kind is part of this system).
class ConnectionAuthenticator : public virtual common::Object {
 public:
  virtual base::ConnPtr Client(base::ConnPtr conn) = 0;
  virtual base::ConnPtr Server(base::ConnPtr conn) = 0;
};
base::Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(const Message& config);

bool IsValidHTTPHost(std::string_view request, std::string_view config);

}  // namespace vorn::internet
