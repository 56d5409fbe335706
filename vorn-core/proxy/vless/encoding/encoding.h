// The VLESS wire format as the client writes and reads it: the request header with its
// addons, the response header, the body framing of UDP, and the copy loop of one direction
// that hands over to the direct copy of the raw connection under the Vision flow.
//
// Request header: version 0, 16 user id bytes, addons length N and N addon bytes, command
// (1 TCP, 2 UDP, 3 mux, 4 reverse), then for commands 1 and 2 the port (big-endian) and the
// address (type 1 IPv4, 2 domain with a length byte, 3 IPv6). Response: version, addons.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/protocol/address.h"
#include "vorn-core/common/protocol/headers.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/vision.h"
#include "vorn-core/proxy/vless/encoding/config.pb.h"

namespace vorn::signal {
class ActivityUpdater;
}

namespace vorn::vless::encoding {

using Addons = proxy::vless::encoding::Addons;

inline constexpr uint8_t kVersion = 0;

// Port first; 1 IPv4, 2 domain, 3 IPv6.
const protocol::AddressSerializer& AddrParser();

// The addons part of a header, appended to `b`: the serialised addons behind one length
// byte for the Vision flow, else a single zero byte.
base::Result<void> EncodeHeaderAddons(buf::Buffer& b, const Addons& addons);

// The whole request header, as the bytes that one write sends.
base::Result<buf::Buffer> BuildRequestHeader(const protocol::RequestHeader& request, const Addons& addons);
// Writes the header with one write.
boost::asio::awaitable<base::Result<void>> EncodeRequestHeader(buf::BytesWriter& writer,
                                                               const protocol::RequestHeader& request,
                                                               const Addons& addons);

// Reads the addons of a header from the connection (no more than they take).
boost::asio::awaitable<base::Result<Addons>> DecodeHeaderAddons(base::Conn& conn, base::Context ctx);
// Reads the response header; the body follows at once.
boost::asio::awaitable<base::Result<Addons>> DecodeResponseHeader(base::Conn& conn, base::Context ctx,
                                                                  const protocol::RequestHeader& request);

// UDP bodies: each packet behind its 2-byte big-endian length. Packets that are empty or
// longer than 8190 bytes are dropped.
class MultiLengthPacketWriter final : public buf::Writer {
 public:
  explicit MultiLengthPacketWriter(std::shared_ptr<buf::Writer> writer) : writer_(std::move(writer)) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> writer_;
};

// One packet per read, in buffers of at most 8192 bytes.
class LengthPacketReader final : public buf::Reader {
 public:
  LengthPacketReader(base::ConnPtr conn, base::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  base::ConnPtr conn_;
  base::Context ctx_;
  std::array<uint8_t, 2> cache_{};
};

// The body writer of the request: length framing for UDP; a Vision writer for the Vision
// flow; otherwise `writer` itself.
std::shared_ptr<buf::Writer> EncodeBodyAddons(std::shared_ptr<buf::Writer> writer,
                                              const protocol::RequestHeader& request, const Addons& addons,
                                              std::shared_ptr<proxy::TrafficState> state, bool isUplink,
                                              base::Context ctx, base::ConnPtr conn,
                                              std::shared_ptr<session::Outbound> ob,
                                              const std::array<uint32_t, 4>& testseed);

// The body reader of the response: length framing for UDP, else a reader over the stream.
std::shared_ptr<buf::Reader> DecodeBodyAddons(base::ConnPtr conn, base::Context ctx,
                                              const protocol::RequestHeader& request);

// Copies one direction; moves to the direct copy of the raw connection once the Vision
// reader has switched this direction. The end of stream (also wrapped) is success.
boost::asio::awaitable<base::Result<void>> VisionCopy(buf::Reader& reader, std::shared_ptr<buf::Writer> writer,
                                                      std::shared_ptr<signal::ActivityUpdater> timer,
                                                      base::ConnPtr conn, std::shared_ptr<proxy::TrafficState> state,
                                                      bool isUplink, base::Context ctx);

}  // namespace vorn::vless::encoding
