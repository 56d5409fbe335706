#include "vorn-core/common/buf/buffered_reader.h"

namespace vorn::buf {

namespace asio = boost::asio;

int32_t BufferedReader::Split(MultiBuffer& mb, std::span<uint8_t> dst) const {
  return splitter_ ? splitter_(mb, dst) : SplitBytes(mb, dst);
}

asio::awaitable<ReadResult> BufferedReader::ReadMultiBuffer() {
  if (!buffer_.IsEmpty()) {
    ReadResult out;
    out.mb = std::move(buffer_);
    buffer_ = MultiBuffer();
    co_return out;
  }
  ReadResult r = co_await reader_->ReadMultiBuffer();
  co_return r;
}

asio::awaitable<ReadResult> BufferedReader::ReadAtMost(int32_t size) {
  if (buffer_.IsEmpty()) {
    ReadResult r = co_await reader_->ReadMultiBuffer();
    if (r.mb.IsEmpty() && r.err) {
      ReleaseMulti(r.mb);
      co_return ReadResult{MultiBuffer(), std::move(r.err)};
    }
    ReleaseMulti(buffer_);
    buffer_ = std::move(r.mb);
  }
  ReadResult out;
  out.mb = SplitSize(buffer_, size);
  if (buffer_.IsEmpty()) {
    ReleaseMulti(buffer_);
    buffer_ = MultiBuffer();
  }
  co_return out;
}

asio::awaitable<base::Result<size_t>> BufferedReader::Read(std::span<uint8_t> dst) {
  if (!buffer_.IsEmpty()) {
    const int32_t n = Split(buffer_, dst);
    if (buffer_.IsEmpty()) {
      ReleaseMulti(buffer_);
      buffer_ = MultiBuffer();
    }
    co_return static_cast<size_t>(n);
  }
  ReadResult r = co_await reader_->ReadMultiBuffer();
  if (r.err) {
    ReleaseMulti(r.mb);
    co_return base::Fail(std::move(*r.err));
  }
  const int32_t n = Split(r.mb, dst);
  if (!r.mb.IsEmpty()) {
    buffer_ = std::move(r.mb);
  } else {
    ReleaseMulti(r.mb);
  }
  co_return static_cast<size_t>(n);
}

asio::awaitable<base::Result<void>> ReadFull(BufferedReader& reader, std::span<uint8_t> dst) {
  // A reader that keeps giving nothing without an error would spin here for ever.
  constexpr int kMaxEmptyReads = 64;
  size_t got = 0;
  int empty = 0;
  while (got < dst.size()) {
    auto r = co_await reader.Read(dst.subspan(got));
    if (!r) {
      if (got > 0 && base::IsEof(r.error())) co_return base::Fail(base::UnexpectedEof());
      co_return base::Fail(std::move(r).error());
    }
    if (*r == 0) {
      if (++empty >= kMaxEmptyReads) co_return base::Fail("multiple reads returned no data and no error");
      continue;
    }
    empty = 0;
    got += *r;
  }
  co_return base::Ok();
}

}  // namespace vorn::buf
