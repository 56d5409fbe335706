// Test helper: a Reader that hands out scripted pieces of a stream, one list per read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"

namespace vorn::buf::testing {

class PieceReader : public Reader {
 public:
  // Each piece is one read (an empty piece gives an empty list without error); after the
  // last piece every read gives `end`.
  explicit PieceReader(std::vector<std::string> pieces, base::Error end = base::Eof())
      : pieces_(std::move(pieces)), end_(std::move(end)) {}

  boost::asio::awaitable<ReadResult> ReadMultiBuffer() override {
    calls++;
    ReadResult r;
    if (next_ >= pieces_.size()) {
      r.err = end_;
      co_return r;
    }
    const std::string& p = pieces_[next_++];
    MergeBytes(r.mb, {reinterpret_cast<const uint8_t*>(p.data()), p.size()});
    co_return r;
  }

  int calls = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  base::Error end_;
};

}  // namespace vorn::buf::testing
