/*
 * Decodes protobuf stream settings into a MemoryStreamConfig, and keeps the registry that supplies
 * empty settings messages per transport name. ToMemoryStreamConfig drives the decoding: it settles
 * the protocol name, takes the matching settings entry or a registered default, then adds address,
 * socket options, security, masks and QUIC parameters. Registration has to come first, because a
 * name with neither an entry nor a creator is an error. The domain strategy predicates are
 * separate from this and all read one table through RowOf.
 */
#include "vorn-core/transport/internet/config.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>

#include "base/context.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::internet {
namespace {

// The map is allocated on first use and never freed, so it works whatever the order of static
// initialisation and is still there during static destruction.
std::map<std::string, ConfigCreator>& Creators() {
  static auto* m = new std::map<std::string, ConfigCreator>();
  return *m;
}

base::Result<MessagePtr> FromTyped(const serial::TypedMessage& t) {
  auto m = serial::GetInstance(t);
  if (!m) return base::Fail(m.error());
  return MessagePtr(std::move(*m));
}

// Decodes each entry, builds its object and keeps it as a Mask, in list order. The first entry
// that fails discards the whole list, so a caller never gets a partial chain. The kind text serves
// only the error message.
template <class Mask>
base::Result<std::vector<std::shared_ptr<Mask>>> MasksOf(
    const google::protobuf::RepeatedPtrField<serial::TypedMessage>& list, std::string_view kind) {
  std::vector<std::shared_ptr<Mask>> out;
  const base::Context bg;
  for (const auto& t : list) {
    auto m = FromTyped(t);
    if (!m) return base::Fail(m.error());
    auto obj = common::CreateObject(bg, **m);
    if (!obj) return base::Fail(obj.error());
    // The cast shares ownership with the created object, and gives null when the message built
    // some other kind of object.
    auto mask = std::dynamic_pointer_cast<Mask>(*obj);
    if (!mask) return base::Fail(errors::New(t.type(), " is not a ", kind, " mask"));
    out.push_back(std::move(mask));
  }
  return out;
}

// Indexed by the numeric enum value, so the row order must follow the schema. Value 4 reads {1, 4,
// 6}: use resolved addresses, ask for IPv4, fall back to IPv6.
constexpr StrategyRow kRows[] = {
    {0, 0, 0}, {1, 0, 0}, {1, 4, 0}, {1, 6, 0}, {1, 4, 6}, {1, 6, 4},
    {2, 0, 0}, {2, 4, 0}, {2, 6, 0}, {2, 4, 6}, {2, 6, 4},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<void> RegisterProtocolConfigCreator(const std::string& name, ConfigCreator creator) {
  auto& m = Creators();
  // Without this check emplace would silently keep the old creator and drop the new one.
  if (m.contains(name)) return base::Fail(errors::New("protocol ", name, " is already registered").AtError());
  m.emplace(name, std::move(creator));
  return base::Ok();
}

base::Result<MessagePtr> CreateTransportConfig(const std::string& name) {
  auto& m = Creators();
  auto it = m.find(name);
  if (it == m.end()) return base::Fail(errors::New("unknown transport protocol: ", name));
  return MessagePtr(it->second());
}

base::Result<MessagePtr> GetTypedSettings(const TransportConfig& c) { return FromTyped(c.settings()); }

std::string GetEffectiveProtocol(const StreamConfig* s) {
  if (!s || s->protocol_name().empty()) return "tcp";
  return s->protocol_name();
}

// The first entry with the name wins, and if it fails to decode, that error is returned instead of
// a default. The registry is asked only when no entry matches.
base::Result<MessagePtr> GetTransportSettingsFor(const StreamConfig* s, const std::string& name) {
  if (s) {
    for (const auto& t : s->transport_settings()) {
      if (t.protocol_name() == name) return GetTypedSettings(t);
    }
  }
  return CreateTransportConfig(name);
}

base::Result<MessagePtr> GetEffectiveTransportSettings(const StreamConfig* s) {
  return GetTransportSettingsFor(s, GetEffectiveProtocol(s));
}

// Entries are matched by message type name, not by position. Without a match, an empty message of
// the named type is created.
base::Result<MessagePtr> GetEffectiveSecuritySettings(const StreamConfig& s) {
  for (const auto& t : s.security_settings()) {
    if (t.type() == s.security_type()) return FromTyped(t);
  }
  auto m = serial::GetInstance(s.security_type());
  if (!m) return base::Fail(m.error());
  return MessagePtr(std::move(*m));
}

bool HasSecuritySettings(const StreamConfig& s) { return s.security_settings_size() > 0; }

bool HasTag(const ProxyConfig* c) { return c && !c->tag().empty(); }

bool IsEnabled(TProxyMode m) { return m != pb::SocketConfig_TProxyMode_Off; }

const std::map<int, std::string>& TProxyModeName() {
  static const std::map<int, std::string> m{{0, "Off"}, {1, "TProxy"}, {2, "Redirect"}};
  return m;
}

// The inverse of TProxyModeName; a mode added to one map must be added to the other.
const std::map<std::string, int>& TProxyModeValue() {
  static const std::map<std::string, int> m{{"Off", 0}, {"TProxy", 1}, {"Redirect", 2}};
  return m;
}

StrategyRow RowOf(DomainStrategy s) {
  const int v = static_cast<int>(s);
  // Keeps the index within the 11 rows: 10 reads the last row, while 11, 42 or -1 read row 0.
  if (v < 0 || v >= static_cast<int>(std::size(kRows))) return kRows[0];
  return kRows[v];
}
bool HasStrategy(DomainStrategy s) { return RowOf(s).mode != 0; }
bool ForceIP(DomainStrategy s) { return RowOf(s).mode == 2; }
// A preference of 0 accepts both families, so PreferIP4 and PreferIP6 are both true for USE_IP;
// neither is the negation of the other.
bool PreferIP4(DomainStrategy s) { return RowOf(s).prefer == 4 || RowOf(s).prefer == 0; }
bool PreferIP6(DomainStrategy s) { return RowOf(s).prefer == 6 || RowOf(s).prefer == 0; }
bool HasFallback(DomainStrategy s) { return RowOf(s).fallback != 0; }
bool FallbackIP4(DomainStrategy s) { return RowOf(s).fallback == 4; }
bool FallbackIP6(DomainStrategy s) { return RowOf(s).fallback == 6; }

// Refines only the two strategies without a family. USE_IP with an IPv4 family becomes USE_IP46,
// while USE_IP4 or a domain family changes nothing.
DomainStrategy GetDynamicStrategy(DomainStrategy s, net::AddressFamily family) {
  if (family == net::AddressFamily::IPv4) {
    if (s == pb::USE_IP) return pb::USE_IP46;
    if (s == pb::FORCE_IP) return pb::FORCE_IP46;
  } else if (family == net::AddressFamily::IPv6) {
    if (s == pb::USE_IP) return pb::USE_IP64;
    if (s == pb::FORCE_IP) return pb::FORCE_IP64;
  }
  return s;
}

int32_t ParseTFOValue(const SocketConfig& c) {
  // Zero is the field's unset value, so switching off takes a negative number: 0 gives -1, -5
  // gives 0, 256 stays 256.
  if (c.tfo() == 0) return -1;
  if (c.tfo() < 0) return 0;
  return c.tfo();
}

base::Result<MemoryStreamConfigPtr> ToMemoryStreamConfig(std::shared_ptr<const StreamConfig> s) {
  auto settings = GetEffectiveTransportSettings(s.get());
  if (!settings) return base::Fail(settings.error());
  auto mc = std::make_shared<MemoryStreamConfig>();
  mc->ProtocolName = GetEffectiveProtocol(s.get());
  mc->ProtocolSettings = std::move(*settings);
  // Everything below dereferences s, so the absent case ends here with only the protocol fields
  // filled.
  if (!s) return mc;
  if (s->has_address()) {
    mc->Destination =
        net::Destination{net::AsAddress(&s->address()), net::Port(static_cast<uint16_t>(s->port())), net::Network::TCP};
  }
  // The aliasing constructor points at the submessage but shares ownership of the whole
  // configuration, so nothing is copied.
  if (s->has_socket_settings()) mc->SocketSettings = std::shared_ptr<const SocketConfig>(s, &s->socket_settings());
  // Either a type or a settings entry is enough to enter, so entries given without a type go
  // through the lookup instead of being ignored.
  if (!s->security_type().empty() || HasSecuritySettings(*s)) {
    auto sec = GetEffectiveSecuritySettings(*s);
    if (!sec) return base::Fail(sec.error());
    mc->SecurityType = s->security_type();
    mc->SecuritySettings = std::move(*sec);
  }
  if (s->tcpmasks_size() > 0) {
    auto masks = MasksOf<finalmask::Tcpmask>(s->tcpmasks(), "TCP");
    if (!masks) return base::Fail(masks.error());
    mc->TcpmaskManager = std::make_shared<finalmask::TcpmaskManager>(std::move(*masks));
  }
  if (s->has_quic_params()) mc->QuicParams = std::shared_ptr<const pb::QuicParams>(s, &s->quic_params());
  if (s->udpmasks_size() > 0) {
    auto masks = MasksOf<finalmask::Udpmask>(s->udpmasks(), "UDP");
    if (!masks) return base::Fail(masks.error());
    mc->UdpmaskManager = std::make_shared<finalmask::UdpmaskManager>(std::move(*masks));
  }
  return mc;
}

base::Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(const Message& config) {
  const base::Context bg;
  auto obj = common::CreateObject(bg, config);
  if (!obj) return base::Fail(obj.error());
  auto a = std::dynamic_pointer_cast<ConnectionAuthenticator>(*obj);
  if (!a) return base::Fail(errors::New("not a ConnectionAuthenticator"));
  return a;
}

bool IsValidHTTPHost(std::string_view request, std::string_view config) {
  const std::string r = Lower(request);
  const std::string c = Lower(config);
  // A host without a colon has no port and is compared whole. "[::1]:80" splits to "::1", whereas
  // "[::1]" has colons but no port, so the split fails and the empty host does not equal "::1".
  if (r.find(':') == std::string::npos) return r == c;
  auto hp = net::SplitHostPort(r);
  const std::string host = hp ? std::string(hp->first) : std::string();
  return host == c;
}

}  // namespace vorn::internet
