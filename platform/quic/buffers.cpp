/*
 * Holds stream bytes by offset until they are acknowledged or read, with sorted, disjoint,
 * half-open ranges telling which offsets are lost, acknowledged or ahead of a gap. The bytes sit
 * in fixed-size blocks that come from a pool and go back to it. On the sending side, writes append
 * at end_, Next picks what to send, and Acked and Lost feed back into that choice. On the
 * receiving side, Insert takes pieces in any order and contiguous_ marks how far they join up for
 * reading. Only the pool locks here, so calls on one buffer must not overlap.
 */
#include "platform/quic/buffers.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

// Finds the first range whose end is past x, the only one that can contain x. The binary search
// works because the ranges are sorted and disjoint, so their ends rise too.
std::vector<RangeSet::Range>::iterator RangeSet::EndingAbove(uint64_t x) {
  return std::upper_bound(r_.begin(), r_.end(), x, [](uint64_t v, const Range& r) { return v < r.second; });
}

std::vector<RangeSet::Range>::const_iterator RangeSet::EndingAbove(uint64_t x) const {
  return std::upper_bound(r_.begin(), r_.end(), x, [](uint64_t v, const Range& r) { return v < r.second; });
}

void RangeSet::Add(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  // The common cases first: past the last range, or growing it.
  if (r_.empty() || r_.back().second < lo) {
    r_.emplace_back(lo, hi);
    return;
  }
  if (r_.back().first <= lo) {
    r_.back().second = std::max(r_.back().second, hi);
    return;
  }
  // The first range that reaches lo (touching counts).
  auto it = std::lower_bound(r_.begin(), r_.end(), lo, [](const Range& r, uint64_t v) { return r.second < v; });
  if (it == r_.end() || it->first > hi) {
    r_.insert(it, Range{lo, hi});
    return;
  }
  auto last = it;
  while (last + 1 != r_.end() && (last + 1)->first <= hi) ++last;
  // Merges everything from `it` to `last` into one range. Adding [4, 8) to [0, 4) and [8, 12)
  // gives [0, 12), as ranges that merely touch are joined too.
  it->first = std::min(it->first, lo);
  it->second = std::max(hi, last->second);
  r_.erase(it + 1, last + 1);
}

// Cuts [lo, hi) out, trimming ranges that stick out on either side. Removing [3, 10) from [0, 5)
// and [7, 12) leaves [0, 3) and [10, 12).
void RangeSet::Remove(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  auto it = EndingAbove(lo);
  if (it == r_.end() || it->first >= hi) return;
  if (it->first < lo && it->second > hi) {
    // Splits one range in two.
    const uint64_t end = it->second;
    it->second = lo;
    r_.insert(it + 1, Range{hi, end});
    return;
  }
  if (it->first < lo) {
    it->second = lo;
    ++it;
  }
  // Whole ranges inside [lo, hi), then the one that reaches past hi.
  auto stop = it;
  while (stop != r_.end() && stop->second <= hi) ++stop;
  if (stop != r_.end() && stop->first < hi) stop->first = hi;
  r_.erase(it, stop);
}

bool RangeSet::Contains(uint64_t x) const {
  auto it = EndingAbove(x);
  return it != r_.end() && it->first <= x;
}

// Zero means x is not covered; it can't be a real end, since a range holding x ends above x.
uint64_t RangeSet::EndOf(uint64_t x) const {
  auto it = EndingAbove(x);
  return it != r_.end() && it->first <= x ? it->second : 0;
}

uint64_t RangeSet::NextStart(uint64_t x) const {
  auto it = std::upper_bound(r_.begin(), r_.end(), x, [](uint64_t v, const Range& r) { return v < r.first; });
  return it == r_.end() ? UINT64_MAX : it->first;
}

// The ranges are in rising order, so the lowest ones are dropped.
void RangeSet::KeepLast(size_t n) {
  if (r_.size() > n) r_.erase(r_.begin(), r_.end() - static_cast<std::ptrdiff_t>(n));
}

BlockPool& BlockPool::Shared() {
  // Never destroyed: buffers of other static objects may give blocks back at exit.
  static BlockPool* pool = new BlockPool(kSharedCapacity);
  return *pool;
}

// Hands out a returned block if there is one, else allocates after the lock is released. Either
// way the contents are not cleared, so a block must be written before it is read.
BlockPool::Block BlockPool::Take() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      Block b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique_for_overwrite<uint8_t[]>(BlockBytes::kBlock);
}

void BlockPool::Give(Block b) {
  if (!b) return;
  std::lock_guard lk(mu_);
  if (free_.size() < capacity_) free_.push_back(std::move(b));
  // else `b` is freed here
}

size_t BlockPool::Held() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

BlockBytes::~BlockBytes() { GiveBack(); }

BlockBytes::BlockBytes(BlockBytes&& o) noexcept
    : pool_(o.pool_), blocks_(std::move(o.blocks_)), first_(o.first_), spare_(std::move(o.spare_)) {
  // Emptied explicitly so that the source's destructor has nothing to give back.
  o.blocks_.clear();
  o.spare_.clear();
}

BlockBytes& BlockBytes::operator=(BlockBytes&& o) noexcept {
  if (this != &o) {
    GiveBack();
    pool_ = o.pool_;
    blocks_ = std::move(o.blocks_);
    first_ = o.first_;
    spare_ = std::move(o.spare_);
    o.blocks_.clear();
    o.spare_.clear();
  }
  return *this;
}

void BlockBytes::GiveBack() {
  for (auto& b : blocks_) pool_->Give(std::move(b));
  for (auto& b : spare_) pool_->Give(std::move(b));
  blocks_.clear();
  spare_.clear();
}

uint8_t* BlockBytes::BlockAt(uint64_t offset) {
  // first_ only moves up by whole blocks as bytes are released, so every offset still
  // wanted lies at or above it.
  const size_t i = static_cast<size_t>((offset - first_) / kBlock);
  // Blocks skipped by a jump ahead stay null until something is written there, so a gap costs no
  // block memory. An offset of first_ + 2 * kBlock + 5 uses index 2 and leaves any new slots
  // before it null.
  if (i >= blocks_.size()) blocks_.resize(i + 1);
  std::unique_ptr<uint8_t[]>& b = blocks_[i];
  if (!b) {
    if (spare_.empty()) {
      b = pool_->Take();
    } else {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  return b.get();
}

void BlockBytes::Write(uint64_t offset, ByteView data) {
  while (!data.empty()) {
    uint8_t* b = BlockAt(offset);
    const size_t in = static_cast<size_t>(offset % kBlock);
    const size_t n = std::min(data.size(), kBlock - in);
    std::memcpy(b + in, data.data(), n);
    data = data.subspan(n);
    offset += n;
  }
}

// Offers the space for [offset, offset + len) as one or two spans to be filled directly, and
// refuses a range that would need a third block. It takes the blocks but records nothing about the
// bytes having arrived. Fetching the second block may grow blocks_, which moves only the owning
// pointers, so `first` stays valid.
bool BlockBytes::Room(uint64_t offset, size_t len, std::span<uint8_t>& first, std::span<uint8_t>& second) {
  if (len == 0 || offset < first_) return false;
  const size_t in = static_cast<size_t>(offset % kBlock);
  const size_t head = std::min(len, kBlock - in);
  if (len - head > kBlock) return false;
  first = std::span<uint8_t>(BlockAt(offset) + in, head);
  second = len > head ? std::span<uint8_t>(BlockAt(offset + head), len - head) : std::span<uint8_t>();
  return true;
}

void BlockBytes::Read(uint64_t offset, std::span<uint8_t> out) const {
  while (!out.empty()) {
    const ByteView r = Run(offset, out.size());
    std::memcpy(out.data(), r.data(), r.size());
    out = out.subspan(r.size());
    offset += r.size();
  }
}

// Gives the bytes from `offset` to the end of its block at most, so callers such as Read loop.
// Nothing is checked: the block must exist, and the bytes must have been written and not released.
ByteView BlockBytes::Run(uint64_t offset, size_t len) const {
  const size_t i = static_cast<size_t>((offset - first_) / kBlock);
  const size_t in = static_cast<size_t>(offset % kBlock);
  return ByteView(blocks_[i].get() + in, std::min(len, kBlock - in));
}

void BlockBytes::Release(uint64_t offset) {
  while (!blocks_.empty() && first_ + kBlock <= offset) {
    // Kept for BlockAt to reuse before it asks the pool. The slot may be null, after a gap or
    // after TakeFront.
    if (blocks_.front()) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    first_ += kBlock;
  }
}

BlockPool::Block BlockBytes::TakeFront() {
  if (blocks_.empty()) return nullptr;
  // The emptied slot stays in place, because first_ still counts it; Release removes it and moves
  // first_ up.
  return std::move(blocks_.front());
}

size_t BlockBytes::BlocksHeld() const {
  size_t n = spare_.size();
  for (const auto& b : blocks_) n += b ? 1 : 0;
  return n;
}

void SendBuffer::Write(ByteView data) {
  data_.Write(end_, data);
  end_ += data.size();
}

bool SendBuffer::HasPending(uint64_t limit) const {
  // Lost bytes are not held to `limit`, which binds only bytes going out for the first time.
  if (HasLost()) return true;
  if (next_ < End() && next_ < limit) return true;
  return fin_ && !fin_sent_ && next_ == End();
}

// Picks the next piece to send: lost bytes first, then a lost end mark, then new bytes up to
// `limit`. A true result means the piece counts as sent, so the caller must send it or report it
// through Lost.
bool SendBuffer::Next(size_t max, uint64_t limit, uint64_t& offset, size_t& len, bool& fin) {
  while (!lost_.Empty()) {
    const auto [s, e] = lost_.Front();
    const uint64_t from = std::max(s, base_);
    if (from >= e) {
      lost_.Remove(s, e);
      continue;
    }
    // Skip what was acknowledged meanwhile (another copy arrived).
    if (const uint64_t acked_end = acked_.EndOf(from); acked_end != 0) {
      lost_.Remove(s, std::min(acked_end, e));
      continue;
    }
    // Stops short of bytes already acknowledged. With [10, 30) lost and [15, 20) acknowledged, one
    // call gives 10 to 15, and the next drops 15 to 20 and gives 20 to 30.
    const uint64_t stop = std::min(e, acked_.NextStart(from));
    len = static_cast<size_t>(std::min<uint64_t>(stop - from, max));
    if (len == 0) return false;
    lost_.Remove(from, from + len);
    offset = from;
    fin = fin_lost_ && from + len == End();
    if (fin) fin_lost_ = false;
    return true;
  }
  // No lost bytes are left to carry the end mark, so it goes alone as an empty piece at the end
  // offset.
  if (fin_lost_) {
    fin_lost_ = false;
    offset = End();
    len = 0;
    fin = true;
    return true;
  }
  const uint64_t cap = std::min(End(), limit);
  if (next_ < cap || (fin_ && !fin_sent_ && next_ == End())) {
    offset = next_;
    // `limit` may lie below next_ when only the end mark is left, and the plain subtraction would
    // then wrap around.
    len = static_cast<size_t>(std::min<uint64_t>(cap > next_ ? cap - next_ : 0, max));
    if (len == 0 && !(fin_ && next_ == End())) return false;
    next_ += len;
    fin = fin_ && next_ == End();
    if (fin) fin_sent_ = true;
    return true;
  }
  return false;
}

void SendBuffer::Acked(uint64_t offset, size_t len, bool fin) {
  if (fin) fin_acked_ = true;
  if (len == 0) return;
  const uint64_t before = base_, end = offset + len;
  if (offset <= base_) {
    // In order (the common case): the acknowledged prefix grows, no range is kept.
    base_ = std::max(base_, end);
  } else {
    acked_.Add(offset, end);
  }
  // Ranges acknowledged earlier that the prefix now reaches join it.
  while (!acked_.Empty() && acked_.Front().first <= base_) {
    // With [10, 20) held and base_ at 0, an acknowledgement of [0, 10) moves base_ to 10 and then
    // on to 20.
    base_ = std::max(base_, acked_.Front().second);
    acked_.Remove(acked_.Front().first, acked_.Front().second);
  }
  if (base_ != before) data_.Release(base_);
}

void SendBuffer::Lost(uint64_t offset, size_t len, bool fin) {
  if (fin && !fin_acked_) fin_lost_ = true;
  const uint64_t from = std::max(offset, base_);
  // The range may include bytes acknowledged above base_; Next leaves those out when it gets
  // there.
  if (offset + len > from) lost_.Add(from, offset + len);
}

void SendBuffer::ResendAll() {
  lost_.Clear();
  // This covers all bytes sent and not in the acknowledged prefix, so the old lost ranges could be
  // cleared first.
  if (next_ > base_) lost_.Add(base_, next_);
  if (fin_sent_ && !fin_acked_) fin_lost_ = true;
}

// The final size can be set once; repeating the same value is accepted, while another value, or
// one below bytes already seen, is refused.
bool RecvBuffer::SetFinal(uint64_t size) {
  if (final_) return *final_ == size;
  if (size < highest_) return false;
  final_ = size;
  return true;
}

// Grants space only for a range that is wholly new, since filling it in place would overwrite
// bytes already accepted. The caller fills the spans and then calls Insert with `in_place` set,
// which skips the copy.
bool RecvBuffer::Room(uint64_t offset, size_t len, std::span<uint8_t>& first, std::span<uint8_t>& second) {
  const uint64_t end = offset + len;
  if (offset < contiguous_ || (final_ && end > *final_)) return false;
  // Nothing in the range has arrived ahead of a gap either.
  if (ahead_.EndOf(offset) != 0 || ahead_.NextStart(offset) < end) return false;
  return data_.Room(offset, len, first, second);
}

bool RecvBuffer::Insert(uint64_t offset, ByteView data, bool in_place) {
  const uint64_t end = offset + data.size();
  if (final_ && end > *final_) return false;
  highest_ = std::max(highest_, end);
  if (end <= contiguous_ || data.empty()) return true;
  if (offset < contiguous_) {
    // Bytes below contiguous_ may have been read and their blocks released, so they must not be
    // written again. With contiguous_ at 100, data for 80 to 120 is cut to 100 to 120.
    data = data.subspan(static_cast<size_t>(contiguous_ - offset));
    offset = contiguous_;
  }
  if (!in_place) data_.Write(offset, data);
  if (offset == contiguous_ && ahead_.Empty()) {
    contiguous_ = end;
    return true;
  }
  ahead_.Add(offset, end);
  // If the new piece closed the gap, contiguous_ jumps over all that now joins up: with [10, 20)
  // ahead, inserting [0, 10) moves it from 0 to 20.
  if (const uint64_t e = ahead_.EndOf(contiguous_); e != 0) {
    contiguous_ = e;
    ahead_.Remove(0, contiguous_);
  }
  return true;
}

size_t RecvBuffer::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), Readable());
  if (n == 0) return 0;
  data_.Read(consumed_, out.first(n));
  consumed_ += n;
  data_.Release(consumed_);
  return n;
}

// Hands over a whole block without copying, once its last byte has arrived in order. The unread
// bytes start at `at`: if 10 bytes of the block were read already, `at` is 10 and the result is
// kBlock - 10. A zero result leaves `out` and `at` untouched, and a partly filled block has to go
// through Read.
size_t RecvBuffer::TakeBlock(BlockPool::Block& out, size_t& at) {
  // consumed_ lies in the lowest block held: reads release up to it.
  const uint64_t block_end = (consumed_ / BlockBytes::kBlock + 1) * BlockBytes::kBlock;
  if (contiguous_ < block_end) return 0;
  BlockPool::Block b = data_.TakeFront();
  if (!b) return 0;
  out = std::move(b);
  at = static_cast<size_t>(consumed_ % BlockBytes::kBlock);
  const size_t n = static_cast<size_t>(block_end - consumed_);
  consumed_ = block_end;
  data_.Release(consumed_);
  return n;
}

void RecvBuffer::Drop() {
  data_.Clear();
  ahead_.Clear();
  // Bytes received but not read are given up. highest_ and final_ stay, so later data and sizes
  // are still checked against them.
  contiguous_ = consumed_;
}

}  // namespace platform::quic
