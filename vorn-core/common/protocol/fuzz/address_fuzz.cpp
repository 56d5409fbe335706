// Fuzz target of the address-and-port codec. The first byte picks the layout: the one of
// VLESS and mux (port first; 1 IPv4, 2 domain, 3 IPv6), the one of SOCKS (1 IPv4, 3 domain,
// 4 IPv6, port last), or one the next bytes make up (type bytes, order, a translation of
// the type byte). The second byte sets the size of the pieces the field arrives in.
//
// Rules: the bytes read are kept in the buffer as they came; a field that reads is written
// back, and what is written reads to the same address and port (unless the layout
// translates type bytes on reading only).
#include <algorithm>
#include <vector>

#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/protocol/address.h"

namespace {

using namespace vorn;
using tests::fuzz::Check;

class Pieces final : public buf::ByteReader {
 public:
  Pieces(std::span<const uint8_t> bytes, size_t piece) : bytes_(bytes), piece_(piece == 0 ? 1 : piece) {}
  buf::IoResult Read(std::span<uint8_t> dst) override {
    buf::IoResult r;
    if (at_ >= bytes_.size()) {
      r.err = base::Eof();
      return r;
    }
    r.n = std::min({dst.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), r.n, dst.begin());
    at_ += r.n;
    return r;
  }
  size_t consumed() const { return at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t piece_;
  size_t at_ = 0;
};

class Sink final : public buf::ByteWriter {
 public:
  buf::IoResult Write(std::span<const uint8_t> src) override {
    bytes.insert(bytes.end(), src.begin(), src.end());
    return {src.size(), std::nullopt};
  }
  std::vector<uint8_t> bytes;
};

// A layout of type bytes and order from the input; `invertible` is false when it also
// translates the type byte on reading (writing does not) or gives two families one type
// byte, so a field need not read back.
protocol::AddressSerializer MadeUp(tests::fuzz::Input& in, bool& invertible) {
  const net::AddressFamily families[] = {net::AddressFamily::IPv4, net::AddressFamily::Domain,
                                         net::AddressFamily::IPv6};
  std::vector<protocol::AddressOption> opts;
  uint8_t types[3];
  for (size_t i = 0; i < 3; ++i) {
    types[i] = in.U8() % 16;
    opts.push_back(protocol::AddressFamilyByte(types[i], families[i]));
  }
  const uint8_t flags = in.U8();
  if (flags & 1) opts.push_back(protocol::PortThenAddress());
  // Two families on one type byte read back as the one named last.
  const bool distinct = types[0] != types[1] && types[0] != types[2] && types[1] != types[2];
  invertible = distinct && !(flags & 2);
  if (flags & 2) {
    const uint8_t x = in.U8();
    opts.push_back(protocol::WithAddressTypeParser([x](uint8_t b) { return static_cast<uint8_t>(b ^ x); }));
  }
  protocol::AddressOptionRecord rec;
  rec.type_to_family.fill(0xFF);
  rec.family_to_type.fill(0xFF);
  for (const auto& o : opts) o(rec);
  return protocol::AddressSerializer(rec);
}

}  // namespace

TOV_FUZZ_TARGET(address) {
  tests::fuzz::Input in(data, size);
  const uint8_t layout = in.U8() % 3;
  const size_t piece = in.U8();
  const protocol::AddressSerializer port_first = protocol::NewAddressParser(
      {protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
       protocol::AddressFamilyByte(0x02, net::AddressFamily::Domain),
       protocol::AddressFamilyByte(0x03, net::AddressFamily::IPv6), protocol::PortThenAddress()});
  const protocol::AddressSerializer socks =
      protocol::NewAddressParser({protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
                                  protocol::AddressFamilyByte(0x03, net::AddressFamily::Domain),
                                  protocol::AddressFamilyByte(0x04, net::AddressFamily::IPv6)});
  bool invertible = true;
  const protocol::AddressSerializer codec = layout == 0 ? port_first : layout == 1 ? socks : MadeUp(in, invertible);

  const auto field = in.Rest();
  Pieces reader(field, piece);
  buf::Buffer kept = buf::New();
  auto got = codec.ReadAddressPort(&kept, reader);
  const auto k = kept.Bytes();
  Check(k.size() == reader.consumed() && std::equal(k.begin(), k.end(), field.begin()),
        "the buffer does not keep the bytes read as they came");
  if (!got || !invertible) return 0;

  Sink out;
  auto w = codec.WriteAddressPort(out, got->address, got->port);
  Check(w.has_value(), "a field that reads does not write back: " + got->address.String());
  Pieces again(out.bytes, out.bytes.size());
  auto back = codec.ReadAddressPort(nullptr, again);
  Check(back.has_value(), "a field written back does not read");
  Check(back->address == got->address && back->port.Value() == got->port.Value(),
        "a field written back reads otherwise");
  Check(again.consumed() == out.bytes.size(), "a field written back is read only in part");
  return 0;
}
