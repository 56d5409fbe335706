// The one HTTP/3 engine under both APIs (stream.h and http3.h): an nghttp3 connection over
// a QUIC session, a writer and a reader task per QUIC stream, and the driver that moves what
// nghttp3 has to send into the streams' queues and, on a server, starts a handler per
// request whose head arrived. Private to platform/http3.
#pragma once

#include <nghttp3/nghttp3.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/wait.h"
#include "platform/http3/http3.h"
#include "platform/http3/stream.h"
#include "platform/quic/session.h"

namespace platform::http3 {

// Bytes of the peer's body queued per stream before its stream is no longer read.
inline constexpr size_t kInLimit = 1 << 20;
// A stream's reader task takes the QUIC stream's received blocks as they are (no copy) and
// hands nghttp3 each of them; body bytes queued for the reader stay in their block until
// read, and the block, with the stream's flow-control credit for it, goes back once nothing
// queued points into it.
using InBlock = std::shared_ptr<quic::RecvBlock>;
// Blocks one stream's queue may hold at once: a peer that sends many small DATA frames
// keeps at most this much memory even when each block holds few queued bytes.
inline constexpr size_t kMaxReadBlocks = 2 * kInLimit / quic::BlockBytes::kBlock;

// Queued body bytes: a run inside a block the reader task took (or a block of their own
// when nghttp3 handed them from its own buffers), kept alive by `block`.
struct InRun {
  std::shared_ptr<const void> block;
  const uint8_t* data = nullptr;
  size_t len = 0;
};

struct StreamState {
  int64_t id = -1;
  base::ConnPtr quic;
  bool request = false;  // a request stream, not a control stream
  // Bytes read from the QUIC stream before it was handed to the engine (a peeked frame
  // type), and whether its end came with them.
  std::vector<uint8_t> prefix;
  bool prefix_fin = false;
  // nghttp3's output goes straight into the QUIC stream; when the stream's send buffer
  // turns bytes away, nghttp3 is told the stream is blocked and the writer task waits for
  // room, then unblocks it.
  bool blocked = false;
  bool wire_fin = false;  // the end of the stream went out
  base::Channel<int> wire_wake{1};
  bool writer_done = false;
  // The peer's message.
  Head head;
  bool final_head = false;
  // The peer's body: queued in `in` (`in_bytes` in all), or written straight into the
  // buffer of a reader waiting for it (`direct`, filled up to `direct_n`).
  std::deque<InRun> in;
  size_t in_bytes = 0;
  // The block the reader task last handed nghttp3, while nghttp3 reads it; and the blocks
  // runs queued still point into (only the runs hold them: a block goes back as soon as its
  // last run is read).
  const uint8_t* feeding = nullptr;
  size_t feeding_len = 0;
  InBlock feeding_block;
  std::vector<std::weak_ptr<quic::RecvBlock>> blocks;
  std::span<uint8_t> direct;
  size_t direct_n = 0;
  bool in_eof = false;
  base::Channel<int> in_wake{1};
  base::Channel<int> room{1};  // the stream's reader task waits for the body to drain
  base::Event head_event;
  bool reader_done = false;
  // Our body: the caller's bytes of the Write in progress, not yet handed to nghttp3, which
  // reads them in place; the write ends once nghttp3 let go of all of them (the QUIC stream
  // took them). Totals of the stream's life.
  std::span<const uint8_t> body;
  uint64_t body_handed = 0, body_taken = 0;
  bool body_busy = false;  // a Write is in progress
  bool body_eof = false;
  base::Channel<int> body_room{1};
  bool response_sent = false;
  bool cancelled = false;
  bool retired = false;
  bool discard = false;       // the handler is done: the rest of the peer's body is dropped
  bool write_failed = false;  // the QUIC stream refused our bytes
  std::optional<base::Error> failed;
  base::Context ctx;
  base::CancelFunc cancel;

  size_t InBytes() const { return in_bytes; }
  // Under mu: drops the queued body.
  void ClearIn() {
    in.clear();
    in_bytes = 0;
  }
  void WakeAll();
  void Fail(base::Error e);
};

struct EngineState {
  std::mutex mu;
  nghttp3_conn* conn = nullptr;
  bool server = false;
  quic::SessionPtr session;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  base::Channel<int> wake{1};
  std::vector<std::shared_ptr<StreamState>> ready;  // server: heads complete
  std::optional<base::Error> dead;
  std::optional<uint64_t> close_code;  // the engine died of an error the peer is told of
  // A client's group: its loops hold the engine, so the group goes with the last of them.
  std::shared_ptr<base::TaskGroup> tasks;

  ~EngineState();
  void Wake() { (void)wake.TrySend(1); }
  StreamState* Find(int64_t id);
  // Under mu.
  void Die(base::Error e);
  // Under mu: a request stream both of whose directions are done leaves the engine.
  void MaybeRetire(StreamState* st);
};

// ASCII case-insensitive equality, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// Under mu: moves what nghttp3 has to send into the QUIC streams, as far as they take it
// now. An error kills the engine.
void Flush(EngineState& e);

// Under mu: submits a response head on a server stream; with `body`, nghttp3 then reads the
// body from the stream's queue until its end. Returns nghttp3's result.
int SubmitResponse(EngineState& e, StreamState& st, int status, const std::vector<Header>& headers, bool body);

// A new engine over `session` (nghttp3's client or server side).
base::Result<std::shared_ptr<EngineState>> NewEngine(quic::SessionPtr session, bool server);
// Opens the control stream and the QPACK encoder and decoder streams.
base::Result<std::vector<std::shared_ptr<StreamState>>> OpenControl(EngineState& e);

// The per-stream tasks (the writer waits for room on a blocked stream and ends once its
// stream ended or failed), and the tasks that take the peer's streams.
boost::asio::awaitable<void> WriteLoop(base::Context ctx, std::shared_ptr<EngineState> e,
                                       std::shared_ptr<StreamState> st);
boost::asio::awaitable<void> ReadLoop(base::Context ctx, std::shared_ptr<EngineState> e,
                                      std::shared_ptr<StreamState> st);
boost::asio::awaitable<void> AcceptUni(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group);
// Server: each new bidirectional stream is served as a request; with a `hook`, it is first
// offered to the hook with its first variable-length integer peeked (see StreamHook).
boost::asio::awaitable<void> AcceptBidi(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group,
                                        StreamHook hook);

// Runs until the engine is dead: moves nghttp3's output to the streams and, on the server,
// starts `handler` for each request whose head arrived.
boost::asio::awaitable<void> Drive(base::Context ctx, std::shared_ptr<EngineState> e, base::TaskGroup* group,
                                   StreamHandler handler);

// Client: sends the request head on `quic`, a new bidirectional stream, and starts the
// stream's tasks in `group`. Without a body the request ends with its head.
base::Result<std::shared_ptr<StreamState>> StartRequest(const std::shared_ptr<EngineState>& e, base::TaskGroup& group,
                                                        base::ConnPtr quic, const Head& head, bool has_body);

}  // namespace platform::http3
