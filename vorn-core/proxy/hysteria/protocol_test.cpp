/*
 * Checks the wire formats against literal bytes, and the splitting and reassembly of UDP messages,
 * without a network. Stream tests run a coroutine to its end against BytesConn, an in-memory
 * connection whose recorded writes can be fed to a second one, so that writer and reader are
 * tested against each other. Inputs are put together from Varint, Cat and Text, and table cases
 * name the expected end of the error text, or a null pointer for acceptance. UDP messages hold
 * spans, so the payload vectors stay in named locals that outlive the messages.
 */
#include "vorn-core/proxy/hysteria/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/testing/testing.h"
#include "vorn-core/transport/internet/hysteria/padding/padding.h"

namespace vorn::hysteria {
namespace {

using base::testkit::RunCo;

// Serves fixed bytes to readers (then end of stream) and records every write.
class BytesConn final : public base::Conn {
 public:
  // With no input the first Read already reports end of stream, which suits a connection that is
  // just written to.
  explicit BytesConn(std::vector<uint8_t> in = {}) : in_(in.begin(), in.end()) {}
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> buf) override {
    // The end is reported once the queue is empty, so a caller that wants 10 bytes when 3 are left
    // first gets those 3 and meets the end on its next Read.
    if (in_.empty()) co_return base::Fail(base::Eof());
    size_t n = std::min(buf.size(), in_.size());
    for (size_t i = 0; i < n; ++i) {
      buf[i] = in_.front();
      in_.pop_front();
    }
    co_return n;
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t> data) override {
    // One entry per call, so a test can tell a single write from several; the bytes are copied
    // because the span is borrowed from the caller.
    writes.emplace_back(data.begin(), data.end());
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  // Bytes not yet consumed; this shows whether a reader took more or less than its own message.
  size_t Left() const { return in_.size(); }
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::deque<uint8_t> in_;
};

// Goes through VarintAppend, so the inputs of the other tests rest on the encoder that VarintTest
// pins to literal bytes.
std::vector<uint8_t> Varint(uint64_t v) {
  std::vector<uint8_t> out;
  VarintAppend(out, v);
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the characters alone, with no length in front and no terminator; the caller adds the
// length as a Varint.
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(VarintTest, ShortestFormsAndTheirSizes) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> bytes;
  };
  // The values sit on both sides of each change of size: 63 and 64 for one and two bytes, 16383
  // and 16384 for two and four, 1073741823 and 1073741824 for four and eight. The top two bits of
  // the first byte give the size, so 0x401 becomes 0x44 0x01: the bits 01 for two bytes, then 14
  // bits of value.
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {0x401, {0x44, 0x01}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Varint(c.v), c.bytes) << c.v;
    auto back = VarintGet(c.bytes);
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(back->first, c.v);
    EXPECT_EQ(back->second, c.bytes.size());
  }
  // 0x80 announces four bytes and two are present, so the result is none and not a shortened
  // value.
  EXPECT_FALSE(VarintGet(std::vector<uint8_t>{0x80, 0x00}));
}

TEST(TCPRequestTest, RoundTripInOneWriteWithPadding) {
  BytesConn w;
  auto wr = RunCo(WriteTCPRequest(base::Context(), w, "example.com:443"));
  ASSERT_TRUE(wr && *wr);
  ASSERT_EQ(w.writes.size(), 1u);
  const auto& b = w.writes[0];
  // "example.com:443" has 15 characters and its length fits in one byte, so the address fills
  // bytes 1 to 15 and the padding length starts at offset 16.
  ASSERT_EQ(b[0], 15);
  auto pad = VarintGet(std::span<const uint8_t>(b).subspan(16));
  ASSERT_TRUE(pad);
  EXPECT_GE(pad->first, 64u);
  EXPECT_LT(pad->first, 512u);
  // The padding length must match what was really written: a padding of 100 has a two-byte length
  // and gives 16 + 2 + 100 = 118 bytes.
  EXPECT_EQ(b.size(), 16 + pad->second + pad->first);

  // Bytes after the request stay in the stream.
  BytesConn r(Cat({b, Text("rest")}));
  auto addr = RunCo(ReadTCPRequest(base::Context(), r));
  ASSERT_TRUE(addr && *addr);
  EXPECT_EQ(**addr, "example.com:443");
  // Exactly "rest" remains, so the reader has to consume the padding as well and must not read
  // ahead into the proxied data.
  EXPECT_EQ(r.Left(), 4u);
}

TEST(TCPRequestTest, AddressAndPaddingLengthBounds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: accepted
  };
  const std::string a2048(2048, 'a');
  // Both sides of the limits are tried: 2048 and 2049 for the address, 4096 and 4097 for the
  // padding. An empty address is refused, while a padding length of 0 is fine.
  const Case cases[] = {
      {"address 0", Cat({Varint(0), Varint(0)}), "invalid address length"},
      {"address 2049", Cat({Varint(2049), Text(std::string(2049, 'a')), Varint(0)}), "invalid address length"},
      {"address 2048", Cat({Varint(2048), Text(a2048), Varint(0)}), nullptr},
      {"padding 4096", Cat({Varint(3), Text("a:1"), Varint(4096), std::vector<uint8_t>(4096, 'x')}), nullptr},
      {"padding 4097", Cat({Varint(3), Text("a:1"), Varint(4097), std::vector<uint8_t>(4097, 'x')}),
       "invalid padding length"},
  };
  for (const auto& c : cases) {
    BytesConn r(c.bytes);
    auto got = RunCo(ReadTCPRequest(base::Context(), r));
    // The outer value belongs to RunCo and the inner one is the reader's result; checking them
    // apart keeps a run without a result from passing as a refusal.
    ASSERT_TRUE(got) << c.name;
    if (c.error) {
      ASSERT_FALSE(*got) << c.name;
      // Comparing just the ending leaves room for text that stands in front of the message.
      EXPECT_THAT(got->error().Text(), testing::EndsWith(c.error)) << c.name;
    } else {
      EXPECT_TRUE(*got) << c.name << ": " << got->error().Text();
    }
  }
}

TEST(TCPRequestTest, StreamEndingInsideAFieldReturnsTheReadError) {
  // The length promises 10 bytes and 3 follow, so the stream ends inside the address; that has to
  // be told apart from a clean end of stream.
  BytesConn r(Cat({Varint(10), Text("abc")}));
  auto got = RunCo(ReadTCPRequest(base::Context(), r));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(base::ErrorKind::kUnexpectedEof)) << got->error().Text();
}

TEST(TCPResponseTest, StatusMessageAndBounds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    const char* message;
    const char* error;
  };
  // Status 0 reads as ok, while 1 and 7 both read as a refusal. A refusal is still a successful
  // read: the result holds a value whose ok is false, and errors are kept for broken lengths.
  const Case cases[] = {
      {"accepted", Cat({{0}, Varint(0), Varint(0)}), true, "", nullptr},
      {"refused", Cat({{1}, Varint(2), Text("no"), Varint(0)}), false, "no", nullptr},
      {"status 7", Cat({{7}, Varint(0), Varint(0)}), false, "", nullptr},
      {"message 2049", Cat({{1}, Varint(2049), Text(std::string(2049, 'm')), Varint(0)}), false, "",
       "invalid message length"},
      {"padding 4097", Cat({{0}, Varint(0), Varint(4097), std::vector<uint8_t>(4097, 'x')}), false, "",
       "invalid padding length"},
  };
  for (const auto& c : cases) {
    BytesConn r(c.bytes);
    auto got = RunCo(ReadTCPResponse(base::Context(), r));
    ASSERT_TRUE(got) << c.name;
    if (c.error) {
      ASSERT_FALSE(*got) << c.name;
      EXPECT_THAT(got->error().Text(), testing::EndsWith(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(*got) << c.name << ": " << got->error().Text();
    EXPECT_EQ((*got)->ok, c.ok) << c.name;
    EXPECT_EQ((*got)->message, c.message) << c.name;
  }
}

TEST(TCPResponseTest, WrittenResponseReadsBack) {
  BytesConn w;
  auto wr = RunCo(WriteTCPResponse(base::Context(), w, false, "blocked"));
  ASSERT_TRUE(wr && *wr);
  ASSERT_EQ(w.writes.size(), 1u);
  BytesConn r(w.writes[0]);
  auto got = RunCo(ReadTCPResponse(base::Context(), r));
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->ok);
  EXPECT_EQ((*got)->message, "blocked");
  // A padding length smaller than the padding written would leave bytes here, and they would be
  // taken for proxied data.
  EXPECT_EQ(r.Left(), 0u);
}

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  // The pattern runs 1, 8, 15 and so on and repeats after 256 bytes, as 7 and 256 share no factor,
  // so shifted or swapped pieces show up in a comparison.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

TEST(UDPMessageTest, SerializeLeavesTheSessionBytesAndParsesBack) {
  const auto payload = Payload(10);
  UDPMessage m{.SessionID = 9, .PacketID = 0x1234, .FragID = 1, .FragCount = 3, .Addr = "1.2.3.4:53"};
  m.Data = payload;
  // Four bytes of session id, two of packet id, one each for fragment index and count make 8; then
  // one byte of address length and the 10 characters of the address. With 10 bytes of payload the
  // size is 29.
  EXPECT_EQ(m.HeaderSize(), 8u + 1 + 10);
  EXPECT_EQ(m.Size(), 29u);

  // One byte too small, and filled with 0xee so that even a partial write would be seen.
  std::vector<uint8_t> small(28, 0xee);
  EXPECT_EQ(m.Serialize(small), -1);
  EXPECT_EQ(small, std::vector<uint8_t>(28, 0xee));

  std::vector<uint8_t> buf(40, 0xee);
  ASSERT_EQ(m.Serialize(buf), 29);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
            (std::vector<uint8_t>{0xee, 0xee, 0xee, 0xee, 0x12, 0x34, 1, 3}));
  // Stamps the session id as a sender would, high byte first: 0, 0, 1, 2 reads back as 0x102, and
  // the 9 in the struct never reaches the buffer.
  buf[0] = 0;
  buf[1] = 0;
  buf[2] = 1;
  buf[3] = 2;
  // The format has no payload length, so the payload runs to the end of the span; passing all 40
  // bytes would add 11 bytes of filler to it.
  auto p = ParseUDPMessage(std::span<const uint8_t>(buf).first(29));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->SessionID, 0x102u);
  EXPECT_EQ(p->PacketID, 0x1234);
  EXPECT_EQ(p->FragID, 1);
  EXPECT_EQ(p->FragCount, 3);
  EXPECT_EQ(p->Addr, "1.2.3.4:53");
  EXPECT_EQ(std::vector<uint8_t>(p->Data.begin(), p->Data.end()), payload);
}

TEST(UDPMessageTest, ParseErrors) {
  const std::vector<uint8_t> head = {0, 0, 0, 1, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // At least one payload byte must follow the address: 2048 address bytes and one more pass,
  // whereas "a:1" with nothing behind it is refused. The last case stops after 5 of the 8 fixed
  // header bytes.
  const Case cases[] = {
      {"address 0", Cat({head, Varint(0), Text("x")}), "invalid address length"},
      {"address 2049", Cat({head, Varint(2049), Text(std::string(2050, 'a'))}), "invalid address length"},
      {"address 2048", Cat({head, Varint(2048), Text(std::string(2049, 'a'))}), nullptr},
      {"no payload", Cat({head, Varint(3), Text("a:1")}), "invalid message length"},
      {"address cut", Cat({head, Varint(10), Text("a:1")}), "invalid message length"},
      {"short header", {0, 0, 0, 1, 0}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = ParseUDPMessage(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), testing::EndsWith(c.error)) << c.name;
  }
}

UDPMessage Message(const std::vector<uint8_t>& payload) {
  UDPMessage m{.SessionID = 5, .PacketID = 77, .FragID = 0, .FragCount = 1, .Addr = "8.8.8.8:53"};
  // Data views the caller's vector, so passing a temporary would leave it dangling once the
  // statement ends.
  m.Data = payload;
  return m;
}

TEST(FragTest, SplitsAtTheLimit) {
  const auto p3000 = Payload(3000);
  const auto m = Message(p3000);  // header 19 bytes
  struct Case {
    const char* name;
    size_t payload;
    int max;
    std::vector<size_t> sizes;
  };
  // Each fragment repeats the 19-byte header, so a limit of 1200 leaves 1181 for payload, and 3000
  // bytes become 1181 + 1181 + 638. A limit of 29 leaves 10, so 2550 bytes fill 255 fragments and
  // one more byte is too many. A limit of 19 leaves nothing.
  const Case cases[] = {
      {"exactly max", 100, 119, {100}},
      {"one byte more", 101, 119, {100, 1}},
      {"3000 under 1200", 3000, 1200, {1181, 1181, 638}},
      {"header alone too big", 10, 19, {}},
      // The count has one byte: 255 fragments at most, else the packet is not sent.
      {"255 fragments", 2550, 29, std::vector<size_t>(255, 10)},
      {"256 fragments", 2551, 29, {}},
      {"512 fragments", 3000, 25, {}},
  };
  for (const auto& c : cases) {
    auto in = m;
    in.Data = std::span<const uint8_t>(p3000).first(c.payload);
    auto frags = FragUDPMessage(in, c.max);
    ASSERT_EQ(frags.size(), c.sizes.size()) << c.name;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].Data.size(), c.sizes[i]) << c.name;
      EXPECT_LE(frags[i].Size(), static_cast<size_t>(c.max)) << c.name;
      EXPECT_EQ(frags[i].PacketID, 77) << c.name;
      EXPECT_EQ(frags[i].Addr, "8.8.8.8:53") << c.name;
      // A message that fits comes back alone as it was, so the numbering is checked for real
      // splits.
      if (frags.size() > 1) {
        EXPECT_EQ(frags[i].FragID, i) << c.name;
        EXPECT_EQ(frags[i].FragCount, frags.size()) << c.name;
      }
      joined.insert(joined.end(), frags[i].Data.begin(), frags[i].Data.end());
    }
    if (!frags.empty()) {
      EXPECT_TRUE(std::equal(joined.begin(), joined.end(), in.Data.begin(), in.Data.end()));
    }
  }
}

// Each fragment goes through a datagram of its own, so reassembly sees parsed messages.
std::vector<uint8_t> Wire(const UDPMessage& m) {
  // Serialize skips the first four bytes, so the session id in these datagrams stays zero.
  std::vector<uint8_t> b(m.Size());
  EXPECT_EQ(m.Serialize(b), static_cast<int>(b.size()));
  return b;
}

TEST(DefragTest, ReassemblyOrderDuplicatesAndInterleaving) {
  const auto payload = Payload(3000);
  auto frags = FragUDPMessage(Message(payload), 1200);
  ASSERT_EQ(frags.size(), 3u);
  std::vector<std::vector<uint8_t>> wires;
  for (const auto& f : frags) wires.push_back(Wire(f));
  // Parses afresh on each call; the result's Data points into wires[i], which must stand until the
  // message has been fed.
  auto parsed = [&](size_t i) { return *ParseUDPMessage(wires[i]); };

  // Out of order, with a repeated fragment: the whole payload once, in order.
  Defragger d;
  EXPECT_FALSE(d.Feed(parsed(2)));
  EXPECT_FALSE(d.Feed(parsed(0)));
  // The repeat must not count as progress, or the packet would seem complete with fragment 1 still
  // absent.
  EXPECT_FALSE(d.Feed(parsed(0)));
  auto whole = d.Feed(parsed(1));
  ASSERT_TRUE(whole);
  // The result is renumbered as fragment 0 of 1, so it looks like a message that was never split.
  EXPECT_EQ(whole->FragID, 0);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_EQ(whole->Addr, "8.8.8.8:53");
  // The result owns its bytes: the datagrams may go.
  wires.clear();
  EXPECT_EQ(std::vector<uint8_t>(whole->Data.begin(), whole->Data.end()), payload);
  // A late copy of a fragment of the finished packet is a duplicate.
  EXPECT_FALSE(d.Feed(frags[1]));

  // Fragment 0 of A, fragment 0 of B, fragment 1 of A: nothing at all.
  const auto small = Payload(20);
  // A limit of 30 leaves 11 bytes after the header, so 20 bytes split into 11 and 9.
  auto a = FragUDPMessage(Message(small), 30);
  auto bm = Message(small);
  bm.PacketID = 78;
  auto b = FragUDPMessage(bm, 30);
  ASSERT_EQ(a.size(), 2u);
  Defragger d2;
  EXPECT_FALSE(d2.Feed(a[0]));
  EXPECT_FALSE(d2.Feed(b[0]));
  EXPECT_FALSE(d2.Feed(a[1]));
  // A's fragment 1 discarded B's partial packet in turn.
  EXPECT_FALSE(d2.Feed(b[1]));

  // Unfragmented messages pass through; a fragment index past the count is dropped.
  Defragger d3;
  auto one = Message(small);
  EXPECT_TRUE(d3.Feed(one));
  one.FragCount = 0;
  EXPECT_TRUE(d3.Feed(one));
  auto bad = a[0];
  // With a count of 2 the valid indexes are 0 and 1.
  bad.FragID = 2;
  EXPECT_FALSE(d3.Feed(bad));
}

}  // namespace
}  // namespace vorn::hysteria
