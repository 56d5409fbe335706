// SRV and TXT look-ups for the address-port strategies: a small DNS query routine over UDP
// (TCP when the answer is truncated) to the system's name server, and its message codec.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorn::internet {

struct SRV {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

class RecordResolver {
 public:
  virtual ~RecordResolver() = default;
  // Records of _service._proto.name, by priority and then shuffled by weight.
  virtual boost::asio::awaitable<base::Result<std::vector<SRV>>> LookupSRV(base::Context ctx, std::string service,
                                                                           std::string proto, std::string name) = 0;
  // One text per record, its strings joined.
  virtual boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(base::Context ctx,
                                                                                   std::string name) = 0;
};

namespace dnsmsg {
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeSRV = 33;

base::Result<std::vector<uint8_t>> BuildQuery(uint16_t id, const std::string& name, uint16_t type);

struct Answer {
  bool truncated = false;
  std::vector<SRV> srv;
  std::vector<std::string> txt;
};
// Checks id and the question, fails for an error rcode, and keeps the records of `type`.
base::Result<Answer> Parse(std::span<const uint8_t> msg, uint16_t id, uint16_t type);

// RFC 2782 order: ascending priority, within a priority a weighted random order.
void OrderSRV(std::vector<SRV>& records);
}  // namespace dnsmsg

// Asks one name server ("host:port"); the default reads the first "nameserver" line of
// /etc/resolv.conf.
class DnsRecordResolver final : public RecordResolver {
 public:
  explicit DnsRecordResolver(std::string server = {}) : server_(std::move(server)) {}
  boost::asio::awaitable<base::Result<std::vector<SRV>>> LookupSRV(base::Context ctx, std::string service,
                                                                   std::string proto, std::string name) override;
  boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(base::Context ctx,
                                                                           std::string name) override;

 private:
  boost::asio::awaitable<base::Result<dnsmsg::Answer>> Query(base::Context ctx, std::string name, uint16_t type);
  std::string server_;
};

}  // namespace vorn::internet
