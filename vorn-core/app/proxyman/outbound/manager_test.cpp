/*
 * Checks the manager's bookkeeping with handlers that only count their starts and closes. The
 * tests add, remove, start and close them in a set order, then compare pointers, lists and
 * counters. They cover which handler is the default, refusal of duplicate tags, listing order, the
 * lifetime of cached selections, and starting and closing.
 */
#include "vorn-core/app/proxyman/outbound/manager.h"

#include <gtest/gtest.h>

#include "vorn-core/common/common.h"

namespace vorn::proxyman::outbound {
namespace {

// A handler without traffic. Its counters show how often the manager started or closed it, and its
// close can be made to fail with a text that names its tag.
class fakeHandler final : public vorn::outbound::Handler {
 public:
  explicit fakeHandler(std::string tag, bool fail_close = false) : tag_(std::move(tag)), failClose_(fail_close) {}
  boost::asio::awaitable<void> Dispatch(base::Context, transport::Link) override { co_return; }
  std::unique_ptr<serial::TypedMessage> ProxySettings() const override { return nullptr; }
  std::unique_ptr<serial::TypedMessage> SenderSettings() const override { return nullptr; }
  base::Result<void> Start() override {
    ++starts;
    return base::Ok();
  }
  base::Result<void> Close() override {
    // Counted before the failure is returned, so a failing close still shows as called.
    ++closes;
    if (failClose_) return base::Fail("close " + tag_ + " failed");
    return base::Ok();
  }
  std::string Tag() const override { return tag_; }
  int starts = 0;
  int closes = 0;

 private:
  std::string tag_;
  bool failClose_;
};

std::shared_ptr<fakeHandler> H(std::string tag, bool fail_close = false) {
  return std::make_shared<fakeHandler>(std::move(tag), fail_close);
}

const base::Context ctx;

TEST(OutboundManager, FirstHandlerIsDefaultUntilRemovedByItsTag) {
  Manager m;
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  auto proxy = H("proxy");
  auto direct = H("direct");
  ASSERT_TRUE(m.AddHandler(ctx, proxy));
  ASSERT_TRUE(m.AddHandler(ctx, direct));
  EXPECT_EQ(m.GetDefaultHandler(), proxy);
  EXPECT_EQ(m.GetHandler("direct"), direct);
  EXPECT_EQ(m.GetHandler("none"), nullptr);

  ASSERT_TRUE(m.RemoveHandler(ctx, "proxy"));
  // "direct" is still registered but doesn't move up; the default stays empty until "block" is
  // added.
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  EXPECT_EQ(m.GetHandler("proxy"), nullptr);
  auto block = H("block");
  ASSERT_TRUE(m.AddHandler(ctx, block));
  EXPECT_EQ(m.GetDefaultHandler(), block);

  auto empty = m.RemoveHandler(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Text().find("not enough information for making a decision"), std::string::npos);
}

// The refusal is tried twice, with a default set and without one, because only the second case
// shows that it happens before the default is chosen.
TEST(OutboundManager, DuplicateTagIsRefusedAndNeverBecomesDefault) {
  Manager m;
  auto x = H("x");
  auto proxy = H("proxy");
  ASSERT_TRUE(m.AddHandler(ctx, x));
  ASSERT_TRUE(m.AddHandler(ctx, proxy));
  auto again = m.AddHandler(ctx, H("proxy"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("existing tag found: proxy"), std::string::npos) << again.error().Text();
  EXPECT_EQ(m.GetHandler("proxy"), proxy);
  EXPECT_EQ(m.GetDefaultHandler(), x);

  // With no default set, a refused handler must not become the default either.
  ASSERT_TRUE(m.RemoveHandler(ctx, "x"));
  ASSERT_EQ(m.GetDefaultHandler(), nullptr);
  EXPECT_FALSE(m.AddHandler(ctx, H("proxy")));
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  EXPECT_EQ(m.GetHandler("proxy"), proxy);
  auto y = H("y");
  ASSERT_TRUE(m.AddHandler(ctx, y));
  EXPECT_EQ(m.GetDefaultHandler(), y);
}

// The tagged handler is added first and still comes last in the list. The two empty tags don't
// collide.
TEST(OutboundManager, UntaggedHandlersAreAllKeptAndListedFirst) {
  Manager m;
  auto tagged = H("t");
  auto u1 = H("");
  auto u2 = H("");
  ASSERT_TRUE(m.AddHandler(ctx, tagged));
  ASSERT_TRUE(m.AddHandler(ctx, u1));
  ASSERT_TRUE(m.AddHandler(ctx, u2));
  auto all = m.ListHandlers(ctx);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], u1);
  EXPECT_EQ(all[1], u2);
  EXPECT_EQ(all[2], tagged);
}

TEST(OutboundManager, SelectByPrefixIsCachedUntilHandlersChange) {
  Manager m;
  for (const char* t : {"proxy", "proxy2", "direct"}) ASSERT_TRUE(m.AddHandler(ctx, H(t)));
  // An untagged handler must not appear in a selection, not even for the empty selector that
  // matches every tag.
  ASSERT_TRUE(m.AddHandler(ctx, H("")));
  struct Case {
    std::vector<std::string> selectors;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"prox"}, {"proxy", "proxy2"}},
      {{""}, {"direct", "proxy", "proxy2"}},
      {{}, {}},
      {{"d", "proxy2"}, {"direct", "proxy2"}},
      {{"x"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(*m.Select(c.selectors), c.want);

  auto cached = m.Select({"prox"});
  // Compares pointers, not contents, so it fails if the list was computed again.
  EXPECT_EQ(m.Select({"prox"}), cached);  // the same shared list
  ASSERT_TRUE(m.AddHandler(ctx, H("proxy3")));
  EXPECT_EQ(*m.Select({"prox"}), (std::vector<std::string>{"proxy", "proxy2", "proxy3"}));

  cached = m.Select({"prox"});
  ASSERT_TRUE(m.RemoveHandler(ctx, "nobody"));
  // The variable still holds the old list, so its address can't be reused and different pointers
  // really mean a new list.
  EXPECT_NE(m.Select({"prox"}), cached);  // recomputed after a removal, even of nothing
  ASSERT_TRUE(m.RemoveHandler(ctx, "proxy"));
  EXPECT_EQ(*m.Select({"prox"}), (std::vector<std::string>{"proxy2", "proxy3"}));
}

TEST(OutboundManager, StartsLateHandlersOnlyWhileRunningAndJoinsCloseFailures) {
  Manager m;
  auto a = H("a", true);
  ASSERT_TRUE(m.AddHandler(ctx, a));
  EXPECT_EQ(a->starts, 0);
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(a->starts, 1);
  // Tagged and untagged handlers are closed in separate loops, so one failing handler of each sort
  // checks that both errors are joined.
  auto b = H("", true);
  ASSERT_TRUE(m.AddHandler(ctx, b));
  EXPECT_EQ(b->starts, 1);

  auto closed = m.Close();
  ASSERT_FALSE(closed);
  const std::string text = closed.error().Text();
  // Finding the word at position 0 means that the text begins with it.
  EXPECT_EQ(text.rfind("multierr", 0), 0u) << text;
  EXPECT_NE(text.find("close a failed"), std::string::npos) << text;
  // Two spaces, because the tag between them is empty.
  EXPECT_NE(text.find("close  failed"), std::string::npos) << text;
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);

  auto c = H("c");
  ASSERT_TRUE(m.AddHandler(ctx, c));
  // Close ended the running state, so this late handler is kept but not started.
  EXPECT_EQ(c->starts, 0);
}

}  // namespace
}  // namespace vorn::proxyman::outbound
