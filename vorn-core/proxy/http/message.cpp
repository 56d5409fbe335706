/*
 * Reads HTTP/1.x heads and copies bodies between a pull source and a push sink, so the same
 * parsing serves raw connections and core readers or writers. ReadRequest and ReadResponse take
 * bytes from a Stream up to the blank line, and the parsers turn them into a head that also says
 * how the body is framed. CopyBody then has to run on the same Stream, because bytes read past the
 * head are held there. A body must be consumed to its end before the next head is read.
 */
#include "vorn-core/proxy/http/message.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::http {

namespace asio = boost::asio;

namespace {

class connSource final : public Source {
 public:
  connSource(base::ConnPtr c, base::Context ctx) : conn_(std::move(c)), ctx_(std::move(ctx)) {}
  asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> b) override {
    auto n = co_await conn_->Read(ctx_, b);
    co_return n;
  }

 private:
  base::ConnPtr conn_;
  base::Context ctx_;
};

class readerSource final : public Source {
 public:
  explicit readerSource(std::shared_ptr<buf::Reader> r) : reader_(std::move(r)) {}
  // The source can be dropped with part of a multi-buffer not yet handed out, so the rest is
  // released here.
  ~readerSource() override { buf::ReleaseMulti(pending_); }
  asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> b) override {
    // A read may bring an empty multi-buffer without an error, while ReadSome owes its caller at
    // least one byte or an error, hence the loop.
    while (pending_.Len() == 0) {
      buf::ReleaseMulti(pending_);
      auto r = co_await reader_->ReadMultiBuffer();
      pending_ = std::move(r.mb);
      // The error counts only when no data came with it; otherwise the data goes out first and the
      // reader is asked again later.
      if (pending_.Len() == 0) {
        buf::ReleaseMulti(pending_);
        if (r.err) co_return base::Fail(*r.err);
      }
    }
    // What does not fit into b stays in pending_ for the next call.
    const int32_t n = buf::SplitBytes(pending_, b);
    co_return static_cast<size_t>(n);
  }

 private:
  std::shared_ptr<buf::Reader> reader_;
  buf::MultiBuffer pending_;
};

class connSink final : public Sink {
 public:
  connSink(base::ConnPtr c, base::Context ctx) : conn_(std::move(c)), ctx_(std::move(ctx)) {}
  asio::awaitable<base::Result<void>> WriteAll(std::span<const uint8_t> b) override {
    auto r = co_await conn_->Write(ctx_, b);
    co_return r;
  }

 private:
  base::ConnPtr conn_;
  base::Context ctx_;
};

class writerSink final : public Sink {
 public:
  explicit writerSink(std::shared_ptr<buf::Writer> w) : writer_(std::move(w)) {}
  asio::awaitable<base::Result<void>> WriteAll(std::span<const uint8_t> b) override {
    // An empty write never reaches the writer.
    if (b.empty()) co_return base::Ok();
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, b);
    auto r = co_await writer_->WriteMultiBuffer(std::move(mb));
    co_return r;
  }

 private:
  std::shared_ptr<buf::Writer> writer_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty string is no token, so an empty method or a header line that starts with a colon is
// refused.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The lines of a head without their line ends; the head ends with an empty line.
base::Result<std::vector<std::string_view>> SplitLines(std::string_view head) {
  // The lines are views into the head, so its text must outlive them.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return base::Fail(errors::New("malformed HTTP head").ToBase());
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(lf + 1);
    // The first empty line ends the head and anything behind it is ignored. As no empty line is
    // stored, callers may use front() on each line, and the check below lets them use the first
    // element.
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return base::Fail(errors::New("malformed HTTP head").ToBase());
  return lines;
}

base::Result<void> ParseHeaders(std::span<const std::string_view> lines, base::http::Headers& out) {
  for (std::string_view line : lines) {
    if (line.front() == ' ' || line.front() == '\t') {
      return base::Fail(errors::New("malformed HTTP header: folded line").ToBase());
    }
    const size_t colon = line.find(':');
    // A space before the colon fails too, as "Host " is not a token.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return base::Fail(errors::New("malformed HTTP header ", std::string(line)).ToBase());
    }
    out.Add(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return base::Ok();
}

bool ParseDecimal(std::string_view s, int64_t& v) {
  // Eighteen digits are at most 999999999999999999, which fits int64_t, so overflow cannot occur.
  // The digit check also refuses a minus sign, which from_chars would take.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The framing that the headers declare: the length, chunked, or neither. Two different
// lengths, an unknown transfer coding or both framings together are refused.
base::Result<std::optional<Framing>> DeclaredFraming(const base::http::Headers& h) {
  const auto te = h.Values("Transfer-Encoding");
  const auto cl = h.Values("Content-Length");
  if (!te.empty() && !cl.empty()) {
    return base::Fail(errors::New("both Content-Length and Transfer-Encoding present").ToBase());
  }
  if (!te.empty()) {
    if (te.size() != 1 || Lower(Trim(te[0])) != "chunked") {
      return base::Fail(errors::New("unsupported transfer encoding: ", te[0]).ToBase());
    }
    return Framing{Framing::Kind::kChunked, 0};
  }
  if (!cl.empty()) {
    // -1 means no length seen yet. Values 5 and 5 give 5, while 5 and 6 fail.
    int64_t n = -1;
    for (const auto& v : cl) {
      int64_t one = 0;
      if (!ParseDecimal(Trim(v), one)) return base::Fail(errors::New("bad Content-Length ", v).ToBase());
      if (n >= 0 && one != n) return base::Fail(errors::New("conflicting Content-Length").ToBase());
      n = one;
    }
    // A declared length of zero becomes kNone, so it differs from no declaration at all, which
    // leaves the choice to the caller.
    return Framing{n == 0 ? Framing::Kind::kNone : Framing::Kind::kLength, n};
  }
  return std::optional<Framing>();
}

}  // namespace

// The text is taken by value so that it lives in the coroutine frame and the span stays valid
// while the write is suspended.
asio::awaitable<base::Result<void>> Sink::WriteText(std::string text) {
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto r = co_await WriteAll(b);
  co_return r;
}

std::shared_ptr<Source> ConnSource(base::ConnPtr conn, base::Context ctx) {
  return std::make_shared<connSource>(std::move(conn), std::move(ctx));
}
std::shared_ptr<Source> ReaderSource(std::shared_ptr<buf::Reader> reader) {
  return std::make_shared<readerSource>(std::move(reader));
}
std::shared_ptr<Sink> ConnSink(base::ConnPtr conn, base::Context ctx) {
  return std::make_shared<connSink>(std::move(conn), std::move(ctx));
}
std::shared_ptr<Sink> WriterSink(std::shared_ptr<buf::Writer> writer) {
  return std::make_shared<writerSink>(std::move(writer));
}

// Drops consumed bytes. A fully read buffer is cleared without moving anything; otherwise the rest
// must be moved forward, so that waits until more than 16384 bytes are consumed. Views into buf_
// do not survive this.
void Stream::compact() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 16384) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

// Appends one read of up to 8192 bytes behind the held ones. On failure the held bytes remain
// available.
asio::awaitable<base::Result<void>> Stream::fill() {
  compact();
  uint8_t b[8192];
  auto n = co_await source_->ReadSome(b);
  if (!n) co_return base::Fail(n.error());
  buf_.append(reinterpret_cast<const char*>(b), *n);
  co_return base::Ok();
}

asio::awaitable<base::Result<std::string>> Stream::ReadUntil(std::string_view delim, size_t limit) {
  size_t searched = 0;
  for (;;) {
    // Rebuilt each round, since fill can move the buffer. Offsets count from pos_, so searched
    // stays right after compaction.
    const std::string_view held(buf_.data() + pos_, buf_.size() - pos_);
    // Steps back by one less than the delimiter's length to find one split across two reads: with
    // 10 bytes searched and a 4-byte delimiter, the search resumes at 7.
    const size_t from = searched >= delim.size() ? searched - delim.size() + 1 : 0;
    const size_t at = held.find(delim, from);
    if (at != std::string_view::npos && at + delim.size() <= limit) {
      std::string out(held.substr(0, at + delim.size()));
      pos_ += out.size();
      compact();
      co_return out;
    }
    // A delimiter that ends past the limit lands here as well: with limit 2 and "xx\r\n" held, it
    // would end at 4, so the call fails.
    if (held.size() >= limit) co_return base::Fail(errors::New("header too long").ToBase());
    searched = held.size();
    auto f = co_await fill();
    if (!f) {
      // An end in the middle of a message becomes an unexpected end, while an end before any byte
      // passes through, so callers can tell a closed idle connection from a cut one.
      if (Buffered() > 0 && base::IsEndOfStream(f.error())) co_return base::Fail(base::UnexpectedEof());
      co_return base::Fail(f.error());
    }
  }
}

asio::awaitable<std::string> Stream::Peek(size_t n) {
  // The error is not reported here; the caller sees only a short result.
  while (Buffered() < n) {
    auto f = co_await fill();
    if (!f) break;
  }
  co_return std::string(buf_.data() + pos_, std::min(n, Buffered()));
}

asio::awaitable<base::Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  // With nothing held, the source fills the caller's span directly. Held and new bytes are not
  // mixed in one call, so a short count does not mean the end.
  if (Buffered() == 0) {
    auto n = co_await source_->ReadSome(b);
    co_return n;
  }
  const size_t n = std::min(b.size(), Buffered());
  std::copy_n(buf_.data() + pos_, n, reinterpret_cast<char*>(b.data()));
  pos_ += n;
  compact();
  co_return n;
}

// The caller has to use these bytes before anything it then reads from the source, or the order
// breaks.
std::string Stream::TakeBuffered() {
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return out;
}

base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  auto lines = SplitLines(head);
  if (!lines) return base::Fail(lines.error());
  const std::string_view first = (*lines)[0];
  const size_t s1 = first.find(' ');
  // Without a first space, s2 is npos as well, so one check covers both.
  const size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) {
    return base::Fail(errors::New("malformed HTTP request ", std::string(first)).ToBase());
  }
  RequestHead r;
  r.method = std::string(first.substr(0, s1));
  r.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  // Everything behind the second space is the version, so "GET /a b HTTP/1.1" yields "b HTTP/1.1"
  // and is refused below.
  r.proto = std::string(first.substr(s2 + 1));
  if (!IsToken(r.method) || r.target.empty() || (r.proto != "HTTP/1.1" && r.proto != "HTTP/1.0")) {
    return base::Fail(errors::New("malformed HTTP request ", std::string(first)).ToBase());
  }
  auto h = ParseHeaders(std::span(*lines).subspan(1), r.headers);
  if (!h) return base::Fail(h.error());
  const auto hosts = r.headers.Values("Host");
  if (hosts.size() > 1) return base::Fail(errors::New("too many Host headers").ToBase());
  r.host = hosts.empty() ? "" : hosts[0];

  if (base::http::EqualFold(r.method, "CONNECT")) {
    // The authority form: host and port only.
    r.urlHost = r.target.front() == '/' ? "" : r.target;
  } else if (r.target.front() == '/' || r.target == "*") {
    // This form names no host, so scheme and urlHost stay empty.
    r.pathQuery = r.target;
  } else {
    const size_t scheme = r.target.find("://");
    if (scheme == std::string::npos || scheme == 0) {
      return base::Fail(errors::New("malformed request URL ", r.target).ToBase());
    }
    r.scheme = Lower(std::string_view(r.target).substr(0, scheme));
    const std::string_view rest = std::string_view(r.target).substr(scheme + 3);
    const size_t slash = rest.find_first_of("/?#");
    std::string authority(rest.substr(0, slash));
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    r.urlHost = authority;
    std::string pq = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    if (const size_t hash = pq.find('#'); hash != std::string::npos) pq.erase(hash);
    if (pq.empty() || pq.front() == '?') pq.insert(0, "/");
    r.pathQuery = pq;
  }
  r.path = r.pathQuery.substr(0, r.pathQuery.find('?'));

  auto framing = DeclaredFraming(r.headers);
  if (!framing) return base::Fail(framing.error());
  // A request that declares no framing has no body; it is not read until close as a response is.
  r.body = framing->value_or(Framing{});
  return r;
}

base::Result<ResponseHead> ParseResponseHead(std::string_view head, std::string_view method) {
  auto lines = SplitLines(head);
  if (!lines) return base::Fail(lines.error());
  const std::string_view first = (*lines)[0];
  const size_t s1 = first.find(' ');
  ResponseHead r;
  if (s1 == std::string_view::npos)
    return base::Fail(errors::New("malformed HTTP response ", std::string(first)).ToBase());
  r.proto = std::string(first.substr(0, s1));
  std::string_view rest = first.substr(s1 + 1);
  const size_t s2 = rest.find(' ');
  // The reason is optional: "HTTP/1.1 200" has no second space, so the code is the whole rest and
  // the reason stays empty.
  const std::string_view code = rest.substr(0, s2);
  r.reason = s2 == std::string_view::npos ? "" : std::string(rest.substr(s2 + 1));
  int64_t status = 0;
  if (code.size() != 3 || !ParseDecimal(code, status) || r.proto.rfind("HTTP/1.", 0) != 0) {
    return base::Fail(errors::New("malformed HTTP response ", std::string(first)).ToBase());
  }
  r.status = static_cast<int>(status);
  auto h = ParseHeaders(std::span(*lines).subspan(1), r.headers);
  if (!h) return base::Fail(h.error());
  for (const auto& v : r.headers.Values("Connection")) {
    if (Lower(Trim(v)).find("close") != std::string::npos) r.close = true;
  }
  // HTTP/1.0 closes by default, so only an explicit keep-alive leaves the connection open.
  if (r.proto == "HTTP/1.0")
    r.close = r.close || Lower(r.headers.Get("Connection")).find("keep-alive") == std::string::npos;
  // These responses have no body whatever their headers say, so the framing headers are not even
  // examined. After a 2xx to CONNECT, the bytes that follow belong to the tunnel.
  if (base::http::EqualFold(method, "HEAD") || r.status == 204 || r.status == 304 || r.status / 100 == 1 ||
      (base::http::EqualFold(method, "CONNECT") && r.status / 100 == 2)) {
    r.body = Framing{};
    return r;
  }
  auto framing = DeclaredFraming(r.headers);
  if (!framing) return base::Fail(framing.error());
  // Without a declared framing, only the end of the stream marks the end of the body.
  r.body = framing->value_or(Framing{Framing::Kind::kUntilClose, 0});
  return r;
}

asio::awaitable<base::Result<RequestHead>> ReadRequest(Stream& in) {
  auto head = co_await in.ReadUntil("\r\n\r\n", kMaxHeadBytes);
  if (!head) co_return base::Fail(head.error());
  co_return ParseRequestHead(*head);
}

asio::awaitable<base::Result<ResponseHead>> ReadResponse(Stream& in, std::string_view method) {
  // Copied because the view's text might not outlive the suspension below.
  const std::string m(method);
  auto head = co_await in.ReadUntil("\r\n\r\n", kMaxHeadBytes);
  if (!head) co_return base::Fail(head.error());
  co_return ParseResponseHead(*head, m);
}

// The stream, framing and sink are references and must outlive the coroutine. A failure can come
// after part of the body was written.
asio::awaitable<base::Result<void>> CopyBody(Stream& in, const Framing& framing, Sink& out) {
  std::vector<uint8_t> b(32 * 1024);
  switch (framing.kind) {
    case Framing::Kind::kNone:
      co_return base::Ok();
    case Framing::Kind::kLength: {
      int64_t left = framing.length;
      while (left > 0) {
        // Never asks for more than is left, so bytes of the next message stay in the stream.
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(b.size())));
        auto n = co_await in.Read(std::span(b.data(), want));
        if (!n) co_return base::Fail(base::IsEndOfStream(n.error()) ? base::UnexpectedEof() : n.error());
        auto w = co_await out.WriteAll(std::span<const uint8_t>(b.data(), *n));
        if (!w) co_return w;
        left -= static_cast<int64_t>(*n);
      }
      co_return base::Ok();
    }
    case Framing::Kind::kUntilClose:
      for (;;) {
        auto n = co_await in.Read(b);
        if (!n) {
          // Here the end of the stream is the normal end of the body, not a failure.
          if (base::IsEndOfStream(n.error())) co_return base::Ok();
          co_return base::Fail(n.error());
        }
        auto w = co_await out.WriteAll(std::span<const uint8_t>(b.data(), *n));
        if (!w) co_return w;
      }
    case Framing::Kind::kChunked:
      for (;;) {
        auto line = co_await in.ReadUntil("\r\n", 1024);
        if (!line) co_return base::Fail(base::IsEndOfStream(line.error()) ? base::UnexpectedEof() : line.error());
        std::string_view size = std::string_view(*line).substr(0, line->size() - 2);
        // Drops any chunk extension: "1a;x=y" leaves "1a", which is 26 bytes.
        size = Trim(size.substr(0, size.find(';')));
        uint64_t n = 0;
        auto parsed = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        // Fifteen hex digits stay below 2^60, so the size fits the signed length used below.
        if (size.empty() || size.size() > 15 || parsed.ec != std::errc() || parsed.ptr != size.data() + size.size()) {
          co_return base::Fail(errors::New("malformed chunk size").ToBase());
        }
        if (n == 0) {
          // Trailers up to the empty line; they are not passed on.
          for (;;) {
            auto t = co_await in.ReadUntil("\r\n", 8192);
            if (!t) co_return base::Fail(t.error());
            if (*t == "\r\n") break;
          }
          // Written only after the trailers were read, so a body cut short there never looks
          // complete to the receiver.
          auto w = co_await out.WriteText("0\r\n\r\n");
          co_return w;
        }
        char hex[32];
        // The size is written anew, so "001A;x=y" goes out as "1a".
        auto end = std::to_chars(hex, hex + sizeof hex, n, 16).ptr;
        auto w = co_await out.WriteText(std::string(hex, end) + "\r\n");
        if (!w) co_return w;
        // The chunk's data is copied as a body of declared length, so the nested call goes no
        // deeper and an early end fails.
        Framing chunk{Framing::Kind::kLength, static_cast<int64_t>(n)};
        auto c = co_await CopyBody(in, chunk, out);
        if (!c) co_return c;
        // With a limit of 2, this succeeds only when the very next two bytes are the line end.
        auto crlf = co_await in.ReadUntil("\r\n", 2);
        if (!crlf || *crlf != "\r\n") co_return base::Fail(errors::New("malformed chunk end").ToBase());
        w = co_await out.WriteText("\r\n");
        if (!w) co_return w;
      }
  }
  co_return base::Ok();
}

}  // namespace vorn::http
