// Multi-buffer copy and split against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vorn-core/common/buf/multi_buffer.h"

namespace {

using namespace vorn::buf;

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 31);
  return v;
}

// Baseline: one memcpy of the whole payload.
void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto src = Data(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Copy of a held list into a flat array (the list is not consumed).
void BM_MultiBufferCopy(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto src = Data(n);
  MultiBuffer mb;
  MergeBytes(mb, src);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mb.Copy(dst));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Bytes into pooled buffers and back out: MergeBytes, then SplitBytes (buffers released).
void BM_MergeBytesSplitBytes(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto src = Data(n);
  std::vector<uint8_t> dst(n);
  MultiBuffer mb;
  for (auto _ : state) {
    MergeBytes(mb, src);
    benchmark::DoNotOptimize(SplitBytes(mb, dst));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// SplitSize in whole 8192-byte buffers: moves references only.
void BM_SplitSizeWhole(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto src = Data(n);
  MultiBuffer a, b;
  MergeBytes(a, src);
  for (auto _ : state) {
    while (!a.empty()) {
      auto cut = SplitSize(a, Size);
      MergeMulti(b, cut);
    }
    std::swap(a, b);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// SplitSize in 1400-byte pieces: every cut copies into a new pooled buffer.
void BM_SplitSizeCut(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto src = Data(n);
  MultiBuffer mb;
  for (auto _ : state) {
    MergeBytes(mb, src);
    while (!mb.empty()) {
      auto cut = SplitSize(mb, 1400);
      benchmark::DoNotOptimize(cut.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Taking a standard buffer from the pool and giving it back.
void BM_NewRelease(benchmark::State& state) {
  for (auto _ : state) {
    Buffer b = New();
    benchmark::DoNotOptimize(b.Bytes().data());
  }
}

BENCHMARK(BM_Memcpy)->Arg(8 << 10)->Arg(64 << 10);
BENCHMARK(BM_MultiBufferCopy)->Arg(8 << 10)->Arg(64 << 10);
BENCHMARK(BM_MergeBytesSplitBytes)->Arg(8 << 10)->Arg(64 << 10);
BENCHMARK(BM_SplitSizeWhole)->Arg(8 << 10)->Arg(64 << 10);
BENCHMARK(BM_SplitSizeCut)->Arg(8 << 10)->Arg(64 << 10);
BENCHMARK(BM_NewRelease);
BENCHMARK(BM_NewRelease)->Threads(4);

}  // namespace
