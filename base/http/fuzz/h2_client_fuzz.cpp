// Fuzz target of the HTTP/2 client as it reads a server: the connection's session (H2Conn)
// over an in-memory pipe whose far end the input plays. The input is a script of steps,
// each a byte that picks what happens next:
//
//   0     the server sends bytes (a one-byte length, then the bytes)
//   1     the server sends a header block that puts a big field in the compression table
//         and names it again with each byte to the end of the frame (the next bytes give
//         the stream, the field's size, the block's length and its flags)
//   2     a request starts: its method and body (none, fixed, streamed) from the next byte
//   3     the next response that came is taken and its body kept
//   4     a body is read (which body and the size of the read from the next bytes)
//   5     a body is closed part way
//   6     time passes (the health check's pings and their time-outs)
//   7     the server ends its side, or the whole connection
//
// Rules: once the connection is closed, every request and every read ends; a read never
// returns more than it was given room for; a response's fields stay under the limit; a
// session ended takes no new stream; nothing leaks.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/http/fuzz/client_script.h"
#include "base/http/internal.h"
#include "base/task.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace http = base::http;
using tests::fuzz::Check;

using http::fuzzing::Drain;
using http::fuzzing::ScriptedSource;
using http::fuzzing::Send;

struct Exchange {
  http::Request req;
  http::Url url;
  base::Task<base::Result<http::Response>> task;
  bool taken = false;
};

struct Reading {
  http::BodyPtr body;
  std::vector<uint8_t> buf;
  base::Task<base::Result<size_t>> task;
  bool checked = false;
};

// A HEADERS frame on `stream` whose block is ":status: 200", then a field of `size` * 16
// bytes put in the table, then that entry (index 62) named again with each byte up to
// `length` bytes in all (at most a frame's 16 KiB).
std::string Repeating(uint32_t stream, uint8_t size, uint16_t length, uint8_t flags) {
  std::string block = "\x88\x40\x01x\x7f";
  size_t n = size * 16u - 127;
  if (size * 16u < 127) {
    block.back() = static_cast<char>(size * 16);
  } else {
    for (; n >= 128; n >>= 7) block += static_cast<char>(0x80 | (n & 0x7f));
    block += static_cast<char>(n);
  }
  block.append(size * 16u, 'v');
  const size_t total = std::min<size_t>(std::max<size_t>(length, block.size()), 16384);
  block.append(total - block.size(), '\xbe');
  std::string f;
  f += static_cast<char>(block.size() >> 16);
  f += static_cast<char>(block.size() >> 8);
  f += static_cast<char>(block.size());
  f += '\x01';                                    // HEADERS
  f += static_cast<char>(0x04 | (flags & 0x01));  // END_HEADERS, END_STREAM
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + block;
}

boost::asio::awaitable<base::Result<http::Response>> Start(std::shared_ptr<http::detail::H2Conn> conn, Exchange* x) {
  const base::Context bg;
  auto r = co_await conn->RoundTrip(bg, x->req, x->url);
  co_return r;
}

boost::asio::awaitable<base::Result<size_t>> ReadOnce(Reading* r) {
  auto n = co_await r->body->Read(r->buf);
  co_return n;
}

void Run(tests::fuzz::Input& in) {
  base::testkit::Loop loop;
  base::testkit::PipeOptions po;
  po.clock = &loop.clock();
  auto [ours, peer] = base::testkit::Pipe(po);
  http::detail::H2Health health;
  const uint8_t setup = in.U8();
  if (setup & 1) health.read_idle = std::chrono::seconds(1 + setup % 5);
  health.ping_timeout = std::chrono::seconds(1 + (setup >> 4));
  health.clock = &loop.clock();
  int dead = 0;
  http::detail::H2Conn::Hooks hooks;
  hooks.on_dead = [&dead](http::detail::H2Conn*) { ++dead; };
  auto started = http::detail::H2Conn::Start(ours, hooks, health);
  Check(started.has_value(), "a session that does not start");
  auto conn = *started;
  auto drain = loop.Spawn(Drain(peer));
  std::deque<Exchange> exchanges;
  std::deque<Reading> readings;
  std::vector<base::Task<base::Result<void>>> sends;
  std::vector<http::BodyPtr> bodies;

  for (int step = 0; step < 256 && !in.empty(); ++step) {
    switch (in.U8() % 8) {
      case 0:
        sends.push_back(loop.Spawn(Send(peer, in.ShortText())));
        break;
      case 1: {
        const uint32_t stream = 1 + 2 * (in.U8() % 8);
        sends.push_back(loop.Spawn(Send(peer, Repeating(stream, in.U8(), in.U16(), in.U8()))));
        break;
      }
      case 2: {
        if (exchanges.size() >= 16) break;
        const uint8_t how = in.U8();
        Exchange& x = exchanges.emplace_back();
        static const char* const kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "PUT"};
        x.req.method = kMethods[how % 5];
        x.url = *http::ParseUrl("https://h2.test/p?q=1");
        x.req.headers.Add("X-Test", "1");
        if ((how >> 3) % 3 == 1) x.req.body = std::string(1 + how, 'b');
        if ((how >> 3) % 3 == 2) {
          std::vector<std::string> pieces;
          for (int i = how >> 6; i > 0; --i) pieces.push_back(std::string(1 + in.U8() * 64, 'u'));
          x.req.body_stream = std::make_shared<ScriptedSource>(std::move(pieces), how & 4);
        }
        x.task = loop.Spawn(Start(conn, &x));
        break;
      }
      case 3:
        for (auto& x : exchanges) {
          if (x.taken || !x.task.Done()) continue;
          x.taken = true;
          auto r = x.task.Take();
          Check(r.has_value(), "a round trip that failed as a task");
          if (*r) {
            Check((*r)->body != nullptr, "a response without a body");
            size_t fields = 0;
            for (const auto& [n, v] : (*r)->headers.List()) fields += n.size() + v.size() + 32;
            Check(fields <= 10u << 20, "a response whose fields pass the limit");
            bodies.push_back((*r)->body);
          }
          break;
        }
        break;
      case 4: {
        if (bodies.empty()) break;
        http::BodyPtr b = bodies[in.U8() % bodies.size()];
        bool busy = false;
        for (auto& r : readings) busy = busy || (r.body == b && !r.task.Done());
        if (busy) break;
        Reading& r = readings.emplace_back();
        r.body = b;
        r.buf.resize(1 + in.U8() * 16);
        r.task = loop.Spawn(ReadOnce(&r));
        break;
      }
      case 5:
        if (!bodies.empty()) bodies[in.U8() % bodies.size()]->Close();
        break;
      case 6:
        loop.Advance(std::chrono::milliseconds(250) * (1 + in.U8() % 16));
        break;
      case 7:
        if (in.Bool()) {
          (void)peer->CloseWrite();
        } else {
          peer->Close();
        }
        break;
    }
    loop.RunUntilIdle();
    for (auto& r : readings) {
      if (r.checked || !r.task.Done()) continue;
      r.checked = true;
      auto n = r.task.Take();
      Check(n.has_value(), "a body read that failed as a task");
      if (*n) Check(**n <= r.buf.size(), "a body read past its buffer");
    }
  }

  conn->Close();
  Check(!conn->Usable(), "a closed session that takes streams");
  for (auto& b : bodies) b->Close();
  peer->Close();
  loop.RunUntilIdle();
  for (auto& x : exchanges) Check(x.task.Done(), "a round trip that outlives its connection");
  for (auto& r : readings) Check(r.task.Done(), "a body read that outlives its connection");
  Check(drain.Done(), "the peer's reader that does not end");
  Check(dead <= 1, "a session reported dead twice");
}

}  // namespace

TOV_FUZZ_TARGET(http2_client) {
  tests::fuzz::Input in(data, size);
  Run(in);
  return 0;
}
