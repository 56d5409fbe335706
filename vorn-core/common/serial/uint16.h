// Big-endian 16-bit numbers on byte streams.
//
// A reader offers `Read(std::span<uint8_t>) -> base::Result<size_t>` (at least one byte,
// or an error; end of stream as base::Eof()); a writer offers
// `Write(std::span<const uint8_t>) -> base::Result<size_t>`.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace vorn::serial {

// Reads exactly two bytes. An end after none gives end of stream, after one the
// unexpected-end error.
template <class R>
base::Result<uint16_t> ReadUint16(R& reader) {
  uint8_t b[2];
  size_t got = 0;
  while (got < 2) {
    base::Result<size_t> n = reader.Read(std::span<uint8_t>(b + got, 2 - got));
    if (!n) {
      if (base::IsEof(n.error())) return base::Fail(got == 0 ? base::Eof() : base::UnexpectedEof());
      return base::Fail(n.error());
    }
    got += *n;
  }
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Writes the number as two bytes in one write; gives the writer's count and error.
template <class W>
base::Result<size_t> WriteUint16(W& writer, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return writer.Write(std::span<const uint8_t>(b, 2));
}

}  // namespace vorn::serial
