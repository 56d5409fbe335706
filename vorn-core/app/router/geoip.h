// IP matchers over CIDR lists: pairs of IPv4 and IPv6 range sets, shared by key between the
// rules that name the same lists, and matchers that test one address or lists of them. Lists
// are tested per /24 (IPv4) or /64 (IPv6) bucket when the set holds no longer prefix, since
// every address of such a bucket then has the same answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/common/net/address.h"

namespace vorn::router {

using IP = net::IPBytes;
using app::router::CIDR;
using app::router::GeoIP;

// A set of addresses of one family held as sorted, merged, inclusive ranges.
template <class U>
class IPRangeSet {
 public:
  // Adds the prefix `addr`/`bits` (host bits ignored); `width` is 32 or 128.
  void AddPrefix(U addr, int bits, int width);
  // Sorts and merges the ranges; afterwards only Contains and MaxCoverPrefix are used.
  void Build();
  bool Contains(U addr) const;
  // The longest prefix length of the minimal prefix cover, or -1 when the set is empty.
  int MaxCoverPrefix(int width) const;
  const std::vector<std::pair<U, U>>& Ranges() const { return ranges_; }

 private:
  std::vector<std::pair<U, U>> ranges_;
};

using U128 = unsigned __int128;

struct GeoIPSet {
  IPRangeSet<uint32_t> ipv4;
  IPRangeSet<U128> ipv6;
  uint8_t max4 = 255;  // 255: empty, or only /0
  uint8_t max6 = 255;
};

// The process-wide store of merged sets by key.
class GeoIPSetFactory {
 public:
  static GeoIPSetFactory& Global();

  base::Result<std::shared_ptr<const GeoIPSet>> GetOrCreate(
      const std::string& key, const std::vector<const google::protobuf::RepeatedPtrField<CIDR>*>& cidr_lists);
  static base::Result<std::shared_ptr<const GeoIPSet>> Create(
      const std::vector<const google::protobuf::RepeatedPtrField<CIDR>*>& cidr_lists);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const GeoIPSet>> sets_;
};

class GeoIPMatcher {
 public:
  virtual ~GeoIPMatcher() = default;
  virtual bool Match(const IP& ip) const = 0;
  virtual bool AnyMatch(const std::vector<IP>& ips) const = 0;
  virtual bool Matches(const std::vector<IP>& ips) const = 0;
  // (matched, unmatched)
  virtual std::pair<std::vector<IP>, std::vector<IP>> FilterIPs(const std::vector<IP>& ips) const = 0;
  virtual void SetReverse(bool reverse) = 0;
  virtual void ToggleReverse() = 0;
};

// A matcher over one set.
class HeuristicGeoIPMatcher final : public GeoIPMatcher {
 public:
  HeuristicGeoIPMatcher(std::shared_ptr<const GeoIPSet> set, bool reverse) : ipset(std::move(set)), reverse(reverse) {}

  bool Match(const IP& ip) const override;
  bool AnyMatch(const std::vector<IP>& ips) const override;
  bool Matches(const std::vector<IP>& ips) const override;
  std::pair<std::vector<IP>, std::vector<IP>> FilterIPs(const std::vector<IP>& ips) const override;
  void SetReverse(bool r) override { reverse = r; }
  void ToggleReverse() override { reverse = !reverse; }

  std::shared_ptr<const GeoIPSet> ipset;
  bool reverse = false;
};

// A matcher over several sets: an address matches when any member holds for it.
class HeuristicMultiGeoIPMatcher final : public GeoIPMatcher {
 public:
  explicit HeuristicMultiGeoIPMatcher(std::vector<std::shared_ptr<HeuristicGeoIPMatcher>> m) : matchers(std::move(m)) {}

  bool Match(const IP& ip) const override;
  bool AnyMatch(const std::vector<IP>& ips) const override;
  bool Matches(const std::vector<IP>& ips) const override;
  std::pair<std::vector<IP>, std::vector<IP>> FilterIPs(const std::vector<IP>& ips) const override;
  void SetReverse(bool r) override;
  void ToggleReverse() override;

  std::vector<std::shared_ptr<HeuristicGeoIPMatcher>> matchers;
};

base::Result<std::shared_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(const std::vector<const GeoIP*>& entries);
base::Result<std::shared_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(
    const google::protobuf::RepeatedPtrField<GeoIP>& entries);

}  // namespace vorn::router
