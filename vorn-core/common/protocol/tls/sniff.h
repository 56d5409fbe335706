// The TLS ClientHello sniffer: the server name a client asks for.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "vorn-core/common/protocol/sniff/sniff.h"

namespace vorn::protocol::tls {

class SniffHeader final : public sniff::SniffResult {
 public:
  std::string Protocol() const override { return "tls"; }
  std::string Domain() const override { return domain; }
  std::string domain;
};

const base::Error& ErrNotTLS();          // "not TLS header"
const base::Error& ErrNotClientHello();  // "not client hello"

// A TLS record holding a ClientHello.
base::Result<SniffHeader> SniffTLS(std::span<const uint8_t> b);
// Reads the server name of a handshake message that begins with its 4-byte header.
base::Result<void> ReadClientHello(std::span<const uint8_t> data, SniffHeader& h);

}  // namespace vorn::protocol::tls
