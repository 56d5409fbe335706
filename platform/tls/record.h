// The record layer: cipher suites, record protection for TLS 1.3 and 1.2, and the buffers
// of received and outgoing records.
#pragma once

#include <algorithm>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kRecordHeaderSize = 5;

enum class KeyExchangeKind { kTls13, kEcdheRsa, kEcdheEcdsa };

struct CipherSuiteInfo {
  uint16_t id;
  KeyExchangeKind kx;
  AeadAlg aead;
  HashAlg hash;
  bool tls13() const { return kx == KeyExchangeKind::kTls13; }
};
// The suites this engine implements; nullptr for others.
const CipherSuiteInfo* FindCipherSuite(uint16_t id);

// Protection of one direction of a connection, with its own sequence number.
class RecordCipher {
 public:
  // TLS 1.3: key and IV derived from a traffic secret (RFC 8446 section 7.3).
  static base::Result<std::unique_ptr<RecordCipher>> Tls13(const CipherSuiteInfo& suite, ByteView traffic_secret);
  // TLS 1.2 AEAD suites: the write key and the fixed IV from the key block (4 bytes for
  // AES-GCM, 12 for ChaCha20-Poly1305).
  static base::Result<std::unique_ptr<RecordCipher>> Tls12(const CipherSuiteInfo& suite, ByteView key, ByteView iv);

  bool tls13() const { return tls13_; }
  uint64_t sequence() const { return seq_; }
  // Bytes a protected record adds to its plaintext (explicit nonce, tag, TLS 1.3 type).
  size_t Overhead() const;

  // The size of the whole protected record (header included) for `plaintext` bytes.
  size_t SealedSize(size_t plaintext) const { return kRecordHeaderSize + plaintext + Overhead(); }
  // Writes one protected record holding `plaintext` of content type `type` at `out`, which
  // has room for SealedSize(plaintext.size()) bytes.
  bool SealTo(ContentType type, ByteView plaintext, uint8_t* out);
  // The same with the plaintext the concatenation of `parts`, `plaintext` bytes in all:
  // the AEAD reads the parts where they lie.
  bool SealTo(ContentType type, std::span<const ByteView> parts, size_t plaintext, uint8_t* out);
  // Appends one protected record holding `plaintext` of content type `type` to `out`.
  bool Seal(ContentType type, ByteView plaintext, Bytes& out);
  bool Seal(ContentType type, ByteView plaintext, Buffer& out);

  // The room OpenTo needs for a record body of `body` bytes.
  size_t OpenRoom(size_t body) const;
  // Decrypts the body of a record with header `header` and sets `type` to the content type
  // (the inner type under TLS 1.3). The decrypted bytes go to `head` as far as it reaches
  // and on to `rest` (room for the remainder of OpenRoom(body.size()) bytes); neither
  // overlaps `body`. Returns the content's length, which continues from `head` into `rest`
  // when it is longer than `head`. Fails with a bad_record_mac, record_overflow or
  // unexpected_message alert.
  base::Result<size_t> OpenTo(ByteView header, ByteView body, ContentType& type, std::span<uint8_t> head,
                              uint8_t* rest);
  // The same into `out`, resized to fit.
  base::Result<void> Open(ByteView header, ByteView body, ContentType& type, Bytes& out);

 private:
  RecordCipher() = default;
  void Nonce(uint8_t out[12]) const;
  std::unique_ptr<Aead> aead_;
  uint8_t iv_[12] = {0};
  size_t iv_len_ = 12;
  bool tls13_ = true;
  bool explicit_nonce_ = false;
  uint64_t seq_ = 0;
};

// How much one read from the transport asks for: a read that filled its room asks for
// twice as much next time, up to kMax, so that a busy connection takes what has arrived in
// few reads; one that came back at most half full goes back to kMin, which is all that an
// idle connection's pending read holds.
class ReadSize {
 public:
  static constexpr size_t kMin = 32 * 1024;
  static constexpr size_t kMax = 256 * 1024;

  size_t Next() const { return next_; }
  void Got(size_t n) {
    if (n >= next_) {
      next_ = std::min(next_ * 2, kMax);
    } else if (n <= next_ / 2) {
      next_ = kMin;
    }
  }

 private:
  size_t next_ = kMin;
};

// The buffers of one connection's record layer.
class RecordLayer {
 public:
  // Received bytes not yet taken as records.
  void Feed(ByteView data);
  ByteView PendingRaw() const { return ByteView(raw_).subspan(raw_pos_, raw_.size() - raw_pos_ - reserved_); }
  Bytes TakePendingRaw();
  // True when a whole record waits in the received bytes.
  bool HasRecord() const;

  // Room in the received bytes for a read of up to `n` bytes straight from the transport;
  // CommitInput(k) then takes the first k of them as received (0 drops the room). Between
  // the two the room is no part of the pending bytes, and nothing else may feed the layer.
  std::span<uint8_t> InputSpace(size_t n);
  void CommitInput(size_t n);
  // Gives the memory of the received bytes back when none are held (and no room is lent
  // out), and that of the output once it is empty: an idle connection keeps no buffers.
  void ReleaseBuffers();
  // The memory the buffers hold now (their capacity).
  size_t BufferCapacity() const { return raw_.capacity() + out_.capacity(); }

  // The room ReadRecord needs for the content of the next record: 0 when no whole record
  // has arrived yet or its header is bad (ReadRecord then reports why).
  size_t NextRecordRoom() const;
  // Takes the next whole record: checks its header and length, decrypts it when a read
  // cipher is set and leaves its content in `payload` (resized). False when no whole
  // record has arrived yet. A change_cipher_spec record is never decrypted.
  base::Result<bool> ReadRecord(ContentType& type, Bytes& payload);
  base::Result<bool> ReadRecord(ContentType& type, Buffer& payload);
  // The same straight into `head`: the content (`len` bytes) fills `head` first and goes
  // on in `rest`, which is resized to hold the remainder (empty when `head` was enough).
  // `head` may be written past the content's end.
  base::Result<bool> ReadRecord(ContentType& type, std::span<uint8_t> head, Buffer& rest, size_t& len);

  // Appends `data` as records of type `type`, split at the fragment limit.
  base::Result<void> Write(ContentType type, ByteView data);
  // The same for the concatenation of `pieces`, sealed from where they lie without joining
  // them first: the records are those Write makes of the joined bytes.
  base::Result<void> WriteGathered(ContentType type, std::span<const ByteView> pieces);
  Buffer& Output() { return out_; }
  const Buffer& Output() const { return out_; }

  void SetReadCipher(std::unique_ptr<RecordCipher> c) { read_ = std::move(c); }
  void SetWriteCipher(std::unique_ptr<RecordCipher> c) { write_ = std::move(c); }
  bool HasReadCipher() const { return read_ != nullptr; }
  bool HasWriteCipher() const { return write_ != nullptr; }
  const RecordCipher* write_cipher() const { return write_.get(); }
  // The record version of outgoing records (0x0301 for the first ClientHello).
  void SetWriteVersion(uint16_t v) { write_version_ = v; }
  // The largest plaintext per outgoing record (the peer's record_size_limit).
  void SetMaxFragment(size_t n) { max_fragment_ = n; }
  // Once the version is known: 1.3 allows 2^14 + 256 bytes of protected record, 1.2 2^14 + 2048.
  void SetTls13(bool v) { tls13_ = v; }

 private:
  template <typename Buf>
  base::Result<bool> ReadRecordResized(ContentType& type, Buf& payload);
  // Header checks of the next record: false when it has not arrived whole.
  base::Result<bool> Peek(size_t& body_len, bool& protect) const;
  void Compact();

  Buffer raw_;
  size_t raw_pos_ = 0;
  size_t reserved_ = 0;  // room at the end of raw_ lent out by InputSpace
  Buffer out_;
  std::vector<ByteView> gather_;  // the views of one record's content, reused
  std::unique_ptr<RecordCipher> read_, write_;
  uint16_t write_version_ = kVersionTls12;
  size_t max_fragment_ = kMaxPlaintext;
  bool tls13_ = true;
};

}  // namespace platform::tls
