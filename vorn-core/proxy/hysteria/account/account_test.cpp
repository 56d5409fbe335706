/*
 * Checks the credential account and the user table built on it: conversion to and from the
 * protobuf message, and adding, finding and deleting users. Each table test fills its own
 * Validator and goes on with it step by step, so later expectations depend on what earlier calls
 * left behind. Several refused calls are followed by lookups or counts that show the table
 * unchanged.
 */
#include "vorn-core/proxy/hysteria/account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn-core/common/serial/typed_message.h"

namespace vorn::hysteria::account {
namespace {

using ::testing::EndsWith;

// Makes a new object on each call, so users with equal credentials are still distinct; fields
// other than account and e-mail keep their defaults.
Validator::UserPtr User(const std::string& auth, const std::string& email) {
  auto u = std::make_shared<protocol::MemoryUser>();
  u->Account = std::make_shared<const MemoryAccount>(auth);
  u->Email = email;
  return u;
}

TEST(AccountTest, EqualsComparesCredentialBytesAndRoundTrips) {
  MemoryAccount a("pw"), b("pw"), c("pW");
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));
  auto proto = a.ToProto();
  auto* m = dynamic_cast<proxy::hysteria::account::Account*>(proto.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->auth(), "pw");
  EXPECT_TRUE(AsAccount(*m)->Equals(a));
}

TEST(AccountTest, RegisteredBuilderMakesTheAccountOfAUser) {
  ASSERT_TRUE(RegisterAll());
  ASSERT_TRUE(RegisterAll());  // again: harmless
  proxy::hysteria::account::Account a;
  a.set_auth("secret");
  protocol::User user;
  user.set_email("u@x");
  *user.mutable_account() = *serial::ToTypedMessage(&a);
  auto mu = protocol::ToMemoryUser(&user);
  ASSERT_TRUE(mu) << mu.error().Text();
  const auto* acc = dynamic_cast<const MemoryAccount*>((*mu)->Account.get());
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->Auth, "secret");
}

TEST(ValidatorTest, AddDelAndLookups) {
  Validator v;
  ASSERT_TRUE(v.Add(User("a1", "a@x")));
  ASSERT_TRUE(v.Add(User("b1", "")));
  ASSERT_TRUE(v.Add(User("c1", "")));  // users without e-mail never clash

  auto dup = v.Add(User("a2", "a@x"));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Text(), EndsWith("User a@x already exists."));
  // The refused user must not be reachable by credential either, and the count stays at a1, b1 and
  // c1.
  EXPECT_EQ(v.Get("a2"), nullptr);
  EXPECT_EQ(v.GetCount(), 3u);

  EXPECT_EQ(v.Get("a1")->Email, "a@x");
  EXPECT_EQ(v.Get("nope"), nullptr);
  EXPECT_EQ(v.GetByEmail("a@x"), v.Get("a1"));
  EXPECT_EQ(v.GetByEmail(""), nullptr);
  EXPECT_EQ(v.GetAll().size(), 3u);

  struct Case {
    std::string email;
    const char* error;
  };
  // The order matters, as the rows share one table: the third deletes a@x, so the same e-mail in
  // the fourth is no longer found.
  const Case cases[] = {
      {"", "Email must not be empty."},
      {"z@x", "User z@x not found."},
      {"a@x", nullptr},
      {"a@x", "User a@x not found."},
  };
  for (const auto& c : cases) {
    auto r = v.Del(c.email);
    if (c.error) {
      ASSERT_FALSE(r) << c.email;
      EXPECT_THAT(r.error().Text(), EndsWith(c.error));
    } else {
      EXPECT_TRUE(r) << c.email;
    }
  }
  EXPECT_EQ(v.Get("a1"), nullptr);
  // One of three users is gone; b1 and c1 remain, neither of which has an e-mail.
  EXPECT_EQ(v.GetCount(), 2u);
  // The e-mail is free again.
  EXPECT_TRUE(v.Add(User("a3", "a@x")));
}

TEST(ValidatorTest, SameCredentialReplacesTheFirstUser) {
  Validator v;
  ASSERT_TRUE(v.Add(User("k", "one@x")));
  ASSERT_TRUE(v.Add(User("k", "two@x")));
  // Both were accepted because their e-mails differ, but users are held by credential, so the
  // second takes over the entry of k.
  EXPECT_EQ(v.GetCount(), 1u);
  EXPECT_EQ(v.Get("k")->Email, "two@x");
  // The first one's e-mail stays recorded.
  EXPECT_FALSE(v.Add(User("other", "one@x")));
}

TEST(ValidatorTest, RefusesAccountsOfOtherProtocols) {
  // An account type unrelated to MemoryAccount, which Add has to refuse before it records the
  // e-mail.
  struct Other final : protocol::Account {
    bool Equals(const protocol::Account&) const override { return false; }
    std::unique_ptr<google::protobuf::Message> ToProto() const override { return nullptr; }
  };
  auto u = std::make_shared<protocol::MemoryUser>();
  u->Account = std::make_shared<Other>();
  u->Email = "o@x";
  Validator v;
  EXPECT_FALSE(v.Add(u));
  EXPECT_EQ(v.GetCount(), 0u);
  EXPECT_TRUE(v.Add(User("x", "o@x")));  // nothing was recorded
}

}  // namespace
}  // namespace vorn::hysteria::account
