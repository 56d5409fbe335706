// DNS test peers: query bytes and a dnsmasq started by the test on loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tov::tovcore::testing {

// A query with one question (and an EDNS record when asked).
std::vector<uint8_t> Query(uint16_t id, const std::string& name, uint16_t qtype, bool edns = false);

// A dnsmasq on 127.0.0.1 answering for the names under "test." from `records` (its own
// options), started by the test and stopped with it.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> records);
  ~Dnsmasq();
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits (real time) until it answers; call before addr().
  bool Ready();
  // One exchange over a plain socket.
  std::optional<std::vector<uint8_t>> Ask(const std::vector<uint8_t>& q) const;

 private:
  void Spawn();
  void Stop();
  std::vector<std::string> records_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The IPv4 address in the last four bytes of an answer.
std::string LastA(const std::vector<uint8_t>& answer);

}  // namespace tov::tovcore::testing
