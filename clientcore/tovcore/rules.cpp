/*
 * Loads lists of hashed domain names from files and answers whether a name, or a parent of it that
 * still holds a dot, is listed. A setter reads and checks its file first, then swaps the new list
 * in under an exclusive lock, while look-ups hold the same lock shared for their whole search. The
 * threat list and its allowlist share one lock, so a look-up sees a consistent pair; the CN list
 * and the listener have locks of their own. Names pass through normalizeDomain before they are
 * hashed or compared.
 */
#include "clientcore/tovcore/rules.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/file.h"
#include "base/text.h"

namespace tov::tovcore {

namespace {

// Magic, version, entry count and trailer length take 4 bytes each; the other 8 header bytes are
// not looked at here.
constexpr size_t kHeader = 24;
constexpr size_t kMaxListBytes = size_t{1} << 30;

struct ListSlot {
  std::shared_mutex mu;
  std::shared_ptr<threatList> list;
};

struct ThreatState {
  std::shared_mutex mu;  // covers the list and the allowlist
  std::shared_ptr<threatList> list;
  std::set<std::string, std::less<>> allow;
};

// The state is allocated once and not deleted, so a look-up that runs late in process exit still
// finds a live mutex.
ThreatState& Threat() {
  static ThreatState* s = new ThreatState();
  return *s;
}

ListSlot& CN() {
  static ListSlot* s = new ListSlot();
  return *s;
}

struct ListenerSlot {
  std::mutex mu;
  std::shared_ptr<ThreatListener> listener;
};

ListenerSlot& Listener() {
  static ListenerSlot* s = new ListenerSlot();
  return *s;
}

uint32_t le32(std::string_view b, size_t at) {
  // The cast to uint8_t comes first: a plain char of 0x80 or more could be negative and would
  // spread ones over the higher bytes.
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Calls fn on the name and each shorter suffix that still holds a dot; stops when fn does.
template <class Fn>
bool walk(std::string_view name, Fn fn) {
  std::string_view c = name;
  // "a.b.c.d" is tried as itself, then as "b.c.d" and "c.d"; "d" has no dot and ends the loop.
  while (c.find('.') != std::string_view::npos) {
    if (fn(c)) return true;
    c.remove_prefix(c.find('.') + 1);
  }
  return false;
}

base::Result<std::shared_ptr<threatList>> loadList(const std::string& path) {
  if (path.empty()) return std::shared_ptr<threatList>();
  auto data = loadThreatFile(path);
  if (!data) return base::Fail(data.error());
  auto n = checkThreatFile(*data);
  if (!n) return base::Fail(n.error());
  return std::make_shared<threatList>(std::move(*data), *n);
}

}  // namespace

threatList::threatList(std::string data, uint32_t n) : data_(std::move(data)), n_(n) {}

uint64_t threatList::entry(uint32_t i) const {
  uint64_t v = 0;
  const char* p = data_.data() + kHeader + size_t{i} * 8;
  for (int k = 7; k >= 0; k--) v = v << 8 | static_cast<uint8_t>(p[k]);
  return v;
}

std::optional<std::pair<std::string_view, int>> threatList::find(std::string_view name) const {
  std::optional<std::pair<std::string_view, int>> hit;
  walk(name, [&](std::string_view c) {
    // The low two bits of an entry hold the category, so they are masked off on both sides. The
    // search is a lower bound and relies on entries sorted ascending by the masked value.
    uint64_t key = fnv1a(c) & ~uint64_t{3};
    uint32_t lo = 0, hi = n_;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if ((entry(mid) & ~uint64_t{3}) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // lo equals n_ when every entry is smaller or the list is empty, so the bound is tested before
    // the entry is read.
    if (lo < n_ && (entry(lo) & ~uint64_t{3}) == key) {
      hit = {c, static_cast<int>(entry(lo) & 3)};
      return true;
    }
    return false;
  });
  return hit;
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string normalizeDomain(std::string_view text) {
  std::string d = base::AsciiLower(base::TrimSpace(text));
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.size() < 3 || d.size() > 253 || d.find('.') == std::string::npos) return "";
  return d;
}

base::Result<std::string> loadThreatFile(const std::string& path) {
  auto data = base::ReadFile(path, kMaxListBytes);
  if (!data) return base::Fail(data.error());
  if (data->empty()) return base::Fail("tovcore: 名单文件是空的");
  return std::move(*data);
}

base::Result<uint32_t> checkThreatFile(std::string_view b) {
  if (b.size() < kHeader || b.substr(0, 4) != "TTHR") return base::Fail("tovcore: 不是拦截名单文件");
  uint32_t version = le32(b, 4);
  if (version != 1) return base::Fail(base::Errorf("tovcore: 名单格式版本 %d 不认识（App 太老？）", version));
  uint32_t count = le32(b, 8), trailer = le32(b, 12);
  // Computed in 64 bits because 8 * count can pass 32 bits. One entry with a 6-byte trailer wants
  // 24 + 8 + 6 = 38 bytes. The exact match keeps entry() inside the data for each index below
  // count.
  uint64_t want = kHeader + uint64_t{8} * count + trailer;
  if (want != b.size())
    return base::Fail(base::Errorf("tovcore: 名单长度不对（%d 条，文件 %d 字节）—— 多半没下完", count, b.size()));
  return count;
}

base::Result<void> SetThreatList(const std::string& path) {
  auto list = loadList(path);
  if (!list) return base::Fail(list.error());
  std::shared_ptr<threatList> old;
  {
    auto& s = Threat();
    std::unique_lock lk(s.mu);
    // The exclusive lock waits for running look-ups, so none still uses the old list when it is
    // released below, and its memory is freed outside the lock.
    old = std::exchange(s.list, std::move(*list));
  }
  if (old) old->release();
  return base::Ok();
}

base::Result<void> SetCNDomainList(const std::string& path) {
  auto list = loadList(path);
  if (!list) return base::Fail(list.error());
  std::shared_ptr<threatList> old;
  {
    auto& s = CN();
    std::unique_lock lk(s.mu);
    old = std::exchange(s.list, std::move(*list));
  }
  if (old) old->release();
  return base::Ok();
}

int CNDomainCount() {
  auto& s = CN();
  std::shared_lock lk(s.mu);
  return s.list ? static_cast<int>(s.list->n()) : 0;
}

bool IsCNDomain(std::string_view name) {
  std::string n = normalizeDomain(name);
  if (n.empty()) return false;
  auto& s = CN();
  std::shared_lock lk(s.mu);
  return s.list && s.list->find(n).has_value();
}

void SetThreatAllow(std::string_view text) {
  std::set<std::string, std::less<>> allow;
  size_t start = 0;
  // With <=, empty text still makes one pass over an empty line, which is dropped, so the
  // allowlist ends up empty.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto n = normalizeDomain(text.substr(start, end - start)); !n.empty()) allow.insert(std::move(n));
    start = end + 1;
  }
  auto& s = Threat();
  std::unique_lock lk(s.mu);
  s.allow = std::move(allow);
}

void SetThreatListener(std::shared_ptr<ThreatListener> listener) {
  auto& s = Listener();
  std::lock_guard lk(s.mu);
  s.listener = std::move(listener);
}

std::shared_ptr<ThreatListener> threatListener() {
  auto& s = Listener();
  std::lock_guard lk(s.mu);
  return s.listener;
}

std::pair<std::string, int> threatLookup(std::string_view name) {
  std::string n = normalizeDomain(name);
  if (n.empty()) return {"", 0};
  auto& s = Threat();
  std::shared_lock lk(s.mu);
  // The allowlist wins over the list however specific the listed name is: allowing "c.d" also
  // frees "a.b.c.d".
  if (walk(n, [&](std::string_view c) { return s.allow.find(c) != s.allow.end(); })) return {"", 0};
  if (!s.list) return {"", 0};
  auto hit = s.list->find(n);
  if (!hit) return {"", 0};
  // The hit is a view into the local n, so it must be copied before returning.
  return {std::string(hit->first), hit->second};
}

}  // namespace tov::tovcore
