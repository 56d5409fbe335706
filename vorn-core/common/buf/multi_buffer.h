// MultiBuffer: an ordered list of buffers whose contents, in order, form one piece of a byte
// stream (or, on datagram links, one datagram per buffer).
//
// The list owns its buffers: dropping it releases them, and every operation that takes a
// buffer out of a list moves it, so a buffer is never reachable from two lists. A slot may
// hold a missing buffer, which counts as empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/io.h"

namespace vorn::buf {

class MultiBuffer : public std::vector<Buffer> {
 public:
  using std::vector<Buffer>::vector;
  MultiBuffer() = default;
  MultiBuffer(MultiBuffer&&) noexcept = default;
  MultiBuffer& operator=(MultiBuffer&&) noexcept = default;

  // Total number of content bytes.
  int32_t Len() const;
  // True when no buffer holds a byte.
  bool IsEmpty() const;
  // The contents of all buffers, joined.
  std::string String() const;
  // Copies the contents into dst, buffer by buffer, up to the first buffer that does not fit
  // whole; returns the count. The list is not consumed.
  int32_t Copy(std::span<uint8_t> dst) const;
};

// Appends the buffers of src to dest; src is left empty (its storage kept).
void MergeMulti(MultiBuffer& dest, MultiBuffer& src);
// Appends bytes: first into the free room of dest's last buffer, then into new standard
// buffers, each filled to 8192 bytes but the last.
void MergeBytes(MultiBuffer& dest, std::span<const uint8_t> data);
// Releases every buffer; the list is left empty with its storage kept.
void ReleaseMulti(MultiBuffer& mb);

// Takes the first buffer off (a missing buffer for an empty list).
Buffer SplitFirst(MultiBuffer& mb);
// Moves bytes from the front of the list into dst until dst is full or the list is spent;
// emptied buffers are released. Returns the count.
int32_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> dst);
// Takes the first buffer off, copies what fits of it into dst and releases it; the rest of
// its content is dropped. Returns the count.
int32_t SplitFirstBytes(MultiBuffer& mb, std::span<uint8_t> dst);
// Cuts at most `size` bytes off the front and returns them as a list: whole buffers while
// they fit, or a copy of the first `size` bytes when the first buffer alone holds more (in
// a standard buffer, or in a block of its own size when `size` is over 8192).
MultiBuffer SplitSize(MultiBuffer& mb, int32_t size);
// Packs small buffers into the free room of the one before; consumes the list.
MultiBuffer Compact(MultiBuffer mb);

// Reads `reader` to its end into `out` (appended, one standard buffer per 8192 bytes); the end
// of stream, also an unexpected one, is the normal end. Another failure is returned with the
// buffers read so far left in `out`.
base::Result<void> ReadFrom(ByteReader& reader, MultiBuffer& out);
// Reads `reader` to its end into one array of exactly the bytes read.
base::Result<std::vector<uint8_t>> ReadAllToBytes(ByteReader& reader);
// Writes the buffers to `writer` in order, one write per buffer, releasing each after its
// write. Stops at the first failure; `mb` then holds the buffers not yet written.
base::Result<void> WriteMultiBuffer(ByteWriter& writer, MultiBuffer& mb);

// A list held in memory that reads and writes like a byte stream.
class MultiBufferContainer final : public MultiBuffer, public ByteReader, public ByteWriter {
 public:
  // The end of stream when nothing is held; otherwise SplitBytes into dst.
  IoResult Read(std::span<uint8_t> dst) override;
  // Hands over the whole list; nothing is held afterwards.
  MultiBuffer ReadMultiBuffer();
  // MergeBytes; always takes all of `src`.
  IoResult Write(std::span<const uint8_t> src) override;
  // MergeMulti of the given list.
  base::Result<void> WriteMultiBuffer(MultiBuffer mb);
  // Releases what is held.
  base::Result<void> Close();
};

}  // namespace vorn::buf
