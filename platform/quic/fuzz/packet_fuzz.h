// One fuzz input for the QUIC engine's parsers: its first byte picks the target (frames,
// packet headers with protection removal, transport parameters, a whole datagram into a
// server connection, a ClientHello into a server handshake, or the first bytes of a payload
// choosing where its stream data is decrypted to), the rest is the input. False when a rule is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::quic::fuzz {

bool RunPacketInput(const uint8_t* data, size_t size, std::string* why);
std::vector<std::vector<uint8_t>> SeedInputs();

}  // namespace platform::quic::fuzz
