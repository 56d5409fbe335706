// UDP sessions of the "hysteria" transport: numbered sessions over the QUIC connection's
// datagrams, on both sides.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/channel.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/task.h"
#include "base/wait.h"
#include "platform/quic/session.h"
#include "vorn-core/common/protocol/user.h"

namespace vorn::hysteria {

inline constexpr size_t kUdpQueueSize = 1024;

// One UDP session. Reads return whole datagrams (session id included, for ParseUDPMessage);
// writes stamp the session id into the first four bytes and send one datagram.
class InterUdpConn final : public base::Conn {
 public:
  InterUdpConn(platform::quic::SessionPtr conn, uint32_t id, std::function<void()> closeFunc,
               std::shared_ptr<const protocol::MemoryUser> user = nullptr, base::Clock* clock = nullptr);

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  void Close() override;
  base::NetAddr LocalAddr() const override { return local_; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  uint32_t ID() const { return id_; }
  const std::shared_ptr<const protocol::MemoryUser>& User() const { return user_; }
  void SetLast();
  base::MonoTime GetLast() const;
  // The receive loop's hand-over: false when the queue is full or closed (dropped).
  bool Offer(std::vector<uint8_t> datagram) { return ch_.TrySend(std::move(datagram)); }
  // Ends the queue: reads return end of stream once it is drained.
  void CloseQueue() { ch_.Close(); }

 private:
  platform::quic::SessionPtr conn_;
  base::NetAddr local_, remote_;
  uint32_t id_;
  base::Channel<std::vector<uint8_t>> ch_{kUdpQueueSize};
  std::function<void()> closeFunc_;
  std::once_flag closed_;
  base::Clock* clock_;
  mutable std::mutex mutex_;
  base::MonoTime last_;
  std::shared_ptr<const protocol::MemoryUser> user_;
};

// The client's sessions of one QUIC connection: ids from 1, never reused.
class udpSessionManagerClient : public std::enable_shared_from_this<udpSessionManagerClient> {
 public:
  explicit udpSessionManagerClient(platform::quic::SessionPtr conn) : conn_(std::move(conn)) {}
  // A new session; "closed" once the connection ended.
  base::Result<std::shared_ptr<InterUdpConn>> udp();
  // Runs until the connection ends, then closes every session.
  boost::asio::awaitable<void> ReceiveLoop(base::Context ctx);

 private:
  void remove(uint32_t id);
  platform::quic::SessionPtr conn_;
  std::shared_mutex mutex_;
  std::map<uint32_t, std::shared_ptr<InterUdpConn>> m_;
  uint32_t next_ = 1;
  bool closed_ = false;
};

// The server's sessions of one authenticated connection, made by the first datagram of a
// new id and handed to `addConn`; idle ones are closed by a sweep every second.
class udpSessionManagerServer : public std::enable_shared_from_this<udpSessionManagerServer> {
 public:
  udpSessionManagerServer(platform::quic::SessionPtr conn, std::function<void(base::ConnPtr)> addConn,
                          base::Duration udpIdleTimeout, std::shared_ptr<const protocol::MemoryUser> user,
                          base::Clock* clock = nullptr);
  boost::asio::awaitable<void> ReceiveLoop(base::Context ctx);
  boost::asio::awaitable<void> Sweep(base::Context ctx);
  size_t Count();

 private:
  void remove(uint32_t id);
  platform::quic::SessionPtr conn_;
  std::function<void(base::ConnPtr)> addConn_;
  base::Duration idle_;
  std::shared_ptr<const protocol::MemoryUser> user_;
  base::Clock* clock_;
  std::shared_mutex mutex_;
  std::map<uint32_t, std::shared_ptr<InterUdpConn>> m_;
  base::Event stopCh_;
};

// Task bodies that hold their manager for as long as they run.
boost::asio::awaitable<void> RunReceive(base::Context ctx, std::shared_ptr<udpSessionManagerClient> m);
boost::asio::awaitable<void> RunReceive(base::Context ctx, std::shared_ptr<udpSessionManagerServer> m);
boost::asio::awaitable<void> RunSweep(base::Context ctx, std::shared_ptr<udpSessionManagerServer> m);

}  // namespace vorn::hysteria
