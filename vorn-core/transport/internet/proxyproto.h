// PROXY protocol headers (versions 1 and 2) in front of accepted connections: a sans-I/O
// parser and a listener that requires the header on every connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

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
