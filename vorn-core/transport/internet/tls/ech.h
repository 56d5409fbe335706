// The ECH step of a TLS configuration: the client's ECH configuration list from the settings
// (base64, or a DNS server to fetch it from), the fail-closed rule of the "full" mode, and
// the server keys format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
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

// dnsQuery: the ECH list of a domain's HTTPS record and its TTL, from a DNS server.
class EchResolver {
 public:
  virtual ~EchResolver() = default;
  virtual boost::asio::awaitable<base::Result<EchAnswer>> Query(base::Context ctx, std::string server,
                                                                std::string domain, std::string socket_settings) = 0;
};
// Over "udp://host[:port]" (port 53 by default): one query with a random id through the
// system dialer and the socket settings, 5 s to dial and 5 s for the answer, which must come
// from the server asked and answer the query. Other servers fail.
std::shared_ptr<EchResolver> DnsEchResolver(base::Clock& clock = base::SystemClock());

// The fetched lists, one entry per server, domain and socket settings: a record is served
// while fresh, served stale (with one refresh at a time in the background) up to 4 hours
// after its expiry, and fetched again while the caller waits after that.
class EchConfigCaches {
 public:
  // Background refreshes run in `background` (the process's group when null).
  EchConfigCaches(std::shared_ptr<EchResolver> resolver, base::Clock& clock,
                  std::shared_ptr<base::TaskGroup> background = nullptr);
  ~EchConfigCaches();
  boost::asio::awaitable<base::Result<Bytes>> QueryRecord(base::Context ctx, std::string domain, std::string server,
                                                          std::string mode, std::string socket_settings);
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
// The process's caches, with DnsEchResolver.
EchConfigCaches& DefaultEchCaches();

// The list for a dial of `cfg`: the configured one, or the look-up's under its mode
// ("full" or empty: a failed or empty look-up fails the dial; "half" and "none": the dial
// goes on without ECH).
boost::asio::awaitable<base::Result<Bytes>> ResolveEchList(base::Context ctx, const TlsConfig& cfg,
                                                           EchConfigCaches& caches = DefaultEchCaches());

// Fills the configuration's ECH list from the settings. Whatever it returns, the list set is
// the fixed failing list when the mode is "full" (or empty) and no usable list came out.
base::Result<void> ApplyECH(const base::Context& ctx, const Config& c, TlsConfig& cfg);

}  // namespace vorn::transport::internet::tls
