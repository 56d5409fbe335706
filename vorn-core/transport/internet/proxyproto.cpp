/*
 * Turns a raw listener into one that yields connections after their PROXY protocol header has been
 * read. The first Accept starts AcceptLoop, which gives each connection from the inner listener
 * its own ReadHeader task, so a slow sender does not hold up the others. That task gathers bytes
 * and calls Parse again after each read until it has a header, an error or the timeout. The
 * connection is then wrapped in HeaderConn with its leftover bytes and passed through the ready
 * channel to Accept. Parse keeps no state between calls.
 */
#include "vorn-core/transport/internet/proxyproto.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>

namespace vorn::internet::proxyproto {
namespace {

namespace asio = boost::asio;

constexpr uint8_t kV2Sig[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
// Longest v1 line accepted, CRLF included; once this many bytes hold no CRLF, ParseV1 fails
// instead of asking for more.
constexpr size_t kV1Max = 107;

// Keeps empty fields, so a doubled space in a v1 line adds a field and breaks the count ParseV1
// checks. The views point into s and last no longer than its bytes.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t sp = s.find(' ', at);
    out.push_back(s.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  return out;
}

base::Result<uint16_t> PortOf(std::string_view s) {
  // Takes "0" but not "080". Five digits at most keep v within 99999, so it cannot overflow, and a
  // value such as 70000 is left to the range check below.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return base::Fail("proxyproto: bad port");
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail("proxyproto: bad port");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return base::Fail("proxyproto: bad port");
  return static_cast<uint16_t>(v);
}

base::Result<std::optional<Header>> ParseV1(std::span<const uint8_t> d) {
  const std::string_view text(reinterpret_cast<const char*>(d.data()), std::min(d.size(), kV1Max));
  const size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    if (d.size() >= kV1Max) return base::Fail("proxyproto: v1 header too long");
    return std::optional<Header>();
  }
  // The system reads an address only up to a NUL, which would let the rest of its field
  // pass unread.
  if (text.substr(0, end).find('\0') != std::string_view::npos) return base::Fail("proxyproto: bad v1 header");
  const auto f = Fields(text.substr(0, end));
  Header h;
  h.length = end + 2;
  h.version = 1;
  // UNKNOWN is settled before the field count, as whatever follows it on the line is ignored.
  if (f.size() >= 2 && f[1] == "UNKNOWN") {
    h.local = true;
    return std::optional<Header>(h);
  }
  if (f.size() != 6 || (f[1] != "TCP4" && f[1] != "TCP6")) return base::Fail("proxyproto: bad v1 header");
  const int family = f[1] == "TCP4" ? AF_INET : AF_INET6;
  uint8_t buf[16];
  for (int i : {2, 3}) {
    // buf is scratch space: the call checks that the text fits the family, while the header keeps
    // the address as received.
    if (::inet_pton(family, std::string(f[i]).c_str(), buf) != 1) return base::Fail("proxyproto: bad v1 address");
  }
  auto sp = PortOf(f[4]);
  auto dp = PortOf(f[5]);
  if (!sp || !dp) return base::Fail("proxyproto: bad v1 port");
  h.source = base::NetAddr{"tcp", std::string(f[2]), *sp};
  h.destination = base::NetAddr{"tcp", std::string(f[3]), *dp};
  return std::optional<Header>(h);
}

std::string IpText(int family, const uint8_t* p) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, p, out, sizeof out);
  return out;
}

base::Result<std::optional<Header>> ParseV2(std::span<const uint8_t> d) {
  if (d.size() < 16) return std::optional<Header>();
  const uint8_t ver_cmd = d[12];
  if ((ver_cmd >> 4) != 2) return base::Fail("proxyproto: bad v2 version");
  const uint8_t cmd = ver_cmd & 0x0f;
  if (cmd > 1) return base::Fail("proxyproto: bad v2 command");
  const uint8_t fam = d[13];
  // Big-endian: bytes 0x00 0x0c give 12, so the header takes 28 bytes in all. Data in len beyond
  // the addresses is skipped, because length covers it.
  const size_t len = static_cast<size_t>(d[14] << 8 | d[15]);
  if (d.size() < 16 + len) return std::optional<Header>();
  Header h;
  h.length = 16 + len;
  h.version = 2;
  if (cmd == 0) {
    h.local = true;
    return std::optional<Header>(h);
  }
  const uint8_t* a = d.data() + 16;
  const std::string net = (fam & 0x0f) == 2 ? "udp" : "tcp";
  switch (fam >> 4) {
    case 1:  // IPv4
      // Two 4-byte addresses, then the source port at 8 and the destination port at 10.
      if (len < 12) return base::Fail("proxyproto: short v2 IPv4 addresses");
      h.source = base::NetAddr{net, IpText(AF_INET, a), static_cast<uint16_t>(a[8] << 8 | a[9])};
      h.destination = base::NetAddr{net, IpText(AF_INET, a + 4), static_cast<uint16_t>(a[10] << 8 | a[11])};
      break;
    case 2:  // IPv6
      if (len < 36) return base::Fail("proxyproto: short v2 IPv6 addresses");
      h.source = base::NetAddr{net, IpText(AF_INET6, a), static_cast<uint16_t>(a[32] << 8 | a[33])};
      h.destination = base::NetAddr{net, IpText(AF_INET6, a + 16), static_cast<uint16_t>(a[34] << 8 | a[35])};
      break;
    case 0:  // unspecified
      h.local = true;
      break;
    default:
      return base::Fail("proxyproto: unsupported v2 address family");
  }
  return std::optional<Header>(h);
}

asio::awaitable<void> ReadHeader(base::Context ctx, base::ConnPtr c, base::Duration timeout,
                                 std::shared_ptr<base::Channel<base::ConnPtr>> ready) {
  // One deadline covers all reads of the header, so sending it byte by byte gains no extra time.
  auto [hctx, cancel] = base::WithTimeout(ctx, timeout);
  std::vector<uint8_t> got;
  std::vector<uint8_t> chunk(512);
  for (;;) {
    auto r = co_await c->Read(hctx, chunk);
    if (!r) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<long>(*r));
    auto h = Parse(got);
    if (!h) break;
    if (!*h) continue;
    std::vector<uint8_t> rest(got.begin() + static_cast<long>((*h)->length), got.end());
    auto wrapped = std::make_shared<HeaderConn>(c, **h, std::move(rest));
    cancel();
    // A connection the channel does not take has no other owner, so it is closed here.
    if (!ready->TrySend(wrapped)) wrapped->Close();
    co_return;
  }
  cancel();
  c->Close();
}

asio::awaitable<void> AcceptLoop(base::Context ctx, base::ListenerPtr inner, base::Duration timeout,
                                 std::shared_ptr<base::Channel<base::ConnPtr>> ready,
                                 std::shared_ptr<base::TaskGroup> tasks) {
  (void)tasks;  // held until the loop ends
  // The header reads are the loop's: its end ends them.
  base::TaskGroup reads(ctx);
  for (;;) {
    auto c = co_await inner->Accept(ctx);
    if (!c) break;
    reads.Spawn(ReadHeader(reads.ctx(), *c, timeout, ready));
  }
  // Closed before the remaining reads are waited for, so callers blocked in Listener::Accept need
  // not sit through that wait.
  ready->Close();
  (void)co_await reads.Close(timeout);
}

}  // namespace

asio::awaitable<base::Result<size_t>> HeaderConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  {
    // The lock ends with this block and is not held while waiting on inner_. With 5 bytes left and
    // a 3-byte buf, two calls return 3 and 2, and the next one goes to inner_.
    std::lock_guard lk(mu_);
    if (at_ < rest_.size()) {
      const size_t n = std::min(buf.size(), rest_.size() - at_);
      std::memcpy(buf.data(), rest_.data() + at_, n);
      at_ += n;
      co_return n;
    }
  }
  auto r = co_await inner_->Read(ctx, buf);
  co_return r;
}

asio::awaitable<base::Result<void>> HeaderConn::Write(const base::Context& ctx, std::span<const uint8_t> d) {
  auto r = co_await inner_->Write(ctx, d);
  co_return r;
}

bool HeaderConn::Drained() const {
  std::lock_guard lk(mu_);
  return at_ == rest_.size();
}

base::Result<std::optional<Header>> Parse(std::span<const uint8_t> d) {
  if (d.empty()) return std::optional<Header>();
  const size_t sig = std::min(d.size(), sizeof kV2Sig);
  // Compares just the bytes present: a matching prefix asks for more, a wrong byte fails at once.
  // The signature starts with 0x0d and v1 with 'P', so the first byte already tells the versions
  // apart.
  if (std::memcmp(d.data(), kV2Sig, sig) == 0) {
    if (d.size() < sizeof kV2Sig) return std::optional<Header>();
    return ParseV2(d);
  }
  constexpr std::string_view v1 = "PROXY ";
  const size_t n = std::min(d.size(), v1.size());
  if (std::memcmp(d.data(), v1.data(), n) != 0) return base::Fail("proxyproto: no PROXY protocol header");
  if (d.size() < v1.size()) return std::optional<Header>();
  return ParseV1(d);
}

Listener::Listener(base::ListenerPtr inner, base::Duration header_timeout)
    : inner_(std::move(inner)),
      timeout_(header_timeout),
      ready_(std::make_shared<base::Channel<base::ConnPtr>>(64)),
      tasks_(std::make_shared<base::TaskGroup>()) {}

Listener::~Listener() { Close(); }

void Listener::StartAccepting() {
  // The loop gets shared copies of the channel and the group rather than the Listener itself, so
  // it can finish after the Listener is gone. call_once keeps later Accepts from starting a second
  // loop.
  std::call_once(started_, [this] { tasks_->Spawn(AcceptLoop(tasks_->ctx(), inner_, timeout_, ready_, tasks_)); });
}

asio::awaitable<base::Result<base::ConnPtr>> Listener::Accept(const base::Context& ctx) {
  StartAccepting();
  auto c = co_await ready_->Receive(ctx);
  if (!c) {
    // The channel ends when the loop or Close closes it; callers see that as a closed listener.
    if (c.error().Is(base::ErrorKind::kEndOfStream))
      co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
    co_return base::Fail(c.error());
  }
  co_return *c;
}

void Listener::Close() {
  inner_->Close();
  ready_->Close();
}

}  // namespace vorn::internet::proxyproto
