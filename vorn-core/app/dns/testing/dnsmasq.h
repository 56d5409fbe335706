// A dnsmasq started by a test on 127.0.0.1, answering for the names under "test." from its
// own options (--host-record=..., --cname=...), stopped with the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::app::dns::testing {

class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> records);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  uint16_t port() const { return port_; }
  // Whether the program and the rights to run it are here.
  static bool Available();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vorn::app::dns::testing
