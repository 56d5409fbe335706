// The user ID of the proxy protocols: a UUID and the command key derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "vorn-core/common/uuid/uuid.h"

namespace vorn::protocol {

class ID {
 public:
  // Use NewID.
  ID(const uuid::UUID& id, const std::array<uint8_t, 16>& cmd_key) : uuid_(id), cmd_key_(cmd_key) {}

  // Equal UUIDs make equal IDs.
  bool Equals(const ID& other) const { return uuid_ == other.uuid_; }
  bool operator==(const ID& other) const { return Equals(other); }
  // The UUID's 16 bytes.
  std::span<const uint8_t, 16> Bytes() const { return uuid_.Bytes(); }
  // The UUID's text form.
  std::string String() const { return uuid_.String(); }
  const uuid::UUID& UUID() const { return uuid_; }
  // MD5 over the UUID's bytes and a fixed salt.
  std::span<const uint8_t, 16> CmdKey() const { return cmd_key_; }

 private:
  uuid::UUID uuid_;
  std::array<uint8_t, 16> cmd_key_;
};

// The salt of the command key, in UUID text form.
inline constexpr char kCmdKeySalt[] = "3b5c8f2e-91a4-4d07-b6e1-0c2f7a9d4e58";

ID NewID(const uuid::UUID& id);

}  // namespace vorn::protocol
