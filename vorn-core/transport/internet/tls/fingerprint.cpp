/*
 * Resolves a configuration name to a TLS client fingerprint by searching three name tables in
 * turn. The tables are built on the first look-up of a non-empty name and stay constant
 * afterwards, so the entries that depend on random bytes keep one value for the whole process. A
 * name stored without a fingerprint gives the same answer as a name found in no table.
 */
#include "vorn-core/transport/internet/tls/fingerprint.h"

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/tls/crypto.h"

namespace vorn::transport::internet::tls {

namespace {

using Table = std::map<std::string, std::optional<Fingerprint>, std::less<>>;

// Leaves the seed and weights at their defaults; the two seeded entries made in the constructor of
// Tables set them afterwards.
Fingerprint Fp(std::string client, std::string version) { return Fingerprint{std::move(client), std::move(version)}; }

// Packs eight random bytes into one integer with the first byte highest, so the bytes 1, 2, 3 up
// to 8 give 0x0102030405060708.
uint64_t NewSeed() {
  uint8_t b[8];
  platform::tls::SystemRandom(b);
  uint64_t s = 0;
  for (uint8_t x : b) s = s << 8 | x;
  return s;
}

struct Tables {
  Table short_names, random_pool, further;
  // The pool's names by position, because a map cannot be indexed with a random number.
  std::vector<std::string> pool_order;

  Tables() {
    short_names = {
        {"chrome", Fp("Chrome", "auto")},  {"firefox", Fp("Firefox", "auto")}, {"safari", Fp("Safari", "auto")},
        {"ios", Fp("iOS", "auto")},        {"android", Fp("Android", "11")},   {"edge", Fp("Edge", "auto")},
        {"360", Fp("360Browser", "auto")}, {"qq", Fp("QQBrowser", "auto")},    {"random", std::nullopt},
        {"randomized", std::nullopt},      {"randomizednoalpn", std::nullopt}, {"unsafe", std::nullopt},
    };
    const std::pair<const char*, Fingerprint> pool[] = {
        {"hellofirefox_99", Fp("Firefox", "99")},   {"hellofirefox_102", Fp("Firefox", "102")},
        {"hellofirefox_105", Fp("Firefox", "105")}, {"hellofirefox_120", Fp("Firefox", "120")},
        {"hellochrome_83", Fp("Chrome", "83")},     {"hellochrome_87", Fp("Chrome", "87")},
        {"hellochrome_96", Fp("Chrome", "96")},     {"hellochrome_100", Fp("Chrome", "100")},
        {"hellochrome_102", Fp("Chrome", "102")},   {"hellochrome_106_shuffle", Fp("Chrome", "106_shuffle")},
        {"hellochrome_120", Fp("Chrome", "120")},   {"hellochrome_131", Fp("Chrome", "131")},
        {"helloios_13", Fp("iOS", "13")},           {"helloios_14", Fp("iOS", "14")},
        {"helloedge_85", Fp("Edge", "85")},         {"helloedge_106", Fp("Edge", "106")},
        {"hellosafari_16_0", Fp("Safari", "16.0")}, {"hello360_11_0", Fp("360Browser", "11.0")},
        {"helloqq_11_1", Fp("QQBrowser", "11.1")},
    };
    // Both containers are filled from the same array, so each name in `pool_order` is a key of
    // `random_pool`; the at() below relies on that.
    for (const auto& [name, fp] : pool) {
      random_pool.emplace(name, fp);
      pool_order.emplace_back(name);
    }
    further = {
        {"hellodefault", Fp("Default", "")},
        {"hellorandomized", Fp("Randomized", "0")},
        {"hellorandomizedalpn", Fp("RandomizedALPN", "0")},
        {"hellorandomizednoalpn", Fp("RandomizedNoALPN", "0")},
        {"hellofirefox_auto", Fp("Firefox", "auto")},
        {"hellofirefox_55", Fp("Firefox", "55")},
        {"hellofirefox_56", Fp("Firefox", "56")},
        {"hellofirefox_63", Fp("Firefox", "63")},
        {"hellofirefox_65", Fp("Firefox", "65")},
        {"hellochrome_auto", Fp("Chrome", "auto")},
        {"hellochrome_58", Fp("Chrome", "58")},
        {"hellochrome_62", Fp("Chrome", "62")},
        {"hellochrome_70", Fp("Chrome", "70")},
        {"hellochrome_72", Fp("Chrome", "72")},
        {"helloios_auto", Fp("iOS", "auto")},
        {"helloios_11_1", Fp("iOS", "111")},
        {"helloios_12_1", Fp("iOS", "12.1")},
        {"helloandroid_11_okhttp", Fp("Android", "11")},
        {"helloedge_auto", Fp("Edge", "auto")},
        {"hellosafari_auto", Fp("Safari", "auto")},
        {"hello360_auto", Fp("360Browser", "auto")},
        {"hello360_7_5", Fp("360Browser", "7.5")},
        {"helloqq_auto", Fp("QQBrowser", "auto")},
        {"hellochrome_100_psk", Fp("Chrome", "100_PSK")},
        {"hellochrome_112_psk_shuf", Fp("Chrome", "112_PSK")},
        {"hellochrome_114_padding_psk_shuf", Fp("Chrome", "114_PSK")},
        {"hellochrome_115_pq", Fp("Chrome", "115_PQ")},
        {"hellochrome_115_pq_psk", Fp("Chrome", "115_PQ_PSK")},
        {"hellochrome_120_pq", Fp("Chrome", "120_PQ")},
    };

    // The choices made once per run.
    uint8_t r[4];
    platform::tls::SystemRandom(r);
    // The bytes are widened before the shift so that a high first byte cannot overflow a signed
    // int. The remainder then picks one of the 19 pool entries: a value of 20 gives index 1, which
    // is hellofirefox_102.
    const uint32_t v = uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
    short_names["random"] = random_pool.at(pool_order[v % pool_order.size()]);

    // The two entries share these weights but draw their seeds separately. Both replace the empty
    // placeholders put into `short_names` above.
    platform::tls::RandomizeWeights w;
    w.tls13_max = 1;
    w.p256_first_share = 0;
    Fingerprint randomized = Fp("RandomizedALPN", "0");
    randomized.seed = NewSeed();
    randomized.weights = w;
    short_names["randomized"] = randomized;
    Fingerprint noalpn = Fp("RandomizedNoALPN", "0");
    noalpn.seed = NewSeed();
    noalpn.weights = w;
    short_names["randomizednoalpn"] = noalpn;
  }
};

const Tables& Get() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // callers see the same random choices.
  static const Tables t;
  return t;
}

}  // namespace

std::optional<Fingerprint> GetFingerprint(std::string_view name) {
  // Answered before Get(), so an empty name neither builds the tables nor draws random bytes.
  if (name.empty()) return Fp("Chrome", "auto");
  const Tables& t = Get();
  for (const Table* table : {&t.short_names, &t.random_pool, &t.further}) {
    auto it = table->find(name);
    // "unsafe" is found in the first table but holds no value, so the search goes on, finds it
    // nowhere else and ends with nothing. No name stands in two tables, so their order does not
    // change a result.
    if (it != table->end() && it->second) return it->second;
  }
  return std::nullopt;
}

}  // namespace vorn::transport::internet::tls
