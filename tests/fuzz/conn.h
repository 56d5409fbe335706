// A connection for fuzz targets that drive a reader over a stream: its reads return the
// peer's bytes in the pieces a target chose, then the end of the stream; its writes are
// kept. Every operation completes at once, so a target runs it to its end with
// base::testkit::Loop::Run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace tests::fuzz {

class ScriptedConn final : public base::Conn {
 public:
  ScriptedConn() = default;
  // The peer's bytes cut into pieces of `piece` bytes (1 to 255; 0 is one piece).
  ScriptedConn(std::span<const uint8_t> bytes, size_t piece) { Feed(bytes, piece); }

  void Feed(std::span<const uint8_t> bytes, size_t piece) {
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      pieces_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
  }

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> buf) override {
    if (closed_ || pieces_.empty()) co_return base::Fail(base::Eof());
    if (buf.empty()) co_return size_t{0};
    auto& p = pieces_.front();
    const size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.empty()) pieces_.pop_front();
    read_ += n;
    co_return n;
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t> data) override {
    if (closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
    written.insert(written.end(), data.begin(), data.end());
    co_return base::Ok();
  }
  void Close() override { closed_ = true; }
  base::NetAddr LocalAddr() const override { return {"tcp", "127.0.0.1", 1080}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", "127.0.0.1", 40000}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  bool closed() const { return closed_; }
  // Bytes the reader took so far, and those it left.
  size_t read() const { return read_; }
  size_t unread() const {
    size_t n = 0;
    for (const auto& p : pieces_) n += p.size();
    return n;
  }

  std::vector<uint8_t> written;

 private:
  std::deque<std::vector<uint8_t>> pieces_;
  size_t read_ = 0;
  bool closed_ = false;
};

}  // namespace tests::fuzz
