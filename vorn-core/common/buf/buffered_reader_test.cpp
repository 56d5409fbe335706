/*
 * Runs BufferedReader over a PieceReader that is given its data as a list of strings, one per
 * read. The cases check that bytes left by one read reach the next without another inner read,
 * that ReadFull joins pieces and tells a truncated end from a plain one, and that it stops on a
 * source that yields nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader_testutil.h"
#include "vorn-core/common/buf/testutil.h"

namespace vorn::buf {
namespace {

namespace asio = boost::asio;
using testing::PieceReader;

class BufferedReaderTest : public testing::PoolBalanced {};

asio::awaitable<void> AtMostKeepsTheRest(std::shared_ptr<PieceReader> inner) {
  BufferedReader r(inner);
  ReadResult first = co_await r.ReadAtMost(100);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.mb.Len(), 100);
  EXPECT_EQ(r.BufferedBytes(), 200);
  EXPECT_EQ(first.mb.String(), testing::Pattern(300).substr(0, 100));
  ReadResult rest = co_await r.ReadMultiBuffer();
  EXPECT_FALSE(rest.err);
  EXPECT_EQ(rest.mb.String(), testing::Pattern(300).substr(100));
  // Both reads above were served from a single inner read, the second purely from the 200 bytes
  // held back.
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(r.BufferedBytes(), 0);
  ReadResult end = co_await r.ReadAtMost(100);
  EXPECT_TRUE(end.mb.IsEmpty());
  EXPECT_TRUE(end.err && base::IsEof(*end.err));
}

TEST_F(BufferedReaderTest, ReadAtMostKeepsTheRestForTheNextRead) {
  auto inner = std::make_shared<PieceReader>(std::vector<std::string>{testing::Pattern(300)});
  EXPECT_TRUE(base::testkit::RunCo(AtMostKeepsTheRest(inner)));
}

asio::awaitable<void> FullAcrossPieces(std::shared_ptr<PieceReader> inner) {
  BufferedReader r(inner);
  uint8_t b[4];
  auto ok = co_await ReadFull(r, b);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "abcd");
  // The first fill took "a", skipped the empty piece, then took "bc" and the "d" of "de". Only "e"
  // is left, so this one gets one byte of four before the end.
  auto partial = co_await ReadFull(r, b);
  EXPECT_FALSE(partial.has_value());
  if (partial.has_value()) co_return;
  EXPECT_TRUE(partial.error().Is(base::ErrorKind::kUnexpectedEof));
  // Nothing is held any more, so the end comes before the first byte and stays a plain end of
  // stream.
  auto end = co_await ReadFull(r, b);
  EXPECT_FALSE(end.has_value());
  if (end.has_value()) co_return;
  EXPECT_TRUE(end.error().Is(base::ErrorKind::kEndOfStream));
}

TEST_F(BufferedReaderTest, ReadFullAcrossPieces) {
  auto inner = std::make_shared<PieceReader>(std::vector<std::string>{"a", "", "bc", "de"});
  EXPECT_TRUE(base::testkit::RunCo(FullAcrossPieces(inner)));
}

asio::awaitable<void> EndlessEmpty(std::shared_ptr<PieceReader> inner) {
  BufferedReader r(inner);
  uint8_t b[2];
  auto res = co_await ReadFull(r, b);
  EXPECT_FALSE(res.has_value());
}

TEST_F(BufferedReaderTest, ReadFullGivesUpOnAReaderThatNeverProgresses) {
  auto inner = std::make_shared<PieceReader>(std::vector<std::string>(1000, ""));
  EXPECT_TRUE(base::testkit::RunCo(EndlessEmpty(inner)));
  // ReadFull stops after 64 empty reads in a row, well before the 1000 pieces run out; reaching
  // the end of the pieces would also fail, so the call count tells the two apart.
  EXPECT_LT(inner->calls, 1000);
}

}  // namespace
}  // namespace vorn::buf
