// Fuzz target of the WebSocket framing as a connection reads its peer. The first byte picks
// the side (client or server), how the stream is read (as bytes or as whole messages) and
// whether the rest is one frame header on its own; the second the size of the pieces the
// stream arrives in.
//
// Rules: reading a finite stream ends; a whole message never passes its limit; a header that
// parses is written again in its shortest form, which parses to the same header; masking
// twice at any offset gives the bytes back; early data that decodes encodes and decodes to
// the same bytes.
#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "tests/fuzz/conn.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/transport/internet/websocket/conn.h"
#include "vorn-core/transport/internet/websocket/frame.h"

namespace {

namespace ws = vorn::internet::websocket;
using tests::fuzz::Check;

constexpr size_t kMessageLimit = 64 * 1024;

void Header(std::span<const uint8_t> bytes) {
  auto parsed = ws::ParseFrameHeader(bytes);
  if (!parsed || !*parsed) return;
  const ws::FrameHeader& h = (*parsed)->header;
  Check((*parsed)->size <= bytes.size(), "a header longer than its bytes");
  std::vector<uint8_t> again;
  ws::AppendFrameHeader(again, h.fin, h.opcode, h.length, h.masked ? &h.mask : nullptr);
  Check(again.size() <= (*parsed)->size, "a header written again longer than it came");
  auto back = ws::ParseFrameHeader(again);
  Check(back && *back && (*back)->size == again.size(), "a header written again that does not parse");
  const ws::FrameHeader& b = (*back)->header;
  Check(b.fin == h.fin && b.opcode == h.opcode && b.masked == h.masked && b.length == h.length &&
            (!h.masked || b.mask == h.mask),
        "a header written again that parses to another");
  std::vector<uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>((*parsed)->size), bytes.end());
  const std::vector<uint8_t> original = payload;
  const uint64_t offset = h.length % 7;
  ws::ApplyMask(payload, h.mask, offset);
  ws::ApplyMask(payload, h.mask, offset);
  Check(payload == original, "masking twice that does not give the bytes back");
  const std::string_view text(reinterpret_cast<const char*>(original.data()), original.size());
  if (auto decoded = ws::DecodeEarlyData(text)) {
    auto twice = ws::DecodeEarlyData(ws::EncodeEarlyData(*decoded));
    Check(twice && *twice == *decoded, "early data that does not encode and decode to itself");
  }
}

void Stream(bool client, bool messages, std::span<const uint8_t> stream, size_t piece) {
  base::testkit::Loop loop;
  auto inner = std::make_shared<tests::fuzz::ScriptedConn>(stream, piece);
  ws::ConnOptions o;
  o.client = client;
  o.clock = &loop.clock();
  auto c = ws::NewConnection(inner, std::move(o));
  const base::Context bg;
  // Every read takes at least one byte of the stream or ends it, so this many reads end it.
  for (size_t i = 0; i <= stream.size() + 1; ++i) {
    if (messages) {
      auto m = loop.Run(c->ReadMessage(bg, kMessageLimit));
      Check(m.has_value(), "a message read that does not end on a finite stream");
      if (!*m) break;
      Check((*m)->data.size() <= kMessageLimit, "a message past its limit");
    } else {
      std::array<uint8_t, 512> buf{};
      auto r = loop.Run(c->Read(bg, buf));
      Check(r.has_value(), "a read that does not end on a finite stream");
      if (!*r) break;
    }
  }
  c->Close();
  loop.RunUntilIdle();
}

}  // namespace

TOV_FUZZ_TARGET(websocket_frames) {
  tests::fuzz::Input in(data, size);
  const uint8_t mode = in.U8();
  const size_t piece = in.U8();
  if (mode & 4) {
    Header(in.Rest());
  } else {
    Stream(mode & 1, mode & 2, in.Rest(), piece);
  }
  return 0;
}
