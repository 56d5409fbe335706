// The DNS client feature and what goes with it: lookup options, the fake-DNS engine, the
// response-code error and the shared empty-answer error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/features/feature.h"

namespace vorn::dns {

// Which answers a caller wants.
struct IPOption {
  bool IPv4Enable = false;
  bool IPv6Enable = false;
  bool FakeEnable = false;
};

struct LookupResult {
  std::vector<net::Address> IPs;
  // Seconds.
  uint32_t TTL = 0;
};

class Client : public features::Feature {
 public:
  // The addresses of `domain` in the families the option asks for. Runs off the event
  // loop threads where it has to block.
  virtual boost::asio::awaitable<base::Result<LookupResult>> LookupIP(const base::Context& ctx, std::string domain,
                                                                      IPOption option) = 0;
  // The DNS client kind.
  features::Kind Type() const final { return features::KindOf<Client>(); }
};

// The DNS client kind.
inline features::Kind ClientType() { return features::KindOf<Client>(); }

// Stands in fake addresses for domains.
class FakeDNSEngine : public features::Feature {
 public:
  // The domain a fake address stands for, or empty text.
  virtual std::string GetDomainFromFakeDNS(const net::Address& address) = 0;
  virtual std::vector<net::Address> GetFakeIPForDomain(const std::string& domain) = 0;
  // The fake-DNS engine kind.
  features::Kind Type() const final { return features::KindOf<FakeDNSEngine>(); }
};

inline features::Kind FakeDNSEngineType() { return features::KindOf<FakeDNSEngine>(); }

class FakeDNSEngineRev0 : public FakeDNSEngine {
 public:
  virtual std::vector<net::Address> GetFakeIPForDomain3(const std::string& domain, bool ipv4, bool ipv6) = 0;
  virtual bool IsIPInIPPool(const net::Address& address) = 0;
};

// A DNS response code as an error. Its text is "rcode: " and the code in decimal; an error
// made from it carries it, found with base::Error::As<RCodeError>().
struct RCodeError {
  uint16_t Code = 0;

  std::string String() const { return "rcode: " + std::to_string(Code); }
  base::Error ToError() const { return base::Error::New(String()).WithPayload(*this); }
  operator base::Error() const { return ToError(); }
};

// "features/dns: empty response": an answer without addresses of the wanted families. One
// shared record, made once and never changed.
const base::Error& ErrEmptyAnswer();
// True when the error is ErrEmptyAnswer or wraps it.
bool IsEmptyAnswer(const base::Error& e);

}  // namespace vorn::dns
