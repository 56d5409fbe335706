// An unbound started by a test on 127.0.0.1 as a DNS-over-HTTPS server (TLS, or HTTP/2
// without TLS), answering the records it is given, stopped with the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::app::dns::testing {

class Unbound {
 public:
  struct Options {
    // Without them the server speaks HTTP/2 without TLS.
    std::string cert_pem, key_pem;
    // local-data lines, such as "svc.test. 60 IN A 127.0.0.1"; the zone "test." is static.
    std::vector<std::string> records;
  };
  explicit Unbound(Options o);
  ~Unbound();
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;
  // 0 when it did not start.
  uint16_t port() const { return port_; }
  // Whether the program and the rights to run it are here.
  static bool Available();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace vorn::app::dns::testing
