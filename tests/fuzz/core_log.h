// The core's log in fuzz targets: dropped, so that a target runs at the speed of its parser
// rather than of the terminal.
#pragma once

#include "vorn-core/common/log/log.h"

namespace tests::fuzz {

inline void QuietCoreLog() {
  static const bool quiet = [] {
    vorn::log::RegisterHandler(nullptr);
    return true;
  }();
  (void)quiet;
}

}  // namespace tests::fuzz
