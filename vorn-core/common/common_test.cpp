/*
 * Checks closing and interrupting of objects, the shared undecided error and the calls that stop
 * the process. The fakes write to a Recorder owned by the test, so a test sees which method ran
 * and in what order. They hold it by raw pointer, so it is declared before them and outlives them.
 */
#include "vorn-core/common/common.h"

#include <gtest/gtest.h>

#include "vorn-core/common/errors/errors.h"

namespace vorn::common {
namespace {

struct Recorder {
  std::vector<std::string> calls;
};

struct Member final : Closable {
  Member(Recorder* r, std::string n, bool f) : rec(r), name(std::move(n)), fail(f) {}
  Recorder* rec;
  std::string name;
  bool fail;
  // The call is recorded before the failure is returned, so a failing close still shows up in the
  // order.
  base::Result<void> Close() override {
    rec->calls.push_back("close " + name);
    if (fail) return base::Fail(name + " failed");
    return base::Ok();
  }
};

struct Both final : Closable, Interruptible {
  explicit Both(Recorder* r) : rec(r) {}
  Recorder* rec;
  base::Result<void> Close() override {
    rec->calls.push_back("close");
    return base::Ok();
  }
  void Interrupt() override { rec->calls.push_back("interrupt"); }
};

// Neither closable nor interruptible: Close and Interrupt must both succeed on it without doing
// anything.
struct Plain : Object {};

TEST(ChainedClosable, ClosesEveryMemberAndReportsAllFailures) {
  Recorder rec;
  // Failing members stand on both sides of a working one, so a chain that stopped at the first
  // failure would miss b and c.
  ChainedClosable chain({std::make_shared<Member>(&rec, "a", true), std::make_shared<Member>(&rec, "b", false),
                         std::make_shared<Member>(&rec, "c", true)});
  auto r = chain.Close();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"close a", "close b", "close c"}));
  ASSERT_FALSE(r.has_value());
  // The separator follows each failure, the last one too, and b leaves no trace in the text.
  EXPECT_EQ(r.error().Text(), "multierr: a failed | c failed | ");
  EXPECT_TRUE(ChainedClosable().Close().has_value());
}

TEST(Close, InterruptPrefersInterruptAndCloseOnlyCloses) {
  Recorder rec;
  auto both = std::make_shared<Both>(&rec);
  EXPECT_TRUE(Interrupt(both).has_value());
  EXPECT_EQ(rec.calls, std::vector<std::string>{"interrupt"});
  // Through the root type the interfaces are found at run time.
  std::shared_ptr<Object> as_object = both;
  EXPECT_TRUE(Close(as_object).has_value());
  EXPECT_TRUE(Interrupt(as_object).has_value());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"interrupt", "close", "interrupt"}));

  auto member = std::make_shared<Member>(&rec, "m", true);
  std::shared_ptr<Object> m_obj = member;
  EXPECT_FALSE(Interrupt(m_obj).has_value());  // not interruptible: closed
  EXPECT_EQ(rec.calls.back(), "close m");

  std::shared_ptr<Object> plain = std::make_shared<Plain>();
  EXPECT_TRUE(Close(plain).has_value());
  EXPECT_TRUE(Interrupt(plain).has_value());
  std::shared_ptr<Object> none;
  EXPECT_TRUE(CloseIfExists(none).has_value());
  EXPECT_TRUE(Close(none).has_value());
}

TEST(ErrUndecided, SharedRecord) {
  EXPECT_EQ(ErrUndecided().Text(), "common: not enough information for making a decision");
  EXPECT_EQ(errors::GetSeverity(ErrUndecided()), log::Severity::Info);
  EXPECT_TRUE(ErrUndecided().SameAs(ErrUndecided()));
}

TEST(MustDeathTest, StopsWithTheError) {
  Must(base::Ok());
  EXPECT_EQ(Must2(base::Result<int>(7)), 7);
  EXPECT_DEATH(Must(base::Result<void>(base::Fail("registration failed"))), "panic: registration failed");
}

TEST(PanicDeathTest, WritesTheMessageAsItIs) {
  // The ^ pins the start of the output: a string is written without a prefix, while an Error gets
  // "panic: " in front.
  EXPECT_DEATH(Panic("crypto/aes: invalid key size 20"), "^crypto/aes: invalid key size 20");
  EXPECT_DEATH(Panic(base::Error::New("x")), "^panic: x");
}

}  // namespace
}  // namespace vorn::common
