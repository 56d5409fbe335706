/*
 * Answers an incoming connection either as a TLS 1.3 server for clients that prove themselves in
 * their ClientHello, or as a byte relay to the configured dest for the others. Server dials dest
 * through Relay::Open while ReadFirstFlight collects the hello; authentication, the replay cache
 * and the relay's committed flag then pick the branch. An accepted client makes the relay drop
 * dest, and Handshake turns the socket into a Conn that seals and opens records. A refused one
 * goes to Relay::Run with the bytes read so far. Separately, DetectPostHandshakeRecordLengths
 * measures the records dest sends after a handshake, and Handshake imitates them with tickets of
 * equal size.
 */
#include "platform/reality/server.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/context.h"
#include "base/net_abort.h"
#include "base/task.h"
#include "base/wait.h"
#include "platform/tls/client.h"
#include "platform/tls/errors.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/key_schedule.h"

namespace platform::reality {

namespace asio = boost::asio;
namespace ptls = platform::tls;
using ptls::ContentType;

// Builds the state that connections share: the parsed X25519 key, one generated CertKey, the
// dialer and the replay cache. The result is handed out as pointer to const, so connections
// holding it cannot swap its members. A null `dial` is accepted and means base::Dial is used.
base::Result<std::shared_ptr<const ServerConfig>> NewServerConfig(Config c, DialFunc dial) {
  if (c.private_key.size() != 32) return base::Fail("reality: the private key must be 32 bytes");
  auto private_key = ptls::X25519Key::FromPrivate(c.private_key);
  if (!private_key) return base::Fail(private_key.error());
  auto key = CertKey::Generate();
  if (!key) return base::Fail(key.error());
  auto s = std::make_shared<ServerConfig>();
  // `c` is moved from here on, which is why the key was derived above and the cache size below is
  // read from s->config.
  s->config = std::move(c);
  s->private_key = std::make_shared<const ptls::X25519Key>(std::move(*private_key));
  s->key = *key;
  s->dial = std::move(dial);
  s->replay = std::make_shared<ReplayCache>(s->config.replay_cache_size);
  return std::shared_ptr<const ServerConfig>(s);
}

FallbackLimiter::FallbackLimiter(const std::optional<LimitFallback>& l, base::Clock& clock) : clock_(clock) {
  // Without a limit, or with a rate of 0, limit_ stays unset and Take returns at once; this also
  // keeps the division by the rate in Take away from zero.
  if (l && l->bytes_per_sec > 0) {
    limit_ = *l;
    // The bucket starts full. Its size is the larger of burst and rate, so a burst set below the
    // rate, or left at 0, still allows one second's worth of bytes.
    tokens_ = static_cast<double>(std::max(l->burst_bytes_per_sec, l->bytes_per_sec));
    last_ = clock.Now();
  }
}

// Token bucket that charges after the fact: the caller has already moved `n` bytes, and the debt
// is slept off before it moves more. With a rate of 1000, no burst and a full bucket, taking 1500
// leaves -500 and sleeps 0.5 s. A sleep that ends early through `ctx` returns its error.
asio::awaitable<base::Result<void>> FallbackLimiter::Take(const base::Context& ctx, size_t n) {
  if (!limit_) co_return base::Ok();
  total_ += n;
  // The first after_bytes bytes are free. The chunk that crosses the threshold is charged whole:
  // with after_bytes 1000, chunks of 900 and 200 charge 200.
  if (total_ <= limit_->after_bytes) co_return base::Ok();
  const double rate = static_cast<double>(limit_->bytes_per_sec);
  const double cap = static_cast<double>(std::max(limit_->burst_bytes_per_sec, limit_->bytes_per_sec));
  const auto now = clock_.Now();
  tokens_ = std::min(cap, tokens_ + rate * base::Seconds(now - last_));
  last_ = now;
  // The balance may go negative and stays so across the sleep. The next call adds the slept time
  // through last_, so the debt is repaid once; resetting the balance after sleeping would count
  // that time twice.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) co_return base::Ok();
  const auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(-tokens_ / rate));
  auto s = co_await base::Sleep(ctx, wait, clock_);
  co_return s;
}

// Returns a copy made under the lock, so the caller can keep it across suspensions while Set
// replaces the entry. An unknown name gives an empty vector, for which Handshake sends no tickets.
std::vector<size_t> RecordLengths::Get(const std::string& server_name) const {
  std::lock_guard lk(mu_);
  auto it = lengths_.find(server_name);
  return it == lengths_.end() ? std::vector<size_t>{} : it->second;
}

void RecordLengths::Set(const std::string& server_name, std::vector<size_t> lengths) {
  std::lock_guard lk(mu_);
  lengths_[server_name] = std::move(lengths);
}

namespace {

// Bounds both the length a ClientHello may declare and the raw bytes gathered while waiting for it
// to complete.
constexpr size_t kMaxHelloBytes = 64 * 1024;

// One handshake with dest as a browser would make it, then the lengths of the protected
// records that arrive until `quiet` passes without one.
asio::awaitable<base::Result<std::vector<size_t>>> ProbeRecordLengths(base::Context ctx, const ServerConfig& sc,
                                                                      std::string server_name) {
  const Config& c = sc.config;
  const std::string network = c.type.empty() ? "tcp" : c.type;
  base::Result<base::ConnPtr> d = base::Fail("no dial");
  if (sc.dial) {
    d = co_await sc.dial(ctx, network, c.dest);
  } else {
    d = co_await base::Dial(ctx, network, c.dest);
  }
  if (!d) co_return base::Fail(d.error());
  base::ConnPtr conn = *d;
  ptls::ClientConfig cfg;
  cfg.server_name = server_name;
  cfg.verify.skip_builtin = true;
  auto spec = ptls::HelloSpecFor({.client = "Chrome", .version = "auto"});
  if (!spec) co_return base::Fail(spec.error());
  cfg.hello = std::move(*spec);
  ptls::Client client(std::move(cfg));
  if (auto st = client.Start(); !st) co_return base::Fail(st.error());
  std::vector<uint8_t> buf(16 * 1024);
  Bytes raw;
  for (;;) {
    // Output goes out before the done check: the first pass sends the ClientHello, and the last
    // one sends what finishing the handshake produced before the loop is left.
    if (client.HasOutput()) {
      Bytes out = client.TakeOutput();
      auto w = co_await conn->Write(ctx, out);
      if (!w) co_return base::Fail(w.error());
    }
    if (client.HandshakeDone()) break;
    auto n = co_await conn->Read(ctx, buf);
    if (!n) co_return base::Fail(n.error());
    auto f = client.Feed(ByteView(buf.data(), *n));
    if (!f) co_return base::Fail(f.error());
  }
  if (client.HasOutput()) {
    Bytes out = client.TakeOutput();
    auto w = co_await conn->Write(ctx, out);
    if (!w) co_return base::Fail(w.error());
  }
  // One read can carry the end of the handshake and the records after it. These leftover bytes
  // come first in the stream, so they must start `raw` before more is appended; otherwise the
  // record headers would be parsed out of step.
  raw = client.TakePendingRaw();
  // Whatever arrives within a short quiet time after the handshake.
  for (;;) {
    // The timeout is renewed for each read, so it measures silence and not the total: records at
    // 100 ms and 550 ms both count, and the loop ends at 1050 ms. An error or end of stream also
    // ends it, and what has arrived is still measured.
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(500));
    auto n = co_await conn->Read(wait_ctx, buf);
    cancel();
    if (!n) break;
    ptls::Append(raw, ByteView(buf.data(), *n));
  }
  conn->Close();
  std::vector<size_t> lengths;
  size_t at = 0;
  while (raw.size() - at >= 5) {
    // The record length is big-endian in bytes 3 and 4 of the 5-byte header: 0x01 0x0A is 266, and
    // the next header then starts 271 bytes on. The stored length leaves the header out, as
    // SendTickets expects. A record cut off at the end is not counted.
    const size_t len = static_cast<size_t>(raw[at + 3]) << 8 | raw[at + 4];
    if (raw.size() - at < 5 + len) break;
    if (raw[at] == static_cast<uint8_t>(ContentType::kApplicationData)) lengths.push_back(len);
    at += 5 + len;
  }
  co_return lengths;
}

// What the server read of the client before deciding.
struct FirstFlight {
  Bytes seen;  // every byte read, for the relay
  // Set when a complete ClientHello was parsed. It stays empty for other traffic, for a malformed
  // hello and when reading ended early; Server then keeps the refusal kNotHello.
  std::optional<ClientHello> hello;
  // Why reading stopped early: the client's end of its stream, or the end of the wait.
  std::optional<base::Error> end;
};

// Reads handshake records until one whole ClientHello is there; anything else stops the
// reading with what was read (the client is then relayed).
asio::awaitable<FirstFlight> ReadFirstFlight(const base::Context& ctx, base::Conn& conn) {
  FirstFlight f;
  Bytes message;
  // `at` is the offset in f.seen of the first record not yet taken. Bytes are never removed from
  // `seen`, because the relay must replay them to dest exactly as they came.
  size_t at = 0;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    // Take whole records.
    while (f.seen.size() - at >= 5) {
      const uint8_t* h = f.seen.data() + at;
      const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
      // Stops at the first header that cannot belong to a hello: another content type, a major
      // version other than 3, an empty record or one above the plaintext limit of 16384. `end`
      // stays unset, so Relay::Run goes on reading the client.
      if (h[0] != static_cast<uint8_t>(ContentType::kHandshake) || h[1] != 3 || len == 0 || len > 16384) {
        co_return f;
      }
      if (f.seen.size() - at < 5 + len) break;
      // A hello may span several records, so payloads are joined without their headers until the
      // message is whole.
      ptls::Append(message, ByteView(h + 5, len));
      at += 5 + len;
      if (message.size() >= 4) {
        // The handshake header is one type byte and a 24-bit length: 01 00 02 00 declares 512
        // bytes, so the message is whole at 516. The type and the size are checked as soon as
        // these 4 bytes are there, without waiting for the body.
        const size_t mlen = static_cast<size_t>(message[1]) << 16 | static_cast<size_t>(message[2]) << 8 | message[3];
        if (message[0] != static_cast<uint8_t>(ptls::HandshakeType::kClientHello) || mlen > kMaxHelloBytes) co_return f;
        if (message.size() >= 4 + mlen) {
          message.resize(4 + mlen);
          auto p = ParseClientHello(message);
          if (p) f.hello = std::move(*p);
          co_return f;
        }
      }
    }
    // Checked before each read, so `seen` can pass the bound by less than one read buffer.
    if (f.seen.size() >= kMaxHelloBytes) co_return f;
    auto n = co_await conn.Read(ctx, buf);
    if (!n) {
      f.end = n.error();
      co_return f;
    }
    ptls::Append(f.seen, ByteView(buf.data(), *n));
  }
}

// Builds the PROXY protocol header that tells dest the client's real address: a text line for
// version 1, the binary form otherwise. In the binary form make_address throws on a host that is
// not an IP literal, so the caller has to catch.
Bytes ProxyHeader(uint64_t version, const base::NetAddr& src, const base::NetAddr& dst) {
  const bool v6 = src.host.find(':') != std::string::npos;
  std::string line;
  if (version == 1) {
    line = std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + src.host + " " + dst.host + " " +
           std::to_string(src.port) + " " + std::to_string(dst.port) + "\r\n";
    return Bytes(line.begin(), line.end());
  }
  static const uint8_t kSig[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  Bytes out(kSig, kSig + sizeof(kSig));
  // Protocol version 2 in the high half, the PROXY command in the low half. The next byte gives
  // the family and transport: 0x11 for TCP over IPv4, 0x21 for TCP over IPv6.
  out.push_back(0x21);
  auto a = boost::asio::ip::make_address(src.host), b = boost::asio::ip::make_address(dst.host);
  Bytes addrs;
  if (a.is_v4() && b.is_v4()) {
    out.push_back(0x11);
    const auto x = a.to_v4().to_bytes(), y = b.to_v4().to_bytes();
    addrs.insert(addrs.end(), x.begin(), x.end());
    addrs.insert(addrs.end(), y.begin(), y.end());
  } else {
    // The binary form has one family for both addresses, so when just one of them is IPv4 it is
    // written as a v4-mapped IPv6 address.
    out.push_back(0x21);
    const auto x =
        (a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()) : a.to_v6()).to_bytes();
    const auto y =
        (b.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, b.to_v4()) : b.to_v6()).to_bytes();
    addrs.insert(addrs.end(), x.begin(), x.end());
    addrs.insert(addrs.end(), y.begin(), y.end());
  }
  addrs.push_back(static_cast<uint8_t>(src.port >> 8));
  addrs.push_back(static_cast<uint8_t>(src.port));
  addrs.push_back(static_cast<uint8_t>(dst.port >> 8));
  addrs.push_back(static_cast<uint8_t>(dst.port));
  // The length covers addresses and ports, big-endian: 4 + 4 + 2 + 2 = 12 for IPv4 and 16 + 16 + 2
  // + 2 = 36 for IPv6.
  out.push_back(static_cast<uint8_t>(addrs.size() >> 8));
  out.push_back(static_cast<uint8_t>(addrs.size()));
  ptls::Append(out, addrs);
  return out;
}

// How a direction of the relay ended.
enum class End { kFin, kReset, kOther };

End ReadEnd(const base::Error& e) {
  if (e.Is(std::errc::connection_reset)) return End::kReset;
  if (base::IsEndOfStream(e)) return End::kFin;
  return End::kOther;
}
End WriteEnd(const base::Error& e) {
  // A broken pipe also means that the peer no longer takes data, so it passes on as a reset just
  // like an explicit one.
  if (e.Is(std::errc::connection_reset) || e.Is(std::errc::broken_pipe)) return End::kReset;
  return End::kOther;
}

// The way to dest of one connection. Dest is dialed as the connection arrives, so that a
// client which turns out not to be ours meets the site as if it had connected to it
// itself: no dial between its hello and the site's answer, and the site's own idle close.
// Whatever dest sends (an answer or its end) before the client is decided commits the
// connection to the relay. Every end passes on as it came: a FIN as a FIN, an RST as an
// RST. All of it runs on the connection's loop.
class Relay {
 public:
  Relay(std::shared_ptr<const ServerConfig> config, base::ConnPtr client, base::Clock& clock,
        base::CancelFunc stop_hello)
      : config_(std::move(config)), client_(std::move(client)), clock_(clock), stop_hello_(std::move(stop_hello)) {}

  // Dials dest and then passes what it sends on to the client.
  static asio::awaitable<void> Open(base::Context ctx, std::shared_ptr<Relay> self);
  // The client is not ours: relays it until either side ends, then closes both. `first`
  // is what was read of the client.
  static asio::awaitable<base::Result<void>> Run(base::Context ctx, std::shared_ptr<Relay> self, base::TaskGroup& tasks,
                                                 FirstFlight first);
  // The client is ours: dest goes unused.
  void Drop();
  bool committed() const { return committed_; }

 private:
  static asio::awaitable<void> Pipe(base::Context ctx, std::shared_ptr<Relay> self, bool up);
  // The source of a direction ended its stream.
  void Ended(bool up, End how);
  // Writing to the sink of a direction failed.
  void WriteFailed(bool up, End how);
  void Commit();
  void Finish();
  bool Stopped() const { return dropped_ || over_; }

  std::shared_ptr<const ServerConfig> config_;
  // target_ is null until the dial succeeds; Drop and the failure path of Run test it for that
  // reason.
  base::ConnPtr client_, target_;
  base::Clock& clock_;
  base::CancelFunc stop_hello_;
  std::optional<base::Error> dial_error_;
  base::Event dialed_;
  base::Event done_;                           // the relay is over
  base::Event half_;                           // one direction ended with a FIN
  base::MonoTime last_{};                      // bytes last moved either way
  std::optional<base::MonoTime> half_closed_;  // one direction ended with a FIN
  bool up_ended_ = false, down_ended_ = false;
  // Set once dest has sent something or ended. Server reads it to decide whether it may still
  // answer the client itself.
  bool committed_ = false;
  // dropped_ means the client was accepted and dest must not touch it; over_ means the relay has
  // ended. Pipe tests both after its reads and writes, so that errors caused by our own closing
  // are not taken for events of the peers.
  bool dropped_ = false;
  bool over_ = false;
};

// Runs as a task beside the reading of the hello. Every way out sets dialed_ first, as Run may be
// waiting on it; a dial error is stored before the event so that Run finds it on waking.
asio::awaitable<void> Relay::Open(base::Context ctx, std::shared_ptr<Relay> self) {
  const Config& c = self->config_->config;
  const std::string network = c.type.empty() ? "tcp" : c.type;
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, c.handshake_timeout, self->clock_);
  base::Result<base::ConnPtr> d = base::Fail("no dial");
  if (self->config_->dial) {
    d = co_await self->config_->dial(dial_ctx, network, c.dest);
  } else {
    d = co_await base::Dial(dial_ctx, network, c.dest);
  }
  cancel();
  // Drop may have run during the dial, when target_ was still null and there was nothing to close.
  // The fresh connection is closed here instead.
  if (d && self->dropped_) (*d)->Close();
  if (!d || self->dropped_) {
    if (!d) self->dial_error_ = d.error();
    self->dialed_.Set();
    co_return;
  }
  self->target_ = *d;
  if (c.xver == 1 || c.xver == 2) {
    Bytes header;
    try {
      header = ProxyHeader(c.xver, self->client_->RemoteAddr(), self->client_->LocalAddr());
    } catch (const std::exception&) {
      // Without usable addresses the relay goes on with no PROXY header at all.
      header.clear();
    }
    if (!header.empty()) {
      auto w = co_await self->target_->Write(ctx, header);
      if (!w) {
        self->target_->Close();
        self->dial_error_ = w.error();
        self->dialed_.Set();
        co_return;
      }
    }
  }
  // Set after the header is written: Run sends the client's bytes once this event is set, and dest
  // must see the header before them.
  self->dialed_.Set();
  co_await Pipe(ctx, self, false);
}

// dropped_ is set before the close, because the close fails the pending read in Pipe. Were the
// flag still false, Pipe would report an end of dest, which commits the relay, cancels the context
// the handshake runs under and passes the end to the client.
void Relay::Drop() {
  dropped_ = true;
  if (target_) target_->Close();
}

// Cancels the wait for the hello the first time dest sends or ends. ReadFirstFlight then returns
// with a cancellation in `end`, which Run knows not to take for the client's own end.
void Relay::Commit() {
  if (committed_) return;
  committed_ = true;
  stop_hello_();
}

void Relay::Finish() {
  over_ = true;
  done_.Set();
}

// Passes the end of the source on to the other side. `up` is the direction from client to dest. An
// end of dest commits the relay even before the client is decided, since it is about to become
// visible to the client.
void Relay::Ended(bool up, End how) {
  if (!up) Commit();
  base::Conn& from = up ? *client_ : *target_;
  base::Conn& to = up ? *target_ : *client_;
  switch (how) {
    case End::kReset:
      // Abort, where Close might send an ordinary FIN: the other side should see the reset that
      // its peer sent.
      base::Abort(to);
      from.Close();
      Finish();
      return;
    case End::kFin:
      (void)to.CloseWrite();
      (up ? up_ended_ : down_ended_) = true;
      if (up_ended_ && down_ended_) {
        Finish();
      } else {
        half_closed_ = clock_.Now();
        half_.Set();
      }
      return;
    case End::kOther:
      Finish();
      return;
  }
}

// A failed write tells about the sink, so a reset is passed back to the source: if writing to dest
// failed, the client is the one aborted. Run closes both connections once done_ is set.
void Relay::WriteFailed(bool up, End how) {
  if (!up) Commit();
  if (how == End::kReset) base::Abort(up ? *client_ : *target_);
  Finish();
}

// Copies one direction until it ends. `self` is held by value, which keeps the relay and its
// connections alive while the coroutine is suspended. Each direction has its own limiter, so
// upload and download are charged apart.
asio::awaitable<void> Relay::Pipe(base::Context ctx, std::shared_ptr<Relay> self, bool up) {
  const Config& c = self->config_->config;
  base::ConnPtr from = up ? self->client_ : self->target_;
  base::ConnPtr to = up ? self->target_ : self->client_;
  FallbackLimiter limiter(up ? c.limit_fallback_upload : c.limit_fallback_download, self->clock_);
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await from->Read(ctx, buf);
    if (self->Stopped()) co_return;
    if (!n) {
      self->Ended(up, ReadEnd(n.error()));
      co_return;
    }
    // Before the write, not after it: the write suspends, and Server must not begin its own
    // handshake while bytes of dest are on their way to the client.
    if (!up) self->Commit();
    self->last_ = self->clock_.Now();
    const std::span<const uint8_t> chunk(buf.data(), *n);
    auto w = co_await to->Write(ctx, chunk);
    if (self->Stopped()) co_return;
    if (!w) {
      self->WriteFailed(up, WriteEnd(w.error()));
      co_return;
    }
    // Sleeping here holds back the next read, so the source is slowed by ordinary TCP flow control
    // and at most one buffer is held.
    auto t = co_await limiter.Take(ctx, *n);
    if (!t) co_return;
  }
}

asio::awaitable<base::Result<void>> Relay::Run(base::Context ctx, std::shared_ptr<Relay> self, base::TaskGroup& tasks,
                                               FirstFlight first) {
  const Config& c = self->config_->config;
  // Usually dialed by now: a wait would only put the hello behind a trip through the loop.
  base::Result<void> waited = base::Ok();
  if (!self->dialed_.IsSet()) waited = co_await base::WaitFor(ctx, self->dialed_);
  if (!waited || self->dial_error_) {
    // over_ is set before the closes so that a Pipe woken by them returns without reporting an
    // end.
    self->over_ = true;
    self->client_->Close();
    if (self->target_) self->target_->Close();
    co_return base::Fail(waited ? *self->dial_error_ : waited.error());
  }
  self->last_ = self->clock_.Now();
  // The bytes already read go out before the upload Pipe starts, or later client data could
  // overtake them. They do not pass through the upload limiter. over_ may be true already if dest
  // reset the connection in the meantime.
  if (!self->over_ && !first.seen.empty()) {
    auto w = co_await self->target_->Write(ctx, first.seen);
    if (!w && !self->Stopped()) self->WriteFailed(true, WriteEnd(w.error()));
  }
  if (!self->over_) {
    // The client's own end of its stream passes on; a wait that ran out reads on.
    if (first.end && !base::IsTimeout(*first.end) && !base::IsCancelled(*first.end)) {
      self->Ended(true, ReadEnd(*first.end));
    } else {
      // The upload runs on the task group's context, not on the bound of the hello, which may have
      // expired or been cancelled by Commit.
      tasks.Spawn(Pipe(tasks.ctx(), self, true));
    }
  }
  // Until both directions end, nothing moves for the idle bound, or the other direction
  // outlives the bound after a half close.
  base::ContextDone cancelled(ctx);
  while (!self->over_) {
    // last_ may have moved since the timer was set, so the deadline is computed anew on every pass
    // and a timer that fired does not end the relay by itself. With an idle bound of 300 s and a
    // half-close bound of 10 s, a last byte at 100 s and a FIN at 120 s give min(400, 130) = 130
    // s.
    base::MonoTime due = self->last_ + c.relay_idle_timeout;
    const bool half = self->half_closed_.has_value();
    if (half) due = std::min(due, *self->half_closed_ + c.relay_half_close_timeout);
    if (self->clock_.Now() >= due) break;
    base::Timer bound(self->clock_, due);
    int i = 0;
    // half_ stays set once a direction has ended, so waiting on it again would return at once and
    // spin the loop. It is waited on just until the first half close has been seen.
    if (half) {
      i = co_await base::FirstOf(self->done_, bound, cancelled);
    } else {
      i = co_await base::FirstOf(self->done_, bound, cancelled, self->half_);
    }
    // 2 is the position of `cancelled` in both calls, counted from 0. Other wakeups go round
    // again, where over_ and the deadline are tested.
    if (i == 2) break;
  }
  self->over_ = true;
  self->client_->Close();
  self->target_->Close();
  co_return base::Ok();
}

}  // namespace

// Probes the names one after another, each with its own `bound`. A failed probe leaves the stored
// lengths of that name as they were, and the end of `ctx` stops the remaining ones.
asio::awaitable<void> DetectPostHandshakeRecordLengths(base::Context ctx, std::shared_ptr<const ServerConfig> config,
                                                       base::Duration bound) {
  for (const auto& name : config->config.server_names) {
    if (name.empty()) continue;
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, bound);
    auto r = co_await ProbeRecordLengths(probe_ctx, *config, name);
    cancel();
    if (r) config->post_handshake->Set(name, std::move(*r));
    if (ctx.Err()) co_return;
  }
}

// The handshake of a client of ours, within `hs_ctx`; the connection is closed on failure.
static asio::awaitable<base::Result<std::shared_ptr<Conn>>> Handshake(base::Context hs_ctx, base::ConnPtr conn,
                                                                      std::shared_ptr<const ServerConfig> config,
                                                                      ClientHello hello, AuthResult auth) {
  const Config& c = config->config;
  ServerHandshake hs(c, config->key, std::move(hello), std::move(auth.auth_key));
  // The hello was read before this call, so the server speaks first here and then reads until Feed
  // reports the client's side complete.
  auto flight = hs.Start(ptls::SystemRandom);
  if (!flight) {
    conn->Close();
    co_return base::Fail(flight.error());
  }
  auto w = co_await conn->Write(hs_ctx, *flight);
  if (!w) {
    conn->Close();
    co_return base::Fail(w.error());
  }
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await conn->Read(hs_ctx, buf);
    if (!n) {
      conn->Close();
      co_return base::Fail(n.error());
    }
    auto done = hs.Feed(ByteView(buf.data(), *n));
    if (!done) {
      conn->Close();
      co_return base::Fail(done.error());
    }
    if (*done) break;
  }
  // `hs` dies with this coroutine, so Conn takes over its ciphers and any bytes that followed the
  // handshake.
  auto secured = std::make_shared<Conn>(conn, hs, auth.plaintext);
  const std::vector<size_t> lengths = config->post_handshake->Get(secured->ServerName());
  if (!lengths.empty()) {
    // Sent before the connection is handed out, so the tickets come ahead of any application data
    // written by the caller. They still fall under the handshake bound.
    auto t = co_await secured->SendTickets(hs_ctx, lengths);
    if (!t) {
      secured->Close();
      co_return base::Fail(t.error());
    }
  }
  co_return secured;
}

// Returns a connection for an accepted client. A relayed client is served to its end within this
// call and still yields an error, even when the relay went well, because there is no secured
// connection to return.
asio::awaitable<base::Result<std::shared_ptr<Conn>>> Server(base::Context ctx, base::ConnPtr conn,
                                                            std::shared_ptr<const ServerConfig> config) {
  const Config& c = config->config;
  base::Clock& clock = c.clock ? *c.clock : base::SystemClock();
  // The hello and the handshake of a client of ours have the handshake bound from here on;
  // the wait for the hello also ends once dest has reached the client.
  auto [hs_ctx, stop_hello] = base::WithTimeout(ctx, c.handshake_timeout, clock);
  // Releases the timeout on every way out of the coroutine.
  struct Stop {
    base::CancelFunc f;
    ~Stop() { f(); }
  } release{stop_hello};
  base::TaskGroup tasks(ctx);
  auto relay = std::make_shared<Relay>(config, conn, clock, stop_hello);
  tasks.Spawn(Relay::Open(tasks.ctx(), relay));
  FirstFlight first = co_await ReadFirstFlight(hs_ctx, *conn);
  AuthResult auth;
  auth.refusal = Refusal::kNotHello;
  if (first.hello) {
    const base::WallTime now = clock.WallNow();
    // Uses the key parsed by NewServerConfig when present; a config without one goes to the
    // overload that takes no parsed key.
    auth = config->private_key ? Authenticate(c, *config->private_key, *first.hello, now)
                               : Authenticate(c, *first.hello, now);
    // The replay cache is asked after authentication succeeds, so refused hellos take up no
    // entries. A session id that it does not admit turns the client into a relayed one.
    if (auth.refusal == Refusal::kNone &&
        !config->replay->Admit(first.hello->session_id, auth.client_time, TimeWindow(c), now)) {
      auth.refusal = Refusal::kReplay;
    }
  }
  if (c.show) {
    std::printf("REALITY remoteAddr: %s\t%s\n", conn->RemoteAddr().String().c_str(), RefusalText(auth.refusal).c_str());
  }
  // Even an accepted client is relayed once dest has sent or ended: a handshake of ours behind
  // bytes of dest would mix two answers in one stream. There is no suspension between this test
  // and Drop, so the answer cannot change in between.
  if (auth.refusal != Refusal::kNone || relay->committed()) {
    auto r = co_await Relay::Run(ctx, relay, tasks, std::move(first));
    (void)co_await tasks.Close(std::chrono::seconds(1), clock);
    if (!r) co_return base::Fail(r.error().WrapWithText("REALITY: processed invalid connection: " + r.error().Text()));
    co_return base::Fail("REALITY: processed invalid connection");
  }
  // Must come before Cancel: with dropped_ set, the download Pipe woken by the cancellation leaves
  // quietly instead of committing the relay and cancelling hs_ctx, which the handshake below
  // needs.
  relay->Drop();
  // The dial of dest is of no use any more: it ends before this returns.
  tasks.Cancel();
  auto secured = co_await Handshake(hs_ctx, conn, config, std::move(*first.hello), std::move(auth));
  (void)co_await tasks.Close(std::chrono::seconds(1), clock);
  co_return secured;
}

// Conn

Conn::Conn(base::ConnPtr inner, ServerHandshake& hs, SessionIdPlaintext client)
    : inner_(std::move(inner)),
      suite_(hs.suite()),
      server_name_(hs.client_hello().server_name),
      client_(client),
      client_secret_(hs.client_traffic_secret()),
      server_secret_(hs.server_traffic_secret()) {
  // The bytes left over from the handshake are already protected with the client's traffic keys,
  // so the read cipher goes in along with them.
  in_.SetReadCipher(hs.TakeReadCipher());
  in_.Feed(hs.TakeRest());
  write_ = hs.TakeWriteCipher();
}

Conn::~Conn() {
  ptls::Wipe(client_secret_);
  ptls::Wipe(server_secret_);
}

void Conn::Close() {
  // Set before the socket is closed, so that a Read suspended on it wakes to see closed_ and
  // reports an ordinary end of stream.
  closed_ = true;
  inner_->Close();
}

// Seals `data` into as many records as needed and writes them at once: with a kMaxPlaintext of
// 16384, 40000 bytes become 16384, 16384 and 7232. The lock is held across the write because out_
// and the numbering in write_ are shared, and records must leave in the order they were sealed.
asio::awaitable<base::Result<void>> Conn::Send(const base::Context& ctx, ContentType type, ByteView data) {
  auto g = co_await write_mu_.Lock(ctx);
  if (!g) co_return base::Fail(g.error());
  if (write_failed_) co_return base::Fail(*write_failed_);
  out_.clear();
  size_t at = 0;
  // The body runs at least once, so empty data would produce one empty record; Write returns early
  // to avoid that.
  do {
    const size_t n = std::min(data.size() - at, ptls::kMaxPlaintext);
    if (!write_->Seal(type, data.subspan(at, n), out_)) co_return base::Fail("reality: sealing a record failed");
    at += n;
  } while (at < data.size());
  auto w = co_await inner_->Write(ctx, out_);
  // The records are numbered: after a failed write the peer could not read later ones.
  if (!w) write_failed_ = w.error();
  co_return w;
}

// Sends one NewSessionTicket in its own record for each length measured by the probe, so that the
// record sizes match those of dest. The tickets are random bytes and nothing of them is kept, so
// they name no session here.
asio::awaitable<base::Result<void>> Conn::SendTickets(const base::Context& ctx, const std::vector<size_t>& lengths) {
  // A record holds the message, its content type and the tag; the ticket fills the rest.
  constexpr size_t kOverhead = 1 + ptls::kAeadTagSize + 4 + 4 + 4 + 1 + 8 + 2 + 2;
  Bytes messages;
  for (size_t len : lengths) {
    // A length that leaves no room for a one-byte ticket cannot be imitated and is skipped. The
    // upper bound keeps the message in a single record and the ticket length within 16 bits.
    if (len < kOverhead + 1 || len > ptls::kMaxPlaintext) continue;
    const size_t ticket = len - kOverhead;
    Bytes body;
    ptls::ByteWriter w(body);
    uint8_t random[12];
    ptls::SystemRandom(random);
    w.U32(7 * 24 * 3600);        // lifetime
    w.Raw(ByteView(random, 4));  // age_add
    w.U8(8);                     // nonce
    w.Raw(ByteView(random + 4, 8));
    Bytes t(ticket);
    ptls::SystemRandom(t);
    w.U16(static_cast<uint16_t>(ticket));
    w.Raw(t);
    w.U16(0);  // extensions
    Bytes m;
    ptls::ByteWriter mw(m);
    mw.U8(static_cast<uint8_t>(ptls::HandshakeType::kNewSessionTicket));
    mw.U24(static_cast<uint32_t>(body.size()));
    mw.Raw(body);
    auto r = co_await Send(ctx, ContentType::kHandshake, m);
    if (!r) co_return r;
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Conn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  // peer_closed_ is not tested: after the peer's close_notify, which ends just its own direction,
  // writing still works.
  if (closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
  if (data.empty()) co_return base::Ok();
  auto r = co_await Send(ctx, ContentType::kApplicationData, data);
  co_return r;
}

// Accepts one or more whole messages from a single record, KeyUpdate being the one type allowed
// from a client here. A message cut off at the end of the record is a decode error.
asio::awaitable<base::Result<void>> Conn::HandlePostHandshake(const base::Context& ctx, ByteView messages) {
  ptls::ByteReader r(messages);
  while (!r.Empty()) {
    uint8_t type;
    ptls::ByteReader body;
    if (!r.U8(type) || !r.Prefixed(3, body)) {
      co_return base::Fail(ptls::AlertError(ptls::Alert::kDecodeError, "malformed post-handshake message"));
    }
    if (type != static_cast<uint8_t>(ptls::HandshakeType::kKeyUpdate)) {
      co_return base::Fail(ptls::AlertError(ptls::Alert::kUnexpectedMessage, "unexpected post-handshake message"));
    }
    uint8_t request;
    if (!body.U8(request) || !body.Empty() || request > 1) {
      co_return base::Fail(ptls::AlertError(ptls::Alert::kDecodeError, "malformed KeyUpdate"));
    }
    const ptls::HashAlg h = suite_->hash;
    // The client uses its new key from the record after the KeyUpdate, so the read cipher must
    // change before another record is opened. Each secret is derived from the one before, which is
    // why it is stored back.
    client_secret_ = ptls::KeySchedule::NextTrafficSecret(h, client_secret_);
    auto rc = ptls::RecordCipher::Tls13(*suite_, client_secret_);
    if (!rc) co_return base::Fail(rc.error());
    in_.SetReadCipher(std::move(*rc));
    if (request == 1) {
      // Held until write_ is replaced, so no other writer can seal a record with the old key after
      // the KeyUpdate has announced the new one.
      auto g = co_await write_mu_.Lock(ctx);
      if (!g) co_return base::Fail(g.error());
      if (write_failed_) co_return base::Fail(*write_failed_);
      // The last byte 0 asks for no update in return; a 1 would have both sides answering each
      // other without end. The message is sealed with the old key, since the peer changes keys
      // only after reading it.
      const uint8_t msg[] = {static_cast<uint8_t>(ptls::HandshakeType::kKeyUpdate), 0, 0, 1, 0};
      out_.clear();
      write_->Seal(ContentType::kHandshake, ByteView(msg, sizeof(msg)), out_);
      auto w = co_await inner_->Write(ctx, out_);
      if (!w) {
        write_failed_ = w.error();
        co_return w;
      }
      server_secret_ = ptls::KeySchedule::NextTrafficSecret(h, server_secret_);
      auto wc = ptls::RecordCipher::Tls13(*suite_, server_secret_);
      if (!wc) co_return base::Fail(wc.error());
      write_ = std::move(*wc);
    }
  }
  co_return base::Ok();
}

// Hands over decrypted bytes that no Read has returned yet, and forgets them. Received records
// that are still encrypted stay in in_ and are not part of the result.
Bytes Conn::TakePendingPlaintext() {
  Bytes out(plain_.begin() + static_cast<ptrdiff_t>(plain_pos_), plain_.end());
  plain_.clear();
  plain_pos_ = 0;
  return out;
}

// Opens one record into `buf`, with the excess left in plain_; `len` is the full content length. A
// 25-byte record read into 10 bytes puts 10 in `buf` and 15 in plain_. The caller must have used
// up plain_ first, as its position is reset here. False means that more input is needed.
base::Result<bool> Conn::NextRecord(std::span<uint8_t> buf, size_t& len, ContentType& type, Bytes& other) {
  plain_pos_ = 0;
  auto got = in_.ReadRecord(type, buf, plain_, len);
  if (!got || !*got) {
    plain_.clear();
    return got;
  }
  // For a control record `buf` was mere scratch space. Its two parts are joined in `other` and
  // plain_ is emptied, so the content can never reach the reader as application data.
  if (type != ContentType::kApplicationData) {
    other.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min(len, buf.size())));
    other.insert(other.end(), plain_.begin(), plain_.end());
    plain_.clear();
  }
  return true;
}

asio::awaitable<base::Result<void>> Conn::HandleRecord(const base::Context& ctx, ContentType type, ByteView content) {
  switch (type) {
    case ContentType::kAlert:
      if (content.size() == 2 && content[1] == static_cast<uint8_t>(ptls::Alert::kCloseNotify)) {
        // Just noted here; Read turns it into an end of stream on its next pass. Alerts of other
        // kinds end reading with an error.
        peer_closed_ = true;
        co_return base::Ok();
      }
      if (content.size() == 2) co_return base::Fail(ptls::PeerAlertError(static_cast<ptls::Alert>(content[1])));
      co_return base::Fail(ptls::AlertError(ptls::Alert::kDecodeError, "malformed alert"));
    case ContentType::kHandshake: {
      auto h = co_await HandlePostHandshake(ctx, content);
      co_return h;
    }
    default:
      co_return base::Ok();
  }
}

// Returns what can be had without suspending. Zero means nothing for now and not an end of stream:
// a closed connection or a held control record also gives zero, and Read has to be called to learn
// which.
base::Result<size_t> Conn::TryRead(std::span<uint8_t> buf) {
  if (closed_ || peer_closed_ || held_ || buf.empty()) return size_t{0};
  if (plain_pos_ < plain_.size()) {
    const size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
    std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    return n;
  }
  for (;;) {
    size_t len = 0;
    ContentType type;
    Bytes other;
    auto got = NextRecord(buf, len, type, other);
    if (!got) return base::Fail(got.error());
    if (!*got) return size_t{0};
    if (type != ContentType::kApplicationData) {
      // Handling a control record may need to write, which cannot be done without suspending, so
      // it is kept for Read. TryRead opens nothing more until then: after a KeyUpdate the next
      // record needs the new key.
      held_.emplace(type, std::move(other));
      return size_t{0};
    }
    if (len > 0) return std::min(len, buf.size());
  }
}

asio::awaitable<base::Result<size_t>> Conn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  // The socket reads straight into the record layer's buffer, and each record is decrypted
  // straight into `buf`; only what does not fit waits in plain_.
  for (;;) {
    if (closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kEndOfStream));
    // Leftover plaintext comes before the held record and the peer's close, because it was
    // received earlier; testing peer_closed_ first would lose data.
    if (plain_pos_ < plain_.size()) {
      const size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
      std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
      plain_pos_ += n;
      co_return n;
    }
    if (held_) {
      auto held = std::move(*held_);
      held_.reset();
      auto h = co_await HandleRecord(ctx, held.first, held.second);
      if (!h) co_return base::Fail(h.error());
      continue;
    }
    if (peer_closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kEndOfStream));
    if (buf.empty()) co_return size_t{0};
    size_t len = 0;
    ContentType type;
    Bytes other;
    auto got = NextRecord(buf, len, type, other);
    if (!got) co_return base::Fail(got.error());
    if (!*got) {
      // InputSpace lends room inside the record layer's buffer and CommitInput says how much was
      // filled; a failed read commits 0 to close the pair.
      const std::span<uint8_t> space = in_.InputSpace(read_size_.Next());
      auto n = co_await inner_->Read(ctx, space);
      read_size_.Got(n ? *n : 0);
      if (!n) {
        in_.CommitInput(0);
        if (closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kEndOfStream));
        if (base::IsEndOfStream(n.error())) {
          // The stream ended without close_notify. With no partial record pending it is reported
          // as a truncation, and in the middle of a record as an unexpected end, so neither passes
          // for a proper close.
          if (in_.PendingRaw().empty()) co_return base::Fail(ptls::TruncationError());
          co_return base::Fail(base::Error::OfKind(base::ErrorKind::kUnexpectedEof));
        }
        co_return base::Fail(n.error());
      }
      in_.CommitInput(*n);
      continue;
    }
    if (type != ContentType::kApplicationData) {
      auto h = co_await HandleRecord(ctx, type, other);
      if (!h) co_return base::Fail(h.error());
      continue;
    }
    // An empty record is allowed; the part past `buf` (if any) waits in plain_.
    if (len > 0) co_return std::min(len, buf.size());
  }
}

}  // namespace platform::reality
