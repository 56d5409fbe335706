/*
 * Checks the text of the message types, the way from Record to the registered handler, and the
 * access message carried by a context.
 */
#include "vorn-core/common/log/log.h"

#include "vorn-core/common/log/testutil.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vorn::log {
namespace {

using namespace std::chrono_literals;

struct Dest {
  std::string text;
  std::string String() const { return text; }
};

TEST(AccessMessage, TextForms) {
  AccessMessage plain;
  plain.From = Dest{"tcp:10.0.0.2:5000"};
  plain.To = Dest{"tcp:example.com:443"};
  plain.Status = std::string(AccessAccepted);
  EXPECT_EQ(plain.String(), "from tcp:10.0.0.2:5000 accepted tcp:example.com:443");

  AccessMessage full = plain;
  full.Status = std::string(AccessRejected);
  full.Detour = "block";
  full.Reason = base::Error::New("blocked by rule");
  full.Email = "a@b.c";
  EXPECT_EQ(full.String(), "from tcp:10.0.0.2:5000 rejected tcp:example.com:443 [block] blocked by rule email: a@b.c");

  // An empty reason must not leave a trailing space, so the text equals that of a message without
  // one.
  AccessMessage empty_reason = plain;
  empty_reason.Reason = "";
  EXPECT_EQ(empty_reason.String(), plain.String());
}

TEST(DNSLog, TextForms) {
  DNSLog empty;
  empty.Server = "localhost";
  empty.Status = "got answer:";
  empty.Domain = "example.com";
  EXPECT_EQ(empty.String(), "localhost got answer: example.com -> []");

  DNSLog full = empty;
  full.Result = {Dest{"1.2.3.4"}, Dest{"::1"}};
  // Printed in the largest fitting unit: 1500 microseconds read 1.5ms, and 62500 milliseconds
  // further down read 1m2.5s.
  full.Elapsed = 1500us;
  full.Error = base::Error::New("timeout");
  EXPECT_EQ(full.String(), "localhost got answer: example.com -> [1.2.3.4, ::1] 1.5ms <timeout>");

  full.Elapsed = 62500ms;
  full.Error.reset();
  EXPECT_EQ(full.String(), "localhost got answer: example.com -> [1.2.3.4, ::1] 1m2.5s");
}

TEST(GeneralMessage, SeverityInBrackets) {
  GeneralMessage m(Severity::Warning, "core: started");
  EXPECT_EQ(m.String(), "[Warning] core: started");
  EXPECT_EQ(SeverityName(Severity::Debug), "Debug");
  // A value outside the enumeration falls back to its number.
  EXPECT_EQ(SeverityName(static_cast<Severity>(9)), "9");
}

TEST(Record, GoesToTheRegisteredHandler) {
  testing::LogCapture cap;
  Record(std::make_shared<GeneralMessage>(Severity::Info, "x"));
  cap.Stop();
  // After Stop this message must not turn up in the capture; the expected list holds just the
  // first one.
  Record(std::make_shared<GeneralMessage>(Severity::Info, "dropped"));
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"[Info] x"});
}

TEST(AccessMessage, TravelsInTheContext) {
  EXPECT_EQ(AccessMessageFromContext(base::Context()), nullptr);
  auto msg = std::make_shared<AccessMessage>();
  auto ctx = ContextWithAccessMessage(base::Context(), msg);
  // The same object comes back, not an equal copy, so a field filled in later, such as the
  // outbound, is seen by all who hold the message.
  EXPECT_EQ(AccessMessageFromContext(ctx), msg);
}

}  // namespace
}  // namespace vorn::log
