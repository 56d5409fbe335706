// What the HTTP client fuzz targets share: a streamed request body from the input, and the
// far end of the pipe (what the client writes drained, what the input gives sent).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/http/http.h"
#include "tests/fuzz/fuzz.h"

namespace base::http::fuzzing {

// The pieces the input gave, then its end or a failure; reads after its close and a second
// close break the target's rules.
class ScriptedSource final : public BodySource {
 public:
  ScriptedSource(std::vector<std::string> pieces, bool fail) : pieces_(std::move(pieces)), fail_(fail) {}
  boost::asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t> buf) override {
    tests::fuzz::Check(!closed_, "a body source read after its close");
    if (next_ >= pieces_.size()) {
      if (fail_) co_return Fail(Error::New("source broke"));
      co_return Fail(Eof());
    }
    const std::string& p = pieces_[next_++];
    const size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    co_return n;
  }
  void Close() override {
    tests::fuzz::Check(!closed_, "a body source closed twice");
    closed_ = true;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool fail_;
  bool closed_ = false;
};

// Reads what the client writes until the pipe ends.
inline boost::asio::awaitable<void> Drain(ConnPtr c) {
  std::vector<uint8_t> buf(16 * 1024);
  const Context bg;
  for (;;) {
    auto r = co_await c->Read(bg, buf);
    if (!r) co_return;
  }
}

// Sends `bytes` as the server.
inline boost::asio::awaitable<Result<void>> Send(ConnPtr c, std::string bytes) {
  const Context bg;
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto w = co_await c->Write(bg, out);
  co_return w;
}

}  // namespace base::http::fuzzing
