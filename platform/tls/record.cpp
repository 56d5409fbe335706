#include "platform/tls/record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/tls/errors.h"

namespace platform::tls {

namespace {

constexpr std::array<CipherSuiteInfo, 9> kSuites = {{
    {suite::kAes128GcmSha256, KeyExchangeKind::kTls13, AeadAlg::kAes128Gcm, HashAlg::kSha256},
    {suite::kAes256GcmSha384, KeyExchangeKind::kTls13, AeadAlg::kAes256Gcm, HashAlg::kSha384},
    {suite::kChaCha20Poly1305Sha256, KeyExchangeKind::kTls13, AeadAlg::kChaCha20Poly1305, HashAlg::kSha256},
    {suite::kEcdheEcdsaAes128GcmSha256, KeyExchangeKind::kEcdheEcdsa, AeadAlg::kAes128Gcm, HashAlg::kSha256},
    {suite::kEcdheEcdsaAes256GcmSha384, KeyExchangeKind::kEcdheEcdsa, AeadAlg::kAes256Gcm, HashAlg::kSha384},
    {suite::kEcdheRsaAes128GcmSha256, KeyExchangeKind::kEcdheRsa, AeadAlg::kAes128Gcm, HashAlg::kSha256},
    {suite::kEcdheRsaAes256GcmSha384, KeyExchangeKind::kEcdheRsa, AeadAlg::kAes256Gcm, HashAlg::kSha384},
    {suite::kEcdheRsaChaCha20Poly1305, KeyExchangeKind::kEcdheRsa, AeadAlg::kChaCha20Poly1305, HashAlg::kSha256},
    {suite::kEcdheEcdsaChaCha20Poly1305, KeyExchangeKind::kEcdheEcdsa, AeadAlg::kChaCha20Poly1305, HashAlg::kSha256},
}};

constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;

}  // namespace

const CipherSuiteInfo* FindCipherSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

base::Result<std::unique_ptr<RecordCipher>> RecordCipher::Tls13(const CipherSuiteInfo& suite, ByteView secret) {
  Bytes key = HkdfExpandLabel(suite.hash, secret, "key", {}, AeadKeySize(suite.aead));
  Bytes iv = HkdfExpandLabel(suite.hash, secret, "iv", {}, kAeadNonceSize);
  auto aead = Aead::New(suite.aead, key);
  Wipe(key);
  if (!aead) return base::Fail(aead.error());
  auto c = std::unique_ptr<RecordCipher>(new RecordCipher);
  c->aead_ = std::move(*aead);
  std::memcpy(c->iv_, iv.data(), 12);
  c->tls13_ = true;
  return c;
}

base::Result<std::unique_ptr<RecordCipher>> RecordCipher::Tls12(const CipherSuiteInfo& suite, ByteView key,
                                                                ByteView iv) {
  auto aead = Aead::New(suite.aead, key);
  if (!aead) return base::Fail(aead.error());
  auto c = std::unique_ptr<RecordCipher>(new RecordCipher);
  c->aead_ = std::move(*aead);
  c->tls13_ = false;
  c->explicit_nonce_ = suite.aead != AeadAlg::kChaCha20Poly1305;
  c->iv_len_ = iv.size();
  if (iv.size() != (c->explicit_nonce_ ? 4u : 12u)) {
    return base::Fail(AlertError(Alert::kInternalError, "bad record IV size"));
  }
  std::memcpy(c->iv_, iv.data(), iv.size());
  return c;
}

size_t RecordCipher::Overhead() const { return kAeadTagSize + (tls13_ ? 1 : 0) + (explicit_nonce_ ? 8 : 0); }

void RecordCipher::Nonce(uint8_t out[12]) const {
  if (explicit_nonce_) {
    // AES-GCM in TLS 1.2: the fixed salt, then the sequence number as the explicit part.
    std::memcpy(out, iv_, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

bool RecordCipher::Seal(ContentType type, ByteView plaintext, Bytes& out) {
  if (seq_ == UINT64_MAX) return false;
  uint8_t nonce[12];
  Nonce(nonce);
  const size_t body = plaintext.size() + Overhead();
  const size_t at = out.size();
  out.resize(at + kRecordHeaderSize + body);
  uint8_t* h = out.data() + at;
  h[0] = static_cast<uint8_t>(tls13_ ? ContentType::kApplicationData : type);
  h[1] = 3;
  h[2] = 3;
  h[3] = static_cast<uint8_t>(body >> 8);
  h[4] = static_cast<uint8_t>(body);
  uint8_t* p = h + kRecordHeaderSize;
  bool ok;
  if (tls13_) {
    const uint8_t inner = static_cast<uint8_t>(type);
    const ByteView parts[2] = {plaintext, ByteView(&inner, 1)};
    ok = aead_->Seal(ByteView(nonce, 12), ByteView(h, kRecordHeaderSize), parts, p);
  } else {
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = static_cast<uint8_t>(type);
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<uint8_t>(plaintext.size() >> 8);
    aad[12] = static_cast<uint8_t>(plaintext.size());
    if (explicit_nonce_) {
      std::memcpy(p, nonce + 4, 8);
      p += 8;
    }
    const ByteView parts[1] = {plaintext};
    ok = aead_->Seal(ByteView(nonce, 12), ByteView(aad, 13), parts, p);
  }
  if (!ok) {
    out.resize(at);
    return false;
  }
  ++seq_;
  return true;
}

base::Result<void> RecordCipher::Open(ByteView header, ByteView body, ContentType& type, Bytes& out) {
  auto bad_mac = [] { return base::Fail(AlertError(Alert::kBadRecordMac, "record authentication failed")); };
  if (seq_ == UINT64_MAX) return bad_mac();
  uint8_t nonce[12];
  if (tls13_) {
    if (body.size() < kAeadTagSize + 1) return bad_mac();
    Nonce(nonce);
    out.resize(body.size() - kAeadTagSize);
    if (!aead_->Open(ByteView(nonce, 12), header, body, out.data())) return bad_mac();
    // The content type is the last non-zero byte; zeros after it are padding.
    size_t n = out.size();
    while (n > 0 && out[n - 1] == 0) --n;
    if (n == 0) return base::Fail(AlertError(Alert::kUnexpectedMessage, "protected record without a content type"));
    type = static_cast<ContentType>(out[n - 1]);
    out.resize(n - 1);
    if (out.size() > kMaxPlaintext) return base::Fail(AlertError(Alert::kRecordOverflow, "record too large"));
  } else {
    if (explicit_nonce_) {
      if (body.size() < 8 + kAeadTagSize) return bad_mac();
      std::memcpy(nonce, iv_, 4);
      std::memcpy(nonce + 4, body.data(), 8);
      body = body.subspan(8);
    } else {
      if (body.size() < kAeadTagSize) return bad_mac();
      Nonce(nonce);
    }
    const size_t len = body.size() - kAeadTagSize;
    if (len > kMaxPlaintext) return base::Fail(AlertError(Alert::kRecordOverflow, "record too large"));
    type = static_cast<ContentType>(header[0]);
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = static_cast<uint8_t>(len >> 8);
    aad[12] = static_cast<uint8_t>(len);
    out.resize(len);
    if (!aead_->Open(ByteView(nonce, 12), ByteView(aad, 13), body, out.data())) return bad_mac();
  }
  ++seq_;
  return base::Ok();
}

void RecordLayer::Feed(ByteView data) {
  if (raw_pos_ > 0 && (raw_pos_ == raw_.size() || raw_pos_ >= 65536)) {
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_pos_));
    raw_pos_ = 0;
  }
  Append(raw_, data);
}

Bytes RecordLayer::TakePendingRaw() {
  Bytes out(raw_.begin() + static_cast<std::ptrdiff_t>(raw_pos_), raw_.end());
  raw_.clear();
  raw_pos_ = 0;
  return out;
}

bool RecordLayer::HasRecord() const {
  ByteView in = PendingRaw();
  if (in.size() < kRecordHeaderSize) return false;
  const size_t len = static_cast<size_t>(in[3]) << 8 | in[4];
  return in.size() >= kRecordHeaderSize + len;
}

base::Result<bool> RecordLayer::ReadRecord(ContentType& type, Bytes& payload) {
  ByteView in = PendingRaw();
  if (in.size() < kRecordHeaderSize) return false;
  const uint8_t t = in[0];
  const size_t len = static_cast<size_t>(in[3]) << 8 | in[4];
  if (t < 20 || t > 23) return base::Fail(AlertError(Alert::kUnexpectedMessage, "unknown record type"));
  if (in[1] != 3) return base::Fail(AlertError(Alert::kProtocolVersion, "unknown record version"));
  const bool protect = read_ != nullptr && t != static_cast<uint8_t>(ContentType::kChangeCipherSpec);
  const size_t limit = !protect ? kMaxPlaintext : tls13_ ? kMaxCiphertext13 : kMaxCiphertext12;
  if (len > limit) return base::Fail(AlertError(Alert::kRecordOverflow, "record too large"));
  if (in.size() < kRecordHeaderSize + len) return false;
  ByteView header = in.first(kRecordHeaderSize);
  ByteView body = in.subspan(kRecordHeaderSize, len);
  if (protect) {
    if (read_->tls13() && t != static_cast<uint8_t>(ContentType::kApplicationData)) {
      return base::Fail(AlertError(Alert::kUnexpectedMessage, "unprotected record after the key change"));
    }
    BASE_RETURN_IF_ERROR(read_->Open(header, body, type, payload));
    // change_cipher_spec is only ever sent in the clear (RFC 8446 section 5).
    if (read_->tls13() && type == ContentType::kChangeCipherSpec) {
      return base::Fail(AlertError(Alert::kUnexpectedMessage, "protected change_cipher_spec"));
    }
  } else {
    type = static_cast<ContentType>(t);
    payload.assign(body.begin(), body.end());
  }
  raw_pos_ += kRecordHeaderSize + len;
  if (raw_pos_ == raw_.size()) {
    raw_.clear();
    raw_pos_ = 0;
  }
  return true;
}

base::Result<void> RecordLayer::Write(ContentType type, ByteView data) {
  do {
    const size_t n = std::min(data.size(), max_fragment_);
    ByteView chunk = data.first(n);
    data = data.subspan(n);
    if (write_ && type != ContentType::kChangeCipherSpec) {
      if (!write_->Seal(type, chunk, out_)) {
        return base::Fail(AlertError(Alert::kInternalError, "record encryption failed"));
      }
    } else {
      ByteWriter w(out_);
      w.U8(static_cast<uint8_t>(type));
      w.U16(write_version_);
      w.U16(static_cast<uint16_t>(n));
      w.Raw(chunk);
    }
  } while (!data.empty());
  return base::Ok();
}

}  // namespace platform::tls
