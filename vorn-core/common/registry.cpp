#include "vorn-core/common/registry.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "vorn-core/common/errors/errors.h"

namespace vorn::common {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, ConfigCreator, std::less<>> creators;
  std::set<std::string, std::less<>> overridden;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

base::Result<void> RegisterConfig(const google::protobuf::Descriptor* type, ConfigCreator creator) {
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  if (r.overridden.contains(type->full_name())) return base::Ok();
  auto [it, added] = r.creators.try_emplace(type->full_name(), std::move(creator));
  if (!added) return base::Fail(errors::New(type->full_name(), " is already registered").AtError());
  return base::Ok();
}

void RegisterConfigOverride(const google::protobuf::Descriptor* type, ConfigCreator creator) {
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  r.creators.insert_or_assign(type->full_name(), std::move(creator));
  r.overridden.insert(type->full_name());
}

base::Result<std::shared_ptr<Object>> CreateObject(const base::Context& ctx, const google::protobuf::Message& config) {
  const std::string& type = config.GetDescriptor()->full_name();
  ConfigCreator creator;
  {
    Registry& r = TheRegistry();
    std::lock_guard lk(r.mu);
    auto it = r.creators.find(type);
    if (it == r.creators.end()) return base::Fail(errors::New(type, " is not registered").AtError());
    creator = it->second;
  }
  return creator(ctx, config);
}

}  // namespace vorn::common
