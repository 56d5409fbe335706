#include "vorn-core/common/registry.h"

#include <gtest/gtest.h>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::common {
namespace {

struct Made final : Object {
  std::string carried;
};

// The road of every configured object: envelope, message, object.
base::Result<std::shared_ptr<Object>> Unwrap(const vorn::serial::TypedMessage& tm) {
  auto m = vorn::serial::GetInstance(tm);
  if (!m) return base::Fail(m.error());
  return CreateObject(base::Context(), **m);
}

TEST(Registry, CreatorsByMessageType) {
  int calls = 0;
  vorn::serial::TypedMessage tm;
  tm.set_type("vorn.common.serial.TypedMessage");

  // Known to the descriptor pool, but nobody registered a creator yet.
  auto before = Unwrap(tm);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Text(), "common: vorn.common.serial.TypedMessage is not registered");
  EXPECT_EQ(errors::GetSeverity(before.error()), log::Severity::Error);

  auto creator = [&calls](const base::Context&,
                          const vorn::serial::TypedMessage& c) -> base::Result<std::shared_ptr<Made>> {
    ++calls;
    auto m = std::make_shared<Made>();
    m->carried = c.type();
    return m;
  };
  ASSERT_TRUE(RegisterConfig<vorn::serial::TypedMessage>(creator).has_value());
  auto again = RegisterConfig<vorn::serial::TypedMessage>([](const base::Context&, const vorn::serial::TypedMessage&) {
    return base::Result<std::shared_ptr<Made>>(base::Fail("second creator"));
  });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "common: vorn.common.serial.TypedMessage is already registered");
  EXPECT_EQ(errors::GetSeverity(again.error()), log::Severity::Error);

  // An empty value gives a default message, which the first creator receives.
  auto made = Unwrap(tm);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto typed = std::dynamic_pointer_cast<Made>(*made);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->carried, "");
  EXPECT_EQ(calls, 1);

  vorn::serial::TypedMessage inner;
  inner.set_type("carried");
  auto wrapped = vorn::serial::ToTypedMessage(&inner);
  auto made2 = Unwrap(*wrapped);
  ASSERT_TRUE(made2.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<Made>(*made2)->carried, "carried");
  EXPECT_EQ(calls, 2);

  // An unknown type name fails before any creator is asked.
  vorn::serial::TypedMessage unknown;
  unknown.set_type("vorn.nothing.Config");
  auto none = Unwrap(unknown);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(vorn::serial::IsNotFound(none.error()));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vorn::common
