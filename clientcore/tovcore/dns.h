// The DNS hook: offered every datagram to port 53 that enters the TUN device while
// protection is on. It answers names on the threat list with a blocked answer, repeated
// questions from its cache, and forwards the rest through the core (to the domestic
// resolver first for names on the mainland-China list).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "clientcore/shared/corecfg/node.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/link.h"

namespace tov::tovcore {

using DNSReply = std::function<base::Result<void>(std::span<const uint8_t>)>;
// Opens a UDP link to a resolver through the core.
using LinkDialer =
    std::function<boost::asio::awaitable<base::Result<vorn::transport::Link>>(base::Context, vorn::net::Destination)>;

// The first question of a DNS message.
struct dnsQuestion {
  std::string name;  // labels joined by ".", ASCII lower-cased; empty for the root
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t end = 0;  // just past the class
};

// The first question of a query (QR clear, a question count above 0, no compression).
std::optional<dnsQuestion> parseDNSQuestion(std::span<const uint8_t> query);
// The answer to a blocked query: 0.0.0.0 for A, :: for AAAA, no data otherwise; TTL 5.
std::vector<uint8_t> blockedDNSResponse(std::span<const uint8_t> query, uint16_t qtype, size_t end);
// The cache entry of a question: its type, class, whether it carries additional records
// (EDNS), and its name.
std::string cacheKey(const std::string& name, uint16_t qtype, uint16_t qclass, std::span<const uint8_t> query);
// How long an answer may be kept; nothing when it must not be kept.
std::optional<base::Duration> answerTTL(std::span<const uint8_t> answer, size_t end);
// "ip:port" (IPv6 in brackets) as a UDP destination with a non-zero port.
base::Result<vorn::net::Destination> parseUpstream(std::string_view text);

class dnsHook : public std::enable_shared_from_this<dnsHook> {
 public:
  static constexpr int kSlots = 64;
  static constexpr base::Duration kForwardTimeout = std::chrono::seconds(5);

  struct Options {
    base::Clock* clock = nullptr;  // the system clock by default
    LinkDialer dial;               // through the running core instance by default
  };

  static base::Result<std::shared_ptr<dnsHook>> New(const corecfg::ProtectConfig& protect, Options options);
  ~dnsHook();

  // The hook function: true when the datagram was taken.
  bool handle(std::span<const uint8_t> query, const vorn::net::Destination& dst, DNSReply reply);
  bool takes(const vorn::net::Address& a) const;

  void notify(const std::string& site, int category);
  std::optional<std::vector<uint8_t>> cacheGet(const std::string& key, std::span<const uint8_t> query);
  void cachePut(const std::string& key, size_t end, std::span<const uint8_t> answer);
  // One exchange with `server`: the answer with the query's own id, or an error.
  boost::asio::awaitable<base::Result<std::vector<uint8_t>>> forward(std::vector<uint8_t> query,
                                                                     vorn::net::Destination server);
  void retryCNList();

  // Set by the core start before the hook is installed.
  void setCNPath(std::string path) { cnPath_ = std::move(path); }
  std::atomic<int64_t>& cnTry() { return cnTry_; }
  base::Clock& clock() { return *clock_; }
  base::TaskGroup& tasks() { return *tasks_; }
  int busySlots() const { return busy_.load(); }

 private:
  dnsHook() = default;
  static boost::asio::awaitable<void> forwardTask(std::shared_ptr<dnsHook> self, std::vector<uint8_t> query,
                                                  DNSReply reply, std::string key, size_t end, bool domesticFirst);

  vorn::net::Destination upstream_;
  std::optional<vorn::net::Destination> domestic_;
  std::string cnPath_;
  std::atomic<int64_t> cnTry_{0};
  vorn::net::Address fake_;
  std::atomic<int> busy_{0};
  base::Clock* clock_ = nullptr;
  LinkDialer dial_;

  std::mutex mu_;
  std::map<std::string, base::MonoTime> recent_;
  struct cachedAnswer {
    std::vector<uint8_t> resp;
    base::MonoTime exp;
  };
  std::mutex cmu_;
  std::map<std::string, cachedAnswer> cache_;

  std::unique_ptr<base::TaskGroup> tasks_;
};

base::Result<std::shared_ptr<dnsHook>> newDNSHook(const corecfg::ProtectConfig& protect, dnsHook::Options options = {});

}  // namespace tov::tovcore
