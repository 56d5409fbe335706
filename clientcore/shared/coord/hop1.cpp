/*
 * Keeps first-hop times per host behind a mutex and decides when to measure again. The calls due,
 * begin and finish form one background run; finish and replace clear the running flag, and while
 * it is set due stays false. Separately, telemetry remembers keys so that each is new only once
 * until reset.
 */
#include "clientcore/shared/coord/hop1.h"

namespace tov::coord {

HostSet hostsOf(const gw::Bootstrap& b) {
  HostSet out;
  auto add = [&](const gw::Endpoint& e) {
    if (e.host.empty() || e.port <= 0 || e.port > 65535) return;
    out.emplace(e.host, static_cast<int>(e.port));
  };
  for (const auto& n : b.nodes) {
    for (const auto& e : n.endpoints) add(e);
  }
  if (auto d = gw::DedicatedNode(&b)) {
    for (const auto& e : d->endpoints) add(e);
  }
  return out;
}

int64_t hop1Store::Get(const std::string& host) const {
  std::lock_guard lk(mu_);
  auto it = ms_.find(host);
  return it == ms_.end() ? 0 : it->second;
}

bool hop1Store::due(base::MonoTime now, const HostSet& hosts) const {
  std::lock_guard lk(mu_);
  if (run_) return false;
  if (!at_ || now - *at_ > kMaxAge) return true;
  bool missing = false;
  for (const auto& [host, port] : hosts) {
    if (!ms_.contains(host)) missing = true;
  }
  // Say the stored times are 4 minutes old and one host has none: a try 20 seconds ago gives
  // false, one 31 seconds ago gives true.
  return missing && (!tried_ || now - *tried_ > kRetryMissing);
}

bool hop1Store::begin() {
  std::lock_guard lk(mu_);
  // Test and set happen under one lock, so two callers cannot both start a measurement.
  if (run_) return false;
  run_ = true;
  return true;
}

void hop1Store::finish(const HostTimes& results, base::MonoTime now) {
  std::lock_guard lk(mu_);
  run_ = false;
  // Noted before the empty check: a run without results still counts as a try for missing hosts,
  // but does not make the stored times look fresh.
  tried_ = now;
  if (results.empty()) return;
  for (const auto& [host, ms] : results) ms_[host] = ms;
  at_ = now;
}

void hop1Store::replace(const HostSet& hosts, const HostTimes& results, base::MonoTime now) {
  std::lock_guard lk(mu_);
  run_ = false;
  for (const auto& [host, port] : hosts) {
    auto it = results.find(host);
    if (it != results.end() && it->second > 0) {
      ms_[host] = it->second;
    } else {
      ms_.erase(host);
    }
  }
  at_ = now;
}

bool hop1Store::running() const {
  std::lock_guard lk(mu_);
  return run_;
}

void telemetry::reset() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

bool telemetry::firstTime(const std::string& key) {
  std::lock_guard lk(mu_);
  return seen_.insert(key).second;
}

}  // namespace tov::coord
