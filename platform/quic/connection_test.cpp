#include "platform/quic/connection.h"
#include "platform/quic/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "platform/tls/testkit/pki.h"

namespace platform::quic {
namespace {

constexpr Instant kT = 3600 * kSecond;

struct Pki {
  tls::testkit::Issued ca, leaf;
};

const Pki& TestPki() {
  static const Pki* p = [] {
    auto* x = new Pki;
    tls::testkit::CertSpec ca;
    ca.is_ca = true;
    ca.common_name = "quic test ca";
    x->ca = *tls::testkit::MakeCertificate(ca, nullptr);
    tls::testkit::CertSpec leaf;
    leaf.dns_names = {"quic.test"};
    x->leaf = *tls::testkit::MakeCertificate(leaf, &x->ca);
    return x;
  }();
  return *p;
}

tls::ClientConfig ClientTls() {
  tls::ClientConfig c;
  c.server_name = "quic.test";
  std::vector<Bytes> roots = {TestPki().ca.der};
  c.verify.roots = *tls::TrustStore::FromDer(roots);
  return c;
}

tls::QuicServerConfig ServerTls() {
  tls::QuicServerConfig s;
  s.certificate_chain = {TestPki().leaf.der};
  s.private_key_pem = TestPki().leaf.key_pem;
  s.alpn = {"test"};
  return s;
}

// A client and a server joined by an in-memory network with a manual clock.
struct Pair {
  explicit Pair(ConnectionOptions copt = {}, ConnectionOptions sopt = {}) : sopt_(std::move(sopt)) {
    tls::ClientConfig ct = ClientTls();
    ct.on_secret = [this](tls::SecretKind kind, ByteView, ByteView secret) {
      if (kind == tls::SecretKind::kClientApplicationTraffic) client_app_secret.assign(secret.begin(), secret.end());
    };
    auto c = Connection::Client(std::move(copt), std::move(ct), {"test"}, client_path, now);
    EXPECT_TRUE(c) << c.error().Text();
    client = std::move(*c);
  }

  // Moves datagrams until both sides are idle, advancing the clock to the next timer when
  // nothing is in the air; stops when `done` holds or after `limit` of virtual time.
  void Run(const std::function<bool()>& done, Duration limit = 60 * kSecond) {
    const Instant end = now + limit;
    int idle_rounds = 0;
    while (now < end && !done()) {
      if (on_step) on_step();
      bool moved = false;
      std::vector<uint8_t> room(datagram_room);
      const std::span<uint8_t> buf(room);
      for (int i = 0; i < 64; ++i) {
        PathId p = 0;
        const size_t n = client->Send(now, buf, p);
        if (n == 0) break;
        moved = true;
        Deliver(true, buf.first(n), client_path, client->SentEcn());
      }
      if (server) {
        for (int i = 0; i < 64; ++i) {
          PathId p = 0;
          const size_t n = server->Send(now, buf, p);
          if (n == 0) break;
          moved = true;
          server_sent_paths.push_back(p);
          if (!server->PathValidated(p)) {
            sent_unvalidated[p] += n;
            EXPECT_LE(sent_unvalidated[p], 3 * received_on[p]) << "path " << p;
          }
          Deliver(false, buf.first(n), p, server->SentEcn());
        }
      }
      if (moved) {
        idle_rounds = 0;
        now += 50 * 1000;  // 50 us per round: a short RTT
        Timers();
        continue;
      }
      if (++idle_rounds < 2) continue;
      Instant next = client->NextTimeout();
      if (server && server->NextTimeout() != 0 && (next == 0 || server->NextTimeout() < next)) {
        next = server->NextTimeout();
      }
      if (next == 0) break;
      now = std::max(now + 1000, next);
      Timers();
    }
  }
  void Timers() {
    if (client->NextTimeout() != 0 && client->NextTimeout() <= now) client->OnTimeout(now);
    if (server && server->NextTimeout() != 0 && server->NextTimeout() <= now) server->OnTimeout(now);
  }
  void Deliver(bool to_server, ByteView dg, PathId path, uint8_t ecn = kNotEct) {
    const size_t index = to_server ? to_server_count++ : to_client_count++;
    if (drop && drop(to_server, index)) return;
    if (path_mtu != 0 && dg.size() > path_mtu) return;
    if (ecn_net) {
      auto e = ecn_net(to_server, ecn);
      if (!e) return;
      ecn = *e;
    }
    if (!to_server) {
      client->Receive(now, dg, client_path, ecn);
      return;
    }
    received_on[path] += dg.size();
    if (!server) {
      auto h = ParseHeader(dg, kLocalCidLength);
      if (!h || h->type != PacketType::kInitial) return;
      auto s = Connection::Server(sopt_, ServerTls(), h->dcid, h->scid, std::nullopt, std::nullopt, path, now);
      EXPECT_TRUE(s) << s.error().Text();
      server = std::move(*s);
    }
    if (mangle) {
      Bytes copy(dg.begin(), dg.end());
      mangle(copy);
      server->Receive(now, copy, path, ecn);
      return;
    }
    server->Receive(now, dg, path, ecn);
  }
  bool Connected() { return client->HandshakeConfirmed() && server && server->HandshakeDone(); }
  // Connects, opens a stream of the client's and says "go" on it: the stream's id.
  std::optional<uint64_t> ConnectAndGo() {
    Run([&] { return Connected(); });
    if (!Connected()) return std::nullopt;
    auto id = client->OpenStream(true);
    if (!id || !client->StreamWrite(*id, tls::AsBytes("go"), false)) return std::nullopt;
    return *id;
  }

  Instant now = kT;
  PathId client_path = 1;
  size_t datagram_room = 1500;  // the buffer each Send gets
  size_t path_mtu = 0;          // larger datagrams are lost (0: none)
  ConnectionOptions sopt_;
  std::unique_ptr<Connection> client, server;
  std::function<bool(bool, size_t)> drop;
  std::function<void(Bytes&)> mangle;
  // What the network does to the ECN bits of a datagram (nullopt: drops it); they pass
  // unchanged when empty.
  std::function<std::optional<uint8_t>(bool to_server, uint8_t ecn)> ecn_net;
  std::function<void()> on_step;
  size_t to_server_count = 0, to_client_count = 0;
  Bytes client_app_secret;

  // A 1-RTT packet from the client with these frames, under the client's keys (or other
  // keys), sent straight to the server.
  void InjectToServer(ByteView frames, uint64_t pn, bool wrong_keys = false, bool break_header = false,
                      bool break_tag = false) {
    Bytes secret = client_app_secret;
    if (wrong_keys) secret[0] ^= 1;
    auto keys = PacketKeys::FromSecret(*tls::FindCipherSuite(tls::suite::kAes128GcmSha256), secret);
    ASSERT_TRUE(keys);
    Bytes dg;
    const size_t pn_offset = WriteShortHeader(dg, server->LocalCids().front(), false, false, pn, 4);
    tls::Append(dg, frames);
    if (frames.size() < 20) dg.resize(dg.size() + 20 - frames.size(), 0);
    ASSERT_TRUE(SealPacket(dg, 0, pn_offset, 4, pn, false, **keys));
    if (break_header) dg[pn_offset] ^= 0x55;
    if (break_tag) dg.back() ^= 0x01;
    server->Receive(now, dg, client_path);
  }
  std::vector<PathId> server_sent_paths;
  std::map<PathId, size_t> sent_unvalidated, received_on;
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 10));
  return b;
}

// Writes `data` on `id` as flow control allows and reads everything on the other side.
struct Transfer {
  Connection* from;
  Connection* to;
  uint64_t id;
  Bytes data;
  size_t written = 0;
  Bytes got;
  bool fin = false;
  void Step() {
    if (written < data.size()) {
      auto n = from->StreamWrite(id, ByteView(data).subspan(written), true);
      if (n) written += *n;
    }
    uint8_t buf[65536];
    while (to->StreamExists(id) && !fin) {
      bool f = false;
      auto n = to->StreamRead(id, buf, f);
      if (!n) break;
      got.insert(got.end(), buf, buf + *n);
      fin = f;
      if (*n == 0) break;
    }
  }
};

TEST(Connection, HandshakeStreamsBothWaysAndClose) {
  Pair p;
  p.Run([&] { return p.Connected(); });
  ASSERT_TRUE(p.Connected());
  EXPECT_EQ(p.client->Alpn(), "test");
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  Transfer up{p.client.get(), p.server.get(), *id, Pattern(3 << 20, 1)};
  p.on_step = [&] { up.Step(); };
  p.Run([&] { return up.fin; });
  ASSERT_TRUE(up.fin);
  EXPECT_EQ(up.got, up.data);
  // The server answers on the same stream.
  Transfer down{p.server.get(), p.client.get(), *id, Pattern(2 << 20, 7)};
  p.on_step = [&] { down.Step(); };
  p.Run([&] { return down.fin; });
  ASSERT_TRUE(down.fin);
  EXPECT_EQ(down.got, down.data);
  // A zero-length stream: only its end.
  auto empty = p.client->OpenStream(false);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(p.client->StreamWrite(*empty, {}, true));
  bool seen_end = false;
  p.on_step = [&] {
    uint8_t b[16];
    bool f = false;
    if (p.server->StreamExists(*empty)) {
      auto n = p.server->StreamRead(*empty, b, f);
      seen_end |= n && *n == 0 && f;
    }
  };
  p.Run([&] { return seen_end; });
  EXPECT_TRUE(seen_end);
  // Close with an application code reaches the peer with code and reason.
  p.on_step = nullptr;
  p.client->Close(0x1234, "bye");
  p.Run([&] { return p.server->IsDraining() || p.server->IsClosed(); });
  ASSERT_TRUE(p.server->CloseReason());
  EXPECT_TRUE(p.server->CloseReason()->application);
  EXPECT_EQ(p.server->CloseReason()->code, 0x1234u);
  EXPECT_EQ(p.server->CloseReason()->reason, "bye");
  EXPECT_TRUE(p.server->CloseReason()->by_peer);
  p.Run([&] { return p.client->IsClosed() && p.server->IsClosed(); });
  EXPECT_TRUE(p.client->IsClosed());
  EXPECT_TRUE(p.server->IsClosed());
}

TEST(Connection, DataBeyondTheCreditGoesOutWhenTheCreditComes) {
  // The whole transfer is written at once; the receiver's windows are far smaller and it
  // reads only once the sender has sent all it may. Each new credit (stream or connection)
  // must bring the rest out, with no later write to wake the stream.
  for (bool connection_limited : {false, true}) {
    SCOPED_TRACE(connection_limited);
    ConnectionOptions sopt;
    if (connection_limited) {
      sopt.params.initial_max_data = 48 << 10;
    } else {
      sopt.params.initial_max_stream_data_bidi_remote = 48 << 10;
    }
    Pair p({}, sopt);
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    const Bytes data = Pattern(1 << 20, 9);
    auto n = p.client->StreamWrite(*id, data, true);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, data.size());
    // Nothing is read until the sender has sent all it may and has it acknowledged.
    Transfer down{p.client.get(), p.server.get(), *id, {}};
    bool reading = false;
    p.on_step = [&] {
      reading = reading || p.client->StreamBuffered(*id) <= data.size() - (48 << 10);
      if (reading) down.Step();
    };
    p.Run([&] { return down.fin; }, 60 * kSecond);
    ASSERT_TRUE(down.fin) << down.got.size() << " of " << data.size();
    EXPECT_EQ(down.got, data);
  }
}

// A receive window ceiling above the initial limit: once the receiver has read its initial
// credit, the sender may go as far past what was read as the window has grown to.
TEST(Connection, ReceiveWindowBeyondTheInitialLimit) {
  struct Case {
    uint64_t window;
    size_t sent;  // what the sender may have sent once the first 48 KiB are read
  } cases[] = {
      {0, 96 << 10},
      // A ceiling lets the window grow only for a reader that keeps up; this one waited.
      {256 << 10, 96 << 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.window);
    // No idle time-out: the test lets the connection sit while the sender is blocked.
    ConnectionOptions copt;
    copt.params.max_idle_timeout_ms = 0;
    ConnectionOptions sopt;
    sopt.params.max_idle_timeout_ms = 0;
    sopt.params.initial_max_stream_data_bidi_remote = 48 << 10;
    sopt.stream_receive_window = tc.window;
    Pair p(copt, sopt);
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    const Bytes data = Pattern(1 << 20, 5);
    ASSERT_TRUE(p.client->StreamWrite(*id, data, false));
    auto sent = [&] { return data.size() - p.client->StreamBuffered(*id); };
    p.Run([&] { return sent() >= (48u << 10) && p.server->StreamExists(*id); });
    p.Run([] { return false; }, kSecond);
    ASSERT_EQ(sent(), 48u << 10);
    Bytes got(48 << 10);
    bool fin = false;
    size_t read = 0;
    while (read < got.size()) {
      auto n = p.server->StreamRead(*id, std::span<uint8_t>(got).subspan(read), fin);
      ASSERT_TRUE(n && *n > 0);
      read += *n;
    }
    p.Run([] { return false; }, kSecond);
    EXPECT_EQ(sent(), tc.sent);
  }
}

TEST(Connection, TransferUnderLossBothWays) {
  for (int every : {7, 3}) {
    SCOPED_TRACE(every);
    Pair p;
    // Drops every n-th datagram in each direction, handshake included.
    p.drop = [every](bool, size_t i) { return i % every == 2; };
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    Transfer up{p.client.get(), p.server.get(), *id, Pattern(1 << 20, 3)};
    p.on_step = [&] { up.Step(); };
    p.Run([&] { return up.fin; }, 600 * kSecond);
    ASSERT_TRUE(up.fin);
    EXPECT_EQ(up.got, up.data);
    EXPECT_GT(p.client->PacketsLost(), 0u);
  }
}

TEST(Connection, DatagramsAndKeyUpdate) {
  Pair p;
  p.Run([&] { return p.Connected(); });
  ASSERT_TRUE(p.Connected());
  ASSERT_GT(p.client->MaxDatagramPayload(), 1000u);
  ASSERT_TRUE(p.client->SendDatagram(tls::AsBytes("ping")));
  EXPECT_FALSE(p.client->SendDatagram(Bytes(p.client->MaxDatagramPayload() + 1)));
  std::optional<Bytes> got;
  p.on_step = [&] {
    if (!got) got = p.server->ReceiveDatagram();
  };
  p.Run([&] { return got.has_value(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "ping");

  // Key update from the client; data keeps flowing in both phases.
  ASSERT_TRUE(p.client->InitiateKeyUpdate());
  EXPECT_FALSE(p.client->InitiateKeyUpdate());  // the first is not acknowledged yet
  auto id = p.client->OpenStream(true);
  Transfer up{p.client.get(), p.server.get(), *id, Pattern(200000, 9)};
  p.on_step = [&] { up.Step(); };
  p.Run([&] { return up.fin; });
  EXPECT_EQ(up.got, up.data);
  EXPECT_EQ(p.client->KeyUpdates(), 1);
  EXPECT_EQ(p.server->KeyUpdates(), 1);
  // And one from the server.
  ASSERT_TRUE(p.server->InitiateKeyUpdate());
  Transfer down{p.server.get(), p.client.get(), *id, Pattern(100000, 4)};
  p.on_step = [&] { down.Step(); };
  p.Run([&] { return down.fin; });
  EXPECT_EQ(down.got, down.data);
  EXPECT_EQ(p.client->KeyUpdates(), 2);
}

TEST(Connection, ClientPathChangeIsValidatedFirst) {
  Pair p;
  p.Run([&] { return p.Connected(); });
  ASSERT_TRUE(p.Connected());
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  // The client's address changes under it (a NAT rebinding): path 1 becomes path 2.
  p.client_path = 2;
  p.server_sent_paths.clear();
  Transfer down{p.server.get(), p.client.get(), *id, Pattern(300000, 5)};
  ASSERT_TRUE(p.client->StreamWrite(*id, tls::AsBytes("go"), false));
  // Until the new path answers a challenge, the server sends there at most three times
  // what it received from it (checked on every datagram by the pair).
  p.on_step = [&] { down.Step(); };
  p.Run([&] { return down.fin; });
  ASSERT_TRUE(down.fin);
  EXPECT_EQ(down.got, down.data);
  EXPECT_EQ(p.server->ActivePath(), 2u);
  EXPECT_TRUE(p.server->PathValidated(2));
  EXPECT_GT(p.sent_unvalidated[2], 0u);
}

// A client that moves to another local address sends there under a connection ID of the
// server's it has not used, and retires the one it used; the server replaces it, so a second
// move finds a fresh one again.
TEST(Connection, ClientMoveTakesAFreshConnectionId) {
  Pair p;
  std::vector<Bytes> dcids;  // of the client's short-header packets, in order, without repeats
  p.mangle = [&](Bytes& dg) {
    if ((dg[0] & 0x80) != 0) return;
    Bytes cid(dg.begin() + 1, dg.begin() + 1 + kLocalCidLength);
    if (dcids.empty() || dcids.back() != cid) dcids.push_back(cid);
  };
  p.Run([&] { return p.Connected() && p.server->LocalCids().size() == 4; });
  ASSERT_TRUE(p.Connected());
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->StreamWrite(*id, tls::AsBytes("before"), false));
  p.Run([&] { return p.server->StreamBuffered(*id) == 0 && p.client->StreamBuffered(*id) == 0; }, kSecond);
  ASSERT_EQ(dcids.size(), 1u);
  const Bytes first = dcids.back();
  for (PathId next : {PathId{2}, PathId{3}}) {
    const Bytes before = dcids.back();
    p.client_path = next;
    p.client->MigrateTo(next, p.now);
    p.Run([&] {
      return p.client->PathValidated(next) && p.server->ActivePath() == next && p.server->LocalCids().size() == 4;
    });
    ASSERT_GE(dcids.size(), 1u);
    EXPECT_NE(dcids.back(), before) << "path " << next;
    EXPECT_TRUE(p.client->PathValidated(next));
    // The old ID was retired, and the server issued another in its place.
    const auto local = p.server->LocalCids();
    EXPECT_EQ(std::count(local.begin(), local.end(), before), 0) << "path " << next;
    EXPECT_EQ(std::count(local.begin(), local.end(), dcids.back()), 1) << "path " << next;
    EXPECT_EQ(local.size(), 4u);
  }
  EXPECT_EQ(dcids.size(), 3u);
  EXPECT_NE(dcids[2], first);
  Transfer up{p.client.get(), p.server.get(), *id, Pattern(50000, 3)};
  p.on_step = [&] { up.Step(); };
  p.Run([&] { return up.fin; });
  EXPECT_EQ(Bytes(up.got.begin() + 6, up.got.end()), up.data);
}

// ECN on the path: marks that arrive make both sides keep marking and report counts; a path
// that clears, rewrites or drops marked datagrams ends marking (and the data still arrives);
// CE marks slow the sender down without any loss.
TEST(Connection, EcnIsValidatedOnThePath) {
  using State = EcnPath::State;
  struct Case {
    const char* name;
    std::function<std::optional<uint8_t>(bool, uint8_t)> net;
    bool ecn_option;
    State client, server;
    bool congested;
    // The path drops marked datagrams: those are lost, and marking may have stopped without
    // a verdict (kUnknown) by the time the losses are known.
    bool drops_marked = false;
  };
  const Case cases[] = {
      {"marks arrive", nullptr, true, State::kCapable, State::kCapable, false},
      {"cleared on the way", [](bool, uint8_t) -> std::optional<uint8_t> { return kNotEct; }, true, State::kFailed,
       State::kFailed, false},
      {"rewritten as ECT(1)", [](bool, uint8_t e) -> std::optional<uint8_t> { return e == kEct0 ? kEct1 : e; }, true,
       State::kFailed, State::kFailed, false},
      {"marked datagrams dropped",
       [](bool, uint8_t e) -> std::optional<uint8_t> {
         if (e != kNotEct) return std::nullopt;
         return e;
       },
       true, State::kFailed, State::kFailed, false, true},
      {"switched off", nullptr, false, State::kFailed, State::kFailed, false},
      {"congestion marks towards the server",
       [](bool to_server, uint8_t e) -> std::optional<uint8_t> { return to_server && e == kEct0 ? kEcnCe : e; }, true,
       State::kCapable, State::kCapable, true},
  };
  for (const Case& k : cases) {
    ConnectionOptions co, so;
    co.ecn = k.ecn_option;
    so.ecn = k.ecn_option;
    Pair p(co, so);
    p.ecn_net = k.net;
    size_t marked_sent = 0, sent = 0;
    p.on_step = nullptr;
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected()) << k.name;
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    Transfer up{p.client.get(), p.server.get(), *id, Pattern(1 << 20, 9)};
    p.on_step = [&] {
      up.Step();
      ++sent;
      marked_sent += p.client->SentEcn() != kNotEct;
    };
    p.Run([&] { return up.fin; });
    ASSERT_TRUE(up.fin) << k.name;
    EXPECT_EQ(up.got, up.data) << k.name;
    auto state_is = [&](State got, State want) { return got == want || (k.drops_marked && got == State::kUnknown); };
    EXPECT_TRUE(state_is(p.client->EcnState(), k.client)) << k.name << ": " << int(p.client->EcnState());
    EXPECT_TRUE(state_is(p.server->EcnState(), k.server)) << k.name << ": " << int(p.server->EcnState());
    if (k.drops_marked) {
      // The test's datagrams, and no more.
      EXPECT_EQ(p.client->PacketsLost(), uint64_t{EcnPath::kTestingPackets}) << k.name;
    } else {
      // Without loss, only congestion marks take NewReno out of slow start.
      EXPECT_EQ(p.client->PacketsLost(), 0u) << k.name;
      EXPECT_EQ(!p.client->congestion().InSlowStart(), k.congested) << k.name;
    }
    if (!k.ecn_option) {
      EXPECT_EQ(marked_sent, 0u) << k.name;
    }
  }
}

// Path MTU discovery: the datagram size climbs from the base to what the path and the
// peer carry, and lost probes never reach the congestion controller.
TEST(Connection, PathMtuDiscoveryFindsWhatThePathCarries) {
  struct Case {
    const char* name;
    size_t path_mtu;      // larger datagrams are lost (0: none)
    uint64_t peer_limit;  // the client's max_udp_payload_size
    bool discovery;       // on the server
    size_t max_path_mtu;  // the server's ceiling
    size_t room;          // the buffer each Send gets
    size_t low, high;     // where the server's datagram size ends
  } cases[] = {
      {"path of 9000", 9000, 65527, true, 65527, 65536, 9000 - PathMtu::kDone, 9000},
      {"peer limit first", 0, 4000, true, 65527, 65536, 4000, 4000},
      {"own ceiling", 0, 65527, true, 3000, 65536, 3000, 3000},
      {"path of 1400", 1400, 65527, true, 65527, 65536, 1400 - PathMtu::kDone, 1400},
      {"switched off", 0, 65527, false, 65527, 65536, 1252, 1252},
      {"ceiling below the base", 0, 65527, true, 1200, 65536, 1252, 1252},
      {"caller's buffer too small", 0, 65527, true, 65527, 1500, 1252, 1252},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionOptions copt;
    copt.params.max_udp_payload_size = tc.peer_limit;
    copt.path_mtu_discovery = false;
    ConnectionOptions sopt;
    sopt.path_mtu_discovery = tc.discovery;
    sopt.max_path_mtu = tc.max_path_mtu;
    Pair p(copt, sopt);
    p.datagram_room = tc.room;
    p.path_mtu = tc.path_mtu;
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    Transfer down{p.server.get(), p.client.get(), *id, Pattern(2 << 20, 9)};
    ASSERT_TRUE(p.client->StreamWrite(*id, tls::AsBytes("go"), false));
    p.on_step = [&] { down.Step(); };
    p.Run([&] { return down.fin; });
    ASSERT_TRUE(down.fin);
    EXPECT_EQ(down.got, down.data);
    // The probes go on after the data: each size that fails is tried a few times.
    p.on_step = nullptr;
    p.Run([] { return false; }, 5 * kSecond);
    EXPECT_GE(p.server->DatagramSize(), tc.low);
    EXPECT_LE(p.server->DatagramSize(), tc.high);
    EXPECT_EQ(p.client->DatagramSize(), 1252u);
    // Every datagram lost here was a probe: the controller never left slow start.
    EXPECT_TRUE(p.server->congestion().InSlowStart());
  }
}

// A probe larger than the window (the first ones are, the search starting at the ceiling)
// takes no room in it: while one is out and lost on a path that carries 1,400 bytes, an
// answer still leaves at once.
TEST(Connection, AnMtuProbeInFlightHoldsNoDataBack) {
  ConnectionOptions copt;
  copt.path_mtu_discovery = false;
  ConnectionOptions sopt;
  sopt.max_path_mtu = 65527;
  Pair p(copt, sopt);
  p.datagram_room = 65536;
  p.path_mtu = 1400;
  auto id = p.ConnectAndGo();
  ASSERT_TRUE(id);
  p.Run([&] { return p.server->StreamExists(*id); });
  ASSERT_TRUE(p.server->StreamExists(*id));
  std::vector<uint8_t> buf(65536);
  size_t probes = 0, held = 0;
  for (int round = 0; round < 20000 && probes < 4; ++round) {
    bool moved = false;
    bool owed = false;  // an answer written behind a probe has not left yet
    PathId path = 0;
    for (size_t n = p.server->Send(p.now, buf, path); n != 0; n = p.server->Send(p.now, buf, path)) {
      moved = true;
      if (n > p.path_mtu) {
        ++probes;
        ASSERT_TRUE(p.server->StreamWrite(*id, tls::AsBytes("answer"), false));
        owed = true;
      } else {
        owed = false;
      }
      p.Deliver(false, ByteView(buf).first(n), path);
    }
    held += owed;
    for (size_t n = p.client->Send(p.now, buf, path); n != 0; n = p.client->Send(p.now, buf, path)) {
      moved = true;
      p.Deliver(true, ByteView(buf).first(n), p.client_path);
    }
    bool fin = false;
    while (true) {
      auto r = p.client->StreamRead(*id, buf, fin);
      if (!r || *r == 0) break;
    }
    if (moved) {
      p.now += 50 * 1000;
    } else {
      Instant next = p.client->NextTimeout();
      if (p.server->NextTimeout() != 0 && (next == 0 || p.server->NextTimeout() < next)) next = p.server->NextTimeout();
      if (next == 0) break;
      p.now = std::max(p.now + 1000, next);
    }
    p.Timers();
  }
  EXPECT_GE(probes, 4u);
  EXPECT_EQ(held, 0u) << "answers held back behind " << held << " of " << probes << " probes";
}

// A receiver that reads datagrams in large batches acknowledges between them with SendAck:
// each such datagram holds nothing but the owed ACK (not the data the receiver has waiting
// itself), and the sender, hearing only those, keeps sending past its first window.
TEST(Connection, SendAckAcknowledgesBetweenBatches) {
  Pair p;
  auto id = p.ConnectAndGo();
  ASSERT_TRUE(id);
  p.Run([&] { return p.server->StreamExists(*id); });
  ASSERT_TRUE(p.server->StreamExists(*id));
  // The client's own data waits from here on: no ACK datagram may carry it.
  ASSERT_TRUE(p.client->StreamWrite(*id, Bytes(64 << 10, 7), false));
  std::vector<uint8_t> buf(1500), ack(1500), in(65536);
  PathId path = 0;
  EXPECT_FALSE(p.client->AckOwed());
  EXPECT_EQ(p.client->SendAck(p.now, ack, path), 0u);
  const Bytes data = Pattern(1 << 20, 3);
  size_t written = 0, acks = 0;
  Bytes got;
  for (int round = 0; round < 4000 && got.size() < data.size(); ++round) {
    if (written < data.size()) {
      auto n = p.server->StreamWrite(*id, ByteView(data).subspan(written), false);
      if (n) written += *n;
    }
    for (int i = 0; i < 64; ++i) {
      const size_t n = p.server->Send(p.now, buf, path);
      if (n == 0) break;
      p.client->Receive(p.now, ByteView(buf).first(n), p.client_path);
      const size_t a = p.client->SendAck(p.now, ack, path);
      if (a == 0) continue;
      ++acks;
      EXPECT_LT(a, 300u);
      EXPECT_FALSE(p.client->AckOwed());
      p.server->Receive(p.now, ByteView(ack).first(a), p.client_path);
    }
    bool fin = false;
    for (auto r = p.client->StreamRead(*id, in, fin); r && *r > 0; r = p.client->StreamRead(*id, in, fin)) {
      got.insert(got.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    p.now += 50 * 1000;
    if (p.server->NextTimeout() != 0 && p.server->NextTimeout() <= p.now) p.server->OnTimeout(p.now);
  }
  // Everything but the last few packets (acknowledged on the timer, which nobody serves
  // here) got through, far past the sender's first window.
  EXPECT_GE(got.size(), data.size() - 16 * 1024);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_GT(acks, 50u);
  // Of the client's data the server has only what went before.
  bool fin = false;
  auto r = p.server->StreamRead(*id, in, fin);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
}

// The library's controller follows the datagram size both ways, and its window holds at
// least two datagrams of the size sent now.
// A lone request that the server does not answer at once is acknowledged within a quarter
// of the RTT (at least 1 ms), not after the whole max_ack_delay: on a short path that delay
// would be nearly all of the client's RTT sample.
TEST(Connection, ALoneRequestIsAcknowledgedSoon) {
  Pair p;
  p.Run([&] { return p.Connected(); });
  ASSERT_TRUE(p.Connected());
  for (int request = 0; request < 5; ++request) {
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id) << "request " << request << ": " << id.error().Text();
    const Instant sent = p.now;
    ASSERT_TRUE(p.client->StreamWrite(*id, tls::AsBytes("request"), false));
    p.Run([&] { return p.client->StreamBuffered(*id) == 0; }, 100 * kMillisecond);
    ASSERT_EQ(p.client->StreamBuffered(*id), 0u) << "request " << request;
    EXPECT_LE(p.now - sent, 2 * kMillisecond) << "request " << request;
  }
  EXPECT_LT(p.client->rtt().SmoothedRtt(), kMillisecond);
}

TEST(NewReno, WindowFollowsTheDatagramSize) {
  auto c = NewRenoController(1252);
  EXPECT_EQ(c->GetCongestionWindow(), 12520);
  c->SetMaxDatagramSize(65527);
  EXPECT_EQ(c->GetCongestionWindow(), 2 * 65527);
  EXPECT_TRUE(c->CanSend(65527));
  // After a fall-back the window stays; later growth counts in the smaller size.
  c->SetMaxDatagramSize(1252);
  EXPECT_EQ(c->GetCongestionWindow(), 2 * 65527);
}

// The library's controller, remembering the last datagram size the connection gave it.
class SizeHeard : public CongestionController {
 public:
  explicit SizeHeard(ByteCount* heard) : c_(NewRenoController(1252)), heard_(heard) {}
  Instant TimeUntilSend(ByteCount f) const override { return c_->TimeUntilSend(f); }
  bool HasPacingBudget(Instant now) const override { return c_->HasPacingBudget(now); }
  void OnPacketSent(Instant t, ByteCount f, PacketNumber pn, ByteCount n, bool r) override {
    c_->OnPacketSent(t, f, pn, n, r);
  }
  bool CanSend(ByteCount f) const override { return c_->CanSend(f); }
  void MaybeExitSlowStart() override { c_->MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber pn, ByteCount n, ByteCount f, Instant t) override { c_->OnPacketAcked(pn, n, f, t); }
  void OnCongestionEvent(PacketNumber pn, ByteCount n, ByteCount f) override { c_->OnCongestionEvent(pn, n, f); }
  void OnRetransmissionTimeout(bool r) override { c_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount size) override {
    *heard_ = size;
    c_->SetMaxDatagramSize(size);
  }
  bool InSlowStart() const override { return c_->InSlowStart(); }
  bool InRecovery() const override { return c_->InRecovery(); }
  ByteCount GetCongestionWindow() const override { return c_->GetCongestionWindow(); }
  void SetRTTStatsProvider(const RttStats* r) override { c_->SetRTTStatsProvider(r); }

 private:
  std::unique_ptr<CongestionController> c_;
  ByteCount* heard_;
};

// A controller the test steers (its window and its pacer) and that records what it hears.
class Scripted : public CongestionController {
 public:
  ByteCount window = kMaxByteCount;
  bool budget = true;
  Instant next_send = 0;
  int eliciting_sent = 0;
  std::vector<ByteCount> app_limited;  // the bytes in flight of each report

  Instant TimeUntilSend(ByteCount) const override { return next_send; }
  bool HasPacingBudget(Instant) const override { return budget; }
  void OnPacketSent(Instant, ByteCount, PacketNumber, ByteCount, bool retransmittable) override {
    eliciting_sent += retransmittable ? 1 : 0;
  }
  bool CanSend(ByteCount f) const override { return f < window; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override { return window; }
  void SetRTTStatsProvider(const RttStats*) override {}
  void OnAppLimited(ByteCount in_flight) override { app_limited.push_back(in_flight); }
};

// A connected pair whose server has the client's stream and a scripted controller.
struct ScriptedServer {
  Pair p;
  Scripted* cc = nullptr;
  uint64_t id = 0;
  void Ready() {
    auto go = p.ConnectAndGo();
    ASSERT_TRUE(go);
    id = *go;
    p.Run([&] { return p.server->StreamExists(id); });
    ASSERT_TRUE(p.server->StreamExists(id));
    auto c = std::make_unique<Scripted>();
    cc = c.get();
    p.server->SetCongestionControl(std::move(c));
  }
  // Calls Send until it has nothing; nothing reaches the client.
  int SendAll() {
    int n = 0;
    uint8_t buf[1500];
    PathId path = 0;
    while (p.server->Send(p.now, buf, path) != 0 && n < 10000) ++n;
    return n;
  }
};

// The controller hears that the sender ran dry only when the application had nothing more
// for it, not when its window or its pacer held the data back.
TEST(Connection, TheControllerHearsWhenTheSenderRunsDry) {
  struct Case {
    const char* name;
    ByteCount window;
    bool budget;
    size_t data;
    bool want;
  };
  for (const Case& c :
       {Case{"window full", 6000, true, 64 << 10, false}, Case{"pacer holds", kMaxByteCount, false, 64 << 10, false},
        Case{"all of it sent", kMaxByteCount, true, 5000, true}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    ASSERT_NO_FATAL_FAILURE(s.Ready());
    s.cc->window = c.window;
    s.cc->budget = c.budget;
    s.cc->next_send = s.p.now + kMillisecond;
    auto w = s.p.server->StreamWrite(s.id, Pattern(c.data, 3), false);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_EQ(*w, c.data);
    s.SendAll();
    EXPECT_EQ(!s.cc->app_limited.empty(), c.want);
    // The report tells the flight the data left in.
    if (c.want) {
      EXPECT_GE(s.cc->app_limited.back(), static_cast<ByteCount>(c.data));
    }
  }
}

// An ACK that wakes the sender before its pacing timer finds the budget there: the data
// goes then, not only once the timer fires.
TEST(Connection, PacingBudgetBeforeTheTimerLetsDataGo) {
  ScriptedServer s;
  ASSERT_NO_FATAL_FAILURE(s.Ready());
  s.cc->budget = false;
  s.cc->next_send = s.p.now + kMillisecond;
  auto w = s.p.server->StreamWrite(s.id, Pattern(64 << 10, 4), false);
  ASSERT_TRUE(w) << w.error().Text();
  s.SendAll();
  const int before = s.cc->eliciting_sent;
  EXPECT_LE(s.p.server->NextTimeout(), s.p.now + kMillisecond);
  s.p.now += 200 * 1000;
  s.cc->budget = true;
  s.SendAll();
  EXPECT_GT(s.cc->eliciting_sent, before + 40);
}

// A path that shrinks under a discovered size (a black hole): the size falls back to the
// base, the data still arrives, and a later search finds the new size.
TEST(Connection, PathMtuFallsBackWhenThePathShrinks) {
  ByteCount heard = 0;
  ConnectionOptions sopt;
  sopt.params.max_idle_timeout_ms = 0;
  sopt.congestion = [&heard] { return std::make_unique<SizeHeard>(&heard); };
  ConnectionOptions copt;
  copt.params.max_idle_timeout_ms = 0;
  Pair p(copt, sopt);
  p.datagram_room = 65536;
  p.path_mtu = 9000;
  auto id = p.ConnectAndGo();
  ASSERT_TRUE(id);
  Transfer first{p.server.get(), p.client.get(), *id, Pattern(3 << 20, 1)};
  p.on_step = [&] { first.Step(); };
  p.Run([&] { return p.server->DatagramSize() > 8000; });
  ASSERT_GT(p.server->DatagramSize(), 8000u);
  ASSERT_FALSE(first.fin);
  EXPECT_EQ(heard, static_cast<ByteCount>(p.server->DatagramSize()));
  p.path_mtu = 1400;
  p.Run([&] { return first.fin; }, 120 * kSecond);
  ASSERT_TRUE(first.fin);
  EXPECT_EQ(first.got, first.data);
  EXPECT_LE(p.server->DatagramSize(), 1400u);
  // The controller paces and counts in the size that is sent, the smaller one too.
  EXPECT_EQ(heard, static_cast<ByteCount>(p.server->DatagramSize()));
  // The next search, a while later, finds what the path carries now.
  p.on_step = nullptr;
  p.now += 2 * PathMtu::kSearchAgainAfter;
  auto id2 = p.client->OpenStream(true);
  ASSERT_TRUE(id2);
  ASSERT_TRUE(p.client->StreamWrite(*id2, tls::AsBytes("go"), false));
  Transfer second{p.server.get(), p.client.get(), *id2, Pattern(1 << 20, 2)};
  p.on_step = [&] { second.Step(); };
  p.Run([&] { return second.fin; });
  ASSERT_TRUE(second.fin);
  EXPECT_EQ(second.got, second.data);
  p.on_step = nullptr;
  p.Run([] { return false; }, 5 * kSecond);
  EXPECT_GE(p.server->DatagramSize(), 1400u - PathMtu::kDone);
  EXPECT_LE(p.server->DatagramSize(), 1400u);
}

TEST(Connection, PathMtuStartsOverOnANewPath) {
  ByteCount heard = 0;
  ConnectionOptions copt;
  copt.congestion = [&heard] { return std::make_unique<SizeHeard>(&heard); };
  Pair p(copt);
  p.datagram_room = 65536;
  p.Run([&] { return p.Connected() && p.client->DatagramSize() > 1252; });
  ASSERT_GT(p.client->DatagramSize(), 1252u);
  EXPECT_EQ(heard, static_cast<ByteCount>(p.client->DatagramSize()));
  p.client->MigrateTo(2, p.now);
  EXPECT_EQ(p.client->DatagramSize(), 1252u);
  EXPECT_EQ(heard, 1252);
}

// Losses of packets of the discovered size: those sent before a later one of that size got
// through are congestion; a run of them with nothing of that size getting through is a
// black hole.
TEST(PathMtu, BlackHoleNeedsLossesAfterTheLastDelivery) {
  PathMtu m(1252);
  m.Start(9000, kT);
  ASSERT_EQ(m.ProbeDue(kT), 9000u);
  m.OnProbeSent(9000);
  EXPECT_EQ(m.ProbeDue(kT), 0u);  // one probe at a time
  ASSERT_TRUE(m.OnProbeAcked(9000));
  EXPECT_EQ(m.Current(), 9000u);
  EXPECT_FALSE(m.Searching());
  m.OnAcked(9000, kT + 10);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.OnLost(9000, kT + 5));  // sent before the delivery
  for (int i = 1; i < PathMtu::kBlackHoleLosses; ++i) EXPECT_FALSE(m.OnLost(9000, kT + 20));
  EXPECT_FALSE(m.OnLost(1000, kT + 20));  // a small packet says nothing
  EXPECT_TRUE(m.OnLost(9000, kT + 20));
  EXPECT_EQ(m.Current(), 1252u);
  EXPECT_EQ(m.ProbeDue(kT + 20), 0u);
  EXPECT_EQ(m.ProbeDue(kT + 20 + PathMtu::kSearchAgainAfter), 9000u);
}

TEST(PathMtu, ASizeFailsOnlyAfterItsLastTry) {
  PathMtu m(1252);
  m.Start(9000, kT);
  for (int i = 0; i < PathMtu::kMaxProbes; ++i) {
    ASSERT_EQ(m.ProbeDue(kT), 9000u) << i;
    m.OnProbeSent(9000);
    m.OnProbeLost(9000);
  }
  const size_t next = m.ProbeDue(kT);
  EXPECT_GT(next, 1252u);
  EXPECT_LT(next, 9000u);
  m.OnProbeSent(next);
  m.OnProbeLost(next);
  m.OnProbeSent(next);
  ASSERT_TRUE(m.OnProbeAcked(next));  // the second try got through
  EXPECT_EQ(m.Current(), next);
  EXPECT_FALSE(m.OnProbeAcked(9000));  // a size that failed never counts
}

// The peer's reset reaches the reader even when our own side of the stream is done (sent
// and acknowledged): the stream stays until the reader was told, or stopped reading.
TEST(Connection, ResetAfterOurSideEndedReachesTheReader) {
  enum class Reader { kReadsTheReset, kStopsAfterTheReset, kStoppedBeforeTheReset };
  for (const Reader reader : {Reader::kReadsTheReset, Reader::kStopsAfterTheReset, Reader::kStoppedBeforeTheReset}) {
    SCOPED_TRACE(static_cast<int>(reader));
    Pair p;
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.client->StreamWrite(*id, tls::AsBytes("request"), true));
    Transfer request{p.client.get(), p.server.get(), *id, {}};
    p.on_step = [&] { request.Step(); };
    p.Run([&] { return request.fin; });
    ASSERT_TRUE(request.fin);
    ASSERT_TRUE(p.server->StreamWrite(*id, Pattern(3000, 1), false));
    if (reader == Reader::kStoppedBeforeTheReset) {
      // The server resets in answer.
      ASSERT_TRUE(p.client->StopSending(*id, 0));
    } else {
      ASSERT_TRUE(p.server->ResetStream(*id, 7));
    }
    bool reset = false;
    p.on_step = [&] {
      while (auto e = p.client->NextEvent()) reset |= e->kind == EventKind::kStreamReset && e->stream_id == *id;
    };
    p.Run([&] { return reset && p.client->StreamBuffered(*id) == 0; });
    ASSERT_TRUE(reset);
    if (reader == Reader::kReadsTheReset) {
      ASSERT_TRUE(p.client->StreamExists(*id));
      uint8_t buf[4096];
      bool fin = false;
      auto n = p.client->StreamRead(*id, buf, fin);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Code(), "reset") << n.error().Text();
    } else if (reader == Reader::kStopsAfterTheReset) {
      ASSERT_TRUE(p.client->StreamExists(*id));
      EXPECT_TRUE(p.client->StopSending(*id, 0));
    }
    EXPECT_FALSE(p.client->StreamExists(*id));
  }
}

// Data the peer sent on a stream it then reset is never read, yet it used the connection's
// credit: the credit comes back, so a reset stream cannot leave the connection stalled.
TEST(Connection, AResetStreamGivesItsCreditBack) {
  ConnectionOptions sopt;
  sopt.params.initial_max_data = 64 << 10;
  Pair p({}, sopt);
  p.Run([&] { return p.Connected(); });
  ASSERT_TRUE(p.Connected());
  // The whole connection window goes to a stream the server leaves unread.
  auto unread = p.client->OpenStream(true);
  ASSERT_TRUE(unread);
  ASSERT_TRUE(p.client->StreamWrite(*unread, Pattern(64 << 10, 3), false));
  bool arrived = false;
  p.on_step = [&] {
    while (auto e = p.server->NextEvent()) arrived |= e->kind == EventKind::kStreamReadable;
  };
  p.Run([&] { return arrived && p.client->StreamBuffered(*unread) == 0; });
  ASSERT_EQ(p.client->StreamBuffered(*unread), 0u);
  ASSERT_TRUE(p.client->ResetStream(*unread, 1));
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  Transfer next{p.client.get(), p.server.get(), *id, Pattern(100 << 10, 5)};
  p.on_step = [&] { next.Step(); };
  p.Run([&] { return next.fin; });
  ASSERT_TRUE(next.fin) << next.got.size() << " of " << next.data.size();
  EXPECT_EQ(next.got, next.data);
}

Bytes FrameBytes(const Frame& f) {
  Bytes b;
  WriteFrame(b, f);
  return b;
}

TEST(Connection, ProtocolViolationsCloseWithTheirCode) {
  struct Case {
    std::string name;
    Bytes frames;
    TransportError want;
  };
  const Bytes data(100, 'x');
  const std::vector<Case> cases = {
      {"stream beyond the stream limit", FrameBytes(frame::Stream{4 * 200, 0, data, false}),
       TransportError::kStreamLimitError},
      {"data beyond the flow-control window", FrameBytes(frame::Stream{0, 100 << 20, data, false}),
       TransportError::kFlowControlError},
      {"a server stream never opened", FrameBytes(frame::Stream{3, 0, data, false}), TransportError::kStreamStateError},
      {"frame longer than the packet", tls::HexDecode("0a00ff40"), TransportError::kFrameEncodingError},
      {"unknown frame type", tls::HexDecode("4040"), TransportError::kFrameEncodingError},
      {"ACK of a packet never sent", FrameBytes(frame::Ack{{{0, 1000000}}}), TransportError::kProtocolViolation},
      {"HANDSHAKE_DONE from the client", FrameBytes(frame::HandshakeDone{}), TransportError::kProtocolViolation},
      {"final size changed",
       [] {
         Bytes b = FrameBytes(frame::Stream{0, 0, Bytes(10, 'a'), true});
         tls::Append(b, FrameBytes(frame::Stream{0, 0, Bytes(20, 'a'), true}));
         return b;
       }(),
       TransportError::kFinalSizeError},
      {"CRYPTO in 1-RTT beyond the buffer", FrameBytes(frame::Crypto{1 << 20, data}),
       TransportError::kCryptoBufferExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected());
    ASSERT_FALSE(p.client_app_secret.empty());
    p.InjectToServer(c.frames, 1000);
    ASSERT_TRUE(p.server->CloseReason());
    EXPECT_FALSE(p.server->CloseReason()->application);
    EXPECT_EQ(p.server->CloseReason()->code, static_cast<uint64_t>(c.want)) << p.server->CloseReason()->reason;
    // The client hears the same code.
    p.Run([&] { return p.client->IsDraining() || p.client->IsClosed(); }, 5 * kSecond);
    ASSERT_TRUE(p.client->CloseReason());
    EXPECT_EQ(p.client->CloseReason()->code, static_cast<uint64_t>(c.want));
  }
}

TEST(Connection, UndecryptablePacketsAreDropped) {
  Pair p;
  p.Run([&] { return p.Connected(); });
  ASSERT_TRUE(p.Connected());
  const Bytes ping = FrameBytes(frame::Ping{});
  p.InjectToServer(ping, 2000, /*wrong_keys=*/true);
  p.InjectToServer(ping, 2001, false, /*break_header=*/true);
  Bytes junk(1200, 0x41);
  junk[0] = 0x40;
  p.server->Receive(p.now, junk, p.client_path);
  EXPECT_FALSE(p.server->CloseReason());
  auto id = p.client->OpenStream(true);
  Transfer up{p.client.get(), p.server.get(), *id, Pattern(50000, 2)};
  p.on_step = [&] { up.Step(); };
  p.Run([&] { return up.fin; });
  EXPECT_EQ(up.got, up.data);
}

// Large packets have the stream data that ends them decrypted straight into the stream's
// buffer. What the reader gets is what authenticated packets carried, whatever the order,
// the frames before the data, and forged copies (the right header and frames, a bad tag)
// before or after the real ones.
TEST(Connection, StreamDataDecryptedInPlaceReadsBackWhole) {
  constexpr size_t K = BlockBytes::kBlock;
  enum Lead { kNone, kPingAndPadding, kLengthField, kTrailingFrame };
  struct Packet {
    uint64_t offset;
    size_t len;
    bool forged = false;  // other bytes, and a tag that fails
    Lead lead = kNone;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    uint64_t readable;  // the stream's bytes the reader then gets ("go" included)
  };
  const std::vector<Case> cases = {
      {"in order", {{2, 20000}, {20002, 30000}}, 50002},
      {"across a block boundary, out of order", {{K - 3000, 9000}, {2, K - 3002}}, K + 6000},
      {"a forged copy before the real one", {{2, 8000, true}, {2, 8000}}, 8002},
      {"a forged copy of bytes not yet read", {{2, 8000}, {2, 8000, true}}, 8002},
      {"a forged copy over bytes that arrived ahead", {{9000, 8000}, {2, 20000, true}, {2, 8998}}, 17000},
      {"a forged packet alone", {{2, 8000, true}}, 2},
      {"frames before the data", {{2, 9000, false, kPingAndPadding}}, 9002},
      {"a length field that runs to the end", {{2, 9000, false, kLengthField}}, 9002},
      {"a frame after the data", {{2, 9000, false, kTrailingFrame}}, 9002},
      {"small packets", {{2, 1000}, {1002, 1000, false, kLengthField}}, 2002},
  };
  auto truth = [](uint64_t at) { return static_cast<uint8_t>(at * 29 + (at >> 9)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto id = p.ConnectAndGo();
    ASSERT_TRUE(id);
    p.Run([&] { return p.server->StreamExists(*id); });
    ASSERT_TRUE(p.server->StreamExists(*id));
    uint64_t pn = 100000;
    for (const Packet& pk : c.packets) {
      Bytes data(pk.len);
      for (size_t i = 0; i < data.size(); ++i)
        data[i] = pk.forged ? static_cast<uint8_t>(~truth(pk.offset + i)) : truth(pk.offset + i);
      Bytes frames;
      if (pk.lead == kPingAndPadding) {
        frames.push_back(0x01);
        frames.insert(frames.end(), 5, 0x00);
      }
      const bool with_len = pk.lead == kLengthField || pk.lead == kTrailingFrame;
      frames.push_back(static_cast<uint8_t>(0x08 | 0x04 | (with_len ? 0x02 : 0)));
      PutVarint(frames, *id);
      PutVarint(frames, pk.offset);
      if (with_len) PutVarint(frames, pk.len);
      tls::Append(frames, data);
      if (pk.lead == kTrailingFrame) frames.push_back(0x01);
      p.InjectToServer(frames, pn++, false, false, pk.forged);
      EXPECT_FALSE(p.server->CloseReason());
    }
    Bytes got(c.readable + 4096);
    bool fin = false;
    auto n = p.server->StreamRead(*id, got, fin);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, c.readable);
    EXPECT_EQ(got[0], 'g');
    EXPECT_EQ(got[1], 'o');
    for (size_t i = 2; i < *n; ++i) ASSERT_EQ(got[i], truth(i)) << i;
  }
}

TEST(Connection, IdleTimeoutCloses) {
  ConnectionOptions o;
  o.params.max_idle_timeout_ms = 2000;
  Pair p(o);
  p.Run([&] { return p.Connected(); });
  ASSERT_TRUE(p.Connected());
  p.drop = [](bool, size_t) { return true; };
  p.Run([&] { return p.client->IsClosed(); }, 60 * kSecond);
  ASSERT_TRUE(p.client->IsClosed());
  ASSERT_TRUE(p.client->CloseReason());
  EXPECT_TRUE(p.client->CloseReason()->idle);
}

// A keep-alive on either side keeps a silent connection open on both; without it the same
// silence closes it. A period longer than the idle time-out the peer asked for is cut to half
// of it, so the connection still lives.
TEST(Connection, KeepAliveHoldsAnIdleConnectionOpen) {
  struct Case {
    const char* name;
    Duration client_keep, server_keep;
    uint64_t client_idle_ms, server_idle_ms;
    bool stays_open;
  };
  const Case cases[] = {
      {"none", 0, 0, 2000, 2000, false},
      {"client", 500 * kMillisecond, 0, 2000, 2000, true},
      {"server", 0, 500 * kMillisecond, 2000, 2000, true},
      {"client period above the peer's idle time-out", 10 * kSecond, 0, 30000, 2000, true},
      {"server period above its own idle time-out", 0, 3 * kSecond, 0, 2000, true},
  };
  for (const Case& k : cases) {
    ConnectionOptions co, so;
    co.params.max_idle_timeout_ms = k.client_idle_ms;
    so.params.max_idle_timeout_ms = k.server_idle_ms;
    co.keep_alive = k.client_keep;
    so.keep_alive = k.server_keep;
    Pair p(co, so);
    p.Run([&] { return p.Connected(); });
    ASSERT_TRUE(p.Connected()) << k.name;
    p.Run([&] { return p.client->IsClosed() && p.server->IsClosed(); }, 40 * kSecond);
    EXPECT_EQ(p.client->IsClosed(), !k.stays_open) << k.name;
    EXPECT_EQ(p.server->IsClosed(), !k.stays_open) << k.name;
  }
}

// Through a server endpoint: a Retry first, then the connection; once the server has
// forgotten the connection, the client's next packet gets a stateless reset.
TEST(Endpoint, RetryThenStatelessReset) {
  EndpointOptions eo;
  eo.tls = ServerTls();
  eo.retry = true;
  ServerEndpoint ep(eo);
  Instant now = kT;
  auto c = Connection::Client({}, ClientTls(), {"test"}, 1, now);
  ASSERT_TRUE(c);
  Connection& client = **c;
  const uint8_t addr[] = {127, 0, 0, 1, 0x12, 0x34};
  bool drop_to_client = false;
  int resets_sent = 0, retries = 0;
  auto pump = [&](const std::function<bool()>& done) {
    for (int round = 0; round < 2000 && !done(); ++round) {
      uint8_t buf[1500];
      PathId p;
      bool moved = false;
      for (size_t n; (n = client.Send(now, buf, p)) > 0;) {
        moved = true;
        Bytes reply;
        (void)ep.Receive(now, ByteView(buf, n), 1, addr, reply);
        if (!reply.empty()) {
          ((reply[0] & 0x80) ? retries : resets_sent)++;
          client.Receive(now, reply, 1);
        }
      }
      for (const auto& s : ep.connections()) {
        for (size_t n; (n = s->Send(now, buf, p)) > 0;) {
          moved = true;
          if (!drop_to_client) client.Receive(now, ByteView(buf, n), 1);
        }
      }
      now += moved ? 100000 : 10 * kMillisecond;
      if (client.NextTimeout() && client.NextTimeout() <= now) client.OnTimeout(now);
      for (const auto& s : ep.connections()) {
        if (s->NextTimeout() && s->NextTimeout() <= now) s->OnTimeout(now);
      }
    }
  };
  pump([&] { return client.HandshakeConfirmed(); });
  ASSERT_TRUE(client.HandshakeConfirmed());
  EXPECT_TRUE(client.UsedRetry());
  EXPECT_EQ(retries, 1);
  ASSERT_EQ(ep.connections().size(), 1u);
  // The server drops the connection without the client hearing of it.
  drop_to_client = true;
  ep.connections()[0]->Close(0, "gone", false);
  pump([&] { return ep.connections()[0]->IsClosed(); });
  ep.Sweep();
  ASSERT_TRUE(ep.connections().empty());
  drop_to_client = false;
  auto id = client.OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.StreamWrite(*id, Bytes(100, 'x'), false));
  pump([&] { return client.IsClosed(); });
  EXPECT_GE(resets_sent, 1);
  ASSERT_TRUE(client.IsClosed());
  EXPECT_EQ(client.CloseReason()->reason, "stateless reset");
}

// One client connection through a server endpoint, from `addr` (whose host part is `host`),
// until the client's handshake is confirmed and it holds the server's NEW_TOKEN token.
struct EndpointDial {
  std::unique_ptr<Connection> client;
  int retries = 0;
  std::optional<Bytes> new_token;
};
EndpointDial DialThrough(ServerEndpoint& ep, Instant& now, ByteView addr, ByteView host, Bytes token) {
  EndpointDial d;
  ConnectionOptions co;
  co.token = std::move(token);
  auto c = Connection::Client(co, ClientTls(), {"test"}, 1, now);
  EXPECT_TRUE(c);
  d.client = std::move(*c);
  Connection& client = *d.client;
  for (int round = 0; round < 2000 && !(client.HandshakeConfirmed() && d.new_token); ++round) {
    uint8_t buf[1500];
    PathId p;
    bool moved = false;
    for (size_t n; (n = client.Send(now, buf, p)) > 0;) {
      moved = true;
      Bytes reply;
      (void)ep.Receive(now, ByteView(buf, n), 1, addr, reply, host);
      if (!reply.empty()) {
        d.retries += (reply[0] & 0x80) != 0;
        client.Receive(now, reply, 1);
      }
    }
    for (const auto& s : ep.connections()) {
      for (size_t n; (n = s->Send(now, buf, p)) > 0;) {
        moved = true;
        client.Receive(now, ByteView(buf, n), 1);
      }
    }
    if (auto t = client.TakeNewToken()) d.new_token = std::move(t);
    now += moved ? 100000 : 10 * kMillisecond;
    if (client.NextTimeout() && client.NextTimeout() <= now) client.OnTimeout(now);
    for (const auto& s : ep.connections()) {
      if (s->NextTimeout() && s->NextTimeout() <= now) s->OnTimeout(now);
    }
  }
  return d;
}

// A server that makes every new client prove its address: the first connection goes through
// a Retry and leaves the client a token; a later connection that brings it back, from the same
// host (another port) and in time, needs no Retry. Anything else about the token sends it
// through a Retry again (and still connects).
TEST(Endpoint, NewTokenSkipsTheRetry) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;  // of the token
    Duration later;                      // between the first connection and the second
    const char* host;                    // of the second
    bool other_endpoint;
    int retries;
  };
  const Case cases[] = {
      {"the token as given", nullptr, kSecond, "127.0.0.1", false, 0},
      {"just inside its lifetime", nullptr, 3600 * kSecond - kSecond, "127.0.0.1", false, 0},
      {"past its lifetime", nullptr, 3600 * kSecond + kSecond, "127.0.0.1", false, 1},
      {"from another host", nullptr, kSecond, "127.0.0.2", false, 1},
      {"one byte changed", [](Bytes& t) { t[t.size() / 2] ^= 1; }, kSecond, "127.0.0.1", false, 1},
      {"cut short", [](Bytes& t) { t.pop_back(); }, kSecond, "127.0.0.1", false, 1},
      {"to a server with another key", nullptr, kSecond, "127.0.0.1", true, 1},
  };
  for (const Case& k : cases) {
    EndpointOptions eo;
    eo.tls = ServerTls();
    eo.retry = true;
    eo.new_token_lifetime = 3600 * kSecond;
    ServerEndpoint ep(eo), other(eo);
    Instant now = kT;
    const std::string host = "127.0.0.1";
    const uint8_t addr1[] = {127, 0, 0, 1, 0x12, 0x34};
    EndpointDial first = DialThrough(ep, now, addr1, tls::AsBytes(host), {});
    ASSERT_TRUE(first.client->HandshakeConfirmed()) << k.name;
    EXPECT_EQ(first.retries, 1) << k.name;
    ASSERT_TRUE(first.new_token) << k.name;
    Bytes token = *first.new_token;
    if (k.change) k.change(token);
    now += k.later;
    const std::string host2 = k.host;
    const uint8_t addr2[] = {127, 0, 0, static_cast<uint8_t>(host2 == host ? 1 : 2), 0x56, 0x78};
    EndpointDial second = DialThrough(k.other_endpoint ? other : ep, now, addr2, tls::AsBytes(host2), token);
    EXPECT_TRUE(second.client->HandshakeConfirmed()) << k.name;
    EXPECT_EQ(second.retries, k.retries) << k.name;
    EXPECT_EQ(second.client->UsedRetry(), k.retries == 1) << k.name;
  }
}

// A token lost on the way goes out again; the client keeps the latest.
TEST(Endpoint, ALostNewTokenIsSentAgain) {
  EndpointOptions eo;
  eo.tls = ServerTls();
  ServerEndpoint ep(eo);
  Instant now = kT;
  auto c = Connection::Client({}, ClientTls(), {"test"}, 1, now);
  ASSERT_TRUE(c);
  Connection& client = **c;
  const uint8_t addr[] = {127, 0, 0, 1, 0x12, 0x34};
  bool dropped = false;
  std::optional<Bytes> token;
  for (int round = 0; round < 4000 && !token; ++round) {
    uint8_t buf[1500];
    PathId p;
    for (size_t n; (n = client.Send(now, buf, p)) > 0;) {
      Bytes reply;
      (void)ep.Receive(now, ByteView(buf, n), 1, addr, reply);
    }
    for (const auto& s : ep.connections()) {
      for (size_t n; (n = s->Send(now, buf, p)) > 0;) {
        // Every server packet after the handshake is dropped once, the token's among them.
        if (s->HandshakeDone() && !s->WantsNewToken() && !dropped) {
          dropped = true;
          continue;
        }
        client.Receive(now, ByteView(buf, n), 1);
      }
    }
    token = client.TakeNewToken();
    now += 10 * kMillisecond;
    if (client.NextTimeout() && client.NextTimeout() <= now) client.OnTimeout(now);
    for (const auto& s : ep.connections()) {
      if (s->NextTimeout() && s->NextTimeout() <= now) s->OnTimeout(now);
    }
  }
  EXPECT_TRUE(dropped);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 37u);
}

// A client that moves again and again retires the server's IDs it used: the endpoint stops
// routing them (its table held every ID the connection ever had) and still routes the ones
// in use, so the connection goes on carrying data.
TEST(Endpoint, RetiredConnectionIdsLeaveTheTable) {
  EndpointOptions eo;
  eo.tls = ServerTls();
  ServerEndpoint ep(eo);
  Instant now = kT;
  const uint8_t addr[] = {127, 0, 0, 1, 0x12, 0x34};
  EndpointDial d = DialThrough(ep, now, addr, {}, {});
  ASSERT_TRUE(d.client->HandshakeConfirmed());
  Connection& client = *d.client;
  ASSERT_EQ(ep.connections().size(), 1u);
  Connection& server = *ep.connections()[0];
  PathId client_path = 1;
  std::map<Bytes, int> routed_to_old;  // retired IDs, and whether the endpoint still routes them
  auto pump = [&](const std::function<bool()>& done) {
    for (int round = 0; round < 4000 && !done(); ++round) {
      uint8_t buf[1500];
      PathId p;
      bool moved = false;
      for (size_t n; (n = client.Send(now, buf, p)) > 0;) {
        moved = true;
        const uint8_t from[] = {127, 0, 0, 1, 0x20, static_cast<uint8_t>(p)};
        Bytes reply;
        (void)ep.Receive(now, ByteView(buf, n), p, from, reply, addr);
      }
      for (size_t n; (n = server.Send(now, buf, p)) > 0;) {
        moved = true;
        client.Receive(now, ByteView(buf, n), p);
      }
      now += moved ? 100000 : 10 * kMillisecond;
      if (client.NextTimeout() && client.NextTimeout() <= now) client.OnTimeout(now);
      if (server.NextTimeout() && server.NextTimeout() <= now) server.OnTimeout(now);
    }
  };
  pump([&] { return server.LocalCids().size() == 4; });
  const size_t at_start = ep.RoutedCids();
  EXPECT_LE(at_start, 5u);  // four in use and the client's first choice
  std::vector<Bytes> retired;
  for (int move = 0; move < 20; ++move) {
    const auto before = server.LocalCids();
    client_path = static_cast<PathId>(2 + move);
    client.MigrateTo(client_path, now);
    pump([&] {
      return client.PathValidated(client_path) && server.ActivePath() == client_path &&
             server.LocalCids().size() == 4 && server.LocalCids() != before;
    });
    ASSERT_TRUE(client.PathValidated(client_path)) << "move " << move;
    const auto after = server.LocalCids();
    for (const Bytes& b : before) {
      if (std::find(after.begin(), after.end(), b) == after.end()) retired.push_back(b);
    }
    EXPECT_EQ(ep.RoutedCids(), at_start) << "move " << move;
  }
  EXPECT_GE(retired.size(), 20u);
  // A short-header packet to a retired ID reaches no connection; one to an ID in use does.
  auto probe = [&](const Bytes& cid) {
    Bytes dg(60, 0);
    dg[0] = 0x40;
    std::copy(cid.begin(), cid.end(), dg.begin() + 1);
    Bytes reply;
    return ep.Receive(now, dg, client_path, addr, reply, addr) != nullptr;
  };
  EXPECT_FALSE(probe(retired.front()));
  EXPECT_FALSE(probe(retired.back()));
  EXPECT_TRUE(probe(server.LocalCids().back()));
  auto id = client.OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.StreamWrite(*id, Bytes(5000, 'm'), true));
  size_t got = 0;
  bool fin = false;
  pump([&] {
    uint8_t buf[8192];
    for (;;) {
      auto n = server.StreamRead(*id, buf, fin);
      if (!n || *n == 0) break;
      got += *n;
    }
    return fin;
  });
  EXPECT_EQ(got, 5000u);
  EXPECT_TRUE(fin);
}

// ---- 0-RTT

// Clients of a server endpoint on the manual clock, resuming with the ticket the last one
// got; the server's ticket clock runs `ticket_clock_offset` ahead of the client's.
struct EarlyNet {
  static Bytes TicketKey() { return Bytes(tls::kQuicTicketKeySize, 0x5a); }
  static EndpointOptions Options() {
    EndpointOptions eo;
    eo.tls = ServerTls();
    eo.tls.ticket_key = TicketKey();
    return eo;
  }

  Instant now = kT;
  std::chrono::milliseconds ticket_clock_offset{0};
  std::shared_ptr<const tls::Session> session;
  const uint8_t addr[6] = {127, 0, 0, 1, 0x12, 0x34};
  // What the network does to the client's first flight (all it sends before any answer).
  std::function<void(std::vector<Bytes>&)> first_flight;
  std::vector<Bytes> sent_first;  // that flight as the client sent it
  int zero_rtt_packets = 0;       // 0-RTT packets the client sent

  std::unique_ptr<ServerEndpoint> NewEndpoint(EndpointOptions eo) {
    eo.tls.clock = [this] { return std::chrono::system_clock::now() + ticket_clock_offset; };
    return std::make_unique<ServerEndpoint>(std::move(eo));
  }
  std::unique_ptr<Connection> NewClient(std::vector<std::string> alpn = {"test"}) {
    ConnectionOptions co;
    co.early_data = true;
    tls::ClientConfig ct = ClientTls();
    ct.resume = session;
    ct.on_session = [this](std::shared_ptr<const tls::Session> s) { session = std::move(s); };
    auto c = Connection::Client(co, std::move(ct), std::move(alpn), 1, now);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
  static int ZeroRttIn(ByteView dg) {
    int n = 0;
    while (!dg.empty()) {
      auto h = ParseHeader(dg, kLocalCidLength);
      if (!h) break;
      n += h->type == PacketType::kZeroRtt;
      if (h->type == PacketType::kOneRtt || h->packet.size() >= dg.size()) break;
      dg = dg.subspan(h->packet.size());
    }
    return n;
  }
  // Moves datagrams until `done` or a minute of virtual time; `each` runs every round.
  void Run(ServerEndpoint& ep, Connection& client, const std::function<bool()>& done,
           const std::function<void()>& each = nullptr) {
    bool first = true;
    for (const Instant end = now + 60 * kSecond; now < end && !done();) {
      uint8_t buf[1500];
      PathId p;
      std::vector<Bytes> flight;
      for (size_t n; (n = client.Send(now, buf, p)) > 0;) {
        flight.emplace_back(buf, buf + n);
        zero_rtt_packets += ZeroRttIn(flight.back());
      }
      if (first && !flight.empty()) {
        first = false;
        sent_first = flight;
        if (first_flight) first_flight(flight);
      }
      bool moved = !flight.empty();
      for (const Bytes& dg : flight) {
        Bytes reply;
        (void)ep.Receive(now, dg, 1, addr, reply);
        if (!reply.empty()) client.Receive(now, reply, 1);
      }
      for (const auto& s : ep.connections()) {
        for (size_t n; (n = s->Send(now, buf, p)) > 0;) {
          moved = true;
          client.Receive(now, ByteView(buf, n), 1);
        }
      }
      if (each) each();
      now += moved ? 100000 : 5 * kMillisecond;
      if (client.NextTimeout() && client.NextTimeout() <= now) client.OnTimeout(now);
      for (const auto& s : ep.connections()) {
        if (s->NextTimeout() && s->NextTimeout() <= now) s->OnTimeout(now);
      }
    }
  }
  // A first connection that leaves a ticket.
  void Prime(ServerEndpoint& ep) {
    auto c = NewClient();
    Run(ep, *c, [&] { return session != nullptr && c->HandshakeConfirmed(); });
    ASSERT_TRUE(session);
    c->Close(0, "");
    Run(ep, *c, [&] { return c->IsClosed(); });
  }
};

// Reads what has arrived on `id` into `got`; true once its end was read.
bool ReadAll(Connection& c, uint64_t id, Bytes& got) {
  uint8_t buf[4096];
  for (;;) {
    bool fin = false;
    auto n = c.StreamRead(id, buf, fin);
    if (!n) return false;
    got.insert(got.end(), buf, buf + *n);
    if (fin) return true;
    if (*n == 0) return false;
  }
}

// A resumed client sends a request and a datagram in 0-RTT before the handshake is done.
// Accepted, the server reads them before the client's Finished; declined (by the ticket's
// age, another protocol, smaller limits, a HelloRetryRequest, or 0-RTT switched off), the client sends all of the
// request again in 1-RTT. Either way the server's application reads every byte once and in
// order, and the answer reaches the client.
TEST(ZeroRtt, AcceptedOrDeclinedTheRequestArrivesWhole) {
  struct Case {
    const char* name;
    std::function<void(EndpointOptions&)> second_server;
    std::chrono::milliseconds clock_ahead;  // the server's ticket clock on the second connection
    std::vector<std::string> client_alpn;
    std::function<void(std::vector<Bytes>&)> first_flight;
    bool accepted;
    bool whole_early;  // the server has all of the request before the handshake is done
  };
  auto smaller = [](EndpointOptions& o) { o.connection.params.initial_max_stream_data_bidi_remote -= 1; };
  auto larger = [](EndpointOptions& o) { o.connection.params.initial_max_data += 1 << 20; };
  auto other_alpn = [](EndpointOptions& o) { o.tls.alpn = {"other", "test"}; };
  auto off = [](EndpointOptions& o) { o.early_data = false; };
  auto retry_hello = [](EndpointOptions& o) { o.tls.force_hello_retry = true; };
  auto reverse = [](std::vector<Bytes>& f) { std::reverse(f.begin(), f.end()); };
  auto lose_second = [](std::vector<Bytes>& f) { f.erase(f.begin() + 1); };
  const Case cases[] = {
      {"accepted", nullptr, {}, {"test"}, nullptr, true, true},
      {"accepted, the server's limits grew", larger, {}, {"test"}, nullptr, true, true},
      {"accepted, 0-RTT datagrams before the Initial", nullptr, {}, {"test"}, reverse, true, true},
      {"accepted, a 0-RTT datagram lost", nullptr, {}, {"test"}, lose_second, true, false},
      {"declined: the ticket's age is off by a minute",
       nullptr,
       std::chrono::seconds(60),
       {"test"},
       nullptr,
       false,
       false},
      {"declined: another protocol", other_alpn, {}, {"test", "other"}, nullptr, false, false},
      {"declined: smaller limits", smaller, {}, {"test"}, nullptr, false, false},
      {"declined: 0-RTT off", off, {}, {"test"}, nullptr, false, false},
      {"declined: a HelloRetryRequest", retry_hello, {}, {"test"}, nullptr, false, false},
      {"declined, a 0-RTT datagram lost", off, {}, {"test"}, lose_second, false, false},
  };

  const Bytes request = Pattern(3000, 7), answer = Pattern(2500, 9), datagram = Pattern(40, 3);
  for (const Case& k : cases) {
    EarlyNet net;
    auto first = net.NewEndpoint(EarlyNet::Options());
    net.Prime(*first);
    ASSERT_TRUE(net.session) << k.name;
    EndpointOptions eo = EarlyNet::Options();
    if (k.second_server) k.second_server(eo);
    auto ep = net.NewEndpoint(eo);
    net.ticket_clock_offset = k.clock_ahead;
    net.first_flight = k.first_flight;
    auto client = net.NewClient(k.client_alpn);
    ASSERT_TRUE(client->EarlyDataReady()) << k.name;
    auto id = client->OpenStream(true);
    ASSERT_TRUE(id) << k.name;
    auto w = client->StreamWrite(*id, request, true);
    ASSERT_TRUE(w && *w == request.size()) << k.name;
    ASSERT_TRUE(client->SendDatagram(datagram)) << k.name;
    Bytes at_server, at_client;
    bool server_fin = false, client_fin = false, answered = false, read_early = false, whole_early = false;
    std::optional<Bytes> early_datagram;
    net.Run(
        *ep, *client, [&] { return client_fin && client->HandshakeConfirmed(); },
        [&] {
          if (ep->connections().empty()) return;
          Connection& s = *ep->connections().front();
          if (!server_fin && s.StreamExists(*id)) {
            server_fin = ReadAll(s, *id, at_server);
            read_early |= !at_server.empty() && !s.HandshakeDone();
            whole_early = server_fin && !s.HandshakeDone();
          }
          if (auto d = s.ReceiveDatagram()) early_datagram = d;
          if (server_fin && !answered && s.HandshakeDone()) {
            auto a = s.StreamWrite(*id, answer, true);
            answered = a && *a == answer.size();
          }
          if (client->StreamExists(*id) && !client_fin) client_fin = ReadAll(*client, *id, at_client);
        });
    ASSERT_EQ(ep->connections().size(), 1u) << k.name;
    Connection& s = *ep->connections().front();
    EXPECT_GT(net.zero_rtt_packets, 0) << k.name;
    EXPECT_TRUE(client->Resumed() || !k.accepted) << k.name;
    EXPECT_EQ(client->EarlyDataAccepted(), k.accepted) << k.name;
    EXPECT_EQ(s.EarlyDataAccepted(), k.accepted) << k.name;
    EXPECT_EQ(read_early, k.accepted) << k.name;
    EXPECT_EQ(whole_early, k.whole_early) << k.name;
    EXPECT_TRUE(server_fin) << k.name;
    EXPECT_EQ(at_server, request) << k.name;
    EXPECT_EQ(at_client, answer) << k.name;
    // A declined 0-RTT is not a loss: it goes again at once, with no congestion signal.
    if (!k.first_flight) {
      EXPECT_EQ(client->PacketsLost(), 0u) << k.name;
    }
    if (k.accepted && !k.first_flight) {
      EXPECT_EQ(early_datagram, datagram) << k.name;
    }
  }
}

// The same Initial and 0-RTT packets sent again, after the connection they opened has gone:
// the server resumes the session but reads none of the early data twice.
TEST(ZeroRtt, AReplayedFirstFlightGetsNoEarlyData) {
  EarlyNet net;
  auto ep = net.NewEndpoint(EarlyNet::Options());
  net.Prime(*ep);
  ep->Sweep();
  auto client = net.NewClient();
  auto id = client->OpenStream(true);
  ASSERT_TRUE(id);
  const Bytes request = Pattern(500, 1);
  ASSERT_TRUE(client->StreamWrite(*id, request, true));
  net.Run(*ep, *client, [&] { return client->HandshakeConfirmed() && ep->connections().back()->HandshakeDone(); });
  ASSERT_TRUE(client->EarlyDataAccepted());
  const std::vector<Bytes> flight = net.sent_first;
  client->Close(0, "");
  net.Run(*ep, *client, [&] { return ep->connections().back()->IsClosed(); });
  ep->Sweep();
  ASSERT_TRUE(ep->connections().empty());
  for (const Bytes& dg : flight) {
    Bytes reply;
    (void)ep->Receive(net.now, dg, 2, net.addr, reply);
  }
  ASSERT_EQ(ep->connections().size(), 1u);
  Connection& replayed = *ep->connections().front();
  EXPECT_TRUE(replayed.EarlyDataOffered());
  EXPECT_FALSE(replayed.EarlyDataAccepted());
  EXPECT_FALSE(replayed.StreamExists(*id));
}

// A client without a ticket that allows it, or not asked to, sends nothing early.
TEST(ZeroRtt, NoEarlyDataWithoutAnOffer) {
  EarlyNet net;
  auto ep = net.NewEndpoint(EarlyNet::Options());
  auto client = net.NewClient();
  EXPECT_FALSE(client->EarlyDataReady());
  EXPECT_FALSE(client->OpenStream(true));
  net.Prime(*ep);
  tls::ClientConfig ct = ClientTls();
  ct.resume = net.session;
  auto plain = Connection::Client({}, std::move(ct), {"test"}, 1, net.now);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->EarlyDataReady());
  auto copy = std::make_shared<tls::Session>(*net.session);
  copy->max_early_data = 0;
  net.session = copy;
  EXPECT_FALSE(net.NewClient()->EarlyDataReady());
}

}  // namespace
}  // namespace platform::quic
