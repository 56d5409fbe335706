// Fuzz target of the gateway resolver's DNS codec: the input names a question (id, type,
// name) and then holds the answer message as a server sends it.
//
// Rules: a question that encodes gives a query of the same id; every address of a parsed
// answer is a literal of the asked family that the message carries as record data.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "clientcore/shared/gw/dns.h"
#include "tests/fuzz/fuzz.h"

namespace {

using tests::fuzz::Check;

}  // namespace

TOV_FUZZ_TARGET(gw_dns) {
  tests::fuzz::Input in(data, size);
  const uint16_t id = in.U16();
  const uint16_t qtype = in.Bool() ? tov::gw::dns::kTypeAAAA : tov::gw::dns::kTypeA;
  const std::string name = in.ShortText();
  const auto msg = in.Rest();

  if (auto q = tov::gw::dns::BuildQuery(id, name, qtype)) {
    Check(q->size() >= 12 && (*q)[0] == (id >> 8) && (*q)[1] == (id & 0xff), "a query without its id");
  }
  auto a = tov::gw::dns::ParseResponse(msg, id, name, qtype);
  if (!a) return 0;
  const int family = qtype == tov::gw::dns::kTypeA ? AF_INET : AF_INET6;
  const size_t len = family == AF_INET ? 4 : 16;
  for (const auto& addr : a->addrs) {
    uint8_t bytes[16];
    Check(inet_pton(family, addr.c_str(), bytes) == 1, "an answer address that is no literal of its family: " + addr);
    Check(std::search(msg.begin(), msg.end(), bytes, bytes + len) != msg.end(), "an answer address the message lacks");
  }
  return 0;
}
