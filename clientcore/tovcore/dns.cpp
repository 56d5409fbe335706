/*
 * Settles each DNS query it takes in one of three ways: a made-up blocked answer, a cached answer,
 * or an exchange with a resolver. handle does the quick part in place: the threat check, then the
 * cache, then the claim of a slot. forwardTask does the rest in the hook's task group: it runs
 * forward, replies, fills the cache and frees the slot. The report times and the cache have a
 * mutex each, the slot count and the reload time are atomics, and each spawned task holds a
 * shared_ptr to the hook.
 */
#include "clientcore/tovcore/dns.h"

#include "base/rand.h"
#include "base/text.h"
#include "base/wait.h"
#include "clientcore/tovcore/rules.h"
#include "clientcore/tovcore/start.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/common.h"

namespace tov::tovcore {

namespace net = vorn::net;

namespace {

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The first question of any DNS message (query or answer).
std::optional<dnsQuestion> readQuestion(std::span<const uint8_t> m) {
  // The DNS header is 12 bytes with the question count at offset 4, so the first name starts at
  // offset 12.
  if (m.size() < 12 || be16(m, 4) == 0) return std::nullopt;
  dnsQuestion q;
  size_t off = 12;
  for (;;) {
    if (off >= m.size()) return std::nullopt;
    uint8_t len = m[off];
    if (len == 0) break;
    if (len >= 64) return std::nullopt;  // a compression pointer or a reserved form
    if (off + 1 + len > m.size()) return std::nullopt;
    // The length the name would have with this label and its joining dot. The longest name let
    // through has 254 characters; 255 gives 255 + 1 = 256 and is refused.
    size_t grown = q.name.size() + (q.name.empty() ? 0 : 1) + len;
    if (grown + 1 >= 256) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    for (size_t i = 0; i < len; i++) {
      char c = static_cast<char>(m[off + 1 + i]);
      // A dot inside a label: its name would read as the name of more labels, whose cached
      // answers and list entries are not its own.
      if (c == '.') return std::nullopt;
      // Lower case makes list lookups, cache keys and the comparison in forward independent of how
      // the name was typed.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      q.name.push_back(c);
    }
    off += 1 + len;
  }
  off++;  // the zero byte
  if (off + 4 > m.size()) return std::nullopt;
  q.qtype = be16(m, off);
  q.qclass = be16(m, off + 2);
  q.end = off + 4;
  return q;
}

bool inV4(const uint8_t* a, uint8_t b0, uint8_t b1, int bits) {
  uint32_t v =
      static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 | a[3];
  uint32_t p = static_cast<uint32_t>(b0) << 24 | static_cast<uint32_t>(b1) << 16;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v & mask) == (p & mask);
}

boost::asio::awaitable<base::Result<vorn::transport::Link>> dialThroughInstance(base::Context ctx,
                                                                                net::Destination dest) {
  auto r = co_await dialRunning(ctx, dest);
  co_return r;
}

// Ends the exchange when its time is up, so that its read fails. Holds the hook (`owner`),
// whose group it runs in.
boost::asio::awaitable<void> watchdog(std::shared_ptr<base::Event> done, std::shared_ptr<base::Timer> timer,
                                      vorn::transport::Link link, std::shared_ptr<const void> owner) {
  (void)owner;
  int which = co_await base::FirstOf(*done, *timer);
  timer->Stop();
  // 1 is the timer's place in the FirstOf call. When done came first, forward is already closing
  // the link itself.
  if (which == 1) {
    (void)vorn::common::Interrupt(link.Reader);
    (void)vorn::common::Interrupt(link.Writer);
  }
}

}  // namespace

std::optional<dnsQuestion> parseDNSQuestion(std::span<const uint8_t> query) {
  if (query.size() < 12 || (query[2] & 0x80) != 0) return std::nullopt;
  return readQuestion(query);
}

// Copies only the header and the first question, so records behind the question are dropped. `end`
// must be the offset that parseDNSQuestion returned for this same query.
std::vector<uint8_t> blockedDNSResponse(std::span<const uint8_t> query, uint16_t qtype, size_t end) {
  std::vector<uint8_t> r(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  // 0x79 keeps the opcode and the recursion-desired bit and clears authoritative and truncated;
  // 0x80 marks a response. A query byte of 0x07 becomes 0x81.
  r[2] = static_cast<uint8_t>((query[2] & 0x79) | 0x80);
  r[3] = 0x80;
  r[4] = 0;
  r[5] = 1;
  for (int i = 6; i < 12; i++) r[i] = 0;
  if (qtype == 1 || qtype == 28) {
    r[7] = 1;
    // 0xC00C is a compression pointer to offset 12, the name of the copied question.
    r.push_back(0xC0);
    r.push_back(0x0C);
    put16(r, qtype);
    put16(r, 1);
    put16(r, 0);
    put16(r, 5);  // TTL
    uint16_t len = qtype == 1 ? 4 : 16;
    put16(r, len);
    r.insert(r.end(), len, 0);
  }
  return r;
}

std::string cacheKey(const std::string& name, uint16_t qtype, uint16_t qclass, std::span<const uint8_t> query) {
  bool additional = query.size() > 11 && (query[10] != 0 || query[11] != 0);
  // The name comes last because it may itself contain "|"; the fields before it cannot, so two
  // different questions never share a key. Example: "1|1|0|a.b".
  return base::Sprintf("%d|%d|%s|%s", qtype, qclass, additional ? "1" : "0", name);
}

// Looks only at the first record after the question. `end` comes from the query, and fits the
// answer too because forward accepts only an answer that repeats the question.
std::optional<base::Duration> answerTTL(std::span<const uint8_t> a, size_t end) {
  if (a.size() < 12 || (a[2] & 0x02) != 0) return std::nullopt;
  int rcode = a[3] & 0x0F;
  if (rcode == 3) return std::chrono::seconds(30);
  if (rcode != 0) return std::nullopt;
  if (be16(a, 6) == 0 || end >= a.size()) return std::chrono::seconds(30);
  size_t off = end;
  while (off < a.size()) {
    // Skips the record's owner name, which ends either in a two-byte pointer or in a zero byte
    // after plain labels.
    uint8_t b = a[off];
    if ((b & 0xC0) == 0xC0) {
      off += 2;
      break;
    }
    if (b == 0) {
      off++;
      break;
    }
    off += b + 1;
  }
  // Type and class take four bytes and the TTL the next four, so eight must be left.
  if (off + 8 > a.size()) return std::nullopt;
  uint32_t ttl = static_cast<uint32_t>(a[off + 4]) << 24 | static_cast<uint32_t>(a[off + 5]) << 16 |
                 static_cast<uint32_t>(a[off + 6]) << 8 | a[off + 7];
  return std::chrono::seconds(std::min<uint32_t>(ttl, 300));
}

base::Result<net::Destination> parseUpstream(std::string_view text) {
  // A host name is refused as well as a missing or zero port: the resolver has to be given as a
  // literal address.
  auto d = net::ParseDestination("udp:" + std::string(text));
  if (!d || d->Port.Value() == 0 || d->Address.Empty() || !net::IsIP(d->Address.Family()))
    return base::Fail(base::Errorf("tovcore: 上游 DNS %q 写错了（要 ip:端口）", text));
  return *d;
}

base::Result<std::shared_ptr<dnsHook>> dnsHook::New(const corecfg::ProtectConfig& protect, Options options) {
  auto up = parseUpstream(protect.upstream);
  if (!up) return base::Fail(up.error());
  // The constructor is private, which rules out make_shared. The hook must be owned by a
  // shared_ptr before handle, forward, notify or retryCNList runs, since they call
  // shared_from_this.
  std::shared_ptr<dnsHook> h(new dnsHook());
  h->upstream_ = *up;
  if (!protect.domestic.empty()) {
    auto d = parseUpstream(protect.domestic);
    if (!d) return base::Fail(d.error());
    h->domestic_ = *d;
  }
  if (!protect.fake_dns.empty()) {
    net::Address a = net::ParseAddress(protect.fake_dns);
    if (!net::IsIP(a.Family())) return base::Fail(base::Errorf("tovcore: 假 DNS 地址 %q 写错了", protect.fake_dns));
    h->fake_ = a;
  }
  // The clock is borrowed, not owned, and has to outlive the hook and its tasks.
  h->clock_ = options.clock ? options.clock : &base::SystemClock();
  h->dial_ = options.dial ? std::move(options.dial) : LinkDialer(dialThroughInstance);
  // Every task of the hook holds it: the group goes with the last of them at the latest.
  h->tasks_ = std::make_unique<base::TaskGroup>();
  return h;
}

dnsHook::~dnsHook() = default;

base::Result<std::shared_ptr<dnsHook>> newDNSHook(const corecfg::ProtectConfig& protect, dnsHook::Options options) {
  return dnsHook::New(protect, std::move(options));
}

bool dnsHook::takes(const net::Address& a) const {
  if (a.Empty() || !net::IsIP(a.Family())) return false;
  // Comes before the range checks, because the fake address may lie in a private range that would
  // be refused below.
  if (!fake_.Empty() && a == fake_) return true;
  auto ip = a.IP();
  const uint8_t* b = ip.data();
  if (ip.size() == 4) {
    if (inV4(b, 10, 0, 8) || inV4(b, 172, 16, 12) || inV4(b, 192, 168, 16)) return false;  // private
    if (inV4(b, 127, 0, 8) || inV4(b, 169, 254, 16) || inV4(b, 224, 0, 4)) return false;
    if (inV4(b, 0, 0, 32) || inV4(b, 100, 64, 10)) return false;
    return true;
  }
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xFF) return false;                           // multicast
  bool zero = true;
  for (int i = 0; i < 15; i++) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  return true;
}

bool dnsHook::handle(std::span<const uint8_t> query, const net::Destination& dst, DNSReply reply) {
  if (dst.Address.Empty() || net::IsDomain(dst.Address.Family()) || !takes(dst.Address)) return false;
  auto q = parseDNSQuestion(query);
  // The threat check precedes the cache, so a name resolved and cached while ThreatOn was false is
  // still blocked once it is true.
  if (q && ThreatOn.load()) {
    auto [site, category] = threatLookup(q->name);
    if (!site.empty()) {
      auto answer = blockedDNSResponse(query, q->qtype, q->end);
      (void)reply(answer);
      notify(site, category);
      return true;
    }
  }
  if (domestic_ && !cnPath_.empty() && CNDomainCount() == 0) retryCNList();
  // The key stays empty for a query that cannot be parsed. Such a query is still forwarded, but
  // neither looked up nor stored.
  std::string key;
  if (q) {
    key = cacheKey(q->name, q->qtype, q->qclass, query);
    if (auto cached = cacheGet(key, query)) {
      (void)reply(*cached);
      return true;
    }
  }
  // fetch_add returns the count before the addition: the 64th holder sees 63 and goes on, the 65th
  // sees 64 and gives its claim back.
  if (busy_.fetch_add(1) >= kSlots) {
    busy_.fetch_sub(1);
    return true;  // dropped: the application asks again
  }
  bool domesticFirst = domestic_ && q && IsCNDomain(q->name);
  // The task can run after handle has returned, when the caller's span may be gone.
  std::vector<uint8_t> copy(query.begin(), query.end());
  tasks_->Spawn(forwardTask(shared_from_this(), std::move(copy), std::move(reply), std::move(key), q ? q->end : 0,
                            domesticFirst));
  return true;
}

boost::asio::awaitable<void> dnsHook::forwardTask(std::shared_ptr<dnsHook> self, std::vector<uint8_t> query,
                                                  DNSReply reply, std::string key, size_t end, bool domesticFirst) {
  base::Result<std::vector<uint8_t>> r = base::Fail("not sent");
  if (domesticFirst) {
    net::Destination d = *self->domestic_;
    r = co_await self->forward(query, d);
  }
  // A failed domestic exchange falls back to the upstream, with time limits of its own. If the
  // last try fails too, no reply is sent.
  if (!domesticFirst || !r) {
    net::Destination u = self->upstream_;
    r = co_await self->forward(query, u);
  }
  if (r) {
    (void)reply(*r);
    if (!key.empty()) self->cachePut(key, end, *r);
  }
  // Freed only after cachePut, so once the count is back to 0 the answers that may be kept are in
  // the cache.
  self->busy_.fetch_sub(1);
}

boost::asio::awaitable<base::Result<std::vector<uint8_t>>> dnsHook::forward(std::vector<uint8_t> query,
                                                                            net::Destination server) {
  if (query.size() < 12) co_return base::Fail("tovcore: 上游 DNS 回了一个对不上号的包");
  // This limit covers the dial; the exchange gets a fresh one from the timer below.
  auto made = base::WithTimeout(tasks_->ctx(), kForwardTimeout, *clock_);
  base::Context ctx = made.first;
  base::CancelFunc cancel = made.second;
  auto link = co_await dial_(ctx, server);
  if (!link) {
    cancel();
    co_return base::Fail(link.error());
  }
  // The time-out runs from here, before anything is sent.
  auto done = std::make_shared<base::Event>();
  auto timer = std::make_shared<base::Timer>(*clock_, kForwardTimeout);
  tasks_->Spawn(watchdog(done, timer, *link, shared_from_this()));

  // Every forwarded query goes out under an id of its own; the answer gets the
  // application's id back.
  uint8_t id[2];
  base::SecureRandom(id);
  std::vector<uint8_t> sent = query;
  sent[0] = id[0];
  sent[1] = id[1];
  // Empty when the question cannot be parsed. The question check below is then skipped, and the id
  // and source address alone decide.
  auto asked = parseDNSQuestion(query);

  base::Result<std::vector<uint8_t>> result = base::Fail("tovcore: 上游 DNS 回了一个对不上号的包");
  vorn::buf::MultiBuffer out;
  out.push_back(vorn::buf::New());
  (void)out.back().Write(sent);
  auto w = co_await link->Writer->WriteMultiBuffer(std::move(out));
  if (!w) {
    result = base::Fail(w.error());
  } else {
    bool answered = false;
    // A datagram that does not match is dropped and reading goes on, so a stray answer cannot end
    // the exchange. The loop ends on a match or on a read error, which the watchdog brings about
    // at the time-out.
    while (!answered) {
      auto rr = co_await link->Reader->ReadMultiBuffer();
      for (auto& b : rr.mb) {
        if (answered) continue;
        // Only the resolver the query went to may answer.
        if (b.UDP && !(b.UDP->Address == server.Address && b.UDP->Port == server.Port)) continue;
        auto bytes = b.Bytes();
        if (bytes.size() <= 11 || bytes[0] != id[0] || bytes[1] != id[1]) continue;
        if (asked) {
          auto got = readQuestion(bytes);
          if (!got || got->name != asked->name || got->qtype != asked->qtype || got->qclass != asked->qclass) continue;
        }
        std::vector<uint8_t> answer(bytes.begin(), bytes.end());
        answer[0] = query[0];
        answer[1] = query[1];
        result = std::move(answer);
        answered = true;
      }
      vorn::buf::ReleaseMulti(rr.mb);
      if (answered) break;
      // Looked at after the buffers, so an answer that arrives together with the error still
      // counts.
      if (rr.err) {
        result = base::Fail(*rr.err);
        break;
      }
    }
  }
  // Wakes the watchdog, which stops its timer and lets go of the link and the hook.
  done->Set();
  (void)vorn::common::Interrupt(link->Reader);
  (void)vorn::common::Close(link->Writer);
  cancel();
  co_return result;
}

void dnsHook::notify(const std::string& site, int category) {
  {
    std::lock_guard lk(mu_);
    base::MonoTime now = clock_->Now();
    auto it = recent_.find(site);
    // A suppressed report leaves the stored time alone: with reports tried at 0, 9 and 10 seconds,
    // the first and the last go out.
    if (it != recent_.end() && now - it->second < std::chrono::seconds(10)) return;
    if (recent_.size() > 256) recent_.clear();
    recent_[site] = now;
  }
  auto listener = threatListener();
  if (!listener) return;
  struct call {
    static boost::asio::awaitable<void> run(std::shared_ptr<ThreatListener> l, std::string site, int category,
                                            std::shared_ptr<dnsHook> owner) {
      (void)owner;  // the group this runs in is the hook's
      l->OnBlocked(site, category);
      co_return;
    }
  };
  // Runs the listener as a task, outside mu_, so a slow listener does not hold up handle.
  tasks_->Spawn(call::run(std::move(listener), site, category, shared_from_this()));
}

std::optional<std::vector<uint8_t>> dnsHook::cacheGet(const std::string& key, std::span<const uint8_t> query) {
  std::lock_guard lk(cmu_);
  auto it = cache_.find(key);
  // An entry is stale from the very moment of exp. It stays in the map until it is overwritten or
  // the cache is cleared.
  if (it == cache_.end() || clock_->Now() >= it->second.exp) return std::nullopt;
  std::vector<uint8_t> r = it->second.resp;
  if (r.size() >= 2 && query.size() >= 2) {
    r[0] = query[0];
    r[1] = query[1];
  }
  return r;
}

void dnsHook::cachePut(const std::string& key, size_t end, std::span<const uint8_t> answer) {
  auto ttl = answerTTL(answer, end);
  if (!ttl || *ttl <= base::Duration::zero()) return;
  std::lock_guard lk(cmu_);
  // The cache never holds more than 4096 entries: the insert after that empties it first, with no
  // regard to age.
  if (cache_.size() > 4095) cache_.clear();
  cache_[key] = cachedAnswer{std::vector<uint8_t>(answer.begin(), answer.end()), clock_->Now() + *ttl};
}

void dnsHook::retryCNList() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  int64_t last = cnTry_.load();
  if (now - last < 30) return;
  // Of several queries arriving together, only the one that swaps in the new time starts a reload.
  if (!cnTry_.compare_exchange_strong(last, now)) return;
  struct reload {
    static boost::asio::awaitable<void> run(std::shared_ptr<dnsHook> self) {
      // The file is read on the worker pool.
      std::string path = self->cnPath_;
      base::Context ctx = self->tasks_->ctx();
      auto load = [path] { return SetCNDomainList(path); };
      auto loaded = co_await base::RunBlocking(ctx, load);
      if (!loaded || !*loaded || CNDomainCount() == 0) co_return;
      std::lock_guard lk(self->cmu_);
      // Answers cached while the list was empty came from the upstream; dropping them sends listed
      // names to the domestic resolver at once.
      self->cache_.clear();
    }
  };
  tasks_->Spawn(reload::run(shared_from_this()));
}

}  // namespace tov::tovcore
