// The contracts through which data moves inside the core: a Reader hands out lists of
// buffers, a Writer takes them. Both are asynchronous; one task uses a reader (or a
// writer) at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "vorn-core/common/buf/multi_buffer.h"

namespace base {
class Waitable;
}

namespace vorn::buf {

// What one read gives: data, an error, or both. The caller owns the buffers, also when an
// error came with them. The end of a stream is base's end-of-stream error, directly or as
// the cause of the error.
struct ReadResult {
  MultiBuffer mb;
  std::optional<base::Error> err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual boost::asio::awaitable<ReadResult> ReadMultiBuffer() = 0;
};

// A reader that can tell, without reading, that the writing side has finished (closed or
// gone): data held may still be read. Wrappers forward it from the reader they wrap.
class EndSignal {
 public:
  virtual ~EndSignal() = default;
  // Ready once the writing side has finished; null when the reader below cannot tell.
  virtual base::Waitable* WriterEnded() = 0;
};

// The end signal of `r`, or null when it has none.
inline base::Waitable* WriterEndedOf(Reader& r) {
  auto* e = dynamic_cast<EndSignal*>(&r);
  return e ? e->WriterEnded() : nullptr;
}

// A Reader that can also give up after a time-out.
class TimeoutReader : public Reader {
 public:
  virtual boost::asio::awaitable<ReadResult> ReadMultiBufferTimeout(base::Duration timeout) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes ownership of every buffer, whether it succeeds or fails: each one is written,
  // passed on or released.
  virtual boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) = 0;
};

// A connection that holds received bytes of its own (a record layer): it can tell what a
// read would return without waiting.
class ReadyConn {
 public:
  virtual ~ReadyConn() = default;
  // Up to `buf.size()` bytes that a read would return without waiting for the transport;
  // 0 when it would wait. Meant for the reading task, between its reads. A failure here
  // shows on the next read as well.
  virtual base::Result<size_t> TryRead(std::span<uint8_t> buf) = 0;
};

// A writer that also takes plain bytes (the writers over byte sinks): every byte is
// written, or an error comes back.
class BytesWriter {
 public:
  virtual ~BytesWriter() = default;
  virtual boost::asio::awaitable<base::Result<void>> Write(std::span<const uint8_t> data) = 0;
};

}  // namespace vorn::buf
