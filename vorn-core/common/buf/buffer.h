// Buffer: a pooled block of 8192 bytes with a read cursor (start) and a write cursor (end).
//
// A Buffer is a move-only handle with one holder at a time: whoever holds it passes it on or
// releases it, and destroying a handle releases its block. A default-constructed or
// moved-from handle is a missing buffer: it holds no block and reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vorn-core/common/buf/io.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::buf {

inline constexpr int32_t Size = 8192;

// Where a block came from.
enum class Ownership : uint8_t {
  Managed = 0,    // a standard block of the 8192-byte class
  Unmanaged = 1,  // bytes that belong to someone else
  BytePool = 2,   // an array from bytespool::Alloc of any class
};

// "buffer is full": one shared record, returned by the writes of every buffer.
const base::Error& ErrBufferFull();

class Buffer final : public ByteReader, public ByteWriter {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override { Release(); }

  // Gives the block back to its pool and empties the record. Does nothing for a missing
  // buffer, a released one, or one over foreign bytes (whose fields stay as they are).
  void Release();

  // True for a missing buffer (no block at all).
  bool IsNull() const { return data_ == nullptr; }
  Ownership ownership() const { return ownership_; }

  void Clear() { start_ = end_ = 0; }
  // The byte at position i of the content; the offset must lie inside the block.
  uint8_t Byte(int32_t i) const;
  void SetByte(int32_t i, uint8_t b);

  // Views relative to start; a negative position counts back from the end of the content.
  std::span<uint8_t> Bytes() const { return {data_ + start_, static_cast<size_t>(end_ - start_)}; }
  std::span<uint8_t> BytesRange(int32_t from, int32_t to) const;
  std::span<uint8_t> BytesFrom(int32_t from) const;
  // A `to` still negative after the adjustment becomes 0.
  std::span<uint8_t> BytesTo(int32_t to) const;

  // Grows the content by n zero bytes and returns them; stops the program ("extending out of
  // bound") when they do not fit.
  std::span<uint8_t> Extend(int32_t n);
  // Keeps the content from position `from` up to `to`; bytes that growing exposes are zero.
  void Resize(int32_t from, int32_t to);
  // Drops the first `from` bytes of the content.
  void Advance(int32_t from);
  // Normalises the cursors: none negative, start at most end.
  void Check();

  int32_t Len() const { return end_ - start_; }
  int32_t Cap() const { return len_; }
  int32_t Available() const { return len_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return data_ != nullptr && end_ == len_; }
  std::string String() const {
    return std::string(reinterpret_cast<const char*>(data_ + start_), static_cast<size_t>(Len()));
  }

  // Appends as much as fits; ErrBufferFull when not all of it did.
  IoResult Write(std::span<const uint8_t> src) override;
  IoResult WriteString(std::string_view text);
  base::Result<void> WriteByte(uint8_t b);

  // Takes bytes from the front; the end of stream when empty. A read that empties the
  // content moves both cursors back to 0.
  IoResult Read(std::span<uint8_t> dst) override;
  base::Result<uint8_t> ReadByte();
  // The next n bytes, or the end of stream (consuming nothing) when fewer are held.
  base::Result<std::span<uint8_t>> ReadBytes(int32_t n);

  // One read of `reader` into the free room.
  IoResult ReadFrom(ByteReader& reader);

  // The free room after end, for callers that fill it themselves (socket reads); Commit(n)
  // then takes the first n bytes of it into the content. Unlike Extend, nothing is zeroed.
  std::span<uint8_t> Room() const { return {data_ + end_, static_cast<size_t>(Available() > 0 ? Available() : 0)}; }
  void Commit(int32_t n);
  // Reads exactly `size` bytes after end, or fails: "out of bound: " and end + size when they
  // would not fit (nothing read); otherwise the source's error, an unexpected end of stream
  // when it ended part way. The cursor moves by what arrived, also on failure.
  IoResult ReadFullFrom(ByteReader& reader, int32_t size);

  // The datagram address of this payload (its source when read, its target when sent);
  // empty for stream data.
  std::optional<net::Destination> UDP;

 private:
  friend Buffer New();
  friend Buffer StackNew();
  friend Buffer NewWithSize(int32_t size);
  friend Buffer FromBytes(std::span<uint8_t> data);

  void Take(Buffer& o) noexcept;

  uint8_t* data_ = nullptr;
  int32_t len_ = 0;  // usable length of the block
  int32_t cap_ = 0;  // length of the whole array, as it goes back to its pool
  int32_t start_ = 0;
  int32_t end_ = 0;
  Ownership ownership_ = Ownership::Managed;
};

// An empty standard buffer from the 8192-byte class.
Buffer New();
// The same, for short-lived use inside one function; released like any other.
Buffer StackNew();
// An empty buffer over bytespool::Alloc(size), at the full size of its class.
Buffer NewWithSize(int32_t size);
// Wraps existing bytes without copying; the content is all of them. Never pooled.
Buffer FromBytes(std::span<uint8_t> data);

}  // namespace vorn::buf
