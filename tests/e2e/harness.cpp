/*
 * Builds two network namespaces joined by a veth pair, runs the test servers in one, installs and
 * starts the service in the other, and drives that service over its pipe and its command line.
 * Build lays the path: links and addresses first, then keys, registry settings and the bundle,
 * then the peers, and last the service. Both sides share the directory dir_, which holds
 * certificates, configs and one log per role, so many checks just read files there. PipeSession
 * keeps the events that arrive while it waits for something else, for later waits to find. The
 * destructor takes the client side down before the peers.
 */
#include "tests/e2e/harness.h"

#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "clientcore/shared/gw/api.h"
#include "clientcore/shared/ipc/pipe.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/win/registry/registry.h"
#include "platform/win/scm/scm.h"

namespace tests::e2e {

namespace nst = platform::netstack::testing;
namespace fx = tests::fixtures;
namespace ipc = tov::ipc;
using nlohmann::json;
using namespace std::chrono_literals;

// The command goes through the shell, and its standard output alone is collected; In, InServer and
// InService append 2>&1 to bring the error text along. The exit status is dropped and a failed
// popen gives an empty string, so callers judge success by the text.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

namespace {

std::string ReadText(const std::filesystem::path& p) { return base::ReadFile(p).value_or(""); }

// The condition is tried before the clock is read, so even a zero limit gives one try, and the
// last 50 ms sleep is followed by another. The clock is not read while cond runs, so a slow
// condition can carry the wait past the limit.
bool Poll(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The arguments are joined with spaces for the error text alone: {"ip", "-n", "x"} fails as
// "failed: ip -n x". The program itself gets them as separate words, with no shell quoting to
// mind.
base::Result<void> Run(const std::vector<std::string>& argv) {
  if (nst::RunProgram(argv) == 0) return base::Ok();
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return base::Fail("failed: " + line);
}

// Whether a process other than this one still runs with `dir` as its state directory.
bool AnyProcessWithState(const std::filesystem::path& dir) {
  // In puts this variable before each client command, and child processes inherit it, so it marks
  // the supervisor, the service and its children alike.
  const std::string want = "TOV_WIN_STATE_DIR=" + dir.string();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // Entries such as "self" or "meminfo" are not processes; passing over names that are not all
    // digits also keeps std::stoi from throwing.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(pid) == ::getpid()) continue;
    auto env = base::ReadFile(e.path() / "environ");
    // A process can end between the listing and this read, and that simply counts as not found.
    if (!env) continue;
    for (size_t at = 0; at < env->size();) {
      // The environment is a run of NUL-terminated entries. For "A=1\0B=2\0" the entries start at
      // 0 and 4, and at 8 the loop ends; a last entry without its NUL runs to the end of the text.
      // The comparison takes the whole entry, so a directory /tmp/x1 does not pass for /tmp/x.
      size_t end = env->find('\0', at);
      if (end == std::string::npos) end = env->size();
      if (env->compare(at, end - at, want) == 0) return true;
      at = end + 1;
    }
  }
  return false;
}

// The sanitizer reports the client-side processes wrote (a leak at the service's exit is
// one), each cut to its first lines.
std::string SanitizerReports(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto text = base::ReadFile(e.path());
    // Programs can leave other files here; those without the word "Sanitizer" are not reports and
    // must not fail the test.
    if (!text || text->find("Sanitizer") == std::string::npos) continue;
    out += e.path().filename().string() + ":\n" + text->substr(0, 3000) + "\n";
  }
  return out;
}
}  // namespace

// ---- the pipe session

struct PipeSession::St {
  // The reader is built from the member conn, because the parameter c has been moved from by then.
  // Members are initialised in the order they are declared, so conn must stay declared before
  // reader.
  explicit St(base::ConnPtr c) : conn(std::move(c)), reader(conn) {}
  base::ConnPtr conn;
  ipc::FrameReader reader;
};

namespace {

// The connection and the frame are taken by value: the coroutine's frame then owns them across
// each suspension, whatever the caller does with its own copies.
boost::asio::awaitable<base::Result<void>> WriteCo(base::ConnPtr conn, ipc::Frame f) {
  const base::Context bg;
  auto r = co_await ipc::WriteFrame(bg, *conn, std::move(f));
  co_return r;
}

// Holding the shared state by value keeps the connection and the reader alive while a read is
// suspended, even if the PipeSession is destroyed meanwhile. The time limit works through the
// context, and cancel() runs before the result is examined, so success and failure both release
// the timer.
boost::asio::awaitable<base::Result<ipc::Frame>> ReadCo(std::shared_ptr<PipeSession::St> st,
                                                        std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  ipc::Frame f;
  auto r = co_await ipc::ReadFrame(ctx, st->reader, f);
  cancel();
  if (!r) co_return base::Fail(r.error());
  co_return f;
}

boost::asio::awaitable<base::Result<base::ConnPtr>> DialCo(platform::win::PipeSettings s) {
  const base::Context bg;
  const std::string name;
  auto c = co_await ipc::Dial(bg, name, std::chrono::seconds(10), s);
  co_return c;
}

}  // namespace

PipeSession::PipeSession(base::ConnPtr conn) : st_(std::make_shared<St>(std::move(conn))) {}

// Closing is explicit because a read coroutine may hold its own reference to the state, so
// dropping st_ alone need not end the connection.
PipeSession::~PipeSession() { st_->conn->Close(); }

base::Result<ipc::Frame> PipeSession::Next(std::chrono::milliseconds limit) {
  // There are two nested limits. The read's own runs out first and gives the more telling error;
  // RunSync waits 5 s longer, 35 s for a limit of 30 s, as a backstop. The result is nested the
  // same way: the outer one says whether the coroutine finished, the inner one holds the frame or
  // the read's error.
  auto r = base::RunSync(ReadCo(st_, limit), limit + 5000ms);
  if (!r) return base::Fail(r.error());
  return std::move(*r);
}

// Files an event under its name for WaitStatus and WaitBlocked. Events of other names, and events
// without an argument, are dropped.
void PipeSession::Keep(const ipc::Frame& f) {
  if (f.arg.empty()) return;
  if (f.name == "status") statuses_.push_back(json::parse(f.arg.text, nullptr, false));
  if (f.name == "blocked") blocked_.push_back(json::parse(f.arg.text, nullptr, false));
}

base::Result<ipc::Frame> PipeSession::Call(const std::string& name, const std::string& arg,
                                           std::chrono::milliseconds limit) {
  // Each call has its own id, so a late reply to an earlier call that ran out of time cannot be
  // taken for this one's; the loop below drops it.
  const uint64_t id = next_id_++;
  ipc::Frame req{"req", id, name, ipc::RawJson{arg}, false, "", ""};
  auto sent = base::RunSync(WriteCo(st_->conn, req), 5000ms);
  if (!sent) return base::Fail(sent.error());
  if (!*sent) return base::Fail(sent->error());
  for (;;) {
    // The limit starts anew for each frame, so a stream of events can keep a call waiting longer
    // than limit in total. WaitStatus and WaitBlocked count down to one fixed end instead.
    auto f = Next(limit);
    if (!f) return base::Fail(base::Errorf("no reply to %s: %w", name, f.error()));
    // The service may send a status before it answers the request that caused it. Keeping such
    // events here lets a WaitStatus made after the call still find them.
    if (f->kind == ipc::kKindEvent) {
      Keep(*f);
      continue;
    }
    if (f->id == id) return *f;
  }
}

base::Result<json> PipeSession::WaitStatus(const std::function<bool(const json&)>& done,
                                           std::chrono::milliseconds limit) {
  // Statuses already kept are tried first, oldest first, so an old one can satisfy the wait at
  // once. A caller that needs a fresh status calls ClearStatuses before the action that should
  // cause it, as ConnectTo does.
  for (const auto& s : statuses_) {
    if (done(s)) return s;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out again for each frame, so unrelated events do not extend the
    // wait. The cast rounds down, so less than a whole millisecond counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::Fail("no such status in time");
    auto f = Next(left);
    if (!f) return base::Fail(f.error());
    if (f->kind != ipc::kKindEvent) continue;
    Keep(*f);
    // An event of another kind leaves statuses_ unchanged, and the last status is then tested a
    // second time. The predicate must therefore not depend on how often it is called.
    if (!statuses_.empty() && done(statuses_.back())) return statuses_.back();
  }
}

base::Result<json> PipeSession::WaitBlocked(const std::function<bool(const json&)>& done,
                                            std::chrono::milliseconds limit) {
  for (const auto& b : blocked_) {
    if (done(b)) return b;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::Fail("no such blocked event in time");
    auto f = Next(left);
    if (!f) return base::Fail(f.error());
    if (f->kind != ipc::kKindEvent) continue;
    // The size is compared so that done sees newly kept events and not the last one again when a
    // status came instead.
    const size_t before = blocked_.size();
    Keep(*f);
    if (blocked_.size() > before && done(blocked_.back())) return blocked_.back();
  }
}

// Only neighbouring repeats are merged, so the path stays visible: idle, idle, connected, idle
// gives idle, connected, idle.
std::vector<std::string> PipeSession::States() const {
  std::vector<std::string> out;
  for (const auto& s : statuses_) {
    std::string st = s.value("state", "");
    if (out.empty() || out.back() != st) out.push_back(st);
  }
  return out;
}

// ---- the two namespaces and their processes

const std::vector<LegKind>& LegKinds() {
  // The third column is the role: it names the peer's log file and its entry in peers_, and Build
  // passes it to WaitReady, so it must match the role the server was started under. The last
  // column is the text to look for in that role's log when the target is reached through the leg;
  // dante writes the port after a dot, hence 198.18.0.2.8080 in its row.
  static const std::vector<LegKind> kinds = {
      {"VlessRealityVision", kNodeId, "vless", "vless-reality", "req vless vision tcp 198.18.0.2:8080"},
      {"VlessReality", "e2e-vless", "vless-plain", "vless-reality", "req vless-plain tcp 198.18.0.2:8080"},
      {"XhttpRealityH2", "e2e-xhttp-h2", "xhttp-h2", "xhttp", "req xhttp-h2 tcp 198.18.0.2:8080"},
      {"XhttpNoneH1", "e2e-xhttp-h1", "xhttp-h1", "xhttp", "req xhttp-h1 tcp 198.18.0.2:8080"},
      {"Hysteria2", "e2e-hy2", "hysteria2", "hysteria2", "accepted tcp:198.18.0.2:8080"},
      {"Socks", "e2e-socks", "socks", "socks", " 198.18.0.2.8080"},
  };
  return kinds;
}

namespace {

// WriteBundle puts these values into the client's endpoints and StartLegServers gives the same
// ones to the servers, so both ends agree by construction.
constexpr const char* kSocksUser = "e2euser";
constexpr const char* kSocksPass = "e2e-socks-pass";
constexpr const char* kHysteriaPass = "e2e-hy2-pass";
constexpr const char* kXhttpPath = "/e2e-xh";
// Where nothing listens.
constexpr int kDeadTcpPort = 8449;
constexpr int kDeadSocksPort = 1081;

}  // namespace

// An empty answer means the tests can run; otherwise it is a reason fit for a skip message. The
// programs that only allLegs needs, such as danted, are not asked for here, so a suite that sets
// it checks for them itself.
std::string WholeClient::WhyCannotRun() {
  if (auto why = nst::WhyCannotRun(); !why.empty()) return why;
  for (const char* prog : {"dnsmasq", "curl", "getent"}) {
    if (!fx::HaveProgram(prog)) return std::string("needs ") + prog;
  }
  return "";
}

// The object is owned before Build runs. If Build stops halfway, the destructor takes down
// whatever was already set up, which is why it has to cope with a client that was never installed
// and with empty paths.
base::Result<std::unique_ptr<WholeClient>> WholeClient::Start(WholeClientOptions opts) {
  std::unique_ptr<WholeClient> w(new WholeClient());
  w->opts_ = std::move(opts);
  BASE_RETURN_IF_ERROR(w->Build());
  return w;
}

base::Result<void> WholeClient::Build() {
  BASE_ASSIGN_OR_RETURN(client_, nst::NetnsTun::CreateEmpty());
  BASE_ASSIGN_OR_RETURN(server_, nst::NetnsTun::CreateEmpty());
  cn_ = client_->name();
  sn_ = server_->name();
  // The server namespace gets one address per service on its loopback. The two domestic addresses
  // exist only with allLegs, as do the settings and servers that use them.
  std::vector<std::string> loopback = {kGatewayAddr, kTargetAddr, kDnsAddr, kDownloadAddr};
  if (opts_.allLegs) {
    loopback.push_back(kDomesticAddr);
    loopback.push_back(kDomesticDnsAddr);
  }
  std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", cn_, "link", "add", "phys0", "type", "veth", "peer", "name", "srv0", "netns", sn_},
      {"ip", "-n", cn_, "addr", "add", "10.77.0.1/24", "dev", "phys0"},
      {"ip", "-n", sn_, "addr", "add", "10.77.0.2/24", "dev", "srv0"},
  };
  // With /32 addresses on lo, one link carries them all: the client has no route of its own to
  // them and reaches them through its default route.
  for (const auto& a : loopback) steps.push_back({"ip", "-n", sn_, "addr", "add", a + "/32", "dev", "lo"});
  steps.push_back({"ip", "-n", cn_, "link", "set", "phys0", "up"});
  steps.push_back({"ip", "-n", sn_, "link", "set", "srv0", "up"});
  // This comes after both ends are up, because the kernel refuses a gateway it cannot yet reach
  // over a link.
  steps.push_back({"ip", "-n", cn_, "route", "add", "default", "via", kVlessAddr, "metric", "5"});
  for (const auto& argv : steps) BASE_RETURN_IF_ERROR(Run(argv));
  // The client namespace's resolver (ip netns exec mounts it over /etc/resolv.conf for every
  // process started in the namespace).
  etc_ = std::filesystem::path("/etc/netns") / cn_;
  std::filesystem::create_directories(etc_);
  // The mount is made as each process starts, so the file has to be there before the first command
  // runs in the namespace.
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(etc_ / "resolv.conf", std::string("nameserver ") + kDnsAddr + "\n"));
  std::filesystem::create_directories(dir_ / "tmp");
  std::filesystem::create_directories(dir_ / "sanitizer");

  fx::TestCA::Write(ca_.Issue({kGatewayAddr}), dir_.path(), "gw");
  // A new private key for each run. Only its hex form is kept: the servers get it as it is, and
  // WriteBundle derives the public key for the client from it.
  std::vector<uint8_t> key(32);
  platform::tls::SystemRandom(key);
  realityKey_ = platform::tls::HexEncode(key);

  // The service's gateway and update settings.
  auto reg = platform::win::NewFileRegistry(dir_ / "registry");
  BASE_RETURN_IF_ERROR(reg->CreateKey(R"(SOFTWARE\TovNet)"));
  BASE_RETURN_IF_ERROR(reg->SetString(R"(SOFTWARE\TovNet)", "GatewayDomains", kGateway));
  BASE_RETURN_IF_ERROR(reg->SetString(R"(SOFTWARE\TovNet)", "GatewayRoots", ca_.CertPem()));
  BASE_RETURN_IF_ERROR(reg->SetString(R"(SOFTWARE\TovNet)", "DnsUpstream", kDnsAddr));
  if (opts_.allLegs) BASE_RETURN_IF_ERROR(reg->SetString(R"(SOFTWARE\TovNet)", "DnsDomestic", kDomesticDnsAddr));
  BASE_RETURN_IF_ERROR(reg->SetString(R"(SOFTWARE\TovNet)", "UpdatePublicKey", signer_.PublicKeyBase64()));
  BASE_RETURN_IF_ERROR(reg->SetString(R"(SOFTWARE\TovNet)", "UpdateHosts", kDownloadHost));

  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  if (opts_.update) BASE_RETURN_IF_ERROR(OfferUpdate(*opts_.update));
  // The gateway's files are written before the gateway starts, because it is given their directory
  // on its command line.
  BASE_RETURN_IF_ERROR(WriteBundle(uuid));
  BASE_RETURN_IF_ERROR(StartPeer(
      "gateway", {kGateway, (dir_ / "gw.crt").string(), (dir_ / "gw.key").string(), (dir_ / "gateway").string()}));
  BASE_RETURN_IF_ERROR(StartPeer("vless", {std::string(kVlessAddr) + ":8444", realityKey_, uuid}));
  BASE_RETURN_IF_ERROR(StartPeer("target", {kTarget}));
  // dnsmasq reads "/target.e2e/names.e2e/ADDR" as one address for both domains and for every name
  // below them, so n1.names.e2e gets an answer without an entry of its own.
  std::vector<std::string> names = {std::string("/target.e2e/names.e2e/") + kTargetAddr,
                                    std::string("/") + kDownloadHost + "/" + kDownloadAddr};
  // The two resolvers give different addresses for the same name, so the answer to a look-up shows
  // which of them was asked.
  if (opts_.allLegs) names.push_back(std::string("/") + kDomesticName + "/" + kDomesticElsewhere);
  BASE_RETURN_IF_ERROR(StartDnsmasq("dnsmasq", kDnsAddr, names));
  // All the peers are started before any is waited for, so their start-up times overlap. dnsmasq
  // prints no such word and is tested with a real look-up instead.
  std::vector<std::string> ready = {"gateway", "vless", "target"};
  if (opts_.allLegs) {
    BASE_RETURN_IF_ERROR(StartLegServers(uuid));
    for (const auto& k : LegKinds()) ready.push_back(k.role);
    ready.push_back("domestic");
  }
  for (const auto& p : ready) BASE_RETURN_IF_ERROR(WaitReady(p));
  if (opts_.update) BASE_RETURN_IF_ERROR(WaitReady("download"));
  // Lookup runs in the client namespace, so a right answer proves the resolver file, the link, the
  // route and dnsmasq together.
  if (!Poll([&] { return Lookup("target.e2e") == kTargetAddr; }, 30000ms)) {
    return base::Fail("dnsmasq does not answer: " + Lookup("target.e2e") + "\n" + Log("dnsmasq"));
  }

  // Taken before the service can change anything; tests compare against these once they have
  // disconnected.
  routesBefore_ = Routes();
  resolverBefore_ = Resolver();
  BASE_ASSIGN_OR_RETURN(const std::string installed, InstallWithTestTrust());
  if (installed.find("✅ 已装上 TovNetService") == std::string::npos) return base::Fail("install: " + installed);
  // Set before the start is tried, so that a failed start still leads to the uninstall in the
  // destructor.
  installed_ = true;
  const std::string started = Output(In(TOV_SERVICE_BIN " start"));
  if (started != "✅ 已启动\n") return base::Fail("start: " + started);
  return base::Ok();
}

base::Result<void> WholeClient::StartDnsmasq(const std::string& role, const std::string& listen,
                                             const std::vector<std::string>& addresses) {
  // The process stays in the foreground so that peers_ holds dnsmasq itself, and it logs to the
  // stream kept as role.log, where tests count queries. Binding just its own address lets two
  // instances share port 53 in one namespace. With no-resolv and no-hosts the answers come from
  // the --address entries and not from the machine's own settings.
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   sn_,
                                   "dnsmasq",
                                   "--keep-in-foreground",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--bind-interfaces",
                                   "--listen-address=" + listen,
                                   "--log-queries",
                                   "--log-facility=-",
                                   "--pid-file=",
                                   "--user=root"};
  for (const auto& a : addresses) argv.push_back("--address=" + a);
  auto dns = fx::Process::Start(argv, (dir_ / (role + ".log")).string());
  if (!dns) return base::Fail(dns.error());
  peers_[role] = std::move(*dns);
  return base::Ok();
}

// The bootstrap record the gateway hands out, and the lists beside it.
base::Result<void> WholeClient::WriteBundle(const std::string& uuid) {
  const std::filesystem::path gw = dir_ / "gateway";
  std::filesystem::create_directories(gw);
  const auto priv = platform::tls::HexDecode(realityKey_);
  const std::string pub = platform::tls::HexEncode(platform::tls::X25519PublicKey(priv).value());
  // insert does not replace a key that is already there, so more can add parameters but not
  // override the common ones: reality({}) has five entries, and with a flow it has six.
  auto reality = [&](std::map<std::string, std::string> more) {
    std::map<std::string, std::string> p = {
        {"uuid", uuid}, {"pbk", pub}, {"sid", "5e11"}, {"sni", "real.test"}, {"fp", "chrome"}};
    p.insert(more.begin(), more.end());
    return p;
  };
  const std::string host = kVlessAddr;
  const tov::gw::Endpoint vision{"vless-reality", host, 8444, reality({{"flow", "vorn-flow-vision"}})};
  const tov::gw::Endpoint vless{"vless-reality", host, 8445, reality({})};
  const tov::gw::Endpoint xhttpH2{"xhttp", host, 8446, reality({{"path", kXhttpPath}})};
  const tov::gw::Endpoint xhttpH1{"xhttp", host, 8447, {{"uuid", uuid}, {"path", kXhttpPath}, {"security", "none"}}};
  const tov::gw::Endpoint hysteria{"hysteria2", host, 8448, {{"password", kHysteriaPass}}};
  const tov::gw::Endpoint socks{"socks", host, 1080, {{"user", kSocksUser}, {"pass", kSocksPass}}};
  // These are complete endpoints whose ports have no listener, so a leg fails on connecting and
  // not because its settings are refused.
  const tov::gw::Endpoint deadVless{"vless-reality", host, kDeadTcpPort, reality({})};
  const tov::gw::Endpoint deadSocks{"socks", host, kDeadSocksPort, {{"user", kSocksUser}, {"pass", kSocksPass}}};

  tov::gw::Bootstrap b;
  b.version = 1;
  const auto now = base::WallTime(std::chrono::system_clock::now().time_since_epoch());
  b.issued_at = now;
  b.expires_at = now + std::chrono::hours(24);
  auto node = [](std::string id, std::string name, std::string region, std::vector<tov::gw::Endpoint> legs) {
    tov::gw::Node n;
    n.id = std::move(id);
    n.display_name = std::move(name);
    n.region = std::move(region);
    n.tier = "free";
    n.endpoints = std::move(legs);
    return n;
  };
  b.nodes.push_back(node(kNodeId, "测试节点", "ZZ", {vision}));
  b.config["threat_rules_ver"] = "e2e-threat-1";
  if (opts_.allLegs) {
    b.nodes.push_back(node("e2e-vless", "无 Vision 节点", "ZY", {vless}));
    b.nodes.push_back(node("e2e-xhttp-h2", "XHTTP 节点 1", "ZX", {xhttpH2}));
    b.nodes.push_back(node("e2e-xhttp-h1", "XHTTP 节点 2", "ZX", {xhttpH1}));
    b.nodes.push_back(node("e2e-hy2", "Hysteria 节点", "ZW", {hysteria}));
    b.nodes.push_back(node("e2e-socks", "SOCKS 节点", "ZV", {socks}));
    // The dead leg comes first, so a connection to this node has to get past it to reach the live
    // one. In the node after it both legs are dead, so there every attempt must fail.
    b.nodes.push_back(node(kRotationNode, "轮换节点", "ZU", {deadVless, xhttpH1}));
    b.nodes.push_back(node(kDeadNode, "全坏节点", "ZT", {deadVless, deadSocks}));
    b.nodes.push_back(node(kChainNodes[0], "链 A", "ZS", {vision, xhttpH2}));
    b.nodes.push_back(node(kChainNodes[1], "链 B", "ZS", {vless, xhttpH1}));
    b.nodes.push_back(node(kChainNodes[2], "链 C", "ZS", {hysteria, socks}));
    // Bounded so that a leg that is down costs a few seconds: a live leg verifies within
    // its first probes.
    b.protocol.verify_budget_ms = 6000;
    b.protocol.probe_timeout_ms = 3000;
    b.config["cn_domains_ver"] = "e2e-cn-1";
    // A SOCKS exit with the plain VLESS leg as its way in. The config map holds strings, so the
    // split exit is encoded on its own and then sits as text inside the bundle's JSON.
    tov::gw::SplitExit split{"socks", host, 1080, socks.params, {vless}};
    b.config["split_exit"] = base::EncodeJson(split);
    b.account.dedicated_exit = tov::gw::DedicatedExitView{"专属测试", "ZZ", kGatewayAddr, false, false, 0};
    BASE_RETURN_IF_ERROR(base::WriteFileInPlace(gw / "cn-domains.txt", std::string(kDomesticName) + "\n"));
    BASE_RETURN_IF_ERROR(base::WriteFileInPlace(
        gw / "cn-routes.txt",
        std::string("# the domestic target and resolver\n") + kDomesticAddr + "/32\n" + kDomesticDnsAddr + "/32\n"));
  }
  if (opts_.update) {
    b.config["latest_version_name"] = opts_.update->version;
    b.config["update_url"] = InstallerURL();
  }
  b.discovery.api_domains = {kGateway};
  b.discovery.refresh_after = now + std::chrono::hours(24);
  std::string threat;
  for (const char* n : kThreatNames) threat += std::string(n) + "\n";
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(gw / "threat.txt", threat));
  return base::WriteFileInPlace(gw / "bootstrap.json", base::EncodeJson(b));
}

// The servers of the other leg kinds and what the smart mode needs.
base::Result<void> WholeClient::StartLegServers(const std::string& uuid) {
  const std::string host = kVlessAddr;
  // The ports must equal those WriteBundle puts in the endpoints: 8445, 8446, 8447 and 8448 here,
  // and 1080 in dante's config below.
  BASE_RETURN_IF_ERROR(StartPeer("vless-plain", {host + ":8445", realityKey_, uuid, "vless-plain"}));
  BASE_RETURN_IF_ERROR(StartPeer("xhttp-h2", {host + ":8446", realityKey_, uuid, kXhttpPath, "xhttp-h2"}));
  // "none" stands where the other servers get the REALITY key, to match the endpoint whose
  // security is "none".
  BASE_RETURN_IF_ERROR(StartPeer("xhttp-h1", {host + ":8447", "none", uuid, kXhttpPath, "xhttp-h1"}));
  fx::TestCA::Write(ca_.Issue({kVlessAddr}), dir_.path(), "hy2");
  BASE_RETURN_IF_ERROR(
      StartPeer("hysteria2", {host + ":8448", (dir_ / "hy2.crt").string(), (dir_ / "hy2.key").string(), kHysteriaPass},
                "hysteria"));
  // The same program as "target" but under another role, so its requests land in a log of their
  // own and tests can tell the two apart.
  BASE_RETURN_IF_ERROR(StartPeer("domestic", {std::string(kDomesticAddr) + ":8080"}, "target"));
  BASE_RETURN_IF_ERROR(
      StartDnsmasq("dnsmasq-domestic", kDomesticDnsAddr, {std::string("/") + kDomesticName + "/" + kDomesticAddr}));

  // dante checks its users against the system's password files: in "server" (ip netns exec
  // mounts the files of /etc/netns/NAME over /etc) they hold one more user.
  etcServer_ = std::filesystem::path("/etc/netns") / sn_;
  std::filesystem::create_directories(etcServer_);
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(
      etcServer_ / "passwd",
      ReadText("/etc/passwd") + kSocksUser + ":x:64999:64999::/nonexistent:/usr/sbin/nologin\n"));
  const std::string hash(base::TrimSpace(Output(std::string("openssl passwd -6 ") + kSocksPass)));
  // Output hides a failure of openssl, so the prefix of a SHA-512 crypt hash is the check that one
  // was made. Without it the user would get an unusable password, and the fault would show up much
  // later as a refused login.
  if (!hash.starts_with("$6$")) return base::Fail("openssl passwd: " + hash);
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(
      etcServer_ / "shadow", ReadText("/etc/shadow") + kSocksUser + ":" + hash + ":19000:0:99999:7:::\n"));
  ::chmod((etcServer_ / "shadow").c_str(), 0600);
  // Connections leave from kGatewayAddr, the address WriteBundle gives the dedicated exit, so the
  // two must stay the same. The log goes to standard error and so into socks.log, which WaitReady
  // and the tests read.
  const std::string conf = std::string("logoutput: stderr\n") + "internal: " + host +
                           " port = 1080\n"
                           "external: " +
                           kGatewayAddr +
                           "\n"
                           "socksmethod: username\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error\n}\n"
                           "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect udpassociate udpreply\n"
                           "  log: connect error\n}\n";
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(dir_ / "danted.conf", conf));
  // The command is stored by hand because StartPeer runs E2E_PEER_BIN; RestartPeer needs it in
  // argv_ to start dante again.
  argv_["socks"] = {"ip", "netns", "exec", sn_, "danted", "-f", (dir_ / "danted.conf").string(), "-N", "1"};
  auto dante = fx::Process::Start(argv_["socks"], (dir_ / "socks.log").string());
  if (!dante) return base::Fail(dante.error());
  peers_["socks"] = std::move(*dante);
  return base::Ok();
}

base::Result<void> WholeClient::Evict(const std::string& by, const std::string& reason) {
  // The notice is left as a file in the directory the gateway was started with, so the gateway is
  // neither signalled nor restarted.
  json notice = {{"error", "device_evicted"},
                 {"reason", "这台设备被挤下线了"},
                 {"evicted",
                  {{"by", by},
                   {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()},
                   {"reason", reason}}}};
  return base::WriteFileInPlace(dir_ / "gateway" / "evict", notice.dump());
}

void WholeClient::KillPeer(const std::string& role) {
  auto it = peers_.find(role);
  if (it == peers_.end()) return;
  const std::string pid = std::to_string(it->second->pid());
  // Its children first (dante's), while they still have their parent.
  (void)Output("pkill -KILL -P " + pid);
  ::kill(it->second->pid(), SIGKILL);
  // Only the running process is forgotten. Its command stays in argv_, so RestartPeer can bring
  // the role back; an unknown role was already ignored above.
  peers_.erase(it);
}

bool WholeClient::PeerRunning(const std::string& role) {
  auto it = peers_.find(role);
  return it != peers_.end() && it->second->Running();
}

base::Result<void> WholeClient::OfferUpdate(const UpdateOffer& offer) {
  const std::filesystem::path files = dir_ / "download";
  std::filesystem::create_directories(files);
  // InstallerURL builds the same file name from the version, so a change here must be made there
  // too. The signature file has this name with .sig added.
  const std::string name = "TovNet-Setup-" + offer.version + ".exe";
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(files / name, offer.installer));
  BASE_RETURN_IF_ERROR(
      base::WriteFileInPlace(files / (name + ".sig"), signer_.Manifest(offer.version, fx::Sha256Hex(offer.installer))));
  // The certificate names the host and not the address, because the update URL does.
  fx::TestCA::Write(ca_.Issue({kDownloadHost}), dir_.path(), "dl");
  std::vector<std::string> args = {std::string(kDownloadAddr) + ":443", (dir_ / "dl.crt").string(),
                                   (dir_ / "dl.key").string(), files.string()};
  if (offer.generated) {
    args.push_back(name);
    args.push_back(std::to_string(*offer.generated));
  }
  return StartPeer("download", args);
}

// `install` starts the supervisor, and the supervisor the service: both live on in the mount
// namespace made here, where the file of trusted roots that OpenSSL's default verify paths
// read is replaced by a copy with the test CA added.
base::Result<std::string> WholeClient::InstallWithTestTrust() {
  // Follows OpenSSL's own choice: the file named by the environment variable if that is set and
  // not empty, or else the built-in path.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  std::error_code ec;
  // Links are resolved so that the mount covers the real file, whichever path leads to it. A
  // missing file is reported through ec and not thrown.
  const std::filesystem::path system = std::filesystem::canonical(file, ec);
  if (ec) return base::Fail("no system trust store at " + file + ": " + ec.message());
  const std::filesystem::path bundle = dir_ / "trust.pem";
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(bundle, ReadText(system) + "\n" + ca_.CertPem()));
  // The mount is private to the new namespace, so the machine's own trust file stays as it was.
  // The sh -c is needed because In sets up only the first command of a line; within it, both the
  // mount and the install run in the client namespace.
  return Output(In("unshare --mount --propagation private sh -c 'mount --bind " + bundle.string() + " " +
                   system.string() + " && exec " TOV_SERVICE_BIN " install'"));
}

// The order matters. The service is stopped and uninstalled while its supervisor still runs, then
// the supervisor is ended, and the peers go last, so the client can shut down with its servers
// still there.
WholeClient::~WholeClient() {
  if (installed_) {
    (void)Output(In(TOV_SERVICE_BIN " stop"));
    (void)Output(In(TOV_SERVICE_BIN " uninstall"));
  }
  if (auto pid = base::ReadFile(dir_ / "scm" / "scm.pid")) {
    ::kill(std::stoi(*pid), SIGTERM);
    (void)Poll([&] { return !std::filesystem::exists(dir_ / "scm" / "scm.sock"); }, 10000ms);
  }
  // The service and its children write their sanitizer reports (leaks among them) as they
  // exit: wait for them to be gone, then every report fails the test.
  (void)Poll([&] { return !AnyProcessWithState(dir_.path()); }, 20000ms);
  if (std::string reports = SanitizerReports(dir_ / "sanitizer"); !reports.empty()) {
    // ADD_FAILURE records the failure without leaving the function, so the clean-up below still
    // runs.
    ADD_FAILURE() << "the client's processes reported:\n" << reports;
  }
  peers_.clear();
  for (const auto& etc : {etc_, etcServer_}) {
    // A path is empty when Build failed before setting it, or, for the server's, when allLegs was
    // off.
    if (etc.empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(etc, ec);
  }
}

base::Result<void> WholeClient::StartPeer(const std::string& role, std::vector<std::string> args,
                                          const std::string& program) {
  // Without a program the part of the role before the dash is used: "xhttp-h2" runs "xhttp" and
  // "vless-plain" runs "vless", while "gateway" has no dash and is taken whole.
  const std::string what = program.empty() ? role.substr(0, role.find('-')) : program;
  std::vector<std::string> argv = {"ip", "netns", "exec", sn_, E2E_PEER_BIN, what};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = fx::Process::Start(argv, (dir_ / (role + ".log")).string());
  if (!p) return base::Fail(p.error());
  peers_[role] = std::move(*p);
  argv_[role] = std::move(argv);
  return base::Ok();
}

base::Result<void> WholeClient::RestartPeer(const std::string& role) {
  auto it = argv_.find(role);
  if (it == argv_.end()) return base::Fail("no peer " + role);
  if (PeerRunning(role)) return base::Ok();
  const std::string word = role == "socks" ? "running" : "ready";
  auto times = [&] {
    size_t n = 0;
    const std::string log = Log(role);
    for (size_t at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) ++n;
    return n;
  };
  // The log may still hold the word from the earlier run, so its presence proves nothing. The
  // count is taken before the start and must rise: with one "ready" there already, the second one
  // counts.
  const size_t before = times();
  auto p = fx::Process::Start(it->second, (dir_ / (role + ".log")).string());
  if (!p) return base::Fail(p.error());
  peers_[role] = std::move(*p);
  (void)Poll([&] { return times() > before || !PeerRunning(role); }, 60000ms);
  // The wait also ends when the process dies, so the log is read once more to tell the two cases
  // apart.
  if (times() > before) return base::Ok();
  return base::Fail(role + " did not start again: " + Log(role));
}

base::Result<void> WholeClient::ServeVlessIn(int processes) {
  auto it = argv_.find("vless");
  if (it == argv_.end()) return base::Fail("no peer vless");
  // A reference, so the changed command is also what later calls of RestartPeer use.
  std::vector<std::string>& argv = it->second;
  // Removes everything from an earlier option on, which works because the option is always added
  // last. Going from 4 processes to 1 thus gives back the plain command.
  if (auto at = std::find(argv.begin(), argv.end(), "--processes"); at != argv.end()) argv.erase(at, argv.end());
  if (processes > 1) {
    argv.push_back("--processes");
    argv.push_back(std::to_string(processes));
  }
  // RestartPeer returns at once for a role that is running, so without this stop the new command
  // would not take effect.
  StopPeer("vless");
  return RestartPeer("vless");
}

base::Result<void> WholeClient::WaitReady(const std::string& role) {
  // dante says so in its own words. A peer that ends before it is ready has failed; one that
  // runs may take long to get there on a loaded machine.
  const std::string word = role == "socks" ? "running" : "ready";
  auto ready = [&] { return Log(role).find(word) != std::string::npos; };
  (void)Poll([&] { return ready() || !PeerRunning(role); }, 60000ms);
  if (ready()) return base::Ok();
  return base::Fail(role + (PeerRunning(role) ? " did not start in time: " : " ended before it was ready: ") +
                    Log(role));
}

std::string WholeClient::In(const std::string& cmd) const {
  // The sanitizers of the processes started so (the supervisor, the service, its children)
  // write their reports into the test's directory, read when the harness ends.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options from the caller's environment are kept in front: "a=1" becomes
  // "a=1:log_path=.../sanitizer/report". The sanitizer adds the process id to that path, so each
  // process writes its own report.
  std::string sanitizer = std::string(" ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : std::string()) +
                          "log_path=" + (dir_ / "sanitizer" / "report").string();
  // This only builds the command line. The namespace and the variables apply to the first command
  // in cmd, so a line with && or ; needs a sh -c around it.
  return "ip netns exec " + cn_ + " env TOV_WIN_STATE_DIR=" + dir_.path().string() +
         " TOV_PIPE_DIR=" + (dir_ / "run").string() + " TMPDIR=" + (dir_ / "tmp").string() + sanitizer + " " + cmd +
         " 2>&1";
}

std::string WholeClient::InServer(const std::string& cmd) const { return "ip netns exec " + sn_ + " " + cmd + " 2>&1"; }

std::string WholeClient::InService(const std::string& cmd) const {
  // The supervisor's process is the way in: its mount namespace has the test's trust file and
  // resolver, which a plain ip netns exec would not fully show.
  const std::string pid(base::TrimSpace(ReadText(dir_ / "scm" / "scm.pid")));
  std::string quoted = "'";
  // Inside single quotes a quote has to be closed, escaped and opened again: it's becomes
  // 'it'\''s'. Everything else reaches the inner shell unchanged.
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return "nsenter -t " + pid + " -m -n env TOV_WIN_STATE_DIR=" + dir_.path().string() + " sh -c " + quoted + " 2>&1";
}

std::filesystem::path WholeClient::DataDir() const { return dir_ / "drive_c" / "ProgramData" / "TovNet"; }

std::string WholeClient::Routes() const {
  return Output("ip -n " + cn_ + " route show; ip -n " + cn_ + " -6 route show");
}

std::string WholeClient::Links() const { return Output("ip -n " + cn_ + " -o link show"); }

// Reads the file behind the mount from outside, so what is written through /etc/resolv.conf in the
// namespace is seen here.
std::string WholeClient::Resolver() const { return ReadText(etc_ / "resolv.conf"); }

std::string WholeClient::Lookup(const std::string& name) const {
  std::string out = Output(In("getent ahostsv4 " + name));
  return out.substr(0, out.find_first_of(" \n"));
}

std::string WholeClient::Log(const std::string& role) const { return ReadText(dir_ / (role + ".log")); }

std::string WholeClient::EventLog() const { return ReadText(dir_ / "eventlog" / (std::string(kServiceName) + ".log")); }

std::filesystem::path WholeClient::UpdateDir() const { return dir_ / "drive_c" / "ProgramData" / "TovNet" / "update"; }

std::string WholeClient::InstallerURL() const {
  const std::string version = opts_.update ? opts_.update->version : "";
  return std::string("https://") + kDownloadHost + "/TovNet-Setup-" + version + ".exe";
}

base::Result<std::unique_ptr<PipeSession>> WholeClient::Pipe() const {
  platform::win::PipeSettings s;
  s.run_dir = (dir_ / "run").string();
  // RunSync waits 5 s longer than the 10 s given to the dial, so a failed dial is reported with
  // its own error.
  auto c = base::RunSync(DialCo(s), 15000ms);
  if (!c) return base::Fail(c.error());
  if (!*c) return base::Fail(c->error());
  return std::make_unique<PipeSession>(**c);
}

base::Result<std::vector<std::string>> WholeClient::SignIn(PipeSession& pipe) const {
  BASE_ASSIGN_OR_RETURN(auto login, pipe.Call("login", R"({"email":"e2e@test.invalid","password":"pw"})"));
  if (!login.ok) return base::Fail("login: " + login.err + " " + login.msg);
  BASE_ASSIGN_OR_RETURN(auto nodes, pipe.Call("nodes"));
  if (!nodes.ok) return base::Fail("nodes: " + nodes.err + " " + nodes.msg);
  // The ids keep the order of the service's list, which tests rely on to see what comes first. A
  // reply that is not an array gives an empty list and no error.
  std::vector<std::string> ids;
  json list = json::parse(nodes.arg.empty() ? "[]" : nodes.arg.text, nullptr, false);
  if (list.is_array()) {
    for (const auto& n : list) ids.push_back(n.value("id", ""));
  }
  return ids;
}

base::Result<ConnectOutcome> WholeClient::SignInAndConnect(PipeSession& pipe) const {
  BASE_ASSIGN_OR_RETURN(auto nodes, SignIn(pipe));
  BASE_ASSIGN_OR_RETURN(ConnectOutcome out, ConnectTo(pipe, kNodeId));
  out.nodes = std::move(nodes);
  return out;
}

base::Result<ConnectOutcome> WholeClient::ConnectTo(PipeSession& pipe, const std::string& node,
                                                    std::chrono::milliseconds limit) const {
  ConnectOutcome out;
  // A "connected" kept from an earlier connection would otherwise end the wait below at once. It
  // is cleared before the request, so statuses that arrive ahead of the reply still count.
  pipe.ClearStatuses();
  BASE_ASSIGN_OR_RETURN(auto connect, pipe.Call("connect", json{{"node_id", node}, {"manual", true}}.dump()));
  if (!connect.ok) return base::Fail("connect: " + connect.err + " " + connect.msg);
  BASE_ASSIGN_OR_RETURN(out.last, pipe.WaitStatus(
                                      [](const json& s) {
                                        const std::string st = s.value("state", "");
                                        // Idle alone does not end the wait, since it can be
                                        // reported before the attempt begins; idle with a
                                        // last_fail does. A failed connection is still a
                                        // successful result here, with connected false; errors are
                                        // for a refused request or a wait that ran out.
                                        return st == "connected" || st == "failed" ||
                                               (st == "idle" && !s.value("last_fail", "").empty());
                                      },
                                      limit));
  out.states = pipe.States();
  out.connected = out.last.value("state", "") == "connected";
  return out;
}

int64_t WholeClient::ServicePid() const {
  platform::win::scm::ConnectOptions o;
  o.dir = dir_ / "scm";
  // Asking for the process id must not bring a supervisor to life, for instance after the service
  // was stopped. Any failure on the way gives 0.
  o.start_supervisor = false;
  auto m = platform::win::scm::Connect(o);
  if (!m) return 0;
  auto st = (*m)->Query(kServiceName);
  return st ? st->pid : 0;
}

int64_t WholeClient::ChildPid() const {
  const int64_t service = ServicePid();
  if (service == 0) return 0;
  // -P limits the search to direct children of the service, and -f matches the whole command line,
  // which must end in " tunnel". With no match the output is empty and atoll makes it 0; with
  // several, the first is taken.
  return std::atoll(Output("pgrep -P " + std::to_string(service) + " -f ' tunnel$'").c_str());
}

// ip netns exec replaces itself with the program it runs, so this is the server's own process id;
// an unknown role gives 0.
int64_t WholeClient::PeerPid(const std::string& role) const {
  auto it = peers_.find(role);
  return it == peers_.end() || !it->second ? 0 : it->second->pid();
}

}  // namespace tests::e2e
