// The package's shared parts: the HTTP account of a proxy user, the credential check of the
// server and the registration of the client's and the server's creators.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/proxy/http/config.pb.h"

namespace vorn::http {

// The user's protocol account: only the username is compared.
class Account final : public protocol::Account {
 public:
  explicit Account(proxy::http::Account a) : a_(std::move(a)) {}
  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;
  const proxy::http::Account& Proto() const { return a_; }

 private:
  proxy::http::Account a_;
};

// Whether the accounts map the username to exactly this password; the password is compared
// in constant time.
bool HasAccount(const proxy::http::ServerConfig& config, const std::string& username, const std::string& password);

// Registers the account builder and the creators of ClientConfig and ServerConfig; calling
// it again does nothing.
base::Result<void> RegisterAll();

}  // namespace vorn::http
