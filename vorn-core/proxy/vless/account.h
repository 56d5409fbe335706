// The VLESS account: the user id and the flow and encryption settings of one user.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/protocol/id.h"
#include "vorn-core/common/protocol/user.h"
#include "vorn-core/proxy/vless/config.pb.h"

namespace vorn::vless {

inline constexpr char kXRV[] = "vorn-flow-vision";
inline constexpr char kXRVUdp443[] = "vorn-flow-vision-udp443";

// The padding parameters of the Vision flow when the account gives none.
inline constexpr std::array<uint32_t, 4> kDefaultTestseed{900, 500, 900, 256};

class MemoryAccount final : public protocol::Account {
 public:
  MemoryAccount(protocol::ID id, const proxy::vless::Account& a);

  // True for a VLESS account with the same UUID; the other fields are not compared.
  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;

  protocol::ID ID;
  std::string Flow;
  std::string Encryption;
  uint32_t XorMode = 0;
  uint32_t Seconds = 0;
  std::string Padding;
  std::shared_ptr<const proxy::vless::Reverse> Reverse;
  uint32_t Testpre = 0;
  std::vector<uint32_t> Testseed;

  // The Vision padding parameters: Testseed with at least four entries, else the defaults.
  std::array<uint32_t, 4> Seed() const;
};

// "failed to parse ID" (Error) around the parser's error.
base::Result<std::shared_ptr<const MemoryAccount>> AsAccount(const proxy::vless::Account& a);

// Registers the account builder; calling it again does nothing.
void RegisterAll();

}  // namespace vorn::vless
