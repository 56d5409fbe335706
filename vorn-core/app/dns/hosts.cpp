/*
 * Answers names from a static table, built either from configured mappings or from a prebuilt
 * matcher with its named host lists. Both ways fill a matcher and a vector indexed by the ids that
 * matcher returns, and the two must stay in step. A lookup gathers the entries of every matching
 * id, ends at a response code, follows a lone replacement domain to a limited depth and filters
 * addresses by family. An unset result means that no rule matched, while an empty list means that
 * one matched but left no address.
 */
#include "vorn-core/app/dns/hosts.h"

#include <charconv>

#include "vorn-core/common/errors/errors.h"

namespace vorn::app::dns {

base::Result<std::shared_ptr<strmatcher::Matcher>> ToStrMatcher(DomainMatchingType type, const std::string& domain) {
  strmatcher::Type kind;
  switch (type) {
    case Full:
      kind = strmatcher::Type::Full;
      break;
    case Subdomain:
      kind = strmatcher::Type::Domain;
      break;
    case Keyword:
      kind = strmatcher::Type::Substr;
      break;
    case Regex:
      kind = strmatcher::Type::Regex;
      break;
    default:
      return base::Fail(errors::New("unknown mapping type", static_cast<int>(type)).AtWarning());
  }
  auto m = strmatcher::New(kind, domain);
  if (!m) return base::Fail(errors::New("failed to create str matcher").Base(m.error()));
  return *m;
}

base::Result<std::unique_ptr<StaticHosts>> StaticHosts::New(
    const google::protobuf::RepeatedPtrField<Config::HostMapping>& mappings) {
  auto sh = std::unique_ptr<StaticHosts>(new StaticHosts());
  auto group = std::make_shared<strmatcher::MatcherGroup>();
  sh->matchers_ = group;
  // The size is an estimate with some room to spare. The ids come from the matcher group, so the
  // vector still grows below if one lies beyond it.
  sh->ips_.resize(static_cast<size_t>(mappings.size()) + 16);
  const base::Context bg = base::Context::Background();
  for (const auto& m : mappings) {
    auto matcher = ToStrMatcher(m.type(), m.domain());
    if (!matcher) {
      // A pattern that cannot be built costs its own rule and no more, whereas a malformed
      // response code further down fails the whole table.
      errors::LogErrorInner(bg, matcher.error(), "failed to create domain matcher, ignore domain rule [type: ",
                            DomainMatchingType_Name(m.type()), ", domain: ", m.domain(), "]");
      continue;
    }
    const uint32_t id = group->Add(*matcher);
    if (id >= sh->ips_.size()) sh->ips_.resize(id + 1);
    std::optional<std::vector<HostEntry>> list;
    // A replacement takes precedence: when one is set, the addresses of the same mapping are not
    // read.
    if (!m.proxied_domain().empty()) {
      const std::string& pd = m.proxied_domain();
      if (pd[0] == '#') {
        uint16_t code = 0;
        const char* first = pd.data() + 1;
        const char* last = pd.data() + pd.size();
        auto [p, ec] = std::from_chars(first, last, code);
        // The whole text after the sign must be a number that fits 16 bits. "#3" gives 3, while
        // "#", "#3x" and "#70000" are refused.
        if (ec != std::errc() || p != last || first == last)
          return base::Fail(errors::New("invalid response code in static hosts: ", pd));
        list.emplace(std::vector<HostEntry>{{net::Address(), code}});
      } else {
        list.emplace(std::vector<HostEntry>{{net::DomainAddress(pd), std::nullopt}});
      }
    } else {
      std::vector<HostEntry> addrs;
      for (const auto& ip : m.ip()) {
        // Addresses are raw bytes, so the length alone tells IPv4 from IPv6.
        if (ip.size() != 4 && ip.size() != 16) {
          errors::LogError(bg, "invalid IP address in static hosts: ", serial::Value(ip),
                           ", ignore this ip for rule [type: ", DomainMatchingType_Name(m.type()),
                           ", domain: ", m.domain(), "]");
          continue;
        }
        addrs.push_back(
            {net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(ip.data()), ip.size())), std::nullopt});
      }
      // A rule without addresses stores an empty list, and one whose addresses were all dropped
      // leaves its slot unset. The matcher is in the group in both cases, so the name still counts
      // as matched.
      if (m.ip_size() == 0 || !addrs.empty()) list.emplace(std::move(addrs));
    }
    sh->ips_[id] = std::move(list);
  }
  return sh;
}

namespace {

// The entries of one host group: "#" and a number is a response code (0 when the number does
// not parse); anything else an IP address or, failing that, a domain.
std::vector<HostEntry> ParseHostStrings(const std::vector<std::string>& list) {
  std::vector<HostEntry> out;
  for (const auto& s : list) {
    // A lone "#" is too short for a code and is parsed as an address or domain.
    if (s.size() > 1 && s[0] == '#') {
      uint16_t code = 0;
      const char* last = s.data() + s.size();
      auto [p, ec] = std::from_chars(s.data() + 1, last, code);
      // Trailing text also resets the code, so "#3x" gives 0 and not 3. lookupInternal reports 0
      // as an empty answer.
      if (ec != std::errc() || p != last) code = 0;
      out.push_back({net::Address(), code});
    } else {
      out.push_back({net::ParseAddress(s), std::nullopt});
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<StaticHosts>> StaticHosts::NewFromCache(
    std::shared_ptr<strmatcher::IndexMatcher> matcher, const std::map<std::string, std::vector<std::string>>& table) {
  auto sh = std::unique_ptr<StaticHosts>(new StaticHosts());
  const uint32_t size = matcher->Size();
  // Ids start at 1 here, so slot 0 stays unused and the highest id equals the matcher's size.
  sh->ips_.resize(static_cast<size_t>(size) + 1);
  std::vector<std::string> order;
  // This entry lists the names of the host lists in the order of the matchers; it is not a host
  // list itself.
  if (auto it = table.find("_ORDER"); it != table.end()) order = it->second;
  auto entries = [&](const std::string& name) {
    auto it = table.find(name);
    return ParseHostStrings(it == table.end() ? std::vector<std::string>{} : it->second);
  };
  if (auto* group = dynamic_cast<strmatcher::IndexMatcherGroup*>(matcher.get())) {
    // Each matcher of the group owns a consecutive range of ids. With sizes 3 and 2, the first
    // name's list goes to ids 1 to 3 and the second's to 4 and 5.
    uint32_t next = 1;
    for (size_t i = 0; i < group->Matchers.size(); ++i) {
      const uint32_t n = group->Matchers[i]->Size();
      if (i < order.size()) {
        const auto list = entries(order[i]);
        for (uint32_t id = next; id < next + n && id < sh->ips_.size(); ++id) sh->ips_[id] = list;
      }
      // Advances even for a matcher without a name, so the ranges stay aligned with the ids.
      next += n;
    }
  } else if (!order.empty()) {
    // A matcher that is not a group has a single host list, so all its ids share the first name's
    // entries.
    const auto list = entries(order[0]);
    for (uint32_t id = 1; id <= size; ++id) sh->ips_[id] = list;
  }
  sh->matchers_ = std::move(matcher);
  return sh;
}

base::Result<std::optional<std::vector<net::Address>>> StaticHosts::lookupInternal(const std::string& domain) const {
  const auto ids = matchers_->Match(domain);
  if (ids.empty()) return std::optional<std::vector<net::Address>>();
  std::vector<net::Address> out;
  for (uint32_t id : ids) {
    if (id >= ips_.size() || !ips_[id]) continue;
    // A response code wins over addresses, including those already gathered from earlier ids,
    // which are dropped with the failure.
    for (const auto& e : *ips_[id]) {
      if (e.RCode) {
        if (*e.RCode == 0) return base::Fail(vorn::dns::ErrEmptyAnswer());
        return base::Fail(vorn::dns::RCodeError{*e.RCode}.ToError());
      }
    }
    for (const auto& e : *ips_[id]) out.push_back(e.Addr);
  }
  return std::optional<std::vector<net::Address>>(std::move(out));
}

base::Result<std::optional<std::vector<net::Address>>> StaticHosts::lookup(const std::string& domain,
                                                                           const vorn::dns::IPOption& option,
                                                                           int depth) const {
  BASE_ASSIGN_OR_RETURN(auto found, lookupInternal(domain));
  if (!found) return found;
  // A domain is followed only when it is the sole entry. Among several entries it is neither IPv4
  // nor IPv6, so the filter below removes it.
  if (found->size() == 1 && (*found)[0].Family() == net::AddressFamily::Domain) {
    const std::string next = (*found)[0].Domain();
    errors::LogDebug(base::Context::Background(), "found replaced domain: ", domain, " -> ", next,
                     ". Try to unwrap it");
    // The depth bounds chains and stops rules that point at each other. With a depth of 1 and the
    // rules a to b and b to c, looking up a returns the domain c without looking it up.
    if (depth > 0) {
      BASE_ASSIGN_OR_RETURN(auto deeper, lookup(next, option, depth - 1));
      if (deeper) return deeper;
    }
    // No rule covers the new name, or the depth is used up, so the domain itself is returned for
    // the caller to resolve.
    return found;
  }
  std::vector<net::Address> out;
  for (const auto& a : *found) {
    if ((a.Family() == net::AddressFamily::IPv4 && option.IPv4Enable) ||
        (a.Family() == net::AddressFamily::IPv6 && option.IPv6Enable))
      out.push_back(a);
  }
  return std::optional<std::vector<net::Address>>(std::move(out));
}

}  // namespace vorn::app::dns
