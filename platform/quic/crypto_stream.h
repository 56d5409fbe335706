// The CRYPTO streams of the three packet-number spaces: the handshake bytes TLS gives us to
// send, and the peer's, reassembled in order for TLS.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/quic/buffers.h"
#include "platform/quic/frames.h"
#include "platform/quic/sent_packet.h"

namespace platform::quic {

class CryptoStreams {
 public:
  void Write(Space s, ByteView data) { at(s).send.Write(data); }
  bool HasPending(Space s) const { return at(s).send.HasPending(UINT64_MAX); }
  // A CRYPTO frame from the peer; an error when it reaches too far beyond what was read.
  std::optional<FrameError> OnCrypto(Space s, const frame::Crypto& f);
  // The peer's bytes in order, as far as they arrived.
  size_t Read(Space s, std::span<uint8_t> out) { return at(s).recv.Read(out); }
  // Adds CRYPTO frames while they fit.
  void WriteFrames(Space s, PacketPayload& out);
  void OnAcked(Space s, const SentFrame& f) { at(s).send.Acked(f.b, static_cast<size_t>(f.len), false); }
  void OnLost(Space s, const SentFrame& f) { at(s).send.Lost(f.b, static_cast<size_t>(f.len), false); }
  // After a Retry: everything goes again.
  void ResendAll(Space s) { at(s).send.ResendAll(); }

 private:
  struct Stream {
    SendBuffer send;
    RecvBuffer recv;
  };
  Stream& at(Space s) { return spaces_[static_cast<int>(s)]; }
  const Stream& at(Space s) const { return spaces_[static_cast<int>(s)]; }

  Stream spaces_[kSpaces];
};

}  // namespace platform::quic
