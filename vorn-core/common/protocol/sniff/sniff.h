// What content sniffers answer: a result with a protocol name and a domain, or one of two
// shared errors compared by identity (no clue yet; protocol matches but more data is
// needed), or any other error, which rules the protocol out.
#pragma once

#include <string>

#include "base/error.h"

namespace vorn::sniff {

class SniffResult {
 public:
  virtual ~SniffResult() = default;
  virtual std::string Protocol() const = 0;
  // Empty when the protocol carries none.
  virtual std::string Domain() const = 0;
};

// "not enough information for making a decision": the sniffer cannot tell yet.
const base::Error& ErrNoClue();
// "protocol matches, but need more data to complete sniffing".
const base::Error& ErrProtoNeedMoreData();

inline bool IsNoClue(const base::Error& e) { return e.SameAs(ErrNoClue()); }
inline bool IsNeedMoreData(const base::Error& e) { return e.SameAs(ErrProtoNeedMoreData()); }

}  // namespace vorn::sniff
