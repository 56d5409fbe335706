/*
 * Checks the buffer's cursor arithmetic, its error results and the return of its blocks to the
 * pool. Most tests fill a buffer with known text, apply one or two operations and compare what
 * String or a view shows. Scripted readers play sources that deliver in pieces, end early or fail.
 * Block accounting is followed through Held, which rises with each block taken and falls on
 * release, and the faults that stop the program run as death tests at the end.
 */
#include "vorn-core/common/buf/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/bytespool/bytespool.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::buf {
namespace {

using testing::AsBytes;
using ::testing::HasSubstr;
using testing::Pattern;
using testing::ScriptedReader;

class BufferTest : public testing::PoolBalanced {};

// A buffer holding `s` from offset 0.
Buffer Holding(const std::string& s) {
  // Writing into a new block puts the text at offset 0, so positions in the tests equal block
  // offsets until start moves.
  Buffer b = New();
  b.WriteString(s);
  return b;
}

TEST_F(BufferTest, NewIsEmptyStandardBlock) {
  Buffer b = New();
  EXPECT_EQ(b.Cap(), 8192);
  EXPECT_EQ(b.Available(), 8192);
  EXPECT_EQ(b.Len(), 0);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.IsFull());
  EXPECT_FALSE(b.IsNull());
  EXPECT_EQ(b.ownership(), Ownership::Managed);
  EXPECT_FALSE(b.UDP.has_value());
  EXPECT_EQ(Held(), 1);
  Buffer s = StackNew();
  EXPECT_EQ(s.Cap(), 8192);
  EXPECT_EQ(Held(), 2);
}

TEST_F(BufferTest, WriteStopsWhenFull) {
  Buffer b = New();
  auto data = Pattern(10000);
  // Of 10000 bytes the first 8192 go in, and the count is reported together with the error.
  auto r = b.Write(AsBytes(data));
  EXPECT_EQ(r.n, 8192u);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->SameAs(ErrBufferFull()));
  EXPECT_EQ(r.err->Text(), "common/buf: buffer is full");
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.String(), data.substr(0, 8192));
  auto w = b.WriteByte('x');
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().SameAs(ErrBufferFull()));
  EXPECT_FALSE(b.WriteString("y").ok());
}

TEST_F(BufferTest, ReadThatEmptiesRewindsCursors) {
  Buffer b = New();
  // An empty view still carries the block's first address, which serves below as the reference for
  // offset 0.
  uint8_t* base_ptr = b.BytesTo(0).data();
  b.WriteString("hello");
  uint8_t two[2];
  auto r = b.Read(two);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(b.String(), "llo");
  // Two bytes were read and three remain, so start is at 2 and has not been rewound.
  EXPECT_NE(b.Bytes().data(), base_ptr);
  uint8_t big[16];
  r = b.Read(big);
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(b.IsEmpty());
  b.WriteString("z");
  EXPECT_EQ(b.Bytes().data(), base_ptr);  // the next write starts at offset 0
  EXPECT_EQ(b.Available(), 8191);
  b.Clear();
  r = b.Read(big);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(base::IsEof(*r.err));
}

TEST_F(BufferTest, ByteReads) {
  Buffer b = Holding("abc");
  auto five = b.ReadBytes(5);
  ASSERT_FALSE(five.has_value());
  EXPECT_TRUE(base::IsEof(five.error()));
  EXPECT_EQ(b.String(), "abc");  // nothing consumed
  auto two = b.ReadBytes(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(std::string(two->begin(), two->end()), "ab");
  auto c = b.ReadByte();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, 'c');
  EXPECT_TRUE(base::IsEof(b.ReadByte().error()));
  // ReadBytes and ReadByte leave both cursors at 3, so this byte lands at offset 3. Position 0
  // below still finds it, since positions count from start.
  ASSERT_TRUE(b.WriteByte('q').has_value());
  EXPECT_EQ(b.String(), "q");
  b.SetByte(0, 'Q');
  EXPECT_EQ(b.Byte(0), 'Q');
}

TEST_F(BufferTest, Views) {
  Buffer b = Holding("0123456789");
  auto str = [](std::span<uint8_t> v) { return std::string(v.begin(), v.end()); };
  // 10 - 3 = 7, so the view covers the first seven bytes.
  EXPECT_EQ(str(b.BytesTo(-3)), "0123456");
  EXPECT_EQ(str(b.BytesTo(-20)), "");
  EXPECT_EQ(str(b.BytesTo(4)), "0123");
  EXPECT_EQ(str(b.BytesFrom(7)), "789");
  EXPECT_EQ(str(b.BytesFrom(-2)), "89");
  EXPECT_EQ(str(b.BytesRange(2, -2)), "234567");
  // -4 becomes 6 and -1 becomes 9, with the end exclusive.
  EXPECT_EQ(str(b.BytesRange(-4, -1)), "678");
  b.Advance(3);
  EXPECT_EQ(str(b.BytesRange(0, 2)), "34");  // positions are relative to start
  EXPECT_EQ(b.Byte(0), '3');
}

TEST_F(BufferTest, ResizeAndAdvance) {
  struct Case {
    std::string content;
    int op;  // 0 Resize, 1 Advance
    int32_t a, b;
    std::string want;
  };
  // Resize(-3, -1) on 8 bytes means 5 to 7, which is "fg". Advance(20) on 10 bytes stops at the
  // end and leaves nothing; Advance(-30) gives -20, which is raised to 0 and keeps everything.
  const Case cases[] = {
      {"abcdefgh", 0, 2, 5, "cde"},      {"abcdefgh", 0, -3, -1, "fg"},
      {"abcdefgh", 0, 0, 8, "abcdefgh"}, {"abcdefgh", 0, 3, 3, ""},
      {"0123456789", 1, 20, 0, ""},      {"0123456789", 1, 4, 0, "456789"},
      {"0123456789", 1, -3, 0, "789"},   {"0123456789", 1, -30, 0, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " " + std::to_string(c.op) + " " + std::to_string(c.a) + "," + std::to_string(c.b));
    Buffer b = Holding(c.content);
    if (c.op == 0) {
      b.Resize(c.a, c.b);
    } else {
      b.Advance(c.a);
    }
    EXPECT_EQ(b.String(), c.want);
    EXPECT_LE(b.Len(), b.Cap());
  }
}

TEST_F(BufferTest, GrowingNeverExposesStaleBytes) {
  Buffer b = Holding(std::string(12, 'x'));
  b.Resize(0, 10);
  // Bytes 10 and 11 still hold 'x' in the block after the cut, so growing back must clear them.
  b.Resize(0, 12);
  EXPECT_EQ(b.String(), std::string(10, 'x') + std::string(2, '\0'));
  auto e = b.Extend(3);
  EXPECT_EQ(e.size(), 3u);
  EXPECT_EQ(std::string(e.begin(), e.end()), std::string(3, '\0'));
  EXPECT_EQ(b.Len(), 15);
}

TEST_F(BufferTest, CheckNormalises) {
  Buffer b = Holding("abc");
  b.Advance(10);
  EXPECT_TRUE(b.IsEmpty());
  // Start was pulled back to end, which stayed at 3, so the skipped bytes still take up room.
  EXPECT_EQ(b.Available(), 8192 - 3);
  b.Check();
  EXPECT_EQ(b.Len(), 0);
}

TEST_F(BufferTest, ReadFullFromOutOfBound) {
  Buffer b = New();
  b.Extend(8150);
  ScriptedReader reader(Pattern(200));
  // 8150 + 100 = 8250 is more than 8192, so the read is refused before the reader is called, and
  // the message names the offset that would have been reached.
  auto r = b.ReadFullFrom(reader, 100);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "common/buf: out of bound: 8250");
  EXPECT_NE(errors::RecordOf(*r.err), nullptr);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(reader.calls, 0);
  EXPECT_EQ(b.Len(), 8150);
}

TEST_F(BufferTest, ReadFullFromTable) {
  struct Case {
    std::string name;
    std::string data;
    size_t chunk;
    bool end_with_last;
    base::Error end;
    int32_t size;
    size_t want_n;
    int want;  // 0 ok, 1 end of stream, 2 unexpected end, 3 the source's own error
  };
  const auto boom = base::Error::New("boom");
  // An error that arrives with the last wanted byte is dropped. An end after no bytes stays a
  // plain end of stream, while one after 6 of 10 becomes unexpected. A source's own error passes
  // through unchanged, and a size of 0 never calls the reader, so "boom" does not show.
  const Case cases[] = {
      {"whole in pieces", Pattern(300), 7, false, base::Eof(), 300, 300, 0},
      {"more than asked", Pattern(300), 1000, false, base::Eof(), 100, 100, 0},
      {"error with the last bytes", Pattern(50), 1000, true, base::Eof(), 50, 50, 0},
      {"nothing at all", "", 1000, false, base::Eof(), 10, 0, 1},
      {"ends part way", Pattern(6), 4, false, base::Eof(), 10, 6, 2},
      {"fails part way", Pattern(6), 4, false, boom, 10, 6, 3},
      {"zero bytes", "", 1, false, boom, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Existing content shows that the bytes are appended and that a failure leaves what was there.
    Buffer b = Holding("hdr");
    ScriptedReader reader(c.data, c.chunk, c.end);
    reader.end_with_last = c.end_with_last;
    auto r = b.ReadFullFrom(reader, c.size);
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_EQ(b.String(), "hdr" + c.data.substr(0, c.want_n));  // what arrived stays
    switch (c.want) {
      case 0:
        EXPECT_TRUE(r.ok()) << r.err->Text();
        break;
      case 1:
        ASSERT_TRUE(r.err.has_value());
        EXPECT_EQ(r.err->OwnKind(), base::ErrorKind::kEndOfStream);
        break;
      case 2:
        ASSERT_TRUE(r.err.has_value());
        EXPECT_EQ(r.err->OwnKind(), base::ErrorKind::kUnexpectedEof);
        break;
      default:
        ASSERT_TRUE(r.err.has_value());
        EXPECT_TRUE(r.err->SameAs(boom));
    }
  }
}

TEST_F(BufferTest, ReadFromIsOneRead) {
  Buffer b = New();
  ScriptedReader reader(Pattern(100), 30);
  // The reader gives 30 of its 100 bytes per call, and ReadFrom does not loop for the rest.
  auto r = b.ReadFrom(reader);
  EXPECT_EQ(r.n, 30u);
  EXPECT_EQ(b.Len(), 30);
  EXPECT_EQ(reader.calls, 1);
}

TEST_F(BufferTest, ReleaseIsIdempotent) {
  Buffer b = Holding("abc");
  // Set so that the test can see Release clear the address along with the block.
  b.UDP = net::Destination{.Address = net::ParseAddress("192.0.2.1"), .Port = 53, .Network = net::Network::UDP};
  EXPECT_EQ(Held(), 1);
  b.Release();
  EXPECT_EQ(Held(), 0);
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b.Len(), 0);
  EXPECT_FALSE(b.UDP.has_value());
  // The block pointer is already null, so the second call returns early and cannot give the block
  // back twice.
  b.Release();
  EXPECT_EQ(Held(), 0);
}

TEST_F(BufferTest, MissingBufferReadsAsEmpty) {
  Buffer b;
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), 0);
  EXPECT_EQ(b.Available(), 0);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.IsFull());
  EXPECT_EQ(b.String(), "");
  // A missing buffer has no room, so even one byte fails as full.
  EXPECT_FALSE(b.Write(AsBytes("x")).ok());
  b.Release();
}

TEST_F(BufferTest, MovingHandsOverTheBlock) {
  Buffer a = Holding("data");
  a.UDP = net::Destination{.Address = net::DomainAddress("a.example"), .Port = 1, .Network = net::Network::UDP};
  Buffer b = std::move(a);
  EXPECT_TRUE(a.IsNull());  // NOLINT: moved-from is a missing buffer
  EXPECT_FALSE(a.UDP.has_value());
  EXPECT_EQ(b.String(), "data");
  ASSERT_TRUE(b.UDP.has_value());
  EXPECT_EQ(b.UDP->String(), "udp:a.example:1");
  Buffer c = New();
  EXPECT_EQ(Held(), 2);
  c = std::move(b);  // c's own block goes back first
  EXPECT_EQ(Held(), 1);
  EXPECT_EQ(c.String(), "data");
}

TEST_F(BufferTest, ForeignBytesAreNeverPooled) {
  std::string text = "foreign";
  // Declared outside the inner scope, so the bytes outlive the buffer and can be checked after its
  // destructor has run.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  {
    Buffer b = FromBytes(bytes);
    EXPECT_EQ(b.ownership(), Ownership::Unmanaged);
    EXPECT_EQ(b.Len(), 7);
    EXPECT_TRUE(b.IsFull());
    EXPECT_EQ(Held(), 0);
    b.Advance(2);
    // Release returns before touching any field of an unmanaged buffer, so the advanced start of 2
    // survives.
    b.Release();
    EXPECT_EQ(b.String(), "reign");  // fields untouched
    EXPECT_EQ(b.Bytes().data(), bytes.data() + 2);
  }
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "foreign");
}

TEST_F(BufferTest, NewWithSizeTakesTheClassSize) {
  // The capacity is that of the whole class, not the size asked for: 32767 gives 32768, and 100
  // below gives 2048.
  Buffer b = NewWithSize(32767);
  EXPECT_EQ(b.Cap(), 32768);
  EXPECT_EQ(b.ownership(), Ownership::BytePool);
  EXPECT_EQ(Held(), 1);
  Buffer small = NewWithSize(100);
  EXPECT_EQ(small.Cap(), 2048);
  b.Release();
  small.Release();
  EXPECT_EQ(Held(), 0);
}

TEST_F(BufferTest, OversizedManagedBlockIsNotPooledAgain) {
  // A 20000-byte array freed into the 8192-byte class is what the next New takes.
  auto big = bytespool::Alloc(20000);
  // The span is cut to 20000 bytes because Free goes by the length it is given.
  bytespool::Free(big.first(20000));
  // Read after the Free above, so the difference measures only what the buffer's release does.
  const auto before = bytespool::GetStats().released_to_heap;
  Buffer b = New();
  // Proves that New took this very array; without that the rest would test an ordinary block.
  ASSERT_EQ(b.Bytes().data(), big.data());
  EXPECT_EQ(b.Cap(), 8192);  // the view covers the first 8192 bytes
  b.Release();
  EXPECT_EQ(bytespool::GetStats().released_to_heap, before + 1);
}

TEST(BufferDeathTest, Faults) {
  // Each statement runs in a child process, so the stop does not end the test run. 8000 + 193 =
  // 8193 is one byte past the block.
  EXPECT_DEATH(
      {
        Buffer b = New();
        b.Extend(8000);
        b.Extend(193);
      },
      "extending out of bound");
  // A range that ends before it begins is a fault, while an empty one such as (3, 3) is allowed.
  EXPECT_DEATH(
      {
        Buffer b = Holding("abcdef");
        b.Resize(4, 2);
      },
      "Invalid slice");
  // 8192 is the first offset outside the block. The empty content is not what fails, since the
  // limit is the block's length.
  EXPECT_DEATH(
      {
        Buffer b = New();
        b.Byte(8192);
      },
      "index out of range");
  // 9000 lies past the block; an end past the three bytes held but inside the block would be
  // accepted.
  EXPECT_DEATH(
      {
        Buffer b = Holding("abc");
        b.BytesRange(0, 9000);
      },
      "slice bounds out of range");
}

}  // namespace
}  // namespace vorn::buf
