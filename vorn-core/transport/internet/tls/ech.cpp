/*
 * Finds the ECH configuration list a TLS client needs, either written in the settings or fetched
 * from the DNS. ApplyECH works on the TLS configuration and only stores a look-up for a DNS
 * setting; ResolveEchList carries it out later, at dial time, through a cache with one entry for
 * each server, domain and socket setting. A query goes out over UDP, and its answer is searched
 * for an HTTPS record with the ECH parameter. The mode decides what a failed look-up means: "full"
 * returns the error, "half" and "none" go on without ECH.
 */
#include "vorn-core/transport/internet/tls/ech.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/conn.h"
#include "platform/tls/crypto.h"
#include "platform/tls/ech.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/protocol/dns/message.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/dialer.h"

namespace vorn::transport::internet::tls {

namespace ptls = platform::tls;

namespace {

// True for a name that is neither empty nor an IP literal: "[::1]" loses its brackets, parses as
// IPv6 and is refused.
bool IsDomain(std::string_view name) {
  if (name.empty()) return false;
  std::string_view bare = name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  net::Address::V4 v4;
  net::Address::V6 v6;
  return !net::ParseIPv4Literal(bare, v4) && !net::ParseIPv6Literal(bare, v6);
}

const base::Error& InvalidLength() {
  static const base::Error* e = new base::Error(base::Error::New("goech: invalid length"));
  return *e;
}

// Steps 6 to 8: the list as written, or the failed attempt to get it.
base::Result<Bytes> ObtainList(const Config& c, std::string domain, TlsConfig& cfg) {
  const std::string& setting = c.ech_config_list();
  // A colon cannot occur in base64, so "://" tells a server from a list written out; a '+' could
  // not, as base64 uses it.
  if (setting.find("://") == std::string::npos) {
    auto decoded = base::DecodeBase64(setting);
    if (!decoded) {
      return base::Fail(errors::New("Failed to unmarshal ECHConfigList: ", "illegal base64 data"));
    }
    return Bytes(decoded->begin(), decoded->end());
  }
  std::string server = setting;
  const size_t plus = setting.find('+');
  if (plus != std::string::npos) {
    if (setting.find('+', plus + 1) != std::string::npos) {
      return base::Fail(errors::New("Invalid ECH DNS server format: " + setting));
    }
    domain = setting.substr(0, plus);
    server = setting.substr(plus + 1);
  }
  if (domain.empty()) {
    return base::Fail(errors::New(
        "Using DNS for ECH Config needs serverName or use Server format example.com+https://1.1.1.1/dns-query"));
  }
  // The look-up runs at dial time, on the dialling task (ResolveEchList).
  cfg.EchLookup = std::make_shared<const EchDnsLookup>(
      EchDnsLookup{std::move(domain), std::move(server), c.ech_force_query(), c.ech_socket_settings()});
  return Bytes();
}

// "example.com" becomes "example.com." and a name that ends in a dot stays as it is. BuildEchQuery
// sends this form and ParseEchAnswer compares with it.
std::string Absolute(std::string_view domain) {
  std::string d(domain);
  if (d.empty() || d.back() != '.') d += '.';
  return d;
}

constexpr uint16_t kSvcParamEch = 5;

// The "ech" value of an HTTPS record's data (RFC 9460: priority, an uncompressed target
// name, then parameters of a key and a length each); nullopt without one.
base::Result<std::optional<Bytes>> EchParamOf(ByteView rdata) {
  // For 00 01 00 00 05 00 02 aa bb the priority is 1, the zero length ends the target at once (the
  // root name), and key 5 follows with two bytes, so aa bb is returned.
  ptls::ByteReader r(rdata);
  uint16_t priority = 0;
  if (!r.U16(priority)) return base::Fail("malformed HTTPS record");
  while (true) {
    uint8_t len = 0;
    ByteView label;
    // A label holds at most 63 bytes; larger length bytes mark compression pointers or are
    // reserved, and neither belongs in this field. Take fails when the label runs past the end.
    if (!r.U8(len) || len > 63 || !r.Take(len, label)) return base::Fail("malformed HTTPS record target");
    if (len == 0) break;
  }
  while (!r.Empty()) {
    uint16_t key = 0;
    Bytes value;
    if (!r.U16(key) || !r.PrefixedBytes(2, value)) return base::Fail("malformed HTTPS record parameter");
    if (key == kSvcParamEch) return std::optional<Bytes>(std::move(value));
  }
  return std::optional<Bytes>();
}

}  // namespace

base::Result<Bytes> BuildEchQuery(std::string_view domain, uint16_t id, std::optional<size_t> padding) {
  protocol::dns::Message m;
  m.header.ID = id;
  m.header.RecursionDesired = true;
  m.Questions.push_back({Absolute(domain), protocol::dns::kTypeHTTPS, protocol::dns::kClassINET});
  if (padding) {
    m.Additionals.push_back(
        protocol::dns::MakeOPT(4096, 0, {{protocol::dns::kOptionPadding, std::vector<uint8_t>(*padding, 0)}}));
  }
  auto packed = protocol::dns::Pack(m);
  if (!packed) return base::Fail(packed.error());
  return Bytes(packed->begin(), packed->end());
}

base::Result<EchAnswer> ParseEchAnswer(ByteView response, std::string_view domain, std::optional<uint16_t> id) {
  auto m = protocol::dns::Parse(response);
  if (!m) return base::Fail(errors::New("failed to unpack dns response for ECH: ", m.error().Text()));
  const std::string name = Absolute(domain);
  // The reply must carry the query's identifier, when one is given, and repeat exactly the one
  // question asked; otherwise a reply to some other query would be taken as the answer.
  if (!m->header.Response || (id && m->header.ID != *id) || m->Questions.size() != 1 || m->Questions[0].Name != name ||
      m->Questions[0].Type != protocol::dns::kTypeHTTPS) {
    return base::Fail(errors::New("the DNS response for ECH does not answer the query for " + name));
  }
  for (const auto& a : m->Answers) {
    // Records of another name or type are passed over, and so is an HTTPS record without the
    // parameter; the first that has one wins. If none does, an empty answer is returned, which is
    // not an error here: ResolveEchList decides what it means.
    if (a.Type != protocol::dns::kTypeHTTPS || a.Name != name) continue;
    auto ech = EchParamOf(a.Data);
    if (!ech) return base::Fail(errors::New("failed to unpack dns response for ECH: ", ech.error().Text()));
    if (!*ech) continue;
    errors::LogDebug(base::Context::Background(), "Get ECH config:", base::EncodeBase64(**ech),
                     " TTL:", static_cast<int64_t>(m->Answers[0].TTL));
    return EchAnswer{std::move(**ech), a.TTL};
  }
  return EchAnswer{};
}

// Reads pairs of private key and configuration, each behind a two-byte length: 00 02 k k 00 03 c c
// c is one pair. Empty data gives no keys; a pair cut short fails the whole list.
base::Result<std::vector<EchServerKey>> ConvertToGoECHKeys(ByteView data) {
  std::vector<EchServerKey> keys;
  ptls::ByteReader r(data);
  while (!r.Empty()) {
    EchServerKey k;
    if (!r.PrefixedBytes(2, k.private_key) || !r.PrefixedBytes(2, k.config)) return base::Fail(InvalidLength());
    keys.push_back(std::move(k));
  }
  return keys;
}

base::Result<void> ApplyECH(const base::Context& ctx, const Config& c, TlsConfig& cfg) {
  const std::string domain = IsDomain(cfg.ServerName) ? cfg.ServerName : std::string();
  if (!c.ech_server_keys().empty()) {
    auto keys = ConvertToGoECHKeys(ptls::AsBytes(c.ech_server_keys()));
    if (!keys) return base::Fail(errors::New("Failed to unmarshal ECHKeySetList: ", keys.error().Text()));
    // The listeners of this build serve TLS through a library without ECH: the keys are
    // refused rather than served without it.
    errors::LogError(ctx, "ech_server_keys refused: the TLS server of this build cannot serve ECH, so ",
                     static_cast<int>(keys->size()), " ECH keys are left unused");
  }
  if (c.ech_config_list().empty()) return base::Ok();

  const std::string mode = c.ech_force_query().empty() ? "full" : c.ech_force_query();
  base::Result<Bytes> list = Bytes();
  if (mode != "full" && mode != "half" && mode != "none") {
    list = base::Fail(errors::New("Invalid ECHForceQuery: " + c.ech_force_query()));
  } else {
    list = ObtainList(c, domain, cfg);
  }
  const bool failed = !list || list->empty();
  // In "full" mode kFailingEchConfigList stands in whenever no bytes are at hand: after an error,
  // and also while a DNS look-up is outstanding, until the fetched list replaces it before the
  // handshake. The modes "half" and "none" leave the list empty. It is set before the error is
  // returned, so `cfg` holds it either way.
  if (mode != "half" && mode != "none" && failed) {
    cfg.EncryptedClientHelloConfigList.assign(std::begin(kFailingEchConfigList), std::end(kFailingEchConfigList));
  } else {
    cfg.EncryptedClientHelloConfigList = list ? *list : Bytes();
  }
  if (!list) return base::Fail(list.error());
  return base::Ok();
}

namespace {

constexpr base::Duration kEchDialTimeout = std::chrono::seconds(5);
constexpr base::Duration kEchReadTimeout = std::chrono::seconds(5);
// How long past its expiry a record is still handed out while a refresh runs.
constexpr base::Duration kEchStaleWindow = std::chrono::hours(4);
constexpr uint32_t kEchDefaultTtl = 300;

class UdpEchResolver : public EchResolver {
 public:
  explicit UdpEchResolver(base::Clock& clock) : clock_(clock) {}

  boost::asio::awaitable<base::Result<EchAnswer>> Query(base::Context ctx, std::string server, std::string domain,
                                                        std::string socket_settings) override {
    if (!server.starts_with("udp://")) {
      co_return base::Fail(errors::New("ECH look-ups at " + server + " are not available in this build"));
    }
    std::string rest = server.substr(6);
    if (rest.find(':') == std::string::npos) rest += ":53";
    auto dest = net::ParseDestination("udp:" + rest);
    if (!dest) {
      co_return base::Fail(
          errors::New("failed to parse udp dns server " + rest + " for ECH: ", dest.error().Text()).Base(dest.error()));
    }
    std::shared_ptr<const vorn::internet::SocketConfig> sockopt;
    if (!socket_settings.empty()) {
      auto parsed = std::make_shared<vorn::internet::SocketConfig>();
      if (!parsed->ParseFromString(socket_settings)) co_return base::Fail(errors::New("invalid ECH socket settings"));
      sockopt = std::move(parsed);
    }
    uint8_t idb[2];
    SystemRandomBytes(idb);
    const uint16_t id = static_cast<uint16_t>(idb[0] << 8 | idb[1]);
    auto query = BuildEchQuery(domain, id, std::nullopt);
    if (!query) co_return base::Fail(query.error());

    // Bounds the dial alone; the answer has its own deadline, counted from after the write.
    auto [dial_ctx, cancel_dial] = base::WithTimeout(ctx, kEchDialTimeout, clock_);
    auto conn = co_await vorn::internet::DialSystem(dial_ctx, *dest, sockopt);
    cancel_dial();
    if (!conn) co_return base::Fail(conn.error());
    base::ConnPtr c = *conn;
    auto w = co_await c->Write(ctx, *query);
    (void)w;  // a lost query shows as a missing answer
    c->SetReadDeadline(clock_.Now() + kEchReadTimeout);
    // Without EDNS in the query a server keeps a UDP answer to 512 bytes (RFC 1035).
    uint8_t buf[512];
    auto n = co_await c->Read(ctx, buf);
    c->Close();
    if (!n) co_return base::Fail(n.error());
    co_return ParseEchAnswer(ByteView(buf, *n), domain, id);
  }

 private:
  static void SystemRandomBytes(std::span<uint8_t> out) { ptls::SystemRandom(out); }
  base::Clock& clock_;
};

// Not changed once published, so readers share it without a lock. `filled` tells an entry never
// queried from an answer with an empty list.
struct EchRecord {
  Bytes config;
  base::MonoTime expire{};
  bool filled = false;
  std::optional<base::Error> err;
};

// `mu` covers only the reading and swapping of the pointer and is not held across a wait; `update`
// is held for a whole query, so one coroutine asks while others wait. The record starts as an
// empty object and not as null.
struct EchCacheEntry {
  std::mutex mu;
  std::shared_ptr<const EchRecord> record = std::make_shared<const EchRecord>();
  base::AsyncMutex update;
  std::shared_ptr<const EchRecord> Current() {
    std::lock_guard lk(mu);
    return record;
  }
  void Publish(std::shared_ptr<const EchRecord> r) {
    std::lock_guard lk(mu);
    record = std::move(r);
  }
};

base::Result<Bytes> FromRecord(const EchRecord& r) {
  if (r.err) return base::Fail(*r.err);
  return r.config;
}

}  // namespace

struct EchConfigCaches::Impl {
  std::shared_ptr<EchResolver> resolver;
  base::Clock* clock;
  std::shared_ptr<base::TaskGroup> background;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<EchCacheEntry>> entries;

  std::shared_ptr<EchCacheEntry> Entry(const std::string& key) {
    std::lock_guard lk(mu);
    auto& e = entries[key];
    if (!e) e = std::make_shared<EchCacheEntry>();
    return e;
  }
};

namespace {

// Update of one entry: queries and publishes a new record; with `locked` the caller holds
// the entry's update lock and this call releases it.
boost::asio::awaitable<base::Result<Bytes>> UpdateEchEntry(base::Context ctx,
                                                           std::shared_ptr<EchConfigCaches::Impl> impl,
                                                           std::shared_ptr<EchCacheEntry> entry, std::string domain,
                                                           std::string server, bool locked, std::string mode,
                                                           std::string socket_settings) {
  base::AsyncMutex::Guard guard;
  if (locked) {
    // Takes over the lock that QueryRecord got with TryLock; either way the guard releases it on
    // every return.
    guard = base::AsyncMutex::Guard(&entry->update);
  } else {
    auto g = co_await entry->update.Lock(ctx);
    if (!g) co_return base::Fail(g.error());
    guard = std::move(*g);
  }
  auto current = entry->Current();
  // Another coroutine may have filled the entry while this one waited for the lock. A recorded
  // error does not count, so the query is made again.
  if (current->filled && current->expire > impl->clock->Now() && !current->err) {
    errors::LogDebug(ctx, "Cache hit for domain after double check: " + domain);
    co_return current->config;
  }
  errors::LogDebug(ctx, "Trying to query ECH config for domain: " + domain + " with ECH server: " + server);
  auto answer = co_await impl->resolver->Query(ctx, server, domain, socket_settings);
  // A failure in "full" mode is not stored, so an older record stays in place. Otherwise the error
  // is stored and lasts for the default 300 seconds, as does an answer with a TTL of 0.
  if (!answer && mode == "full") co_return base::Fail(answer.error());
  auto record = std::make_shared<EchRecord>();
  record->filled = true;
  uint32_t ttl = kEchDefaultTtl;
  if (answer) {
    record->config = answer->list;
    if (answer->ttl != 0) ttl = answer->ttl;
  } else {
    record->err = answer.error();
  }
  record->expire = impl->clock->Now() + std::chrono::seconds(ttl);
  entry->Publish(record);
  co_return FromRecord(*record);
}

// Runs on its own after QueryRecord has returned, so its arguments are copies. The caller must
// hold the update lock, which `true` passes on; the result is dropped because nobody waits for it.
boost::asio::awaitable<void> RefreshEchEntry(base::Context ctx, std::shared_ptr<EchConfigCaches::Impl> impl,
                                             std::shared_ptr<EchCacheEntry> entry, std::string domain,
                                             std::string server, std::string mode, std::string socket_settings) {
  auto r = co_await UpdateEchEntry(ctx, impl, entry, domain, server, true, mode, socket_settings);
  (void)r;
}

}  // namespace

EchConfigCaches::EchConfigCaches(std::shared_ptr<EchResolver> resolver, base::Clock& clock,
                                 std::shared_ptr<base::TaskGroup> background)
    : impl_(std::make_shared<Impl>()) {
  impl_->resolver = std::move(resolver);
  // Only the address is kept: the clock must outlive the caches and a refresh still running.
  impl_->clock = &clock;
  impl_->background = std::move(background);
}

EchConfigCaches::~EchConfigCaches() = default;

boost::asio::awaitable<base::Result<Bytes>> EchConfigCaches::QueryRecord(base::Context ctx, std::string domain,
                                                                         std::string server, std::string mode,
                                                                         std::string socket_settings) {
  // The key names the socket settings by their encoding, not by where they are kept.
  std::string key = server + "|" + domain + "|" + socket_settings;
  std::shared_ptr<EchCacheEntry> entry = impl_->Entry(key);
  auto rec = entry->Current();
  const base::MonoTime now = impl_->clock->Now();
  // A record with a TTL of 300 s is a hit for 300 s. From then until 14700 s (300 plus the 4
  // hours) the old one is returned at once and refreshed behind the caller; later, or when never
  // filled, the caller waits for a query. A fresh stored error is a hit only in "none" mode;
  // otherwise it is returned too, but a refresh is started.
  if (rec->filled && rec->expire > now && (!rec->err || mode == "none")) {
    errors::LogDebug(ctx, "Cache hit for domain: " + domain);
    co_return FromRecord(*rec);
  }
  if (!rec->filled || now - rec->expire > kEchStaleWindow) {
    auto r = co_await UpdateEchEntry(ctx, impl_, entry, domain, server, false, mode, socket_settings);
    co_return r;
  }
  // A lock already taken means an update is running, so no second one starts. The group's context
  // is used because the caller's may end as soon as it has its answer.
  if (entry->update.TryLock()) {
    std::shared_ptr<base::TaskGroup> group = impl_->background ? impl_->background : base::ProcessTasks();
    group->Spawn(RefreshEchEntry(group->ctx(), impl_, entry, domain, server, mode, socket_settings));
  }
  co_return FromRecord(*rec);
}

EchConfigCaches& DefaultEchCaches() {
  static EchConfigCaches* caches = new EchConfigCaches(DnsEchResolver(), base::SystemClock());
  return *caches;
}

std::shared_ptr<EchResolver> DnsEchResolver(base::Clock& clock) { return std::make_shared<UdpEchResolver>(clock); }

boost::asio::awaitable<base::Result<Bytes>> ResolveEchList(base::Context ctx, const TlsConfig& cfg,
                                                           EchConfigCaches& caches) {
  if (!cfg.EchLookup) co_return cfg.EncryptedClientHelloConfigList;
  // Refers into `cfg`, so the caller has to keep that alive until this coroutine ends.
  const EchDnsLookup& l = *cfg.EchLookup;
  auto r = co_await caches.QueryRecord(ctx, l.domain, l.server, l.mode, l.socket_settings);
  const bool full = l.mode.empty() || l.mode == "full";
  if (!r) {
    auto e = errors::New("Failed to query ECH DNS record for domain: " + l.domain + " at server: " + l.server)
                 .Base(r.error());
    if (full) co_return base::Fail(e);
    errors::LogInfoInner(ctx, e.ToBase(), "ECH is left out");
    co_return Bytes();
  }
  // In "full" mode a proper answer without a list counts as a failure too; the other modes return
  // the empty list.
  if (r->empty() && full) {
    co_return base::Fail(errors::New("no ECH configuration for domain: " + l.domain + " at server: " + l.server));
  }
  co_return *r;
}

}  // namespace vorn::transport::internet::tls
