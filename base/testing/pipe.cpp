/*
 * Joins two connection ends through one shared Core, which holds a byte queue per direction under
 * a single mutex. A read or write looks at its queue under that mutex, moves what it can, wakes
 * the waiters on the other side and, if it can't finish, parks on a ReadyOp until the queue
 * changes. Close and CloseWrite set flags in the same Core and wake waiters. MemNet builds on
 * this: its dialer looks an address up in a locked table, creates a pipe, and gives one end to the
 * registered handler and the other to the caller.
 */
#include "base/testing/pipe.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/async_mutex.h"
#include "base/conn_state.h"
#include "base/task.h"
#include "base/wait.h"

namespace base::testkit {
namespace {

using Dir = ConnState::Dir;

// The two directions; dirs[i] carries the bytes end i writes.
struct Core {
  // End i therefore reads from dirs[1 - i]. Both flags go from false to true and never back, and
  // all fields are guarded by Core::mu.
  struct Direction {
    std::deque<uint8_t> bytes;
    bool write_shut = false;   // the writer ended its stream (CloseWrite or Close)
    bool reader_gone = false;  // the reader closed: writes fail
    WaiterList readers;
    WaiterList writers;
  };
  // A window of 0 becomes 1, since a direction without any room could never accept a write.
  Core(size_t w, bool whole) : window(std::max<size_t>(1, w)), whole_writes(whole) {}
  const size_t window;
  const bool whole_writes;
  std::mutex mu;
  Direction dirs[2];
};

// Needs Core::mu held. Claiming is separate from firing so that Close and CloseWrite can release
// the mutex in between.
void WakeAll(WaiterList& list, std::vector<WaiterList::Entry>& out) {
  for (auto& e : list.ClaimAll()) out.push_back(std::move(e));
}
void FireAll(std::vector<WaiterList::Entry>& woken) {
  for (auto& e : woken) e.waker->Fire();
}

// Ready when direction `dir` has something for its reader (want_read) or room for its
// writer.
class ReadyOp : public Waitable {
 public:
  ReadyOp(Core& core, int dir, bool want_read) : core_(core), dir_(dir), read_(want_read) {}
  // Tests readiness and joins the waiter list under one hold of the mutex, so a change made by the
  // other end can't fall between the two and be missed.
  void Arm(const std::shared_ptr<Waker>& w, int index) override {
    bool fire = false;
    {
      std::lock_guard lk(core_.mu);
      auto& d = core_.dirs[dir_];
      // End of stream counts as readable and a departed reader as writable, because the waiting
      // side must run again to report either. With a window of 4, a writer is ready at 3 queued
      // bytes but not at 4.
      const bool ready = read_ ? (!d.bytes.empty() || d.write_shut) : (d.bytes.size() < core_.window || d.reader_gone);
      if (ready) {
        fire = w->Claim(index);
      } else {
        (read_ ? d.readers : d.writers).Add(w, index);
      }
    }
    if (fire) w->Fire();
  }
  void Disarm(const Waker* w) override {
    std::lock_guard lk(core_.mu);
    auto& d = core_.dirs[dir_];
    (read_ ? d.readers : d.writers).Remove(w);
  }

 private:
  Core& core_;
  int dir_;
  bool read_;
};

class End : public Conn {
 public:
  End(std::shared_ptr<Core> core, int index, Clock& clock, NetAddr local, NetAddr remote)
      : core_(std::move(core)),
        i_(index),
        state_(clock, "pipe " + local.String() + "->" + remote.String()),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  // Dropping the last reference closes the end, so the peer gets end of stream instead of waiting
  // for good.
  ~End() override { Close(); }

  // Returns once at least one byte is queued: with 10 queued and room for 4 in `buf`, it returns 4
  // and leaves 6. Queued bytes come before end of stream and before the context check, so a
  // cancelled context doesn't hide data already there.
  boost::asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      std::vector<WaiterList::Entry> woken;
      {
        std::lock_guard lk(core_->mu);
        if (auto e = state_.Check(Dir::kRead)) co_return Fail(*e);
        auto& d = core_->dirs[1 - i_];
        if (!d.bytes.empty()) {
          const size_t n = std::min(buf.size(), d.bytes.size());
          std::copy_n(d.bytes.begin(), n, buf.begin());
          d.bytes.erase(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n));
          WakeAll(d.writers, woken);
          FireAll(woken);
          co_return n;
        }
        if (d.write_shut) co_return Fail(Eof());
      }
      if (auto e = ctx.Err()) co_return Fail(*e);
      ReadyOp op(*core_, 1 - i_, true);
      ContextDone done(ctx);
      const int w = co_await FirstOf(op, state_.Interrupt(Dir::kRead), done);
      // Index 2 is the context. Otherwise the loop looks at everything again: Check reports an
      // interrupt, and another reader may have taken the bytes first.
      if (w == 2) co_return Fail(*ctx.Err());
    }
  }

  // Success means all bytes are queued, not that the peer has read them. Without whole_writes, an
  // error after a wait can leave an earlier part of `data` queued, and the result doesn't say how
  // much.
  boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    if (data.empty()) co_return Ok();
    // Held until the write ends, so the parts of a write that waits for room aren't mixed with
    // another task's bytes.
    auto guard = co_await write_mu_.Lock(ctx);
    if (!guard) co_return Fail(guard.error());
    for (;;) {
      {
        std::vector<WaiterList::Entry> woken;
        std::lock_guard lk(core_->mu);
        if (auto e = state_.Check(Dir::kWrite)) co_return Fail(*e);
        auto& d = core_->dirs[i_];
        if (d.reader_gone) {
          co_return Fail(Error::FromCode(std::make_error_code(std::errc::broken_pipe)).Wrap("write " + state_.what()));
        }
        if (d.write_shut) co_return Fail(state_.ClosedError("write"));
        // After a whole write the queue can be longer than the window, and the plain unsigned
        // subtraction would wrap to a huge value.
        size_t room = core_->window > d.bytes.size() ? core_->window - d.bytes.size() : 0;
        // With a window of 8 and 7 bytes queued, a 5-byte write goes in whole and leaves 12.
        // Without the option it would place 1 byte and wait with the other 4.
        if (core_->whole_writes) room = room > 0 ? data.size() : 0;
        const size_t n = std::min(room, data.size());
        d.bytes.insert(d.bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (n > 0) WakeAll(d.readers, woken);
        FireAll(woken);
        if (data.empty()) co_return Ok();
      }
      if (auto e = ctx.Err()) co_return Fail(*e);
      ReadyOp op(*core_, i_, false);
      ContextDone done(ctx);
      const int w = co_await FirstOf(op, state_.Interrupt(Dir::kWrite), done);
      if (w == 2) co_return Fail(*ctx.Err());
    }
  }

  // Acts on the first call only. Bytes this end wrote stay queued for the peer to read, while
  // bytes it hasn't read are dropped.
  void Close() override {
    if (!state_.Close()) return;
    std::vector<WaiterList::Entry> woken;
    {
      std::lock_guard lk(core_->mu);
      auto& out = core_->dirs[i_];
      auto& in = core_->dirs[1 - i_];
      out.write_shut = true;
      in.reader_gone = true;
      in.bytes.clear();
      for (auto* d : {&out, &in}) {
        WakeAll(d->readers, woken);
        WakeAll(d->writers, woken);
      }
    }
    FireAll(woken);
  }

  Result<void> CloseWrite() override {
    std::vector<WaiterList::Entry> woken;
    {
      std::lock_guard lk(core_->mu);
      auto& out = core_->dirs[i_];
      out.write_shut = true;
      WakeAll(out.readers, woken);
    }
    FireAll(woken);
    return Ok();
  }

  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<MonoTime> t) override { state_.SetDeadline(Dir::kRead, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { state_.SetDeadline(Dir::kWrite, t); }

 private:
  std::shared_ptr<Core> core_;
  const int i_;
  ConnState state_;
  AsyncMutex write_mu_;
  NetAddr local_;
  NetAddr remote_;
};

}  // namespace

// The second end gets the addresses swapped. The Core lives until both ends are gone.
std::pair<ConnPtr, ConnPtr> Pipe(PipeOptions opts) {
  Clock& clock = opts.clock ? *opts.clock : SystemClock();
  auto core = std::make_shared<Core>(opts.window, opts.whole_writes);
  auto a = std::make_shared<End>(core, 0, clock, opts.a, opts.b);
  auto b = std::make_shared<End>(core, 1, clock, opts.b, opts.a);
  return {a, b};
}

}  // namespace base::testkit

namespace base::testkit {

// An address is in at most one of `handlers` and `refused`, because Listen and Refuse each remove
// it from the other map.
struct MemNet::State {
  Clock* clock = nullptr;
  size_t window = 0;
  mutable std::mutex mu;
  std::map<std::string, Accept> handlers;
  std::map<std::string, Error> refused;
  std::vector<std::string> dialed;
  uint16_t next_port = 50000;
};

namespace {

// Arguments are taken by value so that they live as long as the coroutine. A context that has
// already ended fails the dial before it is recorded; after that, even a refused dial is recorded
// and uses up a port.
boost::asio::awaitable<Result<ConnPtr>> MemDial(std::shared_ptr<MemNet::State> st, Context ctx, std::string network,
                                                std::string address) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  MemNet::Accept accept;
  std::optional<Error> refused;
  uint16_t port = 0;
  {
    std::lock_guard lk(st->mu);
    st->dialed.push_back(address);
    if (auto r = st->refused.find(address); r != st->refused.end()) refused = r->second;
    if (auto h = st->handlers.find(address); h != st->handlers.end() && !refused) accept = h->second;
    port = st->next_port++;
  }
  // An address registered with an empty function also ends here and is refused.
  if (!accept) {
    if (refused) co_return Fail(*refused);
    co_return Fail(Error::FromCode(std::make_error_code(std::errc::connection_refused))
                       .Wrap("dial " + network + " " + address + ": connect"));
  }
  NetAddr remote{"tcp", address, 0};
  if (auto hp = SplitHostPort(address)) remote = NetAddr{"tcp", hp->first, hp->second};
  PipeOptions o;
  o.clock = st->clock;
  o.window = st->window;
  o.a = NetAddr{"tcp", remote.host.find(':') != std::string::npos ? "::1" : "127.0.0.1", port};
  o.b = remote;
  auto [client, server] = Pipe(o);
  // Called with the mutex released, so a handler may itself call Listen or Refuse. It has the
  // server end before the dialer gets the client end.
  accept(server);
  co_return client;
}

}  // namespace

MemNet::MemNet(Clock* clock, size_t window) : st_(std::make_shared<State>()) {
  st_->clock = clock;
  st_->window = window;
}

void MemNet::Listen(const std::string& address, Accept accept) {
  std::lock_guard lk(st_->mu);
  st_->refused.erase(address);
  st_->handlers[address] = std::move(accept);
}

void MemNet::Refuse(const std::string& address, std::optional<Error> err) {
  std::lock_guard lk(st_->mu);
  st_->handlers.erase(address);
  st_->refused[address] = err ? *err
                              : Error::FromCode(std::make_error_code(std::errc::connection_refused))
                                    .Wrap("dial tcp " + address + ": connect");
}

DialFunc MemNet::Dialer() {
  auto st = st_;
  return [st](Context ctx, std::string network, std::string address) {
    return MemDial(st, std::move(ctx), std::move(network), std::move(address));
  };
}

std::vector<std::string> MemNet::Dialed() const {
  std::lock_guard lk(st_->mu);
  return st_->dialed;
}

size_t MemNet::DialsTo(const std::string& address) const {
  std::lock_guard lk(st_->mu);
  return static_cast<size_t>(std::count(st_->dialed.begin(), st_->dialed.end(), address));
}

}  // namespace base::testkit
