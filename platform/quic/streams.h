// The streams of one connection and their flow control (RFC 9000 sections 2 to 4): streams
// opened by either side within the stream limits, their send and receive buffers, the data
// limits of each stream and of the connection, and the frames that carry all of it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>

#include "base/error.h"
#include "platform/quic/buffers.h"
#include "platform/quic/events.h"
#include "platform/quic/frames.h"
#include "platform/quic/sent_packet.h"
#include "platform/quic/transport_params.h"

namespace platform::quic {

class Streams {
 public:
  // `local` holds our limits; `send_buffer` is how many bytes a stream may hold
  // unacknowledged. Stream events go to `events`. The receive windows start at the initial
  // limits and, while the reader keeps up, grow up to `stream_window` and `conn_window` (when
  // larger): a window that needs moving on less than two round trips after its last move
  // doubles.
  Streams(bool server, const TransportParams& local, size_t send_buffer, std::deque<Event>& events,
          uint64_t stream_window = 0, uint64_t conn_window = 0);
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The peer's limits from its transport parameters.
  void SetPeerParams(const TransportParams& peer);
  // The time and the smoothed RTT (0: none yet) that window moves are measured against.
  void SetTime(Instant now, Duration srtt) {
    if (conn_window_moved_ == 0) conn_window_moved_ = now;
    now_ = now;
    srtt_ = srtt;
  }

  // The application's side.
  base::Result<uint64_t> Open(bool bidi);
  base::Result<size_t> Write(uint64_t id, ByteView data, bool fin);
  // With `hold`, the bytes read keep their flow-control credit: they leave the buffer, but
  // neither window moves past them until Return gives them back, so a reader that keeps
  // what it read stops the peer instead of letting it send without bound.
  base::Result<size_t> Read(uint64_t id, std::span<uint8_t> out, bool& fin, bool hold = false);
  // The same by taking the block the next bytes are in (RecvBuffer::TakeBlock): 0 with
  // nothing taken when its rest has not all arrived.
  base::Result<size_t> ReadBlock(uint64_t id, BlockPool::Block& out, size_t& at, bool& fin, bool hold = false);
  // `n` bytes of stream `id` read with `hold` are let go: the stream's window (while the
  // stream lasts) and the connection's move on past them.
  void Return(uint64_t id, uint64_t n);
  // Bytes of the stream read with `hold` and not yet returned.
  uint64_t Held(uint64_t id) const;
  base::Result<void> Reset(uint64_t id, uint64_t code);
  base::Result<void> StopSending(uint64_t id, uint64_t code);
  bool Exists(uint64_t id) const { return streams_.count(id) > 0; }
  size_t Buffered(uint64_t id) const;
  bool SendStopped(uint64_t id) const;

  // Frames from the peer (`type` is the frame's type); a connection error when one breaks
  // the rules.
  // `in_place`: the frame's data was decrypted into the room that Room gave for it.
  std::optional<FrameError> OnStream(const frame::Stream& f, bool in_place = false);
  // The room where the data of a STREAM frame for stream `id` at `offset` of `len` bytes
  // would be kept, when the stream is open for receiving, the bytes are all new and within
  // the limits (see RecvBuffer::Room). Made for bytes not yet authenticated: it opens no
  // stream and changes nothing a reader sees.
  bool Room(uint64_t id, uint64_t offset, size_t len, std::span<uint8_t>& first, std::span<uint8_t>& second);
  std::optional<FrameError> OnResetStream(const frame::ResetStream& f, uint64_t type);
  std::optional<FrameError> OnStopSending(const frame::StopSending& f, uint64_t type);
  void OnMaxData(const frame::MaxData& f);
  std::optional<FrameError> OnMaxStreamData(const frame::MaxStreamData& f, uint64_t type);
  void OnMaxStreams(const frame::MaxStreams& f);

  // What became of the stream frames of a packet.
  void OnAcked(const SentFrame& f);
  void OnLost(const SentFrame& f);

  // Sending. Limits (MAX_DATA, MAX_STREAMS) to announce.
  bool HasLimitFrames() const;
  // Counts the times the application's reading made a flow-control or stream-count frame
  // due (a sender then has something to send).
  uint64_t LimitRaises() const { return limit_raises_; }
  // A stream's own control frames (MAX_STREAM_DATA, RESET_STREAM, STOP_SENDING).
  bool HasStreamControlFrames() const;
  // Stream data the flow-control limits let go now.
  bool HasData() const;
  void WriteLimitFrames(PacketPayload& out);
  void WriteStreamControlFrames(PacketPayload& out);
  // STREAM frames, round robin over the streams with data.
  void WriteData(PacketPayload& out);

 private:
  struct Stream {
    uint64_t id = 0;
    SendBuffer send;
    RecvBuffer recv;
    uint64_t send_limit = 0;
    uint64_t recv_limit = 0;
    uint64_t recv_window = 0;
    Instant window_moved = 0;
    bool can_send = true, can_recv = true;
    bool reset_pending = false, reset_sent = false;
    uint64_t reset_code = 0;
    bool stop_pending = false;
    uint64_t stop_code = 0;
    bool reset_received = false;
    bool reader_gone = false;  // the application heard of the peer's reset, or stopped reading
    bool max_data_pending = false;
    uint64_t held = 0;  // read with `hold`, not yet returned
    bool fin_read = false;
    bool blocked_event = false;
  };

  bool Local(uint64_t id) const { return (id & 1) == (server_ ? 1u : 0u); }
  static bool Bidi(uint64_t id) { return (id & 2) == 0; }
  Stream* NewStream(uint64_t id);
  // The stream of a frame from the peer, opened (with every lower one of its kind) when
  // the peer starts it; nullptr when it is closed already.
  Stream* GetOrOpenPeerStream(uint64_t id, std::optional<FrameError>& error);
  void MaybeRetire(uint64_t id);
  // Puts a stream with data still to send back into the send order (new flow-control
  // credit: a stream that reached its limit was taken out).
  void RequeueIfPending(uint64_t id, Stream& s);
  // A read of the stream's received bytes by `take`, with the flow-control moves after it.
  template <class Take>
  base::Result<size_t> ReadWith(uint64_t id, bool& fin, bool hold, Take take);
  // Moves the stream's window on when what was read and let go nears its limit.
  void MoveStreamWindow(Stream& s);
  // `n` more bytes of the peer's count as read: the connection's window moves on.
  void Consumed(uint64_t n);
  // The window for the next move: doubled up to `ceiling` when the last move (at `moved`)
  // came less than two round trips ago.
  uint64_t Tuned(uint64_t window, uint64_t ceiling, Instant& moved) const;
  void Emit(Event e) { events_.push_back(e); }

  const bool server_;
  const TransportParams local_;
  const size_t send_buffer_;
  std::deque<Event>& events_;
  const uint64_t stream_window_;
  uint64_t conn_ceiling_ = 0;
  Instant conn_window_moved_ = 0;
  Instant now_ = 0;
  Duration srtt_ = 0;
  TransportParams peer_;

  std::map<uint64_t, Stream> streams_;
  uint64_t next_bidi_ = 0, next_uni_ = 0;            // our next stream numbers (counts, not ids)
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;    // streams we may open
  uint64_t local_max_bidi_ = 0, local_max_uni_ = 0;  // streams the peer may open
  uint64_t peer_opened_bidi_ = 0, peer_opened_uni_ = 0;
  uint64_t peer_closed_bidi_ = 0, peer_closed_uni_ = 0;
  bool max_streams_bidi_pending_ = false, max_streams_uni_pending_ = false;
  uint64_t send_max_data_ = 0, sent_data_ = 0;
  uint64_t recv_max_data_ = 0, recv_data_ = 0, recv_window_ = 0, consumed_data_ = 0;
  bool max_data_pending_ = false;
  uint64_t limit_raises_ = 0;        // times reading made a limit frame due
  std::deque<uint64_t> send_order_;  // streams with data, round robin
};

// Finds, in the first bytes of a 1-RTT payload, a STREAM frame that ends it, and the room
// its stream keeps for that data (Streams::Room).
class StreamPlacer final : public PayloadPlacer {
 public:
  explicit StreamPlacer(Streams& streams) : streams_(streams) {}
  bool Place(ByteView prefix, size_t total, size_t& at, std::span<uint8_t>& first, std::span<uint8_t>& second) override;
  // The frame of the last Place that gave room.
  bool found = false;
  uint64_t id = 0, offset = 0;
  size_t size = 0;

 private:
  Streams& streams_;
};

}  // namespace platform::quic
