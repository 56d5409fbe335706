/*
 * Probes network paths: the exit address as the gateway reports it, reachability of a neutral URL,
 * a round-trip time, and a stepwise diagnosis rendered as one line of text. The constructor fills
 * in missing options once and freezes them in a shared state. Each public probe then starts a free
 * coroutine holding its own reference to that state, so a probe under way doesn't depend on the
 * Prober staying alive. RTT and the raw TCP and TLS steps dial through the caller's dialer when
 * one is set, while the neutral request and the whole-request step go through the shared HTTP
 * client. The diagnosis runs its steps in a fixed order, because the verdict reads them by
 * position.
 */
#include "clientcore/shared/prober/prober.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/http/tls.h"
#include "base/text.h"
#include "clientcore/shared/gw/errors.h"

namespace tov::prober {

namespace asio = boost::asio;

const char kNeutralTarget[] = "https://www.gstatic.com/generate_204";
// Plain http, so a timed request to it contains no TLS handshake.
const char kRTTTarget[] = "http://cp.cloudflare.com/generate_204";
// An address literal, so dialing it needs no name lookup and can succeed while DNS is down.
const char kRawTCPTarget[] = "1.1.1.1:443";

namespace {

// Counts bytes, not characters, and leaves out the ellipsis: a cut text takes up to 40 + 3 bytes.
constexpr size_t kShortErrorBytes = 40;

asio::awaitable<base::Result<std::vector<std::string>>> SystemLookup(base::Context ctx, std::string host) {
  auto r = co_await base::LookupHost(ctx, host);
  co_return r;
}

// Closes the idle connections of a transport when the scope ends.
struct CloseIdleOnExit {
  base::http::TransportPtr transport;
  // Runs on every way out of the coroutine, early error returns included.
  ~CloseIdleOnExit() {
    if (transport) transport->CloseIdleConnections();
  }
};

}  // namespace

struct Prober::Shared {
  Options opts;
  // Borrowed and never null, unlike opts.clock, which stays null when the caller gave none. Code
  // here that reads the time must use this one.
  base::Clock* clock;
  std::shared_ptr<const base::http::Client> http;

  // The dialer of RTT and of the raw TCP and TLS steps.
  const base::DialFunc& Dialer() const { return opts.dial ? opts.dial : opts.system_dial; }
};

Prober::Prober(Options opts) {
  auto sh = std::make_shared<Shared>();
  sh->clock = opts.clock ? opts.clock : &base::SystemClock();
  // Must come before the default HTTP client is built below, which copies this dialer into its
  // transport.
  if (!opts.system_dial) opts.system_dial = base::SystemDialFunc(base::DialOptions{.clock = opts.clock});
  if (!opts.lookup)
    opts.lookup = [](base::Context ctx, std::string host) { return SystemLookup(std::move(ctx), std::move(host)); };
  sh->http = opts.http;
  if (!sh->http) {
    base::http::TransportOptions t;
    t.dial = opts.system_dial;
    t.clock = opts.clock;
    t.roots = opts.roots;
    // Each request opens its own connection, so a reachability check can't pass on a connection
    // left over from before.
    t.keep_alive = false;
    base::http::ClientOptions c;
    c.transport = base::http::Transport::New(std::move(t));
    c.timeout = kHTTPTimeout;
    c.clock = opts.clock;
    sh->http = std::make_shared<const base::http::Client>(std::move(c));
  }
  // Moved last: the lines above still read from opts.
  sh->opts = std::move(opts);
  sh_ = std::move(sh);
}

// Without a hook the prober counts as online.
bool Prober::Online() const { return sh_->opts.online ? sh_->opts.online() : true; }

// ---------------------------------------------------------------------------------------
// Exit and Neutral

namespace {

asio::awaitable<base::Result<Reading>> ExitCo(std::shared_ptr<const Prober::Shared> sh, base::Context ctx) {
  if (!sh->opts.gw) co_return base::Fail("prober: no gateway client");
  auto info = co_await sh->opts.gw->ExitIP(ctx);
  if (!info) co_return base::Fail(info.error());
  co_return Reading{info->ip, info->region, info->region_label, info->dedicated};
}

// Adapts a gateway client to the narrow interface the prober needs, so tests or other callers can
// supply their own Gateway.
class ClientGateway : public Gateway {
 public:
  explicit ClientGateway(std::shared_ptr<gw::Client> c) : c_(std::move(c)) {}
  std::string PrimaryDomain() const override { return c_->PrimaryDomain(); }
  asio::awaitable<base::Result<ExitInfo>> ExitIP(base::Context ctx) const override {
    return gw::ExitIP(c_, std::move(ctx));
  }

 private:
  std::shared_ptr<gw::Client> c_;
};

asio::awaitable<base::Result<void>> NeutralCo(std::shared_ptr<const Prober::Shared> sh, base::Context ctx) {
  base::http::Request req;
  req.url = sh->opts.neutral_target;
  auto resp = co_await sh->http->Do(ctx, std::move(req));
  if (!resp) co_return base::Fail(resp.error());
  resp->body->Close();
  // Stricter than the RTT check: a redirect status such as 302 fails here, because an answer from
  // something on the way isn't the neutral target's own.
  if (resp->status < 200 || resp->status > 299) co_return base::Fail(gw::MakeHTTPError(resp->status, ""));
  co_return base::Ok();
}

}  // namespace

std::shared_ptr<const Gateway> GatewayOf(std::shared_ptr<gw::Client> client) {
  return std::make_shared<const ClientGateway>(std::move(client));
}

asio::awaitable<base::Result<Reading>> Prober::Exit(base::Context ctx) const { return ExitCo(sh_, std::move(ctx)); }

asio::awaitable<base::Result<void>> Prober::Neutral(base::Context ctx) const { return NeutralCo(sh_, std::move(ctx)); }

// ---------------------------------------------------------------------------------------
// RTT

namespace {

// One timed GET: the whole body is read and dropped; the time is in whole milliseconds, at
// least 1.
asio::awaitable<base::Result<int64_t>> TimedGet(std::shared_ptr<const base::http::Client> client, base::Clock* clock,
                                                base::Context ctx, std::string url) {
  base::MonoTime start = clock->Now();
  base::http::Request req;
  req.url = std::move(url);
  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp) co_return base::Fail(resp.error());
  std::array<uint8_t, 4096> buf;
  // Reads to the end of the stream rather than closing early: an HTTP/1.1 connection can carry the
  // next request only after the previous body is consumed, and RTTCo counts on that reuse.
  while (true) {
    std::span<uint8_t> into(buf.data(), buf.size());
    auto n = co_await resp->body->Read(into);
    if (!n) {
      if (base::IsEof(n.error())) break;
      resp->body->Close();
      co_return base::Fail(n.error());
    }
  }
  resp->body->Close();
  // Truncates before the floor applies: 42.9 ms gives 42, and 0.4 ms gives 0, raised to 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Since(start)).count();
  ms = std::max<int64_t>(ms, 1);
  // Checked after the body is drained, so an error status doesn't cost the connection. Redirect
  // statuses pass, since they still prove a round trip.
  if (resp->status < 200 || resp->status > 399) co_return base::Fail(gw::MakeHTTPError(resp->status, ""));
  co_return ms;
}

// Times requests on a private keep-alive transport. A first request pays for connection setup and
// its time is dropped; the smallest of the next three is the result. With a warm-up of 180 ms,
// then 42, a failure and 39, the answer is 39.
asio::awaitable<base::Result<int64_t>> RTTCo(std::shared_ptr<const Prober::Shared> sh, base::Context ctx) {
  base::http::TransportOptions t;
  t.dial = sh->Dialer();
  t.clock = sh->opts.clock;
  t.roots = sh->opts.roots;
  t.keep_alive = true;
  base::http::ClientOptions c;
  c.transport = base::http::Transport::New(std::move(t));
  c.timeout = Prober::kRTTTimeout;
  c.clock = sh->opts.clock;
  // Copies the transport pointer before the options are moved into the client on the next line.
  CloseIdleOnExit closer{c.transport};
  auto client = std::make_shared<const base::http::Client>(std::move(c));

  std::string target = sh->opts.rtt_target.empty() ? sh->opts.default_rtt_target : sh->opts.rtt_target;
  auto warm = co_await TimedGet(client, sh->clock, ctx, target);
  // A failed warm-up ends the probe without trying the three timed requests.
  if (!warm) co_return base::Fail(warm.error());

  std::optional<int64_t> best;
  std::optional<base::Error> last;
  for (int i = 0; i < 3; ++i) {
    auto r = co_await TimedGet(client, sh->clock, ctx, target);
    if (r) {
      best = best ? std::min(*best, *r) : *r;
    } else {
      last = r.error();
    }
  }
  if (best) co_return *best;
  // Reached only when all three requests failed, so `last` is set and holds the third error.
  co_return base::Fail(base::Errorf("量不到往返：%w", *last));
}

}  // namespace

asio::awaitable<base::Result<int64_t>> Prober::RTT(base::Context ctx) const { return RTTCo(sh_, std::move(ctx)); }

// ---------------------------------------------------------------------------------------
// Diagnose

std::string ShortError(const std::optional<base::Error>& err) {
  // No error means the call succeeded but returned nothing, as when a lookup yields an empty list.
  if (!err) return "空结果";
  const base::Error& e = *err;
  // Known causes are tested before the raw text is used, timeout first, so an error that matches
  // several gets the earliest label.
  if (base::IsTimeout(e)) return "超时";
  if (e.Is(std::errc::connection_refused)) return "被拒";
  if (e.Is(std::errc::connection_reset)) return "被重置";
  if (const auto* le = e.As<base::LookupError>(); le && le->not_found) return "解析不出来";
  if (e.As<base::http::CertificateError>()) return "证书不对";
  if (e.Is(std::errc::network_unreachable) || e.Is(std::errc::host_unreachable)) return "网络不可达";
  const std::string& text = e.Text();
  // A longer text is cut on a whole character. With 3-byte characters, byte 40 is the middle of
  // the 14th, so the cut steps back to 39 and keeps 13 characters.
  if (text.size() <= kShortErrorBytes) return text;
  // Cut at a character boundary so the line stays valid UTF-8.
  size_t cut = kShortErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// Expects the order of DiagnoseCo: 0 raw TCP, 1 DNS, 2 TLS, 3 whole request. The verdict names the
// first layer that failed, so the order of the branches below matters.
std::string FormatDiagnosis(const std::vector<DiagStep>& steps) {
  std::string line;
  for (size_t i = 0; i < steps.size(); ++i) {
    const DiagStep& s = steps[i];
    if (i > 0) line += " | ";
    // `ok` wins over `skip`; a step with neither flag is shown as failed.
    line += s.ok ? "✓" : s.skip ? "–" : "✗";
    line += ' ';
    line += s.name;
    line += ' ';
    line += base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(s.took));
    if (!s.note.empty()) line += "(" + s.note + ")";
  }
  // A missing step counts as neither ok nor skipped, so a short list is safe to index and reads as
  // a failure at that position.
  auto ok = [&](size_t i) { return i < steps.size() && steps[i].ok; };
  auto skipped = [&](size_t i) { return i < steps.size() && steps[i].skip; };
  line += "\u3000";
  if (!ok(0)) {
    line += "⇒ 隧道一个包都过不去（换 IP / 换端口，不是客户端的事）";
  } else if (!ok(1) && !skipped(1)) {
    line += "⇒ 隧道通，但 DNS 不通（走隧道的解析被挡住了）";
  } else if (!ok(2)) {
    line += "⇒ TCP 和 DNS 都通，TLS 握不上（这一层被针对）";
  } else if (!ok(3)) {
    line += "⇒ 前三步都通，只有整条请求出不去";
  } else {
    line += "⇒ 四步都通 —— 那验证失败的原因不在隧道上，看网关那一侧";
  }
  return line;
}

namespace {

asio::awaitable<DiagStep> RawTCPStep(std::shared_ptr<const Prober::Shared> sh, base::Context ctx) {
  DiagStep step{.name = "裸TCP→" + sh->opts.raw_tcp_target};
  // The deadline and the measured time use the same clock, so a test clock drives both.
  auto [sctx, cancel] = base::WithTimeout(ctx, Prober::kStepLimit, *sh->clock);
  base::MonoTime start = sh->clock->Now();
  std::string network = "tcp";
  std::string address = sh->opts.raw_tcp_target;
  auto conn = co_await sh->Dialer()(sctx, std::move(network), std::move(address));
  step.took = sh->clock->Since(start);
  cancel();
  if (conn) {
    (*conn)->Close();
    step.ok = true;
  } else {
    step.note = ShortError(conn.error());
  }
  co_return step;
}

// The DNS step; `tls_target` receives the address the TLS step connects to.
asio::awaitable<DiagStep> DNSStep(std::shared_ptr<const Prober::Shared> sh, base::Context ctx, std::string domain,
                                  std::shared_ptr<std::string> tls_target) {
  DiagStep step{.name = "DNS"};
  // With a caller's dialer no local lookup is made; the domain itself becomes the TLS target and
  // is resolved behind that dialer. The step is marked skipped, which the verdict doesn't treat as
  // a DNS failure.
  if (sh->opts.dial) {
    step.skip = true;
    step.note = "跳过:经核心拨号，由节点解析";
    *tls_target = domain;
    co_return step;
  }
  auto [sctx, cancel] = base::WithTimeout(ctx, Prober::kStepLimit, *sh->clock);
  base::MonoTime start = sh->clock->Now();
  auto ips = co_await sh->opts.lookup(sctx, domain);
  step.took = sh->clock->Since(start);
  cancel();
  if (!ips) {
    step.note = ShortError(ips.error());
  } else if (ips->empty()) {
    step.note = ShortError(std::nullopt);
  } else {
    // Only the first address is shown and passed on to the TLS step. On failure the target stays
    // empty, which makes that step skip itself.
    step.ok = true;
    step.note = ips->front();
    *tls_target = ips->front();
  }
  co_return step;
}

asio::awaitable<DiagStep> TLSStep(std::shared_ptr<const Prober::Shared> sh, base::Context ctx, std::string domain,
                                  std::string target) {
  DiagStep step{.name = "TLS"};
  if (target.empty()) {
    step.skip = true;
    step.note = "跳过:没解析出IP";
    co_return step;
  }
  // One limit covers both the connect and the handshake, so `cancel` must wait until the handshake
  // is over.
  auto [sctx, cancel] = base::WithTimeout(ctx, Prober::kStepLimit, *sh->clock);
  base::MonoTime start = sh->clock->Now();
  std::string network = "tcp";
  std::string address = base::JoinHostPort(target, sh->opts.tls_port);
  auto conn = co_await sh->Dialer()(sctx, std::move(network), std::move(address));
  std::optional<base::Error> failure;
  if (!conn) {
    failure = conn.error();
  } else {
    base::http::TlsClientConfig cfg;
    // The certificate is checked against the domain, since the dialed target may be a bare IP
    // address.
    cfg.server_name = domain;
    cfg.roots = sh->opts.roots;
    auto tls = co_await base::http::TlsClient(sctx, *conn, std::move(cfg));
    if (tls) {
      (*tls)->Close();
    } else {
      failure = tls.error();
    }
  }
  step.took = sh->clock->Since(start);
  cancel();
  if (failure) {
    step.note = ShortError(failure);
  } else {
    step.ok = true;
  }
  co_return step;
}

asio::awaitable<DiagStep> RequestStep(std::shared_ptr<const Prober::Shared> sh, base::Context ctx) {
  DiagStep step{.name = "整条请求"};
  auto [sctx, cancel] = base::WithTimeout(ctx, Prober::kStepLimit, *sh->clock);
  base::MonoTime start = sh->clock->Now();
  base::http::Request req;
  req.url = sh->opts.neutral_target;
  auto resp = co_await sh->http->Do(sctx, std::move(req));
  step.took = sh->clock->Since(start);
  if (resp) {
    resp->body->Close();
    // Any response counts as success, even an error status: the step asks whether a full request
    // gets through. The status goes into the note.
    step.ok = true;
    step.note = std::to_string(resp->status);
  } else {
    step.note = ShortError(resp.error());
  }
  cancel();
  co_return step;
}

asio::awaitable<std::string> DiagnoseCo(std::shared_ptr<const Prober::Shared> sh, base::Context ctx) {
  std::vector<DiagStep> steps;
  auto tcp = co_await RawTCPStep(sh, ctx);
  steps.push_back(std::move(tcp));

  std::string domain = sh->opts.gw ? sh->opts.gw->PrimaryDomain() : std::string();
  // The DNS and TLS steps need a name to work on. A missing gateway is handled like an empty
  // domain, and the fixed text replaces the step line.
  if (domain.empty()) co_return "域名池是空的 —— 没法诊断";

  // Carries the address from the DNS step to the TLS step, so the first must finish before the
  // second is started. Later steps run even when earlier ones failed.
  auto tls_target = std::make_shared<std::string>();
  auto dns = co_await DNSStep(sh, ctx, domain, tls_target);
  steps.push_back(std::move(dns));
  auto tls = co_await TLSStep(sh, ctx, domain, *tls_target);
  steps.push_back(std::move(tls));
  auto whole = co_await RequestStep(sh, ctx);
  steps.push_back(std::move(whole));
  co_return FormatDiagnosis(steps);
}

}  // namespace

asio::awaitable<std::string> Prober::Diagnose(base::Context ctx) const { return DiagnoseCo(sh_, std::move(ctx)); }

}  // namespace tov::prober
