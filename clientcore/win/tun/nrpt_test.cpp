/*
 * Exercises the DNS rule on in-memory registries, so the system's own rules are not touched. The
 * registry tests leave the resolver paths empty, which makes SetNRPT and ClearNRPT skip the file
 * part; the last test supplies paths in a temporary directory and checks the file's text at each
 * step. A registry with failing string writes drives the rollback, and a counter stands in for the
 * cache flush.
 */
#include "clientcore/win/tun/nrpt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tov::wintun {
namespace {

using platform::win::MakeLuid;

// A registry whose string writes fail.
class FailingStrings : public platform::win::Registry {
 public:
  // Holds the real contents; the calls are forwarded to it, and SetString alone reports a failure.
  std::shared_ptr<platform::win::Registry> in = platform::win::NewMemoryRegistry();
  base::Result<void> CreateKey(const std::string& k) override { return in->CreateKey(k); }
  bool KeyExists(const std::string& k) override { return in->KeyExists(k); }
  base::Result<void> DeleteTree(const std::string& k) override { return in->DeleteTree(k); }
  base::Result<bool> HasSubkeys(const std::string& k) override { return in->HasSubkeys(k); }
  // Stores the value and then reports an error, so a rule really is there for SetNRPT to remove.
  // The value's name in the message shows which write was reported.
  base::Result<void> SetString(const std::string& k, const std::string& n, const std::string& v) override {
    (void)in->SetString(k, n, v);
    return base::Fail("Access is denied. (" + n + ")");
  }
  base::Result<void> SetExpandString(const std::string& k, const std::string& n, const std::string& v) override {
    return in->SetExpandString(k, n, v);
  }
  base::Result<void> SetMultiString(const std::string& k, const std::string& n,
                                    const std::vector<std::string>& v) override {
    return in->SetMultiString(k, n, v);
  }
  base::Result<void> SetDword(const std::string& k, const std::string& n, uint32_t v) override {
    return in->SetDword(k, n, v);
  }
  base::Result<std::string> GetString(const std::string& k, const std::string& n) override {
    return in->GetString(k, n);
  }
  base::Result<uint32_t> GetDword(const std::string& k, const std::string& n) override { return in->GetDword(k, n); }
  base::Result<std::vector<std::string>> GetMultiString(const std::string& k, const std::string& n) override {
    return in->GetMultiString(k, n);
  }
};

TEST(NRPTTest, SetReadClear) {
  int flushes = 0;
  // No resolver paths are given, so pointResolver and restoreResolver return at once.
  DnsPolicy p{platform::win::NewMemoryRegistry(), [&] { ++flushes; }};
  EXPECT_EQ(NRPTServer(p), (std::pair<std::string, bool>{"", false}));
  ASSERT_TRUE(SetNRPT("172.19.0.53", p));
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(NRPTServer(p), (std::pair<std::string, bool>{"172.19.0.53", false}));
  auto& reg = *p.registry;
  EXPECT_EQ(*reg.GetDword(kNRPTKey, "Version"), 2u);
  EXPECT_EQ(*reg.GetMultiString(kNRPTKey, "Name"), std::vector<std::string>{"."});
  EXPECT_EQ(*reg.GetDword(kNRPTKey, "ConfigOptions"), 8u);
  EXPECT_EQ(*reg.GetString(kNRPTKey, "IPSECCARestriction"), "");
  EXPECT_EQ(*reg.GetString(kNRPTKey, "Comment"), "TovNet");

  // Group policy: a key without subkeys is none; one subkey is enough.
  ASSERT_TRUE(reg.CreateKey(kNRPTPolicyKey));
  EXPECT_FALSE(NRPTServer(p).second);
  ASSERT_TRUE(reg.CreateKey(std::string(kNRPTPolicyKey) + "\\{x}"));
  EXPECT_TRUE(NRPTServer(p).second);

  auto first = ClearNRPT(p);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // One flush came from the set and one from the clear. The second clear finds neither a key nor a
  // saved file, so it answers false and the count stays at 2.
  EXPECT_EQ(flushes, 2);
  auto second = ClearNRPT(p);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(flushes, 2);
}

TEST(NRPTTest, HalfWrittenRuleIsRemoved) {
  auto reg = std::make_shared<FailingStrings>();
  DnsPolicy p{reg, {}};
  auto r = SetNRPT("1.1.1.1", p);
  ASSERT_FALSE(r);
  // The first failure in table order: GenericDNSServers.
  EXPECT_EQ(r.error().Text(), "写 NRPT 规则失败: Access is denied. (GenericDNSServers)");
  // The key had been created and its number and list values written without error, so its absence
  // shows that the rollback deleted the whole tree.
  EXPECT_FALSE(reg->KeyExists(kNRPTKey));
}

TEST(PhysicalDNSTest, KeepsIPv4InOrder) {
  platform::win::MemoryRouteTable t;
  uint64_t l = MakeLuid(3, 6);
  t.dns = {{l,
            {*IpAddr::Parse("::ffff:192.0.2.53"), *IpAddr::Parse("0.0.0.0"), *IpAddr::Parse("2001:db8::1"),
             *IpAddr::Parse("198.51.100.2")}}};
  auto got = PhysicalDNS(l, t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].String(), "192.0.2.53");
  EXPECT_EQ(got[1].String(), "198.51.100.2");
  // An interface with no entry in the table gives an empty list, not an error.
  EXPECT_TRUE(PhysicalDNS(MakeLuid(4, 6), t).empty());
}

TEST(NRPTTest, TheResolverNamesTheRulesServerUntilTheRuleGoes) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run side by side apart; remove_all clears what an
  // earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("tov-nrpt-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string before = "# the machine's own\nnameserver 192.0.2.53\nsearch example.test\n";
  // The unnamed stream closes at the end of this statement, so the text is in the file before
  // SetNRPT reads it.
  std::ofstream(dir / "resolv.conf") << before;
  auto read = [&] {
    std::ifstream f(dir / "resolv.conf");
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The "state" directory does not exist yet; pointResolver has to create it before it saves the
  // copy.
  DnsPolicy p{platform::win::NewMemoryRegistry(), {}, dir / "resolv.conf", dir / "state" / "resolv.saved"};
  ASSERT_TRUE(SetNRPT("172.19.0.53", p));
  EXPECT_EQ(read(), "nameserver 172.19.0.53\n");
  // A second rule keeps the configuration from before the first one.
  ASSERT_TRUE(SetNRPT("1.1.1.1", p));
  EXPECT_EQ(read(), "nameserver 1.1.1.1\n");
  // The next run after a crash: a policy of its own clears the rule and the resolver.
  DnsPolicy later{p.registry, {}, p.resolvConf, p.resolvSaved};
  auto cleared = ClearNRPT(later);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(read(), before);
  // The copy has to go with the rule: if it stayed, the next SetNRPT would not save the
  // configuration current at that time.
  EXPECT_FALSE(fs::exists(p.resolvSaved));
  // With key and copy both gone there is nothing to undo, so the answer is false and the file
  // keeps its text.
  cleared = ClearNRPT(later);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(read(), before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tov::wintun
