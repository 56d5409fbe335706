/*
 * Runs the SOCKS server and client handshakes over loopback TCP connections and compares wire
 * bytes, parsed requests and error texts with fixed expectations. Serve drives the server side:
 * Exchange connects a pair, spawns ServeOnce on the accepted end, writes the scripted input and
 * collects the reply until the server closes. Client works the other way round, with Script
 * playing the server. The UDP tests need no sockets: they encode and decode packets in buffers and
 * record how many bytes a UDPWriter hands to its sink. Error texts are matched as substrings, so
 * text wrapped around them does not matter.
 */
#include "vorn-core/proxy/socks/protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/task.h"
#include "base/testing/testing.h"
#include "vorn-core/common/buf/multi_buffer.h"

namespace vorn::socks {
namespace {

using Bytes = std::vector<uint8_t>;

// A loopback TCP pair: the first end dialled, the second accepted.
boost::asio::awaitable<base::Result<std::pair<base::ConnPtr, base::ConnPtr>>> Pair(base::Context ctx) {
  // Port 0 lets the system pick a free port, so the dial has to use the address the listener
  // reports. Dialling before accepting works in one coroutine because the kernel completes the
  // connection from the listen backlog.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) co_return base::Fail(l.error());
  std::string addr = (*l)->Addr().String();
  auto dialed = co_await base::Dial(ctx, "tcp", addr);
  if (!dialed) co_return base::Fail(dialed.error());
  auto accepted = co_await (*l)->Accept(ctx);
  if (!accepted) co_return base::Fail(accepted.error());
  (*l)->Close();
  co_return std::pair{*dialed, *accepted};
}

// Runs our server session on one end while raw bytes are written from the other, and
// collects the server's reply bytes until it closes.
struct RawExchange {
  // Starts as a failure, so a run that never reaches the handshake, for instance because Pair
  // failed, cannot pass for a success.
  base::Result<protocol::RequestHeader> result = base::Fail("not run");
  Bytes reply;
};
boost::asio::awaitable<void> ServeOnce(base::Context ctx, base::ConnPtr conn, proxy::socks::ServerConfig config,
                                       std::shared_ptr<RawExchange> out) {
  ServerSession s;
  // Points at this coroutine's own copy of the config, which stays in its frame until the
  // handshake has finished.
  s.config = &config;
  s.reply_address = net::ParseAddress("127.0.0.9");
  s.reply_port = 1080;
  s.local_address = net::ParseAddress("127.0.0.1");
  out->result = co_await s.Handshake(ctx, *conn);
  // Runs after a failed handshake too. The read loop in Exchange stops at this close; without it
  // the loop would go on waiting for more reply bytes.
  conn->Close();
}
boost::asio::awaitable<std::shared_ptr<RawExchange>> Exchange(proxy::socks::ServerConfig config, Bytes input) {
  auto ctx = base::Context::Background();
  // Shared with the spawned ServeOnce, which stores the result while this coroutine gathers the
  // reply. The group is closed before it is returned.
  auto out = std::make_shared<RawExchange>();
  auto pair = co_await Pair(ctx);
  if (!pair) co_return out;
  base::TaskGroup group(ctx);
  group.Spawn(ServeOnce(group.ctx(), pair->second, config, out));
  (void)co_await pair->first->Write(ctx, input);
  uint8_t b[512];
  while (true) {
    auto n = co_await pair->first->Read(ctx, b);
    if (!n) break;
    out->reply.insert(out->reply.end(), b, b + *n);
  }
  (void)co_await group.Close(std::chrono::seconds(5));
  co_return out;
}

// Falls back to a fresh RawExchange, still holding "not run", when the coroutine yields nothing,
// so callers need no null check.
std::shared_ptr<RawExchange> Serve(proxy::socks::ServerConfig config, Bytes input) {
  auto r = base::testkit::RunCo(Exchange(std::move(config), std::move(input)));
  return r ? *r : std::make_shared<RawExchange>();
}

proxy::socks::ServerConfig PasswordServer() {
  proxy::socks::ServerConfig c;
  c.set_auth_type(proxy::socks::PASSWORD);
  (*c.mutable_accounts())["alice"] = "secret";
  return c;
}

// The input of a case goes out in one write, so greeting, login and request can be waiting before
// the server has answered the first of them. The expected reply is the whole output up to the
// close: for "no auth, both offered" that is 05 00, choosing method 0, and then the ten bytes of
// ok_reply.
TEST(SocksServer, Table) {
  proxy::socks::ServerConfig open;
  proxy::socks::ServerConfig udp;
  udp.set_udp_enabled(true);
  struct Case {
    const char* name;
    proxy::socks::ServerConfig config;
    Bytes input;
    Bytes reply;
    std::string error;  // empty: success
  };
  const Bytes connect_ip = {0x05, 0x01, 0x00, 0x01, 192, 0, 2, 1, 0x01, 0xbb};
  // Joins two phases of an exchange. The first is taken by value, so the constants above stay
  // unchanged.
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Reply code 0 with the address and port set in ServeOnce: 0x04 * 256 + 0x38 = 1080.
  const Bytes ok_reply = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 9, 0x04, 0x38};
  // SOCKS 4 replies have eight bytes, with 0x5A granting and 0x5B refusing. The "bind" and "udp
  // disabled" inputs stop after the reserved byte and still get code 7, so the refusal must come
  // before the address is read. The user id cases sit on both sides of a limit: 8191 bytes plus
  // the closing zero make 8192 and pass, while 8192 bytes with no zero among them overrun and get
  // no reply.
  std::vector<Case> cases = {
      {"no auth, both offered", open, with({0x05, 0x02, 0x00, 0x02}, connect_ip), with({0x05, 0x00}, ok_reply), ""},
      {"only password offered", open, {0x05, 0x01, 0x02}, {0x05, 0xFF}, "no matching auth method"},
      {"password wrong",
       PasswordServer(),
       {0x05, 0x01, 0x02, 0x01, 5, 'a', 'l', 'i', 'c', 'e', 1, 'x'},
       {0x05, 0x02, 0x01, 0xFF},
       "invalid username or password"},
      {"password right", PasswordServer(),
       with({0x05, 0x01, 0x02, 0x01, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}, connect_ip),
       with({0x05, 0x02, 0x01, 0x00}, ok_reply), ""},
      {"socks4 with password",
       PasswordServer(),
       {0x04, 0x01, 0, 80, 1, 2, 3, 4, 0},
       {0x00, 0x5B, 0, 0, 0, 0, 0, 0},
       "socks 4 is not allowed when auth is required."},
      {"socks4a", open, {0x04, 0x01, 0, 80, 0, 1, 2, 3, 'u', 0, 'h', '.', 'x', 0}, {0x00, 0x5A, 0, 0, 0, 0, 0, 0}, ""},
      {"socks4 bind",
       open,
       {0x04, 0x02, 0, 80, 1, 2, 3, 4, 0},
       {0x00, 0x5B, 0, 0, 0, 0, 0, 0},
       "unsupported command: 2"},
      {"bind",
       open,
       {0x05, 0x01, 0x00, 0x05, 0x02, 0x00},
       {0x05, 0x00, 0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       "TCP bind is not supported."},
      {"command F1",
       open,
       {0x05, 0x01, 0x00, 0x05, 0xF1, 0x00, 0x03, 1, 'h', 0, 80},
       {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 127, 0, 0, 9, 0x04, 0x38},
       ""},
      {"udp disabled",
       open,
       {0x05, 0x01, 0x00, 0x05, 0x03, 0x00},
       {0x05, 0x00, 0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       "UDP is not enabled."},
      {"udp local address",
       udp,
       {0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38},
       ""},
      {"empty domain",
       open,
       {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0, 0, 80},
       {0x05, 0x00},
       "failed to read address"},
      {"version 6", open, {0x06, 0x01}, {}, "unknown Socks version: 6"},
      {"socks4a for 0.0.0.1", open, {0x04, 0x01, 0, 80, 0, 0, 0, 1, 0, 'h', 0}, {0x00, 0x5A, 0, 0, 0, 0, 0, 0}, ""},
      {"user id of 8191 bytes",
       open,
       with(with({0x04, 0x01, 0, 80, 1, 2, 3, 4}, Bytes(8191, 'u')), {0}),
       {0x00, 0x5A, 0, 0, 0, 0, 0, 0},
       ""},
      {"user id of 8192 bytes", open, with({0x04, 0x01, 0, 80, 1, 2, 3, 4}, Bytes(8192, 'u')), {}, "buffer overrun"},
  };
  for (const auto& c : cases) {
    auto ex = Serve(c.config, c.input);
    EXPECT_EQ(ex->reply, c.reply) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(ex->result.has_value()) << c.name << ": " << ex->result.error().Text();
    } else {
      // ASSERT rather than EXPECT, because error() below needs a failed result.
      ASSERT_FALSE(ex->result.has_value()) << c.name;
      EXPECT_NE(ex->result.error().Text().find(c.error), std::string::npos)
          << c.name << ": " << ex->result.error().Text();
    }
  }
  // The table does not look at the parsed request, so this does: the login name ends up as the
  // user's Email, and the three-byte domain stays a name instead of being resolved.
  auto right = Serve(PasswordServer(), {0x05, 0x01, 0x02, 0x01, 5,    'a',  'l',  'i', 'c', 'e', 6,   's', 'e', 'c',
                                        'r',  'e',  't',  0x05, 0x01, 0x00, 0x03, 3,   'a', '.', 'b', 0,   80});
  ASSERT_TRUE(right->result.has_value());
  ASSERT_NE(right->result->User, nullptr);
  EXPECT_EQ(right->result->User->Email, "alice");
  EXPECT_EQ(right->result->Address.String(), "a.b");
  auto s4a = Serve(proxy::socks::ServerConfig{}, {0x04, 0x01, 0, 80, 0, 1, 2, 3, 'u', 0, 'h', '.', 'x', 0});
  ASSERT_TRUE(s4a->result.has_value());
  EXPECT_EQ(s4a->result->Address.String(), "h.x");
}

// A scripted SOCKS server end: answers with fixed bytes after reading a fixed count.
boost::asio::awaitable<void> Script(base::Context ctx, base::ConnPtr conn,
                                    std::vector<std::pair<size_t, Bytes>> steps) {
  // Waiting for exactly the wanted count keeps the answers in step with the client's messages. A
  // short read or a failed write ends the script early.
  for (const auto& [want, answer] : steps) {
    Bytes got(want);
    if (!(co_await base::ReadFull(ctx, *conn, got))) break;
    if (!(co_await conn->Write(ctx, answer))) break;
  }
}

struct ClientResult {
  // "not run" contains none of the texts the refusal tests look for, so a handshake that never ran
  // fails them even though they expect an error.
  base::Result<std::optional<protocol::RequestHeader>> r = base::Fail("not run");
};
boost::asio::awaitable<ClientResult> Client(protocol::RequestHeader req, std::vector<std::pair<size_t, Bytes>> steps) {
  auto ctx = base::Context::Background();
  auto pair = co_await Pair(ctx);
  ClientResult out;
  if (!pair) co_return out;
  base::TaskGroup group(ctx);
  group.Spawn(Script(group.ctx(), pair->second, steps));
  out.r = co_await ClientHandshake(ctx, req, *pair->first);
  // Closed before the group, so that a Script still waiting for bytes sees the end of the stream
  // instead of using up the five seconds.
  pair->first->Close();
  (void)co_await group.Close(std::chrono::seconds(5));
  co_return out;
}

TEST(SocksClient, Refusals) {
  protocol::RequestHeader req;
  req.Command = protocol::RequestCommand::TCP;
  req.Address = net::ParseAddress("example.com");
  req.Port = 443;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, Bytes>> steps;
    std::string error;
  };
  // Without a user the greeting has 3 bytes: version, method count and one method. The connect
  // request for example.com has 4 + 1 + 11 + 2 = 18, which the last case reads in full before it
  // refuses with code 5.
  const Case cases[] = {
      {"no method", {{3, {0x05, 0xFF}}}, "auth method not supported."},
      {"version 4", {{3, {0x04, 0x00}}}, "unexpected server version: 4"},
      {"request refused", {{3, {0x05, 0x00}}, {18, {0x05, 0x05, 0x00}}}, "server rejects request: 5"},
  };
  for (const auto& c : cases) {
    auto r = base::testkit::RunCo(Client(req, c.steps));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->r.has_value()) << c.name;
    EXPECT_NE(r->r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r->r.error().Text();
  }
}

TEST(SocksClient, UdpAssociateAgainstOurServer) {
  proxy::socks::ServerConfig config;
  config.set_udp_enabled(true);
  protocol::RequestHeader req;
  req.Command = protocol::RequestCommand::UDP;
  // Account is built from a config message, so the lambda fills one in and returns it in a single
  // expression.
  auto account = std::make_shared<Account>([] {
    proxy::socks::Account a;
    a.set_username("alice");
    a.set_password("secret");
    return a;
  }());
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Account = account;
  req.User = user;
  // Does the work of Client with ServeOnce in place of Script, so both handshakes meet. It
  // captures nothing and takes req by value: a coroutine lambda's captures live in the closure,
  // not in the coroutine's frame.
  auto body = [](protocol::RequestHeader req) -> boost::asio::awaitable<ClientResult> {
    auto ctx = base::Context::Background();
    auto pair = co_await Pair(ctx);
    ClientResult out;
    if (!pair) co_return out;
    auto ex = std::make_shared<RawExchange>();
    base::TaskGroup group(ctx);
    group.Spawn(ServeOnce(group.ctx(), pair->second, PasswordServer(), ex));
    out.r = co_await ClientHandshake(ctx, req, *pair->first);
    (void)co_await group.Close(std::chrono::seconds(5));
    co_return out;
  };
  // The password server has UDP off: the request is refused after a good login.
  auto refused = base::testkit::RunCo(body(req));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->r.has_value());
  // Code 7 is what the table's "udp disabled" case receives, so this tells the refused command
  // apart from a failed login.
  EXPECT_NE(refused->r.error().Text().find("server rejects request: 7"), std::string::npos);
}

TEST(SocksUdp, Codec) {
  auto mk = [](Bytes bytes) {
    auto b = buf::New();
    (void)b.Write(bytes);
    return b;
  };
  auto four = mk({0, 0, 0, 1});
  EXPECT_NE(DecodeUDPPacket(four).error().Text().find("insufficient length of packet."), std::string::npos);
  // A failed decode leaves the buffer with the caller, who has to release it just as after a good
  // one.
  four.Release();
  // The third byte is the fragment number. A value of 1 is refused although a complete IPv4 header
  // follows.
  auto frag = mk({0, 0, 1, 1, 1, 2, 3, 4, 0, 53});
  EXPECT_NE(DecodeUDPPacket(frag).error().Text().find("discarding fragmented payload."), std::string::npos);
  frag.Release();
  // Nonzero bytes in the two reserved places are accepted. Decoding moves the buffer past the
  // header, 3 + 1 + 4 + 2 = 10 bytes, which leaves "hi" as its content.
  auto reserved = mk({7, 7, 0, 1, 1, 2, 3, 4, 0, 53, 'h', 'i'});
  auto h = DecodeUDPPacket(reserved);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Address.String(), "1.2.3.4");
  EXPECT_EQ(h->Port.Value(), 53);
  EXPECT_EQ(reserved.String(), "hi");
  reserved.Release();

  protocol::RequestHeader to;
  to.Address = net::ParseAddress("example.com");
  to.Port = 53;
  Bytes payload(100, 'x');
  auto p = EncodeUDPPacket(to, payload);
  ASSERT_TRUE(p.has_value());
  // Two reserved bytes, fragment 0, address type 3 (domain) and the name's length.
  Bytes want = {0, 0, 0, 3, 11};
  for (char c : std::string("example.com")) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0, 53});
  want.insert(want.end(), payload.begin(), payload.end());
  auto got = p->Bytes();
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
  p->Release();
  Bytes big(8192 - 17, 'y');  // 18 bytes of header: one byte too many
  // Too large a payload is no error: 18 + 8175 = 8193 exceeds 8192, and the call succeeds with an
  // empty buffer.
  auto dropped = EncodeUDPPacket(to, big);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->IsEmpty());
  dropped->Release();
  Bytes fits(8192 - 18, 'y');
  auto full = EncodeUDPPacket(to, fits);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Len(), 8192);
  full->Release();
}

// Records the length of every list written.
class LengthWriter final : public buf::Writer {
 public:
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // The length has to be taken before the release. The list was passed by value, so this writer
    // owns the buffers and must free them.
    writes.push_back(mb.Len());
    buf::ReleaseMulti(mb);
    co_return base::Ok();
  }
  std::vector<int32_t> writes;
};

// Keeps the writer and the list in this coroutine's frame until the write has finished.
boost::asio::awaitable<base::Result<void>> WriteThrough(std::shared_ptr<UDPWriter> w, buf::MultiBuffer mb) {
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  co_return r;
}

// One write per buffer; a payload too large for one packet goes out as zero bytes.
TEST(SocksUdp, WriterWritesOnePacketPerBuffer) {
  protocol::RequestHeader to;
  to.Address = net::ParseAddress("example.com");
  to.Port = 53;
  auto sink = std::make_shared<LengthWriter>();
  auto w = std::make_shared<UDPWriter>(sink, to);
  buf::MultiBuffer mb;
  auto small = buf::New();
  (void)small.WriteString("abc");
  mb.push_back(std::move(small));
  auto big = buf::New();
  (void)big.Extend(8192 - 17);
  mb.push_back(std::move(big));
  auto own = buf::New();
  (void)own.WriteString("xy");
  // A buffer with its own UDP destination is addressed there instead of to the writer's default,
  // hence the shorter IPv4 header in the last expected length.
  own.UDP = net::Destination{net::ParseAddress("1.2.3.4"), net::Port(7), net::Network::UDP};
  mb.push_back(std::move(own));
  auto r = base::testkit::RunCo(WriteThrough(w, std::move(mb)));
  ASSERT_TRUE(r.has_value() && r->has_value());
  // example.com: 3 + 1 + 1 + 11 + 2 header bytes; 1.2.3.4: 3 + 1 + 4 + 2.
  EXPECT_EQ(sink->writes, (std::vector<int32_t>{18 + 3, 0, 10 + 2}));
}

}  // namespace
}  // namespace vorn::socks
