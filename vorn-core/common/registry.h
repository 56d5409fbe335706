// The object registry: one creator per configuration message type, registered at program
// start by each package's RegisterAll, and CreateObject, which turns a configuration
// message into a live object through it.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/common.h"

namespace vorn::common {

// Makes the object of a configuration message; the context given by the core instance
// holds the instance.
using ConfigCreator = std::function<base::Result<std::shared_ptr<Object>>(const base::Context& ctx,
                                                                          const google::protobuf::Message& config)>;

// Stores the creator for the message type. A second registration of a type is refused
// (Error severity, "<type> is already registered") and the first creator stays.
base::Result<void> RegisterConfig(const google::protobuf::Descriptor* type, ConfigCreator creator);

// The same with a creator that takes the concrete message type:
//   RegisterConfig<Config>([](const base::Context& ctx, const Config& c) { return New(ctx, c); });
// `F` returns base::Result<std::shared_ptr<X>> with X an Object.
template <class M, class F>
requires std::is_base_of_v<google::protobuf::Message, M> base::Result<void> RegisterConfig(F creator) {
  ConfigCreator wrapped = [creator = std::move(creator)](
                              const base::Context& ctx,
                              const google::protobuf::Message& config) -> base::Result<std::shared_ptr<Object>> {
    const auto* typed = dynamic_cast<const M*>(&config);
    if (!typed) return base::Fail("configuration is not a " + M::descriptor()->full_name());
    auto made = creator(ctx, *typed);
    if (!made) return base::Fail(std::move(made).error());
    return std::shared_ptr<Object>(std::move(*made));
  };
  return RegisterConfig(M::descriptor(), std::move(wrapped));
}

// For test builds that stand in for a part: the creator takes the type's place for good. A
// RegisterConfig of the type, before or after, changes nothing and is not refused, so the
// packages' own start-up registration stays fatal on every other refusal.
void RegisterConfigOverride(const google::protobuf::Descriptor* type, ConfigCreator creator);
template <class M, class F>
requires std::is_base_of_v<google::protobuf::Message, M>
void RegisterConfigOverride(F creator) {
  ConfigCreator wrapped = [creator = std::move(creator)](
                              const base::Context& ctx,
                              const google::protobuf::Message& config) -> base::Result<std::shared_ptr<Object>> {
    const auto* typed = dynamic_cast<const M*>(&config);
    if (!typed) return base::Fail("configuration is not a " + M::descriptor()->full_name());
    auto made = creator(ctx, *typed);
    if (!made) return base::Fail(std::move(made).error());
    return std::shared_ptr<Object>(std::move(*made));
  };
  RegisterConfigOverride(M::descriptor(), std::move(wrapped));
}

// Finds the creator by the message's type and returns what it returns; a type without one
// fails (Error severity, "<type> is not registered").
base::Result<std::shared_ptr<Object>> CreateObject(const base::Context& ctx, const google::protobuf::Message& config);

}  // namespace vorn::common
