/*
 * Wraps the gateway's endpoints in coroutines that build a request, send it through Client and
 * decode the reply, passing the first error on to the caller. The login and register calls meet in
 * PostLogin, which also stores the new token in the client. Rule and route lists go through
 * Conditional, which handles the ETag and the 304 answer. The parsers at the end send nothing:
 * they work on text already fetched and answer unusable input with an empty result instead of an
 * error.
 */
#include "clientcore/shared/gw/api.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tov::gw {

namespace {

using Extra = std::vector<std::pair<std::string, std::string>>;

// Returns an owned string, so a record can keep it after the source text is gone.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Posts a login or register body with the device id in a header. An empty token counts as failure
// even when the reply decodes, so the calls built on this can rely on a non-empty one.
boost::asio::awaitable<base::Result<TokenResp>> PostLogin(std::shared_ptr<Client> c, base::Context ctx,
                                                          std::string path, LoginReq req, std::string device_id) {
  Extra extra{{"X-Device-Id", device_id}};
  std::string method = "POST";
  std::vector<int> accepted;
  auto r = co_await c->DoJson(ctx, method, path, req, false, accepted, extra);
  if (!r) co_return base::Fail(r.error());
  auto tr = base::DecodeJson<TokenResp>(r->Body);
  if (!tr) co_return base::Fail(tr.error());
  if (tr->token.empty()) co_return base::Fail("服务端没有返回令牌");
  // Set only after the check above, so a reply without a token does not replace the one the client
  // holds.
  c->SetToken(tr->token);
  co_return std::move(*tr);
}

// A GET that the server may answer with 304 when the caller's copy is still current. A blank etag
// sends no If-None-Match, which makes it an ordinary fetch.
boost::asio::awaitable<base::Result<Respond>> Conditional(std::shared_ptr<Client> c, base::Context ctx,
                                                          std::string path, std::string etag) {
  Extra extra;
  if (!base::TrimSpace(etag).empty()) extra.emplace_back("If-None-Match", etag);
  std::string method = "GET";
  std::optional<std::string> none;
  // Callers treat 304 as an answer, not as an error, so it is named here.
  std::vector<int> accepted{304};
  auto r = co_await c->Do(ctx, method, path, none, true, accepted, extra);
  if (!r) co_return base::Fail(r.error());
  // Puts the caller's own tag back on 304, so the ETag in the result can be stored without looking
  // at the status.
  if (r->Code == 304) r->ETag = etag;
  co_return std::move(*r);
}

boost::asio::awaitable<base::Result<ThreatRulesResult>> Bytes(std::shared_ptr<Client> c, base::Context ctx,
                                                              std::string path, std::string etag) {
  auto r = co_await Conditional(c, ctx, path, etag);
  if (!r) co_return base::Fail(r.error());
  ThreatRulesResult out;
  out.ETag = r->ETag;
  // On 304 the body stays empty; the flag is what tells "keep the old copy" from "the new list is
  // empty".
  if (r->Code == 304) {
    out.NotModified = true;
  } else {
    out.Body.assign(r->Body.begin(), r->Body.end());
  }
  co_return out;
}

bool IsPrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char ch : len) {
    if (ch < '0' || ch > '9') return false;
    // Cannot overflow: with three digits at most, n ends no higher than 999.
    n = n * 10 + (ch - '0');
  }
  if (len.size() > 1 && len[0] == '0') return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  // A zone such as fe80::1%eth0 is refused here and not left to inet_pton.
  if (addr.find('%') == std::string::npos && inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

}  // namespace

boost::asio::awaitable<base::Result<LoginResult>> LoginEx(std::shared_ptr<Client> c, base::Context ctx,
                                                          std::string email, std::string password, std::string code,
                                                          std::string invite, std::string device_id) {
  // The invite goes out only when the password is empty; with a password it is replaced by an
  // empty string, whatever the caller passed.
  LoginReq req{email, password, code, password.empty() ? invite : std::string()};
  std::string path = "/v1/auth/login";
  auto r = co_await PostLogin(c, ctx, path, req, device_id);
  if (!r) co_return base::Fail(r.error());
  co_return LoginResult{r->token, r->new_account, r->device_full};
}

// Sends no invite and returns the token alone. A caller that needs new_account or device_full from
// the same reply uses LoginEx.
boost::asio::awaitable<base::Result<std::string>> Login(std::shared_ptr<Client> c, base::Context ctx, std::string email,
                                                        std::string password, std::string code, std::string device_id) {
  LoginReq req{email, password, code, {}};
  std::string path = "/v1/auth/login";
  auto r = co_await PostLogin(c, ctx, path, req, device_id);
  if (!r) co_return base::Fail(r.error());
  co_return r->token;
}

// Leaves the password empty and passes the invite on. The reply's device_full is dropped here.
boost::asio::awaitable<base::Result<std::pair<std::string, bool>>> LoginWithCode(std::shared_ptr<Client> c,
                                                                                 base::Context ctx, std::string email,
                                                                                 std::string code, std::string invite,
                                                                                 std::string device_id) {
  LoginReq req{email, {}, code, invite};
  std::string path = "/v1/auth/login";
  auto r = co_await PostLogin(c, ctx, path, req, device_id);
  if (!r) co_return base::Fail(r.error());
  co_return std::pair{r->token, r->new_account};
}

// Unlike LoginEx, sends password and invite together. PostLogin stores the token, so no separate
// login has to follow.
boost::asio::awaitable<base::Result<std::string>> Register(std::shared_ptr<Client> c, base::Context ctx,
                                                           std::string email, std::string password, std::string code,
                                                           std::string invite, std::string device_id) {
  LoginReq req{email, password, code, invite};
  std::string path = "/v1/auth/register";
  auto r = co_await PostLogin(c, ctx, path, req, device_id);
  if (!r) co_return base::Fail(r.error());
  co_return r->token;
}

boost::asio::awaitable<base::Result<Bootstrap>> FetchBootstrap(std::shared_ptr<Client> c, base::Context ctx,
                                                               std::string device_id) {
  Extra extra{{"X-Device-Id", device_id}};
  std::string method = "GET";
  std::string path = "/v1/bootstrap";
  std::optional<std::string> none;
  std::vector<int> accepted;
  auto r = co_await c->Do(ctx, method, path, none, true, accepted, extra);
  if (!r) co_return base::Fail(r.error());
  auto b = base::DecodeJson<Bootstrap>(r->Body);
  if (!b) co_return base::Fail(b.error());
  co_return std::move(*b);
}

boost::asio::awaitable<base::Result<ExitInfo>> ExitIP(std::shared_ptr<Client> c, base::Context ctx) {
  // The answer describes the exit only if the request itself leaves through it, hence the derived
  // context in place of ctx.
  auto tctx = WithInTunnel(ctx);
  std::string method = "GET";
  std::string path = "/v1/exit-ip";
  std::optional<std::string> none;
  std::vector<int> accepted;
  Extra extra;
  auto r = co_await c->Do(tctx, method, path, none, true, accepted, extra);
  if (!r) co_return base::Fail(r.error());
  auto e = base::DecodeJson<ExitInfo>(r->Body);
  if (!e) co_return base::Fail(e.error());
  co_return std::move(*e);
}

boost::asio::awaitable<base::Result<std::string>> Raw(std::shared_ptr<Client> c, base::Context ctx, std::string method,
                                                      std::string path, std::string body, std::string device_id) {
  // Stays nullopt for an empty body, so "no body" is kept apart from an empty string.
  std::optional<std::string> send;
  if (!body.empty()) {
    // The false argument turns a syntax error into a discarded value instead of an exception, and
    // ordered_json keeps the keys in the order the caller wrote them.
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    if (j.is_discarded()) co_return base::Fail("请求内容不是有效的 JSON");
    send = base::EncodeJson(j);
  }
  Extra extra{{"X-Device-Id", device_id}};
  std::vector<int> accepted;
  auto r = co_await c->Do(ctx, method, path, send, true, accepted, extra);
  if (!r) co_return base::Fail(r.error());
  co_return std::move(r->Body);
}

// The reply body is not looked at; success means only that the request returned no error.
boost::asio::awaitable<base::Result<void>> ReportTelemetry(std::shared_ptr<Client> c, base::Context ctx,
                                                           TelemetryReport report) {
  std::string method = "POST";
  std::string path = "/v1/telemetry";
  auto r = co_await c->DoJson(ctx, method, path, report, true);
  if (!r) co_return base::Fail(r.error());
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> PingInstall(std::shared_ptr<Client> c, base::Context ctx,
                                                       std::string device_id, std::string event) {
  // Fails before a request is made, since a ping without an id could not be tied to a device.
  if (device_id.empty()) co_return base::Fail("没有设备 ID，不报");
  // Platform and version come from the client, so the caller supplies just the id and the event.
  InstallPingReq req{device_id, c->Platform(), c->AppVersion(), event};
  std::string method = "POST";
  std::string path = "/v1/install/ping";
  auto r = co_await c->DoJson(ctx, method, path, req, false);
  if (!r) co_return base::Fail(r.error());
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<ThreatRulesResult>> ThreatRules(std::shared_ptr<Client> c, base::Context ctx,
                                                                    std::string etag) {
  std::string path = "/v1/rules/threat";
  auto r = co_await Bytes(c, ctx, path, etag);
  co_return r;
}

boost::asio::awaitable<base::Result<ThreatRulesResult>> CNDomains(std::shared_ptr<Client> c, base::Context ctx,
                                                                  std::string etag) {
  std::string path = "/v1/rules/cn-domains";
  auto r = co_await Bytes(c, ctx, path, etag);
  co_return r;
}

// Follows the same steps as Bytes but keeps the body as text, the form ParseCNRoutes takes.
boost::asio::awaitable<base::Result<CNRoutesResult>> CNRoutes(std::shared_ptr<Client> c, base::Context ctx,
                                                              std::string etag) {
  std::string path = "/v1/routes/cn";
  auto r = co_await Conditional(c, ctx, path, etag);
  if (!r) co_return base::Fail(r.error());
  CNRoutesResult out;
  out.ETag = r->ETag;
  if (r->Code == 304) {
    out.NotModified = true;
  } else {
    out.Text = std::move(r->Body);
  }
  co_return out;
}

std::vector<std::string> ParseCNRoutes(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line needs no newline: nl becomes the text size, pos becomes size + 1 and the loop
    // ends.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (IsPrefix(line)) out.emplace_back(line);
  }
  return out;
}

// Blank or undecodable text gives an empty note and no channels. A channel needs a label and a url
// that are not blank; the hint may be empty.
std::pair<std::string, std::vector<SupportChannel>> ParseSupport(std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  auto s = base::DecodeJson<SupportConfig>(text);
  if (!s) return {};
  std::vector<SupportChannel> chans;
  for (const auto& ch : s->channels) {
    SupportChannel t{Trimmed(ch.label), Trimmed(ch.url), Trimmed(ch.hint)};
    if (!t.label.empty() && !t.url.empty()) chans.push_back(std::move(t));
  }
  return {Trimmed(s->note), std::move(chans)};
}

std::optional<SplitExit> ParseSplitExit(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto s = base::DecodeJson<SplitExit>(text);
  if (!s) return std::nullopt;
  // Trimming serves only this test; the values are returned as they were written.
  if (base::TrimSpace(s->protocol).empty() || base::TrimSpace(s->host).empty() || s->port < 1) return std::nullopt;
  return std::move(*s);
}

std::vector<Endpoint> Endpoints(const std::optional<SplitExit>& s) {
  if (!s) return {};
  // The main exit goes first and the alternatives follow in their given order, so a present exit
  // gives at least one endpoint.
  std::vector<Endpoint> out{Endpoint{s->protocol, s->host, s->port, s->params}};
  out.insert(out.end(), s->alts.begin(), s->alts.end());
  return out;
}

// Builds a node from two sources. The config text decides whether there is a node and supplies its
// endpoints; the account's view only refines name, region and hop time, and may be absent.
std::optional<Node> DedicatedNode(const Bootstrap* b) {
  if (b == nullptr) return std::nullopt;
  auto it = b->config.find("split_exit");
  // A missing key becomes empty text, which ParseSplitExit answers with nullopt, so absent and
  // blank take the same path.
  auto se = ParseSplitExit(it == b->config.end() ? std::string_view() : std::string_view(it->second));
  if (!se) return std::nullopt;
  Node n;
  n.id = "__dedicated__";
  n.display_name = "专属出口";
  n.tier = "dedicated";
  n.endpoints = Endpoints(se);
  if (const auto& d = b->account.dedicated_exit) {
    std::string label = Trimmed(d->country_label);
    std::string ip = Trimmed(d->ip);
    // Both parts give "label · ip", one part stands alone, and with neither the default name set
    // above stays.
    if (!label.empty() && !ip.empty()) {
      n.display_name = label + " · " + ip;
    } else if (!label.empty()) {
      n.display_name = label;
    } else if (!ip.empty()) {
      n.display_name = ip;
    }
    n.region = Trimmed(d->country);
    // An rtt_ms of 0 or less counts as no figure, and hop2_ms keeps its 0.
    if (d->rtt_ms > 0) n.hop2_ms = d->rtt_ms;
  }
  return n;
}

}  // namespace tov::gw
