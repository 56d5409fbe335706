// The QUIC Initial sniffer: derives the Initial keys of the client's packets, decrypts them,
// gathers the ClientHello from their CRYPTO frames and reads its server name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/protocol/sniff/sniff.h"

namespace vorn::protocol::quic {

class SniffHeader final : public sniff::SniffResult {
 public:
  std::string Protocol() const override { return "quic"; }
  std::string Domain() const override { return domain; }
  std::string domain;
};

const base::Error& ErrNotQuic();     // "not quic"
const base::Error& ErrNotInitial();  // "not initial packet"

// Sniffs the datagram bytes cached so far (changed in place: header protection removed,
// payloads decrypted; callers pass a copy).
base::Result<SniffHeader> SniffQUIC(std::span<uint8_t> b);

// The client's Initial packet protection for a destination connection id (AES-128-GCM key,
// IV, header-protection key), for versions 1 and 0xff00001d.
struct InitialKeys {
  std::vector<uint8_t> key, iv, hp;
};
InitialKeys DeriveInitialKeys(uint32_t version, std::span<const uint8_t> dcid);

// HKDF-Expand-Label of TLS 1.3 with SHA-256.
std::vector<uint8_t> HkdfExpandLabel(std::span<const uint8_t> secret, std::span<const uint8_t> context,
                                     std::string_view label, size_t length);

}  // namespace vorn::protocol::quic
