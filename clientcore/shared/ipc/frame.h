// The control pipe's line codec: one JSON object per line, ended by a single "\n", at most
// 1 MiB per line including the "\n". Both ends frame lines the same way.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "clientcore/shared/ipc/records.h"

namespace tov::ipc {

// The service's printf-style log, handed the formatted line.
using LogFunc = std::function<void(const std::string&)>;

inline constexpr size_t kMaxFrameBytes = 1048576;

using Kind = std::string;
inline constexpr std::string_view kKindReq = "req";
inline constexpr std::string_view kKindResp = "resp";
inline constexpr std::string_view kKindEvent = "event";

// The envelope of every line.
struct Frame {
  Kind kind;         // "kind", always written
  uint64_t id = 0;   // "id", omitted when 0
  std::string name;  // "name", omitted when empty
  RawJson arg;       // "arg", omitted when empty
  bool ok = false;   // "ok", omitted when false
  std::string err;   // "err", omitted when empty
  std::string msg;   // "msg", omitted when empty
  bool operator==(const Frame&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("kind", &Frame::kind),
      base::Field("id", &Frame::id, base::kOmitEmpty),
      base::Field("name", &Frame::name, base::kOmitEmpty),
      base::Field("arg", &Frame::arg, base::kOmitEmpty),
      base::Field("ok", &Frame::ok, base::kOmitEmpty),
      base::Field("err", &Frame::err, base::kOmitEmpty),
      base::Field("msg", &Frame::msg, base::kOmitEmpty),
  };
};

// The failure record of the control pipe: a short code and a message for the user. It
// travels inside a base::Error (code and payload), so it survives wrapping.
struct Error {
  std::string Code;
  std::string Msg;
  // "code: message".
  std::string String() const { return Code + ": " + Msg; }
};

// A base::Error carrying the record.
base::Error NewError(std::string code, std::string msg);
// The record of an error or of any error it wraps; nullptr when there is none.
const Error* AsError(const base::Error& e);

// Texts of the codec's own failures.
inline constexpr std::string_view kErrFrameTooLong = "ipc: 帧超过上限";
inline constexpr std::string_view kErrEmptyFrame = "ipc: 空帧";
inline constexpr std::string_view kErrBareNewline = "ipc: 序列化结果里有裸换行，分帧会被切断";

// Serialises one frame as its line, "\n" included. "arg" is embedded in compact form (white
// space between its tokens dropped); an "arg" that is not valid JSON fails, and so does a
// line longer than the limit or one holding a carriage return or line feed.
base::Result<std::string> EncodeFrame(const Frame& f);
// Decodes one line (without its line end) into `f`, which is reset first.
base::Result<void> DecodeFrame(std::string_view line, Frame& f);

// Serialises one frame and writes it, with its "\n", in a single write.
boost::asio::awaitable<base::Result<void>> WriteFrame(base::Context ctx, base::Conn& w, Frame f);

// A buffered reader over a stream, for ReadFrame.
class FrameReader {
 public:
  explicit FrameReader(base::ConnPtr stream, size_t buffer_size = 4096);

  // Reads up to and including the next "\n" into `line` in pieces of at most the buffer
  // size; fails with kErrFrameTooLong as soon as the line is longer than `limit` bytes (the
  // rest stays unread). At the end of the stream a partial line is returned as the last
  // one; with nothing read, end of stream itself.
  boost::asio::awaitable<base::Result<void>> ReadLine(base::Context ctx, std::string& line, size_t limit);

 private:
  base::ConnPtr stream_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads one line and decodes it into `f`: trailing carriage returns and line feeds are
// removed; an empty line fails with kErrEmptyFrame; a JSON error is returned unchanged.
boost::asio::awaitable<base::Result<void>> ReadFrame(base::Context ctx, FrameReader& r, Frame& f);

}  // namespace tov::ipc
