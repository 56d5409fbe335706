// The body of the tunnel child on pipes of the test's own, with the core replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "clientcore/win/cmd/tov-service/child.h"

namespace tov::service {
namespace {

// The core's adapter goes with the child on every way out after the core started: at the end
// of its input, and when nobody hears the start (the service died meanwhile). A core that did
// not start has released its devices itself.
TEST(TunnelChildBodyTest, TheAdapterGoesWithTheChildOnceTheCoreRan) {
  struct Case {
    const char* name;
    bool parentGone;  // the read end of the child's output is closed before the ready record
    bool coreFails;
    int wantExit;
    bool wantReleased;
  } cases[] = {
      {"the input ends", false, false, 0, true},
      {"nobody hears the start", true, false, 1, true},
      {"the core does not start", false, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const std::string start = R"({"config":{"protocol":"socks"},"phys_index":3})"
                              "\n";
    ASSERT_EQ(::write(in[1], start.data(), start.size()), ssize_t(start.size()));
    ::close(in[1]);
    if (c.parentGone) ::close(out[0]);
    bool released = false;
    childEnv env;
    env.in = in[0];
    env.out = out[1];
    env.errLine = [](const std::string&) {};
    env.applyThreat = [](const childThreat&) {};
    env.setListener = [](std::function<void(const std::string&, int)>) {};
    env.startCore = [&](std::string_view, uint32_t index) -> base::Result<void> {
      EXPECT_EQ(index, 3u);
      if (c.coreFails) return base::Fail("no core");
      return base::Ok();
    };
    env.releaseAdapter = [&] { released = true; };
    EXPECT_EQ(runTunnelChild(env), c.wantExit);
    EXPECT_EQ(released, c.wantReleased);
    ::close(in[0]);
    ::close(out[1]);
    if (!c.parentGone) ::close(out[0]);
  }
}

}  // namespace
}  // namespace tov::service
