// A queue of entries indexed by packet number; skipped or removed numbers leave empty slots
// that are dropped from the front.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "vorn-core/transport/internet/hysteria/congestion/bbr/ring_buffer.h"

namespace vorn::congestion::bbr {

// Keeps packet pn at ring offset pn - first_, so lookup needs no search. Emplace fills skipped
// numbers with absent slots to hold that mapping, Remove marks a slot absent, and Cleanup trims
// absent slots from the front. Between calls the front slot is therefore present, or the queue is
// empty and first_ is -1.
template <class E>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t capacity = 256) { entries_.Init(capacity); }

  bool Emplace(int64_t pn, const E& entry) {
    if (pn == -1) return false;
    if (present_ == 0) {
      entries_.PushBack({true, entry});
      present_ = 1;
      first_ = pn;
      return true;
    }
    // Numbers must rise: a duplicate or older one is refused, since slots are added only at the
    // back.
    if (pn <= LastPacket()) return false;
    // With first_ 10 and three slots, the queue ends at 12; pn 15 gives a gap of 2, so 13 and 14
    // become absent slots and 15 lands at offset 5.
    const int64_t gap = pn - first_ - static_cast<int64_t>(entries_.Len());
    for (int64_t i = 0; i < gap; ++i) entries_.PushBack({});
    entries_.PushBack({true, entry});
    ++present_;
    return true;
  }
  // The pointer refers into the ring, so it must not be kept across an Emplace, which may move the
  // storage, or a removal.
  E* GetEntry(int64_t pn) {
    if (pn == -1 || present_ == 0 || pn < first_) return nullptr;
    const auto off = static_cast<uint64_t>(pn - first_);
    if (off >= entries_.Len()) return nullptr;
    Wrapper& w = entries_.Offset(off);
    return w.present ? &w.entry : nullptr;
  }
  bool Remove(int64_t pn, const std::function<void(const E&)>& callback = {}) {
    E* e = GetEntry(pn);
    if (!e) return false;
    if (callback) callback(*e);
    entries_.Offset(static_cast<size_t>(pn - first_)).present = false;
    --present_;
    // A removal further back leaves its slot in place until the front reaches it.
    if (pn == first_) Cleanup();
    return true;
  }
  void RemoveUpTo(int64_t pn) {
    while (!entries_.Empty() && first_ != -1 && first_ < pn) {
      if (entries_.Front().present) --present_;
      entries_.PopFront();
      ++first_;
    }
    // Slots from pn on may be absent too, so the front is trimmed again.
    Cleanup();
  }
  bool IsEmpty() const { return present_ == 0; }
  uint64_t NumberOfPresentEntries() const { return present_; }
  int64_t FirstPacket() const { return first_; }
  int64_t LastPacket() const {
    if (present_ == 0) return -1;
    return first_ + static_cast<int64_t>(entries_.Len()) - 1;
  }
  size_t EntrySlotsUsed() const { return entries_.Len(); }

 private:
  struct Wrapper {
    bool present = false;
    E entry{};
  };
  void Cleanup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_;
    }
    if (entries_.Empty()) first_ = -1;
  }

  RingBuffer<Wrapper> entries_;
  uint64_t present_ = 0;
  int64_t first_ = -1;
};

}  // namespace vorn::congestion::bbr
