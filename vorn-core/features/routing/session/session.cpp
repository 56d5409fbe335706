/*
 * Answers the router's questions about a request straight from its session records.
 * AsRoutingContext collects the records from a request context, and each getter then reads them at
 * the time of the call, so later changes to a record show through. A missing record or an unset
 * endpoint yields an empty value, not an error.
 */
#include "vorn-core/features/routing/session/session.h"

namespace vorn::routing::session {

namespace {

// Emptiness is tested before the family is asked for; an empty address is neither IP nor domain.
bool IsIP(const net::Address& a) { return !a.Empty() && net::IsIP(a.Family()); }
bool IsDomain(const net::Address& a) { return !a.Empty() && net::IsDomain(a.Family()); }

// The endpoint's address as a one-element list when the endpoint is set and an IP.
std::vector<net::Address> IPsOf(const net::Destination& d) {
  if (d.IsValid() && IsIP(d.Address)) return {d.Address};
  return {};
}

net::Port PortOf(const net::Destination& d) { return d.IsValid() ? d.Port : net::Port(); }

}  // namespace

const std::map<std::string, std::string>* Context::GetAttributes() const {
  if (!Content || !Content->Attributes) return nullptr;
  // Points into the Content record, so the map must not be used after that record is gone.
  return &*Content->Attributes;
}

std::string Context::GetInboundTag() const { return Inbound ? Inbound->Tag : std::string(); }

std::vector<net::Address> Context::GetSourceIPs() const {
  return Inbound ? IPsOf(Inbound->Source) : std::vector<net::Address>();
}

net::Port Context::GetSourcePort() const { return Inbound ? PortOf(Inbound->Source) : net::Port(); }

std::vector<net::Address> Context::GetLocalIPs() const {
  return Inbound ? IPsOf(Inbound->Local) : std::vector<net::Address>();
}

net::Port Context::GetLocalPort() const { return Inbound ? PortOf(Inbound->Local) : net::Port(); }

std::vector<net::Address> Context::GetTargetIPs() const {
  return Outbound ? IPsOf(Outbound->Target) : std::vector<net::Address>();
}

net::Port Context::GetTargetPort() const { return Outbound ? PortOf(Outbound->Target) : net::Port(); }

std::string Context::GetTargetDomain() const {
  if (!Outbound || !Outbound->Target.IsValid()) return {};
  const auto& route = Outbound->RouteTarget;
  if (route.IsValid() && IsDomain(route.Address)) return route.Address.Domain();
  if (IsDomain(Outbound->Target.Address)) return Outbound->Target.Address.Domain();
  return {};
}

net::Network Context::GetNetwork() const { return Outbound ? Outbound->Target.Network : net::Network::Unknown; }

std::string Context::GetProtocol() const { return Content ? Content->Protocol : std::string(); }

std::string Context::GetUser() const {
  if (!Inbound || !Inbound->User) return {};
  return Inbound->User->Email;
}

net::Port Context::GetVlessRoute() const { return Inbound ? Inbound->VlessRoute : net::Port(); }

bool Context::GetSkipDNSResolve() const { return Content && Content->SkipDNSResolve; }

std::shared_ptr<Context> AsRoutingContext(const base::Context& ctx) {
  auto out = std::make_shared<Context>();
  out->Inbound = ::vorn::session::InboundFromContext(ctx);
  auto outbounds = ::vorn::session::OutboundsFromContext(ctx);
  // The last record is the current hop; back() on an empty list would be undefined, hence the
  // check.
  if (!outbounds.empty()) out->Outbound = outbounds.back();
  out->Content = ::vorn::session::ContentFromContext(ctx);
  return out;
}

}  // namespace vorn::routing::session
