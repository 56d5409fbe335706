// Users of the proxy protocols: the protocol's Account, the in-memory user, and the way
// from a User configuration record to both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/error.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/protocol/user.pb.h"

namespace vorn::protocol {

using User = ::vorn::common::protocol::User;

// The protocol-specific part of a user.
class Account : public virtual common::Object {
 public:
  virtual bool Equals(const Account& other) const = 0;
  // The account's configuration message.
  virtual std::unique_ptr<google::protobuf::Message> ToProto() const = 0;
};

// A user in memory; shared and never changed once built.
struct MemoryUser {
  std::shared_ptr<const protocol::Account> Account;
  std::string Email;
  uint32_t Level = 0;
};

// Builds the Account of an account configuration message. Generated message classes take
// no interfaces of ours, so each account message type registers its builder at start-up.
using AsAccount = std::function<base::Result<std::shared_ptr<const Account>>(const google::protobuf::Message&)>;

// Stores the builder for the message type; a second registration of a type is refused.
base::Result<void> RegisterAsAccount(const google::protobuf::Descriptor* type, AsAccount build);
template <class M, class F>
base::Result<void> RegisterAsAccount(F build) {
  AsAccount wrapped = [build = std::move(build)](const google::protobuf::Message& m) {
    return build(static_cast<const M&>(m));
  };
  return RegisterAsAccount(M::descriptor(), std::move(wrapped));
}

// The user's account: decoded from its typed message, then built by the registered
// builder (its result unchanged), or the decoded message itself when it is an Account.
// Fails with "Account is missing" (Warning) without a user or account and with "Unknown
// account type: " and the type name when nothing builds it.
base::Result<std::shared_ptr<const Account>> GetTypedAccount(const User* user);
// A MemoryUser with the user's account, e-mail and level; GetTypedAccount's error as it is.
base::Result<std::shared_ptr<const MemoryUser>> ToMemoryUser(const User* user);

}  // namespace vorn::protocol
