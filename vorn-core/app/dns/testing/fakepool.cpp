/*
 * Gives each new name the next offset into both pools and remembers the pairing in two maps, name
 * to addresses and address bytes to name. mu_ guards the maps and the counter; the range check
 * does without it, as it reads just the bases and sizes.
 */
#include "vorn-core/app/dns/testing/fakepool.h"

#include <algorithm>

namespace vorn::app::dns::testing {
namespace {

std::vector<uint8_t> Bytes(const net::Address& a) {
  const auto ip = a.IP();
  return std::vector<uint8_t>(ip.begin(), ip.end());
}

// `base` plus `n`, carried across the bytes from the last.
net::Address Add(const net::Address& base, uint32_t n) {
  auto b = Bytes(base);
  uint64_t carry = n;
  // Adding 2 to an address ending in 0.255 makes the last byte 257, stored as 1 with a carry of 1,
  // so the address ends in 1.1. The loop stops once nothing is carried.
  for (size_t i = b.size(); i-- > 0 && carry;) {
    carry += b[i];
    b[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  return net::IPAddress(b);
}

}  // namespace

FakePool::FakePool(net::Address ipv4, uint32_t ipv4_size, net::Address ipv6, uint32_t ipv6_size)
    : base4_(ipv4), base6_(ipv6), size4_(std::max<uint32_t>(ipv4_size, 1)), size6_(std::max<uint32_t>(ipv6_size, 1)) {}

FakePool::Entry& FakePool::entryLocked(const std::string& domain) {
  // The caller must hold mu_. A known name keeps its addresses; with pool sizes 4 and 2, the third
  // new name gets offset 0 again.
  if (auto it = byName_.find(domain); it != byName_.end()) return it->second;
  // A full pool starts again from its first address; the name that held it loses it.
  const uint32_t n = next_++ % std::min(size4_, size6_);
  Entry e{Add(base4_, n), Add(base6_, n)};
  for (const auto& a : {e.v4, e.v6}) {
    if (auto old = byIP_.find(Bytes(a)); old != byIP_.end()) byName_.erase(old->second);
    byIP_[Bytes(a)] = domain;
  }
  return byName_.emplace(domain, e).first->second;
}

std::string FakePool::GetDomainFromFakeDNS(const net::Address& address) {
  std::lock_guard lk(mu_);
  auto it = byIP_.find(Bytes(address));
  return it == byIP_.end() ? std::string() : it->second;
}

std::vector<net::Address> FakePool::GetFakeIPForDomain(const std::string& domain) {
  return GetFakeIPForDomain3(domain, true, true);
}

std::vector<net::Address> FakePool::GetFakeIPForDomain3(const std::string& domain, bool ipv4, bool ipv6) {
  std::lock_guard lk(mu_);
  const Entry& e = entryLocked(domain);
  std::vector<net::Address> out;
  if (ipv4) out.push_back(e.v4);
  if (ipv6) out.push_back(e.v6);
  return out;
}

bool FakePool::IsIPInIPPool(const net::Address& address) {
  const auto b = Bytes(address);
  const auto& base = address.Family() == net::AddressFamily::IPv4 ? base4_ : base6_;
  const uint32_t size = address.Family() == net::AddressFamily::IPv4 ? size4_ : size6_;
  // Both ends are inclusive, and equally long byte strings compare in numeric order. Sizes are at
  // least 1, so size - 1 cannot wrap.
  const auto first = Bytes(base), last = Bytes(Add(base, size - 1));
  if (b.size() != first.size()) return false;
  return b >= first && b <= last;
}

}  // namespace vorn::app::dns::testing
