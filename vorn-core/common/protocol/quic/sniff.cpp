/*
 * Walks the QUIC packets coalesced in one buffer and tries to read a ClientHello after each
 * Initial packet. SniffQUIC parses the long header in the clear, gets keys from DeriveInitialKeys,
 * removes header protection with AesEcb, decrypts with GcmOpen, then copies CRYPTO frames into one
 * stream buffer shared by all packets of the call. The order is fixed: the packet number length,
 * the nonce and the authenticated header can be read only once the header mask is off. Failures
 * come back as shared error objects or message texts, while a failing key derivation panics.
 */
#include "vorn-core/common/protocol/quic/sniff.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <memory>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/protocol/tls/sniff.h"

namespace vorn::protocol::quic {
namespace {

constexpr uint32_t kVersion1 = 1;
constexpr uint32_t kVersionDraft29 = 0xff00001d;
// Upper bound for offset plus length of a CRYPTO frame; a frame ending beyond it fails with
// ErrShortBuffer.
constexpr size_t kCryptoBufferSize = 32767;

// The salt depends on the version: the same connection id gives different keys under version 1 and
// draft 29.
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                  0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

const base::Error& ErrUnexpectedEOF() {
  static const base::Error* const e =
      new base::Error(base::Error::OfKind(base::ErrorKind::kUnexpectedEof, "unexpected EOF"));  // never destroyed
  return *e;
}
const base::Error& ErrShortBuffer() {
  static const base::Error* const e = new base::Error(base::Error::New("short buffer"));  // never destroyed
  return *e;
}

// Reads from the front of a byte span.
struct Cursor {
  std::span<const uint8_t> b;
  size_t pos = 0;
  // Relies on pos never passing the end of b; otherwise the unsigned subtraction would wrap. Each
  // reader checks Left before moving pos.
  size_t Left() const { return b.size() - pos; }
  bool Byte(uint8_t& v) {
    if (Left() < 1) return false;
    v = b[pos++];
    return true;
  }
  bool Skip(size_t n) {
    if (Left() < n) return false;
    pos += n;
    return true;
  }
  // Reads a QUIC variable-length integer: the top two bits of the first byte give a length of 1,
  // 2, 4 or 8 bytes, the rest is big-endian. For 0x44 0xd0 the length is 2 and the value 0x04d0 =
  // 1232. Results stay below 2^62, so adding two of them cannot wrap in 64 bits. On failure pos
  // does not move.
  bool VarInt(uint64_t& v) {
    if (Left() < 1) return false;
    size_t len = size_t{1} << (b[pos] >> 6);
    if (Left() < len) return false;
    v = b[pos] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | b[pos + i];
    pos += len;
    return true;
  }
};

// Returns the 32-byte pseudorandom key of HKDF with SHA-256; here the connection id is the input
// key material.
std::vector<uint8_t> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  std::vector<uint8_t> out(32);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so the fetched handle can go at once.
  EVP_KDF_free(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) common::Panic(base::Error::New("quic: HKDF-Extract failed unexpectedly"));
  return out;
}

// AES-128 of one block (the header-protection mask).
bool AesEcb(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // Padding is switched off so that 16 bytes in give exactly 16 bytes out.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Opens AES-128-GCM in place; the plaintext is 16 bytes shorter than `data`.
base::Result<void> GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                           std::span<uint8_t> data) {
  // The last 16 bytes are the tag, so anything shorter cannot be a sealed payload and must not
  // reach the subtraction below.
  if (data.size() < 16) return base::Fail("cipher: message authentication failed");
  size_t n = data.size() - 16;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The IV length has to be set before the nonce is given, and the tag before the final call,
  // which is where authentication is decided. The plaintext is already written over the input by
  // then, so on failure the contents of data must not be used.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(c, data.data(), &len, data.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, data.data() + n) == 1 &&
            EVP_DecryptFinal_ex(c, data.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::Fail("cipher: message authentication failed");
  return {};
}

}  // namespace

const base::Error& ErrNotQuic() {
  static const base::Error* const e = new base::Error(errors::New("not quic"));  // never destroyed
  return *e;
}
const base::Error& ErrNotInitial() {
  static const base::Error* const e = new base::Error(errors::New("not initial packet"));  // never destroyed
  return *e;
}

// Builds the HkdfLabel structure and expands the secret with it. For length 16, label "quic hp"
// and no context the info is 00 10, 0d (6 + 7 = 13), "tls13 quic hp", 00. Label and context
// lengths each take one byte, so a label may have at most 249 bytes and a context 255.
std::vector<uint8_t> HkdfExpandLabel(std::span<const uint8_t> secret, std::span<const uint8_t> context,
                                     std::string_view label, size_t length) {
  std::vector<uint8_t> info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  std::vector<uint8_t> out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) common::Panic(base::Error::New("quic: HKDF-Expand-Label invocation failed unexpectedly"));
  return out;
}

// Runs the chain connection id, initial secret, client secret, then three keys. Only packets sent
// by the client can be opened with them, because of the "client in" label. Any version other than
// draft 29 gets the version 1 salt, so the caller must check the version first.
InitialKeys DeriveInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  std::span<const uint8_t> salt =
      version == kVersionDraft29 ? std::span<const uint8_t>(kSaltDraft29) : std::span<const uint8_t>(kSaltV1);
  auto initial_secret = HkdfExtract(salt, dcid);
  auto client_secret = HkdfExpandLabel(initial_secret, {}, "client in", 32);
  InitialKeys k;
  k.hp = HkdfExpandLabel(client_secret, {}, "quic hp", 16);
  k.key = HkdfExpandLabel(client_secret, {}, "quic key", 16);
  k.iv = HkdfExpandLabel(client_secret, {}, "quic iv", 12);
  return k;
}

// Empty or truncated input gives ErrNoClue, and whole packets without a readable ClientHello give
// ErrProtoNeedMoreData, so both leave room for another try with more bytes. The other errors rule
// QUIC out.
base::Result<SniffHeader> SniffQUIC(std::span<uint8_t> b) {
  if (b.empty()) return base::Fail(sniff::ErrNoClue());
  // Lives outside the packet loop because a ClientHello may be spread over several Initial
  // packets. It starts zeroed, so a gap between frames reads as zeros.
  std::vector<uint8_t> crypto(kCryptoBufferSize);
  size_t crypto_len = 0;

  size_t start = 0;
  while (start < b.size()) {
    std::span<uint8_t> pkt = b.subspan(start);
    Cursor cur{pkt};
    uint8_t first = 0;
    cur.Byte(first);
    // Both the long-header bit and the fixed bit must be set, which a short-header packet fails.
    if ((first & 0x80) == 0 || (first & 0x40) == 0) return base::Fail(ErrNotInitial());
    if (cur.Left() < 4) return base::Fail(ErrNotQuic());
    uint32_t version = (uint32_t{pkt[1]} << 24) | (uint32_t{pkt[2]} << 16) | (uint32_t{pkt[3]} << 8) | pkt[4];
    cur.pos = 5;
    if (version != kVersion1 && version != kVersionDraft29) return base::Fail(ErrNotQuic());
    uint8_t dcid_len = 0, scid_len = 0;
    if (!cur.Byte(dcid_len) || cur.Left() < dcid_len) return base::Fail(ErrNotQuic());
    auto dcid = pkt.subspan(cur.pos, dcid_len);
    cur.pos += dcid_len;
    if (!cur.Byte(scid_len) || !cur.Skip(scid_len)) return base::Fail(ErrNotQuic());
    // Type bits 0 mean Initial, the type that carries a token field: 0xc1 gives 0, while 0xe1
    // gives 2, a Handshake packet.
    bool initial = ((first >> 4) & 0x03) == 0;
    if (initial) {
      uint64_t token_len = 0;
      // The token length is compared with the packet size before the cast, so a huge value cannot
      // be narrowed into a small one.
      if (!cur.VarInt(token_len) || token_len > pkt.size() || !cur.Skip(static_cast<size_t>(token_len))) {
        return base::Fail(ErrNotQuic());
      }
    }
    uint64_t packet_len = 0;
    if (!cur.VarInt(packet_len) || packet_len < 4) return base::Fail(ErrNotQuic());
    size_t hdr = cur.pos;
    // The length field covers packet number, payload and tag. If it reaches past the buffer the
    // packet is cut short, and more bytes may settle it.
    if (pkt.size() < hdr + packet_len) return base::Fail(sniff::ErrNoClue());
    size_t next = start + hdr + static_cast<size_t>(packet_len);
    // Other packet types are protected with keys that cannot be derived from the connection id, so
    // they are stepped over.
    if (!initial) {
      start = next;
      continue;
    }

    auto keys = DeriveInitialKeys(version, dcid);
    const auto& hp = keys.hp;
    const auto& key = keys.key;
    const auto& iv = keys.iv;

    // The sample must lie within the given bytes; a packet too short for one cannot be
    // unprotected.
    if (hdr + 4 + 16 > pkt.size()) return base::Fail(ErrNotQuic());
    std::array<uint8_t, 16> mask{};
    // The sample starts 4 bytes after the packet number field begins, whatever the real length of
    // that number, since the length is still masked here.
    if (!AesEcb(hp, pkt.data() + hdr + 4, mask.data())) return base::Fail("quic: header protection failed");
    pkt[0] ^= mask[0] & 0x0f;
    // The low two bits, readable only now, hold the length minus one: binary 01 means 2 bytes.
    size_t pn_len = (pkt[0] & 0x03) + 1;
    if (packet_len < pn_len) return base::Fail(ErrNotQuic());
    std::array<uint8_t, 12> nonce{};
    for (size_t i = 0; i < pn_len; ++i) {
      pkt[hdr + i] ^= mask[1 + i];
      // The packet number is right-aligned in the nonce: with 2 bytes it fills positions 10 and
      // 11, and the IV is then XORed over all 12.
      nonce[12 - pn_len + i] = pkt[hdr + i];
    }
    for (size_t i = 0; i < 12; ++i) nonce[i] ^= iv[i];
    // The associated data is the header with its protection removed, so this must follow the
    // unmasking of the first byte and the packet number.
    auto ad = pkt.first(hdr + pn_len);
    auto sealed = pkt.subspan(hdr + pn_len, static_cast<size_t>(packet_len) - pn_len);
    if (auto r = GcmOpen(key, nonce, ad, sealed); !r) return std::unexpected(r.error());
    std::span<const uint8_t> plain = sealed.first(sealed.size() - 16);

    Cursor f{plain};
    while (f.Left() > 0) {
      uint8_t type = 0;
      f.Byte(type);
      switch (type) {
        case 0x00:  // PADDING
        case 0x01:  // PING
          break;
        case 0x02:
        case 0x03: {  // ACK
          uint64_t v = 0, ranges = 0;
          if (!f.VarInt(v) || !f.VarInt(v) || !f.VarInt(ranges) || !f.VarInt(v)) return base::Fail(ErrUnexpectedEOF());
          // The count comes from the packet, but each round consumes at least two bytes or fails,
          // so the payload size bounds the loop.
          for (uint64_t i = 0; i < ranges; ++i) {
            if (!f.VarInt(v) || !f.VarInt(v)) return base::Fail(ErrUnexpectedEOF());
          }
          if (type == 0x03 && (!f.VarInt(v) || !f.VarInt(v) || !f.VarInt(v))) return base::Fail(ErrUnexpectedEOF());
          break;
        }
        case 0x06: {  // CRYPTO
          uint64_t offset = 0, length = 0;
          if (!f.VarInt(offset) || !f.VarInt(length) || length > f.Left()) return base::Fail(ErrUnexpectedEOF());
          // Tracks the highest end seen, so frames may arrive in any order: 786..1572 followed by
          // 0..786 leaves crypto_len at 1572.
          if (offset + length > crypto_len) {
            if (offset + length > kCryptoBufferSize) return base::Fail(ErrShortBuffer());
            crypto_len = static_cast<size_t>(offset + length);
          }
          // A zero-length frame that ends the payload counts as truncated; with bytes after it, it
          // is accepted and copies nothing.
          if (f.Left() == 0) return base::Fail(ErrUnexpectedEOF());
          std::memcpy(crypto.data() + offset, plain.data() + f.pos, static_cast<size_t>(length));
          f.pos += static_cast<size_t>(length);
          break;
        }
        case 0x1c: {  // CONNECTION_CLOSE
          uint64_t v = 0, reason = 0;
          if (!f.VarInt(v) || !f.VarInt(v) || !f.VarInt(reason) || !f.Skip(static_cast<size_t>(reason))) {
            return base::Fail(ErrUnexpectedEOF());
          }
          break;
        }
        default:
          return base::Fail(ErrNotInitial());
      }
    }
    tls::SniffHeader hello;
    // A failed parse is not final: the gathered bytes stay, and the next packet may complete the
    // message.
    if (auto r = tls::ReadClientHello(std::span<const uint8_t>(crypto.data(), crypto_len), hello); r) {
      SniffHeader h;
      h.domain = hello.domain;
      return h;
    }
    start = next;
  }
  return base::Fail(sniff::ErrProtoNeedMoreData());
}

}  // namespace vorn::protocol::quic
