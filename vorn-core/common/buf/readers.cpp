/*
 * Turns connections into Readers that hand out lists of pooled buffers, and wraps readers and
 * writers to add time-outs, counting or address changes. NewReader looks beneath a stats wrapper:
 * a raw stream socket gets a ReadVReader, which spreads one system call over several buffers, and
 * other connections get a SingleReader. Bytes read beneath the stats wrapper bypass its counting,
 * so the readers add them to its counter themselves. Readers keep state between calls, such as the
 * batch size or a read still running, so calls on one reader must not overlap.
 */
#include "vorn-core/common/buf/readers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/readiness.h"
#include "base/wait.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/platform/platform.h"
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::buf {

namespace asio = boost::asio;

const base::Error& ErrIOTimeout() {
  // Leaving the object on the heap keeps the reference valid for code that still runs while
  // statics are being destroyed.
  static const base::Error* const e = new base::Error(errors::New("IO timeout").ToBase());  // never destroyed
  return *e;
}

const base::Error& ErrNotTimeoutReader() {
  static const base::Error* const e = new base::Error(errors::New("not a TimeoutReader").ToBase());  // never destroyed
  return *e;
}

// No setting means allowed; text other than the two accepted words turns it off.
bool ReadVAllowed(const std::optional<std::string>& setting) {
  return !setting || *setting == "auto" || *setting == "enable";
}

bool ReadVEnabled() {
  // Worked out on the first call and then fixed, so a later change of the setting has no effect in
  // this process.
  static const bool enabled = [] {
    // Stands in as the default to tell a variable that is not set from one that is; the leading
    // control byte keeps it apart from ordinary settings.
    constexpr const char* kUnset = "\x01unset";
    const std::string v = platform::NewEnvFlag("vorn.buf.readv").GetValue([] { return std::string(kUnset); });
    return ReadVAllowed(v == kUnset ? std::nullopt : std::optional<std::string>(v));
  }();
  return enabled;
}

asio::awaitable<ReadResult> ReadBuffer(base::Conn& conn, base::Context ctx) {
  ReadResult out;
  Buffer b = New();
  auto r = co_await conn.Read(ctx, b.Room());
  if (r) {
    b.Commit(static_cast<int32_t>(*r));
  } else {
    out.err = std::move(r).error();
  }
  // An empty buffer is released here and not handed out, so a read of 0 bytes without an error
  // gives an empty list and no error.
  if (!b.IsEmpty()) out.mb.push_back(std::move(b));
  co_return out;
}

SingleReader::SingleReader(base::ConnPtr conn, base::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {
  // The extra abilities are looked for on the connection beneath the stats wrapper. TryRead then
  // goes past the wrapper, so its counter is kept, but only if there was a wrapper to go past.
  stat::Unwrapped u = stat::TryUnwrapStatsConn(conn_);
  if (auto* r = dynamic_cast<ReadyConn*>(u.conn.get())) {
    ready_ = r;
    if (u.conn != conn_) readyCounter_ = u.read_counter;
  }
  readiness_ = dynamic_cast<base::ReadinessConn*>(u.conn.get());
}

asio::awaitable<ReadResult> SingleReader::ReadMultiBuffer() {
  constexpr size_t kMaxBatch = 8;
  // Waits before ReadBuffer takes a buffer, so an idle connection with this ability holds none.
  if (readiness_ && !readiness_->ReadableNow()) {
    auto w = co_await readiness_->WaitReadableAfterCheck(ctx_);
    if (!w) {
      ReadResult failed;
      failed.err = std::move(w).error();
      co_return failed;
    }
  }
  // Goes through the outer connection, so a stats wrapper sees these bytes itself; only those from
  // TryRead are added by hand below.
  ReadResult r = co_await ReadBuffer(*conn_, ctx_);
  if (!batch_ || !ready_ || r.err) co_return r;
  const int64_t more = FillWhileReady(r.mb, kMaxBatch, [this](std::span<uint8_t> room) -> size_t {
    auto n = ready_->TryRead(room);
    return n ? *n : 0;  // a failure shows on the next read
  });
  if (readyCounter_ && more > 0) readyCounter_->Add(more);
  co_return r;
}

// Gives one datagram per call. Empty ones are skipped, and the same buffer serves the next try
// because nothing was committed to it. After 64 empty reads in a row it fails, so a source that
// gives nothing else cannot keep the loop going forever.
asio::awaitable<ReadResult> PacketReader::ReadMultiBuffer() {
  constexpr int kMaxEmpty = 64;
  Buffer b = New();
  for (int i = 0; i < kMaxEmpty; i++) {
    auto r = co_await conn_->ReadFrom(ctx_, b.Room());
    if (r && r->n > 0) {
      b.Commit(static_cast<int32_t>(r->n));
      ReadResult out;
      out.mb.push_back(std::move(b));
      co_return out;
    }
    if (!r) {
      ReadResult out;
      out.err = std::move(r).error();
      co_return out;
    }
  }
  ReadResult out;
  out.err = errors::New("Reader returns too many empty payloads.").ToBase();
  co_return out;
}

// Doubles the batch when all buffers were used, otherwise falls to the number used. From 1 full
// reads give 2, 4, 8 and stay at 8; a read that uses 3 of 8 sets 3, and a full one after that 6.
void allocStrategy::Adjust(uint32_t n) {
  current = n >= current ? current * 2 : n;
  current = std::clamp<uint32_t>(current, 1, 8);
}

// The scatter read of Linux: one recvmsg over up to eight buffer descriptors, never
// blocking (the socket may be in blocking mode as far as the kernel knows).
class ReadVReader::multiReader {
 public:
  // The descriptors point straight into the free room of the buffers. The list must outlive the
  // read, and Init has to run again once a buffer's content changes.
  void Init(const MultiBuffer& bs) {
    iovs_.clear();
    for (const Buffer& b : bs) {
      auto room = b.Room();
      iovs_.push_back(iovec{room.data(), room.size()});
    }
  }
  void Clear() { iovs_.clear(); }
  // Bytes read, 0 at the end of the stream, -1 when nothing is ready, or -2 with `err` set.
  int32_t Read(int fd, int& err) {
    msghdr msg{};
    msg.msg_iov = iovs_.data();
    msg.msg_iovlen = iovs_.size();
    for (;;) {
      const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      // At most eight buffers of 8192 bytes, 65536 in all, so the count fits the narrower type.
      if (n >= 0) return static_cast<int32_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      err = errno;
      return -2;
    }
  }

 private:
  std::vector<iovec> iovs_;
};

ReadVReader::ReadVReader(base::ConnPtr conn, int fd, std::shared_ptr<stats::Counter> counter, base::Context ctx)
    : conn_(std::move(conn)),
      fd_(fd),
      mr_(std::make_unique<multiReader>()),
      counter_(std::move(counter)),
      ctx_(std::move(ctx)) {}

ReadVReader::~ReadVReader() {
  // Closes the duplicate made by NewReadVReader; the connection's own descriptor is not touched.
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<ReadResult> ReadVReader::ReadMultiBuffer() {
  const uint32_t count = alloc_.current;
  MultiBuffer bs;
  bs.reserve(count);
  for (uint32_t i = 0; i < count; i++) bs.push_back(New());
  mr_->Init(bs);
  int err = 0;
  int32_t n = mr_->Read(fd_, err);
  if (n == -1) {
    // Nothing is there yet: wait through the connection without holding the buffers (an
    // idle connection then holds none), for one byte read into this frame; then take the
    // rest of what is ready without waiting.
    mr_->Clear();
    ReleaseMulti(bs);
    std::array<uint8_t, 1> one{};
    auto first = co_await conn_->Read(ctx_, one);
    if (!first) {
      ReadResult out;
      out.err = std::move(first).error();
      co_return out;
    }
    bs.reserve(count);
    for (uint32_t i = 0; i < count; i++) bs.push_back(New());
    n = static_cast<int32_t>(*first);
    // A count of 0 falls through to the end-of-stream case below.
    if (n > 0) {
      (void)bs[0].WriteByte(one[0]);
      // Set up after the first byte is stored, so the first descriptor begins behind it and the
      // byte is not overwritten.
      mr_->Init(bs);
      const int32_t more = mr_->Read(fd_, err);
      // Both 0 and -1 leave the count at the one byte already read; an end of stream found here
      // shows on the next read.
      if (more > 0) n += more;
      err = 0;  // a failure after the first byte shows on the next read
    }
  }
  mr_->Clear();
  if (n == -2) {
    ReleaseMulti(bs);
    ReadResult out;
    out.err = base::Error::FromErrno(err, "read");
    co_return out;
  }
  if (n == 0) {
    ReleaseMulti(bs);
    ReadResult out;
    out.err = base::Eof();
    co_return out;
  }

  // The bytes fill the buffers in order: the used ones are a prefix of the list.
  int32_t left = n;
  size_t used = 0;
  // With n = 9001 after a one-byte first read, the first buffer takes 8192 but commits only 8191,
  // as it holds that byte already; the second takes the remaining 809.
  for (Buffer& b : bs) {
    if (left <= 0) break;
    const int32_t take = std::min(left, Size);  // with what the buffer holds already
    b.Commit(take - b.Len());
    left -= take;
    used++;
  }
  while (bs.size() > used) bs.pop_back();
  ReadResult out;
  out.mb = std::move(bs);
  // This reader works beneath the stats wrapper, so it counts everything itself, the byte read
  // through the connection included.
  if (counter_) counter_->Add(n);
  // One buffer grows to two only when the read filled it.
  if (count > 1 || out.mb.front().IsFull()) alloc_.Adjust(static_cast<uint32_t>(out.mb.size()));
  co_return out;
}

int RawHandle(base::Conn& conn) {
  // An inner connection means a layer on top of the socket; reading the descriptor directly would
  // bypass that layer.
  if (conn.Inner() != nullptr) return -1;
  return conn.NativeHandle();
}

bool IsStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  // ReadVReader takes a 0-byte read for the end, which is true of a stream but not of a datagram
  // socket.
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

base::Result<std::shared_ptr<ReadVReader>> NewReadVReader(base::ConnPtr conn, std::shared_ptr<stats::Counter> counter,
                                                          base::Context ctx) {
  const int fd = conn ? RawHandle(*conn) : -1;
  if (fd < 0) return base::Fail("no socket descriptor");
  // The reader needs a descriptor it may close itself. The duplicate is also closed on exec, so a
  // started program does not inherit it.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Fail(base::Error::FromErrno(errno, "dup"));
  return std::make_shared<ReadVReader>(std::move(conn), own, std::move(counter), std::move(ctx));
}

std::shared_ptr<Reader> NewPacketReader(base::PacketConnPtr conn, base::Context ctx) {
  return std::make_shared<PacketReader>(std::move(conn), std::move(ctx));
}

std::shared_ptr<Reader> NewReader(base::ConnPtr conn, base::Context ctx) {
  return NewReader(std::move(conn), std::move(ctx), ReadVEnabled());
}

std::shared_ptr<Reader> NewReader(base::ConnPtr conn, base::Context ctx, bool readv) {
  if (readv) {
    stat::Unwrapped u = stat::TryUnwrapStatsConn(conn);
    if (u.conn && IsStreamSocket(RawHandle(*u.conn))) {
      auto r = NewReadVReader(u.conn, u.read_counter, ctx);
      // Failing to duplicate the descriptor is not fatal: it is logged, and `conn`, not yet moved
      // from, goes to a SingleReader.
      if (r) return *r;
      errors::LogInfoInner(ctx, r.error(), "failed to get sysconn");
    }
  }
  return std::make_shared<SingleReader>(std::move(conn), std::move(ctx));
}

// The read a timed read left running.
struct TimeoutWrapperReader::Pending {
  base::Event done;
  ReadResult result;
};

namespace {

// The parameters are held in the coroutine's frame, so the reader, the result slot and the task
// group stay alive while the read runs, even if the wrapper is gone.
asio::awaitable<void> BackgroundRead(std::shared_ptr<Reader> reader, std::shared_ptr<TimeoutWrapperReader::Pending> p,
                                     std::shared_ptr<base::TaskGroup> group) {
  (void)group;
  ReadResult r = co_await reader->ReadMultiBuffer();
  // Stored before the event is set, so whoever wakes finds the result in place.
  p->result = std::move(r);
  p->done.Set();
}

}  // namespace

TimeoutWrapperReader::TimeoutWrapperReader(std::shared_ptr<buf::Reader> inner, std::shared_ptr<stats::Counter> counter,
                                           base::Clock& clock)
    : Reader(std::move(inner)), Counter(std::move(counter)), clock_(clock) {}

TimeoutWrapperReader::~TimeoutWrapperReader() = default;

// Call only when the pending read is done. Clearing the slot lets the next call start a new read,
// and bytes are counted when handed over, not when they arrive.
ReadResult TimeoutWrapperReader::Collect() {
  ReadResult r = std::move(pending_->result);
  pending_.reset();
  if (Counter) Counter->Add(r.mb.Len());
  return r;
}

asio::awaitable<ReadResult> TimeoutWrapperReader::ReadMultiBuffer() {
  // An earlier timed read is still out. Its result is awaited, since a second read would overlap
  // with it and could take data out of order.
  if (pending_) {
    auto p = pending_;
    co_await base::FirstOf(p->done);
    co_return Collect();
  }
  ReadResult r = co_await Reader->ReadMultiBuffer();
  if (Counter) Counter->Add(r.mb.Len());
  co_return r;
}

asio::awaitable<ReadResult> TimeoutWrapperReader::ReadMultiBufferTimeout(base::Duration timeout) {
  // After a time-out the next call joins the read already running instead of starting another.
  if (!pending_) {
    pending_ = std::make_shared<Pending>();
    if (!tasks_) tasks_ = std::make_shared<base::TaskGroup>();
    tasks_->Spawn(BackgroundRead(Reader, pending_, tasks_));
  }
  auto p = pending_;
  base::Timer timer(clock_, timeout);
  const int i = co_await base::FirstOf(p->done, timer);
  // Index 1 is the timer. The caller gets an empty list without an error, and the read stays
  // pending: data arriving later goes to the next call of either read method.
  if (i == 1) co_return ReadResult{};
  co_return Collect();
}

asio::awaitable<ReadResult> EndpointOverrideReader::ReadMultiBuffer() {
  ReadResult r = co_await Reader->ReadMultiBuffer();
  if (!r.err) {
    for (Buffer& b : r.mb) {
      // Packets from the original destination appear to come from the substitute; the writer below
      // makes the opposite change on the way out.
      if (b.UDP && b.UDP->Address == OriginalDest) b.UDP->Address = Dest;
    }
  }
  co_return r;
}

asio::awaitable<base::Result<void>> EndpointOverrideWriter::WriteMultiBuffer(MultiBuffer mb) {
  // Addresses are changed before the list is moved on, since it belongs to the inner writer after
  // that.
  for (Buffer& b : mb) {
    if (b.UDP && b.UDP->Address == Dest) b.UDP->Address = OriginalDest;
  }
  auto r = co_await Writer->WriteMultiBuffer(std::move(mb));
  co_return r;
}

}  // namespace vorn::buf
