/*
 * Sends gateway requests over HTTPS, trying a pool of domains in turn until one gives a final
 * answer. Do walks a snapshot of the pool, may give each try a share of the time left, and calls
 * Once, which builds the headers, sends the request and reads the reply; a success moves that
 * domain to the front for later calls. Clients made by Via or Direct copy their parent's settings
 * at that moment but share its token, which lives in the root of the chain. mu_ guards the
 * changeable settings, while the transport has its own lock in Pool.
 */
#include "clientcore/shared/gw/client.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace tov::gw {

// Comma separated, the form that SplitDomains takes apart.
const char kBuiltinDomains[] = "api.tovnet.net,api.tovnet-cdn.com,gw.tovnet.app";

namespace {

// The mark travels with the context and not with the client, so it can apply to a single call. Do
// reads it to decide whether the deadline is split between domains.
const base::ContextKey<bool> kInTunnelKey{"gw.in_tunnel"};

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Order is kept because the first domain is tried first. Duplicates stay as well; only blank
// entries go.
std::vector<std::string> Clean(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& d : in) {
    std::string t = Trim(d);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// For misuse by the calling code, where no error value is returned. The message is flushed first
// because abort need not flush open streams.
[[noreturn]] void ContractViolation(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::fflush(stderr);
  std::abort();
}

// Trace hooks that write the "[gw]" lines, with whole milliseconds since they were made.
base::http::TracePtr TraceHooks(TraceFunc out, base::Clock& clock, std::string method, std::string label) {
  struct Start {
    base::Clock* clock;
    base::MonoTime at;
    int64_t Ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - at).count(); }
  };
  // The hooks hold this by shared pointer, so they measure from one start and may outlive this
  // function. Only the clock's address is kept, so the clock must outlive the hooks.
  auto st = std::make_shared<Start>(Start{&clock, clock.Now()});
  auto t = std::make_shared<base::http::Trace>();
  t->get_conn = [=](const std::string&) { out(base::Sprintf("[gw] %s %s · +%dms 要连接", method, label, st->Ms())); };
  t->dns_start = [=](const std::string&) { out(base::Sprintf("[gw] %s · +%dms 开始解析", label, st->Ms())); };
  t->dns_done = [=](const std::vector<std::string>& addrs, const std::optional<base::Error>& e) {
    out(base::Sprintf("[gw] %s · +%dms 解析完 %d 个地址 err=%v", label, st->Ms(), addrs.size(), e));
  };
  t->connect_start = [=](const std::string&, const std::string& addr) {
    out(base::Sprintf("[gw] %s · +%dms 拨 %s", label, st->Ms(), addr));
  };
  t->connect_done = [=](const std::string&, const std::string& addr, const std::optional<base::Error>& e) {
    out(base::Sprintf("[gw] %s · +%dms 拨完 %s err=%v", label, st->Ms(), addr, e));
  };
  t->tls_done = [=](const std::optional<base::Error>& e) {
    out(base::Sprintf("[gw] %s · +%dms TLS 完 err=%v", label, st->Ms(), e));
  };
  t->got_conn = [=](const base::http::ConnInfo& i) {
    out(base::Sprintf("[gw] %s · +%dms 拿到连接 复用=%v 闲了=%v", label, st->Ms(), i.reused, i.idle_time));
  };
  t->wrote_request = [=](const std::optional<base::Error>& e) {
    out(base::Sprintf("[gw] %s · +%dms 请求写完 err=%v", label, st->Ms(), e));
  };
  t->first_byte = [=] { out(base::Sprintf("[gw] %s · +%dms 收到首字节", label, st->Ms())); };
  return t;
}

// Codes from 200 to 299 pass without being listed. With {304} in the list, 304 passes too and 404
// does not.
bool Accepted(int code, const std::vector<int>& accepted) {
  if (code >= 200 && code <= 299) return true;
  return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

// {"error": "unauthorized"}: the gateway no longer accepts the token.
bool IsUnauthorizedBody(const std::string& body) { return ErrorBodyOf(body).error == "unauthorized"; }

}  // namespace

// Pieces come out untrimmed and may be empty: "a,,b" gives "a", "" and "b", and empty text gives
// one empty string. New and SetDomains clean such lists.
std::vector<std::string> SplitDomains(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Context WithInTunnel(const base::Context& ctx) { return ctx.WithValue(kInTunnelKey, true); }

// A context without the mark counts as outside the tunnel.
bool InTunnel(const base::Context& ctx) {
  const bool* v = ctx.Value(kInTunnelKey);
  return v && *v;
}

// The replaceable transport: every request takes the current one; a swap installs a fresh
// one and closes the idle connections of the old, so no later request reuses them.
struct Client::Pool {
  std::mutex mu;
  base::http::TransportPtr current;
  std::function<base::http::TransportPtr()> factory;

  // Hands out a copy of the pointer, so a request that has started keeps its transport through a
  // later Swap.
  base::http::TransportPtr Get() {
    std::lock_guard lk(mu);
    return current;
  }
  // Building the new transport and closing the old one's connections both happen outside the lock,
  // so Get waits only for the pointer exchange.
  void Swap() {
    auto fresh = factory();
    base::http::TransportPtr old;
    {
      std::lock_guard lk(mu);
      old = std::exchange(current, fresh);
    }
    old->CloseIdleConnections();
  }
};

std::shared_ptr<Client> Client::New(std::vector<std::string> domains, std::string app_version, ClientOptions opts) {
  std::shared_ptr<Client> c(new Client());
  // Settled first because the resolver and the transport options below both take the clock from
  // opts.
  if (!opts.clock) opts.clock = &base::SystemClock();
  c->domains_ = Clean(domains);
  c->app_version_ = std::move(app_version);
  c->resolver_ = opts.resolver ? opts.resolver : Resolver::New(ResolverOptions{.clock = opts.clock});
  base::http::TransportOptions t;
  t.dial = c->resolver_->DialFuncVia(opts.dial);
  t.clock = opts.clock;
  t.roots = opts.roots;
  t.http2 = true;
  t.keep_alive = true;
  t.max_idle = 100;
  t.idle_timeout = std::chrono::seconds(90);
  t.tls_handshake_timeout = std::chrono::seconds(10);
  c->pool_ = std::make_shared<Pool>();
  // The options are captured by value, so each later Swap builds a transport with the same
  // settings.
  c->pool_->factory = [t] { return base::http::Transport::New(t); };
  c->pool_->current = c->pool_->factory();
  // Comes last because dial, clock and roots are read from opts above, and the move would empty
  // them.
  c->opts_ = std::move(opts);
  return c;
}

// Later changes to the parent's domains, trace or eviction callback do not reach the new client,
// nor the other way round. The token is left out of the copy because it is looked up through
// token_from_.
std::shared_ptr<Client> Client::Sibling(base::DialFunc dial, bool direct) const {
  std::shared_ptr<Client> c(new Client());
  auto parent = std::const_pointer_cast<Client>(shared_from_this());
  {
    std::lock_guard lk(mu_);
    c->domains_ = domains_;
    c->app_version_ = app_version_;
    c->platform_ = platform_;
    c->model_ = model_;
    c->on_evicted_ = on_evicted_;
    c->trace_ = trace_;
    c->allow_insecure_ = allow_insecure_;
  }
  // A strong reference: the parent lives at least as long as this client, so the token can always
  // be reached.
  c->token_from_ = parent;
  c->opts_ = opts_;
  c->resolver_ = resolver_ ? resolver_ : Resolver::New(ResolverOptions{.clock = opts_.clock});
  // A Via client gives each try the caller's whole deadline; a Direct one may split it as the root
  // client does.
  c->no_slice_ = !direct;
  c->resolving_dial_ = direct;
  base::http::TransportOptions t;
  // Direct resolves the name with the resolver before using the given dial. Via passes the dial on
  // as it is, so the name reaches it unresolved.
  t.dial = direct ? c->resolver_->DialFuncVia(dial) : dial;
  t.clock = opts_.clock;
  t.roots = opts_.roots;
  t.http2 = false;
  // With no connection kept, each request goes through the given dial anew.
  t.keep_alive = false;
  t.tls_handshake_timeout = std::chrono::seconds(10);
  c->pool_ = std::make_shared<Pool>();
  c->pool_->factory = [t] { return base::http::Transport::New(t); };
  c->pool_->current = c->pool_->factory();
  return c;
}

std::shared_ptr<Client> Client::Via(base::DialFunc dial) const {
  if (!dial) {
    ContractViolation("gw.Client.Via: dial 不能是 nil —— 那等于退回直连，而调用方要的正是「不许直连」");
  }
  return Sibling(std::move(dial), false);
}

std::shared_ptr<Client> Client::Direct(base::DialFunc dial) const {
  if (!dial) ContractViolation("gw.Client.Direct: dial 不能是 nil —— 那等于普通拨号，会被隧道接走");
  return Sibling(std::move(dial), true);
}

// A list with nothing left after cleaning is refused and the current pool stays, so an empty
// update can't wipe out working domains.
bool Client::SetDomains(std::vector<std::string> list) {
  auto clean = Clean(list);
  if (clean.empty()) return false;
  std::lock_guard lk(mu_);
  domains_ = std::move(clean);
  return true;
}

std::vector<std::string> Client::Domains() const {
  std::lock_guard lk(mu_);
  return domains_;
}

std::string Client::PrimaryDomain() const {
  std::lock_guard lk(mu_);
  return domains_.empty() ? std::string() : domains_.front();
}

// Walks up through siblings of siblings to the client that owns the token. token_from_ is set
// before Sibling returns, so no lock is taken here.
const Client& Client::Root() const {
  const Client* c = this;
  while (c->token_from_) c = c->token_from_.get();
  return *c;
}

// Called on a sibling, this changes the token for the root and for each client derived from it.
// The lock is the root's, not this client's.
void Client::SetToken(std::string token) {
  Client& root = const_cast<Client&>(Root());
  std::lock_guard lk(root.mu_);
  root.token_ = std::move(token);
}

std::string Client::Token() const {
  const Client& root = Root();
  std::lock_guard lk(root.mu_);
  return root.token_;
}

// Requests already running finish on the transport they took; later ones get the new one.
void Client::DropIdleConns() {
  drops_.fetch_add(1);
  pool_->Swap();
}

void Client::SetModel(std::string model) {
  std::lock_guard lk(mu_);
  model_ = std::move(model);
}
std::string Client::Model() const {
  std::lock_guard lk(mu_);
  return model_;
}
void Client::SetOnEvicted(std::function<void(const Evicted&)> fn) {
  std::lock_guard lk(mu_);
  on_evicted_ = std::move(fn);
}
void Client::SetTrace(TraceFunc fn) {
  std::lock_guard lk(mu_);
  trace_ = std::move(fn);
}
void Client::SetAllowInsecure(bool allow) {
  std::lock_guard lk(mu_);
  allow_insecure_ = allow;
}
void Client::SetPlatform(std::string platform) {
  std::lock_guard lk(mu_);
  platform_ = std::move(platform);
}
std::string Client::Platform() const {
  std::lock_guard lk(mu_);
  return platform_;
}

std::string Client::URLFor(std::string_view domain, std::string_view path) const {
  bool insecure;
  {
    std::lock_guard lk(mu_);
    insecure = allow_insecure_;
  }
  std::string base;
  if (domain.starts_with("https://")) {
    base = std::string(domain);
  } else if (domain.starts_with("http://")) {
    base = insecure ? std::string(domain) : "https://" + std::string(domain.substr(7));
  } else {
    base = "https://" + std::string(domain);
  }
  return base + std::string(path);
}

// Moves the domain to the front and keeps the order of the rest: with a, b, c in the pool, success
// on c gives c, a, b.
void Client::Promote(const std::string& domain) const {
  std::lock_guard lk(mu_);
  if (domains_.empty() || domains_.front() == domain) return;
  std::vector<std::string> next{domain};
  for (const auto& d : domains_) {
    if (d != domain) next.push_back(d);
  }
  domains_ = std::move(next);
}

boost::asio::awaitable<base::Result<Respond>> Client::Do(base::Context ctx, std::string method, std::string path,
                                                         std::optional<std::string> body, bool authenticated,
                                                         std::vector<int> accepted,
                                                         std::vector<std::pair<std::string, std::string>> extra) const {
  // A copy, so that a Promote or SetDomains from another call can't shift the entries while the
  // loop runs.
  const std::vector<std::string> pool = Domains();
  if (pool.empty()) co_return base::Fail(MakeAllDomainsFailed(0, base::Error::New("域名池是空的")));
  const std::string payload = body.value_or(std::string());
  const bool slice_allowed = !no_slice_ && !InTunnel(ctx);
  base::Clock& dl_clock = ctx.GetClock();
  const int n = static_cast<int>(pool.size());
  int tried = 0;
  std::optional<base::Error> last;
  for (int i = 0; i < n; ++i) {
    const std::string& domain = pool[static_cast<size_t>(i)];
    base::Context actx = ctx;
    base::CancelFunc release = [] {};
    // Splits the time left evenly over the domains not yet tried. With 9 s and three domains, the
    // first gets 3 s; if it uses them up, the second gets 6 / 2 = 3 s, and the last runs under the
    // caller's own deadline. This keeps one silent domain from using up the whole time.
    if (auto dl = ctx.Deadline(); dl && slice_allowed && n - i > 1) {
      base::Duration left = *dl - dl_clock.Now();
      if (left > base::Duration::zero()) {
        auto sliced = base::WithTimeout(ctx, left / (n - i), dl_clock);
        actx = sliced.first;
        release = sliced.second;
      }
    }
    std::string url = URLFor(domain, path);
    auto r = co_await Once(actx, url, method, authenticated, accepted, payload, extra);
    // Once has read the whole body by now, so ending the slice can't cut a reply short.
    release();
    if (r) {
      Promote(domain);
      co_return r;
    }
    ++tried;
    const HTTPError* he = AsHTTPError(r.error());
    // A 4xx counts as the gateway's answer and ends the loop without promoting the domain.
    // Connection failures, 5xx and other codes that were not accepted go on to the next domain.
    if (he && he->Code >= 400 && he->Code <= 499) {
      if (authenticated && he->Code == 401) {
        // The callback is copied under the lock and called without it, so it can use this client's
        // setters without blocking on mu_.
        std::function<void(const Evicted&)> cb;
        {
          std::lock_guard lk(mu_);
          cb = on_evicted_;
        }
        // With no token stored there is no session to end, so nothing is reported. A body that
        // describes an eviction takes precedence over the plain "unauthorized" one, which is
        // reported as "expired".
        if (cb && !Token().empty()) {
          if (auto ev = EvictedFromBody(he->Body)) {
            cb(*ev);
          } else if (IsUnauthorizedBody(he->Body)) {
            cb(Evicted{.reason = "expired"});
          }
        }
      }
      co_return base::Fail(r.error());
    }
    last = r.error();
    // Tests the caller's context and not the slice: a used-up slice moves on to the next domain,
    // while a cancelled or expired call stops here.
    if (ctx.Done()) break;
  }
  // `last` is set by now, because the pool was not empty and each try that gets this far has
  // stored its error.
  co_return base::Fail(MakeAllDomainsFailed(tried, *last));
}

boost::asio::awaitable<base::Result<Respond>> Client::Once(
    base::Context ctx, std::string url, std::string method, bool authenticated, std::vector<int> accepted,
    std::string body, std::vector<std::pair<std::string, std::string>> extra) const {
  base::http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  std::string model;
  std::string platform;
  TraceFunc trace;
  {
    // Taken together under one lock, so a request doesn't mix settings from before and after a
    // change.
    std::lock_guard lk(mu_);
    model = model_;
    platform = platform_;
    trace = trace_;
  }
  if (trace) {
    std::string label = url;
    // The label stops before the '?', which keeps query parameters out of the trace lines. If the
    // URL can't be parsed, the label is the full URL.
    if (auto u = base::http::ParseUrl(url)) label = u->Authority() + u->target.substr(0, u->target.find('?'));
    base::http::TracePtr hooks = TraceHooks(trace, *opts_.clock, method, label);
    if (resolving_dial_) {
      // The resolving dial fires the resolution hooks and one pair of dial hooks per address,
      // in order; the transport, which would fire its dial hooks around the whole of it
      // (before the resolution starts), gets the other hooks only.
      auto outer = std::make_shared<base::http::Trace>(*hooks);
      outer->dns_start = nullptr;
      outer->dns_done = nullptr;
      outer->connect_start = nullptr;
      outer->connect_done = nullptr;
      ctx = base::http::WithTrace(ctx, std::move(outer));
      ctx = WithDialTrace(ctx, std::move(hooks));
    } else {
      ctx = base::http::WithTrace(ctx, std::move(hooks));
    }
  }
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("X-App-Version", app_version_);
  req.headers.Set("X-Platform", platform);
  if (!model.empty()) req.headers.Set("X-Device-Model", model);
  for (const auto& [name, value] : extra) {
    // An empty value leaves the header out instead of sending it blank, so callers can pass an
    // optional device id or tag as it is.
    if (!value.empty()) req.headers.Set(name, value);
  }
  if (authenticated) {
    // Read anew for each try, so a token changed between two domains is picked up.
    std::string token = Token();
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  }

  base::http::ClientOptions co;
  co.transport = pool_->Get();
  co.timeout = opts_.timeout;
  // A redirect comes back as its own 3xx status. Unless the caller accepts that code, it becomes
  // an error and Do tries the next domain.
  co.follow_redirects = false;
  co.clock = opts_.clock;
  // This object serves one request; connection reuse comes from the shared transport taken from
  // the pool.
  base::http::Client hc(co);
  auto r = co_await hc.Do(ctx, req);
  if (!r) co_return base::Fail(r.error());
  base::http::Response resp = std::move(*r);
  const int code = resp.status;
  const bool answer = Accepted(code, accepted);
  const std::string etag = resp.headers.Get("ETag");
  // These two statuses carry no body, so it is closed unread, and only the code and the tag are
  // passed on.
  if (code == 204 || code == 304) {
    resp.body->Close();
    if (answer) co_return Respond{code, "", etag};
    co_return base::Fail(MakeHTTPError(code, ""));
  }
  base::http::BodyPtr b = resp.body;
  auto text = co_await base::http::ReadBody(b, kBodyLimit);
  // Comes before the check for a broken read, because Do needs the status code to decide whether
  // to stop. What arrived of the error body is passed along even if it was cut short.
  if (!answer) co_return base::Fail(MakeHTTPError(code, text.data));
  // An accepted status with a body that broke off is still a failure, so the caller never gets
  // partial data as a success.
  if (text.err) {
    co_return base::Fail(base::Errorf("响应读到一半断了（已收到 %d 字节）：%w", text.data.size(), *text.err));
  }
  co_return Respond{code, std::move(text.data), etag};
}

}  // namespace tov::gw
