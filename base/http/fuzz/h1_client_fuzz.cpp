// Fuzz target of the HTTP/1.1 client as it reads a server's responses: one connection
// (H1Conn) over an in-memory pipe whose far end the input plays, one exchange at a time and
// the next on the same connection when the last gave it back as reusable. The input is a
// script of steps, each a byte that picks what happens next:
//
//   0, 1  the server sends bytes (a one-byte length, then the bytes)
//   2     a request starts: its method and body (none, fixed, streamed) from the next byte
//   3     the response that came is taken and its body kept
//   4     the body is read (the size of the read from the next byte)
//   5     the body is closed part way
//   6     the server ends its side
//   7     the server closes the connection
//
// Rules: a connection given back as reusable has handed out exactly the body its
// Content-Length declared, was not answered 101, and is given back once; a read never returns more than it was
// given room for, nor bytes after the body's end; once the connection is closed every
// request and every read ends; nothing leaks.
#include <charconv>
#include <deque>
#include <memory>
#include <optional>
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
using H1Conn = http::detail::H1Conn;

using http::fuzzing::Drain;
using http::fuzzing::ScriptedSource;
using http::fuzzing::Send;

// One exchange and what the connection reported of it.
struct Exchange {
  http::Request req;
  http::Url url;
  base::Task<base::Result<http::Response>> task;
  bool taken = false;
  http::BodyPtr body;
  int status = 0;
  std::optional<uint64_t> declared;  // the response's Content-Length, where it tells the length
  uint64_t got = 0;
  bool ended = false;  // a read gave the end of the body
  int releases = 0;
  bool reusable = false;
  std::vector<uint8_t> buf;
  base::Task<base::Result<size_t>> reading;
  bool read_checked = true;
  bool closed = false;       // we closed the body
  bool read_closed = false;  // the read in progress started after that, or runs across it
};

boost::asio::awaitable<base::Result<http::Response>> Start(std::shared_ptr<H1Conn> conn, Exchange* x,
                                                           std::shared_ptr<std::shared_ptr<H1Conn>> back) {
  const base::Context bg;
  H1Conn::Release release = [x, back](std::shared_ptr<H1Conn> c, bool reusable) {
    ++x->releases;
    x->reusable = reusable;
    if (reusable) *back = std::move(c);
  };
  auto r = co_await conn->RoundTrip(bg, x->req, x->url, true, std::move(release));
  co_return r;
}

boost::asio::awaitable<base::Result<size_t>> ReadOnce(Exchange* x) {
  auto n = co_await x->body->Read(x->buf);
  if (n) x->got += *n;
  co_return n;
}

std::optional<uint64_t> Declared(const http::Response& r, bool head) {
  if (head || r.status == 204 || r.status == 304 || r.status < 200) return std::nullopt;
  if (r.headers.Has("Transfer-Encoding")) return std::nullopt;
  auto values = r.headers.Values("Content-Length");
  if (values.size() != 1) return std::nullopt;
  uint64_t n = 0;
  const std::string& v = values[0];
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

void Run(tests::fuzz::Input& in) {
  base::testkit::Loop loop;
  base::testkit::PipeOptions po;
  po.clock = &loop.clock();
  auto [ours, peer] = base::testkit::Pipe(po);
  auto back = std::make_shared<std::shared_ptr<H1Conn>>(std::make_shared<H1Conn>(ours, loop.clock()));
  auto drain = loop.Spawn(Drain(peer));
  std::deque<Exchange> exchanges;
  std::vector<base::Task<base::Result<void>>> sends;
  std::shared_ptr<H1Conn> conn;  // the connection of the exchange in progress

  for (int step = 0; step < 256 && !in.empty(); ++step) {
    Exchange* cur = exchanges.empty() ? nullptr : &exchanges.back();
    switch (in.U8() % 8) {
      case 0:
      case 1:
        sends.push_back(loop.Spawn(Send(peer, in.ShortText())));
        break;
      case 2: {
        // The next exchange goes on the connection only once the last gave it back.
        if (!*back) break;
        conn = std::move(*back);
        const uint8_t how = in.U8();
        Exchange& x = exchanges.emplace_back();
        static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT"};
        x.req.method = kMethods[how % 4];
        x.url = *http::ParseUrl("http://h1.test:8080/p?q=1");
        x.req.headers.Add("X-Test", "1");
        if ((how >> 2) % 3 == 1) x.req.body = std::string(1 + how, 'b');
        if ((how >> 2) % 3 == 2) {
          std::vector<std::string> pieces;
          for (int i = how >> 6; i > 0; --i) pieces.push_back(std::string(1 + in.U8() * 64, 'u'));
          x.req.body_stream = std::make_shared<ScriptedSource>(std::move(pieces), how & 32);
        }
        x.task = loop.Spawn(Start(conn, &x, back));
        break;
      }
      case 3:
        if (!cur || cur->taken || !cur->task.Done()) break;
        cur->taken = true;
        {
          auto r = cur->task.Take();
          Check(r.has_value(), "a round trip that failed as a task");
          if (*r) {
            Check((*r)->body != nullptr, "a response without a body");
            cur->status = (*r)->status;
            cur->declared = Declared(**r, cur->req.method == "HEAD");
            cur->body = (*r)->body;
          }
        }
        break;
      case 4:
        if (!cur || !cur->body || (cur->reading.Valid() && !cur->reading.Done())) break;
        cur->buf.assign(1 + in.U8() * 16, 0);
        cur->read_checked = false;
        cur->read_closed = cur->closed;
        cur->reading = loop.Spawn(ReadOnce(cur));
        break;
      case 5:
        if (cur && cur->body) {
          cur->body->Close();
          cur->closed = true;
          cur->read_closed = true;
        }
        break;
      case 6:
        (void)peer->CloseWrite();
        break;
      case 7:
        peer->Close();
        break;
    }
    loop.RunUntilIdle();
    for (auto& x : exchanges) {
      Check(x.releases <= 1, "a connection given back twice");
      if (x.read_checked || !x.reading.Done()) continue;
      x.read_checked = true;
      auto n = x.reading.Take();
      Check(n.has_value(), "a body read that failed as a task");
      if (*n) {
        Check(**n <= x.buf.size(), "a body read past its buffer");
        Check(!x.ended, "body bytes after the body's end");
      } else if (base::IsEof(n->error()) && !x.read_closed) {
        // (A body we closed reads as ended too, whatever it had left.)
        x.ended = true;
      }
    }
    // A body that ended cleanly, or whose connection went back for reuse, handed out just
    // what its Content-Length declared.
    for (auto& x : exchanges) {
      if (!x.declared || (x.reading.Valid() && !x.reading.Done())) continue;
      if (x.ended) Check(x.got == *x.declared, "a body that ended short of or past its length");
      if (x.releases && x.reusable) Check(x.got == *x.declared, "a connection reused with its body not read whole");
    }
    for (auto& x : exchanges)
      Check(!(x.reusable && x.status == 101), "a connection reused after it switched protocols");
  }

  for (auto& x : exchanges) {
    if (x.body) x.body->Close();
  }
  if (conn) conn->Close();
  if (*back) (*back)->Close();
  peer->Close();
  loop.RunUntilIdle();
  for (auto& x : exchanges) {
    Check(x.task.Done(), "a round trip that outlives its connection");
    Check(!x.reading.Valid() || x.reading.Done(), "a body read that outlives its connection");
    Check(x.releases <= 1, "a connection given back twice");
  }
  Check(drain.Done(), "the peer's reader that does not end");
  back->reset();
}

}  // namespace

TOV_FUZZ_TARGET(http1_client) {
  tests::fuzz::Input in(data, size);
  Run(in);
  return 0;
}
