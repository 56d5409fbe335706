// The DNS package's message layer: query messages per address family with an optional
// EDNS0 record (client subnet, padding), answers read into one record per family with an
// expiry, and a record turned into addresses, a TTL and an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/protocol/dns/message.h"
#include "vorn-core/features/dns/dns.h"

namespace vorn::app::dns {

namespace msg = vorn::protocol::dns;
using vorn::dns::IPOption;

// The answer for one name and one family.
struct IPRecord {
  uint16_t ReqID = 0;
  std::vector<net::Address> IP;
  base::MonoTime Expire{};
  uint16_t RCode = 0;
  msg::Header RawHeader;
  // The question the answer carries (first question), for matching it to a query.
  std::optional<msg::Question> Question;
};

struct IPsResult {
  std::vector<net::Address> IPs;
  int32_t TTL = 0;
  std::optional<base::Error> Err;
};

// "record not found": no record for the family.
const base::Error& ErrRecordNotFound();
bool IsRecordNotFound(const base::Error& e);

// The addresses, the seconds until expiry (rounded up, negative once stale) and the error of
// a record; a missing record gives "record not found".
IPsResult GetIPs(const IPRecord* r, base::MonoTime now);

// The OPT record of a query: none without client subnet and padding.
std::optional<msg::Resource> GenEDNS0Options(std::span<const uint8_t> client_ip, int padding);

struct DnsRequest {
  uint16_t reqType = 0;  // A or AAAA
  std::string domain;    // fully qualified
  base::MonoTime start{};
  base::MonoTime expire{};
  msg::Message message;
};

// One query per asked family, A first, each with an ID from `next_id`.
std::vector<DnsRequest> BuildReqMsgs(const std::string& domain, const IPOption& option,
                                     const std::function<uint16_t()>& next_id, const std::optional<msg::Resource>& edns,
                                     base::MonoTime now);

// A query in wire form; the codec's error (a name too long, ...) when it does not pack.
base::Result<std::vector<uint8_t>> PackMessage(const msg::Message& m);

// Reads an answer. A malformed header or question section is an error; a malformed answer
// record ends the reading and keeps what was read.
base::Result<IPRecord> ParseResponse(std::span<const uint8_t> payload, base::MonoTime now);

// True when `r` answers `req`: the same ID, and one question of the same name (ignoring case),
// type and class.
bool Answers(const IPRecord& r, const DnsRequest& req);

// Reads an answer to `req` that came over a connection of its own (TCP, HTTPS, QUIC): the
// record, or why it is none (ParseResponse's error, or "the answer does not match the query").
base::Result<IPRecord> ParseAnswerTo(std::span<const uint8_t> payload, const DnsRequest& req, base::MonoTime now);

// A 16-bit message ID from the cryptographic random source.
uint16_t RandomID();

}  // namespace vorn::app::dns
