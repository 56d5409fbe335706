// The static host table: names answered from configured rules before any name server is
// asked. A rule gives addresses, one replacement name, or a DNS response code.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/app/dns/config.pb.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/strmatcher/strmatcher.h"
#include "vorn-core/features/dns/dns.h"

namespace vorn::app::dns {

// One element of a rule's list: an IP address, a domain (a replacement name), or a response
// code standing in for an answer.
struct HostEntry {
  net::Address Addr;
  std::optional<uint16_t> RCode;
};

// The string matcher of a rule's kind and pattern; "unknown mapping type" for a kind that
// has none, "failed to create str matcher" when the pattern does not build.
base::Result<std::shared_ptr<strmatcher::Matcher>> ToStrMatcher(DomainMatchingType type, const std::string& domain);

class StaticHosts {
 public:
  static base::Result<std::unique_ptr<StaticHosts>> New(
      const google::protobuf::RepeatedPtrField<Config::HostMapping>& mappings);
  // The table of the cached domain-list file: `matcher` is the matcher of its list "HOSTS",
  // `table` its host table, whose key "_ORDER" names the host groups in matcher order. With
  // a list of groups, the i-th group's ids take the entries of the i-th name; otherwise every
  // id takes those of the first name. Never fails.
  static base::Result<std::unique_ptr<StaticHosts>> NewFromCache(
      std::shared_ptr<strmatcher::IndexMatcher> matcher, const std::map<std::string, std::vector<std::string>>& table);

  // The addresses of `domain` in the asked families (a replacement name is followed up to
  // five times); none when no rule matches; a response-code rule gives its error (code 0 the
  // empty-answer error).
  base::Result<std::optional<std::vector<net::Address>>> Lookup(const std::string& domain,
                                                                const vorn::dns::IPOption& option) const {
    return lookup(domain, option, 5);
  }

 private:
  base::Result<std::optional<std::vector<net::Address>>> lookupInternal(const std::string& domain) const;
  base::Result<std::optional<std::vector<net::Address>>> lookup(const std::string& domain,
                                                                const vorn::dns::IPOption& option, int depth) const;

  std::shared_ptr<strmatcher::IndexMatcher> matchers_;
  // Indexed by rule id; a rule whose addresses were all invalid has none.
  std::vector<std::optional<std::vector<HostEntry>>> ips_;
};

inline base::Result<std::unique_ptr<StaticHosts>> NewStaticHostsFromCache(
    std::shared_ptr<strmatcher::IndexMatcher> matcher, const std::map<std::string, std::vector<std::string>>& table) {
  return StaticHosts::NewFromCache(std::move(matcher), table);
}

}  // namespace vorn::app::dns
