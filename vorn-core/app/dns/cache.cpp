/*
 * Keeps DNS answers per name, wakes the callers waiting for them and frees memory as names expire.
 * updateRecord publishes an answer, stores it and starts the periodic sweep, which CacheCleanup
 * carries out by collecting expired names under a shared lock and removing them under an exclusive
 * one. When the map has shrunk far below its peak, writeAndShrink sets it aside as dirtyips_ and
 * migrate copies it into a smaller map while look-ups consult both. mu_ guards the maps, the order
 * list and the peak. SingleFlight separately joins concurrent fetches of one key.
 */
#include "vorn-core/app/dns/cache.h"

#include <algorithm>
#include <any>

#include "base/text.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::app::dns {
namespace {

// The most entries merged under one hold of the write lock; larger batches would make look-ups
// wait longer.
constexpr size_t kMigrationBatch = 4096;

std::string TypeName(uint16_t t) { return t == msg::kTypeA ? "A" : t == msg::kTypeAAAA ? "AAAA" : std::to_string(t); }

std::string AddrList(const std::vector<net::Address>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) s += " ";
    s += ips[i].String();
  }
  return s + "]";
}

// A missing record does not count as expired, and one that expires exactly at the deadline is
// still kept.
bool Expired(const std::shared_ptr<const IPRecord>& r, base::MonoTime deadline) { return r && r->Expire < deadline; }

}  // namespace

// The first caller for a key runs `fn`; callers that arrive before it ends wait for its result.
// The leader's own context is not consulted here, only that of each waiting caller.
boost::asio::awaitable<FetchResult> SingleFlight::Do(const base::Context& ctx, const std::string& key, Fn fn) {
  std::shared_ptr<Call> call;
  bool leader = false;
  {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      call = it->second;
    } else {
      call = std::make_shared<Call>();
      calls_.emplace(key, call);
      leader = true;
    }
  }
  if (leader) {
    FetchResult r = co_await fn();
    {
      std::lock_guard lk(mu_);
      // Storing the result and removing the key under one lock means a newcomer either joins and
      // gets this result or starts a fresh fetch. Both come before done.Set(), so a woken caller
      // finds the result filled in.
      call->result = r;
      calls_.erase(key);
    }
    call->done.Set();
    co_return r;
  }
  base::ContextDone cd(ctx);
  const int i = co_await base::FirstOf(call->done, cd);
  // Only this caller gives up; the fetch goes on for the leader and the others.
  if (i == 1) {
    FetchResult r;
    r.Err = *ctx.Err();
    co_return r;
  }
  std::lock_guard lk(mu_);
  // `call` is still valid after its removal from the table, because each waiting caller holds a
  // shared pointer to it.
  co_return call->result;
}

size_t SingleFlight::InFlight() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

// The stale limit is stored negated so that sweepDeadline can simply add it. It is capped at
// INT32_MAX first, so 4294967295 becomes -2147483647 instead of overflowing. A name cap of 0 is
// raised to 1.
CacheController::CacheController(std::string name, bool disableCache, bool serveStale, uint32_t serveExpiredTTL,
                                 base::Clock& clock, size_t maxNames)
    : name_(std::move(name)),
      disableCache_(disableCache),
      serveStale_(serveStale),
      serveExpiredTTL_(-static_cast<int32_t>(std::min<uint32_t>(serveExpiredTTL, INT32_MAX))),
      clock_(clock),
      maxNames_(maxNames == 0 ? 1 : maxNames),
      pub_(pubsub::NewService(clock)) {
  cacheCleanup_ = std::make_unique<task::Periodic>(
      std::chrono::seconds(300),
      [this]() -> base::Result<void> {
        auto r = CacheCleanup();
        // A failed sweep clears the flag, so the next stored answer can start the task again.
        if (!r) cleanupRunning_ = false;
        return r;
      },
      clock_);
}

// The task's callback uses this object, so it is closed before the members are destroyed.
CacheController::~CacheController() { (void)cacheCleanup_->Close(); }

// The caller must hold mu_ exclusively. Replacing a known name keeps its place in the order, so
// eviction goes by first storage and not by last use.
void CacheController::storeLocked(const std::string& name, RecordPair pair) {
  auto it = ips_.find(name);
  if (it != ips_.end()) {
    it->second.pair = std::move(pair);
    return;
  }
  // With a cap of 2 and names a and b stored in that order, adding c removes a. The test for an
  // empty list guards front().
  while (ips_.size() >= maxNames_ && !order_.empty()) {
    ips_.erase(order_.front());
    order_.pop_front();
  }
  // The name goes into the list first, because the entry keeps an iterator to it. List iterators
  // stay valid while other names come and go.
  order_.push_back(name);
  ips_.emplace(name, Entry{std::move(pair), std::prev(order_.end())});
}

void CacheController::updateRecord(const DnsRequest& req, const IPRecord& rec) {
  const base::Context bg = base::Context::Background();
  const auto rtt = clock_.Since(req.start);
  auto shared = std::make_shared<const IPRecord>(rec);
  const bool v4 = req.reqType == msg::kTypeA;
  // The suffix must match the one used in registerSubscribers, or waiting callers would not be
  // reached. Publishing before storing spares them the wait for the lock.
  pub_->Publish(req.domain + (v4 ? "4" : "6"), std::any(shared));
  if (disableCache_) {
    errors::LogInfo(bg, name_, " got answer: ", req.domain, " ", TypeName(req.reqType), " -> ", AddrList(rec.IP),
                    ", rtt: ", base::FormatDuration(rtt));
    return;
  }
  std::shared_ptr<const IPRecord> other;
  base::Duration lock_wait{};
  {
    std::unique_lock lk(mu_);
    // Total time since the request minus the round trip, which leaves mainly the wait for the
    // lock.
    lock_wait = clock_.Since(req.start) - rtt;
    RecordPair pair;
    auto it = ips_.find(req.domain);
    if (it != ips_.end()) {
      other = v4 ? it->second.pair.AAAA : it->second.pair.A;
    } else if (dirtyips_) {
      auto dit = dirtyips_->find(req.domain);
      if (dit != dirtyips_->end()) other = v4 ? dit->second.pair.AAAA : dit->second.pair.A;
    }
    if (v4) {
      pair.A = shared;
      // The other family is carried over only from the new map. If it is still in the old one, the
      // merge in migrate fills the gap.
      if (it != ips_.end()) pair.AAAA = other;
    } else {
      pair.AAAA = shared;
      if (it != ips_.end()) pair.A = other;
    }
    storeLocked(req.domain, std::move(pair));
  }
  // A caller waiting for both families also gets the one already known, provided it has time to
  // live left.
  if (other && GetIPs(other.get(), clock_.Now()).TTL > 0) {
    pub_->Publish(req.domain + (v4 ? "6" : "4"), std::any(other));
  }
  errors::LogInfo(bg, name_, " got answer: ", req.domain, " ", TypeName(req.reqType), " -> ", AddrList(rec.IP),
                  ", rtt: ", base::FormatDuration(rtt), ", lock: ", base::FormatDuration(lock_wait));
  // Stale serving without a limit keeps records indefinitely, so no sweep is started for it.
  if (!(serveStale_ && serveExpiredTTL_ == 0)) {
    // exchange lets just one of several concurrent updates start the task.
    if (!cleanupRunning_.exchange(true)) {
      if (!cacheCleanup_->Start()) cleanupRunning_ = false;
    }
  }
}

std::optional<RecordPair> CacheController::findRecords(const std::string& name) const {
  std::shared_lock lk(mu_);
  // The new map comes first because it holds the fresher answer during a migration. Expiry is not
  // checked, so the caller must judge the record's age.
  if (auto it = ips_.find(name); it != ips_.end()) return it->second.pair;
  if (dirtyips_) {
    if (auto it = dirtyips_->find(name); it != dirtyips_->end()) return it->second.pair;
  }
  return std::nullopt;
}

// A family that is switched off gives a null subscriber, which closeSubscribers accepts.
std::pair<std::shared_ptr<pubsub::Subscriber>, std::shared_ptr<pubsub::Subscriber>>
CacheController::registerSubscribers(const std::string& name, const vorn::dns::IPOption& option) {
  std::shared_ptr<pubsub::Subscriber> a, b;
  if (option.IPv4Enable) a = pub_->Subscribe(name + "4");
  if (option.IPv6Enable) b = pub_->Subscribe(name + "6");
  return {a, b};
}

void CacheController::closeSubscribers(const std::shared_ptr<pubsub::Subscriber>& a,
                                       const std::shared_ptr<pubsub::Subscriber>& b) {
  if (a) (void)a->Close();
  if (b) (void)b->Close();
}

base::MonoTime CacheController::sweepDeadline() const {
  base::MonoTime d = clock_.Now();
  // The stored limit is negative, so this moves the deadline back: with a limit of 3600, a record
  // is swept once it is more than an hour past its expiry.
  if (serveStale_ && serveExpiredTTL_ != 0) d += std::chrono::seconds(serveExpiredTTL_);
  return d;
}

std::vector<std::string> CacheController::collectExpiredKeys(base::MonoTime deadline) const {
  std::vector<std::string> keys;
  std::shared_lock lk(mu_);
  // No sweep takes place during a migration, since the old map must not change while it is being
  // walked.
  if (dirtyips_) return keys;
  for (const auto& [name, e] : ips_) {
    if (Expired(e.pair.A, deadline) || Expired(e.pair.AAAA, deadline)) keys.push_back(name);
  }
  return keys;
}

base::Result<void> CacheController::CacheCleanup() {
  {
    std::shared_lock lk(mu_);
    // Failure here is the signal to stop, not a fault; a sweep that finds nothing expired still
    // succeeds.
    if (ips_.empty()) return base::Fail(errors::New("nothing to do. stopping..."));
  }
  const base::MonoTime deadline = sweepDeadline();
  auto keys = collectExpiredKeys(deadline);
  if (keys.empty()) return base::Ok();
  writeAndShrink(keys, deadline);
  return base::Ok();
}

void CacheController::writeAndShrink(const std::vector<std::string>& keys, base::MonoTime deadline) {
  const base::Context bg = base::Context::Background();
  bool start_migration = false;
  {
    std::unique_lock lk(mu_);
    if (dirtyips_) return;
    const size_t before = ips_.size();
    highWatermark_ = std::max(highWatermark_, before);
    for (const auto& k : keys) {
      auto it = ips_.find(k);
      if (it == ips_.end()) continue;
      // Tested again because an answer may have been refreshed between the shared lock and this
      // one.
      if (Expired(it->second.pair.A, deadline)) it->second.pair.A.reset();
      if (Expired(it->second.pair.AAAA, deadline)) it->second.pair.AAAA.reset();
      if (!it->second.pair.A && !it->second.pair.AAAA) {
        // The list node goes first, as its iterator is stored in the map entry that the next line
        // destroys.
        order_.erase(it->second.order);
        ips_.erase(it);
      }
    }
    const size_t count = ips_.size();
    if (count > 0) {
      const size_t reduction = highWatermark_ - count;
      // Both limits must be passed. From a peak of 20000, falling to 6000 is a drop of 14000,
      // above 10240 and above 13000, so the map shrinks; falling to 8000 does not qualify.
      if (reduction > 10240 && static_cast<double>(reduction) > 0.65 * static_cast<double>(highWatermark_)) {
        errors::LogDebug(bg, name_, " shrinking cache map to reclaim memory.", " new_size=", count,
                         " peak_size_before_shrink=", highWatermark_, " reduction_since_peak=", reduction);
        dirtyips_ = std::make_unique<Map>(std::move(ips_));
        ips_ = Map();
        ips_.reserve(static_cast<size_t>(static_cast<double>(count) * 1.1));
        // Entries in the old map now hold dead list iterators, so migrate must use only their
        // record pairs. storeLocked builds the order anew.
        order_.clear();
        highWatermark_ = count;
        start_migration = true;
      }
    } else if (highWatermark_ >= 512) {
      errors::LogDebug(bg, name_, " rebuilding empty cache map to reclaim memory.", " size_before_cleanup=", before,
                       " peak_size_before_rebuild=", highWatermark_);
      ips_ = Map();
      order_.clear();
      highWatermark_ = 0;
    }
  }
  // Runs after the lock is released, because migrate takes mu_ itself and a shared_mutex cannot be
  // locked twice by one thread.
  if (start_migration) migrate();
}

// Moves the old map's entries into the new one in batches; each batch's merge holds the
// write lock alone, so readers wait at most one batch.
void CacheController::migrate() {
  const base::Context bg = base::Context::Background();
  const Map* old = nullptr;
  {
    std::shared_lock lk(mu_);
    // The pointer outlives this lock: writeAndShrink leaves a set-aside map alone, and only the
    // end of this method frees it.
    old = dirtyips_.get();
  }
  if (!old) return;
  errors::LogDebug(bg, name_, " starting background cache migration for ", old->size(), " items");
  std::vector<std::pair<std::string, RecordPair>> batch;
  batch.reserve(kMigrationBatch);
  auto flush = [&] {
    std::unique_lock lk(mu_);
    for (auto& [name, oldPair] : batch) {
      auto it = ips_.find(name);
      if (it != ips_.end()) {
        RecordPair merged;
        // A record in the new map wins, as it arrived after the old map was set aside; the old one
        // only fills a missing family.
        merged.A = it->second.pair.A ? it->second.pair.A : oldPair.A;
        merged.AAAA = it->second.pair.AAAA ? it->second.pair.AAAA : oldPair.AAAA;
        it->second.pair = std::move(merged);
      } else {
        // Going through storeLocked applies the name cap to moved entries as well.
        storeLocked(name, std::move(oldPair));
      }
    }
    batch.clear();
  };
  // The old map is written by nobody once it is dirty; only this walk reads it apart from
  // look-ups under the read lock.
  for (const auto& [name, e] : *old) {
    // The pair is copied, not moved, because look-ups still read the old map until it is dropped.
    batch.emplace_back(name, e.pair);
    if (batch.size() >= kMigrationBatch) flush();
  }
  // Writes the last partial batch: 10000 entries go as 4096, 4096 and 1808.
  flush();
  std::unique_lock lk(mu_);
  // Freed under the write lock, so no look-up can be inside the old map at that moment.
  dirtyips_.reset();
  errors::LogDebug(bg, name_, " cache migration completed");
}

size_t CacheController::Size() const {
  std::shared_lock lk(mu_);
  // Counts the new map only, so names not yet migrated are left out.
  return ips_.size();
}

size_t CacheController::HighWatermark() const {
  std::shared_lock lk(mu_);
  return highWatermark_;
}

bool CacheController::CleanupRunning() const { return cleanupRunning_; }

}  // namespace vorn::app::dns
