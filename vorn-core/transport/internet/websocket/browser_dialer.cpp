/*
 * Makes outbound connections through a browser page. A loopback listener serves the page, and the
 * control WebSockets the page opens wait in a queue. A dial takes one from the queue, sends it a
 * task as JSON and waits for the answer "ok"; the same WebSocket then carries the data of that
 * connection, so it is used for one dial. The accept and serve tasks hold references to the
 * dialer, so it is Close, not dropping a pointer, that ends them.
 */
#include "vorn-core/transport/internet/websocket/browser_dialer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/uuid/uuid.h"
#include "vorn-core/transport/internet/websocket/frame.h"
#include "vorn-core/transport/internet/websocket/websocket.h"

namespace vorn::internet::browser_dialer {

namespace asio = boost::asio;
using base::Result;

namespace {

// Bounds the page's answers, which are "ok" or an error text.
constexpr size_t kControlMessageLimit = 4096;

// A view without a copy: the text has to stay alive until the write that uses it has finished.
std::span<const uint8_t> TextBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A JSON string literal.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control character case, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  return host.size() > 4 && host.substr(0, 4) == "127." && base::IsIpLiteral(host);
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from both.
  // Its time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of `name` in a query string (no decoding: the token is plain).
std::optional<std::string> QueryValue(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    // The first match wins. In "/websocket?a=1&token=xyz" the second pair gives "xyz"; a bare
    // "token" without an equals sign gives an empty string, which differs from an absent one.
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The text is held by value for the length of the write. The result of the write does not matter,
// since the connection is closed either way.
asio::awaitable<void> Reply(const base::Context& ctx, base::ConnPtr conn, std::string text) {
  auto w = co_await conn->Write(ctx, TextBytes(text));
  (void)w;
  conn->Close();
}

// CheckOK: one message; the text "ok" passes, another text fails with it as the message.
asio::awaitable<Result<void>> CheckOK(const base::Context& ctx, websocket::Connection& c) {
  // On success the connection stays open for the caller; on an error or another text it is closed
  // here.
  auto m = co_await c.ReadMessage(ctx, kControlMessageLimit);
  if (!m) {
    c.Close();
    co_return base::Fail(m.error());
  }
  const std::string text(m->data.begin(), m->data.end());
  if (text == "ok") co_return base::Ok();
  c.Close();
  co_return base::Fail(errors::New(text));
}

}  // namespace

// The method and URL are escaped, but `extra` is inserted as it stands and must already be valid
// JSON, such as an object or null. When it is absent, the member is left out.
std::string TaskJson(std::string_view method, std::string_view url, std::optional<std::string> extra,
                     bool streamResponse) {
  std::string out = "{\"method\":" + JsonString(method) + ",\"url\":" + JsonString(url);
  if (extra) out += ",\"extra\":" + *extra;
  out += ",\"streamResponse\":";
  out += streamResponse ? "true" : "false";
  out += "}";
  return out;
}

std::string HttpExtra(base::http::Headers& headers, const Cookies& cookies) {
  if (headers.Empty()) return "null";
  std::string out = "{";
  bool first = true;
  auto add = [&](std::string_view key, const std::string& value) {
    if (!first) out += ",";
    first = false;
    out += JsonString(key) + ":" + value;
  };
  // Browsers do not let a script set the Referer header, so it travels as a separate "referrer"
  // member. It is also removed from the caller's headers, which this function therefore changes.
  if (headers.Has("Referer")) {
    add("referrer", JsonString(headers.Get("Referer")));
    headers.Del("Referer");
  }
  // Checked again because the Referer may have been the sole header; then no "headers" member is
  // written.
  if (!headers.Empty()) {
    std::string h = "{";
    std::vector<std::string> seen;
    for (const auto& [k, v] : headers.List()) {
      const std::string name = websocket::CanonicalHeaderName(k);
      // A JSON object should hold a name once, so of several headers with the same canonical name
      // the first value is kept.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (h.size() > 1) h += ",";
      h += JsonString(name) + ":" + JsonString(v);
    }
    add("headers", h + "}");
  }
  if (!cookies.empty()) {
    std::string c = "{";
    for (const auto& [k, v] : cookies) {
      if (c.size() > 1) c += ",";
      c += JsonString(k) + ":" + JsonString(v);
    }
    add("cookies", c + "}");
  }
  return out + "}";
}

Result<std::shared_ptr<Dialer>> Dialer::Start(Options opts) {
  auto hp = base::SplitHostPort(opts.address);
  if (!hp) return base::Fail(errors::New("browser dialer: bad listen address ", opts.address).Base(hp.error()));
  // The check comes before the listener is opened, so a refused address is not bound even for a
  // moment.
  if (!IsLoopbackHost(hp->first)) {
    return base::Fail(errors::New("browser dialer: the listen address must be on loopback: ", opts.address));
  }
  // Binds the IPv4 loopback address directly instead of looking the name up.
  std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  auto l = base::Listen("tcp", base::JoinHostPort(host, hp->second));
  if (!l) return base::Fail(errors::New("browser dialer: failed to listen on ", opts.address).Base(l.error()));
  std::shared_ptr<Dialer> d(new Dialer(std::move(opts), *l));
  // Spawned after construction because the loop needs a shared reference to the finished dialer.
  d->tasks_.Spawn(keepAccepting(d->tasks_.ctx(), d));
  return d;
}

Dialer::Dialer(Options opts, base::ListenerPtr listener) : opts_(std::move(opts)), listener_(std::move(listener)) {
  // One token for the life of this dialer, written into the page it serves. A page left over from
  // an earlier dialer has a different token and gets no control connection.
  token_ = uuid::New().String();
  page_ = std::string(kPage);
  static constexpr std::string_view kPlaceholder = "csrfToken";
  for (size_t at = page_.find(kPlaceholder); at != std::string::npos; at = page_.find(kPlaceholder, at)) {
    page_.replace(at, kPlaceholder.size(), token_);
    // Steps over the inserted token, so the search goes on behind it and does not scan the
    // replacement.
    at += token_.size();
  }
}

Dialer::~Dialer() { Close(); }

base::NetAddr Dialer::Addr() const { return listener_->Addr(); }

// Closing the listener stops new connections, closing the queue wakes dials that wait for a page,
// and the cancel ends the serve tasks. It does not wait for them, and it runs again from the
// destructor.
void Dialer::Close() {
  listener_->Close();
  queue_.Close();
  tasks_.Cancel();
}

asio::awaitable<Result<void>> Dialer::Close(base::Duration bound) {
  // The queue is closed first, so no connection can enter while the loop below closes the ones
  // that no dial took.
  Close();
  while (auto c = queue_.TryReceive()) (*c)->Close();
  auto r = co_await tasks_.Close(bound, opts_.clock ? *opts_.clock : base::SystemClock());
  co_return r;
}

bool Dialer::validHost(std::string_view host) const {
  auto hp = base::SplitHostPort(host);
  // The port is compared with the one really bound, so this also holds when the options asked for
  // port 0. A page under another name that resolves to loopback sends that name as its host and is
  // refused.
  return hp && IsLoopbackHost(hp->first) && hp->second == listener_->Addr().port;
}

asio::awaitable<void> Dialer::keepAccepting(base::Context ctx, std::shared_ptr<Dialer> self) {
  for (;;) {
    auto c = co_await self->listener_->Accept(ctx);
    if (!c) {
      // A cancelled context or a closed listener ends the loop; another accept error costs that
      // one connection.
      if (ctx.Err() || c.error().Is(base::ErrorKind::kClosed)) co_return;
      continue;
    }
    // Served in a task of its own, so a slow client does not hold up the next accept.
    self->tasks_.Spawn(serve(self->tasks_.ctx(), self, *c));
  }
}

asio::awaitable<void> Dialer::serve(base::Context ctx, std::shared_ptr<Dialer> self, base::ConnPtr conn) {
  base::Clock& clock = self->opts_.clock ? *self->opts_.clock : base::SystemClock();
  // This limit covers reading the request, the replies and the upgrade, but not the later wait for
  // room in the queue.
  auto [hctx, cancel] = base::WithTimeout(ctx, self->opts_.upgradeTimeout, clock);
  auto req = co_await websocket::ReadRequestHead(hctx, *conn, 8192);
  if (!req) {
    cancel();
    conn->Close();
    co_return;
  }
  const std::string host = req->headers.Get("Host");
  // Checked before anything is served, because the page contains the token.
  if (!self->validHost(host)) {
    errors::LogInfo(ctx, "browser dialer: refused a request for host ", host);
    co_await Reply(hctx, conn, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    cancel();
    co_return;
  }
  // Every other path gets the page. It must not be cached, as a stored copy would carry an old
  // token after a restart.
  if (req->path != "/websocket") {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
        std::to_string(self->page_.size()) + "\r\nConnection: close\r\n\r\n";
    co_await Reply(hctx, conn, head + self->page_);
    cancel();
    co_return;
  }
  const auto token = QueryValue(req->target, "token");
  const std::string origin = req->headers.Get("Origin");
  if (!token || !SameSecret(*token, self->token_) || origin != "http://" + host) {
    // Logged just when the token was right and the origin was not; a wrong or outdated token is
    // turned away silently.
    if (token && SameSecret(*token, self->token_)) {
      errors::LogInfo(ctx, "browser dialer: refused a control connection from origin ", origin);
    }
    // An ordinary 200 answer is not an upgrade, so the browser's WebSocket fails to open.
    co_await Reply(hctx, conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    cancel();
    co_return;
  }
  websocket::ConnOptions o;
  o.clock = self->opts_.clock;
  auto ws = co_await websocket::AcceptUpgrade(hctx, conn, *req, "", std::move(o));
  // Stops the upgrade timer now, since the connection may have to wait much longer in the queue.
  cancel();
  if (!ws) {
    errors::LogError(ctx, "Browser dialer http upgrade unexpected error");
    conn->Close();
    co_return;
  }
  auto sent = co_await self->queue_.Send(ctx, *ws);
  // The queue did not take the connection, as when the dialer is closed, so it is still this
  // task's to close.
  if (!sent) (*ws)->Close();
}

asio::awaitable<Result<std::shared_ptr<websocket::Connection>>> Dialer::dialTask(base::Context ctx, std::string task) {
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  // The wait for a page has one limit shared by all rounds of the loop. Writing the task and
  // reading the answer run under the caller's context instead.
  auto [wctx, cancel] = base::WithTimeout(ctx, opts_.dialWait, clock);
  for (;;) {
    auto c = co_await queue_.Receive(wctx);
    if (!c) {
      cancel();
      // The caller's own cancellation is reported first; otherwise the wait ran out or the queue
      // was closed.
      if (auto e = ctx.Err()) co_return base::Fail(*e);
      co_return base::Fail(errors::New("browser dialer: no browser page took the dial").Base(c.error()));
    }
    auto w = co_await (*c)->WriteMessage(ctx, true, TextBytes(task));
    // The task did not get through, so it can be offered to the next connection.
    if (!w) {
      (*c)->Close();
      continue;
    }
    auto answer = co_await (*c)->ReadMessage(ctx, kControlMessageLimit);
    if (!answer) {
      (*c)->Close();
      // A page that went away (a closed tab) left its connection in the queue: it never
      // took the task, so the next one may.
      if (!ctx.Err() && (base::IsEndOfStream(answer.error()) || answer.error().Is(base::ErrorKind::kUnexpectedEof))) {
        continue;
      }
      cancel();
      co_return base::Fail(answer.error());
    }
    cancel();
    const std::string text(answer->data.begin(), answer->data.end());
    // The page took the task and reports why it failed. That is final: the text becomes the error,
    // and no other page is tried.
    if (text != "ok") {
      (*c)->Close();
      co_return base::Fail(errors::New(text));
    }
    co_return *c;
  }
}

asio::awaitable<Result<base::ConnPtr>> Dialer::DialWS(base::Context ctx, std::string url,
                                                      std::optional<std::vector<uint8_t>> early) {
  std::optional<std::string> extra;
  // A browser script cannot set headers on a WebSocket, but it can name a subprotocol, so the
  // early data travels there in encoded form. Without early data the task has no "extra" member.
  if (early) extra = "{\"protocol\":" + JsonString(websocket::EncodeEarlyData(*early)) + "}";
  auto c = co_await dialTask(ctx, TaskJson("WS", url, extra, true));
  if (!c) co_return base::Fail(c.error());
  co_return base::ConnPtr(*c);
}

asio::awaitable<Result<base::ConnPtr>> Dialer::DialGet(base::Context ctx, std::string url, base::http::Headers headers,
                                                       Cookies cookies) {
  // The headers were taken by value, so removing the Referer in HttpExtra does not reach the
  // caller.
  const std::string extra = HttpExtra(headers, cookies);
  auto c = co_await dialTask(ctx, TaskJson("GET", url, extra, true));
  if (!c) co_return base::Fail(c.error());
  co_return base::ConnPtr(*c);
}

asio::awaitable<Result<void>> Dialer::DialWithBody(base::Context ctx, std::string method, std::string url,
                                                   base::http::Headers headers, Cookies cookies, std::string body) {
  const std::string extra = HttpExtra(headers, cookies);
  auto c = co_await dialTask(ctx, TaskJson(method, url, extra, false));
  if (!c) co_return base::Fail(c.error());
  // Sent as one binary message after the first "ok". CheckOK then waits for a second answer,
  // bounded by the caller's context and not by dialWait.
  auto w = co_await (*c)->WriteMessage(ctx, false, TextBytes(body));
  if (!w) {
    (*c)->Close();
    co_return base::Fail(w.error());
  }
  auto ok = co_await CheckOK(ctx, **c);
  (*c)->Close();
  co_return ok;
}

namespace {

// A static inside a function is built at first use, so the lock is ready even for calls made
// during start-up of other static objects.
std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Dialer>& DefaultSlot() {
  // The slot lives on the heap and is not destroyed at exit, so the destruction of static objects
  // does not tear down the dialer while other code may still use it.
  static auto* d = new std::shared_ptr<Dialer>();
  return *d;
}

}  // namespace

void InitFromEnvironment() {
  static std::once_flag once;
  // Later calls do nothing, even when the first found no address or failed to start.
  std::call_once(once, [] {
    // The dotted name when it is set (empty included), else its upper-case form.
    const char* v = std::getenv("vorn.browser.dialer");
    if (!v) v = std::getenv("VORN_BROWSER_DIALER");
    const std::string address = v ? v : "";
    if (address.empty()) return;
    auto d = Dialer::Start(Options{.address = address});
    // A failed start is logged and leaves the slot empty; the program goes on without a browser
    // dialer.
    if (!d) {
      errors::LogError(base::Context(), d.error().Text());
      return;
    }
    std::lock_guard lk(DefaultMu());
    DefaultSlot() = *d;
  });
}

std::shared_ptr<Dialer> Default() {
  // Copies the pointer under the lock, so the caller keeps the dialer object alive by itself. The
  // result is null until a dialer has been started from the environment.
  std::lock_guard lk(DefaultMu());
  return DefaultSlot();
}

}  // namespace vorn::internet::browser_dialer
