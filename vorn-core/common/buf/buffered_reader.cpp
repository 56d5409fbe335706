/*
 * Serves reads from a held list first and asks the inner reader only when that list has no bytes,
 * which keeps the stream in order. Whatever a caller does not take from a freshly read list goes
 * back into buffer_ for the next call. ReadByte and ReadFull are built on Read, while WriteTo
 * flushes the held part before it hands the inner reader to Copy.
 */
#include "vorn-core/common/buf/buffered_reader.h"

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"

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
    // IsEmpty looks at bytes, not at list entries, so buffer_ may still hold zero-length buffers
    // here; they are released before the new list replaces them.
    ReleaseMulti(buffer_);
    buffer_ = std::move(r.mb);
  }
  ReadResult out;
  // Can return less than `size` even when more is held: buffers of 60 and 60 bytes with a size of
  // 100 give 60, because SplitSize does not cut the second one.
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
  // Reached only with no bytes in buffer_, so keeping the rest here overwrites no data.
  if (!r.mb.IsEmpty()) {
    buffer_ = std::move(r.mb);
  } else {
    ReleaseMulti(r.mb);
  }
  co_return static_cast<size_t>(n);
}

asio::awaitable<base::Result<uint8_t>> BufferedReader::ReadByte() {
  uint8_t b[1] = {0};
  auto r = co_await Read(b);
  if (!r) co_return base::Fail(std::move(r).error());
  // A count of 0 without an error is reported as the end of the stream, so a caller never takes
  // the initial 0 for a byte that was read.
  if (*r == 0) co_return base::Fail(base::Eof());
  co_return b[0];
}

asio::awaitable<IoResult> BufferedReader::WriteTo(std::shared_ptr<Writer> writer) {
  // Taken before the move empties buffer_. The counter given to Copy sees only the inner reader's
  // lists, so 200 held bytes and 300 copied ones add up to 500.
  const int32_t held = buffer_.Len();
  if (!buffer_.empty()) {
    MultiBuffer mb = std::move(buffer_);
    buffer_ = MultiBuffer();
    auto w = co_await writer->WriteMultiBuffer(std::move(mb));
    if (!w) co_return IoResult{0, std::move(w).error()};
  }
  SizeCounter sc;
  auto count = CountSize(&sc);
  auto r = co_await Copy(*reader_, *writer, count);
  IoResult out{static_cast<size_t>(held + sc.Size), std::nullopt};
  if (!r && !base::IsEof(r.error())) out.err = std::move(r).error();
  co_return out;
}

asio::awaitable<IoResult> BufferedReader::WriteTo(base::ConnPtr conn, base::Context ctx) {
  std::shared_ptr<Writer> w = NewWriter(std::move(conn), std::move(ctx));
  IoResult r = co_await WriteTo(w);
  co_return r;
}

void BufferedReader::Interrupt() { (void)common::Interrupt(reader_); }

base::Result<void> BufferedReader::Close() { return common::Close(reader_); }

asio::awaitable<base::Result<void>> ReadFull(BufferedReader& reader, std::span<uint8_t> dst) {
  // A reader that keeps giving nothing without an error would spin here for ever.
  constexpr int kMaxEmptyReads = 64;
  size_t got = 0;
  int empty = 0;
  while (got < dst.size()) {
    auto r = co_await reader.Read(dst.subspan(got));
    if (!r) {
      // Two bytes of four and then the end is a truncated read; an end before the first byte
      // passes through unchanged below.
      if (got > 0 && base::IsEof(r.error())) co_return base::Fail(base::UnexpectedEof());
      co_return base::Fail(std::move(r).error());
    }
    if (*r == 0) {
      if (++empty >= kMaxEmptyReads) co_return base::Fail("multiple reads returned no data and no error");
      continue;
    }
    // Only consecutive empty reads count towards the limit, so any progress starts the count
    // again.
    empty = 0;
    got += *r;
  }
  co_return base::Ok();
}

}  // namespace vorn::buf
