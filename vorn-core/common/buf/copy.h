// Copy: moves lists of buffers from a Reader to a Writer until one of them fails, and tells
// a failed read from a failed write.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::buf {

// Sees every non-empty list read, before it is written.
using dataHandler = std::function<void(const MultiBuffer&)>;

struct copyHandler {
  std::vector<dataHandler> onData;
};

// An option of Copy: appends one handler.
using CopyOption = std::function<void(copyHandler&)>;

// The running total that CountSize keeps.
struct SizeCounter {
  int64_t Size = 0;
};

// Reports each list copied to the timer.
CopyOption UpdateActivity(std::shared_ptr<signal::ActivityUpdater> timer);
// Adds each list's length to counter->Size.
CopyOption CountSize(SizeCounter* counter);
// Adds each list's length to the counter; nothing when it is absent.
CopyOption AddToStatCounter(std::shared_ptr<stats::Counter> counter);

// A failed read or write as Copy reports it: the same text, the failure as its cause.
base::Error ReadError(const base::Error& e);
base::Error WriteError(const base::Error& e);
// True when `err` itself is a write failure of Copy (wrapping errors are not looked into).
bool IsWriteError(const base::Error& err);
bool IsWriteError(const std::optional<base::Error>& err);

// Copies until the reader or the writer fails. The end of stream (from either side) is
// success; any other failure comes back as ReadError or WriteError around it.
boost::asio::awaitable<base::Result<void>> CopyWith(Reader& reader, Writer& writer, copyHandler handler);

template <class... O>
boost::asio::awaitable<base::Result<void>> Copy(Reader& reader, Writer& writer, O... options) {
  copyHandler h;
  (options(h), ...);
  return CopyWith(reader, writer, std::move(h));
}

// One timed read of `reader` (a TimeoutReader, else "not a TimeoutReader" and nothing is
// read); its error as it came, otherwise the writer's result for the list (possibly empty).
boost::asio::awaitable<base::Result<void>> CopyOnceTimeout(Reader& reader, Writer& writer, base::Duration timeout);

}  // namespace vorn::buf
