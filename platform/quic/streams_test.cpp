#include "platform/quic/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace platform::quic {
namespace {

constexpr Instant kStart = 3600 * kSecond;
constexpr Duration kRtt = 10 * kMillisecond;

// The server side of the streams, the client's first bidirectional stream, and how far the
// client may send: a frame that ends at the limit is taken, one byte past is a
// flow-control error.
struct Receiver {
  Receiver(uint64_t stream_initial, uint64_t stream_ceiling, uint64_t conn_initial, uint64_t conn_ceiling)
      : params(Params(stream_initial, conn_initial)),
        streams(true, params, 1 << 20, events, stream_ceiling, conn_ceiling) {
    TransportParams peer;
    peer.initial_max_streams_bidi = 10;
    streams.SetPeerParams(peer);
    streams.SetTime(kStart, kRtt);
  }
  static TransportParams Params(uint64_t stream_initial, uint64_t conn_initial) {
    TransportParams p;
    p.initial_max_stream_data_bidi_remote = stream_initial;
    p.initial_max_data = conn_initial;
    p.initial_max_streams_bidi = 10;
    p.initial_max_stream_data_uni = stream_initial;
    p.initial_max_streams_uni = 10;
    return p;
  }
  // The peer sends `n` more bytes on `id`; true when that was within the limits.
  bool Send(uint64_t id, size_t n) {
    std::vector<uint8_t> data(n, 7);
    uint64_t& off = offsets[id];
    const auto err = streams.OnStream({id, off, data, false});
    if (err) return false;
    off += n;
    return true;
  }
  // How many more bytes the peer may send on `id` now, up to `most`.
  uint64_t Room(uint64_t id, uint64_t most = 4u << 20) {
    uint64_t room = 0;
    while (room < most && Send(id, 1024)) room += 1024;
    return room;
  }
  void ReadAll(uint64_t id, Instant at) {
    streams.SetTime(at, kRtt);
    std::vector<uint8_t> buf(1 << 20);
    bool fin = false;
    while (true) {
      auto n = streams.Read(id, buf, fin);
      ASSERT_TRUE(n);
      if (*n == 0) break;
    }
  }
  TransportParams params;
  std::deque<Event> events;
  Streams streams;
  std::map<uint64_t, uint64_t> offsets;
};

// A window moved on again within two round trips doubles, up to the ceiling; a reader that
// takes longer leaves it where it is.
TEST(Streams, ReceiveWindowGrowsWhileTheReaderKeepsUp) {
  struct Case {
    const char* name;
    uint64_t ceiling;
    Duration read_after;  // how long after the data arrived the reader takes it
    int rounds;           // how often the window is filled and read
    uint64_t window;      // what the peer may send past what was read, at the end
  } cases[] = {
      {"fast reader doubles", 1 << 20, kMillisecond, 1, 128 << 10},
      {"fast reader up to the ceiling", 300 << 10, kMillisecond, 4, 300 << 10},
      {"slow reader stays", 1 << 20, 3 * kRtt, 4, 64 << 10},
      {"no ceiling above the initial window", 0, kMillisecond, 4, 64 << 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Receiver r(64 << 10, tc.ceiling, 64 << 20, 0);
    Instant t = kStart;
    uint64_t window = 64 << 10;
    for (int i = 0; i < tc.rounds; ++i) {
      ASSERT_TRUE(r.Send(0, window));
      t += tc.read_after;
      r.ReadAll(0, t);
      ASSERT_TRUE(r.streams.HasStreamControlFrames());
      // Fill what the peer may send now, then one byte more is refused.
      uint64_t room = 0;
      while (room < (4u << 20) && r.Send(0, 1024)) room += 1024;
      window = room;
      t += tc.read_after;
      r.ReadAll(0, t);
    }
    EXPECT_EQ(window, tc.window);
  }
}

TEST(Streams, ConnectionWindowGrowsUpToItsCeiling) {
  struct Case {
    const char* name;
    uint64_t ceiling;
    Duration read_after;
    uint64_t window;  // what the peer may send on the connection past what was read
  } cases[] = {
      {"fast reader", 1 << 20, kMillisecond, 1 << 20},
      {"slow reader", 1 << 20, 3 * kRtt, 128 << 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Streams of 1 MiB each so that the connection's limit is the one that binds.
    Receiver r(1 << 20, 0, 128 << 10, tc.ceiling);
    Instant t = kStart;
    uint64_t window = 0;
    uint64_t id = 0;
    for (int i = 0; i < 6; ++i) {
      uint64_t room = 0;
      while (room < (4u << 20) && r.Send(id, 1024)) room += 1024;
      window = room;
      t += tc.read_after;
      r.ReadAll(id, t);
      id += 4;  // a fresh stream each round: its own limit never binds
    }
    EXPECT_EQ(window, tc.window);
  }
}

// Bytes read with `hold` keep the window where it was, whichever window binds and however
// they were read; giving them back moves it on and makes a limit frame due.
TEST(Streams, HeldBytesKeepTheirCreditUntilReturned) {
  constexpr uint64_t K = BlockBytes::kBlock;
  struct Case {
    const char* name;
    uint64_t stream_window, conn_window;
    bool whole_blocks;  // read by taking blocks, not by copying
  } cases[] = {
      {"stream window, copied", 2 * K, 64 << 20, false},
      {"stream window, whole blocks", 2 * K, 64 << 20, true},
      {"connection window, copied", 16 * K, 2 * K, false},
      {"connection window, whole blocks", 16 * K, 2 * K, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Receiver r(tc.stream_window, 0, tc.conn_window, 0);
    const uint64_t window = std::min(tc.stream_window, tc.conn_window);
    ASSERT_EQ(r.Room(0), window);
    std::vector<BlockPool::Block> kept;
    uint64_t got = 0;
    bool fin = false;
    while (got < window) {
      base::Result<size_t> n = size_t{0};
      if (tc.whole_blocks) {
        BlockPool::Block b;
        size_t at = 0;
        n = r.streams.ReadBlock(0, b, at, fin, true);
        kept.push_back(std::move(b));
      } else {
        Bytes buf(1000);
        n = r.streams.Read(0, buf, fin, true);
      }
      ASSERT_TRUE(n);
      ASSERT_GT(*n, 0u);
      got += *n;
    }
    EXPECT_EQ(got, window);
    EXPECT_EQ(r.streams.Held(0), window);
    EXPECT_FALSE(r.streams.HasLimitFrames() || r.streams.HasStreamControlFrames());
    EXPECT_EQ(r.Room(0), 0u);
    // Half given back is not yet enough to move a window; all of it is.
    r.streams.Return(0, window / 2);
    EXPECT_EQ(r.Room(0), 0u);
    r.streams.Return(0, window / 2);
    EXPECT_EQ(r.streams.Held(0), 0u);
    EXPECT_TRUE(r.streams.HasLimitFrames() || r.streams.HasStreamControlFrames());
    EXPECT_EQ(r.Room(0), window);
    for (auto& b : kept) BlockPool::Shared().Give(std::move(b));
  }
}

// A stream read to its end with its bytes still held is gone; their return still moves the
// connection's window for the other streams.
TEST(Streams, HeldBytesOfAnEndedStreamGoBackToTheConnection) {
  Receiver r(1 << 20, 0, 64 << 10, 0);
  const uint64_t uni = 2;  // the client's first unidirectional stream
  std::vector<uint8_t> data(64 << 10, 1);
  ASSERT_FALSE(r.streams.OnStream({uni, 0, data, true}));
  Bytes buf(data.size());
  bool fin = false;
  auto n = r.streams.Read(uni, buf, fin, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(fin);
  EXPECT_FALSE(r.streams.Exists(uni));
  EXPECT_EQ(r.Room(0), 0u);
  r.streams.Return(uni, data.size());
  EXPECT_TRUE(r.streams.HasLimitFrames());
  EXPECT_EQ(r.Room(0), 64u << 10);
}

// The bytes of a stream the peer reset are never read: their blocks go back to the pool at
// once, not when the reader next looks.
TEST(Streams, AResetStreamGivesItsBlocksBack) {
  constexpr size_t K = BlockBytes::kBlock;
  // The process's pool, emptied so that what comes back can be counted.
  BlockPool& pool = BlockPool::Shared();
  std::vector<BlockPool::Block> out;
  while (pool.Held() > 0) out.push_back(pool.Take());
  {
    Receiver r(1 << 20, 0, 64 << 20, 0);
    ASSERT_EQ(r.Room(0, 3 * K), 3 * K);
    // Ahead of a gap too.
    std::vector<uint8_t> ahead(100, 2);
    ASSERT_FALSE(r.streams.OnStream({0, 5 * K, ahead, false}));
    ASSERT_EQ(pool.Held(), 0u);
    ASSERT_FALSE(r.streams.OnResetStream({0, 9, 5 * K + 100}, 0x04));
    EXPECT_EQ(pool.Held(), 4u);
    // The reader then hears of the reset.
    Bytes buf(10);
    bool fin = false;
    auto n = r.streams.Read(0, buf, fin);
    EXPECT_FALSE(n);
  }
  for (auto& b : out) pool.Give(std::move(b));
}

// Reassembly: pieces that arrive out of order, overlapping, again, or after some was read
// come out as the bytes sent, and only what is contiguous is readable.
TEST(RecvBuffer, ReassemblesWhateverTheOrder) {
  Bytes sent(200000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  struct Piece {
    uint64_t offset;
    size_t len;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    size_t read_every;  // reads after this many pieces (0: only at the end)
  } cases[] = {
      {"in order", {{0, 50000}, {50000, 50000}, {100000, 100000}}, 1},
      {"reversed", {{150000, 50000}, {100000, 50000}, {50000, 50000}, {0, 50000}}, 1},
      {"overlaps and repeats", {{1000, 9000}, {0, 2000}, {5000, 100000}, {0, 200000}, {90000, 10}}, 2},
      {"gap filled last", {{0, 10}, {20, 199980}, {10, 10}}, 1},
      {"read between", {{0, 100}, {150, 50}, {100, 50}, {300, 199700}, {200, 100}}, 1},
      // A whole block read, then a piece beyond the next block, then the gap before it.
      {"gap after a released block", {{0, 65536}, {131077, 68923}, {65536, 65541}}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecvBuffer b;
    Bytes got;
    uint64_t arrived_end = 0;  // the contiguous end a reader may expect
    std::vector<std::pair<uint64_t, uint64_t>> have;
    auto read_all = [&] {
      uint8_t buf[7000];
      for (size_t n; (n = b.Read(buf)) > 0;) got.insert(got.end(), buf, buf + n);
    };
    for (size_t i = 0; i < tc.pieces.size(); ++i) {
      const Piece& p = tc.pieces[i];
      ASSERT_TRUE(b.Insert(p.offset, ByteView(sent).subspan(p.offset, p.len)));
      have.push_back({p.offset, p.offset + p.len});
      // What the reader may have now: the run from 0 the pieces so far cover.
      for (bool grew = true; grew;) {
        grew = false;
        for (auto [lo, hi] : have) {
          if (lo <= arrived_end && hi > arrived_end) {
            arrived_end = hi;
            grew = true;
          }
        }
      }
      EXPECT_EQ(got.size() + b.Readable(), arrived_end);
      if (tc.read_every != 0 && (i + 1) % tc.read_every == 0) read_all();
    }
    read_all();
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(b.Consumed(), sent.size());
  }
}

// What a send buffer hands out for a range (first sending, resending after a loss, at any
// position against its blocks) is the bytes written there, and acknowledged bytes are let go.
TEST(SendBuffer, HandsOutTheBytesWrittenAtEveryOffset) {
  Bytes src(300001);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  auto gather = [](const SendBuffer& b, uint64_t off, size_t len) {
    Bytes out;
    for (uint64_t at = off; at < off + len;) {
      const ByteView run = b.View(at, static_cast<size_t>(off + len - at));
      EXPECT_FALSE(run.empty());
      if (run.empty()) break;
      out.insert(out.end(), run.begin(), run.end());
      at += run.size();
    }
    Bytes copied(len);
    b.Copy(off, copied);
    EXPECT_TRUE(out == copied);
    return out;
  };
  struct Case {
    const char* name;
    size_t write;   // bytes per Write
    size_t packet;  // bytes per Next
  } cases[] = {
      {"small writes, small packets", 7001, 1200},
      {"one write, large packets", 300001, 65000},
      {"block-sized packets", 65536, 65536},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SendBuffer b;
    for (size_t at = 0; at < src.size(); at += tc.write) {
      b.Write(ByteView(src).subspan(at, std::min(tc.write, src.size() - at)));
    }
    ASSERT_EQ(b.End(), src.size());
    // Send everything; every third packet is lost, the others acknowledged.
    std::vector<std::pair<uint64_t, size_t>> sent;
    uint64_t off;
    size_t len;
    bool fin;
    while (b.Next(tc.packet, UINT64_MAX, off, len, fin)) {
      EXPECT_TRUE(gather(b, off, len) == Bytes(src.begin() + off, src.begin() + off + len));
      sent.push_back({off, len});
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      if (i % 3 == 1) {
        b.Lost(sent[i].first, sent[i].second, false);
      } else {
        b.Acked(sent[i].first, sent[i].second, false);
      }
    }
    // The lost ranges come back with their own bytes, after the blocks before them went.
    size_t resent = 0;
    while (b.Next(tc.packet, UINT64_MAX, off, len, fin)) {
      EXPECT_TRUE(gather(b, off, len) == Bytes(src.begin() + off, src.begin() + off + len));
      b.Acked(off, len, false);
      resent += len;
    }
    size_t lost = 0;
    for (size_t i = 1; i < sent.size(); i += 3) lost += sent[i].second;
    EXPECT_EQ(resent, lost);
    EXPECT_EQ(b.Buffered(), 0u);
    EXPECT_TRUE(b.AllAcked());
  }
}

// The range set against a plain model (one flag per position): every operation of each
// sequence leaves the same ranges, joined where they touch.
TEST(RangeSet, MatchesAModelOfPositions) {
  constexpr uint64_t kSpan = 300;
  struct Op {
    bool add;
    uint64_t lo, hi;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  } cases[] = {
      {"in order", {{true, 0, 10}, {true, 10, 20}, {true, 20, 100}, {true, 100, 101}}},
      {"out of order", {{true, 50, 60}, {true, 10, 20}, {true, 90, 95}, {true, 30, 40}, {true, 20, 30}}},
      {"duplicates", {{true, 10, 20}, {true, 10, 20}, {true, 12, 18}, {true, 40, 50}, {true, 40, 50}}},
      {"overlaps joining many", {{true, 10, 20}, {true, 30, 40}, {true, 50, 60}, {true, 70, 80}, {true, 15, 75}}},
      {"touching both sides", {{true, 10, 20}, {true, 30, 40}, {true, 20, 30}, {true, 5, 10}, {true, 40, 41}}},
      {"empty and reversed add nothing", {{true, 10, 10}, {true, 20, 15}, {true, 0, 1}}},
      {"remove splits a range", {{true, 0, 100}, {false, 40, 60}, {false, 10, 11}}},
      {"remove across ranges",
       {{true, 0, 10}, {true, 20, 30}, {true, 40, 50}, {true, 60, 70}, {false, 5, 65}, {false, 0, 1}}},
      {"remove exactly, then nothing", {{true, 10, 20}, {false, 10, 20}, {false, 10, 20}, {false, 0, 299}}},
      {"remove at the edges", {{true, 10, 20}, {true, 30, 40}, {false, 0, 11}, {false, 39, 45}, {false, 20, 30}}},
      {"add below the first", {{true, 100, 110}, {true, 200, 210}, {true, 0, 5}, {true, 6, 7}, {true, 5, 6}}},
  };
  auto check = [&](const RangeSet& set, const std::vector<bool>& model) {
    std::vector<RangeSet::Range> want;
    for (uint64_t i = 0; i < kSpan; ++i) {
      if (!model[i]) continue;
      if (!want.empty() && want.back().second == i) {
        want.back().second = i + 1;
      } else {
        want.push_back({i, i + 1});
      }
    }
    EXPECT_EQ(set.ranges(), want);
    for (uint64_t x = 0; x < kSpan; ++x) {
      ASSERT_EQ(set.Contains(x), static_cast<bool>(model[x])) << x;
      uint64_t end = 0, next = UINT64_MAX;
      for (const auto& [lo, hi] : want) {
        if (lo <= x && x < hi) end = hi;
        if (lo > x && next == UINT64_MAX) next = lo;
      }
      ASSERT_EQ(set.EndOf(x), end) << x;
      ASSERT_EQ(set.NextStart(x), next) << x;
    }
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RangeSet set;
    std::vector<bool> model(kSpan);
    for (const Op& op : tc.ops) {
      if (op.add) {
        set.Add(op.lo, op.hi);
      } else {
        set.Remove(op.lo, op.hi);
      }
      for (uint64_t i = op.lo; i < op.hi; ++i) model[i] = op.add;
      check(set, model);
    }
  }
  // Long random sequences of both operations, as loss and reordering make them.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    RangeSet set;
    std::vector<bool> model(kSpan);
    uint32_t x = seed;
    auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 8) % kSpan; };
    for (int i = 0; i < 200; ++i) {
      const uint64_t lo = next(), len = next() % 24;
      const uint64_t hi = std::min(kSpan, lo + len);
      const bool add = next() % 3 != 0;
      if (add) {
        set.Add(lo, hi);
      } else {
        set.Remove(lo, hi);
      }
      for (uint64_t k = lo; k < hi; ++k) model[k] = add;
      check(set, model);
      if (HasFailure()) return;
    }
  }
  RangeSet kept;
  for (uint64_t i = 0; i < 10; ++i) kept.Add(i * 10, i * 10 + 5);
  kept.KeepLast(3);
  EXPECT_EQ(kept.ranges(), (std::vector<RangeSet::Range>{{70, 75}, {80, 85}, {90, 95}}));
}

// Acknowledgements in any order (early, again, overlapping, across block edges) release
// exactly the prefix acknowledged whole, and what is resent skips what arrived meanwhile.
TEST(SendBuffer, AcknowledgementsInAnyOrderReleaseTheAckedPrefix) {
  constexpr size_t kLen = 3 * BlockBytes::kBlock + 1000;
  constexpr uint64_t kEdge = BlockBytes::kBlock;
  struct Ack {
    uint64_t offset;
    size_t len;
  };
  struct Case {
    const char* name;
    std::vector<Ack> acks;
  } cases[] = {
      {"in order", {{0, 1000}, {1000, 1000}, {2000, kLen - 2000}}},
      {"reversed", {{2 * kEdge, kLen - 2 * kEdge}, {kEdge, kEdge}, {0, kEdge}}},
      {"again and again", {{0, 500}, {0, 500}, {500, 500}, {0, 1000}, {1000, kLen - 1000}, {0, kLen}}},
      {"overlapping", {{100, 900}, {50, 100}, {0, 60}, {800, kLen - 800}}},
      {"across block edges",
       {{kEdge - 10, 20},
        {2 * kEdge - 1, 2},
        {0, kEdge - 10},
        {kEdge + 10, kEdge - 11},
        {2 * kEdge + 1, kLen - 2 * kEdge - 1}}},
      {"a gap left open", {{0, 10}, {20, kLen - 20}}},
  };
  Bytes src(kLen);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 29 + (i >> 13));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SendBuffer b;
    b.Write(src);
    uint64_t off;
    size_t len;
    bool fin;
    while (b.Next(1200, UINT64_MAX, off, len, fin)) {
    }
    std::vector<bool> acked(kLen);
    for (const Ack& a : tc.acks) {
      b.Acked(a.offset, a.len, false);
      for (size_t i = a.offset; i < a.offset + a.len; ++i) acked[i] = true;
      size_t prefix = 0;
      while (prefix < kLen && acked[prefix]) ++prefix;
      EXPECT_EQ(b.Buffered(), kLen - prefix);
    }
    // Everything is declared lost: only the bytes never acknowledged come back, each its own.
    b.Lost(0, kLen, false);
    Bytes resent(kLen);
    std::vector<bool> again(kLen);
    while (b.Next(1200, UINT64_MAX, off, len, fin)) {
      Bytes run(len);
      b.Copy(off, run);
      for (size_t i = 0; i < len; ++i) {
        EXPECT_FALSE(acked[off + i]) << off + i;
        EXPECT_EQ(run[i], src[off + i]);
        again[off + i] = true;
      }
    }
    for (size_t i = 0; i < kLen; ++i) ASSERT_EQ(again[i], !acked[i]) << i;
  }
}

// Streaming far more than the window through the block store holds only the blocks of
// the window: released ones are reused, not added to.
TEST(BlockBytes, HoldsOnlyWhatIsNotReleased) {
  BlockBytes b;
  Bytes chunk(5000);
  Bytes back(5000);
  const uint64_t window = 200000;
  uint64_t written = 0, released = 0;
  size_t most = 0;
  while (written < (20u << 20)) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((written + i) * 31);
    b.Write(written, chunk);
    written += chunk.size();
    if (written - released > window) {
      b.Read(released, back);
      for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], static_cast<uint8_t>((released + i) * 31));
      released += back.size();
      b.Release(released);
    }
    most = std::max(most, b.BlocksHeld());
  }
  EXPECT_LE(most, window / BlockBytes::kBlock + 3);
  b.Release(written);
  EXPECT_EQ(b.BlocksHeld(), most);
}

// Buffers over a pool of their own: what a buffer gives back at its end goes to the next
// buffer that grows, and the pool keeps no more than its capacity.
TEST(BlockPool, HandsBackBlocksUpToItsCapacity) {
  BlockPool pool(2);
  Bytes chunk(BlockBytes::kBlock, 0x11);
  {
    BlockBytes b(pool);
    for (uint64_t off = 0; off < 4 * BlockBytes::kBlock; off += chunk.size()) b.Write(off, chunk);
    EXPECT_EQ(b.BlocksHeld(), 4u);
    EXPECT_EQ(pool.Held(), 0u);
  }
  EXPECT_EQ(pool.Held(), 2u);
  const uint8_t* reused = nullptr;
  {
    BlockBytes b(pool);
    b.Write(0, ByteView(chunk).first(10));
    reused = b.Run(0, 1).data();
    EXPECT_EQ(pool.Held(), 1u);
    // Moved, the blocks go back once, from the buffer that holds them.
    BlockBytes moved(std::move(b));
    EXPECT_EQ(moved.Run(0, 1).data(), reused);
  }
  EXPECT_EQ(pool.Held(), 2u);
  // A pooled block is not cleared: what the next owner reads is what it wrote.
  BlockBytes again(pool);
  const Bytes fresh = {1, 2, 3};
  again.Write(0, fresh);
  Bytes back(3);
  again.Read(0, back);
  EXPECT_EQ(back, fresh);
}

// Reading by taking whole blocks: a block is handed over only when every byte of its rest
// has arrived, whatever the order, and the reads after it (taken or copied) go on at the
// right bytes.
TEST(RecvBuffer, TakesABlockOnlyWhenItsRestHasArrived) {
  constexpr size_t K = BlockBytes::kBlock;
  struct Piece {
    uint64_t at, len;
  };
  struct Case {
    const char* name;
    std::vector<Piece> arrive;
    size_t read_first;  // copied out before the take
    size_t taken;       // what the take hands over (0: nothing)
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, 0, 0},
      {"half a block", {{0, K / 2}}, 0, 0},
      {"one byte short", {{0, K - 1}, {K, 100}}, 0, 0},
      {"a whole block", {{0, K}}, 0, K},
      {"the rest after a read", {{0, K + 5}}, 1000, K - 1000},
      {"out of order", {{K / 2, K}, {0, K / 2}}, 0, K},
      {"ahead of a gap beyond it", {{0, K}, {K + 10, 50}}, 0, K},
      {"the second block", {{0, 3 * K}}, K, K},
  };
  auto pattern = [](uint64_t i) { return static_cast<uint8_t>(i * 13 + (i >> 16)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer b;
    for (const Piece& p : c.arrive) {
      Bytes d(p.len);
      for (size_t i = 0; i < d.size(); ++i) d[i] = pattern(p.at + i);
      ASSERT_TRUE(b.Insert(p.at, d));
    }
    Bytes first(c.read_first);
    ASSERT_EQ(b.Read(first), c.read_first);
    const size_t readable = b.Readable();
    BlockPool::Block blk;
    size_t at = 0;
    const size_t n = b.TakeBlock(blk, at);
    ASSERT_EQ(n, c.taken);
    if (n == 0) {
      EXPECT_EQ(blk, nullptr);
      EXPECT_EQ(b.Readable(), readable);
      continue;
    }
    EXPECT_EQ(at, c.read_first % K);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(blk[at + i], pattern(c.read_first + i)) << i;
    EXPECT_EQ(b.Consumed(), c.read_first + n);
    EXPECT_EQ(b.Readable(), readable - n);
    // What follows is read at its own offset.
    Bytes rest(b.Readable());
    ASSERT_EQ(b.Read(rest), rest.size());
    for (size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], pattern(c.read_first + n + i)) << i;
  }
}

// The room a packet's stream data may be decrypted into before it is authenticated: only
// where nothing has arrived, so a packet that then fails spoils nothing a reader gets.
TEST(RecvBuffer, GivesRoomOnlyWhereNothingHasArrived) {
  constexpr size_t K = BlockBytes::kBlock;
  struct Piece {
    uint64_t at, len;
  };
  struct Case {
    const char* name;
    std::vector<Piece> arrive;
    std::optional<uint64_t> final_size;
    Piece room;
    bool given;
    size_t first;  // bytes of the room in the block of its start
  };
  const std::vector<Case> cases = {
      {"at the start", {}, {}, {0, 5000}, true, 5000},
      {"right after what arrived", {{0, 100}}, {}, {100, 5000}, true, 5000},
      {"ahead of a gap", {{0, 100}}, {}, {300, 5000}, true, 5000},
      {"across a block boundary", {}, {}, {K - 10, 5000}, true, 10},
      {"ending on a boundary", {}, {}, {K - 5000, 5000}, true, 5000},
      {"overlapping what arrived", {{0, 100}}, {}, {50, 5000}, false, 0},
      {"below what arrived", {{0, 10000}}, {}, {100, 5000}, false, 0},
      {"holding bytes that arrived ahead", {{6000, 10}}, {}, {1000, 6000}, false, 0},
      {"starting inside bytes ahead", {{1000, 10}}, {}, {1005, 6000}, false, 0},
      {"just before bytes ahead", {{6000, 10}}, {}, {1000, 5000}, true, 5000},
      {"past the final size", {}, 4000, {0, 5000}, false, 0},
      {"more than two blocks", {}, {}, {10, 2 * K}, false, 0},
      {"nothing", {}, {}, {0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer b;
    for (const Piece& p : c.arrive) ASSERT_TRUE(b.Insert(p.at, Bytes(p.len, 0xaa)));
    if (c.final_size) {
      ASSERT_TRUE(b.SetFinal(*c.final_size));
    }
    std::span<uint8_t> first, second;
    ASSERT_EQ(b.Room(c.room.at, c.room.len, first, second), c.given);
    if (!c.given) continue;
    EXPECT_EQ(first.size(), c.first);
    EXPECT_EQ(first.size() + second.size(), c.room.len);
    // Data written there counts once inserted in place, and reads back whole.
    Bytes want(c.room.len);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i * 11 + 3);
    std::copy_n(want.begin(), first.size(), first.begin());
    std::copy(want.begin() + static_cast<long>(first.size()), want.end(), second.begin());
    ASSERT_TRUE(b.Insert(c.room.at, want, /*in_place=*/true));
    // Any gap before it is filled (with what arrived there already where it did).
    ASSERT_TRUE(b.Insert(0, Bytes(c.room.at, 0xaa)));
    Bytes got(c.room.at + c.room.len + 64);
    const size_t n = b.Read(got);
    ASSERT_GE(n, c.room.at + c.room.len);
    EXPECT_EQ(
        Bytes(got.begin() + static_cast<long>(c.room.at), got.begin() + static_cast<long>(c.room.at + c.room.len)),
        want);
  }
}

}  // namespace
}  // namespace platform::quic
