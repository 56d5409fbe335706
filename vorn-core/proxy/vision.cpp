/*
 * Frames outgoing traffic in padded blocks, strips that framing from incoming traffic, and watches
 * the inner bytes for TLS handshakes to decide when padding can end. Writer and reader share one
 * TrafficState: the filter sets its TLS fields, the writer ends padding on application-data
 * records, and the command byte of the last block tells the reader on the far side what follows.
 * If TLS 1.3 with a suitable cipher was seen, that command also moves both ends to the raw
 * connection, so the final block has to leave through the old writer before any raw byte.
 */
#include "vorn-core/proxy/vision.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::proxy {
namespace {

constexpr uint8_t kTlsClientHandShakeStart[] = {0x16, 0x03};
constexpr uint8_t kTlsServerHandShakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kTlsApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr uint8_t kTls13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr uint8_t kTlsHandshakeTypeClientHello = 0x01;
constexpr uint8_t kTlsHandshakeTypeServerHello = 0x02;
constexpr uint16_t kTlsAes128Ccm8 = 0x1305;
// A padded block carries at most a 16-byte user id and a 5-byte header besides its content and
// padding. Holding those two to this sum makes even the first block fit one standard buffer.
constexpr int32_t kMaxBlock = buf::Size - 21;  // 8171

// The size test comes first, so a buffer shorter than the prefix gives false and memcmp never
// reads past its end.
bool startsWith(std::span<const uint8_t> b, std::span<const uint8_t> p) {
  return b.size() >= p.size() && std::memcmp(b.data(), p.data(), p.size()) == 0;
}

}  // namespace

// The id is kept because VisionUnpadding compares it with the first 16 bytes of a stream to tell
// whether the stream is padded.
TrafficState::TrafficState(std::span<const uint8_t, 16> user) { std::copy(user.begin(), user.end(), UserUUID.begin()); }

// Gives nullopt for any other value, including a cipher field that was never filled in.
// VisionFilterTls relies on this: without a name it does not enable direct copy.
std::optional<std::string_view> Tls13CipherSuiteName(uint16_t cipher) {
  switch (cipher) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return std::nullopt;
  }
}

// Builds one block: the user id if still unsent, a command byte, two 16-bit lengths, the content,
// then the padding. It consumes `b`; a null `b` makes a block of padding alone. The content must
// not exceed kMaxBlock, or the clamp below would get an upper bound under its lower one.
// ReshapeMultiBuffer ensures this for the writer's data.
buf::Buffer VisionPadding(buf::Buffer b, uint8_t command, std::optional<std::array<uint8_t, 16>>& userUUID,
                          bool longPadding, const base::Context& ctx, const std::array<uint32_t, 4>& testseed) {
  const int32_t contentLen = b.IsNull() ? 0 : b.Len();
  int64_t paddingLen = 0;
  // A bound of 0 cannot be drawn from: it gives no random part.
  auto draw = [](uint32_t bound) -> int64_t { return bound == 0 ? 0 : crypto::RandBetween(0, bound); };
  // Short content is filled up towards a target size, so the content length is subtracted. With
  // testseed {900, 500, 900, 256}, 100 bytes of content and a draw of 200, the padding is 200 +
  // 900 - 100 = 1000. Longer content, or a call without longPadding, gets just the small draw from
  // testseed[3].
  if (contentLen < static_cast<int64_t>(testseed[0]) && longPadding) {
    paddingLen = draw(testseed[1]) + static_cast<int64_t>(testseed[2]) - contentLen;
  } else {
    paddingLen = draw(testseed[3]);
  }
  // The sum can fall below zero when testseed[2] is smaller than the content, and can exceed the
  // room left in the block; both ends are cut here, before the value is narrowed to 16 bits.
  paddingLen = std::clamp<int64_t>(paddingLen, 0, kMaxBlock - contentLen);
  buf::Buffer nb = buf::New();
  if (userUUID) {
    (void)nb.Write(*userUUID);
    // Clearing the caller's optional makes the id a one-time prefix: later blocks from the same
    // writer start directly with the command byte.
    userUUID.reset();
  }
  // Lengths go high byte first, as VisionUnpadding reads them: 300 bytes of content become 0x01
  // 0x2c.
  const uint8_t head[5] = {command, static_cast<uint8_t>(contentLen >> 8), static_cast<uint8_t>(contentLen),
                           static_cast<uint8_t>(paddingLen >> 8), static_cast<uint8_t>(paddingLen)};
  (void)nb.Write(head);
  if (!b.IsNull()) {
    (void)nb.Write(b.Bytes());
    b.Release();
  }
  (void)nb.Extend(static_cast<int32_t>(paddingLen));
  errors::LogDebug(ctx, "VisionPadding ", contentLen, " ", paddingLen, " ", static_cast<int>(command));
  return nb;
}

namespace {

// The counters of the half a reader uses.
struct unpadCounters {
  int32_t& RemainingCommand;
  int32_t& RemainingContent;
  int32_t& RemainingPadding;
  int& CurrentCommand;
};

unpadCounters countersOf(TrafficState& s, bool isUplink) {
  if (isUplink) {
    return {s.Inbound.RemainingCommand, s.Inbound.RemainingContent, s.Inbound.RemainingPadding,
            s.Inbound.CurrentCommand};
  }
  return {s.Outbound.RemainingCommand, s.Outbound.RemainingContent, s.Outbound.RemainingPadding,
          s.Outbound.CurrentCommand};
}

}  // namespace

// A byte-driven state machine whose position lives in TrafficState, so a block may be split at any
// point across buffers or reads. It takes ownership of `b` and returns the content found in it,
// which is empty when the buffer held nothing but header or padding bytes.
buf::Buffer VisionUnpadding(buf::Buffer b, TrafficState& s, bool isUplink, const base::Context& ctx) {
  unpadCounters c = countersOf(s, isUplink);
  // All three counters at -1 mean that no padded stream is open: either none has begun or the last
  // one was closed by a non-zero command.
  if (c.RemainingCommand == -1 && c.RemainingContent == -1 && c.RemainingPadding == -1) {
    // A stream opens when the id and a full 5-byte header lie in one buffer. Anything else is
    // handed back untouched and leaves the counters at -1, so the next buffer is tested again.
    if (b.Len() >= 21 && std::memcmp(b.Bytes().data(), s.UserUUID.data(), 16) == 0) {
      b.Advance(16);
      c.RemainingCommand = 5;
    } else {
      return b;
    }
  }
  buf::Buffer out = buf::New();
  while (b.Len() > 0) {
    if (c.RemainingCommand > 0) {
      const uint8_t data = b.Byte(0);
      b.Advance(1);
      // RemainingCommand counts down from 5 and so names the header byte being read: 5 is the
      // command, 4 and 3 the content length, 2 and 1 the padding length. The high byte assigns and
      // the low byte is or-ed in, which discards what the previous block left in the counter.
      switch (c.RemainingCommand) {
        case 5:
          c.CurrentCommand = data;
          break;
        case 4:
          c.RemainingContent = static_cast<int32_t>(data) << 8;
          break;
        case 3:
          c.RemainingContent |= data;
          break;
        case 2:
          c.RemainingPadding = static_cast<int32_t>(data) << 8;
          break;
        case 1:
          c.RemainingPadding |= data;
          errors::LogDebug(ctx, "Vision Unpadding new block, content ", c.RemainingContent, " padding ",
                           c.RemainingPadding, " command ", c.CurrentCommand);
          break;
      }
      c.RemainingCommand--;
    } else if (c.RemainingContent > 0) {
      const int32_t n = std::min(c.RemainingContent, b.Len());
      (void)out.Write(b.BytesTo(n));
      b.Advance(n);
      c.RemainingContent -= n;
    } else {
      const int32_t n = std::min(std::max(c.RemainingPadding, 0), b.Len());
      b.Advance(n);
      c.RemainingPadding -= n;
    }
    // Tested after every step, so a block with no content and no padding ends right at its header.
    // For the header 00 00 03 00 02, three bytes are copied and two dropped; then all counters are
    // 0 and the next byte is a new command.
    if (c.RemainingCommand <= 0 && c.RemainingContent <= 0 && c.RemainingPadding <= 0) {
      if (c.CurrentCommand == 0) {
        c.RemainingCommand = 5;
      } else {
        c.RemainingCommand = -1;
        c.RemainingContent = -1;
        c.RemainingPadding = -1;
        // After a non-zero command the peer pads no more, so whatever follows the block in this
        // buffer is plain data and is passed on whole.
        if (b.Len() > 0) {
          (void)out.Write(b.Bytes());
          b.Clear();
        }
        break;
      }
    }
  }
  b.Release();
  return out;
}

// Looks for a ServerHello and decides from it between TLS 1.3 and older versions. The packet
// budget, the hello's remaining length and the cipher are in the shared state, so both directions
// draw on one budget and a hello may span several buffers. It needs plain inner bytes: the writer
// calls it before padding, the reader after unpadding.
void VisionFilterTls(const buf::MultiBuffer& mb, TrafficState& s, const base::Context& ctx) {
  for (const buf::Buffer& b : mb) {
    if (b.IsNull()) continue;
    s.NumberOfPacketToFilter.fetch_sub(1);
    const std::span<const uint8_t> bytes = b.Bytes();
    const int32_t len = b.Len();
    if (len >= 6) {
      if (startsWith(bytes, kTlsServerHandShakeStart) && bytes[5] == kTlsHandshakeTypeServerHello) {
        // The record's length field excludes its own 5-byte header, which is added because the
        // count below starts at the beginning of the buffer.
        const int32_t remaining = (static_cast<int32_t>(bytes[3]) << 8 | bytes[4]) + 5;
        s.RemainingServerHello = remaining;
        s.IsTLS12orAbove = true;
        s.IsTLS = true;
        // The session id length is at offset 43, after 5 bytes of record header, 4 of handshake
        // header, 2 of version and 32 of random. The cipher follows the session id: with a 32-byte
        // id, `at` is 76 and the cipher is in bytes 76 and 77. The id length comes from the peer,
        // hence the second bound check before reading.
        if (len >= 79 && remaining >= 79) {
          const int32_t sessionIdLen = bytes[43];
          const int32_t at = 43 + sessionIdLen + 1;
          if (at + 2 <= len) s.Cipher = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
        } else {
          errors::LogDebug(ctx, "VisionFilterTls short server hello, tls 1.2 or older? ", len, " ", remaining);
        }
      } else if (startsWith(bytes, kTlsClientHandShakeStart) && bytes[5] == kTlsHandshakeTypeClientHello) {
        s.IsTLS = true;
        errors::LogDebug(ctx, "VisionFilterTls found tls client hello! ", mb.Len());
      }
    }
    const int32_t remaining = s.RemainingServerHello.load();
    if (remaining > 0) {
      // The search stays inside the hello, so bytes of later records in the same buffer cannot
      // match. The remainder may go negative, which below means that the hello has ended.
      const int32_t end = std::min(remaining, len);
      s.RemainingServerHello = remaining - len;
      const auto scanned = bytes.first(static_cast<size_t>(end));
      const bool tls13 = std::search(scanned.begin(), scanned.end(), std::begin(kTls13SupportedVersions),
                                     std::end(kTls13SupportedVersions)) != scanned.end();
      if (tls13) {
        const uint16_t cipher = s.Cipher.load();
        const auto name = Tls13CipherSuiteName(cipher);
        // Direct copy needs a known TLS 1.3 suite other than CCM_8. For the rest, padding still
        // ends, but the stream stays on the current writer and reader.
        if (name && cipher != kTlsAes128Ccm8) s.EnableDirectCopy = true;
        if (name) {
          errors::LogDebug(ctx, "VisionFilterTls found tls 1.3! ", len, " ", std::string(*name));
        } else {
          errors::LogDebug(ctx, "VisionFilterTls found tls 1.3! ", len, " ",
                           "Old cipher: ", base::Sprintf("%x", static_cast<unsigned>(cipher)));
        }
        // A verdict has been reached, so the budget is zeroed; callers test it before calling and
        // stop filtering from then on.
        s.NumberOfPacketToFilter = 0;
        return;
      }
      // The whole hello has passed without the TLS 1.3 marker, so the version is taken as 1.2 and
      // EnableDirectCopy is left as it was.
      if (s.RemainingServerHello.load() <= 0) {
        errors::LogDebug(ctx, "VisionFilterTls found tls 1.2! ", len);
        s.NumberOfPacketToFilter = 0;
        return;
      }
      errors::LogDebug(ctx, "VisionFilterTls inconclusive server hello ", len, " ", s.RemainingServerHello.load());
    }
    if (s.NumberOfPacketToFilter.load() <= 0) {
      errors::LogDebug(ctx, "VisionFilterTls stop filtering", mb.Len());
    }
  }
}

namespace {

// The offset of the last application-data record header (17 03 03) in `bytes`, or -1.
int32_t lastRecordStart(std::span<const uint8_t> bytes) {
  // Leaving out the last two positions keeps the reads at i + 1 and i + 2 in range: 10 bytes give
  // the candidates 0 to 7. Each failed hit lowers `end` to that position, so the scan moves
  // backwards and terminates.
  size_t end = bytes.size() < 3 ? 0 : bytes.size() - 2;  // candidates are [0, end)
  while (end > 0) {
    const void* hit = memrchr(bytes.data(), kTlsApplicationDataStart[0], end);
    if (!hit) return -1;
    const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes.data());
    if (bytes[i + 1] == kTlsApplicationDataStart[1] && bytes[i + 2] == kTlsApplicationDataStart[2])
      return static_cast<int32_t>(i);
    end = i;
  }
  return -1;
}

}  // namespace

// Makes every buffer small enough for VisionPadding, keeping the byte order. Input that already
// fits is returned as it came.
buf::MultiBuffer ReshapeMultiBuffer(const base::Context& ctx, buf::MultiBuffer mb) {
  const bool needs = std::any_of(mb.begin(), mb.end(), [](const buf::Buffer& b) { return b.Len() >= kMaxBlock; });
  if (!needs) return mb;
  buf::MultiBuffer out;
  out.reserve(mb.size() + 4);
  std::string lens;
  for (buf::Buffer& b : mb) {
    // A long buffer is cut again and again, each time within its first standard block (at
    // the last record header there, else in the block's middle): every piece fits one
    // padded block, and the bytes are copied once, into the pieces before the last.
    while (b.Len() >= kMaxBlock) {
      const std::span<const uint8_t> bytes = b.Bytes();
      int32_t index = lastRecordStart(bytes.first(std::min<size_t>(bytes.size(), buf::Size)));
      // Also catches the -1 of a failed search. A 20000-byte buffer without a record header
      // becomes pieces of 4096, 4096, 4096 and 7712. Where a header is found, the next piece
      // starts with it, which is what WriteMultiBuffer checks for.
      if (index < 21 || index > kMaxBlock) index = buf::Size / 2;
      buf::Buffer head = buf::New();
      (void)head.Write(bytes.first(static_cast<size_t>(index)));
      b.Advance(index);
      lens += " " + std::to_string(head.Len());
      out.push_back(std::move(head));
    }
    lens += " " + std::to_string(b.Len());
    out.push_back(std::move(b));
  }
  errors::LogDebug(ctx, "ReshapeMultiBuffer", lens);
  return out;
}

// True when the bytes are nothing but whole, non-empty application-data records laid end to end.
// Input with no bytes also gives true.
bool IsCompleteRecord(const buf::MultiBuffer& mb) {
  // Walks the record headers where they lie, across buffer boundaries, without copying the
  // bytes between them.
  size_t total = 0;
  for (const buf::Buffer& b : mb) total += static_cast<size_t>(b.Len());
  size_t index = 0;  // buffer holding `at`
  size_t start = 0;  // offset of that buffer in the whole
  // `index` and `start` only move forward, so calls must come with rising offsets. The caller
  // first checks that 5 bytes remain, which keeps `index` within the list; empty buffers are
  // stepped over.
  auto header = [&](size_t at, uint8_t(&out)[5]) {
    for (size_t k = 0; k < 5; ++k) {
      while (at + k - start >= static_cast<size_t>(mb[index].Len())) start += static_cast<size_t>(mb[index++].Len());
      out[k] = mb[index].Bytes()[at + k - start];
    }
  };
  size_t at = 0;
  while (at < total) {
    if (total - at < 5) return false;
    uint8_t h[5];
    header(at, h);
    if (std::memcmp(h, kTlsApplicationDataStart, 3) != 0) return false;
    const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (len == 0) return false;
    if (total - at - 5 < len) return false;
    at += 5 + len;
  }
  return true;
}

VisionWriter::VisionWriter(std::shared_ptr<buf::Writer> writer, std::shared_ptr<TrafficState> state, bool isUplink,
                           base::Context ctx, base::ConnPtr conn, std::shared_ptr<session::Outbound> ob,
                           std::array<uint8_t, 16> userUUID, std::array<uint32_t, 4> testseed)
    : writer_(std::move(writer)),
      trafficState_(std::move(state)),
      ctx_(std::move(ctx)),
      isUplink_(isUplink),
      conn_(std::move(conn)),
      ob_(std::move(ob)),
      writeOnceUserUUID_(userUUID),
      testseed_(testseed) {}

// Follows record boundaries across calls, so it must be given each write in order and uncut.
// Returns the offset in this call just past the last application-data record that ends here, or 0
// if there is none or another record type came before it. If a record of 100 body bytes has had 60
// in an earlier call, a next call of 50 bytes returns 40, and its other 10 bytes start the next
// record.
int64_t RecordWalk::Feed(const buf::MultiBuffer& mb) {
  // The largest record the protocol allows (TLS 1.2's ciphertext bound).
  constexpr int64_t kMaxRecord = 16384 + 2048;
  if (lost_) return 0;
  int64_t at = 0;
  int64_t last = 0;
  // Whether every record touched so far in this call is application data.
  bool clean = headerHave_ > 0 ? header_[0] == kTlsApplicationDataStart[0] : (bodyLeft_ == 0 || appData_);
  for (const buf::Buffer& b : mb) {
    const std::span<const uint8_t> bytes = b.Bytes();
    size_t i = 0;
    while (i < bytes.size()) {
      if (bodyLeft_ > 0) {
        const size_t take = static_cast<size_t>(std::min<int64_t>(bodyLeft_, static_cast<int64_t>(bytes.size() - i)));
        i += take;
        at += static_cast<int64_t>(take);
        bodyLeft_ -= static_cast<int64_t>(take);
        if (bodyLeft_ == 0 && appData_ && clean) last = at;
        continue;
      }
      header_[headerHave_++] = bytes[i++];
      at++;
      if (headerHave_ < 5) continue;
      headerHave_ = 0;
      const int64_t len = static_cast<int64_t>(header_[3]) << 8 | header_[4];
      // A header that is not plausible TLS means that the boundaries are unknown. lost_ is never
      // cleared here, so later calls return 0 and the writer falls back on IsCompleteRecord.
      if (header_[0] < 0x14 || header_[0] > 0x17 || header_[1] != 0x03 || header_[2] < 0x01 || header_[2] > 0x03 ||
          len == 0 || len > kMaxRecord) {
        lost_ = true;
        return 0;
      }
      appData_ = header_[0] == kTlsApplicationDataStart[0];
      if (!appData_) clean = false;
      bodyLeft_ = len;
    }
  }
  return last;
}

namespace {

// Leaves the first `n` bytes in `mb` and returns the rest; of a buffer cut in two, the
// smaller part is copied.
buf::MultiBuffer cutAfter(buf::MultiBuffer& mb, int64_t n) {
  // Buffers that lie wholly within the first `n` bytes stay where they are. With buffers of 4000
  // and 6000 and n = 5000, the second is cut at 1000: those 1000 bytes are copied to a new buffer
  // that stays, and the original, advanced, becomes the rest.
  buf::MultiBuffer rest;
  size_t i = 0;
  int64_t at = 0;
  while (i < mb.size() && at + mb[i].Len() <= n) at += mb[i++].Len();
  if (i == mb.size()) return rest;
  rest.reserve(mb.size() - i + 1);
  const int32_t keep = static_cast<int32_t>(n - at);
  if (keep > 0) {
    buf::Buffer& b = mb[i];
    const int32_t small = std::min(keep, b.Len() - keep);
    buf::Buffer part = small > buf::Size ? buf::NewWithSize(small) : buf::New();
    if (keep <= b.Len() - keep) {
      (void)part.Write(b.BytesTo(keep));
      b.Advance(keep);
      rest.push_back(std::move(b));
      b = std::move(part);
    } else {
      (void)part.Write(b.BytesFrom(keep));
      b.Resize(0, keep);
      rest.push_back(std::move(part));
    }
    ++i;
  }
  for (size_t k = i; k < mb.size(); ++k) rest.push_back(std::move(mb[k]));
  mb.resize(i);
  return rest;
}

}  // namespace

// Replaces writer_ with one on the unwrapped connection and takes over its counter. The inbound is
// returned instead of being marked here, because the caller sets CanSpliceCopy to 1 after its raw
// write has succeeded.
std::shared_ptr<session::Inbound> VisionWriter::switchToRaw() {
  std::shared_ptr<session::Inbound> inboundToMark;
  if (!isUplink_) {
    auto in = session::InboundFromContext(ctx_);
    if (in && in->CanSpliceCopy.Load() == 2) inboundToMark = in;
  }
  RawConn raw = UnwrapRawConn(conn_);
  writer_ = buf::NewWriter(raw.conn, ctx_);
  directWriteCounter_ = raw.write_counter;
  direct_ = true;
  return inboundToMark;
}

// Pads the write while the padding phase lasts, and afterwards passes it through. An uplink writer
// uses the Outbound half of the state and a downlink writer the Inbound half; VisionReader pairs
// them the other way round.
boost::asio::awaitable<base::Result<void>> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  TrafficState& s = *trafficState_;
  bool& isPadding = isUplink_ ? s.Outbound.IsPadding : s.Inbound.IsPadding;
  std::atomic<bool>& switchToDirectCopy =
      isUplink_ ? s.Outbound.UplinkWriterDirectCopy : s.Inbound.DownlinkWriterDirectCopy;
  std::shared_ptr<session::Inbound> inboundToMark;
  // The flag was raised by the write that sent the direct command. That block had to go out
  // through the old writer, so the switch waits until here, and clearing the flag keeps it from
  // happening twice.
  if (switchToDirectCopy.load()) {
    inboundToMark = switchToRaw();
    switchToDirectCopy = false;
  }
  // The counter is null until the switch; from then on bytes are counted here.
  if (!mb.IsEmpty() && directWriteCounter_) directWriteCounter_->Add(mb.Len());
  if (s.NumberOfPacketToFilter.load() > 0) VisionFilterTls(mb, s, ctx_);
  // Bytes after the last whole application-data record of a write that ends padding: they
  // follow the block that ends it, unpadded (raw, once the writer switched).
  buf::MultiBuffer after;
  if (isPadding) {
    // A single null buffer asks for a block without content, which can still carry the user id. It
    // does not end padding.
    if (mb.size() == 1 && mb[0].IsNull()) {
      mb[0] = VisionPadding(buf::Buffer(), CommandPaddingContinue, writeOnceUserUUID_, true, ctx_, testseed_);
    } else {
      // Where the write may end padding: at its end when it is whole application-data
      // records, else just past the last such record that ends in it, its bytes up to there
      // all application data. What a bulk sender's reads cut ends on a record only by chance.
      const int64_t total = mb.Len();
      const int64_t walked = walk_.Feed(mb);
      bool complete = IsCompleteRecord(mb);
      if (!complete && s.IsTLS.load() && walked > 0) {
        complete = true;
        if (walked < total) after = cutAfter(mb, walked);
      }
      mb = ReshapeMultiBuffer(ctx_, std::move(mb));
      bool longPadding = s.IsTLS.load();
      for (size_t i = 0; i < mb.size(); ++i) {
        const bool last = i + 1 == mb.size();
        buf::Buffer& b = mb[i];
        // The first piece of a complete write ends the padding phase, yet each piece is still
        // wrapped. Earlier pieces carry the continue command and the last one the end or direct
        // command, so the peer keeps unpadding until the whole write is in.
        if (s.IsTLS.load() && complete &&
            (i == 0 || (b.Len() >= 6 && startsWith(b.Bytes(), kTlsApplicationDataStart)))) {
          const bool direct = s.EnableDirectCopy.load();
          if (direct) switchToDirectCopy = true;
          uint8_t command = CommandPaddingContinue;
          if (last) command = direct ? CommandPaddingDirect : CommandPaddingEnd;
          b = VisionPadding(std::move(b), command, writeOnceUserUUID_, true, ctx_, testseed_);
          isPadding = false;
          longPadding = false;
          continue;
        }
        // No TLS 1.2 or later was found and the budget is nearly spent, so padding ends with this
        // block. The break leaves any later buffers of the write unpadded, which the peer passes
        // through after the end command.
        if (!s.IsTLS12orAbove.load() && s.NumberOfPacketToFilter.load() <= 1) {
          isPadding = false;
          b = VisionPadding(std::move(b), CommandPaddingEnd, writeOnceUserUUID_, longPadding, ctx_, testseed_);
          break;
        }
        uint8_t command = CommandPaddingContinue;
        // Reached by a last piece that begins in the middle of a record: an earlier piece has
        // already cleared isPadding, so this one must carry the closing command.
        if (last && !isPadding) command = s.EnableDirectCopy.load() ? CommandPaddingDirect : CommandPaddingEnd;
        b = VisionPadding(std::move(b), command, writeOnceUserUUID_, longPadding, ctx_, testseed_);
      }
    }
  }
  auto w = co_await writer_->WriteMultiBuffer(std::move(mb));
  if (!w) {
    // The closing block did not go out, so the plain tail must not follow it and is released.
    buf::ReleaseMulti(after);
    co_return w;
  }
  if (inboundToMark) inboundToMark->CanSpliceCopy = 1;
  if (after.IsEmpty()) co_return w;
  // The peer reads these exactly as it would had the write ended on the record: the block
  // with the end command closes its padded stream, and what follows is plain.
  if (switchToDirectCopy.load()) {
    // The block must be on the connection before the raw bytes: a writer that still holds
    // what it was given (the request header's, before its first flush) lets it go now.
    if (auto* held = dynamic_cast<buf::BufferedWriter*>(writer_.get()); held && held->Buffered()) {
      auto f = co_await held->Flush();
      if (!f) {
        buf::ReleaseMulti(after);
        co_return f;
      }
    }
    // The tail is raw data, so the switch that otherwise waits for the next write happens now.
    // Clearing the flag stops the next write from switching again.
    inboundToMark = switchToRaw();
    switchToDirectCopy = false;
    if (directWriteCounter_) directWriteCounter_->Add(after.Len());
  }
  w = co_await writer_->WriteMultiBuffer(std::move(after));
  if (w && inboundToMark) inboundToMark->CanSpliceCopy = 1;
  co_return w;
}

VisionReader::VisionReader(std::shared_ptr<buf::Reader> reader, std::shared_ptr<TrafficState> state, bool isUplink,
                           base::Context ctx, base::ConnPtr conn, std::shared_ptr<PendingInput> pending,
                           std::shared_ptr<session::Outbound> ob)
    : reader_(std::move(reader)),
      trafficState_(std::move(state)),
      ctx_(std::move(ctx)),
      isUplink_(isUplink),
      conn_(std::move(conn)),
      pending_(std::move(pending)),
      ob_(std::move(ob)) {}

// Reads once and, while the peer may still be padding, strips the framing. The result can be empty
// without the stream having ended, when a read brought only header or padding bytes.
boost::asio::awaitable<buf::ReadResult> VisionReader::ReadMultiBuffer() {
  buf::ReadResult r = co_await reader_->ReadMultiBuffer();
  if (r.mb.IsEmpty()) co_return r;
  TrafficState& s = *trafficState_;
  bool& withinPaddingBuffers = isUplink_ ? s.Inbound.WithinPaddingBuffers : s.Outbound.WithinPaddingBuffers;
  std::atomic<bool>& switchToDirectCopy =
      isUplink_ ? s.Inbound.UplinkReaderDirectCopy : s.Outbound.DownlinkReaderDirectCopy;
  const int32_t& remainingCommand = isUplink_ ? s.Inbound.RemainingCommand : s.Outbound.RemainingCommand;
  const int32_t& remainingContent = isUplink_ ? s.Inbound.RemainingContent : s.Outbound.RemainingContent;
  const int32_t& remainingPadding = isUplink_ ? s.Inbound.RemainingPadding : s.Outbound.RemainingPadding;
  const int& currentCommand = isUplink_ ? s.Inbound.CurrentCommand : s.Outbound.CurrentCommand;

  // Already switched: reader_ is on the raw connection, so the data needs no unpadding or
  // filtering, just counting.
  if (switchToDirectCopy.load()) {
    if (directReadCounter_) directReadCounter_->Add(r.mb.Len());
    co_return r;
  }
  if (withinPaddingBuffers || s.NumberOfPacketToFilter.load() > 0) {
    buf::MultiBuffer out;
    out.reserve(r.mb.size());
    for (buf::Buffer& b : r.mb) {
      buf::Buffer nb = VisionUnpadding(std::move(b), s, isUplink_, ctx_);
      if (nb.Len() > 0) {
        out.push_back(std::move(nb));
      }
    }
    r.mb = std::move(out);
    // A block header cut short (after its command byte) keeps the reader unpadding too.
    if (remainingCommand > 0 || remainingContent > 0 || remainingPadding > 0 || currentCommand == 0) {
      withinPaddingBuffers = true;
    } else if (currentCommand == 1) {
      withinPaddingBuffers = false;
      // The peer pads no more and never switches to the raw connection: the rest of the
      // stream comes through the reader, which may now take what is there in one go.
      if (auto* single = dynamic_cast<buf::SingleReader*>(reader_.get())) single->SetBatch(true);
    } else if (currentCommand == 2) {
      withinPaddingBuffers = false;
      switchToDirectCopy = true;
    } else {
      errors::LogDebug(ctx_, "VisionCopy unknown command ", currentCommand, " ", r.mb.Len());
    }
  }
  if (s.NumberOfPacketToFilter.load() > 0) VisionFilterTls(r.mb, s, ctx_);
  if (switchToDirectCopy.load()) {
    // Bytes already held in pending_ come before anything the raw connection will deliver. They
    // are appended to this read, TakeInput's first and TakeRawInput's after, before reader_ is
    // replaced; otherwise they would be lost or arrive out of order.
    if (pending_) {
      const std::vector<uint8_t> input = pending_->TakeInput();
      if (!input.empty()) buf::MergeBytes(r.mb, input);
      const std::vector<uint8_t> raw = pending_->TakeRawInput();
      if (!raw.empty()) buf::MergeBytes(r.mb, raw);
      pending_.reset();
    }
    if (!isUplink_ && ob_) {
      auto in = session::InboundFromContext(ctx_);
      if (in && in->Conn && ob_->CanSpliceCopy.Load() == 2) ob_->CanSpliceCopy = 1;
    }
    RawConn raw = UnwrapRawConn(conn_);
    // Without a raw connection the present reader stays in use. The counter set next applies from
    // the following read, since this one was not added to it.
    if (raw.conn) reader_ = buf::NewReader(raw.conn, ctx_);
    directReadCounter_ = raw.read_counter;
  }
  co_return r;
}

}  // namespace vorn::proxy
