#include "platform/reality/server.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/context.h"
#include "base/task.h"
#include "base/wait.h"
#include "platform/tls/client.h"
#include "platform/tls/errors.h"
#include "platform/tls/fingerprints.h"

namespace platform::reality {

namespace asio = boost::asio;
namespace ptls = platform::tls;
using ptls::ContentType;

base::Result<std::shared_ptr<const ServerConfig>> NewServerConfig(Config c, DialFunc dial) {
  if (c.private_key.size() != 32) return base::Fail("reality: the private key must be 32 bytes");
  auto key = CertKey::Generate();
  if (!key) return base::Fail(key.error());
  auto s = std::make_shared<ServerConfig>();
  s->config = std::move(c);
  s->key = *key;
  s->dial = std::move(dial);
  s->replay = std::make_shared<ReplayCache>(s->config.replay_cache_size);
  return std::shared_ptr<const ServerConfig>(s);
}

FallbackLimiter::FallbackLimiter(const std::optional<LimitFallback>& l, base::Clock& clock) : clock_(clock) {
  if (l && l->bytes_per_sec > 0) {
    limit_ = *l;
    tokens_ = static_cast<double>(std::max(l->burst_bytes_per_sec, l->bytes_per_sec));
    last_ = clock.Now();
  }
}

asio::awaitable<base::Result<void>> FallbackLimiter::Take(const base::Context& ctx, size_t n) {
  if (!limit_) co_return base::Ok();
  total_ += n;
  if (total_ <= limit_->after_bytes) co_return base::Ok();
  const double rate = static_cast<double>(limit_->bytes_per_sec);
  const double cap = static_cast<double>(std::max(limit_->burst_bytes_per_sec, limit_->bytes_per_sec));
  const auto now = clock_.Now();
  tokens_ = std::min(cap, tokens_ + rate * base::Seconds(now - last_));
  last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) co_return base::Ok();
  const auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(-tokens_ / rate));
  auto s = co_await base::Sleep(ctx, wait, clock_);
  co_return s;
}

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
  raw = client.TakePendingRaw();
  // Whatever arrives within a short quiet time after the handshake.
  for (;;) {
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
  std::optional<ClientHello> hello;
};

// Reads handshake records until one whole ClientHello is there; anything else stops the
// reading with what was read (the client is then relayed).
asio::awaitable<base::Result<FirstFlight>> ReadFirstFlight(const base::Context& ctx, base::Conn& conn) {
  FirstFlight f;
  Bytes message;
  size_t at = 0;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    // Take whole records.
    while (f.seen.size() - at >= 5) {
      const uint8_t* h = f.seen.data() + at;
      const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
      if (h[0] != static_cast<uint8_t>(ContentType::kHandshake) || h[1] != 3 || len == 0 || len > 16384) {
        co_return f;
      }
      if (f.seen.size() - at < 5 + len) break;
      ptls::Append(message, ByteView(h + 5, len));
      at += 5 + len;
      if (message.size() >= 4) {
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
    if (f.seen.size() >= kMaxHelloBytes) co_return f;
    auto n = co_await conn.Read(ctx, buf);
    if (!n) {
      if (f.seen.empty()) co_return base::Fail(n.error());
      co_return f;
    }
    ptls::Append(f.seen, ByteView(buf.data(), *n));
  }
}

asio::awaitable<void> Pipe(base::Context ctx, base::ConnPtr from, base::ConnPtr to, std::optional<LimitFallback> limit,
                           base::Clock* clock, std::shared_ptr<base::Event> done) {
  FallbackLimiter limiter(limit, *clock);
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await from->Read(ctx, buf);
    if (!n) break;
    const std::span<const uint8_t> chunk(buf.data(), *n);
    auto w = co_await to->Write(ctx, chunk);
    if (!w) break;
    auto t = co_await limiter.Take(ctx, *n);
    if (!t) break;
  }
  (void)to->CloseWrite();
  if (done) done->Set();
}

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
  out.push_back(0x21);
  auto a = boost::asio::ip::make_address(src.host), b = boost::asio::ip::make_address(dst.host);
  Bytes addrs;
  if (a.is_v4() && b.is_v4()) {
    out.push_back(0x11);
    const auto x = a.to_v4().to_bytes(), y = b.to_v4().to_bytes();
    addrs.insert(addrs.end(), x.begin(), x.end());
    addrs.insert(addrs.end(), y.begin(), y.end());
  } else {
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
  out.push_back(static_cast<uint8_t>(addrs.size() >> 8));
  out.push_back(static_cast<uint8_t>(addrs.size()));
  ptls::Append(out, addrs);
  return out;
}

// Relays the client to dest until both directions end.
asio::awaitable<base::Result<void>> Relay(base::Context ctx, base::ConnPtr client, const ServerConfig& sc, Bytes seen) {
  const Config& c = sc.config;
  const std::string network = c.type.empty() ? "tcp" : c.type;
  base::Result<base::ConnPtr> d = base::Fail("no dial");
  if (sc.dial) {
    d = co_await sc.dial(ctx, network, c.dest);
  } else {
    d = co_await base::Dial(ctx, network, c.dest);
  }
  if (!d) {
    client->Close();
    co_return base::Fail(d.error());
  }
  base::ConnPtr target = *d;
  if (c.xver == 1 || c.xver == 2) {
    Bytes header;
    try {
      header = ProxyHeader(c.xver, client->RemoteAddr(), client->LocalAddr());
    } catch (const std::exception&) {
      header.clear();
    }
    if (!header.empty()) {
      auto w = co_await target->Write(ctx, header);
      if (!w) {
        client->Close();
        target->Close();
        co_return base::Fail(w.error());
      }
    }
  }
  auto w = co_await target->Write(ctx, seen);
  if (!w) {
    client->Close();
    target->Close();
    co_return base::Fail(w.error());
  }
  base::Clock* clock = c.clock ? c.clock : &base::SystemClock();
  auto up_done = std::make_shared<base::Event>();
  base::TaskGroup group(ctx);
  group.Spawn(Pipe(group.ctx(), client, target, c.limit_fallback_upload, clock, up_done));
  co_await Pipe(ctx, target, client, c.limit_fallback_download, clock, nullptr);
  auto waited = co_await base::WaitFor(ctx, *up_done);
  (void)waited;
  client->Close();
  target->Close();
  co_return base::Ok();
}

}  // namespace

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

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Server(base::Context ctx, base::ConnPtr conn,
                                                            std::shared_ptr<const ServerConfig> config) {
  auto first = co_await ReadFirstFlight(ctx, *conn);
  if (!first) {
    conn->Close();
    co_return base::Fail(first.error());
  }
  const Config& c = config->config;
  AuthResult auth;
  auth.refusal = Refusal::kNotHello;
  if (first->hello) {
    base::Clock& clock = c.clock ? *c.clock : base::SystemClock();
    const base::WallTime now = clock.WallNow();
    auth = Authenticate(c, *first->hello, now);
    if (auth.refusal == Refusal::kNone &&
        !config->replay->Admit(first->hello->session_id, auth.client_time, TimeWindow(c), now)) {
      auth.refusal = Refusal::kReplay;
    }
  }
  if (c.show) {
    std::printf("REALITY remoteAddr: %s\t%s\n", conn->RemoteAddr().String().c_str(), RefusalText(auth.refusal).c_str());
  }
  if (auth.refusal != Refusal::kNone) {
    auto r = co_await Relay(ctx, conn, *config, std::move(first->seen));
    if (!r) co_return base::Fail(r.error().WrapWithText("REALITY: processed invalid connection: " + r.error().Text()));
    co_return base::Fail("REALITY: processed invalid connection");
  }

  // Bytes after the hello (a client does not send any before the server's answer).
  const size_t hello_bytes = first->seen.size();
  ServerHandshake hs(c, config->key, std::move(*first->hello), std::move(auth.auth_key));
  auto flight = hs.Start(ptls::SystemRandom);
  if (!flight) {
    conn->Close();
    co_return base::Fail(flight.error());
  }
  auto w = co_await conn->Write(ctx, *flight);
  if (!w) {
    conn->Close();
    co_return base::Fail(w.error());
  }
  (void)hello_bytes;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await conn->Read(ctx, buf);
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
  auto secured = std::make_shared<Conn>(conn, hs, auth.plaintext);
  const std::vector<size_t> lengths = config->post_handshake->Get(secured->ServerName());
  if (!lengths.empty()) {
    auto t = co_await secured->SendTickets(ctx, lengths);
    if (!t) {
      secured->Close();
      co_return base::Fail(t.error());
    }
  }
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
  in_.SetReadCipher(hs.TakeReadCipher());
  in_.Feed(hs.TakeRest());
  write_ = hs.TakeWriteCipher();
}

Conn::~Conn() {
  ptls::Wipe(client_secret_);
  ptls::Wipe(server_secret_);
}

void Conn::Close() {
  closed_ = true;
  inner_->Close();
}

asio::awaitable<base::Result<void>> Conn::Send(const base::Context& ctx, ContentType type, ByteView data) {
  auto g = co_await write_mu_.Lock(ctx);
  if (!g) co_return base::Fail(g.error());
  if (write_failed_) co_return base::Fail(*write_failed_);
  out_.clear();
  size_t at = 0;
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

asio::awaitable<base::Result<void>> Conn::SendTickets(const base::Context& ctx, const std::vector<size_t>& lengths) {
  // A record holds the message, its content type and the tag; the ticket fills the rest.
  constexpr size_t kOverhead = 1 + ptls::kAeadTagSize + 4 + 4 + 4 + 1 + 8 + 2 + 2;
  Bytes messages;
  for (size_t len : lengths) {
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
  if (closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
  if (data.empty()) co_return base::Ok();
  auto r = co_await Send(ctx, ContentType::kApplicationData, data);
  co_return r;
}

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
    client_secret_ = ptls::HkdfExpandLabel(h, client_secret_, "traffic upd", {}, ptls::HashSize(h));
    auto rc = ptls::RecordCipher::Tls13(*suite_, client_secret_);
    if (!rc) co_return base::Fail(rc.error());
    in_.SetReadCipher(std::move(*rc));
    if (request == 1) {
      auto g = co_await write_mu_.Lock(ctx);
      if (!g) co_return base::Fail(g.error());
      if (write_failed_) co_return base::Fail(*write_failed_);
      const uint8_t msg[] = {static_cast<uint8_t>(ptls::HandshakeType::kKeyUpdate), 0, 0, 1, 0};
      out_.clear();
      write_->Seal(ContentType::kHandshake, ByteView(msg, sizeof(msg)), out_);
      auto w = co_await inner_->Write(ctx, out_);
      if (!w) {
        write_failed_ = w.error();
        co_return w;
      }
      server_secret_ = ptls::HkdfExpandLabel(h, server_secret_, "traffic upd", {}, ptls::HashSize(h));
      auto wc = ptls::RecordCipher::Tls13(*suite_, server_secret_);
      if (!wc) co_return base::Fail(wc.error());
      write_ = std::move(*wc);
    }
  }
  co_return base::Ok();
}

Bytes Conn::TakePendingPlaintext() {
  Bytes out(plain_.begin() + static_cast<ptrdiff_t>(plain_pos_), plain_.end());
  plain_.clear();
  plain_pos_ = 0;
  return out;
}

base::Result<bool> Conn::NextRecord(std::span<uint8_t> buf, size_t& len, ContentType& type, Bytes& other) {
  plain_pos_ = 0;
  auto got = in_.ReadRecord(type, buf, plain_, len);
  if (!got || !*got) {
    plain_.clear();
    return got;
  }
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
      const std::span<uint8_t> space = in_.InputSpace(read_size_.Next());
      auto n = co_await inner_->Read(ctx, space);
      read_size_.Got(n ? *n : 0);
      if (!n) {
        in_.CommitInput(0);
        if (closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kEndOfStream));
        if (base::IsEndOfStream(n.error())) {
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
