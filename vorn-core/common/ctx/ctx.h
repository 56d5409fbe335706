// The session id of a request context: what every log line about a request is prefixed
// with.
#pragma once

#include <cstdint>

#include "base/context.h"

namespace vorn::ctx {

// A request's session id; 0 means that the context carries no session.
using ID = uint32_t;

inline const base::ContextKey<ID> kSessionIDKey{"session id"};

inline base::Context ContextWithID(const base::Context& ctx, ID id) { return ctx.WithValue(kSessionIDKey, id); }
// The session id, or 0 without one.
inline ID IDFromContext(const base::Context& ctx) {
  const ID* id = ctx.Value(kSessionIDKey);
  return id ? *id : 0;
}

}  // namespace vorn::ctx
