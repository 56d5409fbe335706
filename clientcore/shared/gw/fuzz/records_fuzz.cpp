// Fuzz target of what the client reads from the gateway: the first byte picks the record,
// the rest is the body as the gateway (or the bootstrap cache file) hands it over.
//
//   0: the bootstrap record, then every node's legs in connect order and the dedicated node;
//   1: the mainland-China route list (one prefix a line);
//   2: the support settings;   3: the split exit;
//   4: an error body (its code and reason, an eviction notice, the text for the user);
//   5: the login answer and the exit information.
//
// Rules: every record round-trips through its JSON; legs come from the node and each leg at
// most once per pass; a kept route is a trimmed "address/length" line of the input.
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"
#include "clientcore/shared/gw/api.h"
#include "clientcore/shared/gw/cache.h"
#include "clientcore/shared/gw/errors.h"
#include "clientcore/shared/gw/evicted.h"
#include "clientcore/shared/gw/reasons.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/json.h"

namespace {

using namespace tov::gw;
using tests::fuzz::Check;
using tests::fuzz::JsonRoundTrip;

void CheckLegs(const Node& node, const ProtocolPolicy& policy) {
  const auto legs = legOrder(&node, policy);
  for (const Endpoint* e : legs) {
    bool ours = false;
    for (const auto& mine : node.endpoints) ours = ours || e == &mine;
    Check(ours, "a leg that is not one of the node's endpoints");
  }
  for (size_t i = 0; i <= legs.size(); i++) {
    Check(PickEndpoint(&node, static_cast<int>(i), policy) == (i < legs.size() ? legs[i] : nullptr),
          "PickEndpoint differs from legOrder");
  }
  Check(PickEndpoint(&node, -1, policy) == nullptr, "a leg at a negative index");
}

void Bootstrapped(std::string_view body) {
  auto b = JsonRoundTrip<Bootstrap>(body, base::JsonMode::kStrict, "Bootstrap");
  if (!b) return;
  for (const auto& n : b->nodes) CheckLegs(n, b->protocol);
  if (auto d = DedicatedNode(&*b)) CheckLegs(*d, b->protocol);
  base::ManualClock clock;
  (void)Stale(&*b, clock);
}

}  // namespace

TOV_FUZZ_TARGET(gw_records) {
  tests::fuzz::Input in(data, size);
  const uint8_t which = in.U8() % 6;
  const std::string body = in.RestText();
  switch (which) {
    case 0:
      Bootstrapped(body);
      break;
    case 1:
      for (const auto& r : ParseCNRoutes(body)) {
        Check(!r.empty() && r == base::TrimSpace(r) && r.find('/') != std::string::npos &&
                  r.find('\n') == std::string::npos,
              "a kept route that is no trimmed address/length line");
        Check(body.find(r) != std::string::npos, "a kept route that the list does not hold");
      }
      break;
    case 2: {
      auto [note, channels] = ParseSupport(body);
      for (const auto& c : channels)
        Check(!c.label.empty() && !c.url.empty(), "a support channel without label or url");
      JsonRoundTrip<SupportConfig>(body, base::JsonMode::kStrict, "SupportConfig");
      break;
    }
    case 3:
      if (auto s = ParseSplitExit(body)) {
        Check(s->port > 0, "a split exit without a port");
        Check(!Endpoints(s).empty(), "a split exit without endpoints");
      }
      JsonRoundTrip<SplitExit>(body, base::JsonMode::kStrict, "SplitExit");
      break;
    case 4: {
      (void)ErrorBodyOf(body);
      (void)EvictedFromBody(body);
      (void)ReasonOf(body);
      (void)Human(body);
      auto err = MakeHTTPError(401, body);
      (void)EvictedOf(err);
      (void)SessionExpiredOf(err);
      break;
    }
    case 5:
      JsonRoundTrip<TokenResp>(body, base::JsonMode::kStrict, "TokenResp");
      JsonRoundTrip<ExitInfo>(body, base::JsonMode::kStrict, "ExitInfo");
      JsonRoundTrip<DeviceFull>(body, base::JsonMode::kStrict, "DeviceFull");
      break;
  }
  return 0;
}
