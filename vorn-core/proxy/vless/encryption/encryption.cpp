/*
 * Runs the client side of an encrypted connection: a handshake that agrees on keys, then records
 * sealed under them. ClientInstance is set up once by Init; its Handshake sends a hello sealed to
 * the configured public keys, and either completes an ML-KEM-768 and X25519 exchange or reuses a
 * stored ticket. The CommonConn it returns seals on Write and opens on Read, each direction with
 * its own AEAD and counter. A resumed connection sends its hello with the first Write and gets the
 * server's random on the first Read. In xor mode 2 an XorConn beneath masks the record headers.
 */
#include "vorn-core/proxy/vless/encryption/encryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/rand.h"
#include "base/text.h"
#include "platform/crypto/blake3.h"
#include "platform/crypto/ml_kem.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/protocol/headers.h"

namespace vorn::vless::encryption {
namespace {

namespace asio = boost::asio;
using platform::crypto::MlKem768;

// The last value of the record counter, after which a new key is due. The server's handshake reply
// is also opened with it, far from the hello's own counter, which has stepped at most four times
// by then.
const uint8_t kMaxNonce[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

base::Error authError() { return base::Error::New("cipher: message authentication failed"); }

// An X25519 key pair made fresh; the raw public key.
struct x25519Key {
  EVP_PKEY* pkey = nullptr;
  std::array<uint8_t, 32> pub{};
  ~x25519Key() { EVP_PKEY_free(pkey); }
};

base::Result<std::unique_ptr<x25519Key>> newX25519() {
  auto k = std::make_unique<x25519Key>();
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (!pc || EVP_PKEY_keygen_init(pc) <= 0 || EVP_PKEY_keygen(pc, &k->pkey) <= 0) {
    EVP_PKEY_CTX_free(pc);
    return base::Fail("x25519: key generation failed");
  }
  EVP_PKEY_CTX_free(pc);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(k->pkey, k->pub.data(), &len) <= 0) return base::Fail("x25519: no public key");
  return k;
}

base::Result<std::array<uint8_t, 32>> x25519(EVP_PKEY* priv, std::span<const uint8_t> peer) {
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  if (!pub) return base::Fail("x25519: bad public key");
  EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(priv, nullptr);
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  const bool ok = dc && EVP_PKEY_derive_init(dc) > 0 && EVP_PKEY_derive_set_peer(dc, pub) > 0 &&
                  EVP_PKEY_derive(dc, out.data(), &len) > 0 && len == 32;
  EVP_PKEY_CTX_free(dc);
  EVP_PKEY_free(pub);
  if (!ok) return base::Fail("x25519: key agreement failed");
  return out;
}

void putBE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

asio::awaitable<base::Result<void>> readFull(base::Conn& c, const base::Context& ctx, std::span<uint8_t> dst) {
  auto r = co_await base::ReadFull(ctx, c, dst);
  co_return r;
}

}  // namespace

bool UseAESByDefault() { return protocol::HasAESGCMHardwareSupport(); }

AEAD::AEAD(std::span<const uint8_t, 32> key, bool useAES) : useAES_(useAES), ctx_(EVP_CIPHER_CTX_new()) {
  std::copy(key.begin(), key.end(), key_.begin());
}

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// A 12-byte big-endian counter: the carry moves left only when a byte wraps, so ..00 FF becomes
// ..01 00. From the maximum it wraps to all zeros.
void AEAD::advance() {
  for (int i = 11; i >= 0; --i) {
    if (++nonce_[static_cast<size_t>(i)] != 0) break;
  }
}

bool AEAD::NonceIsMax() const { return std::memcmp(nonce_.data(), kMaxNonce, 12) == 0; }

void AEAD::Seal(std::vector<uint8_t>& dst, const uint8_t* nonce, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> additional) {
  // The counter steps before it is used, so both sides must handle the same messages in the same
  // order. A nonce given by the caller leaves the counter alone.
  if (!nonce) {
    advance();
    nonce = nonce_.data();
  }
  const EVP_CIPHER* cipher = useAES_ ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  const size_t at = dst.size();
  dst.resize(at + plaintext.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx_, cipher, nullptr, key_.data(), nonce);
  if (!additional.empty())
    EVP_EncryptUpdate(ctx_, nullptr, &len, additional.data(), static_cast<int>(additional.size()));
  if (!plaintext.empty()) {
    EVP_EncryptUpdate(ctx_, dst.data() + at, &len, plaintext.data(), static_cast<int>(plaintext.size()));
  }
  EVP_EncryptFinal_ex(ctx_, dst.data() + at + plaintext.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, dst.data() + at + plaintext.size());
}

base::Result<void> AEAD::OpenInto(std::span<uint8_t> out, const uint8_t* nonce, std::span<const uint8_t> ciphertext,
                                  std::span<const uint8_t> additional) {
  if (!nonce) {
    advance();
    nonce = nonce_.data();
  }
  if (ciphertext.size() < 16 || out.size() < ciphertext.size() - 16) return base::Fail(authError());
  const size_t n = ciphertext.size() - 16;
  const EVP_CIPHER* cipher = useAES_ ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  int len = 0;
  EVP_DecryptInit_ex(ctx_, cipher, nullptr, key_.data(), nonce);
  if (!additional.empty())
    EVP_DecryptUpdate(ctx_, nullptr, &len, additional.data(), static_cast<int>(additional.size()));
  // The plaintext lands in `out` before the tag is checked at the end, so a caller must use it
  // only on success.
  if (n > 0) EVP_DecryptUpdate(ctx_, out.data(), &len, ciphertext.data(), static_cast<int>(n));
  uint8_t tag[16];
  std::memcpy(tag, ciphertext.data() + n, 16);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  if (EVP_DecryptFinal_ex(ctx_, out.data() + n, &len) <= 0) return base::Fail(authError());
  return base::Ok();
}

base::Result<void> AEAD::Open(std::vector<uint8_t>& dst, const uint8_t* nonce, std::span<const uint8_t> ciphertext,
                              std::span<const uint8_t> additional) {
  // A short input still uses up a nonce, as it does in OpenInto, so the counter moves by one on
  // each call without a nonce, whatever the outcome.
  if (ciphertext.size() < 16) {
    if (!nonce) advance();
    return base::Fail(authError());
  }
  const size_t at = dst.size();
  dst.resize(at + ciphertext.size() - 16);
  auto r = OpenInto(std::span<uint8_t>(dst).subspan(at), nonce, ciphertext, additional);
  if (!r) dst.resize(at);
  return r;
}

// Derives the key from both inputs, so the same secret under another context gives another key; a
// rekey relies on this by passing the last record as the context.
std::unique_ptr<AEAD> NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES) {
  std::array<uint8_t, 32> k{};
  platform::crypto::Blake3DeriveKey(context, key, k);
  auto a = std::make_unique<AEAD>(k, useAES);
  OPENSSL_cleanse(k.data(), k.size());
  return a;
}

// Key material of any length works, as BLAKE3 derives the 32-byte AES key from it. The keystream
// position carries over from call to call, so both sides must mask the same bytes in the same
// order.
CTR::CTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv) : ctx_(EVP_CIPHER_CTX_new()) {
  std::array<uint8_t, 32> k{};
  platform::crypto::Blake3DeriveKey(std::string_view("VLESS"), key, k);
  EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, k.data(), iv.data());
  OPENSSL_cleanse(k.data(), k.size());
}

CTR::~CTR() { EVP_CIPHER_CTX_free(ctx_); }

void CTR::XORKeyStream(std::span<uint8_t> data) {
  int len = 0;
  if (!data.empty()) EVP_EncryptUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size()));
}

std::unique_ptr<CTR> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv) {
  return std::make_unique<CTR>(key, iv);
}

HeaderLength DecodeHeader(std::span<const uint8_t> h) {
  HeaderLength out;
  if (h.size() < 5) {
    out.err = errors::New("invalid header: ", "[]").ToBase();
    return out;
  }
  int32_t l = 0;
  // A record header is 23, 3, 3 and a two-byte length, as in TLS application data. Anything else
  // gives length 0, which XorConn takes, without looking at the error, as no body to skip.
  if (h[0] == 23 && h[1] == 3 && h[2] == 3) l = static_cast<int32_t>(h[3]) << 8 | h[4];
  out.length = l;
  if (l < 17 || l > 16640) {
    out.err = errors::New("invalid header: ", base::Sprintf("[%d %d %d %d %d]", h[0], h[1], h[2], h[3], h[4])).ToBase();
  }
  return out;
}

// Items are separated by dots and alternate between lengths and gaps, each as chance-low-high:
// "100-35-200.50-0-30.80-0-400" gives the lengths {100, 35, 200} and {80, 0, 400} and the gap {50,
// 0, 30}. Items are appended as they are read, so a failure can leave some in the plans; Init
// passes local ones.
base::Result<void> ParsePadding(const std::string& text, PaddingPlan& lens, PaddingPlan& gaps) {
  if (text.empty()) return base::Ok();
  size_t index = 0;
  int64_t maxTotal = 0;
  std::string_view rest = text;
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view item = rest.substr(0, dot);
    std::vector<std::string_view> parts;
    std::string_view r = item;
    for (;;) {
      const size_t dash = r.find('-');
      parts.push_back(r.substr(0, dash));
      if (dash == std::string_view::npos) break;
      r.remove_prefix(dash + 1);
    }
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return base::Fail(errors::New("invalid padding lenth/gap parameter: ", std::string(item)));
    }
    std::array<int64_t, 3> t{};
    for (int i = 0; i < 3; ++i) {
      const auto p = parts[static_cast<size_t>(i)];
      const auto res = std::from_chars(p.data(), p.data() + p.size(), t[static_cast<size_t>(i)]);
      if (res.ec != std::errc() || res.ptr != p.data() + p.size()) {
        return base::Fail(base::Errorf("invalid number %q", std::string(p)));
      }
    }
    // With a chance of at least 100 and both bounds at least 35, the first length is drawn in
    // every handshake and alone reaches the 34 bytes the padding needs: an 18-byte sealed length
    // and a 16-byte tag.
    if (index == 0 && (t[0] < 100 || t[1] < 35 || t[2] < 35)) {
      return base::Fail(errors::New("first padding length must not be smaller than 35"));
    }
    if (index % 2 == 0) {
      lens.push_back(t);
      maxTotal += std::max(t[1], t[2]);
    } else {
      gaps.push_back(t);
    }
    ++index;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Handshake sends the total less 18 in a two-byte field, and 65553 - 18 = 65535 is the most that
  // holds. The larger bound of each item is counted, so every draw fits.
  if (maxTotal > 65553) return base::Fail(errors::New("total padding length must not be larger than 65553"));
  return base::Ok();
}

Padding CreatPadding(const PaddingPlan& lens0, const PaddingPlan& gaps0) {
  static const PaddingPlan kLens{{100, 111, 1111}, {50, 0, 3333}};
  static const PaddingPlan kGaps{{75, 0, 111}};
  const PaddingPlan& lens = lens0.empty() ? kLens : lens0;
  // Picked by `lens0` too: a plan with one length and no gaps must not get the default gap.
  const PaddingPlan& gaps = lens0.empty() ? kGaps : gaps0;
  Padding out;
  for (const auto& t : lens) {
    int64_t l = 0;
    if (crypto::RandBetween(0, 100) <= t[0]) l = crypto::RandBetween(t[1], t[2]);
    out.lens.push_back(l);
    out.total += l;
  }
  for (const auto& t : gaps) {
    int64_t g = 0;
    if (crypto::RandBetween(0, 100) <= t[0]) g = crypto::RandBetween(t[1], t[2]);
    out.gaps.push_back(std::chrono::milliseconds(g));
  }
  return out;
}

XorConn::XorConn(base::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCtr, int outSkip, int inSkip)
    : conn_(std::move(conn)), ctr_(std::move(ctr)), peerCtr_(std::move(peerCtr)), outSkip_(outSkip), inSkip_(inSkip) {}

asio::awaitable<base::Result<void>> XorConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  outBuf_.assign(data.begin(), data.end());
  std::span<uint8_t> b(outBuf_);
  while (!b.empty()) {
    // The rest of a record body passes unmasked. The skip count and the partial header last across
    // calls, so a write may cut a record anywhere.
    if (outSkip_ > 0) {
      const size_t n = std::min(static_cast<size_t>(outSkip_), b.size());
      outSkip_ -= static_cast<int>(n);
      b = b.subspan(n);
      continue;
    }
    const size_t n = std::min(5 - outHeader_.size(), b.size());
    // Kept before masking, since the length must be read from the plain header. A header split as
    // 3 and 2 bytes is decoded on the second write.
    outHeader_.insert(outHeader_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    ctr_->XORKeyStream(b.first(n));
    b = b.subspan(n);
    if (outHeader_.size() == 5) {
      outSkip_ = DecodeHeader(outHeader_).length;
      outHeader_.clear();
    }
  }
  const std::span<const uint8_t> out(outBuf_);
  auto w = co_await conn_->Write(ctx, out);
  co_return w;
}

asio::awaitable<base::Result<size_t>> XorConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto r = co_await conn_->Read(ctx, buf);
  if (!r) co_return r;
  std::span<uint8_t> b = buf.first(*r);
  while (!b.empty()) {
    // After a resumption the first 16 bytes are the server's random, skipped here while no peer
    // keystream exists; CommonConn::Read installs one before it asks for more.
    if (inSkip_ > 0) {
      const size_t n = std::min(static_cast<size_t>(inSkip_), b.size());
      inSkip_ -= static_cast<int>(n);
      b = b.subspan(n);
      continue;
    }
    const size_t n = std::min(5 - inHeader_.size(), b.size());
    if (peerCtr_) peerCtr_->XORKeyStream(b.first(n));
    inHeader_.insert(inHeader_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    b = b.subspan(n);
    if (inHeader_.size() == 5) {
      inSkip_ = DecodeHeader(inHeader_).length;
      inHeader_.clear();
    }
  }
  co_return r;
}

class commonPending final : public proxy::PendingInput {
 public:
  explicit commonPending(std::shared_ptr<CommonConn> c) : c_(std::move(c)) {}
  std::vector<uint8_t> TakeInput() override {
    // Hands over only what Read has not given out: with 1000 bytes held and 400 read, 600 are
    // returned. Clearing the buffer keeps a later Read from delivering them again.
    std::vector<uint8_t> out(c_->input_.begin() + static_cast<ptrdiff_t>(c_->inputPos_), c_->input_.end());
    c_->input_.clear();
    c_->inputPos_ = 0;
    return out;
  }
  // Records are read whole, so nothing received waits undecrypted.
  std::vector<uint8_t> TakeRawInput() override { return {}; }

 private:
  std::shared_ptr<CommonConn> c_;
};

std::shared_ptr<proxy::PendingInput> CommonConn::Pending() {
  // The views share the connection's lifetime.
  return std::make_shared<commonPending>(shared_from_this());
}

base::Result<void> ClientInstance::Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xorMode,
                                        uint32_t seconds, const std::string& padding) {
  // A non-empty `keys_` marks an instance as set up. Members are assigned only after every check
  // has passed, so a failed Init can be tried again.
  if (!keys_.empty()) return base::Fail(errors::New("already initialized"));
  if (keys.empty()) return base::Fail(errors::New("empty nfsPKeysBytes"));
  int relays = 0;
  std::vector<std::array<uint8_t, 32>> hashes;
  for (const auto& k : keys) {
    if (k.size() == 32) {
      EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, k.data(), k.size());
      if (!p) return base::Fail("crypto/ecdh: invalid public key");
      EVP_PKEY_free(p);
      // 32 bytes of public key plus 32 for the hash of the next key; an ML-KEM ciphertext takes
      // 1088 + 32. The last key has no hash after it, hence the 32 taken off below: ML-KEM then
      // X25519 gives 1120 + 64 - 32 = 1152.
      relays += 64;
    } else {
      if (auto c = MlKem768::CheckEncapsKey(k); !c) return base::Fail(c.error());
      relays += 1120;
    }
    hashes.push_back(platform::crypto::Blake3Hash(k));
  }
  PaddingPlan lens, gaps;
  if (auto p = ParsePadding(padding, lens, gaps); !p) return p;
  keys_ = keys;
  hash32s_ = std::move(hashes);
  relaysLength_ = relays - 32;
  xorMode_ = xorMode;
  seconds_ = seconds;
  paddingLens_ = std::move(lens);
  paddingGaps_ = std::move(gaps);
  return base::Ok();
}

bool ClientInstance::HasValidTicket() const {
  std::shared_lock lk(rw_);
  // Strictly before the expiry, so setting `expire_` to the present moment, as CommonConn::Read
  // does, ends the ticket at once.
  return clock_.Now() < expire_;
}

asio::awaitable<base::Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(base::Context ctx,
                                                                                     base::ConnPtr conn) {
  if (keys_.empty()) co_return base::Fail(errors::New("uninitialized"));
  auto c = std::make_shared<CommonConn>(conn, UseAESByDefault());
  const bool useAES = c->useAES_;
  const Padding padding = CreatPadding(paddingLens_, paddingGaps_);
  const size_t relays = static_cast<size_t>(relaysLength_);
  std::vector<uint8_t> hello;
  // Room for the largest hello is reserved first: `clientRandom` below points into it, and a
  // reallocation by a later Seal would leave that view dangling. 1250 is a sealed length of 18 and
  // the sealed public keys, 1184 + 32 + 16 = 1232.
  hello.reserve(16 + relays + 1250 + static_cast<size_t>(padding.total));
  hello.resize(16 + relays);
  base::SecureRandom(std::span<uint8_t>(hello).first(16));
  const std::span<const uint8_t, 16> clientRandom(hello.data(), 16);

  // The relay block.
  std::vector<uint8_t> relaySecret;
  std::unique_ptr<CTR> prev;
  size_t at = 16;
  for (size_t j = 0; j < keys_.size(); ++j) {
    const auto& k = keys_[j];
    std::array<uint8_t, 32> s{};
    size_t keyLen = 0;
    if (k.size() == 32) {
      auto eph = newX25519();
      if (!eph) co_return base::Fail(eph.error());
      std::memcpy(hello.data() + at, (*eph)->pub.data(), 32);
      auto shared = x25519((*eph)->pkey, k);
      if (!shared) co_return base::Fail(shared.error());
      s = *shared;
      keyLen = 32;
    } else {
      auto e = MlKem768::Encaps(k);
      if (!e) co_return base::Fail(e.error());
      std::memcpy(hello.data() + at, e->ct.data(), e->ct.size());
      s = e->key;
      keyLen = MlKem768::kCiphertextSize;
    }
    const std::span<uint8_t> material(hello.data() + at, keyLen);
    if (xorMode_ != 0) NewCTR(k, clientRandom)->XORKeyStream(material);
    // The stream from the previous secret masked this key's hash first; its next 32 bytes cover
    // the start of the share. Changing that order would change the bytes sent.
    if (j > 0 && prev) prev->XORKeyStream(material.first(32));
    at += keyLen;
    if (j + 1 < keys_.size()) {
      prev = NewCTR(s, clientRandom);
      std::array<uint8_t, 32> h = hash32s_[j + 1];
      prev->XORKeyStream(h);
      std::memcpy(hello.data() + at, h.data(), 32);
      at += 32;
    } else {
      relaySecret.assign(s.begin(), s.end());
    }
  }
  auto helloAead = NewAEAD(clientRandom, relaySecret, useAES);

  // Resumption.
  if (seconds_ != 0) {
    std::shared_lock lk(rw_);
    // The ticket, its key and the expiry are read under one lock, as another handshake may replace
    // them. Nothing is sent here: the hello waits in `preWrite_`, and the peer AEAD is made on the
    // first Read.
    if (clock_.Now() < expire_) {
      c->client_ = shared_from_this();
      c->unitedKey_ = pfsKey_;
      c->unitedKey_.insert(c->unitedKey_.end(), relaySecret.begin(), relaySecret.end());
      const uint8_t len32[2] = {0, 32};
      helloAead->Seal(hello, nullptr, len32, {});
      const size_t ticketAt = hello.size();
      helloAead->Seal(hello, nullptr, ticket_, {});
      lk.unlock();
      c->preWrite_ = hello;
      c->aead_ = NewAEAD(std::span<const uint8_t>(hello).subspan(ticketAt, 32), c->unitedKey_, useAES);
      if (xorMode_ == 2) {
        // The queued hello must leave unmasked, so its whole size is skipped; the 16 skipped on
        // the way in are the server's random.
        c->conn_ = std::make_shared<XorConn>(conn, NewCTR(c->unitedKey_, clientRandom), nullptr,
                                             static_cast<int>(c->preWrite_.size()), 16);
      }
      co_return c;
    }
  }

  // Key exchange part.
  auto ephKem = MlKem768::KeyGen();
  if (!ephKem) co_return base::Fail(ephKem.error());
  auto ephX = newX25519();
  if (!ephX) co_return base::Fail(ephX.error());
  std::vector<uint8_t> pubs(ephKem->ek.begin(), ephKem->ek.end());
  pubs.insert(pubs.end(), (*ephX)->pub.begin(), (*ephX)->pub.end());
  uint8_t lenField[2];
  putBE16(lenField, 1232);
  helloAead->Seal(hello, nullptr, lenField, {});
  helloAead->Seal(hello, nullptr, pubs, {});
  // Padding part.
  if (padding.total >= 34) {
    // Covers the zeros and their tag: a total of 500 gives 482 here, then 466 zeros and 16 bytes
    // of tag, and 18 + 482 = 500 in all.
    putBE16(lenField, static_cast<size_t>(padding.total - 18));
    helloAead->Seal(hello, nullptr, lenField, {});
    const std::vector<uint8_t> zeros(static_cast<size_t>(padding.total - 34));
    helloAead->Seal(hello, nullptr, zeros, {});
  }
  // Send in pieces.
  size_t sent = 0;
  for (size_t i = 0; i < padding.lens.size() && sent < hello.size(); ++i) {
    size_t piece = static_cast<size_t>(padding.lens[i]);
    // The first piece also carries everything before the padding, so the key shares leave in one
    // write. A piece of 0 writes nothing, but its gap is still waited for.
    if (i == 0) piece += 16 + relays + 1250;
    piece = std::min(piece, hello.size() - sent);
    if (piece > 0) {
      const std::span<const uint8_t> part(hello.data() + sent, piece);
      auto w = co_await conn->Write(ctx, part);
      if (!w) co_return base::Fail(w.error());
      sent += piece;
    }
    if (i < padding.gaps.size() && padding.gaps[i] > base::Duration{}) {
      auto s = co_await base::Sleep(ctx, padding.gaps[i], clock_);
      if (!s) co_return base::Fail(s.error());
    }
  }
  if (sent < hello.size()) {
    const std::span<const uint8_t> part(hello.data() + sent, hello.size() - sent);
    auto w = co_await conn->Write(ctx, part);
    if (!w) co_return base::Fail(w.error());
  }

  // The server's key exchange.
  std::vector<uint8_t> reply(1136);
  if (auto r = co_await readFull(*conn, ctx, reply); !r) co_return base::Fail(r.error());
  std::vector<uint8_t> plain;
  // Opens into 1088 bytes of ML-KEM ciphertext and a 32-byte X25519 key, 1120 in all; the tag
  // makes up the 1136.
  if (auto o = helloAead->Open(plain, kMaxNonce, reply, {}); !o) co_return base::Fail(o.error());
  auto kemKey = MlKem768::Decaps(ephKem->dk, std::span<const uint8_t>(plain).first(MlKem768::kCiphertextSize));
  if (!kemKey) co_return base::Fail(kemKey.error());
  auto xKey = x25519((*ephX)->pkey, std::span<const uint8_t>(plain).subspan(MlKem768::kCiphertextSize, 32));
  if (!xKey) co_return base::Fail(xKey.error());
  std::vector<uint8_t> exchange(kemKey->begin(), kemKey->end());
  exchange.insert(exchange.end(), xKey->begin(), xKey->end());
  c->unitedKey_ = exchange;
  c->unitedKey_.insert(c->unitedKey_.end(), relaySecret.begin(), relaySecret.end());
  // Each direction takes its own side's key shares as context, so the one united key gives two
  // different AEAD keys.
  c->aead_ = NewAEAD(pubs, c->unitedKey_, useAES);
  c->peerAead_ = NewAEAD(plain, c->unitedKey_, useAES);

  std::vector<uint8_t> sealedTicket(32);
  if (auto r = co_await readFull(*conn, ctx, sealedTicket); !r) co_return base::Fail(r.error());
  std::vector<uint8_t> ticket;
  if (auto o = c->peerAead_->Open(ticket, nullptr, sealedTicket, {}); !o) co_return base::Fail(o.error());
  // The first two ticket bytes are the lifetime in seconds: 0x02 0x58 is 600. Here `seconds_` only
  // turns the storing on, and a lifetime of 0 from the server turns it off.
  const uint32_t lifetime = static_cast<uint32_t>(ticket[0]) << 8 | ticket[1];
  if (seconds_ != 0 && lifetime != 0) {
    std::unique_lock lk(rw_);
    expire_ = clock_.Now() + std::chrono::seconds(lifetime);
    pfsKey_ = exchange;
    std::copy(ticket.begin(), ticket.end(), ticket_.begin());
  }
  std::vector<uint8_t> sealedLen(18);
  if (auto r = co_await readFull(*conn, ctx, sealedLen); !r) co_return base::Fail(r.error());
  std::vector<uint8_t> lenPlain;
  if (auto o = c->peerAead_->Open(lenPlain, nullptr, sealedLen, {}); !o) co_return base::Fail(o.error());
  const size_t peerPadding = static_cast<size_t>(lenPlain[0]) << 8 | lenPlain[1];
  // Only sized here; the first Read fetches and checks it, so the handshake does not wait for the
  // padding.
  c->peerPadding_ = std::vector<uint8_t>(peerPadding);
  if (xorMode_ == 2) {
    c->conn_ = std::make_shared<XorConn>(conn, NewCTR(c->unitedKey_, clientRandom),
                                         NewCTR(c->unitedKey_, std::span<const uint8_t, 16>(ticket.data(), 16)), 0,
                                         static_cast<int>(peerPadding));
  }
  co_return c;
}

asio::awaitable<base::Result<void>> CommonConn::Write(const base::Context& ctx, std::span<const uint8_t> b) {
  if (b.empty()) co_return base::Ok();
  std::vector<uint8_t> out;
  out.reserve(preWrite_.size() + (b.size() / kMaxPlaintext + 1) * (kMaxPlaintext + kRecordOverhead));
  // A resumed hello goes out in front of the first record, in the same write. The swap empties
  // `preWrite_`, so it is sent once. An empty write returns earlier and leaves it queued.
  if (!preWrite_.empty()) out.swap(preWrite_);
  while (!b.empty()) {
    const size_t n = std::min(b.size(), kMaxPlaintext);
    const size_t recordAt = out.size();
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>((n + 16) >> 8), static_cast<uint8_t>(n + 16)};
    out.insert(out.end(), header, header + 5);
    // Asked before sealing, as Seal wraps the counter. The record sealed at the wrap, header
    // included, is the context of the next key; `recordAt` skips the hello and earlier records in
    // `out`.
    const bool rekey = aead_->NonceIsMax();
    aead_->Seal(out, nullptr, b.first(n), std::span<const uint8_t>(header, 5));
    if (rekey) aead_ = NewAEAD(std::span<const uint8_t>(out).subspan(recordAt), unitedKey_, useAES_);
    b = b.subspan(n);
  }
  const std::span<const uint8_t> wire(out);
  auto w = co_await conn_->Write(ctx, wire);
  co_return w;
}

asio::awaitable<base::Result<size_t>> CommonConn::Read(const base::Context& ctx, std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  // A resumed connection has no peer key yet: its server opens with 16 random bytes.
  if (!peerAead_) {
    std::array<uint8_t, 16> serverRandom{};
    if (auto r = co_await readFull(*conn_, ctx, serverRandom); !r) co_return base::Fail(r.error());
    peerAead_ = NewAEAD(serverRandom, unitedKey_, useAES_);
    if (auto* x = dynamic_cast<XorConn*>(conn_.get())) x->SetPeerCTR(NewCTR(unitedKey_, serverRandom));
  }
  if (peerPadding_) {
    if (auto r = co_await readFull(*conn_, ctx, *peerPadding_); !r) co_return base::Fail(r.error());
    std::vector<uint8_t> plain;
    auto o = peerAead_->Open(plain, nullptr, *peerPadding_, {});
    if (!o) co_return base::Fail(o.error());
    peerPadding_.reset();
  }
  if (inputPos_ < input_.size()) {
    const size_t n = std::min(b.size(), input_.size() - inputPos_);
    std::memcpy(b.data(), input_.data() + inputPos_, n);
    inputPos_ += n;
    if (inputPos_ == input_.size()) {
      input_.clear();
      inputPos_ = 0;
    }
    co_return n;
  }
  std::array<uint8_t, 5> header{};
  if (auto r = co_await readFull(*conn_, ctx, header); !r) co_return base::Fail(r.error());
  const HeaderLength h = DecodeHeader(header);
  if (h.err) {
    // While `client_` is set no valid header has come yet, so a bad one is taken as a refused
    // ticket. The ticket is expired only if the stored exchange is still the start of this
    // connection's key; a newer one from another handshake is left alone.
    if (client_ && h.err->Text().find("invalid header: ") != std::string::npos) {
      {
        std::unique_lock lk(client_->rw_);
        if (unitedKey_.size() >= client_->pfsKey_.size() && !client_->pfsKey_.empty() &&
            std::equal(client_->pfsKey_.begin(), client_->pfsKey_.end(), unitedKey_.begin())) {
          client_->expire_ = client_->clock_.Now();
        }
      }
      co_return base::Fail(errors::New("new handshake needed"));
    }
    co_return base::Fail(*h.err);
  }
  client_.reset();
  rawInput_.resize(static_cast<size_t>(h.length));
  if (auto r = co_await readFull(*conn_, ctx, rawInput_); !r) co_return base::Fail(r.error());
  std::unique_ptr<AEAD> next;
  // The next key is derived before opening, as OpenInto wraps the counter, and from the sealed
  // record, as in Write.
  if (peerAead_->NonceIsMax()) {
    std::vector<uint8_t> record(header.begin(), header.end());
    record.insert(record.end(), rawInput_.begin(), rawInput_.end());
    next = NewAEAD(record, unitedKey_, useAES_);
  }
  const size_t plainLen = rawInput_.size() - 16;
  base::Result<void> o;
  // Opens straight into `b` when the text fits. Otherwise it goes through `input_`: a record of
  // 1000 with room for 400 returns 400, and later reads give the other 600 without touching the
  // connection.
  if (b.size() >= plainLen) {
    o = peerAead_->OpenInto(b.first(plainLen), nullptr, rawInput_, header);
  } else {
    input_.resize(plainLen);
    o = peerAead_->OpenInto(input_, nullptr, rawInput_, header);
  }
  if (next) peerAead_ = std::move(next);
  if (!o) {
    // Drops unverified text, which the next Read would otherwise hand out.
    input_.clear();
    co_return base::Fail(o.error());
  }
  if (b.size() >= plainLen) co_return plainLen;
  std::memcpy(b.data(), input_.data(), b.size());
  inputPos_ = b.size();
  co_return b.size();
}

}  // namespace vorn::vless::encryption
