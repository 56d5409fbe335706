/*
 * Exercises AES-GCM, the random range function and the chunk reader. AES-GCM must match known
 * ciphertexts and tags and must reject altered input. For the chunk reader, Splits cuts one stream
 * at many places, ReadAll drains the reader into a Transcript under RunCo, and ExpectChunks
 * compares the reads with the expected chunks while leaving open how many reads a chunk takes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader_testutil.h"
#include "vorn-core/common/crypto/aes.h"
#include "vorn-core/common/crypto/chunk.h"
#include "vorn-core/common/crypto/rand.h"

namespace vorn::crypto {
namespace {

namespace asio = boost::asio;
using buf::testing::PieceReader;

// Two digits make one byte, so "cafe" gives 0xCA, 0xFE. An odd last digit is dropped, and an empty
// string gives an empty vector.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// All values are hex. The key's length selects the cipher: 32 digits are 16 bytes and give
// AES-128, 48 give AES-192 and 64 give AES-256. The tag is kept apart and joined to the ciphertext
// in the test.
struct GcmCase {
  const char* name;
  std::string key, nonce, plaintext, aad, ciphertext, tag;
};

// The published GCM test vectors (test cases 1 to 4, 10 and 16).
const GcmCase kGcmCases[] = {
    {"empty", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one block", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
     "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"aes128", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"aes128 aad", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"aes192 aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9"
     "ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"aes256 aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectors) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    auto aead = NewAesGcm(Hex(c.key));
    EXPECT_EQ(aead->NonceSize(), 12u);
    EXPECT_EQ(aead->Overhead(), 16u);
    const auto nonce = Hex(c.nonce);
    const auto plain = Hex(c.plaintext);
    const auto aad = Hex(c.aad);
    auto want = Hex(c.ciphertext);
    const auto tag = Hex(c.tag);
    // Seal writes the tag directly after the ciphertext, so the expected output is the two joined.
    want.insert(want.end(), tag.begin(), tag.end());

    // Sealing appends to what the destination holds.
    std::vector<uint8_t> sealed = {0xAA};
    aead->Seal(sealed, nonce, plain, aad);
    ASSERT_EQ(sealed.size(), 1 + want.size());
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 1, sealed.end()), want);

    auto opened = aead->Open(nonce, want, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);

    // Any flipped bit in ciphertext, tag or additional data fails authentication.
    for (size_t i = 0; i < want.size(); i += 7) {
      auto bad = want;
      bad[i] ^= 0x01;
      // Two bytes are already there, so a failed Open that appended or cleared anything would
      // change the size.
      std::vector<uint8_t> out = {1, 2};
      EXPECT_FALSE(aead->Open(out, nonce, bad, aad).has_value());
      EXPECT_EQ(out.size(), 2u);
    }
    auto other_aad = aad;
    // GCM pads additional data with zeros before hashing it, so an extra zero byte is noticed only
    // because the length is hashed too.
    other_aad.push_back(0);
    EXPECT_FALSE(aead->Open(nonce, want, other_aad).has_value());
  }
}

TEST(AesGcm, ShortCiphertextFails) {
  auto aead = NewAesGcm(std::vector<uint8_t>(16));
  // One byte less than a tag. The nonce has its proper 12 bytes, because a wrong nonce length
  // would stop the process before the ciphertext is looked at.
  auto r = aead->Open(std::vector<uint8_t>(12), std::vector<uint8_t>(15));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cipher: message authentication failed");
}

TEST(AesGcmDeathTest, WrongKeyLengthStops) {
  // This style runs the death test in a freshly started copy of the program instead of continuing
  // from a fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 20 lies between the valid lengths 16 and 24, so the length must match exactly and is not
  // rounded.
  EXPECT_DEATH(NewAesGcm(std::vector<uint8_t>(20)), "invalid key size 20");
}

TEST(RandBetween, Ranges) {
  // Equal bounds leave an empty range, and the bound itself is returned.
  EXPECT_EQ(RandBetween(5, 5), 5);
  EXPECT_EQ(RandBetween(-7, -7), -7);
  // The upper bound is excluded, which leaves 0 as the one possible value.
  for (int i = 0; i < 200; i++) EXPECT_EQ(RandBetween(0, 1), 0);
  std::map<int64_t, int> seen;
  for (int i = 0; i < 2000; i++) {
    // The bounds are given in reverse: the smaller one is still included and the larger excluded,
    // so the draws are 3 to 9.
    const int64_t v = RandBetween(10, 3);
    ASSERT_GE(v, 3);
    ASSERT_LT(v, 10);
    seen[v]++;
  }
  // All seven values must turn up; with 2000 draws the chance of missing one is negligible.
  EXPECT_EQ(seen.size(), 7u);
  for (int i = 0; i < 200; i++) {
    const int64_t v = RandBetween(-3, 2);
    ASSERT_GE(v, -3);
    ASSERT_LT(v, 2);
  }
  // The widest ranges do not overflow.
  for (int i = 0; i < 100; i++) {
    // This range is 2^64 - 1 wide, which a signed 64-bit difference cannot hold.
    const int64_t v = RandBetween(INT64_MIN, INT64_MAX);
    EXPECT_LT(v, INT64_MAX);
    // Reversed bounds at the very top, where adding 1 to the larger one would overflow.
    EXPECT_GE(RandBetween(INT64_MAX, INT64_MAX - 1), INT64_MAX - 1);
  }
}

TEST(RandBetween, UniformOverASmallRange) {
  // 3 does not divide 2^64, so a plain modulo would favour low values slightly; this only
  // checks the spread is sound.
  constexpr int kDraws = 30000;
  std::map<int64_t, int> counts;
  for (int i = 0; i < kDraws; i++) counts[RandBetween(100, 103)]++;
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& [v, n] : counts) {
    // Each value is expected 10000 times with a standard deviation of about 82, so a margin of 600
    // is over seven deviations and chance failures are very rare.
    EXPECT_GT(n, kDraws / 3 - 600) << v;
    EXPECT_LT(n, kDraws / 3 + 600) << v;
  }
}

TEST(PlainChunkSizeParser, EncodeAndDecode) {
  PlainChunkSizeParser p;
  EXPECT_EQ(p.SizeBytes(), 2);
  // The 9s show that Encode leaves everything after the first two bytes alone.
  uint8_t b[4] = {9, 9, 9, 9};
  auto out = p.Encode(0x1234, b);
  ASSERT_EQ(out.size(), 2u);
  // The returned span points into the caller's array and is not a copy.
  EXPECT_EQ(out.data(), b);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(b[2], 9);
  // Decode is given all four bytes and must use just the first two.
  EXPECT_EQ(*p.Decode(b), 0x1234);
}

// What a chunk reader gave: the data of each read, and the error that ended it.
struct Transcript {
  std::vector<std::string> reads;
  std::optional<base::Error> end;
};

asio::awaitable<Transcript> ReadAll(std::shared_ptr<ChunkStreamReader> r) {
  Transcript t;
  // The cap turns a reader that never ends into a test failure instead of a hang.
  for (int i = 0; i < 100; i++) {
    buf::ReadResult res = co_await r->ReadMultiBuffer();
    if (!res.mb.IsEmpty()) t.reads.push_back(res.mb.String());
    if (res.err) {
      // An error has to arrive without data, or a caller that looks at the error first would lose
      // bytes. EXPECT is used because ASSERT contains a plain return, which a coroutine does not
      // allow.
      EXPECT_TRUE(res.mb.IsEmpty());
      t.end = res.err;
      co_return t;
    }
  }
  ADD_FAILURE() << "the reader never ended";
  co_return t;
}

// The length is given because the text holds zero bytes and would otherwise end at the first one.
// The literals are separate so that "\x03" does not take the following "abc" as more hex digits.
const std::string kTwoChunks(
    "\x00\x03"
    "abc"
    "\x00\x02"
    "de",
    9);

// Every way to cut the stream into up to three pieces.
std::vector<std::vector<std::string>> Splits(const std::string& s) {
  std::vector<std::vector<std::string>> out;
  // i and j are the two cut points and may coincide or lie at the ends, so some pieces are empty.
  // For 9 bytes this gives 55 ways.
  for (size_t i = 0; i <= s.size(); i++) {
    for (size_t j = i; j <= s.size(); j++) out.push_back({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
  }
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  // One more way, with each byte as its own piece, so that no two bytes arrive together.
  out.push_back(bytes);
  return out;
}

// Checks that the reads cover the chunks in order, each read inside one chunk.
void ExpectChunks(const std::vector<std::string>& reads, const std::vector<std::string>& chunks) {
  // Reads are joined until they fill the current chunk: "a", "bc", "de" against "abc", "de" fills
  // the first chunk after two reads and the second after one.
  size_t chunk = 0;
  std::string got;
  for (const auto& r : reads) {
    ASSERT_LT(chunk, chunks.size()) << "read past the last chunk: " << r;
    got += r;
    // A read that ran on into the next chunk would make the joined text longer than this chunk.
    ASSERT_LE(got.size(), chunks[chunk].size()) << "a read mixes two chunks";
    if (got.size() == chunks[chunk].size()) {
      EXPECT_EQ(got, chunks[chunk]);
      got.clear();
      chunk++;
    }
  }
  // Together these two checks catch chunks that never came and a last chunk that was cut short.
  EXPECT_EQ(chunk, chunks.size());
  EXPECT_TRUE(got.empty());
}

TEST(ChunkStreamReader, UnlimitedAtEveryBoundary) {
  for (const auto& pieces : Splits(kTwoChunks)) {
    auto src = std::make_shared<PieceReader>(pieces);
    auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), src, 0);
    auto t = base::testkit::RunCo(ReadAll(r));
    ASSERT_TRUE(t.has_value());
    ExpectChunks(t->reads, {"abc", "de"});
    // The end comes from the size read of a third chunk, as the source gave it.
    ASSERT_TRUE(t->end.has_value());
    EXPECT_TRUE(t->end->Is(base::ErrorKind::kEndOfStream));
  }
}

asio::awaitable<std::string> Rest(std::shared_ptr<buf::BufferedReader> r) {
  std::string out;
  for (;;) {
    buf::ReadResult res = co_await r->ReadMultiBuffer();
    // The data is added before the error is looked at, so bytes that come together with an error
    // are kept.
    out += res.mb.String();
    if (res.err) co_return out;
  }
}

TEST(ChunkStreamReader, OneChunkLeavesTheRestInTheBufferedReader) {
  for (const auto& pieces : Splits(kTwoChunks)) {
    auto src = std::make_shared<PieceReader>(pieces);
    auto buffered = std::make_shared<buf::BufferedReader>(src);
    // A limit of 1 makes the reader stop after "abc", even when a piece already brought bytes of
    // the second chunk into the buffer.
    auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), buffered, 1);
    auto t = base::testkit::RunCo(ReadAll(r));
    ASSERT_TRUE(t.has_value());
    ExpectChunks(t->reads, {"abc"});
    ASSERT_TRUE(t->end.has_value());
    EXPECT_TRUE(t->end->Is(base::ErrorKind::kEndOfStream));
    // The reader was the given one, so the next frame's bytes are still to be read there.
    auto rest = base::testkit::RunCo(Rest(buffered));
    ASSERT_TRUE(rest.has_value());
    // The second chunk's prefix must still be there too: 2 bytes of size and 2 of data.
    EXPECT_EQ(*rest, std::string("\x00\x02"
                                 "de",
                                 4));
  }
}

TEST(ChunkStreamReader, Ends) {
  // A source that ends exactly where a prefix would begin is a normal end, but one that ends after
  // 1 of the 2 prefix bytes gives kUnexpectedEof. The bytes placed after a zero size show that the
  // reader stops there and does not go on to the next chunk.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> chunks;
    base::ErrorKind end;
  };
  const Case cases[] = {
      {"zero size",
       std::string("\x00\x00"
                   "\x00\x02"
                   "de",
                   6),
       {},
       base::ErrorKind::kEndOfStream},
      {"zero size after a chunk",
       std::string("\x00\x01"
                   "a"
                   "\x00\x00"
                   "\x00\x01"
                   "b",
                   8),
       {"a"},
       base::ErrorKind::kEndOfStream},
      {"cut inside the prefix", std::string("\x00", 1), {}, base::ErrorKind::kUnexpectedEof},
      {"cut inside the prefix after a chunk",
       std::string("\x00\x01"
                   "a"
                   "\x00",
                   4),
       {"a"},
       base::ErrorKind::kUnexpectedEof},
      {"empty source", "", {}, base::ErrorKind::kEndOfStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& pieces : Splits(c.stream)) {
      auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(),
                                                  std::make_shared<PieceReader>(pieces), 0);
      auto t = base::testkit::RunCo(ReadAll(r));
      ASSERT_TRUE(t.has_value());
      ExpectChunks(t->reads, c.chunks);
      ASSERT_TRUE(t->end.has_value());
      EXPECT_EQ(t->end->Kind(), c.end) << t->end->Text();
    }
  }
}

TEST(ChunkStreamReader, SourceErrorsPassUnchanged) {
  const base::Error reset = base::Error::New("connection reset");
  // Cut inside the data of a chunk: the bytes that came are handed out, then the error.
  auto src = std::make_shared<PieceReader>(std::vector<std::string>{std::string("\x00\x05"
                                                                                "ab",
                                                                                4)},
                                           reset);
  auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), src, 0);
  auto t = base::testkit::RunCo(ReadAll(r));
  ASSERT_TRUE(t.has_value());
  // The prefix promises 5 bytes and 2 arrive. They come out as a read of their own, ahead of the
  // error.
  EXPECT_EQ(t->reads, std::vector<std::string>{"ab"});
  ASSERT_TRUE(t->end.has_value());
  EXPECT_TRUE(t->end->SameAs(reset));
}

TEST(ChunkStreamReader, LargeChunkInManyPieces) {
  // 70000 % 65536 is 4464, which fits the 2-byte size and is written as 0x11, 0x70.
  std::string data(70000 % 65536, '\0');
  // The bytes follow a pattern, so lost or swapped pieces change the result.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  std::string stream;
  stream += static_cast<char>(data.size() >> 8);
  stream += static_cast<char>(data.size() & 0xFF);
  stream += data;
  std::vector<std::string> pieces;
  // The 4466 bytes are cut into pieces of 3001 and 1465, so the prefix arrives together with the
  // first 2999 data bytes.
  for (size_t at = 0; at < stream.size(); at += 3001) pieces.push_back(stream.substr(at, 3001));
  auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(),
                                              std::make_shared<PieceReader>(pieces), 0);
  auto t = base::testkit::RunCo(ReadAll(r));
  ASSERT_TRUE(t.has_value());
  ExpectChunks(t->reads, {data});
}

// A source that hands out the whole stream at once, in one buffer larger than a standard one
// (as a reader of big blocks does).
class OneBlockReader final : public buf::Reader {
 public:
  explicit OneBlockReader(std::string data) : data_(std::move(data)) {}
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult r;
    // The second and later calls report the end, as the block is handed out once.
    if (done_) {
      r.err = base::Eof();
      co_return r;
    }
    done_ = true;
    buf::Buffer b = buf::NewWithSize(static_cast<int32_t>(data_.size()));
    b.Write({reinterpret_cast<const uint8_t*>(data_.data()), data_.size()});
    r.mb.push_back(std::move(b));
    co_return r;
  }

 private:
  std::string data_;
  bool done_ = false;
};

// Chunks over 8 KiB cut out of a held block that is longer still: each cut gets room of its
// own size instead of a standard buffer.
TEST(ChunkStreamReader, ChunksLongerThanAStandardBufferFromOneBlock) {
  std::vector<std::string> chunks;
  std::string stream;
  // 65535 is the largest size a prefix can hold and 8193 is one byte over 8 KiB. The 3-byte chunk
  // checks that a small cut still works after the large ones.
  for (size_t size : {10000u, 65535u, 8193u, 3u}) {
    std::string data(size, '\0');
    // Adding the size shifts the pattern, so the chunks start with different bytes (16, 255, 1 and
    // 3) and data from the wrong chunk is noticed.
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 13 + size);
    stream += static_cast<char>(size >> 8);
    stream += static_cast<char>(size & 0xFF);
    stream += data;
    chunks.push_back(std::move(data));
  }
  // A size of 0 ends the stream from inside the block, before the source reports its own end.
  stream += std::string("\x00\x00", 2);
  // Data, four prefixes and the end mark come to 83741 bytes, so the held block is longer than
  // even the largest chunk.
  ASSERT_GT(stream.size(), 80000u);
  auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(),
                                              std::make_shared<OneBlockReader>(stream), 0);
  auto t = base::testkit::RunCo(ReadAll(r));
  ASSERT_TRUE(t.has_value());
  ExpectChunks(t->reads, chunks);
  ASSERT_TRUE(t->end.has_value());
  EXPECT_TRUE(t->end->Is(base::ErrorKind::kEndOfStream));
}

}  // namespace
}  // namespace vorn::crypto
