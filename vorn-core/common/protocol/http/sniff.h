// The HTTP/1 request sniffer, and header helpers shared with the core's HTTP-based servers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/protocol/sniff/sniff.h"

namespace vorn::protocol::http {

enum class Version : uint8_t { HTTP1 = 0, HTTP2 = 1 };

class SniffHeader final : public sniff::SniffResult {
 public:
  std::string Protocol() const override;
  std::string Domain() const override { return host; }
  Version version = Version::HTTP1;
  std::string host;
};

const base::Error& ErrNotHTTPMethod();  // "not an HTTP method"

// Sniffs the start of a request. When the context carries a Content record whose attribute
// map is empty, the request's header fields (lower-cased names), ":method" and ":path" are
// recorded there.
base::Result<SniffHeader> SniffHTTP(std::span<const uint8_t> b, const base::Context& ctx);

}  // namespace vorn::protocol::http
