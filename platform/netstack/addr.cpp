/*
 * Builds, parses, prints and hashes the addresses, address-port pairs and flows of the stack. Both
 * families share one 16-byte array: an IPv4 address fills the first four bytes and leaves the rest
 * zero, so that comparing and hashing can work on the whole array plus the family flag.
 */
#include "platform/netstack/addr.h"

#include <arpa/inet.h>

namespace platform::netstack {

IpAddr IpAddr::V4(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.b_.data(), b, 4);
  return a;
}

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return V4(bytes);
}

IpAddr IpAddr::V6(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.b_.data(), b, 16);
  a.v6_ = true;
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return V4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return V6(buf);
  return std::nullopt;
}

bool IpAddr::IsMulticastOrBroadcast() const {
  const uint8_t* v4 = nullptr;
  if (!v6_) {
    v4 = b_.data();
  } else if (IsV4Mapped()) {
    v4 = b_.data() + 12;
  } else {
    return b_[0] == 0xff;
  }
  // The top bits 1110 cover first bytes 224 to 239: 239 & 0xf0 is 0xe0 and matches, 240 & 0xf0 is
  // 0xf0 and does not.
  if ((v4[0] & 0xf0) == 0xe0) return true;
  return v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
}

bool IpAddr::IsV4Mapped() const {
  if (!v6_) return false;
  for (int i = 0; i < 10; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6_ ? AF_INET6 : AF_INET, b_.data(), buf, sizeof buf)) return "?";
  return buf;
}

size_t IpAddr::Hash() const {
  uint64_t a, b;
  std::memcpy(&a, b_.data(), 8);
  std::memcpy(&b, b_.data() + 8, 8);
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  return static_cast<size_t>(h ^ (v6_ ? 0x5bd1e995 : 0));
}

std::string SockAddr::String() const { return base::JoinHostPort(ip.String(), port); }

std::string FlowId::String() const { return remote.String() + "->" + local.String(); }

size_t FlowIdHash::operator()(const FlowId& f) const {
  uint64_t h = f.local.ip.Hash();
  h = h * 0x100000001B3ull ^ f.remote.ip.Hash();
  h = h * 0x100000001B3ull ^ (static_cast<uint64_t>(f.local.port) << 16 | f.remote.port);
  // Folds the high bits down, because ShardOf takes the hash modulo a small count.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

}  // namespace platform::netstack
