// PROXY protocol headers (versions 1 and 2) in front of accepted connections: a sans-I/O
// parser and a listener that requires the header on every connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/task.h"

namespace vorn::internet::proxyproto {

struct Header {
  size_t length = 0;   // bytes the header took
  int version = 0;     // 1 or 2
  bool local = false;  // v2 LOCAL or v1 UNKNOWN: no addresses, the connection's own apply
  base::NetAddr source;
  base::NetAddr destination;
};

// The header at the front of `data`: nullopt while more bytes are needed; an error when the
// bytes are not a PROXY protocol header.
base::Result<std::optional<Header>> Parse(std::span<const uint8_t> data);

// An accepted connection after its header: serves the bytes read past the header first and
// reports the header's addresses. It carries no security: the connection under it is the
// raw socket.
class HeaderConn final : public base::Conn {
 public:
  HeaderConn(base::ConnPtr inner, Header h, std::vector<uint8_t> rest)
      : inner_(std::move(inner)), h_(std::move(h)), rest_(std::move(rest)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override;
  void Close() override { inner_->Close(); }
  base::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return h_.local ? inner_->LocalAddr() : h_.destination; }
  base::NetAddr RemoteAddr() const override { return h_.local ? inner_->RemoteAddr() : h_.source; }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return inner_.get(); }
  int NativeHandle() override { return inner_->NativeHandle(); }
  // Whether the bytes that came with the header have all been read: the socket below then
  // holds the whole rest of the stream.
  bool Drained() const;

 private:
  base::ConnPtr inner_;
  Header h_;
  mutable std::mutex mu_;
  std::vector<uint8_t> rest_;
  size_t at_ = 0;
};

// A listener whose accepted connections must begin with a header; a connection without a
// valid one within `header_timeout` is closed and never returned by Accept. The accepted
// connections report the header's addresses.
class Listener final : public base::Listener {
 public:
  explicit Listener(base::ListenerPtr inner, base::Duration header_timeout = std::chrono::seconds(10));
  ~Listener() override;

  boost::asio::awaitable<base::Result<base::ConnPtr>> Accept(const base::Context& ctx) override;
  void Close() override;
  base::NetAddr Addr() const override { return inner_->Addr(); }
  int NativeHandle() override { return inner_->NativeHandle(); }

 private:
  void StartAccepting();

  base::ListenerPtr inner_;
  base::Duration timeout_;
  std::shared_ptr<base::Channel<base::ConnPtr>> ready_;
  // The accept loop's, held by it until it ends; the loop's end ends the header reads left.
  std::shared_ptr<base::TaskGroup> tasks_;
  std::once_flag started_;
};

}  // namespace vorn::internet::proxyproto
