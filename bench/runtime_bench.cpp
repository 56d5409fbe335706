// The runtime's cost on loopback TCP: 64-byte ping-pong round trips and 16 KiB bulk writes
// through base::Conn, beside the same traffic over raw Asio sockets on one io_context run by
// one thread.
//
//   runtime_bench [--benchmark_filter=...]
//
// Base/...: `loops` is the number of the runtime's loops in use, `conns` the number of
// connections; each connection's two ends run on one loop (connection i on loop i % loops),
// except in "...Split" where a single connection's ends run on two loops. Every connection
// works under a context of its own that can be cancelled, as in a server.
//   rt/s       round trips per second, all connections together
//   rt/s/conn  per connection
//   rt/cpu-s   round trips per second of the process's CPU time (all threads): the cost of
//              the path, less disturbed by other load on the machine than the rates
//   GB/cpu-s   the same for bulk bytes
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <time.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/conn.h"
#include "base/runtime.h"
#include "base/task.h"

namespace {

namespace asio = boost::asio;

// Only the difference between two readings is used. The clock adds up all threads of the process,
// so work on the runtime's loops is counted as well as the caller's.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPing = 64;
constexpr size_t kTrips = 2000;           // round trips per iteration and connection
constexpr size_t kChunk = 16 * 1024;      // bulk write size
// 33,554,432 bytes, or 2048 writes of kChunk. Keep it a multiple of kChunk: the senders write
// whole chunks while the sinks count to exactly this total before they acknowledge.
constexpr size_t kBulkBytes = 32u << 20;  // bulk bytes per iteration and connection

// ---------------------------------------------------------------------------------------
// Raw Asio, one io_context, one thread

asio::awaitable<void> RawEcho(tcp::socket s) {
  std::array<uint8_t, kChunk> buf;
  for (;;) {
    // as_tuple turns errors into values, so a closed socket ends the coroutine quietly instead of
    // throwing out of it.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Sends back just the n bytes that arrived. A ping may come in pieces; the client's
    // full-length read puts the echo together again.
    auto [ec2, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
}

// Reads total bytes, answers with one byte and starts again. The sender waits for that byte before
// its next batch, so a read never mixes bytes of two batches and the count can restart at zero.
asio::awaitable<void> RawSink(tcp::socket s, size_t total) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    size_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      got += n;
    }
    uint8_t ack = 1;
    auto [ec2, m] = co_await asio::async_write(s, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
}

// Strict ping-pong, with one message under way at a time. The socket and the flag are references
// into the caller and must outlive the coroutine, which RunBatch ensures by not returning until
// done is set.
asio::awaitable<void> RawPingBatch(tcp::socket& s, bool& done) {
  std::array<uint8_t, kPing> out{}, in{};
  for (size_t i = 0; i < kTrips; ++i) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    if (ec || ec2) break;
  }
  // Reached after an error too, because RunBatch spins until this flag is set.
  done = true;
}

asio::awaitable<void> RawBulkBatch(tcp::socket& s, bool& done) {
  std::vector<uint8_t> out(kChunk, 7);
  for (size_t sent = 0; sent < kBulkBytes; sent += kChunk) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  uint8_t ack = 0;
  // Waiting for the sink's byte makes the batch end when all data has been read at the far end,
  // not when the last write was merely copied into a socket buffer.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
  done = true;
}

struct RawPair {
  // Declared before the socket, which is built on it and so must be destroyed first.
  asio::io_context io{1};
  tcp::socket client{io};
  RawPair(bool bulk) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A blocking connect before the accept works in one thread because the kernel completes the
    // connection from the listen queue.
    client.connect(acc.local_endpoint());
    // Turns off Nagle's algorithm here and on the server end, so small writes are not held back
    // waiting for acknowledgements.
    client.set_option(tcp::no_delay(true));
    tcp::socket server(io);
    acc.accept(server);
    server.set_option(tcp::no_delay(true));
    if (bulk) {
      // Only queued here; the server coroutine makes progress while RunBatch drives the
      // io_context, and stays suspended between batches.
      asio::co_spawn(io, RawSink(std::move(server), kBulkBytes), asio::detached);
    } else {
      asio::co_spawn(io, RawEcho(std::move(server)), asio::detached);
    }
  }
  // Starts one batch and runs handlers on the calling thread until it reports the end. Client and
  // server share this thread, which makes it the single-threaded baseline.
  template <class F>
  void RunBatch(F batch) {
    bool done = false;
    asio::co_spawn(io, batch(client, done), asio::detached);
    while (!done) io.run_one();
  }
};

void BM_RawAsio_PingPong(benchmark::State& state) {
  RawPair p(false);
  // Read after the connection is set up, so that setup is left out of the CPU figure.
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) p.RunBatch(RawPingBatch);
  // Already divided by CPU time, so it is a plain number: 10 iterations are 20,000 trips, and with
  // 0.5 CPU seconds that gives 40,000. The next counter is marked as a rate, and the library
  // divides it by elapsed time.
  state.counters["rt/cpu-s"] = double(state.iterations() * kTrips) / (ProcessCpuSeconds() - cpu0);
  state.counters["rt/s"] = benchmark::Counter(double(state.iterations() * kTrips), benchmark::Counter::kIsRate);
  state.counters["rt/s/conn"] = state.counters["rt/s"];
}

void BM_RawAsio_Bulk(benchmark::State& state) {
  RawPair p(true);
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) p.RunBatch(RawBulkBatch);
  state.counters["GB/cpu-s"] = double(state.iterations() * kBulkBytes) / 1e9 / (ProcessCpuSeconds() - cpu0);
  state.SetBytesProcessed(int64_t(state.iterations() * kBulkBytes));
}

// ---------------------------------------------------------------------------------------
// base::Conn on the runtime's loops

asio::awaitable<void> BaseEcho(base::Context ctx, base::ConnPtr c) {
  Bytes buf(kChunk);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) co_return;
    // Writes only the part of the buffer that the read filled.
    auto w = co_await c->Write(ctx, std::span<const uint8_t>(buf.data(), *n));
    if (!w) co_return;
  }
}

// Follows the same count-then-acknowledge protocol as RawSink, so the two bulk benchmarks move the
// same traffic.
asio::awaitable<void> BaseSink(base::Context ctx, base::ConnPtr c, size_t total) {
  Bytes buf(kChunk);
  for (;;) {
    size_t got = 0;
    while (got < total) {
      auto n = co_await c->Read(ctx, buf);
      if (!n) co_return;
      got += *n;
    }
    const Bytes ack{1};
    auto w = co_await c->Write(ctx, ack);
    if (!w) co_return;
  }
}

asio::awaitable<base::Result<void>> BasePingBatch(base::Context ctx, base::ConnPtr c) {
  Bytes out(kPing, 1), in(kPing);
  for (size_t i = 0; i < kTrips; ++i) {
    auto w = co_await c->Write(ctx, out);
    if (!w) co_return base::Fail(w.error());
    // Waits for all 64 bytes, since the echo can arrive in several pieces.
    auto r = co_await base::ReadFull(ctx, *c, in);
    if (!r) co_return base::Fail(r.error());
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> BaseBulkBatch(base::Context ctx, base::ConnPtr c) {
  Bytes out(kChunk, 7), ack(1);
  for (size_t sent = 0; sent < kBulkBytes; sent += kChunk) {
    auto w = co_await c->Write(ctx, out);
    if (!w) co_return base::Fail(w.error());
  }
  // The batch ends with the sink's acknowledgement, as in the raw version, so delivery is part of
  // the measured time.
  auto r = co_await base::ReadFull(ctx, *c, ack);
  if (!r) co_return base::Fail(r.error());
  co_return base::Ok();
}

// Takes the address by value, so that the copy lives in the coroutine's frame for as long as the
// task runs.
asio::awaitable<base::Result<base::ConnPtr>> DialCo(std::string addr) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "tcp", addr);
  co_return c;
}

asio::awaitable<base::Result<base::ConnPtr>> AcceptCo(base::ListenerPtr l, asio::any_io_executor loop) {
  const base::Context ctx;
  auto c = co_await l->AcceptOn(ctx, loop);
  co_return c;
}

// Sets up all connections and their server tasks in the constructor and takes them down in the
// destructor. If setup fails it reports the error and stops early, leaving conns shorter than
// asked; callers must compare its size before running batches.
struct BaseConns {
  struct One {
    base::ConnPtr client, server;
    asio::any_io_executor client_loop;
    base::Context ctx;
    base::CancelFunc cancel;
  };
  std::vector<One> conns;
  std::vector<base::Task<void>> servers;

  // `conns` connections over the first `loops` loops; `split` puts the server end of each
  // on the next loop.
  BaseConns(benchmark::State& state, size_t loops, size_t count, bool split, bool bulk) {
    auto& rt = base::Runtime::Get();
    // Never more loops than the runtime has, since the index passed to LoopExecutor is taken
    // modulo this value.
    loops = std::min(loops, rt.threads());
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) {
      state.SkipWithError(l.error().Text().c_str());
      return;
    }
    const std::string addr = (*l)->Addr().String();
    for (size_t i = 0; i < count; ++i) {
      auto cl = rt.LoopExecutor(i % loops);
      // With split and 2 loops, connection 0 has its client on loop 0 and its server on loop 1. If
      // only one loop exists, the remainder is 0 and both ends share it.
      auto sl = rt.LoopExecutor((i + (split ? 1 : 0)) % loops);
      auto d = base::Spawn(DialCo(addr), cl);
      auto a = base::Spawn(AcceptCo(*l, sl), sl);
      // Both tasks must have finished before their results are taken below. Dial and accept run at
      // the same time, each on the loop its end will use.
      if (!d.BlockingWait(std::chrono::seconds(5)) || !a.BlockingWait(std::chrono::seconds(5))) {
        state.SkipWithError("connect timed out");
        return;
      }
      auto dc = d.Take();
      auto ac = a.Take();
      if (!dc || !*dc || !ac || !*ac) {
        state.SkipWithError("connect failed");
        return;
      }
      // One context for each connection, shared by both ends, so a single cancel stops its client
      // and server work.
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      conns.push_back(One{**dc, **ac, cl, ctx, cancel});
      if (bulk) {
        servers.push_back(base::Spawn(BaseSink(ctx, **ac, kBulkBytes), sl));
      } else {
        servers.push_back(base::Spawn(BaseEcho(ctx, **ac), sl));
      }
    }
    (*l)->Close();
  }
  ~BaseConns() {
    // First cancels and closes every connection, which ends the reads the server tasks are waiting
    // in, and only then waits for those tasks, up to 5 seconds each.
    for (auto& c : conns) {
      c.cancel();
      c.client->Close();
      c.server->Close();
    }
    for (auto& t : servers) t.BlockingWait(std::chrono::seconds(5));
  }

  template <class Batch>
  bool RunBatch(Batch batch) {
    std::vector<base::Task<base::Result<void>>> ts;
    ts.reserve(conns.size());
    // All batches are started before any is waited for, so the connections are busy at the same
    // time. Each runs on its client's loop.
    for (auto& c : conns) ts.push_back(base::Spawn(batch(c.ctx, c.client), c.client_loop));
    bool ok = true;
    // The wait stands left of && so that it is made for every task, even after an earlier one has
    // timed out.
    for (auto& t : ts) ok = t.BlockingWait(std::chrono::seconds(60)) && ok;
    return ok;
  }
};

void BaseRun(benchmark::State& state, bool split, bool bulk) {
  // An argument of 0 stands for a count: loops becomes the runtime's number of threads, and
  // connections becomes one for each loop.
  const size_t loops = state.range(0) == 0 ? base::Runtime::Get().threads() : size_t(state.range(0));
  const size_t count = state.range(1) == 0 ? loops : size_t(state.range(1));
  BaseConns cs(state, loops, count, split, bulk);
  // Setup has already reported its error, so there is nothing to measure.
  if (cs.conns.size() != count) return;
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!cs.RunBatch(bulk ? BaseBulkBatch : BasePingBatch)) {
      state.SkipWithError("batch failed");
      break;
    }
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  // Shows the number of loops really used, which can be lower than the argument.
  state.counters["loops"] = double(std::min(loops, base::Runtime::Get().threads()));
  state.counters["conns"] = double(count);
  if (bulk) {
    // Totals are multiplied by count and the per-connection figures are not. For 2 connections and
    // 10 ping iterations that is 40,000 trips in all and 20,000 for each connection.
    state.SetBytesProcessed(int64_t(state.iterations() * kBulkBytes * count));
    state.counters["GB/cpu-s"] = double(state.iterations() * kBulkBytes * count) / 1e9 / cpu;
    state.counters["GB/s/conn"] =
        benchmark::Counter(double(state.iterations() * kBulkBytes) / 1e9, benchmark::Counter::kIsRate);
  } else {
    state.counters["rt/s"] =
        benchmark::Counter(double(state.iterations() * kTrips * count), benchmark::Counter::kIsRate);
    state.counters["rt/cpu-s"] = double(state.iterations() * kTrips * count) / cpu;
    state.counters["rt/s/conn"] = benchmark::Counter(double(state.iterations() * kTrips), benchmark::Counter::kIsRate);
  }
}

void BM_Base_PingPong(benchmark::State& state) { BaseRun(state, false, false); }
void BM_Base_PingPongSplit(benchmark::State& state) { BaseRun(state, true, false); }
void BM_Base_Bulk(benchmark::State& state) { BaseRun(state, false, true); }

// Args: {loops, conns}; 0 means the runtime's number of loops.
void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"loops", "conns"});
  b->Args({1, 1});
  b->Args({2, 2});
  b->Args({0, 0});
  b->Args({1, 8});
  b->Args({0, 32});
  // The calling thread mostly waits while the loops work, so rates have to be taken from wall
  // time.
  b->UseRealTime();
}

BENCHMARK(BM_RawAsio_PingPong)->UseRealTime();
BENCHMARK(BM_RawAsio_Bulk)->UseRealTime();
BENCHMARK(BM_Base_PingPong)->Apply(Shapes);
// One connection over two loops, so every message crosses from one loop to the other.
BENCHMARK(BM_Base_PingPongSplit)->ArgNames({"loops", "conns"})->Args({2, 1})->UseRealTime();
BENCHMARK(BM_Base_Bulk)->Apply(Shapes);

}  // namespace
