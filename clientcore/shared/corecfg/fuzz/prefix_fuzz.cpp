// Fuzz target of the route-list prefix parser: each line of the input is a prefix as route
// lists write it ("address/length"), followed by addresses to test against it.
//
// Rules: a prefix that parses has 4 or 16 address bytes, the address that the system's
// inet_pton reads from the same text, and a length the address can hold; it contains its
// own address and every address that agrees with it in the first `length` bits, and no
// address of the other family; masking keeps what it contains.
#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <vector>

#include "clientcore/shared/corecfg/node.h"
#include "tests/fuzz/fuzz.h"

namespace {

using tests::fuzz::Check;

bool SameBits(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int bits) {
  for (int i = 0; i < bits; i++) {
    const int mask = 0x80 >> (i % 8);
    if ((a[static_cast<size_t>(i / 8)] & mask) != (b[static_cast<size_t>(i / 8)] & mask)) return false;
  }
  return true;
}

void OnePrefix(std::string_view line, tests::fuzz::Input& in) {
  auto p = tov::corecfg::ParsePrefix(line);
  if (!p) return;
  Check(p->ip.size() == 4 || p->ip.size() == 16, "a prefix of neither 4 nor 16 address bytes");
  Check(p->bits >= 0 && static_cast<size_t>(p->bits) <= 8 * p->ip.size(), "a length the address cannot hold");

  const std::string addr(line.substr(0, line.find('/')));
  uint8_t sys[16];
  const int family = p->v4() ? AF_INET : AF_INET6;
  Check(inet_pton(family, addr.c_str(), sys) == 1, "an address that inet_pton refuses");
  Check(std::vector<uint8_t>(sys, sys + p->ip.size()) == p->ip, "address bytes other than inet_pton's");

  Check(p->Contains(p->ip), "a prefix that does not contain its own address");
  const auto masked = p->Masked();
  Check(masked.bits == p->bits && masked.Contains(p->ip), "masking changed what the prefix contains");
  Check(!p->Contains(std::vector<uint8_t>(p->v4() ? 16 : 4, 0)), "a prefix contains an address of the other family");
  for (int k = 0; k < 4; k++) {
    std::vector<uint8_t> other = tests::fuzz::Input::Vec(in.Bytes(p->ip.size()));
    other.resize(p->ip.size(), 0);
    Check(p->Contains(other) == SameBits(p->ip, other, p->bits), "containment other than the first bits say");
    Check(masked.Contains(other) == p->Contains(other), "the masked prefix contains other addresses");
  }
}

}  // namespace

TOV_FUZZ_TARGET(corecfg_prefix) {
  tests::fuzz::Input in(data, size);
  const std::string text = in.Text(in.Bytes(in.U8()));
  size_t at = 0;
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string_view line =
        std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    OnePrefix(line, in);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return 0;
}
