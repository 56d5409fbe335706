// Fuzz target of XUDP as the client reads a server's frames of one flow: each Keep frame
// with data is one datagram, with the peer it came from when the frame names one. The first
// byte sets the size of the pieces the frames arrive in.
//
// Rules: a datagram is the data of one frame, never more than a buffer holds; a named peer
// is a UDP destination; the reader ends (with an error or the end of the stream) once the
// frames end.
#include <memory>
#include <vector>

#include "base/testing/testing.h"
#include "tests/fuzz/core_log.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/xudp/xudp.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace {

using namespace vorn;
using tests::fuzz::Check;

boost::asio::awaitable<void> Feed(std::shared_ptr<pipe::Writer> w, std::vector<uint8_t> bytes, size_t piece) {
  if (piece == 0) piece = buf::Size;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    auto b = buf::NewWithSize(static_cast<int32_t>(n));
    (void)b.Write(std::span(bytes).subspan(at, n));
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    if (!co_await w->WriteMultiBuffer(std::move(mb))) break;
  }
  (void)w->Close();
}

}  // namespace

TOV_FUZZ_TARGET(xudp) {
  tests::fuzz::QuietCoreLog();
  tests::fuzz::Input in(data, size);
  const size_t piece = in.U8();
  const auto frames = tests::fuzz::Input::Vec(in.Rest());
  (void)xudp::DecodeRawURLBase64(std::string(frames.begin(), frames.end()));

  base::testkit::Loop loop;
  auto [r, w] = pipe::New();
  auto feed = loop.Spawn(Feed(w, frames, piece));
  xudp::PacketReader reader(std::make_shared<buf::BufferedReader>(r));
  size_t total = 0;
  bool ended = false;
  for (int i = 0; i < 4096 && !ended; i++) {
    auto got = loop.Run(reader.ReadMultiBuffer());
    Check(got.has_value(), "the reader waits although the frames have ended");
    for (const auto& b : got->mb) {
      Check(b.Len() <= buf::Size, "a datagram over the buffer size");
      if (b.UDP) Check(b.UDP->Network == net::Network::UDP, "a datagram from a peer that is no UDP destination");
      total += static_cast<size_t>(b.Len());
    }
    buf::ReleaseMulti(got->mb);
    ended = got->err.has_value();
  }
  Check(ended, "the reader does not end after the frames");
  Check(total <= frames.size(), "more datagram bytes than frame bytes");
  return 0;
}
