/*
 * Exercises a logger instance built by New from a Config, with the console handler replaced by an
 * in-memory capture. A test creates an instance, sends messages through the errors::Log helpers or
 * vorn::log::Record, then drains the capture and compares the lines. The capture and the
 * registered log handler are process-wide, so the fixture empties the first before a test and
 * resets the second after it.
 */
#include "vorn-core/app/log/log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "vorn-core/common/errors/errors.h"

namespace vorn::app::log {
namespace {

class capture final : public vorn::log::Handler {
 public:
  // The message is turned into text on arrival, so the tests compare the finished line and not the
  // message object.
  void Handle(vorn::log::MessagePtr m) override {
    std::lock_guard lk(mu);
    lines.push_back(m->String());
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    // The exchange leaves an empty vector behind, so a call returns just the lines that arrived
    // since the previous one.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The console logger of these tests writes into one capture.
std::shared_ptr<capture> Console() {
  // Being static, c is usable in the creator lambda without a capture, and every logger the
  // creator serves gets this same object. The once_flag keeps the registration to one however many
  // tests call Console().
  static auto c = std::make_shared<capture>();
  static std::once_flag once;
  std::call_once(once, [] {
    EXPECT_TRUE(RegisterHandlerCreator(LogType::Console, [](LogType, const HandlerCreatorOptions&) {
      return base::Result<std::shared_ptr<vorn::log::Handler>>(c);
    }));
  });
  return c;
}

// The error log goes to the console capture unless a test changes it afterwards; by default there
// is no access log, no DNS log and an empty mask.
Config Cfg(vorn::common::log::Severity level, LogType access = LogType::None, bool dns = false, std::string mask = "") {
  Config c;
  c.set_error_log_type(LogType::Console);
  c.set_error_log_level(level);
  c.set_access_log_type(access);
  c.set_enable_dns_log(dns);
  c.set_mask_address(std::move(mask));
  return c;
}

// Skips the errors::Log helpers, whose lines carry an "app/log: " prefix, so the expected line is
// just the severity and the text.
vorn::log::MessagePtr General(vorn::log::Severity s, std::string text) {
  return std::make_shared<vorn::log::GeneralMessage>(s, serial::Value(std::move(text)));
}

class LogFeature : public ::testing::Test {
 protected:
  // The first call also registers the console creator, which has to happen before a test calls New
  // with LogType::Console.
  void SetUp() override { (void)Console()->Take(); }
  void TearDown() override { vorn::log::RegisterHandler(nullptr); }
};

TEST_F(LogFeature, LevelFiltersGeneralMessages) {
  auto g = New(base::Context(), Cfg(vorn::common::log::Warning));
  ASSERT_TRUE(g) << g.error().Text();
  errors::LogError(base::Context(), "e");
  errors::LogWarning(base::Context(), "w");
  errors::LogInfo(base::Context(), "i");
  errors::LogDebug(base::Context(), "d");
  EXPECT_EQ(Console()->Take(), (std::vector<std::string>{"[Error] app/log: e", "[Warning] app/log: w"}));

  // The first instance is still alive here, so the empty capture also shows that the newer
  // instance's level decides. At Unknown even an error is dropped.
  auto none = New(base::Context(), Cfg(vorn::common::log::Unknown));
  ASSERT_TRUE(none);
  errors::LogError(base::Context(), "e");
  EXPECT_TRUE(Console()->Take().empty());
}

TEST_F(LogFeature, AccessAndDnsMessagesGoToTheAccessLogger) {
  auto access = std::make_shared<vorn::log::AccessMessage>();
  access->From = serial::Value(std::string("a"));
  auto dnsMsg = std::make_shared<vorn::log::DNSLog>();
  struct Case {
    LogType type;
    bool dns;
    size_t want;
  };
  // DNS messages need both the flag and an access logger: the flag alone gives 0 lines, the logger
  // alone passes just the access message, and both together give 2.
  for (const Case c :
       {Case{LogType::None, true, 0}, Case{LogType::Console, false, 1}, Case{LogType::Console, true, 2}}) {
    Config cfg = Cfg(vorn::common::log::Unknown, c.type, c.dns);
    // With the error log off, the lines counted below can come from the access logger alone.
    cfg.set_error_log_type(LogType::None);
    auto g = New(base::Context(), cfg);
    ASSERT_TRUE(g) << g.error().Text();
    vorn::log::Record(access);
    vorn::log::Record(dnsMsg);
    EXPECT_EQ(Console()->Take().size(), c.want);
  }
}

TEST_F(LogFeature, MasksAddressesInEveryLine) {
  struct Case {
    std::string mask;
    std::string in;
    std::string want;
  };
  // A named mask sets both families: "half" keeps 16 bits of IPv4 and 32 of IPv6, "quarter" 8 and
  // 16. A lone number sets IPv4 and leaves IPv6 fully masked, while "32+128" keeps both whole. The
  // last row checks that a time of day with colons is not taken for an IPv6 address.
  const Case cases[] = {
      {"half", "from 192.168.1.20 to 2001:db8:1:2::1", "from 192.168.*.* to 2001:db8::/32"},
      {"quarter", "from 192.168.1.20 to 2001:db8:1:2::1", "from 192.*.*.* to 2001::/16"},
      {"full", "from 192.168.1.20 to 2001:db8:1:2::1", "from [Masked IPv4] to Masked IPv6"},
      {"24", "from 192.168.1.20 to 2001:db8:1:2::1", "from 192.168.1.* to Masked IPv6"},
      {"32+128", "from 192.168.1.20 to 2001:db8:1:2::1", "from 192.168.1.20 to 2001:db8:1:2::1"},
      {"half", "at 12:30:45 nothing", "at 12:30:45 nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // The capture is emptied once the logger exists, so the two lines counted below are the ones
    // recorded in this round.
    auto g = New(base::Context(), Cfg(vorn::common::log::Debug, LogType::Console, false, c.mask));
    ASSERT_TRUE(g) << g.error().Text();
    (void)Console()->Take();
    vorn::log::Record(General(vorn::log::Severity::Info, c.in));
    auto access = std::make_shared<vorn::log::AccessMessage>();
    access->From = serial::Value(std::string("192.168.1.20"));
    vorn::log::Record(access);
    auto lines = Console()->Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Info] " + c.want);
    // Both sides are booleans: the full source address may appear exactly when the mask keeps all
    // 32 bits.
    EXPECT_EQ(lines[1].find("192.168.1.20") != std::string::npos, c.mask == "32+128") << lines[1];
  }
}

TEST_F(LogFeature, BadMasksAndMissingCreatorsFailNew) {
  struct Case {
    std::string mask;
    std::string want;
  };
  // 12 is in range but no multiple of 8, and 40 is a multiple of 8 but above 32, so both limits
  // are hit separately. "24+x" has a valid first half and fails on the second.
  const Case cases[] = {
      {"12", "Log Mask: ipv4 mask must be divisible by 8 and between 0-32"},
      {"40", "Log Mask: ipv4 mask must be divisible by 8 and between 0-32"},
      {"24+x", "invalid syntax"},
      {"y", "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto g = New(base::Context(), Cfg(vorn::common::log::Debug, LogType::None, false, c.mask));
    ASSERT_FALSE(g) << c.mask;
    EXPECT_NE(g.error().Text().find(c.want), std::string::npos) << g.error().Text();
  }
  // An empty half counts as 0 and is not a syntax error.
  EXPECT_EQ(ParseMaskAddress("+64").value(), (std::pair<int, int>{0, 64}));

  // No creator is registered for Event, so New fails; the text must hold both the outer reason and
  // the cause.
  auto event = New(base::Context(), Cfg(vorn::common::log::Debug, LogType::Event));
  ASSERT_FALSE(event);
  EXPECT_NE(event.error().Text().find("failed to initialize access logger"), std::string::npos);
  EXPECT_NE(event.error().Text().find("unable to create log handler for Event"), std::string::npos);
  EXPECT_FALSE(RegisterHandlerCreator(LogType::Event, nullptr));
}

TEST_F(LogFeature, AfterCloseEverythingIsDropped) {
  auto g = New(base::Context(), Cfg(vorn::common::log::Debug, LogType::Console));
  ASSERT_TRUE(g);
  (void)Console()->Take();
  ASSERT_TRUE((*g)->Close());
  // The closing line itself still passes.
  EXPECT_EQ(Console()->Take(), std::vector<std::string>{"[Debug] app/log: Logger closing"});
  // After Close a general message and an access message are both tried, as they take separate
  // loggers.
  errors::LogError(base::Context(), "late");
  vorn::log::Record(std::make_shared<vorn::log::AccessMessage>());
  EXPECT_TRUE(Console()->Take().empty());
}

}  // namespace
}  // namespace vorn::app::log
