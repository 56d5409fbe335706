/*
 * Turns VLESS account messages into the in-memory form and back, and registers that conversion for
 * lookups by account type. AsAccount parses the id first, so a MemoryAccount it returns has a
 * valid one; RegisterAll wraps it for the protocol registry.
 */
#include "vorn-core/proxy/vless/account.h"

#include <mutex>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/uuid/uuid.h"

namespace vorn::vless {

MemoryAccount::MemoryAccount(protocol::ID id, const proxy::vless::Account& a)
    : ID(std::move(id)),
      Flow(a.flow()),
      Encryption(a.encryption()),
      XorMode(a.xormode()),
      Seconds(a.seconds()),
      Padding(a.padding()),
      Reverse(a.has_reverse() ? std::make_shared<const proxy::vless::Reverse>(a.reverse()) : nullptr),
      Testpre(a.testpre()),
      Testseed(a.testseed().begin(), a.testseed().end()) {}

// Accounts are equal when their ids are, whatever the flow or other settings; another account type
// compares unequal.
bool MemoryAccount::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o != nullptr && o->ID.Equals(ID);
}

std::unique_ptr<google::protobuf::Message> MemoryAccount::ToProto() const {
  auto m = std::make_unique<proxy::vless::Account>();
  m->set_id(ID.String());
  m->set_flow(Flow);
  m->set_encryption(Encryption);
  m->set_xormode(XorMode);
  m->set_seconds(Seconds);
  m->set_padding(Padding);
  // An unset Reverse stays unset, so a round trip does not create an empty one.
  if (Reverse) *m->mutable_reverse() = *Reverse;
  m->set_testpre(Testpre);
  for (uint32_t s : Testseed) m->add_testseed(s);
  return m;
}

std::array<uint32_t, 4> MemoryAccount::Seed() const {
  // Fewer than four numbers, even three, give the default as a whole; numbers after the fourth are
  // ignored.
  if (Testseed.size() < 4) return kDefaultTestseed;
  return {Testseed[0], Testseed[1], Testseed[2], Testseed[3]};
}

base::Result<std::shared_ptr<const MemoryAccount>> AsAccount(const proxy::vless::Account& a) {
  auto id = uuid::ParseString(a.id());
  if (!id) return base::Fail(errors::New("failed to parse ID").Base(id.error()).AtError());
  return std::make_shared<const MemoryAccount>(protocol::NewID(*id), a);
}

void RegisterAll() {
  static std::once_flag once;
  // Repeated calls register once, and a failed registration ends in a panic.
  std::call_once(once, [] {
    auto r = protocol::RegisterAsAccount<proxy::vless::Account>(
        [](const proxy::vless::Account& a) -> base::Result<std::shared_ptr<const protocol::Account>> {
          auto m = AsAccount(a);
          if (!m) return base::Fail(m.error());
          return std::shared_ptr<const protocol::Account>(*m);
        });
    if (!r) common::Panic(r.error().Text());
  });
}

}  // namespace vorn::vless
