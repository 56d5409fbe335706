// Synchronous byte streams over memory: what buffers, lists of buffers and the wire codecs
// read from and write to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace vorn::buf {

// The outcome of one byte-stream operation: a count, and an error that may come with it
// (a short write, the end of the stream).
struct IoResult {
  size_t n = 0;
  std::optional<base::Error> err;

  bool ok() const { return !err.has_value(); }
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to dst.size() bytes. An empty source reports the end of stream; a non-empty
  // dst gets at least one byte unless an error is reported.
  virtual IoResult Read(std::span<uint8_t> dst) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes the bytes; a count below src.size() always comes with an error.
  virtual IoResult Write(std::span<const uint8_t> src) = 0;
};

}  // namespace vorn::buf
