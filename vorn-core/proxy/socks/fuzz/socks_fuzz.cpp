// Fuzz target of SOCKS as the inbound's server reads a client and as the outbound reads a
// server. The first byte picks the side and the settings (password or none, UDP or not),
// the second the size of the pieces the stream arrives in:
//
//   side 0: the server's handshake reads a client's stream (versions 4, 4a and 5);
//   side 1: the client's handshake for a TCP or UDP request reads the server's answers;
//   side 2: the rest is a UDP datagram as the relay receives it.
//
// Rules: with a password required only a client that named a configured account gets
// through, never over version 4; a request that gets through names a destination; a
// decoded datagram is encoded back to its header and payload, which decode to the same.
#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "tests/fuzz/conn.h"
#include "tests/fuzz/core_log.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/proxy/socks/protocol.h"

namespace {

using namespace vorn;
using tests::fuzz::Check;

void Server(uint8_t mode, std::span<const uint8_t> stream, size_t piece) {
  proxy::socks::ServerConfig config;
  const bool password = mode & 8;
  config.set_auth_type(password ? proxy::socks::PASSWORD : proxy::socks::NO_AUTH);
  (*config.mutable_accounts())["user"] = "secret";
  (*config.mutable_accounts())["u2"] = "";
  config.set_udp_enabled(mode & 16);
  socks::ServerSession s;
  s.config = &config;
  s.reply_address = net::ParseAddress("127.0.0.1");
  s.reply_port = net::Port(1080);
  s.local_address = net::ParseAddress("127.0.0.1");
  base::testkit::Loop loop;
  tests::fuzz::ScriptedConn conn(stream, piece);
  std::optional<uint8_t> first;
  auto got = loop.Run(s.Handshake(base::Context::Background(), conn, first));
  Check(got.has_value(), "a server handshake that does not end on a finite stream");
  if (!*got) return;
  const auto& h = **got;
  Check(!h.Address.Empty(), "a request through without a destination");
  if (password) {
    Check(h.Version == 5, "a version 4 client through where a password is required");
    Check(h.User && config.accounts().contains(h.User->Email), "a client through without a configured account");
    const auto it = config.accounts().find(h.User->Email);
    const std::string& pw = it->second;
    const std::string sent(stream.begin(), stream.end());
    Check(sent.find(h.User->Email + static_cast<char>(pw.size()) + pw) != std::string::npos,
          "a client through without sending the account's password");
  }
  if (h.Command == protocol::RequestCommand::UDP) Check(config.udp_enabled(), "a UDP request through with UDP off");
}

void Client(uint8_t mode, std::span<const uint8_t> stream, size_t piece) {
  protocol::RequestHeader req;
  req.Version = 5;
  req.Command = (mode & 8) ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  req.Address = net::ParseAddress((mode & 16) ? "example.com" : "1.2.3.4");
  req.Port = net::Port(443);
  if (mode & 32) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->Email = "user";
    req.User = u;
  }
  base::testkit::Loop loop;
  tests::fuzz::ScriptedConn conn(stream, piece);
  auto got = loop.Run(socks::ClientHandshake(base::Context::Background(), req, conn));
  Check(got.has_value(), "a client handshake that does not end on a finite stream");
  if (got->has_value() && req.Command == protocol::RequestCommand::UDP) {
    Check(got->value().has_value(), "a UDP request through without the relay's address");
  }
}

void Datagram(std::span<const uint8_t> bytes) {
  auto b = buf::New();
  if (bytes.size() > static_cast<size_t>(b.Cap())) return;
  (void)b.Write(bytes);
  auto h = socks::DecodeUDPPacket(b);
  if (!h) return;
  const auto payload = b.Bytes();
  auto again = socks::EncodeUDPPacket(*h, payload);
  Check(again.has_value(), "a decoded datagram header that does not encode");
  auto back = socks::DecodeUDPPacket(*again);
  Check(back.has_value() && back->Address == h->Address && back->Port.Value() == h->Port.Value(),
        "an encoded datagram that decodes to another header");
  const auto p2 = again->Bytes();
  Check(std::equal(p2.begin(), p2.end(), payload.begin(), payload.end()), "an encoded datagram with another payload");
}

}  // namespace

TOV_FUZZ_TARGET(socks) {
  tests::fuzz::QuietCoreLog();
  tests::fuzz::Input in(data, size);
  const uint8_t mode = in.U8();
  const size_t piece = in.U8();
  switch (mode % 3) {
    case 0:
      Server(mode, in.Rest(), piece);
      break;
    case 1:
      Client(mode, in.Rest(), piece);
      break;
    default:
      Datagram(in.Rest());
      break;
  }
  return 0;
}
