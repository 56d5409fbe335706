// Fakes shared by the dial-path tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/conn.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/transport/internet/system_dialer.h"

namespace vorn::internet::testing {

// A connection that only remembers whether it was closed.
class StubConn final : public base::Conn {
 public:
  explicit StubConn(std::string tag = {}) : tag(std::move(tag)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t>) override {
    // Reports end of stream at once and leaves the buffer untouched, so a read loop under test
    // ends on its first pass.
    co_return base::Fail(base::Error::OfKind(base::ErrorKind::kEndOfStream));
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t>) override {
    co_return base::Ok();
  }
  void Close() override { closed = true; }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}
  std::string tag;
  // Atomic, so a test can poll it while another thread runs Close.
  std::atomic<bool> closed{false};
};

// Log lines of the core, captured while alive.
struct CoreLog : log::Handler {
  CoreLog() = default;
  void Handle(log::MessagePtr m) override {
    std::lock_guard lk(mu);
    // Keeps the rendered text, so the tests need not hold on to the message.
    lines.push_back(m->String());
  }
  bool Has(std::string_view s) const {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  // Counts matching lines, not occurrences: a line holding `s` twice adds 1, and an empty `s`
  // matches each line.
  size_t Count(std::string_view s) const {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
  // Guards `lines`; mutable so that the const Has and Count can lock it. A test reading `lines`
  // directly while logging goes on must take it too.
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace vorn::internet::testing
