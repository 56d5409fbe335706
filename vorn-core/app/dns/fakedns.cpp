/*
 * Answers a query from the fake address engine, after checking that each address it returns is
 * IPv4 or IPv6.
 */
#include "vorn-core/app/dns/fakedns.h"

#include "vorn-core/common/errors/errors.h"

namespace vorn::app::dns {

boost::asio::awaitable<base::Result<LookupResult>> FakeDNSServer::QueryIP(base::Context ctx, std::string domain,
                                                                          IPOption option) {
  if (!engine_) co_return base::Fail(errors::New("Unable to locate a fake DNS Engine").AtError());
  std::vector<net::Address> ips;
  if (auto rev0 = std::dynamic_pointer_cast<vorn::dns::FakeDNSEngineRev0>(engine_)) {
    ips = rev0->GetFakeIPForDomain3(domain, option.IPv4Enable, option.IPv6Enable);
  } else {
    ips = engine_->GetFakeIPForDomain(domain);
  }
  std::string text = "[";
  for (const auto& a : ips) {
    if (a.Family() != net::AddressFamily::IPv4 && a.Family() != net::AddressFamily::IPv6) {
      co_return base::Fail(errors::New("Unable to convert IP to net ip")
                               .Base(errors::New("Failed to convert address ", a.String(), " to Net IP.").AtWarning())
                               .AtError());
    }
    // A length above one means an address already follows the bracket, so two addresses read "[a
    // b]" with no stray space.
    if (text.size() > 1) text += " ";
    text += a.String();
  }
  errors::LogInfo(ctx, "FakeDNS", " got answer: ", domain, " -> ", text + "]");
  // Tested after the log line, so an empty answer is still logged, as "[]", before it becomes a
  // failure.
  if (ips.empty()) co_return base::Fail(vorn::dns::ErrEmptyAnswer());
  co_return LookupResult{std::move(ips), 1};
}

}  // namespace vorn::app::dns
