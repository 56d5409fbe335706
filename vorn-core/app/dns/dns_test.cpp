/*
 * Checks the DNS building blocks beneath the feature: packing and parsing messages, the static
 * host table, the record cache and the cached lookup path. The cache tests run on a testkit loop
 * whose clock moves only when a test advances it, so expiry and sweeps are exact. For lookups, a
 * scripted server stands where a network server would. Its sendQuery only notes what was asked,
 * and the test later files a record in the cache or puts an error on the failure queue, which ends
 * the wait. Start and Ask run such a lookup and leave its result in a shared slot.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/testing/testing.h"
#include "vorn-core/app/dns/cache.h"
#include "vorn-core/app/dns/hosts.h"
#include "vorn-core/app/dns/messages.h"
#include "vorn-core/app/dns/nameserver.h"
#include "vorn-core/app/dns/udp.h"

namespace vorn::app::dns {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

net::Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return net::Address(net::Address::V4{a, b, c, d}); }

// Compares whole packed queries byte by byte, so a change in header flags, family order or option
// layout shows up. With both families asked, the A query comes first and takes the first ID.
TEST(DnsMessages, QueryBytes) {
  struct Case {
    const char* what;
    Bytes client_ip;
    int padding;
    IPOption option;
    std::vector<Bytes> want;  // the packed queries, IDs 0x0101, 0x0102, ...
  };
  const Bytes head_a = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0};
  const Bytes q_name = {1, 'a', 2, 'b', 'c', 0};
  // Writes the expected query by hand: ID 0x01 followed by `id`, flags 0x0100 (recursion desired),
  // one question, and an additional count of 1 only when an OPT record follows. The high byte of
  // the type is fixed at 0, which is enough for A (1) and AAAA (28).
  auto query = [&](uint8_t id, uint16_t type, Bytes opt) {
    Bytes m = {1, id, 1, 0, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(opt.empty() ? 0 : 1)};
    m.insert(m.end(), q_name.begin(), q_name.end());
    m.insert(m.end(), {0, static_cast<uint8_t>(type), 0, 1});
    m.insert(m.end(), opt.begin(), opt.end());
    return m;
  };
  (void)head_a;
  // OPT header: root, type 41, class 1350, TTL E0008000, then the data length.
  auto opt = [](Bytes data) {
    // The data length has its high byte fixed at 0, so this helper can describe at most 255 bytes
    // of options. The longest case here needs 165.
    Bytes o = {0, 0, 41, 0x05, 0x46, 0xE0, 0x00, 0x80, 0x00, 0, static_cast<uint8_t>(data.size())};
    o.insert(o.end(), data.begin(), data.end());
    return o;
  };
  // Two options in one OPT record. Code 8 is the client subnet with length 7: family 1, prefix 24,
  // scope 0 and three address bytes, so the host byte 77 is not sent. Code 12 is padding with
  // length 150, and the resize supplies its zero bytes. Together that is 11 + 154 = 165 bytes.
  Bytes pad150 = {0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2, 0, 12, 0, 150};
  pad150.resize(pad150.size() + 150, 0);
  // The IPv6 subnet is cut to 96 bits: 4 bytes of family and prefixes plus 12 address bytes give
  // the option length 16. A three-byte client address yields no option, and with no padding
  // either, no OPT record at all.
  const Case cases[] = {
      {"both families, no EDNS0", {}, 0, {true, true, false}, {query(1, 1, {}), query(2, 28, {})}},
      {"IPv6 only", {}, 0, {false, true, false}, {query(1, 28, {})}},
      {"IPv4 client subnet 192.0.2.77",
       {192, 0, 2, 77},
       0,
       {true, false, false},
       {query(1, 1, opt({0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2}))}},
      {"IPv6 client subnet",
       {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       0,
       {true, false, false},
       {query(1, 1, opt({0, 8, 0, 16, 0, 2, 96, 0, 0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}))}},
      {"padding 3", {}, 3, {true, false, false}, {query(1, 1, opt({0, 12, 0, 3, 0, 0, 0}))}},
      {"client subnet then padding 150", {192, 0, 2, 77}, 150, {true, false, false}, {query(1, 1, opt(pad150))}},
      {"a client address of another length is no subnet", {1, 2, 3}, 0, {true, false, false}, {query(1, 1, {})}},
  };
  for (const auto& c : cases) {
    // The generator increments before it returns, so the first message gets 0x0101 and the second
    // 0x0102.
    uint16_t next = 0x0100;
    auto edns = GenEDNS0Options(c.client_ip, c.padding);
    auto reqs = BuildReqMsgs(
        "a.bc.", c.option, [&] { return ++next; }, edns, base::MonoTime{});
    // The count must match before the loop below, which uses the same index for both lists.
    ASSERT_EQ(reqs.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < reqs.size(); ++i) {
      auto packed = PackMessage(reqs[i].message);
      ASSERT_TRUE(packed) << c.what;
      EXPECT_EQ(*packed, c.want[i]) << c.what << " #" << i;
    }
  }
  // A name longer than a question can hold fails to pack.
  std::string longname;
  // Five labels of 60 characters plus dots make 305 characters. Each label is within the limit of
  // 63, so it is the total, above 255, that makes packing fail.
  for (int i = 0; i < 5; ++i) longname += std::string(60, 'x') + ".";
  // Building the request still succeeds with such a name. The error appears only when the message
  // is packed.
  auto reqs = BuildReqMsgs(longname, {true, false, false}, [] { return uint16_t{1}; }, std::nullopt, {});
  EXPECT_FALSE(PackMessage(reqs[0].message));
}

// An answer to "a.example." A with the given records (TTL, type, data).
Bytes Answer(uint16_t id, uint8_t flags2, std::vector<std::tuple<uint32_t, uint16_t, Bytes>> rrs, uint16_t qtype = 1) {
  msg::Message m;
  // 0x8100 marks a response with recursion desired. The low byte comes from the caller: 0x80 is
  // recursion available, and the last four bits are the response code, so 0x83 means NXDOMAIN.
  m.header = msg::Header::FromFlags(id, static_cast<uint16_t>(0x8100 | flags2));
  m.Questions.push_back({"a.example.", qtype, 1});
  for (auto& [ttl, type, data] : rrs) m.Answers.push_back({"a.example.", type, 1, ttl, data});
  return *msg::Pack(m);
}

// Parsing and reading are tested together: ParseResponse turns the payload into a record with an
// expiry time, and GetIPs turns that back into addresses, remaining seconds and an error, all
// measured from the same `now`.
TEST(DnsMessages, ParseResponse) {
  const base::MonoTime now{};
  const Bytes cname = *msg::EncodeName("b.example.");
  // The IPv6 form of 1.2.3.4. In an AAAA answer it is left out, while the real IPv6 address beside
  // it is kept.
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  const Bytes v6 = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* what;
    Bytes payload;
    int32_t ttl;
    std::vector<net::Address> ips;
    std::string err;
  };
  // The smallest TTL in the answer counts, that of a CNAME included: 60 on the CNAME and 120 on
  // the address give 60. Answers without an address are expected to last 300 seconds, even where
  // the CNAME itself says 900.
  const Case cases[] = {
      {"TTLs 600 and 30",
       Answer(1, 0x80, {{600, 1, {1, 1, 1, 1}}, {30, 1, {2, 2, 2, 2}}}),
       30,
       {V4(1, 1, 1, 1), V4(2, 2, 2, 2)},
       ""},
      {"TTL 0 counts as 1", Answer(1, 0x80, {{0, 1, {1, 1, 1, 1}}}), 1, {V4(1, 1, 1, 1)}, ""},
      {"a CNAME alone", Answer(1, 0x80, {{900, 5, cname}}), 300, {}, "features/dns: empty response"},
      {"CNAME chain then address", Answer(1, 0x80, {{60, 5, cname}, {120, 1, {9, 9, 9, 9}}}), 60, {V4(9, 9, 9, 9)}, ""},
      {"NXDOMAIN", Answer(1, 0x83, {}), 300, {}, "rcode: 3"},
      {"IPv4-mapped AAAA dropped", Answer(1, 0x80, {{60, 28, mapped}, {60, 28, v6}}, 28), 60, {net::IPAddress(v6)}, ""},
      {"bad A body keeps what came before",
       Answer(1, 0x80, {{60, 1, {5, 5, 5, 5}}, {60, 1, {1, 2}}}),
       60,
       {V4(5, 5, 5, 5)},
       ""},
  };
  for (const auto& c : cases) {
    auto rec = ParseResponse(c.payload, now);
    ASSERT_TRUE(rec) << c.what;
    auto g = GetIPs(&*rec, now);
    EXPECT_EQ(g.TTL, c.ttl) << c.what;
    EXPECT_EQ(g.IPs, c.ips) << c.what;
    // An unset error stands for success, which the table writes as an empty string.
    EXPECT_EQ(g.Err ? g.Err->Text() : "", c.err) << c.what;
  }
  // Truncation is read; a short header is an error; the record goes stale.
  auto tc = ParseResponse(Answer(7, 0x80 | 0x0, {}), now);
  ASSERT_TRUE(tc);
  EXPECT_FALSE(tc->RawHeader.Truncated);
  Bytes trunc = Answer(7, 0, {});
  // Byte 2 is the upper half of the flags, and 0x02 in it is the truncation bit. It is set by hand
  // because the helper lets callers choose only the lower half.
  trunc[2] |= 0x02;
  EXPECT_TRUE(ParseResponse(trunc, now)->RawHeader.Truncated);
  EXPECT_FALSE(ParseResponse(Bytes{1, 2, 3}, now));
  auto rec = ParseResponse(Answer(1, 0x80, {{30, 1, {1, 1, 1, 1}}}), now);
  // The record lives 30 seconds and is read after 40, so the TTL is 30 - 40 = -10. A negative
  // value therefore tells how long ago the record expired, and the addresses are not lost.
  EXPECT_EQ(GetIPs(&*rec, now + 40s).TTL, -10);
  // A null record is allowed and gives the "record not found" error, which differs from a record
  // that is present but empty.
  EXPECT_TRUE(IsRecordNotFound(*GetIPs(nullptr, now).Err));
}

// Addresses go in as raw bytes of whatever length, so a test can file a malformed one. `proxied`
// is either another name to follow or, after a '#', a response code to answer with.
Config::HostMapping Host(DomainMatchingType t, std::string domain, std::vector<Bytes> ips, std::string proxied = "") {
  Config::HostMapping m;
  m.set_type(t);
  m.set_domain(std::move(domain));
  for (auto& ip : ips) m.add_ip(std::string(ip.begin(), ip.end()));
  m.set_proxied_domain(std::move(proxied));
  return m;
}

// Fills one table with every kind of rule and then looks names up in it. A broken regular
// expression and an address of three bytes must not stop the table from being built.
TEST(DnsStaticHosts, Lookups) {
  google::protobuf::RepeatedPtrField<Config::HostMapping> maps;
  const Bytes v6 = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  *maps.Add() = Host(Full, "full.test", {{10, 0, 0, 1}, v6});
  *maps.Add() = Host(Subdomain, "sub.test", {{10, 0, 0, 2}});
  *maps.Add() = Host(Keyword, "kw", {{10, 0, 0, 3}});
  *maps.Add() = Host(Regex, "^re[0-9]+\\.test$", {{10, 0, 0, 4}});
  *maps.Add() = Host(Full, "a.alias", {}, "b.alias");
  *maps.Add() = Host(Full, "b.alias", {{10, 0, 0, 5}});
  *maps.Add() = Host(Full, "nx.test", {}, "#3");
  *maps.Add() = Host(Full, "empty.test", {}, "#0");
  *maps.Add() = Host(Full, "bad.test", {{1, 2, 3}});
  *maps.Add() = Host(Full, "v6only.test", {v6});
  *maps.Add() = Host(Regex, "(", {{1, 1, 1, 1}});  // skipped
  // Seven links lead from c0 to c7, but the lookup of c0 is expected to stop at c6. Since c6 has a
  // mapping of its own, that result shows the limit on following aliases and not the end of the
  // chain.
  for (int i = 0; i < 7; ++i) {
    *maps.Add() = Host(Full, "c" + std::to_string(i) + ".chain", {}, "c" + std::to_string(i + 1) + ".chain");
  }
  auto hosts = StaticHosts::New(maps);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  struct Case {
    std::string name;
    IPOption opt;
    std::optional<std::vector<net::Address>> want;
    std::string err;
  };
  const IPOption both{true, true, false}, v4only{true, false, false};
  // `want` tells two outcomes apart: no value means that no rule matched, while an empty list
  // means that a rule matched but had no usable address, as when an IPv6-only host is asked for
  // IPv4.
  const Case cases[] = {
      {"full.test", both, std::vector{V4(10, 0, 0, 1), net::IPAddress(v6)}, ""},
      {"full.test", v4only, std::vector{V4(10, 0, 0, 1)}, ""},
      {"x.full.test", both, std::nullopt, ""},
      {"deep.sub.test", both, std::vector{V4(10, 0, 0, 2)}, ""},
      {"sub.test", both, std::vector{V4(10, 0, 0, 2)}, ""},
      {"akwb.example", both, std::vector{V4(10, 0, 0, 3)}, ""},
      {"re42.test", both, std::vector{V4(10, 0, 0, 4)}, ""},
      {"rex.test", both, std::nullopt, ""},
      {"a.alias", both, std::vector{V4(10, 0, 0, 5)}, ""},
      {"nx.test", both, std::nullopt, "rcode: 3"},
      {"empty.test", both, std::nullopt, "features/dns: empty response"},
      {"bad.test", both, std::vector<net::Address>{}, ""},  // matches, contributes nothing
      {"v6only.test", v4only, std::vector<net::Address>{}, ""},
      {"c0.chain", both, std::vector{net::DomainAddress("c6.chain")}, ""},
  };
  for (const auto& c : cases) {
    auto got = (*hosts)->Lookup(c.name, c.opt);
    // Cases with an expected error are done here, so their `want` is never compared.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A response code that is not a number makes the whole table fail to build, unlike the bad
  // regular expression above, which only loses its own rule.
  google::protobuf::RepeatedPtrField<Config::HostMapping> bad;
  *bad.Add() = Host(Full, "x", {}, "#abc");
  EXPECT_FALSE(StaticHosts::New(bad));
}

DnsRequest Req(const std::string& name, uint16_t type, base::MonoTime start) {
  DnsRequest r;
  r.reqType = type;
  r.domain = name;
  r.start = start;
  return r;
}

// `expire` is a point in time and not a TTL, so callers add the lifetime to the current time
// themselves.
IPRecord Rec(base::MonoTime expire, std::vector<net::Address> ips, uint16_t rcode = 0) {
  IPRecord r;
  r.Expire = expire;
  r.IP = std::move(ips);
  r.RCode = rcode;
  return r;
}

// The high watermark shows whether the map was rebuilt. Going from 20000 names to 5000 shrinks it
// and lowers the mark to 5000, while 8000 left keeps the mark at 20000. A map emptied from 600
// starts again at 0, but one emptied from 300 is left as it is.
TEST(DnsCache, ShrinkAndRebuild) {
  struct Case {
    size_t peak, left;
    bool shrinks;
    bool rebuilt_empty;
  };
  const Case cases[] = {
      {20000, 5000, true, false},
      {20000, 8000, false, false},
      {600, 0, false, true},
      {300, 0, false, false},
  };
  for (const auto& c : cases) {
    base::testkit::Loop loop;
    auto& clock = loop.clock();
    // The last argument caps the number of names. It lies well above the largest peak of 20000, so
    // eviction cannot disturb the counts.
    CacheController cache("UDP:x", false, false, 0, clock, 100000);
    for (size_t i = 0; i < c.peak; ++i) {
      // The first `left` names live for an hour and the others for 10 seconds, so advancing the
      // clock by 20 seconds expires exactly the others.
      const bool stays = i < c.left;
      cache.updateRecord(Req("n" + std::to_string(i) + ".", msg::kTypeA, clock.Now()),
                         Rec(clock.Now() + (stays ? 3600s : 10s), {V4(1, 1, 1, 1)}));
    }
    clock.Advance(20s);
    ASSERT_TRUE(cache.CacheCleanup());
    EXPECT_EQ(cache.Size(), c.left) << c.peak << "->" << c.left;
    size_t want_peak = c.peak;
    if (c.shrinks) want_peak = c.left;
    if (c.rebuilt_empty) want_peak = 0;
    EXPECT_EQ(cache.HighWatermark(), want_peak) << c.peak << "->" << c.left;
    // Entries kept across a shrink still answer.
    EXPECT_EQ(cache.findRecords("n0.").has_value(), c.left > 0);
  }
}

// With room for three names, the fourth pushes out the first. The clock stands still and the
// lifetimes are equal, so only the order of insertion can decide which one goes.
TEST(DnsCache, CapEvictsTheOldestName) {
  base::testkit::Loop loop;
  CacheController cache("UDP:x", false, false, 0, loop.clock(), 3);
  for (const char* n : {"a.", "b.", "c.", "d."}) {
    cache.updateRecord(Req(n, msg::kTypeA, loop.clock().Now()), Rec(loop.clock().Now() + 60s, {V4(1, 1, 1, 1)}));
  }
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.findRecords("a."));
  EXPECT_TRUE(cache.findRecords("d."));
}

// Storing a record for one family must not lose the other, and a lookup waiting for both must be
// able to finish when only one of them is fetched anew.
TEST(DnsCache, OtherFamilyKeptAndPublishedAgain) {
  base::testkit::Loop loop;
  auto& clock = loop.clock();
  CacheController cache("UDP:x", false, false, 0, clock);
  const auto v6 = net::IPAddress(Bytes{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  cache.updateRecord(Req("a.", msg::kTypeAAAA, clock.Now()), Rec(clock.Now() + 60s, {v6}));
  // Subscribing comes after the IPv6 record was stored, so whatever `s6` receives can only come
  // from the IPv4 update that follows.
  auto [s4, s6] = cache.registerSubscribers("a.", {true, true, false});
  cache.updateRecord(Req("a.", msg::kTypeA, clock.Now()), Rec(clock.Now() + 60s, {V4(1, 1, 1, 1)}));
  auto pair = cache.findRecords("a.");
  ASSERT_TRUE(pair && pair->A && pair->AAAA);
  EXPECT_EQ(pair->AAAA->IP, std::vector{v6});
  EXPECT_EQ(s4->Wait().Size(), 1u);
  EXPECT_EQ(s6->Wait().Size(), 1u);  // the cached IPv6 record, again
  CacheController::closeSubscribers(s4, s6);
}

// An expired record stays usable for 60 more seconds here, and the sweep has to respect that. The
// first update starts the periodic sweep, an empty map ends it, and a later update must start it
// again.
TEST(DnsCache, SweepsWithServeStaleLimitAndStopsWhenEmpty) {
  base::testkit::Loop loop;
  auto& clock = loop.clock();
  CacheController cache("UDP:x", false, true, 60, clock);
  cache.updateRecord(Req("old.", msg::kTypeA, clock.Now()), Rec(clock.Now() + 10s, {V4(1, 1, 1, 1)}));
  cache.updateRecord(Req("new.", msg::kTypeA, clock.Now()), Rec(clock.Now() + 70s, {V4(1, 1, 1, 1)}));
  EXPECT_TRUE(cache.CleanupRunning());
  clock.Advance(100s);  // old expired 90 s ago, new 30 s ago
  ASSERT_TRUE(cache.CacheCleanup());
  EXPECT_FALSE(cache.findRecords("old."));
  EXPECT_TRUE(cache.findRecords("new."));
  clock.Advance(600s);  // the periodic sweeps empty the map, then stop
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.CleanupRunning());
  cache.updateRecord(Req("again.", msg::kTypeA, clock.Now()), Rec(clock.Now() + 10s, {V4(1, 1, 1, 1)}));
  EXPECT_TRUE(cache.CleanupRunning());
}

// A lookup gets its answer through its subscription, so publishing has to work even when nothing
// may be stored.
TEST(DnsCache, DisabledStoresNothingButPublishes) {
  base::testkit::Loop loop;
  CacheController cache("UDP:x", true, false, 0, loop.clock());
  auto [s4, s6] = cache.registerSubscribers("a.", {true, false, false});
  cache.updateRecord(Req("a.", msg::kTypeA, loop.clock().Now()), Rec(loop.clock().Now() + 60s, {V4(1, 1, 1, 1)}));
  EXPECT_FALSE(cache.findRecords("a."));
  EXPECT_EQ(s4->Wait().Size(), 1u);
  CacheController::closeSubscribers(s4, s6);
}

// A caching server whose answers the test scripts: every sendQuery is counted, and answers
// come when the test files them.
class ScriptedServer final : public CachedNameserver {
 public:
  explicit ScriptedServer(base::Clock& clock, bool serveStale = false, uint32_t limit = 0)
      : CachedNameserver(std::make_shared<CacheController>("SCRIPTED", false, serveStale, limit, clock)) {}
  std::string Name() const override { return "SCRIPTED"; }
  CacheController& getCacheController() override { return *cache_; }
  // Sends nothing. It keeps the failure queue and the question, so that the test can later play
  // either outcome.
  void sendQuery(base::Context, FailureQueue failures, std::string domain, IPOption option) override {
    ++sent;
    last_failures = failures;
    last_domain = domain;
    last_option = option;
  }
  // Answers the last query of `type` with `ips` and a TTL.
  void Answer(uint16_t type, std::vector<net::Address> ips, std::chrono::seconds ttl, uint16_t rcode = 0) {
    // Files the record under the last name asked, so a query must have been sent before. Going
    // through updateRecord also wakes the lookups waiting for it.
    auto& c = cache_->clock();
    cache_->updateRecord(Req(last_domain, type, c.Now()), Rec(c.Now() + ttl, std::move(ips), rcode));
  }
  int sent = 0;
  FailureQueue last_failures;
  std::string last_domain;
  IPOption last_option;
};

// The server, the name and the slot are taken by value because the coroutine is spawned and may
// still be waiting after Start has returned.
boost::asio::awaitable<void> Ask(std::shared_ptr<ScriptedServer> s, std::string name, IPOption o,
                                 std::shared_ptr<std::optional<base::Result<LookupResult>>> out) {
  auto r = co_await s->QueryIP(base::Context::Background(), name, o);
  *out = std::move(r);
}

using Slot = std::shared_ptr<std::optional<base::Result<LookupResult>>>;

// Runs the loop until nothing more can proceed. On return a filled slot means the lookup was
// answered at once, as from the cache, and an empty one means it is still waiting.
Slot Start(base::testkit::Loop& loop, std::shared_ptr<ScriptedServer> s, std::string name, IPOption o) {
  auto slot = std::make_shared<std::optional<base::Result<LookupResult>>>();
  (void)loop.Spawn(Ask(s, name, o, slot));
  loop.RunUntilIdle();
  return slot;
}

const IPOption kV4{true, false, false};
const IPOption kBoth{true, true, false};

// Follows one name through its life: many lookups sharing one query, hits from the cache, a second
// family added, and a new fetch after expiry.
TEST(DnsCachedQuery, SingleFlightThenCacheThenExpiry) {
  base::testkit::Loop loop;
  auto s = std::make_shared<ScriptedServer>(loop.clock());
  std::vector<Slot> slots;
  // Each lookup is left waiting before the next begins, so all hundred overlap and yet only the
  // first sends a query.
  for (int i = 0; i < 100; ++i) slots.push_back(Start(loop, s, "one.test", kV4));
  EXPECT_EQ(s->sent, 1);
  // The name was given without a final dot and is sent with one. The later lookup of "one.test."
  // therefore finds the same entry.
  EXPECT_EQ(s->last_domain, "one.test.");
  s->Answer(msg::kTypeA, {V4(1, 2, 3, 4)}, 20s);
  loop.RunUntilIdle();
  for (auto& slot : slots) {
    ASSERT_TRUE(slot->has_value());
    ASSERT_TRUE(**slot);
    EXPECT_EQ((**slot)->IPs, std::vector{V4(1, 2, 3, 4)});
  }
  // A hit within the TTL, with the TTL left.
  loop.clock().Advance(5s);
  auto hit = Start(loop, s, "one.test.", kV4);
  ASSERT_TRUE(hit->has_value() && **hit);
  // The answer had a TTL of 20 seconds and 5 have passed, which leaves 15.
  EXPECT_EQ((**hit)->TTL, 15u);
  EXPECT_EQ(s->sent, 1);
  // Asked for both families, the missing IPv6 record is no hit: a fetch for both.
  auto both = Start(loop, s, "one.test", kBoth);
  EXPECT_EQ(s->sent, 2);
  EXPECT_TRUE(s->last_option.IPv6Enable);
  // Only the IPv6 answer is filed. The IPv4 half of the lookup is met by the cached record, which
  // is still valid and is published again with this update.
  s->Answer(msg::kTypeAAAA, {}, 30s, 3);
  loop.RunUntilIdle();
  ASSERT_TRUE(both->has_value());
  EXPECT_TRUE(**both);  // the IPv4 address wins over the IPv6 failure
  // After expiry the name is fetched again.
  loop.clock().Advance(20s);
  // 25 seconds have now passed since the IPv4 answer with its TTL of 20.
  auto again = Start(loop, s, "one.test", kV4);
  EXPECT_EQ(s->sent, 3);
  s->Answer(msg::kTypeA, {V4(4, 3, 2, 1)}, 60s);
  loop.RunUntilIdle();
  ASSERT_TRUE(again->has_value() && **again);
  EXPECT_EQ((**again)->IPs, std::vector{V4(4, 3, 2, 1)});
}

// A response code is stored like an address, so a second lookup within its 50 seconds gets the
// same error without a new query.
TEST(DnsCachedQuery, CachedFailureIsAHit) {
  base::testkit::Loop loop;
  auto s = std::make_shared<ScriptedServer>(loop.clock());
  auto first = Start(loop, s, "nx.test", kV4);
  s->Answer(msg::kTypeA, {}, 50s, 3);
  loop.RunUntilIdle();
  auto second = Start(loop, s, "nx.test", kV4);
  EXPECT_EQ(s->sent, 1);
  ASSERT_TRUE(second->has_value());
  ASSERT_FALSE(**second);
  EXPECT_EQ((**second).error().Text(), "rcode: 3");
}

// A limit of 60 serves a record that expired 30 seconds ago but not one that expired 90 seconds
// ago. A limit of 0 means no limit, so even 5000 seconds is accepted.
TEST(DnsCachedQuery, ServeStale) {
  struct Case {
    uint32_t limit;
    std::chrono::seconds expired_ago;
    bool served_stale;
  };
  const Case cases[] = {{60, 30s, true}, {60, 90s, false}, {0, 5000s, true}};
  for (const auto& c : cases) {
    base::testkit::Loop loop;
    auto s = std::make_shared<ScriptedServer>(loop.clock(), true, c.limit);
    auto first = Start(loop, s, "st.test", kV4);
    s->Answer(msg::kTypeA, {V4(1, 1, 1, 1)}, 10s);
    loop.RunUntilIdle();
    loop.clock().Advance(10s + c.expired_ago);
    auto stale = Start(loop, s, "st.test", kV4);
    EXPECT_EQ(s->sent, 2) << c.limit << " " << c.expired_ago.count();  // a refresh or a fetch
    if (c.served_stale) {
      ASSERT_TRUE(stale->has_value() && **stale);
      // A stale answer is handed out with a TTL of 1 second, not with the negative time left.
      EXPECT_EQ((**stale)->TTL, 1u);
    } else {
      EXPECT_FALSE(stale->has_value());
    }
    // For a stale hit this completes the refresh behind it; otherwise it is the answer the lookup
    // is still waiting for.
    s->Answer(msg::kTypeA, {V4(2, 2, 2, 2)}, 10s);
    loop.RunUntilIdle();
    ASSERT_TRUE(stale->has_value() && **stale);
  }
}

TEST(DnsCachedQuery, FailureOnTheQueueEndsTheWait) {
  base::testkit::Loop loop;
  auto s = std::make_shared<ScriptedServer>(loop.clock());
  auto slot = Start(loop, s, "f.test", kV4);
  ASSERT_TRUE(s->last_failures);
  // The send must succeed, which shows that the queue has room for an error while the lookup
  // waits.
  EXPECT_TRUE(s->last_failures->TrySend(base::Error::New("failed to send query")));
  loop.RunUntilIdle();
  ASSERT_TRUE(slot->has_value());
  ASSERT_FALSE(**slot);
  // The only family asked failed: a missing record, as the merge of one family gives it.
  EXPECT_TRUE(IsRecordNotFound((**slot).error()));
  // The failure is final for this lookup: it does not send the query again.
  EXPECT_EQ(s->sent, 1);
}

}  // namespace
}  // namespace vorn::app::dns
