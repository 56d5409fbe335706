// The whole client in two network namespaces of its own, "client" and "server", joined by a
// veth pair, every part a real process:
//   server: srv0 10.77.0.2/24 with the VLESS+REALITY+Vision server on 10.77.0.2:8444; on its
//           loopback the gateway (HTTPS, a test CA) on 198.18.0.1:8443, the HTTP target on
//           198.18.0.2:8080 (also the iperf3 address) and dnsmasq on 198.18.0.53;
//   client: phys0 10.77.0.1/24, default route via 10.77.0.2, the resolver dnsmasq; the
//           supervisor and `tov-service` installed as the service, its gateway settings
//           pointed at the test's gateway.
// The server's other addresses sit apart from the VLESS server's own, so that traffic to
// them goes through the tunnel once it is up (the VLESS server's address is routed past it),
// and outside the private ranges, which the core sends direct. They are in the range set
// aside for benchmark tests (198.18.0.0/15) and exist only in "server".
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

namespace tests::e2e {

inline constexpr const char* kVlessAddr = "10.77.0.2";
inline constexpr const char* kGatewayAddr = "198.18.0.1";
inline constexpr const char* kGateway = "198.18.0.1:8443";
inline constexpr const char* kTargetAddr = "198.18.0.2";
inline constexpr const char* kTarget = "198.18.0.2:8080";
inline constexpr const char* kTargetURL = "http://target.e2e:8080/";
inline constexpr const char* kTargetPage = "e2e target page\n";
inline constexpr const char* kDnsAddr = "198.18.0.53";
inline constexpr const char* kThreatName = "threat.e2e";
inline constexpr const char* kNodeId = "e2e-1";
inline constexpr const char* kServiceName = "TovNetService";
// What the service's tunnel answers to Up while it cannot build one.
inline constexpr const char* kNoTunnelYet = "这个版本还不会建隧道";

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
  // The states seen since the last ClearStatuses, repeats folded.
  std::vector<std::string> States() const;
  void ClearStatuses() { statuses_.clear(); }

  struct St;

 private:
  base::Result<tov::ipc::Frame> Next(std::chrono::milliseconds limit);
  void Keep(const tov::ipc::Frame& f);

  std::shared_ptr<St> st_;
  uint64_t next_id_ = 1;
  std::vector<nlohmann::json> statuses_;
};

// The outcome of signing in, listing the servers and connecting.
struct ConnectOutcome {
  bool connected = false;
  nlohmann::json last;  // the status that ended the attempt
  std::vector<std::string> states;
  std::vector<std::string> nodes;  // the ids listed
};

class WholeClient {
 public:
  // Empty when this machine can run it; else why not.
  static std::string WhyCannotRun();
  static base::Result<std::unique_ptr<WholeClient>> Start();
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
  std::string Routes() const;
  std::string Links() const;
  std::string Resolver() const;
  // The first IPv4 address of a name as the client namespace's resolver answers it.
  std::string Lookup(const std::string& name) const;
  // What a server-side peer printed ("gateway", "vless", "target", "dnsmasq").
  std::string Log(const std::string& role) const;
  void StopPeer(const std::string& role) { peers_.erase(role); }

  base::Result<std::unique_ptr<PipeSession>> Pipe() const;
  base::Result<ConnectOutcome> SignInAndConnect(PipeSession& pipe) const;

  // The service's process as the supervisor knows it, and its tunnel child (0: none).
  int64_t ServicePid() const;
  int64_t ChildPid() const;

  const std::string& routesBefore() const { return routesBefore_; }
  const std::string& resolverBefore() const { return resolverBefore_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& clientNs() const { return cn_; }
  const std::string& serverNs() const { return sn_; }

 private:
  WholeClient() = default;
  base::Result<void> Build();
  base::Result<void> StartPeer(const std::string& role, std::vector<std::string> args);
  base::Result<void> WaitReady(const std::string& role);

  std::unique_ptr<platform::netstack::testing::NetnsTun> client_, server_;
  std::string cn_, sn_;
  std::filesystem::path etc_;
  base::testkit::TempDir dir_;
  tests::fixtures::TestCA ca_;
  std::string realityKey_;
  std::map<std::string, std::unique_ptr<tests::fixtures::Process>> peers_;
  bool installed_ = false;
  std::string routesBefore_, resolverBefore_;
};

}  // namespace tests::e2e
