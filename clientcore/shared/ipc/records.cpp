/*
 * Rejects a status whose state is not one of the five known names, or that says connected without
 * an exit reading.
 */
#include "clientcore/shared/ipc/records.h"

#include "base/text.h"

namespace tov::ipc {

base::Result<void> Status::Validate() const {
  if (state != kStateIdle && state != kStateConnecting && state != kStateConnected && state != kStateRecovering &&
      state != kStateFailed) {
    return base::Fail(base::Errorf("ipc: 不认识的状态 %q", state));
  }
  // An exit_label alone does not count as a reading.
  if (state == kStateConnected && !HasExitReading()) {
    return base::Fail("ipc: connected 却没有验过的出口读数 —— 「已连接」必须是测出来的，不是 Start() 没抛异常");
  }
  return base::Ok();
}

}  // namespace tov::ipc
