// BitTorrent sniffers: the TCP handshake and the uTP datagram header.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "vorn-core/common/protocol/sniff/sniff.h"

namespace vorn::protocol::bittorrent {

class SniffHeader final : public sniff::SniffResult {
 public:
  std::string Protocol() const override { return "bittorrent"; }
  std::string Domain() const override { return ""; }
};

const base::Error& ErrNotBittorrent();  // "not bittorrent header"

base::Result<SniffHeader> SniffBittorrent(std::span<const uint8_t> b);
// `now_us` gives the current time in microseconds (the low 32 bits are compared with the
// packet's timestamp); the system clock by default.
base::Result<SniffHeader> SniffUTP(std::span<const uint8_t> b, const std::function<uint64_t()>& now_us = {});

}  // namespace vorn::protocol::bittorrent
