// Fuzz target of the split-HTTP server as it reads a client: the HTTP/1.1 side (Beast's
// request parser) and the HTTP/2 side (nghttp2's server session) over an in-memory pipe
// whose far end the input plays, with the real request handler behind them and an inbound
// that reads each connection it is handed. The first byte picks the side (even: HTTP/1.1,
// odd: HTTP/2 after the connection preface); the rest is a script of steps, each a byte:
//
//   0, 1, 2  the client sends bytes (a one-byte length, then the bytes)
//   3        time passes
//   4        the client ends its side
//   5        the client closes the connection
//   6, 7     the inbound reads from, or closes, a connection it was handed
//
// Rules: once the connection and the handler are closed, the server and every connection
// it handed on end; nothing leaks.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/transport/internet/splithttp/server.h"
#include "vorn-core/transport/internet/splithttp/server_h1.h"
#include "vorn-core/transport/internet/splithttp/server_h2.h"

namespace {

namespace sh = vorn::internet::splithttp;
using tests::fuzz::Check;

const base::Context& Bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

boost::asio::awaitable<void> Drain(base::ConnPtr c) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await c->Read(Bg(), buf);
    if (!r) co_return;
  }
}

boost::asio::awaitable<base::Result<void>> Send(base::ConnPtr c, std::string bytes) {
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto w = co_await c->Write(Bg(), out);
  co_return w;
}

boost::asio::awaitable<void> ReadSome(base::ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(n);
  auto r = co_await c->Read(Bg(), buf);
  if (r) Check(*r <= n, "a connection read past its buffer");
}

struct Inbound {
  std::vector<base::ConnPtr> conns;
  std::vector<base::Task<void>> reading;  // the read in progress on each connection
};

void Run(tests::fuzz::Input& in) {
  const bool h2 = in.U8() & 1;
  base::testkit::Loop loop;
  base::testkit::PipeOptions po;
  po.clock = &loop.clock();
  auto [server_end, client_end] = base::testkit::Pipe(po);
  auto inbound = std::make_shared<Inbound>();
  sh::HandlerOptions ho;
  ho.clock = &loop.clock();
  ho.localAddr = server_end->LocalAddr();
  ho.addConn = [inbound](base::ConnPtr c) { inbound->conns.push_back(std::move(c)); };
  ho.max_buffered_bytes = 1 << 20;
  auto handler = sh::RequestHandler::New(std::move(ho));
  auto [ctx, cancel] = base::WithCancel(Bg());
  base::Task<void> serve;
  if (h2) {
    serve = loop.Spawn(sh::ServeH2(ctx, server_end, handler, "", sh::H1Options{}.maxHeaderBytes));
  } else {
    sh::H1Options o;
    o.clock = &loop.clock();
    serve = loop.Spawn(sh::ServeH1(ctx, server_end, handler, o));
  }
  auto drain = loop.Spawn(Drain(client_end));
  std::vector<base::Task<base::Result<void>>> sends;
  if (h2) sends.push_back(loop.Spawn(Send(client_end, std::string(sh::kH2Preface))));

  for (int step = 0; step < 256 && !in.empty(); ++step) {
    switch (in.U8() % 8) {
      case 0:
      case 1:
      case 2:
        sends.push_back(loop.Spawn(Send(client_end, in.ShortText())));
        break;
      case 3:
        loop.Advance(std::chrono::milliseconds(500) * (1 + in.U8() % 16));
        break;
      case 4:
        (void)client_end->CloseWrite();
        break;
      case 5:
        client_end->Close();
        break;
      case 6:
        if (!inbound->conns.empty()) {
          // One read at a time on a connection.
          const size_t i = in.U8() % inbound->conns.size();
          inbound->reading.resize(inbound->conns.size());
          if (inbound->reading[i].Valid() && !inbound->reading[i].Done()) break;
          inbound->reading[i] = loop.Spawn(ReadSome(inbound->conns[i], 1 + in.U8() * 8));
        }
        break;
      case 7:
        if (!inbound->conns.empty()) inbound->conns[in.U8() % inbound->conns.size()]->Close();
        break;
    }
    loop.RunUntilIdle();
  }

  client_end->Close();
  for (auto& c : inbound->conns) c->Close();
  cancel();
  loop.RunUntilIdle();
  // Sessions still waiting for their download go with their reaper's time, as on a
  // listener that lives on.
  loop.Advance(sh::RequestHandler::kSessionReap + std::chrono::seconds(1));
  auto closed = loop.Spawn(handler->Close(std::chrono::seconds(5)));
  loop.RunUntilIdle();
  if (!closed.Done()) loop.Advance(std::chrono::seconds(6));
  Check(closed.Done(), "a request handler that does not close");
  Check(serve.Done(), "a server that outlives its connection");
  for (auto& r : inbound->reading) Check(!r.Valid() || r.Done(), "a read of a handed-on connection that outlives it");
  Check(drain.Done(), "the client's reader that does not end");
  inbound->conns.clear();
}

}  // namespace

TOV_FUZZ_TARGET(splithttp_server) {
  tests::fuzz::Input in(data, size);
  Run(in);
  return 0;
}
