// Memory of the stack: pooled packet buffers with head room for headers, a pool of
// fixed-size chunks with a total budget, byte stores addressed by 64-bit stream offsets
// (the TCP send and receive buffers), and small sets of byte ranges.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace platform::netstack {

class BufferPool;

// A packet under construction or received: bytes [head, tail) of a fixed block. Headers are
// prepended into the head room. Move-only; the block goes back to its pool on destruction.
class PacketBuf {
 public:
  PacketBuf() = default;
  PacketBuf(PacketBuf&& o) noexcept { *this = std::move(o); }
  PacketBuf& operator=(PacketBuf&& o) noexcept;
  PacketBuf(const PacketBuf&) = delete;
  PacketBuf& operator=(const PacketBuf&) = delete;
  ~PacketBuf() { Release(); }

  bool valid() const { return block_ != nullptr; }
  uint8_t* data() { return block_ + head_; }
  const uint8_t* data() const { return block_ + head_; }
  size_t size() const { return tail_ - head_; }
  size_t headroom() const { return head_; }
  size_t tailroom() const { return cap_ - tail_; }
  std::span<uint8_t> bytes() { return {data(), size()}; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }

  // Empties the buffer, leaving `headroom` bytes in front.
  void Reset(size_t headroom);
  // Grows the front by n bytes (n <= headroom()); returns the new front.
  uint8_t* Prepend(size_t n);
  // Grows the back by n bytes (n <= tailroom()); returns where they start.
  uint8_t* Append(size_t n);
  // Sets the size (<= capacity past the head).
  void Resize(size_t n) { tail_ = head_ + n; }
  size_t capacity_from_head() const { return cap_ - head_; }
  void Release();

 private:
  friend class BufferPool;
  BufferPool* pool_ = nullptr;
  uint8_t* block_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// Blocks of one size; freed blocks are kept for reuse up to `max_cached`. Thread-safe. The
// pool must outlive its buffers.
class BufferPool {
 public:
  BufferPool(size_t block_size, size_t max_cached);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  PacketBuf Get(size_t headroom);
  size_t block_size() const { return block_size_; }

 private:
  friend class PacketBuf;
  void Put(uint8_t* block);

  const size_t block_size_;
  const size_t max_cached_;
  std::mutex mu_;
  std::vector<uint8_t*> free_;
};

// Chunks of kChunkSize bytes under a budget of bytes in use. Not thread-safe (the stack's).
class ChunkPool {
 public:
  static constexpr size_t kChunkSize = 16384;
  // `limit` bytes may be in use at once; up to `max_cached` freed chunks are kept.
  explicit ChunkPool(size_t limit, size_t max_cached = 256);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A chunk, or nullptr when the budget is spent.
  uint8_t* Get();
  void Put(uint8_t* chunk);
  size_t in_use() const { return in_use_ * kChunkSize; }
  size_t limit() const { return limit_; }
  // True when at least `bytes` more could be taken now.
  bool HasRoom(size_t bytes) const { return in_use() + bytes <= limit_; }

 private:
  const size_t limit_;
  const size_t max_cached_;
  size_t in_use_ = 0;
  std::vector<uint8_t*> free_;
};

// A queue on a vector: nothing is allocated until the first element arrives (an idle
// connection holds several of them), and taking from the front only moves a start index;
// the taken slots are reclaimed once they are half the vector.
template <class T>
class FrontQueue {
 public:
  bool empty() const { return head_ == v_.size(); }
  size_t size() const { return v_.size() - head_; }
  T& operator[](size_t i) { return v_[head_ + i]; }
  const T& operator[](size_t i) const { return v_[head_ + i]; }
  T& front() { return v_[head_]; }
  void push_back(T x) { v_.push_back(std::move(x)); }
  void pop_front() {
    if (++head_ == v_.size()) {
      clear();
    } else if (head_ >= 16 && head_ * 2 >= v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }
  auto begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return v_.end(); }
  template <class Pred>
  void EraseIf(Pred pred) {
    v_.erase(std::remove_if(begin(), end(), pred), v_.end());
    if (empty()) clear();
  }

 private:
  std::vector<T> v_;
  size_t head_ = 0;
};

// Bytes at 64-bit stream offsets from `base()` on, in chunks taken from the pool as bytes
// are written (so holes cost nothing until filled). Offsets below the base are gone.
class SeqBuffer {
 public:
  explicit SeqBuffer(ChunkPool* pool) : pool_(pool) {}
  ~SeqBuffer() { Clear(); }
  SeqBuffer(const SeqBuffer&) = delete;
  SeqBuffer& operator=(const SeqBuffer&) = delete;

  uint64_t base() const { return base_; }
  // Sets the base of an empty buffer.
  void SetBase(uint64_t b);
  // Stores `data` at `offset` (>= base). Returns the number of bytes stored: fewer than
  // asked when a chunk could not be had (nothing past the first missing chunk is stored).
  size_t Write(uint64_t offset, std::span<const uint8_t> data);
  // Copies [offset, offset + out.size()) out; those bytes must have been written.
  void Read(uint64_t offset, std::span<uint8_t> out) const;
  // Calls fn(span) for each contiguous piece of [offset, offset + len).
  template <class F>
  void ForEach(uint64_t offset, size_t len, F&& fn) const {
    while (len > 0) {
      const uint64_t idx = offset / ChunkPool::kChunkSize;
      const size_t in = offset % ChunkPool::kChunkSize;
      const size_t n = std::min(len, ChunkPool::kChunkSize - in);
      const uint8_t* c = chunks_[idx - first_];
      fn(std::span<const uint8_t>(c + in, n));
      offset += n;
      len -= n;
    }
  }
  // Drops everything below `new_base` and returns whole chunks to the pool. With `drained`
  // nothing at or above `new_base` is held either, so the chunk that holds it goes too.
  void Consume(uint64_t new_base, bool drained = false);
  void Clear();
  size_t chunks() const;

 private:
  ChunkPool* pool_;
  uint64_t base_ = 0;
  uint64_t first_ = 0;  // chunk index of chunks_[0]
  FrontQueue<uint8_t*> chunks_;
};

// A sorted set of disjoint half-open ranges [start, end) of 64-bit positions.
class RangeSet {
 public:
  struct Range {
    uint64_t start;
    uint64_t end;
    bool operator==(const Range&) const = default;
  };
  // Adds a range, merging with neighbours. Returns the merged range that now holds it.
  Range Add(uint64_t start, uint64_t end);
  // Drops every position below `pos`.
  void RemoveBelow(uint64_t pos);
  // Drops the positions [start, end).
  void Remove(uint64_t start, uint64_t end);
  void Clear() { r_.clear(); }
  bool empty() const { return r_.empty(); }
  size_t size() const { return r_.size(); }
  const std::vector<Range>& ranges() const { return r_; }
  const Range& front() const { return r_.front(); }
  const Range& back() const { return r_.back(); }
  // Total positions covered.
  uint64_t Covered() const;
  // Positions covered in [start, end).
  uint64_t CoveredIn(uint64_t start, uint64_t end) const;
  bool Contains(uint64_t pos) const;
  // The range that holds pos, or nullptr.
  const Range* Find(uint64_t pos) const;
  // The first gap at or above `pos` below `limit`: [start, end) not covered, or start==end.
  Range NextGap(uint64_t pos, uint64_t limit) const;
  // Positions covered at or above `pos`.
  uint64_t CoveredAbove(uint64_t pos) const;

 private:
  std::vector<Range> r_;
};

}  // namespace platform::netstack
