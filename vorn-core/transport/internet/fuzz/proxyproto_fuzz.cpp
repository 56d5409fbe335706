// Fuzz target of the PROXY protocol header parser, as the listener reads it from whoever
// connects: the whole input is the stream's first bytes.
//
// Rules: the parser's answer only grows with the bytes it is given: a prefix shorter than a
// header asks for more, one that holds the header gives that same header, and once the
// bytes are refused more bytes never make them a header. A header takes no more bytes than
// it was given; one of version 1 is the line "PROXY ... \r\n" and one of version 2 starts
// with the version 2 signature. Addresses are written as the system reads them back
// (inet_pton takes the whole text), and written again they give the bytes of the header:
// the same line for version 1, the same address and port fields for version 2.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"
#include "vorn-core/transport/internet/proxyproto.h"

namespace {

using namespace vorn::internet;
using tests::fuzz::Check;

constexpr uint8_t kV2Sig[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};

bool SameHeader(const proxyproto::Header& a, const proxyproto::Header& b) {
  return a.length == b.length && a.version == b.version && a.local == b.local && a.source == b.source &&
         a.destination == b.destination;
}

// The address bytes of a host, or nothing when the system does not read the whole text
// as an address of that family.
std::optional<std::vector<uint8_t>> AddressBytes(const std::string& host, int family) {
  if (host.find('\0') != std::string::npos) return std::nullopt;
  uint8_t b[16];
  if (::inet_pton(family, host.c_str(), b) != 1) return std::nullopt;
  return std::vector<uint8_t>(b, b + (family == AF_INET ? 4 : 16));
}

void CheckV1(std::span<const uint8_t> data, const proxyproto::Header& h) {
  const std::string line(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(h.length));
  Check(line.starts_with("PROXY ") && line.ends_with("\r\n"), "a version 1 header that is not a PROXY line");
  Check(line.find("\r\n") == line.size() - 2, "a version 1 header that goes past its line's end");
  if (h.local) return;
  const bool v6 = h.source.host.find(':') != std::string::npos;
  const int family = v6 ? AF_INET6 : AF_INET;
  Check(h.source.network == "tcp" && h.destination.network == "tcp", "a version 1 address that is not TCP");
  Check(AddressBytes(h.source.host, family) && AddressBytes(h.destination.host, family),
        "a version 1 address the system does not read back whole");
  const std::string again = std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + h.source.host + " " +
                            h.destination.host + " " + std::to_string(h.source.port) + " " +
                            std::to_string(h.destination.port) + "\r\n";
  Check(again == line, "a version 1 header that writes back as another line");
}

void CheckV2(std::span<const uint8_t> data, const proxyproto::Header& h) {
  Check(h.length >= 16 && std::memcmp(data.data(), kV2Sig, sizeof kV2Sig) == 0,
        "a version 2 header without its signature");
  Check(h.length == 16 + (size_t{data[14]} << 8 | data[15]), "a version 2 header of another length than it says");
  if (h.local) return;
  const bool v6 = (data[13] >> 4) == 2;
  const int family = v6 ? AF_INET6 : AF_INET;
  const size_t n = v6 ? 16 : 4;
  const std::string net = (data[13] & 0x0f) == 2 ? "udp" : "tcp";
  Check(h.source.network == net && h.destination.network == net, "a version 2 address of another transport");
  const auto src = AddressBytes(h.source.host, family);
  const auto dst = AddressBytes(h.destination.host, family);
  Check(src && dst, "a version 2 address the system does not read back whole");
  const uint8_t* a = data.data() + 16;
  Check(std::equal(src->begin(), src->end(), a) && std::equal(dst->begin(), dst->end(), a + n),
        "version 2 addresses other than the header's bytes");
  Check(h.source.port == (a[2 * n] << 8 | a[2 * n + 1]) && h.destination.port == (a[2 * n + 2] << 8 | a[2 * n + 3]),
        "version 2 ports other than the header's bytes");
}

}  // namespace

TOV_FUZZ_TARGET(proxyproto) {
  const std::span<const uint8_t> all(data, size);
  const auto whole = proxyproto::Parse(all);
  std::optional<proxyproto::Header> h;
  if (whole && *whole) {
    h = **whole;
    Check(h->length > 0 && h->length <= size, "a header of more bytes than were given");
    Check(h->version == 1 || h->version == 2, "a header of neither version");
    if (h->version == 1) {
      CheckV1(all, *h);
    } else {
      CheckV2(all, *h);
    }
  }

  // The listener parses what it has read so far, again after every read.
  std::vector<size_t> cuts;
  for (size_t k = 0; k <= std::min<size_t>(size, 160); k++) cuts.push_back(k);
  if (h) {
    cuts.push_back(h->length - 1);
    cuts.push_back(h->length);
  }
  bool refused = false;
  for (size_t k : cuts) {
    if (k > size) continue;
    const auto part = proxyproto::Parse(all.first(k));
    if (h && k < h->length) {
      Check(part && !*part, "a header's first bytes are refused or taken for a header");
    } else if (h) {
      Check(part && *part && SameHeader(**part, *h), "more bytes after a header give another header");
    } else if (!whole) {
      Check(!part || !*part, "bytes refused whole are a header in part");
      if (refused) Check(!part, "refused bytes become a header with more of them");
      refused = refused || !part;
    }
    if (!h && whole && !*whole) Check(part && !*part, "bytes that ask for more are refused or a header in part");
  }
  return 0;
}
