/*
 * Tests the message helpers on hand-built packets and the hook against live resolvers on loopback.
 * The fixture starts dnsmasq as the upstream and hands the hook a dialer, RealUdp, whose links are
 * pipes relayed to real UDP sockets; replies are collected in Replies. BadResolver plays a server
 * that stays silent or answers wrongly. The hook runs on a manual clock, so expiry and time-outs
 * happen only when a test advances it, while waits for sockets and tasks use real time. The threat
 * and domain lists are global, so the fixture resets them after each test.
 */
#include "clientcore/tovcore/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "clientcore/tovcore/rules.h"
#include "clientcore/tovcore/testing/dns_peer.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace tov::tovcore {
namespace {

namespace net = vorn::net;
using Bytes = std::vector<uint8_t>;
using testing::Dnsmasq;
using testing::LastA;
using testing::Query;

net::Destination Dest(const std::string& ip, uint16_t port) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), net::Network::UDP};
}

// ---- pure parts ----

TEST(DnsMessageTest, QuestionParsing) {
  // The upper-case letters must come out lower-cased, while the offset of the end is the same as
  // for the lower-case spelling.
  auto q = parseDNSQuestion(Query(7, "WWW.Example.COM", 28));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->qtype, 28);
  EXPECT_EQ(q->end, Query(7, "www.example.com", 28).size());

  // The root has no labels: the zero byte at offset 12 ends the name at once and leaves it empty,
  // which is still a valid question.
  auto root = parseDNSQuestion(Query(7, "", 2));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");

  // Each message from here on is sound but for one defect, so each refusal points to one check.
  Bytes answer = Query(7, "a.b", 1);
  answer[2] |= 0x80;
  Bytes noQuestion = Query(7, "a.b", 1);
  noQuestion[5] = 0;
  Bytes compressed = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  Bytes cut = Query(7, "abc.def", 1);
  // Type and class take the last four bytes; cutting three leaves one.
  cut.resize(cut.size() - 3);
  // The label claims nine bytes, but only two follow it.
  Bytes runsPast = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'};
  // One label "a.b": not the name a.b of two labels.
  Bytes dotInLabel = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1};
  std::string label(63, 'x');
  // Four labels of 63 and three dots. The parser adds one to the length and refuses 256.
  std::string longName = label + "." + label + "." + label + "." + label;  // 255 characters
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, Bytes>>{{"qr set", answer},
                                                  {"no question", noQuestion},
                                                  {"compressed", compressed},
                                                  {"no type", cut},
                                                  {"label past the end", runsPast},
                                                  {"dot inside a label", dotInLabel},
                                                  {"short", Bytes(11, 0)},
                                                  {"256 characters", Query(7, longName, 1)}})
    EXPECT_FALSE(parseDNSQuestion(bytes)) << name;
  // Cut to 253 characters, the last label shrinks from 63 to 61, and the name passes.
  EXPECT_TRUE(parseDNSQuestion(Query(7, longName.substr(0, 253), 1)));
}

TEST(DnsMessageTest, BlockedAnswers) {
  Bytes q = Query(0xBEEF, "ads.example", 1, true);
  q[2] = 0x87;  // stray QR-less flags: opcode bits, AA, TC, RD
  // Leaves 0x07: the authoritative, truncated and recursion-desired bits. Only the last survives
  // the mask, so the answer's byte is 0x81.
  q[2] &= 0x7F;
  auto parsed = parseDNSQuestion(q);
  ASSERT_TRUE(parsed);
  Bytes a = blockedDNSResponse(q, 1, parsed->end);
  Bytes head = {0xBE, 0xEF, static_cast<uint8_t>((q[2] & 0x79) | 0x80), 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 12), head);
  Bytes tail = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 0, 0, 0, 0};
  ASSERT_EQ(a.size(), parsed->end + 16);  // the EDNS record is not carried over
  EXPECT_EQ(Bytes(a.end() - 16, a.end()), tail);

  // The end parsed above fits here too, because both queries ask for the same name. An AAAA record
  // takes 12 bytes plus a 16-byte address, hence 28 more.
  Bytes aaaa = blockedDNSResponse(Query(1, "ads.example", 28), 28, parsed->end - 0);
  EXPECT_EQ(aaaa.size(), Query(1, "ads.example", 28).size() + 28);
  // The index works out to 7, the low byte of the answer count.
  EXPECT_EQ(aaaa[11 + 0 - 4], 1);  // answer count
  // Type 15 is neither A nor AAAA: the reply is a success with no records, and no longer than the
  // query.
  Bytes mx = blockedDNSResponse(Query(1, "ads.example", 15), 15, Query(1, "ads.example", 15).size());
  EXPECT_EQ(mx.size(), Query(1, "ads.example", 15).size());
  EXPECT_EQ(mx[3], 0x80);
  EXPECT_EQ(mx[7], 0);
}

Bytes Answer(uint16_t id, const std::string& name, uint8_t rcode, uint16_t ancount, uint32_t ttl, bool tc = false) {
  Bytes a = Query(id, name, 1);
  a[2] = static_cast<uint8_t>(0x81 | (tc ? 0x02 : 0));
  a[3] = static_cast<uint8_t>(0x80 | rcode);
  a[7] = static_cast<uint8_t>(ancount);
  if (ancount)
    a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                       static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4, 192, 0, 2, 1});
  return a;
}

TEST(DnsMessageTest, AnswerTimes) {
  // Where the answer section starts, since the replies built below repeat this question unchanged.
  size_t end = Query(1, "x.test", 1).size();
  using std::chrono::seconds;
  // A TTL of 0 comes back as zero seconds and not as nullopt; refusing to store it is left to
  // cachePut.
  struct Case {
    std::string name;
    Bytes answer;
    std::optional<base::Duration> want;
  } cases[] = {
      {"nxdomain", Answer(1, "x.test", 3, 0, 0), seconds(30)},
      {"no data", Answer(1, "x.test", 0, 0, 0), seconds(30)},
      {"ttl 3600", Answer(1, "x.test", 0, 1, 3600), seconds(300)},
      {"ttl 42", Answer(1, "x.test", 0, 1, 42), seconds(42)},
      {"ttl 0", Answer(1, "x.test", 0, 1, 0), seconds(0)},
      {"truncated", Answer(1, "x.test", 0, 1, 60, true), std::nullopt},
      {"servfail", Answer(1, "x.test", 2, 0, 0), std::nullopt},
      {"short", Bytes(11, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(answerTTL(c.answer, end), c.want) << c.name;
  Bytes cutRecord = Answer(1, "x.test", 0, 1, 60);
  // Keeps the pointer, type and class but none of the TTL: reading it needs ten bytes after the
  // question, and six are left.
  cutRecord.resize(end + 6);
  EXPECT_EQ(answerTTL(cutRecord, end), std::nullopt);

  // The three keys differ only in the additional-records flag or the class, either of which must
  // give an entry of its own.
  EXPECT_EQ(cacheKey("a.b", 1, 1, Query(1, "a.b", 1)), "1|1|0|a.b");
  EXPECT_EQ(cacheKey("a.b", 1, 1, Query(1, "a.b", 1, true)), "1|1|1|a.b");
  EXPECT_EQ(cacheKey("a.b", 1, 3, Query(1, "a.b", 1)), "1|3|0|a.b");
}

TEST(DnsHookTest, SettingsAndAddresses) {
  // The first three settings are the upstream, the fake DNS address and the domestic resolver. A
  // bad domestic resolver is reported with the same text as a bad upstream.
  struct Bad {
    corecfg::ProtectConfig p;
    std::string want;
  } bad[] = {
      {{"dns.example:53", "", "", ""}, "tovcore: 上游 DNS \"dns.example:53\" 写错了（要 ip:端口）"},
      {{"192.0.2.1", "", "", ""}, "tovcore: 上游 DNS \"192.0.2.1\" 写错了（要 ip:端口）"},
      {{"192.0.2.1:0", "", "", ""}, "tovcore: 上游 DNS \"192.0.2.1:0\" 写错了（要 ip:端口）"},
      {{"192.0.2.1:53", "", "x:53", ""}, "tovcore: 上游 DNS \"x:53\" 写错了（要 ip:端口）"},
      {{"192.0.2.1:53", "47.29.1.00", "", ""}, "tovcore: 假 DNS 地址 \"47.29.1.00\" 写错了"},
  };
  for (const auto& b : bad) {
    auto h = newDNSHook(b.p);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), b.want);
  }
  auto h = newDNSHook({"[2001:db8::53]:53", std::string(corecfg::kFakeDNS), "", ""});
  ASSERT_TRUE(h) << h.error().Text();
  struct Case {
    std::string ip;
    bool taken;
  } cases[] = {
      {"172.19.0.53", true},
      {"8.8.4.4", true},
      {"2001:db8::1", true},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.19.0.1", false},
      {"192.168.1.1", false},
      {"127.0.0.53", false},
      {"169.254.1.1", false},
      {"224.0.0.251", false},
      {"0.0.0.0", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"::ffff:100.64.0.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"ff02::fb", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*h)->takes(net::ParseAddress(c.ip)), c.taken) << c.ip;
  // A refused destination must return false before the query is looked at, leaving the datagram to
  // the caller.
  EXPECT_FALSE(
      (*h)->handle(Query(1, "a.b", 1), Dest("10.0.0.1", 53), [](std::span<const uint8_t>) { return base::Ok(); }));
  net::Destination domain{net::DomainAddress("dns.example"), net::Port(53), net::Network::UDP};
  EXPECT_FALSE((*h)->handle(Query(1, "a.b", 1), domain, [](std::span<const uint8_t>) { return base::Ok(); }));
}

// ---- with real resolvers ----

// Stands in for the core's way out: a link whose datagrams leave through a real UDP socket,
// each answer tagged with the address it came from, as the direct outbound does.
boost::asio::awaitable<void> relayUp(std::shared_ptr<vorn::pipe::Reader> up, base::PacketConnPtr sock, base::NetAddr to,
                                     base::Context ctx) {
  for (;;) {
    auto rr = co_await up->ReadMultiBuffer();
    for (auto& b : rr.mb) {
      auto bytes = b.Bytes();
      auto w = co_await sock->WriteTo(ctx, std::span<const uint8_t>(bytes.data(), bytes.size()), to);
      (void)w;
    }
    vorn::buf::ReleaseMulti(rr.mb);
    // Checked after the batch is sent, so datagrams that arrive with the end of the pipe still go
    // out.
    if (rr.err) break;
  }
  // Closing the socket makes the ReadFrom in relayDown fail, which ends that task as well.
  sock->Close();
}

boost::asio::awaitable<void> relayDown(base::PacketConnPtr sock, std::shared_ptr<vorn::pipe::Writer> down,
                                       base::Context ctx) {
  Bytes b(4096);
  for (;;) {
    auto got = co_await sock->ReadFrom(ctx, b);
    if (!got) break;
    vorn::buf::MultiBuffer mb;
    mb.push_back(vorn::buf::New());
    (void)mb.back().Write(std::span<const uint8_t>(b.data(), got->n));
    // forward compares this tag with the server it asked, so the true sender has to be filled in
    // for the address check to mean anything.
    mb.back().UDP = Dest(got->from.host, got->from.port);
    auto w = co_await down->WriteMultiBuffer(std::move(mb));
    if (!w) break;
  }
  (void)down->Close();
}

// Held by shared_ptr in both the fixture and the dialer, so the relay tasks and the dial count
// outlive a single hook.
struct Exits {
  base::TaskGroup tasks;
  std::atomic<int> dials{0};
};

// Each dial opens a socket of its own and two pipes. The hook gets the write end of the upward
// pipe and the read end of the downward one; the relay tasks hold the other ends.
LinkDialer RealUdp(std::shared_ptr<Exits> exits) {
  return [exits](base::Context, net::Destination dest) -> boost::asio::awaitable<base::Result<vorn::transport::Link>> {
    auto sock = base::ListenPacket("udp", "127.0.0.1:0");
    if (!sock) co_return base::Fail(sock.error());
    exits->dials++;
    auto [upR, upW] = vorn::pipe::New();
    auto [downR, downW] = vorn::pipe::New();
    base::NetAddr to{"udp", dest.Address.String(), dest.Port.Value()};
    exits->tasks.Spawn(relayUp(upR, *sock, to, exits->tasks.ctx()));
    exits->tasks.Spawn(relayDown(*sock, downW, exits->tasks.ctx()));
    co_return vorn::transport::Link{downR, upW};
  };
}

// Replies handed back by the hook.
class Replies {
 public:
  // The callback keeps a bare pointer to this object, so the hook's tasks have to finish before it
  // goes away; TearDown closes their group first.
  DNSReply Fn() {
    return [this](std::span<const uint8_t> b) {
      std::lock_guard lk(mu_);
      got_.emplace_back(b.begin(), b.end());
      cv_.notify_all();
      return base::Ok();
    };
  }
  // Removes the oldest reply, waiting in real time and not on the manual clock. An empty result
  // means none came within the limit.
  std::optional<Bytes> Next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !got_.empty(); })) return std::nullopt;
    Bytes b = std::move(got_.front());
    got_.pop_front();
    return b;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> got_;
};

class DnsHookPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream_.Ready()) << "dnsmasq did not start";
    ThreatOn = false;
  }
  void TearDown() override {
    // ThreatOn, both lists and the listener are shared by the whole process and would otherwise
    // leak into the next test.
    ThreatOn = false;
    (void)SetThreatList("");
    (void)SetCNDomainList("");
    SetThreatListener(nullptr);
    // The hook's group is closed before the relays', since running exchanges still use the links
    // that the relays serve.
    if (hook_) (void)hook_->tasks().CloseBlocking(std::chrono::seconds(5));
    (void)exits_->tasks.CloseBlocking(std::chrono::seconds(5));
  }
  std::shared_ptr<dnsHook> Hook(corecfg::ProtectConfig p) {
    // With the manual clock, a forward whose answer never comes stays open until the test advances
    // time.
    auto h = newDNSHook(p, {&clock_, RealUdp(exits_)});
    EXPECT_TRUE(h) << h.error().Text();
    hook_ = *h;
    return hook_;
  }
  // Sends the query to the fake DNS address and waits for the answer.
  std::optional<Bytes> Ask(const Bytes& q) {
    EXPECT_TRUE(hook_->handle(q, Dest(std::string(corecfg::kFakeDNS), 53), replies_.Fn()));
    return replies_.Next();
  }

  // The last value of each host record is its TTL in seconds. The text for big.test is over 750
  // bytes, more than the 512 a plain UDP answer may carry, so it comes back truncated.
  Dnsmasq upstream_{
      {"--host-record=long.test,192.0.2.10,3600", "--host-record=zero.test,192.0.2.11,0",
       "--host-record=cn.test,192.0.2.12,60", "--host-record=ads.test,192.0.2.13,60",
       "--txt-record=big.test," + std::string(250, 'a') + "," + std::string(250, 'b') + "," + std::string(250, 'c')}};
  base::ManualClock clock_;
  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
  std::shared_ptr<dnsHook> hook_;
  Replies replies_;
  base::testkit::TempDir dir_;
};

TEST_F(DnsHookPeerTest, ForwardsAndCachesByTheAnswersTime) {
  auto h = Hook({upstream_.addr(), std::string(corecfg::kFakeDNS), "", ""});
  // long.test has a TTL of 3600 but is kept for the 300-second cap, and the missing name for a
  // fixed 30 seconds.
  struct Case {
    std::string name;
    uint16_t qtype;
    std::optional<int> keepSeconds;  // none: never cached
  } cases[] = {
      {"long.test", 1, 300},
      {"nothing.test", 1, 30},  // NXDOMAIN
      {"zero.test", 1, std::nullopt},
      {"big.test", 16, std::nullopt},  // truncated
  };
  for (const auto& c : cases) {
    Bytes q = Query(0x1234, c.name, c.qtype);
    auto a = Ask(q);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ((*a)[0], 0x12) << "the application's id comes back";
    EXPECT_EQ((*a)[1], 0x34);
    std::string key = cacheKey(c.name, c.qtype, 1, q);
    if (c.qtype == 16) {
      EXPECT_TRUE((*a)[2] & 0x02) << "the resolver truncated its answer";
    }
    if (!c.keepSeconds) {
      EXPECT_FALSE(h->cacheGet(key, q)) << c.name;
      continue;
    }
    // The answer is stored right after it was written back.
    EXPECT_TRUE(base::testkit::Eventually([&] { return h->cacheGet(key, q).has_value(); })) << c.name;
  }
  EXPECT_EQ(LastA(*h->cacheGet(cacheKey("long.test", 1, 1, Query(1, "long.test", 1)), Query(1, "long.test", 1))),
            "192.0.2.10");
  int dials = exits_->dials.load();
  // A cached answer is written back at once, under the id of the query it answers.
  Bytes again = Query(0x5678, "long.test", 1);
  ASSERT_TRUE(h->handle(again, Dest("8.8.8.8", 53), replies_.Fn()));
  // No waiting here: a cached answer is delivered inside handle itself.
  ASSERT_EQ(replies_.Size(), 1u);
  auto cached = replies_.Next();
  EXPECT_EQ((*cached)[0], 0x56);
  EXPECT_EQ((*cached)[1], 0x78);
  EXPECT_EQ(exits_->dials.load(), dials);
  // The same question with an EDNS record has its own entry.
  EXPECT_FALSE(
      h->cacheGet(cacheKey("long.test", 1, 1, Query(1, "long.test", 1, true)), Query(1, "long.test", 1, true)));

  // The steps add up to 29, 30, 299 and 300 seconds after storing. Each lifetime is probed one
  // second before its end and at its end, where the entry must already be gone.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(h->cacheGet(cacheKey("nothing.test", 1, 1, Query(1, "nothing.test", 1)), Query(1, "nothing.test", 1)));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(h->cacheGet(cacheKey("nothing.test", 1, 1, Query(1, "nothing.test", 1)), Query(1, "nothing.test", 1)));
  clock_.Advance(std::chrono::seconds(269));
  EXPECT_TRUE(h->cacheGet(cacheKey("long.test", 1, 1, Query(1, "long.test", 1)), Query(1, "long.test", 1)));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(h->cacheGet(cacheKey("long.test", 1, 1, Query(1, "long.test", 1)), Query(1, "long.test", 1)));
}

// Records calls as "site/category". OnBlocked runs in a task of the hook while the test reads the
// list, hence the lock.
class Counting : public ThreatListener {
 public:
  void OnBlocked(const std::string& site, int category) override {
    std::lock_guard lk(mu);
    calls.push_back(site + "/" + std::to_string(category));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(DnsHookPeerTest, BlockedNamesAndReports) {
  std::string list = "TTHR";
  auto put32 = [&](uint32_t v) {
    // Writes the lowest byte first, as the loop for the 64-bit entry below does.
    for (int i = 0; i < 4; i++) list.push_back(static_cast<char>(v >> (8 * i)));
  };
  put32(1);
  put32(1);
  put32(0);
  list.append(8, '\0');
  // The two lowest bits of the hash are replaced by the category, here 2, which is why the
  // listener later sees "ads.test/2".
  uint64_t e = (fnv1a("ads.test") & ~uint64_t{3}) | 2;
  for (int i = 0; i < 8; i++) list.push_back(static_cast<char>(e >> (8 * i)));
  std::ofstream(dir_ / "threat.bin", std::ios::binary) << list;
  ASSERT_TRUE(SetThreatList((dir_ / "threat.bin").string()));
  auto listener = std::make_shared<Counting>();
  SetThreatListener(listener);
  auto h = Hook({upstream_.addr(), std::string(corecfg::kFakeDNS), "", ""});

  // Switched off: resolved normally.
  auto normal = Ask(Query(9, "x.ads.test", 1));
  ASSERT_TRUE(normal);
  EXPECT_EQ((*normal)[3] & 0x0F, 3);  // NXDOMAIN from the resolver
  // The same hook is used on, so the switch has to take effect for the next query without a
  // restart.
  ThreatOn = true;
  // The reply grows by 12 bytes of record header plus the address: 16 bytes for type 1, 28 for
  // type 28 and none for type 15.
  struct Case {
    uint16_t qtype;
    size_t records;
    size_t rdata;
  } cases[] = {{1, 1, 4}, {28, 1, 16}, {15, 0, 0}};
  int dials = exits_->dials.load();
  for (const auto& c : cases) {
    Bytes q = Query(9, "www.ads.test", c.qtype);
    ASSERT_TRUE(h->handle(q, Dest("9.9.9.9", 53), replies_.Fn()));
    ASSERT_EQ(replies_.Size(), 1u) << "answered in place";
    auto a = replies_.Next();
    EXPECT_EQ((*a)[7], c.records);
    EXPECT_EQ(a->size(), q.size() + (c.records ? 12 + c.rdata : 0));
    EXPECT_EQ(*a, blockedDNSResponse(q, c.qtype, q.size()));
  }
  // Blocked queries must not reach any resolver, so the dial count stands still.
  EXPECT_EQ(exits_->dials.load(), dials);
  ASSERT_TRUE(base::testkit::Eventually([&] { return listener->Calls().size() == 1; }));
  EXPECT_EQ(listener->Calls()[0], "ads.test/2");
  // The query at 9 seconds is suppressed and does not restart the 10-second wait, so the one at 10
  // seconds is reported.
  clock_.Advance(std::chrono::seconds(9));
  Ask(Query(9, "ads.test", 1));
  clock_.Advance(std::chrono::seconds(1));
  Ask(Query(9, "ads.test", 1));
  ASSERT_TRUE(base::testkit::Eventually([&] { return listener->Calls().size() == 2; }));
}

TEST_F(DnsHookPeerTest, DomesticResolverOnceTheListLoads) {
  // Gives cn.test another address than the upstream does, so the address in a reply tells which
  // resolver was asked.
  Dnsmasq domestic({"--host-record=cn.test,198.51.100.12,60"});
  ASSERT_TRUE(domestic.Ready());
  std::string path = (dir_ / "cn-domains.bin").string();
  auto h = Hook({upstream_.addr(), std::string(corecfg::kFakeDNS), domestic.addr(), ""});
  h->setCNPath(path);
  int64_t start = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  h->cnTry() = start;  // as the core start leaves it after a failed first load
  // The file does not exist yet, so the load fails and the list stays empty.
  ASSERT_FALSE(SetCNDomainList(path));

  auto first = Ask(Query(1, "cn.test", 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(LastA(*first), "192.0.2.12") << "the list is empty: the upstream answers";
  ASSERT_TRUE(base::testkit::Eventually([&] {
    return h->cacheGet(cacheKey("cn.test", 1, 1, Query(1, "cn.test", 1)), Query(1, "cn.test", 1)).has_value();
  }));
  EXPECT_EQ(h->cnTry().load(), start) << "no reload within 30 s";

  std::string list = "TTHR";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) list.push_back(static_cast<char>(v >> (8 * i)));
  };
  put32(1);
  put32(1);
  put32(0);
  list.append(8, '\0');
  // The low two bits are left at zero here, where the threat list carries its category.
  uint64_t e = fnv1a("cn.test") & ~uint64_t{3};
  for (int i = 0; i < 8; i++) list.push_back(static_cast<char>(e >> (8 * i)));
  std::ofstream(path, std::ios::binary) << list;

  // 31 seconds is past the 30-second pause between reloads but short of the 60-second TTL of the
  // cached cn.test. Only clearing the cache can therefore remove that entry.
  clock_.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(Ask(Query(2, "long.test", 1)));  // any query tries the reload
  EXPECT_EQ(h->cnTry().load(), start + 31);
  ASSERT_TRUE(base::testkit::Eventually([] { return CNDomainCount() == 1; }));
  // The cache was emptied (the upstream's answer for the listed name was still fresh): the
  // listed name now goes to the domestic resolver.
  ASSERT_TRUE(base::testkit::Eventually(
      [&] { return !h->cacheGet(cacheKey("cn.test", 1, 1, Query(1, "cn.test", 1)), Query(1, "cn.test", 1)); }));
  // A new cache miss, now with the name on the list, so the domestic resolver is tried first.
  auto second = Ask(Query(3, "cn.test", 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(LastA(*second), "198.51.100.12");
  // A name that is not on the list must still go to the upstream.
  auto other = Ask(Query(4, "long.test", 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(LastA(*other), "192.0.2.10");
}

// A resolver that answers wrongly: a test socket on loopback.
class BadResolver {
 public:
  enum class Mode { kWrongId, kOtherAddress, kOtherQuestion, kRight, kSilent };
  explicit BadResolver(Mode mode) : mode_(mode) {
    fd_ = Bind();
    // The second socket has the same loopback address but another port, so kOtherAddress tests the
    // port part of the sender check.
    other_ = Bind();
    thread_ = std::thread([this] { Run(); });
  }
  ~BadResolver() {
    // Shutting the socket down gets the thread out of recvfrom, so that the join can finish.
    // other_ is closed only after the join, because the thread may still send from it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    close(other_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(Port(fd_)); }
  std::vector<uint16_t> seenIds() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  // The port is left at 0 for the kernel to choose; Port reads it back. Resolvers in different
  // tests thus never compete for a fixed port.
  static int Bind() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static uint16_t Port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Run() {
    for (;;) {
      Bytes b(4096);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      b.resize(static_cast<size_t>(n));
      uint16_t id = static_cast<uint16_t>(b[0] << 8 | b[1]);
      {
        std::lock_guard lk(mu_);
        // Recorded before the mode is looked at, so a silent resolver also shows which queries
        // reached it.
        ids_.push_back(id);
      }
      auto q = parseDNSQuestion(b);
      // A question that cannot be parsed is answered as if x.test had been asked, which the
      // compressed-question test relies on.
      Bytes a = Answer(id, q ? q->name : "x.test", 0, 1, 60);
      int out = fd_;
      if (mode_ == Mode::kSilent) continue;
      // Flipping the lowest bit always gives a different id.
      if (mode_ == Mode::kWrongId) a[1] ^= 1;
      if (mode_ == Mode::kOtherQuestion) a = Answer(id, "other.test", 0, 1, 60);
      if (mode_ == Mode::kOtherAddress) out = other_;
      // The class is the last two bytes of the question. In the record it follows the two-byte
      // pointer and the two-byte type, hence the offsets 4 and 5. A question of class 3 gets
      // 192.0.2.3.
      if (mode_ == Mode::kRight && q) {
        // The asked class, in the question and the record, and as the address's last byte.
        a[q->end - 2] = b[q->end - 2];
        a[q->end - 1] = b[q->end - 1];
        a[q->end + 4] = b[q->end - 2];
        a[q->end + 5] = b[q->end - 1];
        a.back() = b[q->end - 1];
      }
      sendto(out, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Mode mode_;
  int fd_, other_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint16_t> ids_;
};

TEST_F(DnsHookPeerTest, OnlyTheAskedResolverAnswersTheAskedQuestion) {
  struct Case {
    std::string name;
    BadResolver::Mode mode;
    bool answered;
  } cases[] = {
      {"right", BadResolver::Mode::kRight, true},
      {"wrong id", BadResolver::Mode::kWrongId, false},
      {"other address", BadResolver::Mode::kOtherAddress, false},
      {"other question", BadResolver::Mode::kOtherQuestion, false},
  };
  for (const auto& c : cases) {
    BadResolver bad(c.mode);
    auto h = Hook({bad.addr(), std::string(corecfg::kFakeDNS), "", ""});
    Bytes q = Query(0x0A0B, "x.test", 1);
    ASSERT_TRUE(h->handle(q, Dest("8.8.8.8", 53), replies_.Fn()));
    if (c.answered) {
      auto a = replies_.Next();
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ((*a)[0], 0x0A);
      EXPECT_EQ((*a)[1], 0x0B);
      EXPECT_TRUE(base::testkit::Eventually([&] { return h->cacheGet(cacheKey("x.test", 1, 1, q), q).has_value(); }));
    } else {
      // Once the resolver has seen the query, the exchange's timer is running, since forward
      // starts it before sending.
      ASSERT_TRUE(base::testkit::Eventually([&] { return !bad.seenIds().empty(); }));
      // The wrong answer is dropped; the exchange ends at its time-out with nothing sent.
      ASSERT_TRUE(clock_.WaitForPending(1));
      clock_.Advance(dnsHook::kForwardTimeout);
      // The slot is freed as the last step of the forward. After that no reply or cache entry can
      // still come, which makes the two checks below conclusive.
      ASSERT_TRUE(base::testkit::Eventually([&] { return h->busySlots() == 0; })) << c.name;
      EXPECT_EQ(replies_.Size(), 0u) << c.name;
      EXPECT_FALSE(h->cacheGet(cacheKey("x.test", 1, 1, q), q)) << c.name;
    }
    (void)h->tasks().CloseBlocking(std::chrono::seconds(5));
  }
}

// An answer for one class never answers a question of another.
TEST_F(DnsHookPeerTest, AnswersAreCachedPerClass) {
  BadResolver right(BadResolver::Mode::kRight);
  Hook({right.addr(), std::string(corecfg::kFakeDNS), "", ""});
  // The class's low byte is the last byte of a query without additional records, so overwriting it
  // changes the class and nothing else.
  auto ofClass = [](uint16_t id, uint8_t qclass) {
    Bytes q = Query(id, "x.test", 1);
    q.back() = qclass;
    return q;
  };
  auto chaos = Ask(ofClass(0x0101, 3));
  ASSERT_TRUE(chaos);
  EXPECT_EQ(LastA(*chaos), "192.0.2.3");
  // Waits for the slot to be free, by which time the answer has been stored; the reply alone
  // arrives earlier.
  ASSERT_TRUE(base::testkit::Eventually([&] { return hook_->busySlots() == 0; }));
  auto in = Ask(ofClass(0x0202, 1));
  ASSERT_TRUE(in);
  EXPECT_EQ(LastA(*in), "192.0.2.1");
  // The second class had to be fetched from the resolver although the name and type were already
  // cached.
  EXPECT_EQ(right.seenIds().size(), 2u);
  ASSERT_TRUE(base::testkit::Eventually([&] { return hook_->busySlots() == 0; }));
  // Each is now answered from its own entry.
  for (uint8_t qclass : {3, 1}) {
    auto again = Ask(ofClass(0x0303, qclass));
    ASSERT_TRUE(again);
    EXPECT_EQ(LastA(*again), "192.0.2." + std::to_string(qclass));
  }
  // Still two: the repeated questions were answered without reaching the resolver.
  EXPECT_EQ(right.seenIds().size(), 2u);
}

TEST_F(DnsHookPeerTest, CompressedQuestionIsForwardedButNeverCheckedOrCached) {
  BadResolver right(BadResolver::Mode::kRight);
  auto h = Hook({right.addr(), std::string(corecfg::kFakeDNS), "", ""});
  ThreatOn = true;
  // The question's name is a pointer to offset 12, that is, to itself. The parser refuses the
  // pointer byte instead of following it.
  Bytes q = {0x0C, 0x0D, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  ASSERT_FALSE(parseDNSQuestion(q));
  ASSERT_TRUE(h->handle(q, Dest("8.8.8.8", 53), replies_.Fn()));
  // With no parsed question to compare, the answer about x.test is accepted on its id and sender,
  // and the application's own id is still put back.
  auto a = replies_.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x0C);
  EXPECT_EQ((*a)[1], 0x0D);
  ASSERT_TRUE(base::testkit::Eventually([&] { return h->busySlots() == 0; }));
  // Asked again, it is forwarded again.
  ASSERT_TRUE(h->handle(q, Dest("8.8.8.8", 53), replies_.Fn()));
  ASSERT_TRUE(replies_.Next());
  EXPECT_EQ(right.seenIds().size(), 2u);
}

TEST_F(DnsHookPeerTest, FreshIdPerForwardAndSixtyFourSlots) {
  BadResolver silent(BadResolver::Mode::kSilent);
  auto h = Hook({silent.addr(), std::string(corecfg::kFakeDNS), "", ""});
  // The names all differ, and handle only claims slots here: nothing is answered, so no slot comes
  // free while the loop runs.
  for (int i = 0; i < dnsHook::kSlots + 1; i++)
    ASSERT_TRUE(h->handle(Query(0x4242, "n" + std::to_string(i) + ".test", 1), Dest("8.8.8.8", 53), replies_.Fn()));
  EXPECT_EQ(h->busySlots(), dnsHook::kSlots) << "the 65th query is dropped";
  ASSERT_TRUE(base::testkit::Eventually([&] { return silent.seenIds().size() == dnsHook::kSlots; }));
  auto ids = silent.seenIds();
  // The ids are random 16-bit values, so a few may coincide by chance. Asking for more than 32
  // different ones among 64 allows for that, yet fails if the application's constant 0x4242 were
  // passed on.
  EXPECT_GT(std::set<uint16_t>(ids.begin(), ids.end()).size(), 32u) << "each forward has an id of its own";
  ASSERT_TRUE(clock_.WaitForPending(dnsHook::kSlots));
  // One step ends all 64 exchanges together; each gives its slot back without a reply.
  clock_.Advance(dnsHook::kForwardTimeout);
  ASSERT_TRUE(base::testkit::Eventually([&] { return h->busySlots() == 0; }));
  EXPECT_EQ(replies_.Size(), 0u);
}

}  // namespace
}  // namespace tov::tovcore
