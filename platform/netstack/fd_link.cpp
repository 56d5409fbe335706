/*
 * Moves whole packets between a non-blocking descriptor and the stack. Outgoing, each packet is
 * one write, with no queue behind it. Incoming, RunReadLoop sleeps in ReadableWatch::Wait, drains
 * up to 64 packets and hands them to `deliver` before it sleeps again; the end of the context
 * cancels that sleep.
 */
#include "platform/netstack/fd_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/netstack/buffer.h"

namespace asio = boost::asio;

namespace platform::netstack {

FdLink::FdLink(int fd) : fd_(fd) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool FdLink::WritePacket(std::span<const uint8_t> packet) {
  for (;;) {
    const ssize_t n = ::write(fd_, packet.data(), packet.size());
    // A short write also returns false, but does not count in write_errors_.
    if (n >= 0) return static_cast<size_t>(n) == packet.size();
    if (errno == EINTR) continue;
    write_errors_++;
    return false;
  }
}

struct ReadableWatch::Descriptor {
  Descriptor(const asio::any_io_executor& ex, int fd) : sd(ex, fd) {}
  asio::posix::stream_descriptor sd;
};

ReadableWatch::ReadableWatch(const asio::any_io_executor& ex, int fd, const base::Context& ctx)
    : sd_(std::make_shared<Descriptor>(ex, fd)) {
  std::weak_ptr<Descriptor> weak = sd_;
  // The callback holds only a weak reference, so it does not keep the descriptor alive, and it
  // posts the cancel so that it runs on the wait's own executor.
  reg_ = ctx.OnDone([weak, ex](const base::Error&) {
    asio::post(ex, [weak] {
      if (auto d = weak.lock()) {
        boost::system::error_code ec;
        d->sd.cancel(ec);
      }
    });
  });
}

ReadableWatch::~ReadableWatch() {
  // The registration goes first, so no cancel is posted for a descriptor handed back.
  reg_.Reset();
  // Without release() the destructor of the stream descriptor would close `fd`, which belongs to
  // the caller.
  sd_->sd.release();
}

asio::awaitable<boost::system::error_code> ReadableWatch::Wait() {
  boost::system::error_code ec;
  co_await sd_->sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<base::Result<void>> RunReadLoop(base::Context ctx, int fd, size_t mtu, PacketBatchFunc deliver) {
  constexpr size_t kBatch = 64;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ReadableWatch watch(co_await asio::this_coro::executor, fd, ctx);
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(mtu));
  std::vector<std::span<const uint8_t>> batch;
  batch.reserve(kBatch);
  while (!ctx.Done()) {
    const boost::system::error_code ec = co_await watch.Wait();
    if (ctx.Done()) break;
    // An aborted wait while the context is still live falls through to the reads.
    if (ec && ec != asio::error::operation_aborted) co_return base::Fail(base::Error::FromCode(ec).Wrap("read loop"));
    batch.clear();
    for (size_t i = 0; i < kBatch; i++) {
      const ssize_t n = ::read(fd, bufs[i].data(), bufs[i].size());
      if (n > 0) {
        batch.emplace_back(bufs[i].data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        // Cancels the coming i++ so the same buffer is tried again; at 0 the unsigned wrap undoes
        // itself.
        i--;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Packets gathered before the failure are still delivered. A read of 0 bytes sets no errno,
      // so it is reported as EIO.
      if (!batch.empty()) deliver(batch);
      co_return base::Fail(base::Error::FromErrno(n == 0 ? EIO : errno, "read loop"));
    }
    if (!batch.empty()) deliver(batch);
  }
  co_return base::Ok();
}

}  // namespace platform::netstack
