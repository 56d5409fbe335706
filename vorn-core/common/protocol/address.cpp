/*
 * Reads and writes an address with its port in a layout chosen by options. NewAddressParser
 * applies the options in order to a record with two tables, one from type byte to family for
 * reading and one back for writing. ReadAddressPort takes the parts from the reader step by step,
 * appending them to a buffer, while WriteAddressPort checks everything first and sends the field
 * in a single write. A table entry of 0xFF means there is no mapping.
 */
#include "vorn-core/common/protocol/address.h"

#include <string>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::protocol {
namespace {

bool IsDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Reads exactly n more bytes into b; the reader's or the buffer's error otherwise.
base::Result<std::span<uint8_t>> ReadN(buf::Buffer& b, buf::ByteReader& reader, int32_t n) {
  auto r = b.ReadFullFrom(reader, n);
  if (r.err) return base::Fail(std::move(*r.err));
  // The negative start counts from the end, giving the bytes just added and not what b held
  // before. The span points into b, so callers take what they need before the next read.
  return b.BytesFrom(-n);
}

base::Result<net::Port> ReadPort(buf::Buffer& b, buf::ByteReader& reader) {
  auto p = ReadN(b, reader, 2);
  if (!p) return base::Fail(p.error());
  // High byte first: 0x01 0xBB gives 256 + 187 = 443.
  return net::Port(static_cast<uint16_t>((*p)[0] << 8 | (*p)[1]));
}

}  // namespace

AddressOption AddressFamilyByte(uint8_t b, net::AddressFamily family) {
  const auto f = static_cast<uint8_t>(family);
  // Both values index 16-entry tables, so a bad one stops the program when the option is made,
  // before any table is touched.
  if (b >= 16 || f >= 16) common::Panic("address type byte and family must be below 16");
  return [b, f](AddressOptionRecord& o) {
    // Each option overwrites only its own two entries. After bytes 1 and then 5 for IPv4, both
    // read as IPv4 but 5 is written.
    o.type_to_family[b] = f;
    o.family_to_type[f] = b;
  };
}

AddressOption PortThenAddress() {
  return [](AddressOptionRecord& o) { o.port_first = true; };
}

AddressOption WithAddressTypeParser(AddressTypeParser parser) {
  return [parser = std::move(parser)](AddressOptionRecord& o) { o.type_parser = parser; };
}

AddressSerializer NewAddressParser(std::initializer_list<AddressOption> options) {
  AddressOptionRecord rec;
  // Must precede the options. Zero could not mark an empty entry, because it is a family number in
  // use.
  rec.type_to_family.fill(0xFF);
  rec.family_to_type.fill(0xFF);
  for (const auto& opt : options) opt(rec);
  return AddressSerializer(std::move(rec));
}

base::Result<net::Address> AddressSerializer::ReadAddress(buf::Buffer& b, buf::ByteReader& reader) const {
  auto t = ReadN(b, reader, 1);
  if (!t) return base::Fail(t.error());
  uint8_t type = (*t)[0];
  if (opts_.type_parser) type = opts_.type_parser(type);
  // The range test comes first because it guards the table index. The type tested and reported is
  // the translated one.
  if (type >= 16 || opts_.type_to_family[type] == 0xFF) {
    return base::Fail(errors::New("unknown address type: ", type).ToBase());
  }
  switch (static_cast<net::AddressFamily>(opts_.type_to_family[type])) {
    case net::AddressFamily::IPv4: {
      auto ip = ReadN(b, reader, 4);
      if (!ip) return base::Fail(ip.error());
      return net::IPAddress(*ip);
    }
    case net::AddressFamily::IPv6: {
      auto ip = ReadN(b, reader, 16);
      if (!ip) return base::Fail(ip.error());
      // An IPv4-mapped address comes back as IPv4, so the resulting family can differ from the one
      // the type byte named.
      return net::IPAddress(*ip);
    }
    case net::AddressFamily::Domain: {
      auto l = ReadN(b, reader, 1);
      if (!l) return base::Fail(l.error());
      const int32_t len = (*l)[0];
      if (len == 0) return base::Fail(errors::New("invalid domain name: ").ToBase());
      auto raw = ReadN(b, reader, len);
      if (!raw) return base::Fail(raw.error());
      std::string name(raw->begin(), raw->end());
      if (name[0] == '[' || (name[0] >= '0' && name[0] <= '9')) {
        auto a = net::ParseAddress(name);
        if (net::IsIP(a.Family())) return a;
      }
      for (char c : name) {
        if (!IsDomainChar(c)) return base::Fail(errors::New("invalid domain name: ", name).ToBase());
      }
      return net::DomainAddress(std::move(name));
    }
  }
  // Reached when an option mapped the byte to a family number below 16 that has no case above.
  return base::Fail(errors::New("unknown address type: ", type).ToBase());
}

base::Result<AddressPort> AddressSerializer::ReadAddressPort(buf::Buffer* buffer, buf::ByteReader& reader) const {
  // Declared outside the branch because `buffer` may point to it until the function returns.
  buf::Buffer scratch;
  if (buffer == nullptr) {
    scratch = buf::StackNew();
    buffer = &scratch;
  }
  AddressPort out;
  if (opts_.port_first) {
    auto p = ReadPort(*buffer, reader);
    if (!p) return base::Fail(p.error());
    out.port = *p;
  }
  auto a = ReadAddress(*buffer, reader);
  if (!a) return base::Fail(a.error());
  out.address = std::move(*a);
  if (!opts_.port_first) {
    auto p = ReadPort(*buffer, reader);
    if (!p) return base::Fail(p.error());
    out.port = *p;
  }
  return out;
}

base::Result<void> AddressSerializer::WriteAddressPort(buf::ByteWriter& writer, const net::Address& address,
                                                       net::Port port) const {
  if (address.Empty()) return base::Fail(errors::New("unknown address family: no address").ToBase());
  const auto family = static_cast<uint8_t>(address.Family());
  const uint8_t type = opts_.family_to_type[family];
  if (type == 0xFF) return base::Fail(errors::New("unknown address family", family).ToBase());
  // The length travels in one byte, so 255 is the longest name that fits.
  if (net::IsDomain(address.Family()) && address.Domain().size() > 255) {
    return base::Fail(errors::New("Super long domain is not supported: ", address.Domain()).ToBase());
  }
  // The whole field goes out in one write.
  std::array<uint8_t, 2 + 2 + 255> field;
  // The array holds the longest field: port 2, type 1, length 1 and name 255 make 259 bytes. n
  // counts the bytes filled, and only those are written.
  size_t n = 0;
  auto put_port = [&] {
    field[n++] = static_cast<uint8_t>(port.Value() >> 8);
    field[n++] = static_cast<uint8_t>(port.Value());
  };
  if (opts_.port_first) put_port();
  field[n++] = type;
  if (net::IsIP(address.Family())) {
    auto ip = address.IP();
    std::copy(ip.begin(), ip.end(), field.begin() + static_cast<std::ptrdiff_t>(n));
    n += ip.size();
  } else {
    const auto& name = address.Domain();
    field[n++] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), field.begin() + static_cast<std::ptrdiff_t>(n));
    n += name.size();
  }
  if (!opts_.port_first) put_port();
  auto r = writer.Write(std::span<const uint8_t>(field.data(), n));
  if (r.err) return base::Fail(std::move(*r.err));
  return {};
}

}  // namespace vorn::protocol
