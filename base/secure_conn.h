// SecureConn: a connection that runs TLS, with what its handshake settled. Every TLS
// connection of the program implements it, whichever engine runs it, so code above the
// transport (the HTTP client, the core's transports) reads the outcome the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"

namespace base {

class SecureConn : public Conn {
 public:
  // The application protocol agreed by ALPN ("h2", "http/1.1"), empty when none was.
  virtual std::string NegotiatedProtocol() const = 0;
  // "TLSv1.3" or "TLSv1.2"; empty before the handshake has ended.
  virtual std::string Version() const = 0;
  // The certificates the peer presented, DER, leaf first; empty when it presented none or
  // before the handshake has ended.
  virtual std::vector<std::vector<uint8_t>> PeerCertificates() const = 0;
};
using SecureConnPtr = std::shared_ptr<SecureConn>;

}  // namespace base
