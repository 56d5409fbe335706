// BufferedReader: a Reader that can hold back part of what it read, so that callers take
// bytes or lists of a bounded size and leave the rest for the next read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/conn.h"
#include "base/error.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"

namespace vorn::buf {

// Moves bytes from the front of a list into an array; returns the count. The rest stays in
// the list.
using Splitter = std::function<int32_t(MultiBuffer&, std::span<uint8_t>)>;

class BufferedReader final : public Reader {
 public:
  // A missing splitter means SplitBytes.
  explicit BufferedReader(std::shared_ptr<Reader> inner, Splitter splitter = nullptr)
      : reader_(std::move(inner)), splitter_(std::move(splitter)) {}

  // What is held, all of it; with nothing held, one read of the inner reader as it came.
  boost::asio::awaitable<ReadResult> ReadMultiBuffer() override;
  // At most `size` bytes off the front (whole buffers while they fit, see SplitSize). With
  // nothing held the inner reader is read once: its error is returned when no bytes came
  // with it, and dropped when some did. A result without error may be empty.
  boost::asio::awaitable<ReadResult> ReadAtMost(int32_t size);
  // Bytes into `dst` through the splitter. With nothing held the inner reader is read once;
  // its error is returned with count 0 (buffers that came with it are released).
  boost::asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> dst);
  // One byte (0 on failure) through Read.
  boost::asio::awaitable<base::Result<uint8_t>> ReadByte();
  // Number of bytes held.
  int32_t BufferedBytes() const { return buffer_.Len(); }

  // Writes what is held, then copies the inner reader into `writer` to its end; the total
  // count and the failure other than the end of stream.
  boost::asio::awaitable<IoResult> WriteTo(std::shared_ptr<Writer> writer);
  // The same for a byte sink (NewWriter picks its writer).
  boost::asio::awaitable<IoResult> WriteTo(base::ConnPtr conn, base::Context ctx);

  // Interrupts the inner reader when it can be interrupted, else closes it when it can be
  // closed. May be called from another task to end a blocked read.
  void Interrupt();
  // Closes the inner reader when it can be closed.
  base::Result<void> Close();

  const std::shared_ptr<Reader>& Inner() const { return reader_; }

 private:
  int32_t Split(MultiBuffer& mb, std::span<uint8_t> dst) const;

  std::shared_ptr<Reader> reader_;
  MultiBuffer buffer_;
  Splitter splitter_;
};

// Reads until `dst` is full: the end of stream when it ends before the first byte,
// base's unexpected end of stream when it ends part way; other errors as they come.
boost::asio::awaitable<base::Result<void>> ReadFull(BufferedReader& reader, std::span<uint8_t> dst);

}  // namespace vorn::buf
