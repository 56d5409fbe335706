/*
 * Builds in-memory Hysteria accounts from their configured form and keeps the server's user table.
 * Users are stored by credential, so that lookup is direct, while finding one by e-mail walks the
 * table. A separate set of e-mails serves the duplicate check, and one mutex guards both
 * containers.
 */
#include "vorn-core/proxy/hysteria/account/account.h"

#include "vorn-core/common/errors/errors.h"

namespace vorn::hysteria::account {

bool MemoryAccount::Equals(const protocol::Account& other) const {
  // The pointer cast gives null for another account type, which then compares unequal instead of
  // throwing.
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o != nullptr && o->Auth == Auth;
}

std::unique_ptr<google::protobuf::Message> MemoryAccount::ToProto() const {
  auto m = std::make_unique<proxy::hysteria::account::Account>();
  m->set_auth(Auth);
  return m;
}

std::shared_ptr<const MemoryAccount> AsAccount(const proxy::hysteria::account::Account& a) {
  return std::make_shared<const MemoryAccount>(a.auth());
}

base::Result<void> RegisterAll() {
  // A local static is initialised once even with concurrent callers, and later calls get the same
  // stored result, a failure included.
  static const base::Result<void> once = protocol::RegisterAsAccount<proxy::hysteria::account::Account>(
      [](const proxy::hysteria::account::Account& a) -> base::Result<std::shared_ptr<const protocol::Account>> {
        return AsAccount(a);
      });
  return once;
}

base::Result<void> Validator::Add(UserPtr user) {
  if (!user) return base::Fail(errors::New("user is nil"));
  // A user without an account gives null here too and is refused.
  const auto* acc = dynamic_cast<const MemoryAccount*>(user->Account.get());
  if (acc == nullptr) return base::Fail(errors::New("account is not a hysteria account"));
  std::lock_guard lk(mutex_);
  if (!user->Email.empty()) {
    // Checked before anything is stored, so a refused duplicate changes nothing.
    if (emails_.contains(user->Email)) return base::Fail(errors::New("User ", user->Email, " already exists."));
    emails_.insert(user->Email);
  }
  users_[acc->Auth] = std::move(user);
  return base::Ok();
}

base::Result<void> Validator::Del(const std::string& email) {
  if (email.empty()) return base::Fail(errors::New("Email must not be empty."));
  std::lock_guard lk(mutex_);
  if (!emails_.contains(email)) return base::Fail(errors::New("User ", email, " not found."));
  emails_.erase(email);
  // The key is the credential, so the e-mail has to be searched for.
  for (auto it = users_.begin(); it != users_.end(); ++it) {
    if (it->second->Email == email) {
      users_.erase(it);
      break;
    }
  }
  return base::Ok();
}

Validator::UserPtr Validator::Get(const std::string& auth) const {
  std::lock_guard lk(mutex_);
  auto it = users_.find(auth);
  return it == users_.end() ? nullptr : it->second;
}

Validator::UserPtr Validator::GetByEmail(const std::string& email) const {
  // Users may have no e-mail, and an empty search text would match one of them.
  if (email.empty()) return nullptr;
  std::lock_guard lk(mutex_);
  for (const auto& [_, u] : users_) {
    if (u->Email == email) return u;
  }
  return nullptr;
}

// The result is a snapshot in no fixed order; its shared pointers stay valid after a later Del.
std::vector<Validator::UserPtr> Validator::GetAll() const {
  std::lock_guard lk(mutex_);
  std::vector<UserPtr> out;
  out.reserve(users_.size());
  for (const auto& [_, u] : users_) out.push_back(u);
  return out;
}

size_t Validator::GetCount() const {
  std::lock_guard lk(mutex_);
  return users_.size();
}

}  // namespace vorn::hysteria::account
