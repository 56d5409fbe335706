// HTTP/1.1 exchanges over a byte stream, with Beast's serializer and parser driven over our
// own buffers.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>

#include "base/http/internal.h"
#include "base/task.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace base::http::detail {

namespace {

// Size of each read from the connection and, in `PumpChunks`, the largest piece read from a body
// source.
constexpr size_t kReadChunk = 16 * 1024;

// Builds the bytes to send: the whole request for an in-memory body, the head alone for a streamed
// one, whose chunks `PumpChunks` then writes.
Result<std::string> Serialize(const Request& req, const Url& url, bool keep_alive) {
  bhttp::request<bhttp::string_body> r;
  r.method_string(req.method);
  r.target(url.target);
  r.version(11);
  if (req.headers.Has("Host")) {
    r.set(bhttp::field::host, req.headers.Get("Host"));
  } else {
    r.set(bhttp::field::host, url.Authority());
  }
  // The framing headers are decided here from the body and `keep_alive`, so a caller's own values
  // are dropped: a second, different length would leave the server unsure where the request ends.
  // `insert` keeps repeated names as separate fields, where `set` would replace them.
  for (const auto& [name, value] : req.headers.List()) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    r.insert(name, value);
  }
  if (!keep_alive) r.set(bhttp::field::connection, "close");
  const bool streamed = req.body_stream != nullptr;
  if (streamed) {
    r.set(bhttp::field::transfer_encoding, "chunked");
  } else {
    r.body() = req.body;
    // An empty POST, PUT or PATCH still says `Content-Length: 0`; an empty GET sends no length at
    // all.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      r.content_length(req.body.size());
    }
  }
  bhttp::request_serializer<bhttp::string_body> sr{r};
  // A streamed body follows in chunks of its own: only the head is serialized here.
  if (streamed) sr.split(true);
  std::string out;
  beast::error_code ec;
  while (streamed ? !sr.is_header_done() : !sr.is_done()) {
    sr.next(ec, [&](beast::error_code& e, const auto& buffers) {
      e = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // The serializer moves on only by what is consumed, so without this the loop would append
      // the same bytes again.
      sr.consume(n);
    });
    if (ec) return Fail("http: cannot write request: " + ec.message());
  }
  return out;
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// The body has no size limit because it is handed out piece by piece, not collected. For a HEAD,
// `skip` ends the message at its header; otherwise a Content-Length there would leave the parser
// waiting for bytes that do not come.
std::unique_ptr<Parser> NewParser(bool head) {
  auto p = std::make_unique<Parser>();
  p->body_limit(boost::none);
  p->header_limit(64 * 1024);
  if (head) p->skip(true);
  return p;
}

// Sends a streamed request body in chunks while the response is read. The connection is
// not reused after such a request, so a write failing once it is closed ends this.
boost::asio::awaitable<void> PumpChunks(ConnPtr conn, BodySourcePtr src, Context ctx) {
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    std::span<uint8_t> into(buf.data(), buf.size());
    auto n = co_await src->Read(ctx, into);
    std::string frame;
    if (!n) {
      if (!IsEof(n.error())) {
        // The body broke off: a request cut short must not look complete.
        conn->Close();
        break;
      }
      // The zero-length chunk and an empty trailer section mark the end of the body.
      frame = "0\r\n\r\n";
    } else {
      // An empty read must send nothing, since a chunk of size zero would end the body early.
      if (*n == 0) continue;
      // Room for 16 hex digits, CR LF and the terminating null. A full read of 16384 bytes gives
      // "4000" and CR LF, 6 characters, so the frame takes 6 + 16384 + 2 = 16392 bytes.
      char head[24];
      int len = std::snprintf(head, sizeof head, "%zx\r\n", *n);
      frame.reserve(static_cast<size_t>(len) + *n + 2);
      frame.append(head, static_cast<size_t>(len));
      frame.append(reinterpret_cast<const char*>(buf.data()), *n);
      frame += "\r\n";
    }
    std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    auto w = co_await conn->Write(ctx, out);
    if (!w) {
      conn->Close();
      break;
    }
    if (!n) break;
  }
  src->Close();
}

}  // namespace

// The body of one HTTP/1.1 response; owns the connection until the body ends.
class H1Body final : public Body {
 public:
  // `buf` brings the bytes that were read past the header. A response without a body is already
  // done here, so its `release` runs inside this constructor, before `RoundTrip` returns.
  H1Body(std::shared_ptr<H1Conn> conn, std::unique_ptr<Parser> parser, beast::flat_buffer buf, Context ctx,
         bool keep_alive, H1Conn::Release release)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        buf_(std::move(buf)),
        ctx_(std::move(ctx)),
        keep_alive_(keep_alive),
        release_(std::move(release)) {
    if (parser_->is_done()) Finish(true);
  }
  ~H1Body() override { Close(); }

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    // Tested before `finished_`, because a broken body sets both and must keep giving its error
    // rather than a clean end.
    if (failed_) co_return Fail(*failed_);
    if (finished_) co_return Fail(Eof());
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (parser_->is_done()) {
        Finish(true);
        co_return Fail(Eof());
      }
      if (buf_.size() > 0) {
        // The parser writes straight into `out` and lowers `body.size` by what it wrote: with room
        // for 1000 bytes and 300 at hand, 700 is left and `got` is 300.
        auto& body = parser_->get().body();
        body.data = out.data();
        body.size = out.size();
        body.more = true;
        beast::error_code ec;
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        size_t got = out.size() - body.size;
        // Neither is a failure: `out` is full, or the buffered bytes stop part way through an
        // element.
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) co_return Fail(Broken(Error::New("http: malformed response body: " + ec.message())));
        // Finishing along with the last bytes lets the connection go back without one more read;
        // the next `Read` gives the end.
        if (parser_->is_done()) Finish(true);
        if (got > 0) co_return got;
        if (finished_) co_return Fail(Eof());
        // Only framing was consumed, such as a chunk's size line, so what is still buffered is
        // tried before waiting on the connection.
        if (used > 0) continue;
      }
      auto space = buf_.prepare(kReadChunk);
      std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
      // Close from another task drops conn_ while this read waits: the read keeps its own.
      std::shared_ptr<H1Conn> conn = conn_;
      auto r = co_await conn->conn_->Read(ctx_, into);
      // After a `Close` during the wait, `conn_` has been moved away and the result no longer
      // matters.
      if (finished_) co_return Fail(failed_ ? *failed_ : Eof());
      if (!r) {
        if (IsEof(r.error())) {
          beast::error_code ec;
          // A response with neither a length nor chunks ends when the server closes, so this can
          // be a whole body. One cut short of its declared length is not done and becomes an
          // unexpected end.
          parser_->put_eof(ec);
          if (!ec && parser_->is_done()) {
            Finish(false);
            co_return Fail(Eof());
          }
          co_return Fail(Broken(UnexpectedEof()));
        }
        co_return Fail(Broken(r.error()));
      }
      buf_.commit(*r);
    }
  }

  void Close() override {
    if (finished_ || !conn_) return;
    finished_ = true;
    conn_->Close();
    // Both are moved out first, so the hook runs at most once and the body no longer holds the
    // connection when it does.
    auto rel = std::move(release_);
    auto c = std::move(conn_);
    if (rel) rel(std::move(c), false);
  }

 private:
  Error Broken(Error e) {
    // Set before `Close`, so that later reads find the error.
    failed_ = e;
    Close();
    return e;
  }

  // Ends the exchange once, handing the connection back as reusable or closed. Bytes left in
  // `buf_` rule out reuse: they die with this body, and the next exchange would start in the
  // middle of the stream.
  void Finish(bool clean) {
    if (finished_) return;
    finished_ = true;
    // After a 101 the connection speaks another protocol, whatever came of it so far.
    bool reusable =
        clean && keep_alive_ && parser_->keep_alive() && buf_.size() == 0 && parser_->get().result_int() != 101;
    if (!reusable) conn_->Close();
    auto rel = std::move(release_);
    auto c = std::move(conn_);
    if (rel) rel(std::move(c), reusable);
  }

  std::shared_ptr<H1Conn> conn_;
  std::unique_ptr<Parser> parser_;
  beast::flat_buffer buf_;
  Context ctx_;
  bool keep_alive_;
  H1Conn::Release release_;
  bool finished_ = false;
  std::optional<Error> failed_;
};

// Sends the request, reads up to the final response's header and leaves the rest to an `H1Body`.
// `req` and `url` are references and must outlive the wait.
boost::asio::awaitable<Result<Response>> H1Conn::RoundTrip(Context ctx, const Request& req, const Url& url,
                                                           bool keep_alive, Release release) {
  ++uses_;
  const Trace* trace = TraceOf(ctx);
  auto bytes = Serialize(req, url, keep_alive);
  if (!bytes) {
    if (req.body_stream) req.body_stream->Close();
    co_return Fail(bytes.error());
  }
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  auto w = co_await conn_->Write(ctx, out);
  if (trace && trace->wrote_request) trace->wrote_request(w ? std::nullopt : std::optional<Error>(w.error()));
  if (!w) {
    conn_->Close();
    if (req.body_stream) req.body_stream->Close();
    // A caller that gave up gets the plain error; other write failures are marked as worth another
    // try.
    if (ctx.Done()) co_return Fail(w.error());
    co_return Fail(MarkRetryable(w.error()));
  }
  // Runs beside the read below, so an answer that comes before the body is fully sent is still
  // seen. From here on the pump closes the source.
  if (req.body_stream) (void)Spawn(PumpChunks(conn_, req.body_stream, ctx));

  const bool head = req.method == "HEAD";
  auto parser = NewParser(head);
  beast::flat_buffer buf;
  bool got_any = false;
  for (;;) {
    if (parser->is_header_done()) {
      int status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        parser = NewParser(head);  // an interim response: the real one follows
        continue;
      }
      break;
    }
    if (buf.size() > 0) {
      beast::error_code ec;
      size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        conn_->Close();
        co_return Fail("http: malformed response: " + ec.message());
      }
      // The parser stops at the end of the header, and body bytes stay in `buf`.
      if (parser->is_header_done() || used > 0) continue;
    }
    auto space = buf.prepare(kReadChunk);
    std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
    auto r = co_await conn_->Read(ctx, into);
    if (!r) {
      conn_->Close();
      Error e = r.error();
      // An end before the first byte is a plain end and may be retried, as when a server drops an
      // idle connection. Once a byte has come, even of an interim response, it is unexpected and
      // not retryable.
      if (IsEof(e)) e = got_any ? UnexpectedEof() : Eof();
      if (!got_any && !ctx.Done()) e = MarkRetryable(e);
      co_return Fail(e);
    }
    if (!got_any) {
      got_any = true;
      if (trace && trace->first_byte) trace->first_byte();
    }
    buf.commit(*r);
  }

  Response resp;
  resp.status = parser->get().result_int();
  resp.reason = std::string(parser->get().reason());
  resp.proto = "HTTP/1.1";
  resp.url = url.String();
  for (const auto& f : parser->get()) resp.headers.Add(std::string(f.name_string()), std::string(f.value()));
  auto self = shared_from_this();
  // The body shares ownership of this connection and takes over `release`.
  resp.body = std::make_shared<H1Body>(self, std::move(parser), std::move(buf), ctx, keep_alive, std::move(release));
  co_return resp;
}

}  // namespace base::http::detail
