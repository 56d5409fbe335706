/*
 * Checks the session manager on its own: which ids it hands out, when it refuses a session and
 * what closing does to the sessions it holds. Sessions come either from Allocate, which picks the
 * id, or ready-made through Add, which keeps the id the caller set. Both ways are refused once the
 * manager is closed.
 */
#include "vorn-core/common/mux/session.h"

#include <gtest/gtest.h>

#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::mux {
namespace {

TEST(SessionManagerTest, AllocateHonoursStrategy) {
  auto m = SessionManager::New();
  const ClientStrategy s{.MaxConcurrency = 2, .MaxConnection = 3};
  auto a = m->Allocate(s);
  auto b = m->Allocate(s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(b->ID, 2);
  EXPECT_FALSE(m->Allocate(s));  // two open at once
  ASSERT_TRUE(a->Close(false));
  EXPECT_TRUE(a->done->Done());
  EXPECT_EQ(m->Size(), 1u);
  auto c = m->Allocate(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, 3);
  ASSERT_TRUE(b->Close(false));
  ASSERT_TRUE(c->Close(false));
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_FALSE(m->Allocate(s));  // three over its life, even with none open
  // The two refused calls used up no id: the count is still that of the three sessions handed out.
  EXPECT_EQ(m->Count(), 3);
}

TEST(SessionManagerTest, AddGetRemoveAndClose) {
  auto m = SessionManager::New();
  auto [r, w] = pipe::New();
  auto s = std::make_shared<Session>();
  s->ID = 7;
  // The session gets real pipe ends because closing it also interrupts its input and closes its
  // output.
  s->input = r;
  s->output = w;
  ASSERT_TRUE(m->Add(s));
  EXPECT_EQ(m->Get(7), s);
  EXPECT_FALSE(m->Get(8));
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(m->Closed());
  EXPECT_TRUE(s->IsClosed());
  EXPECT_FALSE(m->Get(7));
  EXPECT_FALSE(m->Add(std::make_shared<Session>()));
  EXPECT_FALSE(m->Allocate({}));
  ASSERT_TRUE(s->Close(false));  // a second close changes nothing
}

TEST(SessionManagerTest, CloseIfNoSessionAndIdle) {
  struct Case {
    const char* name;
    bool open_session;
    size_t noted_size;
    int added_since;
    bool closes;
  };
  const Case cases[] = {
      {"idle whole period", false, 0, 0, true},
      {"had a session at the start", false, 1, 0, false},
      {"added one in between", false, 0, 1, false},
      {"session open now", true, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = SessionManager::New();
    std::shared_ptr<Session> open;
    if (c.open_session) open = m->Allocate({});
    const uint16_t noted = m->Count();
    // Closes each new session at once, so none is open afterwards and only the count, 1 against
    // the noted 0, shows that one existed.
    for (int i = 0; i < c.added_since; i++) ASSERT_TRUE(m->Allocate({})->Close(false));
    EXPECT_EQ(m->CloseIfNoSessionAndIdle(c.noted_size, noted), c.closes);
    EXPECT_EQ(m->Closed(), c.closes);
  }
}

}  // namespace
}  // namespace vorn::mux
