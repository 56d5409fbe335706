// Addresses of the core: an IPv4 address, an IPv6 address or a domain name, held as an
// immutable value. An IPv4-mapped IPv6 address is always held as IPv4.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::net {

enum class AddressFamily : uint8_t {
  IPv4 = 0,
  IPv6 = 1,
  Domain = 2,
};

constexpr bool IsIPv4(AddressFamily f) { return f == AddressFamily::IPv4; }
constexpr bool IsIPv6(AddressFamily f) { return f == AddressFamily::IPv6; }
constexpr bool IsIP(AddressFamily f) { return static_cast<uint8_t>(f) < 2; }
constexpr bool IsDomain(AddressFamily f) { return f == AddressFamily::Domain; }

// The raw bytes of an IP address: a copy of 4 or 16 bytes that the holder may change.
class IPBytes {
 public:
  constexpr IPBytes() = default;
  IPBytes(std::span<const uint8_t> b);

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + size_; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + size_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  operator std::span<const uint8_t>() const { return {bytes_.data(), size_}; }
  std::span<uint8_t> span() { return {bytes_.data(), size_}; }
  bool operator==(const IPBytes& o) const { return size_ == o.size_ && std::equal(begin(), end(), o.begin()); }

 private:
  std::array<uint8_t, 16> bytes_{};
  size_t size_ = 0;
};

class Address {
 public:
  using V4 = std::array<uint8_t, 4>;
  using V6 = std::array<uint8_t, 16>;

  // The empty address: no address at all. It differs from every real address.
  constexpr Address() = default;
  constexpr explicit Address(const V4& v4) : rep_(v4) {}
  // An IPv4-mapped value becomes the IPv4 address of its last 4 bytes.
  constexpr explicit Address(const V6& v6) : rep_(v6) {
    bool mapped = v6[10] == 0xFF && v6[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; i++) mapped = v6[i] == 0;
    if (mapped) rep_ = V4{v6[12], v6[13], v6[14], v6[15]};
  }

  bool Empty() const { return rep_.index() == 0; }
  explicit operator bool() const { return !Empty(); }

  // The name of a domain address; stops the program for an IP address.
  const std::string& Domain() const;
  // Stops the program for the empty address.
  AddressFamily Family() const;
  // A copy of the 4 or 16 bytes of an IP address; stops the program for a domain.
  IPBytes IP() const;
  // Dotted decimal, "[" RFC 5952 text "]", or the domain text; "" for the empty address.
  std::string String() const;

  bool operator==(const Address& o) const;
  size_t Hash() const;

 private:
  friend Address IPAddress(std::span<const uint8_t> bytes);
  friend Address DomainAddress(std::string name);
  using Name = std::shared_ptr<const std::string>;
  std::variant<std::monostate, V4, V6, Name> rep_;
};

// 4 bytes give IPv4; 16 bytes give IPv6, or IPv4 when they are IPv4-mapped. Any other
// length logs "invalid IP format: " with the bytes and gives the empty address.
Address IPAddress(std::span<const uint8_t> bytes);
// A domain address holding `name` unchanged (no checks, no normalisation).
Address DomainAddress(std::string name);
// Never fails: text that is no exact IP literal becomes a domain address.
Address ParseAddress(std::string_view text);

// Exact IP literal parsers: dotted-quad IPv4 without leading zeros; IPv6 as in RFC 4291,
// optionally ending in a dotted quad; no zones, no brackets, no surrounding blanks.
bool ParseIPv4Literal(std::string_view text, Address::V4& out);
bool ParseIPv6Literal(std::string_view text, Address::V6& out);
// RFC 5952 canonical text of 16 bytes (without brackets).
std::string FormatIPv6(const Address::V6& ip);

inline constinit const Address LoopbackIPv4{Address::V4{127, 0, 0, 1}};
inline constinit const Address UnspecifiedIPv4{Address::V4{0, 0, 0, 0}};
inline constinit const Address LoopbackIPv6{Address::V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constinit const Address UnspecifiedIPv6{Address::V6{}};

}  // namespace vorn::net

template <>
struct std::hash<vorn::net::Address> {
  size_t operator()(const vorn::net::Address& a) const noexcept { return a.Hash(); }
};
