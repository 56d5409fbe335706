// Fuzz target of multiplexed connections. The first byte picks the part, the second the
// size of the pieces the peer's frames arrive in:
//
//   0: one frame's metadata block as the codec parses it (bit 3: with source and local);
//   1: the server side: a worker reads a client's frames, opens each new session through a
//      dispatcher that echoes it, and writes the replies back;
//   2: the client side: a worker with two streams open reads a server's frames.
//
// Rules: parsed metadata writes back to a block that parses to the same; whatever a peer
// sends, what a worker writes is a whole number of well-formed frames, and the worker ends
// once the peer's stream has ended and its sessions are gone.
#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "tests/fuzz/core_log.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/mux/client.h"
#include "vorn-core/common/mux/server.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace {

using namespace vorn;
using tests::fuzz::Check;
using Bytes = std::vector<uint8_t>;

buf::Buffer BufferOf(std::span<const uint8_t> b) {
  auto out = buf::NewWithSize(static_cast<int32_t>(std::max<size_t>(b.size(), 1)));
  (void)out.Write(b);
  return out;
}

class EchoDispatcher final : public routing::Dispatcher {
 public:
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination) override {
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    tasks_.Spawn(echo(upR, downW));
    co_return transport::Link{downR, upW};
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination,
                                                          transport::Link) override {
    co_return base::Fail("not used");
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return tasks_.CloseBlocking(std::chrono::seconds(1)); }

 private:
  static boost::asio::awaitable<void> echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
    auto c = co_await buf::Copy(*r, *w);
    (void)c;
    (void)w->Close();
  }
  base::TaskGroup tasks_;
};

// Writes the peer's bytes in pieces, then ends the stream.
boost::asio::awaitable<void> Feed(std::shared_ptr<pipe::Writer> w, Bytes bytes, size_t piece) {
  if (piece == 0) piece = buf::Size;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    buf::MultiBuffer mb;
    mb.push_back(BufferOf(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at))));
    auto r = co_await w->WriteMultiBuffer(std::move(mb));
    if (!r) break;
  }
  (void)w->Close();
}

// Keeps every byte a worker writes.
boost::asio::awaitable<void> Drain(std::shared_ptr<pipe::Reader> r, std::shared_ptr<Bytes> out) {
  for (;;) {
    auto rr = co_await r->ReadMultiBuffer();
    for (const auto& b : rr.mb) {
      const auto s = b.Bytes();
      out->insert(out->end(), s.begin(), s.end());
    }
    buf::ReleaseMulti(rr.mb);
    if (rr.err) break;
  }
}

uint16_t U16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The bytes as frames: each a metadata block behind its length, with data behind its length
// when the block says so.
void WellFormed(const Bytes& b, bool source_and_local, const char* who) {
  size_t at = 0;
  while (at < b.size()) {
    Check(at + 2 <= b.size(), std::string(who) + " wrote a frame cut inside its length");
    const size_t len = U16At(b, at);
    Check(len <= mux::kMaxMetadataLen && at + 2 + len <= b.size(),
          std::string(who) + " wrote a cut or long metadata block");
    auto mb = BufferOf(std::span(b).subspan(at + 2, len));
    mux::FrameMetadata meta;
    Check(meta.UnmarshalFromBuffer(mb, source_and_local).has_value(),
          std::string(who) + " wrote metadata that does not parse");
    at += 2 + len;
    if (meta.HasOption(mux::OptionData)) {
      Check(at + 2 <= b.size() && at + 2 + U16At(b, at) <= b.size(), std::string(who) + " wrote cut data");
      at += 2 + U16At(b, at);
    }
  }
}

void Metadata(tests::fuzz::Input& in, bool source_and_local) {
  auto b = BufferOf(in.Rest());
  mux::FrameMetadata meta;
  if (!meta.UnmarshalFromBuffer(b, source_and_local)) return;
  auto out = buf::New();
  if (!meta.WriteTo(out)) return;  // an address the codec refuses to write
  const auto w = out.Bytes();
  Check(w.size() >= 2 && U16At(Bytes(w.begin(), w.begin() + 2), 0) + 2u == w.size(),
        "metadata written with a wrong length");
  auto again = BufferOf(w.subspan(2));
  mux::FrameMetadata back;
  Check(back.UnmarshalFromBuffer(again, source_and_local).has_value(), "written metadata that does not parse");
  Check(back.SessionID == meta.SessionID && back.Status == meta.Status && back.Option == meta.Option,
        "written metadata that parses to another header");
  if (meta.Status == mux::SessionStatus::New) Check(back.Target == meta.Target, "written metadata with another target");
}

void Server(Bytes frames, size_t piece) {
  base::testkit::Loop loop;
  auto dispatcher = std::make_shared<EchoDispatcher>();
  auto [upR, upW] = pipe::New();
  auto [downR, downW] = pipe::New();
  auto table = mux::XUDPTable::New(loop.clock());
  auto worker =
      mux::ServerWorker::New(base::Context::Background(), dispatcher, transport::Link{upR, downW}, loop.clock(), table);
  auto out = std::make_shared<Bytes>();
  auto feed = loop.Spawn(Feed(upW, std::move(frames), piece));
  auto drain = loop.Spawn(Drain(downR, out));
  loop.RunUntilIdle();
  loop.Advance(std::chrono::seconds(130));
  Check(worker->Closed(), "a server worker still open after its client's stream ended");
  Check(base::testkit::Await(worker->Close(std::chrono::seconds(1))).has_value(), "a server worker's tasks do not end");
  (void)downW->Close();
  loop.RunUntilIdle();
  Check(dispatcher->Close().has_value(), "the echo sessions do not end");
  WellFormed(*out, false, "the server worker");
}

void Client(Bytes frames, size_t piece) {
  base::testkit::Loop loop;
  auto [upR, upW] = pipe::New();
  auto [downR, downW] = pipe::New();
  auto worker = mux::ClientWorker::New(transport::Link{downR, upW}, mux::ClientStrategy{8, 128}, loop.clock());
  auto out = std::make_shared<Bytes>();
  auto drain = loop.Spawn(Drain(upR, out));
  std::vector<std::shared_ptr<pipe::Writer>> inputs;
  std::vector<std::shared_ptr<Bytes>> downs;
  for (int i = 0; i < 2; i++) {
    auto [inR, inW] = pipe::New();
    auto [outR, outW] = pipe::New();
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = net::Destination{net::ParseAddress(i == 0 ? "192.0.2.1" : "example.com"), net::Port(80),
                                  i == 0 ? net::Network::TCP : net::Network::UDP};
    auto ctx = session::ContextWithOutbounds(base::Context::Background(), {ob});
    auto d = loop.Run(worker->Dispatch(ctx, transport::Link{inR, outW}));
    Check(d.has_value() && *d, "a fresh worker refuses a stream");
    inputs.push_back(inW);
    downs.push_back(std::make_shared<Bytes>());
    (void)loop.Spawn(Drain(outR, downs.back()));
    (void)loop.Spawn(Feed(inW, Bytes{'u', 'p'}, 0));
  }
  auto feed = loop.Spawn(Feed(downW, std::move(frames), piece));
  loop.RunUntilIdle();
  loop.Advance(std::chrono::seconds(130));
  Check(base::testkit::Await(worker->Close(std::chrono::seconds(1))).has_value(), "a client worker's tasks do not end");
  (void)upW->Close();
  loop.RunUntilIdle();
  WellFormed(*out, true, "the client worker");
}

}  // namespace

TOV_FUZZ_TARGET(mux_frame) {
  tests::fuzz::QuietCoreLog();
  tests::fuzz::Input in(data, size);
  const uint8_t mode = in.U8();
  const size_t piece = in.U8();
  switch (mode % 3) {
    case 0:
      Metadata(in, mode & 8);
      break;
    case 1:
      Server(tests::fuzz::Input::Vec(in.Rest()), piece);
      break;
    default:
      Client(tests::fuzz::Input::Vec(in.Rest()), piece);
      break;
  }
  return 0;
}
