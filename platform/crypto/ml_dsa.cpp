#include "platform/crypto/ml_dsa.h"

#include <cstring>

#include "platform/crypto/internal.h"
#include "platform/crypto/keccak.h"

namespace platform::crypto {
namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr size_t kCTildeBytes = 48;  // lambda / 4
constexpr uint32_t kGamma1 = 1 << 19;
constexpr uint32_t kGamma2 = (kQ - 1) / 32;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr uint32_t kEta = 4;
constexpr uint32_t kBeta = kTau * kEta;
constexpr int kOmega = 55;

// Packed sizes.
constexpr size_t kT1Bytes = 320;   // 10 bits per coefficient
constexpr size_t kEtaBytes = 128;  // 4 bits
constexpr size_t kT0Bytes = 416;   // 13 bits
constexpr size_t kZBytes = 640;    // 20 bits
constexpr size_t kW1Bytes = 128;   // 4 bits
constexpr size_t kTrBytes = 64;

static_assert(MlDsa65::kPublicKeySize == 32 + kK * kT1Bytes);
static_assert(MlDsa65::kPrivateKeySize == 32 + 32 + kTrBytes + (kL + kK) * kEtaBytes + kK * kT0Bytes);
static_assert(MlDsa65::kSignatureSize == kCTildeBytes + kL * kZBytes + kOmega + kK);

// Coefficients are kept reduced, in [0, q).
using Poly = std::array<uint32_t, kN>;
template <int M>
using PolyVec = std::array<Poly, M>;

// ---- arithmetic mod q, free of secret-dependent branches ----

inline uint32_t CondSubQ(uint32_t x) {
  uint32_t y = x - kQ;
  return y + (kQ & (0u - (y >> 31)));
}

// x mod q for any 64-bit x: floor(2^64 / q) underestimates x / q by less than one.
inline uint32_t Reduce(uint64_t x) {
  constexpr unsigned __int128 kM = (~uint64_t{0}) / kQ;
  uint64_t t = static_cast<uint64_t>((x * kM) >> 64);
  return CondSubQ(static_cast<uint32_t>(x - t * kQ));
}

inline uint32_t MulMod(uint32_t a, uint32_t b) { return Reduce(uint64_t{a} * b); }
inline uint32_t AddMod(uint32_t a, uint32_t b) { return CondSubQ(a + b); }
inline uint32_t SubMod(uint32_t a, uint32_t b) { return CondSubQ(a + kQ - b); }

// The value of a signed integer in [-q, q] as a residue.
inline uint32_t FromSigned(int32_t v) { return CondSubQ(static_cast<uint32_t>(v + static_cast<int32_t>(kQ))); }

// The representative in (-(q-1)/2, (q-1)/2].
inline int32_t Centered(uint32_t x) {
  uint32_t big = 0u - (((kQ - 1) / 2 - x) >> 31);  // all ones when x > (q-1)/2
  return static_cast<int32_t>(x) - static_cast<int32_t>(kQ & big);
}

inline uint32_t Abs(int32_t v) {
  int32_t s = v >> 31;
  return static_cast<uint32_t>((v ^ s) - s);
}

constexpr uint32_t PowMod(uint64_t base, uint64_t e) {
  uint64_t r = 1, b = base % kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint32_t BitRev8(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// zeta^BitRev8(i) for the primitive 512th root of unity 1753.
constexpr std::array<uint32_t, 256> MakeZetas() {
  std::array<uint32_t, 256> z{};
  for (uint32_t i = 0; i < 256; ++i) z[i] = PowMod(1753, BitRev8(i));
  return z;
}
constexpr auto kZetas = MakeZetas();
constexpr uint32_t kInv256 = PowMod(256, kQ - 2);
static_assert(uint64_t{kInv256} * 256 % kQ == 1);

void Ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = MulMod(z, w[j + len]);
        w[j + len] = SubMod(w[j], t);
        w[j] = AddMod(w[j], t);
      }
    }
  }
}

void InvNtt(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = w[j];
        w[j] = AddMod(t, w[j + len]);
        w[j + len] = MulMod(z, SubMod(w[j + len], t));
      }
    }
  }
  for (auto& c : w) c = MulMod(c, kInv256);
}

void PointwiseMul(const Poly& a, const Poly& b, Poly& out) {
  for (int i = 0; i < kN; ++i) out[i] = MulMod(a[i], b[i]);
}

void AddPoly(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = AddMod(a[i], b[i]);
}

void SubPoly(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = SubMod(a[i], b[i]);
}

using Matrix = std::array<Poly, kK * kL>;

// out[r] = sum over s of A[r][s] * v[s] in the NTT domain; five products of values below
// 2^23 add up far below 2^64.
void MatVec(const Matrix& a, const PolyVec<kL>& v, PolyVec<kK>& out) {
  for (int r = 0; r < kK; ++r) {
    for (int i = 0; i < kN; ++i) {
      uint64_t acc = 0;
      for (int s = 0; s < kL; ++s) acc += uint64_t{a[r * kL + s][i]} * v[s][i];
      out[r][i] = Reduce(acc);
    }
  }
}

// ---- rounding ----

// (r1, r0) with r = r1 * 2^d + r0 and r0 in (-2^(d-1), 2^(d-1)].
inline void Power2Round(uint32_t r, uint32_t& r1, int32_t& r0) {
  r1 = (r + (1u << (kD - 1)) - 1) >> kD;
  r0 = static_cast<int32_t>(r) - static_cast<int32_t>(r1 << kD);
}

// (r1, r0) with r = r1 * 2 gamma2 + r0 mod q and r0 in (-gamma2, gamma2], except that the
// top interval folds into r1 = 0 with r0 lowered by one. The division by 2 gamma2 is done
// as a multiplication that is exact for every input below 2^24.
inline void Decompose(uint32_t r, uint32_t& r1, int32_t& r0) {
  constexpr uint64_t kDiv = 2 * kGamma2;
  constexpr int kShift = 48;
  constexpr uint64_t kMul = ((uint64_t{1} << kShift) + kDiv - 1) / kDiv;
  constexpr uint64_t kErr = kMul * kDiv - (uint64_t{1} << kShift);
  static_assert((uint64_t{1} << 24) * kErr < (uint64_t{1} << kShift));
  r1 = static_cast<uint32_t>((uint64_t{r + kGamma2 - 1} * kMul) >> kShift);
  r0 = static_cast<int32_t>(r) - static_cast<int32_t>(r1 * kDiv);
  // r1 == 16 means r - r0 == q - 1.
  uint32_t top = 0u - (((r1 ^ 16) - 1) >> 31);
  r1 &= ~top;
  r0 -= static_cast<int32_t>(top & 1);
}

inline uint32_t HighBits(uint32_t r) {
  uint32_t r1;
  int32_t r0;
  Decompose(r, r1, r0);
  return r1;
}

inline uint32_t UseHint(uint32_t h, uint32_t r) {
  uint32_t r1;
  int32_t r0;
  Decompose(r, r1, r0);
  if (h == 0) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// 1 when some coefficient's centred absolute value is at least bound.
template <size_t M>
uint32_t NormAtLeast(const std::array<Poly, M>& v, uint32_t bound) {
  uint32_t bad = 0;
  for (const auto& p : v) {
    for (uint32_t c : p) bad |= (bound - 1 - Abs(Centered(c))) >> 31;
  }
  return bad;
}

// ---- encodings ----

// Packs 256 values of D bits, least significant bit first.
template <int D>
void Pack(const uint32_t* v, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{v[i]} << bits;
    bits += D;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
void Unpack(const uint8_t* in, uint32_t* v) {
  uint64_t acc = 0;
  int bits = 0;
  size_t p = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= uint64_t{in[p++]} << bits;
      bits += 8;
    }
    v[i] = static_cast<uint32_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// Coefficients in [-a, b] are packed as b - c.
template <int D>
void PackSigned(const Poly& p, uint32_t b, uint8_t* out) {
  uint32_t raw[kN];
  for (int i = 0; i < kN; ++i) raw[i] = static_cast<uint32_t>(static_cast<int32_t>(b) - Centered(p[i]));
  Pack<D>(raw, out);
  internal::Wipe(raw);
}

template <int D>
void UnpackSigned(const uint8_t* in, uint32_t b, Poly& p) {
  Unpack<D>(in, p.data());
  for (auto& c : p) c = FromSigned(static_cast<int32_t>(b) - static_cast<int32_t>(c));
}

// ---- sampling ----

void H(std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  Shake256 h;
  for (auto p : parts) h.Absorb(p);
  h.Squeeze(out);
}

// A uniform polynomial in the NTT domain from SHAKE128(rho || s || r), by rejection.
void RejNttPoly(std::span<const uint8_t, 32> rho, uint8_t s, uint8_t r, Poly& a) {
  Shake128 g;
  const uint8_t idx[2] = {s, r};
  g.Absorb(rho);
  g.Absorb(idx);
  uint8_t buf[Shake128::kRate];
  int j = 0;
  while (j < kN) {
    g.Squeeze(buf);
    for (size_t p = 0; p + 3 <= sizeof buf && j < kN; p += 3) {
      uint32_t z = buf[p] | uint32_t{buf[p + 1]} << 8 | (uint32_t{buf[p + 2]} & 0x7f) << 16;
      if (z < kQ) a[j++] = z;
    }
  }
}

void ExpandA(std::span<const uint8_t, 32> rho, Matrix& a) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) RejNttPoly(rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r), a[r * kL + s]);
  }
}

// Coefficients in [-eta, eta] from SHAKE256(rho' || nonce), half a byte at a time.
void RejBoundedPoly(std::span<const uint8_t, 64> rho, uint16_t nonce, Poly& a) {
  Shake256 h;
  const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  h.Absorb(rho);
  h.Absorb(n);
  uint8_t buf[Shake256::kRate];
  int j = 0;
  while (j < kN) {
    h.Squeeze(buf);
    for (size_t p = 0; p < sizeof buf && j < kN; ++p) {
      uint32_t z0 = buf[p] & 15, z1 = buf[p] >> 4;
      if (z0 < 9) a[j++] = FromSigned(static_cast<int32_t>(kEta) - static_cast<int32_t>(z0));
      if (z1 < 9 && j < kN) a[j++] = FromSigned(static_cast<int32_t>(kEta) - static_cast<int32_t>(z1));
    }
  }
  internal::Wipe(buf);
}

// y with coefficients in (-gamma1, gamma1] from SHAKE256(rho'' || kappa + r).
void ExpandMask(std::span<const uint8_t, 64> rho, uint16_t kappa, PolyVec<kL>& y) {
  for (int r = 0; r < kL; ++r) {
    uint16_t nonce = static_cast<uint16_t>(kappa + r);
    const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
    uint8_t buf[kZBytes];
    H({rho, n}, buf);
    UnpackSigned<20>(buf, kGamma1, y[r]);
    internal::Wipe(buf);
  }
}

// All ones when a == b, else zero.
inline uint32_t EqMask(uint32_t a, uint32_t b) {
  const uint32_t d = a ^ b;
  return 0u - (((d | (0u - d)) >> 31) ^ 1);
}

// The challenge: tau coefficients of +-1 placed by SHAKE256(c~). The challenges of rejected
// signing attempts never become public, so the placement takes the same steps for every
// c~: each candidate byte of a block is examined, and each is applied to every coefficient
// through masks. One block holds 128 candidates for the 49 places, each taken with a
// probability of at least 208/256, so a second block (the only branch on the outcome) is
// needed with a probability below 2^-80.
void SampleInBall(std::span<const uint8_t, kCTildeBytes> ctilde, Poly& c) {
  Shake256 h;
  h.Absorb(ctilde);
  uint8_t block[Shake256::kRate];
  h.Squeeze(block);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{block[i]} << (8 * i);
  c.fill(0);
  uint32_t placed = 0;
  for (size_t from = 8;; from = 0) {
    for (size_t p = from; p < sizeof block; ++p) {
      // Step i = 256 - tau + placed takes j when j <= i: c[i] = c[j], then c[j] = +-1.
      const uint32_t i = kN - kTau + placed;
      const uint32_t j = block[p];
      const uint32_t active = 0u - ((placed - static_cast<uint32_t>(kTau)) >> 31);
      const uint32_t take = active & ~(0u - ((i - j) >> 31));
      const uint32_t sign = 1 + ((kQ - 2) & (0u - static_cast<uint32_t>(signs & 1)));
      // Position i is still zero, and every earlier j was at most i - 1: one pass over all
      // coefficients reads c[j] and writes the sign, a second over the tau candidates for i
      // moves the old c[j] there (unless j == i).
      uint32_t cj = 0;
      for (int k = 0; k < kN; ++k) {
        const uint32_t at_j = EqMask(static_cast<uint32_t>(k), j);
        cj |= c[k] & at_j;
        c[k] = (c[k] & ~(at_j & take)) | (sign & at_j & take);
      }
      const uint32_t move = take & ~EqMask(i, j);
      for (int k = kN - kTau; k < kN; ++k) {
        const uint32_t at_i = move & EqMask(static_cast<uint32_t>(k), i);
        c[k] = (c[k] & ~at_i) | (cj & at_i);
      }
      signs >>= (take & 1);
      placed += take & 1;
    }
    if (placed == static_cast<uint32_t>(kTau)) break;
    h.Squeeze(block);
  }
  internal::Wipe(block);
  internal::Wipe(signs);
}

// ---- keys and signatures ----

struct PrivateParts {
  uint8_t rho[32];
  uint8_t key[32];
  uint8_t tr[kTrBytes];
  PolyVec<kL> s1;
  PolyVec<kK> s2, t0;
};

void DecodePrivate(const uint8_t* sk, PrivateParts& p) {
  std::memcpy(p.rho, sk, 32);
  std::memcpy(p.key, sk + 32, 32);
  std::memcpy(p.tr, sk + 64, kTrBytes);
  const uint8_t* q = sk + 64 + kTrBytes;
  for (auto& s : p.s1) UnpackSigned<4>(q, kEta, s), q += kEtaBytes;
  for (auto& s : p.s2) UnpackSigned<4>(q, kEta, s), q += kEtaBytes;
  for (auto& t : p.t0) UnpackSigned<13>(q, 1u << (kD - 1), t), q += kT0Bytes;
}

void EncodeW1(const PolyVec<kK>& w1, uint8_t out[kK * kW1Bytes]) {
  for (int i = 0; i < kK; ++i) Pack<4>(w1[i].data(), out + i * kW1Bytes);
}

// The message representative mu = H(tr || 0 || len(ctx) || ctx || msg).
void MessageHash(std::span<const uint8_t> tr, std::span<const uint8_t> ctx, std::span<const uint8_t> msg,
                 uint8_t mu[64]) {
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(ctx.size())};
  H({tr, prefix, ctx, msg}, std::span(mu, 64));
}

MlDsa65::Signature SignInternal(const uint8_t* sk, std::span<const uint8_t> ctx, std::span<const uint8_t> msg,
                                std::span<const uint8_t, 32> rnd) {
  PrivateParts p;
  DecodePrivate(sk, p);
  for (auto& v : p.s1) Ntt(v);
  for (auto& v : p.s2) Ntt(v);
  for (auto& v : p.t0) Ntt(v);
  Matrix a;
  ExpandA(std::span<const uint8_t, 32>(p.rho, 32), a);
  uint8_t mu[64], rho2[64];
  MessageHash(p.tr, ctx, msg, mu);
  H({p.key, rnd, mu}, rho2);

  MlDsa65::Signature sig{};
  PolyVec<kL> y, z;
  PolyVec<kK> w, w1, cs2, ct0;
  Poly c;
  uint8_t w1_bytes[kK * kW1Bytes];
  for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + kL)) {
    ExpandMask(std::span<const uint8_t, 64>(rho2, 64), kappa, y);
    z = y;
    for (auto& v : z) Ntt(v);
    MatVec(a, z, w);
    for (int i = 0; i < kK; ++i) {
      InvNtt(w[i]);
      for (int j = 0; j < kN; ++j) w1[i][j] = HighBits(w[i][j]);
    }
    EncodeW1(w1, w1_bytes);
    std::span<uint8_t, kCTildeBytes> ctilde(sig.data(), kCTildeBytes);
    H({std::span<const uint8_t>(mu), std::span<const uint8_t>(w1_bytes)}, ctilde);
    SampleInBall(ctilde, c);
    Ntt(c);

    for (int i = 0; i < kL; ++i) {
      PointwiseMul(c, p.s1[i], z[i]);
      InvNtt(z[i]);
      AddPoly(z[i], y[i]);
    }
    // r0 = LowBits(w - c s2); w - c s2 is kept in cs2 for the hint.
    uint32_t reject = NormAtLeast(z, kGamma1 - kBeta);
    for (int i = 0; i < kK; ++i) {
      PointwiseMul(c, p.s2[i], cs2[i]);
      InvNtt(cs2[i]);
      for (int j = 0; j < kN; ++j) {
        uint32_t r = SubMod(w[i][j], cs2[i][j]);
        cs2[i][j] = r;
        uint32_t r1;
        int32_t r0;
        Decompose(r, r1, r0);
        reject |= (kGamma2 - kBeta - 1 - Abs(r0)) >> 31;
      }
    }
    if (reject) continue;
    for (int i = 0; i < kK; ++i) {
      PointwiseMul(c, p.t0[i], ct0[i]);
      InvNtt(ct0[i]);
    }
    reject |= NormAtLeast(ct0, kGamma2);
    // h = [HighBits(w - c s2) != HighBits(w - c s2 + c t0)].
    uint32_t hints = 0;
    PolyVec<kK>& h = w1;  // reused
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kN; ++j) {
        uint32_t r = cs2[i][j];
        uint32_t diff = HighBits(r) ^ HighBits(AddMod(r, ct0[i][j]));
        uint32_t bit = (diff | (0u - diff)) >> 31;
        h[i][j] = bit;
        hints += bit;
      }
    }
    if (reject || hints > kOmega) continue;

    uint8_t* out = sig.data() + kCTildeBytes;
    for (int i = 0; i < kL; ++i) PackSigned<20>(z[i], kGamma1, out + i * kZBytes);
    out += kL * kZBytes;
    // The hint: the positions of its ones, then the running count after each polynomial.
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kN; ++j) {
        if (h[i][j]) out[index++] = static_cast<uint8_t>(j);
      }
      out[kOmega + i] = static_cast<uint8_t>(index);
    }
    break;
  }
  // Everything but the final z and hint depends on the key or on the secret mask, and the
  // rejected attempts' values never become public.
  internal::Wipe(p);
  internal::Wipe(rho2);
  internal::Wipe(y);
  internal::Wipe(z);
  internal::Wipe(w);
  internal::Wipe(w1);
  internal::Wipe(w1_bytes);
  internal::Wipe(cs2);
  internal::Wipe(ct0);
  internal::Wipe(c);
  return sig;
}

// Reads the hint of a signature; false when it is not in its one canonical form.
bool DecodeHint(const uint8_t* in, PolyVec<kK>& h) {
  int index = 0;
  for (auto& p : h) p.fill(0);
  for (int i = 0; i < kK; ++i) {
    int end = in[kOmega + i];
    if (end < index || end > kOmega) return false;
    for (int first = index; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i][in[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (in[i] != 0) return false;
  }
  return true;
}

void KeyGenInto(std::span<const uint8_t, MlDsa65::kSeedSize> xi, MlDsa65::KeyPair& kp) {
  uint8_t seeds[128];
  const uint8_t kl[2] = {kK, kL};
  H({xi, kl}, seeds);
  std::span<const uint8_t, 32> rho(seeds, 32);
  std::span<const uint8_t, 64> rho1(seeds + 32, 64);
  std::span<const uint8_t, 32> key(seeds + 96, 32);

  Matrix a;
  ExpandA(rho, a);
  PolyVec<kL> s1, s1_hat;
  PolyVec<kK> s2, t;
  for (int r = 0; r < kL; ++r) RejBoundedPoly(rho1, static_cast<uint16_t>(r), s1[r]);
  for (int r = 0; r < kK; ++r) RejBoundedPoly(rho1, static_cast<uint16_t>(r + kL), s2[r]);
  s1_hat = s1;
  for (auto& v : s1_hat) Ntt(v);
  MatVec(a, s1_hat, t);

  uint8_t* pk = kp.pk.data();
  uint8_t* sk = kp.sk.data();
  std::memcpy(pk, rho.data(), 32);
  PolyVec<kK> t0;
  for (int i = 0; i < kK; ++i) {
    InvNtt(t[i]);
    AddPoly(t[i], s2[i]);
    uint32_t t1[kN];
    for (int j = 0; j < kN; ++j) {
      int32_t low;
      Power2Round(t[i][j], t1[j], low);
      t0[i][j] = FromSigned(low);
    }
    Pack<10>(t1, pk + 32 + i * kT1Bytes);
  }
  std::memcpy(sk, rho.data(), 32);
  std::memcpy(sk + 32, key.data(), 32);
  H({kp.pk}, std::span(sk + 64, kTrBytes));
  uint8_t* q = sk + 64 + kTrBytes;
  for (auto& s : s1) PackSigned<4>(s, kEta, q), q += kEtaBytes;
  for (auto& s : s2) PackSigned<4>(s, kEta, q), q += kEtaBytes;
  for (auto& v : t0) PackSigned<13>(v, 1u << (kD - 1), q), q += kT0Bytes;
  internal::Wipe(seeds);
  internal::Wipe(s1);
  internal::Wipe(s1_hat);
  internal::Wipe(s2);
  internal::Wipe(t);
  internal::Wipe(t0);
}

}  // namespace

MlDsa65::KeyPair MlDsa65::KeyGen(std::span<const uint8_t, kSeedSize> xi) {
  KeyPair kp;
  KeyGenInto(xi, kp);
  return kp;
}

base::Result<MlDsa65::KeyPair> MlDsa65::KeyGen() {
  // Built in place in the result, so no copy of the key stays behind on the stack.
  base::Result<KeyPair> out;
  std::array<uint8_t, kSeedSize> xi;
  if (auto r = internal::RandomBytes(xi); !r) {
    out = base::Fail(r.error());
  } else {
    KeyGenInto(xi, *out);
  }
  internal::Wipe(xi);
  return out;
}

base::Result<MlDsa65::Signature> MlDsa65::Sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                               std::span<const uint8_t> ctx,
                                               std::span<const uint8_t, kRandomSize> rnd) {
  if (sk.size() != kPrivateKeySize) return base::Fail("mldsa65: invalid private key length");
  if (ctx.size() > kMaxContextSize) return base::Fail("mldsa65: context too long");
  return SignInternal(sk.data(), ctx, msg, rnd);
}

base::Result<MlDsa65::Signature> MlDsa65::Sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                               std::span<const uint8_t> ctx) {
  base::Result<Signature> out;
  std::array<uint8_t, kRandomSize> rnd;
  if (auto r = internal::RandomBytes(rnd); !r) {
    out = base::Fail(r.error());
  } else {
    out = Sign(sk, msg, ctx, rnd);
  }
  internal::Wipe(rnd);
  return out;
}

base::Result<MlDsa65::Signature> MlDsa65::SignDeterministic(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                                            std::span<const uint8_t> ctx) {
  const std::array<uint8_t, kRandomSize> zero{};
  return Sign(sk, msg, ctx, zero);
}

bool MlDsa65::Verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
                     std::span<const uint8_t> sig) {
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize || ctx.size() > kMaxContextSize) return false;
  PolyVec<kK> h;
  if (!DecodeHint(sig.data() + kCTildeBytes + kL * kZBytes, h)) return false;
  PolyVec<kL> z;
  for (int i = 0; i < kL; ++i) UnpackSigned<20>(sig.data() + kCTildeBytes + i * kZBytes, kGamma1, z[i]);
  if (NormAtLeast(z, kGamma1 - kBeta)) return false;

  std::span<const uint8_t, 32> rho(pk.data(), 32);
  Matrix a;
  ExpandA(rho, a);
  uint8_t tr[kTrBytes], mu[64];
  H({pk}, tr);
  MessageHash(tr, ctx, msg, mu);
  std::span<const uint8_t, kCTildeBytes> ctilde(sig.data(), kCTildeBytes);
  Poly c;
  SampleInBall(ctilde, c);
  Ntt(c);

  // w'approx = A z - c t1 2^d, then w1' = UseHint(h, w'approx).
  for (auto& v : z) Ntt(v);
  PolyVec<kK> w;
  MatVec(a, z, w);
  uint8_t w1_bytes[kK * kW1Bytes];
  PolyVec<kK> w1;
  for (int i = 0; i < kK; ++i) {
    uint32_t t1[kN];
    Unpack<10>(pk.data() + 32 + i * kT1Bytes, t1);
    Poly ct1;
    for (int j = 0; j < kN; ++j) ct1[j] = t1[j] << kD;
    Ntt(ct1);
    PointwiseMul(c, ct1, ct1);
    SubPoly(w[i], ct1);
    InvNtt(w[i]);
    for (int j = 0; j < kN; ++j) w1[i][j] = UseHint(h[i][j], w[i][j]);
  }
  EncodeW1(w1, w1_bytes);
  uint8_t again[kCTildeBytes];
  H({std::span<const uint8_t>(mu), std::span<const uint8_t>(w1_bytes)}, again);
  return std::memcmp(again, ctilde.data(), kCTildeBytes) == 0;
}

}  // namespace platform::crypto
