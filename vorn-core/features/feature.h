// Feature: a service of the core, found by its kind.
#pragma once

#include <typeindex>
#include <typeinfo>

#include "base/error.h"
#include "vorn-core/common/common.h"

namespace vorn::features {

// The identity of a feature interface; every implementation of one interface gives the
// same kind.
using Kind = std::type_index;
template <class Interface>
Kind KindOf() {
  return Kind(typeid(Interface));
}

class Feature : public virtual common::Closable {
 public:
  virtual base::Result<void> Start() = 0;
  virtual Kind Type() const = 0;
};

}  // namespace vorn::features
