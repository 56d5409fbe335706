// Rule conditions: each condition field of a routing rule becomes one condition object, and a
// rule holds when every condition of its chain holds for the request's routing context.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/app/router/geoip.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/net/process.h"
#include "vorn-core/common/strmatcher/strmatcher.h"
#include "vorn-core/features/routing/routing.h"

namespace re2 {
class RE2;
}

namespace vorn::router {

using app::router::RoutingRule;

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(const routing::Context& ctx) const = 0;
};

class ConditionChan final : public Condition {
 public:
  ConditionChan() { conditions_.reserve(8); }
  ConditionChan& Add(std::unique_ptr<Condition> c) {
    conditions_.push_back(std::move(c));
    return *this;
  }
  size_t Len() const { return conditions_.size(); }
  bool Apply(const routing::Context& ctx) const override;

 private:
  std::vector<std::unique_ptr<Condition>> conditions_;
};

// Which endpoint of the connection a port or IP condition reads.
enum class MatcherAsType : uint8_t { Local = 0, Source = 1, Target = 2, VlessRoute = 3 };

using net::ProcessInfo;
// Finds the process that owns `source` (network TCP or UDP, an IP address, the local port).
using FindProcessFunc = std::function<base::Result<ProcessInfo>(const net::Destination& source)>;

// What building conditions takes from outside.
struct ConditionEnv {
  // The process look-up (net::FindProcess by default); without one, process conditions
  // never hold.
  FindProcessFunc find_process;
  // The path of this program's executable, or an error.
  std::function<base::Result<std::string>()> executable_path;
  // This process's id.
  uint32_t self_pid = 0;
  // The cached domain-list file (vorn.mph.cache); empty for none.
  std::string mph_cache;

  static ConditionEnv Default();
};

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(const google::protobuf::RepeatedPtrField<std::string>& tags);
  bool Apply(const routing::Context& ctx) const override;
  std::vector<std::string> tags;
};

class NetworkMatcher final : public Condition {
 public:
  std::array<bool, 8> list{};
  bool Apply(const routing::Context& ctx) const override;
};

class ProtocolMatcher final : public Condition {
 public:
  explicit ProtocolMatcher(const google::protobuf::RepeatedPtrField<std::string>& protocols);
  bool Apply(const routing::Context& ctx) const override;
  std::vector<std::string> protocols;
};

class PortMatcher final : public Condition {
 public:
  PortMatcher(const common::net::PortList& list, MatcherAsType as_type);
  bool Apply(const routing::Context& ctx) const override;
  std::vector<std::pair<uint16_t, uint16_t>> port;
  MatcherAsType asType;
};

class UserMatcher final : public Condition {
 public:
  ~UserMatcher() override;
  bool Apply(const routing::Context& ctx) const override;
  std::vector<std::string> user;
  std::vector<std::unique_ptr<re2::RE2>> pattern;
};
std::unique_ptr<UserMatcher> NewUserMatcher(const google::protobuf::RepeatedPtrField<std::string>& list);

class AttributeMatcher final : public Condition {
 public:
  ~AttributeMatcher() override;
  bool Apply(const routing::Context& ctx) const override;
  std::map<std::string, std::unique_ptr<re2::RE2>> configuredKeys;
};

class IPMatcher final : public Condition {
 public:
  IPMatcher(std::shared_ptr<GeoIPMatcher> m, MatcherAsType t) : matcher(std::move(m)), asType(t) {}
  bool Apply(const routing::Context& ctx) const override;
  std::shared_ptr<GeoIPMatcher> matcher;
  MatcherAsType asType;
};
base::Result<std::unique_ptr<IPMatcher>> NewIPMatcher(const google::protobuf::RepeatedPtrField<GeoIP>& entries,
                                                      MatcherAsType as_type);

class DomainMatcher final : public Condition {
 public:
  explicit DomainMatcher(std::shared_ptr<strmatcher::IndexMatcher> m) : Matchers(std::move(m)) {}
  bool Apply(const routing::Context& ctx) const override;
  // The domain test on a given name (lower-cased first).
  bool ApplyDomain(std::string_view domain) const;
  std::shared_ptr<strmatcher::IndexMatcher> Matchers;
};
// The matcher of the list `rule_tag` in the cached domain-list file at `path`, opened through
// the core's file-open hook.
base::Result<std::unique_ptr<DomainMatcher>> GetDomainMatcherWithRuleTag(const std::string& path,
                                                                         const std::string& rule_tag);
// Consumes the entries of `domains`.
base::Result<std::unique_ptr<DomainMatcher>> NewMphMatcherGroup(
    google::protobuf::RepeatedPtrField<app::router::Domain>* domains);

class ProcessNameMatcher final : public Condition {
 public:
  bool Apply(const routing::Context& ctx) const override;
  std::vector<std::string> ProcessNames;
  std::vector<std::string> AbsPaths;
  std::vector<std::string> Folders;
  bool MatchVornSelf = false;
  FindProcessFunc find_process;
  uint32_t self_pid = 0;
};
std::unique_ptr<ProcessNameMatcher> NewProcessNameMatcher(const google::protobuf::RepeatedPtrField<std::string>& list,
                                                          const ConditionEnv& env);

// Turns the rule's condition fields into a chain, in a fixed order. The rule's IP and domain
// lists are released once they have become matchers.
base::Result<std::unique_ptr<ConditionChan>> BuildCondition(RoutingRule& rule, const ConditionEnv& env);

}  // namespace vorn::router
