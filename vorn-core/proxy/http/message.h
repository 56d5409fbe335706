// HTTP/1.x messages as the proxy server and client read and write them: a buffered byte
// reader over a connection or a core reader, request and response heads with a size limit,
// and the body framing (declared length, chunked, until the end of the stream).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "vorn-core/common/buf/reader.h"

namespace vorn::http {

// Where a Stream takes its bytes from.
class Source {
 public:
  virtual ~Source() = default;
  // At least one byte, or an error (the end of stream at the end).
  virtual boost::asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> b) = 0;
};

// Where bodies and heads are written to.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual boost::asio::awaitable<base::Result<void>> WriteAll(std::span<const uint8_t> b) = 0;
  boost::asio::awaitable<base::Result<void>> WriteText(std::string text);
};

std::shared_ptr<Source> ConnSource(base::ConnPtr conn, base::Context ctx);
// Reads the core reader; buffers keep their order.
std::shared_ptr<Source> ReaderSource(std::shared_ptr<buf::Reader> reader);
std::shared_ptr<Sink> ConnSink(base::ConnPtr conn, base::Context ctx);
// Each write becomes one multi-buffer written at once.
std::shared_ptr<Sink> WriterSink(std::shared_ptr<buf::Writer> writer);

// A byte reader that holds what it read ahead: bytes given at the start come first.
class Stream {
 public:
  explicit Stream(std::shared_ptr<Source> source, std::string prefix = {})
      : source_(std::move(source)), buf_(std::move(prefix)) {}

  // Up to and including the first `delim`; fails with "header too long" when `limit` bytes
  // came without it, and with the source's error when the stream ends before it (the end of
  // stream when nothing came at all).
  boost::asio::awaitable<base::Result<std::string>> ReadUntil(std::string_view delim, size_t limit);
  // The next `n` bytes without taking them; fewer when the stream ends or fails first.
  boost::asio::awaitable<std::string> Peek(size_t n);
  // Held bytes first, else one read of the source.
  boost::asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> b);
  // Takes every byte held.
  std::string TakeBuffered();
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  boost::asio::awaitable<base::Result<void>> fill();
  void compact();

  std::shared_ptr<Source> source_;
  std::string buf_;
  size_t pos_ = 0;
};

// The largest request or response head read; longer ones fail.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// How a body is delimited.
struct Framing {
  enum class Kind { kNone, kLength, kChunked, kUntilClose } kind = Kind::kNone;
  int64_t length = 0;
};

struct RequestHead {
  std::string method;
  std::string target;  // as on the request line
  std::string proto;   // "HTTP/1.1"
  base::http::Headers headers;
  // The URL's parts: scheme and host only for an absolute URL.
  std::string scheme;
  std::string urlHost;    // host[:port] of an absolute URL (or the authority of CONNECT)
  std::string path;       // path of the URL
  std::string pathQuery;  // path with query, at least "/"
  std::string host;       // the request's host: the Host header
  Framing body;
};

struct ResponseHead {
  std::string proto;
  int status = 0;
  std::string reason;
  base::http::Headers headers;
  Framing body;
  bool close = false;  // the target asked to close the connection
};

// Parses one request head (request line and headers, with the final empty line). Refuses a
// request that has both "Content-Length" and "Transfer-Encoding", a Transfer-Encoding other
// than chunked, and conflicting lengths: each can make the next hop see the body differently.
base::Result<RequestHead> ParseRequestHead(std::string_view head);
// Parses one response head; `method` tells whether a body may follow.
base::Result<ResponseHead> ParseResponseHead(std::string_view head, std::string_view method);

boost::asio::awaitable<base::Result<RequestHead>> ReadRequest(Stream& in);
boost::asio::awaitable<base::Result<ResponseHead>> ReadResponse(Stream& in, std::string_view method);

// Copies a body of the given framing from `in` to `out`; a chunked body goes out chunked
// (its trailers dropped).
boost::asio::awaitable<base::Result<void>> CopyBody(Stream& in, const Framing& framing, Sink& out);

}  // namespace vorn::http
