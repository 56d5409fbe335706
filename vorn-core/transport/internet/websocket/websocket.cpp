/*
 * Opens and accepts WebSocket connections over TCP, unix sockets and TLS. On the way out, Dial
 * either performs the handshake at once or, when early data is configured, returns a connection
 * that dials on its first write so that those bytes can travel in the request. On the way in,
 * ListenWS starts an accept loop that gives each socket its own task, which adds TLS, checks the
 * request, answers it and passes the result to the handler. Both directions read HTTP heads
 * through one helper that keeps the bytes after the head, because these already belong to the
 * frames.
 */
#include "vorn-core/transport/internet/websocket/websocket.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstring>
#include <mutex>

#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/http/http.h"
#include "base/rand.h"
#include "base/wait.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/protocol/http/headers.h"
#include "vorn-core/common/utils/browser.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/tls/conn.h"
#include "vorn-core/transport/internet/tls/fingerprint.h"
#include "vorn-core/transport/internet/websocket/browser_dialer.h"
#include "vorn-core/transport/internet/websocket/frame.h"

namespace vorn::internet::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace tlsx = transport::internet::tls;
using base::Result;

namespace {

constexpr size_t kHandshakeChunk = 4096;

std::span<const uint8_t> TextBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Compares whole list items without regard to case: "keep-alive, Upgrade" contains "upgrade",
// while "upgrades" does not.
bool HasToken(std::string_view list, std::string_view token) {
  size_t at = 0;
  // The last item sets comma to the list's size, so at becomes size + 1 and the loop ends. An
  // empty list is still looked at once, as one empty item.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view part = list.substr(at, comma - at);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (base::http::EqualFold(part, token)) return true;
    at = comma + 1;
  }
  return false;
}

// Reads a message head with `Parser` from `conn`: the parser holds the head, `rest` the
// bytes read past it. Fails on a read error, a malformed head or one over the parser's limit.
template <class Parser>
asio::awaitable<Result<std::vector<uint8_t>>> ReadHead(const base::Context& ctx, base::Conn& conn, Parser& parser) {
  beast::flat_buffer buf;
  // Each round offers the buffered bytes to the parser and reads from the connection only when the
  // parser can take no more. Bytes it leaves stay at the front of the buffer and are offered again
  // together with the next ones.
  for (;;) {
    if (buf.size() > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (parser.is_header_done()) {
        // The peer may send frames right behind its head, and one read can return both. Without
        // this copy the start of the frame stream would be lost.
        std::vector<uint8_t> rest(buf.size());
        if (!rest.empty()) std::memcpy(rest.data(), buf.data().data(), rest.size());
        co_return rest;
      }
      // need_more only says that the head is still incomplete; other errors are final.
      if (ec && ec != bhttp::error::need_more) co_return base::Fail("malformed HTTP head: " + ec.message());
      if (used > 0) continue;
    }
    auto space = buf.prepare(kHandshakeChunk);
    const std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
    auto r = co_await conn.Read(ctx, into);
    if (!r) co_return base::Fail(r.error());
    buf.commit(*r);
  }
}

// The protocol asks for a 16-byte nonce, which becomes 24 characters of base64. AcceptUpgrade
// checks for the same 16 bytes.
std::string RandomKey() {
  std::vector<uint8_t> k = base::SecureRandomBytes(16);
  return base::EncodeBase64(k);
}

std::string StatusText(unsigned code, std::string_view reason) {
  std::string s = std::to_string(code);
  if (!reason.empty()) {
    s += ' ';
    s += reason;
  }
  return s;
}

}  // namespace

// Both the dialer and the listener pass their path through here, so "ws" on one side matches "/ws"
// on the other, and an empty path matches "/".
std::string GetNormalizedPath(const Config& c) {
  std::string path = c.path();
  if (path.empty()) return "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

base::http::Headers GetRequestHeader(const Config& c) {
  base::http::Headers h;
  // The map's order is not the configuration's: sort for a stable request.
  std::vector<std::pair<std::string, std::string>> entries(c.header().begin(), c.header().end());
  std::sort(entries.begin(), entries.end());
  for (auto& [k, v] : entries) h.Add(CanonicalHeaderName(k), v);
  // The defaults come last, when the configured headers are already in place.
  utils::TryDefaultHeadersWith(h, "ws");
  return h;
}

// Takes over the connection: it comes back wrapped on success and is closed on every failure. The
// timeout spans the request, the reply and a possible first message. The reply is checked for
// status and upgrade headers, then the accept key, then the sub-protocol.
asio::awaitable<Result<base::ConnPtr>> ClientHandshake(base::Context ctx, base::ConnPtr conn, ClientRequest req) {
  base::Clock& clock = req.clock ? *req.clock : base::SystemClock();
  auto [hctx, cancel] = base::WithTimeout(ctx, req.timeout, clock);
  const std::string key = RandomKey();
  std::string head = "GET " + req.target + " HTTP/1.1\r\n";
  head += "Host: " + req.headers.Get("Host") + "\r\n";
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  head += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  std::string protocol;
  if (req.early) {
    protocol = EncodeEarlyData(*req.early);
    head += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  }
  // The handshake's own headers were written above, and a second copy from the configuration would
  // contradict them. Extensions are dropped too: none is negotiated, and the frame parser rejects
  // the reserved bits that an extension would use.
  for (const auto& [name, value] : req.headers.List()) {
    if (base::http::EqualFold(name, "Host") || base::http::EqualFold(name, "Upgrade") ||
        base::http::EqualFold(name, "Connection") || base::http::EqualFold(name, "Sec-WebSocket-Key") ||
        base::http::EqualFold(name, "Sec-WebSocket-Version") || base::http::EqualFold(name, "Sec-WebSocket-Protocol") ||
        base::http::EqualFold(name, "Sec-WebSocket-Extensions")) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";

  // The single way out for failures before the wrapper exists: it releases the timer and closes
  // the connection before building the error. The status stays empty as long as no reply has been
  // parsed.
  auto fail = [&](std::string status, base::Error cause) {
    cancel();
    conn->Close();
    return base::Fail(errors::New("failed to dial to (", req.url, "): ", status).Base(std::move(cause)));
  };
  auto w = co_await conn->Write(hctx, TextBytes(head));
  if (!w) co_return fail("", w.error());
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(16 * 1024);
  // Tells the parser to expect no body, so it is done at the end of the head and what follows
  // remains for the frames.
  parser.skip(true);
  auto rest = co_await ReadHead(hctx, *conn, parser);
  if (!rest) co_return fail("", rest.error());
  const auto& res = parser.get();
  const std::string status = StatusText(res.result_int(), std::string(res.reason()));
  const auto field = [&](std::string_view name) {
    return std::string(res[beast::string_view(name.data(), name.size())]);
  };
  if (res.result_int() != 101 || !base::http::EqualFold(field("Upgrade"), "websocket") ||
      !HasToken(field("Connection"), "upgrade")) {
    co_return fail(status, base::Error::New("websocket: bad handshake"));
  }
  // The value depends on the random key of this request, so a reply that was not made for it does
  // not match.
  if (field("Sec-WebSocket-Accept") != AcceptKey(key)) {
    co_return fail(status, base::Error::New("websocket: bad handshake: wrong Sec-WebSocket-Accept"));
  }
  const std::string got_protocol = field("Sec-WebSocket-Protocol");
  // An empty answer is allowed and means that the early data was not taken. A non-empty one has to
  // repeat the offer exactly, which confirms that it was.
  if (!got_protocol.empty() && got_protocol != protocol) {
    co_return fail(status, base::Error::New("websocket: the server chose a sub-protocol that was not offered"));
  }
  ConnOptions o;
  o.client = true;
  o.initial = std::move(*rest);
  o.heartbeat = req.heartbeat;
  o.clock = req.clock;
  o.executor = co_await asio::this_coro::executor;
  // Made only after the checks, because this also starts the heartbeat, and a ping must not
  // precede the end of the handshake.
  auto ws = NewConnection(conn, std::move(o));
  // A server that did not repeat the sub-protocol did not take the early data: it goes as the
  // first message instead of being lost.
  if (req.early && !req.early->empty() && got_protocol.empty()) {
    // Still under the handshake's timeout, which is why cancel is called only after this write.
    auto sent = co_await ws->Write(hctx, *req.early);
    if (!sent) {
      ws->Close();
      cancel();
      co_return base::Fail(errors::New("failed to dial to (", req.url, "): ", status).Base(sent.error()));
    }
  }
  cancel();
  co_return base::ConnPtr(ws);
}

namespace {

// The connection is closed whether or not the peer got the answer, so the result of the write does
// not matter.
asio::awaitable<void> Answer(const base::Context& ctx, base::Conn& conn, std::string_view text) {
  auto w = co_await conn.Write(ctx, TextBytes(text));
  (void)w;
  conn.Close();
}

}  // namespace

// Leaves the connection open on failure; closing it is up to the caller, as ServeUpgrade does.
asio::awaitable<Result<RequestHead>> ReadRequestHead(const base::Context& ctx, base::Conn& conn,
                                                     size_t maxHeaderBytes) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(maxHeaderBytes));
  // Without eager parsing the parser stops at the end of the head, and the bytes after it come
  // back as the rest.
  parser.eager(false);
  auto rest = co_await ReadHead(ctx, conn, parser);
  if (!rest) co_return base::Fail(rest.error());
  const auto& msg = parser.get();
  RequestHead req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // The target "/ws?ed=2048" gives the path "/ws". Without a '?' find returns npos and substr
  // takes the whole target.
  req.path = req.target.substr(0, req.target.find('?'));
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.rest = std::move(*rest);
  co_return req;
}

// The first check that fails names the refusal, which goes out as a 400 answer before the
// connection is closed. On success the bytes read past the request are moved out of req into the
// new connection, so req.rest is used up afterwards.
asio::awaitable<Result<std::shared_ptr<Connection>>> AcceptUpgrade(const base::Context& ctx, base::ConnPtr conn,
                                                                   RequestHead& req, const std::string& protocol,
                                                                   ConnOptions opts) {
  std::string refusal;
  const std::string key = req.headers.Get("Sec-WebSocket-Key");
  if (req.method != "GET") {
    refusal = "request method is not GET";
  } else if (!HasToken(req.headers.Get("Connection"), "upgrade")) {
    refusal = "'upgrade' token not found in 'Connection' header";
  } else if (!HasToken(req.headers.Get("Upgrade"), "websocket")) {
    refusal = "'websocket' token not found in 'Upgrade' header";
  } else if (req.headers.Get("Sec-WebSocket-Version") != "13") {
    refusal = "unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  } else if (auto k = base::DecodeBase64(key); !k || k->size() != 16) {
    refusal = "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length";
  }
  if (!refusal.empty()) {
    const std::string text = "websocket: the client is not using the websocket protocol: " + refusal;
    // The length counts one byte more than the text, for the newline added at the end.
    const std::string answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + text + "\n";
    co_await Answer(ctx, *conn, answer);
    co_return base::Fail(text);
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  answer += "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n";
  // Repeating the sub-protocol tells the client that its early data was taken. When it is missing,
  // ClientHandshake sends the same bytes again as the first message, so the header must be left
  // out exactly when the data was not used.
  if (!protocol.empty()) answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  answer += "\r\n";
  auto w = co_await conn->Write(ctx, TextBytes(answer));
  if (!w) {
    conn->Close();
    co_return base::Fail(w.error());
  }
  // The role is set here whatever the caller passed: a server expects masked frames and sends
  // unmasked ones.
  opts.client = false;
  opts.initial = std::move(req.rest);
  if (!opts.executor) opts.executor = co_await asio::this_coro::executor;
  co_return NewConnection(conn, std::move(opts));
}

// One accepted socket from request to handler. The timeout covers reading the request and writing
// the answer, and it is cancelled before the handler gets the connection. Requests turned down on
// the way are answered or just closed, and the handler does not hear of them.
asio::awaitable<void> ServeUpgrade(base::Context ctx, base::ConnPtr conn, ServerOptions opts, ConnHandler handler) {
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  auto [hctx, cancel] = base::WithTimeout(ctx, opts.handshakeTimeout, clock);
  auto req = co_await ReadRequestHead(hctx, *conn, opts.maxHeaderBytes);
  if (!req) {
    cancel();
    conn->Close();
    co_return;
  }
  const std::string host = req->headers.Get("Host");
  // An empty configured host accepts requests for any host.
  if (!opts.host.empty() && !IsValidHTTPHost(host, opts.host)) {
    errors::LogInfo(ctx, "failed to validate host, request:", host, ", config:", opts.host);
    co_await Answer(hctx, *conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    cancel();
    co_return;
  }
  // An exact comparison, case included, with the query already cut off. The configured path is
  // expected in the normalized form that ListenWS stores.
  if (req->path != opts.path) {
    errors::LogInfo(ctx, "failed to validate path, request:", req->path, ", config:", opts.path);
    co_await Answer(hctx, *conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    cancel();
    co_return;
  }

  std::vector<uint8_t> early;
  std::string protocol = req->headers.Get("Sec-WebSocket-Protocol");
  // The sub-protocol header counts as early data only if it decodes to at least one byte.
  // Otherwise it is cleared and not repeated in the answer, which makes the client send its bytes
  // as a message.
  if (auto d = DecodeEarlyData(protocol); !protocol.empty() && d && !d->empty()) {
    early = std::move(*d);
  } else {
    protocol.clear();
  }

  base::NetAddr remote = conn->RemoteAddr();
  bool trusted = false;
  // One configured header name present in the request is enough to let the forwarded address
  // replace the socket's. With an empty list the socket's address stays.
  for (const auto& name : opts.trustedXForwardedFor) trusted = trusted || req->headers.Has(name);
  if (trusted) {
    const auto forwarded = http::ParseXForwardedFor(req->headers);
    if (!forwarded.empty() && forwarded.front() && net::IsIP(forwarded.front().Family())) {
      std::string ip = forwarded.front().String();
      // An IPv6 address prints in brackets, while NetAddr gets it bare: "[::1]" becomes "::1".
      if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
      // Only the address is taken from the header, so the port is reported as 0.
      remote = base::NetAddr{"tcp", ip, 0};
    }
  }
  ConnOptions o;
  o.remote = remote;
  o.early = std::move(early);
  o.heartbeat = opts.heartbeat;
  o.clock = opts.clock;
  auto ws = co_await AcceptUpgrade(hctx, conn, *req, protocol, std::move(o));
  cancel();
  if (!ws) {
    errors::LogInfoInner(ctx, ws.error(), "failed to convert to WebSocket connection");
    conn->Close();
    co_return;
  }
  if (handler) {
    // From here on the handler is responsible for the connection; without a handler it is closed,
    // as nobody would hold it.
    handler(*ws);
  } else {
    (*ws)->Close();
  }
}

namespace {

// The secured (or plain) stream to the destination, with the scheme it takes.
struct Raw {
  base::ConnPtr conn;
  bool tls = false;
};

// Builds the layers from the inside out: the system socket, the optional mask around it, then TLS,
// so the TLS records pass through the mask. The listening side stacks them in the same order. A
// step that fails after the socket is open closes what has been built so far.
asio::awaitable<Result<Raw>> DialRaw(const base::Context& ctx, const net::Destination& dest,
                                     const MemoryStreamConfigPtr& settings) {
  std::shared_ptr<const SocketConfig> sockopt = settings ? settings->SocketSettings : nullptr;
  auto raw = co_await DialSystem(ctx, dest, sockopt);
  if (!raw) co_return base::Fail(raw.error());
  base::ConnPtr conn = *raw;
  if (settings && settings->TcpmaskManager) {
    auto masked = settings->TcpmaskManager->WrapConnClient(conn);
    if (!masked) {
      conn->Close();
      co_return base::Fail(errors::New("mask err").Base(masked.error()));
    }
    conn = *masked;
  }
  // The cast gives null when there are no security settings or they are of another kind; the
  // stream then stays plain.
  const auto* t = settings ? dynamic_cast<const tlsx::Config*>(settings->SecuritySettings.get()) : nullptr;
  if (!t) co_return Raw{conn, false};
  // Only HTTP/1.1 is offered, because the Upgrade handshake is part of that version.
  const std::vector<tlsx::Option> options{tlsx::WithDestination(dest), tlsx::WithNextProto({"http/1.1"})};
  tlsx::TlsConfigPtr config = tlsx::GetTLSConfig(*t, options);
  const std::string addr = dest.NetAddr();
  if (auto fp = tlsx::GetFingerprint(t->fingerprint())) {
    auto u = tlsx::UClient(conn, config, *fp);
    if (!u) {
      conn->Close();
      errors::LogErrorInner(ctx, u.error(), "failed to dial to ", addr);
      co_return base::Fail(u.error());
    }
    auto hs = co_await (*u)->WebsocketHandshakeContext(ctx);
    // On this path the host name is checked as a separate step after the handshake, and only if
    // verification is not switched off. A mismatch is handled like a failed handshake.
    if (hs && !config->InsecureSkipVerify) hs = (*u)->VerifyHostname(config->ServerName);
    if (!hs) {
      (*u)->Close();
      errors::LogErrorInner(ctx, hs.error(), "failed to dial to ", addr);
      co_return base::Fail(hs.error());
    }
    co_return Raw{base::ConnPtr(*u), true};
  }
  auto c = tlsx::Client(conn, config);
  auto hs = co_await c->HandshakeContext(ctx);
  if (!hs) {
    c->Close();
    co_return base::Fail(hs.error());
  }
  co_return Raw{base::ConnPtr(c), true};
}

asio::awaitable<Result<base::ConnPtr>> dialWebSocket(base::Context ctx, net::Destination dest,
                                                     MemoryStreamConfigPtr settings,
                                                     std::optional<std::vector<uint8_t>> early) {
  static const Config kEmpty;
  const auto* cfg = settings ? dynamic_cast<const Config*>(settings->ProtocolSettings.get()) : nullptr;
  const Config& c = cfg ? *cfg : kEmpty;
  const auto* t = settings ? dynamic_cast<const tlsx::Config*>(settings->SecuritySettings.get()) : nullptr;

  const bool tls = t != nullptr;
  const uint16_t default_port = tls ? 443 : 80;
  std::string host_part = dest.Address.String();
  // The port appears only when it differs from the scheme's default: with TLS, 8443 is written out
  // and 443 is not. This URL goes to the browser dialer and into error texts.
  if (dest.Port.Value() != default_port) host_part += ":" + dest.Port.String();
  const std::string path = GetNormalizedPath(c);
  ClientRequest req;
  req.url = std::string(tls ? "wss" : "ws") + "://" + host_part + path;
  // Through the browser, the browser makes the request with its own headers.
  if (auto browser = browser_dialer::Default()) {
    // This path skips the raw dial, the TLS setup and ClientHandshake, and hands the early data on
    // with the URL.
    auto c = co_await browser->DialWS(ctx, req.url, std::move(early));
    co_return c;
  }
  req.target = path;
  req.headers = GetRequestHeader(c);
  std::string host = c.host();
  // The Host header comes from the configured host, then the TLS server name, then the destination
  // address. It is set after the configured headers, so it replaces a Host given among them.
  if (host.empty() && t) host = t->server_name();
  if (host.empty()) host = dest.Address.String();
  req.headers.Set("Host", host);
  req.early = std::move(early);
  req.heartbeat = std::chrono::seconds(c.heartbeatperiod());

  auto raw = co_await DialRaw(ctx, dest, settings);
  if (!raw) co_return base::Fail(raw.error());
  auto ws = co_await ClientHandshake(ctx, raw->conn, std::move(req));
  co_return ws;
}

}  // namespace

asio::awaitable<Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest, MemoryStreamConfigPtr settings) {
  errors::LogInfo(ctx, "creating connection to ", dest.String());
  const auto* cfg = settings ? dynamic_cast<const Config*>(settings->ProtocolSettings.get()) : nullptr;
  // Nothing is sent yet here, so this Dial succeeds even if the server cannot be reached; such an
  // error appears on the first write.
  if (cfg && cfg->ed() > 0) co_return base::ConnPtr(std::make_shared<DelayDialConn>(ctx, dest, settings, cfg->ed()));
  auto c = co_await dialWebSocket(ctx, dest, settings, std::nullopt);
  if (!c) co_return base::Fail(errors::New("failed to dial WebSocket").Base(c.error()));
  co_return c;
}

// DelayDialConn

struct DelayDialConn::State {
  // Guards conn, closed and the two deadlines. It is held only for short steps without an await,
  // whereas dialMu stays locked through the awaits of the dial.
  std::mutex mu;
  base::AsyncMutex dialMu;  // held by the write that dials
  base::ConnPtr conn;       // once dialed
  bool closed = false;
  // The outer optional tells whether a deadline was set at all, the inner one whether it was set
  // to a time or to none.
  std::optional<std::optional<base::MonoTime>> readDeadline, writeDeadline;  // set before the dial
  // Set only after conn is stored, so a reader it wakes finds the connection.
  base::Event dialed;
  base::Context ctx;
  base::CancelFunc cancel;
  net::Destination dest;
  MemoryStreamConfigPtr settings;
  uint32_t ed = 0;

  // Returns its own reference, so callers can await on the connection without holding the mutex.
  base::ConnPtr Dialed() {
    std::lock_guard lk(mu);
    return conn;
  }
  bool Closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

DelayDialConn::DelayDialConn(base::Context ctx, net::Destination dest, MemoryStreamConfigPtr settings, uint32_t ed)
    : st_(std::make_shared<State>()) {
  // Derived from the dialer's context: ending that one, or calling Close, stops a dial in progress
  // and wakes waiting readers.
  std::tie(st_->ctx, st_->cancel) = base::WithCancel(ctx);
  st_->dest = std::move(dest);
  st_->settings = std::move(settings);
  st_->ed = ed;
}

DelayDialConn::~DelayDialConn() { Close(); }

asio::awaitable<Result<void>> DelayDialConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  if (st_->Closed()) co_return base::Fail(base::ClosedPipe());
  if (auto c = st_->Dialed()) {
    auto w = co_await c->Write(ctx, data);
    co_return w;
  }
  // One dial: a second writer waits for it, then writes on the dialed connection.
  auto dialing = co_await st_->dialMu.Lock(ctx);
  if (!dialing) co_return base::Fail(dialing.error());
  // Another writer may have dialed while this one waited for the lock. Without the second look it
  // would dial again and replace the connection.
  if (auto c = st_->Dialed()) {
    dialing->Unlock();
    auto w = co_await c->Write(ctx, data);
    co_return w;
  }
  std::optional<std::vector<uint8_t>> early;
  // Data is not split between the request and a message. With a limit of 2048, a first write of
  // 2048 bytes is offered as early data, while one of 2049 waits for a handshake without any and
  // goes out whole afterwards.
  if (data.size() <= st_->ed) early.emplace(data.begin(), data.end());
  const bool as_early = early.has_value();
  // Runs under the connection's context instead of this write's, so that Close can interrupt it.
  auto c = co_await dialWebSocket(st_->ctx, st_->dest, st_->settings, std::move(early));
  if (!c) {
    // A failed dial is final: Close cancels the context, which wakes readers that wait for the
    // dial, and later calls fail as closed.
    Close();
    co_return base::Fail(errors::New("failed to dial WebSocket").Base(c.error()));
  }
  {
    std::lock_guard lk(st_->mu);
    // Close may have run during the dial, when there was no connection for it to close, so the
    // fresh one has to be closed here.
    if (st_->closed) {
      (*c)->Close();
      co_return base::Fail(base::ClosedPipe());
    }
    st_->conn = *c;
    // Done under the same lock that the setters take, so a deadline set around this moment is
    // either stored earlier and applied here, or goes straight to the connection.
    if (st_->readDeadline) st_->conn->SetReadDeadline(*st_->readDeadline);
    if (st_->writeDeadline) st_->conn->SetWriteDeadline(*st_->writeDeadline);
  }
  st_->dialed.Set();
  dialing->Unlock();
  // The handshake has already delivered these bytes, in the request or as the first message.
  // Writing them again would duplicate them.
  if (as_early) co_return base::Ok();
  auto w = co_await (*c)->Write(ctx, data);
  co_return w;
}

// Does not dial by itself: before the first write it waits until a writer has dialed, the
// connection is closed or the caller's context ends.
asio::awaitable<Result<size_t>> DelayDialConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (st_->Closed()) co_return base::Fail(base::ClosedPipe());
  if (!st_->dialed.IsSet()) {
    base::ContextDone own(st_->ctx);
    base::ContextDone caller(ctx);
    // The result is the position of the winner: 0 for the dial, 1 for this connection's context, 2
    // for the caller's.
    const int won = co_await base::FirstOf(st_->dialed, own, caller);
    if (won == 1) co_return base::Fail(base::UnexpectedEof());
    if (won == 2) co_return base::Fail(ctx.Err().value_or(base::Cancelled()));
  }
  auto c = st_->Dialed();
  if (!c) co_return base::Fail(base::UnexpectedEof());
  auto r = co_await c->Read(ctx, buf);
  co_return r;
}

// Only the first call has an effect, so the destructor can call it again. The context and the
// connection are dealt with after the lock is released, to keep their work out of the mutex.
void DelayDialConn::Close() {
  base::ConnPtr c;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    c = st_->conn;
  }
  if (st_->cancel) st_->cancel();
  if (c) c->Close();
}

base::NetAddr DelayDialConn::LocalAddr() const {
  // Before the dial there is no socket to ask, so the address is empty.
  auto c = st_->Dialed();
  return c ? c->LocalAddr() : base::NetAddr{};
}

base::NetAddr DelayDialConn::RemoteAddr() const {
  auto c = st_->Dialed();
  return c ? c->RemoteAddr() : base::NetAddr{};
}

void DelayDialConn::SetReadDeadline(std::optional<base::MonoTime> t) {
  std::lock_guard lk(st_->mu);
  if (st_->conn) {
    st_->conn->SetReadDeadline(t);
  } else {
    // Kept until the dial is done; a later call overwrites it, so only the last value is applied.
    st_->readDeadline = t;
  }
}

void DelayDialConn::SetWriteDeadline(std::optional<base::MonoTime> t) {
  std::lock_guard lk(st_->mu);
  if (st_->conn) {
    st_->conn->SetWriteDeadline(t);
  } else {
    st_->writeDeadline = t;
  }
}

// Listener

asio::awaitable<Result<ListenerPtr>> ListenWS(base::Context ctx, net::Address address, net::Port port,
                                              MemoryStreamConfigPtr settings, ConnHandler handler) {
  if (!settings) {
    auto s = ToMemoryStreamConfig(nullptr);
    if (!s) co_return base::Fail(s.error());
    settings = *s;
  }
  auto cfg = std::dynamic_pointer_cast<const Config>(settings->ProtocolSettings);
  // The cast also fails when the settings belong to another transport.
  if (!cfg) co_return base::Fail(errors::New("failed to get WebSocket config").AtError());
  std::shared_ptr<const SocketConfig> sockopt = settings->SocketSettings;
  {
    // The settings are shared and const, so the change goes into a copy. PROXY protocol is
    // accepted when either the socket settings or the WebSocket configuration asks for it.
    auto s = sockopt ? std::make_shared<SocketConfig>(*sockopt) : std::make_shared<SocketConfig>();
    s->set_accept_proxy_protocol(s->accept_proxy_protocol() || cfg->accept_proxy_protocol());
    sockopt = s;
  }

  base::Result<base::ListenerPtr> l = base::Fail("no listener");
  // The port selects the kind of socket. A non-zero port means TCP and rules out a domain name;
  // port 0 means a unix socket, whose path arrives as the domain of the address.
  if (port.Value() != 0) {
    if (address && net::IsDomain(address.Family())) {
      co_return base::Fail(errors::New("failed to listen TCP(for WS) on ", address.String(), ":", port.String())
                               .Base(base::Error::New("an IP address is expected")));
    }
    std::string bare = address ? address.String() : "0.0.0.0";
    // Removes the brackets of an IPv6 address: "[::]" becomes "::".
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    l = ListenSystem(ctx, base::NetAddr{"tcp", bare, port.Value()}, sockopt);
    if (!l) {
      co_return base::Fail(
          errors::New("failed to listen TCP(for WS) on ", address.String(), ":", port.String()).Base(l.error()));
    }
    errors::LogInfo(ctx, "listening TCP(for WS) on ", address.String(), ":", port.String());
  } else {
    if (!address || !net::IsDomain(address.Family())) {
      co_return base::Fail(errors::New("failed to listen unix domain socket(for WS) on ", address.String())
                               .Base(base::Error::New("a socket path is expected")));
    }
    l = ListenSystem(ctx, base::NetAddr{"unix", address.Domain(), 0}, sockopt);
    if (!l) {
      co_return base::Fail(
          errors::New("failed to listen unix domain socket(for WS) on ", address.String()).Base(l.error()));
    }
    errors::LogInfo(ctx, "listening unix domain socket(for WS) on ", address.String());
  }
  base::ListenerPtr socket = *l;
  // Wrapping the listener puts the mask below TLS, because serve adds TLS to what the wrapped
  // listener accepts.
  if (settings->TcpmaskManager) {
    auto w = settings->TcpmaskManager->WrapListener(socket);
    if (!w) {
      socket->Close();
      co_return base::Fail(w.error());
    }
    socket = *w;
  }
  if (sockopt->accept_proxy_protocol()) errors::LogWarning(ctx, "accepting PROXY protocol");

  Listener::Parts parts;
  parts.listener = socket;
  if (const auto* t = dynamic_cast<const tlsx::Config*>(settings->SecuritySettings.get())) {
    parts.tlsConfig = tlsx::GetTLSConfig(*t);
  }
  parts.server.host = cfg->host();
  parts.server.path = GetNormalizedPath(*cfg);
  parts.server.trustedXForwardedFor.assign(sockopt->trusted_x_forwarded_for().begin(),
                                           sockopt->trusted_x_forwarded_for().end());
  parts.server.heartbeat = std::chrono::seconds(cfg->heartbeatperiod());
  parts.addConn = std::move(handler);
  auto listener = std::make_shared<Listener>(std::move(parts));
  // Start uses shared_from_this, which needs a shared pointer that already owns the object, so it
  // cannot move into the constructor.
  listener->Start();
  co_return ListenerPtr(listener);
}

Listener::Listener(Parts p) : p_(std::move(p)) {}

Listener::~Listener() {
  closed_ = true;
  if (p_.listener) p_.listener->Close();
}

// The accept loop holds a shared pointer to the listener and thereby keeps it alive. Dropping the
// outside references does not end the loop; Close does.
void Listener::Start() { tasks_.Spawn(keepAccepting(tasks_.ctx(), shared_from_this())); }

base::NetAddr Listener::Addr() const { return p_.listener->Addr(); }

base::Result<void> Listener::Close() {
  // Set before the socket is closed, so that the accept loop sees the flag when its pending Accept
  // fails and ends instead of logging and retrying.
  closed_ = true;
  p_.listener->Close();
  return base::Ok();
}

asio::awaitable<Result<void>> Listener::Close(base::Duration bound) {
  (void)Close();
  auto r = co_await tasks_.Close(bound, p_.server.clock ? *p_.server.clock : base::SystemClock());
  co_return r;
}

asio::awaitable<void> Listener::keepAccepting(base::Context ctx, std::shared_ptr<Listener> self) {
  base::Clock& clock = self->p_.server.clock ? *self->p_.server.clock : base::SystemClock();
  for (;;) {
    auto c = co_await self->p_.listener->Accept(ctx);
    if (!c) {
      // A closed listener or an ended context stops the loop. Other errors may pass, so they are
      // logged and tried again.
      if (self->closed_ || ctx.Err() || c.error().Is(base::ErrorKind::kClosed)) break;
      errors::LogWarningInner(ctx, c.error(), "failed to serve http for WebSocket");
      // The pause keeps an error that lasts, such as running out of file descriptors, from turning
      // the loop into a busy one.
      auto s = co_await base::Sleep(ctx, std::chrono::milliseconds(100), clock);
      if (!s) break;
      continue;
    }
    // A task for each connection keeps a slow handshake from holding up the next Accept.
    self->tasks_.Spawn(serve(self->tasks_.ctx(), self, *c));
  }
}

// Holding self keeps the options and the handler alive while the handshake runs, even if the
// listener is released elsewhere.
asio::awaitable<void> Listener::serve(base::Context ctx, std::shared_ptr<Listener> self, base::ConnPtr conn) {
  if (self->p_.tlsConfig) {
    // The static cast checks nothing: it relies on ListenWS having stored a TlsConfig in this
    // field.
    auto cfg = std::static_pointer_cast<tlsx::TlsConfig>(self->p_.tlsConfig);
    conn = tlsx::Server(conn, cfg, policy::SessionDefault().Timeouts.Handshake, self->p_.server.clock);
  }
  co_await ServeUpgrade(ctx, conn, self->p_.server, self->p_.addConn);
}

base::Result<void> RegisterAll() {
  // The static initializer runs once, even with concurrent callers, and each call returns that
  // first result, a failure included. Registration stops at the first error, so the steps after it
  // are not run.
  static const base::Result<void> once = []() -> base::Result<void> {
    BASE_RETURN_IF_ERROR(RegisterProtocolConfigCreator("websocket", [] { return std::make_unique<Config>(); }));
    BASE_RETURN_IF_ERROR(RegisterTransportDialer("websocket", Dial));
    BASE_RETURN_IF_ERROR(RegisterTransportListener("websocket", ListenWS));
    browser_dialer::InitFromEnvironment();
    return base::Ok();
  }();
  return once;
}

}  // namespace vorn::internet::websocket
