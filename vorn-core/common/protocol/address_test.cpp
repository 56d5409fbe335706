/*
 * Checks the address codec in the two layouts the program uses, against literal bytes and with
 * scripted readers and writers that split the input or fail on demand. Most tests build a field,
 * read it through ReadAddressPort and compare the address, port or error text. Others look at the
 * side effects: which bytes stay in the caller's buffer, and that a refused address causes no
 * write at all.
 */
#include "vorn-core/common/protocol/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::protocol {
namespace {

using buf::testing::ScriptedReader;
using buf::testing::ScriptedWriter;
using net::AddressFamily;
using ::testing::HasSubstr;

// The two layouts of the program: the mux/XUDP/VLESS one and the SOCKS 5 one.
AddressSerializer MuxCodec() {
  // The layouts differ in more than the port's place: byte 0x03 means IPv6 here but a domain in
  // the SOCKS layout, so a field read with the wrong codec is misunderstood.
  return NewAddressParser({AddressFamilyByte(0x01, AddressFamily::IPv4), AddressFamilyByte(0x02, AddressFamily::Domain),
                           AddressFamilyByte(0x03, AddressFamily::IPv6), PortThenAddress()});
}
AddressSerializer SocksCodec() {
  return NewAddressParser({AddressFamilyByte(0x01, AddressFamily::IPv4), AddressFamilyByte(0x03, AddressFamily::Domain),
                           AddressFamilyByte(0x04, AddressFamily::IPv6)});
}

// Takes ints so that values above 127 can be written plainly; zero bytes are kept, as the string
// carries its length.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Returns exactly the bytes the codec produces for one address, with a buffer as the writer.
std::string Written(const AddressSerializer& c, const net::Address& a, uint16_t port) {
  buf::Buffer b = buf::New();
  auto r = c.WriteAddressPort(b, a, port);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return b.String();
}

class AddressCodecTest : public buf::testing::PoolBalanced {};

// Writing is compared with fixed bytes before reading them back, so matching mistakes in both
// directions cannot hide each other.
TEST_F(AddressCodecTest, GoldenBytes) {
  const std::string v6 = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string name = "example.com";
  struct Case {
    std::string what;
    bool mux;
    net::Address addr;
    uint16_t port;
    std::string bytes;
  };
  // Port 443 is 0x01 0xBB, at the front in the mux rows and at the end in the SOCKS rows. Ports 0
  // and 65535 cover both ends of the range.
  const Case cases[] = {
      {"mux ipv4", true, net::ParseAddress("192.0.2.1"), 443, Bytes({0x01, 0xBB, 0x01, 0xC0, 0x00, 0x02, 0x01})},
      {"socks ipv4", false, net::ParseAddress("192.0.2.1"), 443, Bytes({0x01, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB})},
      {"mux ipv6", true, net::ParseAddress("2001:db8::1"), 53, Bytes({0x00, 0x35, 0x03}) + v6},
      {"socks ipv6", false, net::ParseAddress("2001:db8::1"), 53, Bytes({0x04}) + v6 + Bytes({0x00, 0x35})},
      {"mux domain", true, net::DomainAddress(name), 80, Bytes({0x00, 0x50, 0x02, 11}) + name},
      {"socks domain", false, net::DomainAddress(name), 80, Bytes({0x03, 11}) + name + Bytes({0x00, 0x50})},
      {"mux port 0", true, net::ParseAddress("0.0.0.0"), 0, Bytes({0, 0, 0x01, 0, 0, 0, 0})},
      {"socks port 65535", false, net::ParseAddress("10.0.0.1"), 65535, Bytes({0x01, 10, 0, 0, 1, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto codec = c.mux ? MuxCodec() : SocksCodec();
    EXPECT_EQ(Written(codec, c.addr, c.port), c.bytes);
    // Parts longer than one byte must therefore be gathered over several reads.
    ScriptedReader reader(c.bytes, 1);  // a byte at a time
    auto back = codec.ReadAddressPort(nullptr, reader);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->address, c.addr);
    EXPECT_EQ(back->port.Value(), c.port);
  }
}

TEST_F(AddressCodecTest, DomainLengthLimit) {
  for (bool mux : {true, false}) {
    SCOPED_TRACE(mux ? "mux" : "socks");
    const auto codec = mux ? MuxCodec() : SocksCodec();
    const std::string longest(255, 'a');
    auto bytes = Written(codec, net::DomainAddress(longest), 8080);
    // Port 2, type 1, length 1 and name 255, in either layout.
    ASSERT_EQ(bytes.size(), 2u + 1 + 1 + 255);
    // The length byte follows port and type in mux (index 3) and the type alone in SOCKS (index
    // 1).
    EXPECT_EQ(static_cast<uint8_t>(bytes[mux ? 3 : 1]), 0xFF);
    ScriptedReader reader(bytes);
    auto back = codec.ReadAddressPort(nullptr, reader);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->address.Domain(), longest);

    // One byte more is refused before anything is written, also where the port comes first.
    ScriptedWriter w;
    // Cut to one byte, a length of 256 would become 0, which is why it has to be refused.
    auto r = codec.WriteAddressPort(w, net::DomainAddress(std::string(256, 'a')), 8080);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), HasSubstr("Super long domain is not supported: " + std::string(256, 'a')));
    EXPECT_EQ(w.calls, 0);
  }
}

TEST_F(AddressCodecTest, DomainFieldsTable) {
  struct Case {
    std::string name;
    // The numeric family: 0 is IPv4, 1 is IPv6 and 2 is a domain.
    int family;  // -1: refused
    std::string text;
  };
  const Case cases[] = {
      {"1.2.3.4", 0, "1.2.3.4"},
      {"[2001:db8::1]", 1, "[2001:db8::1]"},
      {"[::ffff:1.2.3.4]", 0, "1.2.3.4"},
      {"1abc.example", 2, "1abc.example"},
      {"01.2.3.4", 2, "01.2.3.4"},
      {"_dmarc.Example-1.com", 2, "_dmarc.Example-1.com"},
      {"2001:db8::1", 1, "[2001:db8::1]"},  // a digit first: read as a literal
      {"::1", -1, "invalid domain name: ::1"},
      {"a b", -1, "invalid domain name: a b"},
      {"b\xc3\xbc"
       "cher.example",
       -1,
       "invalid domain name: b\xc3\xbc"
       "cher.example"},
      {"x\x01y", -1, "invalid domain name: x\x01y"},
      {"", -1, "invalid domain name: "},
      {"[a.example]", -1, "invalid domain name: [a.example]"},
  };
  const auto codec = SocksCodec();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Type, length, name, then port 443, as the SOCKS layout has it.
    const std::string field = Bytes({0x03, static_cast<int>(c.name.size())}) + c.name + Bytes({0x01, 0xBB});
    ScriptedReader reader(field);
    auto r = codec.ReadAddressPort(nullptr, reader);
    if (c.family < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.text));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(static_cast<int>(r->address.Family()), c.family);
    EXPECT_EQ(r->address.String(), c.text);
    EXPECT_EQ(r->port.Value(), 443);
  }
}

TEST_F(AddressCodecTest, UnknownTypeBytes) {
  struct Case {
    std::string field;
    std::string err;
  };
  // Each field starts with port 443 and ends at the type byte. 0 and 4 lie inside the table but
  // have no family; 32 and 255 are beyond its 16 entries and must be refused before the lookup.
  const Case cases[] = {
      {Bytes({0x01, 0xBB, 0x00}), "unknown address type: 0"},
      {Bytes({0x01, 0xBB, 0x04}), "unknown address type: 4"},
      {Bytes({0x01, 0xBB, 0x20}), "unknown address type: 32"},
      {Bytes({0x01, 0xBB, 0xFF}), "unknown address type: 255"},
  };
  for (const auto& c : cases) {
    ScriptedReader reader(c.field);
    auto r = MuxCodec().ReadAddressPort(nullptr, reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "common/protocol: " + c.err);
    ASSERT_NE(errors::RecordOf(r.error()), nullptr);
    EXPECT_EQ(errors::GetSeverity(r.error()), log::Severity::Info);
  }
}

TEST_F(AddressCodecTest, MappedIPv6ComesBackAsIPv4) {
  const auto codec = MuxCodec();
  // Port 80, the IPv6 type, then ten zero bytes, two 0xFF and the four IPv4 bytes.
  const std::string field = Bytes({0x00, 0x50, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7});
  ScriptedReader reader(field);
  auto r = codec.ReadAddressPort(nullptr, reader);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(net::IsIPv4(r->address.Family()));
  EXPECT_EQ(r->address.String(), "192.0.2.7");
  // Reading and writing again does not give the same bytes: the 19-byte field becomes 7 bytes with
  // the IPv4 type.
  EXPECT_EQ(Written(codec, r->address, r->port.Value()), Bytes({0x00, 0x50, 0x01, 192, 0, 2, 7}));
}

TEST_F(AddressCodecTest, CallersBufferKeepsWhatWasRead) {
  const auto codec = MuxCodec();
  struct Case {
    std::string what;
    std::string input;
    size_t kept;  // bytes that stay in the caller's buffer
    bool ok;
    std::string err;
  };
  const std::string whole = Bytes({0x01, 0xBB, 0x02, 5}) + "a.com";
  // The whole field is 9 bytes: port 2, type, length and a 5-byte name. Cut at 6, all six are
  // kept. The bad name is read completely before its characters are checked, so 7 stay, while the
  // bad type stops reading after 3 and leaves the rest in the reader. Input that ends before the
  // first byte gives a plain EOF, a later cut an unexpected one.
  const Case cases[] = {
      {"whole field", whole, whole.size(), true, ""},
      {"whole field and more", whole + "tail", whole.size(), true, ""},
      {"cut inside the name", whole.substr(0, 6), 6, false, "unexpected EOF"},
      {"cut inside the port", whole.substr(0, 1), 1, false, "unexpected EOF"},
      {"nothing", "", 0, false, "EOF"},
      {"bad name", Bytes({0x01, 0xBB, 0x02, 3}) + "a!b", 7, false, "invalid domain name: a!b"},
      {"bad type", Bytes({0x01, 0xBB, 0x09, 1, 2, 3}), 3, false, "unknown address type: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    buf::Buffer b = buf::New();
    // Bytes already in the buffer must survive, and must not be taken for part of the field.
    b.WriteString("HDR");
    ScriptedReader reader(c.input, 2);
    auto r = codec.ReadAddressPort(&b, reader);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(r.error().Text(), HasSubstr(c.err));
    }
    EXPECT_EQ(b.String(), "HDR" + c.input.substr(0, c.kept));
  }
}

TEST_F(AddressCodecTest, CallersBufferWithoutRoom) {
  buf::Buffer b = buf::New();
  // The 2-byte port would end at 8191 + 2 = 8193, the number in the error.
  b.Extend(8191);
  ScriptedReader reader(Bytes({0x01, 0xBB, 0x01, 1, 2, 3, 4}));
  auto r = MuxCodec().ReadAddressPort(&b, reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("out of bound: 8193"));
}

TEST_F(AddressCodecTest, WriteErrors) {
  // A family without a type byte.
  const auto v4only = NewAddressParser({AddressFamilyByte(0x01, AddressFamily::IPv4)});
  // Shared by the three refusals below, so its count of 0 covers them all.
  ScriptedWriter w;
  auto r = v4only.WriteAddressPort(w, net::ParseAddress("::1"), 1);
  ASSERT_FALSE(r.has_value());
  // The family number follows the text without a space: 1 is IPv6, and 2 below is the domain
  // family.
  EXPECT_THAT(r.error().Text(), HasSubstr("unknown address family1"));
  r = v4only.WriteAddressPort(w, net::DomainAddress("x"), 1);
  EXPECT_THAT(r.error().Text(), HasSubstr("unknown address family2"));
  // An address without a value is refused before its family is looked up.
  EXPECT_FALSE(v4only.WriteAddressPort(w, net::Address(), 1).has_value());
  EXPECT_EQ(w.calls, 0);

  // The writer's error comes back unchanged.
  ScriptedWriter failing;
  failing.fail_at = 1;
  r = MuxCodec().WriteAddressPort(failing, net::ParseAddress("1.2.3.4"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write failed");

  // A full buffer reports "buffer is full".
  buf::Buffer b = buf::New();
  // The mux field for an IPv4 address needs 7 bytes (port 2, type 1, address 4), more than is left
  // after 8190.
  b.Extend(8190);
  r = MuxCodec().WriteAddressPort(b, net::ParseAddress("1.2.3.4"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(buf::ErrBufferFull()));
}

TEST_F(AddressCodecTest, OptionsAndTranslation) {
  // A later option for the same byte or family overwrites the earlier one.
  const auto codec =
      NewAddressParser({AddressFamilyByte(0x01, AddressFamily::IPv4), AddressFamilyByte(0x05, AddressFamily::IPv4),
                        WithAddressTypeParser([](uint8_t b) { return static_cast<uint8_t>(b & 0x0F); })});
  // The later option decides what is written, so IPv4 goes out as 0x05.
  EXPECT_EQ(Written(codec, net::ParseAddress("1.2.3.4"), 7), Bytes({0x05, 1, 2, 3, 4, 0, 7}));
  // 0x15 & 0x0F is 0x05, which is mapped; untranslated, 0x15 is 21 and would be out of range.
  ScriptedReader translated(Bytes({0x15, 1, 2, 3, 4, 0, 7}));
  auto r = codec.ReadAddressPort(nullptr, translated);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->address.String(), "1.2.3.4");
  // Byte 0x01 still reads as IPv4, because the second option replaced only the entry used for
  // writing.
  ScriptedReader both(Bytes({0x01, 1, 2, 3, 4, 0, 7}));
  EXPECT_TRUE(codec.ReadAddressPort(nullptr, both).has_value());
}

}  // namespace
}  // namespace vorn::protocol
