/*
 * Implements lists of buffers: merging, splitting, compacting, and moving bytes to and from
 * synchronous streams. Buffers change lists by move where they can, and bytes are copied only when
 * a buffer has to be cut, filled or packed. The splitting functions take from the front and leave
 * the rest in the caller's list, so repeated calls walk through the data in order.
 * MultiBufferContainer puts the stream interfaces on top of these functions.
 */
#include "vorn-core/common/buf/multi_buffer.h"

#include <algorithm>
#include <cstring>

namespace vorn::buf {

int32_t MultiBuffer::Len() const {
  int32_t n = 0;
  for (const auto& b : *this) n += b.Len();
  return n;
}

// Judges by bytes: a list of zero-length buffers is empty here although its empty() is false.
bool MultiBuffer::IsEmpty() const {
  for (const auto& b : *this) {
    if (!b.IsEmpty()) return false;
  }
  return true;
}

std::string MultiBuffer::String() const {
  std::string out;
  out.reserve(static_cast<size_t>(Len()));
  for (const auto& b : *this) {
    auto v = b.Bytes();
    out.append(reinterpret_cast<const char*>(v.data()), v.size());
  }
  return out;
}

int32_t MultiBuffer::Copy(std::span<uint8_t> dst) const {
  size_t total = 0;
  for (const auto& b : *this) {
    auto v = b.Bytes();
    const size_t n = std::min(v.size(), dst.size() - total);
    if (n > 0) std::memcpy(dst.data() + total, v.data(), n);
    total += n;
    // A buffer that was copied only in part means dst is full. Buffers of 3 and 5 bytes into a dst
    // of 6 copy 3 and 3, then stop.
    if (n != v.size()) break;
  }
  return static_cast<int32_t>(total);
}

void MergeMulti(MultiBuffer& dest, MultiBuffer& src) {
  // Room grows geometrically: a list that keeps taking small lists (a pipe whose reader is
  // behind) would otherwise move all its buffers on every merge.
  const size_t needed = dest.size() + src.size();
  if (needed > dest.capacity()) dest.reserve(std::max(needed, 2 * dest.capacity()));
  for (auto& b : src) dest.push_back(std::move(b));
  src.clear();
}

void MergeBytes(MultiBuffer& dest, std::span<const uint8_t> data) {
  // Tops up the last buffer first, so many small writes share one buffer instead of taking a new
  // one each.
  if (!dest.empty() && !dest.back().IsNull() && !dest.back().IsFull()) {
    auto r = dest.back().Write(data);
    data = data.subspan(r.n);
  }
  while (!data.empty()) {
    Buffer b = New();
    auto r = b.Write(data);
    data = data.subspan(r.n);
    dest.push_back(std::move(b));
  }
}

void ReleaseMulti(MultiBuffer& mb) { mb.clear(); }

Buffer SplitFirst(MultiBuffer& mb) {
  if (mb.empty()) return Buffer();
  Buffer b = std::move(mb.front());
  mb.erase(mb.begin());
  return b;
}

int32_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> dst) {
  size_t total = 0;
  size_t i = 0;
  for (; i < mb.size(); i++) {
    auto& b = mb[i];
    if (!b.IsEmpty()) total += b.Read(dst.subspan(total)).n;
    // Leaves before the release and before i moves on, so i counts only drained buffers. With
    // buffers of 3 and 5 bytes and a dst of 6, the first is released, the second keeps 2 bytes and
    // i is 1.
    if (!b.IsEmpty()) break;  // dst is full
    b.Release();
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(i));
  return static_cast<int32_t>(total);
}

// Takes the first buffer off the list whole: when it is longer than dst, the bytes that do not fit
// are not put back.
int32_t SplitFirstBytes(MultiBuffer& mb, std::span<uint8_t> dst) {
  Buffer first = SplitFirst(mb);
  if (first.IsNull()) return 0;
  auto v = first.Bytes();
  const size_t n = std::min(v.size(), dst.size());
  if (n > 0) std::memcpy(dst.data(), v.data(), n);
  return static_cast<int32_t>(n);
}

MultiBuffer SplitSize(MultiBuffer& mb, int32_t size) {
  MultiBuffer cut;
  if (mb.empty()) return cut;
  // Only a first buffer that is too long is cut, by copying: with 300 bytes and a size of 100, the
  // copy gets 100 and the original stays in the list with 200.
  if (mb.front().Len() > size) {
    // A cut longer than a standard buffer gets a block of its own size.
    Buffer b = size > Size ? NewWithSize(size) : New();
    auto dst = b.Extend(size);
    auto src = mb.front().Bytes();
    std::memcpy(dst.data(), src.data(), static_cast<size_t>(size));
    mb.front().Advance(size);
    cut.push_back(std::move(b));
    return cut;
  }
  int32_t total = 0;
  size_t i = 0;
  for (; i < mb.size(); i++) {
    const int32_t len = mb[i].Len();
    // The first buffer is known to fit from the check above, so at least one moves. Later ones
    // move only whole, and the cut may end up shorter than `size`.
    if (total + len > size) break;
    total += len;
    cut.push_back(std::move(mb[i]));
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(i));
  return cut;
}

MultiBuffer Compact(MultiBuffer mb) {
  if (mb.empty()) return mb;
  MultiBuffer out;
  out.reserve(mb.size());
  Buffer last;
  for (auto& curr : mb) {
    if (last.IsNull()) {
      last = std::move(curr);
      continue;
    }
    // An empty or missing buffer adds nothing: release it and go on.
    if (curr.IsEmpty()) {
      curr.Release();
      continue;
    }
    // A buffer is merged only when all of it fits behind `last`; otherwise `last` is finished and
    // this one takes its place. Order is kept and no buffer is split.
    if (curr.Len() > last.Available()) {
      out.push_back(std::move(last));
      last = std::move(curr);
    } else {
      last.Write(curr.Bytes());
      curr.Release();
    }
  }
  if (!last.IsNull()) out.push_back(std::move(last));
  return out;
}

base::Result<void> ReadFrom(ByteReader& reader, MultiBuffer& out) {
  if (out.capacity() < out.size() + 16) out.reserve(out.size() + 16);
  while (true) {
    Buffer b = New();
    auto r = b.ReadFullFrom(reader, Size);
    // Appended before the error is looked at, so bytes that came ahead of a failure stay in `out`
    // for the caller.
    if (!b.IsEmpty()) out.push_back(std::move(b));
    if (r.err) {
      // An end part way through a buffer is as normal as one on its edge, since the source need
      // not fill the last buffer.
      if (r.err->Is(base::ErrorKind::kEndOfStream) || r.err->Is(base::ErrorKind::kUnexpectedEof)) return {};
      return base::Fail(std::move(*r.err));
    }
  }
}

base::Result<std::vector<uint8_t>> ReadAllToBytes(ByteReader& reader) {
  MultiBuffer mb;
  auto r = ReadFrom(reader, mb);
  if (!r) return base::Fail(r.error());  // mb releases what was read
  // Sized to the exact total, so the single SplitBytes call below drains the list.
  std::vector<uint8_t> out(static_cast<size_t>(mb.Len()));
  SplitBytes(mb, out);
  return out;
}

base::Result<void> WriteMultiBuffer(ByteWriter& writer, MultiBuffer& mb) {
  size_t i = 0;
  std::optional<base::Error> err;
  for (; i < mb.size(); i++) {
    auto r = writer.Write(mb[i].Bytes());
    mb[i].Release();
    if (r.err) {
      err = std::move(r.err);
      // Counts the failed buffer as used, since it is already released. If the second of three
      // fails, i becomes 2 and only the third stays in the list.
      i++;
      break;
    }
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(i));
  if (err) return base::Fail(std::move(*err));
  return {};
}

IoResult MultiBufferContainer::Read(std::span<uint8_t> dst) {
  // SplitBytes would give a bare 0 here, but a ByteReader has to report the end of an empty source
  // as an error.
  if (IsEmpty()) return {0, base::Eof()};
  return {static_cast<size_t>(SplitBytes(*this, dst)), std::nullopt};
}

MultiBuffer MultiBufferContainer::ReadMultiBuffer() {
  MultiBuffer out(std::move(static_cast<MultiBuffer&>(*this)));
  // Makes the container surely empty after the move, ready for further writes.
  clear();
  return out;
}

IoResult MultiBufferContainer::Write(std::span<const uint8_t> src) {
  MergeBytes(*this, src);
  // MergeBytes adds buffers until all of src is stored, so the full count is reported.
  return {src.size(), std::nullopt};
}

base::Result<void> MultiBufferContainer::WriteMultiBuffer(MultiBuffer mb) {
  MergeMulti(*this, mb);
  return {};
}

base::Result<void> MultiBufferContainer::Close() {
  ReleaseMulti(*this);
  return {};
}

}  // namespace vorn::buf
