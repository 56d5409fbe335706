/*
 * Checks the error records from their text to the lines that reach a log handler. The first tests
 * work on values alone: package paths, record text, matching through base::Error, effective
 * severity, causes and joined errors. The Log tests put a LogCapture in place, call the log
 * functions and compare the captured severities and texts. The expected caller "common/errors"
 * comes from this source file's own path, so the tests need a build that passes a path containing
 * vorn-core/common/errors/.
 */
#include "vorn-core/common/errors/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "vorn-core/common/ctx/ctx.h"
#include "vorn-core/common/log/testutil.h"

namespace vorn::errors {
namespace {

using log::Severity;

// Covers a nested package, a single directory, a relative path that begins with the root, a path
// without the root, and a directory whose name merely ends in the root's name.
TEST(PackageOf, DirectoryBelowTheCoreRoot) {
  EXPECT_EQ(PackageOf("/src/vorn-core/app/dispatcher/default.cpp"), "app/dispatcher");
  EXPECT_EQ(PackageOf("/src/vorn-core/core/instance.cpp"), "core");
  EXPECT_EQ(PackageOf("vorn-core/transport/internet/tcp/dialer.cpp"), "transport/internet/tcp");
  EXPECT_EQ(PackageOf("/src/clientcore/shared/gw/client.cpp"), "");
  EXPECT_EQ(PackageOf("/src/not-vorn-core/x/y.cpp"), "");
}

// Parts are joined without separators, so "a", 1, "b" reads "a1b". The caller and its colon stay
// even when there are no parts, and both go when the caller is empty.
TEST(Error, TextForms) {
  EXPECT_EQ(New("a", 1, "b").String(), "common/errors: a1b");
  EXPECT_EQ(New().String(), "common/errors: ");
  EXPECT_EQ(Error({}, "core").String(), "core: ");
  EXPECT_EQ(Error({"only ", "parts"}, "").String(), "only parts");

  Error inner({"inner"}, "");
  Error outer({"m"}, "app/dispatcher");
  // The record turns into a base::Error here through its conversion operator, and its text becomes
  // the part after " > ".
  outer.Base(inner);
  EXPECT_EQ(outer.String(), "app/dispatcher: m > inner");
  // The session id of a logged record sits in front.
  EXPECT_EQ(base::Error(New("x").Base(base::Error::New("y"))).Text(), "common/errors: x > y");
}

// The end-of-stream error stays the cause of the converted record, so IsEof matches through the
// record and also through a further wrap. RecordOf looks at the top alone: after Wrap the same
// payload is reached through a cause, which gives nullptr and the fallback severity Info.
TEST(Error, StaysMatchableAsABaseError) {
  base::Error e = New("read failed").Base(base::Eof()).AtWarning();
  EXPECT_TRUE(base::IsEof(e));
  EXPECT_EQ(e.Text(), "common/errors: read failed > EOF");
  EXPECT_EQ(GetSeverity(e), Severity::Warning);
  ASSERT_NE(RecordOf(e), nullptr);
  EXPECT_EQ(RecordOf(e)->Caller(), "common/errors");
  EXPECT_TRUE(base::IsEof(Cause(e)));
  EXPECT_EQ(Cause(e).Text(), "EOF");
  // Wrapped by someone else: the record is no longer at the top.
  base::Error wrapped = e.Wrap("outer");
  EXPECT_EQ(RecordOf(wrapped), nullptr);
  EXPECT_EQ(GetSeverity(wrapped), Severity::Info);
  EXPECT_TRUE(base::IsEof(wrapped));
}

TEST(Error, EffectiveSeverity) {
  struct Case {
    const char* name;
    base::Error err;
    Severity want;
  };
  // Lower numbers win. In "debug over info over error" the middle record already counts as Error
  // (1), and that beats the outer Debug (4). In the foreign case Wrap puts an error without a
  // record in between, so the Error below it is not seen and Debug stays.
  const Case cases[] = {
      {"warning over error", New("w").Base(New("e").AtError()).AtWarning(), Severity::Error},
      {"warning over plain error", New("w").Base(base::Error::New("x")).AtWarning(), Severity::Warning},
      {"info over debug", New("i").Base(New("d").AtDebug()), Severity::Info},
      {"debug over info over error", New("d").Base(New("i").Base(New("e").AtError())).AtDebug(), Severity::Error},
      {"stops at a foreign error", New("d").Base(base::Error(New("e").AtError()).Wrap("foreign")).AtDebug(),
       Severity::Debug},
      {"default", New("x"), Severity::Info},
      {"not a record", base::Error::New("x"), Severity::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSeverity(c.err), c.want) << c.name;
}

TEST(Cause, InnermostOfAChain) {
  EXPECT_FALSE(Cause(std::optional<base::Error>()).has_value());
  base::Error deepest = New("c");
  base::Error chain = New("a").Base(New("b").Base(deepest));
  EXPECT_EQ(Cause(chain).Text(), "common/errors: c");
  EXPECT_NE(RecordOf(Cause(chain)), nullptr);
  base::Error plain = base::Error::New("x");
  // An error without a cause is its own innermost cause, and the very same error comes back rather
  // than a new one with equal text.
  EXPECT_TRUE(Cause(plain).SameAs(plain));
}

TEST(Combine, MultierrText) {
  EXPECT_FALSE(Combine(std::optional<base::Error>(), std::optional<base::Error>()).has_value());
  EXPECT_FALSE(Combine().has_value());
  // The unset error in the middle leaves no trace: the text has two members, each followed by the
  // separator, the last one included.
  auto c = Combine(base::Error::New("a"), std::optional<base::Error>(), base::Error::New("b"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Text(), "multierr: a | b | ");
  // A single member is still joined and not returned as it is, yet its kind can be matched through
  // the join.
  EXPECT_TRUE(Combine(base::Eof())->Is(base::ErrorKind::kEndOfStream));
  // A joined error has no single inner error.
  EXPECT_EQ(Cause(*Combine(base::Eof())).Text(), "multierr: EOF | ");
  EXPECT_EQ(CombineAll({}), std::nullopt);
}

// Severity and text of each captured message; every one is a general message around an
// error record.
std::vector<std::pair<Severity, std::string>> Got(const log::testing::LogCapture& cap) {
  std::vector<std::pair<Severity, std::string>> got;
  for (const auto& m : cap.Messages()) {
    // A message of another type fails the expectation and is left out, so the null pointer is not
    // used below.
    auto* g = dynamic_cast<const log::GeneralMessage*>(m.get());
    EXPECT_NE(g, nullptr);
    if (!g) continue;
    EXPECT_NE(g->Content.As<Error>(), nullptr);
    got.emplace_back(g->Severity, m->String());
  }
  return got;
}

// Runs each severity with and without an inner error, over three contexts: an id of 123, no id,
// and an id of 0. The last two must give the same line without a prefix.
TEST(Log, EightFunctionsWithSessionPrefix) {
  log::testing::LogCapture cap;
  const base::Context bg;
  const base::Context with_id = ctx::ContextWithID(bg, 123);
  const base::Context zero_id = ctx::ContextWithID(bg, 0);
  const base::Error inner = New("inner").AtError();

  LogError(with_id, "m", 1);
  LogErrorInner(with_id, inner, "m");
  LogWarning(bg, "w");
  LogWarningInner(zero_id, base::Error::New("plain"), "w");
  LogInfo(zero_id, "i");
  LogInfoInner(bg, inner, "i");
  LogDebug(with_id, "d");
  // The record converts to a temporary base::Error that lives until the end of the statement;
  // DoLog has stored its own copy by then.
  LogDebugInner(with_id, New("x").AtDebug(), "d");
  cap.Stop();

  const std::vector<std::pair<Severity, std::string>> want = {
      {Severity::Error, "[Error] [123] common/errors: m1"},
      {Severity::Error, "[Error] [123] common/errors: m > common/errors: inner"},
      {Severity::Warning, "[Warning] common/errors: w"},
      {Severity::Warning, "[Warning] common/errors: w > plain"},
      {Severity::Info, "[Info] common/errors: i"},
      // An Info line around an Error record is logged as Error.
      {Severity::Error, "[Error] common/errors: i > common/errors: inner"},
      {Severity::Debug, "[Debug] [123] common/errors: d"},
      {Severity::Debug, "[Debug] [123] common/errors: d > common/errors: x"},
  };
  EXPECT_EQ(Got(cap), want);
}

// A handler that takes only warnings and worse: less severe records are not even built, unless
// they wrap a record severe enough to be logged at its severity.
TEST(Log, NothingIsBuiltForAHandlerThatDoesNotWantIt) {
  // With Warning (2) as the limit, Info (3) and Debug (4) are refused. The Debug line around an
  // Error (1) record passes, because Wanted also asks for the inner record's severity.
  log::testing::LogCapture cap(Severity::Warning);
  const base::Context bg;
  struct Case {
    std::function<void()> log;
    bool kept;
  };
  const std::vector<Case> cases = {
      {[&] { LogDebug(bg, "d", 1); }, false},
      {[&] { LogInfo(bg, "i"); }, false},
      {[&] { LogInfoInner(bg, base::Error::New("plain"), "i"); }, false},
      {[&] { LogDebugInner(bg, New("x").AtDebug(), "d"); }, false},
      {[&] { LogDebugInner(bg, New("inner").AtError(), "d"); }, true},
      {[&] { LogWarning(bg, "w"); }, true},
      {[&] { LogError(bg, "e"); }, true},
  };
  size_t kept = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].log();
    if (cases[i].kept) ++kept;
    // The running count is compared after each call, so a failure names the case that caused it.
    EXPECT_EQ(cap.Messages().size(), kept) << "case " << i;
  }
  cap.Stop();
  // Without a handler the limit is Unknown (0), and even Error (1) lies above it.
  EXPECT_FALSE(log::Wants(Severity::Error)) << "no handler, nothing wanted";
}

// A record logged inside a request from package app/dispatcher.
TEST(Log, SessionIdCallerMessageAndInner) {
  // The #line directives below give the logging call another file name, which std::source_location
  // reports. PackageOf turns it into "app/dispatcher", as if the call stood in that package; the
  // second directive ends the effect for the rest of the file.
  log::testing::LogCapture cap;
  const base::Context req = ctx::ContextWithID(base::Context(), 123);
  const base::Error inner = base::Error::New("inner");
#line 1 "/src/vorn-core/app/dispatcher/default.cpp"
  LogInfoInner(req, inner, "m");
#line 200 "errors_test.cpp"
  cap.Stop();
  const auto got = Got(cap);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "[Info] [123] app/dispatcher: m > inner");
}

}  // namespace
}  // namespace vorn::errors
