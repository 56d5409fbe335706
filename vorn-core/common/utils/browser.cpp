/*
 * Builds the browser strings once per process from a few hardware numbers and the clock, then
 * writes them into header sets on request. MachineSeed feeds ChromeVersionAt, and the resulting
 * number goes into the Chrome and Edge agents and, through BrandList, into the client hints, so
 * that they agree with one another. Values holds these results; TryDefaultHeadersWith reads them
 * once the User-Agent entry has picked a profile, then adds the headers that depend on the mode.
 */
#include "vorn-core/common/utils/browser.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vorn::utils {
namespace {

// BrandList indexes this table with v % 11 and the next one with v % 3, so a table's size and its
// divisor must change together.
constexpr std::array<char, 11> kSeparators = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
constexpr std::array<std::string_view, 3> kPlaceholderVersions = {"8", "99", "24"};

// The n-th ordering (lexicographic, from 0) of k items.
std::vector<int> Ordering(int k, int n) {
  std::vector<int> p(static_cast<size_t>(k));
  // next_permutation steps on from the current ordering, so the start must be the sorted one.
  // Three steps for k = 3 run 012, 021, 102, 120.
  std::iota(p.begin(), p.end(), 0);
  for (int i = 0; i < n; ++i) std::next_permutation(p.begin(), p.end());
  return p;
}

// Nothing is escaped here, so neither argument may hold a quote or a backslash; the separators
// contain neither.
std::string Item(std::string_view brand, std::string_view version) {
  return "\"" + std::string(brand) + "\";v=\"" + std::string(version) + "\"";
}

enum class Profile { Chrome, Edge, Firefox };

// The initializers run in declaration order: version must stay first, and chrome_ua before
// edge_ua, which extends it.
struct Process {
  int version = ChromeVersionAt(MachineSeed(), std::chrono::system_clock::now());
  std::string chrome_ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                          std::to_string(version) + ".0.0.0 Safari/537.36";
  std::string edge_ua = chrome_ua + " Edg/" + std::to_string(version) + ".0.0.0";
  std::string chrome_brands = BrandList(version, "chrome");
  std::string edge_brands = BrandList(version, "edge");
};
const Process& Values() {
  // The local static is built on the first call, also when several threads race for it. A process
  // that runs past a version step keeps its old number until it restarts.
  static const Process p;
  return p;
}

void SetIfAbsent(base::http::Headers& h, const char* name, const char* value) {
  // The test is on the value, so an entry that is present but empty is filled in too.
  if (h.Get(name).empty()) h.Set(name, value);
}

}  // namespace

// The version alone decides the placeholder's punctuation, its version and the order of the three
// items, so equal versions give equal text. v must not be negative, as the remainders serve as
// indexes.
std::string BrandList(int v, std::string_view browser) {
  std::string placeholder = std::string("Not") + kSeparators[static_cast<size_t>(v % 11)] + "A" +
                            kSeparators[static_cast<size_t>((v + 1) % 11)] + "Brand";
  std::vector<std::string> items = {Item(placeholder, kPlaceholderVersions[static_cast<size_t>(v % 3)]),
                                    Item("Chromium", std::to_string(v)),
                                    Item(browser == "edge" ? "Microsoft Edge" : "Google Chrome", std::to_string(v))};
  std::vector<int> order = Ordering(3, v % 6);
  std::vector<std::string> pos(items.size());
  // order[i] is the place item i goes to, not the item that stands at place i. For 147, 147 % 6 =
  // 3 gives {1, 2, 0}: placeholder second, Chromium third, browser brand first.
  for (size_t i = 0; i < items.size(); ++i) pos[static_cast<size_t>(order[i])] = items[i];
  std::string out;
  for (size_t i = 0; i < pos.size(); ++i) out += (i ? ", " : "") + pos[i];
  return out;
}

int ChromeVersionAt(uint64_t seed, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The standard fixes this generator's output, and the plain remainder below avoids
  // library-specific distributions, so a seed gives the same steps everywhere. A later `now` only
  // extends the same sequence, so the version never goes back.
  std::mt19937_64 rng(seed);
  sys_days date = year{2026} / January / 13;
  int counter = 144;
  // The comparison is strict: at the start date itself no pass runs and 144 - 1 = 143 is returned;
  // a day later one pass gives 145 - 1 = 144.
  while (system_clock::time_point(date) < now) {
    date += days(25 + static_cast<int>(rng() % 21));
    ++counter;
  }
  return counter - 1;
}

uint64_t MachineSeed() {
  uint64_t family = 0, model = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    uint64_t base_family = (a >> 8) & 0xf, base_model = (a >> 4) & 0xf;
    // The extended family counts only for base family 15, the extended model only for 6 and 15.
    // For example 0x906EA gives family 6 and model 14 + 16 * 9 = 158.
    family = base_family + (base_family == 15 ? ((a >> 20) & 0xff) : 0);
    model = base_model + ((base_family == 6 || base_family == 15) ? 16 * ((a >> 16) & 0xf) : 0);
  }
#endif
  uint64_t physical = 0;
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("cpu cores")) {
      auto colon = line.find(':');
      if (colon != std::string::npos) physical = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
      break;
    }
  }
  // sysconf returns -1 when it cannot answer; the clamp to 0 below keeps that from becoming a huge
  // unsigned number.
  long logical = ::sysconf(_SC_NPROCESSORS_ONLN);
  long line_size = ::sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
  return family + model + physical + static_cast<uint64_t>(std::max(logical, 0L)) +
         static_cast<uint64_t>(std::max(line_size, 0L));
}

int ChromeVersion() { return Values().version; }
std::string ChromeUserAgent() { return Values().chrome_ua; }
std::string EdgeUserAgent() { return Values().edge_ua; }

// Keywords match exactly, and an absent entry means Chrome. Identity headers overwrite the
// caller's values, while those passed to SetIfAbsent give way to them. An unknown mode adds the
// identity headers alone.
void TryDefaultHeadersWith(base::http::Headers& h, std::string_view mode) {
  Profile profile = Profile::Chrome;
  if (h.Has("User-Agent")) {
    std::string ua = h.Get("User-Agent");
    if (ua == "chrome") {
      profile = Profile::Chrome;
    } else if (ua == "edge") {
      profile = Profile::Edge;
    } else if (ua == "firefox") {
      profile = Profile::Firefox;
    } else if (ua == kClientDefaultAgent) {
      h.Del("User-Agent");
      return;
    } else {
      return;  // a caller's own agent: leave the set as it is
    }
  }
  const Process& v = Values();
  bool firefox = profile == Profile::Firefox;
  if (firefox) {
    h.Set("User-Agent", std::string(kFirefoxUserAgent));
    h.Set("DNT", "1");
    h.Set("Accept-Language", "en-US,en;q=0.5");
  } else {
    bool edge = profile == Profile::Edge;
    h.Set("Sec-CH-UA", edge ? v.edge_brands : v.chrome_brands);
    h.Set("Sec-CH-UA-Mobile", "?0");
    // Must name the same system as the "Windows NT 10.0" part of the agents.
    h.Set("Sec-CH-UA-Platform", "\"Windows\"");
    h.Set("DNT", "1");
    h.Set("User-Agent", edge ? v.edge_ua : v.chrome_ua);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  }
  if (mode == "nav") {
    if (!firefox) SetIfAbsent(h, "Cache-Control", "max-age=0");
    h.Set("Upgrade-Insecure-Requests", "1");
    SetIfAbsent(h, "Accept",
                firefox ? "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
                        : "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,"
                          "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7");
    h.Set("Sec-Fetch-Site", "none");
    h.Set("Sec-Fetch-Mode", "navigate");
    h.Set("Sec-Fetch-User", "?1");
    h.Set("Sec-Fetch-Dest", "document");
    h.Set("Priority", "u=0, i");
  } else if (mode == "fetch" || mode == "ws") {
    h.Set("Sec-Fetch-Mode", mode == "fetch" ? "cors" : "websocket");
    h.Set("Sec-Fetch-Dest", "empty");
    h.Set("Sec-Fetch-Site", "same-origin");
    // A WebSocket upgrade gets no Priority, and here the caller's value wins, whereas "nav"
    // overwrites it.
    if (mode == "fetch") SetIfAbsent(h, "Priority", firefox ? "u=4" : "u=1, i");
    SetIfAbsent(h, "Cache-Control", "no-cache");
    SetIfAbsent(h, "Pragma", "no-cache");
    SetIfAbsent(h, "Accept", "*/*");
  }
}

}  // namespace vorn::utils
