/*
 * Turns stream configuration into its in-memory form and dials destinations through transport
 * dialers registered by name, and also resolves domains for the system dialer. Dial picks a dialer
 * by the settings' protocol name for TCP and by the fixed name "udp" for UDP, so registration must
 * come before the first dial. LookupForIP needs the DNS client handed to InitSystemDialer. The
 * dialer table and the system slots are process-wide, each behind its own mutex, and neither lock
 * is held while a coroutine waits.
 */
#include "vorn-core/transport/internet/internet.h"

#include <map>
#include <mutex>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::internet {
namespace {

struct Dialers {
  std::mutex mu;
  std::map<std::string, TransportDialer, std::less<>> byName;
};

Dialers& TheDialers() {
  // Allocated once and not deleted, so the table stays usable while other static objects are
  // destroyed at exit.
  static Dialers* d = new Dialers;
  return *d;
}

// Returns a copy so that the lock is released before the dialer runs; an unknown name gives an
// empty function, which callers must test.
TransportDialer FindDialer(const std::string& name) {
  Dialers& d = TheDialers();
  std::lock_guard lk(d.mu);
  auto it = d.byName.find(name);
  return it == d.byName.end() ? TransportDialer() : it->second;
}

// Weak references: the slots do not keep the client or manager alive, so whoever passed them in
// must.
struct SystemSlots {
  std::mutex mu;
  std::weak_ptr<dns::Client> dns;
  std::weak_ptr<outbound::Manager> manager;
};

SystemSlots& TheSlots() {
  static SystemSlots* s = new SystemSlots;
  return *s;
}

// Family 0 enables both kinds, 4 only IPv4 and 6 only IPv6.
dns::IPOption OptionFor(int family) {
  return dns::IPOption{.IPv4Enable = family == 0 || family == 4, .IPv6Enable = family == 0 || family == 6};
}

}  // namespace

// A null config yields plain "tcp" with no socket or security settings. An error in building the
// security settings fails the whole conversion.
base::Result<std::shared_ptr<const MemoryStreamConfig>> ToMemoryStreamConfig(const StreamConfig* config) {
  auto m = std::make_shared<MemoryStreamConfig>();
  m->ProtocolName = (config && !config->protocol_name().empty()) ? config->protocol_name() : "tcp";
  if (!config) return std::shared_ptr<const MemoryStreamConfig>(std::move(m));
  if (config->has_socket_settings()) m->SocketSettings = std::make_shared<SocketConfig>(config->socket_settings());
  if (!config->security_type().empty() || config->security_settings_size() > 0) {
    std::unique_ptr<google::protobuf::Message> settings;
    for (const auto& tm : config->security_settings()) {
      // The first entry whose type equals the security type wins; entries of other types are
      // skipped.
      if (tm.type() != config->security_type()) continue;
      auto got = serial::GetInstance(tm);
      if (!got) return base::Fail(got.error());
      settings = std::move(*got);
      break;
    }
    // With no matching entry, a default instance is made from the type name alone.
    if (!settings) {
      auto made = serial::GetInstance(config->security_type());
      if (!made) return base::Fail(made.error());
      settings = std::move(*made);
    }
    m->SecurityType = config->security_type();
    m->SecuritySettings = std::shared_ptr<const google::protobuf::Message>(std::move(settings));
  }
  return std::shared_ptr<const MemoryStreamConfig>(std::move(m));
}

base::Result<void> RegisterTransportDialer(const std::string& name, TransportDialer dialer) {
  Dialers& d = TheDialers();
  std::lock_guard lk(d.mu);
  // The first registration stays: a duplicate name leaves the stored dialer untouched and returns
  // an error.
  auto [it, added] = d.byName.try_emplace(name, std::move(dialer));
  if (!added) return base::Fail(errors::New(name, " dialer already registered").AtError());
  return base::Ok();
}

boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         std::shared_ptr<const MemoryStreamConfig> settings) {
  if (dest.Network == net::Network::TCP) {
    if (!settings) {
      auto made = ToMemoryStreamConfig(nullptr);
      if (!made) co_return base::Fail(errors::New("failed to create default stream settings").Base(made.error()));
      settings = *made;
    }
    // The copy lives in the coroutine frame, so it remains valid until the awaited dial ends.
    TransportDialer dialer = FindDialer(settings->ProtocolName);
    if (!dialer) co_return base::Fail(errors::New(settings->ProtocolName, " dialer not registered").AtError());
    auto conn = co_await dialer(ctx, dest, settings);
    co_return conn;
  }
  if (dest.Network == net::Network::UDP) {
    TransportDialer dialer = FindDialer("udp");
    if (!dialer) co_return base::Fail(errors::New("UDP dialer not registered").AtError());
    // Settings go through as given and may be null here, unlike for TCP, where a default is filled
    // in.
    auto conn = co_await dialer(ctx, dest, settings);
    co_return conn;
  }
  co_return base::Fail(errors::New("unknown network ", net::NetworkName(dest.Network)));
}

StrategyRow RowOf(DomainStrategy s) {
  // Indexed by the enum's numeric value, so the row order must follow it. A value outside 0 to 10
  // gets the first row.
  static constexpr StrategyRow kRows[] = {{0, 0, 0}, {1, 0, 0}, {1, 4, 0}, {1, 6, 0}, {1, 4, 6}, {1, 6, 4},
                                          {2, 0, 0}, {2, 4, 0}, {2, 6, 0}, {2, 4, 6}, {2, 6, 4}};
  const int v = static_cast<int>(s);
  if (v < 0 || v > 10) return kRows[0];
  return kRows[v];
}

// Refines only the two strategies without a family order, putting the given family first: USE_IP
// with IPv4 becomes USE_IP46. Other strategies and non-IP families pass through unchanged.
DomainStrategy GetDynamicStrategy(DomainStrategy s, net::AddressFamily family) {
  if (!net::IsIP(family)) return s;
  const bool v4 = net::IsIPv4(family);
  if (s == USE_IP) return v4 ? USE_IP46 : USE_IP64;
  if (s == FORCE_IP) return v4 ? FORCE_IP46 : FORCE_IP64;
  return s;
}

boost::asio::awaitable<base::Result<std::vector<net::Address>>> LookupForIP(base::Context ctx, std::string domain,
                                                                            DomainStrategy strategy,
                                                                            net::Address address) {
  std::shared_ptr<dns::Client> client;
  {
    SystemSlots& s = TheSlots();
    std::lock_guard lk(s.mu);
    // The strong reference keeps the client alive across the awaits below, after the lock is gone.
    client = s.dns.lock();
  }
  if (!client) co_return base::Fail(errors::New("DNS client not initialized").AtError());
  const StrategyRow row = RowOf(strategy);
  auto first = co_await client->LookupIP(ctx, domain, OptionFor(row.preferred));
  const bool failed = !first || first->IPs.empty();
  // For a strategy preferring 4 with fallback 6, an error or empty IPv4 answer leads to an IPv6
  // query, but only if no address was passed in. The second result then replaces the first, error
  // included.
  if (failed && address.Empty() && row.fallback != 0) {
    auto second = co_await client->LookupIP(ctx, domain, OptionFor(row.fallback));
    first = std::move(second);
  }
  if (!first) co_return base::Fail(first.error());
  if (first->IPs.empty()) co_return base::Fail(dns::ErrEmptyAnswer());
  co_return std::move(first->IPs);
}

void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> manager) {
  SystemSlots& s = TheSlots();
  std::lock_guard lk(s.mu);
  s.dns = dns;
  s.manager = manager;
}

std::shared_ptr<outbound::Manager> SystemOutboundManager() {
  SystemSlots& s = TheSlots();
  std::lock_guard lk(s.mu);
  // Null when no manager was set or the one set has been destroyed.
  return s.manager.lock();
}

}  // namespace vorn::internet
