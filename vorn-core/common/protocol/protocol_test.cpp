#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/protocol/headers.h"
#include "vorn-core/common/protocol/id.h"
#include "vorn-core/common/protocol/server_spec.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::protocol {
namespace {

using ::testing::HasSubstr;

// Fixes the derived key to known bytes, so a change to the salt, the hash or the order of its two
// inputs shows up here.
TEST(ID, KeyDerivation) {
  const auto u = *uuid::ParseString("a3482e88-686a-4a58-8126-99c9df64b7bf");
  const ID id = NewID(u);
  // MD5 over the 16 bytes and the 36-character salt, computed independently.
  const uint8_t want[16] = {0xe7, 0xfc, 0x14, 0xba, 0x19, 0x93, 0x03, 0x25,
                            0x64, 0x89, 0x53, 0xad, 0x9c, 0xe8, 0x6d, 0x7f};
  EXPECT_TRUE(std::equal(id.CmdKey().begin(), id.CmdKey().end(), want));
  EXPECT_EQ(id.String(), "a3482e88-686a-4a58-8126-99c9df64b7bf");
  EXPECT_TRUE(std::equal(id.Bytes().begin(), id.Bytes().end(), u.Bytes().begin()));
  EXPECT_EQ(id.UUID(), u);
  // The same UUID written without dashes parses to an equal value, so the IDs are equal.
  EXPECT_TRUE(id.Equals(NewID(*uuid::ParseString("a3482e88686a4a58812699c9df64b7bf"))));
  const ID other = NewID(uuid::New());
  EXPECT_FALSE(id.Equals(other));
  // Equals compares UUIDs alone, so the keys need a check of their own.
  EXPECT_FALSE(std::equal(id.CmdKey().begin(), id.CmdKey().end(), other.CmdKey().begin()));
}

// Runs through all 256 byte values, so commands without a name are covered too; the cast is well
// defined because the enum has uint8_t as its underlying type.
TEST(RequestCommand, TransferType) {
  for (int c = 0; c < 256; c++) {
    const auto cmd = static_cast<RequestCommand>(c);
    EXPECT_EQ(TransferTypeOf(cmd), c == 0x02 ? TransferType::Packet : TransferType::Stream) << c;
  }
}

// Default initialisation must be enough to get a blank header: a command of 0 equals none of the
// named ones, whose values start at 1.
TEST(RequestHeader, NewHeaderIsAllZero) {
  const RequestHeader h;
  EXPECT_EQ(h.Version, 0);
  EXPECT_EQ(static_cast<uint8_t>(h.Command), 0);
  EXPECT_EQ(static_cast<uint8_t>(h.Option), 0);
  // Also fixes UNKNOWN, the default in the struct, to the number zero.
  EXPECT_EQ(h.Security, 0);
  EXPECT_EQ(h.Port.Value(), 0);
  EXPECT_TRUE(h.Address.Empty());
  EXPECT_EQ(h.User, nullptr);
}

// Mux and reverse commands carry the TCP network as well; UDP alone changes it, while address and
// port stay the same.
TEST(RequestHeader, Destination) {
  RequestHeader h;
  h.Address = net::DomainAddress("example.com");
  h.Port = 443;
  for (auto cmd : {RequestCommand::TCP, RequestCommand::Mux, RequestCommand::Rvs}) {
    h.Command = cmd;
    EXPECT_EQ(h.Destination().String(), "tcp:example.com:443");
  }
  h.Command = RequestCommand::UDP;
  EXPECT_EQ(h.Destination().String(), "udp:example.com:443");
}

TEST(SecurityConfig, GetSecurityType) {
  using namespace ::vorn::common::protocol;
  // The expected value follows the machine the test runs on, so the test holds with or without the
  // AES instructions.
  const SecurityType automatic = HasAESGCMHardwareSupport() ? AES128_GCM : CHACHA20_POLY1305;
  EXPECT_EQ(GetSecurityType(nullptr), automatic);
  SecurityConfig c;
  c.set_type(AUTO);
  EXPECT_EQ(GetSecurityType(&c), automatic);
  // Every listed value must come back untouched, UNKNOWN included: only AUTO or a missing record
  // leads to the automatic choice.
  for (auto t : {UNKNOWN, AES128_GCM, CHACHA20_POLY1305, NONE, ZERO}) {
    c.set_type(t);
    EXPECT_EQ(GetSecurityType(&c), t);
  }
}

// An account whose settings are an endpoint record (any message type serves for a test).
class EndpointAccount final : public Account {
 public:
  explicit EndpointAccount(std::string host) : host_(std::move(host)) {}
  // The cast yields null for an account of another type, which then counts as unequal instead of
  // failing.
  bool Equals(const Account& other) const override {
    auto* o = dynamic_cast<const EndpointAccount*>(&other);
    return o && o->host_ == host_;
  }
  // Builds a fresh message that the caller owns; it is the reverse of the builder registered in
  // SetUpTestSuite.
  std::unique_ptr<google::protobuf::Message> ToProto() const override {
    auto m = std::make_unique<common::net::IPOrDomain>();
    m->set_domain(host_);
    return m;
  }
  const std::string& host() const { return host_; }

 private:
  std::string host_;
};

// Holds the shared registration and a helper that makes users with a given account message.
class UserTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Registering before each test would fail from the
  // second one on, as a repeated registration is refused.
  static void SetUpTestSuite() {
    auto r = RegisterAsAccount<common::net::IPOrDomain>(
        [](const common::net::IPOrDomain& m) -> base::Result<std::shared_ptr<const Account>> {
          // Gives the tests a way to make the builder itself fail, by leaving the domain empty.
          if (m.domain().empty()) return base::Fail("account needs a name");
          return std::make_shared<EndpointAccount>(m.domain());
        });
    ASSERT_TRUE(r.has_value());
  }

  // Takes any message type, so a test can also wrap one that has no builder.
  static User WithAccount(const google::protobuf::Message& account) {
    User u;
    u.set_email("love@example.com");
    u.set_level(3);
    *u.mutable_account() = *serial::ToTypedMessage(&account);
    return u;
  }
};

// Had this builder replaced the first one, the other tests would receive null accounts.
TEST_F(UserTest, RegisteringTwiceIsRefused) {
  auto r = RegisterAsAccount<common::net::IPOrDomain>(
      [](const common::net::IPOrDomain&) -> base::Result<std::shared_ptr<const Account>> { return nullptr; });
  EXPECT_FALSE(r.has_value());
}

TEST_F(UserTest, GetTypedAccount) {
  common::net::IPOrDomain settings;
  settings.set_domain("alice");
  const User u = WithAccount(settings);
  auto account = GetTypedAccount(&u);
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  // The account comes back as its base type; the cast shows that the registered builder made it.
  auto* typed = dynamic_cast<const EndpointAccount*>(account->get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->host(), "alice");
  EXPECT_TRUE((*account)->Equals(EndpointAccount("alice")));
  EXPECT_FALSE((*account)->Equals(EndpointAccount("bob")));

  // The in-memory user takes over email and level and carries the built account in place of the
  // wrapped message.
  auto mu = ToMemoryUser(&u);
  ASSERT_TRUE(mu.has_value());
  EXPECT_EQ((*mu)->Email, "love@example.com");
  EXPECT_EQ((*mu)->Level, 3u);
  EXPECT_TRUE((*mu)->Account->Equals(EndpointAccount("alice")));
}

// Walks through the ways an account can fail, in the order the lookup meets them: nothing to read,
// a builder that refuses, a known message without a builder, and a type name the registry does not
// know. Each has its own error, so a caller can tell a wrong setting from an unknown type.
TEST_F(UserTest, GetTypedAccountFailures) {
  // No user, or no account.
  for (const User* u : {static_cast<const User*>(nullptr), &User::default_instance()}) {
    auto r = GetTypedAccount(u);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "common/protocol: Account is missing");
    EXPECT_EQ(errors::GetSeverity(r.error()), log::Severity::Warning);
  }
  // The builder's own failure comes back unchanged.
  common::net::IPOrDomain nameless;
  // Goes through ToMemoryUser to show that it, too, hands on the builder's error without adding to
  // it.
  const User bad = WithAccount(nameless);
  auto built = ToMemoryUser(&bad);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Text(), "account needs a name");
  // A message type without a builder.
  common::net::PortRange range;
  // PortRange is a real message type, so an instance can be made and the failure comes from the
  // missing builder.
  const User unknown = WithAccount(range);
  auto r = GetTypedAccount(&unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "common/protocol: Unknown account type: vorn.common.net.PortRange");
  // A type name that no message has: the registry's error as it is.
  User missing;
  missing.mutable_account()->set_type("vorn.nothing.Here");
  // Asking the registry directly supplies the expected text, so the test does not depend on its
  // wording.
  auto direct = serial::GetInstance(missing.account());
  ASSERT_FALSE(direct.has_value());
  auto m = GetTypedAccount(&missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), direct.error().Text());
  // The error must keep its kind as well as its text for this check to hold.
  EXPECT_TRUE(serial::IsNotFound(m.error()));
}

// Reuses one endpoint in three states: without a user, with a complete one, and with a user whose
// account is gone.
TEST_F(UserTest, ServerSpecFromEndpoint) {
  ServerEndpoint e;
  *e.mutable_address() = net::NewIPOrDomain(net::ParseAddress("192.0.2.7"));
  // The port field is wider than 16 bits and only the low 16 are kept: 65536 + 443 = 65979, which
  // becomes 443.
  e.set_port(65536 + 443);
  auto spec = NewServerSpecFromPB(e);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->Destination.String(), "tcp:192.0.2.7:443");
  // An endpoint without a user is valid and leaves the pointer null.
  EXPECT_EQ(spec->User, nullptr);

  common::net::IPOrDomain settings;
  settings.set_domain("carol");
  *e.mutable_user() = WithAccount(settings);
  spec = NewServerSpecFromPB(e);
  ASSERT_TRUE(spec.has_value());
  ASSERT_NE(spec->User, nullptr);
  EXPECT_EQ(spec->User->Email, "love@example.com");

  // The user record itself stays present, so this is an error and not the case without a user.
  e.mutable_user()->clear_account();
  spec = NewServerSpecFromPB(e);
  ASSERT_FALSE(spec.has_value());
  EXPECT_THAT(spec.error().Text(), HasSubstr("Account is missing"));
}

}  // namespace
}  // namespace vorn::protocol
