/*
 * Moves handshake bytes per packet number space: incoming CRYPTO frames go into that space's
 * receive buffer, and queued outgoing bytes are cut into frames that fit the packet.
 */
#include "platform/quic/crypto_stream.h"

namespace platform::quic {

namespace {
// How far beyond the bytes read a CRYPTO frame may reach.
constexpr uint64_t kCryptoBuffer = 256u << 10;
}  // namespace

std::optional<FrameError> CryptoStreams::OnCrypto(Space s, const frame::Crypto& f) {
  Stream& st = at(s);
  const uint64_t end = f.offset + f.data.size();
  // The window slides with reading: with 1000 bytes consumed, a frame may end at 263144 at most.
  if (end > st.recv.Consumed() + kCryptoBuffer) {
    return FrameError{TransportError::kCryptoBufferExceeded, 0x06, "CRYPTO data beyond the buffer"};
  }
  st.recv.Insert(f.offset, f.data);
  return std::nullopt;
}

void CryptoStreams::WriteFrames(Space s, PacketPayload& out) {
  SendBuffer& send = at(s).send;
  // More than 16 bytes left keeps the unsigned subtraction below from wrapping, provided the
  // overhead is at most 16.
  while (out.size() + 16 < out.max) {
    uint64_t off;
    size_t len;
    bool fin;
    const size_t avail = out.max - out.size() - CryptoFrameOverhead(kMaxVarint, 16384);
    if (!send.Next(avail, UINT64_MAX, off, len, fin) || len == 0) break;
    ByteView data = send.View(off, len);
    // Declared outside the if so the view in data is still valid at Add.
    Bytes joined;
    if (data.size() < len) {  // the bytes cross a block boundary
      joined.resize(len);
      send.Copy(off, joined);
      data = joined;
    }
    out.Add(frame::Crypto{off, data});
    out.Record({SentFrame::kCrypto, 0, off, len});
  }
}

}  // namespace platform::quic
