// The session keys of a request context and its session id: what every log line about a
// request is prefixed with.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/rand.h"

namespace vorn::ctx {

// The numbered keys under which a request context carries the session records. Each number
// pairs with one value type; together they make a key of their own, distinct from every
// other context key.
enum class SessionKey : int {
  ID = 0,
  Inbound = 1,
  Outbounds = 2,
  Content = 3,
  IsReverseMux = 4,
  Sockopt = 5,
  TrackedConnectionError = 6,
  // 7 is not used.
  TimeoutOnly = 8,
  AllowedNetwork = 9,
  FullHandler = 10,
  MitmAlpn11 = 11,
  MitmServerName = 12,
};

template <SessionKey N, class T>
inline const base::ContextKey<T> kSessionKey{"session key"};

// A request's session id; 0 means that the context carries no session.
using ID = uint32_t;

inline const base::ContextKey<ID>& kSessionIDKey = kSessionKey<SessionKey::ID, ID>;

inline base::Context ContextWithID(const base::Context& ctx, ID id) { return ctx.WithValue(kSessionIDKey, id); }
// The session id, or 0 without one.
inline ID IDFromContext(const base::Context& ctx) {
  const ID* id = ctx.Value(kSessionIDKey);
  return id ? *id : 0;
}

// A random session id other than 0.
inline ID NewID() {
  for (;;) {
    if (const auto id = static_cast<ID>(base::FastUint64() >> 32); id != 0) return id;
  }
}

}  // namespace vorn::ctx
