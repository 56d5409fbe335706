// The whole client in two network namespaces of its own, "client" and "server", joined by a
// veth pair, every part a real process:
//   server: srv0 10.77.0.2/24 with the VLESS+REALITY+Vision server on 10.77.0.2:8444; on its
//           loopback the gateway (HTTPS, a test CA) on 198.18.0.1:8443, the HTTP target on
//           198.18.0.2:8080 (also the iperf3 address), dnsmasq on 198.18.0.53 and, when an
//           update is offered, the download host "dl.e2e" (HTTPS, the test CA) on
//           198.18.0.3:443;
//   client: phys0 10.77.0.1/24, default route via 10.77.0.2, the resolver dnsmasq; the
//           supervisor and `tov-service` installed as the service, its gateway settings
//           pointed at the test's gateway and its update settings at the test's signing key
//           and download host. The supervisor (and so the service) runs in a mount namespace
//           of its own where the system's trust store also holds the test CA: the service's
//           downloads verify the download host like any other.
// The server's other addresses sit apart from the VLESS server's own, so that traffic to
// them goes through the tunnel once it is up (the VLESS server's address is routed past it),
// and outside the private ranges, which the core sends direct. They are in the range set
// aside for benchmark tests (198.18.0.0/15) and exist only in "server".
//
// With every leg kind (WholeClientOptions::allLegs) "server" also runs, on 10.77.0.2: the
// VLESS+REALITY server for clients without Vision (8445), our split-HTTP listener behind
// VLESS under REALITY (8446, HTTP/2) and without security (8447, HTTP/1.1), our Hysteria 2
// inbound (8448/udp, a certificate of the test CA) and Debian's dante as the SOCKS 5 server
// (1080, a user of its own); on its loopback a domestic target (198.18.0.4:8080) and a
// domestic resolver (dnsmasq on 198.18.0.54, which answers "cn.e2e" with the domestic
// target where the other one answers 198.18.0.99). The gateway's bundle then lists a node
// per leg kind, nodes whose legs are partly or wholly down, chains of legs for the fault
// cases and a dedicated exit; its route list holds the domestic target and resolver, its
// domain list "cn.e2e", and the service's domestic resolver setting names 198.18.0.54.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "base/testing/testing.h"
#include "clientcore/shared/ipc/frame.h"
#include "platform/netstack/testing/netns.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/update_signer.h"

namespace tests::e2e {

inline constexpr const char* kVlessAddr = "10.77.0.2";
inline constexpr const char* kGatewayAddr = "198.18.0.1";
inline constexpr const char* kGateway = "198.18.0.1:8443";
inline constexpr const char* kTargetAddr = "198.18.0.2";
inline constexpr const char* kTarget = "198.18.0.2:8080";
inline constexpr const char* kTargetURL = "http://target.e2e:8080/";
inline constexpr const char* kTargetPage = "e2e target page\n";
inline constexpr const char* kDnsAddr = "198.18.0.53";
inline constexpr const char* kDownloadAddr = "198.18.0.3";
inline constexpr const char* kDownloadHost = "dl.e2e";
inline constexpr const char* kThreatName = "threat.e2e";
// Every name on the threat list.
inline constexpr const char* kThreatNames[] = {"threat.e2e", "malware.e2e"};
// The domestic target, its name on the mainland-China domain list, the address the other
// resolver gives that name, and the domestic resolver.
inline constexpr const char* kDomesticAddr = "198.18.0.4";
inline constexpr const char* kDomesticURL = "http://cn.e2e:8080/";
inline constexpr const char* kDomesticName = "cn.e2e";
inline constexpr const char* kDomesticElsewhere = "198.18.0.99";
inline constexpr const char* kDomesticDnsAddr = "198.18.0.54";
// The client's own address on its physical link.
inline constexpr const char* kClientAddr = "10.77.0.1";
inline constexpr const char* kDedicatedId = "__dedicated__";
inline constexpr const char* kNodeId = "e2e-1";
inline constexpr const char* kServiceName = "TovNetService";
// What the service's tunnel answers to Up while it cannot build one.
inline constexpr const char* kNoTunnelYet = "这个版本还不会建隧道";

// One kind of leg the gateway hands out, with a server of its own and a node whose one leg it
// is (with every leg kind).
struct LegKind {
  const char* name;      // a word for test names
  const char* node;      // the node that carries it alone
  const char* role;      // its server (Log, StopPeer)
  const char* protocol;  // the leg's protocol id
  const char* seen;      // what its server logs for a request to kTarget
};
const std::vector<LegKind>& LegKinds();
// Nodes made of legs of those servers (with every leg kind): the first leg down and the
// second up; every leg down; the chains of the fault cases, one leg kind after another.
inline constexpr const char* kRotationNode = "e2e-rot";
inline constexpr const char* kDeadNode = "e2e-dead";
inline constexpr const char* kChainNodes[] = {"e2e-chain-a", "e2e-chain-b", "e2e-chain-c"};

// Runs a shell command; its standard output.
std::string Output(const std::string& cmd);

// A user interface on the control pipe: requests, replies and the status events between.
class PipeSession {
 public:
  explicit PipeSession(base::ConnPtr conn);
  ~PipeSession();

  // Sends one request and reads until its reply; status events on the way are kept.
  base::Result<tov::ipc::Frame> Call(const std::string& name, const std::string& arg = "",
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads events until a status passes `done`; the kept ones are looked at first.
  base::Result<nlohmann::json> WaitStatus(const std::function<bool(const nlohmann::json&)>& done,
                                          std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads events until a "blocked" event passes `done`; the kept ones are looked at first.
  base::Result<nlohmann::json> WaitBlocked(const std::function<bool(const nlohmann::json&)>& done,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The states seen since the last ClearStatuses, repeats folded.
  std::vector<std::string> States() const;
  void ClearStatuses() { statuses_.clear(); }

  struct St;

 private:
  base::Result<tov::ipc::Frame> Next(std::chrono::milliseconds limit);
  void Keep(const tov::ipc::Frame& f);

  std::shared_ptr<St> st_;
  uint64_t next_id_ = 1;
  std::vector<nlohmann::json> statuses_, blocked_;
};

// The outcome of signing in, listing the servers and connecting.
struct ConnectOutcome {
  bool connected = false;
  nlohmann::json last;  // the status that ended the attempt
  std::vector<std::string> states;
  std::vector<std::string> nodes;  // the ids listed
};

// A newer release than the service's, in the gateway's bootstrap, with its installer and
// the installer's manifest (signed by the test's key) on the download host.
struct UpdateOffer {
  std::string version = "0.5.0";
  std::string installer;
  // When set, the download host sends this many generated bytes for the installer instead
  // (the manifest still names the digest of `installer`).
  std::optional<uint64_t> generated;
};

struct WholeClientOptions {
  std::optional<UpdateOffer> update;
  // A server for every leg kind and the bundle that carries them (see above).
  bool allLegs = false;
};

class WholeClient {
 public:
  // Empty when this machine can run it; else why not.
  static std::string WhyCannotRun();
  static base::Result<std::unique_ptr<WholeClient>> Start(WholeClientOptions opts = {});
  // Stops and uninstalls the service, ends the supervisor and the peers, removes the
  // namespaces and the resolver file.
  ~WholeClient();
  WholeClient(const WholeClient&) = delete;
  WholeClient& operator=(const WholeClient&) = delete;

  // A shell command inside "client" with the service's state, pipe and temporary
  // directories; standard error joins standard output.
  std::string In(const std::string& cmd) const;
  // The same inside "server".
  std::string InServer(const std::string& cmd) const;
  // A shell command inside "client" in the mount namespace the supervisor and the service
  // run in (where a mount over the data directory is what the service sees).
  std::string InService(const std::string& cmd) const;
  // The service's data directory.
  std::filesystem::path DataDir() const;
  std::string Routes() const;
  std::string Links() const;
  std::string Resolver() const;
  // The first IPv4 address of a name as the client namespace's resolver answers it.
  std::string Lookup(const std::string& name) const;
  // What a server-side peer printed ("gateway", "vless", "target", "dnsmasq", "download").
  std::string Log(const std::string& role) const;
  // Whether the server-side peer still runs.
  bool PeerRunning(const std::string& role);
  // The service's lines in the event log.
  std::string EventLog() const;
  // The service's update folder, and the offered installer's address.
  std::filesystem::path UpdateDir() const;
  std::string InstallerURL() const;
  void StopPeer(const std::string& role) { peers_.erase(role); }
  // SIGKILLs the peer and every process it started.
  void KillPeer(const std::string& role);
  // Starts a stopped peer again as it was started first; once it is ready.
  base::Result<void> RestartPeer(const std::string& role);
  // Starts the VLESS test server ("vless") anew as `processes` processes that share its
  // port, each with its own descriptors (1: one process, as it starts); once it is ready.
  base::Result<void> ServeVlessIn(int processes);

  base::Result<std::unique_ptr<PipeSession>> Pipe() const;
  // Signs in and lists the servers (which saves the gateway's bootstrap); the ids listed.
  base::Result<std::vector<std::string>> SignIn(PipeSession& pipe) const;
  base::Result<ConnectOutcome> SignInAndConnect(PipeSession& pipe) const;
  // Asks the signed-in service to connect to `node` (manually) and waits for the attempt's
  // end: connected, failed or idle with a failure.
  base::Result<ConnectOutcome> ConnectTo(PipeSession& pipe, const std::string& node,
                                         std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // From now on the gateway answers every call that carries the token with an eviction
  // notice (by `by`, for `reason`).
  base::Result<void> Evict(const std::string& by, const std::string& reason);

  // The service's process as the supervisor knows it, and its tunnel child (0: none).
  int64_t ServicePid() const;
  int64_t ChildPid() const;
  // The process of a running peer (0: none).
  int64_t PeerPid(const std::string& role) const;

  const std::string& routesBefore() const { return routesBefore_; }
  const std::string& resolverBefore() const { return resolverBefore_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& clientNs() const { return cn_; }
  const std::string& serverNs() const { return sn_; }

 private:
  WholeClient() = default;
  base::Result<void> Build();
  base::Result<void> OfferUpdate(const UpdateOffer& offer);
  base::Result<std::string> InstallWithTestTrust();
  // Starts the peer program `program` (the role's first word when empty) in "server" with
  // its output in the role's log.
  base::Result<void> StartPeer(const std::string& role, std::vector<std::string> args, const std::string& program = "");
  base::Result<void> WriteBundle(const std::string& uuid);
  base::Result<void> StartLegServers(const std::string& uuid);
  base::Result<void> StartDnsmasq(const std::string& role, const std::string& listen,
                                  const std::vector<std::string>& addresses);
  base::Result<void> WaitReady(const std::string& role);

  std::unique_ptr<platform::netstack::testing::NetnsTun> client_, server_;
  std::string cn_, sn_;
  std::filesystem::path etc_, etcServer_;
  base::testkit::TempDir dir_;
  tests::fixtures::TestCA ca_;
  tests::fixtures::UpdateSigner signer_;
  std::string realityKey_;
  WholeClientOptions opts_;
  std::map<std::string, std::unique_ptr<tests::fixtures::Process>> peers_;
  std::map<std::string, std::vector<std::string>> argv_;
  bool installed_ = false;
  std::string routesBefore_, resolverBefore_;
};

}  // namespace tests::e2e
