/*
 * Builds key encapsulation on a deterministic encryption scheme over polynomials of 256
 * coefficients mod 3329. Key generation, encapsulation and decapsulation each check lengths and
 * keys where they take them, then work through raw pointers that rely on those checks. The Pke
 * functions sample noise from hashes, multiply in the NTT domain and pack the results into bytes.
 * Encapsulation derives both the shared key and the encryption randomness from the message, so
 * decapsulation can decrypt, encrypt again and compare. Calls share no mutable state, only tables
 * computed at compile time.
 */
#include "platform/crypto/ml_kem.h"

#include <cstring>

#include "platform/crypto/internal.h"
#include "platform/crypto/keccak.h"

namespace platform::crypto {
namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // twelve bits per coefficient

static_assert(MlKem768::kEncapsKeySize == kK * kPolyBytes + 32);
// The decapsulation key holds s and t at 1152 bytes each, plus three 32-byte values: rho, the hash
// of the encapsulation key, and z.
static_assert(MlKem768::kDecapsKeySize == 2 * kK * kPolyBytes + 96);
static_assert(MlKem768::kCiphertextSize == 32 * (kDu * kK + kDv));

// Coefficients are kept reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// ---- arithmetic mod q, free of secret-dependent branches ----

// x - q when x >= q; x must be below 2q.
inline uint32_t CondSubQ(uint32_t x) {
  // For x below q the subtraction wraps and sets the top bit, which turns into an all-ones mask
  // that adds q back: 3328 wraps and returns to 3328, while 3329 gives 0 with an empty mask.
  uint32_t y = x - kQ;
  return y + (kQ & (0u - (y >> 31)));
}

// x mod q for any 32-bit x: floor(2^32 / q) underestimates x / q by less than one.
inline uint32_t Reduce(uint32_t x) {
  constexpr uint64_t kM = (uint64_t{1} << 32) / kQ;
  // The product is taken in 64 bits because kM is. The quotient is at most one too small, so x - t
  // * q lies below 2q, as CondSubQ requires.
  uint32_t t = static_cast<uint32_t>((x * kM) >> 32);
  return CondSubQ(x - t * kQ);
}

// Two reduced factors give at most 3328 * 3328 = 11075584, well within 32 bits.
inline uint32_t MulMod(uint32_t a, uint32_t b) { return Reduce(a * b); }
inline uint32_t AddMod(uint32_t a, uint32_t b) { return CondSubQ(a + b); }
// Adding q before subtracting keeps the value between 1 and 2q - 1 for reduced operands, so it
// never wraps.
inline uint32_t SubMod(uint32_t a, uint32_t b) { return CondSubQ(a + kQ - b); }

// Square-and-multiply. It branches on the exponent, which is fine for its uses here: they are
// compile-time constants.
constexpr uint32_t PowMod(uint32_t base, uint32_t e) {
  uint64_t r = 1, b = base % kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return static_cast<uint32_t>(r);
}

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96. This puts the powers of 17 in the
// order in which the transforms consume them.
constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for the primitive 256th root of unity 17.
constexpr std::array<uint16_t, 128> MakeZetas() {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}
constexpr std::array<uint16_t, 128> MakeGammas() {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}
constexpr auto kZetas = MakeZetas();
constexpr auto kGammas = MakeGammas();
// The inverse comes from Fermat's little theorem: x^(q - 2) is 1/x modulo the prime q.
constexpr uint32_t kInv128 = PowMod(128, kQ - 2);
static_assert(kInv128 * 128 % kQ == 1);

// In-place forward transform. It stops at blocks of two, leaving 128 linear remainders rather than
// 256 values, which is why InnerProduct multiplies pairs. The layers have 1, 2, 4 up to 64 blocks,
// so i runs through table entries 1 to 127 once each.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = MulMod(zeta, f[j + len]);
        // The upper half is written first because both results need the old f[j].
        f[j + len] = static_cast<uint16_t>(SubMod(f[j], t));
        f[j] = static_cast<uint16_t>(AddMod(f[j], t));
      }
    }
  }
}

// Undoes Ntt layer by layer, reading the table backwards.
void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = f[j];
        f[j] = static_cast<uint16_t>(AddMod(t, f[j + len]));
        // The table holds no inverses, but the mirrored entry is the negated inverse: the first
        // block was split with 17^1 and is merged with 17^127, and their product 17^128 is -1.
        // Subtracting in the order upper minus lower cancels that sign.
        f[j + len] = static_cast<uint16_t>(MulMod(zeta, SubMod(f[j + len], t)));
      }
    }
  }
  // Each of the seven layers doubles the values, so the total factor of 128 is divided out here.
  for (auto& c : f) c = static_cast<uint16_t>(MulMod(c, kInv128));
}

// Sum over j of a[j] * b[j] in the NTT domain (pairs of coefficients multiplied modulo
// X^2 - gamma). Products are summed unreduced: three of them stay far below 2^32.
void InnerProduct(const Poly* a, size_t a_stride, const Poly* b, Poly& out) {
  // A stride of 1 walks a row of the row-major matrix or a plain vector; a stride of kK walks a
  // column.
  for (int i = 0; i < 128; ++i) {
    uint32_t c0 = 0, c1 = 0;
    for (int j = 0; j < kK; ++j) {
      const Poly& x = a[j * a_stride];
      const Poly& y = b[j];
      uint32_t a0 = x[2 * i], a1 = x[2 * i + 1], b0 = y[2 * i], b1 = y[2 * i + 1];
      // a1 * b1 must be reduced before the multiplication by gamma, since three factors near q
      // would overflow 32 bits. The larger sum, c1, reaches at most 6 * 3328^2 = 66453504.
      c0 += a0 * b0 + MulMod(Reduce(a1 * b1), kGammas[i]);
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = static_cast<uint16_t>(Reduce(c0));
    out[2 * i + 1] = static_cast<uint16_t>(Reduce(c1));
  }
}

void AddPoly(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = static_cast<uint16_t>(AddMod(a[i], b[i]));
}

// ---- sampling ----

// A uniformly random polynomial in the NTT domain from SHAKE128(rho || j || i), by rejection
// (rho is public).
void SampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& a) {
  Shake128 xof;
  uint8_t seed[34];
  std::memcpy(seed, rho.data(), 32);
  seed[32] = j;
  seed[33] = i;
  xof.Absorb(seed);
  uint8_t buf[Shake128::kRate];
  int n = 0;
  while (n < kN) {
    xof.Squeeze(buf);
    // Three bytes yield two twelve-bit candidates: 01 23 45 in hex gives 0x301 and 0x452. The
    // SHAKE128 rate of 168 bytes is a multiple of three, so no group straddles two blocks.
    for (size_t p = 0; p + 3 <= sizeof buf && n < kN; p += 3) {
      uint32_t d1 = buf[p] | (uint32_t{buf[p + 1]} & 15) << 8;
      uint32_t d2 = buf[p + 1] >> 4 | uint32_t{buf[p + 2]} << 4;
      if (d1 < kQ) a[n++] = static_cast<uint16_t>(d1);
      // The second bound check matters when d1 has just filled the last slot.
      if (d2 < kQ && n < kN) a[n++] = static_cast<uint16_t>(d2);
    }
  }
}

void SampleMatrix(std::span<const uint8_t, 32> rho, std::array<Poly, kK * kK>& a) {
  for (int i = 0; i < kK; ++i) {
    // The column index is hashed before the row index, while storage is row by row. Swapping
    // either one alone would produce the transposed matrix and incompatible keys.
    for (int j = 0; j < kK; ++j) SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i * kK + j]);
  }
}

// The centred binomial distribution with eta = 2 from PRF(s, b) = SHAKE256(s || b), 128 bytes.
void SampleCbd2(std::span<const uint8_t, 32> s, uint8_t b, Poly& f) {
  uint8_t in[33];
  std::memcpy(in, s.data(), 32);
  // The caller must give each polynomial drawn from one seed its own b, otherwise two of them
  // would be identical.
  in[32] = b;
  uint8_t buf[128];
  Shake256 prf;
  prf.Absorb(in);
  prf.Squeeze(buf);
  for (int i = 0; i < 128; ++i) {
    uint32_t v = buf[i];
    // Each nibble gives one coefficient, low nibble first: the sum of two bits minus the sum of
    // the other two, from -2 to 2. Negative values are stored mod q, so nibble 1100 in binary
    // becomes 3327 and 0011 becomes 2.
    for (int h = 0; h < 2; ++h, v >>= 4) {
      uint32_t x = (v & 1) + ((v >> 1) & 1);
      uint32_t y = ((v >> 2) & 1) + ((v >> 3) & 1);
      f[2 * i + h] = static_cast<uint16_t>(CondSubQ(x + kQ - y));
    }
  }
  internal::Wipe(buf);
  internal::Wipe(in);
}

// ---- encodings ----

// Packs d-bit values, least significant bit first.
template <int D>
void Encode(const Poly& f, uint8_t* out) {
  // Values must be below 2^D, or their high bits would run into the next one. 256 values fill
  // exactly 32 * D bytes, so no bits remain in acc at the end.
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{f[i]} << bits;
    bits += D;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
void Decode(const uint8_t* in, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  size_t p = 0;
  for (int i = 0; i < kN; ++i) {
    // Refills only when short of D bits, so exactly 32 * D bytes are read. With D = 12 a result
    // can be as large as 4095, above q; the callers deal with that.
    while (bits < D) {
      acc |= uint64_t{in[p++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// Twelve-bit decoding reduces mod q, as decapsulation keys are not checked coefficient-wise.
void Decode12Reduced(const uint8_t* in, Poly& f) {
  Decode<12>(in, f);
  // One subtraction is enough because 4095 is below 2q = 6658.
  for (auto& c : f) c = static_cast<uint16_t>(CondSubQ(c));
}

// round(2^d x / q) mod 2^d = floor((2^(d+1) x + q) / 2q), the division done as a
// multiplication that is exact for every input below 2^23.
template <int D>
inline uint32_t Compress(uint32_t x) {
  constexpr uint64_t kDiv = 2 * kQ;
  constexpr int kShift = 36;
  constexpr uint64_t kMul = ((uint64_t{1} << kShift) + kDiv - 1) / kDiv;
  constexpr uint64_t kErr = kMul * kDiv - (uint64_t{1} << kShift);
  static_assert(D <= 11 && (uint64_t{1} << 23) * kErr < (uint64_t{1} << kShift));
  uint64_t n = (uint64_t{x} << (D + 1)) + kQ;
  // The mask wraps values that round up to 2^D back to 0. With D = 1, inputs 833 to 2496 give 1,
  // and 2497 and above give 2, which becomes 0, as they are close to q and hence to zero.
  return static_cast<uint32_t>((n * kMul) >> kShift) & ((1u << D) - 1);
}

// round(q y / 2^d).
template <int D>
inline uint32_t Decompress(uint32_t y) {
  // For y below 2^D the result stays below q; with D = 1 a set bit becomes 1665, about half of q.
  return (y * kQ + (1u << (D - 1))) >> D;
}

template <int D>
void CompressPoly(Poly& f) {
  for (auto& c : f) c = static_cast<uint16_t>(Compress<D>(c));
}

template <int D>
void DecompressPoly(Poly& f) {
  for (auto& c : f) c = static_cast<uint16_t>(Decompress<D>(c));
}

// ---- the public-key encryption scheme underneath ----

void G(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[64]) {
  Sha3_512 g;
  g.Absorb(a);
  g.Absorb(b);
  g.Final(std::span<uint8_t, 64>(out, 64));
}

void H(std::span<const uint8_t> in, uint8_t out[32]) {
  Sha3_256 h;
  h.Absorb(in);
  h.Final(std::span<uint8_t, 32>(out, 32));
}

// (ek, dk_pke) from the 32-byte seed d.
void PkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dk) {
  uint8_t rho_sigma[64];
  const uint8_t k = kK;
  // The byte kK is hashed after d, tying the derived values to this matrix size. The first half of
  // the output is the public rho, the second the secret sigma.
  G(d, std::span(&k, 1), rho_sigma);
  std::span<const uint8_t, 32> rho(rho_sigma, 32), sigma(rho_sigma + 32, 32);
  std::array<Poly, kK * kK> a;
  SampleMatrix(rho, a);
  PolyVec s, e, t;
  // The counter continues from s into e, so the six polynomials use the distinct inputs 0 to 5.
  uint8_t n = 0;
  for (auto& p : s) SampleCbd2(sigma, n++, p);
  for (auto& p : e) SampleCbd2(sigma, n++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    // Computes t = A s + e entirely in the NTT domain. The sampled matrix counts as already
    // transformed, and t and s are stored in that form.
    InnerProduct(&a[i * kK], 1, s.data(), t[i]);
    AddPoly(t[i], e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    Encode<12>(t[i], ek + i * kPolyBytes);
    Encode<12>(s[i], dk + i * kPolyBytes);
  }
  std::memcpy(ek + kK * kPolyBytes, rho.data(), 32);
  internal::Wipe(rho_sigma);
  internal::Wipe(s);
  internal::Wipe(e);
}

// Encrypts the 32-byte message m under ek (already checked) with the randomness r.
void PkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r, uint8_t* ct) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) Decode<12>(ek + i * kPolyBytes, t[i]);
  std::span<const uint8_t, 32> rho(ek + kK * kPolyBytes, 32);
  std::array<Poly, kK * kK> a;
  SampleMatrix(rho, a);
  PolyVec y, e1, u;
  Poly e2, v, mu;
  // The counter runs over y, e1 and e2 as 0 to 6. Since all noise comes from r, the same ek, m and
  // r reproduce the same ciphertext, on which decapsulation depends.
  uint8_t n = 0;
  for (auto& p : y) SampleCbd2(r, n++, p);
  for (auto& p : e1) SampleCbd2(r, n++, p);
  SampleCbd2(r, n++, e2);
  // Only y is transformed; the error terms are added after the inverse transform, in the ordinary
  // coefficient domain.
  for (auto& p : y) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    // Column i of A, that is row i of its transpose.
    InnerProduct(&a[i], kK, y.data(), u[i]);
    InvNtt(u[i]);
    AddPoly(u[i], e1[i]);
  }
  InnerProduct(t.data(), 1, y.data(), v);
  InvNtt(v);
  AddPoly(v, e2);
  // Each message bit becomes a coefficient of 0 or 1665, far enough apart to survive the small
  // noise.
  Decode<1>(m.data(), mu);
  DecompressPoly<1>(mu);
  AddPoly(v, mu);
  for (int i = 0; i < kK; ++i) {
    CompressPoly<kDu>(u[i]);
    // Each part of u takes 320 bytes, so v starts at byte 960 and fills the last 128.
    Encode<kDu>(u[i], ct + i * 32 * kDu);
  }
  CompressPoly<kDv>(v);
  Encode<kDv>(v, ct + kK * 32 * kDu);
  internal::Wipe(y);
  internal::Wipe(e1);
  internal::Wipe(e2);
  internal::Wipe(mu);
}

void PkeDecrypt(const uint8_t* dk, const uint8_t* ct, uint8_t m[32]) {
  PolyVec u, s;
  Poly v, w;
  for (int i = 0; i < kK; ++i) {
    Decode<kDu>(ct + i * 32 * kDu, u[i]);
    DecompressPoly<kDu>(u[i]);
    // u travels as ordinary coefficients, whereas s is stored transformed, so u must be
    // transformed before the product.
    Ntt(u[i]);
    Decode12Reduced(dk + i * kPolyBytes, s[i]);
  }
  Decode<kDv>(ct + kK * 32 * kDu, v);
  DecompressPoly<kDv>(v);
  InnerProduct(s.data(), 1, u.data(), w);
  InvNtt(w);
  // Subtracting s * u from v leaves the encoded message plus small noise. Rounding to one bit then
  // removes the noise: 1700 gives 1, and 3300 gives 0.
  for (int i = 0; i < kN; ++i) w[i] = static_cast<uint16_t>(SubMod(v[i], w[i]));
  CompressPoly<1>(w);
  Encode<1>(w, m);
  internal::Wipe(s);
  internal::Wipe(w);
}

void EncapsInternal(const uint8_t* ek, std::span<const uint8_t, 32> m, MlKem768::Encapsulation& out) {
  uint8_t h[32], kr[64];
  H(std::span(ek, MlKem768::kEncapsKeySize), h);
  // The first half of kr is the shared key and the second the encryption randomness. Hashing the
  // key's digest along with m binds both to this recipient; DecapsInto must derive them in the
  // same way.
  G(m, h, kr);
  PkeEncrypt(ek, m, std::span<const uint8_t, 32>(kr + 32, 32), out.ct.data());
  std::memcpy(out.key.data(), kr, 32);
  internal::Wipe(kr);
}

void KeyGenInto(std::span<const uint8_t, MlKem768::kSeedSize> seed, MlKem768::KeyPair& kp) {
  PkeKeyGen(seed.first<32>(), kp.ek.data(), kp.dk.data());
  // After the 1152 bytes of s come the encapsulation key, its hash at 2336 and z at 2368.
  // DecapsInto and CheckDecapsKey use these same offsets.
  uint8_t* p = kp.dk.data() + kK * kPolyBytes;
  std::memcpy(p, kp.ek.data(), MlKem768::kEncapsKeySize);
  p += MlKem768::kEncapsKeySize;
  H(kp.ek, p);
  p += 32;
  std::memcpy(p, seed.data() + 32, 32);
}

// The results below are filled in place: a key copied into a result would leave its
// source on the stack.
void EncapsTo(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m, base::Result<MlKem768::Encapsulation>& out) {
  // The check has to come first, because EncapsInternal reads a full-size key through a bare
  // pointer.
  if (auto ok = MlKem768::CheckEncapsKey(ek); !ok) {
    out = base::Fail(ok.error());
    return;
  }
  EncapsInternal(ek.data(), m, *out);
}

// Expects sizes and key hash to be checked already, as Decaps does.
void DecapsInto(std::span<const uint8_t> dk, std::span<const uint8_t> ct, MlKem768::SharedKey& key) {
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kK * kPolyBytes;
  const uint8_t* h = ek + MlKem768::kEncapsKeySize;
  const uint8_t* z = h + 32;

  uint8_t m[32], kr[64];
  PkeDecrypt(dk_pke, ct.data(), m);
  G(m, std::span(h, 32), kr);
  // The rejection key is computed whether or not it is needed, so the work done does not show
  // which key is returned.
  MlKem768::SharedKey rejected;
  Shake256 j;
  j.Absorb(std::span(z, 32));
  j.Absorb(ct);
  j.Squeeze(rejected);
  MlKem768::Ciphertext again;
  PkeEncrypt(ek, m, std::span<const uint8_t, 32>(kr + 32, 32), again.data());
  // Pick the decrypted key when the ciphertext re-encrypts to itself, without branching.
  const uint8_t keep = internal::CtEqualMask(again, ct);
  for (size_t i = 0; i < MlKem768::kSharedKeySize; ++i) {
    // With keep at 0xff the second term vanishes, and with 0 the first does; both keys are read in
    // either case.
    key[i] = static_cast<uint8_t>((kr[i] & keep) | (rejected[i] & ~keep));
  }
  internal::Wipe(m);
  internal::Wipe(kr);
  internal::Wipe(rejected);
}

}  // namespace

MlKem768::KeyPair MlKem768::KeyGen(std::span<const uint8_t, kSeedSize> seed) {
  KeyPair kp;
  KeyGenInto(seed, kp);
  return kp;
}

base::Result<MlKem768::KeyPair> MlKem768::KeyGen() {
  // Built in place in the result, so no copy of the key stays behind on the stack.
  base::Result<KeyPair> out;
  std::array<uint8_t, kSeedSize> seed;
  // Both outcomes continue to the wipe below instead of returning early.
  if (auto r = internal::RandomBytes(seed); !r) {
    out = base::Fail(r.error());
  } else {
    KeyGenInto(seed, *out);
  }
  internal::Wipe(seed);
  return out;
}

base::Result<void> MlKem768::CheckEncapsKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsKeySize) return base::Fail("mlkem768: invalid encapsulation key length");
  for (int i = 0; i < kK; ++i) {
    Poly t;
    Decode<12>(ek.data() + i * kPolyBytes, t);
    for (uint16_t c : t) {
      // 3328 passes and 3329 is refused. The trailing 32 bytes, rho, are not examined, since any
      // value is a usable hash seed.
      if (c >= kQ) return base::Fail("mlkem768: invalid encapsulation key");
    }
  }
  return base::Ok();
}

base::Result<void> MlKem768::CheckDecapsKey(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsKeySize) return base::Fail("mlkem768: invalid decapsulation key length");
  uint8_t h[32];
  H(dk.subspan(kK * kPolyBytes, kEncapsKeySize), h);
  // Both hashes concern the public encapsulation key, so memcmp may stop at the first difference
  // without depending on secret data.
  if (std::memcmp(h, dk.data() + kK * kPolyBytes + kEncapsKeySize, 32) != 0)
    return base::Fail("mlkem768: invalid decapsulation key");
  return base::Ok();
}

base::Result<MlKem768::Encapsulation> MlKem768::Encaps(std::span<const uint8_t> ek,
                                                       std::span<const uint8_t, kMessageSize> m) {
  base::Result<Encapsulation> out;
  EncapsTo(ek, m, out);
  return out;
}

base::Result<MlKem768::Encapsulation> MlKem768::Encaps(std::span<const uint8_t> ek) {
  base::Result<Encapsulation> out;
  std::array<uint8_t, kMessageSize> m;
  // A failed random source yields its error, and no encapsulation is attempted with m.
  if (auto r = internal::RandomBytes(m); !r) {
    out = base::Fail(r.error());
  } else {
    EncapsTo(ek, m, out);
  }
  internal::Wipe(m);
  return out;
}

base::Result<MlKem768::SharedKey> MlKem768::Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct) {
  base::Result<SharedKey> out;
  // The ciphertext length is tested before the key, so its error wins when both are wrong. A
  // ciphertext of the right length that fails re-encryption still returns a key, not an error.
  if (ct.size() != kCiphertextSize) {
    out = base::Fail("mlkem768: invalid ciphertext length");
  } else if (auto ok = CheckDecapsKey(dk); !ok) {
    out = base::Fail(ok.error());
  } else {
    DecapsInto(dk, ct, *out);
  }
  return out;
}

}  // namespace platform::crypto
