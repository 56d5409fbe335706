/*
 * Computes BLAKE3 by cutting the input into 1024-byte chunks of 64-byte blocks and joining the
 * chunks' chaining values in a binary tree. Update buffers input, compresses blocks into the
 * running value and hands finished chunks to a stack of subtree values. Finalize folds that stack
 * into a root node on local copies and compresses the root as often as the output length needs.
 * The modes differ just in the starting key and the flag bits, which go into each compression. The
 * free functions construct a hasher, feed it once and finalize it.
 */
#include "platform/crypto/blake3.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

namespace platform::crypto {
namespace {

// LoadWords and the output copies move raw bytes to and from words, so a big-endian machine would
// compute different digests.
static_assert(std::endian::native == std::endian::little, "words are loaded little-endian");

// Serves both as the key of the unkeyed modes and as the third row of the state in Compress.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Each flag is a bit of its own, so position flags and mode flags can be combined in one word.
// They keep chunks, parents, the root and the modes from producing the same value for the same
// bytes.
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

// Message word order of each of the seven rounds: round r uses the permutation applied
// r times.
constexpr std::array<std::array<uint8_t, 16>, 7> MakeSchedule() {
  constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (int i = 0; i < 16; ++i) s[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r) {
    // Applying perm to the previous row gives its next power: s[1][0] is 2, and s[2][0] =
    // s[1][perm[0]] = s[1][2] = 3.
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  }
  return s;
}
constexpr auto kSchedule = MakeSchedule();

inline void G(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t x, uint32_t y) {
  a = a + b + x;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 12);
  a = a + b + y;
  d = std::rotr(d ^ a, 8);
  c = c + d;
  b = std::rotr(b ^ c, 7);
}

inline void LoadWords(const uint8_t* p, uint32_t* w, size_t n) { std::memcpy(w, p, 4 * n); }

// The compression function; fills all 16 output words.
void Compress(const uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t block_len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t v[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const auto& s = kSchedule[r];
    // The first four calls mix the columns of the 4x4 state, the last four its diagonals; together
    // they use each message word once.
    G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    // cv is read again after out[i] has been written, so out must not overlap cv. CompressInPlace
    // uses a separate buffer for that reason.
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

// Compresses one block into a chaining value in place.
inline void CompressInPlace(uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
                            uint32_t flags) {
  uint32_t m[16], out[16];
  LoadWords(block, m, 16);
  Compress(cv, m, counter, block_len, flags, out);
  std::memcpy(cv, out, 32);
}

// Both children are copied into the message before out is written, so out may be the same array as
// left or right; PushChunk and Finalize rely on this. A parent has counter 0 and a full 64-byte
// block.
void ParentCv(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags, uint32_t out[8]) {
  uint32_t m[16], o[16];
  std::memcpy(m, left, 32);
  std::memcpy(m + 8, right, 32);
  Compress(key, m, 0, 64, flags | kParent, o);
  std::memcpy(out, o, 32);
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// The key is kept apart from the running value because every chunk, every parent node and Reset
// start from it again.
Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  Reset();
}

Blake3::~Blake3() {
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized
  // away.
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(cv_, sizeof cv_);
  OPENSSL_cleanse(block_, sizeof block_);
  OPENSSL_cleanse(stack_, sizeof stack_);
}

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeyLen> key) {
  uint32_t k[8];
  LoadWords(key.data(), k, 8);
  Blake3 h(k, kKeyedHash);
  OPENSSL_cleanse(k, sizeof k);
  return h;
}

// Runs in two stages: the context is hashed in its own mode, and the 32-byte result becomes the
// key of the returned hasher, which then waits for the key material.
Blake3 Blake3::DeriveKey(std::span<const uint8_t> context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.Update(context);
  uint8_t ck[32];
  ctx.Finalize(ck);
  uint32_t k[8];
  LoadWords(ck, k, 8);
  return Blake3(k, kDeriveKeyMaterial);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  return DeriveKey(std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
}

void Blake3::Reset() {
  // An empty chunk starts from the key. Zero lengths keep the old contents of block_ and stack_
  // from being read.
  std::memcpy(cv_, key_, sizeof cv_);
  chunk_counter_ = 0;
  block_len_ = 0;
  blocks_compressed_ = 0;
  stack_len_ = 0;
}

void Blake3::Update(std::string_view data) {
  Update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Completes the current chunk (which holds a full last block) and pushes its chaining value.
void Blake3::FinishChunk() {
  uint32_t flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u);
  CompressInPlace(cv_, block_, chunk_counter_, block_len_, flags);
  // Must come before the increment, since PushChunk derives the new chunk count from
  // chunk_counter_.
  PushChunk(cv_);
  ++chunk_counter_;
  std::memcpy(cv_, key_, sizeof cv_);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Adds the chaining value of chunk number chunk_counter_, merging completed subtrees: each
// trailing zero bit of the new chunk count closes one subtree.
void Blake3::PushChunk(const uint32_t cv[8]) {
  uint32_t merged[8];
  std::memcpy(merged, cv, sizeof merged);
  uint64_t total = chunk_counter_ + 1;
  // Example: chunk number 3 makes the total 4 (binary 100), so two merges follow. The stack holds
  // the values of chunks 0-1 and of chunk 2; chunk 3 joins chunk 2, then that pair joins 0-1,
  // leaving one entry. The stacked value is the older one and has to be the left child.
  while ((total & 1) == 0) {
    --stack_len_;
    ParentCv(stack_[stack_len_], merged, key_, flags_, merged);
    total >>= 1;
  }
  std::memcpy(stack_[stack_len_], merged, sizeof merged);
  ++stack_len_;
}

void Blake3::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // The last block stays in block_ even when full, because its flags depend on whether more input
  // follows. After exactly 1024 bytes, 15 blocks are compressed and 64 bytes are buffered; byte
  // 1025 triggers FinishChunk. Empty input changes nothing.
  while (n > 0) {
    // A full chunk is finished only once more input shows it is not the last one.
    if (blocks_compressed_ == kChunkLen / kBlockLen - 1 && block_len_ == kBlockLen) FinishChunk();
    if (block_len_ == kBlockLen) {
      uint32_t flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u);
      CompressInPlace(cv_, block_, chunk_counter_, kBlockLen, flags);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    // Whole blocks straight from the input, keeping the last one buffered.
    while (block_len_ == 0 && n > kBlockLen && blocks_compressed_ < kChunkLen / kBlockLen - 1) {
      // The strict n > kBlockLen leaves at least one byte to buffer, and the limit of 15 blocks
      // leaves the chunk's sixteenth to FinishChunk or Finalize.
      uint32_t flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u);
      CompressInPlace(cv_, p, chunk_counter_, kBlockLen, flags);
      ++blocks_compressed_;
      p += kBlockLen;
      n -= kBlockLen;
    }
    // block_len_ is below 64 here, so at least one byte is taken and the loop moves forward.
    size_t take = std::min(n, kBlockLen - block_len_);
    std::memcpy(block_ + block_len_, p, take);
    block_len_ += static_cast<uint8_t>(take);
    p += take;
    n -= take;
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  // The root node: the current chunk's last block when it is the only chunk, otherwise the
  // parent of the two topmost subtrees once the stack is folded into the current chunk.
  uint32_t cv[8];
  uint32_t m[16] = {};
  uint8_t block[kBlockLen] = {};
  // A short last block is padded with zeros; block_len carries the true length, so trailing zero
  // bytes in the input still change the result. With no input, an all-zero block of length 0 is
  // compressed.
  std::memcpy(block, block_, block_len_);
  LoadWords(block, m, 16);
  std::memcpy(cv, cv_, sizeof cv);
  uint32_t block_len = block_len_;
  uint32_t flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u);
  // A non-empty stack implies a non-empty current chunk, since Update finishes a chunk only when
  // more input is waiting. That chunk is compressed here without the root flag, under its own
  // counter.
  if (stack_len_ > 0) {
    uint32_t o[16];
    Compress(cv, m, chunk_counter_, block_len, flags, o);
    uint32_t right[8];
    std::memcpy(right, o, sizeof right);
    // Folds from the newest, smallest subtree down and stops before entry 0, the root's left
    // child. With four chunks the stack holds 0-1 and 2: chunk 3 joins 2, and the root joins 0-1
    // with that pair.
    for (int i = stack_len_ - 1; i >= 1; --i) ParentCv(stack_[i], right, key_, flags_, right);
    std::memcpy(m, stack_[0], 32);
    std::memcpy(m + 8, right, 32);
    std::memcpy(cv, key_, sizeof cv);
    block_len = kBlockLen;
    // Assigned rather than added, so the chunk flags set above do not reach the parent node.
    flags = flags_ | kParent;
  }
  // Output blocks: the root node compressed with the root flag and counters 0, 1, ...
  uint64_t out_counter = 0;
  for (size_t pos = 0; pos < out.size(); pos += 64, ++out_counter) {
    uint32_t o[16];
    Compress(cv, m, out_counter, block_len, flags | kRoot, o);
    // The last copy may be partial: for 100 bytes, counter 0 yields 64 and counter 1 the other 36.
    // An empty output writes nothing.
    std::memcpy(out.data() + pos, o, std::min<size_t>(64, out.size() - pos));
    OPENSSL_cleanse(o, sizeof o);
  }
  // The root node's input is the last block of key material or message.
  OPENSSL_cleanse(cv, sizeof cv);
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(block, sizeof block);
}

std::array<uint8_t, Blake3::kOutLen> Blake3::Finalize() const {
  std::array<uint8_t, kOutLen> out;
  Finalize(out);
  return out;
}

void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Blake3 h;
  h.Update(data);
  h.Finalize(out);
}

std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  Blake3Hash(data, out);
  return out;
}

void Blake3KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  Blake3 h = Blake3::Keyed(key);
  h.Update(data);
  h.Finalize(out);
}

void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace platform::crypto
