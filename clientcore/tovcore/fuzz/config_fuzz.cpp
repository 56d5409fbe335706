// Fuzz target of the node description as the tunnel child's core layer reads it, and of
// the core configuration built from it: the input is the description's JSON.
//
// Rules: a description that decodes round-trips through its JSON; whatever configuration
// is built from it serialises and parses back to the same message; every key it decodes
// has 32 bytes.
#include <string>

#include "clientcore/tovcore/config.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/json.h"

namespace {

using namespace tov::tovcore;
using tests::fuzz::Check;

void Serialises(const google::protobuf::Message& m) {
  std::string bytes;
  Check(m.SerializeToString(&bytes), "a built configuration that does not serialise");
  std::unique_ptr<google::protobuf::Message> back(m.New());
  Check(back->ParseFromString(bytes), "a built configuration that does not parse back");
  std::string again;
  Check(back->SerializeToString(&again) && again == bytes, "a built configuration that changes once parsed back");
}

}  // namespace

TOV_FUZZ_TARGET(node_config) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nc = parseNodeConfig(text);
  if (!nc) return 0;
  (void)tests::fuzz::JsonRoundTrip<NodeConfig>(text, base::JsonMode::kStrict, "NodeConfig");
  if (auto c = buildConfig(*nc)) Serialises(*c);
  if (auto c = buildProtectOnly(*nc)) Serialises(*c);
  for (const auto& [k, v] : nc->params) {
    if (auto key = decodeKey(v)) Check(key->empty() || key->size() == 32, "a decoded key of other than 32 bytes");
  }
  (void)parseCIDRs(nc->cn_routes);
  if (nc->split) (void)domainRules(nc->split->domains);
  return 0;
}
