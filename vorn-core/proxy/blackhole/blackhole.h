// The blackhole outbound: drops a session. It never reads the request, may write one canned
// answer back, and then breaks the session's downlink.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/proxy/blackhole/config.pb.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::blackhole {

// The 97 bytes of the HTTP answer.
inline constexpr std::string_view kHTTPResponse =
    "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n";

// What is written back before the downlink breaks.
class ResponseConfig {
 public:
  virtual ~ResponseConfig() = default;
  // The number of bytes written.
  virtual boost::asio::awaitable<int32_t> WriteTo(buf::Writer& writer) const = 0;
};

class NoneResponse final : public ResponseConfig {
 public:
  boost::asio::awaitable<int32_t> WriteTo(buf::Writer& writer) const override;
};

class HTTPResponse final : public ResponseConfig {
 public:
  boost::asio::awaitable<int32_t> WriteTo(buf::Writer& writer) const override;
};

// The response a configuration names: none when it names none; a message of another kind
// is refused.
base::Result<std::shared_ptr<const ResponseConfig>> GetInternalResponse(const proxy::blackhole::Config* config);

class Handler final : public proxy::Outbound {
 public:
  // `clock` times the pause after a response.
  explicit Handler(std::shared_ptr<const ResponseConfig> response, base::Clock& clock = base::SystemClock())
      : response_(std::move(response)), clock_(clock) {}
  static base::Result<std::shared_ptr<Handler>> New(const proxy::blackhole::Config& config,
                                                    base::Clock& clock = base::SystemClock());

  // Never fails; the dialer is not used.
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) override;

 private:
  std::shared_ptr<const ResponseConfig> response_;
  base::Clock& clock_;
};

// Registers the creator of the configuration; called once at start.
base::Result<void> RegisterAll();

}  // namespace vorn::blackhole
