/*
 * Decides, per QUIC connection, whether a peer gets proxy service or the configured masquerade. A
 * matching authentication request with a good credential marks the connection authenticated,
 * starts the UDP session tasks and applies congestion control. Other requests, failed logins
 * included, go to the masquerade handler. Streams become proxy connections only after that mark is
 * set, and carry the user stored with it. The hooks given to the HTTP/3 server hold the handler
 * weakly and lock it for each call.
 */
#include "vorn-core/transport/internet/hysteria/server.h"

#include <cctype>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/proxy/hysteria/protocol.h"
#include "vorn-core/transport/internet/hysteria/padding/padding.h"

namespace vorn::hysteria {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "x-a" -> "X-A", "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string s) {
  bool up = true;
  for (auto& c : s) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return s;
}

boost::asio::awaitable<platform::http3::Response> NotFound(base::Context, platform::http3::ServerRequest) {
  platform::http3::Response r;
  r.status = 404;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};
  r.body = "404 page not found\n";
  co_return r;
}

// A free coroutine taking the reply by value keeps it in its own frame, so it does not depend on
// the lambda that called it.
boost::asio::awaitable<platform::http3::Response> Fixed(platform::http3::Response r, base::Context,
                                                        platform::http3::ServerRequest) {
  co_return r;
}

}  // namespace

// The request hook holds the handler weakly: the HTTP/3 server may outlive it.
static boost::asio::awaitable<platform::http3::Response> ServeWeak(std::weak_ptr<httpHandler> self, base::Context ctx,
                                                                   platform::http3::ServerRequest r) {
  // The strong pointer stays in this frame, so the handler survives every suspension inside
  // ServeHTTP.
  auto h = self.lock();
  if (!h) {
    platform::http3::Response gone;
    gone.status = 503;
    co_return gone;
  }
  auto resp = co_await h->ServeHTTP(std::move(ctx), std::move(r));
  co_return resp;
}

base::Result<MasqHandler> NewMasqHandler(const Config& config) {
  const std::string kind = Lower(config.masq_type());
  if (kind.empty() || kind == "404") return MasqHandler(NotFound);
  if (kind == "string") {
    platform::http3::Response r;
    // An unset status code reads as 0 and becomes 200.
    r.status = config.masq_string_status_code() == 0 ? 200 : config.masq_string_status_code();
    for (const auto& [k, v] : config.masq_string_headers()) r.headers.push_back({CanonicalHeader(k), v});
    r.body = config.masq_string();
    return MasqHandler([r](base::Context ctx, platform::http3::ServerRequest req) {
      return Fixed(r, std::move(ctx), std::move(req));
    });
  }
  if (kind == "file") return NewFileServer(config.masq_file());
  if (kind == "proxy")
    return NewReverseProxy(config.masq_url(), config.masq_url_rewrite_host(), config.masq_url_insecure());
  return base::Fail(errors::New("unknown masq type"));
}

boost::asio::awaitable<base::Result<void>> httpHandler::Close(base::Duration bound) {
  auto r = co_await tasks_.Close(bound, o_.clock ? *o_.clock : base::SystemClock());
  co_return r;
}

bool httpHandler::Authenticated() const {
  std::lock_guard lk(mutex_);
  return auth_;
}

std::shared_ptr<const protocol::MemoryUser> httpHandler::User() const {
  std::lock_guard lk(mutex_);
  return user_;
}

boost::asio::awaitable<platform::http3::Response> httpHandler::ServeHTTP(base::Context ctx,
                                                                         platform::http3::ServerRequest r) {
  // Method, authority and path must all match; a GET to /auth is masqueraded too.
  if (r.method != "POST" || r.authority != "hysteria" || r.path != "/auth") {
    auto resp = co_await o_.masqHandler(ctx, std::move(r));
    co_return resp;
  }
  // Held to the end of the request, so a second login waits and then finds the first one's result
  // instead of starting a second UDP manager.
  auto guard = co_await auth_mutex_.Lock(ctx);
  if (!guard) {
    platform::http3::Response busy;
    busy.status = 500;
    co_return busy;
  }
  const bool udp = ctx::RequireDatagram(o_.ctx);
  platform::http3::Response ok;
  ok.status = kStatusAuthOK;
  ok.headers = {
      {"Hysteria-UDP", udp ? "true" : "false"},
      {"Hysteria-CC-RX", std::to_string(o_.quicParams.brutal_down())},
      {"Hysteria-Padding", padding::AuthResponse.String()},
  };
  // A repeated login on an authenticated connection succeeds without looking at the credential
  // again.
  if (Authenticated()) co_return ok;

  const std::string credential = r.Get("Hysteria-Auth");
  const uint64_t rx = ParseRx(r.Get("Hysteria-CC-RX"));
  std::shared_ptr<const protocol::MemoryUser> user;
  bool success = false;
  // With a validator the credential selects a user; with the single auth setting, user stays null
  // even on success.
  if (o_.validator) {
    user = o_.validator->Get(credential);
    success = user != nullptr;
  } else {
    success = credential == o_.config.auth();
  }
  if (!success) {
    // The request goes on whole, and the answer is the one an ordinary visitor would get for it.
    auto resp = co_await o_.masqHandler(ctx, std::move(r));
    co_return resp;
  }
  {
    // Both fields change under one lock, so whoever sees auth_ true can already read the matching
    // user_.
    std::lock_guard lk(mutex_);
    auth_ = true;
    user_ = user;
  }
  if (udp) {
    udp_ = std::make_shared<udpSessionManagerServer>(
        o_.conn, o_.addConn, std::chrono::seconds(o_.config.udp_idle_timeout()), user, o_.clock);
    // Each task takes its own shared pointer to the manager; Close ends them through the task
    // group.
    tasks_.Spawn(RunReceive(tasks_.ctx(), udp_));
    tasks_.Spawn(RunSweep(tasks_.ctx(), udp_));
  }
  const auto choice = ServerCongestion(&o_.quicParams, rx);
  ApplyCongestion(choice, *o_.conn);
  errors::LogDebug(ctx, o_.conn->RemoteAddr().String(), " ", choice.LogText());
  co_return ok;
}

base::Result<bool> httpHandler::StreamDispatcher(uint64_t frame_type, base::ConnPtr stream) {
  // False means the stream was not taken: proxy frames before login are treated like any other
  // frame type.
  if (!Authenticated() || frame_type != kFrameTypeTCPRequest) return false;
  auto c = std::make_shared<interConn>(std::move(stream), o_.conn->LocalAddr(), o_.conn->RemoteAddr(), false, User());
  o_.addConn(std::move(c));
  return true;
}

platform::http3::ServerOptions httpHandler::ServerOptions() {
  platform::http3::ServerOptions so;
  // The handler must already be owned by a shared_ptr; otherwise this pointer is empty and every
  // request gets 503.
  std::weak_ptr<httpHandler> self = weak_from_this();
  so.handler = [self](base::Context ctx, platform::http3::ServerRequest r) {
    return ServeWeak(self, std::move(ctx), std::move(r));
  };
  so.stream_hook = [self](uint64_t type, base::ConnPtr stream) -> base::Result<bool> {
    auto h = self.lock();
    if (!h) return false;
    return h->StreamDispatcher(type, std::move(stream));
  };
  return so;
}

}  // namespace vorn::hysteria
