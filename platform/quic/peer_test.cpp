// Interoperability with Debian's ngtcp2 example programs (HTTP/3 over QUIC): our client
// downloads from their server, their client from ours, over loopback UDP, also through a
// relay that drops datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/testing/testing.h"
#include "platform/quic/connection.h"
#include "platform/quic/endpoint.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"

namespace platform::quic {
namespace {

using std::chrono::steady_clock;
namespace fs = std::filesystem;

// The default is 64 MiB (67108864 bytes); the loss cases use an eighth of it, 8 MiB. The
// environment variable is read as a decimal byte count.
size_t TransferBytes() {
  const char* v = std::getenv("TOV_QUIC_PEER_BYTES");
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : size_t{64} << 20;
}

// An xorshift generator with a fixed seed: each run gets the same bytes, and a lost, repeated or
// misplaced piece shows up in the comparison. The state must not start at zero, because xorshift
// would then yield only zeros.
Bytes Pattern(size_t n) {
  Bytes b(n);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

// A UDP socket on 127.0.0.1 that sends and reads the ECN bits of each datagram.
struct Udp {
  int fd = -1;
  uint16_t port = 0;
  Udp() {
    // Non-blocking, because the callers read until Recv gives 0; a blocking socket would hang
    // there once it is empty.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A whole burst of datagrams has to wait in the socket while the other side is busy; a small
    // buffer would add losses that the test did not ask for. The kernel may grant less than this.
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    int on = 1;
    // Without this option the kernel attaches no TOS control message, and Recv would report each
    // datagram as unmarked.
    setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still 0, so the kernel picks a free one, and getsockname reads back
    // which.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd); }
  // The destructor closes the descriptor, so a copy would close it twice.
  Udp(const Udp&) = delete;
  // The result of sendmsg is ignored: to the connection a failed send looks like a datagram lost
  // on the way, and its loss recovery deals with it.
  void SendTo(uint16_t to, ByteView d, uint8_t ecn = kNotEct) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    // iovec has no const variant; sendmsg only reads through this pointer.
    iovec iov{const_cast<uint8_t*>(d.data()), d.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // For an unmarked datagram no control data is attached, and the socket's default TOS applies.
    if (ecn != kNotEct) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_TOS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      // Linux takes the TOS as an int when sending but delivers it as a single byte, which is why
      // Recv accepts a length of CMSG_LEN(1).
      const int tos = ecn & 3;
      std::memcpy(CMSG_DATA(cm), &tos, sizeof tos);
    }
    (void)sendmsg(fd, &m, 0);
  }
  // One datagram or 0; `from` gets the sender's port, `ecn` the datagram's ECN bits.
  size_t Recv(std::span<uint8_t> buf, uint16_t& from, uint8_t& ecn) const {
    sockaddr_in a{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, 0);
    // An empty socket, an error and a datagram without content all give 0, and each of them ends
    // the caller's read loop for this turn.
    if (n <= 0) return 0;
    from = ntohs(a.sin_port);
    // Holds when no TOS message came with the datagram, so `ecn` is set whenever a datagram is
    // returned.
    ecn = kNotEct;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm != nullptr; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS && cm->cmsg_len >= CMSG_LEN(1)) {
        // ECN is the low two bits of the TOS byte; the upper six are the DSCP.
        ecn = *reinterpret_cast<const uint8_t*>(CMSG_DATA(cm)) & 3;
      }
    }
    return static_cast<size_t>(n);
  }
  size_t Recv(std::span<uint8_t> buf, uint16_t& from) const {
    uint8_t ecn;
    return Recv(buf, from, ecn);
  }
};

// Forwards datagrams between one client and a server with their ECN bits, dropping some in
// each direction.
struct Relay {
  Udp front;  // the client talks to this
  Udp back;   // this talks to the server
  uint16_t server_port = 0;
  // Learned from the latest datagram on `front`; 0 until the client has sent something, and until
  // then nothing can go back to it.
  uint16_t client_port = 0;
  // Counts the datagrams of both directions together, so which direction suffers a given drop
  // depends on how the traffic interleaves.
  uint64_t n = 0;
  int drop_every = 0;  // 0: none
  uint64_t dropped = 0;
  // Empties both sockets without blocking, so it must be called again whenever either may have
  // become readable.
  void Pump() {
    uint8_t buf[65536];
    uint16_t from;
    uint8_t ecn;
    for (size_t k; (k = front.Recv(buf, from, ecn)) > 0;) {
      // The port is noted before the drop decision, so even a dropped first datagram tells where
      // the answers go.
      client_port = from;
      if (Drop()) continue;
      back.SendTo(server_port, ByteView(buf, k), ecn);
    }
    for (size_t k; (k = back.Recv(buf, from, ecn)) > 0;) {
      // Drop comes first in the condition, so a datagram from the server is counted even while the
      // client's port is unknown.
      if (Drop() || client_port == 0) continue;
      front.SendTo(client_port, ByteView(buf, k), ecn);
    }
  }
  bool Drop() {
    ++n;
    // With drop_every 20, datagrams 20, 40, 60 and so on are lost, which is 5 percent. The test
    // for a positive value also keeps the modulo from dividing by zero.
    if (drop_every > 0 && n % static_cast<uint64_t>(drop_every) == 0) {
      ++dropped;
      return true;
    }
    return false;
  }
};

Instant Now() { return MonotonicNow(); }

// Moves one client connection's datagrams over `sock` to `to` until `done` or the limit.
bool RunClient(Connection& c, std::vector<Udp*> socks, std::function<size_t()> sock_index, uint16_t to, Relay* relay,
               const std::function<void()>& step, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = steady_clock::now() + limit;
  uint8_t buf[65536];
  while (steady_clock::now() < end) {
    // The step runs before `done` is asked, so that what it has just read from the connection
    // counts in the same turn.
    if (step) step();
    if (done()) return true;
    // A closed connection makes no more progress; the result is whatever the condition says now,
    // which is how waiting for the close itself succeeds.
    if (c.IsClosed()) return done();
    // A turn sends 256 datagrams at most, so that a sender with much to say still gets to read
    // acknowledgements and run its timers.
    for (int i = 0; i < 256; ++i) {
      PathId p;
      const size_t n = c.Send(Now(), buf, p);
      if (n == 0) break;
      // Path ids start at 1 and index the sockets: path 1 uses socks[0], path 2 uses socks[1].
      // `socks` needs an entry for each path the connection can choose. Changing the path
      // therefore changes the source port that the peer sees.
      socks[p - 1]->SendTo(to, ByteView(buf, n), c.SentEcn());
    }
    std::vector<pollfd> fds;
    for (Udp* s : socks) fds.push_back({s->fd, POLLIN, 0});
    if (relay) {
      fds.push_back({relay->front.fd, POLLIN, 0});
      fds.push_back({relay->back.fd, POLLIN, 0});
    }
    // The wait is 20 ms at most and ends earlier for a timer: a deadline 7 ms away gives 7, one
    // that has passed gives 0. An Instant of 0 means that no timer is set.
    int wait_ms = 20;
    if (const Instant t = c.NextTimeout(); t != 0) {
      wait_ms = static_cast<int>(std::clamp<int64_t>((t - Now()) / kMillisecond, 0, 20));
    }
    // Which descriptors are ready does not matter: all of them are non-blocking and are read in
    // any case.
    poll(fds.data(), fds.size(), wait_ms);
    // The relay is pumped before the client's sockets are read, so that what it forwards from the
    // server can be received in this same turn.
    if (relay) relay->Pump();
    for (size_t i = 0; i < socks.size(); ++i) {
      uint16_t from;
      uint8_t ecn;
      // The reverse of the mapping used for sending: the socket at index i is path i + 1.
      for (size_t n; (n = socks[i]->Recv(buf, from, ecn)) > 0;) c.Receive(Now(), ByteView(buf, n), i + 1, ecn);
    }
    (void)sock_index;
    // Timers run after reading, so that an acknowledgement already waiting in a socket is taken in
    // before its packet can be declared late.
    if (c.NextTimeout() != 0 && c.NextTimeout() <= Now()) c.OnTimeout(Now());
  }
  return done();
}

// --- A minimal HTTP/3 on our streams: SETTINGS, one GET, DATA frames. ---

void PutFrame(Bytes& out, uint64_t type, ByteView payload) {
  // Type and length are QUIC varints, followed by the payload. An empty SETTINGS frame, type 4, is
  // the two bytes 04 00.
  PutVarint(out, type);
  PutVarint(out, payload.size());
  tls::Append(out, payload);
}

// Builds a HEADERS frame whose fields refer only to the static QPACK table, so no encoder stream
// is needed. The two leading zero bytes are the prefix that says so: no dynamic entries required,
// base 0.
Bytes GetRequest(const std::string& authority, const std::string& path) {
  // An indexed static field is 0xc0 plus the index: 0xd1 is entry 17 and 0xd7 is entry 23.
  Bytes fs = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  fs.push_back(0x50);  // :authority, literal value
  // The length must stay below 127: it is a 7-bit prefix integer whose largest value announces
  // more bytes, and the top bit would mean Huffman coding. "localhost" gives 9.
  fs.push_back(static_cast<uint8_t>(authority.size()));
  tls::Append(fs, tls::AsBytes(authority));
  fs.push_back(0x51);  // :path, literal value
  fs.push_back(static_cast<uint8_t>(path.size()));
  tls::Append(fs, tls::AsBytes(path));
  Bytes out;
  PutFrame(out, 0x01, fs);
  return out;
}

// Reads HTTP/3 frames of one request stream; keeps the DATA payload.
struct H3Reader {
  // Bytes not yet consumed: at most a partial frame once Feed has returned.
  Bytes buf;
  Bytes body;
  bool headers = false;
  bool status_ok = false;
  // Accepts pieces cut at arbitrary places. It consumes frames in a loop and returns when the next
  // one needs more bytes; DATA is passed on as it comes, while other frames wait until they are
  // whole.
  void Feed(ByteView d) {
    tls::Append(buf, d);
    for (;;) {
      Cursor c(buf);
      uint64_t type, len;
      if (!c.Varint(type) || !c.Varint(len)) return;
      // The size of the two varints: the cursor has moved past them, so it is what separates the
      // whole buffer from what is left.
      const size_t hdr = buf.size() - c.Left();
      if (type == 0x00) {
        // DATA: take what is there.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(len, c.Left()));
        body.insert(body.end(), c.Rest().begin(), c.Rest().begin() + static_cast<std::ptrdiff_t>(take));
        // For a DATA frame of 1000 bytes of which 300 have arrived, the 300 go to the body and the
        // buffer becomes the header of a 700-byte DATA frame. The next Feed appends behind it and
        // parses on as if the frame had started there, so a huge frame is never held in the
        // buffer.
        if (take < len) {
          // Rewrite the header for what is left of the frame.
          Bytes rest;
          PutVarint(rest, 0);
          PutVarint(rest, len - take);
          buf = std::move(rest);
          return;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(hdr + take));
        continue;
      }
      if (c.Left() < len) return;
      if (type == 0x01) {
        headers = true;
        ByteView fs = c.Rest().first(static_cast<size_t>(len));
        // The first two bytes are the QPACK prefix, so the status is expected as the first field,
        // in its indexed form: 0xc0 plus entry 25. Another encoding of the same status would leave
        // this false.
        status_ok = fs.size() >= 3 && fs[2] == 0xd9;  // :status 200 from the static table
      }
      // Frames of other types, such as reserved ones, are skipped here by their length.
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(hdr + len));
    }
  }
};

struct PeerEnv {
  base::testkit::TempDir dir;
  tls::testkit::Issued ca, leaf;
  // Creates a CA and a leaf signed by it. The leaf carries both names in use: our client verifies
  // "localhost", while their client is given a URL with 127.0.0.1.
  PeerEnv() {
    tls::testkit::CertSpec cs;
    cs.is_ca = true;
    ca = *tls::testkit::MakeCertificate(cs, nullptr);
    tls::testkit::CertSpec ls;
    ls.dns_names = {"localhost"};
    ls.ip_addresses = {"127.0.0.1"};
    leaf = *tls::testkit::MakeCertificate(ls, &ca);
    (void)leaf.WriteFiles(dir.path(), "server");
  }
  // The test CA is the only root, so the handshake succeeds only if the peer presents a chain that
  // leads to it.
  tls::ClientConfig ClientTls() const {
    tls::ClientConfig c;
    c.server_name = "localhost";
    std::vector<Bytes> roots = {ca.der};
    c.verify.roots = *tls::TrustStore::FromDer(roots);
    return c;
  }
};

// `key_update` and `rebind` make the test act during the transfer. `retry` and `hello_retry` only
// state what the connection must report afterwards, so they have to agree with the options in
// `extra` that provoke it.
struct ServerPeerCase {
  std::string name;
  std::vector<std::string> extra;  // server options
  int drop_every;
  bool key_update;
  bool rebind;
  bool retry = false;
  bool hello_retry = false;
};

class OurClientTheirServer : public ::testing::TestWithParam<ServerPeerCase> {};

// Puts a file into the server's document directory, completes the handshake, fetches the file with
// one HTTP/3 request and compares it. The key update or the move to another path happens in the
// middle of the body, so that data is in flight on both sides of the change.
TEST_P(OurClientTheirServer, DownloadsAndChecksEveryByte) {
  const std::string server = tls::testkit::FindProgram("gtlsserver");
  if (server.empty()) GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
  const ServerPeerCase& k = GetParam();
  PeerEnv env;
  const size_t size = k.drop_every ? TransferBytes() / 8 : TransferBytes();
  const Bytes content = Pattern(size);
  const fs::path htdocs = env.dir.path() / "htdocs";
  fs::create_directories(htdocs);
  std::ofstream(htdocs / "blob", std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // The port is chosen here because both the server's command line and the relay need to know it.
  const uint16_t port = tls::testkit::FreePort();
  std::vector<std::string> argv = {server, "-q", "-d", htdocs.string()};
  for (const auto& e : k.extra) argv.push_back(e);
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), env.leaf.key_path.string(), env.leaf.cert_path.string()});
  auto peer = tls::testkit::PeerProcess::Start(argv, env.dir.path() / "server.log");
  ASSERT_TRUE(peer) << peer.error().Text();

  Relay relay;
  relay.server_port = port;
  relay.drop_every = k.drop_every;
  Udp sock1, sock2;
  ConnectionOptions opt;
  auto c = Connection::Client(opt, env.ClientTls(), {"h3"}, 1, Now());
  ASSERT_TRUE(c) << c.error().Text();
  Connection& conn = **c;
  // sock1 carries path 1; sock2 stays idle unless the rebind case moves to path 2.
  std::vector<Udp*> socks = {&sock1, &sock2};
  // A rebinding must be seen by the server itself, so that case goes without the relay.
  const uint16_t to = k.rebind ? port : relay.front.port;
  Relay* via = k.rebind ? nullptr : &relay;
  ASSERT_TRUE(RunClient(
      conn, socks, nullptr, to, via, nullptr, [&] { return conn.HandshakeConfirmed(); }, std::chrono::seconds(10)))
      << (*peer)->Log();
  EXPECT_EQ(conn.Alpn(), "h3");
  EXPECT_EQ(conn.UsedRetry(), k.retry);
  EXPECT_EQ(conn.HelloRetried(), k.hello_retry);

  auto control = conn.OpenStream(false);
  ASSERT_TRUE(control);
  // 0x00 is the stream type of an HTTP/3 control stream, and SETTINGS must be its first frame. The
  // stream is written without a fin, since closing a control stream is a connection error in
  // HTTP/3.
  Bytes settings = {0x00};
  PutFrame(settings, 0x04, {});
  ASSERT_TRUE(conn.StreamWrite(*control, settings, false));
  // A unidirectional stream that ends before its type: the peer must take it in its stride.
  auto empty = conn.OpenStream(false);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(conn.StreamWrite(*empty, {}, true));

  auto req = conn.OpenStream(true);
  ASSERT_TRUE(req);
  // The fin ends the request; a GET has no body to follow.
  ASSERT_TRUE(conn.StreamWrite(*req, GetRequest("localhost", "/blob"), true));
  H3Reader reader;
  bool fin = false;
  bool updated = false, moved = false;
  // Called by RunClient once per turn: discards events, reads what the streams have, and triggers
  // the case's action when enough of the body is there.
  auto step = [&] {
    while (auto e = conn.NextEvent()) {
      (void)e;
    }
    uint8_t buf[65536];
    for (;;) {
      bool f = false;
      // The stream may be gone once it has been read to its end; `fin` keeps the value from the
      // read that saw it.
      if (!conn.StreamExists(*req)) break;
      auto n = conn.StreamRead(*req, buf, f);
      if (!n || *n == 0) {
        // The end of the stream can come without data, so the flag is taken from an empty read
        // too.
        fin |= f;
        break;
      }
      reader.Feed(ByteView(buf, *n));
      fin |= f;
    }
    // Drain the server's unidirectional streams.
    for (uint64_t id = 3; id < 16; id += 4) {
      if (!conn.StreamExists(id)) continue;
      bool f;
      while (true) {
        auto n = conn.StreamRead(id, buf, f);
        if (!n || *n == 0) break;
      }
    }
    // `updated` is set only when the call succeeds, so a refused key update is tried again in the
    // next turn.
    if (k.key_update && !updated && reader.body.size() > size / 4) updated = conn.InitiateKeyUpdate().has_value();
    // From here on Send returns path 2, and RunClient takes sock2 for it, so the server sees the
    // same connection come from a new port.
    if (k.rebind && !moved && reader.body.size() > size / 3) {
      conn.MigrateTo(2, Now());
      moved = true;
    }
  };
  const bool ok = RunClient(
      conn, socks, nullptr, to, via, step, [&] { return fin; }, std::chrono::seconds(240));
  ASSERT_TRUE(ok) << "got " << reader.body.size() << " of " << size << "; lost " << conn.PacketsLost() << "\n"
                  << (*peer)->Log();
  EXPECT_TRUE(reader.status_ok);
  ASSERT_EQ(reader.body.size(), content.size());
  EXPECT_TRUE(reader.body == content);
  if (k.drop_every) {
    // Makes sure that the loss case really lost something; otherwise it would pass as a second
    // plain case.
    EXPECT_GT(relay.dropped, 0u);
  }
  // Their ACKs count the marks of ours: ECN stays on (a new path starts its test again).
  if (!k.rebind) {
    EXPECT_EQ(conn.EcnState(), EcnPath::State::kCapable);
  }
  if (k.key_update) {
    EXPECT_GE(conn.KeyUpdates(), 1);
  }
  if (k.rebind) {
    EXPECT_EQ(conn.ActivePath(), 2u);
  }
  // Close with an application code (H3_NO_ERROR).
  conn.Close(0x100, "done");
  // Close only records the wish; this loop sends the closing packet and runs on until the
  // connection counts as closed. The result is not checked.
  RunClient(
      conn, socks, nullptr, to, via, nullptr, [&] { return conn.IsClosed(); }, std::chrono::seconds(5));
  // An answer from the server must not replace our own close as the recorded reason.
  EXPECT_FALSE(conn.CloseReason()->by_peer);
}

// The values after the options are drop_every, key_update, rebind, retry and hello_retry. "-V"
// makes the server validate the address with a Retry. Limiting its groups to SECP256R1 forces a
// HelloRetryRequest, as long as our first key share is for another group.
INSTANTIATE_TEST_SUITE_P(
    Peer, OurClientTheirServer,
    ::testing::Values(ServerPeerCase{"plain", {}, 0, false, false}, ServerPeerCase{"loss", {}, 20, false, false},
                      ServerPeerCase{"retry", {"-V"}, 0, false, false, true},
                      ServerPeerCase{
                          "hello_retry", {"--groups=-GROUP-ALL:+GROUP-SECP256R1"}, 0, false, false, false, true},
                      ServerPeerCase{"key_update", {}, 0, true, false}, ServerPeerCase{"rebind", {}, 0, false, true}),
    [](const auto& info) { return info.param.name; });

// Their server's ticket resumes our client's next connection: a PSK handshake, no
// certificate.
TEST(OurClientTheirServerResumption, ResumesWithTheirTicket) {
  const std::string server = tls::testkit::FindProgram("gtlsserver");
  if (server.empty()) GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
  PeerEnv env;
  // The directory stays empty: this test makes handshakes and sends no request.
  const fs::path htdocs = env.dir.path() / "htdocs";
  fs::create_directories(htdocs);
  const uint16_t port = tls::testkit::FreePort();
  std::vector<std::string> argv = {server,
                                   "-q",
                                   "-d",
                                   htdocs.string(),
                                   "127.0.0.1",
                                   std::to_string(port),
                                   env.leaf.key_path.string(),
                                   env.leaf.cert_path.string()};
  auto peer = tls::testkit::PeerProcess::Start(argv, env.dir.path() / "server.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  // Declared outside the loop: the first round's callback fills it and the second round resumes
  // from it. It also outlives each connection, whose callback holds a reference to it.
  std::shared_ptr<const tls::Session> session;
  for (int round = 0; round < 2; ++round) {
    Udp sock;
    tls::ClientConfig tc = env.ClientTls();
    tc.resume = session;
    tc.on_session = [&](std::shared_ptr<const tls::Session> s) { session = std::move(s); };
    // Taken before the connection exists, because on_session may store a new ticket during the
    // round and `session` would then no longer tell how the round began.
    const bool resuming = session != nullptr;
    ConnectionOptions co;
    co.early_data = true;
    auto c = Connection::Client(co, tc, {"h3"}, 1, Now());
    ASSERT_TRUE(c) << c.error().Text();
    Connection& conn = **c;
    // Resuming, our HTTP/3 control stream goes in 0-RTT.
    EXPECT_EQ(conn.EarlyDataReady(), resuming);
    if (resuming) {
      auto id = conn.OpenStream(false);
      ASSERT_TRUE(id);
      Bytes settings = {0x00};
      PutFrame(settings, 0x04, {});
      ASSERT_TRUE(conn.StreamWrite(*id, settings, false));
    }
    std::vector<Udp*> socks = {&sock};
    // The ticket arrives after the handshake, so the first round also waits for it; closing at the
    // confirmation could leave the second round with nothing to resume.
    ASSERT_TRUE(RunClient(
        conn, socks, nullptr, port, nullptr, nullptr,
        [&] { return conn.HandshakeConfirmed() && (resuming || session != nullptr); }, std::chrono::seconds(10)))
        << "round " << round << "\n"
        << (*peer)->Log();
    EXPECT_EQ(conn.Resumed(), resuming) << "round " << round;
    EXPECT_EQ(conn.EarlyDataAccepted(), resuming) << "round " << round << "\n" << (*peer)->Log();
    conn.Close(0x100, "done");
    RunClient(
        conn, socks, nullptr, port, nullptr, nullptr, [&] { return conn.IsClosed(); }, std::chrono::seconds(5));
  }
}

// --- Their client, our server. ---

struct ClientPeerCase {
  std::string name;
  std::vector<std::string> extra;  // client options
  int drop_every = 0;
  bool retry = false;
  bool rebind = false;
  bool key_update = false;
};

// Answers every request stream with `body` as one HTTP/3 response. From `trickle_from` on,
// until `release` says so, it gives the stream one small piece every 20 ms, so that the
// transfer cannot end before something the test waits for has happened on the connection (and
// the client keeps acknowledging meanwhile).
struct H3Server {
  // Not owned; the body must outlive this object.
  const Bytes* body;
  // The default is beyond any body, so nothing is held back.
  size_t trickle_from = SIZE_MAX;
  std::function<bool()> release;
  steady_clock::time_point next_piece{};
  // The progress of one request, in this order: read to its fin, send the headers, send the body.
  // Step picks up where the last turn stopped.
  struct Req {
    bool request_done = false;
    size_t sent = 0;
    bool header_sent = false;
  };
  std::map<uint64_t, Req> reqs;
  bool control = false;
  // To be called once per turn. It never waits: whatever a stream does not accept now is offered
  // again in the next turn.
  void Step(Connection& c) {
    while (auto e = c.NextEvent()) {
      // Ids with the low bits 00 are bidirectional streams opened by the client: 0, 4, 8 and so
      // on.
      if (e->kind == EventKind::kStreamOpened && (e->stream_id & 3) == 0) reqs[e->stream_id];
    }
    // If no stream can be opened yet, `control` stays false and the next turn tries again.
    if (!control && c.HandshakeDone()) {
      auto id = c.OpenStream(false);
      if (id) {
        Bytes settings = {0x00};
        PutFrame(settings, 0x04, {});
        (void)c.StreamWrite(*id, settings, false);
        control = true;
      }
    }
    uint8_t buf[16384];
    for (uint64_t id = 2; id < 64; id += 4) {  // the client's unidirectional streams
      if (!c.StreamExists(id)) continue;
      bool f;
      for (;;) {
        auto n = c.StreamRead(id, buf, f);
        if (!n || *n == 0) break;
      }
    }
    for (auto& [id, r] : reqs) {
      if (!c.StreamExists(id)) continue;
      // The request is read and discarded: its path plays no part, and the answer starts only
      // after its fin.
      if (!r.request_done) {
        bool f = false;
        for (;;) {
          auto n = c.StreamRead(id, buf, f);
          if (!n || *n == 0) break;
        }
        r.request_done = f;
        if (!f) continue;
      }
      if (!r.header_sent) {
        Bytes head;
        const uint8_t status[] = {0x00, 0x00, 0xd9};  // :status 200
        PutFrame(head, 0x01, status);
        // The header of a single DATA frame that announces the whole body. The body then follows
        // as raw bytes in as many writes as it takes, with no more framing.
        PutVarint(head, 0x00);
        PutVarint(head, body->size());
        auto n = c.StreamWrite(id, head, false);
        if (!n || *n != head.size()) continue;
        r.header_sent = true;
      }
      while (r.sent < body->size()) {
        // `release` is tested before the call, since calling an empty std::function throws.
        const bool trickle = r.sent >= trickle_from && release && !release();
        if (trickle && steady_clock::now() < next_piece) break;
        if (trickle) next_piece = steady_clock::now() + std::chrono::milliseconds(20);
        // The fast part ends exactly at trickle_from. For a body of 67108864 bytes with
        // trickle_from at 50331648, the first write offers at most 50331648 bytes; without this
        // bound it could take the whole body and leave nothing to hold back.
        const size_t end = r.sent < trickle_from ? std::min(trickle_from, body->size()) : body->size();
        const size_t room = trickle ? std::min<size_t>(end - r.sent, 100) : end - r.sent;
        // The fin is passed only when the offered piece reaches the last byte of the body. Since
        // `sent` grows by what was accepted, a partly accepted piece is continued from the right
        // place.
        auto n = c.StreamWrite(id, ByteView(*body).subspan(r.sent, room), r.sent + room == body->size());
        if (!n || *n == 0) break;
        r.sent += *n;
        // One piece per turn; the next has to wait for next_piece.
        if (trickle) break;
      }
    }
  }
};

class TheirClientOurServer : public ::testing::TestWithParam<ClientPeerCase> {};

// Runs our server in this thread while their client runs as a child process, until the child
// exits. Each turn polls, reads datagrams into the endpoint, then lets each connection run its
// timers, answer requests and send. The verdict comes from the exit status, the downloaded file
// and the state of the connection.
TEST_P(TheirClientOurServer, DownloadsAndChecksEveryByte) {
  const std::string client = tls::testkit::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  const ClientPeerCase& k = GetParam();
  PeerEnv env;
  const size_t size = k.drop_every ? TransferBytes() / 8 : TransferBytes();
  const Bytes body = Pattern(size);

  Udp srv;
  Relay relay;
  relay.server_port = srv.port;
  relay.drop_every = k.drop_every;
  const bool via_relay = k.drop_every > 0;
  const uint16_t port = via_relay ? relay.front.port : srv.port;

  EndpointOptions eo;
  eo.tls.certificate_chain = {env.leaf.der};
  eo.tls.private_key_pem = env.leaf.key_pem;
  eo.tls.alpn = {"h3"};
  eo.retry = k.retry;
  ServerEndpoint ep(eo);
  // The two maps are inverse to each other: client port to path id for receiving, path id to port
  // for sending. On loopback the port alone tells the client's addresses apart.
  std::map<uint16_t, PathId> paths;
  std::map<PathId, uint16_t> ports;

  const fs::path down = env.dir.path() / "down";
  fs::create_directories(down);
  // In verbose mode the place of "-q" is taken by an option that is given anyway, because an empty
  // argument would be passed on to the client.
  std::vector<std::string> argv = {client, std::getenv("TOV_PEER_VERBOSE") ? "--exit-on-all-streams-close" : "-q",
                                   "--exit-on-all-streams-close", "--download=" + down.string()};
  for (const auto& e : k.extra) argv.push_back(e);
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/blob"});
  auto peer = tls::testkit::PeerProcess::Start(argv, env.dir.path() / "client.log");
  ASSERT_TRUE(peer) << peer.error().Text();

  H3Server h3{&body};
  // Owned by the endpoint. It stays null until Receive has returned a connection.
  Connection* conn = nullptr;
  if (k.key_update) {
    // Their client updates its keys once a set time after its handshake; the last quarter of
    // the body waits for that (within a bound), however fast the rest went.
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    h3.trickle_from = size - size / 4;
    // `conn` is captured by reference because it is still null here; `give_up` is copied.
    h3.release = [&conn, give_up] { return (conn && conn->KeyUpdates() >= 1) || steady_clock::now() > give_up; };
  }
  // -1 means that the client is still running; the loop leaves another value behind only when
  // waitpid has collected the child.
  int status = -1;
  uint64_t retries_sent = 0;
  const auto end = steady_clock::now() + std::chrono::seconds(240);
  uint8_t buf[65536];
  while (steady_clock::now() < end) {
    pollfd fds[3] = {{srv.fd, POLLIN, 0}, {relay.front.fd, POLLIN, 0}, {relay.back.fd, POLLIN, 0}};
    // The bound of 10 ms also sets how soon the exit of the client is noticed, since that wakes no
    // descriptor.
    int wait_ms = 10;
    for (const auto& c : ep.connections()) {
      if (const Instant t = c->NextTimeout(); t != 0) {
        wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<int64_t>((t - Now()) / kMillisecond, 0, 10)));
      }
    }
    // The relay's sockets stand last in the array, so a count of 1 leaves them out.
    poll(fds, via_relay ? 3 : 1, wait_ms);
    if (via_relay) relay.Pump();
    uint16_t from;
    uint8_t ecn;
    for (size_t n; (n = srv.Recv(buf, from, ecn)) > 0;) {
      // A known port keeps its id. A new one gets the next number, computed before the insertion:
      // the first port becomes path 1, the second path 2.
      auto [it, fresh] = paths.try_emplace(from, paths.size() + 1);
      ports[it->second] = from;
      Bytes reply;
      // The port in network byte order serves as the client's address: 50000, which is 0xc350,
      // gives the bytes c3 50.
      const uint8_t addr[2] = {static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from)};
      Connection* c = ep.Receive(Now(), ByteView(buf, n), it->second, addr, reply, {}, ecn);
      if (c) conn = c;
      // A reply is not part of a connection's own output, so it is sent from here. Each one is
      // counted, and the retry case requires at least one.
      if (!reply.empty()) {
        ++retries_sent;
        srv.SendTo(from, reply);
      }
    }
    for (const auto& c : ep.connections()) {
      // Timers come before sending, so that whatever they cause to be repeated goes out in this
      // turn.
      if (c->NextTimeout() != 0 && c->NextTimeout() <= Now()) c->OnTimeout(Now());
      h3.Step(*c);
      for (int i = 0; i < 256; ++i) {
        PathId p;
        const size_t n = c->Send(Now(), buf, p);
        if (n == 0) break;
        // The path decides the port, so after a migration the same connection sends to the
        // client's new port.
        srv.SendTo(ports[p], ByteView(buf, n), c->SentEcn());
      }
    }
    // With WNOHANG waitpid returns 0 while the child runs. The break comes before the reset below,
    // so the real exit status survives.
    if (waitpid((*peer)->pid(), &status, WNOHANG) == (*peer)->pid()) break;
    status = -1;
  }
  ASSERT_NE(status, -1) << "the client did not finish\n" << (*peer)->Log();
  if (std::getenv("TOV_PEER_VERBOSE")) std::cerr << (*peer)->Log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*peer)->Log();
  std::ifstream in(down / "blob", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), body.size()) << (*peer)->Log() << " active " << conn->ActivePath() << " v1 "
                                     << conn->PathValidated(1) << " v2 " << conn->PathValidated(2) << " inflight "
                                     << conn->BytesInFlight() << " cwnd " << conn->congestion().GetCongestionWindow()
                                     << " paths " << paths.size() << " lost " << conn->PacketsLost()
                                     << (conn->CloseReason() ? " close " + conn->CloseReason()->reason : "");
  EXPECT_TRUE(got == body);
  ASSERT_NE(conn, nullptr);
  if (k.retry) {
    EXPECT_GE(retries_sent, 1u);
  }
  if (k.drop_every) {
    EXPECT_GT(relay.dropped, 0u);
  }
  // Their ACKs count the marks of ours: ECN stays on (a new path starts its test again).
  if (!k.rebind) {
    EXPECT_EQ(conn->EcnState(), EcnPath::State::kCapable);
  }
  if (k.key_update) {
    EXPECT_GE(conn->KeyUpdates(), 1);
  }
  if (k.rebind) {
    // The client came from a new port; the server moved there after validating it.
    EXPECT_GE(paths.size(), 2u);
    // Path 1 is the first port the client used, so any other active path shows that the connection
    // has moved.
    EXPECT_NE(conn->ActivePath(), 1u);
    EXPECT_TRUE(conn->PathValidated(conn->ActivePath()));
  }
  // Let the client's close arrive: an application close with H3_NO_ERROR.
  const auto close_end = steady_clock::now() + std::chrono::seconds(2);
  while (!conn->CloseReason() && steady_clock::now() < close_end) {
    uint16_t from;
    for (size_t n; (n = srv.Recv(buf, from)) > 0;) {
      // Replies are not sent any more here; the loop only takes in what the client sent before it
      // exited. A port not seen before is given as path 99.
      Bytes reply;
      const uint8_t addr[2] = {static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from)};
      (void)ep.Receive(Now(), ByteView(buf, n), paths.count(from) ? paths[from] : 99, addr, reply);
    }
    if (via_relay) relay.Pump();
    usleep(1000);
  }
  // The close may have been dropped by the relay, and nobody is left to repeat it, so its content
  // is checked only if it arrived.
  if (conn->CloseReason()) {
    EXPECT_TRUE(conn->CloseReason()->by_peer);
    EXPECT_TRUE(conn->CloseReason()->application);
    EXPECT_EQ(conn->CloseReason()->code, 0x100u);
  }
}

// The values after the options are drop_every, retry, rebind and key_update. The client itself
// changes its local address after 100 ms or its keys after 2 s, in the cases named so.
INSTANTIATE_TEST_SUITE_P(Peer, TheirClientOurServer,
                         ::testing::Values(ClientPeerCase{"plain", {}}, ClientPeerCase{"loss", {}, 20},
                                           ClientPeerCase{"retry", {}, 0, true},
                                           ClientPeerCase{"rebind", {"--change-local-addr=100ms"}, 0, false, true},
                                           ClientPeerCase{"key_update", {"--key-update=2s"}, 0, false, false, true}),
                         [](const auto& info) { return info.param.name; });

// Their client keeps our ticket (and our transport parameters) in files and resumes with it;
// its request goes in 0-RTT, which our server takes.
TEST(TheirClientOurServerResumption, ResumesWithEarlyData) {
  const std::string client = tls::testkit::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  PeerEnv env;
  const Bytes body = Pattern(200000);
  Udp srv;
  EndpointOptions eo;
  eo.tls.certificate_chain = {env.leaf.der};
  eo.tls.private_key_pem = env.leaf.key_pem;
  eo.tls.alpn = {"h3"};
  // One endpoint serves both rounds: the second client presents the ticket that this endpoint
  // issued to the first.
  ServerEndpoint ep(eo);
  // Written by the client of the first round and read by that of the second; this is all that the
  // two processes share.
  const fs::path session_file = env.dir.path() / "session", tp_file = env.dir.path() / "tp";
  // The maps live across the rounds too. The second process normally comes from another port and
  // so gets a path id of its own.
  std::map<uint16_t, PathId> paths;
  std::map<PathId, uint16_t> ports;
  for (int round = 0; round < 2; ++round) {
    const fs::path down = env.dir.path() / ("down" + std::to_string(round));
    fs::create_directories(down);
    std::vector<std::string> argv = {client,
                                     "-q",
                                     "--exit-on-all-streams-close",
                                     "--download=" + down.string(),
                                     "--session-file=" + session_file.string(),
                                     "--tp-file=" + tp_file.string(),
                                     "127.0.0.1",
                                     std::to_string(srv.port),
                                     "https://127.0.0.1:" + std::to_string(srv.port) + "/blob"};
    auto peer = tls::testkit::PeerProcess::Start(argv, env.dir.path() / ("client" + std::to_string(round) + ".log"));
    ASSERT_TRUE(peer) << peer.error().Text();
    // New for each round, because stream ids start again at 0 and the new connection needs its own
    // control stream.
    H3Server h3{&body};
    Connection* conn = nullptr;
    int status = -1;
    const auto end = steady_clock::now() + std::chrono::seconds(60);
    uint8_t buf[65536];
    while (steady_clock::now() < end) {
      pollfd fds[1] = {{srv.fd, POLLIN, 0}};
      // A fixed wait of 5 ms replaces the search for the next deadline; timers run late by about
      // that much at most.
      poll(fds, 1, 5);
      uint16_t from;
      for (size_t n; (n = srv.Recv(buf, from)) > 0;) {
        auto [it, fresh] = paths.try_emplace(from, paths.size() + 1);
        ports[it->second] = from;
        Bytes reply;
        const uint8_t addr[2] = {static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from)};
        Connection* c = ep.Receive(Now(), ByteView(buf, n), it->second, addr, reply);
        if (c) conn = c;
        if (!reply.empty()) srv.SendTo(from, reply);
      }
      for (const auto& c : ep.connections()) {
        if (c->NextTimeout() != 0 && c->NextTimeout() <= Now()) c->OnTimeout(Now());
        // The endpoint may still hold the connection of the first round. Stepping that one would
        // mix its streams with this round's requests, though it still gets its timers and its turn
        // to send.
        if (c.get() == conn) h3.Step(*c);
        for (int i = 0; i < 256; ++i) {
          PathId p;
          const size_t n = c->Send(Now(), buf, p);
          if (n == 0) break;
          srv.SendTo(ports[p], ByteView(buf, n));
        }
      }
      if (waitpid((*peer)->pid(), &status, WNOHANG) == (*peer)->pid()) break;
      status = -1;
    }
    ASSERT_NE(status, -1) << "round " << round << ": the client did not finish\n" << (*peer)->Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*peer)->Log();
    std::ifstream in(down / "blob", std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == body) << "round " << round << ": " << got.size() << " bytes\n" << (*peer)->Log();
    ASSERT_NE(conn, nullptr);
    // The first round must be a full handshake and the second a resumed one; a resumption in the
    // first would mean that the files were not fresh.
    EXPECT_EQ(conn->Resumed(), round == 1) << (*peer)->Log();
    EXPECT_EQ(conn->EarlyDataAccepted(), round == 1) << (*peer)->Log();
    // Looks at early data from the client's side as well: its log must not report a rejection.
    EXPECT_EQ((*peer)->Log().find("Early data was rejected"), std::string::npos) << (*peer)->Log();
    if (round == 0) {
      // Without this file the second round would have nothing to resume from, so its absence is
      // reported here, where it arises.
      EXPECT_TRUE(fs::exists(session_file));
    }
  }
}

}  // namespace
}  // namespace platform::quic
