// Fuzz target of the HTTP/3 engine as it reads a peer: a real QUIC connection in memory on
// the test loop, our side speaking HTTP/3 (a client connection, or a server serving its
// requests) and the peer's side raw QUIC streams whose bytes the input gives: its control
// and QPACK streams, and the request or response streams. The first byte picks our side
// (even: client, odd: server); the rest is a script of steps, each a byte:
//
//   0  the peer opens a unidirectional stream and writes to it (a one-byte length, then
//      the bytes)
//   1  the peer writes more to one of its unidirectional streams, or ends it
//   2  the peer writes to a request stream: as a client it opens a new one, as a server it
//      answers on the next of our client's request streams
//   3  the peer writes more to a request stream, or ends it
//   4  our client sends a request (with or without a body); as a server, the peer resets
//      one of its streams
//   5  the peer stops reading one of its streams
//   6  time passes
//   7  the peer closes the connection, or our client cancels a request
//
// Our server reads each request's body and answers; our client reads each response and its
// body. Rules: a read never returns more than it was given room for; once the connection is
// closed every request, handler and read ends; nothing leaks.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/http3/stream.h"
#include "platform/quic/session.h"
#include "platform/tls/testkit/pki.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace quic = platform::quic;
namespace tls = platform::tls;
namespace h3 = platform::http3;
using tests::fuzz::Check;
using Bytes = std::vector<uint8_t>;

// One end of an in-memory datagram path: what one end writes, the other reads, from the
// writer's address. A full queue drops, as a socket would.
class MemPacket final : public base::PacketConn {
 public:
  explicit MemPacket(base::NetAddr local) : local_(std::move(local)) {}
  void Join(std::shared_ptr<MemPacket> peer) { peer_ = peer; }

  boost::asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto d = co_await in_.Receive(ctx);
    if (!d) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
    const size_t n = std::min(d->size(), buf.size());
    std::copy_n(d->begin(), n, buf.begin());
    auto p = peer_.lock();
    co_return Received{n, p ? p->local_ : base::NetAddr{}};
  }
  boost::asio::awaitable<base::Result<void>> WriteTo(const base::Context&, std::span<const uint8_t> d,
                                                     const base::NetAddr&) override {
    if (closed_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
    if (auto p = peer_.lock()) (void)p->in_.TrySend(Bytes(d.begin(), d.end()));
    co_return base::Ok();
  }
  void Close() override {
    closed_ = true;
    in_.Close();
  }
  base::NetAddr LocalAddr() const override { return local_; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  base::NetAddr local_;
  std::weak_ptr<MemPacket> peer_;
  base::Channel<Bytes> in_{1024};
  bool closed_ = false;
};

struct Pki {
  tls::testkit::Issued ca, leaf;
};
const Pki& Certs() {
  static const Pki* p = [] {
    auto* x = new Pki;
    tls::testkit::CertSpec ca;
    ca.is_ca = true;
    x->ca = *tls::testkit::MakeCertificate(ca, nullptr);
    tls::testkit::CertSpec leaf;
    leaf.dns_names = {"h3.test"};
    x->leaf = *tls::testkit::MakeCertificate(leaf, &x->ca);
    return x;
  }();
  return *p;
}

const base::Context& Bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

boost::asio::awaitable<base::Result<void>> Write(base::ConnPtr s, std::string bytes, bool fin) {
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!out.empty()) {
    auto w = co_await s->Write(Bg(), out);
    if (!w) co_return w;
  }
  if (fin) (void)s->CloseWrite();
  co_return base::Ok();
}

boost::asio::awaitable<void> Drain(base::ConnPtr s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->Read(Bg(), buf);
    if (!r) co_return;
  }
}

// The peer's side of the connection: its streams, and those it accepted (drained).
struct Peer {
  quic::SessionPtr session;
  std::vector<base::ConnPtr> uni, bidi;
  std::vector<base::ConnPtr> accepted;  // our client's request streams, in order
  size_t answered = 0;
  std::vector<base::Task<void>> drains;
  std::vector<base::Task<base::Result<void>>> writes;
};

boost::asio::awaitable<void> AcceptUni(std::shared_ptr<Peer> p, base::Context ctx) {
  for (;;) {
    auto s = co_await p->session->AcceptUniStream(ctx);
    if (!s) co_return;
    p->drains.push_back(base::Spawn(Drain(*s)));
  }
}

boost::asio::awaitable<void> AcceptBidi(std::shared_ptr<Peer> p, base::Context ctx) {
  for (;;) {
    auto s = co_await p->session->AcceptStream(ctx);
    if (!s) co_return;
    p->accepted.push_back(*s);
    p->drains.push_back(base::Spawn(Drain(*s)));
  }
}

// Reads a body to its end (or up to a bound of reads), checking each read.
boost::asio::awaitable<void> ReadAll(h3::ExchangePtr ex, base::Context ctx, size_t chunk) {
  std::vector<uint8_t> buf(chunk);
  for (int i = 0; i < 4096; ++i) {
    auto n = co_await ex->Read(ctx, buf);
    if (!n) co_return;
    Check(*n > 0 && *n <= buf.size(), "a body read of no bytes or past its buffer");
  }
}

// Our client's request: sends it, reads the response and its body.
boost::asio::awaitable<void> Request(h3::ClientConnPtr c, base::Context ctx, bool body, size_t chunk,
                                     std::shared_ptr<std::vector<h3::ExchangePtr>> live) {
  h3::Head head;
  head.method = body ? "POST" : "GET";
  head.scheme = "https";
  head.authority = "h3.test";
  head.path = "/p";
  head.headers = {{"x-test", "1"}};
  auto ex = co_await c->Open(ctx, head, body);
  if (!ex) co_return;
  live->push_back(*ex);
  if (body) {
    std::string up(chunk, 'u');
    std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(up.data()), up.size());
    auto w = co_await (*ex)->Write(ctx, out);
    (void)w;
    (*ex)->CloseWrite();
  }
  auto resp = co_await (*ex)->Response(ctx);
  if (!resp) co_return;
  Check(resp->status >= 200, "an interim answer given as the response");
  co_await ReadAll(*ex, ctx, chunk);
}

// Our server's handler: reads the request's body, answers, sends a short body.
boost::asio::awaitable<void> Handle(h3::ExchangePtr ex) {
  const h3::Head& req = ex->Request();
  const base::Context ctx = ex->ctx();
  const size_t chunk = 1 + req.path.size() % 700;
  co_await ReadAll(ex, ctx, chunk);
  auto h = ex->SendResponse(200, {{"content-type", "text/plain"}});
  if (!h) co_return;
  std::string body = "answer to " + req.method;
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto w = co_await ex->Write(ctx, out);
  (void)w;
}

boost::asio::awaitable<void> Serve(quic::SessionPtr s, base::Context ctx) {
  h3::StreamHandler h = [](h3::ExchangePtr ex) { return Handle(std::move(ex)); };
  auto r = co_await h3::ServeStreams(ctx, s, h);
  (void)r;
}

// Runs the loop until `t` ended, moving the clock on in small steps (pacing, timers).
template <class T>
bool Settle(base::testkit::Loop& loop, const base::Task<T>& t) {
  for (int i = 0; i < 200 && !t.Done(); ++i) {
    loop.RunUntilIdle();
    if (!t.Done()) loop.Advance(std::chrono::milliseconds(5));
  }
  return t.Done();
}

void Run(tests::fuzz::Input& in) {
  const bool server = in.U8() & 1;
  base::testkit::Loop loop;
  auto cpc = std::make_shared<MemPacket>(base::NetAddr{"udp", "127.0.0.1", 40000});
  auto spc = std::make_shared<MemPacket>(base::NetAddr{"udp", "127.0.0.1", 4433});
  cpc->Join(spc);
  spc->Join(cpc);
  quic::SessionOptions so;
  so.clock = &loop.clock();
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {Certs().leaf.der};
  eo.tls.private_key_pem = Certs().leaf.key_pem;
  eo.tls.alpn = {"h3"};
  auto listener = quic::Listener::New(spc, eo, so);
  Check(listener.has_value(), "no listener");
  auto [ctx, cancel] = base::WithCancel(Bg());
  (*listener)->Start(ctx);
  tls::ClientConfig ct;
  ct.server_name = "h3.test";
  std::vector<tls::Bytes> roots = {Certs().ca.der};
  ct.verify.roots = *tls::TrustStore::FromDer(roots);
  auto dial = loop.Spawn(quic::Dial(ctx, cpc, spc->LocalAddr(), ct, {"h3"}, so));
  auto accept = loop.Spawn((*listener)->Accept(ctx));
  Check(Settle(loop, dial) && Settle(loop, accept), "a handshake in memory that does not end");
  auto dialed = dial.Take();
  auto accepted = accept.Take();
  Check(dialed && *dialed && accepted && *accepted, "a handshake in memory that fails");
  quic::SessionPtr ours = server ? **accepted : **dialed;
  auto peer = std::make_shared<Peer>();
  peer->session = server ? **dialed : **accepted;

  h3::ClientConnPtr client;
  std::vector<base::Task<void>> tasks;
  auto live = std::make_shared<std::vector<h3::ExchangePtr>>();
  base::TaskGroup group(ctx);
  if (server) {
    tasks.push_back(loop.Spawn(Serve(ours, group.ctx())));
  } else {
    auto c = h3::ClientConn::New(ours);
    Check(c.has_value(), "a client connection that does not start");
    client = *c;
  }
  tasks.push_back(loop.Spawn(AcceptUni(peer, ctx)));
  tasks.push_back(loop.Spawn(AcceptBidi(peer, ctx)));
  loop.RunUntilIdle();

  for (int step = 0; step < 128 && !in.empty(); ++step) {
    const uint8_t op = in.U8();
    switch (op % 8) {
      case 0: {
        auto s = peer->session->OpenUniStream();
        if (!s) break;
        peer->uni.push_back(*s);
        peer->writes.push_back(loop.Spawn(Write(*s, in.ShortText(), false)));
        break;
      }
      case 1:
        if (peer->uni.empty()) break;
        peer->writes.push_back(loop.Spawn(Write(peer->uni[in.U8() % peer->uni.size()], in.ShortText(), op & 8)));
        break;
      case 2: {
        base::ConnPtr s;
        if (server) {
          auto o = peer->session->OpenStream();
          if (o) s = *o;
        } else if (peer->answered < peer->accepted.size()) {
          s = peer->accepted[peer->answered++];
        }
        if (!s) break;
        peer->bidi.push_back(s);
        peer->writes.push_back(loop.Spawn(Write(s, in.ShortText(), op & 8)));
        break;
      }
      case 3:
        if (peer->bidi.empty()) break;
        peer->writes.push_back(loop.Spawn(Write(peer->bidi[in.U8() % peer->bidi.size()], in.ShortText(), op & 8)));
        break;
      case 4:
        if (client) {
          tasks.push_back(loop.Spawn(Request(client, group.ctx(), op & 8, 1 + in.U8() * 4, live)));
        } else if (!peer->bidi.empty()) {
          (void)quic::CancelWrite(*peer->bidi[in.U8() % peer->bidi.size()], 0x10c);
        }
        break;
      case 5: {
        std::vector<base::ConnPtr>& list = (op & 8) || peer->uni.empty() ? peer->bidi : peer->uni;
        if (!list.empty()) (void)quic::CancelRead(*list[in.U8() % list.size()], 0x10c);
        break;
      }
      case 6:
        loop.Advance(std::chrono::milliseconds(100) * (1 + in.U8()));
        break;
      case 7:
        if (client && (op & 8) && !live->empty()) {
          (*live)[in.U8() % live->size()]->Cancel();
        } else if (!(op & 8)) {
          peer->session->CloseWithError(in.U8(), "");
        }
        break;
    }
    loop.RunUntilIdle();
  }

  // Everything ends with the connection.
  if (client) client->Close();
  ours->CloseWithError(0x100, "");
  peer->session->CloseWithError(0x100, "");
  cancel();
  loop.RunUntilIdle();
  loop.Advance(std::chrono::seconds(5));
  auto closed = loop.Spawn(group.Close(std::chrono::seconds(5), loop.clock()));
  Check(Settle(loop, closed), "a handler that outlives its connection");
  for (auto& t : tasks) Check(t.Done(), "a request or reader that outlives its connection");
  for (auto& t : peer->writes) Check(t.Done(), "a write that outlives its connection");
  for (auto& t : peer->drains) Check(t.Done(), "a read of a peer's stream that outlives its connection");
  live->clear();
  client.reset();
  auto l = loop.Spawn((*listener)->Close(std::chrono::seconds(1)));
  (void)Settle(loop, l);
}

}  // namespace

TOV_FUZZ_TARGET(http3_engine) {
  tests::fuzz::Input in(data, size);
  Run(in);
  return 0;
}
