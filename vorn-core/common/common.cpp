#include "vorn-core/common/common.h"

#include "vorn-core/common/errors/errors.h"

namespace vorn::common {

base::Result<void> ChainedClosable::Close() {
  std::vector<std::optional<base::Error>> failures;
  for (const auto& m : members_) {
    auto r = common::Close(m);
    if (!r) failures.emplace_back(r.error());
  }
  if (auto joined = errors::CombineAll(failures)) return base::Fail(*joined);
  return base::Ok();
}

const base::Error& ErrUndecided() {
  static const base::Error* e = new base::Error(errors::New("not enough information for making a decision"));
  return *e;
}

void Panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void Panic(const base::Error& e) { Panic("panic: " + e.Text()); }

}  // namespace vorn::common
