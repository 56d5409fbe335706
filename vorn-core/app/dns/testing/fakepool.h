// A fake-DNS engine for tests: hands out addresses from one IPv4 and one IPv6 pool, one
// of each per name in the order names are first asked, and maps them back to the name.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-core/features/dns/dns.h"

namespace vorn::app::dns::testing {

class FakePool final : public vorn::dns::FakeDNSEngineRev0 {
 public:
  // The pools' first addresses and their sizes; `ipv4` and `ipv6` must be of their family.
  FakePool(net::Address ipv4, uint32_t ipv4_size, net::Address ipv6, uint32_t ipv6_size);

  std::string GetDomainFromFakeDNS(const net::Address& address) override;
  std::vector<net::Address> GetFakeIPForDomain(const std::string& domain) override;
  std::vector<net::Address> GetFakeIPForDomain3(const std::string& domain, bool ipv4, bool ipv6) override;
  bool IsIPInIPPool(const net::Address& address) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  struct Entry {
    net::Address v4, v6;
  };
  Entry& entryLocked(const std::string& domain);

  std::mutex mu_;
  net::Address base4_, base6_;
  uint32_t size4_, size6_;
  uint32_t next_ = 0;
  std::map<std::string, Entry> byName_;
  std::map<std::vector<uint8_t>, std::string> byIP_;
};

}  // namespace vorn::app::dns::testing
