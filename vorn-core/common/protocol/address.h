// The address-and-port field of the core's wire formats: a type byte, the address and a
// 16-bit big-endian port, in an order and with type bytes that each format chooses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "base/error.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/io.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::protocol {

// Translates a type byte after it is read, before it is looked up.
using AddressTypeParser = std::function<uint8_t(uint8_t)>;

struct AddressOptionRecord {
  std::array<uint8_t, 16> type_to_family;  // 0xFF: the byte stands for no family
  std::array<uint8_t, 16> family_to_type;  // 0xFF: the family cannot be written
  bool port_first = false;
  AddressTypeParser type_parser;
};

using AddressOption = std::function<void(AddressOptionRecord&)>;

// Maps type byte `b` to `family` and back; a later option for either overwrites.
AddressOption AddressFamilyByte(uint8_t b, net::AddressFamily family);
// The port comes before the type byte (otherwise after the address).
AddressOption PortThenAddress();
AddressOption WithAddressTypeParser(AddressTypeParser parser);

struct AddressPort {
  net::Address address;
  net::Port port;
};

// Immutable once built; shared by all tasks without locking.
class AddressSerializer {
 public:
  explicit AddressSerializer(AddressOptionRecord opts) : opts_(std::move(opts)) {}

  // Reads one field. Every byte read is appended to `buffer`, which keeps them also when the
  // read fails part way; without a buffer a pooled one is used for the call.
  base::Result<AddressPort> ReadAddressPort(buf::Buffer* buffer, buf::ByteReader& reader) const;
  // Writes one field; an address that cannot be written is refused before any byte is.
  base::Result<void> WriteAddressPort(buf::ByteWriter& writer, const net::Address& address, net::Port port) const;

 private:
  base::Result<net::Address> ReadAddress(buf::Buffer& b, buf::ByteReader& reader) const;

  AddressOptionRecord opts_;
};

AddressSerializer NewAddressParser(std::initializer_list<AddressOption> options);

}  // namespace vorn::protocol
