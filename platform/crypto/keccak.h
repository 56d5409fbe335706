// Keccak-f[1600] and the SHA-3 sponge functions built on it: SHA3-256, SHA3-512 and the
// extendable-output functions SHAKE128 and SHAKE256 with incremental squeezing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::crypto {

// Applies the 24-round permutation to a state of 25 lanes (lane x + 5y).
void KeccakF1600(std::array<uint64_t, 25>& state);

class Shake128;
class Shake256;
class Sha3_256;
class Sha3_512;

// A sponge over Keccak-f[1600] with a fixed rate and domain-separation suffix, made only
// by the named functions below. Absorb any number of times, then squeeze any number of
// times; the first squeeze pads the input. Absorbing after a squeeze is a programming error
// and stops the program; Reset starts a new input.
class KeccakSponge {
 public:
  // Wipes the state, which holds what was absorbed and, once squeezed, the output.
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void Absorb(std::span<const uint8_t> data);
  void Squeeze(std::span<uint8_t> out);
  // Starts over with an empty input.
  void Reset();

 private:
  friend class Shake128;
  friend class Shake256;
  friend class Sha3_256;
  friend class Sha3_512;
  KeccakSponge(size_t rate_bytes, uint8_t suffix);

  void Pad();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  uint8_t suffix_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1f) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() : KeccakSponge(136, 0x06) {}
  void Final(std::span<uint8_t, 32> out) { Squeeze(out); }
};

class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() : KeccakSponge(72, 0x06) {}
  void Final(std::span<uint8_t, 64> out) { Squeeze(out); }
};

}  // namespace platform::crypto
