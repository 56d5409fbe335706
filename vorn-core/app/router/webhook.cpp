/*
 * Reports picked routes as JSON posts to an HTTP URL or a unix socket. Fire decides on the
 * caller's thread whether an event is sent, builds its body there and then, and leaves the sending
 * to a task of its own. If a deduplication window is set, a second kind of task clears out users
 * whose window has passed. One mutex guards the closed flag and the count of running posts,
 * another the table of users seen; where both are held, the first is taken first. Closing refuses
 * new events at once, and the variant with a bound also waits for the posts still running.
 */
#include "vorn-core/app/router/webhook.h"

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/features/routing/session/session.h"
#include "vorn-core/transport/internet/dialer.h"

namespace vorn::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds how long a peer that never answers can hold one of the in-flight places.
constexpr base::Duration kPostTimeout = 5s;

// A connection of a post through the core's system dialer.
asio::awaitable<base::Result<base::ConnPtr>> webhookSystemDial(base::Context ctx, std::string network,
                                                               std::string address) {
  // A unix address is a socket name and is passed on whole; other addresses are split into host
  // and port, and one that can't be split fails before any dialing.
  net::Destination dest;
  if (network == "unix") {
    dest = net::Destination{net::DomainAddress(address), net::Port(0), net::Network::UNIX};
  } else {
    auto hp = base::SplitHostPort(address);
    if (!hp) co_return base::Fail(hp.error());
    dest = net::Destination{net::ParseAddress(hp->first), net::Port(hp->second), net::Network::TCP};
  }
  auto c = co_await internet::DialSystem(std::move(ctx), dest, nullptr);
  co_return c;
}

// The transport's dial step: a socket target takes every connection, whatever the request names.
asio::awaitable<base::Result<base::ConnPtr>> webhookDial(base::Context ctx, std::string network, std::string address,
                                                         base::DialFunc dial, std::string socket) {
  if (!socket.empty()) {
    network = "unix";
    address = socket;
  }
  auto c = co_await dial(std::move(ctx), std::move(network), std::move(address));
  co_return c;
}

// An IP without brackets, or the domain name.
std::string HostText(const net::Address& a) {
  // JoinHostPort adds the brackets itself, so they are taken off here: "[::1]" becomes "::1" and,
  // with port 443, ends as "[::1]:443".
  std::string s = a.String();
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

// "host:port", with the host in brackets when it holds a colon.
std::string HostPort(const std::string& host, net::Port port) { return base::JoinHostPort(host, port.Value()); }

// Writes the key even without a value, as null, so every event has the same set of keys.
void OptionalString(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

std::optional<std::string> FirstIPAndPort(const std::vector<net::Address>& ips, net::Port port) {
  if (ips.empty()) return std::nullopt;
  return HostPort(HostText(ips.front()), port);
}

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A configured header that would break the request's head: a name that is no token, or a
// value with a line break or another control byte (tab aside).
std::optional<std::string> BadHeader(const std::string& name, const std::string& value) {
  // The loop below would let an empty name through.
  if (name.empty()) return std::string("invalid header field name \"\"");
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return "invalid header field name " + base::Quote(name);
  }
  // Bytes from 0x80 up are accepted, so UTF-8 text in a value passes. The unsigned type matters:
  // as negative chars they would count as below 0x20.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "invalid header field value for " + base::Quote(name);
  }
  return std::nullopt;
}

}  // namespace

WebhookTarget ParseWebhookTarget(const std::string& address) {
  const bool socket = (!address.empty() && address.front() == '@') || std::filesystem::path(address).is_absolute();
  if (!socket) return WebhookTarget{address, ""};
  // The first ":/" is the split, so a socket path can't contain one itself.
  const size_t sep = address.find(":/");
  if (sep == std::string::npos) return WebhookTarget{"http://localhost/", address};
  return WebhookTarget{"http://localhost" + address.substr(sep + 1), address.substr(0, sep)};
}

// Upper case at the start and after each hyphen, lower case elsewhere: "x-api-KEY" becomes
// "X-Api-Key". A name that is no token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string WebhookEvent(const routing::Context& ctx, std::string_view outbound_tag, base::WallTime now) {
  // Level, inbound name and the original and route targets exist only in the session's own
  // context. With another type, a ResolvableContext around it included, the cast gives null and
  // those keys are written as null.
  const auto* records = dynamic_cast<const routing::session::Context*>(&ctx);
  const auto* inbound = records ? records->Inbound.get() : nullptr;
  const auto* outbound = records ? records->Outbound.get() : nullptr;

  base::JsonWriter w(/*escape_html=*/true);
  w.BeginObject();
  const std::string email = ctx.GetUser();
  OptionalString(w, "email", email.empty() ? std::nullopt : std::optional<std::string>(email));
  w.Key("level");
  if (inbound && inbound->User) {
    w.Uint(inbound->User->Level);
  } else {
    w.Null();
  }
  w.Key("protocol");
  w.String(ctx.GetProtocol());
  w.Key("network");
  w.String(net::SystemString(ctx.GetNetwork()));
  OptionalString(w, "source", FirstIPAndPort(ctx.GetSourceIPs(), ctx.GetSourcePort()));
  std::optional<std::string> destination;
  // The domain goes before the addresses, so a request that has both reports the name, such as
  // "example.com:443".
  if (const std::string domain = ctx.GetTargetDomain(); !domain.empty()) {
    destination = HostPort(domain, ctx.GetTargetPort());
  } else {
    destination = FirstIPAndPort(ctx.GetTargetIPs(), ctx.GetTargetPort());
  }
  OptionalString(w, "destination", destination);
  OptionalString(w, "originalTarget",
                 outbound && outbound->OriginalTarget.IsValid()
                     ? std::optional<std::string>(outbound->OriginalTarget.String())
                     : std::nullopt);
  OptionalString(w, "routeTarget",
                 outbound && outbound->RouteTarget.IsValid()
                     ? std::optional<std::string>(outbound->RouteTarget.String())
                     : std::nullopt);
  w.Key("inboundTag");
  w.String(ctx.GetInboundTag());
  OptionalString(w, "inboundName", inbound ? std::optional<std::string>(inbound->Name) : std::nullopt);
  OptionalString(w, "inboundLocal", FirstIPAndPort(ctx.GetLocalIPs(), ctx.GetLocalPort()));
  w.Key("outboundTag");
  w.String(outbound_tag);
  w.Key("ts");
  w.Int(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  w.EndObject();
  return w.Take();
}

// Without a config or URL the result is a success holding a null pointer, so callers test the
// pointer as well as the result.
base::Result<std::shared_ptr<WebhookNotifier>> WebhookNotifier::New(const WebhookConfig* config, WebhookOptions opts) {
  if (config == nullptr || config->url().empty()) return std::shared_ptr<WebhookNotifier>();
  auto n = std::shared_ptr<WebhookNotifier>(new WebhookNotifier(*config, std::move(opts)));
  // Set here because no shared pointer to the object exists while its constructor runs; Fire needs
  // it to keep the notifier alive during a post.
  n->self_ = n;
  // The cleanup task holds a shared reference. A notifier with a window therefore stays alive
  // until it is closed or its tasks are cancelled, even after its rule is gone.
  if (n->deduplication_ > base::Duration::zero()) n->tasks_.Spawn(cleanup(n->tasks_.ctx(), n));
  return n;
}

WebhookNotifier::WebhookNotifier(const WebhookConfig& config, WebhookOptions opts)
    : target_(ParseWebhookTarget(config.url())),
      headers_(config.headers().begin(), config.headers().end()),
      deduplication_(std::chrono::seconds(config.deduplication())),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()) {
  base::DialFunc dial = opts_.dial;
  if (!dial) {
    dial = [](base::Context c, std::string network, std::string address) {
      return webhookSystemDial(std::move(c), std::move(network), std::move(address));
    };
  }
  base::http::TransportOptions to;
  // Captures copies of the dial function and the socket, not the notifier, so the transport holds
  // no reference back to its owner.
  to.dial = [dial, socket = target_.socket](base::Context c, std::string network, std::string address) {
    return webhookDial(std::move(c), std::move(network), std::move(address), dial, socket);
  };
  to.clock = &clock_;
  transport_ = base::http::Transport::New(std::move(to));
  base::http::ClientOptions co;
  co.transport = transport_;
  co.timeout = kPostTimeout;
  // A redirect is taken as the final answer; being below 400, it is not logged.
  co.follow_redirects = false;
  co.clock = &clock_;
  client_ = std::make_unique<base::http::Client>(std::move(co));
}

WebhookNotifier::~WebhookNotifier() { tasks_.Cancel(); }

size_t WebhookNotifier::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

// Tests and records in one step. The window runs from the last event let through, not from the
// last one dropped: with 60 seconds, an event at 0 passes, one at 30 is dropped and one at 60
// passes. Events without a user are not held back.
bool WebhookNotifier::IsDuplicate(const std::string& email) {
  if (deduplication_ <= base::Duration::zero() || email.empty()) return false;
  std::lock_guard lock(seen_mu_);
  const auto now = clock_.Now();
  auto [it, inserted] = seen_.try_emplace(email, now);
  if (inserted) return false;
  if (now - it->second < deduplication_) return true;
  it->second = now;
  return false;
}

void WebhookNotifier::Sweep() {
  std::lock_guard lock(seen_mu_);
  const auto now = clock_.Now();
  // The same boundary as in IsDuplicate: an entry is dropped only once it could no longer hold
  // back an event.
  std::erase_if(seen_, [&](const auto& e) { return now - e.second >= deduplication_; });
}

void WebhookNotifier::Fire(const routing::Context& ctx, std::string_view outbound_tag) {
  const std::string email = ctx.GetUser();
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // Checked before the suppression, so an event dropped here does not hold back the
    // user's next one.
    full = in_flight_ >= opts_.max_in_flight;
    if (!full) {
      if (IsDuplicate(email)) return;
      // The place is taken under the same lock as the check, so concurrent calls can't go past the
      // limit together. The post gives it back when it ends.
      ++in_flight_;
    }
  }
  if (full) {
    errors::LogInfo(base::Context::Background(), "webhook: too many posts in flight, event dropped");
    return;
  }
  auto self = self_.lock();
  if (!self) return;
  // The context is only borrowed for this call, so the body is built now and the task owns its
  // text.
  std::string body = WebhookEvent(ctx, outbound_tag, clock_.WallNow());
  tasks_.Spawn(post(tasks_.ctx(), std::move(self), std::move(body)));
}

asio::awaitable<void> WebhookNotifier::post(base::Context ctx, std::shared_ptr<WebhookNotifier> self,
                                            std::string body) {
  const base::Context log_ctx;
  std::optional<std::string> bad;
  // Keeps the first bad header, which is enough to give up the post.
  for (const auto& [name, value] : self->headers_) {
    if (!bad) bad = BadHeader(name, value);
  }
  // The URL is parsed at each post, so a malformed one doesn't stop the notifier from being
  // created but logs a warning for every event.
  auto url = base::http::ParseUrl(self->target_.url);
  if (!url) {
    errors::LogWarning(log_ctx, "webhook: request build failed: ", url.error());
  } else if (bad) {
    // Such a head is never sent.
    errors::LogInfo(log_ctx, "webhook: POST failed: ", *bad);
  } else {
    base::http::Request req;
    req.method = "POST";
    req.url = self->target_.url;
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    // Canonical names make "content-type" in the config the same key as the "Content-Type" set
    // above.
    for (const auto& [name, value] : self->headers_) req.headers.Set(CanonicalHeaderKey(name), value);
    auto resp = co_await self->client_->Do(ctx, std::move(req));
    if (!resp) {
      errors::LogInfo(log_ctx, "webhook: POST failed: ", resp.error());
    } else {
      if (resp->status >= 400) errors::LogWarning(log_ctx, "webhook: POST returned status ", resp->status);
      // The answer is read to its end when it is small, so the connection can serve the next
      // post; a longer one is cut off with its connection.
      auto read = co_await base::http::ReadBody(resp->body, self->opts_.max_answer);
      (void)read;
    }
  }
  // Each branch above ends up here, so a post that was not sent or failed also gives back its
  // place.
  std::lock_guard lock(self->mu_);
  --self->in_flight_;
}

// Sweeps once per window, so an entry may outlast its own window: with 60 seconds, a user seen at
// 1 is only 59 old at the first sweep and goes at the second, at 120.
asio::awaitable<void> WebhookNotifier::cleanup(base::Context ctx, std::shared_ptr<WebhookNotifier> self) {
  for (;;) {
    base::Timer tick(self->clock_, self->deduplication_);
    base::ContextDone ended(ctx);
    const int i = co_await base::FirstOf(tick, self->done_event_, ended);
    // Index 0 is the tick; the other two are the close and the cancelled context, and both end the
    // task.
    if (i != 0) co_return;
    self->Sweep();
  }
}

// Stops new events and wakes the cleanup task but leaves running posts alone. Later calls do
// nothing, so the variant with a bound may follow this one.
void WebhookNotifier::Close() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  done_event_.Set();
}

asio::awaitable<base::Result<void>> WebhookNotifier::Close(base::Duration bound) {
  Close();
  // With nothing running there is no reason to set a timer.
  if (tasks_.Running() > 0) {
    base::Timer limit(clock_, bound);
    (void)co_await base::FirstOf(tasks_.Idle(), limit);
  }
  // Whatever is still running at the bound is cancelled.
  auto r = co_await tasks_.Close(base::Duration::zero(), clock_);
  // Comes after the tasks have ended, when no post can be using the transport.
  transport_->CloseIdleConnections();
  co_return r;
}

}  // namespace vorn::router
