// A stub resolver whose queries all go to one DNS server, and the small DNS message codec
// it needs (A and AAAA questions and answers).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tov::gw::dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeCNAME = 5;

// A recursive query for `name` of type `qtype`; fails for a name that cannot be encoded.
base::Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);

struct Answer {
  int rcode = 0;
  bool truncated = false;
  std::vector<std::string> addrs;  // A or AAAA data of the answer section, as texts, in order
};

// Parses the response to the query (id, name, qtype); fails when it is malformed or answers
// another question.
base::Result<Answer> ParseResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name, uint16_t qtype);

// Host address lookup (IPv4 and IPv6) at `server` ("ip:port") over UDP, over TCP when the
// answer is truncated. IPv4 addresses come first.
boost::asio::awaitable<base::Result<std::vector<std::string>>> Lookup(base::Context ctx, std::string server,
                                                                      std::string host);

}  // namespace tov::gw::dns
