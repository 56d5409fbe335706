/*
 * Exercises the list operations on short literal lists and generated byte patterns, then in a long
 * random run against plain strings and in a hand-over between two threads. The checks look at the
 * joined contents, at the length of each buffer, and at Held(), the number of pooled buffers that
 * are out. Contents alone would not show a leaked buffer or a wrong split between buffers, so the
 * three are used together. Held() covers the whole test, so lists still in scope count towards its
 * figures.
 */
#include "vorn-core/common/buf/multi_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/bytespool/bytespool.h"

namespace vorn::buf {
namespace {

using testing::AsBytes;
using testing::Pattern;
using testing::ScriptedReader;
using testing::ScriptedWriter;

class MultiBufferTest : public testing::PoolBalanced {};

// A list of buffers holding the given contents, each from offset 0.
MultiBuffer ListOf(std::initializer_list<std::string> contents) {
  MultiBuffer mb;
  for (const auto& c : contents) {
    // An empty string still gets a buffer, so it gives a present slot of length 0, not a missing
    // one. Nothing here checks that the text fitted, so callers keep each string within 8192
    // bytes.
    Buffer b = New();
    b.WriteString(c);
    mb.push_back(std::move(b));
  }
  return mb;
}

// Joined text hides where one buffer ends and the next begins; the lengths make that layout
// visible.
std::vector<int32_t> Lens(const MultiBuffer& mb) {
  std::vector<int32_t> out;
  for (const auto& b : mb) out.push_back(b.Len());
  return out;
}

using ::testing::ElementsAre;

TEST_F(MultiBufferTest, QueriesOfEmptyBuffers) {
  MultiBuffer mb;
  mb.push_back(New());
  mb.push_back(New());
  mb.push_back(Buffer());  // a missing buffer counts as empty
  EXPECT_TRUE(mb.IsEmpty());
  EXPECT_EQ(mb.Len(), 0);
  EXPECT_EQ(mb.String(), "");
  auto full = ListOf({"ab", "", "cd"});
  EXPECT_FALSE(full.IsEmpty());
  EXPECT_EQ(full.Len(), 4);
  EXPECT_EQ(full.String(), "abcd");
}

TEST_F(MultiBufferTest, DroppingAListReleasesItsBuffers) {
  {
    auto mb = ListOf({"a", "b", "c"});
    EXPECT_EQ(Held(), 3);
  }
  EXPECT_EQ(Held(), 0);
  auto mb = ListOf({"a", "b"});
  // Taken before the release, because the list must come back empty but with the same capacity.
  const auto cap = mb.capacity();
  ReleaseMulti(mb);
  EXPECT_EQ(mb.size(), 0u);
  EXPECT_EQ(mb.capacity(), cap);  // storage kept for reuse
  EXPECT_EQ(Held(), 0);
}

TEST_F(MultiBufferTest, MergeBytesFillsTheLastBufferFirst) {
  // The first buffer has 192 bytes free. Of the 10000 new bytes 192 go there, leaving 9808, which
  // is one full buffer of 8192 and a last one of 1616.
  auto mb = ListOf({std::string(8000, 'a')});
  auto data = Pattern(10000);
  MergeBytes(mb, AsBytes(data));
  EXPECT_THAT(Lens(mb), ElementsAre(8192, 8192, 1616));
  EXPECT_EQ(mb.String(), std::string(8000, 'a') + data);

  // With no room in the last buffer, all three bytes go to a new one.
  auto full = ListOf({std::string(8192, 'f')});
  MergeBytes(full, AsBytes("xyz"));
  EXPECT_THAT(Lens(full), ElementsAre(8192, 3));

  MultiBuffer none;
  MergeBytes(none, AsBytes("q"));
  EXPECT_THAT(Lens(none), ElementsAre(1));

  MultiBuffer missing_last;
  missing_last.push_back(Buffer());
  MergeBytes(missing_last, AsBytes("m"));  // a missing last buffer is skipped over
  EXPECT_EQ(missing_last.String(), "m");
}

TEST_F(MultiBufferTest, MergeMultiMovesBuffers) {
  auto dest = ListOf({"a"});
  auto src = ListOf({"b", "c"});
  MergeMulti(dest, src);
  EXPECT_EQ(dest.String(), "abc");
  EXPECT_TRUE(src.empty());
  // Three buffers went in and three are out: the merge neither duplicated nor lost one.
  EXPECT_EQ(Held(), 3);
}

// A list that takes one small list after another (a pipe whose reader is behind its
// writers) grows its room geometrically: its buffers move a few times in all, not on every
// merge.
TEST_F(MultiBufferTest, MergeMultiGrowsGeometrically) {
  MultiBuffer dest;
  size_t regrowths = 0;
  size_t capacity = dest.capacity();
  for (int i = 0; i < 4096; ++i) {
    MultiBuffer one = ListOf({"x"});
    MergeMulti(dest, one);
    if (dest.capacity() != capacity) ++regrowths;
    capacity = dest.capacity();
  }
  EXPECT_EQ(dest.size(), 4096u);
  // Doubling from 1 to 4096 changes the capacity 13 times, so 16 leaves some slack. Growing to the
  // exact size on each merge would change it 4096 times.
  EXPECT_LE(regrowths, 16u);
  ReleaseMulti(dest);
}

TEST_F(MultiBufferTest, SplitFirst) {
  auto mb = ListOf({"one", "two"});
  Buffer b = SplitFirst(mb);
  EXPECT_EQ(b.String(), "one");
  EXPECT_EQ(mb.String(), "two");
  MultiBuffer empty;
  EXPECT_TRUE(SplitFirst(empty).IsNull());
}

TEST_F(MultiBufferTest, SplitBytes) {
  auto mb = ListOf({"01234", "56789"});
  uint8_t dst[7];
  // Seven bytes take all five of the first buffer and two of the second, which stays in the list
  // with only "789" left.
  EXPECT_EQ(SplitBytes(mb, dst), 7);
  EXPECT_EQ(std::string(dst, dst + 7), "0123456");
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(mb.String(), "789");
  EXPECT_EQ(Held(), 1);  // the first buffer went back

  uint8_t big[100];
  // A destination larger than the contents is no error; the count tells how much of it was filled.
  EXPECT_EQ(SplitBytes(mb, big), 3);
  EXPECT_TRUE(mb.empty());
  EXPECT_EQ(Held(), 0);

  auto gaps = ListOf({"ab", "", "cd"});
  // The list is now "ab", a missing buffer, an empty one and "cd". Neither kind of gap may be
  // taken for the end of the data.
  gaps.insert(gaps.begin() + 1, Buffer());
  EXPECT_EQ(SplitBytes(gaps, big), 4);
  EXPECT_EQ(std::string(big, big + 4), "abcd");
  EXPECT_TRUE(gaps.empty());
}

TEST_F(MultiBufferTest, SplitFirstBytesDropsTheRest) {
  auto mb = ListOf({Pattern(100), "next"});
  uint8_t dst[10];
  // Only 10 of the 100 bytes fit. The other 90 are gone and the next read would begin at "next",
  // as suits a list with one datagram per buffer.
  EXPECT_EQ(SplitFirstBytes(mb, dst), 10);
  EXPECT_EQ(std::string(dst, dst + 10), Pattern(100).substr(0, 10));
  EXPECT_EQ(mb.String(), "next");
  EXPECT_EQ(Held(), 1);

  MultiBuffer missing;
  missing.push_back(Buffer());
  missing.push_back(New());
  // Exactly one slot is used up per call: the missing buffer gives 0 bytes and the call does not
  // go on to the next slot.
  EXPECT_EQ(SplitFirstBytes(missing, dst), 0);
  EXPECT_EQ(missing.size(), 1u);
  MultiBuffer empty;
  EXPECT_EQ(SplitFirstBytes(empty, dst), 0);
}

TEST_F(MultiBufferTest, SplitSizeTable) {
  struct Case {
    std::string name;
    std::vector<int> lens;
    int32_t size;
    std::vector<int32_t> cut;
    std::vector<int32_t> rest;
  };
  // A cut may be shorter than asked: 40 + 50 fit in 100, but 30 more would make 120, so 90 bytes
  // come off and the third buffer stays whole. Only a first buffer that is itself too large is
  // divided, as 300 into 100 and 200. An empty buffer fits even when the size is used up, so the 0
  // after the 10 goes along.
  const Case cases[] = {
      {"cut inside the first", {300}, 100, {100}, {200}},
      {"whole buffers that fit", {40, 50, 30}, 100, {40, 50}, {30}},
      {"first of exactly size", {100, 5}, 100, {100}, {5}},
      {"everything fits", {10, 20}, 100, {10, 20}, {}},
      {"empty buffers come along", {0, 10, 0, 95}, 10, {0, 10, 0}, {95}},
      {"a full block", {8192, 1}, 8192, {8192}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiBuffer mb;
    std::string all;
    for (int len : c.lens) {
      auto content = Pattern(static_cast<size_t>(len), static_cast<unsigned>(all.size()));
      all += content;
      auto one = ListOf({content});
      MergeMulti(mb, one);
    }
    auto cut = SplitSize(mb, c.size);
    EXPECT_EQ(Lens(cut), c.cut);
    EXPECT_EQ(Lens(mb), c.rest);
    // The cut and the remainder, put back together, must give the input, so no byte is lost,
    // repeated or moved.
    EXPECT_EQ(cut.String() + mb.String(), all);
  }
  MultiBuffer empty;
  EXPECT_TRUE(SplitSize(empty, 10).empty());
}

TEST_F(MultiBufferTest, CompactTable) {
  struct Case {
    std::string name;
    std::vector<int> lens;  // -1: a missing buffer
    std::vector<int32_t> want;
  };
  // Buffers are merged whole or not at all. After 8000 + 100 the first has 92 bytes free, too few
  // for the next 100, which therefore keeps its own buffer. A list of nothing but empty buffers
  // shrinks to one empty buffer, not to an empty list.
  const Case cases[] = {
      {"the third does not fit", {8000, 100, 100}, {8100, 100}},
      {"small ones merge", {10, 20, 30}, {60}},
      {"big ones stay apart", {8000, 8000}, {8000, 8000}},
      // An empty or missing buffer after the first is released on the way.
      {"empty in between", {10, 0, 20, -1, 0}, {30}},
      {"missing first", {-1, 10, 20}, {30}},
      {"only empties", {0, 0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiBuffer mb;
    std::string all;
    for (int len : c.lens) {
      if (len < 0) {
        mb.push_back(Buffer());
        continue;
      }
      Buffer b = New();
      auto content = Pattern(static_cast<size_t>(len), static_cast<unsigned>(all.size()));
      all += content;
      b.WriteString(content);
      mb.push_back(std::move(b));
    }
    auto out = Compact(std::move(mb));
    EXPECT_EQ(Lens(out), c.want);
    EXPECT_EQ(out.String(), all);
    // Buffers whose bytes moved into the one before must have been given back, so only those in
    // the result are still out.
    EXPECT_EQ(Held(), static_cast<int64_t>(out.size()));
  }
  EXPECT_TRUE(Compact(MultiBuffer()).empty());
}

TEST_F(MultiBufferTest, CopyStopsAtTheFirstBufferThatDoesNotFit) {
  auto mb = ListOf({"abc", "defg", "h"});
  // "abc" fits whole and leaves two bytes, which take "de". The part copied from the buffer that
  // does not fit counts in the result.
  uint8_t dst[5];
  EXPECT_EQ(mb.Copy(dst), 5);
  EXPECT_EQ(std::string(dst, dst + 5), "abcde");
  EXPECT_EQ(mb.Len(), 8);  // not consumed
  uint8_t all[20];
  EXPECT_EQ(mb.Copy(all), 8);
}

TEST_F(MultiBufferTest, ReadFromToTheEnd) {
  auto data = Pattern(20000);
  ScriptedReader reader(data, 3000);
  MultiBuffer mb;
  ASSERT_TRUE(ReadFrom(reader, mb).has_value());
  // 20000 is 2 * 8192 + 3616: each buffer is filled before a new one is begun, though 8192 is no
  // multiple of the 3000 given to the reader.
  EXPECT_THAT(Lens(mb), ElementsAre(8192, 8192, 3616));
  EXPECT_EQ(mb.String(), data);

  ScriptedReader exact(Pattern(8192));
  MultiBuffer one;
  ASSERT_TRUE(ReadFrom(exact, one).has_value());
  EXPECT_THAT(Lens(one), ElementsAre(8192));  // the empty last buffer was released

  auto boom = base::Error::New("boom");
  ScriptedReader failing(Pattern(9000), 5000, boom);
  MultiBuffer part;
  auto r = ReadFrom(failing, part);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(boom));
  // The 9000 bytes that came before the failure stay with the caller, as 8192 + 808.
  EXPECT_THAT(Lens(part), ElementsAre(8192, 808));

  // The end of stream is here only the cause of another error, and still counts as the normal end.
  ScriptedReader wrapped(Pattern(10), 10, base::Eof().Wrap("read"));
  MultiBuffer w;
  EXPECT_TRUE(ReadFrom(wrapped, w).has_value());
  EXPECT_EQ(w.Len(), 10);
}

TEST_F(MultiBufferTest, ReadAllToBytes) {
  auto data = Pattern(17000);
  ScriptedReader reader(data, 4096);
  auto all = ReadAllToBytes(reader);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::string(all->begin(), all->end()), data);

  ScriptedReader none("");
  auto empty = ReadAllToBytes(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  ScriptedReader failing(Pattern(9000), 5000, base::Error::New("boom"));
  // Unlike ReadFrom, a failure gives no partial data: the result is either the bytes or the error.
  EXPECT_FALSE(ReadAllToBytes(failing).has_value());
}

TEST_F(MultiBufferTest, WriteMultiBufferStopsAtTheFirstFailure) {
  auto mb = ListOf({"1", "2", "3", "4"});
  ScriptedWriter w;
  // Writes are counted from 1, so "1" gets through, the write of "2" fails, and "3" and "4" are
  // not tried.
  w.fail_at = 2;
  auto r = WriteMultiBuffer(w, mb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write failed");
  EXPECT_EQ(w.data, "1");
  EXPECT_EQ(mb.String(), "34");  // the failed buffer is released with the written one
  EXPECT_EQ(Held(), 2);

  ScriptedWriter ok;
  ASSERT_TRUE(WriteMultiBuffer(ok, mb).has_value());
  EXPECT_EQ(ok.data, "34");
  // Two buffers, two writes: the contents are not joined first.
  EXPECT_EQ(ok.calls, 2);
  EXPECT_TRUE(mb.empty());
}

TEST_F(MultiBufferTest, Container) {
  MultiBufferContainer c;
  auto w = c.Write(AsBytes("abc"));
  EXPECT_EQ(w.n, 3u);
  EXPECT_TRUE(w.ok());
  // Three bytes read two at a time give 2, then a short count of 1 without an error. Only the read
  // after that, with nothing held, reports the end.
  uint8_t two[2];
  EXPECT_EQ(c.Read(two).n, 2u);
  EXPECT_EQ(std::string(two, two + 2), "ab");
  auto r = c.Read(two);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(two[0], 'c');
  r = c.Read(two);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(base::IsEof(*r.err));

  ASSERT_TRUE(c.WriteMultiBuffer(ListOf({"x", "y"})).has_value());
  EXPECT_EQ(c.String(), "xy");
  EXPECT_EQ(c.Len(), 2);
  auto mb = c.ReadMultiBuffer();
  EXPECT_EQ(mb.String(), "xy");
  EXPECT_TRUE(c.empty());
  // Taking the whole list from an empty container gives an empty list, where Read would report the
  // end of stream.
  EXPECT_TRUE(c.ReadMultiBuffer().empty());

  c.Write(AsBytes(Pattern(9000)));
  // The 9000 bytes take two buffers, and `mb` still holds those of "x" and "y". Close gives back
  // the container's two, which leaves 2.
  EXPECT_EQ(Held(), 4);
  ASSERT_TRUE(c.Close().has_value());
  EXPECT_EQ(Held(), 2);
}

// Random sequences of every list operation, checked against a model of the byte contents,
// end with every pooled array given back.
TEST_F(MultiBufferTest, RandomisedSequencesBalanceThePools) {
  // The fixed seed makes each run the same, so a failing step number can be reproduced.
  std::mt19937 rng(7);
  constexpr int kLists = 4;
  std::array<MultiBuffer, kLists> lists;
  std::array<std::string, kLists> model;
  auto pick = [&] { return static_cast<int>(rng() % kLists); };
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  std::vector<uint8_t> scratch(20000);
  for (int step = 0; step < 4000; step++) {
    const int a = pick();
    const int b = pick();
    auto& mb = lists[a];
    auto& m = model[a];
    switch (rng() % 11) {
      case 0: {
        auto s = bytes(rng() % 20000);
        MergeBytes(mb, AsBytes(s));
        m += s;
        break;
      }
      case 1:
        // With both picks equal, the model below would double its text and then clear it, so
        // merging a list into itself is left out.
        if (a != b) {
          MergeMulti(mb, lists[b]);
          m += model[b];
          model[b].clear();
        }
        break;
      case 2: {
        Buffer first = SplitFirst(mb);
        const auto len = static_cast<size_t>(first.Len());
        ASSERT_EQ(first.String(), m.substr(0, len));
        m.erase(0, len);
        // If `b` equals `a`, the buffer goes to the back of the same list. The model agrees
        // because its front was erased above, and its text is added before the move empties
        // `first`.
        if (rng() % 2) {
          model[b] += first.String();
          lists[b].push_back(std::move(first));
        }
        break;
      }
      case 3: {
        std::span<uint8_t> dst(scratch.data(), rng() % scratch.size());
        const auto n = static_cast<size_t>(SplitBytes(mb, dst));
        ASSERT_EQ(n, std::min(dst.size(), m.size()));
        ASSERT_EQ(std::string(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n)), m.substr(0, n));
        m.erase(0, n);
        break;
      }
      case 4: {
        // Measured beforehand, as the buffer is gone after the call; front() may not be called on
        // an empty list. The model then loses this whole length, not just the `n` bytes copied.
        const auto first = mb.empty() ? 0 : static_cast<size_t>(mb.front().Len());
        std::span<uint8_t> dst(scratch.data(), rng() % 9000);
        const auto n = static_cast<size_t>(SplitFirstBytes(mb, dst));
        ASSERT_EQ(n, std::min(first, dst.size()));
        ASSERT_EQ(std::string(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n)), m.substr(0, n));
        m.erase(0, first);
        break;
      }
      case 5: {
        // Sizes run from 0 to 8192. The cut may come out shorter than asked, so the model follows
        // its real length.
        auto cut = SplitSize(mb, static_cast<int32_t>(rng() % 8193));
        const auto n = static_cast<size_t>(cut.Len());
        ASSERT_EQ(cut.String(), m.substr(0, n));
        m.erase(0, n);
        if (rng() % 2) {
          model[b] += cut.String();
          MergeMulti(lists[b], cut);
        }
        break;
      }
      case 6:
        // Packing changes only the layout, so the model stays as it is.
        mb = Compact(std::move(mb));
        break;
      case 7: {
        ScriptedWriter w;
        if (rng() % 2) w.fail_at = 1 + static_cast<int>(rng() % 4);
        auto r = WriteMultiBuffer(w, mb);
        // What was written, plus what a failed write swallowed, leaves the front.
        const auto gone = m.size() - static_cast<size_t>(mb.Len());
        ASSERT_EQ(w.data, m.substr(0, w.data.size()));
        // A failure set for, say, the fourth write never happens on a list of two buffers; the
        // call must then succeed.
        ASSERT_EQ(r.has_value(), !w.fail_at || w.calls < *w.fail_at);
        m.erase(0, gone);
        break;
      }
      case 8:
        // Empty and missing slots, as producers may leave them.
        mb.push_back(rng() % 2 ? New() : Buffer());
        break;
      case 9:
        // Releasing on only one draw in four lets the lists grow between releases.
        if (rng() % 4 == 0) {
          ReleaseMulti(mb);
          m.clear();
        }
        break;
      default: {
        // Cut a buffer in place.
        if (mb.empty()) break;
        auto& buf = mb[rng() % mb.size()];
        // At least two bytes are needed so that the drop, from 1 to the length less one, leaves
        // the buffer with some content.
        if (buf.Len() < 2) break;
        // Sums the lengths of the buffers before the chosen one, which gives its place in the
        // joined text.
        size_t offset = 0;
        for (auto& x : mb) {
          if (&x == &buf) break;
          offset += static_cast<size_t>(x.Len());
        }
        const int32_t drop = 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(buf.Len() - 1));
        buf.Advance(drop);
        m.erase(offset, static_cast<size_t>(drop));
      }
    }
    // Only list `a` is compared in each step. A fault in list `b` shows once that list is picked,
    // or at the end if it is a leak.
    ASSERT_EQ(mb.String(), m) << "step " << step;
    ASSERT_EQ(mb.Len(), static_cast<int32_t>(m.size()));
  }
  // The lists are still in scope at the check below, so their buffers have to be given back by
  // hand.
  for (auto& mb : lists) ReleaseMulti(mb);
  EXPECT_EQ(Held(), 0);
}

// Lists handed from one thread to another through a queue, as links do, all come back.
TEST_F(MultiBufferTest, HandOverBetweenThreads) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MultiBuffer> queue;
  bool done = false;
  std::string received;
  std::thread consumer([&] {
    while (true) {
      MultiBuffer mb;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done || !queue.empty(); });
        // Reached with an empty queue only after `done` was set. While lists remain the loop goes
        // on, so those queued before the end are still received.
        if (queue.empty()) return;
        mb = std::move(queue.front());
        queue.pop_front();
      }
      // The lock is released by now, so the producer can queue more lists during the write.
      ScriptedWriter w;
      ASSERT_TRUE(WriteMultiBuffer(w, mb).has_value());
      received += w.data;
    }
  });
  std::string sent;
  std::mt19937 rng(3);
  for (int i = 0; i < 500; i++) {
    // A length of 0 queues an empty list, which still wakes the consumer because the queue counts
    // lists, not bytes.
    auto s = Pattern(rng() % 30000, static_cast<unsigned>(i));
    sent += s;
    MultiBuffer mb;
    MergeBytes(mb, AsBytes(s));
    std::lock_guard lk(mu);
    queue.push_back(std::move(mb));
    cv.notify_one();
  }
  {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  }
  consumer.join();
  // The join comes first, so `received` can be read here without the lock.
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace vorn::buf
