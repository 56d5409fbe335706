// The VLESS encryption layer, client side: a hybrid key exchange (ML-KEM-768 and X25519)
// through a chain of relay keys, records framed with the TLS 1.3 application-data header
// and sealed with counter-nonce AEADs, a padding plan for the first flight, resumption
// tickets, and an optional mask of the key material and record headers (XOR mode).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/proxy/direct_copy.h"

namespace tests::fixtures {
struct EncryptionCounters;
}  // namespace tests::fixtures

namespace vorn::vless::encryption {

inline constexpr size_t kMaxPlaintext = 8192;
inline constexpr size_t kRecordOverhead = 5 + 16;

// An AEAD cipher (AES-256-GCM or ChaCha20-Poly1305) with a 12-byte counter nonce.
class AEAD {
 public:
  friend struct ::tests::fixtures::EncryptionCounters;
  AEAD(std::span<const uint8_t, 32> key, bool useAES);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Appends ciphertext and tag. Without a nonce the counter advances first and is used.
  void Seal(std::vector<uint8_t>& dst, const uint8_t* nonce, std::span<const uint8_t> plaintext,
            std::span<const uint8_t> additional);
  // Appends the plaintext, or fails with the authentication error.
  base::Result<void> Open(std::vector<uint8_t>& dst, const uint8_t* nonce, std::span<const uint8_t> ciphertext,
                          std::span<const uint8_t> additional);
  // Opens into `out` (which holds the ciphertext's length less 16 bytes).
  base::Result<void> OpenInto(std::span<uint8_t> out, const uint8_t* nonce, std::span<const uint8_t> ciphertext,
                              std::span<const uint8_t> additional);
  bool NonceIsMax() const;
  const std::array<uint8_t, 12>& Nonce() const { return nonce_; }

 private:
  void advance();
  bool useAES_;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 12> nonce_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The key is BLAKE3 in key-derivation mode with `context` as its context bytes.
std::unique_ptr<AEAD> NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES);

// AES-256 in counter mode; the key is derived with the context "VLESS".
class CTR {
 public:
  CTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  void XORKeyStream(std::span<uint8_t> data);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};
std::unique_ptr<CTR> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);

// The body length of a record header, and "invalid header: [a b c d e]" for a header that
// is not 23 3 3 or whose length is outside 17..16640 (the length field, or 0 when the first
// three bytes differ, comes with the error too).
struct HeaderLength {
  int32_t length = 0;
  std::optional<base::Error> err;
};
HeaderLength DecodeHeader(std::span<const uint8_t> h);

// (probability, minimum, maximum) triples.
using PaddingPlan = std::vector<std::array<int64_t, 3>>;
base::Result<void> ParsePadding(const std::string& text, PaddingPlan& lens, PaddingPlan& gaps);
struct Padding {
  int64_t total = 0;
  std::vector<int64_t> lens;
  std::vector<base::Duration> gaps;
};
Padding CreatPadding(const PaddingPlan& lens, const PaddingPlan& gaps);

// Masks the record headers (and the skipped runs pass unmasked).
class XorConn final : public base::Conn, public proxy::OpaqueConn {
 public:
  XorConn(base::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCtr, int outSkip, int inSkip);

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  void Close() override { conn_->Close(); }
  base::Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { conn_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return conn_.get(); }

  void SetPeerCTR(std::unique_ptr<CTR> c) { peerCtr_ = std::move(c); }

 private:
  base::ConnPtr conn_;
  std::unique_ptr<CTR> ctr_;
  std::unique_ptr<CTR> peerCtr_;
  int outSkip_;
  int inSkip_;
  std::vector<uint8_t> outHeader_;
  std::vector<uint8_t> inHeader_;
  std::vector<uint8_t> outBuf_;
};

class ClientInstance;

// The record connection over the transport connection (or an XorConn around it).
class CommonConn final : public base::Conn, public proxy::RecordConn, public std::enable_shared_from_this<CommonConn> {
 public:
  CommonConn(base::ConnPtr conn, bool useAES) : conn_(std::move(conn)), useAES_(useAES) {}

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  void Close() override { conn_->Close(); }
  base::Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { conn_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return conn_.get(); }

  base::ConnPtr Underlying() const override { return conn_; }
  std::shared_ptr<proxy::PendingInput> Pending() override;
  bool IsEncryptionLayer() const override { return true; }
  bool OverXor() const { return dynamic_cast<XorConn*>(conn_.get()) != nullptr; }

 private:
  friend class ClientInstance;
  friend class commonPending;
  friend struct ::tests::fixtures::EncryptionCounters;

  base::ConnPtr conn_;
  bool useAES_;
  std::shared_ptr<ClientInstance> client_;  // resumed, before the first record
  std::vector<uint8_t> unitedKey_;
  std::vector<uint8_t> preWrite_;
  std::unique_ptr<AEAD> aead_;
  std::unique_ptr<AEAD> peerAead_;
  std::optional<std::vector<uint8_t>> peerPadding_;
  std::vector<uint8_t> rawInput_;
  std::vector<uint8_t> input_;
  size_t inputPos_ = 0;
};

class ClientInstance final : public std::enable_shared_from_this<ClientInstance> {
 public:
  explicit ClientInstance(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  base::Result<void> Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xorMode, uint32_t seconds,
                          const std::string& padding);
  // On an error the caller closes `conn`.
  boost::asio::awaitable<base::Result<std::shared_ptr<CommonConn>>> Handshake(base::Context ctx, base::ConnPtr conn);

  // Set by a full handshake; the resumed handshake's ticket.
  bool HasValidTicket() const;
  int RelaysLength() const { return relaysLength_; }

 private:
  friend class CommonConn;

  base::Clock& clock_;
  std::vector<std::vector<uint8_t>> keys_;  // raw bytes, X25519 (32) or ML-KEM-768 (1184)
  std::vector<std::array<uint8_t, 32>> hash32s_;
  int relaysLength_ = 0;
  uint32_t xorMode_ = 0;
  uint32_t seconds_ = 0;
  PaddingPlan paddingLens_;
  PaddingPlan paddingGaps_;
  mutable std::shared_mutex rw_;
  base::MonoTime expire_{};
  std::vector<uint8_t> pfsKey_;
  std::array<uint8_t, 16> ticket_{};
};

// The platform flag that the processor has AES-GCM instructions.
bool UseAESByDefault();

}  // namespace vorn::vless::encryption
