// The fuzz entry point of the stack: one input drives a stack on a manual clock through a
// sequence of operations, each starting with an operation byte:
//
//   0: a raw IP packet [length (2), bytes];
//   1: a TCP segment on one of four flows, built by the harness around the sequence numbers
//      both sides have reached [flow, flags, seq delta (2), ack delta (2), window (2),
//      option length (1) and options, payload length (2)];
//   2: time passes [units (1)];
//   3: the application acts on a flow [flow, action, amount (2)];
//   4: a UDP fragment [id, offset in 8-byte units, length in 8-byte units | more flag].
//
// The first byte picks the stack's options and the address family. Whatever the input, every
// packet the stack sends must parse with correct checksums and fit the MTU, the pool stays
// within its budget, and closing the stack returns all of it; anything else returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::netstack::fuzz {

bool RunPacketInput(const uint8_t* data, size_t size, std::string* why = nullptr);

// Inputs that reach established connections, data both ways, closes and fragments.
std::vector<std::vector<uint8_t>> SeedInputs();

}  // namespace platform::netstack::fuzz
