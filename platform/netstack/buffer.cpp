/*
 * Memory for packets and byte streams, and the bookkeeping of which stream offsets are covered. A
 * pool lends fixed-size blocks and takes them back when their holder releases them, caching a
 * bounded number. Stream bytes live in chunks indexed by absolute offset divided by the chunk
 * size, so storing and dropping data never moves bytes already held. Range sets keep sorted,
 * disjoint, half-open intervals over such 64-bit offsets. The packet pool locks around its free
 * list; the chunk pool takes no lock, so its users must serialize their calls.
 */
#include "platform/netstack/buffer.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace platform::netstack {

// ---------------------------------------------------------------------------------------
// PacketBuf, BufferPool

PacketBuf& PacketBuf::operator=(PacketBuf&& o) noexcept {
  if (this != &o) {
    // The block held so far goes back to its own pool before the members that name it are
    // overwritten.
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    block_ = std::exchange(o.block_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    head_ = std::exchange(o.head_, 0);
    tail_ = std::exchange(o.tail_, 0);
  }
  return *this;
}

void PacketBuf::Reset(size_t headroom) { head_ = tail_ = std::min(headroom, cap_); }

// Grows the packet at the front without moving data: with headroom 40, prepending 20 bytes leaves
// the head at 20. The caller fills the returned bytes.
uint8_t* PacketBuf::Prepend(size_t n) {
  assert(n <= head_);
  head_ -= n;
  return block_ + head_;
}

uint8_t* PacketBuf::Append(size_t n) {
  assert(n <= cap_ - tail_);
  uint8_t* p = block_ + tail_;
  tail_ += n;
  return p;
}

void PacketBuf::Release() {
  if (block_ && pool_) pool_->Put(block_);
  block_ = nullptr;
  pool_ = nullptr;
  cap_ = head_ = tail_ = 0;
}

BufferPool::BufferPool(size_t block_size, size_t max_cached) : block_size_(block_size), max_cached_(max_cached) {}

// Frees cached blocks only. A PacketBuf keeps a raw pointer to its pool, so each must be released
// before the pool goes.
BufferPool::~BufferPool() {
  for (auto* b : free_) std::free(b);
}

PacketBuf BufferPool::Get(size_t headroom) {
  uint8_t* block = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      block = free_.back();
      free_.pop_back();
    }
  }
  // Allocation happens outside the lock, so a cache miss does not hold up other threads.
  if (!block) block = static_cast<uint8_t*>(std::malloc(block_size_));
  PacketBuf b;
  b.pool_ = this;
  b.block_ = block;
  b.cap_ = block_size_;
  b.Reset(headroom);
  return b;
}

void BufferPool::Put(uint8_t* block) {
  {
    std::lock_guard lk(mu_);
    if (free_.size() < max_cached_) {
      free_.push_back(block);
      return;
    }
  }
  std::free(block);
}

// ---------------------------------------------------------------------------------------
// ChunkPool

ChunkPool::ChunkPool(size_t limit, size_t max_cached) : limit_(limit), max_cached_(max_cached) {}

ChunkPool::~ChunkPool() {
  for (auto* c : free_) std::free(c);
}

uint8_t* ChunkPool::Get() {
  // The limit counts chunks lent out, not cached ones. A limit of two and a half chunks lets two
  // out and refuses the third with null.
  if ((in_use_ + 1) * kChunkSize > limit_) return nullptr;
  in_use_++;
  if (!free_.empty()) {
    uint8_t* c = free_.back();
    free_.pop_back();
    return c;
  }
  return static_cast<uint8_t*>(std::malloc(kChunkSize));
}

void ChunkPool::Put(uint8_t* chunk) {
  // Slots for offsets never written hold null and reach here when a buffer drops them; they must
  // not lower the count.
  if (!chunk) return;
  in_use_--;
  if (free_.size() < max_cached_) {
    free_.push_back(chunk);
  } else {
    std::free(chunk);
  }
}

// ---------------------------------------------------------------------------------------
// SeqBuffer

void SeqBuffer::SetBase(uint64_t b) {
  Clear();
  base_ = b;
  first_ = b / ChunkPool::kChunkSize;
}

size_t SeqBuffer::Write(uint64_t offset, std::span<const uint8_t> data) {
  // An offset in a chunk before first_ would wrap the index subtraction below.
  assert(offset >= base_);
  size_t len = data.size();
  size_t done = 0;
  const uint8_t* src = data.data();
  while (len > 0) {
    const uint64_t idx = offset / ChunkPool::kChunkSize;
    const size_t in = offset % ChunkPool::kChunkSize;
    const size_t n = std::min(len, ChunkPool::kChunkSize - in);
    while (idx >= first_ + chunks_.size()) chunks_.push_back(nullptr);
    uint8_t*& c = chunks_[idx - first_];
    if (!c) {
      c = pool_->Get();
      // Out of memory budget: the bytes before this chunk are stored and counted, so the caller
      // can retry from offset plus the returned count.
      if (!c) return done;
    }
    std::memcpy(c + in, src, n);
    offset += n;
    src += n;
    len -= n;
    done += n;
  }
  return done;
}

void SeqBuffer::Read(uint64_t offset, std::span<uint8_t> out) const {
  uint8_t* dst = out.data();
  ForEach(offset, out.size(), [&](std::span<const uint8_t> s) {
    std::memcpy(dst, s.data(), s.size());
    dst += s.size();
  });
}

void SeqBuffer::Consume(uint64_t new_base, bool drained) {
  // An unchanged base still matters when drained: it gives back the partly consumed chunk that the
  // loop below would keep.
  if (new_base < base_ || (new_base == base_ && !drained)) return;
  base_ = new_base;
  const uint64_t keep_from = new_base / ChunkPool::kChunkSize;
  if (drained) {
    for (auto* c : chunks_) pool_->Put(c);
    chunks_.clear();
    first_ = keep_from;
    return;
  }
  while (!chunks_.empty() && first_ < keep_from) {
    pool_->Put(chunks_.front());
    chunks_.pop_front();
    // first_ moves with every pop, as slot 0 must stand for chunk number first_.
    first_++;
  }
  if (chunks_.empty()) first_ = keep_from;
}

void SeqBuffer::Clear() {
  for (auto* c : chunks_) pool_->Put(c);
  chunks_.clear();
}

size_t SeqBuffer::chunks() const {
  size_t n = 0;
  for (auto* c : chunks_) n += c ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------------------
// RangeSet

RangeSet::Range RangeSet::Add(uint64_t start, uint64_t end) {
  // Ranges that touch are merged too: adding [20,30) to [10,20) gives [10,30). Returns the merged
  // range, or an empty one for empty input.
  if (start >= end) return {start, start};
  // First range whose end >= start (may touch or overlap).
  auto it = std::lower_bound(r_.begin(), r_.end(), start, [](const Range& r, uint64_t v) { return r.end < v; });
  if (it == r_.end() || it->start > end) {
    it = r_.insert(it, Range{start, end});
    return *it;
  }
  it->start = std::min(it->start, start);
  it->end = std::max(it->end, end);
  auto next = it + 1;
  while (next != r_.end() && next->start <= it->end) {
    it->end = std::max(it->end, next->end);
    // Erasing invalidates iterators, so the grown range is found again from the one erase returns.
    next = r_.erase(next);
    it = next - 1;
  }
  return *it;
}

void RangeSet::RemoveBelow(uint64_t pos) {
  auto it = r_.begin();
  while (it != r_.end() && it->end <= pos) ++it;
  it = r_.erase(r_.begin(), it);
  if (it != r_.end() && it->start < pos) it->start = pos;
}

void RangeSet::Remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  std::vector<Range> out;
  // One removal can split at most one range, hence one extra slot: [10,30) without [15,20) becomes
  // [10,15) and [20,30).
  out.reserve(r_.size() + 1);
  for (const Range& r : r_) {
    if (r.end <= start || r.start >= end) {
      out.push_back(r);
      continue;
    }
    if (r.start < start) out.push_back(Range{r.start, start});
    if (r.end > end) out.push_back(Range{end, r.end});
  }
  r_ = std::move(out);
}

uint64_t RangeSet::Covered() const {
  uint64_t n = 0;
  for (auto& r : r_) n += r.end - r.start;
  return n;
}

uint64_t RangeSet::CoveredIn(uint64_t start, uint64_t end) const {
  uint64_t n = 0;
  for (auto& r : r_) {
    if (r.end <= start) continue;
    if (r.start >= end) break;
    n += std::min(r.end, end) - std::max(r.start, start);
  }
  return n;
}

uint64_t RangeSet::CoveredAbove(uint64_t pos) const {
  uint64_t n = 0;
  // Walks from the highest range down and stops at the first that ends at or below pos.
  for (auto it = r_.rbegin(); it != r_.rend(); ++it) {
    if (it->end <= pos) break;
    n += it->end - std::max(it->start, pos);
  }
  return n;
}

bool RangeSet::Contains(uint64_t pos) const { return Find(pos) != nullptr; }

const RangeSet::Range* RangeSet::Find(uint64_t pos) const {
  // Ends rise along with starts, so the first range ending after pos is the only one that can hold
  // it.
  auto it = std::upper_bound(r_.begin(), r_.end(), pos, [](uint64_t v, const Range& r) { return v < r.end; });
  if (it != r_.end() && it->start <= pos) return &*it;
  return nullptr;
}

RangeSet::Range RangeSet::NextGap(uint64_t pos, uint64_t limit) const {
  if (pos >= limit) return {pos, pos};
  // One jump is enough, because touching ranges are merged and the end of a range is therefore
  // uncovered. With [10,20) and [30,40), a search from 12 up to 100 yields [20,30).
  if (const Range* r = Find(pos)) pos = r->end;
  // The covering range may reach past the limit; the empty result then lies at that range's end,
  // not at the limit.
  if (pos >= limit) return {pos, pos};
  auto it = std::upper_bound(r_.begin(), r_.end(), pos, [](uint64_t v, const Range& r) { return v < r.start; });
  uint64_t end = it == r_.end() ? limit : std::min(limit, it->start);
  return {pos, end};
}

}  // namespace platform::netstack
