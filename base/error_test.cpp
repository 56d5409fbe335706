/*
 * Checks errors as returned values: building chains, converting system codes, early returns and
 * classification. The chain tests build a leaf, wrap or join it, and then query the outermost
 * handle, so a pass shows that the lookup reached the causes. The macro tests run inside small
 * lambdas because the macros return from whatever function encloses them. The last tests cover the
 * classifiers case by case and the identity of the shared records.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace base {
namespace {

struct HttpStatus {
  int status;
  std::string body;
};

TEST(Error, WrappedTwiceKeepsKindCodeAndPayload) {
  // Each builder returns a copy, so the calls chain and the attributes gather on one leaf record,
  // beneath the two wraps that follow.
  Error leaf = Eof().WithCode("bad_arg").WithPayload(HttpStatus{503, "busy"});
  Error outer = leaf.Wrap("读取失败").Wrap("连接");
  EXPECT_EQ(outer.Text(), "连接: 读取失败: EOF");
  EXPECT_TRUE(outer.Is(ErrorKind::kEndOfStream));
  EXPECT_FALSE(outer.Is(ErrorKind::kTimeout));
  EXPECT_EQ(outer.Code(), "bad_arg");
  ASSERT_NE(outer.As<HttpStatus>(), nullptr);
  EXPECT_EQ(outer.As<HttpStatus>()->status, 503);
  // The payload lookup matches the exact stored type, so asking for another type gives nullptr,
  // not a conversion.
  EXPECT_EQ(outer.As<int>(), nullptr);
}

TEST(Error, OuterCodeWins) {
  // The first code sits on the cause and the second on the wrapping record, and the nearest one to
  // the outside is returned.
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
  // Matching compares the code itself; carrying some system error is not enough.
  EXPECT_FALSE(refused.Is(std::errc::connection_reset));
}

TEST(Error, ResultHelpers) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Fail("nope");
    return 7;
  };
  auto g = [&](bool fail) -> Result<int> {
    // The macro passes on only the error and drops the value, so g(false) gives 1 and not the 7
    // from f.
    BASE_RETURN_IF_ERROR(f(fail));
    return 1;
  };
  EXPECT_EQ(*g(false), 1);
  EXPECT_EQ(g(true).error().Text(), "nope");
}

TEST(Error, AssignOrReturn) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail("negative");
    return v * 2;
  };
  auto twice = [&](int v) -> Result<std::string> {
    // The first use declares its variable and the second assigns an existing one. For 3 the steps
    // give 6, then 12; for -1 the first parse fails and the second is not reached.
    BASE_ASSIGN_OR_RETURN(int once, parse(v));
    int again = 0;
    BASE_ASSIGN_OR_RETURN(again, parse(once));
    return std::to_string(again);
  };
  EXPECT_EQ(twice(3).value_or(""), "12");
  ASSERT_FALSE(twice(-1).has_value());
  EXPECT_EQ(twice(-1).error().Text(), "negative");
}

// How a failure ended, wherever in the chain it says so.
TEST(Error, Classifier) {
  // FromCode takes a std::error_code, so the Boost codes are converted first.
  const auto asio_eof = std::error_code(boost::system::error_code(boost::asio::error::eof));
  const auto aborted = std::error_code(boost::system::error_code(boost::asio::error::operation_aborted));
  struct Case {
    const char* name;
    Error e;
    bool eof, timeout, cancelled;
  };
  // At most one flag is true in each row, which keeps the three classifiers apart. The last row is
  // number 2 in the generic category (ENOENT); Asio's eof is also 2 in its own category, so a
  // mapping by number alone would fail here.
  const std::vector<Case> cases = {
      {"Eof", Eof(), true, false, false},
      {"wrapped Eof", Eof().Wrap("read").Wrap("copy"), true, false, false},
      {"Asio end of stream", Error::FromCode(asio_eof).Wrap("read"), true, false, false},
      {"unexpected EOF", UnexpectedEof(), false, false, false},
      {"i/o timeout", Timeout().Wrap("read tcp"), false, true, false},
      {"context deadline", DeadlineExceeded(), false, true, false},
      {"ETIMEDOUT", Error::FromErrno(ETIMEDOUT, "dial"), false, true, false},
      {"cancelled", Cancelled().Wrap("wait"), false, false, true},
      {"aborted system operation", Error::FromCode(aborted), false, false, true},
      {"joined", Error::Join({Error::New("x"), Cancelled()}), false, false, true},
      {"plain", Error::New("boom"), false, false, false},
      {"another category's value 2", Error::FromCode(std::error_code(2, std::generic_category())), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEndOfStream(c.e), c.eof) << c.name;
    EXPECT_EQ(IsTimeout(c.e), c.timeout) << c.name;
    EXPECT_EQ(IsCancelled(c.e), c.cancelled) << c.name;
  }
  // A mapped code takes the kind's standard text, not the message of the system category.
  EXPECT_EQ(Error::FromCode(asio_eof).Text(), "EOF");
}

// The sentinels and the empty error are shared records, not made anew per call.
TEST(Error, SentinelsAreShared) {
  EXPECT_TRUE(Eof().SameAs(Eof()));
  EXPECT_TRUE(Timeout().SameAs(Timeout()));
  EXPECT_TRUE(Cancelled().SameAs(Cancelled()));
  EXPECT_TRUE(Error().SameAs(Error()));
  EXPECT_EQ(Error().Text(), "unknown error");
  EXPECT_EQ(Eof().Text(), "EOF");
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
  // Builders copy: the shared record is never changed.
  Error coded = Eof().WithCode("c");
  EXPECT_EQ(Eof().Code(), "");
  EXPECT_EQ(coded.Code(), "c");
}

}  // namespace
}  // namespace base
