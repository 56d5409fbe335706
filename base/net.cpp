// Conn, PacketConn and Listener over Asio sockets (TCP, UDP, Unix stream sockets).
//
// Each socket lives on a strand of its own. An operation is started on that strand with a
// per-operation cancellation signal; the signal is emitted on the strand when the caller's
// context ends, the direction's deadline passes or the socket is closed, and the result is
// handed back to the caller's executor.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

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
#include "base/conn.h"
#include "base/runtime.h"
#include "base/task.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace base {

// ---------------------------------------------------------------------------------------
// Addresses

std::string NetAddr::String() const {
  if (network == "unix") return host;
  return JoinHostPort(host, port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string host;
  std::string_view port;
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(address) + ": " + std::string(why));
  };
  if (!address.empty() && address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    host = std::string(address.substr(1, end - 1));
    if (end + 1 >= address.size() || address[end + 1] != ':') return fail("missing port in address");
    port = address.substr(end + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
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
NetAddr FromEndpoint(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return NetAddr{"udp", a.to_string(), ep.port()};
}
NetAddr FromEndpoint(const asio::local::stream_protocol::endpoint& ep) { return NetAddr{"unix", ep.path(), 0}; }

bool IsTcp(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUdp(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

int FamilyOf(std::string_view network) {
  if (network.ends_with('4')) return 4;
  if (network.ends_with('6')) return 6;
  return 0;
}

// Why an operation was cancelled.
enum class Reason { kNone, kContext, kDeadline, kClosed };

// One direction's deadline and its operation in flight. Guarded by the owner's mutex,
// except `signal`, which only the strand touches.
struct Direction {
  std::optional<MonoTime> deadline;
  Clock::TimerId timer = 0;
  std::shared_ptr<asio::cancellation_signal> signal;  // the pending operation's (strand only)
  Reason reason = Reason::kNone;                       // strand only
};

struct OpResult {
  error_code ec;
  size_t n = 0;
  Reason reason = Reason::kNone;
};

// The common part of every socket object: strand, clock, closed flag, two directions.
class SocketCore : public std::enable_shared_from_this<SocketCore> {
 public:
  SocketCore(asio::any_io_executor strand, Clock* clock) : strand_(std::move(strand)), clock_(clock ? *clock : SystemClock()) {}
  virtual ~SocketCore() {
    std::lock_guard lk(mu_);
    for (auto* d : {&read_, &write_}) {
      if (d->timer) clock_.Cancel(d->timer);
    }
  }

  const asio::any_io_executor& strand() const { return strand_; }

  // Runs `start(slot, done)` on the strand, where `done(ec, n)` must be called exactly once
  // (on the strand) when the operation completes, and `slot` cancels it.
  template <class Start>
  asio::awaitable<OpResult> RunOp(const Context& ctx, bool is_read, Start start) {
    auto self = shared_from_this();
    Direction* dir = is_read ? &read_ : &write_;
    auto init = [self, dir, ctx, start = std::move(start)](auto handler) mutable {
          auto caller = asio::get_associated_executor(handler);
          auto finish = [caller, h = std::move(handler)](OpResult res) mutable {
            asio::post(caller, [h = std::move(h), res]() mutable { std::move(h)(res); });
          };
          asio::dispatch(self->strand_, [self, dir, ctx, start = std::move(start), finish = std::move(finish)]() mutable {
            self->StartOnStrand(ctx, dir, std::move(start), std::move(finish));
          });
        };
    auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(OpResult)>(std::move(init),
                                                                                         asio::use_awaitable);
    co_return r;
  }

  void SetDeadline(bool is_read, std::optional<MonoTime> t) {
    Direction* dir = is_read ? &read_ : &write_;
    std::lock_guard lk(mu_);
    if (dir->timer) clock_.Cancel(dir->timer);
    dir->timer = 0;
    dir->deadline = t;
    if (!t) return;
    std::weak_ptr<SocketCore> weak = shared_from_this();
    auto check = [weak, dir] {
      if (auto s = weak.lock()) asio::post(s->strand_, [s, dir] { s->ExpireIfDue(dir); });
    };
    if (*t <= clock_.Now()) {
      check();
    } else {
      dir->timer = clock_.Schedule(*t, check);
    }
  }

  // Marks the object closed and cancels both directions; `close_socket` runs on the strand.
  void CloseCore(std::function<void()> close_socket) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, close_socket = std::move(close_socket)] {
      for (auto* d : {&self->read_, &self->write_}) {
        if (d->signal) {
          d->reason = Reason::kClosed;
          d->signal->emit(asio::cancellation_type::terminal);
        }
      }
      close_socket();
    });
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  Clock& clock() { return clock_; }

 private:
  bool DeadlinePassed(Direction* dir) {
    std::lock_guard lk(mu_);
    return dir->deadline && *dir->deadline <= clock_.Now();
  }

  void ExpireIfDue(Direction* dir) {
    if (dir->signal && DeadlinePassed(dir)) {
      dir->reason = Reason::kDeadline;
      dir->signal->emit(asio::cancellation_type::terminal);
    }
  }

  template <class Start, class Finish>
  void StartOnStrand(const Context& ctx, Direction* dir, Start start, Finish finish) {
    if (closed()) return finish(OpResult{asio::error::operation_aborted, 0, Reason::kClosed});
    if (DeadlinePassed(dir)) return finish(OpResult{asio::error::timed_out, 0, Reason::kDeadline});
    if (auto e = ctx.Err()) return finish(OpResult{asio::error::operation_aborted, 0, Reason::kContext});
    auto sig = std::make_shared<asio::cancellation_signal>();
    dir->signal = sig;
    dir->reason = Reason::kNone;
    std::weak_ptr<SocketCore> weak = shared_from_this();
    auto reg = std::make_shared<DoneRegistration>(ctx.OnDone([weak, dir, sig](const Error&) {
      if (auto s = weak.lock()) {
        asio::post(s->strand_, [s, dir, sig] {
          if (s->read_.signal == sig || s->write_.signal == sig) {
            dir->reason = Reason::kContext;
            sig->emit(asio::cancellation_type::terminal);
          }
        });
      }
    }));
    auto self = shared_from_this();
    start(sig->slot(), [self, dir, sig, reg, finish = std::move(finish)](error_code ec, size_t n) mutable {
      Reason why = dir->signal == sig ? dir->reason : Reason::kNone;
      if (dir->signal == sig) dir->signal.reset();
      reg->Reset();
      finish(OpResult{ec, n, why});
    });
  }

  asio::any_io_executor strand_;
  Clock& clock_;
  mutable std::mutex mu_;
  bool closed_ = false;
  Direction read_;
  Direction write_;
};

Error OpError(const OpResult& r, const Context& ctx, std::string_view op, const std::string& what, bool is_read) {
  switch (r.reason) {
    case Reason::kContext:
      if (auto e = ctx.Err()) return *e;
      return Cancelled();
    case Reason::kDeadline:
      return Error::OfKind(ErrorKind::kTimeout, std::string(op) + " " + what + ": i/o timeout");
    case Reason::kClosed:
      if (is_read) return Eof();
      return Error::OfKind(ErrorKind::kClosed, std::string(op) + " " + what + ": use of closed network connection");
    case Reason::kNone:
      break;
  }
  if (r.ec == asio::error::eof) return Eof();
  return Error::FromCode(r.ec).Wrap(std::string(op) + " " + what);
}

// ---------------------------------------------------------------------------------------
// Stream connections

template <class Protocol>
class StreamConn final : public Conn {
 public:
  using Socket = typename Protocol::socket;

  class Core : public SocketCore {
   public:
    Core(Socket s, Clock* clock) : SocketCore(s.get_executor(), clock), socket(std::move(s)) {}
    Socket socket;
  };

  StreamConn(Socket s, Clock* clock) : core_(std::make_shared<Core>(std::move(s), clock)) {
    error_code ec;
    auto l = core_->socket.local_endpoint(ec);
    if (!ec) local_ = FromEndpoint(l);
    auto r = core_->socket.remote_endpoint(ec);
    if (!ec) remote_ = FromEndpoint(r);
    what_ = std::string(local_.network) + " " + local_.String() + "->" + remote_.String();
  }
  ~StreamConn() override { Close(); }

  asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    // The end of a stream is final. Asio's reactor would not try a read after it at once
    // (a read of 0 bytes counts as "exhausted") and waits for a readiness edge that never
    // comes, so later reads answer from here.
    if (read_eof_.load(std::memory_order_acquire)) co_return Fail(Eof());
    auto core = core_;
    auto start = [core, buf](asio::cancellation_slot slot, auto done) {
      core->socket.async_read_some(asio::buffer(buf.data(), buf.size()),
                                   asio::bind_cancellation_slot(slot, std::move(done)));
    };
    OpResult r = co_await core->RunOp(ctx, true, std::move(start));
    if (!r.ec && r.reason == Reason::kNone) co_return r.n;
    if (r.n > 0 && r.reason == Reason::kNone) co_return r.n;
    if (r.reason == Reason::kNone && r.ec == asio::error::eof) read_eof_.store(true, std::memory_order_release);
    co_return Fail(OpError(r, ctx, "read", what_, true));
  }

  asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    auto guard = co_await write_mu_.Lock(ctx);
    if (!guard) co_return Fail(guard.error());
    auto core = core_;
    auto start = [core, data](asio::cancellation_slot slot, auto done) {
      asio::async_write(core->socket, asio::buffer(data.data(), data.size()),
                        asio::bind_cancellation_slot(slot, std::move(done)));
    };
    OpResult r = co_await core->RunOp(ctx, false, std::move(start));
    if (!r.ec && r.reason == Reason::kNone) co_return Ok();
    co_return Fail(OpError(r, ctx, "write", what_, false));
  }

  void Close() override {
    auto core = core_;
    core_->CloseCore([core] {
      error_code ec;
      core->socket.shutdown(asio::socket_base::shutdown_both, ec);
      core->socket.close(ec);
    });
  }

  Result<void> CloseWrite() override {
    auto core = core_;
    asio::dispatch(core->strand(), [core] {
      error_code ec;
      core->socket.shutdown(asio::socket_base::shutdown_send, ec);
    });
    return Ok();
  }

  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<MonoTime> t) override { core_->SetDeadline(true, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { core_->SetDeadline(false, t); }
  int NativeHandle() override { return core_->socket.native_handle(); }

 private:
  std::shared_ptr<Core> core_;
  AsyncMutex write_mu_;
  std::atomic<bool> read_eof_{false};
  NetAddr local_, remote_;
  std::string what_;
};

// ---------------------------------------------------------------------------------------
// Listeners

template <class Protocol>
class AcceptorListener final : public Listener {
 public:
  using Acceptor = typename Protocol::acceptor;
  class Core : public SocketCore {
   public:
    Core(Acceptor a, Clock* clock) : SocketCore(a.get_executor(), clock), acceptor(std::move(a)) {}
    Acceptor acceptor;
  };

  AcceptorListener(Acceptor a, Clock* clock, std::string unlink_path)
      : core_(std::make_shared<Core>(std::move(a), clock)), clock_(clock), unlink_path_(std::move(unlink_path)) {
    error_code ec;
    auto ep = core_->acceptor.local_endpoint(ec);
    if (!ec) addr_ = FromEndpoint(ep);
  }
  ~AcceptorListener() override { Close(); }

  asio::awaitable<Result<ConnPtr>> Accept(const Context& ctx) override {
    auto core = core_;
    auto sock = std::make_shared<std::optional<typename Protocol::socket>>();
    auto start = [core, sock](asio::cancellation_slot slot, auto done) {
      core->acceptor.async_accept(
          Runtime::Get().NewStrand(),
          asio::bind_cancellation_slot(slot, [sock, done = std::move(done)](error_code ec, typename Protocol::socket s) mutable {
            if (!ec) sock->emplace(std::move(s));
            done(ec, 0);
          }));
    };
    OpResult r = co_await core->RunOp(ctx, true, std::move(start));
    if (!r.ec && r.reason == Reason::kNone && *sock) {
      co_return ConnPtr(std::make_shared<StreamConn<Protocol>>(std::move(**sock), clock_));
    }
    if (r.reason == Reason::kClosed || core->closed()) {
      co_return Fail(Error::OfKind(ErrorKind::kClosed, "accept " + addr_.String() + ": use of closed network connection"));
    }
    co_return Fail(OpError(r, ctx, "accept", addr_.String(), true));
  }

  void Close() override {
    auto core = core_;
    std::string path = unlink_path_;
    core_->CloseCore([core, path] {
      error_code ec;
      core->acceptor.close(ec);
      if (!path.empty()) ::unlink(path.c_str());
    });
  }

  NetAddr Addr() const override { return addr_; }
  int NativeHandle() override { return core_->acceptor.native_handle(); }

 private:
  std::shared_ptr<Core> core_;
  Clock* clock_;
  NetAddr addr_;
  std::string unlink_path_;
};

// ---------------------------------------------------------------------------------------
// Datagrams

class UdpConn final : public PacketConn {
 public:
  class Core : public SocketCore {
   public:
    Core(asio::ip::udp::socket s, Clock* clock) : SocketCore(s.get_executor(), clock), socket(std::move(s)) {}
    asio::ip::udp::socket socket;
  };

  UdpConn(asio::ip::udp::socket s, Clock* clock, bool connected)
      : core_(std::make_shared<Core>(std::move(s), clock)), connected_(connected) {
    error_code ec;
    auto l = core_->socket.local_endpoint(ec);
    if (!ec) local_ = FromEndpoint(l);
  }
  ~UdpConn() override { Close(); }

  asio::awaitable<Result<Received>> ReadFrom(const Context& ctx, std::span<uint8_t> buf) override {
    auto core = core_;
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    auto start = [core, buf, from](asio::cancellation_slot slot, auto done) {
      core->socket.async_receive_from(asio::buffer(buf.data(), buf.size()), *from,
                                      asio::bind_cancellation_slot(slot, std::move(done)));
    };
    OpResult r = co_await core->RunOp(ctx, true, std::move(start));
    if (!r.ec && r.reason == Reason::kNone) co_return Received{r.n, FromEndpoint(*from)};
    if (r.reason == Reason::kClosed) {
      co_return Fail(Error::OfKind(ErrorKind::kClosed, "read udp " + local_.String() + ": use of closed network connection"));
    }
    co_return Fail(OpError(r, ctx, "read", "udp " + local_.String(), true));
  }

  asio::awaitable<Result<void>> WriteTo(const Context& ctx, std::span<const uint8_t> data, const NetAddr& to) override {
    auto core = core_;
    std::optional<asio::ip::udp::endpoint> ep;
    if (!(connected_ && to.Empty())) {
      error_code ec;
      auto addr = asio::ip::make_address(to.host, ec);
      if (ec) co_return Fail("write udp: bad address " + to.String());
      if (addr.is_v4() && local_.host.find(':') != std::string::npos) {
        addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
      }
      ep.emplace(addr, to.port);
    }
    auto start = [core, data, ep](asio::cancellation_slot slot, auto done) {
      if (ep) {
        core->socket.async_send_to(asio::buffer(data.data(), data.size()), *ep,
                                   asio::bind_cancellation_slot(slot, std::move(done)));
      } else {
        core->socket.async_send(asio::buffer(data.data(), data.size()), asio::bind_cancellation_slot(slot, std::move(done)));
      }
    };
    OpResult r = co_await core->RunOp(ctx, false, std::move(start));
    if (!r.ec && r.reason == Reason::kNone) co_return Ok();
    co_return Fail(OpError(r, ctx, "write", "udp " + local_.String() + "->" + to.String(), false));
  }

  void Close() override {
    auto core = core_;
    core_->CloseCore([core] {
      error_code ec;
      core->socket.close(ec);
    });
  }
  NetAddr LocalAddr() const override { return local_; }
  void SetReadDeadline(std::optional<MonoTime> t) override { core_->SetDeadline(true, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { core_->SetDeadline(false, t); }
  int NativeHandle() override { return core_->socket.native_handle(); }

 private:
  std::shared_ptr<Core> core_;
  bool connected_;
  NetAddr local_;
};

// Runs the connect of a fresh socket with cancellation; `sock` lives on a new strand.
template <class Socket, class Endpoint>
asio::awaitable<OpResult> ConnectSocket(const Context& ctx, std::shared_ptr<SocketCore> core, Socket& sock, Endpoint ep) {
  auto start = [&sock, ep](asio::cancellation_slot slot, auto done) {
    sock.async_connect(ep, asio::bind_cancellation_slot(slot, [done = std::move(done)](error_code ec) mutable { done(ec, 0); }));
  };
  OpResult r = co_await core->RunOp(ctx, false, std::move(start));
  co_return r;
}

// A bare core for operations on a socket that has no connection object yet.
class TempCore : public SocketCore {
 public:
  using SocketCore::SocketCore;
};

asio::awaitable<Result<ConnPtr>> DialTcpAddr(const Context& ctx, const std::string& ip, uint16_t port, const DialOptions& opts,
                                             const std::string& network) {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) co_return Fail("dial " + network + " " + JoinHostPort(ip, port) + ": bad address");
  asio::ip::tcp::endpoint ep(addr, port);
  auto strand = Runtime::Get().NewStrand();
  asio::ip::tcp::socket sock(strand);
  sock.open(ep.protocol(), ec);
  if (ec) co_return Fail(Error::FromCode(ec).Wrap("dial " + network + " " + ep.address().to_string()));
  const NetAddr remote{"tcp", addr.to_string(), port};
  const std::string what = "dial tcp " + remote.String();
  if (opts.local) {
    auto laddr = asio::ip::make_address(opts.local->host, ec);
    if (!ec) sock.bind(asio::ip::tcp::endpoint(laddr, opts.local->port), ec);
    if (ec) co_return Fail(Error::FromCode(ec).Wrap(what));
  }
  if (opts.control) {
    auto r = opts.control(sock.native_handle(), remote);
    if (!r) co_return Fail(r.error().Wrap(what));
  }
  auto core = std::make_shared<TempCore>(strand, opts.clock);
  OpResult r = co_await ConnectSocket(ctx, core, sock, ep);
  if (r.ec || r.reason != Reason::kNone) {
    if (r.reason == Reason::kContext && ctx.Err()) co_return Fail(ctx.Err()->Wrap(what));
    co_return Fail(Error::FromCode(r.ec).Wrap(what));
  }
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return ConnPtr(std::make_shared<StreamConn<asio::ip::tcp>>(std::move(sock), opts.clock));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public entry points

asio::awaitable<Result<void>> ReadFull(const Context& ctx, Conn& conn, std::span<uint8_t> buf) {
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
  if (IsIpLiteral(host)) co_return std::vector<std::string>{host};
  // A named lambda: GCC 12 miscompiles a lambda temporary inside a co_await expression (the
  // moved capture kept pointers into this frame, and freeing them later crashed).
  auto resolve = [host, family]() -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* out = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &out);
    if (rc != 0) {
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
      if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    }
    freeaddrinfo(out);
    if (ips.empty()) return Fail(Error::New("lookup " + host + ": no such host").WithPayload(LookupError{host, true}));
    return ips;
  };
  auto res = co_await RunBlocking(ctx, std::move(resolve));
  if (!res) co_return Fail(res.error());
  co_return std::move(*res);
}

asio::awaitable<Result<ConnPtr>> Dial(const Context& ctx, std::string_view network, std::string_view address, DialOptions opts) {
  const std::string net(network);
  if (net == "unix") {
    const std::string path(address);
    auto strand = Runtime::Get().NewStrand();
    asio::local::stream_protocol::socket sock(strand);
    error_code ec;
    sock.open(asio::local::stream_protocol(), ec);
    if (ec) co_return Fail(Error::FromCode(ec).Wrap("dial unix " + path));
    auto core = std::make_shared<TempCore>(strand, opts.clock);
    OpResult r = co_await ConnectSocket(ctx, core, sock, asio::local::stream_protocol::endpoint(path));
    if (r.ec || r.reason != Reason::kNone) {
      if (r.reason == Reason::kContext && ctx.Err()) co_return Fail(ctx.Err()->Wrap("dial unix " + path));
      co_return Fail(Error::FromCode(r.ec).Wrap("dial unix " + path));
    }
    co_return ConnPtr(std::make_shared<StreamConn<asio::local::stream_protocol>>(std::move(sock), opts.clock));
  }
  if (!IsTcp(net)) co_return Fail("dial " + net + ": unknown network");
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error().Wrap("dial " + net));
  auto ips = co_await LookupHost(ctx, hp->first, FamilyOf(net));
  if (!ips) co_return Fail(ips.error().Wrap("dial " + net + " " + std::string(address)));
  std::optional<Error> last;
  for (const auto& ip : *ips) {
    auto c = co_await DialTcpAddr(ctx, ip, hp->second, opts, net);
    if (c) co_return c;
    last = c.error();
    if (ctx.Done()) break;
  }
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
  auto strand = Runtime::Get().NewStrand();
  if (net == "unix") {
    const std::string path(address);
    asio::local::stream_protocol::acceptor acc(strand);
    acc.open(asio::local::stream_protocol(), ec);
    if (!ec && opts.control) {
      auto r = opts.control(acc.native_handle());
      if (!r) return Fail(r.error().Wrap("listen unix " + path));
    }
    if (!ec) acc.bind(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) acc.listen(opts.backlog, ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("listen unix " + path));
    return ListenerPtr(std::make_shared<AcceptorListener<asio::local::stream_protocol>>(std::move(acc), opts.clock, path));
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
  std::string host = hp->first.empty() ? (FamilyOf(net) == 4 ? "0.0.0.0" : "::") : hp->first;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen " + net + " " + std::string(address) + ": host must be an IP literal");
  asio::ip::udp::endpoint ep(addr, hp->second);
  asio::ip::udp::socket sock(Runtime::Get().NewStrand());
  sock.open(ep.protocol(), ec);
  if (!ec && addr.is_v6() && hp->first.empty()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec && opts.control) {
    auto r = opts.control(sock.native_handle());
    if (!r) return Fail(r.error().Wrap("listen " + net));
  }
  if (!ec) sock.bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("listen " + net + " " + std::string(address)));
  return PacketConnPtr(std::make_shared<UdpConn>(std::move(sock), opts.clock, false));
}

asio::awaitable<Result<PacketConnPtr>> DialPacket(const Context& ctx, std::string_view network, std::string_view address,
                                                  DialOptions opts) {
  const std::string net(network);
  if (!IsUdp(net)) co_return Fail("dial " + net + ": unknown network");
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error().Wrap("dial " + net));
  auto ips = co_await LookupHost(ctx, hp->first, FamilyOf(net));
  if (!ips) co_return Fail(ips.error().Wrap("dial " + net + " " + std::string(address)));
  error_code ec;
  auto addr = asio::ip::make_address(ips->front(), ec);
  if (ec) co_return Fail("dial " + net + ": bad address");
  asio::ip::udp::endpoint ep(addr, hp->second);
  asio::ip::udp::socket sock(Runtime::Get().NewStrand());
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
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return Fail(Error::FromCode(ec).Wrap("dial udp " + remote.String()));
  co_return PacketConnPtr(std::make_shared<UdpConn>(std::move(sock), opts.clock, true));
}

}  // namespace base
