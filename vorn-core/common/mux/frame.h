// The multiplexing frame: metadata (session id, status, option, target, global id, inbound
// addresses), its codec, the writer that turns one stream or flow into frames, and the
// readers that take one frame's data back out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/protocol/address.h"
#include "vorn-core/common/session/session.h"

namespace vorn::mux {

// The destination that announces a multiplexed connection (a name under a top-level domain
// reserved for names that never resolve); the server compares the domain
// only.
inline constexpr const char* kMarkerDomain = "mux.vorn.invalid";
inline constexpr uint16_t kMarkerPort = 9527;

enum class SessionStatus : uint8_t {
  New = 0x01,
  Keep = 0x02,
  End = 0x03,
  KeepAlive = 0x04,
};

enum OptionBits : uint8_t {
  OptionData = 0x01,
  OptionError = 0x02,
};

enum class TargetNetwork : uint8_t {
  TCP = 0x01,
  UDP = 0x02,
};

// Stream (TCP) or packet (UDP) data of one session.
enum class TransferType : uint8_t { Stream = 0, Packet = 1 };

inline constexpr int32_t kMaxMetadataLen = 512;
inline constexpr int32_t kMaxDataLen = 8192;

using GlobalIDBytes = std::array<uint8_t, 8>;

// The address field of the mux codec: port first, then 0x01 IPv4, 0x02 domain, 0x03 IPv6.
const protocol::AddressSerializer& AddrParser();

struct FrameMetadata {
  net::Destination Target;
  uint16_t SessionID = 0;
  uint8_t Option = 0;
  SessionStatus Status = SessionStatus::New;
  GlobalIDBytes GlobalID{};
  std::shared_ptr<session::Inbound> Inbound;

  bool HasOption(uint8_t bit) const { return (Option & bit) == bit; }

  // Appends the metadata with its length field to `b`. `b.UDP`, when set, is the address of
  // the datagram that the frame carries. Fails only when the codec refuses an address.
  base::Result<void> WriteTo(buf::Buffer& b) const;
  // Parses a metadata block without its length field.
  base::Result<void> UnmarshalFromBuffer(buf::Buffer& b, bool read_source_and_local);
  // Reads the length field and the block it announces.
  boost::asio::awaitable<base::Result<void>> Unmarshal(buf::BufferedReader& reader, bool read_source_and_local);
};

// Writes one stream or flow as frames onto the shared connection's writer.
class Writer final : public buf::Writer {
 public:
  // Client side: the first frame is New.
  static std::shared_ptr<Writer> NewWriter(uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer,
                                           TransferType transfer_type, GlobalIDBytes global_id,
                                           std::shared_ptr<session::Inbound> inbound);
  // Server side: every frame is Keep.
  static std::shared_ptr<Writer> NewResponseWriter(uint16_t id, std::shared_ptr<buf::Writer> writer,
                                                   TransferType transfer_type);

  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Sends End (with the Error option once SetError was called); always succeeds.
  boost::asio::awaitable<base::Result<void>> Close();
  void SetError() { has_error_ = true; }
  uint16_t ID() const { return id_; }

 private:
  FrameMetadata metadata() const;
  boost::asio::awaitable<base::Result<void>> writeMetaOnly();
  boost::asio::awaitable<base::Result<void>> writeData(buf::MultiBuffer mb);

  net::Destination dest_;
  std::shared_ptr<buf::Writer> writer_;
  uint16_t id_ = 0;
  bool followup_ = false;
  bool has_error_ = false;
  TransferType transfer_type_ = TransferType::Stream;
  GlobalIDBytes global_id_{};
  std::shared_ptr<session::Inbound> inbound_;
};

// Reads the one datagram of a frame; end of stream after it.
class PacketReader final : public buf::Reader {
 public:
  PacketReader(std::shared_ptr<buf::BufferedReader> reader, std::optional<net::Destination> dest)
      : reader_(std::move(reader)), dest_(std::move(dest)) {}
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
  bool eof_ = false;
  std::optional<net::Destination> dest_;
};

// The reader of one frame's data for a session of the given transfer type: the stream
// reader yields the data in one or more lists, then end of stream (it also drains a frame
// nobody delivers); the packet reader yields one datagram.
std::shared_ptr<buf::Reader> NewStreamReader(std::shared_ptr<buf::BufferedReader> reader);
std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<buf::BufferedReader> reader,
                                             std::optional<net::Destination> dest);

}  // namespace vorn::mux
