#include "vorn-core/common/protocol/user.h"

#include <map>
#include <mutex>
#include <string>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::protocol {

namespace {

struct Builders {
  std::mutex mu;
  std::map<std::string, AsAccount, std::less<>> by_type;
};

Builders& AccountBuilders() {
  static auto* b = new Builders;
  return *b;
}

}  // namespace

base::Result<void> RegisterAsAccount(const google::protobuf::Descriptor* type, AsAccount build) {
  auto& b = AccountBuilders();
  std::lock_guard lk(b.mu);
  if (!b.by_type.emplace(type->full_name(), std::move(build)).second) {
    return base::Fail(errors::New(type->full_name(), " already has an account builder").AtError());
  }
  return base::Ok();
}

base::Result<std::shared_ptr<const Account>> GetTypedAccount(const User* user) {
  if (!user || !user->has_account()) return base::Fail(errors::New("Account is missing").AtWarning());
  auto instance = serial::GetInstance(user->account());
  if (!instance) return base::Fail(std::move(instance).error());
  AsAccount build;
  {
    auto& b = AccountBuilders();
    std::lock_guard lk(b.mu);
    auto it = b.by_type.find((*instance)->GetDescriptor()->full_name());
    if (it != b.by_type.end()) build = it->second;
  }
  if (build) return build(**instance);
  if (dynamic_cast<const Account*>(instance->get())) {
    std::shared_ptr<google::protobuf::Message> owned(std::move(*instance));
    return std::shared_ptr<const Account>(owned, dynamic_cast<const Account*>(owned.get()));
  }
  return base::Fail(errors::New("Unknown account type: ", user->account().type()));
}

base::Result<std::shared_ptr<const MemoryUser>> ToMemoryUser(const User* user) {
  auto account = GetTypedAccount(user);
  if (!account) return base::Fail(std::move(account).error());
  auto u = std::make_shared<MemoryUser>();
  u->Account = std::move(*account);
  u->Email = user->email();
  u->Level = user->level();
  return std::shared_ptr<const MemoryUser>(std::move(u));
}

}  // namespace vorn::protocol
