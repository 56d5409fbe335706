// One WebSocket connection as a byte stream: every write goes out as one binary message,
// reads take the bytes of the messages in turn (early data first). Pings are answered, a
// close message ends the stream, and an optional heartbeat pings the peer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace vorn::internet::websocket {

struct ConnOptions {
  // The client masks what it sends and expects unmasked frames; the server the reverse.
  bool client = true;
  // What RemoteAddr reports; the underlying connection's when empty.
  base::NetAddr remote;
  // Bytes that the handshake carried (early data): the first bytes read.
  std::vector<uint8_t> early;
  // Bytes of the underlying stream read past the handshake: the start of the frames.
  std::vector<uint8_t> initial;
  // Between pings; zero: no pings.
  base::Duration heartbeat{0};
  // Of the heartbeat and the close message's bound; the system clock when null.
  base::Clock* clock = nullptr;
  // The loop of the connection's own tasks (heartbeat, close message); the caller's when empty.
  boost::asio::any_io_executor executor;
};

class Connection final : public base::Conn {
 public:
  struct State;
  Connection(base::ConnPtr inner, ConnOptions opts);
  ~Connection() override;

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  // Sends a close message (status 1000) within 5 s, then closes the underlying connection;
  // a write in progress is ended at once instead.
  void Close() override;
  // A WebSocket has no half-close: closes the connection.
  base::Result<void> CloseWrite() override;
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  void SetReadDeadline(std::optional<base::MonoTime> t) override;
  void SetWriteDeadline(std::optional<base::MonoTime> t) override;
  base::Conn* Inner() override;

  // One whole message: its bytes, and whether it was text. Fails past `limit` bytes.
  struct Message {
    std::vector<uint8_t> data;
    bool text = false;
  };
  boost::asio::awaitable<base::Result<Message>> ReadMessage(const base::Context& ctx, size_t limit);
  // Sends one message, empty ones too.
  boost::asio::awaitable<base::Result<void>> WriteMessage(const base::Context& ctx, bool text,
                                                          std::span<const uint8_t> data);

 private:
  std::shared_ptr<State> st_;
};

// NewConnection of the transport: the connection over `inner`, with its heartbeat started.
std::shared_ptr<Connection> NewConnection(base::ConnPtr inner, ConnOptions opts);

}  // namespace vorn::internet::websocket
