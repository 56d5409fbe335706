// Fuzz target of the VLESS response as the client reads it from the server: the version,
// the addons behind their length byte, then the body, which for a UDP request is framed as
// packets behind 2-byte lengths. The first byte picks the request (TCP or UDP), the second
// the size of the pieces the stream arrives in.
//
// Rules: the header reader takes exactly the header, no byte of the body; the addons it
// decodes encode again; the packet reader gives each packet whole, as long as its length
// says, and fails (rather than gives a part) when the stream ends inside one.
#include <memory>
#include <vector>

#include "base/testing/testing.h"
#include "tests/fuzz/conn.h"
#include "tests/fuzz/core_log.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/proxy/vless/encoding/encoding.h"

namespace {

using namespace vorn;
using tests::fuzz::Check;

}  // namespace

TOV_FUZZ_TARGET(vless_response) {
  tests::fuzz::QuietCoreLog();
  tests::fuzz::Input in(data, size);
  const bool udp = in.U8() & 1;
  const size_t piece = in.U8();
  const auto stream = in.Rest();
  protocol::RequestHeader request;
  request.Version = vless::encoding::kVersion;
  request.Command = udp ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  request.Address = net::ParseAddress("example.com");
  request.Port = net::Port(443);

  base::testkit::Loop loop;
  auto conn = std::make_shared<tests::fuzz::ScriptedConn>(stream, piece);
  auto head = loop.Run(vless::encoding::DecodeResponseHeader(*conn, base::Context::Background(), request));
  Check(head.has_value(), "the header reader does not end on a finite stream");
  if (!*head) return 0;
  Check(stream.size() >= 2 && conn->read() == 2 + size_t{stream[1]},
        "the header reader takes other bytes than the header");
  auto b = buf::New();
  Check(vless::encoding::EncodeHeaderAddons(b, **head).has_value(), "decoded addons that do not encode");

  auto reader = vless::encoding::DecodeBodyAddons(conn, base::Context::Background(), request);
  size_t at = conn->read();
  for (int i = 0; i < 256; i++) {
    auto r = loop.Run(reader->ReadMultiBuffer());
    Check(r.has_value(), "the body reader does not end on a finite stream");
    size_t got = 0;
    for (const auto& mb : r->mb) got += static_cast<size_t>(mb.Len());
    buf::ReleaseMulti(r->mb);
    if (udp && (got > 0 || !r->err)) {
      Check(!r->err, "a packet given in part");
      Check(at + 2 <= stream.size() && got == (size_t{stream[at]} << 8 | stream[at + 1]),
            "a packet of another length than its frame says");
      at += 2 + got;
    }
    if (r->err) break;
  }
  return 0;
}
