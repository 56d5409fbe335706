// Fuzz target of the HTTP proxy's message reading. The first byte picks the side and the
// method, the second the size of the pieces the stream arrives in:
//
//   side 0: the server reads a client's request head and its body;
//   side 1: the client reads a response head (to a GET, a HEAD or a CONNECT) and its body.
//
// Rules: a request that is taken names at most one of a length and a transfer coding; a body of a declared length
// copies exactly that many bytes or fails; a chunked body that copies comes out as a well-formed chunked body, which
// copies again to the same bytes.
#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "tests/fuzz/conn.h"
#include "tests/fuzz/core_log.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/proxy/http/message.h"

namespace {

using namespace vorn;
using tests::fuzz::Check;

class Collect final : public http::Sink {
 public:
  boost::asio::awaitable<base::Result<void>> WriteAll(std::span<const uint8_t> b) override {
    bytes.append(b.begin(), b.end());
    co_return base::Ok();
  }
  std::string bytes;
};

// Copies a body of `framing` from `in`: what came out, or nothing when the copy failed.
std::optional<std::string> copyBody(base::testkit::Loop& loop, http::Stream& in, const http::Framing& framing) {
  Collect out;
  auto copied = loop.Run(http::CopyBody(in, framing, out));
  Check(copied.has_value(), "a body copy that does not end on a finite stream");
  if (!*copied) return std::nullopt;
  return out.bytes;
}

void checkBody(base::testkit::Loop& loop, http::Stream& in, const http::Framing& framing) {
  auto out = copyBody(loop, in, framing);
  if (!out) return;
  if (framing.kind == http::Framing::Kind::kLength) {
    Check(out->size() == static_cast<size_t>(framing.length), "a body of another length than declared");
  }
  if (framing.kind != http::Framing::Kind::kChunked) return;
  Check(out->ends_with("0\r\n\r\n"), "a chunked body copied without its last chunk");
  auto conn = std::make_shared<tests::fuzz::ScriptedConn>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out->data()), out->size()), 0);
  http::Stream again(http::ConnSource(conn, base::Context::Background()));
  auto twice = copyBody(loop, again, framing);
  Check(twice.has_value(), "a copied chunked body that does not copy again");
  Check(*twice == *out, "a copied chunked body that copies again to other bytes");
  Check(again.Buffered() == 0, "a copied chunked body with bytes behind its end");
}

void Request(std::span<const uint8_t> stream, size_t piece) {
  base::testkit::Loop loop;
  auto conn = std::make_shared<tests::fuzz::ScriptedConn>(stream, piece);
  http::Stream in(http::ConnSource(conn, base::Context::Background()));
  auto got = loop.Run(http::ReadRequest(in));
  Check(got.has_value(), "a request read that does not end on a finite stream");
  if (!*got) return;
  const http::RequestHead& h = **got;
  Check(!(h.headers.Has("Content-Length") && h.headers.Has("Transfer-Encoding")),
        "a request taken with both a length and a transfer coding");
  Check(!h.method.empty() && !h.proto.empty(), "a request taken without a method or version");
  checkBody(loop, in, h.body);
}

void Response(std::string_view method, std::span<const uint8_t> stream, size_t piece) {
  base::testkit::Loop loop;
  auto conn = std::make_shared<tests::fuzz::ScriptedConn>(stream, piece);
  http::Stream in(http::ConnSource(conn, base::Context::Background()));
  auto got = loop.Run(http::ReadResponse(in, method));
  Check(got.has_value(), "a response read that does not end on a finite stream");
  if (!*got) return;
  const http::ResponseHead& h = **got;
  if (method == "HEAD") Check(h.body.kind == http::Framing::Kind::kNone, "a body after the answer to HEAD");
  checkBody(loop, in, h.body);
}

}  // namespace

TOV_FUZZ_TARGET(http_message) {
  tests::fuzz::QuietCoreLog();
  tests::fuzz::Input in(data, size);
  const uint8_t mode = in.U8();
  const size_t piece = in.U8();
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "CONNECT"};
  if (mode % 2 == 0) {
    Request(in.Rest(), piece);
  } else {
    Response(kMethods[(mode >> 1) % 3], in.Rest(), piece);
  }
  return 0;
}
