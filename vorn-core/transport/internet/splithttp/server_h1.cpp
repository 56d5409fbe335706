/*
 * Serves HTTP/1.1 requests one after another on a single connection, parsing each with Beast and
 * passing it to the request handler along with a body reader and a response writer. The serving
 * loop, the body reader and the close watcher share one state object, whose buffer holds bytes
 * received but not yet parsed. A round parses the header, lets the handler pull the body through
 * the same parser, then ends the answer. The connection carries a further request only if the body
 * was consumed to its end and nothing failed.
 */
#include "vorn-core/transport/internet/splithttp/server_h1.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstring>

#include "base/text.h"
#include "base/wait.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using base::Result;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Outlives single rounds: buf carries surplus bytes into the next request, while parser is
// replaced for each one. Once failed is set, body reads return that error and the connection is
// not reused.
struct H1State {
  base::ConnPtr conn;
  beast::flat_buffer buf;
  std::unique_ptr<Parser> parser;
  std::optional<base::Error> failed;
};

// A view, not a copy: the string must stay alive until the awaited write has finished.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A request body read through the parser.
class H1Body : public StreamReader {
 public:
  explicit H1Body(std::shared_ptr<H1State> st) : st_(std::move(st)) {}
  asio::awaitable<Result<size_t>> Read(base::Context ctx, std::span<uint8_t> out) override {
    if (closed_) co_return base::Fail(base::Eof());
    if (st_->failed) co_return base::Fail(*st_->failed);
    // With no room for output the parser could make no progress, and the loop would go on to read
    // the socket for nothing.
    if (out.empty()) co_return size_t{0};
    for (;;) {
      Parser& p = *st_->parser;
      if (p.is_done()) co_return base::Fail(base::Eof());
      if (st_->buf.size() > 0) {
        auto& body = p.get().body();
        body.data = out.data();
        // The parser lowers body.size to the room left. With a 100-byte span and 30 body bytes
        // buffered, 70 remain and got is 30.
        body.size = out.size();
        body.more = true;
        beast::error_code ec;
        size_t used = p.put(st_->buf.data(), ec);
        st_->buf.consume(used);
        size_t got = out.size() - body.size;
        // Both codes are normal pauses: the output span is full, or the buffered input ran out.
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) {
          st_->failed = base::Error::New("malformed request body: " + ec.message());
          co_return base::Fail(*st_->failed);
        }
        if (got > 0) co_return got;
        if (p.is_done()) co_return base::Fail(base::Eof());
        // Input such as a chunk-size line was consumed without yielding body bytes, so what is
        // still buffered is tried before waiting on the socket.
        if (used > 0) continue;
      }
      auto space = st_->buf.prepare(kReadChunk);
      std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
      auto r = co_await st_->conn->Read(ctx, into);
      if (!r) {
        // A cancelled read leaves the body readable.
        if (ctx.Done()) co_return base::Fail(r.error());
        // The peer ended the stream inside the body, so a plain end of stream would make a
        // truncated upload look complete.
        st_->failed = base::IsEndOfStream(r.error()) ? base::UnexpectedEof() : r.error();
        co_return base::Fail(*st_->failed);
      }
      st_->buf.commit(*r);
    }
  }
  Result<void> Close() override {
    // Only stops further reads. An unread remainder leaves the parser unfinished, which makes the
    // serving loop close the connection.
    closed_ = true;
    return base::Ok();
  }

 private:
  std::shared_ptr<H1State> st_;
  bool closed_ = false;
};

// The answer of one request: headers on the first write or flush, then chunks.
class H1Writer : public ResponseWriter {
 public:
  explicit H1Writer(base::ConnPtr conn, bool head) : conn_(std::move(conn)), head_(head) {}
  base::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins; after the header is sent this has no effect, as status_ is then set.
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Result<void>> Write(base::Context ctx, std::span<const uint8_t> data) override {
    if (!sent_) {
      auto h = co_await SendHeader(ctx, true);
      if (!h) co_return h;
    }
    // An empty chunk would be the end marker of a chunked body, so empty data sends at most the
    // header.
    if (data.empty()) co_return base::Ok();
    // The size is in hexadecimal: 26 bytes of data are framed as "1a", CRLF, the data, CRLF.
    std::string frame = base::Sprintf("%x\r\n", static_cast<uint64_t>(data.size()));
    frame.append(reinterpret_cast<const char*>(data.data()), data.size());
    frame += "\r\n";
    auto w = co_await conn_->Write(ctx, Bytes(frame));
    co_return w;
  }
  asio::awaitable<Result<void>> Flush(base::Context ctx) override {
    if (!sent_) {
      auto h = co_await SendHeader(ctx, true);
      co_return h;
    }
    co_return base::Ok();
  }
  // Ends the answer: an empty body when nothing was written, else the last chunk.
  asio::awaitable<Result<void>> Finish(base::Context ctx) {
    if (!sent_) {
      auto h = co_await SendHeader(ctx, false);
      co_return h;
    }
    if (!chunked_) co_return base::Ok();
    auto w = co_await conn_->Write(ctx, Bytes("0\r\n\r\n"));
    co_return w;
  }

 private:
  asio::awaitable<Result<void>> SendHeader(base::Context ctx, bool streaming) {
    // Set before the write, so that a failed attempt is not followed by a second header.
    sent_ = true;
    if (status_ == 0) status_ = 200;
    std::string reason = std::string(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status_))));
    std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", status_, reason);
    for (const auto& [k, v] : headers_.List()) {
      // The framing is chosen below, and a length header from the handler could contradict it.
      if (base::http::EqualFold(k, "Content-Length") || base::http::EqualFold(k, "Transfer-Encoding")) continue;
      out += k + ": " + v + "\r\n";
    }
    chunked_ = streaming && !head_;
    out += chunked_ ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 0\r\n";
    out += "\r\n";
    auto w = co_await conn_->Write(ctx, Bytes(out));
    co_return w;
  }

  base::ConnPtr conn_;
  bool head_;
  base::http::Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
};

// Waits for the client to go away while a request whose body is complete is served.
asio::awaitable<void> WatchClose(base::Context ctx, std::shared_ptr<H1State> st, base::CancelFunc cancel) {
  auto space = st->buf.prepare(kReadChunk);
  std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
  auto r = co_await st->conn->Read(ctx, into);
  if (r) {
    st->buf.commit(*r);  // a pipelined request: kept for the next round
    co_return;
  }
  // If the watcher's own context has ended, the failed read says nothing about the client.
  if (!ctx.Err()) cancel();
}

}  // namespace

asio::awaitable<void> ServeH1(base::Context ctx, base::ConnPtr conn, std::shared_ptr<RequestHandler> handler,
                              H1Options opts) {
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  auto st = std::make_shared<H1State>();
  st->conn = conn;
  // Bytes already taken from the connection go ahead of anything read here.
  if (!opts.initial.empty()) {
    auto space = st->buf.prepare(opts.initial.size());
    std::memcpy(space.data(), opts.initial.data(), opts.initial.size());
    st->buf.commit(opts.initial.size());
  }
  for (bool first = true;; first = false) {
    st->parser = std::make_unique<Parser>();
    st->parser->header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
    // Beast's default limit for request bodies would cut off long streamed uploads.
    st->parser->body_limit(boost::none);
    // Makes the parser stop after the header, leaving body bytes in buf for the body reader.
    st->parser->eager(false);
    if (!first && st->buf.size() == 0) {
      // A kept connection waits for its next request without a limit (clients keep their
      // post connections for later posts); the header's time-out starts with its first bytes.
      auto space = st->buf.prepare(kReadChunk);
      std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
      auto r = co_await conn->Read(ctx, into);
      if (!r) {
        conn->Close();
        co_return;
      }
      st->buf.commit(*r);
    }
    // Set once for the whole header, so a client sending it byte by byte gains no extra time.
    conn->SetReadDeadline(clock.Now() + opts.headerTimeout);
    bool header = false;
    while (!header) {
      if (st->buf.size() > 0) {
        beast::error_code ec;
        size_t used = st->parser->put(st->buf.data(), ec);
        st->buf.consume(used);
        if (st->parser->is_header_done()) {
          header = true;
          break;
        }
        if (ec && ec != bhttp::error::need_more) {
          if (ec == bhttp::error::header_limit) {
            (void)co_await conn->Write(
                ctx, Bytes("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n"));
          }
          conn->Close();
          co_return;
        }
        if (used > 0) continue;
      }
      auto space = st->buf.prepare(kReadChunk);
      std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
      auto r = co_await conn->Read(ctx, into);
      if (!r) {
        conn->Close();
        co_return;
      }
      st->buf.commit(*r);
    }
    // Body reads and the close watcher may last as long as the request does.
    conn->SetReadDeadline(std::nullopt);

    auto& msg = st->parser->get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.url = std::string(msg.target());
    req.proto = "HTTP/1.1";
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.headers.Get("Host");
    req.headers.Del("Host");
    // A declared length of 10 gives 10, a chunked body keeps -1 for unknown, and a request with
    // neither has no body, hence 0.
    if (auto len = st->parser->content_length()) {
      req.content_length = static_cast<int64_t>(*len);
    } else if (!st->parser->chunked()) {
      req.content_length = 0;
    }
    req.remote_addr = conn->RemoteAddr().String();
    req.body = std::make_shared<H1Body>(st);
    const bool keep_alive = st->parser->keep_alive();

    base::Context rctx;
    base::CancelFunc cancel;
    std::tie(rctx, cancel) = base::WithCancel(ctx);
    base::TaskGroup watch(rctx);
    if (st->parser->is_done()) watch.Spawn(WatchClose(watch.ctx(), st, cancel));
    H1Writer w(conn, req.method == "HEAD");
    co_await handler->ServeHTTP(rctx, std::move(req), w);
    // The watcher shares buf and the socket with the next round, so its end is awaited here, for
    // up to one second.
    auto closed = co_await watch.Close(std::chrono::seconds(1), clock);
    (void)closed;
    // Must be read before the cancel below, which would make every request look abandoned.
    const bool gone = rctx.Err().has_value();
    cancel();
    if (gone) {
      conn->Close();
      co_return;
    }
    // Uses the connection's context, because the request's own has just been cancelled.
    auto fin = co_await w.Finish(ctx);
    // If a handler read 40 bytes of a 100-byte body, the other 60 would be parsed as the next
    // request, so an unfinished parser rules out reuse.
    if (!fin || !keep_alive || !st->parser->is_done() || st->failed) {
      conn->Close();
      co_return;
    }
  }
}

}  // namespace vorn::internet::splithttp
