/*
 * Creates the shared empty-answer error on first use and matches by that record, through wrapping
 * too, not by its text.
 */
#include "vorn-core/features/dns/dns.h"

#include "vorn-core/common/errors/errors.h"

namespace vorn::dns {

const base::Error& ErrEmptyAnswer() {
  static const base::Error* e = new base::Error(errors::New("empty response"));
  return *e;
}

bool IsEmptyAnswer(const base::Error& e) {
  const base::Error& sentinel = ErrEmptyAnswer();
  return e.Walk([&](const base::Error& c) { return c.SameAs(sentinel); });
}

}  // namespace vorn::dns
