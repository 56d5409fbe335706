// Context marks of the Hysteria 2 transport: the datagram mark (a UDP request, or a
// listener that carries UDP) and the server's user table.
#pragma once

#include <memory>

#include "base/context.h"
#include "vorn-core/proxy/hysteria/account/account.h"

namespace vorn::hysteria::ctx {

struct DatagramMark {};
inline const base::ContextKey<DatagramMark> kDatagram{"hysteria datagram"};
inline const base::ContextKey<std::shared_ptr<account::Validator>> kValidator{"hysteria validator"};

inline base::Context ContextWithRequireDatagram(const base::Context& c) {
  return c.WithValue(kDatagram, DatagramMark{});
}
inline bool RequireDatagram(const base::Context& c) { return c.Value(kDatagram) != nullptr; }

inline base::Context ContextWithValidator(const base::Context& c, std::shared_ptr<account::Validator> v) {
  return c.WithValue(kValidator, std::move(v));
}
inline std::shared_ptr<account::Validator> ValidatorFromContext(const base::Context& c) {
  const auto* v = c.Value(kValidator);
  return v ? *v : nullptr;
}

// An inbound that owns the user table its "hysteria" listener authenticates against; the
// inbound worker puts the table and the datagram mark on the listener's context.
class ValidatorSource {
 public:
  virtual ~ValidatorSource() = default;
  virtual std::shared_ptr<account::Validator> HysteriaInboundValidator() const = 0;
};

}  // namespace vorn::hysteria::ctx
