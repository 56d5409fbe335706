/*
 * Keeps the state of one QUIC connection's streams: opening and retiring them, buffering their
 * data, and flow control in both directions. The application's calls change that state and leave
 * work behind as pending flags or as ids in send_order_; the Write...Frames functions and
 * WriteData later turn this work into frames and record each one as a SentFrame. OnAcked and
 * OnLost get those records back and free the data or queue it again. Frames from the peer are
 * checked against the limits first, then change a stream and put events in events_. MaybeRetire
 * can erase a stream, so a Stream pointer or reference is dead after it.
 */
#include "platform/quic/streams.h"

#include <algorithm>

namespace platform::quic {

// The windows start at what the local transport parameters promise the peer. The connection's
// ceiling is never below that start, so tuning can only widen its window.
Streams::Streams(bool server, const TransportParams& local, size_t send_buffer, std::deque<Event>& events,
                 uint64_t stream_window, uint64_t conn_window)
    : server_(server), local_(local), send_buffer_(send_buffer), events_(events), stream_window_(stream_window) {
  local_max_bidi_ = local.initial_max_streams_bidi;
  local_max_uni_ = local.initial_max_streams_uni;
  recv_max_data_ = local.initial_max_data;
  recv_window_ = local.initial_max_data;
  conn_ceiling_ = std::max<uint64_t>(local.initial_max_data, conn_window);
}

// Picks the window for the next credit raise. A raise less than two round trips after the last one
// means the window is holding the peer back, so it doubles up to the ceiling: 256 KiB with a 768
// KiB ceiling becomes 512, then 768. Without a round trip measurement or an earlier move it stays
// as it is. Either way the time of this move is stored in moved.
uint64_t Streams::Tuned(uint64_t window, uint64_t ceiling, Instant& moved) const {
  if (moved != 0 && srtt_ > 0 && now_ - moved < 2 * srtt_ && window < ceiling) {
    window = std::min(ceiling, window * 2);
  }
  moved = now_;
  return window;
}

void Streams::SetPeerParams(const TransportParams& peer) {
  // Called again when the handshake brings the values that replace those remembered for
  // 0-RTT: limits only grow, also on the streams opened before.
  peer_ = peer;
  send_max_data_ = std::max(send_max_data_, peer.initial_max_data);
  peer_max_bidi_ = std::max(peer_max_bidi_, peer.initial_max_streams_bidi);
  peer_max_uni_ = std::max(peer_max_uni_, peer.initial_max_streams_uni);
  // A server's streams opened by 0-RTT came before the client's limits.
  for (auto& [id, s] : streams_) {
    // The peer names its limits from its own side, so a bidirectional stream opened here falls
    // under its "remote" value and one it opened under its "local" value. On the peer's
    // unidirectional streams nothing can be sent, hence 0.
    const uint64_t initial = !Bidi(id)   ? (Local(id) ? peer.initial_max_stream_data_uni : 0)
                             : Local(id) ? peer.initial_max_stream_data_bidi_remote
                                         : peer.initial_max_stream_data_bidi_local;
    s.send_limit = std::max(s.send_limit, initial);
  }
}

// ---- Opening and closing

Streams::Stream* Streams::NewStream(uint64_t id) {
  Stream& s = streams_[id];
  s.id = id;
  const bool local = Local(id);
  const bool bidi = Bidi(id);
  if (local) {
    s.send_limit = bidi ? peer_.initial_max_stream_data_bidi_remote : peer_.initial_max_stream_data_uni;
    s.recv_limit = bidi ? local_.initial_max_stream_data_bidi_local : 0;
  } else {
    s.send_limit = bidi ? peer_.initial_max_stream_data_bidi_local : 0;
    s.recv_limit = bidi ? local_.initial_max_stream_data_bidi_remote : local_.initial_max_stream_data_uni;
  }
  // The stream counts as just moved when it opens, so a reader that uses up half the window within
  // two round trips already gets a doubled one at the first raise.
  s.recv_window = s.recv_limit;
  s.window_moved = now_;
  s.can_send = bidi || local;
  s.can_recv = bidi || !local;
  return &s;
}

// Finds the stream a frame names, opening it if the peer may do so. A null result has two
// meanings: with error set the peer broke a rule; without it the stream is already retired and the
// late frame is to be ignored. Callers therefore test error before the pointer.
Streams::Stream* Streams::GetOrOpenPeerStream(uint64_t id, std::optional<FrameError>& error) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return &it->second;
  const uint64_t index = id >> 2;
  const bool bidi = Bidi(id);
  if (Local(id)) {
    const uint64_t opened = bidi ? next_bidi_ : next_uni_;
    if (index >= opened) {
      error = FrameError{TransportError::kStreamStateError, 0, "frame for a stream we did not open"};
    }
    return nullptr;  // closed already
  }
  uint64_t& opened = bidi ? peer_opened_bidi_ : peer_opened_uni_;
  const uint64_t limit = bidi ? local_max_bidi_ : local_max_uni_;
  if (index >= limit) {
    error = FrameError{TransportError::kStreamLimitError, 0, "stream beyond the stream limit"};
    return nullptr;
  }
  if (index < opened) return nullptr;  // closed already
  // Using a stream opens all lower ones of its kind too. With none open yet, id 8 has index 2 and
  // opens 0, 4 and 8, each with its own event, so the application accepts them in order.
  for (uint64_t i = opened; i <= index; ++i) {
    const uint64_t sid = (i << 2) | (id & 3);
    NewStream(sid);
    Emit({EventKind::kStreamOpened, sid});
  }
  opened = index + 1;
  return &streams_[id];
}

// Erases a stream once both directions are finished and no control frame of it is still to be
// written. It is called after every step that could be the last one; calling it too early or for
// an unknown id does nothing.
void Streams::MaybeRetire(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  const bool send_done = !s.can_send || (s.send.Finished() && s.send.AllAcked());
  // A reset stream stays until its reader heard of the reset (or stopped reading): gone, it
  // would read as ended.
  const bool recv_done = !s.can_recv || s.fin_read || (s.reset_received && s.reader_gone);
  if (!send_done || !recv_done || s.reset_pending || s.stop_pending || s.max_data_pending) return;
  const bool local = Local(id);
  const bool bidi = Bidi(id);
  streams_.erase(it);
  std::erase(send_order_, id);
  // A retired peer stream gives the peer one more to open: with an initial limit of 2 and one
  // closed, the limit becomes 3. The limit is a running total, not a count of open streams, so it
  // never shrinks.
  if (!local) {
    ++limit_raises_;
    if (bidi) {
      ++peer_closed_bidi_;
      local_max_bidi_ = local_.initial_max_streams_bidi + peer_closed_bidi_;
      max_streams_bidi_pending_ = true;
    } else {
      ++peer_closed_uni_;
      local_max_uni_ = local_.initial_max_streams_uni + peer_closed_uni_;
      max_streams_uni_pending_ = true;
    }
  }
}

// ---- The application's side

base::Result<uint64_t> Streams::Open(bool bidi) {
  uint64_t& next = bidi ? next_bidi_ : next_uni_;
  if (next >= (bidi ? peer_max_bidi_ : peer_max_uni_)) {
    return base::Fail(base::Error::New("quic: the peer allows no more streams").WithCode("stream_limit"));
  }
  // The two low bits hold the kind and the opener, the rest the index: a server's third
  // bidirectional stream is (2 << 2) | 0 | 1 = 9, a client's first unidirectional one is 2.
  const uint64_t id = (next << 2) | (bidi ? 0 : 2) | (server_ ? 1 : 0);
  ++next;
  NewStream(id);
  return id;
}

// Takes only what the send buffer has room for and returns that count, which may be 0. The caller
// keeps the rest and offers it again after kStreamWritable.
base::Result<size_t> Streams::Write(uint64_t id, ByteView data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  Stream& s = it->second;
  if (!s.can_send || s.reset_pending || s.reset_sent || s.send.Finished()) {
    return base::Fail("quic: the stream's sending side is closed");
  }
  const size_t room = send_buffer_ > s.send.Buffered() ? send_buffer_ - s.send.Buffered() : 0;
  const size_t n = std::min(room, data.size());
  s.send.Write(data.first(n));
  // The end is taken only together with the last byte. After a short write the caller has to pass
  // fin again with the remainder, or the stream stays open.
  if (fin && n == data.size()) s.send.Finish();
  // Arms the writable event that OnAcked raises once enough of the buffer is free; a write that
  // fit whole needs no wake-up.
  if (n < data.size()) s.blocked_event = true;
  // An end without data also has to be sent, so it queues the stream as well. The search keeps
  // each id in the send order at most once.
  if ((n > 0 || s.send.Finished()) && std::find(send_order_.begin(), send_order_.end(), id) == send_order_.end()) {
    send_order_.push_back(id);
  }
  return n;
}

size_t Streams::Buffered(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send.Buffered();
}

void Streams::Consumed(uint64_t n) {
  consumed_data_ += n;
  // Credit is raised only after more than half the window is used, which saves a MAX_DATA for each
  // small read. With window and limit both 1000, consuming 501 leaves 499, and an unchanged window
  // gives a new limit of 1501.
  if (recv_max_data_ - consumed_data_ < recv_window_ / 2) {
    recv_window_ = Tuned(recv_window_, conn_ceiling_, conn_window_moved_);
    recv_max_data_ = consumed_data_ + recv_window_;
    max_data_pending_ = true;
    ++limit_raises_;
  }
}

// Puts a stream back in the send order if it has anything unsent, whatever flow control says;
// WriteData checks the limits itself. A reset stream stays out, as its data is no longer wanted.
void Streams::RequeueIfPending(uint64_t id, Stream& s) {
  if (s.reset_pending || s.reset_sent || !s.send.HasPending(UINT64_MAX)) return;
  if (std::find(send_order_.begin(), send_order_.end(), id) == send_order_.end()) send_order_.push_back(id);
}

// A stream that is gone counts as stopped too, so a writer waiting on it does not wait for ever.
bool Streams::SendStopped(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || it->second.reset_pending || it->second.reset_sent;
}

// With hold set the bytes are handed out without giving their credit back; the caller must pass
// the same count to Return when it lets go of them.
base::Result<size_t> Streams::Read(uint64_t id, std::span<uint8_t> out, bool& fin, bool hold) {
  return ReadWith(id, fin, hold, [&](RecvBuffer& r) { return r.Read(out); });
}

base::Result<size_t> Streams::ReadBlock(uint64_t id, BlockPool::Block& out, size_t& at, bool& fin, bool hold) {
  return ReadWith(id, fin, hold, [&](RecvBuffer& r) { return r.TakeBlock(out, at); });
}

void Streams::MoveStreamWindow(Stream& s) {
  // Held bytes count as unread here. If a reader holds a whole 256 KiB window, read stays 0, the
  // limit does not move and the peer has to stop.
  const uint64_t read = s.recv.Consumed() - s.held;
  // Once the final size is known the peer needs no more credit on this stream, so no frame is
  // spent on it.
  if (s.recv_limit - read < s.recv_window / 2 && !s.recv.FinalSize()) {
    s.recv_window = Tuned(s.recv_window, std::max(s.recv_window, stream_window_), s.window_moved);
    s.recv_limit = read + s.recv_window;
    s.max_data_pending = true;
    ++limit_raises_;
  }
}

// The common path of both reads; take moves the bytes out of the receive buffer and returns their
// number. The held count is updated before the window moves, because MoveStreamWindow subtracts
// it. Retiring comes last, since it may destroy s.
template <class Take>
base::Result<size_t> Streams::ReadWith(uint64_t id, bool& fin, bool hold, Take take) {
  fin = false;
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  Stream& s = it->second;
  // A reset wins over data still unread. Reporting it marks the reader as gone, which lets the
  // stream retire; a later read then fails with "no such stream".
  if (s.reset_received) {
    s.reader_gone = true;
    MaybeRetire(id);
    return base::Fail(base::Error::New("quic: the peer reset the stream").WithCode("reset"));
  }
  const size_t n = take(s.recv);
  if (hold) s.held += n;
  MoveStreamWindow(s);
  if (!hold) Consumed(n);
  if (s.recv.AllRead()) {
    fin = true;
    if (!s.fin_read) {
      s.fin_read = true;
      MaybeRetire(id);
    }
  }
  return n;
}

// Gives back the credit of bytes that a read with hold handed out. Until then neither the stream's
// window nor the connection's has counted them as consumed.
void Streams::Return(uint64_t id, uint64_t n) {
  if (n == 0) return;
  // A stream gone meanwhile (read to its end, or reset) has no window left to move; the
  // connection's still counts the bytes.
  if (auto it = streams_.find(id); it != streams_.end()) {
    Stream& s = it->second;
    s.held -= std::min(s.held, n);
    MoveStreamWindow(s);
  }
  Consumed(n);
}

uint64_t Streams::Held(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.held;
}

// Only notes the wish; WriteStreamControlFrames sends the frame. A second call before that
// replaces the code, and one after it succeeds without effect.
base::Result<void> Streams::Reset(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  if (!it->second.can_send) return base::Fail("quic: the stream cannot send");
  if (!it->second.reset_sent) {
    it->second.reset_pending = true;
    it->second.reset_code = code;
  }
  return base::Ok();
}

base::Result<void> Streams::StopSending(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Fail("quic: no such stream");
  if (!it->second.can_recv) return base::Fail("quic: the stream cannot receive");
  // Nobody will read this stream any more, so a reset from the peer can retire it without a read
  // having to report it first.
  it->second.reader_gone = true;
  if (it->second.reset_received) {
    // The peer has stopped already: nothing to ask of it.
    MaybeRetire(id);
    return base::Ok();
  }
  it->second.stop_pending = true;
  it->second.stop_code = code;
  return base::Ok();
}

// ---- Frames from the peer

bool Streams::Room(uint64_t id, uint64_t offset, size_t len, std::span<uint8_t>& first, std::span<uint8_t>& second) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  Stream& s = it->second;
  const uint64_t end = offset + len;
  // These are limits that OnStream enforces too, but here a breach is only a "no": the frame then
  // takes the ordinary path, where OnStream reports the error. The last test catches an offset and
  // length whose sum wraps around.
  if (!s.can_recv || s.reset_received || end > s.recv_limit || end < offset) return false;
  const uint64_t grow = end > s.recv.Highest() ? end - s.recv.Highest() : 0;
  if (recv_data_ + grow > recv_max_data_) return false;
  return s.recv.Room(offset, len, first, second);
}

// Looks through the start of a payload for a STREAM frame whose data fills the rest, and finds
// where in the receive buffer that data belongs. On success at is where the data starts in the
// payload, and id, offset and size describe it; on false those may be half filled, so found
// decides.
bool StreamPlacer::Place(ByteView prefix, size_t total, size_t& at, std::span<uint8_t>& first,
                         std::span<uint8_t>& second) {
  found = false;
  Cursor c(prefix);
  while (!c.Empty()) {
    // The type is read from a copy, because ParseFrame needs c still standing at the frame's first
    // byte.
    Cursor head = c;
    uint64_t type = 0;
    if (!head.Varint(type)) return false;
    if (type < 0x08 || type > 0x0f) {
      // A frame before the data: it has to lie whole in the prefix.
      Frame f;
      FrameError err;
      if (!ParseFrame(c, f, type, err) || std::holds_alternative<frame::Stream>(f)) return false;
      continue;
    }
    uint64_t len = 0;
    if (!head.Varint(id) || ((type & 0x04) && !head.Varint(offset)) || ((type & 0x02) && !head.Varint(len))) {
      return false;
    }
    if ((type & 0x04) == 0) offset = 0;
    // What head has not read is where the data begins: a 64-byte prefix with 52 bytes left gives
    // at = 12. Without a length field the data runs to the end, so a total of 1200 makes it 1188
    // bytes.
    at = prefix.size() - head.Left();
    if ((type & 0x02) == 0) len = total - at;
    // Only data that runs to the end of the payload: no frame follows it.
    if (len != total - at) return false;
    size = static_cast<size_t>(len);
    if (!streams_.Room(id, offset, size, first, second)) return false;
    found = true;
    return true;
  }
  return false;
}

std::optional<FrameError> Streams::OnStream(const frame::Stream& f, bool in_place) {
  std::optional<FrameError> error;
  Stream* s = GetOrOpenPeerStream(f.stream_id, error);
  if (error) return error;
  if (!s) return std::nullopt;
  const uint64_t type = 0x08;
  if (!s->can_recv) return FrameError{TransportError::kStreamStateError, type, "STREAM on a send-only stream"};
  const uint64_t end = f.offset + f.data.size();
  if (end > s->recv_limit) {
    return FrameError{TransportError::kFlowControlError, type, "STREAM beyond the stream's data limit"};
  }
  const auto final_size = s->recv.FinalSize();
  // Three ways to contradict the final size: data past a known end, an end below bytes already
  // received, or a second end that differs from the first. An exact repeat passes.
  if ((final_size && end > *final_size) || (f.fin && end < s->recv.Highest()) ||
      (f.fin && final_size && *final_size != end)) {
    return FrameError{TransportError::kFinalSizeError, type, "STREAM changes the final size"};
  }
  if (s->reset_received) return std::nullopt;
  // Only bytes beyond the highest offset seen use connection credit, so data sent again costs
  // nothing. With 1000 as the highest, a frame covering 800 to 1200 counts 200. This has to be
  // worked out before Insert takes the data in.
  const uint64_t grow = end > s->recv.Highest() ? end - s->recv.Highest() : 0;
  if (recv_data_ + grow > recv_max_data_) {
    return FrameError{TransportError::kFlowControlError, type, "STREAM beyond the connection's data limit"};
  }
  recv_data_ += grow;
  if (f.fin) s->recv.SetFinal(end);
  const size_t before = s->recv.Readable();
  s->recv.Insert(f.offset, f.data, in_place);
  // Data that leaves a gap before it wakes no reader. An end without new bytes still does, or a
  // reader waiting for the end would never hear of it.
  if (s->recv.Readable() > before || (s->recv.Complete() && !s->fin_read)) {
    Emit({EventKind::kStreamReadable, f.stream_id});
  }
  return std::nullopt;
}

std::optional<FrameError> Streams::OnResetStream(const frame::ResetStream& f, uint64_t type) {
  std::optional<FrameError> error;
  Stream* s = GetOrOpenPeerStream(f.stream_id, error);
  if (error) return error;
  if (!s) return std::nullopt;
  if (!s->can_recv) return FrameError{TransportError::kStreamStateError, type, "RESET_STREAM on a send-only stream"};
  if (f.final_size < s->recv.Highest() || !s->recv.SetFinal(f.final_size)) {
    return FrameError{TransportError::kFinalSizeError, type, "RESET_STREAM changes the final size"};
  }
  recv_data_ += f.final_size - s->recv.Highest();
  if (recv_data_ > recv_max_data_) {
    return FrameError{TransportError::kFlowControlError, type, "RESET_STREAM beyond the data limit"};
  }
  if (!s->reset_received) {
    s->reset_received = true;
    // What of the stream was not read never will be: its credit goes back to the connection.
    Consumed(f.final_size - s->recv.Consumed());
    // What arrived of it is dropped too: its blocks go back to the pool.
    s->recv.Drop();
    Emit({EventKind::kStreamReset, f.stream_id, f.error_code});
  }
  // Retires the stream at once only if its reader has already left; otherwise ReadWith does so
  // when it reports the reset.
  MaybeRetire(f.stream_id);
  return std::nullopt;
}

std::optional<FrameError> Streams::OnStopSending(const frame::StopSending& f, uint64_t type) {
  std::optional<FrameError> error;
  Stream* s = GetOrOpenPeerStream(f.stream_id, error);
  if (error) return error;
  if (!s) return std::nullopt;
  if (!Bidi(f.stream_id) && !Local(f.stream_id)) {
    return FrameError{TransportError::kStreamStateError, type, "STOP_SENDING on a receive-only stream"};
  }
  // The peer's request is answered with a reset carrying its code, unless a reset is already under
  // way, which keeps its own code.
  if (!s->reset_sent && !s->reset_pending) {
    s->reset_pending = true;
    s->reset_code = f.error_code;
  }
  Emit({EventKind::kStopSending, f.stream_id, f.error_code});
  return std::nullopt;
}

void Streams::OnMaxData(const frame::MaxData& f) {
  // Frames can arrive out of order, so a value that is not higher is old and ignored.
  if (f.maximum <= send_max_data_) return;
  send_max_data_ = f.maximum;
  // Streams that ran out of connection credit left the send order.
  for (auto& [sid, st] : streams_) RequeueIfPending(sid, st);
}

std::optional<FrameError> Streams::OnMaxStreamData(const frame::MaxStreamData& f, uint64_t type) {
  std::optional<FrameError> error;
  Stream* s = GetOrOpenPeerStream(f.stream_id, error);
  if (error) return error;
  if (!s) return std::nullopt;
  if (!Bidi(f.stream_id) && !Local(f.stream_id)) {
    return FrameError{TransportError::kStreamStateError, type, "MAX_STREAM_DATA on a receive-only stream"};
  }
  if (f.maximum > s->send_limit) {
    s->send_limit = f.maximum;
    RequeueIfPending(f.stream_id, *s);
  }
  return std::nullopt;
}

void Streams::OnMaxStreams(const frame::MaxStreams& f) {
  uint64_t& m = f.bidi ? peer_max_bidi_ : peer_max_uni_;
  m = std::max(m, f.maximum);
}

// ---- Acknowledgements and losses

void Streams::OnAcked(const SentFrame& f) {
  auto it = streams_.find(f.a);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (f.type == SentFrame::kStream) {
    s.send.Acked(f.b, static_cast<size_t>(f.len), f.fin);
    // Waiting for half the buffer to drain keeps a blocked writer from waking for every small
    // acknowledgement. With a 32 KiB buffer the event comes once less than 16 KiB is left, and
    // only once per short write.
    if (s.blocked_event && s.send.Buffered() < send_buffer_ / 2) {
      s.blocked_event = false;
      Emit({EventKind::kStreamWritable, f.a});
    }
  } else if (f.type == SentFrame::kResetStream) {
    // With the reset acknowledged the sending side is finished, even though its data was never
    // acknowledged in full; MaybeRetire reads that from can_send.
    s.can_send = false;
  } else {
    return;
  }
  MaybeRetire(f.a);
}

// Lost stream data goes back to the send buffer as a range to send again. For the other frames
// only the pending flag is set, so the repeat carries the value current at that time, not the one
// that was lost.
void Streams::OnLost(const SentFrame& f) {
  switch (f.type) {
    case SentFrame::kStream: {
      auto it = streams_.find(f.a);
      if (it == streams_.end() || it->second.reset_pending || it->second.reset_sent) break;
      it->second.send.Lost(f.b, static_cast<size_t>(f.len), f.fin);
      if (std::find(send_order_.begin(), send_order_.end(), f.a) == send_order_.end()) send_order_.push_back(f.a);
      break;
    }
    case SentFrame::kMaxData:
      max_data_pending_ = true;
      break;
    case SentFrame::kMaxStreamData: {
      auto it = streams_.find(f.a);
      if (it != streams_.end()) it->second.max_data_pending = true;
      break;
    }
    case SentFrame::kMaxStreamsBidi:
      max_streams_bidi_pending_ = true;
      break;
    case SentFrame::kMaxStreamsUni:
      max_streams_uni_pending_ = true;
      break;
    case SentFrame::kResetStream: {
      auto it = streams_.find(f.a);
      if (it != streams_.end()) it->second.reset_pending = true;
      break;
    }
    case SentFrame::kStopSending: {
      auto it = streams_.find(f.a);
      if (it != streams_.end()) it->second.stop_pending = true;
      break;
    }
    default:
      break;
  }
}

// ---- Sending

bool Streams::HasLimitFrames() const {
  return max_data_pending_ || max_streams_bidi_pending_ || max_streams_uni_pending_;
}

bool Streams::HasStreamControlFrames() const {
  for (const auto& [id, s] : streams_) {
    if (s.reset_pending || s.stop_pending || s.max_data_pending) return true;
  }
  return false;
}

bool Streams::HasData() const {
  for (uint64_t id : send_order_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    const Stream& s = it->second;
    const uint64_t conn_room = send_max_data_ - sent_data_;
    // The same limit as in WriteData, so this is true only when a stream could send now. Bytes
    // below SentEnd stay allowed with no connection credit left, since they were paid for when
    // first sent.
    if (s.send.HasPending(std::min(s.send_limit, s.send.SentEnd() + conn_room))) return true;
  }
  return false;
}

void Streams::WriteLimitFrames(PacketPayload& out) {
  // Nine bytes are the type and a number at its longest, eight bytes. A frame that does not fit
  // keeps its flag and waits for the next packet.
  if (max_data_pending_ && out.Fits(9)) {
    out.Add(frame::MaxData{recv_max_data_});
    out.Record({SentFrame::kMaxData});
    max_data_pending_ = false;
  }
  if (max_streams_bidi_pending_ && out.Fits(9)) {
    out.Add(frame::MaxStreams{true, local_max_bidi_});
    out.Record({SentFrame::kMaxStreamsBidi});
    max_streams_bidi_pending_ = false;
  }
  if (max_streams_uni_pending_ && out.Fits(9)) {
    out.Add(frame::MaxStreams{false, local_max_uni_});
    out.Record({SentFrame::kMaxStreamsUni});
    max_streams_uni_pending_ = false;
  }
}

void Streams::WriteStreamControlFrames(PacketPayload& out) {
  for (auto& [id, s] : streams_) {
    if (s.max_data_pending && out.Fits(17)) {
      out.Add(frame::MaxStreamData{id, s.recv_limit});
      out.Record({SentFrame::kMaxStreamData, id});
      s.max_data_pending = false;
    }
    if (s.reset_pending && out.Fits(25)) {
      // The final size is how far data was really sent, not how much was written: that is the
      // amount both sides must count against the connection's credit.
      out.Add(frame::ResetStream{id, s.reset_code, s.send.SentEnd()});
      out.Record({SentFrame::kResetStream, id});
      s.reset_pending = false;
      s.reset_sent = true;
      std::erase(send_order_, id);
    }
    if (s.stop_pending && out.Fits(17)) {
      out.Add(frame::StopSending{id, s.stop_code});
      out.Record({SentFrame::kStopSending, id});
      s.stop_pending = false;
    }
  }
}

// Fills the packet from the front of the send order. A stream stays in front while it can send
// more, and one that gets nothing out goes to the back or leaves; visited counts those, so a round
// of blocked streams ends the loop.
void Streams::WriteData(PacketPayload& out) {
  const size_t max_payload = out.max;
  size_t visited = 0;
  while (!send_order_.empty() && visited < send_order_.size() && out.size() + 24 < max_payload) {
    const uint64_t id = send_order_.front();
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      send_order_.pop_front();
      continue;
    }
    Stream& s = it->second;
    const uint64_t sent_before = s.send.SentEnd();
    const uint64_t conn_room = send_max_data_ - sent_data_;
    // The stream's own limit and the shared credit as one offset: with 60000 sent, 10000 of
    // connection credit and a stream limit of 100000, sending may go up to 70000.
    const uint64_t limit = std::min(s.send_limit, sent_before + conn_room);
    // The real offset is known only after Next, so the header is sized for the stream's end, the
    // largest offset it could carry.
    const size_t overhead = StreamFrameOverhead(id, s.send.End(), max_payload);
    if (out.size() + overhead >= max_payload) break;
    uint64_t off;
    size_t len;
    bool fin;
    if (!s.send.Next(max_payload - out.size() - overhead, limit, off, len, fin)) {
      send_order_.pop_front();
      if (s.send.HasPending(UINT64_MAX)) send_order_.push_back(id);  // blocked by flow control
      ++visited;
      continue;
    }
    // Only an advance of SentEnd is new data. A repeat leaves it in place and is not charged to
    // the connection again.
    if (s.send.SentEnd() > sent_before) sent_data_ += s.send.SentEnd() - sent_before;
    // The frame's header is written; its data stays in the send buffer until sealing.
    WriteStreamFrameHeader(out.bytes, id, off, len, fin);
    // The send buffer may hold the range in several pieces, so it is added one contiguous run at a
    // time.
    for (uint64_t at = off; at < off + len;) {
      const ByteView run = s.send.View(at, static_cast<size_t>(off + len - at));
      out.AddData(run);
      at += run.size();
    }
    // OnAcked and OnLost use exactly this id, offset, length and end mark to find the bytes again.
    out.Record({SentFrame::kStream, id, off, len, fin});
    // Move on to the next stream when this one has nothing more now; a loss brings it back.
    if (!s.send.HasPending(std::min(s.send_limit, s.send.SentEnd() + (send_max_data_ - sent_data_)))) {
      send_order_.pop_front();
    }
  }
}

}  // namespace platform::quic
