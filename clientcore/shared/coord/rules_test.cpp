/*
 * Exercises the length and header test on built byte strings, then whole syncs against an
 * in-memory TLS gateway. The fixture wires a test certificate, a fixed name lookup and an
 * in-memory network into a real gw::Client, and points RuleFiles at a temporary directory. Each
 * sync test places files and a canned reply, runs the coroutine on the test loop, and then
 * inspects the requests received, the files left behind and the log lines.
 */
#include "clientcore/shared/coord/rules.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/http_peer.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "tests/fixtures/test_ca.h"

namespace tov::coord {
namespace {

using base::testkit::LogCapture;
using base::testkit::RunCo;
using base::testkit::TempDir;
using Reply = base::testkit::HttpReply;
using tests::fixtures::TestCA;

// Builds a list whose length matches its header: MakeList(3, 5) gives 24 + 3 * 8 + 5 = 53 bytes.
// Integers are written lowest byte first, the order in which U32At reads them.
std::string MakeList(uint32_t n, uint32_t t, uint32_t version = 1) {
  std::string b = "TTHR";
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(version);
  put(n);
  put(t);
  b.append(8, '\0');
  for (uint32_t i = 0; i < n; ++i) {
    // Entries are 4, 8, 12 and so on. ValidRuleList looks only at the header and the total length,
    // so their values do not affect these tests.
    uint64_t e = (uint64_t{i} + 1) << 2;
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<char>((e >> (8 * k)) & 0xff));
  }
  b.append(t, 'T');
  return b;
}

TEST(RuleListTest, Validity) {
  // Only the header is changed: the body stays at 32 bytes while count and trailer length claim
  // about 38.7 billion.
  std::string huge = MakeList(1, 0);
  huge[8] = huge[9] = huge[10] = huge[11] = '\xff';  // n = 2^32-1
  huge[12] = huge[13] = huge[14] = huge[15] = '\xff';
  std::string magic = MakeList(2, 3);
  magic[0] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  } cases[] = {
      {"entries and trailer", MakeList(3, 5), true},
      {"no trailer", MakeList(1, 0), true},
      {"no entries", MakeList(0, 4), false},
      {"one byte more", MakeList(3, 5) + "x", false},
      {"one byte less", MakeList(3, 5).substr(0, 24 + 24 + 4), false},
      {"header only cut", MakeList(1, 0).substr(0, 23), false},
      {"version 2", MakeList(1, 0, 2), false},
      {"magic", magic, false},
      {"count and trailer that overflow 32 bits", huge, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRuleList(c.bytes), c.want) << c.name;
}

// Resolves whatever name it is given to the loopback address on which the in-memory peer listens.
boost::asio::awaitable<base::Result<std::vector<std::string>>> LocalLookup(base::Context, std::string) {
  co_return std::vector<std::string>{"127.0.0.1"};
}

// The rule lists come from the gateway, an in-memory peer over TLS on the test loop.
class RuleSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = ca_.Issue({"gw.test"});
    server_ = base::testkit::HttpPeer::New(
        {.clock = &loop_.clock(), .tls = base::http::TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}}});
    net_.Listen("127.0.0.1:443", server_->Acceptor());
    gw::ResolverOptions ro;
    ro.servers = {};
    ro.doh = {};
    ro.clock = &loop_.clock();
    ro.system = [](base::Context ctx, std::string host) { return LocalLookup(std::move(ctx), std::move(host)); };
    gw::ClientOptions co;
    co.clock = &loop_.clock();
    co.dial = net_.Dialer();
    co.roots = base::http::TlsRoots{ca_.CertPem()};
    co.resolver = gw::Resolver::New(ro);
    client_ = gw::Client::New({"gw.test:443"}, "0.4.22", co);
    client_->SetToken("tok");
    store_ = std::make_shared<Store>(tmp_.path());
    rules_ = std::make_unique<RuleFiles>(store_, [this](const std::string& l) { log_.Add(l); });
  }

  // An empty etag leaves the header out altogether, which is how the fallback to the version is
  // tested.
  void Serve(const std::string& path, int status, std::string body, std::string etag) {
    Reply r = Reply::Status(status, std::move(body));
    if (!etag.empty()) r.headers.push_back({"ETag", etag});
    server_->Set(path, r);
  }
  // False means either that the coroutine failed or that it stored no new list; tests tell the
  // cases apart by files, requests and log.
  bool SyncThreat(const std::string& version) {
    auto r = RunCo(loop_, rules_->syncThreat(base::Context::Background(), client_, version));
    return r && *r;
  }
  bool SyncCN(const std::string& version) {
    auto r = RunCo(loop_, rules_->syncCNDomains(base::Context::Background(), client_, version));
    return r && *r;
  }
  // The marker cannot equal a list or tag used here, so a missing file shows up as a failed
  // comparison.
  std::string File(const std::string& name) {
    auto r = base::ReadFile(tmp_ / name);
    return r ? *r : "<missing>";
  }
  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failed write,
  // though it is marked as failed.
  void Put(const std::string& name, const std::string& text) { ASSERT_TRUE(base::WriteFileInPlace(tmp_ / name, text)); }

  // Declared first and therefore destroyed last, since the network, the peer and the client are
  // given pointers to its clock.
  base::testkit::Loop loop_;
  TestCA ca_;
  TempDir tmp_;
  base::testkit::MemNet net_{&loop_.clock()};
  base::testkit::HttpPeerPtr server_;
  std::shared_ptr<gw::Client> client_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<RuleFiles> rules_;
  LogCapture log_;
};

TEST_F(RuleSyncTest, NoVersionMakesNoRequest) {
  Serve("/v1/rules/threat", 200, MakeList(1, 0), "");
  EXPECT_FALSE(SyncThreat(""));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(RuleSyncTest, CurrentListMakesNoRequest) {
  Put("threat.bin", MakeList(2, 0));
  // The surrounding space and newline are trimmed before the comparison, so this tag equals v7.
  Put("threat.etag", " v7\n");
  EXPECT_FALSE(SyncThreat("v7"));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(RuleSyncTest, DamagedListIsFetchedWithoutTag) {
  // Two entries need 40 bytes; cutting at 30 makes the list fail its length test.
  Put("threat.bin", MakeList(2, 0).substr(0, 30));
  Put("threat.etag", "v7");
  Serve("/v1/rules/threat", 200, MakeList(4, 2), R"("v8")");
  // The stored tag equals the requested version, yet the sync goes ahead, because a tag beside an
  // unusable list reads as empty.
  EXPECT_TRUE(SyncThreat("v7"));
  auto reqs = server_->RequestsTo("/v1/rules/threat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.Has("If-None-Match"));
  EXPECT_EQ(File("threat.bin"), MakeList(4, 2));
  EXPECT_EQ(File("threat.etag"), "v8");
  EXPECT_TRUE(rules_->threatOK());
  // The new list has 24 + 32 + 2 = 58 bytes, which rounds to 0.0 MB.
  EXPECT_TRUE(log_.Contains("实时保护名单已更新（0.0 MB）"));
}

TEST_F(RuleSyncTest, StoredTagIsSentAndNotModifiedKeepsAll) {
  Put("cn-domains.bin", MakeList(2, 0));
  Put("cn-domains.etag", "old");
  Serve("/v1/rules/cn-domains", 304, "", "");
  // The tag and the version differ, so a request is made; the 304 answer ends the sync before any
  // write or log line.
  EXPECT_FALSE(SyncCN("new"));
  auto reqs = server_->RequestsTo("/v1/rules/cn-domains");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("If-None-Match"), "old");
  EXPECT_EQ(File("cn-domains.etag"), "old");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RuleSyncTest, RefusedBodiesKeepTheOldList) {
  const std::string good = MakeList(2, 1);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"count 0", MakeList(0, 0)},
      {"one byte long", MakeList(3, 1) + "!"},
      {"one byte short", MakeList(3, 1).substr(0, 24 + 24)},
  };
  // The refused bodies are 24, 50 and 48 bytes long. The log is not cleared between rounds, so
  // these distinct sizes tie each expected message to its own case.
  for (const auto& c : cases) {
    Put("threat.bin", good);
    Put("threat.etag", "v1");
    Serve("/v1/rules/threat", 200, c.body, R"("v2")");
    EXPECT_FALSE(SyncThreat("v2")) << c.name;
    EXPECT_EQ(File("threat.bin"), good) << c.name;
    EXPECT_EQ(File("threat.etag"), "v1") << c.name;
    EXPECT_TRUE(log_.Contains(
        base::Sprintf("⚠️ 实时保护名单下回来不完整（%d 字节），保留上一份", c.body.size())))
        << c.name;
  }
}

TEST_F(RuleSyncTest, TagWithoutQuotesOrVersionAndSizeInLog) {
  // 3,145,752 bytes: 393,216 entries.
  const std::string big = MakeList(393216, 0);
  // 24 + 393216 * 8 = 3145752 bytes, just over 3 * 1048576, hence 3.0 MB in the log.
  ASSERT_EQ(big.size(), 3145752u);
  Serve("/v1/rules/cn-domains", 200, big, "");
  EXPECT_TRUE(SyncCN("2026.1"));
  EXPECT_EQ(File("cn-domains.etag"), "2026.1");
  EXPECT_TRUE(log_.Contains("国内域名清单已更新（3.0 MB）"));
  EXPECT_TRUE(rules_->cnDomainsValid());

  // Two quotes on each side check that trimming goes on until none is left at either end.
  Serve("/v1/rules/cn-domains", 200, MakeList(1, 0), R"(""W/x""")");
  EXPECT_TRUE(SyncCN("2026.2"));
  EXPECT_EQ(File("cn-domains.etag"), "W/x");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "cn-domains.bin.tmp"));
}

TEST_F(RuleSyncTest, GatewayErrorChangesNothingSilently) {
  // The error body is not reported as an incomplete list: a failed fetch returns before the
  // validity test, without a log line.
  Serve("/v1/rules/threat", 500, "down", "");
  EXPECT_FALSE(SyncThreat("v1"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "threat.bin"));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_FALSE(rules_->threatOK());
}

TEST_F(RuleSyncTest, ThreatCheck) {
  EXPECT_FALSE(rules_->CheckThreat());
  Put("threat.bin", MakeList(1, 0));
  EXPECT_TRUE(rules_->CheckThreat());
  EXPECT_TRUE(rules_->threatOK());
  // A bare header has a consistent length, but a count of 0 is refused, so the flag set just
  // before is cleared.
  Put("threat.bin", MakeList(0, 0));
  EXPECT_FALSE(rules_->CheckThreat());
  EXPECT_FALSE(rules_->threatOK());
  // Without a store the path is empty, and the validity test refuses an empty path before reading
  // anything.
  RuleFiles none(nullptr, {});
  EXPECT_EQ(none.threatPath(), "");
  EXPECT_FALSE(none.CheckThreat());
}

}  // namespace
}  // namespace tov::coord
