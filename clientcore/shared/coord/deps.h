// What the coordinator drives and what it is built from: the host's tunnel, guard and
// threat-list sink, the prober, and the Deps record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "clientcore/shared/coord/store.h"
#include "clientcore/shared/gw/api.h"
#include "clientcore/shared/gw/cache.h"
#include "clientcore/shared/gw/client.h"
#include "clientcore/shared/ipc/records.h"
#include "clientcore/shared/prober/prober.h"

namespace tov::coord {

// An exit reading from the gateway; it counts only when HasReading() (address or region).
using Reading = prober::Reading;

// What the tunnel side is asked to bring up.
struct Spec {
  std::string NodeID;                 // "__dedicated__" for the dedicated exit
  gw::Endpoint Endpoint;              // the leg
  std::string Mode;                   // "smart", "global" or "apps"
  std::vector<std::string> Apps;      // normalised applications of "apps" mode
  std::vector<std::string> CNRoutes;  // the domestic CIDR list; empty when none is loaded
  bool Protect = false;               // DNS protection is built in
  std::string CNDomains;              // path of cn-domains.bin
  int64_t DialTimeoutMs = 0;          // the leg's dial time-out
};

// The threat-list state handed to the tunnel side.
struct ThreatState {
  std::string ListPath;            // threat.bin, empty while the list is not valid
  bool Enabled = false;            // the effective protection switch
  std::vector<std::string> Allow;  // sites let through
  bool operator==(const ThreatState&) const = default;
};

// The tunnel side. When Up returns no error the tunnel for the spec is up and the machine's
// traffic goes into it (the context's deadline is the leg's dial time-out); a host that
// cannot be resolved fails with a text containing "解析不了". Down removes whatever is up (a
// tunnel or the guard), restores routes and DNS, and is safe when nothing is up.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual boost::asio::awaitable<base::Result<void>> Down() = 0;
  virtual boost::asio::awaitable<base::Result<void>> Up(base::Context ctx, Spec spec) = 0;
  // Ends what the tunnel side runs of its own (watchers, the replacement of an exited
  // child) and waits up to `bound` for it: the coordinator's Close, once the tunnel is down.
  // Nothing by default.
  virtual boost::asio::awaitable<void> Close(base::Duration bound);
};

// A tunnel side that can also bring up the protection-only guard.
class GuardTunnel {
 public:
  virtual ~GuardTunnel() = default;
  virtual boost::asio::awaitable<base::Result<void>> UpGuard(base::Context ctx) = 0;
};

class ThreatSink {
 public:
  virtual ~ThreatSink() = default;
  virtual void ApplyThreat(ThreatState state) = 0;
};

// The connectivity checks along the current path.
class Prober {
 public:
  virtual ~Prober() = default;
  // One diagnosis line, or empty.
  virtual boost::asio::awaitable<std::string> Diagnose(base::Context ctx) = 0;
  // Which exit the gateway sees.
  virtual boost::asio::awaitable<base::Result<Reading>> Exit(base::Context ctx) = 0;
  // An outside party's empty page along the current path.
  virtual boost::asio::awaitable<base::Result<void>> Neutral(base::Context ctx) = 0;
  // Whether the machine has a usable network at all.
  virtual bool Online() = 0;
  // The best round trip in milliseconds.
  virtual boost::asio::awaitable<base::Result<int64_t>> RTT(base::Context ctx) = 0;
};

// The connectivity prober as the coordinator's Prober.
std::shared_ptr<Prober> ProberFrom(std::shared_ptr<const prober::Prober> p);

using LogFunc = std::function<void(const std::string&)>;
// Host name to port, and host name to milliseconds.
using HostSet = std::map<std::string, int>;
using HostTimes = std::map<std::string, int64_t>;
using Hop1ViaFunc = std::function<boost::asio::awaitable<base::Result<HostTimes>>(base::Context, HostSet)>;

struct Deps {
  std::shared_ptr<gw::Client> GW;         // the root gateway client
  std::shared_ptr<gw::Cache> Cache;       // the bootstrap cache on bundle.json
  std::shared_ptr<coord::Store> Store;    // the opened data directory
  std::shared_ptr<coord::Tunnel> Tunnel;  // may also be a GuardTunnel
  std::shared_ptr<coord::Prober> Prober;
  std::string DeviceID;                // sent with sign-in, bootstrap and pass-through calls; may be empty
  std::string Version;                 // the service's version, shown as "svc_version"
  std::string Device;                  // the device line, shown as "device"
  std::vector<std::string> SelfPaths;  // executables that "apps" mode always tunnels
  LogFunc Logf;                        // the service log; none means no lines
  std::function<void(const ipc::Status&)> OnStatus;  // every status snapshot; none means no broadcasts
  bool Protect = false;                              // DNS protection is built in
  std::shared_ptr<ThreatSink> Threat;                // receives the threat-list state
  std::function<void(const std::string& name, const ipc::RawJson& payload)> OnEvent;  // events other than status
  std::function<std::tuple<bool, std::string, std::string>()> LeakDNS;                // the DNS leak probe
  Hop1ViaFunc Hop1Via;        // first-hop measurement around the tunnel
  base::DialFunc DirectDial;  // dials around the tunnel on the physical interface
  // Time of the coordinator (timers, "since", the first-hop store); the system clock when
  // null.
  base::Clock* Clock = nullptr;
};

}  // namespace tov::coord
