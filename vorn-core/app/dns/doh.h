// DNS over HTTPS: each query POSTed as application/dns-message over HTTP/2, on TLS with a
// browser-like hello or, for h2c, on the plain connection. Routed ("DOH") through the
// core's dispatcher or local ("DOHL") through the system dialer.
#pragma once

#include <memory>
#include <string>

#include "base/conn.h"
#include "base/http/http.h"
#include "vorn-core/app/dns/nameserver.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::app::dns {

class DoHNameServer final : public CachedNameserver {
 public:
  // Makes the connections of the HTTP/2 client, whatever address it asks for: to `dest`.
  using DialFn = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(base::Context, net::Destination)>;
  struct Options {
    bool routed = false;
    // HTTP/2 straight on the connection, without TLS.
    bool h2c = false;
    DialFn dial;
    // PEM roots that verify the server; the system's when empty.
    std::string rootsPem;
    bool disableCache = false;
    bool serveStale = false;
    uint32_t serveExpiredTTL = 0;
    std::vector<uint8_t> clientIP;
    base::Clock* clock = nullptr;
  };
  // `url` of any of the DNS-over-HTTPS schemes; its scheme becomes "https".
  static base::Result<std::shared_ptr<DoHNameServer>> New(const std::string& url, Options o);

  std::string Name() const override { return name_; }
  CacheController& getCacheController() override { return *cache_; }
  void sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) override;

  // The URL the queries go to, and the host (without port) of its TLS server name.
  const std::string& URL() const { return url_; }
  const std::string& Host() const { return host_; }

 private:
  explicit DoHNameServer(std::shared_ptr<CacheController> cache) : CachedNameserver(std::move(cache)) {}
  static boost::asio::awaitable<void> exchange(std::shared_ptr<DoHNameServer> self, base::Context ctx,
                                               FailureQueue failures, DnsRequest req);
  boost::asio::awaitable<base::Result<std::vector<uint8_t>>> dohHTTPSContext(base::Context ctx,
                                                                             std::vector<uint8_t> body);

  std::string name_, url_, host_;
  bool routed_ = false;
  std::vector<uint8_t> clientIP_;
  base::Clock* clock_ = nullptr;
  base::http::TransportPtr transport_;
};

}  // namespace vorn::app::dns
