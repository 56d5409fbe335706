/*
 * Connects a tun inbound under test to local servers instead of a real network. Targets maps each
 * pretended destination to a server address and back again. DirectDispatcher::DispatchLink picks
 * the TCP or UDP relay, which looks the destination up and copies data between the link and that
 * server until one side ends. AcceptLoop and UdpEcho are the servers at the far end, answering
 * with an echo or a fixed HTTP body.
 */
#include "vorn-core/proxy/tun/testing/direct.h"

#include <atomic>

#include "base/clock.h"
#include "base/wait.h"

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/task/task.h"

namespace vorn::proxy::tun::testing {

void Targets::Add(const std::string& dest, net::Network n, const base::NetAddr& server) {
  // The last colon splits off the port, so the colons inside an IPv6 address stay with the
  // address.
  auto colon = dest.rfind(':');
  net::Destination d{net::ParseAddress(dest.substr(0, colon)), net::Port(uint16_t(std::stoi(dest.substr(colon + 1)))),
                     n};
  to[d.NetAddr()] = server;
  // Replies are traced back by server address alone, so when two destinations share a server, the
  // one added later is named as their sender.
  back[server.String()] = d;
}

namespace {

boost::asio::awaitable<base::Result<void>> RelayTcp(base::Context ctx, std::shared_ptr<Targets> t,
                                                    net::Destination dest, transport::Link link) {
  auto it = t->to.find(dest.NetAddr());
  if (it == t->to.end()) co_return base::Fail("no target for " + dest.NetAddr());
  std::string addr = it->second.String();
  auto conn = co_await base::Dial(ctx, "tcp", addr);
  if (!conn) co_return base::Fail(conn.error());
  base::ConnPtr c = *conn;
  // Ends as the freedom outbound does: once the response is done the link's writer is
  // closed and the request gets its uplink-only time to end before it is cut.
  struct Ends {
    base::Event up_done;
    std::atomic<bool> cut{false};
  };
  auto ends = std::make_shared<Ends>();
  // Both directions are named locals because a coroutine lambda reads its captures through the
  // lambda object, which has to live until Run is done.
  auto up = [ctx, c, link, ends]() -> boost::asio::awaitable<base::Result<void>> {
    auto w = buf::NewWriter(c, ctx);
    auto r = co_await buf::Copy(*link.Reader, *w);
    (void)c->CloseWrite();
    // This is set after a failed copy as well, so the other direction does not sit out the whole
    // uplink-only time.
    ends->up_done.Set();
    // Once the request has been cut, a failing copy is the expected result of the interrupt and
    // counts as success.
    if (!r && ends->cut.load()) co_return base::Ok();
    co_return r;
  };
  const base::Duration uplink_only_time = t->uplink_only;
  auto down = [ctx, c, link, ends, uplink_only_time]() -> boost::asio::awaitable<base::Result<void>> {
    auto rd = buf::NewReader(c, ctx);
    auto r = co_await buf::Copy(*rd, *link.Writer);
    if (!r) co_return r;
    (void)common::Close(link.Writer);
    base::Timer uplink_only(base::SystemClock(), uplink_only_time);
    base::ContextDone done(ctx);
    // FirstOf gives the index of what ended first: 0 is the finished uplink, while 1 (the timer)
    // and 2 (the context) lead to the cut. The flag is stored before the interrupt so that the
    // uplink finds it set when its read fails.
    if (co_await base::FirstOf(ends->up_done, uplink_only, done) != 0) {
      ends->cut.store(true);
      (void)common::Interrupt(link.Reader);
    }
    co_return base::Ok();
  };
  auto r = co_await task::Run(ctx, up, down);
  c->Close();
  co_return r;
}

boost::asio::awaitable<base::Result<void>> RelayUdp(base::Context ctx, std::shared_ptr<Targets> t,
                                                    net::Destination dest, transport::Link link) {
  // Port 0 lets the system choose a free port. One socket serves all targets of the session, so a
  // reply's sender address is what tells them apart.
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!pc) co_return base::Fail(pc.error());
  base::PacketConnPtr p = *pc;
  auto down = [ctx, p, t, link]() -> boost::asio::awaitable<base::Result<void>> {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto got = co_await p->ReadFrom(ctx, b);
      // A failed read is the normal end here, because the other direction closes the socket when
      // the link runs out.
      if (!got) co_return base::Ok();
      auto back = t->back.find(got->from.String());
      if (back == t->back.end()) continue;
      buf::MultiBuffer mb;
      auto buffer = buf::New();
      (void)buffer.Write(std::span<const uint8_t>(b.data(), got->n));
      // The reply is labelled with the pretended destination, not the local server, so the
      // application sees an answer from the address it wrote to.
      buffer.UDP = back->second;
      mb.push_back(std::move(buffer));
      auto w = co_await link.Writer->WriteMultiBuffer(std::move(mb));
      if (!w) co_return w;
    }
  };
  auto up = [ctx, p, t, dest, link]() -> boost::asio::awaitable<base::Result<void>> {
    for (;;) {
      auto got = co_await link.Reader->ReadMultiBuffer();
      // The buffers are handled before the error is looked at, since one result can carry both. A
      // datagram without a target is dropped, but its buffer is still released.
      for (auto& b : got.mb) {
        net::Destination d = b.UDP ? *b.UDP : dest;
        auto it = t->to.find(d.NetAddr());
        if (it != t->to.end()) {
          base::NetAddr to = it->second;
          auto w = co_await p->WriteTo(ctx, b.Bytes(), to);
          (void)w;
        }
        b.Release();
      }
      if (got.err) {
        // Closing the socket ends the waiting ReadFrom in the other direction; otherwise Run would
        // keep waiting for it.
        p->Close();
        co_return base::Ok();
      }
    }
  };
  auto r = co_await task::Run(ctx, up, down);
  p->Close();
  co_return r;
}

}  // namespace

boost::asio::awaitable<base::Result<transport::Link>> DirectDispatcher::Dispatch(const base::Context&,
                                                                                 net::Destination) {
  co_return base::Fail("not used");
}

boost::asio::awaitable<base::Result<void>> DirectDispatcher::DispatchLink(const base::Context& ctx,
                                                                          net::Destination dest, transport::Link link) {
  base::Context c = ctx;
  if (dest.Network == net::Network::UDP) co_return co_await RelayUdp(c, t_, dest, link);
  co_return co_await RelayTcp(c, t_, dest, link);
}

namespace {

// Loopback servers: TCP echo, a tiny HTTP server with a fixed body, UDP echo that prefixes
// its own name.
boost::asio::awaitable<void> ServeEcho(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto n = co_await c->Read(ctx, b);
    if (!n || *n == 0) break;
    auto w = co_await c->Write(ctx, std::span<const uint8_t>(b.data(), *n));
    if (!w) break;
  }
  c->Close();
}

boost::asio::awaitable<void> ServeHttp(base::Context ctx, base::ConnPtr c, std::shared_ptr<std::string> body) {
  std::string req;
  std::vector<uint8_t> b(4096);
  // The search covers everything received so far, since the blank line that ends the headers can
  // be split between two reads. A client that stops sending early still gets the response.
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->Read(ctx, b);
    if (!n || *n == 0) break;
    req.append(reinterpret_cast<char*>(b.data()), *n);
  }
  std::string resp =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body;
  auto w = co_await c->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  (void)w;
  c->Close();
}

}  // namespace

// Connections run under the group's context, not the one that ends accepting, so they can outlast
// this loop. The group is borrowed and must outlive it. A null body selects the echo server.
boost::asio::awaitable<void> AcceptLoop(base::Context ctx, base::ListenerPtr l, base::TaskGroup* group,
                                        std::shared_ptr<std::string> http_body) {
  for (;;) {
    auto c = co_await l->Accept(ctx);
    if (!c) co_return;
    base::Context gctx = group->ctx();
    if (http_body)
      group->Spawn(ServeHttp(gctx, *c, http_body));
    else
      group->Spawn(ServeEcho(gctx, *c));
  }
}

boost::asio::awaitable<void> UdpEcho(base::Context ctx, base::PacketConnPtr p, std::string name) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto got = co_await p->ReadFrom(ctx, b);
    if (!got) co_return;
    // The prefix shows which server answered: one named "a" returns "a:hi" for "hi".
    std::string out = name + ":" + std::string(reinterpret_cast<char*>(b.data()), got->n);
    base::NetAddr from = got->from;
    auto w = co_await p->WriteTo(
        ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()), from);
    (void)w;
  }
}

}  // namespace vorn::proxy::tun::testing
