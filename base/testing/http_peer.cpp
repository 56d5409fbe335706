/*
 * Answers HTTP/1.1 requests from replies that a test sets, on connections it dials in process or
 * hands in, and records what came. Each way in ends in ServeConn, one coroutine per connection: a
 * TLS handshake if configured, then parse, record, pick a handler, wait or break off as the reply
 * says, and write. These tasks share one State. Its mutex guards the routes, records and counts;
 * tls, clock and window are set in New, before a connection can arrive. ServeConn's reads, writes
 * and waits take State's context, so cancelling it is what stops the peer.
 */
#include "base/testing/http_peer.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/http/tls.h"
#include "base/task.h"
#include "base/testing/pipe.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace base::testkit {

// Running connections and dial functions hold it too, so it can outlive the HttpPeer that made it.
struct HttpPeer::State {
  State() {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop = cancel;
    group = std::make_unique<TaskGroup>(ctx);
  }
  // Runs before the members are destroyed, so the context is already cancelled when `group`,
  // declared last, goes first.
  ~State() { stop(); }
  mutable std::mutex mu;
  std::map<std::string, HttpHandler> routes;
  std::vector<HttpRequest> requests;
  uint64_t next_conn = 0;
  size_t abandoned = 0;
  size_t open = 0;
  std::condition_variable closed;  // a connection ended
  http::TlsContextPtr tls;
  Clock* clock = nullptr;
  size_t window = 0;
  Context ctx;
  CancelFunc stop;
  std::unique_ptr<TaskGroup> group;
};

namespace {

using StatePtr = std::shared_ptr<HttpPeer::State>;

// Serializes into a string. With `header_only` the split stops the serializer after the header,
// and the caller adds body bytes itself, which may differ from the announced length. Without
// consume(n) the same buffers would come again and the loop would not end.
template <class Serializer>
std::string Drain(Serializer& sr, bool header_only) {
  std::string out;
  beast::error_code ec;
  if (header_only) sr.split(true);
  while (!(header_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code& e, const auto& buffers) {
      e = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) break;
  }
  return out;
}

boost::asio::awaitable<Result<void>> WriteAll(Conn& c, const Context& ctx, const std::string& s) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto w = co_await c.Write(ctx, bytes);
  co_return w;
}

// `n` bytes of a repeating pattern, written a piece at a time.
boost::asio::awaitable<Result<void>> WriteGenerated(Conn& c, const Context& ctx, uint64_t n) {
  // The pattern starts again at 'a' with each piece: 262144 is 26 * 10082 + 12, so a full piece
  // ends on 'l'.
  std::string piece(256 * 1024, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  while (n > 0) {
    // The minimum is taken in 64 bits, before narrowing to size_t. 600000 bytes go out as 262144,
    // 262144 and 75712.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, piece.size()));
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(piece.data()), k);
    auto w = co_await c.Write(ctx, bytes);
    if (!w) co_return w;
    n -= k;
  }
  co_return Ok();
}

// Reads until the client closes; true when it did (rather than the server stopping).
boost::asio::awaitable<bool> WaitForClientGone(Conn& c, const Context& ctx) {
  std::vector<uint8_t> buf(1024);
  for (;;) {
    std::span<uint8_t> into(buf.data(), buf.size());
    auto r = co_await c.Read(ctx, into);
    if (!r) co_return !ctx.Done();
  }
}

boost::asio::awaitable<void> ServeConn(StatePtr st, ConnPtr raw) {
  const Context ctx = st->ctx;
  uint64_t id = 0;
  {
    std::lock_guard lk(st->mu);
    id = ++st->next_conn;
    ++st->open;
  }
  if (ctx.Done()) {
    raw->Close();
    {
      std::lock_guard lk(st->mu);
      --st->open;
    }
    st->closed.notify_all();
    co_return;
  }
  ConnPtr conn = raw;
  std::string sni, alpn;
  bool ok = true;
  if (st->tls) {
    auto t = co_await http::TlsServer(ctx, raw, st->tls);
    if (t) {
      sni = (*t)->ServerName();
      alpn = (*t)->NegotiatedProtocol();
      conn = *t;
    } else {
      // A failed handshake skips the request loop but still reaches the shared end below, which
      // closes the raw connection and lowers `open`.
      ok = false;
    }
  }
  // Lives across requests: bytes read past the end of one request are the start of the next.
  beast::flat_buffer buf;
  while (ok) {
    bhttp::request_parser<bhttp::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    bool eof = false;
    while (!p.is_done()) {
      if (buf.size() > 0) {
        beast::error_code ec;
        size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        if (ec && ec != bhttp::error::need_more) {
          eof = true;
          break;
        }
        // The parser takes one element per call, such as the header and then the body, so it is
        // offered the rest of the buffer again. Only when it can use nothing does the code read
        // more.
        if (p.is_done() || used > 0) continue;
      }
      auto space = buf.prepare(16 * 1024);
      std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
      auto r = co_await conn->Read(ctx, into);
      if (!r) {
        eof = true;
        break;
      }
      buf.commit(*r);
    }
    if (eof) break;

    auto& msg = p.get();
    HttpRequest rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    for (const auto& f : msg) rec.headers.Add(std::string(f.name_string()), std::string(f.value()));
    rec.body = msg.body();
    rec.conn_id = id;
    rec.peer = raw->RemoteAddr().String();
    rec.sni = sni;
    rec.alpn = alpn;
    HttpHandler h;
    {
      std::lock_guard lk(st->mu);
      // Recorded before the reply is made, so a test sees a request whose answer is still delayed
      // or hanging. The handler is copied out and called after the lock is released, so it may
      // itself call Route or Requests.
      st->requests.push_back(rec);
      auto it = st->routes.find(rec.path);
      if (it == st->routes.end()) it = st->routes.find("");
      if (it != st->routes.end()) h = it->second;
    }
    HttpReply reply = h ? h(rec) : HttpReply::Status(404, "not found");
    // Tested first, so a reset wins over a delay, a gate and a hang.
    if (reply.reset) break;
    if (reply.delay > Duration::zero()) {
      auto s = co_await Sleep(ctx, reply.delay, *st->clock);
      if (!s) break;
    }
    if (reply.gate) {
      auto g = co_await WaitFor(ctx, *reply.gate);
      if (!g) break;
    }
    if (reply.hang) {
      bool gone = co_await WaitForClientGone(*conn, ctx);
      if (gone) {
        std::lock_guard lk(st->mu);
        ++st->abandoned;
      }
      break;
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.insert(n, v);
    // `drop_after` is left out here on purpose of the header: the reply announces keep-alive and
    // the loop closes afterwards.
    const bool keep = p.keep_alive() && !reply.close;
    res.keep_alive(keep);
    const bool no_body = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    std::string out;
    if (reply.chunked && !no_body) {
      res.chunked(true);
      res.body() = reply.body;
      bhttp::response_serializer<bhttp::string_body> sr{res};
      out = Drain(sr, false);
    } else {
      // The whole length is announced even for a cut body or a HEAD request. Body "0123456789" cut
      // at 4 sends Content-Length 10 and "0123"; the close after it shows the client the
      // shortfall.
      if (!no_body) res.content_length(reply.generated ? *reply.generated : reply.body.size());
      bhttp::response_serializer<bhttp::string_body> sr{res};
      out = Drain(sr, true);
      if (!no_body && rec.method != "HEAD" && !reply.generated) {
        out += reply.cut_body_at ? reply.body.substr(0, *reply.cut_body_at) : reply.body;
      }
    }
    auto w = co_await WriteAll(*conn, ctx, out);
    if (w && reply.generated && !no_body && rec.method != "HEAD")
      w = co_await WriteGenerated(*conn, ctx, *reply.generated);
    if (!w) {
      // Nothing reads the connection during a delay or a gate, so a client that left meanwhile is
      // noticed only when the answer cannot be written.
      if (reply.gate || reply.delay > Duration::zero()) {
        std::lock_guard lk(st->mu);
        ++st->abandoned;
      }
      break;
    }
    if (reply.cut_body_at || reply.drop_after || !keep) break;
  }
  // Closed before the count drops, so whoever sees the lower count finds this end already closed.
  conn->Close();
  {
    std::lock_guard lk(st->mu);
    --st->open;
  }
  st->closed.notify_all();
}

boost::asio::awaitable<Result<ConnPtr>> DialPeer(StatePtr st, Context ctx, std::string network, std::string address) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (st->ctx.Done()) {
    co_return Fail(Error::FromCode(std::make_error_code(std::errc::connection_refused))
                       .Wrap("dial " + network + " " + address + ": connect"));
  }
  PipeOptions o;
  o.clock = st->clock;
  o.window = st->window;
  // The client sees the dialled address as its remote address; one that does not split keeps the
  // pipe's own default.
  if (auto hp = SplitHostPort(address)) o.b = NetAddr{"tcp", hp->first, hp->second};
  auto [client, server] = Pipe(o);
  st->group->Spawn(ServeConn(st, server));
  co_return client;
}

}  // namespace

std::shared_ptr<HttpPeer> HttpPeer::New(HttpPeerOptions opts) {
  std::shared_ptr<HttpPeer> p(new HttpPeer());
  p->st_ = std::make_shared<State>();
  p->st_->clock = opts.clock ? opts.clock : &SystemClock();
  p->st_->window = opts.window;
  if (opts.tls) {
    auto tls = http::NewServerContext(*opts.tls);
    if (!tls) {
      // The test is marked failed but the peer is still returned, and with `tls` null it serves
      // plain HTTP.
      ADD_FAILURE() << "HTTP peer: " << tls.error().Text();
    } else {
      p->st_->tls = *tls;
    }
  }
  return p;
}

HttpPeer::~HttpPeer() { Close(); }

// Only cancels, without waiting: Open() can stay above zero until the connections' tasks have run.
void HttpPeer::Close() { st_->stop(); }

void HttpPeer::Route(const std::string& path, HttpHandler h) {
  std::lock_guard lk(st_->mu);
  st_->routes[path] = std::move(h);
}

void HttpPeer::Set(const std::string& path, HttpReply r) {
  Route(path, [r](const HttpRequest&) { return r; });
}

DialFunc HttpPeer::Dialer() {
  // Captures the state and not the peer, so dialling after the peer is gone fails as connection
  // refused.
  auto st = st_;
  return [st](Context ctx, std::string network, std::string address) {
    return DialPeer(st, std::move(ctx), std::move(network), std::move(address));
  };
}

std::function<void(ConnPtr)> HttpPeer::Acceptor() {
  // A weak reference, so a network that stores this handler does not keep the state alive.
  std::weak_ptr<State> weak = st_;
  return [weak](ConnPtr conn) {
    auto st = weak.lock();
    if (!st) {
      conn->Close();
      return;
    }
    st->group->Spawn(ServeConn(st, std::move(conn)));
  };
}

boost::asio::awaitable<void> HttpPeer::Serve(ConnPtr conn) { return ServeConn(st_, std::move(conn)); }

void HttpPeer::Accept(ConnPtr conn) { st_->group->Spawn(ServeConn(st_, std::move(conn))); }

std::vector<HttpRequest> HttpPeer::Requests() const {
  std::lock_guard lk(st_->mu);
  return st_->requests;
}

std::vector<HttpRequest> HttpPeer::RequestsTo(const std::string& path) const {
  std::lock_guard lk(st_->mu);
  std::vector<HttpRequest> out;
  for (const auto& r : st_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t HttpPeer::Accepted() const {
  std::lock_guard lk(st_->mu);
  return st_->next_conn;
}

size_t HttpPeer::Abandoned() const {
  std::lock_guard lk(st_->mu);
  return st_->abandoned;
}

size_t HttpPeer::Open() const {
  std::lock_guard lk(st_->mu);
  return st_->open;
}

bool HttpPeer::WaitOpenAtMost(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->closed.wait_for(lk, limit, [&] { return st_->open <= n; });
}

}  // namespace base::testkit
