// Byte ranges and the send and receive buffers of streams and of the CRYPTO streams.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "platform/quic/packet.h"

namespace platform::quic {

// A set of disjoint half-open ranges [lo, hi).
class RangeSet {
 public:
  void Add(uint64_t lo, uint64_t hi);
  void Remove(uint64_t lo, uint64_t hi);
  bool Contains(uint64_t x) const;
  // The end of the range holding x, or 0 when none does.
  uint64_t EndOf(uint64_t x) const;
  // The start of the first range above x, or UINT64_MAX.
  uint64_t NextStart(uint64_t x) const;
  bool Empty() const { return r_.empty(); }
  size_t Count() const { return r_.size(); }
  const std::map<uint64_t, uint64_t>& ranges() const { return r_; }
  // Drops the lowest ranges until at most `n` remain.
  void KeepLast(size_t n);
  void Clear() { r_.clear(); }

 private:
  std::map<uint64_t, uint64_t> r_;
};

// Outgoing bytes of one stream: what is written, sent, acknowledged and to be sent again.
class SendBuffer {
 public:
  void Write(ByteView data);
  void Finish() { fin_ = true; }
  bool Finished() const { return fin_; }
  uint64_t End() const { return base_ + (data_.size() - head_); }
  // Bytes written but not yet acknowledged.
  size_t Buffered() const { return data_.size() - head_; }
  uint64_t SentEnd() const { return next_; }
  // Something waits to be sent, given the flow-control limit for new data.
  bool HasPending(uint64_t limit) const;
  bool HasLost() const { return !lost_.Empty() || fin_lost_; }
  // The next chunk of at most `max` bytes: first what was lost, then new bytes below `limit`.
  bool Next(size_t max, uint64_t limit, uint64_t& offset, size_t& len, bool& fin);
  ByteView View(uint64_t offset, size_t len) const;
  void Acked(uint64_t offset, size_t len, bool fin);
  void Lost(uint64_t offset, size_t len, bool fin);
  // Everything written (and the end, when finished) is acknowledged.
  bool AllAcked() const { return head_ == data_.size() && (!fin_ || fin_acked_); }
  // Sends everything again from the start (after a Retry).
  void ResendAll();

 private:
  Bytes data_;
  size_t head_ = 0;    // data_[head_] is at offset base_
  uint64_t base_ = 0;  // everything below is acknowledged
  uint64_t next_ = 0;  // bytes below were sent at least once
  RangeSet lost_, acked_;
  bool fin_ = false, fin_sent_ = false, fin_acked_ = false, fin_lost_ = false;
};

// Incoming bytes of one stream, reassembled in order. Bytes that arrive ahead of a gap go
// straight to their place in the buffer (the callers' flow control bounds how far ahead),
// so filling the gap copies nothing again.
class RecvBuffer {
 public:
  // Adds bytes at `offset`; false when they go past a known final size.
  bool Insert(uint64_t offset, ByteView data);
  // Sets the final size; false when it conflicts with what is known.
  bool SetFinal(uint64_t size);
  size_t Read(std::span<uint8_t> out);
  size_t Readable() const { return static_cast<size_t>(contiguous_ - consumed_); }
  uint64_t Highest() const { return highest_; }
  uint64_t Consumed() const { return consumed_; }
  std::optional<uint64_t> FinalSize() const { return final_; }
  bool AllRead() const { return final_ && consumed_ == *final_; }
  // Every byte up to the final size has arrived.
  bool Complete() const { return final_ && contiguous_ == *final_; }

 private:
  Bytes data_;               // the bytes from offset start_ on (gaps included)
  uint64_t start_ = 0;       // the offset of data_[0]; at most consumed_
  RangeSet ahead_;           // what arrived above contiguous_
  uint64_t contiguous_ = 0;  // bytes below have arrived
  uint64_t consumed_ = 0;
  uint64_t highest_ = 0;
  std::optional<uint64_t> final_;
};

}  // namespace platform::quic
