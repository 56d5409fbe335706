// The DNS client that asks the operating system's resolver: the core's default DNS client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/dns/dns.h"

namespace vorn::localdns {

// A blocking name lookup: every address of the host as its raw bytes, in the resolver's
// order. It runs on the worker pool.
using ResolveFunc = std::function<base::Result<std::vector<std::vector<uint8_t>>>(const std::string& host)>;

// getaddrinfo for any family; IPv4 answers as 4 bytes, IPv6 answers (IPv4-mapped ones too)
// as 16. Its failures read "lookup <host>: <reason>".
base::Result<std::vector<std::vector<uint8_t>>> SystemResolve(const std::string& host);

class Client final : public dns::Client {
 public:
  explicit Client(ResolveFunc resolve = SystemResolve) : resolve_(std::move(resolve)) {}

  // Resolves on the worker pool, keeps the answers of the asked families in order (an
  // IPv4-mapped answer counts as IPv4, an answer of another length is skipped) with a TTL
  // of 300. The resolver's failure comes back as it is; nothing kept, or no family asked,
  // fails with ErrEmptyAnswer.
  boost::asio::awaitable<base::Result<dns::LookupResult>> LookupIP(const base::Context& ctx, std::string domain,
                                                                   dns::IPOption option) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  ResolveFunc resolve_;
};

std::shared_ptr<Client> New();

// Picks the answers of the asked families from a resolver's raw answers; the empty-answer
// error when none is left.
base::Result<dns::LookupResult> SelectAnswers(const std::vector<std::vector<uint8_t>>& answers,
                                              const dns::IPOption& option);

}  // namespace vorn::localdns
