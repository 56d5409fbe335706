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
    if (n >= 0) return static_cast<size_t>(n) == packet.size();
    if (errno == EINTR) continue;
    write_errors_++;
    return false;
  }
}

asio::awaitable<base::Result<void>> RunReadLoop(base::Context ctx, int fd, size_t mtu, PacketBatchFunc deliver) {
  constexpr size_t kBatch = 64;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto ex = co_await asio::this_coro::executor;
  auto sd = std::make_shared<asio::posix::stream_descriptor>(ex, fd);
  // The descriptor is not ours: hand it back, never close it.
  struct Release {
    std::shared_ptr<asio::posix::stream_descriptor> sd;
    ~Release() { sd->release(); }
  } release{sd};
  std::weak_ptr<asio::posix::stream_descriptor> weak = sd;
  auto reg = ctx.OnDone([weak, ex](const base::Error&) {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        s->cancel(ec);
      }
    });
  });

  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(mtu));
  std::vector<std::span<const uint8_t>> batch;
  batch.reserve(kBatch);
  while (!ctx.Done()) {
    boost::system::error_code ec;
    co_await sd->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ctx.Done()) break;
    if (ec && ec != asio::error::operation_aborted) co_return base::Fail(base::Error::FromCode(ec).Wrap("read loop"));
    batch.clear();
    for (size_t i = 0; i < kBatch; i++) {
      const ssize_t n = ::read(fd, bufs[i].data(), bufs[i].size());
      if (n > 0) {
        batch.emplace_back(bufs[i].data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        i--;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (!batch.empty()) deliver(batch);
      co_return base::Fail(base::Error::FromErrno(n == 0 ? EIO : errno, "read loop"));
    }
    if (!batch.empty()) deliver(batch);
  }
  co_return base::Ok();
}

}  // namespace platform::netstack
