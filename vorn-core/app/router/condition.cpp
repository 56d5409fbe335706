/*
 * Turns a routing rule into a chain of matchers and tests connections against it. BuildCondition
 * walks through the rule's fields and adds a matcher for each one that is filled; the resulting
 * ConditionChan accepts a connection when all of its matchers do. A matcher reads what it needs
 * from the routing::Context at each call and, apart from attributes, is content with one hit in
 * its own list. The geoip and domain fields are cleared from the rule as their matchers are built,
 * so a rule is meant to be built once. Process lookup, own path and cached domain lists come in
 * through ConditionEnv.
 */
#include "vorn-core/app/router/condition.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/platform/filesystem/filesystem.h"
#include "vorn-core/common/platform/platform.h"
#include "vorn-core/common/strmatcher/geosite.h"

namespace vorn::router {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns an object even for a bad pattern and logs nothing, so callers have to check ok() before
// they match with it.
std::unique_ptr<re2::RE2> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<re2::RE2>(pattern, opts);
}

// Keeps only the IP addresses; domain addresses are skipped, so the result can be shorter than the
// input or empty.
std::vector<IP> Bytes(const std::vector<net::Address>& addrs) {
  std::vector<IP> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) {
    if (net::IsIP(a.Family())) out.push_back(a.IP());
  }
  return out;
}

// Names for log messages. RootDomain appears as "Domain", which differs from the enum name.
std::string_view DomainTypeName(app::router::Domain::Type t) {
  switch (t) {
    case app::router::Domain::Plain:
      return "Plain";
    case app::router::Domain::Regex:
      return "Regex";
    case app::router::Domain::RootDomain:
      return "Domain";
    case app::router::Domain::Full:
      return "Full";
    default:
      return "Unknown";
  }
}

}  // namespace

ConditionEnv ConditionEnv::Default() {
  ConditionEnv env;
  env.executable_path = []() -> base::Result<std::string> {
    std::error_code ec;
    // The overload with an error code reports a failed read as a value, so it can be returned as
    // an error instead of being thrown.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(ec.message());
    return p.string();
  };
  env.self_pid = static_cast<uint32_t>(::getpid());
  env.find_process = [](const net::Destination& src) { return net::FindProcess(src); };
  // Read once, when the environment is made. If the flag is unset the path is empty, and
  // BuildCondition then uses the domains in the rule itself.
  env.mph_cache = platform::NewEnvFlag("vorn.mph.cache").GetValue([] { return std::string(); });
  return env;
}

// Stops at the first matcher that refuses, in the order they were added. An empty chain would
// accept everything, which is why BuildCondition rejects one.
bool ConditionChan::Apply(const routing::Context& ctx) const {
  for (const auto& c : conditions_) {
    if (!c->Apply(ctx)) return false;
  }
  return true;
}

// Empty tags are dropped. If nothing else was listed, the matcher still joins the chain and
// matches no connection.
InboundTagMatcher::InboundTagMatcher(const google::protobuf::RepeatedPtrField<std::string>& t) {
  for (const auto& s : t) {
    if (!s.empty()) tags.push_back(s);
  }
}

bool InboundTagMatcher::Apply(const routing::Context& ctx) const {
  std::string tag = ctx.GetInboundTag();
  if (tag.empty()) return false;
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool NetworkMatcher::Apply(const routing::Context& ctx) const {
  auto n = static_cast<int32_t>(ctx.GetNetwork());
  // The network number indexes a table of eight flags, so the range is checked first and a number
  // outside it is no match.
  return n >= 0 && n < 8 && list[static_cast<size_t>(n)];
}

ProtocolMatcher::ProtocolMatcher(const google::protobuf::RepeatedPtrField<std::string>& p) {
  for (const auto& s : p) {
    if (!s.empty()) protocols.push_back(s);
  }
}

bool ProtocolMatcher::Apply(const routing::Context& ctx) const {
  std::string proto = ctx.GetProtocol();
  if (proto.empty()) return false;
  for (const auto& p : protocols) {
    // A prefix is enough: the entry "http" accepts both "http" and "http1", while "http1" does not
    // accept "http".
    if (proto.starts_with(p)) return true;
  }
  return false;
}

PortMatcher::PortMatcher(const common::net::PortList& list, MatcherAsType t) : asType(t) {
  for (const auto& r : list.range()) port.emplace_back(static_cast<uint16_t>(r.from()), static_cast<uint16_t>(r.to()));
}

bool PortMatcher::Apply(const routing::Context& ctx) const {
  net::Port p;
  switch (asType) {
    case MatcherAsType::Local:
      p = ctx.GetLocalPort();
      break;
    case MatcherAsType::Source:
      p = ctx.GetSourcePort();
      break;
    case MatcherAsType::Target:
      p = ctx.GetTargetPort();
      break;
    case MatcherAsType::VlessRoute:
      p = ctx.GetVlessRoute();
      break;
  }
  for (const auto& [from, to] : port) {
    // Both ends belong to the range: 1000 to 1002 accepts 1000, 1001 and 1002, and a single port
    // is a range with equal ends.
    if (from <= p.Value() && p.Value() <= to) return true;
  }
  return false;
}

// Defined here, where re2.h is included, because destroying the owned patterns needs the complete
// RE2 type.
UserMatcher::~UserMatcher() = default;

std::unique_ptr<UserMatcher> NewUserMatcher(const google::protobuf::RepeatedPtrField<std::string>& list) {
  auto m = std::make_unique<UserMatcher>();
  for (const auto& e : list) {
    if (e.empty()) continue;
    // The prefix "regexp:" is 7 characters long. An entry with nothing after it is kept as a
    // literal user name.
    if (e.size() > 7 && e.starts_with("regexp:")) {
      auto re = Compile(e.substr(7));
      // A pattern that does not compile is left out and the remaining entries still apply, unlike
      // attribute patterns, where it fails the whole rule.
      if (re->ok()) m->pattern.push_back(std::move(re));
      continue;
    }
    m->user.push_back(e);
  }
  return m;
}

bool UserMatcher::Apply(const routing::Context& ctx) const {
  std::string email = ctx.GetUser();
  if (email.empty()) return false;
  if (std::find(user.begin(), user.end(), email) != user.end()) return true;
  for (const auto& re : pattern) {
    // The pattern may match any part of the user name: "bob" also accepts "bobby" unless it is
    // anchored with ^ and $.
    if (RE2::PartialMatch(email, *re)) return true;
  }
  return false;
}

AttributeMatcher::~AttributeMatcher() = default;

bool AttributeMatcher::Apply(const routing::Context& ctx) const {
  const auto* attrs = ctx.GetAttributes();
  if (attrs == nullptr) return false;
  std::map<std::string, std::string_view> lower;
  // Keys are folded so that lookups ignore case. If two differ only in case, the later in map
  // order wins: "host" replaces "Host". The values are views into the context's map and are used
  // only within this call.
  for (const auto& [k, v] : *attrs) lower[Lower(k)] = v;
  for (const auto& [key, re] : configuredKeys) {
    auto it = lower.find(key);
    // Each configured key must be present and match; one missing attribute is enough to refuse.
    if (it == lower.end() || !RE2::PartialMatch(it->second, *re)) return false;
  }
  return true;
}

base::Result<std::unique_ptr<IPMatcher>> NewIPMatcher(const google::protobuf::RepeatedPtrField<GeoIP>& entries,
                                                      MatcherAsType as_type) {
  auto m = BuildOptimizedGeoIPMatcher(entries);
  if (!m) return std::unexpected(m.error());
  return std::make_unique<IPMatcher>(std::move(*m), as_type);
}

bool IPMatcher::Apply(const routing::Context& ctx) const {
  std::vector<net::Address> addrs;
  switch (asType) {
    case MatcherAsType::Local:
      addrs = ctx.GetLocalIPs();
      break;
    case MatcherAsType::Source:
      addrs = ctx.GetSourceIPs();
      break;
    default:
      addrs = ctx.GetTargetIPs();
  }
  auto ips = Bytes(addrs);
  // No IP to test means no match, for instance when the target is known only by its domain.
  if (ips.empty()) return false;
  return matcher->AnyMatch(ips);
}

// Reads the whole file into memory, since the loader works on the complete bytes, and then loads
// the matcher stored for the given rule tag.
base::Result<std::unique_ptr<DomainMatcher>> GetDomainMatcherWithRuleTag(const std::string& path,
                                                                         const std::string& rule_tag) {
  auto file = filesystem::NewFileReader()(path);
  if (!file) return base::Fail(errors::New("failed to load file: ", path).Base(file.error()));
  // Read to the end; the file is closed on every way out.
  std::vector<uint8_t> data;
  std::vector<uint8_t> chunk(64 * 1024);
  base::Result<void> read_error;
  while (true) {
    auto n = (*file)->Read(chunk);
    if (!n) {
      // The end of the file arrives as an error too and simply ends the loop; other errors are
      // kept until the file has been closed.
      if (!base::IsEof(n.error())) read_error = base::Fail(n.error());
      break;
    }
    // Only the first n bytes are fresh. A short read leaves older data in the rest of the chunk,
    // which must not be appended.
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  (void)(*file)->Close();
  if (!read_error) return base::Fail(errors::New("failed to load file:", path).Base(read_error.error()));
  auto m = strmatcher::LoadGeoSiteMatcher(data, rule_tag);
  if (!m) return base::Fail(errors::New("failed to load file:", path).Base(m.error()));
  return std::make_unique<DomainMatcher>(std::move(*m));
}

// Consumes the list: each entry is cleared as soon as it has been handled, so the caller must not
// read the domains afterwards. Entries with an unsupported type or a refused pattern are logged
// and skipped, and the others still take effect.
base::Result<std::unique_ptr<DomainMatcher>> NewMphMatcherGroup(
    google::protobuf::RepeatedPtrField<app::router::Domain>* domains) {
  auto ctx = base::Context::Background();
  auto g = std::make_shared<strmatcher::MphMatcherGroup>();
  for (auto& d : *domains) {
    strmatcher::Type kind;
    switch (d.type()) {
      case app::router::Domain::Plain:
        kind = strmatcher::Type::Substr;
        break;
      case app::router::Domain::Regex:
        kind = strmatcher::Type::Regex;
        break;
      case app::router::Domain::RootDomain:
        kind = strmatcher::Type::Domain;
        break;
      case app::router::Domain::Full:
        kind = strmatcher::Type::Full;
        break;
      default:
        errors::LogError(ctx, "ignore unsupported domain type ", static_cast<int>(d.type()), " of rule ", d.value());
        d.Clear();
        continue;
    }
    if (auto r = g->AddPattern(d.value(), kind); !r) {
      errors::LogErrorInner(ctx, r.error(), "ignore domain rule ", DomainTypeName(d.type()), " ", d.value());
    }
    d.Clear();  // the pattern now lives in the group
  }
  // Build comes after the last pattern has been added, and its failure does fail the whole
  // matcher.
  if (auto built = g->Build(); !built) return std::unexpected(built.error());
  return std::make_unique<DomainMatcher>(std::move(g));
}

// The name is folded to lower case before the lookup, so mixed case in a requested domain makes no
// difference.
bool DomainMatcher::ApplyDomain(std::string_view domain) const { return !Matchers->Match(Lower(domain)).empty(); }

bool DomainMatcher::Apply(const routing::Context& ctx) const {
  std::string domain = ctx.GetTargetDomain();
  if (domain.empty()) return false;
  return ApplyDomain(domain);
}

// Sorts the entries into folders, full paths and bare names, which Apply compares in different
// ways.
std::unique_ptr<ProcessNameMatcher> NewProcessNameMatcher(const google::protobuf::RepeatedPtrField<std::string>& list,
                                                          const ConditionEnv& env) {
  auto m = std::make_unique<ProcessNameMatcher>();
  m->find_process = env.find_process;
  m->self_pid = env.self_pid;
  auto ctx = base::Context::Background();
  for (std::string e : list) {
    if (e == "self/") {
      m->MatchVornSelf = true;
      continue;
    }
    if (e == "vorn/") {
      auto p = env.executable_path ? env.executable_path() : base::Fail("no executable path");
      if (!p) {
        errors::LogErrorInner(ctx, p.error(), "Failed to get vorn executable path: ");
        continue;
      }
      // The entry becomes the path of the running program and then goes through the sorting below;
      // a path like /usr/bin/vorn ends up among the full paths.
      e = *p;
    }
    std::replace(e.begin(), e.end(), '\\', '/');
    if (e.ends_with("/")) {
      m->Folders.push_back(e);
    } else if (e.find('/') != std::string::npos) {
      m->AbsPaths.push_back(e);
    } else {
      // Only a bare name loses the suffix, so "app.exe" is stored as "app"; full paths keep
      // theirs.
      if (e.ends_with(".exe")) e.resize(e.size() - 4);
      m->ProcessNames.push_back(e);
    }
  }
  return m;
}

bool ProcessNameMatcher::Apply(const routing::Context& ctx) const {
  auto sources = ctx.GetSourceIPs();
  auto network = ctx.GetNetwork();
  if (sources.empty() || (network != net::Network::TCP && network != net::Network::UDP)) return false;
  if (!find_process) return false;
  // Only the first source address is looked up, together with the source port and network.
  net::Destination src{sources.front(), ctx.GetSourcePort(), network};
  auto found = find_process(src);
  if (!found) {
    // A source on another machine is an ordinary case for this lookup, so it is a quiet non-match,
    // while other failures are logged.
    if (!found.error().SameAs(net::ErrSourceNotLocal())) {
      errors::LogErrorInner(base::Context::Background(), found.error(), "Unables to find local process name: ");
    }
    return false;
  }
  if (MatchVornSelf && found->pid == self_pid) return true;
  if (std::find(ProcessNames.begin(), ProcessNames.end(), found->name) != ProcessNames.end()) return true;
  if (std::find(AbsPaths.begin(), AbsPaths.end(), found->path) != AbsPaths.end()) return true;
  for (const auto& f : Folders) {
    // Folders keep their final slash, so "/opt/app/" covers "/opt/app/bin/x" but not
    // "/opt/application/x".
    if (found->path.starts_with(f)) return true;
  }
  return false;
}

// Takes the rule by mutable reference because it empties the geoip and domain fields on the way.
// After an error the rule may already have lost some of them.
base::Result<std::unique_ptr<ConditionChan>> BuildCondition(RoutingRule& rule, const ConditionEnv& env) {
  auto chain = std::make_unique<ConditionChan>();
  auto ctx = base::Context::Background();
  if (!rule.inbound_tag().empty()) chain->Add(std::make_unique<InboundTagMatcher>(rule.inbound_tag()));
  if (!rule.networks().empty()) {
    auto m = std::make_unique<NetworkMatcher>();
    for (int n : rule.networks()) {
      // Checked before the number is used as an index into the matcher's eight flags.
      if (n < 0 || n > 7) return base::Fail(errors::New("invalid network in rule: ", n));
      m->list[static_cast<size_t>(n)] = true;
    }
    chain->Add(std::move(m));
  }
  if (!rule.protocol().empty()) chain->Add(std::make_unique<ProtocolMatcher>(rule.protocol()));
  if (rule.has_port_list()) chain->Add(std::make_unique<PortMatcher>(rule.port_list(), MatcherAsType::Target));
  if (rule.has_source_port_list())
    chain->Add(std::make_unique<PortMatcher>(rule.source_port_list(), MatcherAsType::Source));
  if (rule.has_local_port_list())
    chain->Add(std::make_unique<PortMatcher>(rule.local_port_list(), MatcherAsType::Local));
  if (rule.has_vless_route_list())
    chain->Add(std::make_unique<PortMatcher>(rule.vless_route_list(), MatcherAsType::VlessRoute));
  if (!rule.user_email().empty()) chain->Add(NewUserMatcher(rule.user_email()));
  if (!rule.attributes().empty()) {
    auto m = std::make_unique<AttributeMatcher>();
    for (const auto& [k, v] : rule.attributes()) {
      auto re = Compile(v);
      if (!re->ok()) return base::Fail(errors::New("invalid attribute pattern for ", k, ": ", re->error()));
      // The key is stored in lower case because Apply looks it up among folded attribute names.
      m->configuredKeys[Lower(k)] = std::move(re);
    }
    chain->Add(std::move(m));
  }
  if (!rule.geoip().empty()) {
    auto m = NewIPMatcher(rule.geoip(), MatcherAsType::Target);
    if (!m) return std::unexpected(m.error());
    chain->Add(std::move(*m));
    // Cleared only once the matcher is in the chain, which frees the entries; if building failed,
    // the return above leaves them in place.
    rule.clear_geoip();
  }
  if (!rule.source_geoip().empty()) {
    auto m = NewIPMatcher(rule.source_geoip(), MatcherAsType::Source);
    if (!m) return std::unexpected(m.error());
    chain->Add(std::move(*m));
    rule.clear_source_geoip();
  }
  if (!rule.local_geoip().empty()) {
    auto m = NewIPMatcher(rule.local_geoip(), MatcherAsType::Local);
    if (!m) return std::unexpected(m.error());
    chain->Add(std::move(*m));
    rule.clear_local_geoip();
    errors::LogWarning(ctx,
                       "Due to some limitations, in UDP connections, localIP is always equal to listen interface IP, "
                       "so \"localIP\" rule condition does not work properly on UDP inbound connections that listen "
                       "on all interfaces");
  }
  if (!rule.domain().empty()) {
    if (!env.mph_cache.empty()) {
      // The rule's own domain entries give way to the list of its rule tag in the file.
      auto m = GetDomainMatcherWithRuleTag(env.mph_cache, rule.rule_tag());
      if (!m) {
        return base::Fail(errors::New("failed to build domain condition from cached MphDomainMatcher").Base(m.error()));
      }
      chain->Add(std::move(*m));
    } else {
      size_t count = static_cast<size_t>(rule.domain().size());
      auto m = NewMphMatcherGroup(rule.mutable_domain());
      if (!m) return base::Fail(errors::New("failed to build domain condition with MphDomainMatcher").Base(m.error()));
      errors::LogDebug(ctx, "MphDomainMatcher is enabled for ", count, " domain rule(s)");
      chain->Add(std::move(*m));
    }
    // Applies to both branches, so with a cache file the rule's own entries are dropped without
    // having been used.
    rule.clear_domain();
  }
  if (!rule.process().empty()) chain->Add(NewProcessNameMatcher(rule.process(), env));
  // Without any matcher the rule would accept every connection, so it is refused, with the error
  // marked as a warning.
  if (chain->Len() == 0) return base::Fail(errors::New("this rule has no effective fields").AtWarning());
  return chain;
}

}  // namespace vorn::router
