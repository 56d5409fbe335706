// XUDP: the datagrams of one UDP source carried over one stream as multiplexing frames of
// session 0, each frame naming its peer, and the global id that names the flow across
// connections.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/mux/frame.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::xudp {

using GlobalIDBytes = mux::GlobalIDBytes;

// Datagrams longer than this are dropped by the writer.
inline constexpr int32_t kMaxDatagram = buf::Size - 666;

class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(std::shared_ptr<buf::Writer> writer, net::Destination dest, GlobalIDBytes global_id)
      : Writer(std::move(writer)), Dest(std::move(dest)), GlobalID(global_id) {}

  // One frame per datagram, all of them in one write of the stream; empty and oversized
  // datagrams are dropped.
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

  std::shared_ptr<buf::Writer> Writer;
  net::Destination Dest;  // its network becomes unknown once the first frame is out
  GlobalIDBytes GlobalID;
};

class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(std::shared_ptr<buf::BufferedReader> reader) : Reader(std::move(reader)) {}

  // One datagram (with its peer when the frame names one); end of stream when the server
  // ends the flow.
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

  std::shared_ptr<buf::BufferedReader> Reader;
};

// The global id of the request in `ctx`: a keyed hash of its UDP source for the full-cone
// inbounds, all zero otherwise.
GlobalIDBytes GetGlobalID(const base::Context& ctx);

// The id of a source text under the current base key.
GlobalIDBytes GlobalIDOf(const std::string& source);

// Settings read at start-up: the show switch now, the base key 100 ms later (scheduled on
// `clock`). A base key that does not decode to 32 bytes stops the process.
void Init(base::Clock& clock);

// Reads vorn.xudp.basekey and replaces the base key when it is set; an error for a value
// that does not decode to 32 bytes (Init stops the process on it).
base::Result<void> LoadBaseKey();

// True when vorn.xudp.show is "true" in any case.
bool ShowEnabled();

// Decodes unpadded URL-safe base64; nothing for other text.
std::optional<std::string> DecodeRawURLBase64(std::string_view text);

}  // namespace vorn::xudp
