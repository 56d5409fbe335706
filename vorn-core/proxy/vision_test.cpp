/*
 * Checks Vision's padding, unpadding, record tracking and handshake filter against TLS records
 * built by hand, so that expected bytes can be worked out on paper. A scripted reader and a
 * collecting writer take the place of the outer layer, and an in-memory pipe that of the raw
 * socket. The parts meet in a shared TrafficState: tests that end padding through a writer pass a
 * ClientHello and then a ServerHello through the filter before application data is written. The
 * isUplink argument picks the half of the state in use: writers given true and readers given false
 * work on Outbound, a reader given true on Inbound.
 */
#include "vorn-core/proxy/vision.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/log/testutil.h"

namespace vorn::proxy {
namespace {

using buf::testing::AsBytes;

// The state and the writer get the same id, since a padded stream is recognised by these 16 bytes
// at its front.
const std::array<uint8_t, 16> kUser{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

buf::MultiBuffer mbOf(const std::string& s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, AsBytes(s));
  return mb;
}

// The result of Write is dropped, so the string has to fit a buffer from buf::New. The longest one
// passed is 8192 bytes; longer content goes through bigOf below.
buf::Buffer bufOf(const std::string& s) {
  buf::Buffer b = buf::New();
  (void)b.Write(AsBytes(s));
  return b;
}

// The two length bytes are big-endian and count the body alone: appData(300) has 0x01 0x2C there
// and is 305 bytes long. A different `fill` makes records tell apart in a comparison.
std::string appData(size_t n, char fill = 'a') {
  std::string r = {0x17, 0x03, 0x03, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  return r + std::string(n, fill);
}

// A ServerHello record with a 32-byte session id, the given suite and, for TLS 1.3, the
// supported_versions extension.
std::string serverHello(uint16_t cipher, bool tls13) {
  // With tls13 the body is 118 bytes, the handshake message 122 and the record 127; without it
  // each is 6 less. The suite lies at offset 76 of the record: 5 + 4 + 2 + 32 + 1 + 32.
  std::string body;
  body += {0x03, 0x03};
  body += std::string(32, 'r');
  body += static_cast<char>(32);
  body += std::string(32, 's');
  body += {static_cast<char>(cipher >> 8), static_cast<char>(cipher & 0xFF), 0x00};
  std::string ext;
  if (tls13) ext = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  // A key_share extension is added in both forms, so the two differ just in supported_versions
  // (and the lengths), which is what the filter has to tell TLS 1.3 from 1.2 by.
  ext += {0x00, 0x33, 0x00, 0x24};
  ext += std::string(0x24, 'k');
  body += {static_cast<char>(ext.size() >> 8), static_cast<char>(ext.size() & 0xFF)};
  body += ext;
  // The top byte of the 3-byte handshake length is fixed at zero, which holds as long as the body
  // stays under 65536 bytes.
  std::string hs = {0x02, 0x00, static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xFF)};
  hs += body;
  std::string rec = {0x16, 0x03, 0x03, static_cast<char>(hs.size() >> 8), static_cast<char>(hs.size() & 0xFF)};
  return rec + hs;
}

// `n` is the size of the whole record, header included: clientHello(100) carries the length 95,
// the type byte and 94 filler bytes. It must be at least 6, or n - 6 wraps around.
std::string clientHello(size_t n) {
  std::string s = {0x16, 0x03, 0x01, static_cast<char>((n - 5) >> 8), static_cast<char>((n - 5) & 0xFF), 0x01};
  return s + std::string(n - 6, 'c');
}

// Collects the lists written.
class memWriter final : public buf::Writer {
 public:
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // One entry per call, with the buffers of the list joined, so a test can count the writes as
    // well as compare their bytes.
    writes.push_back(mb.String());
    buf::ReleaseMulti(mb);
    co_return base::Ok();
  }
  std::vector<std::string> writes;
};

// Hands out the scripted reads, then the end of stream.
class listReader final : public buf::Reader {
 public:
  explicit listReader(std::deque<std::string> reads) : reads_(std::move(reads)) {}
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult r;
    if (reads_.empty()) {
      // The end of stream travels in `err` of a successful result. Read loops therefore add `mb`
      // first and look at `err` after.
      r.err = base::Eof();
      co_return r;
    }
    r.mb = mbOf(reads_.front());
    reads_.pop_front();
    co_return r;
  }

 private:
  std::deque<std::string> reads_;
};

struct blockHead {
  uint8_t command;
  int content;
  int padding;
};
// `at` is the offset of the command byte: 16 in a writer's first block, behind the user id, and 0
// in a block without one. The casts to uint8_t keep a length byte of 0x80 or more from turning
// negative.
blockHead headAt(const std::string& s, size_t at) {
  return {static_cast<uint8_t>(s[at]), (static_cast<uint8_t>(s[at + 1]) << 8) | static_cast<uint8_t>(s[at + 2]),
          (static_cast<uint8_t>(s[at + 3]) << 8) | static_cast<uint8_t>(s[at + 4])};
}

class VisionTest : public buf::testing::PoolBalanced {};

TEST_F(VisionTest, FirstClientHelloWriteIsLongPadded) {
  // The padding length is random, so the bounds are tried 50 times. The state and the writer are
  // new in each round because the user id leads a writer's first block alone.
  for (int round = 0; round < 50; ++round) {
    auto state = std::make_shared<TrafficState>(kUser);
    auto sink = std::make_shared<memWriter>();
    VisionWriter w(sink, state, true, base::Context(), nullptr, nullptr, kUser, {900, 500, 900, 256});
    const std::string hello = clientHello(100);
    ASSERT_TRUE(base::testkit::RunCo(w.WriteMultiBuffer(mbOf(hello))));
    ASSERT_EQ(sink->writes.size(), 1u);
    const std::string& out = sink->writes[0];
    ASSERT_EQ(out.substr(0, 16), std::string(kUser.begin(), kUser.end()));
    const blockHead h = headAt(out, 16);
    EXPECT_EQ(h.command, CommandPaddingContinue);
    EXPECT_EQ(h.content, 100);
    // With the seed {900, 500, 900, 256} the range is 900 - 100 content bytes plus 0 to 499, so
    // 800 to 1299. The content is hidden by the total, which stays between 900 and 1399.
    EXPECT_GE(h.padding, 800);
    EXPECT_LE(h.padding, 1299);
    EXPECT_EQ(out.size(), 16u + 5 + 100 + h.padding);
    // 16 id bytes and 5 header bytes put the content at 21, and 100 content bytes put the padding
    // at 121.
    EXPECT_EQ(out.substr(21, 100), hello);
    EXPECT_EQ(out.substr(121), std::string(h.padding, '\0'));
    // Nothing here calls the filter, so the flag shows that the writer runs it on what it writes.
    EXPECT_TRUE(state->IsTLS.load());
  }
}

TEST_F(VisionTest, PaddingOnlyBlockAndShortPadding) {
  std::optional<std::array<uint8_t, 16>> user = kUser;
  buf::Buffer b =
      VisionPadding(buf::Buffer(), CommandPaddingContinue, user, true, base::Context(), {900, 500, 900, 256});
  // VisionPadding empties the optional once the id is written. The calls below pass the same
  // variable, which is why their headers start at offset 0.
  EXPECT_FALSE(user.has_value());
  const std::string s = b.String();
  const blockHead h = headAt(s, 16);
  EXPECT_EQ(h.content, 0);
  EXPECT_GE(h.padding, 900);
  EXPECT_LE(h.padding, 1399);
  // Without long padding, or content of 900 bytes and more: 0 to 255.
  buf::Buffer c = VisionPadding(bufOf(std::string(1000, 'x')), CommandPaddingEnd, user, true, base::Context(),
                                {900, 500, 900, 256});
  const blockHead hc = headAt(c.String(), 0);
  EXPECT_EQ(hc.command, CommandPaddingEnd);
  EXPECT_EQ(hc.content, 1000);
  EXPECT_LT(hc.padding, 256);
  // Capped so the block fits one buffer.
  buf::Buffer big = VisionPadding(bufOf(std::string(8171, 'x')), 0, user, false, base::Context(), {900, 500, 900, 256});
  // 5 header bytes and 8171 content bytes make 8176 and leave no room for padding. The 16 bytes up
  // to 8192 are what a user id would take in a first block.
  EXPECT_EQ(big.Len(), 8176);
}

TEST_F(VisionTest, ReshapeSplitsLongBuffers) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<int32_t> lens;
  };
  // The cut goes in front of a record header when a usable one is found, here 8000 + 192, and at
  // 4096 otherwise.
  std::string at8000(8192, 'x');
  at8000.replace(8000, 3, "\x17\x03\x03");
  // A header at offset 10 lies before 21 and is passed over, so the buffer is cut at 4096.
  std::string early(8192, 'x');
  early.replace(10, 3, "\x17\x03\x03");
  std::string falseStarts = at8000;  // 0x17 bytes after the header that start no header
  falseStarts.replace(8100, 3, "\x17\x03\x04");
  falseStarts.replace(8190, 2, "\x17\x03");
  // A cut at 8189 would leave a first piece above the 8171 bytes a padding block holds, so this
  // header cannot be used either.
  std::string late(8192, 'x');
  late.replace(8189, 3, "\x17\x03\x03");
  const std::vector<Case> cases = {
      {"record at 8000", at8000, {8000, 192}},
      {"no record", std::string(8192, 'x'), {4096, 4096}},
      {"record before 21", early, {4096, 4096}},
      {"8170 bytes stay", std::string(8170, 'x'), {8170}},
      {"8171 bytes split", std::string(8171, 'x'), {4096, 4075}},
      {"false starts after the record", falseStarts, {8000, 192}},
      {"record in the last three bytes", late, {4096, 4096}},
  };
  // Buffers longer than a standard block (a reader may hand out larger ones): every byte is
  // kept, each piece fits one padded block.
  std::string records40k;
  // The three marker bytes are followed by letters, not by a real length: the cut is placed by the
  // marker alone.
  for (int i = 0; i < 5; ++i) records40k += std::string("\x17\x03\x03", 3) + std::string(8000 - 3, char('a' + i));
  std::string plain20k(20000, 'y');
  // The pattern repeats after 23 bytes and 4096 is 178 * 23 + 2, so pieces that are swapped or
  // dropped change the joined string.
  for (size_t i = 0; i < plain20k.size(); ++i) plain20k[i] = static_cast<char>('a' + i % 23);
  // Cutting goes on while 8171 bytes or more are left: 20000 - 3 * 4096 is 7712, which stays
  // whole, and 16341 - 2 * 4096 is 8149, which does too.
  const std::vector<Case> large = {
      {"20000 bytes, no record", plain20k, {4096, 4096, 4096, 7712}},
      {"five records of 8000", records40k, {8000, 8000, 8000, 8000, 8000}},
      {"16384 bytes", std::string(16384, 'z'), {4096, 4096, 4096, 4096}},
      {"two blocks less one byte", std::string(2 * 8171 - 1, 'w'), {4096, 4096, 8149}},
  };
  auto bigOf = [](const std::string& s) {
    buf::Buffer b = buf::NewWithSize(static_cast<int32_t>(s.size()));
    (void)b.Write(AsBytes(s));
    return b;
  };
  for (const Case& c : large) {
    buf::MultiBuffer mb;
    // A short buffer in front has to keep its place and its bytes. The loop over the lengths
    // starts at 1 to leave it out.
    mb.push_back(bufOf("head"));
    mb.push_back(bigOf(c.content));
    mb = ReshapeMultiBuffer(base::Context(), std::move(mb));
    std::vector<int32_t> lens;
    for (size_t i = 1; i < mb.size(); ++i) lens.push_back(mb[i].Len());
    EXPECT_EQ(lens, c.lens) << c.name;
    EXPECT_EQ(mb.String(), "head" + c.content) << c.name;
  }
  for (const Case& c : cases) {
    buf::MultiBuffer mb;
    mb.push_back(bufOf(c.content));
    mb = ReshapeMultiBuffer(base::Context(), std::move(mb));
    std::vector<int32_t> lens;
    for (const auto& b : mb) lens.push_back(b.Len());
    EXPECT_EQ(lens, c.lens) << c.name;
    EXPECT_EQ(mb.String(), c.content) << c.name;
  }
}

TEST_F(VisionTest, CompleteRecordCases) {
  struct Case {
    std::string bytes;
    bool complete;
  };
  // The explicit length is needed because the literal holds a zero byte, at which a plain
  // conversion from a C string would stop.
  const std::string five = std::string("\x17\x03\x03\x00\x05", 5);
  // A record with an empty body, a body one byte short, a lone piece of a header and a handshake
  // record all count as incomplete. An empty list counts as complete, so callers that need data
  // must check for that themselves.
  const std::vector<Case> cases = {
      {five + "12345", true},
      {five + "1234", false},
      {std::string("\x17\x03\x03\x00\x00", 5), false},
      {five + "12345" + five + "abcde", true},
      {five + "12345" + "\x17\x03", false},
      {std::string("\x16\x03\x03\x00\x01", 5) + "x", false},
      {"", true},
  };
  for (const Case& c : cases) {
    buf::MultiBuffer mb = mbOf(c.bytes);
    EXPECT_EQ(IsCompleteRecord(mb), c.complete) << c.bytes.size();
  }
  // A record split over two buffers still counts.
  buf::MultiBuffer split;
  split.push_back(bufOf(five + "12"));
  split.push_back(bufOf("345"));
  EXPECT_TRUE(IsCompleteRecord(split));
  // So does a header split over buffers, with an empty buffer between.
  buf::MultiBuffer header;
  header.push_back(bufOf(five + "12345" + "\x17\x03"));
  header.push_back(bufOf(""));
  header.push_back(bufOf(std::string("\x03\x00\x02", 3) + "ab"));
  EXPECT_TRUE(IsCompleteRecord(header));
  // One more byte after two whole records is the start of a header, and that alone turns the
  // answer to false.
  header.push_back(bufOf("\x17"));
  EXPECT_FALSE(IsCompleteRecord(header));
}

TEST_F(VisionTest, FilterFindsTls13AndTheCipher) {
  struct Case {
    uint16_t cipher;
    bool tls13;
    bool direct;
    std::string log;
  };
  // Direct copy needs both supported_versions and a suitable suite: 0x1305 is a TLS 1.3 suite but
  // is refused, and 0xC02F is no TLS 1.3 suite at all. The last row has the same suite without the
  // extension and is logged as TLS 1.2.
  const std::vector<Case> cases = {
      {0x1301, true, true, "TLS_AES_128_GCM_SHA256"},    {0x1303, true, true, "TLS_CHACHA20_POLY1305_SHA256"},
      {0x1305, true, false, "TLS_AES_128_CCM_8_SHA256"}, {0xC02F, true, false, "Old cipher: c02f"},
      {0xC02F, false, false, "found tls 1.2!"},
  };
  for (const Case& c : cases) {
    log::testing::LogCapture logs;
    TrafficState s(kUser);
    VisionFilterTls(mbOf(serverHello(c.cipher, c.tls13)), s, base::Context());
    EXPECT_EQ(s.Cipher.load(), c.cipher);
    EXPECT_EQ(s.EnableDirectCopy.load(), c.direct) << c.cipher;
    EXPECT_TRUE(s.IsTLS12orAbove.load());
    // The count starts at 8 and drops to 0 as soon as the ServerHello settles the matter, so the
    // filter does not use up the remaining packets.
    EXPECT_EQ(s.NumberOfPacketToFilter.load(), 0);
    bool seen = false;
    for (const auto& l : logs.Lines()) seen = seen || l.find(c.log) != std::string::npos;
    EXPECT_TRUE(seen) << c.log;
  }
}

TEST_F(VisionTest, Ccm8ServerHelloEndsPaddingWithoutDirectCopy) {
  auto state = std::make_shared<TrafficState>(kUser);
  // Both hellos go in before the writer exists; it learns of them through the shared state, as it
  // would from the task of the other direction.
  VisionFilterTls(mbOf(clientHello(200)), *state, base::Context());
  VisionFilterTls(mbOf(serverHello(0x1305, true)), *state, base::Context());
  ASSERT_FALSE(state->EnableDirectCopy.load());
  auto sink = std::make_shared<memWriter>();
  VisionWriter w(sink, state, true, base::Context(), nullptr, nullptr, kUser, {900, 500, 900, 256});
  ASSERT_TRUE(base::testkit::RunCo(w.WriteMultiBuffer(mbOf(appData(50)))));
  ASSERT_EQ(sink->writes.size(), 1u);
  // The content is one whole application-data record, so padding ends here; without
  // EnableDirectCopy the command is 1 and the writer stays on the outer layer.
  EXPECT_EQ(headAt(sink->writes[0], 16).command, CommandPaddingEnd);
  EXPECT_FALSE(state->Outbound.IsPadding);
  EXPECT_FALSE(state->Outbound.UplinkWriterDirectCopy.load());
  // Later writes pass unpadded.
  ASSERT_TRUE(base::testkit::RunCo(w.WriteMultiBuffer(mbOf("plain"))));
  EXPECT_EQ(sink->writes[1], "plain");
}

TEST_F(VisionTest, Tls13ServerHelloEndsPaddingWithTheDirectCommand) {
  auto state = std::make_shared<TrafficState>(kUser);
  VisionFilterTls(mbOf(clientHello(200)), *state, base::Context());
  VisionFilterTls(mbOf(serverHello(0x1301, true)), *state, base::Context());
  auto sink = std::make_shared<memWriter>();
  VisionWriter w(sink, state, true, base::Context(), nullptr, nullptr, kUser, {900, 500, 900, 256});
  // Each buffer becomes a block of its own, and the command that ends padding has to sit on the
  // last one, or the peer would leave padding with a block still to come.
  buf::MultiBuffer mb;
  mb.push_back(bufOf(appData(30)));
  mb.push_back(bufOf(appData(40)));
  ASSERT_TRUE(base::testkit::RunCo(w.WriteMultiBuffer(std::move(mb))));
  const std::string& out = sink->writes[0];
  const blockHead first = headAt(out, 16);
  EXPECT_EQ(first.command, CommandPaddingContinue);
  // The second block starts right after the first one's padding and has no user id: 16 + 5 + 35 +
  // P.
  const blockHead second = headAt(out, 16 + 5 + first.content + first.padding);
  EXPECT_EQ(second.command, CommandPaddingDirect);
  // The list holds whole records, so nothing is left over for the raw connection, which is null in
  // this test.
  EXPECT_TRUE(state->Outbound.UplinkWriterDirectCopy.load());
}

TEST_F(VisionTest, UnpaddingAcrossReads) {
  const std::string user(kUser.begin(), kUser.end());
  const std::string content = buf::testing::Pattern(40);
  // First block: command 0, 40 content bytes, 7 padding; second block: command 1, 5 bytes,
  // 0 padding, then plain bytes in the same buffer.
  std::string block1 = user + std::string("\x00\x00\x28\x00\x07", 5) + content + std::string(7, '\0');
  // The first block is 16 + 5 + 40 + 7 = 68 bytes and the second 10. After command 1 the reader
  // has to pass PLAIN through although it shares a buffer with the block.
  std::string block2 = std::string("\x01\x00\x05\x00\x00", 5) + "hello" + "PLAIN";
  const std::string all = block1 + block2;
  struct Case {
    std::string name;
    std::vector<size_t> cuts;
  };
  // The cuts at 31 and 50 split the content into 10, 19 and 11 bytes. The cut at 70 leaves 2 of
  // the 5 header bytes in the first read, so the counter for the command has to carry over.
  const std::vector<Case> cases = {
      {"whole", {}},
      {"id, header and 10 content bytes; more content; the rest", {31, 50}},
      {"header of the second block over two reads", {block1.size() + 2}},
      {"byte by byte after the first 21 bytes", {}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> cuts = c.cuts;
    // An empty cut list has two meanings, told apart by the name: renaming "whole" would turn it
    // into a second byte-by-byte case.
    if (c.cuts.empty() && c.name != "whole") {
      // The first read keeps 21 bytes, since the user id and the first header are recognised only
      // when they arrive together.
      for (size_t i = 21; i < all.size(); ++i) cuts.push_back(i);
    }
    std::deque<std::string> reads;
    size_t at = 0;
    for (size_t cut : cuts) {
      reads.push_back(all.substr(at, cut - at));
      at = cut;
    }
    reads.push_back(all.substr(at));
    reads.push_back("LATER");
    auto state = std::make_shared<TrafficState>(kUser);
    // With no packets left to filter, the handshake watch plays no part here.
    state->NumberOfPacketToFilter = 0;
    VisionReader r(std::make_shared<listReader>(reads), state, false, base::Context(), nullptr, nullptr, nullptr);
    std::string got;
    for (;;) {
      auto res = base::testkit::RunCo(r.ReadMultiBuffer());
      ASSERT_TRUE(res);
      got += res->mb.String();
      buf::ReleaseMulti(res->mb);
      if (res->err) break;
    }
    EXPECT_EQ(got, content + "hello" + "PLAIN" + "LATER") << c.name;
    EXPECT_FALSE(state->Outbound.WithinPaddingBuffers) << c.name;
  }
}

TEST_F(VisionTest, UnpaddingNeedsTheUserIdAndAFullHeader) {
  const std::string user(kUser.begin(), kUser.end());
  {
    // 20 bytes are one short of an id and a header, so the data is not taken for a padded stream
    // and the counters stay at -1.
    TrafficState s(kUser);
    buf::Buffer b = VisionUnpadding(bufOf(user + "abcd"), s, false, base::Context());
    EXPECT_EQ(b.Len(), 20);  // passes untouched
    EXPECT_EQ(s.Outbound.RemainingCommand, -1);
  }
  {
    // Exactly 21 bytes are enough. The header is used up, nothing is left to hand on, and the one
    // content byte it announces is awaited from the next buffer.
    TrafficState s(kUser);
    buf::Buffer b = VisionUnpadding(bufOf(user + std::string("\x00\x00\x01\x00\x00", 5)), s, false, base::Context());
    EXPECT_EQ(b.Len(), 0);
    EXPECT_EQ(s.Outbound.RemainingContent, 1);
  }
  {
    // These 29 bytes are long enough, so it is the missing user id that lets them pass.
    TrafficState s(kUser);
    buf::Buffer b = VisionUnpadding(bufOf("not vision at all, just bytes"), s, false, base::Context());
    EXPECT_EQ(b.String(), "not vision at all, just bytes");
  }
}

TEST_F(VisionTest, DirectCommandTakesOverPendingInput) {
  class fakePending final : public PendingInput {
   public:
    // The two sources return different bytes so that the order shows: the block's content first,
    // then TakeInput, then TakeRawInput. Any other order would scramble the inner stream at the
    // switch.
    std::vector<uint8_t> TakeInput() override { return {'i', 'n'}; }
    std::vector<uint8_t> TakeRawInput() override { return {'r', 'a', 'w'}; }
  };
  const std::string user(kUser.begin(), kUser.end());
  auto state = std::make_shared<TrafficState>(kUser);
  auto ob = std::make_shared<session::Outbound>();
  ob->CanSpliceCopy = 2;
  // The block has 2 content bytes and 1 padding byte, and its command 2 makes the reader collect
  // the pending input within the same read.
  VisionReader r(std::make_shared<listReader>(std::deque<std::string>{user + std::string("\x02\x00\x02\x00\x01", 5) +
                                                                      "ok" + std::string(1, '\0')}),
                 state, false, base::Context(), nullptr, std::make_shared<fakePending>(), ob);
  auto res = base::testkit::RunCo(r.ReadMultiBuffer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->mb.String(), "okinraw");
  buf::ReleaseMulti(res->mb);
  EXPECT_TRUE(state->Outbound.DownlinkReaderDirectCopy.load());
  // No inbound connection in the context: the mark stays.
  EXPECT_EQ(ob->CanSpliceCopy.Load(), 2);
}

TEST_F(VisionTest, RecordWalkFindsTheLastWholeApplicationRecord) {
  struct Case {
    std::string name;
    std::vector<std::string> feeds;
    std::vector<int64_t> want;
  };
  const std::string a10 = appData(10);  // 15 bytes
  const std::string hs = std::string("\x16\x03\x03\x00\x04", 5) + "hhhh";
  const std::string ccs = std::string("\x14\x03\x03\x00\x01\x01", 6);
  // Offsets count from the start of the current write: a 15-byte record cut after 7 bytes ends at
  // 8 in the second. In the fourth case 6 bytes finish the first record and 9 make the next, so
  // the answer is 15 and the 3 header bytes after it stay out. The length 0x4801 is 18433, one
  // above 16384 + 2048.
  const std::vector<Case> cases = {
      {"one whole record", {a10}, {15}},
      {"a record over two writes", {a10.substr(0, 7), a10.substr(7)}, {0, 8}},
      {"a header over two writes", {a10 + "\x17\x03", std::string("\x03\x00\x02", 3) + "ab"}, {15, 5}},
      {"inside a record, two more, a partial one",
       {a10.substr(0, 9), a10.substr(9) + appData(4) + appData(6).substr(0, 3)},
       {0, 6 + 9}},
      {"a write that ends inside its first record", {a10.substr(0, 3), a10.substr(3, 5), a10.substr(8)}, {0, 0, 7}},
      {"handshake records first: not in that write", {clientHello(40), ccs + a10, a10 + a10.substr(0, 4)}, {0, 0, 15}},
      {"a handshake record under way", {hs.substr(0, 6), hs.substr(6) + a10, a10}, {0, 0, 15}},
      {"not records at all", {"GET / HTTP/1.1\r\n\r\n", a10}, {0, 0}},
      {"an empty record", {std::string("\x17\x03\x03\x00\x00", 5), a10}, {0, 0}},
      {"a record over the largest size", {std::string("\x17\x03\x03\x48\x01", 5) + "x", a10}, {0, 0}},
  };
  for (const Case& c : cases) {
    // One walk serves all writes of a case, because it has to remember a header or body that is
    // still under way.
    RecordWalk walk;
    std::vector<int64_t> got;
    for (const std::string& f : c.feeds) {
      buf::MultiBuffer mb;
      // Buffers of 4 bytes, so that headers and records cross them.
      for (size_t at = 0; at < f.size(); at += 4) mb.push_back(bufOf(f.substr(at, 4)));
      got.push_back(walk.Feed(mb));
      buf::ReleaseMulti(mb);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The uplink writer over a TLS 1.3 inner connection, without random padding (a seed of
// zeros pads nothing): what goes through the outer layer and what goes raw, byte for byte.
class VisionSplitTest : public VisionTest {
 protected:
  // `padded` joins what reached the outer writer; `raw` is what came out at the far end of the
  // pipe.
  struct Channels {
    std::string padded;
    std::string raw;
  };

  // Writes `writes` in order (after the inner ClientHello, and the ServerHello seen on the
  // downlink); `cipher` is the inner suite.
  Channels run(const std::vector<std::string>& writes, uint16_t cipher = 0x1301) {
    base::testkit::Loop loop;
    base::testkit::PipeOptions po;
    po.clock = &loop.clock();
    // The far end is read after all writes are done, so the window has to hold the whole raw
    // stream; with a small one a write could wait for a reader that has not started.
    po.window = 8 << 20;
    auto [near, far] = base::testkit::Pipe(po);
    auto state = std::make_shared<TrafficState>(kUser);
    auto sink = std::make_shared<memWriter>();
    VisionWriter w(sink, state, true, base::Context(), near, nullptr, kUser, {0, 0, 0, 0});
    EXPECT_TRUE(base::testkit::RunCo(loop, w.WriteMultiBuffer(mbOf(clientHello(40)))));
    // The ServerHello comes between the ClientHello and the other writes. Until then the writer
    // cannot know the suite and keeps padding.
    VisionFilterTls(mbOf(serverHello(cipher, true)), *state, base::Context());
    for (const std::string& x : writes) EXPECT_TRUE(base::testkit::RunCo(loop, w.WriteMultiBuffer(mbOf(x))));
    // Closing the near end lets readAll finish.
    near->Close();
    Channels out;
    for (const std::string& x : sink->writes) out.padded += x;
    auto raw = base::testkit::RunCo(loop, readAll(far));
    if (raw) out.raw = *raw;
    return out;
  }

  static boost::asio::awaitable<std::string> readAll(base::ConnPtr c) {
    std::string all;
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await c->Read(base::Context(), b);
      // An error ends the loop just like the end of stream, so a broken pipe shows up as missing
      // bytes in the comparison.
      if (!n || *n == 0) break;
      all.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    co_return all;
  }

  // The padding length is written as zero, which matches the zero seed used by the split tests.
  // Any other seed would make the expected bytes unpredictable.
  static std::string block(uint8_t command, const std::string& content) {
    return std::string{static_cast<char>(command), static_cast<char>(content.size() >> 8),
                       static_cast<char>(content.size() & 0xFF), 0, 0} +
           content;
  }
};

TEST_F(VisionSplitTest, AWriteEndsPaddingAtItsLastWholeRecord) {
  const std::string user(kUser.begin(), kUser.end());
  const std::string hello = user + block(CommandPaddingContinue, clientHello(40));
  const std::string ccs = std::string("\x14\x03\x03\x00\x01\x01", 6);
  // With their headers the records take 25, 305, 505 and 69 bytes. The first write of the cases
  // starts with ccs, which is no application data, so padding cannot end in it.
  const std::string fin = appData(20), a = appData(300), b = appData(500), c = appData(64);
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string padded;  // after the ClientHello's block
    std::string raw;
  };
  const std::vector<Case> cases = {
      // What the writer always did: a write of whole records ends padding.
      {"writes on the records", {ccs + fin, a, b + c}, block(0, ccs + fin) + block(2, a), b + c},
      // The same stream read with a cut inside `b`: the peer sees what it saw above.
      {"a write cut inside a record",
       {ccs + fin, a + b.substr(0, 100), b.substr(100) + c},
       block(0, ccs + fin) + block(2, a),
       b + c},
      // A write that starts inside a record: where the records lie is known from the start.
      {"writes that start inside records",
       {ccs + fin + a.substr(0, 50), a.substr(50) + b.substr(0, 7), b.substr(7) + c},
       block(0, ccs + fin + a.substr(0, 50)) + block(2, a.substr(50)),
       b + c},
      {"no record ends before the last write",
       {ccs + fin.substr(0, 9), fin.substr(9, 4), fin.substr(13) + a.substr(0, 1)},
       block(0, ccs + fin.substr(0, 9)) + block(0, fin.substr(9, 4)) + block(2, fin.substr(13)),
       a.substr(0, 1)},
  };
  // In the last case `fin` arrives as 9, 4 and 12 bytes. The middle write ends no record and gets
  // command 0; the third ends `fin` after 12 bytes, which go out with command 2, and the one byte
  // of `a` behind them goes raw.
  for (const Case& k : cases) {
    const Channels got = run(k.writes);
    EXPECT_EQ(got.padded, hello + k.padded) << k.name;
    EXPECT_EQ(got.raw, k.raw) << k.name;
  }
}

TEST_F(VisionSplitTest, WithoutDirectCopyTheRestFollowsUnpaddedOnTheOuterLayer) {
  const std::string user(kUser.begin(), kUser.end());
  const std::string a = appData(30), b = appData(40);
  // The first write is cut after the 35 bytes of `a`. The 10 bytes of `b` behind them follow
  // without a header on the same writer, and nothing reaches the pipe.
  const Channels got = run({a + b.substr(0, 10), b.substr(10)}, 0x1305);
  EXPECT_EQ(got.padded, user + block(0, clientHello(40)) + block(CommandPaddingEnd, a) + b);
  EXPECT_EQ(got.raw, "");
}

TEST_F(VisionSplitTest, AHeldBlockGoesOutBeforeTheRawBytes) {
  // The first write of a request still goes through a buffering writer (it joins the
  // request header): the block that ends padding must leave it before the raw bytes go.
  base::testkit::Loop loop;
  base::testkit::PipeOptions po;
  po.clock = &loop.clock();
  auto [near, far] = base::testkit::Pipe(po);
  auto state = std::make_shared<TrafficState>(kUser);
  VisionFilterTls(mbOf(clientHello(40)), *state, base::Context());
  VisionFilterTls(mbOf(serverHello(0x1301, true)), *state, base::Context());
  auto sink = std::make_shared<memWriter>();
  auto held = buf::NewBufferedWriter(sink);
  VisionWriter w(held, state, true, base::Context(), near, nullptr, kUser, {0, 0, 0, 0});
  const std::string a = appData(30), b = appData(40);
  // Both hellos are known already, so this single write has to carry the user id, end padding with
  // `a` and send 10 bytes raw.
  ASSERT_TRUE(base::testkit::RunCo(loop, w.WriteMultiBuffer(mbOf(a + b.substr(0, 10)))));
  const std::string user(kUser.begin(), kUser.end());
  std::string padded;
  // The test does not flush `held` itself, so the block can be in `sink` only if the writer pushed
  // it out.
  for (const std::string& x : sink->writes) padded += x;
  EXPECT_EQ(padded, user + block(CommandPaddingDirect, a));
  near->Close();
  auto raw = base::testkit::RunCo(loop, readAll(far));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, b.substr(0, 10));
}

TEST_F(VisionSplitTest, ThePeerReadsTheStreamBackAndSwitches) {
  // The server's reader takes the padded channel from the outer layer and, after the
  // direct command, reads the raw socket.
  const std::string ccs = std::string("\x14\x03\x03\x00\x01\x01", 6);
  std::string stream = ccs + appData(20);
  // Bodies grow from 1000 to 16483 bytes, so many records are longer than a buffer and spread over
  // several writes.
  for (int i = 0; i < 40; ++i) stream += appData(1000 + 397 * i, static_cast<char>('a' + i % 26));
  std::vector<std::string> writes;
  // The write sizes run 333, 2332, 7324, 6264 and so on: fixed from run to run, yet unrelated to
  // where the records end.
  for (size_t at = 0, n = 333; at < stream.size(); at += n, n = n * 7 % 9001 + 1)
    writes.push_back(stream.substr(at, n));
  const Channels got = run(writes);
  // Without raw bytes the switch would not have happened and the comparison below would prove
  // little.
  ASSERT_FALSE(got.raw.empty());

  base::testkit::Loop loop;
  base::testkit::PipeOptions po;
  po.clock = &loop.clock();
  auto [near, far] = base::testkit::Pipe(po);
  auto state = std::make_shared<TrafficState>(kUser);
  // The ClientHello's block takes 16 + 5 + 40 = 61 bytes, so the cut at 100 falls inside the
  // content of the second block.
  VisionReader r(
      std::make_shared<listReader>(std::deque<std::string>{got.padded.substr(0, 100), got.padded.substr(100)}), state,
      true, base::Context(), far, nullptr, nullptr);
  // The raw bytes are sent by a task of their own while the loop below drains them. The lambda
  // captures nothing: its arguments live in the coroutine, whereas captures would be gone with the
  // temporary lambda.
  auto fill = loop.Spawn([](base::ConnPtr c, std::string raw) -> boost::asio::awaitable<void> {
    (void)co_await c->Write(base::Context(), AsBytes(raw));
    c->Close();
  }(near, got.raw));
  std::string back;
  for (;;) {
    auto res = base::testkit::RunCo(loop, r.ReadMultiBuffer());
    ASSERT_TRUE(res);
    back += res->mb.String();
    buf::ReleaseMulti(res->mb);
    if (res->err) break;
  }
  // The bytes from before and after the switch have to join without a gap or a repeat.
  EXPECT_EQ(back, clientHello(40) + stream);
  EXPECT_TRUE(state->Inbound.UplinkReaderDirectCopy.load());
}

}  // namespace
}  // namespace vorn::proxy
