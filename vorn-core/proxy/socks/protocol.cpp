/*
 * Carries out the SOCKS handshakes from either end of a connection and wraps and unwraps the
 * header of SOCKS UDP datagrams. The handshakes are coroutines that ask for exact field sizes
 * through ReadN, so bytes that follow the handshake stay on the connection for the payload.
 * Version 5 and UDP addresses pass through the one codec of AddrParser, while version 4 requests
 * are parsed by hand. ServerSession::Handshake sends its success reply before it hands the request
 * header to the caller. UDPReader and UDPWriter apply DecodeUDPPacket and EncodeUDPPacket to each
 * buffer of the reader or writer they wrap.
 */
#include "vorn-core/proxy/socks/protocol.h"

#include <vector>

#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/proxy/socks/client.h"

namespace vorn::socks {
namespace {

using Bytes = std::vector<uint8_t>;

// The values overlap between fields: 0x02 is the password method in method selection but the bind
// command in a request, so the position of a byte decides which constant applies.
constexpr uint8_t kAuthNone = 0x00;
constexpr uint8_t kAuthPassword = 0x02;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdBind = 0x02;
constexpr uint8_t kCmdUDPAssociate = 0x03;
constexpr uint8_t kReplyCommandNotSupported = 0x07;
// Version 4 has reply codes of its own; 0x00, which means success in version 5, is not used as a
// code there.
constexpr uint8_t kSocks4Granted = 0x5A;
constexpr uint8_t kSocks4Rejected = 0x5B;

base::Error Err(const errors::Error& e) { return e; }

// Reads exactly n bytes.
boost::asio::awaitable<base::Result<Bytes>> ReadN(base::Context ctx, base::Conn& conn, size_t n) {
  // ReadFull fills the whole span, so the size is fixed first. n is 0 for an empty username,
  // password or method list, and the result is then an empty vector.
  Bytes b(n);
  auto r = co_await base::ReadFull(ctx, conn, b);
  if (!r) co_return base::Fail(r.error());
  co_return b;
}

// Appends the address field through the codec; nothing is appended when it cannot be written.
base::Result<void> AppendAddress(Bytes& out, const net::Address& address, net::Port port) {
  auto b = buf::StackNew();
  if (auto r = AddrParser().WriteAddressPort(b, address, port); !r) return r;
  auto bytes = b.Bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

// Reads one address field from the connection: the type byte decides how many bytes follow;
// the codec then checks and decodes them.
boost::asio::awaitable<base::Result<protocol::AddressPort>> ReadAddress(base::Context ctx, base::Conn& conn) {
  auto type = co_await ReadN(ctx, conn, 1);
  if (!type) co_return base::Fail(type.error());
  // The type byte, and for a domain the length byte, are kept in the field because the codec
  // decodes it from its start.
  Bytes field = *type;
  size_t rest = 0;
  switch ((*type)[0]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      auto len = co_await ReadN(ctx, conn, 1);
      if (!len) co_return base::Fail(len.error());
      field.push_back((*len)[0]);
      // The length byte counts the name only, and two port bytes follow it. For example.com it is
      // 11, so 13 more bytes are read and the field is 1 + 1 + 13 = 15 bytes long.
      rest = size_t{(*len)[0]} + 2;
      break;
    }
    default:
      // The length of an unknown type cannot be told, so there is no way to skip the field and go
      // on.
      co_return base::Fail(Err(errors::New("unknown address type: ", static_cast<int>((*type)[0]))));
  }
  auto tail = co_await ReadN(ctx, conn, rest);
  if (!tail) co_return base::Fail(tail.error());
  field.insert(field.end(), tail->begin(), tail->end());
  auto src = buf::FromBytes(field);
  auto ap = AddrParser().ReadAddressPort(nullptr, src);
  if (!ap) co_return base::Fail(ap.error());
  co_return *ap;
}

boost::asio::awaitable<base::Result<void>> WriteSocks5Response(base::Context ctx, base::Conn& conn, uint8_t code,
                                                               const net::Address& address, net::Port port) {
  Bytes out = {0x05, code, 0x00};
  if (auto r = AppendAddress(out, address, port); !r) co_return r;
  co_return co_await conn.Write(ctx, out);
}

// A version 4 reply is always eight bytes: a zero byte, the code, then two port and four address
// bytes, which are left zero here.
boost::asio::awaitable<base::Result<void>> WriteSocks4Response(base::Context ctx, base::Conn& conn, uint8_t code) {
  Bytes out = {0x00, code, 0, 0, 0, 0, 0, 0};
  co_return co_await conn.Write(ctx, out);
}

// Fills the address field of a version 5 refusal, which must be present even though there is no
// bound address to report.
net::Address Zero4() {
  const uint8_t z[4] = {0, 0, 0, 0};
  return net::IPAddress(z);
}

}  // namespace

// An account of another protocol makes the cast yield null and so compares unequal.
bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->a_.username() == a_.username();
}

// The caller owns the returned message, a full copy that includes the password.
std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  return std::make_unique<proxy::socks::Account>(a_);
}

// Wraps each configured account message in the Account type that ClientHandshake later casts to.
// If the account registration fails, the client's creator is not registered.
base::Result<void> RegisterAll() {
  auto r = protocol::RegisterAsAccount<proxy::socks::Account>(
      [](const proxy::socks::Account& a) -> base::Result<std::shared_ptr<const protocol::Account>> {
        return std::make_shared<const Account>(a);
      });
  if (!r) return r;
  return common::RegisterConfig<proxy::socks::ClientConfig>(
      [](const base::Context& ctx, const proxy::socks::ClientConfig& c) -> base::Result<std::shared_ptr<Client>> {
        return NewClient(ctx, c);
      });
}

// Name and password must match byte for byte. An account configured with an empty password matches
// only an empty one, and an unknown name gives false.
bool HasAccount(const proxy::socks::ServerConfig& config, const std::string& username, const std::string& password) {
  auto it = config.accounts().find(username);
  return it != config.accounts().end() && it->second == password;
}

const protocol::AddressSerializer& AddrParser() {
  // Built on the first call and shared afterwards; the initialisation of a local static is safe
  // across threads.
  static const protocol::AddressSerializer parser =
      protocol::NewAddressParser({protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
                                  protocol::AddressFamilyByte(0x03, net::AddressFamily::Domain),
                                  protocol::AddressFamilyByte(0x04, net::AddressFamily::IPv6)});
  return parser;
}

// Runs method choice, optional login and request in turn, waiting for the server's answer to each.
// The request is taken by value, so it lives in the coroutine frame and keeps the account pointer
// valid across every suspension; conn is a reference and must outlive the coroutine.
boost::asio::awaitable<base::Result<std::optional<protocol::RequestHeader>>> ClientHandshake(
    base::Context ctx, protocol::RequestHeader request, base::Conn& conn) {
  const proxy::socks::Account* account = nullptr;
  if (request.User) {
    const auto* a = dynamic_cast<const Account*>(request.User->Account.get());
    if (a == nullptr) co_return base::Fail(Err(errors::New("the user has no SOCKS account").AtWarning()));
    account = &a->Proto();
    // Each length travels in a single byte; a name of 256 bytes would be announced as 0 by the
    // casts below.
    if (account->username().size() > 255 || account->password().size() > 255) {
      co_return base::Fail(Err(errors::New("SOCKS username or password longer than 255 bytes").AtWarning()));
    }
  }
  uint8_t method = account ? kAuthPassword : kAuthNone;
  // Exactly one method is offered, so the server can only take it or refuse. A refusal of 0xFF
  // fails the comparison with method below.
  Bytes hello = {0x05, 0x01, method};
  if (auto w = co_await conn.Write(ctx, hello); !w) co_return base::Fail(w.error());
  auto sel = co_await ReadN(ctx, conn, 2);
  if (!sel) co_return base::Fail(sel.error());
  if ((*sel)[0] != 0x05) {
    co_return base::Fail(Err(errors::New("unexpected server version: ", static_cast<int>((*sel)[0])).AtWarning()));
  }
  if ((*sel)[1] != method) co_return base::Fail(Err(errors::New("auth method not supported.").AtWarning()));

  if (account) {
    // The login message has its own version byte, 0x01. User "bob" with password "pw" gives 01 03
    // 62 6F 62 02 70 77.
    Bytes auth = {0x01, static_cast<uint8_t>(account->username().size())};
    auth.insert(auth.end(), account->username().begin(), account->username().end());
    auth.push_back(static_cast<uint8_t>(account->password().size()));
    auth.insert(auth.end(), account->password().begin(), account->password().end());
    if (auto w = co_await conn.Write(ctx, auth); !w) co_return base::Fail(w.error());
    auto status = co_await ReadN(ctx, conn, 2);
    if (!status) co_return base::Fail(status.error());
    if ((*status)[1] != 0x00) {
      co_return base::Fail(Err(errors::New("server rejects account: ", static_cast<int>((*status)[1]))));
    }
  }

  bool udp = request.Command == protocol::RequestCommand::UDP;
  Bytes req = {0x05, udp ? kCmdUDPAssociate : kCmdConnect, 0x00};
  if (udp) {
    req.insert(req.end(), {0x01, 0, 0, 0, 0, 0, 0});
  } else if (auto r = AppendAddress(req, request.Address, request.Port); !r) {
    co_return base::Fail(r.error());
  }
  if (auto w = co_await conn.Write(ctx, req); !w) co_return base::Fail(w.error());
  // The address is left out of this read because its length depends on its type byte. After a
  // nonzero code it stays unread, and the handshake ends in an error.
  auto reply = co_await ReadN(ctx, conn, 3);
  if (!reply) co_return base::Fail(reply.error());
  if ((*reply)[1] != 0x00) {
    co_return base::Fail(Err(errors::New("server rejects request: ", static_cast<int>((*reply)[1]))));
  }
  // Read for TCP too, though the value is dropped there: bytes left behind would be taken for the
  // first payload.
  auto bound = co_await ReadAddress(ctx, conn);
  if (!bound) co_return base::Fail(bound.error());
  if (!udp) co_return std::optional<protocol::RequestHeader>();
  protocol::RequestHeader relay;
  relay.Version = 5;
  relay.Command = protocol::RequestCommand::UDP;
  relay.Address = bound->address;
  relay.Port = bound->port;
  co_return std::optional<protocol::RequestHeader>(relay);
}

// Reads a version byte and the name's length, the name, then the password's length and the
// password. Either length may be 0, which gives an empty string.
boost::asio::awaitable<base::Result<std::pair<std::string, std::string>>> ReadUsernamePassword(base::Context ctx,
                                                                                               base::Conn& conn) {
  auto head = co_await ReadN(ctx, conn, 2);
  if (!head) co_return base::Fail(head.error());
  auto user = co_await ReadN(ctx, conn, (*head)[1]);
  if (!user) co_return base::Fail(user.error());
  auto plen = co_await ReadN(ctx, conn, 1);
  if (!plen) co_return base::Fail(plen.error());
  auto pass = co_await ReadN(ctx, conn, (*plen)[0]);
  if (!pass) co_return base::Fail(pass.error());
  co_return std::pair{std::string(user->begin(), user->end()), std::string(pass->begin(), pass->end())};
}

boost::asio::awaitable<base::Result<std::string>> ReadUntilNull(base::Context ctx, base::Conn& conn) {
  std::string out;
  // Without a length field the string has to be read byte by byte, as a larger read could take
  // bytes of the next field. The limit counts the terminator: 8191 characters and a null pass,
  // 8192 bytes without a null fail.
  for (size_t i = 0; i < 8192; ++i) {
    auto b = co_await ReadN(ctx, conn, 1);
    if (!b) co_return base::Fail(b.error());
    if ((*b)[0] == 0) co_return out;
    out.push_back(static_cast<char>((*b)[0]));
  }
  co_return base::Fail(Err(errors::New("buffer overrun")));
}

// Needs config to be set. The version byte selects the version 4 or version 5 path, and the header
// is returned only once the success reply has been written.
boost::asio::awaitable<base::Result<protocol::RequestHeader>> ServerSession::Handshake(base::Context ctx,
                                                                                       base::Conn& conn,
                                                                                       std::optional<uint8_t> first) {
  Bytes head;
  if (first) head.push_back(*first);
  {
    // Two bytes are needed in all: the version, then the command in version 4 or the number of
    // methods in version 5. One is read when the caller supplied the first, otherwise both.
    auto more = co_await ReadN(ctx, conn, 2 - head.size());
    if (!more) co_return base::Fail(Err(errors::New("insufficient header").Base(more.error())));
    head.insert(head.end(), more->begin(), more->end());
  }
  const bool password = config->auth_type() == proxy::socks::PASSWORD;
  if (head[0] == 0x04) {
    // A version 4 request has a user id but no password field, so it cannot meet the requirement.
    // The result of writing the refusal is ignored, as the handshake fails either way.
    if (password) {
      (void)co_await WriteSocks4Response(ctx, conn, kSocks4Rejected);
      co_return base::Fail(Err(errors::New("socks 4 is not allowed when auth is required.")));
    }
    auto fixed = co_await ReadN(ctx, conn, 6);
    if (!fixed) co_return base::Fail(Err(errors::New("insufficient header").Base(fixed.error())));
    // The port is in network byte order: 0x01 0xBB becomes 443.
    net::Port port(static_cast<uint16_t>(((*fixed)[0] << 8) | (*fixed)[1]));
    net::Address address = net::IPAddress(std::span<const uint8_t>(fixed->data() + 2, 4));
    // The user id is not used, but it must be consumed because a version 4a host name comes right
    // after it.
    auto userid = co_await ReadUntilNull(ctx, conn);
    if (!userid) co_return base::Fail(userid.error());
    // An address whose first byte is 0 marks a version 4a request: the host name that follows the
    // user id replaces it.
    if ((*fixed)[2] == 0) {
      auto host = co_await ReadUntilNull(ctx, conn);
      if (!host) co_return base::Fail(Err(errors::New("failed to read domain for socks 4a").Base(host.error())));
      address = net::ParseAddress(*host);
    }
    if (head[1] != kCmdConnect) {
      (void)co_await WriteSocks4Response(ctx, conn, kSocks4Rejected);
      co_return base::Fail(Err(errors::New("unsupported command: ", static_cast<int>(head[1]))));
    }
    // Granted is sent before the caller sees the header, so it tells the client that the request
    // was accepted, not that the destination was reached.
    if (auto w = co_await WriteSocks4Response(ctx, conn, kSocks4Granted); !w) co_return base::Fail(w.error());
    protocol::RequestHeader h;
    h.Version = 4;
    h.Command = protocol::RequestCommand::TCP;
    h.Address = address;
    h.Port = port;
    co_return h;
  }
  if (head[0] != 0x05) co_return base::Fail(Err(errors::New("unknown Socks version: ", static_cast<int>(head[0]))));

  // Method selection.
  auto methods = co_await ReadN(ctx, conn, head[1]);
  if (!methods) co_return base::Fail(Err(errors::New("failed to read auth methods").Base(methods.error())));
  // One method is acceptable per configuration. A client offering both gets the password method
  // when a password is required, and one offering only the password method is refused when none
  // is.
  uint8_t wanted = password ? kAuthPassword : kAuthNone;
  if (std::find(methods->begin(), methods->end(), wanted) == methods->end()) {
    Bytes refuse = {0x05, 0xFF};
    (void)co_await conn.Write(ctx, refuse);
    co_return base::Fail(Err(errors::New("no matching auth method")));
  }
  Bytes chosen = {0x05, wanted};
  if (auto w = co_await conn.Write(ctx, chosen); !w) {
    co_return base::Fail(Err(errors::New("failed to write auth response").Base(w.error())));
  }
  std::string username;
  if (password) {
    auto up = co_await ReadUsernamePassword(ctx, conn);
    if (!up) {
      co_return base::Fail(
          Err(errors::New("failed to read username and password for authentication").Base(up.error())));
    }
    if (!HasAccount(*config, up->first, up->second)) {
      // A nonzero status means failure in the login exchange; ClientHandshake treats its second
      // byte the same way.
      Bytes refuse = {0x01, 0xFF};
      (void)co_await conn.Write(ctx, refuse);
      co_return base::Fail(Err(errors::New("invalid username or password")));
    }
    Bytes ok = {0x01, 0x00};
    if (auto w = co_await conn.Write(ctx, ok); !w) {
      co_return base::Fail(Err(errors::New("failed to write auth response").Base(w.error())));
    }
    username = up->first;
  }

  // The request.
  auto req = co_await ReadN(ctx, conn, 3);
  if (!req) co_return base::Fail(Err(errors::New("failed to read request").Base(req.error())));
  protocol::RequestHeader h;
  // With a password required the user is set even if the account's name is empty; without one,
  // username stays empty and h.User stays null.
  if (!username.empty() || password) {
    auto user = std::make_shared<protocol::MemoryUser>();
    user->Email = username;
    h.User = user;
  }
  uint8_t cmd = (*req)[1];
  auto zero = Zero4();
  // 0xF0 and 0xF1 are handled exactly as connect, and the header does not keep which of the three
  // was sent.
  if (cmd == kCmdConnect || cmd == 0xF0 || cmd == 0xF1) {
    h.Command = protocol::RequestCommand::TCP;
  } else if (cmd == kCmdUDPAssociate && config->udp_enabled()) {
    h.Command = protocol::RequestCommand::UDP;
  } else {
    (void)co_await WriteSocks5Response(ctx, conn, kReplyCommandNotSupported, zero, net::Port(0));
    // The refusal has already gone out with the same code for each case; these branches only
    // choose the error for the caller.
    if (cmd == kCmdBind) co_return base::Fail(Err(errors::New("TCP bind is not supported.")));
    if (cmd == kCmdUDPAssociate) co_return base::Fail(Err(errors::New("UDP is not enabled.")));
    co_return base::Fail(Err(errors::New("unknown command ", static_cast<int>(cmd))));
  }
  h.Version = 5;
  auto dest = co_await ReadAddress(ctx, conn);
  if (!dest) co_return base::Fail(Err(errors::New("failed to read address").Base(dest.error())));
  h.Address = dest->address;
  h.Port = dest->port;

  // TCP requests are answered with the listening address. UDP requests get the address the client
  // reached, unless the configuration names an IP or a domain; the port is reply_port in each
  // case.
  net::Address reply = reply_address;
  if (h.Command == protocol::RequestCommand::UDP) {
    reply = local_address;
    if (config->has_address()) {
      const auto& a = config->address();
      if (a.has_ip()) {
        reply =
            net::IPAddress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.ip().data()), a.ip().size()));
      } else {
        reply = net::ParseAddress(a.domain());
      }
    }
  }
  // The check is needed because calling an empty std::function throws. The callback has already
  // run if the write below fails.
  if (h.Command == protocol::RequestCommand::UDP && before_udp_reply) before_udp_reply(h);
  if (auto w = co_await WriteSocks5Response(ctx, conn, 0x00, reply, reply_port); !w) co_return base::Fail(w.error());
  co_return h;
}

// Works in place: on success the buffer starts at the payload. On failure it may already have lost
// its first three bytes, and it is not released here, so that stays with the caller.
base::Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& b) {
  // Five bytes cover the three fixed ones, the address type and one byte more; the codec checks
  // the rest of the address.
  if (b.Len() < 5) return base::Fail(Err(errors::New("insufficient length of packet.")));
  // The third byte is the fragment number. Datagrams are not reassembled, so only 0, a complete
  // one, is accepted.
  if (b.Byte(2) != 0) return base::Fail(Err(errors::New("discarding fragmented payload.")));
  b.Advance(3);
  auto ap = AddrParser().ReadAddressPort(nullptr, b);
  if (!ap) return base::Fail(Err(errors::New("failed to read UDP header").Base(ap.error())));
  protocol::RequestHeader h;
  h.Version = 5;
  h.Command = protocol::RequestCommand::UDP;
  h.Address = ap->address;
  h.Port = ap->port;
  return h;
}

// The payload is copied, so the caller keeps its own buffer. A dropped packet comes back as
// success with an empty buffer, not as an error.
base::Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request, std::span<const uint8_t> payload) {
  auto b = buf::New();
  const uint8_t head[3] = {0, 0, 0};
  (void)b.Write(head);
  if (auto r = AddrParser().WriteAddressPort(b, request.Address, request.Port); !r) {
    b.Release();
    return base::Fail(r.error());
  }
  // An IPv4 header takes 3 + 1 + 4 + 2 = 10 bytes, which leaves 8182 of 8192 for the payload; a
  // domain leaves less.
  if (payload.size() > static_cast<size_t>(b.Available())) {
    b.Clear();  // header and payload do not fit: the packet is dropped, not cut
    return b;
  }
  (void)b.Write(payload);
  return b;
}

boost::asio::awaitable<buf::ReadResult> UDPReader::ReadMultiBuffer() {
  auto r = co_await reader_->ReadMultiBuffer();
  if (r.err) co_return r;
  // One datagram (or one chunk of a stream) per read.
  buf::MultiBuffer out;
  for (auto& b : r.mb) {
    auto h = DecodeUDPPacket(b);
    if (!h) {
      // One bad packet fails the whole read. Buffers decoded before it have moved to out, so both
      // lists must be released.
      buf::ReleaseMulti(r.mb);
      buf::ReleaseMulti(out);
      co_return buf::ReadResult{{}, h.error()};
    }
    b.UDP = net::Destination{h->Address, h->Port, net::Network::UDP};
    out.push_back(std::move(b));
  }
  co_return buf::ReadResult{std::move(out), std::nullopt};
}

// Packets are written one at a time, so those before a failing one have already been handed to the
// writer when the error returns.
boost::asio::awaitable<base::Result<void>> UDPWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (size_t i = 0; i < mb.size(); ++i) {
    // A fresh copy for each buffer keeps one buffer's own destination from carrying over to the
    // next.
    protocol::RequestHeader h = request_;
    if (mb[i].UDP) {
      h.Address = mb[i].UDP->Address;
      h.Port = mb[i].UDP->Port;
    }
    auto packet = EncodeUDPPacket(h, mb[i].Bytes());
    // Released only after encoding, which reads the payload from this buffer; the packet holds its
    // own copy.
    mb[i].Release();
    if (!packet) {
      buf::ReleaseMulti(mb);
      co_return base::Fail(packet.error());
    }
    buf::MultiBuffer one;
    one.push_back(std::move(*packet));
    auto w = co_await writer_->WriteMultiBuffer(std::move(one));
    if (!w) {
      buf::ReleaseMulti(mb);
      co_return w;
    }
  }
  co_return base::Ok();
}

}  // namespace vorn::socks
