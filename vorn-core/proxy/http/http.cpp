/*
 * Wraps the protobuf account for the protocol layer, checks a username and password against a
 * server's account map, and registers the creators that turn account, client and server configs
 * into objects. RegisterAll has to run before the registry can build any of these types.
 */
#include "vorn-core/proxy/http/http.h"

#include "vorn-core/common/registry.h"
#include "vorn-core/proxy/http/client.h"
#include "vorn-core/proxy/http/server.h"

namespace vorn::http {

// The cast gives null for an account of another type, which then compares unequal.
bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->a_.username() == a_.username();
}

std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  return std::make_unique<proxy::http::Account>(a_);
}

bool HasAccount(const proxy::http::ServerConfig& config, const std::string& username, const std::string& password) {
  const auto it = config.accounts().find(username);
  if (it == config.accounts().end()) return false;
  // Every byte is looked at whatever the first difference, so the time tells nothing.
  const std::string& want = it->second;
  const size_t n = std::max(want.size(), password.size());
  unsigned diff = want.size() == password.size() ? 0 : 1;
  // Runs to the longer length and reads zero past the shorter end. The length difference is
  // already in diff, so a trailing zero byte in one string cannot make the two match.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    const unsigned char b = i < password.size() ? static_cast<unsigned char>(password[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

base::Result<void> RegisterAll() {
  // The initializer runs once even with concurrent callers. Its result is kept, so a failure is
  // returned again on later calls, not retried.
  static const base::Result<void> once = []() -> base::Result<void> {
    auto a = protocol::RegisterAsAccount<proxy::http::Account>(
        [](const proxy::http::Account& a) -> base::Result<std::shared_ptr<const protocol::Account>> {
          return std::make_shared<const Account>(a);
        });
    if (!a) return a;
    auto c = common::RegisterConfig<proxy::http::ClientConfig>(
        [](const base::Context& ctx, const proxy::http::ClientConfig& c) -> base::Result<std::shared_ptr<Client>> {
          return NewClient(ctx, c);
        });
    if (!c) return c;
    return common::RegisterConfig<proxy::http::ServerConfig>(
        [](const base::Context& ctx, const proxy::http::ServerConfig& c) -> base::Result<std::shared_ptr<Server>> {
          return NewServer(ctx, c);
        });
  }();
  return once;
}

}  // namespace vorn::http
