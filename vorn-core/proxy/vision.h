// Vision: inside a VLESS connection that travels over TLS (or REALITY, or the VLESS
// encryption layer), the first records of proxied TLS are wrapped in padding blocks of
// random length; the inner handshake is watched and, once it runs TLS 1.3 with a suitable
// cipher, both sides switch to reading and writing the inner records on the raw socket.
//
// A padding block: [16-byte user id, first block of a writer only] command (0 continue,
// 1 end, 2 end and switch to direct copy), content length C (2 bytes), padding length P
// (2 bytes), C content bytes, P zero bytes. C + P never exceeds 8171.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/conn.h"
#include "base/context.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/stats/stats.h"
#include "vorn-core/proxy/direct_copy.h"

namespace vorn::proxy {

inline constexpr uint8_t CommandPaddingContinue = 0x00;
inline constexpr uint8_t CommandPaddingEnd = 0x01;
inline constexpr uint8_t CommandPaddingDirect = 0x02;

// The counters and switches of one direction's reader and writer pair. The reader and the
// writer are on different tasks and touch their own fields; the switch flags are read
// across tasks.
struct InboundState {
  bool WithinPaddingBuffers = true;
  std::atomic<bool> UplinkReaderDirectCopy{false};
  int32_t RemainingCommand = -1;
  int32_t RemainingContent = -1;
  int32_t RemainingPadding = -1;
  int CurrentCommand = 0;
  bool IsPadding = true;
  std::atomic<bool> DownlinkWriterDirectCopy{false};
};

struct OutboundState {
  bool WithinPaddingBuffers = true;
  std::atomic<bool> DownlinkReaderDirectCopy{false};
  int32_t RemainingCommand = -1;
  int32_t RemainingContent = -1;
  int32_t RemainingPadding = -1;
  int CurrentCommand = 0;
  bool IsPadding = true;
  std::atomic<bool> UplinkWriterDirectCopy{false};
};

// One per VLESS connection, shared by its two tasks. The filter fields are each atomic.
struct TrafficState {
  explicit TrafficState(std::span<const uint8_t, 16> user);

  std::array<uint8_t, 16> UserUUID;
  std::atomic<int> NumberOfPacketToFilter{8};
  std::atomic<bool> EnableDirectCopy{false};
  std::atomic<bool> IsTLS12orAbove{false};
  std::atomic<bool> IsTLS{false};
  std::atomic<uint16_t> Cipher{0};
  std::atomic<int32_t> RemainingServerHello{-1};
  InboundState Inbound;
  OutboundState Outbound;
};

// The name of a TLS 1.3 suite, or nothing.
std::optional<std::string_view> Tls13CipherSuiteName(uint16_t cipher);

// One padding block around `b` (none: padding alone). The user id leads the block while
// `userUUID` still holds it (it is emptied then).
buf::Buffer VisionPadding(buf::Buffer b, uint8_t command, std::optional<std::array<uint8_t, 16>>& userUUID,
                          bool longPadding, const base::Context& ctx, const std::array<uint32_t, 4>& testseed);

// Takes the padding off one buffer (blocks may span calls: the counters carry over).
buf::Buffer VisionUnpadding(buf::Buffer b, TrafficState& s, bool isUplink, const base::Context& ctx);

// Watches the inner TLS handshake in the buffers.
void VisionFilterTls(const buf::MultiBuffer& mb, TrafficState& s, const base::Context& ctx);

// Splits every buffer of 8171 bytes or more in two, so that each fits a padding block.
buf::MultiBuffer ReshapeMultiBuffer(const base::Context& ctx, buf::MultiBuffer mb);

// True when the bytes are whole application-data records and nothing else.
bool IsCompleteRecord(const buf::MultiBuffer& mb);

// Follows the record headers of one direction's TLS stream across writes, from its first
// byte, so that a write that starts inside a record or ends inside one can still be cut
// where a whole application-data record ends.
class RecordWalk {
 public:
  // `mb` continues the stream after the bytes of the earlier calls. Returns the offset in
  // `mb` just past the last record that ends in it, provided every record it touches up to
  // there is application data (the record already under way when `mb` starts included); 0
  // when there is no such place, and 0 for good once the stream does not look like TLS
  // records.
  int64_t Feed(const buf::MultiBuffer& mb);
  bool Lost() const { return lost_; }

 private:
  uint8_t header_[5] = {};
  int headerHave_ = 0;
  int64_t bodyLeft_ = 0;
  bool appData_ = false;  // the record under way is application data
  bool lost_ = false;
};

class VisionWriter final : public buf::Writer {
 public:
  VisionWriter(std::shared_ptr<buf::Writer> writer, std::shared_ptr<TrafficState> state, bool isUplink,
               base::Context ctx, base::ConnPtr conn, std::shared_ptr<session::Outbound> ob,
               std::array<uint8_t, 16> userUUID, std::array<uint32_t, 4> testseed);

  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // True once the writer writes to the raw connection.
  bool Direct() const { return direct_; }

 private:
  // Makes the inner writer one on the raw connection; returns the inbound record whose mark
  // moves to 1 once a write there succeeds.
  std::shared_ptr<session::Inbound> switchToRaw();

  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<TrafficState> trafficState_;
  base::Context ctx_;
  bool isUplink_;
  base::ConnPtr conn_;
  std::shared_ptr<session::Outbound> ob_;
  std::optional<std::array<uint8_t, 16>> writeOnceUserUUID_;
  std::shared_ptr<stats::Counter> directWriteCounter_;
  bool direct_ = false;
  RecordWalk walk_;
  std::array<uint32_t, 4> testseed_;
};

class VisionReader final : public buf::Reader {
 public:
  // `pending`: the views of the record layer under the connection (may be null: then
  // nothing is taken over at the switch).
  VisionReader(std::shared_ptr<buf::Reader> reader, std::shared_ptr<TrafficState> state, bool isUplink,
               base::Context ctx, base::ConnPtr conn, std::shared_ptr<PendingInput> pending,
               std::shared_ptr<session::Outbound> ob);

  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<TrafficState> trafficState_;
  base::Context ctx_;
  bool isUplink_;
  base::ConnPtr conn_;
  std::shared_ptr<PendingInput> pending_;
  std::shared_ptr<session::Outbound> ob_;
  std::shared_ptr<stats::Counter> directReadCounter_;
};

}  // namespace vorn::proxy
