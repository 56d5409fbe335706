/*
 * Supplies the sniffers' two shared errors; ErrNoClue hands on the undecided error of common
 * instead of making its own.
 */
#include "vorn-core/common/protocol/sniff/sniff.h"

#include "vorn-core/common/common.h"

namespace vorn::sniff {

const base::Error& ErrNoClue() { return common::ErrUndecided(); }

const base::Error& ErrProtoNeedMoreData() {
  static const base::Error* const e = new base::Error(
      base::Error::New("protocol matches, but need more data to complete sniffing"));  // never destroyed
  return *e;
}

}  // namespace vorn::sniff
