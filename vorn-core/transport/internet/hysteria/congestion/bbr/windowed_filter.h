// The three-sample windowed filter (best, second and third best within a window).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace vorn::congestion::bbr {

// Tracks the best sample of a sliding window without storing every sample. The three estimates run
// from best and oldest to weakest and newest, so when the best one expires the next can take its
// place. Ages are computed as t minus a stored time, so callers should pass times that do not go
// backwards.
template <class S, class T>
class WindowedFilter {
 public:
  // Positive when the first sample is larger, negative when smaller, 0 when equal.
  using Comparator = int (*)(const S&, const S&);

  WindowedFilter(T window_length, Comparator cmp) : window_(window_length), cmp_(cmp) {}

  void Update(const S& sample, T t) {
    // A best equal to S{} counts as no sample yet. A tie also resets, which renews the best
    // sample's time.
    if (IsZero(est_[0].sample) || cmp_(sample, est_[0].sample) >= 0 || t - est_[2].time > window_) {
      Reset(sample, t);
      return;
    }
    if (cmp_(sample, est_[1].sample) >= 0) {
      est_[1] = est_[2] = {sample, t};
    } else if (cmp_(sample, est_[2].sample) >= 0) {
      est_[2] = {sample, t};
    }
    if (t - est_[0].time > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {sample, t};
      // The promoted estimate may have expired as well. A second shift is enough, because the
      // first check has already ruled out an expired third estimate.
      if (t - est_[0].time > window_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    // Equal values leave no distinct fallback, so after a quarter of the window the second choice
    // is taken from a newer sample.
    if (est_[1].sample == est_[0].sample && t - est_[1].time > (window_ >> 2)) {
      est_[1] = est_[2] = {sample, t};
      return;
    }
    if (est_[2].sample == est_[1].sample && t - est_[2].time > (window_ >> 1)) est_[2] = {sample, t};
  }
  void Reset(const S& sample, T t) { est_[0] = est_[1] = est_[2] = {sample, t}; }
  void Clear() { Reset(S{}, T{}); }
  const S& GetBest() const { return est_[0].sample; }
  const S& GetSecondBest() const { return est_[1].sample; }
  const S& GetThirdBest() const { return est_[2].sample; }
  void SetWindowLength(T w) { window_ = w; }

 private:
  struct Entry {
    S sample{};
    T time{};
  };
  bool IsZero(const S& s) const { return cmp_(s, S{}) == 0; }

  T window_;
  Comparator cmp_;
  std::array<Entry, 3> est_{};
};

template <class S>
int MaxFilter(const S& a, const S& b) {
  return a > b ? 1 : a < b ? -1 : 0;
}

}  // namespace vorn::congestion::bbr
