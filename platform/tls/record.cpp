/*
 * Turns content into TLS 1.2 or 1.3 records and back. A table maps suite ids to algorithms, and
 * RecordCipher holds a key, an IV and a sequence number that goes up by one per record, so one
 * cipher serves one direction and takes its records in order. RecordLayer gathers raw input
 * through Feed, or InputSpace followed by CommitInput, checks headers in Peek, opens whole records
 * in ReadRecord and appends outgoing ones to out_. Without a read or write cipher, records in that
 * direction pass in the clear.
 */
#include "platform/tls/record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/tls/errors.h"

namespace platform::tls {

namespace {

// The array size has to follow the number of rows: a size too large compiles, but leaves zeroed
// entries that a lookup of id 0 would find.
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

// The limits TLS sets on how far protection may expand a record: 256 bytes over the plaintext
// limit in 1.3, 2048 in 1.2.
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
  // Wiped before the error check, so the local copy of the key is gone on both paths.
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
  // The IV is the 4-byte salt for AES-GCM and the full 12-byte nonce base for ChaCha20. The check
  // has to precede the copy, because iv_ has room for 12 bytes.
  if (iv.size() != (c->explicit_nonce_ ? 4u : 12u)) {
    return base::Fail(AlertError(Alert::kInternalError, "bad record IV size"));
  }
  std::memcpy(c->iv_, iv.data(), iv.size());
  return c;
}

// With a 16-byte tag this is 17 for TLS 1.3, whose content type travels inside, 24 for AES-GCM in
// TLS 1.2, and 16 for ChaCha20 in TLS 1.2.
size_t RecordCipher::Overhead() const { return kAeadTagSize + (tls13_ ? 1 : 0) + (explicit_nonce_ ? 8 : 0); }

void RecordCipher::Nonce(uint8_t out[12]) const {
  if (explicit_nonce_) {
    // AES-GCM in TLS 1.2: the fixed salt, then the sequence number as the explicit part.
    std::memcpy(out, iv_, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  std::memcpy(out, iv_, 12);
  // The sequence number goes in big-endian over the last eight bytes, so number 258 changes just
  // the last two, by 1 and by 2. A different number gives a different nonce under the same IV.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

bool RecordCipher::SealTo(ContentType type, ByteView plaintext, uint8_t* out) {
  const ByteView parts[1] = {plaintext};
  return SealTo(type, parts, plaintext.size(), out);
}

// h needs room for the header, the plaintext and Overhead(), and plaintext must be the sum of the
// parts, since the length fields are built from it. For 100 bytes in TLS 1.3 the body is 117, so
// h[3] and h[4] are 0 and 117, and the record takes 122 bytes.
bool RecordCipher::SealTo(ContentType type, std::span<const ByteView> parts, size_t plaintext, uint8_t* h) {
  // Stops before the counter can wrap, which would repeat nonces under the same key.
  if (seq_ == UINT64_MAX) return false;
  uint8_t nonce[12];
  Nonce(nonce);
  const size_t body = plaintext + Overhead();
  h[0] = static_cast<uint8_t>(tls13_ ? ContentType::kApplicationData : type);
  h[1] = 3;
  h[2] = 3;
  h[3] = static_cast<uint8_t>(body >> 8);
  h[4] = static_cast<uint8_t>(body);
  uint8_t* p = h + kRecordHeaderSize;
  bool ok;
  if (tls13_) {
    const uint8_t inner = static_cast<uint8_t>(type);
    // The header is the authenticated data, so its five bytes must be final before this call. The
    // real content type is sealed behind the plaintext, while h[0] shows application data.
    ok = aead_->Seal(ByteView(nonce, 12), ByteView(h, kRecordHeaderSize), parts, p, ByteView(&inner, 1));
  } else {
    // TLS 1.2 authenticates the sequence number, type, version and plaintext length. That length
    // leaves out the overhead, unlike the one in the header.
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = static_cast<uint8_t>(type);
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<uint8_t>(plaintext >> 8);
    aad[12] = static_cast<uint8_t>(plaintext);
    if (explicit_nonce_) {
      std::memcpy(p, nonce + 4, 8);
      p += 8;
    }
    ok = aead_->Seal(ByteView(nonce, 12), ByteView(aad, 13), parts, p);
  }
  if (!ok) return false;
  // Moves on success alone, keeping step with a peer that counts the records it opens.
  ++seq_;
  return true;
}

namespace {
// The resize may move the buffer, so plaintext must not point into out. On failure out is cut back
// to its former size.
template <typename Buf>
bool SealAppend(RecordCipher& c, ContentType type, ByteView plaintext, Buf& out) {
  const size_t at = out.size();
  out.resize(at + c.SealedSize(plaintext.size()));
  if (!c.SealTo(type, plaintext, out.data() + at)) {
    out.resize(at);
    return false;
  }
  return true;
}
}  // namespace

bool RecordCipher::Seal(ContentType type, ByteView plaintext, Bytes& out) {
  return SealAppend(*this, type, plaintext, out);
}
bool RecordCipher::Seal(ContentType type, ByteView plaintext, Buffer& out) {
  return SealAppend(*this, type, plaintext, out);
}

// Counts what decryption writes, including the inner type and padding of TLS 1.3: a body of 117
// needs 101 bytes there even if the content is 100. A body too short gives 0, and OpenTo then
// refuses it.
size_t RecordCipher::OpenRoom(size_t body) const {
  const size_t cut = kAeadTagSize + (!tls13_ && explicit_nonce_ ? 8 : 0);
  return body > cut ? body - cut : 0;
}

// Plaintext fills head first and goes on in rest; together they must hold OpenRoom(body.size())
// bytes. On an error type, head and rest may already have been written, so callers must ignore
// them.
base::Result<size_t> RecordCipher::OpenTo(ByteView header, ByteView body, ContentType& type, std::span<uint8_t> head,
                                          uint8_t* rest) {
  auto bad_mac = [] { return base::Fail(AlertError(Alert::kBadRecordMac, "record authentication failed")); };
  if (seq_ == UINT64_MAX) return bad_mac();
  uint8_t nonce[12];
  size_t len;
  if (tls13_) {
    if (body.size() < kAeadTagSize + 1) return bad_mac();
    Nonce(nonce);
    if (!aead_->Open(ByteView(nonce, 12), header, body, head.data(), head.size(), rest)) return bad_mac();
    // The content type is the last non-zero byte; zeros after it are padding.
    auto at = [&](size_t i) { return i < head.size() ? head[i] : rest[i - head.size()]; };
    // Decrypted bytes 104, 105, 23, 0, 0 start with n at 5; the zeros bring it to 3, the type is
    // 23 and the content length 2.
    size_t n = body.size() - kAeadTagSize;
    while (n > 0 && at(n - 1) == 0) --n;
    if (n == 0) return base::Fail(AlertError(Alert::kUnexpectedMessage, "protected record without a content type"));
    type = static_cast<ContentType>(at(n - 1));
    len = n - 1;
    if (len > kMaxPlaintext) return base::Fail(AlertError(Alert::kRecordOverflow, "record too large"));
  } else {
    if (explicit_nonce_) {
      if (body.size() < 8 + kAeadTagSize) return bad_mac();
      // The last eight nonce bytes come from the record and not from seq_. Order is still
      // enforced, because seq_ goes into the authenticated data below.
      std::memcpy(nonce, iv_, 4);
      std::memcpy(nonce + 4, body.data(), 8);
      body = body.subspan(8);
    } else {
      if (body.size() < kAeadTagSize) return bad_mac();
      Nonce(nonce);
    }
    len = body.size() - kAeadTagSize;
    if (len > kMaxPlaintext) return base::Fail(AlertError(Alert::kRecordOverflow, "record too large"));
    type = static_cast<ContentType>(header[0]);
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = static_cast<uint8_t>(len >> 8);
    aad[12] = static_cast<uint8_t>(len);
    if (!aead_->Open(ByteView(nonce, 12), ByteView(aad, 13), body, head.data(), head.size(), rest)) return bad_mac();
  }
  ++seq_;
  return len;
}

base::Result<void> RecordCipher::Open(ByteView header, ByteView body, ContentType& type, Bytes& out) {
  // There is no rest buffer, so out has to take everything. At least one byte keeps its data
  // pointer usable when the room is 0.
  out.resize(std::max<size_t>(OpenRoom(body.size()), 1));
  auto n = OpenTo(header, body, type, std::span<uint8_t>(out), nullptr);
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return base::Ok();
}

// Erasing moves the unread bytes to the front, so it waits until none are left or 64 KiB have been
// consumed, instead of running for each small record.
void RecordLayer::Compact() {
  if (raw_pos_ > 0 && (raw_pos_ == raw_.size() || raw_pos_ >= 65536)) {
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_pos_));
    raw_pos_ = 0;
  }
}

// An open reservation is dropped first; otherwise data would land behind reserved bytes that were
// not filled.
void RecordLayer::Feed(ByteView data) {
  CommitInput(0);
  Compact();
  Append(raw_, data);
}

// The reserved bytes already count in raw_.size(), so CommitInput has to follow with the number
// filled. The span is good until raw_ next changes.
std::span<uint8_t> RecordLayer::InputSpace(size_t n) {
  CommitInput(0);
  Compact();
  const size_t at = raw_.size();
  raw_.resize(at + n);
  reserved_ = n;
  return std::span<uint8_t>(raw_).subspan(at, n);
}

void RecordLayer::CommitInput(size_t n) {
  n = std::min(n, reserved_);
  // With 4096 reserved and 100 filled, the last 3996 bytes are cut off. With nothing reserved this
  // changes nothing.
  raw_.resize(raw_.size() - (reserved_ - n));
  reserved_ = 0;
}

void RecordLayer::ReleaseBuffers() {
  if (reserved_ == 0 && raw_pos_ == raw_.size()) {
    // Swapping with an empty buffer lets the memory go, where clear() would keep the capacity.
    Buffer().swap(raw_);
    raw_pos_ = 0;
  }
  if (out_.empty()) Buffer().swap(out_);
}

Bytes RecordLayer::TakePendingRaw() {
  ByteView pending = PendingRaw();
  Bytes out(pending.begin(), pending.end());
  raw_.clear();
  raw_pos_ = 0;
  reserved_ = 0;
  return out;
}

// Looks at the length alone; a malformed header is left for Peek to report.
bool RecordLayer::HasRecord() const {
  ByteView in = PendingRaw();
  if (in.size() < kRecordHeaderSize) return false;
  const size_t len = static_cast<size_t>(in[3]) << 8 | in[4];
  return in.size() >= kRecordHeaderSize + len;
}

// False means more input is needed, true that a whole record is there. The header is judged as
// soon as its five bytes are in, so a bad type or an excessive length fails without waiting for
// the body. len and protect are set only once the header is complete.
base::Result<bool> RecordLayer::Peek(size_t& len, bool& protect) const {
  ByteView in = PendingRaw();
  if (in.size() < kRecordHeaderSize) return false;
  const uint8_t t = in[0];
  len = static_cast<size_t>(in[3]) << 8 | in[4];
  if (t < 20 || t > 23) return base::Fail(AlertError(Alert::kUnexpectedMessage, "unknown record type"));
  if (in[1] != 3) return base::Fail(AlertError(Alert::kProtocolVersion, "unknown record version"));
  // change_cipher_spec counts as unprotected even with a read key set, as TLS 1.3 peers may send
  // it in the clear for compatibility.
  protect = read_ != nullptr && t != static_cast<uint8_t>(ContentType::kChangeCipherSpec);
  const size_t limit = !protect ? kMaxPlaintext : tls13_ ? kMaxCiphertext13 : kMaxCiphertext12;
  if (len > limit) return base::Fail(AlertError(Alert::kRecordOverflow, "record too large"));
  if (protect && read_->tls13() && t != static_cast<uint8_t>(ContentType::kApplicationData)) {
    return base::Fail(AlertError(Alert::kUnexpectedMessage, "unprotected record after the key change"));
  }
  return in.size() >= kRecordHeaderSize + len;
}

size_t RecordLayer::NextRecordRoom() const {
  size_t len = 0;
  bool protect = false;
  auto whole = Peek(len, protect);
  if (!whole || !*whole) return 0;
  // At least 1 even for an empty record, because 0 tells the caller that no record can be read.
  return std::max<size_t>(protect ? read_->OpenRoom(len) : len, 1);
}

base::Result<bool> RecordLayer::ReadRecord(ContentType& type, std::span<uint8_t> head, Buffer& rest, size_t& n) {
  size_t len = 0;
  bool protect = false;
  auto whole = Peek(len, protect);
  if (!whole) return base::Fail(whole.error());
  if (!*whole) return false;
  ByteView in = PendingRaw();
  ByteView header = in.first(kRecordHeaderSize);
  ByteView body = in.subspan(kRecordHeaderSize, len);
  const size_t room = protect ? read_->OpenRoom(len) : len;
  // Sized for the decrypted bytes with type and padding, and trimmed below once the content length
  // is known: with a head of 10 and content of 25, rest ends at 15.
  rest.resize(room > head.size() ? room - head.size() : 0);
  if (protect) {
    BASE_ASSIGN_OR_RETURN(n, read_->OpenTo(header, body, type, head, rest.data()));
    // change_cipher_spec is only ever sent in the clear (RFC 8446 section 5).
    if (read_->tls13() && type == ContentType::kChangeCipherSpec) {
      return base::Fail(AlertError(Alert::kUnexpectedMessage, "protected change_cipher_spec"));
    }
  } else {
    type = static_cast<ContentType>(header[0]);
    const size_t first = std::min(len, head.size());
    if (first > 0) std::memcpy(head.data(), body.data(), first);
    if (len > first) std::memcpy(rest.data(), body.data() + first, len - first);
    n = len;
  }
  rest.resize(n > head.size() ? n - head.size() : 0);
  raw_pos_ += kRecordHeaderSize + len;
  // With a reservation open the buffer must stay, because the caller may still be writing into the
  // reserved bytes.
  if (reserved_ == 0 && raw_pos_ == raw_.size()) {
    raw_.clear();
    raw_pos_ = 0;
  }
  return true;
}

template <typename Buf>
base::Result<bool> RecordLayer::ReadRecordResized(ContentType& type, Buf& payload) {
  const size_t room = NextRecordRoom();
  if (room == 0) {
    // Not whole yet, or a bad header that the read below reports.
    size_t len = 0;
    bool protect = false;
    auto whole = Peek(len, protect);
    if (!whole) return base::Fail(whole.error());
    return false;
  }
  // The payload covers the whole room as head, so nothing spills into rest.
  payload.resize(room);
  size_t n = 0;
  Buffer rest;
  auto r = ReadRecord(type, std::span<uint8_t>(payload), rest, n);
  if (!r) return r;
  payload.resize(n);
  return true;
}

base::Result<bool> RecordLayer::ReadRecord(ContentType& type, Bytes& payload) {
  return ReadRecordResized(type, payload);
}
base::Result<bool> RecordLayer::ReadRecord(ContentType& type, Buffer& payload) {
  return ReadRecordResized(type, payload);
}

base::Result<void> RecordLayer::WriteGathered(ContentType type, std::span<const ByteView> pieces) {
  if (!write_ || type == ContentType::kChangeCipherSpec) {
    for (ByteView p : pieces) {
      // Write turns empty data into an empty record, so empty pieces are passed over.
      if (p.empty()) continue;
      BASE_RETURN_IF_ERROR(Write(type, p));
    }
    return base::Ok();
  }
  size_t total = 0;
  for (ByteView p : pieces) total += p.size();
  if (total == 0) return base::Ok();
  // Room for every record at once, then each record sealed from the views of the pieces
  // (or parts of them) that make up its content.
  const size_t records = (total + max_fragment_ - 1) / max_fragment_;
  const size_t at = out_.size();
  // 40000 bytes with fragments of 16384 make three records, the last of 7232. Growing once keeps
  // dst valid through the loop. The pieces must not point into out_, which may move here.
  out_.resize(at + records * (kRecordHeaderSize + write_->Overhead()) + total);
  uint8_t* dst = out_.data() + at;
  size_t piece = 0, offset = 0;  // the next byte to seal: pieces[piece][offset]
  size_t left = total;
  while (left > 0) {
    const size_t n = std::min(left, max_fragment_);
    gather_.clear();
    // Pieces of 10 and 20 bytes with a fragment limit of 16 give a first record of 10 + 6 and a
    // second of the remaining 14. An empty piece takes nothing and is stepped over by the same end
    // check.
    for (size_t want = n; want > 0;) {
      const ByteView p = pieces[piece].subspan(offset);
      const size_t take = std::min(want, p.size());
      if (take > 0) gather_.push_back(p.first(take));
      want -= take;
      offset += take;
      if (offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
    }
    if (!write_->SealTo(type, gather_, n, dst)) {
      // Drops all records of this call, even those already sealed. Their sequence numbers are
      // spent, so the peer could not open records sealed later with this cipher.
      out_.resize(at);
      gather_.clear();
      return base::Fail(AlertError(Alert::kInternalError, "record encryption failed"));
    }
    dst += write_->SealedSize(n);
    left -= n;
  }
  gather_.clear();
  return base::Ok();
}

base::Result<void> RecordLayer::Write(ContentType type, ByteView data) {
  // The body runs once even for empty data, which therefore yields one empty record.
  do {
    const size_t n = std::min(data.size(), max_fragment_);
    ByteView chunk = data.first(n);
    data = data.subspan(n);
    if (write_ && type != ContentType::kChangeCipherSpec) {
      if (!write_->Seal(type, chunk, out_)) {
        return base::Fail(AlertError(Alert::kInternalError, "record encryption failed"));
      }
    } else {
      const size_t at = out_.size();
      out_.resize(at + kRecordHeaderSize + n);
      uint8_t* h = out_.data() + at;
      h[0] = static_cast<uint8_t>(type);
      h[1] = static_cast<uint8_t>(write_version_ >> 8);
      h[2] = static_cast<uint8_t>(write_version_);
      h[3] = static_cast<uint8_t>(n >> 8);
      h[4] = static_cast<uint8_t>(n);
      if (n > 0) std::memcpy(h + kRecordHeaderSize, chunk.data(), n);
    }
  } while (!data.empty());
  return base::Ok();
}

}  // namespace platform::tls
