/*
 * Carries split-HTTP requests over HTTP/3. DialH3() builds the path from the bottom up: a UDP
 * socket or another connection dressed as one, optional port hopping, optional masking, then TLS
 * and QUIC. H3DialerClient shares one connection among its requests and dials again once that has
 * closed. OpenStream() hands back a reader before the response exists, while Pump() sends the
 * upload and RunStream() waits for the answer; PostPacket() sees one upload through to its answer.
 * Failures on these paths can raise closed_, which marks the client as unfit for reuse.
 */
#include "vorn-core/transport/internet/splithttp/client_h3.h"

#include <typeinfo>

#include "base/http/http.h"
#include "base/rand.h"
#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/finalmask/finalmask.h"
#include "vorn-core/transport/internet/hysteria/congestion/congestion.h"
#include "vorn-core/transport/internet/hysteria/udphop/udphop.h"
#include "vorn-core/transport/internet/splithttp/dial.h"
#include "vorn-core/transport/internet/system_dialer.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
namespace h3 = platform::http3;
namespace quic = platform::quic;
namespace itls = transport::internet::tls;
using base::Result;

// Turns the configured values into session options for either side. A null `p` acts like a message
// with nothing set, and a zero generally leaves the option's own default, except where the client
// has a fallback below.
platform::quic::SessionOptions QuicOptionsFor(const QuicParams* p, bool client, int64_t xmuxKeepAlive) {
  const QuicParams zero;
  const QuicParams& q = p ? *p : zero;
  quic::SessionOptions o;
  auto& params = o.connection.params;
  // One setting feeds three limits: streams opened by this side, streams opened by the peer, and
  // one-way streams.
  if (q.init_stream_receive_window() > 0) {
    params.initial_max_stream_data_bidi_local = q.init_stream_receive_window();
    params.initial_max_stream_data_bidi_remote = q.init_stream_receive_window();
    params.initial_max_stream_data_uni = q.init_stream_receive_window();
  }
  if (q.init_conn_receive_window() > 0) params.initial_max_data = q.init_conn_receive_window();
  // The windows kept open as data is read (0: the initial limits).
  o.connection.stream_receive_window = q.max_stream_receive_window();
  o.connection.conn_receive_window = q.max_conn_receive_window();
  if (q.max_idle_timeout() > 0) {
    // The setting is in seconds and the transport parameter in milliseconds: 30 becomes 30000. A
    // client without a setting gets 300000, five minutes, while a server keeps the default.
    params.max_idle_timeout_ms = static_cast<uint64_t>(q.max_idle_timeout()) * 1000;
  } else if (client) {
    params.max_idle_timeout_ms = 300 * 1000;
  }
  if (q.max_incoming_streams() > 0) {
    params.initial_max_streams_bidi = static_cast<uint64_t>(q.max_incoming_streams());
  } else if (client) {
    params.initial_max_streams_bidi = 0;  // the server opens no request streams
  }
  if (client) {
    // An explicit period wins. The 10-second fallback applies only while xmuxKeepAlive is zero;
    // any other value there, negative included, leaves keep_alive untouched.
    if (q.keep_alive_period() > 0) {
      o.connection.keep_alive = q.keep_alive_period() * quic::kSecond;
    } else if (xmuxKeepAlive == 0) {
      o.connection.keep_alive = 10 * quic::kSecond;
    }
  }
  return o;
}

// Must follow the handshake, as it works on a live session. "reno" only logs and leaves the
// session's controller as it is; an empty, unknown or absent name selects BBR.
void ApplyCongestion(const base::Context& ctx, const QuicParams* p, quic::Session& session) {
  const std::string peer = session.RemoteAddr().String();
  const std::string name = p ? p->congestion() : "";
  if (name == "reno") {
    errors::LogDebug(ctx, peer, " ", "congestion reno");
  } else if (name == "force-brutal") {
    errors::LogDebug(ctx, peer, " ", "congestion brutal bytes per second ", static_cast<int64_t>(p->brutal_up()));
    // `p` cannot be null here, because a null `p` gives an empty name.
    congestion::UseBrutal(session, p->brutal_up());
  } else {
    errors::LogDebug(ctx, peer, " ", "congestion bbr");
    congestion::UseBBR(session);
  }
}

namespace {

// A socket for a newly chosen hop port (the hop task calls it, so it opens synchronously).
Result<base::PacketConnPtr> HopSocket(const base::NetAddr& server) {
  // A colon in the host marks an IPv6 literal, so the socket matches the server's address family.
  // Port 0 lets the system choose the local port.
  auto c = base::ListenPacket("udp", server.host.find(':') != std::string::npos ? "[::]:0" : "0.0.0.0:0");
  if (!c) {
    errors::LogDebug(base::Context(), "skip hop: failed to dial to dest");
    // The error carries no text because the reason has just been logged.
    return base::Fail(base::Error::New(""));
  }
  return c;
}

}  // namespace

// Cleanup follows the layers: until a wrapper is in place a failure closes `conn`, afterwards it
// closes `pc`, the outermost layer at that point. On success the session runs over `pc`.
asio::awaitable<Result<quic::SessionPtr>> DialH3(base::Context ctx, net::Destination dest,
                                                 MemoryStreamConfigPtr settings) {
  const auto* sec = dynamic_cast<const itls::Config*>(settings->SecuritySettings.get());
  if (!sec) co_return base::Fail(errors::New("splithttp: HTTP/3 needs TLS settings"));
  const QuicParams* qp = settings->QuicParams.get();
  // `dest` is a copy, so forcing UDP and replacing the port below do not reach the caller.
  dest.Network = net::Network::UDP;
  std::vector<uint32_t> ports;
  if (qp && qp->has_udp_hop()) ports.assign(qp->udp_hop().ports().begin(), qp->udp_hop().ports().end());
  size_t hopIndex = 0;
  if (!ports.empty()) {
    // The starting port is drawn at random from the list. The same index goes to the hopping layer
    // later, so both agree on the port that the first socket was dialed to.
    hopIndex = static_cast<size_t>(base::FastIntn(ports.size()));
    dest.Port = net::Port(static_cast<uint16_t>(ports[hopIndex]));
  }
  auto raw = co_await DialSystem(ctx, dest, settings->SocketSettings);
  if (!raw) co_return base::Fail(raw.error());
  base::ConnPtr conn = *raw;
  base::PacketConnPtr pc;
  base::NetAddr remote;
  // A wrapper means the dial produced a real packet socket, which can be taken out and used
  // directly.
  if (auto* w = dynamic_cast<PacketConnWrapper*>(conn.get())) {
    pc = w->PacketConn();
    remote = w->Dest;
  } else {
    // Hopping replaces sockets as it goes, which is impossible when the packets travel inside some
    // other connection.
    if (!ports.empty()) {
      const std::string type = typeid(*conn).name();
      conn->Close();
      co_return base::Fail(errors::New("udphop requires being at the outermost level ", type));
    }
    pc = std::make_shared<FakePacketConn>(conn);
    remote = conn->RemoteAddr();
    // The address comes from the carrying connection and may name another network, while QUIC is
    // to see a UDP peer.
    remote.network = "udp";
  }
  // The session is dialed to an address, not a name, so a host that is still unresolved is refused
  // before any layer is built on it.
  if (remote.host.empty() || !base::IsIpLiteral(remote.host)) {
    conn->Close();
    co_return base::Fail(errors::New("splithttp: cannot resolve the server's UDP address ", remote.String()));
  }
  if (!ports.empty()) {
    udphop::UDPHopAddr ha{remote.host, ports, ""};
    // The socket already open becomes the first one of the hopping connection; HopSocket supplies
    // the later ones.
    auto h = udphop::UdpHopPacketConn::New(ha, hopIndex, qp->udp_hop().interval_min(), qp->udp_hop().interval_max(),
                                           HopSocket, pc);
    if (!h) {
      conn->Close();
      co_return base::Fail(errors::New("udphop err").Base(h.error()));
    }
    pc = *h;
    // From here on the peer is the address made from the whole port list, not the single port
    // dialed first.
    remote = ha.ToNetAddr();
  }
  // Masking wraps the hopping layer, so packets are masked before a port is chosen for them, and a
  // hop does not disturb the mask.
  if (settings->UdpmaskManager) {
    auto m = settings->UdpmaskManager->WrapPacketConnClient(pc);
    if (!m) {
      pc->Close();
      co_return base::Fail(errors::New("mask err").Base(m.error()));
    }
    pc = *m;
  }
  auto tlsConfig = itls::GetTLSConfig(*sec, {itls::WithDestination(dest)});
  platform::tls::ClientConfig engine = itls::EngineConfig(*tlsConfig, itls::PlainHello(*tlsConfig));
  const auto* config = dynamic_cast<const Config*>(settings->ProtocolSettings.get());
  // Zero stands for "not set", also when the protocol settings are absent or have no xmux part.
  const int64_t xmuxKeepAlive = config && config->has_xmux() ? config->xmux().hkeepaliveperiod() : 0;
  quic::SessionOptions so = QuicOptionsFor(qp, true, xmuxKeepAlive);
  auto session = co_await quic::Dial(ctx, pc, remote, engine, tlsConfig->NextProtos, so);
  if (!session) {
    pc->Close();
    co_return base::Fail(session.error());
  }
  ApplyCongestion(ctx, qp, **session);
  co_return *session;
}

namespace {

h3::Head HeadFor(const HttpRequest& req) {
  h3::Head h;
  h.method = req.method;
  if (auto u = base::http::ParseUrl(req.url)) {
    h.scheme = u->scheme;
    h.authority = u->Authority();
    h.path = u->target;
  } else {
    // A URL that does not parse is still sent, with the whole text as path; the authority then
    // comes from a Host header, if there is one.
    h.scheme = "https";
    h.path = req.url;
  }
  for (const auto& [k, v] : req.headers.List()) {
    // HTTP/3 carries the host in the authority field, so a Host header replaces the URL's
    // authority and is left out of the ordinary headers.
    if (base::http::EqualFold(k, "Host")) {
      h.authority = v;
      continue;
    }
    h.headers.push_back({k, v});
  }
  // Only a body held whole in the request has a known length, for example "3" for three bytes. A
  // streamed upload goes without this header.
  if (!req.body.empty()) h.headers.push_back({"content-length", std::to_string(req.body.size())});
  return h;
}

// A response body on an exchange as a stream reader; closing it abandons the stream.
class ExchangeReader : public StreamReader {
 public:
  explicit ExchangeReader(h3::ExchangePtr ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override {
    auto n = co_await ex_->Read(ctx, buf);
    co_return n;
  }
  Result<void> Close() override {
    ex_->Cancel();
    return base::Ok();
  }

 private:
  h3::ExchangePtr ex_;
};

// Reads and discards until the body ends or fails, so that the exchange can run to its end; the
// caller does not learn which of the two it was.
asio::awaitable<void> Drain(base::Context ctx, h3::ExchangePtr ex) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await ex->Read(ctx, buf);
    if (!n) break;
  }
}

// Sends the streamed body; a failed upload closes the body, so later writes of the
// connection fail.
// A streamed uplink's writes go to the exchange as they are, without a copy into a
// buffer of the pump's.
asio::awaitable<void> Pump(base::Context ctx, StreamReaderPtr body, h3::ExchangePtr ex) {
  auto* pipe = dynamic_cast<SyncPipe*>(body.get());
  // The buffer stays empty for a pipe, whose chunks arrive in strings of their own.
  std::vector<uint8_t> buf(pipe ? 0 : 32 * 1024);
  for (;;) {
    // Declared outside the branch because `part` points into it and must stay valid until the
    // write below has finished.
    std::string chunk;
    Result<size_t> n = size_t{0};
    if (pipe) {
      auto c = co_await pipe->ReadChunk(ctx);
      if (c) {
        chunk = std::move(*c);
        n = chunk.size();
      } else {
        n = base::Fail(c.error());
      }
    } else {
      n = co_await body->Read(ctx, buf);
    }
    if (!n) {
      // A regular end finishes the request body. Any other error cancels the exchange, so the
      // server does not take a cut-off upload for a complete one.
      if (base::IsEndOfStream(n.error())) {
        ex->CloseWrite();
      } else {
        ex->Cancel();
      }
      break;
    }
    std::span<const uint8_t> part = pipe ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), *n)
                                         : std::span<const uint8_t>(buf.data(), *n);
    auto w = co_await ex->Write(ctx, part);
    if (!w) break;
  }
  (void)body->Close();
}

// Decides what the reader from OpenStream() turns into: the response body on a 200, or a closed
// pipe otherwise. An upload-only request closes it in either case.
asio::awaitable<void> RunStream(base::Context ctx, h3::ExchangePtr ex, bool uploadOnly,
                                std::shared_ptr<WaitReadCloser> reader, std::shared_ptr<std::atomic<bool>> closed,
                                std::string method, std::string url) {
  auto head = co_await ex->Response(ctx);
  if (!head) {
    // A failed answer retires the client only for a request that wanted a download, and not when
    // the context has ended, since that says nothing about the connection.
    if (!uploadOnly && !ctx.Done()) {
      closed->store(true);
      errors::LogInfoInner(ctx, head.error(), "failed to ", method, " ", url);
    }
    (void)reader->Close();
    co_return;
  }
  if (head->status != 200 || uploadOnly) {
    if (head->status != 200 && !uploadOnly) errors::LogInfo(ctx, "unexpected status ", int64_t{head->status});
    // The body is of no use here, but reading it out lets the exchange finish before the reader is
    // closed.
    co_await Drain(ctx, ex);
    (void)reader->Close();
    co_return;
  }
  // If the user closed the reader in the meantime, Set() closes the new body at once, which
  // cancels the exchange.
  reader->Set(std::make_shared<ExchangeReader>(ex));
}

}  // namespace

// The flag is shared, not a plain member, because a response task may outlive the client and still
// raise it.
H3DialerClient::H3DialerClient(Config config, H3Dial dial)
    : transportConfig_(std::move(config)),
      dial_(std::move(dial)),
      closed_(std::make_shared<std::atomic<bool>>(false)) {}

// Connections still using the client keep its QUIC connection (their exchanges hold it);
// it closes once the last of them is gone.
H3DialerClient::~H3DialerClient() = default;

// Returns the live connection or dials one. connMu_ guards the pointer and is held only briefly;
// dialMu_ is held through the dial, so simultaneous requests wait for one handshake instead of
// each starting their own.
asio::awaitable<Result<h3::ClientConnPtr>> H3DialerClient::Connection(base::Context ctx) {
  {
    std::lock_guard lk(connMu_);
    if (conn_ && !conn_->Closed()) co_return conn_;
  }
  auto guard = co_await dialMu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  {
    // Checked again because another request may have finished dialing while this one waited for
    // dialMu_.
    std::lock_guard lk(connMu_);
    if (conn_ && !conn_->Closed()) co_return conn_;
  }
  // Counts attempts, so a dial that fails is included.
  dials_++;
  auto session = co_await dial_(ctx);
  if (!session) co_return base::Fail(session.error());
  auto c = h3::ClientConn::New(*session);
  // No connection took over the session, so it has to be closed here.
  if (!c) {
    (*session)->CloseWithError(h3::kNoError, "");
    co_return base::Fail(c.error());
  }
  std::lock_guard lk(connMu_);
  conn_ = *c;
  co_return conn_;
}

// A failure to connect or open is not returned as an error: the caller gets a stream whose reader
// is already closed, and its first read reports the closed pipe.
asio::awaitable<Result<OpenedStream>> H3DialerClient::OpenStream(base::Context ctx, std::string url,
                                                                 std::string sessionId, StreamReaderPtr body,
                                                                 bool uploadOnly) {
  HttpRequest req;
  req.method = body ? GetNormalizedUplinkHTTPMethod(transportConfig_) : "GET";
  req.url = url;
  req.has_body = body != nullptr;
  FillStreamRequest(transportConfig_, req, sessionId, "");
  auto reader = std::make_shared<WaitReadCloser>();
  OpenedStream out;
  out.reader = reader;
  // The request is not cancelled with the caller's context.
  const base::Context detached = ctx.Detached();
  auto fail = [&](const base::Error& e) {
    // An upload-only failure does not retire the client. Closing the body in either case makes the
    // writer's next write fail instead of waiting for a pump that was not started.
    if (!uploadOnly) {
      closed_->store(true);
      errors::LogInfoInner(ctx, e, "failed to ", req.method, " ", url);
    }
    if (body) (void)body->Close();
    (void)reader->Close();
  };
  auto conn = co_await Connection(detached);
  if (!conn) {
    fail(conn.error());
    co_return out;
  }
  const h3::Head head = HeadFor(req);
  auto ex = co_await (*conn)->Open(detached, head, body != nullptr);
  if (!ex) {
    fail(ex.error());
    co_return out;
  }
  out.remote = (*ex)->RemoteAddr();
  out.local = (*ex)->LocalAddr();
  // The body pump and the response wait outlive the client that started them (a connection
  // that still uses a client the reuse manager dropped goes on): they are the process's, and
  // each ends with its exchange.
  auto tasks = base::ProcessTasks();
  // Upload and response run as separate tasks, since the server may answer while the body is still
  // being sent.
  if (body) tasks->Spawn(Pump(tasks->ctx(), body, *ex));
  tasks->Spawn(RunStream(tasks->ctx(), *ex, uploadOnly, reader, closed_, req.method, url));
  co_return out;
}

// Connection, write and response errors raise closed_ as well as failing the post. They also
// return before or after `written` is set, so a caller waiting on it must watch the result too.
asio::awaitable<Result<void>> H3DialerClient::PostPacket(base::Context ctx, std::string url, std::string sessionId,
                                                         std::string seq, std::string payload,
                                                         std::shared_ptr<base::Event> written) {
  HttpRequest req;
  req.method = GetNormalizedUplinkHTTPMethod(transportConfig_);
  req.url = std::move(url);
  FillPacketRequest(transportConfig_, req, sessionId, seq, std::move(payload));
  const base::Context detached = ctx.Detached();
  auto conn = co_await Connection(detached);
  if (!conn) {
    closed_->store(true);
    co_return base::Fail(conn.error());
  }
  // The payload may have been placed outside the body; the request is then complete once its head
  // is sent, and no write follows.
  const bool hasBody = !req.body.empty();
  const h3::Head head = HeadFor(req);
  auto ex = co_await (*conn)->Open(detached, head, hasBody);
  if (!ex) {
    closed_->store(true);
    co_return base::Fail(ex.error());
  }
  if (hasBody) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
    auto w = co_await (*ex)->Write(detached, b);
    if (!w) {
      closed_->store(true);
      co_return base::Fail(w.error());
    }
    (*ex)->CloseWrite();
  }
  // The request is out: the next post need not wait for this one's answer.
  if (written) written->Set();
  auto answer = co_await (*ex)->Response(detached);
  if (!answer) {
    closed_->store(true);
    co_return base::Fail(answer.error());
  }
  // The body is read out before the status is judged, so that a refused post finishes its exchange
  // as well.
  co_await Drain(detached, *ex);
  // A refusal fails this post but leaves closed_ alone: the connection did answer and can carry
  // further requests.
  if (answer->status != 200)
    co_return base::Fail(errors::New("bad status code:", base::http::StatusText(answer->status)));
  co_return base::Ok();
}

}  // namespace vorn::internet::splithttp
