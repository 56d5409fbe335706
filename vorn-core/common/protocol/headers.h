// What a proxy request asks for: its command, options, security, target and user.
#pragma once

#include <cstdint>
#include <memory>

#include "vorn-core/common/bitmask/bitmask.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/protocol/headers.pb.h"
#include "vorn-core/common/protocol/user.h"

namespace vorn::protocol {

using SecurityType = ::vorn::common::protocol::SecurityType;
using SecurityConfig = ::vorn::common::protocol::SecurityConfig;

enum class RequestCommand : uint8_t {
  TCP = 0x01,
  UDP = 0x02,
  Mux = 0x03,  // a multiplexed connection
  Rvs = 0x04,  // a reverse connection
};

enum class TransferType : uint8_t {
  Stream = 0,
  Packet = 1,
};

// Packet for UDP; stream for every other command, known or not.
constexpr TransferType TransferTypeOf(RequestCommand c) {
  return c == RequestCommand::UDP ? TransferType::Packet : TransferType::Stream;
}

struct RequestHeader {
  uint8_t Version = 0;
  RequestCommand Command{};  // zero, as every field of a new header
  bitmask::Byte Option;
  SecurityType Security = ::vorn::common::protocol::UNKNOWN;
  net::Port Port;
  net::Address Address;
  std::shared_ptr<const MemoryUser> User;

  // A UDP destination for the UDP command, else a TCP one.
  net::Destination Destination() const {
    return net::Destination{Address, Port, Command == RequestCommand::UDP ? net::Network::UDP : net::Network::TCP};
  }
};

// An absent record or AUTO: AES128_GCM when the processor has AES-GCM instructions,
// otherwise CHACHA20_POLY1305. Any other value as it is.
SecurityType GetSecurityType(const SecurityConfig* config);

// Whether the processor has the instructions of fast AES-GCM (on x86-64: AES-NI, PCLMULQDQ,
// SSE4.1 and SSSE3), read once at start-up.
bool HasAESGCMHardwareSupport();

}  // namespace vorn::protocol
