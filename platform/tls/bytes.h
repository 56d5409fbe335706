// Byte strings and the big-endian, length-prefixed encoding that every TLS structure uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// An allocator whose resize leaves new bytes uninitialised: the record buffers are always
// written (by a socket read or a cipher) before they are read, so zeroing them first is
// wasted work on the bulk path.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// A byte buffer that grows without clearing its new bytes.
using Buffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline void Append(Bytes& out, ByteView in) { out.insert(out.end(), in.begin(), in.end()); }
inline void Append(Buffer& out, ByteView in) { out.insert(out.end(), in.begin(), in.end()); }
std::string HexEncode(ByteView in);
// Decodes hex text (whitespace ignored); an empty result on any other character.
Bytes HexDecode(std::string_view hex);
// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);
// Overwrites the bytes with zeros in a way the compiler keeps.
void Wipe(std::span<uint8_t> b);
inline void Wipe(Bytes& b) { Wipe(std::span<uint8_t>(b)); }

// Appends big-endian integers and length-prefixed blocks. A block too long for its length
// field marks the writer as failed (Overflowed) instead of writing a truncated length; the
// builder checks that before using what it wrote.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(b, 2);
  }
  void U24(uint32_t v) {
    const uint8_t b[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(b, 3);
  }
  void U32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    Put(b, 4);
  }
  void Raw(ByteView b) { Put(b.data(), b.size()); }
  void Raw(std::string_view s) { Put(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void Put(const uint8_t* p, size_t n) {
    if (n == 0) return;
    const size_t at = out_.size();
    out_.resize(at + n);
    std::memcpy(out_.data() + at, p, n);
  }

  // Opens a block whose length (of `width` bytes: 1, 2 or 3) is filled in by Close.
  size_t Open(int width) {
    size_t at = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return at | (static_cast<size_t>(width) << 56);
  }
  void Close(size_t mark) {
    const size_t width = mark >> 56;
    const size_t at = mark & ((size_t{1} << 56) - 1);
    const size_t len = out_.size() - at - width;
    if (len >> (8 * width) != 0) overflowed_ = true;
    for (size_t i = 0; i < width; ++i) out_[at + i] = static_cast<uint8_t>(len >> (8 * (width - 1 - i)));
  }
  // True once a block passed the limit of its length field.
  bool Overflowed() const { return overflowed_; }

  size_t Size() const { return out_.size(); }
  Bytes& Out() { return out_; }

 private:
  Bytes& out_;
  bool overflowed_ = false;
};

// Reads big-endian integers and length-prefixed blocks; every read fails (returns false)
// rather than running past the end.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView in) : in_(in) {}

  bool Empty() const { return in_.empty(); }
  size_t Left() const { return in_.size(); }
  ByteView Rest() const { return in_; }

  bool U8(uint8_t& v) {
    if (in_.empty()) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (in_.size() < 2) return false;
    v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (in_.size() < 3) return false;
    v = static_cast<uint32_t>(in_[0]) << 16 | static_cast<uint32_t>(in_[1]) << 8 | in_[2];
    in_ = in_.subspan(3);
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi, lo;
    if (!U16(hi) || !U16(lo)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool Take(size_t n, ByteView& out) {
    if (in_.size() < n) return false;
    out = in_.first(n);
    in_ = in_.subspan(n);
    return true;
  }
  bool Copy(size_t n, Bytes& out) {
    ByteView v;
    if (!Take(n, v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
  // A block with a length prefix of `width` bytes (1, 2 or 3).
  bool Prefixed(int width, ByteReader& out) {
    uint32_t len = 0;
    bool ok = width == 1 ? [&] { uint8_t l = 0; bool r = U8(l); len = l; return r; }()
            : width == 2 ? [&] { uint16_t l = 0; bool r = U16(l); len = l; return r; }()
                         : U24(len);
    ByteView v;
    if (!ok || !Take(len, v)) return false;
    out = ByteReader(v);
    return true;
  }
  bool PrefixedBytes(int width, Bytes& out) {
    ByteReader r;
    if (!Prefixed(width, r)) return false;
    out.assign(r.in_.begin(), r.in_.end());
    return true;
  }

 private:
  ByteView in_;
};

}  // namespace platform::tls
