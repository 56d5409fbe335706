/*
 * Moves bytes through one block with two cursors: writes append at the end cursor, reads take from
 * the start cursor, and the content lies between them. Blocks come from the byte pool or from the
 * caller, and the ownership mark set at creation decides where Release sends them. Moves transfer
 * the block and leave the source empty, so a block has one handle to release it. Index and slice
 * errors end in Fault, while full buffers and ended streams come back as errors.
 */
#include "vorn-core/common/buf/buffer.h"

#include <algorithm>
#include <cstring>

#include "vorn-core/common/buf/fault.h"
#include "vorn-core/common/bytespool/bytespool.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::buf {

// One shared record lets callers recognise this error with SameAs.
const base::Error& ErrBufferFull() {
  static const base::Error* const e = new base::Error(errors::New("buffer is full").ToBase());  // never destroyed
  return *e;
}

// Overwrites the fields without releasing anything, so the caller must hold no block at this
// point.
void Buffer::Take(Buffer& o) noexcept {
  data_ = std::exchange(o.data_, nullptr);
  len_ = std::exchange(o.len_, 0);
  cap_ = std::exchange(o.cap_, 0);
  start_ = std::exchange(o.start_, 0);
  end_ = std::exchange(o.end_, 0);
  ownership_ = std::exchange(o.ownership_, Ownership::Managed);
  UDP = std::move(o.UDP);
  // A moved-from optional still counts as set, so it is reset explicitly.
  o.UDP.reset();
}

Buffer::Buffer(Buffer&& o) noexcept { Take(o); }

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  // Without this check a self-move would release the block it is meant to keep.
  if (this != &o) {
    Release();
    Take(o);
  }
  return *this;
}

void Buffer::Release() {
  if (data_ == nullptr || ownership_ == Ownership::Unmanaged) return;
  // The whole array goes back, by cap_ and not len_, which New may have set shorter.
  std::span<uint8_t> block(data_, static_cast<size_t>(cap_));
  data_ = nullptr;
  len_ = cap_ = start_ = end_ = 0;
  if (ownership_ == Ownership::Managed) {
    // A larger array that New took from the pool does not go back to it.
    if (block.size() == static_cast<size_t>(Size)) {
      bytespool::GetPool(Size)->Put(block);
    } else {
      bytespool::Discard(block);
    }
  } else {
    bytespool::Free(block);
  }
  UDP.reset();
}

uint8_t Buffer::Byte(int32_t i) const {
  // Added in 64 bits so that a large i cannot overflow. The limit is the block's usable length,
  // not the end of the content.
  const int64_t at = int64_t{start_} + i;
  if (at < 0 || at >= len_) Fault("index out of range");
  return data_[at];
}

void Buffer::SetByte(int32_t i, uint8_t b) {
  const int64_t at = int64_t{start_} + i;
  if (at < 0 || at >= len_) Fault("index out of range");
  data_[at] = b;
}

namespace {

std::span<uint8_t> View(uint8_t* data, int32_t len, int64_t from, int64_t to) {
  if (from < 0 || to < from || to > len) Fault("slice bounds out of range");
  return {data + from, static_cast<size_t>(to - from)};
}

}  // namespace

std::span<uint8_t> Buffer::BytesRange(int32_t from, int32_t to) const {
  if (from < 0) from += Len();
  if (to < 0) to += Len();
  return View(data_, len_, int64_t{start_} + from, int64_t{start_} + to);
}

std::span<uint8_t> Buffer::BytesFrom(int32_t from) const {
  if (from < 0) from += Len();
  return View(data_, len_, int64_t{start_} + from, end_);
}

std::span<uint8_t> Buffer::BytesTo(int32_t to) const {
  if (to < 0) to += Len();
  // With 10 bytes held, -20 becomes -10 and then 0, which gives an empty view.
  if (to < 0) to = 0;
  return View(data_, len_, start_, int64_t{start_} + to);
}

std::span<uint8_t> Buffer::Extend(int32_t n) {
  const int64_t end = int64_t{end_} + n;
  if (n < 0 || end > len_) Fault("extending out of bound");
  std::span<uint8_t> out(data_ + end_, static_cast<size_t>(n));
  // A reused block may still hold old bytes, so the new content is cleared.
  std::fill(out.begin(), out.end(), 0);
  end_ = static_cast<int32_t>(end);
  return out;
}

void Buffer::Resize(int32_t from, int32_t to) {
  const int32_t old_end = end_;
  if (from < 0) from += Len();
  if (to < 0) to += Len();
  if (to < from) Fault("Invalid slice");
  const int64_t new_end = int64_t{start_} + to;
  if (new_end > len_) Fault("slice bounds out of range");
  // The new end is worked out from the old start, so it must be settled before start_ moves. For 8
  // bytes from offset 0, (-3, -1) becomes (5, 7), and the content is bytes 5 and 6.
  end_ = static_cast<int32_t>(new_end);
  start_ += from;
  Check();
  if (end_ > old_end) std::fill(data_ + old_end, data_ + end_, 0);
}

void Buffer::Advance(int32_t from) {
  if (from < 0) from += Len();
  // A negative count larger than the content moves start_ back over bytes already consumed, and
  // Check stops it at 0.
  start_ = static_cast<int32_t>(std::clamp<int64_t>(int64_t{start_} + from, INT32_MIN, INT32_MAX));
  Check();
}

void Buffer::Check() {
  if (start_ < 0) start_ = 0;
  if (end_ < 0) end_ = 0;
  if (start_ > end_) start_ = end_;
}

IoResult Buffer::Write(std::span<const uint8_t> src) {
  const size_t n = std::min(src.size(), static_cast<size_t>(std::max(Available(), 0)));
  // Skipped for zero bytes, where either pointer may be null.
  if (n > 0) std::memcpy(data_ + end_, src.data(), n);
  end_ += static_cast<int32_t>(n);
  if (n < src.size()) return {n, ErrBufferFull()};
  return {n, std::nullopt};
}

IoResult Buffer::WriteString(std::string_view text) {
  return Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

base::Result<void> Buffer::WriteByte(uint8_t b) {
  if (data_ == nullptr || end_ >= len_) return base::Fail(ErrBufferFull());
  data_[end_++] = b;
  return {};
}

IoResult Buffer::Read(std::span<uint8_t> dst) {
  // Tested before the size of dst, so an empty buffer reports the end of stream even for a
  // zero-length read.
  if (IsEmpty()) return {0, base::Eof()};
  const size_t n = std::min(dst.size(), static_cast<size_t>(Len()));
  if (n > 0) std::memcpy(dst.data(), data_ + start_, n);
  if (n == static_cast<size_t>(Len())) {
    start_ = end_ = 0;
  } else {
    start_ += static_cast<int32_t>(n);
  }
  return {n, std::nullopt};
}

base::Result<uint8_t> Buffer::ReadByte() {
  if (IsEmpty()) return base::Fail(base::Eof());
  return data_[start_++];
}

// The cursors are not rewound when this empties the content, so the next write lands after the
// returned bytes instead of over them.
base::Result<std::span<uint8_t>> Buffer::ReadBytes(int32_t n) {
  if (n < 0 || Len() < n) return base::Fail(base::Eof());
  std::span<uint8_t> out(data_ + start_, static_cast<size_t>(n));
  start_ += n;
  return out;
}

void Buffer::Commit(int32_t n) {
  if (n < 0 || int64_t{end_} + n > len_) Fault("extending out of bound");
  end_ += n;
}

IoResult Buffer::ReadFrom(ByteReader& reader) {
  std::span<uint8_t> room(data_ + end_, static_cast<size_t>(std::max(Available(), 0)));
  auto r = reader.Read(room);
  // Capped at the room offered, so a reader that reports too much cannot push end_ past the block.
  end_ += static_cast<int32_t>(std::min(r.n, room.size()));
  return r;
}

IoResult Buffer::ReadFullFrom(ByteReader& reader, int32_t size) {
  if (size < 0) Fault("negative size");
  const int64_t need = int64_t{end_} + size;
  if (need > len_) return {0, errors::New("out of bound: ", need).ToBase()};
  size_t got = 0;
  std::optional<base::Error> err;
  while (got < static_cast<size_t>(size)) {
    std::span<uint8_t> room(data_ + end_ + got, static_cast<size_t>(size) - got);
    auto r = reader.Read(room);
    // Counted before the error is looked at, because a read may deliver bytes together with an
    // error.
    got += std::min(r.n, room.size());
    if (r.err) {
      err = std::move(r.err);
      break;
    }
  }
  end_ += static_cast<int32_t>(got);
  // A full count wins over an error that came with the last bytes. Below this line err is set,
  // since the loop stops short only on an error.
  if (got == static_cast<size_t>(size)) return {got, std::nullopt};
  if (got > 0 && err->OwnKind() == base::ErrorKind::kEndOfStream) err = base::UnexpectedEof();
  return {got, std::move(err)};
}

Buffer New() {
  auto block = bytespool::GetPool(Size)->Get();
  Buffer b;
  b.data_ = block.data();
  // The pool may hand out a larger array; only Size bytes are used, and cap_ keeps the true length
  // for Release.
  b.len_ = Size;
  b.cap_ = static_cast<int32_t>(block.size());
  b.ownership_ = Ownership::Managed;
  return b;
}

Buffer StackNew() { return New(); }

Buffer NewWithSize(int32_t size) {
  auto block = bytespool::Alloc(size);
  Buffer b;
  b.data_ = block.data();
  b.len_ = b.cap_ = static_cast<int32_t>(block.size());
  b.ownership_ = Ownership::BytePool;
  return b;
}

Buffer FromBytes(std::span<uint8_t> data) {
  Buffer b;
  b.data_ = data.data();
  b.len_ = b.cap_ = static_cast<int32_t>(data.size());
  // The content fills the view, so there is no room to write. The caller must keep the bytes alive
  // as long as the buffer.
  b.end_ = b.len_;
  b.ownership_ = Ownership::Unmanaged;
  return b;
}

}  // namespace vorn::buf
