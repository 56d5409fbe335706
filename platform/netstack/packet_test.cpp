// Checksums, IP header checks and UDP packets against hand-made byte vectors.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/netstack/checksum.h"
#include "platform/netstack/ip.h"
#include "platform/netstack/stack.h"
#include "platform/netstack/test_peer.h"
#include "platform/netstack/udp.h"

namespace platform::netstack {
namespace {

// The plain big-endian word sum of RFC 1071, as a reference.
uint16_t NaiveSum(const std::vector<uint8_t>& d) {
  // 32 bits hold the carries of the longest input used here: 32768 words of 0xffff stay below
  // 2^31. The carries are folded back in at the end.
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < d.size(); i += 2) s += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (d.size() % 2) s += static_cast<uint32_t>(d.back() << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // The sum is returned without the final complement; callers that need a checksum to store apply
  // ~ themselves.
  return static_cast<uint16_t>(s);
}

// Reads the value's bytes in memory order as a big-endian number, so the comparison holds on any
// host. On a little-endian one 0x61b8 lies in memory as b8 61 and comes back as 0xb861.
uint16_t StoredBe(uint16_t stored) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&stored);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

TEST(Checksum, KnownIpv4Header) {
  // A real IPv4 header (UDP, 192.168.0.1 -> 192.168.0.199) whose checksum is 0xb861.
  std::vector<uint8_t> h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                            0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The checksum field in h is still zero here, as it must be while the checksum is computed. Once
  // the result is put in, the same sum over the whole header has to verify.
  Checksum c;
  c.Add(h.data(), h.size());
  EXPECT_EQ(StoredBe(c.Finish()), 0xb861);
  h[10] = 0xb8;
  h[11] = 0x61;
  Checksum v;
  v.Add(h.data(), h.size());
  EXPECT_TRUE(v.Verifies());
}

TEST(Checksum, MatchesReferenceOnRandomData) {
  std::mt19937 rng(7);
  // The lengths cover empty input, odd sizes, both sides of 8 and 32 bytes, and the largest 16-bit
  // length. The fixed seed makes a failure repeatable.
  for (size_t len : {0u, 1u, 2u, 3u, 7u, 8u, 31u, 32u, 33u, 63u, 1499u, 1500u, 65535u}) {
    std::vector<uint8_t> d(len);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    Checksum c;
    c.Add(d.data(), d.size());
    // Finish returns the complement of the sum, so ~ turns it back into what NaiveSum gives. The
    // cast drops the upper bits that ~ sets when the value is promoted to int.
    EXPECT_EQ(StoredBe(static_cast<uint16_t>(~c.Finish())), NaiveSum(d)) << len;
    // Split into an even piece and the rest: the same sum.
    const size_t half = (len / 2) & ~size_t{1};
    Checksum p;
    // half is rounded down to an even number: a length of 7 splits into 2 and 5, so only the last
    // piece can be odd.
    p.Add(d.data(), half);
    p.Add(d.data() + half, len - half);
    EXPECT_EQ(p.Fold(), c.Fold()) << len;
  }
}

TEST(Checksum, Ipv6UdpPseudoHeader) {
  // fd00::1 port 5353 -> fd00::2 port 53, payload "hello": computed by hand with the
  // reference sum over pseudo header, UDP header and payload.
  const auto src = *IpAddr::Parse("fd00::1");
  const auto dst = *IpAddr::Parse("fd00::2");
  std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
  BufferPool pool(256, 1);
  // The payload goes in first, behind room for the headers. BuildUdpPacket then writes the headers
  // in front of it, which is why the size grows from 5 to 53 bytes.
  PacketBuf buf = pool.Get(kUdpHeadroom);
  std::memcpy(buf.Append(payload.size()), payload.data(), payload.size());
  ASSERT_TRUE(BuildUdpPacket(buf, SockAddr{src, 5353}, SockAddr{dst, 53}));
  ASSERT_EQ(buf.size(), 40u + 8u + 5u);
  std::vector<uint8_t> pseudo(src.data(), src.data() + 16);
  pseudo.insert(pseudo.end(), dst.data(), dst.data() + 16);
  // The end of the pseudo header: a 32-bit length of 8 + 5 = 13, three zero bytes and protocol 17.
  for (uint8_t b : {0, 0, 0, 13, 0, 0, 0, 17}) pseudo.push_back(b);
  std::vector<uint8_t> udp(buf.data() + 40, buf.data() + buf.size());
  // The reference sum must see a zero checksum field, as the sender did when it computed the
  // value.
  udp[6] = udp[7] = 0;
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  const uint16_t want = static_cast<uint16_t>(~NaiveSum(pseudo));
  // The UDP checksum lies 6 bytes into the UDP header, at 40 + 6 = 46.
  EXPECT_EQ(buf.data()[46] << 8 | buf.data()[47], want);

  auto ip = ParseIp(buf.bytes(), true);
  ASSERT_TRUE(ip);
  auto d = ParseUdp(*ip, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dst_port, 53);
  // One flipped payload bit fails the check.
  buf.data()[50] ^= 1;
  // ParseIp still succeeds because an IPv6 header has no checksum of its own. Only ParseUdp can
  // notice the change, and its success with verification off shows that nothing but the checksum
  // is wrong.
  auto ip2 = ParseIp(buf.bytes(), true);
  ASSERT_TRUE(ip2);
  EXPECT_FALSE(ParseUdp(*ip2, true));
  EXPECT_TRUE(ParseUdp(*ip2, false));
}

// Both sizes come from the same 100 bytes of payload: 100 + 8 + 20 = 128 for IPv4 and 100 + 8 + 40
// = 148 for IPv6.
TEST(UdpPacket, ReplySizesAndHeaders) {
  BufferPool pool(2048, 1);
  std::vector<uint8_t> payload(100, 0xab);
  struct Case {
    const char* from;
    const char* to;
    size_t size;
  } cases[] = {{"8.8.8.8", "10.0.0.2", 128}, {"2001:db8::53", "fd00::2", 148}};
  for (const auto& c : cases) {
    PacketBuf buf = pool.Get(kUdpHeadroom);
    std::memcpy(buf.Append(payload.size()), payload.data(), payload.size());
    ASSERT_TRUE(BuildUdpPacket(buf, SockAddr{*IpAddr::Parse(c.from), 53}, SockAddr{*IpAddr::Parse(c.to), 40000}));
    ASSERT_EQ(buf.size(), c.size) << c.from;
    const uint8_t* p = buf.data();
    if (p[0] >> 4 == 4) {
      EXPECT_EQ(p[0], 0x45);
      // The IPv4 total length counts its own header, while the UDP length and the IPv6 payload
      // length do not; hence 128 here and 108 in the other two places.
      EXPECT_EQ(p[2] << 8 | p[3], 128);
      EXPECT_EQ(p[4] << 8 | p[5], 0);  // identification
      EXPECT_EQ(p[6] << 8 | p[7], 0);  // no flags, no offset
      EXPECT_EQ(p[8], 64);
      EXPECT_EQ(p[9], 17);
      std::vector<uint8_t> h(p, p + 20);
      // A header summed together with its correct checksum gives 0xffff.
      EXPECT_EQ(NaiveSum(h), 0xffff);
      EXPECT_EQ(p[24] << 8 | p[25], 108);  // UDP length
    } else {
      EXPECT_EQ(p[0], 0x60);
      EXPECT_EQ(p[4] << 8 | p[5], 108);
      EXPECT_EQ(p[6], 17);
      EXPECT_EQ(p[7], 64);
    }
    auto ip = ParseIp(buf.bytes(), true);
    ASSERT_TRUE(ip);
    auto d = ParseUdp(*ip, true);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->src_port, 53);
    EXPECT_EQ(d->dst_port, 40000);
    EXPECT_EQ(d->payload.size(), 100u);
  }
}

std::vector<uint8_t> Ipv4Udp(uint8_t first_byte = 0x45) {
  std::vector<uint8_t> p = {first_byte, 0, 0, 33,   0,    0, 0x40, 0, 64, 17, 0, 0,   10,  0,   0,   2,  10,
                            0,          0, 1, 0x9c, 0x40, 0, 53,   0, 13, 0,  0, 'h', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> h(p.begin(), p.begin() + 20);
  const uint16_t s = static_cast<uint16_t>(~NaiveSum(h));
  p[10] = static_cast<uint8_t>(s >> 8);
  p[11] = static_cast<uint8_t>(s);
  return p;
}

TEST(IpInput, HeaderChecks) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool verify;
    DropReason want;
  } cases[] = {
      {"good", [](auto&) {}, true, DropReason::kNone},
      {"version 5", [](auto& p) { p[0] = 0x55; }, true, DropReason::kBadVersion},
      {"version 0", [](auto& p) { p[0] = 0x05; }, true, DropReason::kBadVersion},
      {"header length 4 words", [](auto& p) { p[0] = 0x44; }, true, DropReason::kBadHeader},
      {"total length past the end", [](auto& p) { p[3] = 200; }, false, DropReason::kBadLength},
      {"total length inside the header", [](auto& p) { p[3] = 10; }, false, DropReason::kBadLength},
      {"truncated", [](auto& p) { p.resize(12); }, true, DropReason::kTooShort},
      {"bad header checksum", [](auto& p) { p[11] ^= 0xff; }, true, DropReason::kBadChecksum},
      {"bad header checksum, not verified", [](auto& p) { p[11] ^= 0xff; }, false, DropReason::kNone},
  };
  // The mutations run after the header checksum was written and leave it stale. A case that
  // verifies still gets its own reason because the size, version and header length are checked
  // before the sum.
  for (const auto& c : cases) {
    auto p = Ipv4Udp();
    c.mutate(p);
    // Left unset on purpose of the check below: ParseIp writes it on every path, with kNone for a
    // packet it accepts.
    DropReason why;
    auto ip = ParseIp(p, c.verify, &why);
    EXPECT_EQ(why, c.want) << c.name;
    EXPECT_EQ(ip.has_value(), c.want == DropReason::kNone) << c.name;
  }
}

TEST(IpInput, TrailingBytesAreCutToTotalLength) {
  auto p = Ipv4Udp();
  p.push_back(0);
  p.push_back(0);
  auto ip = ParseIp(p, true);
  ASSERT_TRUE(ip);
  // The vector holds 35 bytes but the header says 33, so 33 - 20 = 13 bytes are left for UDP.
  EXPECT_EQ(ip->transport.size(), 13u);
}

TEST(IpInput, Ipv6ExtensionHeadersAreWalked) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = 60;  // destination options
  p[7] = 64;
  const auto src = *IpAddr::Parse("fd00::2");
  const auto dst = *IpAddr::Parse("2001:db8::1");
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  // Destination options (8 bytes, padding), then an 8-byte UDP header with no payload.
  const uint8_t ext[8] = {17, 0, 1, 4, 0, 0, 0, 0};
  // The extension's length byte 0 stands for 8 bytes: next header and length, then one padding
  // option of 2 + 4 bytes that fills the rest.
  p.insert(p.end(), ext, ext + 8);
  const uint8_t udp[8] = {0x9c, 0x40, 0, 53, 0, 8, 0, 0};
  p.insert(p.end(), udp, udp + 8);
  // The payload length counts the extension header as well as the UDP header, 8 + 8.
  p[5] = 16;
  auto ip = ParseIp(p, true);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->protocol, 17);
  EXPECT_EQ(ip->transport.size(), 8u);
  EXPECT_EQ(ip->src, src);
  // A fragment header marks a fragment.
  p[6] = 44;
  // Overwrites the options header in place, so the sizes stay right. The offset word is 0x0001:
  // the flag alone makes the packet a fragment although its offset is 0.
  const uint8_t frag[8] = {17, 0, 0, 1, 0, 0, 0, 9};  // offset 0, more fragments
  std::memcpy(&p[40], frag, 8);
  ip = ParseIp(p, true);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->fragment);
  EXPECT_EQ(ip->frag_id, 9u);
}

// A link that accepts every packet and keeps a copy, so a test can look at the bytes after the
// write has returned.
class Capture : public LinkWriter {
 public:
  bool WritePacket(std::span<const uint8_t> p) override {
    packets.emplace_back(p.begin(), p.end());
    return true;
  }
  std::vector<std::vector<uint8_t>> packets;
};

TEST(StackUdp, DefaultHandlerAndRawReplies) {
  base::ManualClock clock;
  Capture link;
  Stack stack(clock, &link);
  std::vector<std::pair<FlowId, std::vector<uint8_t>>> got;
  // The return value tells the stack whether the datagram was taken; a refusal shows up in
  // udp_unhandled. The payload is copied because got is read after the handler has returned.
  stack.SetUdpHandler([&](const FlowId& f, std::span<const uint8_t> payload) {
    if (payload.empty()) return false;
    got.emplace_back(f, std::vector<uint8_t>(payload.begin(), payload.end()));
    return true;
  });
  // A zero IPv4 UDP checksum means none was sent.
  stack.Deliver(Ipv4Udp());
  ASSERT_EQ(got.size(), 1u);
  // The flow is seen from the stack's side: remote is the packet's source and local its
  // destination.
  EXPECT_EQ(got[0].first.remote.String(), "10.0.0.2:40000");
  EXPECT_EQ(got[0].first.local.String(), "10.0.0.1:53");
  EXPECT_EQ(std::string(got[0].second.begin(), got[0].second.end()), "hello");

  // An empty datagram is offered and refused.
  auto empty = Ipv4Udp();
  // Cutting the payload means mending both lengths, 28 for IP and 8 for UDP, and then the header
  // checksum. Otherwise the packet would be dropped before it reached the handler.
  empty.resize(28);
  empty[3] = 28;
  empty[25] = 8;
  empty[10] = empty[11] = 0;
  std::vector<uint8_t> h(empty.begin(), empty.begin() + 20);
  const uint16_t s = static_cast<uint16_t>(~NaiveSum(h));
  empty[10] = static_cast<uint8_t>(s >> 8);
  empty[11] = static_cast<uint8_t>(s);
  stack.Deliver(empty);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(stack.stats().udp_unhandled, 1u);

  // Version nibbles other than 4 and 6 never reach a handler.
  stack.Deliver(Ipv4Udp(0x75));
  stack.Deliver(Ipv4Udp(0x05));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(stack.stats().dropped_bad_version, 2u);
  // Nothing has been sent so far, so the one packet counted below can only be the raw reply.
  EXPECT_TRUE(link.packets.empty());

  // A raw reply from any address goes out as it is.
  std::vector<uint8_t> answer(100, 1);
  ASSERT_TRUE(stack.WriteRawUdp(answer, SockAddr{*IpAddr::Parse("1.1.1.1"), 53}, got[0].first.remote));
  ASSERT_EQ(link.packets.size(), 1u);
  EXPECT_EQ(link.packets[0].size(), 128u);
  // An IPv6 source cannot go with the flow's IPv4 remote address, so the call returns an error and
  // sends nothing.
  auto r = stack.WriteRawUdp(answer, SockAddr{*IpAddr::Parse("::1"), 53}, got[0].first.remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to write raw udp packet back to stack: address families differ");
}

// A whole UDP datagram from 10.0.0.2:40000 (or fd00::2) to port 53, as an IP packet.
std::vector<uint8_t> WholeUdp(bool v6, size_t size, uint8_t seed) {
  BufferPool pool(size + 100, 0);
  PacketBuf b = pool.Get(kUdpHeadroom);
  uint8_t* d = b.Append(size);
  // i * 13 alone would repeat every 256 bytes. Adding i >> 8 shifts each block by one more, so a
  // piece put back in the wrong place by a multiple of 256 is noticed too.
  for (size_t i = 0; i < size; i++) d[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  const SockAddr from{*IpAddr::Parse(v6 ? "fd00::2" : "10.0.0.2"), 40000};
  const SockAddr to{*IpAddr::Parse(v6 ? "fd00::1" : "10.0.0.1"), 53};
  EXPECT_TRUE(BuildUdpPacket(b, from, to));
  // The bytes are copied out because the buffer and its pool end with this function.
  return std::vector<uint8_t>(b.bytes().begin(), b.bytes().end());
}

// What the link says of a packet's checksum decides whether the stack checks it: a partial
// checksum (the kernel never computed it) and a verified one are trusted, the partial one
// only where it names the packet's own checksum field; anything else is checked, and a bad
// one is dropped before any handler sees the packet.
TEST(StackInput, ChecksumsAreCheckedUnlessTheLinkVouchesForThem) {
  enum class Sum { kGood, kBad, kPartial };
  struct Case {
    const char* name;
    Sum sum;
    RxChecksum::Kind kind;
    int start_shift;   // added to the transport header's offset in csum_start
    int offset_shift;  // added to the checksum field's offset in csum_offset
    bool taken;
  };
  // A partial mark stops the check only when start and offset name the real checksum field. With
  // either shifted, the packet is checked like an unmarked one and fails, since it holds only the
  // pseudo-header sum. The last case shows that a partial mark on a complete checksum does no
  // harm.
  const Case cases[] = {
      {"partial, field named", Sum::kPartial, RxChecksum::kPartial, 0, 0, true},
      {"partial, start elsewhere", Sum::kPartial, RxChecksum::kPartial, -4, 0, false},
      {"partial, offset elsewhere", Sum::kPartial, RxChecksum::kPartial, 0, 2, false},
      {"partial sum, nothing said", Sum::kPartial, RxChecksum::kUnknown, 0, 0, false},
      {"verified by the link, bad", Sum::kBad, RxChecksum::kValid, 0, 0, true},
      {"nothing said, bad", Sum::kBad, RxChecksum::kUnknown, 0, 0, false},
      {"nothing said, good", Sum::kGood, RxChecksum::kUnknown, 0, 0, true},
      {"said partial of a good one", Sum::kGood, RxChecksum::kPartial, 0, 0, true},
  };
  for (const bool v6 : {false, true}) {
    for (const bool tcp : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (v6 ? " IPv6" : " IPv4") + (tcp ? " TCP" : " UDP"));
        const size_t iph = v6 ? 40 : 20;
        // The checksum field lies 16 bytes into a TCP header and 6 bytes into a UDP header.
        const size_t field = tcp ? 16 : 6;
        std::vector<uint8_t> p;
        if (tcp) {
          const SockAddr from{*IpAddr::Parse(v6 ? "fd00::2" : "10.0.0.2"), 40000};
          const SockAddr to{*IpAddr::Parse(v6 ? "fd00::1" : "10.0.0.1"), 443};
          p = testpeer::MakeTcp(from, to, 1000, 0, kSyn, 65535, testpeer::SynOptions(1460, 7, true, false),
                                testpeer::Bytes(0));
        } else {
          p = WholeUdp(v6, 333, 9);
        }
        switch (c.sum) {
          case Sum::kGood:
            break;
          // For TCP the flipped bit is in the low byte of the destination port, for UDP in the
          // payload. No length field changes, so the packet stays well formed and only the
          // checksum can reject it.
          case Sum::kBad:
            // One bit of the transport header's ports or the payload flipped after the sum.
            p[iph + (tcp ? 3 : 20)] ^= 0x10;
            break;
          case Sum::kPartial: {
            // As the kernel leaves it: the pseudo-header sum alone in the field.
            std::vector<uint8_t> pseudo(p.begin() + (v6 ? 8 : 12), p.begin() + static_cast<long>(v6 ? 40 : 20));
            const size_t len = p.size() - iph;
            const uint8_t proto = tcp ? kProtoTcp : kProtoUdp;
            // One ending serves both families. The order of 16-bit words and words of zero make no
            // difference to the sum, so the layout need not match either real pseudo header as
            // long as the protocol stays in a low byte.
            pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, proto});
            const uint16_t ps = testpeer::NaiveFold(pseudo);
            testpeer::Put16(p, iph + field, ps);
            break;
          }
        }
        // Each combination gets a stack of its own, so the counters below start at zero.
        base::ManualClock clock;
        Capture link;
        Stack stack(clock, &link);
        int requests = 0, datagrams = 0;
        stack.SetTcpForwarder([&](const TcpRequest&) { requests++; });
        stack.SetUdpHandler([&](const FlowId&, std::span<const uint8_t>) {
          datagrams++;
          return true;
        });
        RxChecksum csum;
        csum.kind = c.kind;
        if (c.kind == RxChecksum::kPartial) {
          // start counts from the beginning of the IP packet and offset from start. For TCP over
          // IPv4 the right pair is 20 and 16; a shift of -4 makes start 16, which is inside the IP
          // header.
          csum.start = static_cast<uint16_t>(static_cast<int>(iph) + c.start_shift);
          csum.offset = static_cast<uint16_t>(static_cast<int>(field) + c.offset_shift);
        }
        stack.Deliver(p, csum);
        EXPECT_EQ(tcp ? requests : datagrams, c.taken ? 1 : 0);
        EXPECT_EQ(stack.stats().dropped_checksum, c.taken ? 0u : 1u);
        // Shows that the rejected packets were dropped for their checksum and not for their form.
        EXPECT_EQ(stack.stats().dropped_malformed, 0u);
      }
    }
  }
}

// A stack that verifies nothing takes every packet, whatever the link says.
TEST(StackInput, NoChecksumChecksWhenTurnedOff) {
  base::ManualClock clock;
  Capture link;
  StackOptions o;
  o.verify_checksums = false;
  Stack stack(clock, &link, o);
  int datagrams = 0;
  stack.SetUdpHandler([&](const FlowId&, std::span<const uint8_t>) {
    datagrams++;
    return true;
  });
  for (const bool v6 : {false, true}) {
    auto p = WholeUdp(v6, 100, 3);
    // Spoils the payload after the UDP checksum was computed; the IP header stays correct.
    p.back() ^= 1;
    stack.Deliver(p);
  }
  EXPECT_EQ(datagrams, 2);
  EXPECT_EQ(stack.stats().dropped_checksum, 0u);
}

// Cuts a whole packet into fragments of `piece` bytes of its IP payload (a multiple of 8).
std::vector<std::vector<uint8_t>> Fragment(const std::vector<uint8_t>& whole, size_t piece, uint32_t id) {
  const bool v6 = (whole[0] >> 4) == 6;
  const size_t hdr = v6 ? 40 : 20;
  // What is cut up is the IP payload, UDP header included, so 3000 bytes of data make 3008 here.
  // Only the first fragment carries the UDP header.
  const size_t total = whole.size() - hdr;
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; off < total; off += piece) {
    const size_t len = std::min(piece, total - off);
    const bool more = off + len < total;
    std::vector<uint8_t> f(whole.begin(), whole.begin() + static_cast<long>(hdr));
    if (v6) {
      // The fragment header takes over the next-header field, and the original protocol moves into
      // its first byte. The payload length must then count these 8 extra bytes.
      f[6] = 44;
      const size_t plen = 8 + len;
      f[4] = static_cast<uint8_t>(plen >> 8);
      f[5] = static_cast<uint8_t>(plen);
      // off is a multiple of 8, which leaves the low bits free for the flag: 1232 with more to
      // come is 0x04d1.
      const uint16_t fo = static_cast<uint16_t>(off | (more ? 1 : 0));
      const uint8_t fh[8] = {whole[6],
                             0,
                             static_cast<uint8_t>(fo >> 8),
                             static_cast<uint8_t>(fo),
                             static_cast<uint8_t>(id >> 24),
                             static_cast<uint8_t>(id >> 16),
                             static_cast<uint8_t>(id >> 8),
                             static_cast<uint8_t>(id)};
      f.insert(f.end(), fh, fh + 8);
    } else {
      const size_t tl = 20 + len;
      f[2] = static_cast<uint8_t>(tl >> 8);
      f[3] = static_cast<uint8_t>(tl);
      f[4] = static_cast<uint8_t>(id >> 8);
      f[5] = static_cast<uint8_t>(id);
      // IPv4 stores the offset in units of 8 bytes: 1232 / 8 = 154, which with the flag gives
      // 0x209a. Writing the whole word also clears any don't-fragment bit copied from the
      // original.
      const uint16_t fo = static_cast<uint16_t>((off / 8) | (more ? 0x2000 : 0));
      f[6] = static_cast<uint8_t>(fo >> 8);
      f[7] = static_cast<uint8_t>(fo);
      // The length, id and offset have changed, so the copied header checksum no longer fits and
      // is computed again from a zero field.
      f[10] = f[11] = 0;
      std::vector<uint8_t> h(f.begin(), f.begin() + 20);
      const uint16_t c = static_cast<uint16_t>(~NaiveSum(h));
      f[10] = static_cast<uint8_t>(c >> 8);
      f[11] = static_cast<uint8_t>(c);
    }
    f.insert(f.end(), whole.begin() + static_cast<long>(hdr + off), whole.begin() + static_cast<long>(hdr + off + len));
    out.push_back(std::move(f));
  }
  return out;
}

struct UdpSink {
  std::vector<std::vector<uint8_t>> got;
  // The handler keeps a pointer to this sink, so the sink must stay where it is while the stack
  // delivers.
  void Attach(Stack& s) {
    s.SetUdpHandler([this](const FlowId&, std::span<const uint8_t> p) {
      got.emplace_back(p.begin(), p.end());
      return true;
    });
  }
};

std::vector<uint8_t> UdpPayload(const std::vector<uint8_t>& whole) {
  const size_t hdr = ((whole[0] >> 4) == 6 ? 40 : 20) + 8;
  return std::vector<uint8_t>(whole.begin() + static_cast<long>(hdr), whole.end());
}

TEST(Reassembly, DatagramsComeTogetherInAnyOrder) {
  struct Case {
    const char* name;
    bool v6;
    std::vector<int> order;  // indexes into the fragments
  } cases[] = {
      {"v4 in order", false, {0, 1, 2}},
      {"v4 reversed", false, {2, 1, 0}},
      {"v4 with a duplicate", false, {1, 0, 1, 2}},
      {"v6 in order", true, {0, 1, 2}},
      {"v6 last first", true, {2, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    Capture link;
    Stack stack(clock, &link);
    UdpSink sink;
    sink.Attach(stack);
    const auto whole = WholeUdp(c.v6, 3000, 5);
    // 3008 bytes cut at 1232 give pieces of 1232, 1232 and 544. A full IPv6 fragment is then 40 +
    // 8 + 1232 = 1280 bytes.
    const auto frags = Fragment(whole, 1232, 77);
    ASSERT_EQ(frags.size(), 3u);
    for (int i : c.order) stack.Deliver(frags[static_cast<size_t>(i)]);
    // Exactly one delivery is expected, also when a piece arrives twice: an exact repeat is
    // tolerated, unlike the partial overlap in the next test.
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0], UdpPayload(whole));
    EXPECT_EQ(stack.stats().reassembled, 1u);
  }
}

// The steps share one stack and one clock, so each uses fragment ids of its own or waits until the
// earlier pieces have expired.
TEST(Reassembly, BoundsDropDatagrams) {
  base::ManualClock clock;
  Capture link;
  StackOptions o;
  o.reassembly_memory = 16 * 1024;
  Stack stack(clock, &link, o);
  UdpSink sink;
  sink.Attach(stack);
  const auto whole = WholeUdp(false, 3000, 1);
  const auto frags = Fragment(whole, 1024, 1);

  // Overlapping pieces drop the datagram, even when the rest arrives.
  auto overlap = Fragment(whole, 512, 2);
  stack.Deliver(Fragment(whole, 1024, 2)[0]);
  stack.Deliver(overlap[1]);  // 512..1024 overlaps 0..1024
  // All three pieces arrive again under the same id and still nothing is delivered, so the stack
  // has to remember that this datagram was dropped.
  for (auto& f : Fragment(whole, 1024, 2)) stack.Deliver(f);
  EXPECT_TRUE(sink.got.empty());

  // More pieces than one datagram may have.
  const auto tiny = Fragment(whole, 8, 3);
  // 3008 / 8 = 376 pieces, none of them overlapping; their number alone is the reason for the
  // drop.
  for (auto& f : tiny) stack.Deliver(f);
  EXPECT_TRUE(sink.got.empty());

  // Time runs out for an incomplete datagram, and its memory is released without traffic.
  stack.Deliver(frags[0]);
  stack.Deliver(frags[1]);
  EXPECT_GT(stack.stats().dropped_fragment, 0u);
  clock.Advance(30s);
  EXPECT_EQ(stack.reassembly_memory_in_use(), 0u);
  // The late piece finds its datagram gone and starts an incomplete one of its own, which the
  // second wait clears.
  stack.Deliver(frags[2]);
  EXPECT_TRUE(sink.got.empty());
  clock.Advance(30s);
  EXPECT_EQ(stack.reassembly_memory_in_use(), 0u);

  // Memory: incomplete datagrams beyond the budget make the oldest give way; a whole one
  // still comes through.
  for (uint32_t id = 100; id < 120; id++) stack.Deliver(Fragment(whole, 1024, id)[0]);
  // Twenty first pieces of 1024 bytes are 20480 bytes, more than the budget of 16384. The lower
  // bound shows that room is made by dropping some datagrams and not by emptying everything.
  EXPECT_LE(stack.reassembly_memory_in_use(), 16u * 1024u);
  EXPECT_GT(stack.reassembly_memory_in_use(), 8u * 1024u);
  for (auto& f : Fragment(whole, 1024, 200)) stack.Deliver(f);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0], UdpPayload(whole));
  clock.Advance(31s);
  EXPECT_EQ(stack.reassembly_memory_in_use(), 0u);
  // After all the drops and timeouts a fresh datagram still comes through.
  for (auto& f : Fragment(whole, 1024, 300)) stack.Deliver(f);
  EXPECT_EQ(sink.got.size(), 2u);
}

}  // namespace
}  // namespace platform::netstack
