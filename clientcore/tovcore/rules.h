// The core layer's side of the two hashed domain lists (the threat list and the
// mainland-China list): loading a list file with its checks, swapping it in while look-ups
// run, the look-ups, the user's allowlist and the listener told of each blocked site.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tov::tovcore {

// Told of each blocked site (on a task of its own).
class ThreatListener {
 public:
  virtual ~ThreatListener() = default;
  virtual void OnBlocked(const std::string& site, int category) = 0;
};

// Whether the DNS hook answers blocked names.
inline std::atomic<bool> ThreatOn{false};

// One loaded list: the file's bytes and a view of its entries.
class threatList {
 public:
  threatList(std::string data, uint32_t n);
  uint32_t n() const { return n_; }
  // The first listed suffix of `name` (already normalised) and its category.
  std::optional<std::pair<std::string_view, int>> find(std::string_view name) const;
  // Nothing to give back: the whole file lives in memory.
  void release() {}

 private:
  uint64_t entry(uint32_t i) const;
  std::string data_;
  uint32_t n_;
};

// Load and install a list; an empty path removes it. On every error the old list stays.
base::Result<void> SetThreatList(const std::string& path);
base::Result<void> SetCNDomainList(const std::string& path);
int CNDomainCount();
bool IsCNDomain(std::string_view name);
// Replaces the allowlist with the names of a newline-separated text.
void SetThreatAllow(std::string_view text);
void SetThreatListener(std::shared_ptr<ThreatListener> listener);
std::shared_ptr<ThreatListener> threatListener();
// The blocked site (empty when not blocked) and its category.
std::pair<std::string, int> threatLookup(std::string_view name);

// Trimmed, lower-cased, one trailing dot dropped; empty unless 3 to 253 bytes with a dot.
std::string normalizeDomain(std::string_view text);
uint64_t fnv1a(std::string_view s);
base::Result<std::string> loadThreatFile(const std::string& path);
// The entry count of a valid list file.
base::Result<uint32_t> checkThreatFile(std::string_view bytes);

}  // namespace tov::tovcore
