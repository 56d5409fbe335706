// Test helpers for readers and writers: a plain counter, a loopback TCP pair, a writer that
// records the lists it gets, and a byte-stream wait on a socket.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::buf::testing {

class AtomicCounter final : public stats::Counter {
 public:
  int64_t Value() const override { return v_.load(); }
  int64_t Set(int64_t v) override { return v_.exchange(v); }
  int64_t Add(int64_t d) override { return v_.fetch_add(d) + d; }

 private:
  std::atomic<int64_t> v_{0};
};

// A connected pair of loopback TCP sockets: (dialled end, accepted end).
inline boost::asio::awaitable<std::pair<base::ConnPtr, base::ConnPtr>> TcpPair() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  if (!l) co_return std::pair<base::ConnPtr, base::ConnPtr>{};
  base::Context ctx;
  const std::string addr = (*l)->Addr().String();
  auto accept = base::Spawn((*l)->Accept(ctx));
  auto dialled = co_await base::Dial(ctx, "tcp", addr);
  auto accepted = co_await accept.Wait(ctx);
  (*l)->Close();
  EXPECT_TRUE(dialled.has_value());
  EXPECT_TRUE(accepted.has_value() && accepted->has_value());
  if (!dialled || !accepted || !accepted->has_value()) co_return std::pair<base::ConnPtr, base::ConnPtr>{};
  co_return std::pair<base::ConnPtr, base::ConnPtr>{*dialled, **accepted};
}

// Waits (a bounded real time: the kernel's loopback) until the socket has at least `n`
// bytes queued for reading: the kernel wakes the wait once that many are there.
inline bool WaitReadable(base::Conn& conn, int n) {
  const int fd = conn.NativeHandle();
  int low = std::max(1, n);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, 2000);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  int avail = 0;
  return ::ioctl(fd, FIONREAD, &avail) == 0 && avail >= n;
}

// Records each list it is given (as the sizes of its buffers and its text) and releases
// it; fails write number `fail_at` (1-based) when set.
class RecordingWriter final : public Writer {
 public:
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override {
    calls++;
    std::vector<int32_t> sizes;
    for (const Buffer& b : mb) sizes.push_back(b.Len());
    lists.push_back(sizes);
    data += mb.String();
    ReleaseMulti(mb);
    if (fail_at && calls == *fail_at) co_return base::Fail(failure);
    co_return base::Ok();
  }

  int calls = 0;
  std::vector<std::vector<int32_t>> lists;
  std::string data;
  std::optional<int> fail_at;
  base::Error failure = base::Error::New("write failed");
};

// A datagram socket seen as a connection to one peer, as the transport layer presents a UDP
// flow: each read takes one datagram, each write sends one. `connect` also connects the
// socket in the kernel.
class DatagramConn final : public base::Conn {
 public:
  DatagramConn(base::PacketConnPtr conn, base::NetAddr peer) : conn_(std::move(conn)), peer_(std::move(peer)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto r = co_await conn_->ReadFrom(ctx, buf);
    if (!r) co_return base::Fail(r.error());
    co_return r->n;
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    auto r = co_await conn_->WriteTo(ctx, data, peer_);
    co_return r;
  }
  void Close() override { conn_->Close(); }
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return peer_; }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { conn_->SetWriteDeadline(t); }
  int NativeHandle() override { return conn_->NativeHandle(); }

 private:
  base::PacketConnPtr conn_;
  base::NetAddr peer_;
};

// Connects a loopback datagram socket to a loopback port in the kernel.
inline bool ConnectDatagram(int fd, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

}  // namespace vorn::buf::testing
