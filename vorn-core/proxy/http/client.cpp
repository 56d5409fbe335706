/*
 * Carries one link through an HTTP proxy by opening a CONNECT tunnel and copying both ways over
 * it. Process reads the first data from the link, expands the configured headers, retries the
 * tunnel set-up and then runs the two copies. The set-up reuses a cached HTTP/2 connection when
 * one is usable; otherwise it dials, and ALPN picks between an HTTP/2 stream and an HTTP/1.1
 * exchange. Both paths leave their result in the session's conn, which has to be set before the
 * copies start. The cache is shared by concurrent tunnels and is touched under h2Mu_.
 */
#include "vorn-core/proxy/http/client.h"

#include "base/base64.h"
#include "base/channel.h"
#include "base/http/internal.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/retry/retry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/common/utils/browser.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/http/http.h"
#include "vorn-core/proxy/http/message.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace vorn::http {

namespace asio = boost::asio;
namespace tlsx = transport::internet::tls;

namespace {

// Cuts the space character and nothing else, so a tab inside an action stays and FieldText then
// rejects the path.
std::string TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// "proxy-authorization" -> "Proxy-Authorization".
std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  // Starts true to raise the first letter; after that a dash raises the one behind it, so
  // "X-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Picks the destination by a seven-character prefix, then matches the whole remainder:
// ".Target.Port" selects the target, leaves ".Port" and gives "443" for port 443. An unknown path
// is an error rather than empty text, so a mistyped template fails the request instead of sending
// a blank header.
base::Result<std::string> FieldText(std::string_view path, const net::Destination& source,
                                    const net::Destination& target) {
  const net::Destination* d = nullptr;
  std::string_view rest;
  if (path.substr(0, 7) == ".Source") {
    d = &source;
    rest = path.substr(7);
  } else if (path.substr(0, 7) == ".Target") {
    d = &target;
    rest = path.substr(7);
  } else {
    return base::Fail(base::Error::New("template: can't evaluate " + std::string(path)));
  }
  if (rest.empty()) return d->String();
  if (rest == ".Address") return d->Address.String();
  if (rest == ".Port") return std::to_string(d->Port.Value());
  if (rest == ".Network") return net::NetworkName(d->Network);
  // The remainder is not empty here, so dropping its first character, normally the dot, stays in
  // range.
  return base::Fail(base::Error::New("template: can't evaluate field " + std::string(rest.substr(1))));
}

// Takes the pointer by value so that the coroutine frame keeps the writer alive until the close is
// done.
asio::awaitable<base::Result<void>> CloseLinkWriter(std::shared_ptr<buf::Writer> w) { co_return common::Close(w); }

// The request body of a CONNECT stream: what the tunnel's writer hands over, in order.
class tunnelBody final : public base::http::BodySource {
 public:
  // The channel needs room for at least one chunk: connectHTTP2 awaits a Push before RoundTrip has
  // begun to read the body, and without room nothing would end that wait.
  tunnelBody() : ch_(8) {}
  boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override {
    // Equal sizes mean the current chunk is used up. It is a loop so that an empty chunk leads to
    // another receive instead of a read of zero bytes.
    while (pending_.size() == at_) {
      auto v = co_await ch_.Receive(ctx);
      if (!v) co_return base::Fail(v.error());
      pending_ = std::move(*v);
      at_ = 0;
    }
    // A chunk larger than the buffer is handed out in parts: 10 bytes read through a 4-byte buffer
    // give 4, 4 and 2, with at_ moving to 4, 8 and 10 before the next receive.
    const size_t n = std::min(buf.size(), pending_.size() - at_);
    std::copy_n(pending_.data() + at_, n, reinterpret_cast<char*>(buf.data()));
    at_ += n;
    co_return n;
  }
  void Close() override { ch_.Close(); }
  // Waits until the stream has room for the bytes.
  boost::asio::awaitable<base::Result<void>> Push(const base::Context& ctx, std::span<const uint8_t> data) {
    if (data.empty()) co_return base::Ok();
    // The bytes are copied into a string because the span belongs to the caller and the stream may
    // read the chunk after Push has returned.
    auto r = co_await ch_.Send(ctx, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    // Whatever made the send fail, a cancelled context included, the writer sees a closed pipe.
    if (!r) co_return base::Fail(base::ClosedPipe());
    co_return base::Ok();
  }
  void End() { ch_.Close(); }

 private:
  base::Channel<std::string> ch_;
  std::string pending_;
  size_t at_ = 0;
};

// One tunnel over a shared HTTP/2 connection: reads are the CONNECT response's body, writes
// the request's. Closing it ends the stream; the connection stays for the other tunnels.
class http2Conn final : public base::Conn {
 public:
  http2Conn(std::shared_ptr<base::http::detail::H2Conn> h2, std::shared_ptr<tunnelBody> in, base::http::BodyPtr out)
      : h2_(std::move(h2)), in_(std::move(in)), out_(std::move(out)) {}
  // Process, ~session and this destructor can each close the same tunnel, so ending the body and
  // closing the response have to bear repetition.
  ~http2Conn() override { Close(); }
  // The body's Read takes no context, so cancelling the copies does not reach a waiting read
  // through here; closing the tunnel does.
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> buf) override {
    auto n = co_await out_->Read(buf);
    co_return n;
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    auto r = co_await in_->Push(ctx, data);
    co_return r;
  }
  // Half-close: the request body ends while the response stays readable, so the target can still
  // finish its answer.
  base::Result<void> CloseWrite() override {
    in_->End();
    return base::Ok();
  }
  void Close() override {
    in_->End();
    out_->Close();
  }
  // The addresses are those of the shared connection, so tunnels over the same one report the same
  // pair.
  base::NetAddr LocalAddr() const override { return h2_->Local(); }
  base::NetAddr RemoteAddr() const override { return h2_->Remote(); }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  std::shared_ptr<base::http::detail::H2Conn> h2_;
  std::shared_ptr<tunnelBody> in_;
  base::http::BodyPtr out_;
};

}  // namespace

// Copies literal text and replaces each action in one pass from left to right. For "port={{
// .Target.Port }};" open is 5 and close is 21; "port=" is appended, then "443" for port 443, and
// after 23 characters are dropped the rest is ";", giving "port=443;".
base::Result<std::string> ExpandHeaderTemplate(std::string_view text, const net::Destination& source,
                                               const net::Destination& target) {
  std::string out;
  for (;;) {
    const size_t open = text.find("{{");
    if (open == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, open);
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return base::Fail(base::Error::New("template: unclosed action"));
    auto v = FieldText(TrimSpaces(text.substr(open + 2, close - open - 2)), source, target);
    if (!v) return v;
    // The value goes straight to the output and is not scanned again, so braces inside it would
    // stay as text.
    out += *v;
    text.remove_prefix(close + 2);
  }
}

base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, const proxy::http::ClientConfig& config,
                                                base::Clock& clock) {
  if (!config.has_server()) return base::Fail(errors::New("no target server found").ToBase());
  auto spec = protocol::NewServerSpecFromPB(config.server());
  if (!spec) return base::Fail(errors::New("failed to get server spec").Base(spec.error()).ToBase());
  // A server without a user is accepted and gets no credentials; a user with another kind of
  // account is refused here rather than when a tunnel is set up.
  if (spec->User && dynamic_cast<const Account*>(spec->User->Account.get()) == nullptr) {
    return base::Fail(
        errors::New("failed to get server spec").Base(errors::New("the user has no HTTP account")).ToBase());
  }
  std::shared_ptr<policy::Manager> pm;
  if (auto instance = core::FromContext(ctx)) {
    pm = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  }
  // Falls back to the default policies when the context has no instance or the instance has no
  // policy manager, so the client is built with a manager either way.
  if (!pm) pm = std::make_shared<policy::DefaultManager>();
  std::vector<proxy::http::Header> header(config.header().begin(), config.header().end());
  return std::make_shared<Client>(std::move(*spec), std::move(pm), std::move(header), clock);
}

// Expands the values against this connection's source and target. Keys are passed on as
// configured; setUpHTTPTunnel brings them to canonical case.
base::Result<std::vector<std::pair<std::string, std::string>>> Client::fillRequestHeader(
    const base::Context& ctx) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Returning before the metadata check lets a client without configured headers work from a
  // context that has no inbound.
  if (header_.empty()) return out;
  auto in = vorn::session::InboundFromContext(ctx);
  auto outbounds = vorn::session::OutboundsFromContext(ctx);
  if (!in || outbounds.empty() || !outbounds.back()) {
    return base::Fail(errors::New("missing inbound or outbound metadata from context").ToBase());
  }
  for (const auto& h : header_) {
    auto v = ExpandHeaderTemplate(h.value(), in->Source, outbounds.back()->Target);
    if (!v) return base::Fail(v.error());
    out.emplace_back(h.key(), std::move(*v));
  }
  return out;
}

// What one Process shares with its tunnel attempts and copy tasks.
struct Client::session {
  base::Context ctx;
  std::shared_ptr<internet::Dialer> dialer;
  std::shared_ptr<vorn::session::Outbound> ob;
  transport::Link link;
  std::shared_ptr<buf::Reader> reader;  // the link's reader, read first with a time limit
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // Kept for the whole session, since each attempt may have to send it again; empty when nothing
  // came in time.
  std::vector<uint8_t> first;
  // Null until an attempt succeeds; a failed attempt closes its own connection and leaves this
  // untouched.
  base::ConnPtr conn;
  // Bytes the proxy sent right behind its answer: the target's first bytes.
  std::string early;
  policy::Session policy;
  std::shared_ptr<signal::ActivityTimer> timer;
  // Set after the tunnel is open; the set-up itself runs on ctx.
  base::Context copyCtx;

  ~session() {
    if (conn) conn->Close();
  }
};

// Makes one attempt and may run several times on the same session. It therefore reads the headers
// and first data without consuming them, and sets conn and early only once the proxy has accepted.
asio::awaitable<base::Result<void>> Client::setUpHTTPTunnel(std::shared_ptr<session> s) {
  base::http::Headers h;
  if (server_.User) {
    const auto* a = dynamic_cast<const Account*>(server_.User->Account.get());
    if (a) {
      const std::string cred = a->Proto().username() + ":" + a->Proto().password();
      h.Set("Proxy-Authorization",
            "Basic " + base::EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size())));
    }
  }
  // Set after the credentials, and with canonical keys, so a configured "proxy-authorization"
  // takes the place of the generated one.
  for (const auto& [k, v] : s->headers) h.Set(CanonicalKey(k), v);
  utils::TryDefaultHeadersWith(h, "nav");

  std::string key = server_.Destination.String();
  if (server_.User) {
    if (const auto* a = dynamic_cast<const Account*>(server_.User->Account.get())) {
      // The newlines keep the parts apart: user "ab" with password "c" and user "a" with password
      // "bc" give different keys.
      key += "\n" + a->Proto().username() + "\n" + a->Proto().password();
    }
  }
  std::shared_ptr<base::http::detail::H2Conn> cached;
  {
    // The lock covers just the lookup and is released before anything is awaited. The copied
    // pointer keeps the connection alive even if on_dead erases its entry meanwhile.
    std::lock_guard lk(h2Mu_);
    auto it = h2Conns_.find(key);
    if (it != h2Conns_.end() && it->second->Usable()) cached = it->second;
  }
  if (cached) {
    auto r = co_await connectHTTP2(s, cached, h);
    co_return r;
  }

  auto dialed = co_await s->dialer->Dial(s->ctx, server_.Destination);
  if (!dialed) co_return base::Fail(dialed.error());
  base::ConnPtr conn = *dialed;
  std::string alpn;
  // Walks down the wrapped connections to the TLS layer. The handshake must finish before the
  // negotiated protocol can be read; with no TLS layer alpn stays empty and HTTP/1.1 is used.
  for (base::Conn* c = conn.get(); c != nullptr; c = c->Inner()) {
    if (auto* t = dynamic_cast<tlsx::Interface*>(c)) {
      auto hs = co_await t->HandshakeContext(s->ctx);
      if (!hs) {
        conn->Close();
        co_return base::Fail(hs.error());
      }
      alpn = t->NegotiatedProtocol();
      break;
    }
  }
  if (alpn == "h2") {
    // The client owns the connection through its cache and the connection holds this hook, so a
    // strong pointer would form a cycle and keep both alive.
    std::weak_ptr<Client> weak = weak_from_this();
    base::http::detail::H2Conn::Hooks hooks;
    hooks.on_dead = [weak, key](base::http::detail::H2Conn* dead) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->h2Mu_);
      auto it = self->h2Conns_.find(key);
      // A newer connection may have taken the same key by now; comparing pointers keeps the death
      // of the old one from evicting it.
      if (it != self->h2Conns_.end() && it->second.get() == dead) self->h2Conns_.erase(it);
    };
    auto h2 = base::http::detail::H2Conn::Start(conn, hooks);
    if (!h2) {
      conn->Close();
      co_return base::Fail(h2.error());
    }
    auto r = co_await connectHTTP2(s, *h2, h);
    if (!r) co_return r;
    // Cached only after its first CONNECT was accepted, and locked only after the await. If a
    // parallel attempt stored a connection first, this one replaces it, and tunnels on the other
    // keep it alive through their own pointers.
    std::lock_guard lk(h2Mu_);
    h2Conns_[key] = *h2;
    co_return base::Ok();
  }
  if (!alpn.empty() && alpn != "http/1.1") {
    conn->Close();
    co_return base::Fail(errors::New("negotiated unsupported application layer protocol: ", alpn).ToBase());
  }

  // Added only on this path, since HTTP/2 does not allow connection-specific header fields.
  h.Set("Proxy-Connection", "Keep-Alive");
  std::string head = "CONNECT " + s->target + " HTTP/1.1\r\nHost: " + s->target + "\r\n";
  for (const auto& [k, v] : h.List()) head += k + ": " + v + "\r\n";
  head += "\r\n";
  const std::span<const uint8_t> headBytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  auto w = co_await conn->Write(s->ctx, headBytes);
  if (!w) {
    conn->Close();
    co_return base::Fail(w.error());
  }
  Stream in(ConnSource(conn, s->ctx));
  // The method matters to the parsing: a successful answer to CONNECT has no body, and what
  // follows its head is already tunnel data.
  auto resp = co_await ReadResponse(in, "CONNECT");
  if (!resp) {
    conn->Close();
    co_return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    conn->Close();
    co_return base::Fail(
        errors::New("Proxy responded with non 200 code: ", std::to_string(resp->status) + " " + resp->reason).ToBase());
  }
  // Here the first data waits for the 200, so a refusing proxy does not receive it; over HTTP/2 it
  // is queued before the request is sent.
  if (!s->first.empty()) {
    auto f = co_await conn->Write(s->ctx, s->first);
    if (!f) {
      conn->Close();
      co_return base::Fail(f.error());
    }
  }
  // The stream may have read past the end of the head. Those bytes would be lost with it, so
  // responseCopy delivers them first.
  s->early = in.TakeBuffered();
  s->conn = conn;
  co_return base::Ok();
}

// Opens one CONNECT stream whose request body stays open as the tunnel's write side. A failed
// round trip or a status other than 200 closes the whole connection, not just the stream, so other
// tunnels on it end too.
asio::awaitable<base::Result<void>> Client::connectHTTP2(std::shared_ptr<session> s,
                                                         std::shared_ptr<base::http::detail::H2Conn> h2,
                                                         base::http::Headers headers) {
  auto body = std::make_shared<tunnelBody>();
  // The first data goes ahead of everything the tunnel writes later.
  auto pushed = co_await body->Push(s->ctx, s->first);
  if (!pushed) co_return pushed;
  base::http::Request req;
  req.method = "CONNECT";
  req.headers = std::move(headers);
  req.headers.Set("Host", s->target);
  req.body_stream = body;
  base::http::Url url;
  url.scheme = "https";
  url.target = "/";
  auto resp = co_await h2->RoundTrip(s->ctx, req, url);
  if (!resp) {
    h2->Close();
    co_return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    resp->body->Close();
    h2->Close();
    co_return base::Fail(
        errors::New("Proxy responded with non 200 code: ", base::http::StatusText(resp->status)).ToBase());
  }
  // The tunnel writes into the same body object that the request is reading from, and reads from
  // the response's body.
  s->conn = std::make_shared<http2Conn>(h2, body, resp->body);
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Client::requestCopy(std::shared_ptr<session> s) {
  auto writer = buf::NewWriter(s->conn, s->copyCtx);
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*s->reader, *writer, activity);
  // With the uplink finished, the idle limit changes to the one for a connection that has only its
  // downlink left. It is set after a failed copy as well.
  s->timer->SetTimeout(s->policy.Timeouts.DownlinkOnly);
  co_return r;
}

asio::awaitable<base::Result<void>> Client::responseCopy(std::shared_ptr<session> s) {
  s->ob->CanSpliceCopy = 1;
  // These bytes came before anything still to be read from the connection, so they must be written
  // first to keep the target's stream in order.
  if (!s->early.empty()) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span(reinterpret_cast<const uint8_t*>(s->early.data()), s->early.size()));
    s->early.clear();
    auto w = co_await s->link.Writer->WriteMultiBuffer(std::move(mb));
    if (!w) co_return w;
  }
  auto reader = buf::NewReader(s->conn, s->copyCtx);
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*reader, *s->link.Writer, activity);
  s->timer->SetTimeout(s->policy.Timeouts.UplinkOnly);
  co_return r;
}

asio::awaitable<base::Result<void>> Client::Process(base::Context ctx, transport::Link link,
                                                    std::shared_ptr<internet::Dialer> dialer) {
  auto outbounds = vorn::session::OutboundsFromContext(ctx);
  if (outbounds.empty() || !outbounds.back() || !outbounds.back()->Target.IsValid()) {
    co_return base::Fail(errors::New("target not specified.").ToBase());
  }
  auto s = std::make_shared<session>();
  s->ob = outbounds.back();
  s->ob->Name = "http";
  s->ob->CanSpliceCopy = 2;
  s->ctx = ctx;
  s->dialer = dialer;
  s->link = link;
  s->target = s->ob->Target.NetAddr();
  // Checked before the link is read, so a refused request loses none of its data.
  if (s->ob->Target.Network == net::Network::UDP) {
    co_return base::Fail(errors::New("UDP is not supported by HTTP outbound").ToBase());
  }
  const uint32_t level = server_.User ? server_.User->Level : 0;
  s->policy = policy_ ? policy_->ForLevel(level) : policy::SessionDefault();

  // The first data rides with the request. A protocol whose server speaks first sends
  // nothing, so the wait is bounded and the tunnel then opens without it.
  auto timed = std::dynamic_pointer_cast<buf::TimeoutReader>(link.Reader);
  if (!timed) timed = std::make_shared<buf::TimeoutWrapperReader>(link.Reader, nullptr, clock_);
  // requestCopy has to continue with this reader and not link.Reader, because a read that
  // outlasted the time limit may still belong to the wrapper.
  s->reader = timed;
  {
    auto first = co_await timed->ReadMultiBufferTimeout(s->policy.Timeouts.Handshake);
    // Sized to the exact length before copying; the buffers can then be released, as the session's
    // own copy serves the attempts.
    s->first.resize(static_cast<size_t>(first.mb.Len()));
    (void)first.mb.Copy(s->first);
    buf::ReleaseMulti(first.mb);
  }

  // Expanded once, ahead of the retries, so a bad template fails at once and the attempts share
  // the same values.
  auto filled = fillRequestHeader(ctx);
  if (!filled) co_return base::Fail(errors::New("failed to fill out header").Base(filled.error()).ToBase());
  s->headers = std::move(*filled);

  auto strategy = retry::ExponentialBackoff(5, 100, clock_);
  auto self = shared_from_this();
  // Captures shared pointers so that the client and session outlive any attempt still running.
  retry::Operation attempt = [self, s]() { return self->setUpHTTPTunnel(s); };
  auto tunnel = co_await strategy->On(ctx, attempt);
  if (!tunnel)
    co_return base::Fail(errors::New("failed to find an available destination").Base(tunnel.error()).ToBase());

  base::Context base = ctx;
  base::CancelFunc cancelFresh;
  // For a context marked this way the copies run on a detached one, so cancelling ctx no longer
  // ends them; inactivity or the end of the copies does.
  if (vorn::session::TimeoutOnlyFromContext(ctx)) {
    auto [fresh, cancel] = base::WithCancel(ctx.Detached());
    base = fresh;
    cancelFresh = cancel;
  }
  auto [copyCtx, cancel] = base::WithCancel(base);
  s->copyCtx = copyCtx;
  std::function<void()> onIdle = [cancel, cancelFresh]() {
    cancel();
    if (cancelFresh) cancelFresh();
  };
  s->timer = signal::CancelAfterInactivity(copyCtx, onIdle, s->policy.Timeouts.ConnectionIdle, clock_);

  task::Func request = [self, s]() { return self->requestCopy(s); };
  task::Func response = [self, s]() { return self->responseCopy(s); };
  task::Func closeWriter = [w = link.Writer]() { return CloseLinkWriter(w); };
  // The link's writer is closed only when the response copy succeeded, so a broken download is not
  // presented to the link as a normal end.
  auto responseThenClose = task::OnSuccess(response, closeWriter);
  auto r = co_await task::Run(copyCtx, request, responseThenClose);
  // Run by hand as well as by the timer, so the contexts are also cancelled when the copies end
  // before any idle limit.
  onIdle();
  // The copies may still be running: closing the tunnel ends them.
  s->conn->Close();
  if (!r) co_return base::Fail(errors::New("connection ends").Base(r.error()).ToBase());
  co_return base::Ok();
}

}  // namespace vorn::http
