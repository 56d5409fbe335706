#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct HttpStatus {
  int status;
  std::string body;
};

TEST(Error, WrappedTwiceKeepsKindCodeAndPayload) {
  Error leaf = Eof().WithCode("bad_arg").WithPayload(HttpStatus{503, "busy"});
  Error outer = leaf.Wrap("读取失败").Wrap("连接");
  EXPECT_EQ(outer.Text(), "连接: 读取失败: EOF");
  EXPECT_TRUE(outer.Is(ErrorKind::kEndOfStream));
  EXPECT_FALSE(outer.Is(ErrorKind::kTimeout));
  EXPECT_EQ(outer.Code(), "bad_arg");
  ASSERT_NE(outer.As<HttpStatus>(), nullptr);
  EXPECT_EQ(outer.As<HttpStatus>()->status, 503);
  EXPECT_EQ(outer.As<int>(), nullptr);
}

TEST(Error, OuterCodeWins) {
  Error e = Error::New("x").WithCode("inner").Wrap("y").WithCode("outer");
  EXPECT_EQ(e.Code(), "outer");
}

TEST(Error, JoinPrintsEachAndMatchesEach) {
  Error j = Error::Join({Error::New("first"), Timeout().Wrap("second")});
  EXPECT_EQ(j.Text(), "first\nsecond: i/o timeout");
  EXPECT_TRUE(j.Is(ErrorKind::kTimeout));
}

TEST(Error, FromCodeMapsKinds) {
  EXPECT_TRUE(Error::FromCode(std::make_error_code(std::errc::timed_out)).Is(ErrorKind::kTimeout));
  Error refused = Error::FromErrno(ECONNREFUSED, "dial").Wrap("gw");
  EXPECT_TRUE(refused.Is(std::errc::connection_refused));
  EXPECT_FALSE(refused.Is(std::errc::connection_reset));
}

TEST(Error, ResultHelpers) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Fail("nope");
    return 7;
  };
  auto g = [&](bool fail) -> Result<int> {
    BASE_RETURN_IF_ERROR(f(fail));
    return 1;
  };
  EXPECT_EQ(*g(false), 1);
  EXPECT_EQ(g(true).error().Text(), "nope");
}

}  // namespace
}  // namespace base
