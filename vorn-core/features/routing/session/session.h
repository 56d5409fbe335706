// The routing view of a request: the routing Context over its session records (the
// Inbound, the current hop's Outbound and the Content), any of which may be missing.
#pragma once

#include <memory>

#include "base/context.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::routing::session {

class Context final : public routing::Context {
 public:
  Context() = default;
  Context(std::shared_ptr<::vorn::session::Inbound> in, std::shared_ptr<::vorn::session::Outbound> out,
          std::shared_ptr<::vorn::session::Content> content)
      : Inbound(std::move(in)), Outbound(std::move(out)), Content(std::move(content)) {}

  const std::map<std::string, std::string>* GetAttributes() const override;
  std::string GetInboundTag() const override;
  std::vector<net::Address> GetLocalIPs() const override;
  net::Port GetLocalPort() const override;
  net::Network GetNetwork() const override;
  std::string GetProtocol() const override;
  bool GetSkipDNSResolve() const override;
  std::vector<net::Address> GetSourceIPs() const override;
  net::Port GetSourcePort() const override;
  std::string GetTargetDomain() const override;
  std::vector<net::Address> GetTargetIPs() const override;
  net::Port GetTargetPort() const override;
  std::string GetUser() const override;
  net::Port GetVlessRoute() const override;

  std::shared_ptr<::vorn::session::Inbound> Inbound;
  std::shared_ptr<::vorn::session::Outbound> Outbound;
  std::shared_ptr<::vorn::session::Content> Content;
};

// The view over the context's Inbound, the last record of its outbound list (none when the
// list is missing or empty) and its Content.
std::shared_ptr<Context> AsRoutingContext(const base::Context& ctx);

}  // namespace vorn::routing::session
