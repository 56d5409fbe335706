// The ECH step of a TLS configuration: the client's ECH configuration list from the settings
// (base64, or a DNS server to fetch it from), the fail-closed rule of the "full" mode, and
// the server keys format.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::transport::internet::tls {

// A list that no TLS client accepts: its length prefix announces 257 bytes where 4 follow.
// A configuration that asks for ECH and cannot have it gets this list, so its dial fails
// instead of sending the real name in clear.
inline constexpr uint8_t kFailingEchConfigList[] = {0x01, 0x01, 0x04, 0x05, 0x01, 0x04};

struct EchServerKey {
  Bytes private_key;
  Bytes config;  // one ECHConfig
};
// Reads the server keys format: entries of a 16-bit length and private key, a 16-bit length
// and configuration, until the input ends.
base::Result<std::vector<EchServerKey>> ConvertToGoECHKeys(ByteView data);

// The DNS query for a domain's HTTPS record (made absolute), class IN, recursion desired,
// with message id `id`. With `padding`, an EDNS(0) OPT record (UDP payload size 4096)
// carries a padding option of that many zero bytes.
base::Result<Bytes> BuildEchQuery(std::string_view domain, uint16_t id, std::optional<size_t> padding);

struct EchAnswer {
  Bytes list;  // empty: the answer held no HTTPS record with an "ech" parameter
  uint32_t ttl = 300;
};
// Takes the "ech" parameter of the first HTTPS answer whose owner is the absolute query
// name. The response must answer the query: a response with `id` (when given) and the one
// question asked.
base::Result<EchAnswer> ParseEchAnswer(ByteView response, std::string_view domain, std::optional<uint16_t> id);

// Fills the configuration's ECH list from the settings. Whatever it returns, the list set is
// the fixed failing list when the mode is "full" (or empty) and no usable list came out.
base::Result<void> ApplyECH(const base::Context& ctx, const Config& c, TlsConfig& cfg);

}  // namespace vorn::transport::internet::tls
