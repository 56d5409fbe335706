/*
 * Multiplexes UDP sessions over the datagrams of one QUIC connection, using a four-byte id at the
 * front of each datagram. A manager's receive loop looks up the id and offers the datagram to that
 * session's bounded queue, from which Read takes it. The client side creates sessions on request,
 * the server side on the first datagram of an id, and the server also sweeps idle ones. Closing a
 * session calls back into its manager, which unregisters it and ends its queue.
 */
#include "vorn-core/transport/internet/hysteria/udp.h"

#include <cstring>

#include "base/context.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::hysteria {

namespace {

// Reads the id big-endian, so bytes 0, 0, 1, 2 give 258. Callers must have checked that there are
// at least four bytes.
uint32_t SessionOf(const std::vector<uint8_t>& d) {
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

}  // namespace

// Initialisation follows the member declarations: conn_ is filled before the addresses are read
// from it, and clock_ before last_ is taken.
InterUdpConn::InterUdpConn(platform::quic::SessionPtr conn, uint32_t id, std::function<void()> closeFunc,
                           std::shared_ptr<const protocol::MemoryUser> user, base::Clock* clock)
    : conn_(std::move(conn)),
      local_(conn_->LocalAddr()),
      remote_(conn_->RemoteAddr()),
      id_(id),
      closeFunc_(std::move(closeFunc)),
      clock_(clock ? clock : &base::SystemClock()),
      last_(clock_->Now()),
      user_(std::move(user)) {}

void InterUdpConn::SetLast() {
  std::lock_guard lk(mutex_);
  last_ = clock_->Now();
}

base::MonoTime InterUdpConn::GetLast() const {
  std::lock_guard lk(mutex_);
  return last_;
}

boost::asio::awaitable<base::Result<size_t>> InterUdpConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto d = co_await ch_.Receive(ctx);
  if (!d) co_return base::Fail(d.error());
  // Datagrams are not split over reads; one exactly as large as buf still fits.
  if (d->size() > buf.size()) co_return base::Fail(errors::New("short buffer"));
  std::memcpy(buf.data(), d->data(), d->size());
  SetLast();
  co_return d->size();
}

boost::asio::awaitable<base::Result<void>> InterUdpConn::Write(const base::Context& ctx,
                                                               std::span<const uint8_t> data) {
  (void)ctx;
  SetLast();
  // The caller leaves the first four bytes for the id; whatever it put there is overwritten in the
  // copy.
  if (data.size() < 4) co_return base::Fail(errors::New("datagram too short for a session id"));
  std::vector<uint8_t> out(data.begin(), data.end());
  out[0] = static_cast<uint8_t>(id_ >> 24);
  out[1] = static_cast<uint8_t>(id_ >> 16);
  out[2] = static_cast<uint8_t>(id_ >> 8);
  out[3] = static_cast<uint8_t>(id_);
  co_return conn_->SendDatagram(out);
}

void InterUdpConn::Close() {
  // Runs the callback once even with concurrent closes. The queue itself is ended by the manager's
  // remove().
  std::call_once(closed_, [this] {
    if (closeFunc_) closeFunc_();
  });
}

base::Result<std::shared_ptr<InterUdpConn>> udpSessionManagerClient::udp() {
  // Checking closed_ and inserting under one lock keeps a new session from slipping in after the
  // receive loop has emptied the map.
  std::unique_lock lk(mutex_);
  if (closed_) return base::Fail(errors::New("closed"));
  const uint32_t id = next_++;
  // The map owns the session, so a strong pointer back to the manager would form a cycle.
  std::weak_ptr<udpSessionManagerClient> self = weak_from_this();
  auto c = std::make_shared<InterUdpConn>(conn_, id, [self, id] {
    if (auto m = self.lock()) m->remove(id);
  });
  m_[id] = c;
  return c;
}

void udpSessionManagerClient::remove(uint32_t id) {
  std::shared_ptr<InterUdpConn> c;
  {
    std::unique_lock lk(mutex_);
    auto it = m_.find(id);
    if (it == m_.end()) return;
    c = it->second;
    m_.erase(it);
  }
  c->CloseQueue();
}

boost::asio::awaitable<void> udpSessionManagerClient::ReceiveLoop(base::Context ctx) {
  for (;;) {
    auto d = co_await conn_->ReceiveDatagram(ctx);
    if (!d) break;
    if (d->size() < 4) continue;
    std::shared_ptr<InterUdpConn> c;
    {
      std::shared_lock lk(mutex_);
      auto it = m_.find(SessionOf(*d));
      if (it != m_.end()) c = it->second;
    }
    // Offer does not wait, so a slow reader loses its own datagrams but does not hold up other
    // sessions.
    if (c) (void)c->Offer(std::move(*d));
  }
  std::map<uint32_t, std::shared_ptr<InterUdpConn>> all;
  {
    std::unique_lock lk(mutex_);
    closed_ = true;
    all.swap(m_);
  }
  for (auto& [_, c] : all) c->CloseQueue();
}

udpSessionManagerServer::udpSessionManagerServer(platform::quic::SessionPtr conn,
                                                 std::function<void(base::ConnPtr)> addConn,
                                                 base::Duration udpIdleTimeout,
                                                 std::shared_ptr<const protocol::MemoryUser> user, base::Clock* clock)
    : conn_(std::move(conn)),
      addConn_(std::move(addConn)),
      idle_(udpIdleTimeout),
      user_(std::move(user)),
      clock_(clock ? clock : &base::SystemClock()) {}

size_t udpSessionManagerServer::Count() {
  std::shared_lock lk(mutex_);
  return m_.size();
}

// Once the id is erased, a later datagram carrying it starts a new session.
void udpSessionManagerServer::remove(uint32_t id) {
  std::shared_ptr<InterUdpConn> c;
  {
    std::unique_lock lk(mutex_);
    auto it = m_.find(id);
    if (it == m_.end()) return;
    c = it->second;
    m_.erase(it);
  }
  c->CloseQueue();
}

boost::asio::awaitable<void> udpSessionManagerServer::ReceiveLoop(base::Context ctx) {
  for (;;) {
    auto d = co_await conn_->ReceiveDatagram(ctx);
    if (!d) break;
    if (d->size() < 4) continue;
    const uint32_t id = SessionOf(*d);
    std::shared_ptr<InterUdpConn> c;
    {
      std::shared_lock lk(mutex_);
      auto it = m_.find(id);
      if (it != m_.end()) c = it->second;
    }
    if (!c) {
      std::unique_lock lk(mutex_);
      // Looked up again because the shared lock was released before this exclusive one was taken.
      auto& slot = m_[id];
      if (!slot) {
        std::weak_ptr<udpSessionManagerServer> self = weak_from_this();
        slot = std::make_shared<InterUdpConn>(
            conn_, id,
            [self, id] {
              if (auto m = self.lock()) m->remove(id);
            },
            user_, clock_);
        // Called with mutex_ held, so addConn_ must not close the session inline: remove() takes
        // the same lock. The datagram that created the session is queued just after.
        addConn_(slot);
      }
      c = slot;
    }
    (void)c->Offer(std::move(*d));
  }
  std::map<uint32_t, std::shared_ptr<InterUdpConn>> all;
  {
    std::unique_lock lk(mutex_);
    // Ends the sweep as well, which waits on this event.
    stopCh_.Set();
    all.swap(m_);
  }
  for (auto& [_, c] : all) c->CloseQueue();
}

boost::asio::awaitable<void> udpSessionManagerServer::Sweep(base::Context ctx) {
  base::Ticker tick(*clock_, std::chrono::seconds(1));
  for (;;) {
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(tick, stopCh_, done);
    // Index 0 is the tick; the stop event or a finished context ends the sweep.
    if (i != 0) co_return;
    const auto now = clock_->Now();
    std::vector<std::shared_ptr<InterUdpConn>> idle;
    {
      std::shared_lock lk(mutex_);
      for (auto& [_, c] : m_) {
        if (now - c->GetLast() > idle_) idle.push_back(c);
      }
    }
    // Closed after the shared lock is released, because Close reaches remove(), which needs the
    // lock exclusively.
    for (auto& c : idle) c->Close();
  }
}

boost::asio::awaitable<void> RunReceive(base::Context ctx, std::shared_ptr<udpSessionManagerClient> m) {
  co_await m->ReceiveLoop(ctx);
}
boost::asio::awaitable<void> RunReceive(base::Context ctx, std::shared_ptr<udpSessionManagerServer> m) {
  co_await m->ReceiveLoop(ctx);
}
boost::asio::awaitable<void> RunSweep(base::Context ctx, std::shared_ptr<udpSessionManagerServer> m) {
  co_await m->Sweep(ctx);
}

}  // namespace vorn::hysteria
