/*
 * Sets up both ends of a REALITY connection and, on the client, deals with a peer that shows a
 * real certificate instead of proving the shared key. UClient builds the TLS hello, has
 * SealClientHello put an authenticator in its session ID, keeps the derived AuthKey and then
 * handshakes; VerifyPeerCertificate uses that key to recognise the server and sets Verified.
 * Without Verified the caller gets an error, and the connection is closed or goes to StartSpider,
 * whose background tasks request pages over it. The server side converts its settings for the
 * platform library and delegates the handshake to it.
 */
#include "vorn-core/transport/internet/reality/reality.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "base/http/http.h"
#include "base/task.h"
#include "platform/crypto/ml_dsa.h"
#include "platform/reality/auth.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/leaf.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/utils/browser.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/transport/internet/tls/fingerprint.h"

namespace vorn::internet::reality {

namespace asio = boost::asio;
namespace ptls = platform::tls;
namespace tlsx = transport::internet::tls;

const ClientOptions& DefaultClientOptions() {
  static const ClientOptions* o = new ClientOptions();
  return *o;
}

// Null means no key logging: no path, "none", or a file that would not open. The last is logged
// rather than returned, so a bad log path does not stop a connection.
std::shared_ptr<tlsx::KeyLogWriter> KeyLogWriterFromConfig(const Config& c) {
  const std::string& path = c.master_key_log();
  if (path.empty() || path == "none") return nullptr;
  auto w = tlsx::KeyLogWriter::Open(path);
  if (!w) {
    errors::LogErrorInner(base::Context::Background(), w.error(), "failed to open ", path, " as master key log");
    return nullptr;
  }
  return *w;
}

namespace {

// Strips the brackets of an IPv6 literal, so "[2001:db8::1]" becomes "2001:db8::1", the form
// wanted for a server name.
std::string HostText(const net::Address& a) {
  std::string s = a.String();
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

std::string AddrText(const base::NetAddr& a) {
  if (a.host.find(':') != std::string::npos) return "[" + a.host + "]:" + std::to_string(a.port);
  return a.host + ":" + std::to_string(a.port);
}

// The spider's path table.
struct PathTable {
  // Guards sets and the vectors in it. Hold it for short, non-suspending work: the coroutines here
  // release it before each co_await.
  std::mutex mu;
  // Keyed by server name and shared by all spiders for that name, so paths found over one
  // connection are used by later ones.
  std::map<std::string, std::vector<std::string>> sets;
};
// Never destroyed, so spider tasks still running at process exit do not touch a dead table.
PathTable& Paths() {
  static PathTable* t = new PathTable();
  return *t;
}
void AddPath(std::vector<std::string>& set, std::string p) {
  if (std::find(set.begin(), set.end(), p) == set.end()) set.push_back(std::move(p));
}

// State shared by the tasks of one spider, filled in by StartSpider before the first task is
// spawned. The shared pointers to it keep the connection and the HTTP client alive after UClient
// has returned.
struct Spider {
  std::shared_ptr<UConn> conn;
  // Pairs of bounds for random picks: 0 and 1 the cookie padding length, 2 and 3 the number of
  // Crawl tasks, 4 and 5 the requests per task, 6 and 7 the pause between them in milliseconds.
  // UClient starts a spider only with ten or more entries, so these indexes exist.
  std::vector<int64_t> y;
  std::string prefix;
  std::string first_url;
  std::string server_name;
  bool show = false;
  std::function<void(const std::string&)> out;
  base::http::Client client;
};

void ShowLine(const std::function<void(const std::string&)>& out, const std::string& line) {
  if (out) {
    out(line);
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

// One request as the spider sends it; false when the task is to end.
asio::awaitable<bool> SpiderRequest(base::Context ctx, std::shared_ptr<Spider> s, base::http::Request* req,
                                    std::string* cookies) {
  const int64_t pad = crypto::RandBetween(s->y[0], s->y[1]);
  // The cookie string grows over a task's requests: paddings of 3 and then 2 send "padding=000"
  // and then "padding=000; padding=00".
  if (!cookies->empty()) *cookies += "; ";
  *cookies += "padding=" + std::string(static_cast<size_t>(std::max<int64_t>(pad, 0)), '0');
  req->headers.Set("Cookie", *cookies);
  // Do gets a copy, so req keeps its own URL and headers for the next request.
  base::http::Request copy = *req;
  auto resp = co_await s->client.Do(ctx, copy);
  if (!resp) co_return false;
  // Must come before req->url is replaced below, so that the next request names the page just
  // fetched as its referrer.
  req->headers.Set("Referer", req->url);
  auto body = co_await base::http::ReadBody(resp->body, 0);
  if (body.err) co_return false;
  size_t count = 0;
  {
    // Taken after the response has been read in full. Adding the new paths and drawing the next
    // one happen under the same lock, since other tasks change this set too.
    std::lock_guard lk(Paths().mu);
    auto& set = Paths().sets[s->server_name];
    for (auto& p : ExtractSpiderPaths(body.data, s->prefix)) AddPath(set, std::move(p));
    req->url = s->prefix + getPathLocked(set);
    count = set.size();
  }
  if (s->show) {
    const std::string local = AddrText(s->conn->LocalAddr());
    ShowLine(s->out, "REALITY localAddr: " + local + "\treq.Referer(): " + req->headers.Get("Referer") + "\n");
    ShowLine(s->out, "REALITY localAddr: " + local + "\tlen(body): " + std::to_string(body.data.size()) + "\n");
    ShowLine(s->out, "REALITY localAddr: " + local + "\tlen(paths): " + std::to_string(count) + "\n");
  }
  co_return true;
}

base::http::Request SpiderBaseRequest(const std::string& url) {
  base::http::Request r;
  r.url = url;
  r.headers.Set("User-Agent", "");
  utils::TryDefaultHeadersWith(r.headers, "nav");
  return r;
}

// Each crawl has its own request and cookies and starts at a random known path, as if followed
// from the first URL. A failed request or an interrupted pause ends it early.
asio::awaitable<void> Crawl(base::Context ctx, std::shared_ptr<Spider> s) {
  base::http::Request req;
  {
    std::lock_guard lk(Paths().mu);
    req = SpiderBaseRequest(s->prefix + getPathLocked(Paths().sets[s->server_name]));
  }
  req.headers.Set("Referer", s->first_url);
  std::string cookies;
  const int64_t times = crypto::RandBetween(s->y[4], s->y[5]);
  for (int64_t i = 0; i < times; ++i) {
    const bool ok = co_await SpiderRequest(ctx, s, &req, &cookies);
    if (!ok) break;
    const int64_t pause = crypto::RandBetween(s->y[6], s->y[7]);
    if (pause > 0) {
      auto slept = co_await base::Sleep(ctx, std::chrono::milliseconds(pause));
      if (!slept) break;  // the process closes its tasks
    }
  }
}

// The spider's tasks outlive the dial that started them: they are the process's, in the
// group given.
asio::awaitable<void> RunSpider(base::Context ctx, std::shared_ptr<Spider> s, std::shared_ptr<base::TaskGroup> group) {
  base::http::Request req = SpiderBaseRequest(s->first_url);
  if (s->show) {
    ShowLine(s->out, "REALITY localAddr: " + AddrText(s->conn->LocalAddr()) +
                         "\treq.UserAgent(): " + req.headers.Get("User-Agent") + "\n");
  }
  std::string cookies;
  const bool ok = co_await SpiderRequest(ctx, s, &req, &cookies);
  (void)ok;
  const int64_t tasks = crypto::RandBetween(s->y[2], s->y[3]);
  for (int64_t i = 0; i < tasks; ++i) group->Spawn(Crawl(group->ctx(), s));
}

void StartSpider(std::shared_ptr<UConn> conn, const Config& config,
                 const std::function<void(const std::string&)>& out) {
  auto s = std::make_shared<Spider>();
  s->conn = conn;
  // Copied because the tasks outlive the dial, while config is just a reference to the caller's
  // object.
  s->y.assign(config.spider_y().begin(), config.spider_y().end());
  s->server_name = conn->ServerName;
  s->prefix = "https://" + conn->ServerName;
  s->show = config.show();
  s->out = out;
  {
    std::lock_guard lk(Paths().mu);
    auto [it, fresh] = Paths().sets.try_emplace(conn->ServerName);
    // The configured path seeds the table the first time a server name is seen; later spiders keep
    // the set that has grown since. With no seed, getPathLocked gives "/".
    if (fresh && !config.spider_x().empty()) it->second.push_back(config.spider_x());
    s->first_url = s->prefix + getPathLocked(it->second);
  }
  // Every dial of the spider's HTTP/2 client returns this connection, already past its
  // handshake.
  base::http::TransportOptions topts;
  // Captures show and out rather than s: s owns the client, which holds this function, so
  // capturing s would form a cycle that is never freed.
  topts.dial = [conn, show = s->show, out](base::Context, std::string,
                                           std::string) -> asio::awaitable<base::Result<base::ConnPtr>> {
    if (show) ShowLine(out, "REALITY localAddr: " + AddrText(conn->LocalAddr()) + "\tDialTLSContext\n");
    co_return base::ConnPtr(conn);
  };
  // Hands back the same connection instead of starting TLS again inside it.
  topts.tls = [conn](base::Context, base::ConnPtr,
                     base::http::TlsClientConfig) -> asio::awaitable<base::Result<base::SecureConnPtr>> {
    co_return base::SecureConnPtr(conn);
  };
  base::http::ClientOptions copts;
  copts.transport = base::http::Transport::New(std::move(topts));
  // The dial above ignores the host asked for, so a followed redirect to another site would still
  // go down this connection.
  copts.follow_redirects = false;
  s->client = base::http::Client(copts);
  auto group = base::ProcessTasks();
  group->Spawn(RunSpider(group->ctx(), s, group));
}

}  // namespace

// For a set in the path table the caller must hold its mutex. The early return also keeps an empty
// set from giving the bounds 0 and -1.
std::string getPathLocked(const std::vector<std::string>& set) {
  if (set.empty()) return "/";
  const int64_t i = crypto::RandBetween(0, static_cast<int64_t>(set.size()) - 1);
  return set[static_cast<size_t>(i)];
}

std::vector<std::string> ExtractSpiderPaths(std::string_view body, std::string_view prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t h = body.find("href=\"", at);
    if (h == std::string_view::npos) break;
    const size_t start = h + 6;
    at = start;
    // Skips links such as "#top"; at has already moved past the match, so the search goes on from
    // there.
    if (start >= body.size() || (body[start] != '/' && body[start] != 'h')) continue;
    const size_t end = body.find('"', start);
    if (end == std::string_view::npos) break;
    std::string_view link = body.substr(start, end - start);
    at = end;
    // Must precede the dot check, because the host in the prefix usually has dots of its own and
    // would rule out the site's absolute links.
    if (link.starts_with(prefix)) link.remove_prefix(prefix.size());
    if (link.find('.') != std::string_view::npos) continue;
    std::string p(link);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> SpiderPaths(const std::string& server_name) {
  std::lock_guard lk(Paths().mu);
  // Uses find rather than operator[], which would create an empty entry and make StartSpider skip
  // the spider_x seed for that name.
  auto it = Paths().sets.find(server_name);
  return it == Paths().sets.end() ? std::vector<std::string>{} : it->second;
}

// UConn

UConn::~UConn() { ptls::Wipe(AuthKey); }

// These hand the engine's own operations over rather than wait in a frame of their own: an
// idle connection's pending read is one frame less.
asio::awaitable<base::Result<size_t>> UConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  return client_->Read(ctx, buf);
}

asio::awaitable<base::Result<void>> UConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  return client_->Write(ctx, data);
}

asio::awaitable<base::Result<void>> UConn::WaitReadable(const base::Context& ctx) { return client_->WaitReadable(ctx); }

asio::awaitable<base::Result<void>> UConn::WaitReadableAfterCheck(const base::Context& ctx) {
  return client_->WaitReadableAfterCheck(ctx);
}

// Waits for the handshake under a background context, so the caller cannot cancel it through a
// context of its own. A failed handshake and a missing server name both give nullopt.
asio::awaitable<std::optional<net::Address>> UConn::HandshakeAddress() {
  const base::Context ctx = base::Context::Background();
  auto r = co_await client_->Handshake(ctx);
  if (!r) co_return std::nullopt;
  const std::string name = client_->State().server_name;
  if (name.empty()) co_return std::nullopt;
  co_return net::ParseAddress(name);
}

// Called by the TLS engine during the handshake, with AuthKey already set. It succeeds in two
// ways: the leaf proves knowledge of AuthKey, which sets Verified, or the chain passes ordinary
// verification, which leaves Verified false. Success alone therefore does not mean a REALITY
// server; UClient has to look at Verified.
base::Result<void> UConn::VerifyPeerCertificate(const ptls::PeerInfo& info) {
  if (handshake_config_ == nullptr) return base::Fail("REALITY: certificate check outside the handshake");
  const Config& config = *handshake_config_;
  if (config.show()) {
    const bool hybrid = info.group == ptls::group::kX25519MlKem768;
    ShowLine(show_, "REALITY localAddr: " + local_addr_ +
                        "\tis using X25519MLKEM768 for TLS' communication: " + (hybrid ? "true" : "false") + "\n");
    ShowLine(show_, "REALITY localAddr: " + local_addr_ + "\tis using ML-DSA-65 for cert's extra verification: " +
                        (config.mldsa65_verify().empty() ? "false" : "true") + "\n");
  }
  if (info.chain.empty()) return base::Fail("REALITY: no certificate");
  // The throw-away leaf is read with a walk of its outline: only its key, its signature
  // (the HMAC of the key) and its first extension matter here.
  if (const auto leaf = ptls::WalkLeaf(info.chain[0])) {
    const ptls::ByteView pub_key = ptls::Ed25519LeafKey(*leaf);
    if (!pub_key.empty()) {
      const ptls::Bytes mac = platform::reality::HmacSha512(AuthKey, {pub_key});
      // The leaf's signature field carries an HMAC-SHA512 of its public key instead of a real
      // signature. Both an Ed25519 signature and that HMAC are 64 bytes long.
      const bool match = ptls::ConstantTimeEqual(mac, leaf->signature);
      bool verified = false;
      // Without an ML-DSA key the HMAC match is enough. With one, the first extension must also
      // hold a valid ML-DSA-65 signature, and a leaf that lacks it goes on to the ordinary chain
      // check.
      if (match && config.mldsa65_verify().empty()) {
        verified = true;
      } else if (match && leaf->extension_count > 0) {
        // The same HMAC fed further with both hellos.
        const ptls::Bytes mac2 =
            platform::reality::HmacSha512(AuthKey, {pub_key, info.client_hello, info.server_hello});
        const std::string& pk = config.mldsa65_verify();
        // The signed message is mac2, which covers both hellos, so a signature made for another
        // handshake does not fit this one.
        verified = platform::crypto::MlDsa65::Verify(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pk.data()), pk.size()), mac2, {},
            leaf->first_extension_value);
      }
      if (verified) {
        Verified = true;
        return base::Ok();
      }
    }
  }
  const auto roots = roots_ ? roots_ : ptls::TrustStore::System();
  return ptls::VerifyChain(info.chain, *roots, ServerName);
}

// Must run before the handshake, since it rewrites the session ID of the hello about to be sent.
// Returns the key the server's certificate is checked with, which the caller then owns.
base::Result<Bytes> SealClientHello(ptls::Client& engine, const Config& config, const tlsx::Fingerprint& fp,
                                    base::WallTime now) {
  auto built = engine.PrepareHello();
  if (!built) return base::Fail(built.error());
  const ptls::Bytes zeros(32, 0);
  // The session ID is 32 zero bytes while hello->raw is read for sealing; the sealed value takes
  // their place at the end.
  auto z = engine.SetSessionId(zeros);
  if (!z) return base::Fail(z.error());
  const ptls::BuiltHello* hello = engine.Hello();

  uint8_t plain[16] = {0};
  std::copy(kClientVersion.begin(), kClientVersion.end(), plain);
  const auto t =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Big-endian seconds in bytes 4 to 7, after the version: 0x65920080 is stored as 65 92 00 80.
  plain[4] = static_cast<uint8_t>(t >> 24);
  plain[5] = static_cast<uint8_t>(t >> 16);
  plain[6] = static_cast<uint8_t>(t >> 8);
  plain[7] = static_cast<uint8_t>(t);
  const std::string& sid = config.short_id();
  // A short ID under 8 bytes stays zero-padded on the right and a longer one is cut.
  // GetREALITYConfig treats the server's IDs the same way, so the two sides match.
  std::copy_n(sid.begin(), std::min<size_t>(sid.size(), 8), plain + 8);

  if (config.public_key().size() != 32) return base::Fail(errors::New("REALITY: publicKey == nil"));
  // The X25519 key of the hello's own share, already imported for the handshake.
  const ptls::X25519Key* own = nullptr;
  for (const auto& ks : hello->key_shares) {
    if (ks.key && ks.group == ptls::group::kX25519) own = ks.key->X25519Imported();
  }
  // A hello without a plain X25519 share may still have a hybrid one, whose X25519 half serves as
  // well.
  if (!own) {
    for (const auto& ks : hello->key_shares) {
      if (ks.key && ks.group == ptls::group::kX25519MlKem768) own = ks.key->X25519Imported();
    }
  }
  if (!own) {
    return base::Fail(errors::New("Current fingerprint ", fp.client, fp.version,
                                  " does not support TLS 1.3, REALITY handshake cannot establish."));
  }
  const ptls::ByteView pub(reinterpret_cast<const uint8_t*>(config.public_key().data()), 32);
  auto shared = own->DeriveWithKnownPeer(pub);
  if (!shared) return base::Fail(errors::New("REALITY: SharedKey == nil"));
  // Mixing in the hello's random gives each hello its own key, even if the X25519 result were to
  // repeat.
  Bytes key = platform::reality::DeriveAuthKey(*shared, hello->random);
  ptls::Wipe(*shared);
  auto sealed = platform::reality::SealSessionId(hello->raw, hello->session_id_offset, hello->random, key,
                                                 ptls::ByteView(plain, 16));
  // Wiped before the result is checked, so the plaintext is cleared on failure too.
  ptls::Wipe(std::span<uint8_t>(plain, 16));
  if (!sealed) return base::Fail(sealed.error());
  auto set = engine.SetSessionId(*sealed);
  if (!set) return base::Fail(set.error());
  return key;
}

// Returns a connection only when the peer proved knowledge of AuthKey; a valid public certificate
// still ends in an error. config is held by reference and must outlive the await.
asio::awaitable<base::Result<std::shared_ptr<UConn>>> UClient(base::ConnPtr conn, const Config& config,
                                                              base::Context ctx, net::Destination dest,
                                                              const ClientOptions& options) {
  auto u = std::shared_ptr<UConn>(new UConn());
  u->local_addr_ = AddrText(conn->LocalAddr());
  // A borrowed pointer for VerifyPeerCertificate, reset as soon as the handshake ends so that it
  // cannot outlast the caller's config.
  u->handshake_config_ = &config;
  u->roots_ = options.roots;
  u->show_ = options.show;
  auto key_log = KeyLogWriterFromConfig(config);

  ptls::ClientConfig cfg;
  cfg.server_name = config.server_name().empty() ? HostText(dest.Address) : config.server_name();
  u->ServerName = cfg.server_name;
  // The engine's own check would reject the REALITY leaf, so VerifyPeerCertificate replaces it and
  // does the chain check itself when needed.
  cfg.verify.skip_builtin = true;
  // A plain pointer because the UConn owns the client that holds this callback; a shared one would
  // keep the UConn alive for ever.
  UConn* raw = u.get();
  cfg.verify.verify = [raw](const ptls::PeerInfo& info) { return raw->VerifyPeerCertificate(info); };
  if (key_log) {
    cfg.on_secret = [key_log](ptls::SecretKind kind, ptls::ByteView random, ptls::ByteView secret) {
      key_log->WriteLine(ptls::KeyLogLine(kind, random, secret));
    };
  }
  // A REALITY server signs with Ed25519, which browser hellos do not offer.
  cfg.extra_verify_schemes = {ptls::sig::kEd25519};

  auto fp = tlsx::GetFingerprint(config.fingerprint());
  if (!fp) co_return base::Fail(errors::New("REALITY: failed to get fingerprint").AtError());
  auto spec = ptls::HelloSpecFor(*fp);
  if (!spec) co_return base::Fail(spec.error());
  cfg.hello = std::move(*spec);
  u->client_ = std::make_shared<ptls::ClientConn>(conn, std::move(cfg));
  ptls::Client& engine = u->client_->engine();
  base::Clock& clock = options.clock ? *options.clock : base::SystemClock();
  auto key = SealClientHello(engine, config, *fp, clock.WallNow());
  if (!key) co_return base::Fail(key.error());
  // Has to be set before the handshake, during which VerifyPeerCertificate computes its HMAC with
  // it.
  u->AuthKey = std::move(*key);

  auto hs = co_await u->client_->Handshake(ctx);
  u->handshake_config_ = nullptr;
  if (config.show()) {
    ShowLine(options.show,
             "REALITY localAddr: " + u->local_addr_ + "\tuConn.Verified: " + (u->Verified ? "true" : "false") + "\n");
  }
  if (!hs) co_return base::Fail(hs.error());
  if (u->Verified) co_return u;

  errors::LogError(ctx, "REALITY: received real certificate (potential MITM or redirection)");
  // The peer has a valid certificate but not the key. With a full set of spider_y values the
  // spider takes over the connection, and otherwise it is closed.
  if (config.spider_y_size() >= 10) {
    StartSpider(u, config, options.show);
    // Delays the error by a random time in milliseconds while the spider already runs in the
    // process's task group.
    const int64_t pause = crypto::RandBetween(config.spider_y(8), config.spider_y(9));
    if (pause > 0) {
      base::Clock& sc = options.spider_clock ? *options.spider_clock : base::SystemClock();
      auto slept = co_await base::Sleep(ctx, std::chrono::milliseconds(pause), sc);
      (void)slept;
    }
  } else {
    u->Close();
  }
  co_return base::Fail(errors::New("REALITY: processed invalid connection").AtWarning());
}

// Converts the settings and lets NewServerConfig judge them; optional parts left out keep the
// library's defaults.
base::Result<std::shared_ptr<const ServerConfig>> GetREALITYConfig(const Config& c) {
  platform::reality::Config s;
  s.show = c.show();
  s.type = c.type();
  s.dest = c.dest();
  s.xver = c.xver();
  s.private_key.assign(c.private_key().begin(), c.private_key().end());
  s.min_client_ver.assign(c.min_client_ver().begin(), c.min_client_ver().end());
  s.max_client_ver.assign(c.max_client_ver().begin(), c.max_client_ver().end());
  // Zero leaves the library's default window; beyond 2^31 s the 32-bit time field cannot
  // tell more apart.
  s.max_time_diff = std::chrono::milliseconds(std::min<uint64_t>(c.max_time_diff(), uint64_t{1000} << 31));
  // The waits of the server and its relay: those of the core's default policy.
  const policy::Session p = policy::SessionDefault();
  s.handshake_timeout = p.Timeouts.Handshake;
  s.relay_idle_timeout = p.Timeouts.ConnectionIdle;
  // The library has one half-close timeout for both directions, so it gets the longer of the two.
  s.relay_half_close_timeout = std::max(p.Timeouts.UplinkOnly, p.Timeouts.DownlinkOnly);
  // An empty seed leaves ML-DSA off, 1 to 31 bytes are an error, and the first 32 bytes of
  // anything longer are used. The local seed and secret key are wiped once the config has its
  // copy.
  if (c.mldsa65_seed().size() >= 32) {
    std::array<uint8_t, 32> seed;
    std::copy_n(c.mldsa65_seed().begin(), 32, seed.begin());
    auto kp = platform::crypto::MlDsa65::KeyGen(seed);
    s.mldsa65_key.assign(kp.sk.begin(), kp.sk.end());
    ptls::Wipe(std::span<uint8_t>(kp.sk));
    ptls::Wipe(std::span<uint8_t>(seed));
  } else if (!c.mldsa65_seed().empty()) {
    return base::Fail(errors::New("REALITY: mldsa65_seed must hold 32 bytes"));
  }
  auto limit = [](const LimitFallback& l) {
    return platform::reality::LimitFallback{l.after_bytes(), l.bytes_per_sec(), l.burst_bytes_per_sec()};
  };
  if (c.has_limit_fallback_upload()) s.limit_fallback_upload = limit(c.limit_fallback_upload());
  if (c.has_limit_fallback_download()) s.limit_fallback_download = limit(c.limit_fallback_download());
  s.server_names.insert(c.server_names().begin(), c.server_names().end());
  for (const auto& id : c.short_ids()) {
    // Zero-padded to 8 bytes, so IDs that differ only in trailing zero bytes become one entry.
    std::array<uint8_t, 8> v{};
    std::copy_n(id.begin(), std::min<size_t>(id.size(), 8), v.begin());
    s.short_ids.insert(v);
  }
  if (auto w = KeyLogWriterFromConfig(c)) {
    // The callback shares ownership of the writer, which keeps it alive as long as the config.
    s.key_log = [w](const std::string& line) { w->WriteLine(line); };
  }
  auto r = platform::reality::NewServerConfig(std::move(s));
  if (!r) return base::Fail(errors::New("REALITY: invalid server settings").Base(r.error()));
  return r;
}

// Takes the config as a shared pointer by value, so it stays alive for the whole handshake even if
// the caller drops its own.
asio::awaitable<base::Result<base::ConnPtr>> Server(base::Context ctx, base::ConnPtr conn,
                                                    std::shared_ptr<const ServerConfig> config) {
  auto r = co_await platform::reality::Server(ctx, conn, config);
  if (!r) co_return base::Fail(r.error());
  co_return base::ConnPtr(*r);
}

}  // namespace vorn::internet::reality
