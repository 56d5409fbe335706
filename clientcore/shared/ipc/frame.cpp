/*
 * Turns frames into JSON lines and back, and carries them over a connection. Going out, WriteFrame
 * has EncodeFrame compact the argument, serialise and check the line before any byte is written.
 * Coming in, ReadFrame takes a line from FrameReader, strips its end and hands it to DecodeFrame.
 * The reader keeps bytes it received past a line for the next call, so one reader must serve a
 * stream throughout; a second one would miss what the first had buffered.
 */
#include "clientcore/shared/ipc/frame.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tov::ipc {

base::Error NewError(std::string code, std::string msg) {
  Error rec{code, msg};
  return base::Error::New(rec.String()).WithCode(std::move(code)).WithPayload(std::move(rec));
}

const Error* AsError(const base::Error& e) { return e.As<Error>(); }

namespace {

// The value without the white space between its tokens; fails when it is not one valid JSON
// value.
base::Result<std::string> CompactJson(std::string_view text) {
  // Checked before stripping, because the loop below knows only strings and would join "1 2" into
  // the valid number 12.
  auto valid = base::DecodeJson<base::RawJson>(text);
  if (!valid) return base::Fail(base::Errorf("ipc: 结果不是合法的 JSON：%w", valid.error()));
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      out.push_back(ch);
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (ch == '"') in_string = true;
    out.push_back(ch);
  }
  return out;
}

}  // namespace

base::Result<std::string> EncodeFrame(const Frame& f) {
  std::string line;
  if (f.arg.empty()) {
    line = base::EncodeJson(f);
  } else {
    auto arg = CompactJson(f.arg.text);
    if (!arg) return base::Fail(arg.error());
    Frame g = f;
    g.arg.text = std::move(*arg);
    line = base::EncodeJson(g);
  }
  if (line.size() + 1 > kMaxFrameBytes) return base::Fail(std::string(kErrFrameTooLong));
  // Runs before the line's own "\n" is added; a raw one inside would reach the reader as two
  // broken frames.
  if (line.find_first_of("\r\n") != std::string::npos) return base::Fail(std::string(kErrBareNewline));
  line.push_back('\n');
  return line;
}

base::Result<void> DecodeFrame(std::string_view line, Frame& f) {
  f = Frame{};
  auto r = base::DecodeJson<Frame>(line);
  if (!r) return base::Fail(r.error());
  f = std::move(*r);
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> WriteFrame(base::Context ctx, base::Conn& w, Frame f) {
  auto line = EncodeFrame(f);
  if (!line) co_return base::Fail(line.error());
  // The span points into `line`, which lives in the coroutine and so outlasts the suspended write.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line->data()), line->size());
  auto r = co_await w.Write(ctx, bytes);
  co_return r;
}

FrameReader::FrameReader(base::ConnPtr stream, size_t buffer_size)
    : stream_(std::move(stream)), buf_(std::max<size_t>(buffer_size, 16)) {}

boost::asio::awaitable<base::Result<void>> FrameReader::ReadLine(base::Context ctx, std::string& line, size_t limit) {
  line.clear();
  for (;;) {
    if (start_ == end_) {
      std::span<uint8_t> room(buf_.data(), buf_.size());
      auto n = co_await stream_->Read(ctx, room);
      if (!n) {
        // The partial line succeeds here; the next call starts with an empty line and reports the
        // end itself.
        if (base::IsEof(n.error()) && !line.empty()) co_return base::Ok();
        co_return base::Fail(n.error());
      }
      start_ = 0;
      end_ = *n;
      continue;
    }
    const uint8_t* from = buf_.data() + start_;
    const size_t avail = end_ - start_;
    const void* nl = std::memchr(from, '\n', avail);
    // With "ab\ncd" buffered, take is 3 and "cd" waits for the next call.
    const size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - from) + 1 : avail;
    line.append(reinterpret_cast<const char*>(from), take);
    start_ += take;
    // Tested before the newline, so an overlong line fails even when its end has arrived.
    if (line.size() > limit) co_return base::Fail(std::string(kErrFrameTooLong));
    if (nl) co_return base::Ok();
  }
}

boost::asio::awaitable<base::Result<void>> ReadFrame(base::Context ctx, FrameReader& r, Frame& f) {
  std::string line;
  auto got = co_await r.ReadLine(ctx, line, kMaxFrameBytes);
  if (!got) co_return base::Fail(got.error());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) co_return base::Fail(std::string(kErrEmptyFrame));
  co_return DecodeFrame(line, f);
}

}  // namespace tov::ipc
