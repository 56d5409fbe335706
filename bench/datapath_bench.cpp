// The data path over real loopback sockets: a relay between two TCP connections copies what
// a source sends to a sink, either through the package's readers, Copy and writers, or
// through a plain read/write loop with one 64 KiB buffer (measured in the same run, so the
// ratio of the two rates is what counts). Also the heap that one idle link of two pipes and
// the readers and writers of one idle connection take.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/conn.h"
#include "base/task.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/transport/link.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;

constexpr size_t kPerIteration = size_t{64} << 20;

struct Pair {
  base::ConnPtr a, b;
};

asio::awaitable<Pair> TcpPair() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) co_return Pair{};
  base::Context ctx;
  const std::string addr = (*l)->Addr().String();
  auto accept = base::Spawn((*l)->Accept(ctx));
  auto dialled = co_await base::Dial(ctx, "tcp", addr);
  auto accepted = co_await accept.Wait(ctx);
  (*l)->Close();
  if (!dialled || !accepted || !accepted->has_value()) co_return Pair{};
  co_return Pair{*dialled, **accepted};
}

asio::awaitable<void> Source(base::ConnPtr c) {
  std::vector<uint8_t> chunk(65536, 0x5a);
  base::Context ctx;
  for (size_t off = 0; off < kPerIteration; off += chunk.size()) {
    auto w = co_await c->Write(ctx, chunk);
    if (!w) break;
  }
  c->Close();
}

asio::awaitable<size_t> Sink(base::ConnPtr c) {
  std::vector<uint8_t> buf(65536);
  base::Context ctx;
  size_t got = 0;
  for (;;) {
    auto r = co_await c->Read(ctx, buf);
    if (!r) break;
    got += *r;
  }
  co_return got;
}

asio::awaitable<void> RelayCopy(base::ConnPtr in, base::ConnPtr out) {
  base::Context ctx;
  std::shared_ptr<buf::Reader> reader = buf::NewReader(in, ctx);
  std::shared_ptr<buf::Writer> writer = buf::NewWriter(out, ctx);
  auto r = co_await buf::Copy(*reader, *writer);
  (void)r;
}

asio::awaitable<void> RelayPlain(base::ConnPtr in, base::ConnPtr out) {
  std::vector<uint8_t> buf(65536);
  base::Context ctx;
  for (;;) {
    auto r = co_await in->Read(ctx, buf);
    if (!r) break;
    auto w = co_await out->Write(ctx, std::span<const uint8_t>(buf.data(), *r));
    if (!w) break;
  }
}

// One iteration: fresh connections, the source's bytes relayed to the sink.
asio::awaitable<size_t> Round(bool through_copy) {
  Pair first = co_await TcpPair();
  Pair second = co_await TcpPair();
  if (!first.a || !second.a) co_return 0;
  base::Context ctx;
  auto source = base::Spawn(Source(first.a));
  auto sink = base::Spawn(Sink(second.b));
  if (through_copy) {
    co_await RelayCopy(first.b, second.a);
  } else {
    co_await RelayPlain(first.b, second.a);
  }
  second.a->Close();
  auto got = co_await sink.Wait(ctx);
  (void)co_await source.Wait(ctx);
  first.b->Close();
  co_return got ? *got : 0;
}

void Relay(benchmark::State& state, bool through_copy) {
  for (auto _ : state) {
    auto got = base::RunSync(Round(through_copy), std::chrono::seconds(120));
    if (!got || *got != kPerIteration) {
      state.SkipWithError("relay lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_RelayCopy(benchmark::State& state) { Relay(state, true); }
void BM_RelayPlainLoop64K(benchmark::State& state) { Relay(state, false); }

// Both in one benchmark, alternating, so that the ratio is taken under the same load.
void BM_RelayRatio(benchmark::State& state) {
  double copy_s = 0, plain_s = 0;
  for (auto _ : state) {
    for (bool through_copy : {true, false}) {
      const auto t0 = std::chrono::steady_clock::now();
      auto got = base::RunSync(Round(through_copy), std::chrono::seconds(120));
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!got || *got != kPerIteration) {
        state.SkipWithError("relay lost bytes");
        return;
      }
      (through_copy ? copy_s : plain_s) += s;
    }
  }
  state.counters["copy_MBps"] = static_cast<double>(state.iterations() * kPerIteration) / copy_s / 1e6;
  state.counters["plain_MBps"] = static_cast<double>(state.iterations() * kPerIteration) / plain_s / 1e6;
  state.counters["ratio"] = plain_s / copy_s;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Heap of idle links: two pipes, the inbound side's and the outbound side's link.
void BM_IdleLinkHeap(benchmark::State& state) {
  constexpr int kLinks = 1000;
  double per_link = 0;
  for (auto _ : state) {
    std::vector<std::pair<transport::Link, transport::Link>> links;
    links.reserve(kLinks);
    const size_t before = HeapInUse();
    for (int i = 0; i < kLinks; i++) {
      auto [up_r, up_w] = pipe::New();
      auto [down_r, down_w] = pipe::New();
      links.push_back({transport::Link{down_r, up_w}, transport::Link{up_r, down_w}});
    }
    per_link = static_cast<double>(HeapInUse() - before) / kLinks;
  }
  state.counters["heap_bytes_per_link"] = per_link;
}

// Heap of the reader and writer of one idle socket (not counting the socket itself).
void BM_IdleConnReaderWriterHeap(benchmark::State& state) {
  double per_conn = 0;
  for (auto _ : state) {
    auto pair = base::RunSync(TcpPair());
    if (!pair || !pair->a) {
      state.SkipWithError("no sockets");
      return;
    }
    base::Context ctx;
    constexpr int kEach = 100;
    std::vector<std::pair<std::shared_ptr<buf::Reader>, std::shared_ptr<buf::Writer>>> ends;
    ends.reserve(kEach);
    const size_t before = HeapInUse();
    for (int i = 0; i < kEach; i++) ends.emplace_back(buf::NewReader(pair->b, ctx), buf::NewWriter(pair->b, ctx));
    per_conn = static_cast<double>(HeapInUse() - before) / kEach;
    ends.clear();
    pair->a->Close();
    pair->b->Close();
  }
  state.counters["heap_bytes_per_conn"] = per_conn;
}

BENCHMARK(BM_RelayCopy)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_RelayPlainLoop64K)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_RelayRatio)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_IdleLinkHeap)->Iterations(3);
BENCHMARK(BM_IdleConnReaderWriterHeap)->Iterations(3);

}  // namespace
