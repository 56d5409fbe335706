#include "vorn-core/common/retry/retry.h"

#include <string>
#include <vector>

#include "vorn-core/common/errors/errors.h"

namespace vorn::retry {
namespace {

class retryer final : public Strategy {
 public:
  retryer(int attempts, std::function<uint32_t()> next_delay, base::Clock& clock)
      : attempts_(attempts), nextDelay_(std::move(next_delay)), clock_(clock) {}

  boost::asio::awaitable<base::Result<void>> On(base::Context ctx, Operation op) override {
    std::vector<std::string> failures;
    failures.reserve(attempts_ > 0 ? static_cast<size_t>(attempts_) : 0);
    for (int attempt = 0; attempt < attempts_; ++attempt) {
      auto r = co_await op();
      if (r) co_return base::Ok();
      if (failures.empty() || failures.back() != r.error().Text()) failures.push_back(r.error().Text());
      const uint32_t delay = nextDelay_();
      if (delay > 0) {
        auto slept = co_await base::Sleep(ctx, std::chrono::milliseconds(delay), clock_);
        if (!slept) co_return base::Fail(slept.error());
      }
    }
    std::string list = "[";
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i) list += " ";
      list += failures[i];
    }
    list += "]";
    co_return base::Fail(errors::New(list).Base(ErrRetryFailed()));
  }

 private:
  int attempts_;
  std::function<uint32_t()> nextDelay_;
  base::Clock& clock_;
};

}  // namespace

const base::Error& ErrRetryFailed() {
  static const base::Error* e = new base::Error(errors::New("all retry attempts failed"));
  return *e;
}

std::unique_ptr<Strategy> ExponentialBackoff(int attempts, uint32_t step_ms, base::Clock& clock) {
  auto next = [value = uint32_t{0}, step_ms]() mutable {
    const uint32_t v = value;
    value += step_ms;
    return v;
  };
  return std::make_unique<retryer>(attempts, std::move(next), clock);
}

}  // namespace vorn::retry
