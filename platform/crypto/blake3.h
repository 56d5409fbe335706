// BLAKE3: the hash, the keyed hash and the key-derivation mode, with output of any length,
// streaming (Blake3) and one-shot (Blake3Hash, Blake3KeyedHash, Blake3DeriveKey).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeyLen = 32;
  static constexpr size_t kOutLen = 32;  // the default output length
  static constexpr size_t kBlockLen = 64;
  static constexpr size_t kChunkLen = 1024;

  // The plain hash.
  Blake3();
  // The keyed hash (a MAC) under a 32-byte key.
  static Blake3 Keyed(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: the context is any byte string (usually a fixed, application-wide
  // text); the key material is then fed with Update.
  static Blake3 DeriveKey(std::span<const uint8_t> context);
  static Blake3 DeriveKey(std::string_view context);
  // Wipes the key and the state.
  ~Blake3();
  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // Writes out.size() bytes of output. The hasher is left unchanged, so more input may
  // follow and Finalize may be called again.
  void Finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutLen> Finalize() const;
  // Back to the state right after construction (same mode and key).
  void Reset();

 private:
  Blake3(const uint32_t key[8], uint32_t flags);
  void FinishChunk();
  void PushChunk(const uint32_t cv[8]);

  uint32_t key_[8];
  uint32_t flags_;
  // The current chunk.
  uint32_t cv_[8];
  uint64_t chunk_counter_ = 0;
  uint8_t block_[kBlockLen];
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per set bit of the chunk count.
  uint32_t stack_[54][8];
  uint8_t stack_len_ = 0;
};

void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out);
std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> data);
void Blake3KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data, std::span<uint8_t> out);
void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out);
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace platform::crypto
