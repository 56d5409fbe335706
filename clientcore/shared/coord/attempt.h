// What one pass of the connect task carries, and the pure rules of an attempt: legs, dial
// time-outs, rounds and the verification budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "clientcore/shared/coord/deps.h"
#include "clientcore/shared/gw/api.h"

namespace tov::coord {

// The heal record of a pass: broken beats in a row and heals since the last healthy beat.
struct healRecord {
  static constexpr int kThreshold = 3;
  int64_t limit = 4;  // heals allowed without a healthy beat in between
  int broken = 0;
  int64_t heals = 0;
};

// How a connected phase, a pause or a step of the rotation ends.
enum class phaseResult {
  stop,       // the attempt ends quietly
  again,      // the pass ends and asks for another (no server id, automatic)
  cont,       // the rotation goes on with the attempts it has left
  restart,    // a new rotation with a full budget
  connected,  // run the connected phase with the pass's reading
  pause,      // the dedicated exit is down: pause with the current leg
};

// One pass of the connect task.
struct pass {
  base::Context ctx;
  uint64_t gen = 0;
  gw::Bootstrap bundle;
  bool cached = false;  // the bundle came from the cache
  gw::Node node;
  std::vector<gw::Endpoint> legs;
  int64_t budget = 0;   // rounds × legs
  int64_t counter = 0;  // every attempt of the pass, across rotations
  bool diagnosed = false;
  healRecord heal;
  gw::Endpoint leg;    // the current leg
  Reading reading;     // the last exit reading
  uint64_t owner = 0;  // the tunnel this pass brought up last
};

// A beat of the heartbeat.
enum class beatOutcome { healthy, broken, offline };
struct beatResult {
  beatOutcome outcome = beatOutcome::broken;
  int64_t rtt_ms = 0;
  Reading reading;
};

// The server with that id: the dedicated exit for "__dedicated__", else the first server of
// the list with exactly that id; none for no bundle or an empty id.
std::optional<gw::Node> findNode(const gw::Bootstrap* b, const std::string& id);
// The legs the policy enables, in the policy's order.
std::vector<gw::Endpoint> enabledLegs(const gw::Node& node, const gw::ProtocolPolicy& policy);
// The dial time-out of a protocol's leg: the policy's value when above 0, held within 1 to
// 60 s, else 6 s.
base::Duration dialTimeoutFor(const gw::ProtocolPolicy& policy, const std::string& protocol);
// Rounds of a rotation: "manual_rounds" (2) or "auto_rounds" (4), the policy's value when at
// least 1, at most 10.
int64_t roundsFor(const gw::ProtocolPolicy& policy, bool manual);
// The verification budget of a leg: `base` scaled by how much slower the leg's dial
// time-out is than the fastest enabled protocol's, between `base` and four times `base`.
base::Duration verifyBudgetFor(base::Duration base, const std::string& protocol, const gw::ProtocolPolicy& policy);

}  // namespace tov::coord
