/*
 * Closes groups of objects in order while collecting their failures, and ends the process on fatal
 * errors.
 */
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

// The virtual call reaches the derived class's immediate close; the bound goes unused as nothing
// is awaited.
boost::asio::awaitable<base::Result<void>> Closable::Close(base::Duration) { co_return Close(); }

boost::asio::awaitable<base::Result<void>> ChainedClosable::Close(base::Duration bound) {
  // One budget spans all members: of 5 seconds, if the first takes 3, the second gets 2. Once it
  // is spent, later members are still closed, with a bound of zero.
  CloseBudget budget(bound);
  std::vector<std::optional<base::Error>> failures;
  for (const auto& m : members_) {
    auto r = co_await CloseWithin(m, budget.Left());
    if (!r) failures.emplace_back(r.error());
  }
  if (auto joined = errors::CombineAll(failures)) co_return base::Fail(*joined);
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> CloseWithin(std::shared_ptr<Closable> obj, base::Duration bound) {
  if (!obj) co_return base::Ok();
  auto r = co_await obj->Close(bound);
  co_return r;
}

const base::Error& ErrUndecided() {
  // Never deleted, so the reference stays valid during exit.
  static const base::Error* e = new base::Error(errors::New("not enough information for making a decision"));
  return *e;
}

void Panic(std::string_view message) {
  // The explicit length is needed because a string_view may lack a terminating null.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void Panic(const base::Error& e) { Panic("panic: " + e.Text()); }

}  // namespace vorn::common
