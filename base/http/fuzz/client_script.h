// A streamed request body for the client fuzz targets: the pieces the input gave, then its
// end or a failure; reads after its close and a second close break the target's rules.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "tests/fuzz/fuzz.h"

namespace base::http::fuzzing {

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

}  // namespace base::http::fuzzing
