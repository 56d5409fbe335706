// TypedSyncMap: a map that any number of tasks use at once without an outer lock. Every
// single operation is atomic with respect to the others; Range walks a copy of the entries
// taken at its start, so the visitor may change the map.
//
// A missing key reads as the value type's empty value (a null handle, the empty Address).
// The compare operations use the value type's ==: handles compare by the object they
// point to, Address values by family and bytes or text.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::utils {

template <class K, class V, class Hash = std::hash<K>>
class TypedSyncMap {
 public:
  TypedSyncMap() = default;
  TypedSyncMap(const TypedSyncMap&) = delete;
  TypedSyncMap& operator=(const TypedSyncMap&) = delete;

  // Removes every entry.
  void Clear() {
    std::unique_lock lk(mu_);
    m_.clear();
  }

  // Removes the entry only when its value equals `old`; true when removed.
  bool CompareAndDelete(const K& key, const V& old) {
    std::unique_lock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || !(it->second == old)) return false;
    m_.erase(it);
    return true;
  }

  // Replaces the value only when it equals `old`; true when replaced. A missing key is
  // never replaced.
  bool CompareAndSwap(const K& key, const V& old, V value) {
    std::unique_lock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || !(it->second == old)) return false;
    it->second = std::move(value);
    return true;
  }

  void Delete(const K& key) {
    std::unique_lock lk(mu_);
    m_.erase(key);
  }

  // The value and true, or the empty value and false.
  std::pair<V, bool> Load(const K& key) const {
    std::shared_lock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  // Removes the entry; its former value and true, or the empty value and false.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    std::unique_lock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    V old = std::move(it->second);
    m_.erase(it);
    return {std::move(old), true};
  }

  // The existing value and true; otherwise stores `value` and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lk(mu_);
    auto [it, inserted] = m_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Calls `visit` with each key and value until it returns false; no order.
  void Range(const std::function<bool(const K&, const V&)>& visit) const {
    std::vector<std::pair<K, V>> entries;
    {
      std::shared_lock lk(mu_);
      entries.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : entries) {
      if (!visit(k, v)) return;
    }
  }

  void Store(const K& key, V value) {
    std::unique_lock lk(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  // Sets the value; the previous value and true, or the empty value and false.
  std::pair<V, bool> Swap(const K& key, V value) {
    std::unique_lock lk(mu_);
    auto [it, inserted] = m_.try_emplace(key, value);
    if (inserted) return {V{}, false};
    V old = std::exchange(it->second, std::move(value));
    return {std::move(old), true};
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace vorn::utils
