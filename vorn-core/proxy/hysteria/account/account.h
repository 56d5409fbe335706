// Hysteria 2 accounts and the server's user table, found by credential.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/proxy/hysteria/account/config.pb.h"

namespace vorn::hysteria::account {

class MemoryAccount final : public protocol::Account {
 public:
  explicit MemoryAccount(std::string auth) : Auth(std::move(auth)) {}
  // True for another Hysteria account with the same credential bytes.
  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;

  const std::string Auth;
};

std::shared_ptr<const MemoryAccount> AsAccount(const proxy::hysteria::account::Account& a);

// Registers the account builder. Later calls do nothing.
base::Result<void> RegisterAll();

// The user table: users by credential, with unique e-mails among those that have one.
class Validator {
 public:
  using UserPtr = std::shared_ptr<const protocol::MemoryUser>;

  base::Result<void> Add(UserPtr user);
  base::Result<void> Del(const std::string& email);
  UserPtr Get(const std::string& auth) const;
  UserPtr GetByEmail(const std::string& email) const;
  std::vector<UserPtr> GetAll() const;
  size_t GetCount() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> emails_;
  std::unordered_map<std::string, UserPtr> users_;
};

}  // namespace vorn::hysteria::account
