#include "platform/quic/buffers.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

void RangeSet::Add(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  auto it = r_.upper_bound(lo);
  if (it != r_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= lo) {
      lo = prev->first;
      hi = std::max(hi, prev->second);
      it = r_.erase(prev);
    }
  }
  while (it != r_.end() && it->first <= hi) {
    hi = std::max(hi, it->second);
    it = r_.erase(it);
  }
  r_.emplace(lo, hi);
}

void RangeSet::Remove(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  auto it = r_.upper_bound(lo);
  if (it != r_.begin()) --it;
  while (it != r_.end() && it->first < hi) {
    const uint64_t s = it->first, e = it->second;
    if (e <= lo) {
      ++it;
      continue;
    }
    it = r_.erase(it);
    if (s < lo) r_.emplace(s, lo);
    if (e > hi) {
      r_.emplace(hi, e);
      break;
    }
  }
}

bool RangeSet::Contains(uint64_t x) const {
  auto it = r_.upper_bound(x);
  if (it == r_.begin()) return false;
  --it;
  return x < it->second;
}

uint64_t RangeSet::EndOf(uint64_t x) const {
  auto it = r_.upper_bound(x);
  if (it == r_.begin()) return 0;
  --it;
  return x < it->second ? it->second : 0;
}

uint64_t RangeSet::NextStart(uint64_t x) const {
  auto it = r_.upper_bound(x);
  return it == r_.end() ? UINT64_MAX : it->first;
}

void RangeSet::KeepLast(size_t n) {
  while (r_.size() > n) r_.erase(r_.begin());
}

void SendBuffer::Write(ByteView data) {
  if (head_ > (1u << 20) && head_ * 2 > data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  tls::Append(data_, data);
}

bool SendBuffer::HasPending(uint64_t limit) const {
  if (HasLost()) return true;
  if (next_ < End() && next_ < limit) return true;
  return fin_ && !fin_sent_ && next_ == End();
}

bool SendBuffer::Next(size_t max, uint64_t limit, uint64_t& offset, size_t& len, bool& fin) {
  while (!lost_.Empty()) {
    auto [s, e] = *lost_.ranges().begin();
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
    const uint64_t stop = std::min(e, acked_.NextStart(from));
    len = static_cast<size_t>(std::min<uint64_t>(stop - from, max));
    if (len == 0) return false;
    lost_.Remove(from, from + len);
    offset = from;
    fin = fin_lost_ && from + len == End();
    if (fin) fin_lost_ = false;
    return true;
  }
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
    len = static_cast<size_t>(std::min<uint64_t>(cap > next_ ? cap - next_ : 0, max));
    if (len == 0 && !(fin_ && next_ == End())) return false;
    next_ += len;
    fin = fin_ && next_ == End();
    if (fin) fin_sent_ = true;
    return true;
  }
  return false;
}

ByteView SendBuffer::View(uint64_t offset, size_t len) const {
  return ByteView(data_.data() + head_ + (offset - base_), len);
}

void SendBuffer::Acked(uint64_t offset, size_t len, bool fin) {
  if (fin) fin_acked_ = true;
  if (len == 0) return;
  acked_.Add(offset, offset + len);
  while (!acked_.Empty()) {
    auto [s, e] = *acked_.ranges().begin();
    if (s > base_) break;
    if (e > base_) {
      head_ += static_cast<size_t>(e - base_);
      base_ = e;
    }
    acked_.Remove(s, e);
  }
}

void SendBuffer::Lost(uint64_t offset, size_t len, bool fin) {
  if (fin && !fin_acked_) fin_lost_ = true;
  const uint64_t from = std::max(offset, base_);
  if (offset + len > from) lost_.Add(from, offset + len);
}

void SendBuffer::ResendAll() {
  lost_.Clear();
  if (next_ > base_) lost_.Add(base_, next_);
  if (fin_sent_ && !fin_acked_) fin_lost_ = true;
}

bool RecvBuffer::SetFinal(uint64_t size) {
  if (final_) return *final_ == size;
  if (size < highest_) return false;
  final_ = size;
  return true;
}

bool RecvBuffer::Insert(uint64_t offset, ByteView data) {
  const uint64_t end = offset + data.size();
  if (final_ && end > *final_) return false;
  highest_ = std::max(highest_, end);
  if (end <= contiguous_ || data.empty()) return true;
  if (offset < contiguous_) {
    data = data.subspan(static_cast<size_t>(contiguous_ - offset));
    offset = contiguous_;
  }
  if (consumed_ == contiguous_ && ahead_.Empty() && consumed_ > start_) {
    // Everything held was read: start over at the front.
    data_.clear();
    start_ = consumed_;
  } else if (consumed_ - start_ > (1u << 20) && (consumed_ - start_) * 2 > data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(consumed_ - start_));
    start_ = consumed_;
  }
  const uint64_t held_end = start_ + data_.size();
  if (offset == held_end) {
    tls::Append(data_, data);
  } else {
    if (end > held_end) data_.resize(static_cast<size_t>(end - start_));
    std::memcpy(data_.data() + (offset - start_), data.data(), data.size());
  }
  if (offset == contiguous_ && ahead_.Empty()) {
    contiguous_ = end;
    return true;
  }
  ahead_.Add(offset, end);
  if (const uint64_t e = ahead_.EndOf(contiguous_); e != 0) {
    contiguous_ = e;
    ahead_.Remove(0, contiguous_);
  }
  return true;
}

size_t RecvBuffer::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), Readable());
  if (n == 0) return 0;
  std::memcpy(out.data(), data_.data() + (consumed_ - start_), n);
  consumed_ += n;
  if (consumed_ == start_ + data_.size()) {
    data_.clear();
    start_ = consumed_;
  }
  return n;
}

}  // namespace platform::quic
