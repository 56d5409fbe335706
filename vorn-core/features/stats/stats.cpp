/*
 * Supplies the no-op manager's failing registrations and the two get-or-register helpers. The
 * helpers look a name up first and register only when nothing is found, so an existing object is
 * returned even by a manager that refuses duplicate names.
 */
#include "vorn-core/features/stats/stats.h"

#include "vorn-core/common/errors/errors.h"

namespace vorn::stats {

namespace {

const base::Error& NotImplemented() {
  // Built once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const base::Error* e = new base::Error(errors::New("not implemented"));
  return *e;
}

}  // namespace

base::Result<std::shared_ptr<Channel>> NoopManager::RegisterChannel(const std::string&) {
  return base::Fail(NotImplemented());
}

base::Result<std::shared_ptr<Counter>> NoopManager::RegisterCounter(const std::string&) {
  return base::Fail(NotImplemented());
}

base::Result<std::shared_ptr<OnlineMap>> NoopManager::RegisterOnlineMap(const std::string&) {
  return base::Fail(NotImplemented());
}

base::Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, const std::string& name) {
  if (auto c = m.GetCounter(name)) return c;
  return m.RegisterCounter(name);
}

base::Result<std::shared_ptr<OnlineMap>> GetOrRegisterOnlineMap(Manager& m, const std::string& name) {
  if (auto om = m.GetOnlineMap(name)) return om;
  return m.RegisterOnlineMap(name);
}

}  // namespace vorn::stats
