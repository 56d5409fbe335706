// The connectivity prober: the coordinator's network checks along the current path.
//
// Exit asks the gateway where the machine's traffic leaves from; Neutral fetches an outside
// party's empty 204 page; RTT measures the round trip of small HTTP requests; Online asks
// the host whether there is a network at all; Diagnose runs four layered steps (raw TCP,
// DNS, TLS, a whole HTTPS request) and returns one line for the log with a verdict on the
// layer that blocks.
//
// The prober holds no mutable state: any number of calls may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "clientcore/shared/gw/api.h"
#include "clientcore/shared/gw/client.h"

namespace tov::prober {

// Built-in outside targets; each is a setting of Options.
// An HTTPS "generate_204" endpoint (answers 204 with no body): Neutral and the whole-request
// step of Diagnose.
extern const char kNeutralTarget[];
// A plain-HTTP "generate_204" endpoint of another party: RTT.
extern const char kRTTTarget[];
// A public resolver's IPv4 address with port 443: the raw TCP step of Diagnose.
extern const char kRawTCPTarget[];

// The gateway's exit reading as the gateway sends it: the gateway client's record.
using ExitInfo = gw::ExitInfo;

// What the prober needs of the root gateway client.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // The first domain of the pool, or empty when the pool is empty.
  virtual std::string PrimaryDomain() const = 0;
  // Asks the gateway, along the current path, which exit it sees.
  virtual boost::asio::awaitable<base::Result<ExitInfo>> ExitIP(base::Context ctx) const = 0;
};

// The gateway client as the prober's Gateway.
std::shared_ptr<const Gateway> GatewayOf(std::shared_ptr<gw::Client> client);

// An exit reading for the coordinator. It counts only when the address or the region is
// set.
struct Reading {
  std::string IP;
  std::string Region;
  std::string Label;
  bool Dedicated = false;
  bool HasReading() const { return !IP.empty() || !Region.empty(); }
  bool operator==(const Reading&) const = default;
};

// Looks a host name up: its addresses, first one first.
using LookupFunc =
    std::function<boost::asio::awaitable<base::Result<std::vector<std::string>>>(base::Context, std::string)>;

struct Options {
  // The root gateway client: Exit and the primary domain of Diagnose.
  std::shared_ptr<const Gateway> gw;
  // The client of Neutral and of the whole-request step. The host gives one with an 8 s bound
  // on the exchange and no keep-alive; such a client is made when none is given.
  std::shared_ptr<const base::http::Client> http;
  // URL for RTT; the built-in RTT target when empty.
  std::string rtt_target;
  // The host's test for a usable network; none means always online.
  std::function<bool()> online;
  // Dial function for a prober that must dial through the proxy core: RTT and the raw TCP and
  // TLS steps of Diagnose dial with it, and it skips the DNS step. None means the system
  // dialer.
  base::DialFunc dial;

  // Settings with the built-in values as defaults.
  std::string neutral_target = kNeutralTarget;
  std::string default_rtt_target = kRTTTarget;
  std::string raw_tcp_target = kRawTCPTarget;
  // Port of the TLS step on the gateway's address.
  uint16_t tls_port = 443;
  // The system dialer and resolver, used when `dial` is not set.
  base::DialFunc system_dial;  // base::SystemDialFunc() when empty
  LookupFunc lookup;           // base::LookupHost when empty
  // Roots that verify the gateway in the TLS step and the servers RTT reaches; the system
  // trust store when empty.
  base::http::TlsRoots roots;
  // Times the steps and bounds every wait; the system clock when null.
  base::Clock* clock = nullptr;
};

class Prober {
 public:
  static constexpr base::Duration kStepLimit = std::chrono::seconds(4);
  static constexpr base::Duration kRTTTimeout = std::chrono::seconds(8);
  static constexpr base::Duration kHTTPTimeout = std::chrono::seconds(8);

  explicit Prober(Options opts);

  // The gateway's exit reading; any failure gives an empty reading and the error.
  boost::asio::awaitable<base::Result<Reading>> Exit(base::Context ctx) const;
  // GETs the neutral target: any 2xx is success; another status gives an HTTPError with
  // that status and an empty body; a transport failure comes back as it is.
  boost::asio::awaitable<base::Result<void>> Neutral(base::Context ctx) const;
  // The best of three round trips in milliseconds, after one warm-up request.
  boost::asio::awaitable<base::Result<int64_t>> RTT(base::Context ctx) const;
  // The online function's answer, or true when there is none.
  bool Online() const;
  // One line: the four steps and the verdict. Never fails.
  boost::asio::awaitable<std::string> Diagnose(base::Context ctx) const;

  // The settings and clients every call shares (opaque).
  struct Shared;

 private:
  std::shared_ptr<const Shared> sh_;
};

// The short text of a failed step, chosen by the kind of the failure: none, time-out,
// refusal, reset, unknown host, certificate, unreachable network, otherwise the message (cut
// to 40 bytes with "…").
std::string ShortError(const std::optional<base::Error>& err);

// One diagnosis step.
struct DiagStep {
  std::string name;
  bool ok = false;
  bool skip = false;
  base::Duration took{0};
  std::string note;
};

// The line of four steps with its verdict.
std::string FormatDiagnosis(const std::vector<DiagStep>& steps);

}  // namespace tov::prober
