// The fake-DNS name server: answers from the core's fake-DNS engine, never cached here.
#pragma once

#include <memory>

#include "vorn-core/app/dns/nameserver.h"
#include "vorn-core/features/dns/dns.h"

namespace vorn::app::dns {

class FakeDNSServer final : public Server {
 public:
  // `engine` may be null: every query then fails with "Unable to locate a fake DNS Engine".
  explicit FakeDNSServer(std::shared_ptr<vorn::dns::FakeDNSEngine> engine) : engine_(std::move(engine)) {}

  bool IsDisableCache() const override { return true; }
  std::string Name() const override { return "FakeDNS"; }
  // The engine's fake addresses for the name with TTL 1; the families are honoured when the
  // engine offers the family-aware form.
  boost::asio::awaitable<base::Result<LookupResult>> QueryIP(base::Context ctx, std::string domain,
                                                             IPOption option) override;

 private:
  std::shared_ptr<vorn::dns::FakeDNSEngine> engine_;
};

}  // namespace vorn::app::dns
