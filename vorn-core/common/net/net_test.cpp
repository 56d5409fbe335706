/*
 * Checks the address, port and destination types together with their text forms, socket addresses
 * and configuration records. Parsers are driven by tables whose rows hold an input and the
 * expected result or error text, and a randomised test sends destinations through String() and
 * ParseDestination and back. Death tests cover the calls that stop the program instead of
 * returning an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "base/conn.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::net {
namespace {

using ::testing::HasSubstr;

// In the rows below, family 0 is IPv4, 1 is IPv6 and 2 is a domain.
struct AddressCase {
  std::string text;
  int family;  // AddressFamily, or -1 for the empty address
  std::string str;
};

TEST(ParseAddress, Table) {
  const AddressCase cases[] = {
      {"192.0.2.1", 0, "192.0.2.1"},
      {"0.0.0.0", 0, "0.0.0.0"},
      {"255.255.255.255", 0, "255.255.255.255"},
      {"1.2.3.4 ", 0, "1.2.3.4"},
      {"::1", 1, "[::1]"},
      {"[::1]", 1, "[::1]"},
      {"::", 1, "[::]"},
      {"[::]", 1, "[::]"},
      {"::ffff:192.0.2.1", 0, "192.0.2.1"},
      {"[::ffff:192.0.2.1]", 0, "192.0.2.1"},
      {"::FFFF:c000:0201", 0, "192.0.2.1"},
      {"::1.2.3.4", 1, "[::102:304]"},  // IPv4-compatible stays IPv6
      {"2001:DB8::1", 1, "[2001:db8::1]"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", 1, "[2001:db8::ff00:42:8329]"},
      {"2001:db8:0:0:1:0:0:1", 1, "[2001:db8::1:0:0:1]"},  // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", 1, "[2001:db8:0:1::1]"},    // the longer run
      {"1:0:1:1:1:1:1:1", 1, "[1:0:1:1:1:1:1:1]"},         // a single zero group stays
      {"1:2:3:4:5:6:7::", 1, "[1:2:3:4:5:6:7:0]"},
      {"::2:3:4:5:6:7:8", 1, "[0:2:3:4:5:6:7:8]"},
      {"1::", 1, "[1::]"},
      {"1:2:3:4:5:6:1.2.3.4", 1, "[1:2:3:4:5:6:102:304]"},
      {"fe80::1:2", 1, "[fe80::1:2]"},
      // Not exact literals: domains, unchanged after bracket removal and trimming.
      {" example.com ", 2, "example.com"},
      {"\t\u00a0example.org\u3000\n", 2, "example.org"},
      {"Mixed.Case.NAME.", 2, "Mixed.Case.NAME."},
      {"a b", 2, "a b"},
      {"", 2, ""},
      {"[]", 2, ""},
      {"[", 2, "["},
      {" [::1] ", 2, "[::1]"},
      {"01.2.3.4", 2, "01.2.3.4"},
      {"1.2.3.04", 2, "1.2.3.04"},
      {"1.2.3", 2, "1.2.3"},
      {"1.2.3.4.5", 2, "1.2.3.4.5"},
      {"256.1.1.1", 2, "256.1.1.1"},
      {"1..2.3", 2, "1..2.3"},
      {"fe80::1%eth0", 2, "fe80::1%eth0"},
      {"[fe80::1%eth0]", 2, "fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8:9", 2, "1:2:3:4:5:6:7:8:9"},
      {"1:2:3:4:5:6:7:8::", 2, "1:2:3:4:5:6:7:8::"},
      {"1::2::3", 2, "1::2::3"},
      {":1", 2, ":1"},
      {"1:", 2, "1:"},
      {":::", 2, ":::"},
      {"12345::", 2, "12345::"},
      {"::ffff:1.2.3.04", 2, "::ffff:1.2.3.04"},
      {"1:2:3:4:5:6:7:1.2.3.4", 2, "1:2:3:4:5:6:7:1.2.3.4"},
      {"::1.2.3.4:5", 2, "::1.2.3.4:5"},
      {"0x7f.0.0.1", 2, "0x7f.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddress(c.text);
    // Parsing never gives the empty address in these rows: even "" becomes a domain with empty
    // text.
    ASSERT_FALSE(a.Empty());
    EXPECT_EQ(static_cast<int>(a.Family()), c.family);
    EXPECT_EQ(a.String(), c.str);
    // Domain() stops the program on an IP address, so it is called for domain rows only.
    if (c.family == 2) {
      EXPECT_EQ(a.Domain(), c.str);
    }
  }
}

TEST(Address, IPBytesAndFamilies) {
  auto v4 = ParseAddress("192.0.2.1");
  EXPECT_TRUE(IsIPv4(v4.Family()));
  EXPECT_TRUE(IsIP(v4.Family()));
  auto ip = v4.IP();
  ASSERT_EQ(ip.size(), 4u);
  EXPECT_EQ(ip[0], 192);
  ip[0] = 10;  // a copy
  EXPECT_EQ(v4.String(), "192.0.2.1");

  auto v6 = ParseAddress("2001:db8::1");
  EXPECT_TRUE(IsIPv6(v6.Family()));
  ASSERT_EQ(v6.IP().size(), 16u);
  EXPECT_EQ(v6.IP()[15], 1);

  const uint8_t zeros[16] = {};
  // Sixteen zero bytes stay IPv6. Only ten zeros followed by two 0xFF bytes, as in the array
  // below, mark an IPv4-mapped address, which is reduced to its last four bytes.
  auto any6 = IPAddress(zeros);
  EXPECT_EQ(any6, UnspecifiedIPv6);
  EXPECT_TRUE(IsIPv6(any6.Family()));

  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  EXPECT_EQ(IPAddress(mapped), ParseAddress("10.0.0.1"));

  // Only 4 and 16 bytes make an address; other lengths, here 5 and 0, give the empty one instead
  // of an error.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(IPAddress(five).Empty());
  EXPECT_TRUE(IPAddress({}).Empty());

  EXPECT_EQ(LoopbackIPv4.String(), "127.0.0.1");
  EXPECT_EQ(UnspecifiedIPv4.String(), "0.0.0.0");
  EXPECT_EQ(LoopbackIPv6.String(), "[::1]");
  EXPECT_EQ(UnspecifiedIPv6.String(), "[::]");
  EXPECT_TRUE(IsDomain(DomainAddress("x").Family()));
  EXPECT_EQ(Address().String(), "");
}

TEST(Address, WrongLengthIsLogged) {
  log::testing::LogCapture cap;
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  auto a = IPAddress(five);
  // Capturing ends before the lines are read, so the list holds just what IPAddress logged.
  cap.Stop();
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"[Error] common/net: invalid IP format: [1 2 3 4 5]"});
}

TEST(Address, EqualityAndHash) {
  EXPECT_EQ(ParseAddress("::ffff:1.2.3.4"), ParseAddress("1.2.3.4"));
  // The text is the same but the kind differs: DomainAddress does not parse its argument, so it
  // stays a domain even when it looks like an IP.
  EXPECT_NE(ParseAddress("1.2.3.4"), DomainAddress("1.2.3.4"));
  EXPECT_EQ(DomainAddress("a.example"), DomainAddress("a.example"));
  // Domains are compared byte by byte, with no folding of case.
  EXPECT_NE(DomainAddress("a.example"), DomainAddress("A.example"));
  // The empty address and a domain with empty text are different values, although both print as
  // "".
  EXPECT_NE(Address(), DomainAddress(""));
  EXPECT_EQ(Address(), Address());

  // The second and third keys each differ from the first in one field, network or address, so
  // three entries show that both count in the comparison.
  std::unordered_map<Destination, int> m;
  m[Destination{.Address = ParseAddress("1.2.3.4"), .Port = 80, .Network = Network::TCP}] = 1;
  m[Destination{.Address = ParseAddress("1.2.3.4"), .Port = 80, .Network = Network::UDP}] = 2;
  m[Destination{.Address = DomainAddress("x.example"), .Port = 80, .Network = Network::TCP}] = 3;
  EXPECT_EQ(m.size(), 3u);
  // A mapped address must hash and compare like plain IPv4. If the lookup missed, operator[] would
  // insert a 0 and the check would fail.
  EXPECT_EQ((m[Destination{.Address = ParseAddress("::ffff:1.2.3.4"), .Port = 80, .Network = Network::TCP}]), 1);
  EXPECT_EQ((m[Destination{.Address = DomainAddress("x.example"), .Port = 80, .Network = Network::TCP}]), 3);
}

// EXPECT_DEATH runs the statement in a child process and matches its error output against a
// regular expression, hence the escaped parentheses and dots.
TEST(AddressDeathTest, WrongFamilyAccessors) {
  EXPECT_DEATH(ParseAddress("1.2.3.4").Domain(), "Calling Domain\\(\\) on an IPv4Address\\.");
  EXPECT_DEATH(ParseAddress("::1").Domain(), "Calling Domain\\(\\) on an IPv6Address\\.");
  EXPECT_DEATH(DomainAddress("x").IP(), "Calling IP\\(\\) on a DomainAddress\\.");
}

// Rows with ok set to false use only text and err; the fields between them are placeholders.
struct DestCase {
  std::string text;
  bool ok;
  Network network;
  std::string addr;
  uint16_t port;
  std::string str;  // String() of the result
  std::string err;  // part of the error text
};

TEST(ParseDestination, Table) {
  const DestCase cases[] = {
      {"tcp:192.0.2.1:443", true, Network::TCP, "192.0.2.1", 443, "tcp:192.0.2.1:443", ""},
      {"udp:[2001:db8::1]:53", true, Network::UDP, "[2001:db8::1]", 53, "udp:[2001:db8::1]:53", ""},
      {"tcp:example.com:80", true, Network::TCP, "example.com", 80, "tcp:example.com:80", ""},
      {"example.com:80", true, Network::Unknown, "example.com", 80, "unknown:", ""},
      {"unix:/run/core.sock", true, Network::UNIX, "/run/core.sock", 0, "unix:/run/core.sock", ""},
      {"unix:", true, Network::UNIX, "", 0, "unix:", ""},
      {"unix:[not:parsed]:1", true, Network::UNIX, "[not:parsed]:1", 0, "unix:[not:parsed]:1", ""},
      {"tcp::80", true, Network::TCP, "0.0.0.0", 80, "tcp:0.0.0.0:80", ""},
      {"tcp:192.0.2.1:", true, Network::TCP, "192.0.2.1", 0, "tcp:192.0.2.1:0", ""},
      {"tcp:192.0.2.1:0080", true, Network::TCP, "192.0.2.1", 80, "tcp:192.0.2.1:80", ""},
      {"tcp:[::ffff:192.0.2.1]:80", true, Network::TCP, "192.0.2.1", 80, "tcp:192.0.2.1:80", ""},
      {"tcp:[fe80::1%eth0]:80", true, Network::TCP, "fe80::1%eth0", 80, "tcp:fe80::1%eth0:80", ""},
      {"udp:[]:53", true, Network::UDP, "0.0.0.0", 53, "udp:0.0.0.0:53", ""},
      {"tcp:192.0.2.1", false, {}, {}, 0, {}, "missing port"},
      {"tcp:::1:80", false, {}, {}, 0, {}, "too many colons"},
      {"TCP:1.2.3.4:80", false, {}, {}, 0, {}, "too many colons"},
      {"tcp:[::1]:80:90", false, {}, {}, 0, {}, "too many colons"},
      {"tcp:[::1]x:80", false, {}, {}, 0, {}, "missing port"},
      {"tcp:[::1:80", false, {}, {}, 0, {}, "missing ']'"},
      {"tcp:a]:80", false, {}, {}, 0, {}, "unexpected ']'"},
      {"tcp:a[b:80", false, {}, {}, 0, {}, "unexpected '['"},
      {"tcp:192.0.2.1:70000", false, {}, {}, 0, {}, "invalid port range: 70000"},
      {"tcp:192.0.2.1:http", false, {}, {}, 0, {}, "invalid port range: http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDestination(c.text);
    if (!c.ok) {
      ASSERT_FALSE(d.has_value());
      // Only part of the message is compared, because the split errors also quote the address and
      // the port errors carry a package prefix.
      EXPECT_THAT(d.error().Text(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->Network, c.network);
    EXPECT_EQ(d->Address.String(), c.addr);
    EXPECT_EQ(d->Port.Value(), c.port);
    EXPECT_EQ(d->String(), c.str);
    // A destination can parse successfully and still be invalid, when no prefix named its network.
    EXPECT_EQ(d->IsValid(), c.network != Network::Unknown);
  }
}

// Random TCP and UDP destinations survive a round trip through their text form.
TEST(ParseDestination, RoundTrip) {
  // The fixed seed repeats the same sequence on each run, so a failing case can be reproduced.
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
  for (int i = 0; i < 3000; i++) {
    Destination d;
    // The remainders by 2 and by 3 are independent, so six iterations in a row pair both networks
    // with each of the three address kinds.
    d.Network = (i % 2) ? Network::TCP : Network::UDP;
    d.Port = static_cast<uint16_t>(rng());
    switch (i % 3) {
      case 0: {
        uint8_t b[4] = {byte(), byte(), byte(), byte()};
        d.Address = IPAddress(b);
        break;
      }
      case 1: {
        uint8_t b[16];
        // Zero groups are frequent, so that every "::" placement is tried.
        for (int g = 0; g < 8; g++) {
          // About half of the groups are zero, which gives runs of different length and position
          // for the shortening to "::".
          bool zero = rng() % 2;
          b[g * 2] = zero ? 0 : byte();
          b[g * 2 + 1] = zero ? 0 : byte();
        }
        d.Address = IPAddress(b);
        break;
      }
      default: {
        std::string name;
        size_t len = 1 + rng() % 40;
        for (size_t k = 0; k < len; k++) name += alphabet[rng() % alphabet.size()];
        auto parsed = ParseAddress(name);
        if (!IsDomain(parsed.Family())) continue;  // reads as an IP literal
        d.Address = DomainAddress(name);
      }
    }
    auto back = ParseDestination(d.String());
    ASSERT_TRUE(back.has_value()) << d.String() << ": " << back.error().Text();
    // Equality covers network, port and address, so a change of address family in the text form
    // would show up here too.
    EXPECT_EQ(*back, d) << d.String();
  }
}

TEST(PortFromString, CoreErrorRecord) {
  auto p = PortFromString("70000");
  ASSERT_FALSE(p.has_value());
  // The error is passed on as a base::Error, yet the core's own record must still be found in it,
  // with the package as caller. PortFromString sets no severity, so Info is the default.
  const auto* rec = errors::RecordOf(p.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Caller(), "common/net");
  EXPECT_EQ(p.error().Text(), "common/net: invalid port range: 70000");
  EXPECT_EQ(errors::GetSeverity(p.error()), log::Severity::Info);
}

TEST(PortFromString, Table) {
  struct Case {
    std::string text;
    int port;  // -1: fails
    std::string err;
  };
  // Two limits are tried. 65536 and 4294967295 are numbers but no ports, so the message shows the
  // value without leading zeros; 4294967296 exceeds 32 bits and is quoted as text, like signs,
  // spaces and hex.
  const Case cases[] = {
      {"0080", 80, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"65536", -1, "invalid port range: 65536"},
      {"4294967295", -1, "invalid port range: 4294967295"},
      {"004294967295", -1, "invalid port range: 4294967295"},
      {"4294967296", -1, "invalid port range: 4294967296"},
      {"-1", -1, "invalid port range: -1"},
      {"+1", -1, "invalid port range: +1"},
      {"", -1, "invalid port range: "},
      {" 80", -1, "invalid port range:  80"},
      {"0x50", -1, "invalid port range: 0x50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = PortFromString(c.text);
    if (c.port < 0) {
      ASSERT_FALSE(p.has_value());
      // The full text begins with "common/net: ", so only its end is compared.
      EXPECT_TRUE(p.error().Text().ends_with(c.err)) << p.error().Text();
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->Value(), c.port);
    }
  }
}

TEST(Destination, NetAddrAndRawNetAddr) {
  Destination tcp_domain{.Address = DomainAddress("example.com"), .Port = 443, .Network = Network::TCP};
  EXPECT_EQ(tcp_domain.NetAddr(), "example.com:443");
  // A domain has to be resolved before it has a socket address, so only the text form exists.
  EXPECT_FALSE(tcp_domain.RawNetAddr().has_value());

  Destination unknown{.Address = ParseAddress("1.2.3.4"), .Port = 1, .Network = Network::Unknown};
  EXPECT_EQ(unknown.NetAddr(), "");
  EXPECT_EQ(unknown.String(), "unknown:");
  EXPECT_FALSE(unknown.RawNetAddr().has_value());

  Destination udp6{.Address = ParseAddress("2001:db8::1"), .Port = 53, .Network = Network::UDP};
  auto raw = udp6.RawNetAddr();
  ASSERT_TRUE(raw.has_value());
  // The host has no brackets here, unlike in NetAddr().
  EXPECT_EQ(*raw, (base::NetAddr{"udp", "2001:db8::1", 53}));

  auto tcp4 = Destination{.Address = ParseAddress("192.0.2.1"), .Port = 80, .Network = Network::TCP}.RawNetAddr();
  EXPECT_EQ(*tcp4, (base::NetAddr{"tcp", "192.0.2.1", 80}));

  auto unix_dest = ParseDestination("unix:/run/core.sock");
  ASSERT_TRUE(unix_dest.has_value());
  EXPECT_EQ(*unix_dest->RawNetAddr(), (base::NetAddr{"unix", "/run/core.sock", 0}));
  // Each network takes only its own kind of address: a Unix destination needs a path, held as a
  // domain, so an IP gives nothing.
  Destination unix_ip{.Address = ParseAddress("1.2.3.4"), .Port = 0, .Network = Network::UNIX};
  EXPECT_FALSE(unix_ip.RawNetAddr().has_value());

  Destination none{.Address = Address(), .Port = 80, .Network = Network::TCP};
  EXPECT_FALSE(none.RawNetAddr().has_value());
  // The empty address prints as "", which leaves only the colon and the port.
  EXPECT_EQ(none.NetAddr(), ":80");
}

TEST(Destination, FromAddr) {
  // The mapped form is reduced to IPv4, so a peer seen through an IPv6 socket equals the same peer
  // given as plain IPv4.
  auto d = DestinationFromAddr(base::NetAddr{"tcp", "::ffff:10.0.0.1", 8080});
  EXPECT_EQ(d, (Destination{.Address = ParseAddress("10.0.0.1"), .Port = 8080, .Network = Network::TCP}));
  EXPECT_TRUE(IsIPv4(d.Address.Family()));

  // The zone is cut off before parsing, so the result is an IP. ParseDestination keeps the zone
  // and makes such a host a domain.
  auto u = DestinationFromAddr(base::NetAddr{"udp", "fe80::1%eth0", 53});
  EXPECT_EQ(u, (Destination{.Address = ParseAddress("fe80::1"), .Port = 53, .Network = Network::UDP}));

  auto x = DestinationFromAddr(base::NetAddr{"unix", "/tmp/core.sock", 0});
  EXPECT_EQ(x.String(), "unix:/tmp/core.sock");
  EXPECT_TRUE(IsDomain(x.Address.Family()));
}

TEST(DestinationDeathTest, UnknownSocketAddress) {
  EXPECT_DEATH(DestinationFromAddr(base::NetAddr{"ip", "1.2.3.4", 0}), "Net: Unknown address type\\.");
}

TEST(Network, Names) {
  EXPECT_EQ(SystemString(Network::TCP), "tcp");
  EXPECT_EQ(SystemString(Network::UDP), "udp");
  EXPECT_EQ(SystemString(Network::UNIX), "unix");
  EXPECT_EQ(SystemString(Network::Unknown), "unknown");
  // Numbers without a name are treated differently: SystemString folds them into "unknown", while
  // NetworkName prints the number itself.
  EXPECT_EQ(SystemString(static_cast<Network>(1)), "unknown");
  EXPECT_EQ(NetworkName(Network::TCP), "TCP");
  EXPECT_EQ(NetworkName(Network::Unknown), "Unknown");
  EXPECT_EQ(NetworkName(static_cast<Network>(7)), "7");
}

TEST(MemoryPortList, Contains) {
  // Both bounds belong to a range, so {80, 80} holds exactly one port, and 2000 is inside where
  // 2001 is not.
  MemoryPortList list{{80, 80}, {1000, 2000}, {50, 10}};
  EXPECT_TRUE(list.Contains(80));
  EXPECT_TRUE(list.Contains(1000));
  EXPECT_TRUE(list.Contains(2000));
  EXPECT_FALSE(list.Contains(2001));
  EXPECT_FALSE(list.Contains(30));  // an inverted range holds nothing
  EXPECT_FALSE(MemoryPortList{}.Contains(80));
}

TEST(Config, IPOrDomain) {
  common::net::IPOrDomain ip;
  // The length must be given because the bytes include a zero; built from the bare literal, the
  // string would end after its first byte.
  ip.set_ip(std::string("\xC0\x00\x02\x01", 4));
  EXPECT_EQ(AsAddress(&ip), ParseAddress("192.0.2.1"));
  ip.set_ip(std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x0A\0\0\x01", 16));
  EXPECT_EQ(AsAddress(&ip), ParseAddress("10.0.0.1"));
  // Three bytes fit neither IP length, so the record gives the empty address and the program goes
  // on.
  ip.set_ip("abc");
  EXPECT_TRUE(AsAddress(&ip).Empty());
  common::net::IPOrDomain domain;
  domain.set_domain("Example.COM.");
  // Domains are taken from the record as they are: capitals and the final dot stay.
  EXPECT_EQ(AsAddress(&domain), DomainAddress("Example.COM."));
  EXPECT_TRUE(AsAddress(nullptr).Empty());

  for (const auto& a : {ParseAddress("192.0.2.1"), ParseAddress("2001:db8::1"), DomainAddress("a.example")}) {
    SCOPED_TRACE(a.String());
    auto rec = NewIPOrDomain(a);
    EXPECT_EQ(AsAddress(&rec), a);
  }
  // The size of the stored bytes is the only mark of the family in the record, so it must be
  // exactly 16 or 4.
  EXPECT_EQ(NewIPOrDomain(ParseAddress("2001:db8::1")).ip().size(), 16u);
  EXPECT_EQ(NewIPOrDomain(ParseAddress("1.2.3.4")).ip().size(), 4u);
}

TEST(ConfigDeathTest, InvalidRecords) {
  // A record with neither field set is not the same as an absent one: nullptr gives the empty
  // address, this stops the program.
  common::net::IPOrDomain empty;
  EXPECT_DEATH(AsAddress(&empty), "Common\\|Net: Invalid address\\.");
  EXPECT_DEATH(NewIPOrDomain(Address()), "Unknown Address type\\.");
}

TEST(Config, EndpointAndPorts) {
  common::net::Endpoint ep;
  // AsDestination casts the number of the network, so the record's UDP and Network::UDP must share
  // a value for the text below to begin with "udp:".
  ep.set_network(common::net::UDP);
  ep.mutable_address()->set_domain("dns.example");
  // 0x10035 is 65589, and 65589 - 65536 = 53.
  ep.set_port(0x10035);  // only the low 16 bits count
  auto d = AsDestination(ep);
  EXPECT_EQ(d.String(), "udp:dns.example:53");
  common::net::Endpoint bare;
  // An endpoint without an address must convert quietly to the empty address and an unknown
  // network.
  EXPECT_TRUE(AsDestination(bare).Address.Empty());
  EXPECT_FALSE(AsDestination(bare).IsValid());

  common::net::PortList list;
  auto* a = list.add_range();
  a->set_from(100);
  a->set_to(50);
  auto* b = list.add_range();
  b->set_from(7);
  b->set_to(9);
  auto* c = list.add_range();
  c->set_from(8);
  c->set_to(8);
  // 70 lies between the two bounds, but the range runs from 100 down to 50 and so holds nothing.
  EXPECT_FALSE(Contains(*a, 70));
  EXPECT_TRUE(Contains(*b, 9));
  EXPECT_EQ(FromPort(*b).Value(), 7);
  EXPECT_EQ(ToPort(*b).Value(), 9);
  // The inverted range adds nothing, and 8 appears twice because overlapping ranges are neither
  // merged nor sorted.
  EXPECT_EQ(Ports(list), (std::vector<uint32_t>{7, 8, 9, 8}));
  common::net::PortList top;
  auto* t = top.add_range();
  t->set_from(65534);
  // The upper bound is clamped to 65535 before the loop, so it ends after two ports instead of
  // running through billions.
  t->set_to(0xFFFFFFFF);
  EXPECT_EQ(Ports(top), (std::vector<uint32_t>{65534, 65535}));
}

}  // namespace
}  // namespace vorn::net
