/*
 * Checks the mux frame codec in memory, in both directions. One way, a Writer turns buffers into
 * frames that a collecting writer keeps as strings, to be compared byte for byte or parsed again.
 * The other way, hand-made wire bytes go through the metadata parser and the frame readers, at
 * their limits and just past them. The fixture drives the coroutines on its own loop, and lists
 * that a test receives are released by hand once they have been looked at.
 */
#include "vorn-core/common/mux/frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/reader_testutil.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::mux {
namespace {

using buf::MultiBuffer;
using Bytes = std::vector<uint8_t>;

// Collects every list written; fails write number `fail_at` (1-based) when set.
class CollectWriter : public buf::Writer {
 public:
  // Counts the call before comparing, so fail_at = 1 fails the very first write. The list is owned
  // here, which is why it is released on the failing path as well as after its bytes have been
  // copied out.
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override {
    calls++;
    if (fail_at == calls) {
      buf::ReleaseMulti(mb);
      co_return std::unexpected(base::Error::New("write failed"));
    }
    frames.push_back(mb.String());
    buf::ReleaseMulti(mb);
    co_return base::Result<void>{};
  }
  std::vector<std::string> frames;
  int calls = 0;
  // Zero means no failure: calls is already at least 1 when the two are compared.
  int fail_at = 0;
};

// Built from iterators so that zero bytes inside a frame survive; a C string would stop at the
// first 0x00.
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

net::Destination Tcp(const char* ip, uint16_t port) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), net::Network::TCP};
}
net::Destination Udp(const char* ip, uint16_t port) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), net::Network::UDP};
}

// Hands the data over as a single piece, so bytes after the first frame can sit in the same
// buffered reader and a test can see whether they were left alone.
std::shared_ptr<buf::BufferedReader> ReaderOf(std::string data) {
  return std::make_shared<buf::BufferedReader>(
      std::make_shared<buf::testing::PieceReader>(std::vector<std::string>{std::move(data)}));
}

// The codecs run on the test loop: everything they read and write is in memory.
class FrameTest : public buf::testing::PoolBalanced {
 protected:
  // The result has two layers: the outer one tells whether the coroutine ran to its end, the inner
  // one is what the coroutine returned.
  template <class T>
  auto Co(boost::asio::awaitable<T> aw) {
    return base::testkit::RunCo(loop_, std::move(aw));
  }
  // Folds both layers of Co into one result. Only the metadata is read, so a whole frame may be
  // passed in and its data part is ignored.
  base::Result<FrameMetadata> Parse(std::string data, bool src_local = false) {
    auto r = ReaderOf(std::move(data));
    FrameMetadata m;
    auto res = Co(m.Unmarshal(*r, src_local));
    if (!res) return std::unexpected(base::Error::New("did not run"));
    if (!*res) return std::unexpected(res->error());
    return m;
  }
  base::testkit::Loop loop_;
};

// The block is 4 bytes long: session id 0x0005, status 0x03 (End) and option 0x02 (OptionError).
// No target follows.
TEST_F(FrameTest, EndFrameAfterError) {
  auto w = std::make_shared<CollectWriter>();
  auto mw = Writer::NewResponseWriter(5, w, TransferType::Stream);
  mw->SetError();
  ASSERT_TRUE(Co(mw->Close()));
  ASSERT_EQ(w->frames.size(), 1u);
  EXPECT_EQ(w->frames[0], S({0x00, 0x04, 0x00, 0x05, 0x03, 0x02}));
}

// The length 0x0C is 12: id 2, status 1, option 1, network 1, port 2, address type 1, IPv4 address
// 4. Port 80 is 0x0050. After the block come the data length 0x0003 and the three bytes.
TEST_F(FrameTest, NewTcpFrameWithData) {
  auto w = std::make_shared<CollectWriter>();
  auto mw = Writer::NewWriter(1, Tcp("192.0.2.1", 80), w, TransferType::Stream, {}, nullptr);
  MultiBuffer mb;
  buf::MergeBytes(mb, buf::testing::AsBytes("abc"));
  ASSERT_TRUE(Co(mw->WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(w->frames.size(), 1u);
  EXPECT_EQ(w->frames[0], S({0x00, 0x0C, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x50, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00,
                             0x03, 'a', 'b', 'c'}));

  // The frame parses back.
  auto m = Parse(w->frames[0]);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->SessionID, 1);
  EXPECT_EQ(m->Status, SessionStatus::New);
  EXPECT_EQ(m->Option, OptionData);
  EXPECT_EQ(m->Target, Tcp("192.0.2.1", 80));
}

// Twenty buffers of 1000 bytes make 20000 bytes. Frames are cut between buffers, so a frame takes
// eight of them: a ninth would make 9000, over the limit of 8192. That leaves 8000, 8000 and 4000.
TEST_F(FrameTest, StreamSplitsIntoFramesOf8192AtMost) {
  auto w = std::make_shared<CollectWriter>();
  auto mw = Writer::NewWriter(2, Tcp("192.0.2.1", 80), w, TransferType::Stream, {}, nullptr);
  MultiBuffer mb;
  std::string all;
  for (int i = 0; i < 20; i++) {
    std::string part = buf::testing::Pattern(1000, i + 1);
    all += part;
    buf::Buffer b = buf::New();
    (void)b.WriteString(part);
    mb.push_back(std::move(b));
  }
  ASSERT_TRUE(Co(mw->WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(w->frames.size(), 3u);
  std::string joined;
  const int sizes[] = {8000, 8000, 4000};
  for (size_t i = 0; i < 3; i++) {
    auto r = ReaderOf(w->frames[i]);
    FrameMetadata m;
    auto res = Co(m.Unmarshal(*r, false));
    ASSERT_TRUE(res && *res);
    EXPECT_EQ(m.Status, i == 0 ? SessionStatus::New : SessionStatus::Keep);
    auto data = buf::testing::Pattern(0);
    auto reader = NewStreamReader(r);
    while (true) {
      auto rr = Co(reader->ReadMultiBuffer());
      ASSERT_TRUE(rr);
      // The bytes are taken before the error is looked at, so data that arrives together with the
      // end of stream still counts.
      data += rr->mb.String();
      buf::ReleaseMulti(rr->mb);
      if (rr->err) {
        EXPECT_TRUE(base::IsEndOfStream(*rr->err));
        break;
      }
    }
    EXPECT_EQ(static_cast<int>(data.size()), sizes[i]);
    joined += data;
  }
  EXPECT_EQ(joined, all);
}

// An empty write still sends a frame, with option 0 and no data length. The first is New with its
// target (12 bytes of metadata), the second is Keep with the bare 4-byte header.
TEST_F(FrameTest, EmptyFirstWriteIsNewWithoutData) {
  auto w = std::make_shared<CollectWriter>();
  auto mw = Writer::NewWriter(3, Tcp("192.0.2.1", 80), w, TransferType::Stream, {}, nullptr);
  ASSERT_TRUE(Co(mw->WriteMultiBuffer(MultiBuffer{})));
  ASSERT_TRUE(Co(mw->WriteMultiBuffer(MultiBuffer{})));
  ASSERT_EQ(w->frames.size(), 2u);
  EXPECT_EQ(w->frames[0], S({0x00, 0x0C, 0x00, 0x03, 0x01, 0x00, 0x01, 0x00, 0x50, 0x01, 0xC0, 0x00, 0x02, 0x01}));
  EXPECT_EQ(w->frames[1], S({0x00, 0x04, 0x00, 0x03, 0x02, 0x00}));
}

// Three datagrams need three frames. The first write fails, so the writer has to stop there, pass
// the error on and release the two buffers it has not sent.
TEST_F(FrameTest, WriteErrorReleasesTheRest) {
  auto w = std::make_shared<CollectWriter>();
  w->fail_at = 1;
  auto mw = Writer::NewWriter(4, Udp("192.0.2.1", 53), w, TransferType::Packet, {}, nullptr);
  MultiBuffer mb;
  for (int i = 0; i < 3; i++) {
    buf::Buffer b = buf::New();
    (void)b.WriteString("x");
    mb.push_back(std::move(b));
  }
  auto r = Co(mw->WriteMultiBuffer(std::move(mb)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(w->calls, 1);  // PoolBalanced checks nothing is left behind
}

TEST_F(FrameTest, PacketFlowCarriesGlobalIdAndDatagramAddress) {
  auto w = std::make_shared<CollectWriter>();
  GlobalIDBytes gid{1, 2, 3, 4, 5, 6, 7, 8};
  auto mw = Writer::NewWriter(0, Udp("192.0.2.7", 53), w, TransferType::Packet, gid, nullptr);
  MultiBuffer mb;
  for (const char* peer : {"192.0.2.7", "198.51.100.9"}) {
    buf::Buffer b = buf::New();
    (void)b.WriteString("dg");
    b.UDP = Udp(peer, 53);
    mb.push_back(std::move(b));
  }
  ASSERT_TRUE(Co(mw->WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(w->frames.size(), 2u);  // one datagram per frame

  auto first = Parse(w->frames[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Target, Udp("192.0.2.7", 53));
  EXPECT_EQ(first->GlobalID, gid);
  auto second = Parse(w->frames[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, SessionStatus::Keep);
  EXPECT_EQ(second->Target, Udp("198.51.100.9", 53));
  EXPECT_EQ(second->GlobalID, GlobalIDBytes{});
}

// Source and Local differ in network and address family, so a codec that swapped them or reused
// one for the other would be noticed.
TEST_F(FrameTest, InboundSourceAndLocalRoundTrip) {
  auto in = std::make_shared<session::Inbound>();
  in->Source = Tcp("203.0.113.5", 4000);
  in->Local = Udp("2001:db8::1", 443);
  FrameMetadata m;
  m.SessionID = 9;
  m.Target = Tcp("192.0.2.1", 80);
  m.Inbound = in;
  buf::Buffer b = buf::New();
  ASSERT_TRUE(m.WriteTo(b));
  auto got = Parse(b.String(), true);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Inbound);
  EXPECT_EQ(got->Inbound->Source, in->Source);
  EXPECT_EQ(got->Inbound->Local, in->Local);
  // Without the reverse marking the addresses are ignored.
  auto plain = Parse(b.String(), false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Inbound);
}

// Puts the big-endian length in front of a block: 513 bytes give 0x02 0x01.
std::string WithLen(const Bytes& meta) {
  return S({static_cast<uint8_t>(meta.size() >> 8), static_cast<uint8_t>(meta.size())}) + S(meta);
}

// Runs wire blocks through Parse. A null error means that the block must parse, and has_target
// then tells whether it must yield a valid target; otherwise the error text must contain the given
// part.
TEST_F(FrameTest, MetadataParsing) {
  const Bytes new_tcp = {0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x50, 0x01, 0xC0, 0x00, 0x02, 0x01};
  struct Case {
    const char* name;
    std::string wire;
    const char* error;  // part of the message, or null
    bool has_target;
  };
  // The longest block accepted. Byte 2, after the two id bytes, is the status; the zeros behind
  // the header are ignored.
  Bytes long_meta(512, 0);
  long_meta[2] = 0x04;  // KeepAlive with padding
  // Left as zeros, because the length alone gets it refused.
  Bytes too_long(513, 0);
  Bytes new_no_data_gid = {0x00, 0x01, 0x01, 0x00, 0x02, 0x00, 0x35, 0x01, 0xC0, 0x00,
                           0x02, 0x07, 1,    2,    3,    4,    5,    6,    7,    8};
  // The short body keeps 8 of 14 bytes: the length field and 6 of the 12 bytes it announces.
  const Case cases[] = {
      {"512 read", WithLen(long_meta), nullptr, false},
      {"513 refused", WithLen(too_long), "invalid metalen 513", false},
      {"under 4", WithLen({0x00, 0x01, 0x02}), "insufficient buffer: 3", false},
      {"keep with tcp byte has no target", WithLen({0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x50, 0x01}), nullptr, false},
      {"udp keep of 7 refused", WithLen({0x00, 0x01, 0x02, 0x00, 0x02, 0x00, 0x50}), "insufficient buffer: 7", false},
      {"unknown network", WithLen({0x00, 0x01, 0x01, 0x00, 0x07, 0x00, 0x50, 0x01, 0xC0, 0x00, 0x02, 0x01}),
       "unknown network type: 7", false},
      {"bad address type", WithLen({0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x50, 0x09, 0xC0, 0x00, 0x02, 0x01}),
       "failed to parse address and port", false},
      {"new tcp", WithLen(new_tcp), nullptr, true},
      {"short body", WithLen(new_tcp).substr(0, 8), "unexpected EOF", false},
      {"new without data has no global id", WithLen(new_no_data_gid), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.wire);
    if (c.error) {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
      continue;
    }
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Target.IsValid(), c.has_target);
    EXPECT_EQ(m->GlobalID, GlobalIDBytes{});
  }
  // The severity must also survive the way up through Unmarshal, not just the text.
  auto meta = Parse(WithLen(too_long));
  EXPECT_EQ(errors::GetSeverity(meta.error()), log::Severity::Error);
}

TEST_F(FrameTest, PacketReaderLimitsAndTagging) {
  {
    // The length 0x2001 is 8193, one more than kMaxDataLen.
    auto r = ReaderOf(S({0x20, 0x01}) + std::string(8193, 'x'));
    PacketReader pr(r, Udp("192.0.2.7", 53));
    auto rr = Co(pr.ReadMultiBuffer());
    ASSERT_TRUE(rr && rr->err);
    EXPECT_NE(rr->err->Text().find("packet size too large: 8193"), std::string::npos);
  }
  {
    // The length covers "hi" alone; the 4 bytes of "rest" stand for whatever follows on the
    // connection.
    auto r = ReaderOf(S({0x00, 0x02}) + "hi" + "rest");
    PacketReader pr(r, Udp("192.0.2.7", 53));
    auto rr = Co(pr.ReadMultiBuffer());
    ASSERT_TRUE(rr);
    ASSERT_FALSE(rr->err);
    ASSERT_EQ(rr->mb.size(), 1u);
    EXPECT_EQ(rr->mb.String(), "hi");
    EXPECT_EQ(rr->mb[0].UDP, Udp("192.0.2.7", 53));
    buf::ReleaseMulti(rr->mb);
    auto again = Co(pr.ReadMultiBuffer());
    ASSERT_TRUE(again && again->err);
    EXPECT_TRUE(base::IsEndOfStream(*again->err));
    EXPECT_EQ(r->BufferedBytes(), 4);  // the next frame is left alone
  }
  {
    // A data length of 0 ends a stream frame's reader at once.
    auto r = ReaderOf(S({0x00, 0x00}) + "next");
    auto sr = NewStreamReader(r);
    auto rr = Co(sr->ReadMultiBuffer());
    ASSERT_TRUE(rr && rr->err);
    EXPECT_TRUE(base::IsEndOfStream(*rr->err));
    EXPECT_TRUE(rr->mb.IsEmpty());
  }
}

}  // namespace
}  // namespace vorn::mux
