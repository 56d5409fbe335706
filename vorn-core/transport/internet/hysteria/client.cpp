/*
 * Shares authenticated QUIC connections between requests whose settings match. The manager maps a
 * key built from the settings to a client; a request on that client takes `dial_mutex_`, reuses
 * the open connection or builds a new one, and then opens a stream or a UDP session on it. A new
 * connection is layered from the dialed socket upwards: port hopping, masks, QUIC, authentication.
 * `mutex_` guards the resulting state for short steps and is released before a coroutine suspends,
 * while a periodic sweep closes connections that have ended.
 */
#include "vorn-core/transport/internet/hysteria/client.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <typeinfo>

#include "base/rand.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/transport/internet/system_dialer.h"

namespace vorn::hysteria {

namespace {

// The length prefix keeps neighbouring values apart: "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc". Plain joining would give the same key for both.
void Field(std::string& key, std::string_view v) {
  key += std::to_string(v.size());
  key += ':';
  key.append(v);
}

std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream os(&out);
  google::protobuf::io::CodedOutputStream cos(&os);
  // Protobuf map fields otherwise have no fixed order, so equal settings could yield different
  // keys and miss the shared connection.
  cos.SetSerializationDeterministic(true);
  (void)m.SerializeToCodedStream(&cos);
  // The stream reserves more of the string than it fills. Trimming cuts `out` to the bytes
  // written, which is needed here because `out` is returned while the stream still exists.
  cos.Trim();
  return out;
}

}  // namespace

std::string ClientKey(const ClientSettings& s) {
  std::string key;
  Field(key, s.dest.String());
  Field(key, Deterministic(s.config));
  // The "p" separates parameters that are present but serialize to nothing ("1:p") from absent
  // ones ("0:").
  Field(key, s.quicParams ? "p" + Deterministic(*s.quicParams) : "");
  Field(key, s.tls_key);
  Field(key, s.socket_key);
  // The mask objects carry no settings of their own to compare; a chain is the same only
  // as the same object (each client keeps its chain alive, so an address is not reused).
  Field(key, s.masks ? std::to_string(reinterpret_cast<uintptr_t>(s.masks.get())) : "");
  return key;
}

base::Result<DialedSocket> TakeSocket(base::ConnPtr dialed, bool hop) {
  if (auto w = std::dynamic_pointer_cast<internet::PacketConnWrapper>(dialed)) {
    return DialedSocket{w->PacketConn(), w->Dest};
  }
  if (std::dynamic_pointer_cast<cnc::Connection>(dialed)) {
    if (hop) {
      dialed->Close();
      return base::Fail(errors::New("udphop requires being at the outermost level"));
    }
    return DialedSocket{std::make_shared<internet::FakePacketConn>(dialed), base::NetAddr{"udp", "0.0.0.0", 0}};
  }
  // A null connection fails both casts and ends up here; typeid on a null pointer's target would
  // throw, hence the check.
  const std::string type = dialed ? typeid(*dialed).name() : "nil";
  if (dialed) dialed->Close();
  return base::Fail(errors::New("unknown conn ", type));
}

client::~client() {
  std::lock_guard lk(mutex_);
  closeLocked();
}

// Takes `mutex_`, which is not recursive, so code already holding that lock must not call this.
int client::status() const {
  std::lock_guard lk(mutex_);
  if (!conn_) return 0;
  return conn_->Closed() ? 2 : 1;
}

bool client::ServerCarriesUDP() const {
  std::lock_guard lk(mutex_);
  return udp_;
}

std::shared_ptr<udphop::UdpHopPacketConn> client::HopConn() const {
  std::lock_guard lk(mutex_);
  return hop_;
}

boost::asio::awaitable<base::Result<base::PacketConnPtr>> client::udphopDialer(base::NetAddr server) {
  base::Context ctx;
  {
    std::lock_guard lk(mutex_);
    ctx = ctx_;
  }
  // `conn_` is set at the end of a successful dial, so a hop asked for while the handshake or
  // authentication is still running is skipped too.
  if (status() != 1) {
    errors::LogDebug(ctx, "skip hop: disconnected QUIC");
    // The reason goes to the debug log; the caller gets an error without text.
    co_return base::Fail(base::Error::New(""));
  }
  server.network = "udp";
  auto dialed = co_await s_.dialSocket(ctx, server);
  if (!dialed) {
    errors::LogDebug(ctx, "skip hop: failed to dial to dest");
    co_return base::Fail(base::Error::New(""));
  }
  base::ConnPtr c = *dialed;
  if (auto w = std::dynamic_pointer_cast<internet::PacketConnWrapper>(c)) co_return w->PacketConn();
  if (std::dynamic_pointer_cast<cnc::Connection>(c)) {
    errors::LogDebug(ctx, "skip hop: udphop requires being at the outermost level");
  } else {
    errors::LogDebug(ctx, "skip hop: unknown conn ", typeid(*c).name());
  }
  c->Close();
  co_return base::Fail(base::Error::New(""));
}

boost::asio::awaitable<base::Result<base::PacketConnPtr>> client::HopDial(std::weak_ptr<client> self,
                                                                          base::NetAddr server) {
  // The strong reference lives in the coroutine frame, so the client cannot be destroyed while the
  // hop dial is suspended.
  auto c = self.lock();
  if (!c) co_return base::Fail(base::Error::New(""));
  auto r = co_await c->udphopDialer(std::move(server));
  co_return r;
}

platform::quic::SessionPtr client::Session() const {
  std::lock_guard lk(mutex_);
  return conn_;
}

// The caller holds `mutex_`. Afterwards status() is 0, so the next request connects again; calling
// this with no connection is harmless, as the destructor may do.
void client::closeLocked() {
  if (conn_) {
    // The token is taken before the session is dropped, because the next dial sends it.
    if (auto t = conn_->TakeNewToken()) token_ = std::move(*t);
    conn_->CloseWithError(kCloseNoError, "");
  }
  conn_.reset();
  control_.clear();
  udp_ = false;
  udpSM_.reset();
  if (hop_) hop_->Close();
  hop_.reset();
}

void client::CleanIfEnded() {
  // Checked and closed under one lock: a reconnect that replaced the ended connection in
  // between must keep its fresh one.
  std::lock_guard lk(mutex_);
  if (conn_ && conn_->Closed()) closeLocked();
}

// Callers hold `dial_mutex_`, so two requests cannot connect at once, and `s_.dest` can be changed
// here without `mutex_`. A failure before the final block leaves `conn_` empty, and the next
// request starts over.
boost::asio::awaitable<base::Result<void>> client::dial(base::Context ctx) {
  {
    std::lock_guard lk(mutex_);
    ctx_ = ctx.Detached();
  }
  const int st = status();
  if (st == 1) co_return base::Ok();
  if (st == 2) {
    std::lock_guard lk(mutex_);
    closeLocked();
  }
  const QuicParams hp = s_.quicParams.value_or(QuicParams());
  const auto& ports = hp.udp_hop().ports();
  size_t hopIndex = 0;
  if (!ports.empty()) {
    hopIndex = static_cast<size_t>(base::FastIntn(ports.size()));
    // The drawn port replaces the configured one in `s_`. The table key is not affected, since the
    // manager computed it before the client was made.
    s_.dest.port = static_cast<uint16_t>(ports[static_cast<int>(hopIndex)]);
  }
  auto dialed = co_await s_.dialSocket(ctx, s_.dest);
  if (!dialed) co_return base::Fail(errors::New("failed to dial to dest").Base(dialed.error()));
  auto socket = TakeSocket(*dialed, !ports.empty());
  if (!socket) co_return base::Fail(socket.error());
  std::shared_ptr<udphop::UdpHopPacketConn> hop;
  if (!ports.empty()) {
    udphop::UDPHopAddr ha{socket->remote.host, std::vector<uint32_t>(ports.begin(), ports.end()), ""};
    udphop::HopOptions ho;
    // The hopping socket stores this callback and the client owns that socket; a strong reference
    // would form a cycle that keeps both alive.
    std::weak_ptr<client> self = weak_from_this();
    ho.listenAsync = [self](base::NetAddr server) { return HopDial(self, std::move(server)); };
    auto h = udphop::UdpHopPacketConn::New(ha, hopIndex, hp.udp_hop().interval_min(), hp.udp_hop().interval_max(),
                                           nullptr, socket->conn, std::move(ho));
    if (!h) {
      socket->conn->Close();
      co_return base::Fail(errors::New("udphop err").Base(h.error()));
    }
    hop = *h;
    // From here `socket->conn` is the outermost layer, so the later error paths close the hopping
    // socket through it.
    socket->conn = hop;
    socket->remote = ha.ToNetAddr();
  }
  if (s_.masks) {
    auto masked = s_.masks->WrapPacketConnClient(socket->conn);
    if (!masked) {
      socket->conn->Close();
      co_return base::Fail(errors::New("mask err").Base(masked.error()));
    }
    socket->conn = *masked;
  }

  platform::quic::SessionOptions so;
  so.connection = QuicOptions(s_.quicParams ? &*s_.quicParams : nullptr, false);
  // Early-data mode: with the latest ticket of this server, Dial returns at once and the
  // authentication request goes as 0-RTT data (again in 1-RTT when the server declines).
  so.connection.early_data = true;
  {
    std::lock_guard lk(mutex_);
    so.connection.token = token_;
  }
  std::vector<std::string> alpn = {"h3"};
  // A copy, so that the resumption session and the callback belong to this dial. Changing `s_.tls`
  // itself would wrap the callback once more on each reconnect.
  platform::tls::ClientConfig tls = s_.tls;
  {
    std::lock_guard lk(session_->mutex);
    tls.resume = session_->session;
  }
  // Captures the slot rather than the client, so a ticket arriving after the client is gone still
  // has a valid place to go. The configured callback runs before the slot is locked.
  tls.on_session = [slot = session_, then = s_.tls.on_session](std::shared_ptr<const platform::tls::Session> s) {
    if (then) then(s);
    std::lock_guard lk(slot->mutex);
    slot->session = std::move(s);
  };
  auto conn = co_await platform::quic::Dial(ctx, socket->conn, socket->remote, std::move(tls), alpn, so);
  if (!conn) {
    socket->conn->Close();
    co_return base::Fail(errors::New("RoundTrip err").Base(conn.error()));
  }
  const QuicParams* pp = s_.quicParams ? &*s_.quicParams : nullptr;
  auto auth = co_await Authenticate(ctx, *conn, s_.config, pp);
  if (!auth) co_return base::Fail(auth.error());
  // The new state is published in one step after authentication, so other threads see either no
  // connection or a complete one.
  std::lock_guard lk(mutex_);
  conn_ = *conn;
  hop_ = hop;
  control_ = std::move(auth->control);
  udp_ = auth->udp;
  if (udp_) {
    udpSM_ = std::make_shared<udpSessionManagerClient>(conn_);
    // The receive loop ends with the connection; the clients live in the process's table,
    // so the loop is the process's.
    auto g = base::ProcessTasks();
    g->Spawn(RunReceive(g->ctx(), udpSM_));
  }
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<base::ConnPtr>> client::tcp(base::Context ctx) {
  // Held until the function returns: requests arriving during a connect wait here, then find
  // status 1 in dial and share the connection.
  auto guard = co_await dial_mutex_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  auto d = co_await dial(ctx);
  if (!d) co_return base::Fail(d.error());
  auto session = Session();
  auto stream = session->OpenStream();
  if (!stream) co_return base::Fail(stream.error());
  base::ConnPtr c = std::make_shared<interConn>(*stream, session->LocalAddr(), session->RemoteAddr(), true);
  co_return c;
}

boost::asio::awaitable<base::Result<base::ConnPtr>> client::udp(base::Context ctx) {
  auto guard = co_await dial_mutex_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  auto d = co_await dial(ctx);
  if (!d) co_return base::Fail(d.error());
  std::shared_ptr<udpSessionManagerClient> sm;
  {
    std::lock_guard lk(mutex_);
    sm = udpSM_;
  }
  // The session manager is created just when authentication reported UDP support, so null means
  // the server carries none.
  if (!sm) co_return base::Fail(errors::New("server does not support udp"));
  auto c = sm->udp();
  if (!c) co_return base::Fail(c.error());
  base::ConnPtr out = *c;
  co_return out;
}

struct clientManager::Table {
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<client>> m;

  void clean() {
    // The clients are copied out first, so that closing connections does not hold the table lock
    // and stall Get. The shared pointers keep them alive meanwhile.
    std::vector<std::shared_ptr<client>> all;
    {
      std::lock_guard lk(mutex);
      for (auto& [_, c] : m) all.push_back(c);
    }
    for (auto& c : all) c->CleanIfEnded();
  }
};

clientManager::clientManager(base::Clock& clock) : t_(std::make_shared<Table>()) {
  // The sweep holds the table weakly, so a late run after the manager is gone finds nothing to
  // lock and does nothing.
  std::weak_ptr<Table> weak = t_;
  cleaner_ = std::make_unique<task::Periodic>(
      kCleanInterval,
      [weak]() -> base::Result<void> {
        if (auto t = weak.lock()) t->clean();
        return base::Ok();
      },
      clock);
  (void)cleaner_->Start();
}

clientManager::~clientManager() { (void)cleaner_->Close(); }

std::shared_ptr<client> clientManager::Get(ClientSettings s) {
  // The key has to be computed before `s` is moved into the client.
  std::string key = ClientKey(s);
  std::lock_guard lk(t_->mutex);
  // Indexing inserts an empty pointer for a new key. Lookup and creation share one lock, so
  // simultaneous first requests get the same client.
  auto& c = t_->m[key];
  if (!c) c = std::make_shared<client>(std::move(s));
  return c;
}

void clientManager::clean() { t_->clean(); }

clientManager& Manager() {
  // Lives for the process, with its clean-up every 30 seconds.
  static clientManager* m = new clientManager();
  return *m;
}

// Counts table entries, including clients whose connection has ended or was not opened yet.
size_t clientManager::Size() const {
  std::lock_guard lk(t_->mutex);
  return t_->m.size();
}

}  // namespace vorn::hysteria
