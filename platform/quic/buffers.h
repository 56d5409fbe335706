// Byte ranges and the send and receive buffers of streams and of the CRYPTO streams.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/quic/packet.h"

namespace platform::quic {

// A set of disjoint half-open ranges [lo, hi), kept apart by gaps (ranges that touch are
// joined). A sorted vector: the sets of a stream hold a few ranges, mostly one growing at
// either end, so a change moves a few entries and allocates nothing once the vector has
// grown to the most ranges held.
class RangeSet {
 public:
  using Range = std::pair<uint64_t, uint64_t>;

  void Add(uint64_t lo, uint64_t hi);
  void Remove(uint64_t lo, uint64_t hi);
  bool Contains(uint64_t x) const;
  // The end of the range holding x, or 0 when none does.
  uint64_t EndOf(uint64_t x) const;
  // The start of the first range above x, or UINT64_MAX.
  uint64_t NextStart(uint64_t x) const;
  bool Empty() const { return r_.empty(); }
  size_t Count() const { return r_.size(); }
  // In ascending order.
  const std::vector<Range>& ranges() const { return r_; }
  const Range& Front() const { return r_.front(); }
  // Drops the lowest ranges until at most `n` remain.
  void KeepLast(size_t n);
  void Clear() { r_.clear(); }

 private:
  // The first range that ends above x.
  std::vector<Range>::iterator EndingAbove(uint64_t x);
  std::vector<Range>::const_iterator EndingAbove(uint64_t x) const;

  std::vector<Range> r_;
};

// Blocks of BlockBytes::kBlock bytes that buffers gave back, for the next buffer that grows:
// a new stream then takes blocks whose pages are already mapped and touched instead of fresh
// ones from the heap. Holds at most `capacity` blocks; what comes back beyond that is freed.
// Safe to share between threads (one lock per block taken or given).
class BlockPool {
 public:
  using Block = std::unique_ptr<uint8_t[]>;
  // 8 MiB: the windows of a few busy streams.
  static constexpr size_t kSharedCapacity = 128;

  explicit BlockPool(size_t capacity) : capacity_(capacity) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // The process's pool, which buffers use unless given another.
  static BlockPool& Shared();

  // A block from the pool, or a fresh one when it is empty.
  Block Take();
  void Give(Block b);
  size_t Held() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Block> free_;
};

// Bytes at stream offsets, kept in blocks of kBlock bytes that start at multiples of
// kBlock: appending never moves what is held, and dropping a consumed prefix hands whole
// blocks back instead of shifting the rest down. Released blocks are kept for reuse (as
// many as were ever held at once, as a growing buffer keeps its capacity), so a steady
// stream allocates only while its buffer grows; blocks come from, and at the end go back
// to, a BlockPool.
class BlockBytes {
 public:
  static constexpr size_t kBlock = 64u << 10;

  explicit BlockBytes(BlockPool& pool = BlockPool::Shared()) : pool_(&pool) {}
  ~BlockBytes();
  BlockBytes(BlockBytes&& o) noexcept;
  BlockBytes& operator=(BlockBytes&& o) noexcept;

  // Stores `data` at `offset` (not below what was released), allocating its blocks.
  void Write(uint64_t offset, ByteView data);
  // The room for `len` bytes at `offset` (not below what was released), in the block of
  // `offset` (`first`) and the next one (`second`, empty when `first` holds them all), its
  // blocks allocated; false when it spans more than two blocks.
  bool Room(uint64_t offset, size_t len, std::span<uint8_t>& first, std::span<uint8_t>& second);
  // Copies the bytes at `offset` (all written) to `out`.
  void Read(uint64_t offset, std::span<uint8_t> out) const;
  // The bytes from `offset` on up to `len` or the end of their block, whichever is first.
  ByteView Run(uint64_t offset, size_t len) const;
  // Bytes below `offset` are no longer needed.
  void Release(uint64_t offset);
  // Takes out the lowest block held (the one holding what was released up to), to be
  // released next; null when it was never written.
  BlockPool::Block TakeFront();
  // Hands every block to the pool: nothing held is needed any more.
  void Clear() { GiveBack(); }
  // Blocks held (tests).
  size_t BlocksHeld() const;

 private:
  // The block holding `offset`, allocated when missing.
  uint8_t* BlockAt(uint64_t offset);

  // Hands every block to the pool.
  void GiveBack();

  BlockPool* pool_;
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;  // blocks_[i] starts at first_ + i * kBlock
  uint64_t first_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

// Outgoing bytes of one stream: what is written, sent, acknowledged and to be sent again.
class SendBuffer {
 public:
  void Write(ByteView data);
  void Finish() { fin_ = true; }
  bool Finished() const { return fin_; }
  uint64_t End() const { return end_; }
  // Bytes written but not yet acknowledged.
  size_t Buffered() const { return static_cast<size_t>(end_ - base_); }
  uint64_t SentEnd() const { return next_; }
  // Something waits to be sent, given the flow-control limit for new data.
  bool HasPending(uint64_t limit) const;
  bool HasLost() const { return !lost_.Empty() || fin_lost_; }
  // The next chunk of at most `max` bytes: first what was lost, then new bytes below `limit`.
  bool Next(size_t max, uint64_t limit, uint64_t& offset, size_t& len, bool& fin);
  // The bytes at `offset` (sent, not yet acknowledged) up to `len`, or fewer where they
  // cross into the next block: callers take the rest with a further call.
  ByteView View(uint64_t offset, size_t len) const { return data_.Run(offset, len); }
  // All `out.size()` bytes at `offset`.
  void Copy(uint64_t offset, std::span<uint8_t> out) const { data_.Read(offset, out); }
  void Acked(uint64_t offset, size_t len, bool fin);
  void Lost(uint64_t offset, size_t len, bool fin);
  // Everything written (and the end, when finished) is acknowledged.
  bool AllAcked() const { return base_ == end_ && (!fin_ || fin_acked_); }
  // Sends everything again from the start (after a Retry).
  void ResendAll();

 private:
  BlockBytes data_;
  uint64_t base_ = 0;  // everything below is acknowledged
  uint64_t end_ = 0;   // everything below was written
  uint64_t next_ = 0;  // bytes below were sent at least once
  RangeSet lost_, acked_;
  bool fin_ = false, fin_sent_ = false, fin_acked_ = false, fin_lost_ = false;
};

// Incoming bytes of one stream, reassembled in order. Bytes that arrive ahead of a gap go
// straight to their place in the buffer (the callers' flow control bounds how far ahead),
// so filling the gap copies nothing again.
class RecvBuffer {
 public:
  // Adds bytes at `offset`; false when they go past a known final size. `in_place`: they
  // were written already into the room that Room gave for them.
  bool Insert(uint64_t offset, ByteView data, bool in_place = false);
  // The room where `len` bytes at `offset` will be kept, when none of them has arrived
  // and they fit (see BlockBytes::Room); false otherwise.
  bool Room(uint64_t offset, size_t len, std::span<uint8_t>& first, std::span<uint8_t>& second);
  // Sets the final size; false when it conflicts with what is known.
  bool SetFinal(uint64_t size);
  size_t Read(std::span<uint8_t> out);
  // Reads by handing over the block of the next unread byte, when every byte of its rest
  // has arrived: its bytes [at, at + returned count) are the next ones, now read. 0 (and
  // nothing taken) otherwise; Read then copies.
  size_t TakeBlock(BlockPool::Block& out, size_t& at);
  // Nothing more will be read (the peer reset the stream): the blocks go back to their pool.
  void Drop();
  size_t Readable() const { return static_cast<size_t>(contiguous_ - consumed_); }
  uint64_t Highest() const { return highest_; }
  uint64_t Consumed() const { return consumed_; }
  std::optional<uint64_t> FinalSize() const { return final_; }
  bool AllRead() const { return final_ && consumed_ == *final_; }
  // Every byte up to the final size has arrived.
  bool Complete() const { return final_ && contiguous_ == *final_; }

 private:
  BlockBytes data_;          // the bytes not yet read (and what arrived ahead of a gap)
  RangeSet ahead_;           // what arrived above contiguous_
  uint64_t contiguous_ = 0;  // bytes below have arrived
  uint64_t consumed_ = 0;
  uint64_t highest_ = 0;
  std::optional<uint64_t> final_;
};

}  // namespace platform::quic
