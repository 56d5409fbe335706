// Conn, PacketConn and Listener over Asio sockets (TCP, UDP, Unix stream sockets).
//
// A socket belongs to the loop of the task that made it (an accepted one to the loop its
// acceptor names). An operation called on that loop runs there directly under AwaitOp: the
// caller's context, the direction's deadline and Close cancel it through ConnState. An
// operation called from another loop runs as a small task on the socket's loop.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>

#include "base/async_mutex.h"
#include "base/await_op.h"
#include "base/conn.h"
#include "base/conn_state.h"
#include "base/net_abort.h"
#include "base/net_move.h"
#include "base/raw_udp.h"
#include "base/readiness.h"
#include "base/runtime.h"
#include "base/task.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace base {

// ---------------------------------------------------------------------------------------
// Addresses

std::string NetAddr::String() const {
  // A Unix address is a path or an "@name" and has no port to join.
  if (network == "unix") return host;
  return JoinHostPort(host, port);
}

// Puts brackets round a host that contains a colon, so the port stays separable: "::1" and 80 give
// "[::1]:80", "a" and 80 give "a:80".
std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

// The inverse of JoinHostPort. In "[::1]:443" the bracket closes at index 4, so the host is the 3
// characters from index 1 and the port starts at index 6. The host may be empty: ":80" gives ""
// and 80, which the listen functions turn into the any-address.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string host;
  std::string_view port;
  auto fail = [&](std::string_view why) { return Fail("address " + std::string(address) + ": " + std::string(why)); };
  if (!address.empty() && address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    host = std::string(address.substr(1, end - 1));
    // Also refuses text between the bracket and the colon. Once it has passed, end + 2 is at most
    // the size, so the substr below cannot throw.
    if (end + 1 >= address.size() || address[end + 1] != ':') return fail("missing port in address");
    port = address.substr(end + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(address.substr(0, colon));
    // The split is at the last colon, so a bare "::1:80" would leave "::1" as the host. An IPv6
    // host without brackets is ambiguous and is refused.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  // Five digits at most keep `v` at or below 99999, so the sum cannot overflow before the range
  // check after the loop.
  if (port.empty() || port.size() > 5) return fail("invalid port");
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return fail("invalid port");
  return std::pair{host, static_cast<uint16_t>(v)};
}

bool IsIpLiteral(std::string_view host) {
  // inet_pton wants a string ended by NUL, which a view does not promise. The 16 bytes of `buf`
  // fit an IPv6 address, the larger of the two.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

namespace {

NetAddr FromEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return NetAddr{"tcp", a.to_string(), ep.port()};
}
// The same unmapping as for TCP. UdpConn::WriteTo maps the address back, so a sender's address
// from ReadFrom can be used as a destination.
NetAddr FromEndpoint(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return NetAddr{"udp", a.to_string(), ep.port()};
}
NetAddr FromEndpoint(const asio::local::stream_protocol::endpoint& ep) {
  std::string path = ep.path();
  // Turns the kernel's leading NUL into "@", the reverse of UnixEndpoint. An unnamed socket, such
  // as a client that did not bind, has an empty path.
  if (!path.empty() && path[0] == '\0') path[0] = '@';
  return NetAddr{"unix", std::move(path), 0};
}

// A Unix-domain socket address: a file path, or "@name" for a name in the abstract namespace
// (the leading at sign stands for the NUL byte the kernel expects there).
asio::local::stream_protocol::endpoint UnixEndpoint(std::string path) {
  if (!path.empty() && path[0] == '@') path[0] = '\0';
  return asio::local::stream_protocol::endpoint(path);
}

bool IsTcp(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUdp(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

// Gives the IP version that the network name asks for: "tcp4" gives 4, "udp6" gives 6, and a plain
// "tcp" or "udp" gives 0, for either.
int FamilyOf(std::string_view network) {
  if (network.ends_with('4')) return 4;
  if (network.ends_with('6')) return 6;
  return 0;
}

using Dir = ConnState::Dir;

asio::io_context* ContextOf(const asio::any_io_executor& ex) {
  // The cast is unchecked: the executor must belong to an io_context, as another kind of execution
  // context would be misread here.
  return &static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// An Asio I/O object with the loop it belongs to, shared with work posted to that loop (a
// close from another thread). The connection state beside it is thread-safe; the gates
// (one per direction) are touched on the loop only.
template <class Object>
struct Core {
  // Members are initialised in declaration order, so `obj` has to stay first: `io` and the gates
  // take the executor from it, after `o` has been moved from. A null clock selects the system
  // clock.
  Core(Object o, Clock* clock)
      : obj(std::move(o)),
        io(ContextOf(obj.get_executor())),
        state(clock ? *clock : SystemClock()),
        gate{OpGate(obj.get_executor()), OpGate(obj.get_executor())} {}
  Object obj;
  asio::io_context* io;
  ConnState state;
  OpGate gate[2];

  bool OnLoop() const { return Runtime::Current() == io; }
  // Runs `f` on the object's loop: at once when called there, else posted.
  template <class F>
  void Run(F f) {
    // When posted, `f` runs after Run has returned, perhaps after the owner is gone. What it uses
    // must be kept alive by its own captures, which is why callers capture the shared core.
    if (OnLoop()) {
      f();
    } else {
      asio::post(*io, std::move(f));
    }
  }
};

// Makes Close and the deadlines of `c`'s state cancel the operation pending in the gate.
template <class C>
void WireInterrupts(const std::shared_ptr<C>& c) {
  // The handler is kept inside the core's own state, so a shared pointer here would make the core
  // keep itself alive.
  std::weak_ptr<C> weak = c;
  c->state.SetInterruptHandler([weak](Dir d) {
    auto core = weak.lock();
    if (!core) return;
    // The interrupt may come from another thread, and the gates belong to the loop, hence the
    // post. It holds the core until it has run.
    asio::post(*core->io, [core, d] {
      OpGate& g = core->gate[static_cast<int>(d)];
      // Looked at again because things may have changed before the post ran: the operation may
      // have ended, or the deadline may have been moved. Without the Check a newer, valid
      // operation could be cancelled.
      if (g.Pending() && core->state.Check(d)) g.Emit();
    });
  });
}

// Runs the Asio operation `op` of direction `d` of `c`, on `c`'s loop, cancelled by `ctx`,
// Close and the direction's deadline. A second operation of a direction while one is
// pending (concurrent reads) takes the slower AwaitOp path.
template <class C, class Op>
auto RunOp(C& c, Dir d, const Context& ctx, Op op) -> decltype(std::move(op)(asio::as_tuple(asio::use_awaitable))) {
  // A gate serves one operation at a time, from Begin to End. Must be called on the loop of `c`.
  OpGate& g = c.gate[static_cast<int>(d)];
  if (g.Pending()) {
    auto r = co_await AwaitOp(ctx, std::move(op), c.state.Interrupt(d));
    co_return r;
  }
  // as_tuple returns an error as a value instead of throwing it, so End below is reached after a
  // failed or cancelled operation as well.
  auto token = asio::bind_cancellation_slot(g.Begin(ctx), asio::as_tuple(asio::use_awaitable));
  auto aw = std::move(op)(std::move(token));
  auto r = co_await std::move(aw);
  g.End();
  co_return r;
}

// Runs `op` (an operation of an object of another loop) as a task on that loop and waits
// for its end. Only calls from a task of a different loop take this path.
template <class T>
asio::awaitable<Result<T>> OnItsLoop(asio::any_io_executor ex, asio::awaitable<Result<T>> op) {
  auto t = Spawn(std::move(op), std::move(ex));
  // The wait itself is not tied to the caller's context. `op` refers to the caller's buffer and
  // context, so returning before it has ended would leave it with dangling references.
  // Cancellation still works, because `op` was built with the caller's context and ends early by
  // itself.
  const Context bg;
  auto r = co_await t.Wait(bg);
  if (!r) co_return Fail(r.error());
  co_return std::move(*r);
}

// The error of an operation that ended with `ec` (not success) on a connection with `state`.
Error OpError(const ConnState& state, const Context& ctx, error_code ec, Dir d, std::string_view op,
              bool read_closed_is_eof = true, std::string_view what = {}) {
  // The order of the tests decides what is reported when several causes hold: first Close, then
  // the deadline, then the context. An error of another kind on a closed connection also counts as
  // the close, since closing can surface under other codes.
  if (ec == asio::error::operation_aborted || state.Closed()) {
    // A stream read interrupted by a local Close ends like the end of the stream. Accepts and
    // datagram operations pass false for `read_closed_is_eof` and get the closed error.
    if (state.Closed()) return d == Dir::kRead && read_closed_is_eof ? Eof() : state.ClosedError(op);
    if (state.DeadlinePassed(d)) return state.TimeoutError(d);
    if (auto e = ctx.Err()) return *e;
  }
  if (ec == asio::error::eof) return Eof();
  return Error::FromCode(ec).Wrap(std::string(op) + " " + std::string(what.empty() ? state.what() : what));
}

// ---------------------------------------------------------------------------------------
// Stream connections

template <class Protocol>
class StreamConn final : public Conn, public ReadinessConn {
 public:
  using Socket = typename Protocol::socket;
  // Adds what a stream needs beyond Core. `write_mu` keeps a whole Write together: one async_write
  // may take several sends, and two writers would otherwise mix their bytes. `read_eof` remembers
  // that the peer has ended its side.
  struct State : Core<Socket> {
    using Core<Socket>::Core;
    AsyncMutex write_mu;
    std::atomic<bool> read_eof{false};
  };

  // A failure to read either address leaves it empty instead of failing the constructor, since the
  // peer may be gone already. The text passed to SetWhat, "tcp local->remote", is used in later
  // error messages.
  StreamConn(Socket s, Clock* clock) : core_(std::make_shared<State>(std::move(s), clock)) {
    WireInterrupts(core_);
    error_code ec;
    auto l = core_->obj.local_endpoint(ec);
    if (!ec) local_ = FromEndpoint(l);
    auto r = core_->obj.remote_endpoint(ec);
    if (!ec) remote_ = FromEndpoint(r);
    core_->state.SetWhat(std::string(local_.network) + " " + local_.String() + "->" + remote_.String());
  }
  // Close may only post the work when this runs off the loop. The posted task holds the core, so
  // the socket is closed on its own loop after this object has gone.
  ~StreamConn() override { Close(); }

  asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override {
    State& c = *core_;
    // An awaitable does not start until it is awaited or spawned. The inner Read therefore begins
    // on the socket's loop, finds OnLoop true and takes the direct path below. The other
    // operations use the same pattern.
    if (!c.OnLoop()) {
      auto op = Read(ctx, buf);
      auto r = co_await OnItsLoop(c.obj.get_executor(), std::move(op));
      co_return r;
    }
    // A count of 0 does not mean the end of the stream, which is reported as an Eof error.
    if (buf.empty()) co_return size_t{0};
    // The end of a stream is final. Asio's reactor would not try a read after it at once
    // (a read of 0 bytes counts as "exhausted") and waits for a readiness edge that never
    // comes, so later reads answer from here.
    if (c.read_eof.load(std::memory_order_acquire)) co_return Fail(Eof());
    // An interrupt only reaches an operation that is pending, so a Close or a deadline from before
    // this call has to be noticed here.
    if (auto e = c.state.Check(Dir::kRead)) co_return Fail(*e);
    if (ctx.Done()) co_return Fail(*ctx.Err());
    auto op = c.obj.async_read_some(asio::buffer(buf.data(), buf.size()), asio::deferred);
    auto [ec, n] = co_await RunOp(c, Dir::kRead, ctx, std::move(op));
    // Bytes that were received win over an error that came with them, as the caller would lose
    // them otherwise.
    if (!ec || n > 0) co_return n;
    // Only the peer's end is remembered; an end seen after a local Close is left to OpError.
    if (ec == asio::error::eof && !c.state.Closed()) c.read_eof.store(true, std::memory_order_release);
    co_return Fail(OpError(c.state, ctx, ec, Dir::kRead, "read"));
  }

  // True means that a Read is worth making, not that bytes are there: on a closed connection,
  // after the end or past the deadline it returns at once with its error.
  bool ReadableNow() override {
    State& c = *core_;
    // Off the socket's loop the descriptor may be closing: the read will tell.
    if (!c.OnLoop() || c.read_eof.load(std::memory_order_acquire) || c.state.Check(Dir::kRead)) return true;
    pollfd p{c.obj.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // bytes, the peer's end, an error; or poll failed
  }

  asio::awaitable<Result<void>> WaitReadable(const Context& ctx) override {
    // Takes the look at the socket first, unlike WaitReadableAfterCheck, whose caller has just
    // called ReadableNow itself.
    auto r = co_await Wait(ctx, true);
    co_return r;
  }

  asio::awaitable<Result<void>> WaitReadableAfterCheck(const Context& ctx) override {
    auto r = co_await Wait(ctx, false);
    co_return r;
  }

  asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    State& c = *core_;
    if (!c.OnLoop()) {
      auto op = Write(ctx, data);
      auto r = co_await OnItsLoop(c.obj.get_executor(), std::move(op));
      co_return r;
    }
    AsyncMutex::Guard guard;
    // A free lock is taken without suspending; a held one is awaited, and that wait can fail with
    // the context. Either way `guard` releases it on each return.
    if (c.write_mu.TryLock()) {
      guard = AsyncMutex::Guard(&c.write_mu);
    } else {
      auto g = co_await c.write_mu.Lock(ctx);
      if (!g) co_return Fail(g.error());
      guard = std::move(*g);
    }
    // Checked after the lock, not before it: the connection may have been closed or the deadline
    // may have passed while another writer held it.
    if (auto e = c.state.Check(Dir::kWrite)) co_return Fail(*e);
    if (ctx.Done()) co_return Fail(*ctx.Err());
    // The whole rest in each system call: Asio's own conditions cap one at 64 KiB, which
    // splits a write of a few records in two sends.
    auto all = [size = data.size()](const error_code& ec, size_t done) -> size_t { return ec ? 0 : size - done; };
    auto op = asio::async_write(c.obj, asio::buffer(data.data(), data.size()), all, asio::deferred);
    auto [ec, n] = co_await RunOp(c, Dir::kWrite, ctx, std::move(op));
    if (!ec) co_return Ok();
    // Part of the data may have gone out, and the count `n` is not passed on. The caller cannot
    // know where the stream stands and so cannot resume it by writing again.
    co_return Fail(OpError(c.state, ctx, ec, Dir::kWrite, "write"));
  }

  void Close() override {
    // The state lets one caller through, so repeated calls and the destructor do nothing more.
    // Marking the state also interrupts pending operations, even before the socket itself is
    // closed.
    if (!core_->state.Close()) return;
    auto core = core_;
    core_->Run([core] {
      error_code ec;
      // Shutdown acts on the connection itself, so the peer sees the end even if a duplicate of
      // the descriptor is still open. Errors are dropped, as the peer may have gone first.
      core->obj.shutdown(asio::socket_base::shutdown_both, ec);
      core->obj.close(ec);
    });
  }

  Result<void> CloseWrite() override {
    // Ends the sending side and leaves reads working. Off the loop the shutdown is only posted, so
    // Ok does not mean that it has happened. The write lock is not taken, so a Write still under
    // way should finish first.
    auto core = core_;
    core_->Run([core] {
      error_code ec;
      core->obj.shutdown(asio::socket_base::shutdown_send, ec);
    });
    return Ok();
  }

  // Closes with an RST.
  void Abort() {
    // After a Close this does nothing: whichever of the two comes first decides how the connection
    // ends.
    if (!core_->state.Close()) return;
    auto core = core_;
    core_->Run([core] {
      // No shutdown first: it would send a FIN ahead of the reset.
      error_code ec;
      // With a linger time of zero, close drops unsent data and resets the connection instead of
      // ending it in order.
      core->obj.set_option(asio::socket_base::linger(true, 0), ec);
      core->obj.close(ec);
    });
  }

  // See MoveToLoop.
  Result<ConnPtr> MoveTo(const asio::any_io_executor& loop) {
    State& c = *core_;
    // The gates and the release below belong to the loop, so the move must start there.
    if (!c.OnLoop()) return Fail("move of a connection off its loop");
    if (c.state.Closed()) return Fail(c.state.ClosedError("move"));
    // TryLock comes last, so the lock is held only when both gates are idle. The guard below then
    // takes it over and releases it on each return.
    if (c.gate[0].Pending() || c.gate[1].Pending() || !c.write_mu.TryLock()) {
      return Fail("move of a connection with an operation under way");
    }
    AsyncMutex::Guard guard(&c.write_mu);
    error_code ec;
    // The assign below needs to know whether the socket is IPv4 or IPv6, and the endpoint can be
    // read only while `obj` still has the descriptor.
    const auto protocol = c.obj.local_endpoint(ec).protocol();
    if (ec) return Fail(Error::FromCode(ec).Wrap("move " + c.state.what()));
    // Takes the descriptor out of this loop's reactor; no operation is pending to abort.
    const auto fd = c.obj.release(ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("move " + c.state.what()));
    // From here on this connection is closed: its Close finds it closed and leaves the
    // socket, now the new connection's, alone.
    (void)c.state.Close();
    Socket s(loop);
    s.assign(protocol, fd, ec);
    // The old socket has released the descriptor and the new one did not take it, so it has to be
    // closed by hand. A failure here loses the connection, whereas the failures before the release
    // leave it usable.
    if (ec) {
      ::close(fd);
      return Fail(Error::FromCode(ec).Wrap("move " + c.state.what()));
    }
    // The same clock goes along, so the deadlines copied below keep their meaning.
    auto moved = std::make_shared<StreamConn>(std::move(s), &c.state.clock());
    // Without the flag a read on the new loop after the peer's end could wait for a readiness
    // event that does not come.
    moved->core_->read_eof.store(c.read_eof.load(std::memory_order_acquire), std::memory_order_release);
    // Deadlines are points in time, not durations, so the move neither extends nor shortens them.
    for (Dir d : {Dir::kRead, Dir::kWrite}) moved->core_->state.SetDeadline(d, c.state.Deadline(d));
    return ConnPtr(std::move(moved));
  }

  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<MonoTime> t) override { core_->state.SetDeadline(Dir::kRead, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { core_->state.SetDeadline(Dir::kWrite, t); }
  int NativeHandle() override { return core_->obj.native_handle(); }

 private:
  // The wait of WaitReadable; `check` first looks whether bytes are there already.
  asio::awaitable<Result<void>> Wait(const Context& ctx, bool check) {
    State& c = *core_;
    // The read that follows waits on the socket's own loop.
    if (!c.OnLoop()) co_return Ok();
    if (auto e = c.state.Check(Dir::kRead)) co_return Fail(*e);
    if (ctx.Done()) co_return Fail(*ctx.Err());
    // Bytes already there end the wait without a trip through the reactor (which re-arms
    // the descriptor for a wait, so it would see them too, one system call and one turn of
    // the loop later). A caller that has just looked skips the look: the re-arm sees what
    // came since.
    if (check && ReadableNow()) co_return Ok();
    // Runs as a read in the kRead gate, so Close, the read deadline and the context end the wait
    // as they would end a Read.
    auto op = c.obj.async_wait(Socket::wait_read, asio::deferred);
    auto [ec] = co_await RunOp(c, Dir::kRead, ctx, std::move(op));
    if (!ec) co_return Ok();
    co_return Fail(OpError(c.state, ctx, ec, Dir::kRead, "read"));
  }

  std::shared_ptr<State> core_;
  NetAddr local_, remote_;
};

// ---------------------------------------------------------------------------------------
// Listeners

template <class Protocol>
class AcceptorListener final : public Listener {
 public:
  using Acceptor = typename Protocol::acceptor;

  // WireInterrupts is not called here, since Accept does not use the gates: it goes through
  // AwaitOp with the state's own interrupt.
  AcceptorListener(Acceptor a, Clock* clock, std::string unlink_path)
      : core_(std::make_shared<Core<Acceptor>>(std::move(a), clock)),
        clock_(clock),
        unlink_path_(std::move(unlink_path)) {
    error_code ec;
    auto ep = core_->obj.local_endpoint(ec);
    if (!ec) addr_ = FromEndpoint(ep);
    core_->state.SetWhat(addr_.String());
  }
  ~AcceptorListener() override { Close(); }

  asio::awaitable<Result<ConnPtr>> Accept(const Context& ctx) override {
    // Taken before the possible hop to the acceptor's loop, so the new connection belongs to the
    // loop of the task that called Accept.
    const asio::any_io_executor here = Runtime::Get().Here();
    auto r = co_await AcceptOn(ctx, here);
    co_return r;
  }

  asio::awaitable<Result<ConnPtr>> AcceptOn(const Context& ctx, const asio::any_io_executor& loop) override {
    auto& c = *core_;
    if (!c.OnLoop()) {
      auto op = AcceptOn(ctx, loop);
      auto r = co_await OnItsLoop(c.obj.get_executor(), std::move(op));
      co_return r;
    }
    if (c.state.Closed()) co_return Fail(c.state.ClosedError("accept"));
    if (auto e = ctx.Err()) co_return Fail(*e);
    // Asio builds the accepted socket on `loop`, while the accept itself runs on the acceptor's
    // loop.
    auto op = c.obj.async_accept(loop, asio::deferred);
    auto res = co_await AwaitOp(ctx, std::move(op), c.state.Interrupt(Dir::kRead));
    auto& [ec, sock] = res;
    if (!ec) {
      // Unix sockets have no such option. A failure is ignored, because it costs latency and not
      // correctness.
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      }
      co_return ConnPtr(std::make_shared<StreamConn<Protocol>>(std::move(sock), clock_));
    }
    co_return Fail(OpError(c.state, ctx, ec, Dir::kRead, "accept", false));
  }

  void Close() override {
    // Only the first Close gets past this line, so a later one cannot unlink a file that a new
    // listener has since made at the same path.
    if (!core_->state.Close()) return;
    auto core = core_;
    std::string path = unlink_path_;
    core_->Run([core, path] {
      error_code ec;
      core->obj.close(ec);
      if (!path.empty()) ::unlink(path.c_str());
    });
  }

  NetAddr Addr() const override { return addr_; }
  int NativeHandle() override { return core_->obj.native_handle(); }

 private:
  std::shared_ptr<Core<Acceptor>> core_;
  Clock* clock_;
  NetAddr addr_;
  std::string unlink_path_;
};

// ---------------------------------------------------------------------------------------
// Datagrams

class UdpConn final : public PacketConn, public RawUdpSocket {
 public:
  using Socket = asio::ip::udp::socket;

  UdpConn(Socket s, Clock* clock, bool connected)
      : core_(std::make_shared<Core<Socket>>(std::move(s), clock)), connected_(connected) {
    // Raw users get this copy of the number and the `closed` flag beside it, so they need not
    // touch the Asio object from another thread.
    raw_->fd = core_->obj.native_handle();
    WireInterrupts(core_);
    error_code ec;
    auto l = core_->obj.local_endpoint(ec);
    if (!ec) local_ = FromEndpoint(l);
    core_->state.SetWhat("udp " + local_.String());
  }
  ~UdpConn() override { Close(); }

  asio::awaitable<Result<Received>> ReadFrom(const Context& ctx, std::span<uint8_t> buf) override {
    auto& c = *core_;
    if (!c.OnLoop()) {
      auto op = ReadFrom(ctx, buf);
      auto r = co_await OnItsLoop(c.obj.get_executor(), std::move(op));
      co_return r;
    }
    // Asked before Check, so that a closed socket is reported by ClosedError with the name of the
    // operation.
    if (c.state.Closed()) co_return Fail(c.state.ClosedError("read"));
    if (auto e = c.state.Check(Dir::kRead)) co_return Fail(*e);
    if (auto e = ctx.Err()) co_return Fail(*e);
    // Filled in when the operation completes, so it has to live in this frame across the wait. A
    // datagram longer than `buf` is cut to fit and its rest is lost.
    asio::ip::udp::endpoint from;
    auto op = c.obj.async_receive_from(asio::buffer(buf.data(), buf.size()), from, asio::deferred);
    auto [ec, n] = co_await RunOp(c, Dir::kRead, ctx, std::move(op));
    if (!ec) co_return Received{n, FromEndpoint(from)};
    co_return Fail(OpError(c.state, ctx, ec, Dir::kRead, "read", false));
  }

  asio::awaitable<Result<void>> WriteTo(const Context& ctx, std::span<const uint8_t> data, const NetAddr& to) override {
    auto& c = *core_;
    if (!c.OnLoop()) {
      auto op = WriteTo(ctx, data, to);
      auto r = co_await OnItsLoop(c.obj.get_executor(), std::move(op));
      co_return r;
    }
    std::optional<asio::ip::udp::endpoint> ep;
    // Only a connected socket may leave out the destination. Otherwise `to.host` must be an IP
    // literal, as no name lookup is made here.
    if (!(connected_ && to.Empty())) {
      error_code ec;
      auto addr = asio::ip::make_address(to.host, ec);
      if (ec) co_return Fail("write udp: bad address " + to.String());
      if (addr.is_v4() && local_.host.find(':') != std::string::npos) {
        addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
      }
      ep.emplace(addr, to.port);
    }
    if (auto e = c.state.Check(Dir::kWrite)) co_return Fail(*e);
    if (auto e = ctx.Err()) co_return Fail(*e);
    error_code ec;
    if (ep) {
      auto op = c.obj.async_send_to(asio::buffer(data.data(), data.size()), *ep, asio::deferred);
      auto [e, n] = co_await RunOp(c, Dir::kWrite, ctx, std::move(op));
      ec = e;
    } else {
      auto op = c.obj.async_send(asio::buffer(data.data(), data.size()), asio::deferred);
      auto [e, n] = co_await RunOp(c, Dir::kWrite, ctx, std::move(op));
      ec = e;
    }
    if (!ec) co_return Ok();
    const std::string what = "udp " + local_.String() + "->" + to.String();
    co_return Fail(OpError(c.state, ctx, ec, Dir::kWrite, "write", false, what));
  }

  void Close() override {
    if (!core_->state.Close()) return;
    auto core = core_;
    auto raw = raw_;
    core_->Run([core, raw] {
      // Waits for a WithRawSocket callback to end before closing. Otherwise the callback could use
      // a number that the kernel has already given to another file.
      std::lock_guard lk(raw->mu);
      raw->closed = true;
      error_code ec;
      core->obj.close(ec);
    });
  }
  NetAddr LocalAddr() const override { return local_; }
  void SetReadDeadline(std::optional<MonoTime> t) override { core_->state.SetDeadline(Dir::kRead, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { core_->state.SetDeadline(Dir::kWrite, t); }
  int NativeHandle() override { return core_->obj.native_handle(); }

  bool WithRawSocket(const std::function<void(int fd)>& fn) override {
    // The lock is held while `fn` runs, which keeps the descriptor open. `fn` should be short,
    // must not keep the number, and must not call Close on this socket: on its loop that would
    // take the same mutex again.
    std::lock_guard lk(raw_->mu);
    if (raw_->closed || core_->state.Closed()) return false;
    fn(raw_->fd);
    return true;
  }

  asio::awaitable<Result<void>> WaitReady(const Context& ctx, bool write) override {
    auto& c = *core_;
    if (!c.OnLoop()) {
      auto op = WaitReady(ctx, write);
      auto r = co_await OnItsLoop(c.obj.get_executor(), std::move(op));
      co_return r;
    }
    // The wait occupies the gate of its direction, so that direction's deadline applies to it as
    // to a real read or write.
    const Dir d = write ? Dir::kWrite : Dir::kRead;
    const char* what = write ? "write" : "read";
    if (c.state.Closed()) co_return Fail(c.state.ClosedError(what));
    if (auto e = c.state.Check(d)) co_return Fail(*e);
    if (auto e = ctx.Err()) co_return Fail(*e);
    auto op = c.obj.async_wait(write ? Socket::wait_write : Socket::wait_read, asio::deferred);
    auto [ec] = co_await RunOp(c, d, ctx, std::move(op));
    if (!ec) co_return Ok();
    co_return Fail(OpError(c.state, ctx, ec, d, what, false));
  }

 private:
  // The descriptor as the raw users see it, closed under `mu`.
  struct Raw {
    std::mutex mu;
    bool closed = false;
    int fd = -1;
  };
  std::shared_ptr<Core<Socket>> core_;
  // Shared with the close task posted to the loop, which may run after this object is gone.
  std::shared_ptr<Raw> raw_ = std::make_shared<Raw>();
  bool connected_;
  NetAddr local_;
};

// Connects a fresh socket of the calling task's loop under `ctx`; the failure as an error
// wrapped with `what`.
template <class Socket, class Endpoint>
asio::awaitable<Result<void>> ConnectSocket(const Context& ctx, Socket& sock, Endpoint ep, const std::string& what) {
  if (auto e = ctx.Err()) co_return Fail(e->Wrap(what));
  auto op = sock.async_connect(ep, asio::deferred);
  // There is no ConnState yet, so only the context can cancel a connect.
  auto [ec] = co_await AwaitOp(ctx, std::move(op));
  if (!ec) co_return Ok();
  // Reports why the context ended instead of the bare "operation aborted".
  if (ec == asio::error::operation_aborted && ctx.Err()) co_return Fail(ctx.Err()->Wrap(what));
  co_return Fail(Error::FromCode(ec).Wrap(what));
}

asio::awaitable<Result<ConnPtr>> DialTcpAddr(const Context& ctx, const std::string& ip, uint16_t port,
                                             const DialOptions& opts, const std::string& network) {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) co_return Fail("dial " + network + " " + JoinHostPort(ip, port) + ": bad address");
  asio::ip::tcp::endpoint ep(addr, port);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  // Opened by hand before connecting, so that the bind and the control hook have a descriptor to
  // work on. On an early return `sock` closes it.
  sock.open(ep.protocol(), ec);
  if (ec) co_return Fail(Error::FromCode(ec).Wrap("dial " + network + " " + ep.address().to_string()));
  const NetAddr remote{"tcp", addr.to_string(), port};
  const std::string what = "dial tcp " + remote.String();
  if (opts.local) {
    // The local host must be an IP literal. A parse error and a bind error share `ec` and end in
    // the same return.
    auto laddr = asio::ip::make_address(opts.local->host, ec);
    if (!ec) sock.bind(asio::ip::tcp::endpoint(laddr, opts.local->port), ec);
    if (ec) co_return Fail(Error::FromCode(ec).Wrap(what));
  }
  if (opts.control) {
    auto r = opts.control(sock.native_handle(), remote);
    if (!r) co_return Fail(r.error().Wrap(what));
  }
  auto c = co_await ConnectSocket(ctx, sock, ep, what);
  if (!c) co_return Fail(c.error());
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return ConnPtr(std::make_shared<StreamConn<asio::ip::tcp>>(std::move(sock), opts.clock));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public entry points

asio::awaitable<Result<void>> ReadFull(const Context& ctx, Conn& conn, std::span<uint8_t> buf) {
  // An end before the first byte stays Eof, so a caller can tell a stream that ended between
  // records from one cut short: 4 bytes of 10 and then the end gives UnexpectedEof. An empty `buf`
  // succeeds without a read.
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(ctx, buf.subspan(got));
    if (!r) {
      if (IsEof(r.error()) && got > 0) co_return Fail(UnexpectedEof());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

asio::awaitable<Result<std::vector<std::string>>> LookupHost(const Context& ctx, std::string host, int family) {
  // An IP literal is answered as it stands, with no lookup and no regard to `family`.
  if (IsIpLiteral(host)) co_return std::vector<std::string>{host};
  // A named lambda: GCC 12 miscompiles a lambda temporary inside a co_await expression (the
  // moved capture kept pointers into this frame, and freeing them later crashed).
  auto resolve = [host, family]() -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once per type. The result is used for UDP
    // as well, since only the addresses are kept.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* out = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &out);
    if (rc != 0) {
      // The payload lets a caller tell a name that has no address from a lookup that failed for
      // another reason.
      bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
      return Fail(Error::New("lookup " + host + ": " + gai_strerror(rc)).WithPayload(LookupError{host, not_found}));
    }
    std::vector<std::string> ips;
    for (auto* p = out; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (p->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (p->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      std::string ip(buf);
      // Drops duplicates but keeps the resolver's order, which is the order Dial tries them in.
      if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    }
    freeaddrinfo(out);
    if (ips.empty()) return Fail(Error::New("lookup " + host + ": no such host").WithPayload(LookupError{host, true}));
    return ips;
  };
  // getaddrinfo blocks its thread, so it is kept off the loop. `resolve` holds its own copies of
  // the host and the family.
  auto res = co_await RunBlocking(ctx, std::move(resolve));
  if (!res) co_return Fail(res.error());
  co_return std::move(*res);
}

asio::awaitable<Result<ConnPtr>> Dial(const Context& ctx, std::string_view network, std::string_view address,
                                      DialOptions opts) {
  const std::string net(network);
  // A Unix path needs no port or lookup, and `opts.local` and `opts.control` are not used for it.
  if (net == "unix") {
    const std::string path(address);
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket sock(ex);
    error_code ec;
    sock.open(asio::local::stream_protocol(), ec);
    if (ec) co_return Fail(Error::FromCode(ec).Wrap("dial unix " + path));
    const asio::local::stream_protocol::endpoint ep = UnixEndpoint(path);
    auto c = co_await ConnectSocket(ctx, sock, ep, "dial unix " + path);
    if (!c) co_return Fail(c.error());
    co_return ConnPtr(std::make_shared<StreamConn<asio::local::stream_protocol>>(std::move(sock), opts.clock));
  }
  if (!IsTcp(net)) co_return Fail("dial " + net + ": unknown network");
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error().Wrap("dial " + net));
  auto ips = co_await LookupHost(ctx, hp->first, FamilyOf(net));
  if (!ips) co_return Fail(ips.error().Wrap("dial " + net + " " + std::string(address)));
  std::optional<Error> last;
  // Addresses are tried one after another and the first that connects wins. If none does, the
  // error of the last attempt is returned; an ended context stops the loop, as further attempts
  // would fail at once.
  for (const auto& ip : *ips) {
    auto c = co_await DialTcpAddr(ctx, ip, hp->second, opts, net);
    if (c) co_return c;
    last = c.error();
    if (ctx.Done()) break;
  }
  // `last` is set by now: LookupHost fails rather than return an empty list, so the loop ran at
  // least once.
  co_return Fail(*last);
}

namespace {
// Owns its arguments: the dial function's own parameters are gone by the time the returned
// coroutine first runs, so Dial's views must point into this frame.
asio::awaitable<Result<ConnPtr>> DialOwned(Context ctx, std::string network, std::string address, DialOptions opts) {
  auto c = co_await Dial(ctx, network, address, opts);
  co_return c;
}
}  // namespace

DialFunc SystemDialFunc(DialOptions opts) {
  return [opts](Context ctx, std::string network, std::string address) -> asio::awaitable<Result<ConnPtr>> {
    return DialOwned(std::move(ctx), std::move(network), std::move(address), opts);
  };
}

Result<ListenerPtr> Listen(std::string_view network, std::string_view address, ListenOptions opts) {
  const std::string net(network);
  error_code ec;
  // The acceptor belongs to the loop of the calling task; connections may still go to other loops
  // through AcceptOn.
  auto strand = Runtime::Get().Here();
  if (net == "unix") {
    const std::string path(address);
    asio::local::stream_protocol::acceptor acc(strand);
    acc.open(asio::local::stream_protocol(), ec);
    // From here on each step runs only if `ec` is still clear, so the check at the end sees the
    // first failure. The hook comes before the bind because some socket options have no effect
    // after it.
    if (!ec && opts.control) {
      auto r = opts.control(acc.native_handle());
      if (!r) return Fail(r.error().Wrap("listen unix " + path));
    }
    if (!ec) acc.bind(UnixEndpoint(path), ec);
    if (!ec) acc.listen(opts.backlog, ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("listen unix " + path));
    // An abstract name has no file to remove on close.
    const bool abstract = !path.empty() && path[0] == '@';
    return ListenerPtr(std::make_shared<AcceptorListener<asio::local::stream_protocol>>(std::move(acc), opts.clock,
                                                                                        abstract ? "" : path));
  }
  if (!IsTcp(net)) return Fail("listen " + net + ": unknown network");
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap("listen " + net));
  std::string host = hp->first.empty() ? (FamilyOf(net) == 6 ? "::" : "0.0.0.0") : hp->first;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen " + net + " " + std::string(address) + ": host must be an IP literal");
  asio::ip::tcp::endpoint ep(addr, hp->second);
  asio::ip::tcp::acceptor acc(strand);
  acc.open(ep.protocol(), ec);
  // Lets a restarted server bind its port while old connections of that port are still in
  // TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && opts.control) {
    auto r = opts.control(acc.native_handle());
    if (!r) return Fail(r.error().Wrap("listen " + net + " " + ep.address().to_string()));
  }
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(opts.backlog, ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("listen " + net + " " + std::string(address)));
  return ListenerPtr(std::make_shared<AcceptorListener<asio::ip::tcp>>(std::move(acc), opts.clock, ""));
}

Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address, ListenOptions opts) {
  const std::string net(network);
  if (!IsUdp(net)) return Fail("listen " + net + ": unknown network");
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap("listen " + net));
  error_code ec;
  // Unlike Listen, a plain "udp" with no host takes "::", which the v6_only option below opens to
  // IPv4 as well.
  std::string host = hp->first.empty() ? (FamilyOf(net) == 4 ? "0.0.0.0" : "::") : hp->first;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen " + net + " " + std::string(address) + ": host must be an IP literal");
  asio::ip::udp::endpoint ep(addr, hp->second);
  asio::ip::udp::socket sock(Runtime::Get().Here());
  sock.open(ep.protocol(), ec);
  // Has to be set before the bind. With a host given, the system's default for the option stays.
  if (!ec && addr.is_v6() && hp->first.empty()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec && opts.control) {
    auto r = opts.control(sock.native_handle());
    if (!r) return Fail(r.error().Wrap("listen " + net));
  }
  if (!ec) sock.bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("listen " + net + " " + std::string(address)));
  // Not connected, so WriteTo needs a destination for each datagram.
  return PacketConnPtr(std::make_shared<UdpConn>(std::move(sock), opts.clock, false));
}

asio::awaitable<Result<PacketConnPtr>> DialPacket(const Context& ctx, std::string_view network,
                                                  std::string_view address, DialOptions opts) {
  const std::string net(network);
  if (!IsUdp(net)) co_return Fail("dial " + net + ": unknown network");
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error().Wrap("dial " + net));
  auto ips = co_await LookupHost(ctx, hp->first, FamilyOf(net));
  if (!ips) co_return Fail(ips.error().Wrap("dial " + net + " " + std::string(address)));
  error_code ec;
  // Only the first address is used. Connecting a UDP socket sends nothing, so it could not show
  // which address answers.
  auto addr = asio::ip::make_address(ips->front(), ec);
  if (ec) co_return Fail("dial " + net + ": bad address");
  asio::ip::udp::endpoint ep(addr, hp->second);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  sock.open(ep.protocol(), ec);
  const NetAddr remote{"udp", addr.to_string(), hp->second};
  if (!ec && opts.local) {
    auto laddr = asio::ip::make_address(opts.local->host, ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(laddr, opts.local->port), ec);
  }
  if (!ec && opts.control) {
    auto r = opts.control(sock.native_handle(), remote);
    if (!r) co_return Fail(r.error().Wrap("dial udp " + remote.String()));
  }
  // Returns at once, as it only records the peer. From then on the kernel passes up datagrams from
  // that peer alone, and WriteTo may be given an empty address.
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return Fail(Error::FromCode(ec).Wrap("dial udp " + remote.String()));
  co_return PacketConnPtr(std::make_shared<UdpConn>(std::move(sock), opts.clock, true));
}

Result<ConnPtr> MoveToLoop(const ConnPtr& conn, const asio::any_io_executor& loop) {
  // Only a bare TCP connection can move: a wrapper is refused, not searched through Inner as in
  // Abort, because it would go on using the old connection. Call it on the connection's own loop
  // with no operation under way, and use the returned connection afterwards.
  auto* tcp = dynamic_cast<StreamConn<asio::ip::tcp>*>(conn.get());
  if (tcp == nullptr) return Fail("move of a connection that is no TCP socket");
  return tcp->MoveTo(loop);
}

void Abort(Conn& conn) {
  // Walks down through the wrappers to the TCP socket. The reset has to come before conn.Close(),
  // which would otherwise end the connection in order; the later Close then finds the socket
  // closed and deals with the outer layers. Without a TCP socket inside, this is a plain Close.
  for (Conn* c = &conn; c != nullptr; c = c->Inner()) {
    if (auto* tcp = dynamic_cast<StreamConn<asio::ip::tcp>*>(c)) {
      tcp->Abort();
      break;
    }
  }
  conn.Close();
}

}  // namespace base
