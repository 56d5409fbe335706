/*
 * Answers DNS lookups with a blocking resolver, by default the system's. LookupIP runs the
 * resolver on the worker pool and hands the raw byte answers to SelectAnswers, which keeps the
 * asked families in resolver order. A failure of the pool run or of the resolver ends the lookup
 * before any selection.
 */
#include "vorn-core/features/dns/localdns/localdns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/task.h"
#include "vorn-core/common/net/address.h"

namespace vorn::localdns {

namespace asio = boost::asio;

namespace {
// In seconds; getaddrinfo reports no TTL, so successful answers share this one.
constexpr uint32_t kTTL = 300;
}  // namespace

base::Result<std::vector<std::vector<uint8_t>>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* out = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &out);
  if (rc != 0) return base::Fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::vector<uint8_t>> answers;
  for (auto* p = out; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr);
      answers.emplace_back(a, a + 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr);
      answers.emplace_back(a, a + 16);
    }
  }
  // The bytes were copied into the vectors above, so the list can go before they are returned.
  freeaddrinfo(out);
  return answers;
}

base::Result<dns::LookupResult> SelectAnswers(const std::vector<std::vector<uint8_t>>& answers,
                                              const dns::IPOption& option) {
  std::vector<net::Address> all, v4, v6;
  for (const auto& a : answers) {
    if (a.size() != 4 && a.size() != 16) continue;
    const net::Address ip = net::IPAddress(a);  // IPv4-mapped answers become IPv4
    all.push_back(ip);
    (ip.Family() == net::AddressFamily::IPv4 ? v4 : v6).push_back(ip);
  }
  dns::LookupResult r;
  if (option.IPv4Enable && option.IPv6Enable) {
    r.IPs = std::move(all);
  } else if (option.IPv4Enable) {
    r.IPs = std::move(v4);
  } else if (option.IPv6Enable) {
    r.IPs = std::move(v6);
  }
  // With both family flags off nothing was moved into r, so this also ends a lookup that sets only
  // FakeEnable.
  if (r.IPs.empty()) return base::Fail(dns::ErrEmptyAnswer());
  r.TTL = kTTL;
  return r;
}

asio::awaitable<base::Result<dns::LookupResult>> Client::LookupIP(const base::Context& ctx, std::string domain,
                                                                  dns::IPOption option) {
  // The job owns copies of the resolver and the name, so the worker thread reads neither this
  // client nor the coroutine's parameters.
  auto resolve = resolve_;
  auto job = [resolve, domain]() { return resolve(domain); };
  auto answers = co_await base::RunBlocking(ctx, std::move(job));
  // Two layers: the outer result tells whether the job ran, the inner one is the resolver's own.
  if (!answers) co_return base::Fail(std::move(answers).error());
  if (!*answers) co_return base::Fail(std::move(*answers).error());
  co_return SelectAnswers(**answers, option);
}

std::shared_ptr<Client> New() { return std::make_shared<Client>(); }

}  // namespace vorn::localdns
