/*
 * Carries each proxied request over a server connection of its own. Process obtains the
 * connection, pooled or freshly dialled, optionally wraps it in encryption, builds the request
 * header and then runs uplink and downlink as two tasks over one shared request record. Both
 * directions feed one inactivity timer, and whichever ends first shortens the time left to the
 * other. When the account has reverse settings, New also starts a bridge that sends its own
 * requests through Process, joined to local workers by pipes. Handler::Close ends the background
 * coroutines of both the connection pool and the bridge.
 */
#include "vorn-core/proxy/vless/outbound/outbound.h"

#include "base/rand.h"
#include "vorn-core/app/reverse/bridge.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/mux/frame.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/retry/retry.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/common/xudp/xudp.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/direct_copy.h"
#include "vorn-core/proxy/vision.h"
#include "vorn-core/proxy/vless/encoding/encoding.h"
#include "vorn-core/proxy/vless/encryption/encryption.h"
#include "vorn-core/transport/internet/stat/stat.h"
#include "vorn-core/transport/internet/tls/conn.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::vless::outbound {
namespace {

namespace asio = boost::asio;
using protocol::RequestCommand;

// Decodes unpadded URL-safe base64 (a faulty piece decodes as far as it goes).
std::vector<uint8_t> rawURLDecode(std::string_view s) {
  // Padding and other characters outside the alphabet map to -1, which ends decoding.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // acc is never masked: old bits shift out at the top and the cast keeps the low eight. For "QUI"
  // the values are 16, 20 and 8. After two characters 12 bits are held, and 1044 >> 4 gives 0x41.
  // After the third 10 bits are held, and the low byte of 66824 >> 2 is 0x42. The 2 bits left over
  // are dropped.
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Closes the request's connection on every path.
struct connCloser {
  // Setting this to null hands the connection on: the destructor then closes nothing.
  base::ConnPtr conn;
  ~connCloser() {
    if (conn) conn->Close();
  }
};

// What the two tasks of one request share.
struct request {
  base::Context ctx;
  transport::Link link;
  // The connection the bytes travel over; this is the encrypted wrapper when encryption is in use.
  base::ConnPtr conn;
  // The transport beneath the traffic counter and the encryption, kept so that its concrete type
  // can be tested with dynamic_cast.
  base::ConnPtr transportView;
  std::shared_ptr<session::Outbound> ob;
  protocol::RequestHeader header;
  encoding::Addons addons;
  // The real destination, kept because the header's address and port are overwritten when UDP is
  // carried as XUDP, while the packet writer still needs them.
  net::Destination originalTarget;
  std::shared_ptr<proxy::TrafficState> state;
  // Set only for Vision, and left null there when the request began as UDP.
  std::shared_ptr<proxy::PendingInput> pending;
  std::shared_ptr<signal::ActivityTimer> timer;
  policy::Session policy;
  std::array<uint32_t, 4> testseed{};
  bool vision = false;
  // The flow as configured in the account; addons holds the flow that is actually sent, which can
  // differ.
  std::string flow;
  // The Mux command also serves ordinary multiplexing, so the port is what tells the two apart.
  bool isXudp() const { return header.Command == RequestCommand::Mux && header.Port.Value() == kXudpPort; }
};

// The TLS version negotiated by a TLS connection of the transport layer (0 for others).
std::optional<uint16_t> outerTlsVersion(const base::ConnPtr& view) {
  if (auto* c = dynamic_cast<transport::internet::tls::Conn*>(view.get())) {
    // Without a client side no version is known, and the empty result makes uplink skip its
    // version check.
    if (c->client()) return c->client()->State().version;
    return std::nullopt;
  }
  if (auto* u = dynamic_cast<transport::internet::tls::UConn*>(view.get())) return u->client().State().version;
  return std::nullopt;
}

// Sends the header together with the first payload where one arrives in time, then copies the rest
// until the application's side ends. The request is taken by value so that the coroutine frame
// keeps it alive.
asio::awaitable<base::Result<void>> uplink(std::shared_ptr<request> r) {
  // Runs on every exit, errors included: once uploading is over, the response may stay idle only
  // for the DownlinkOnly time.
  struct onLeave {
    request& r;
    ~onLeave() { r.timer->SetTimeout(r.policy.Timeouts.DownlinkOnly); }
  } leave{*r};
  auto connWriter = buf::NewStreamWriter(r->conn, r->ctx);
  // The header and the first payload collect in this writer, and the body writers below are
  // stacked on it, so the header stays ahead of the body.
  auto bufferWriter = buf::NewBufferedWriter(connWriter);
  auto enc = co_await encoding::EncodeRequestHeader(*bufferWriter, r->header, r->addons);
  if (!enc) co_return base::Fail(errors::New("failed to encode request header").Base(enc.error()).AtWarning());
  std::shared_ptr<buf::Writer> bodyWriter = encoding::EncodeBodyAddons(bufferWriter, r->header, r->addons, r->state,
                                                                       true, r->ctx, r->conn, r->ob, r->testseed);
  if (r->isXudp()) {
    // XUDP packets are framed first and then pass through the body encoding, so the server has to
    // undo the layers in the opposite order.
    bodyWriter = std::make_shared<xudp::PacketWriter>(bodyWriter, r->originalTarget, xudp::GetGlobalID(r->ctx));
  }
  // Waits at most 500 ms for a first payload to join the header. A request whose client stays
  // silent, waiting for the server to speak first, still gets its header sent after that.
  if (auto* tr = dynamic_cast<buf::TimeoutReader*>(r->link.Reader.get())) {
    buf::ReadResult first = co_await tr->ReadMultiBufferTimeout(std::chrono::milliseconds(500));
    // A read that returns neither data nor an error also counts as a timeout.
    const bool timedOut = (first.err && first.err->SameAs(buf::ErrIOTimeout())) || (!first.err && first.mb.empty());
    // Data is tested before the error, so bytes that arrive along with an error are still written.
    if (!first.mb.IsEmpty()) {
      auto w = co_await bodyWriter->WriteMultiBuffer(std::move(first.mb));
      if (!w) co_return w;
    } else if (timedOut) {
      buf::ReleaseMulti(first.mb);
      if (r->vision) {
        errors::LogInfo(r->ctx, "Insert padding with empty content to camouflage VLESS header ", 0);
        // The list holds one empty buffer instead of being an empty list, so the Vision writer has
        // an element to pad.
        buf::MultiBuffer pad;
        pad.emplace_back();
        auto w = co_await bodyWriter->WriteMultiBuffer(std::move(pad));
        if (!w) co_return w;
      }
    } else if (first.err) {
      buf::ReleaseMulti(first.mb);
      co_return base::Fail(*first.err);
    }
  } else {
    errors::LogDebug(r->ctx, "Reader is not timeout reader, will send out vless header separately from first payload");
  }
  // Leaving buffered mode pushes out what has been collected; from here on each write goes
  // straight to the connection.
  auto direct = co_await bufferWriter->SetBuffered(false);
  if (!direct) co_return base::Fail(errors::New("failed to write A request payload").Base(direct.error()).AtWarning());
  if (r->vision) {
    // Vision needs TLS 1.3 (0x0304) on the outside. A TLS 1.2 connection reports 0x0303 and fails
    // with 771 in the message, while a transport that is not TLS gives no version and passes.
    if (auto v = outerTlsVersion(r->transportView); v && *v != 0x0304) {
      co_return base::Fail(
          errors::New("failed to use ", r->flow, ", found outer tls version ", static_cast<int>(*v)).AtWarning());
    }
  }
  // Each chunk copied counts as activity on the shared timer, so a long upload also keeps a silent
  // downlink alive.
  auto c = co_await buf::Copy(*r->link.Reader, *bodyWriter, buf::UpdateActivity(r->timer));
  if (!c) co_return base::Fail(errors::New("failed to transfer request payload").Base(c.error()));
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> downlink(std::shared_ptr<request> r) {
  // The mirror of uplink's guard: once the response is over, the upload may stay idle only for the
  // UplinkOnly time.
  struct onLeave {
    request& r;
    ~onLeave() { r.timer->SetTimeout(r.policy.Timeouts.UplinkOnly); }
  } leave{*r};
  // The response header comes first on the same connection, so it must be consumed before a body
  // reader takes over.
  auto resp = co_await encoding::DecodeResponseHeader(*r->conn, r->ctx, r->header);
  if (!resp) co_return base::Fail(errors::New("failed to decode response header").Base(resp.error()));
  std::shared_ptr<buf::Reader> bodyReader = encoding::DecodeBodyAddons(r->conn, r->ctx, r->header);
  if (r->vision) {
    bodyReader = std::make_shared<proxy::VisionReader>(bodyReader, r->state, false, r->ctx, r->conn, r->pending, r->ob);
  } else if (auto* single = dynamic_cast<buf::SingleReader*>(bodyReader.get())) {
    // Without Vision every byte of the response comes through this reader.
    single->SetBatch(true);
  }
  // With Vision the packets are parsed from the unpadded stream, so the Vision reader stays
  // underneath. Otherwise a new reader directly on the connection replaces the body reader, from
  // which nothing has been read here yet.
  if (r->isXudp()) {
    std::shared_ptr<buf::BufferedReader> br;
    if (r->vision) {
      br = std::make_shared<buf::BufferedReader>(bodyReader);
    } else {
      br = std::make_shared<buf::BufferedReader>(buf::NewReader(r->conn, r->ctx));
    }
    bodyReader = std::make_shared<xudp::PacketReader>(br);
  }
  base::Result<void> c;
  if (r->vision) {
    c = co_await encoding::VisionCopy(*bodyReader, r->link.Writer, r->timer, r->conn, r->state, false, r->ctx);
  } else {
    c = co_await buf::Copy(*bodyReader, *r->link.Writer, buf::UpdateActivity(r->timer));
  }
  if (!c) co_return base::Fail(errors::New("failed to transfer response payload").Base(c.error()));
  co_return base::Ok();
}

// The retry operation can return only success or failure, so the connection travels through out,
// which is written only on success. The arguments are taken by value because the coroutine
// outlives the call that creates it.
asio::awaitable<base::Result<void>> dialOnce(base::Context ctx, std::shared_ptr<internet::Dialer> dialer,
                                             net::Destination dest, std::shared_ptr<base::ConnPtr> out) {
  auto c = co_await dialer->Dial(ctx, dest);
  if (!c) co_return base::Fail(c.error());
  *out = *c;
  co_return base::Ok();
}

// Watches the application's side of a request while its server connection is being made.
struct applicationWatch {
  base::Event connected;  // the connection is made, or the attempt given up
  base::Event finished;   // the watch has ended
  // Lets Process tell a connection attempt cut short by the watch from one that failed by itself.
  std::atomic<bool> gaveUp{false};
};

// Once the application's side has ended (its pipe closed or interrupted), the connection
// gets `grace` to be made, as the relay gives the downlink once the uplink has ended; then
// `cancel` ends the attempt. A server that accepted TCP and never answers the handshake
// cannot hold the request any longer.
asio::awaitable<void> watchApplication([[maybe_unused]] std::shared_ptr<buf::Reader> app, base::Waitable* ended,
                                       std::shared_ptr<applicationWatch> w, base::Duration grace,
                                       base::CancelFunc cancel, base::Context group, base::Clock* clock) {
  // Process waits for finished after every connection attempt, so each way out of this coroutine
  // has to set it.
  struct ender {
    applicationWatch& w;
    ~ender() { w.finished.Set(); }
  } end{*w};
  // `app` keeps the signal alive.
  base::ContextDone closing(group);
  // FirstOf gives the index of the event that came first: 2 is the application's end. A made
  // connection (0) or a closing handler (1) leaves nothing to watch.
  const int first = co_await base::FirstOf(w->connected, closing, *ended);
  if (first != 2) co_return;
  // Index 2 now means that the grace ran out. With a grace of 1 s and an application that ends 3 s
  // into the dial, the attempt is cancelled at 4 s unless it finishes earlier.
  base::Timer bound(*clock, grace);
  const int second = co_await base::FirstOf(w->connected, closing, bound);
  if (second != 2) co_return;
  // Set before cancel, so that the flag is already true when the cancelled attempt returns to
  // Process.
  w->gaveUp = true;
  cancel();
}

errors::Error applicationGone() {
  return errors::New("the application ended before the server connection was made").AtInfo();
}

}  // namespace

// The reverse bridge: multiplexed server connections that this outbound carries to the
// server as reverse requests, whose streams (opened by the server) are dispatched locally
// under the bridge's inbound record.
class reverseBridge : public std::enable_shared_from_this<reverseBridge> {
 public:
  reverseBridge(std::string tag, base::Context ctx, base::CancelFunc cancel, std::weak_ptr<Handler> handler,
                std::weak_ptr<common::Object> owner, base::Clock& clock)
      : tag_(std::move(tag)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        handler_(std::move(handler)),
        owner_(std::move(owner)),
        clock_(clock) {}
  ~reverseBridge() { cancel_(); }

  // The dispatcher may arrive after Start. Until it does, monitor only logs a warning and tries
  // again on its next run.
  void SetDispatcher(std::shared_ptr<routing::Dispatcher> d) {
    std::lock_guard lk(mu_);
    dispatcher_ = std::move(d);
  }
  // The monitor starts 2 s from now, then runs at once and 2 s after each run.
  void Start() { tasks_.Spawn(monitorLoop(shared_from_this(), ctx_)); }
  void Close() { cancel_(); }

 private:
  // The coroutine holds a shared pointer to the bridge, so dropping the handler's pointer does not
  // stop it. Close does, by cancelling the context that the sleep waits on.
  static asio::awaitable<void> monitorLoop(std::shared_ptr<reverseBridge> self, base::Context ctx) {
    for (;;) {
      auto s = co_await base::Sleep(ctx, std::chrono::seconds(2), self->clock_);
      if (!s) co_return;
      self->monitor();
    }
  }
  // Holds the handler strongly while Process runs. Once the server connection ends, both pipes are
  // interrupted: a is the one the worker reads and b the one it writes into, so the worker does
  // not wait on a dead connection.
  static asio::awaitable<void> run(std::shared_ptr<Handler> h, base::Context ctx, transport::Link link,
                                   std::shared_ptr<internet::Dialer> dialer, std::shared_ptr<pipe::Reader> a,
                                   std::shared_ptr<pipe::Reader> b) {
    auto r = co_await h->Process(ctx, link, dialer);
    if (!r) errors::LogInfoInner(ctx, r.error(), "reverse connection ends");
    a->Interrupt();
    b->Interrupt();
  }

  // Forgets inactive workers and adds at most one new worker per run, when none is left or the
  // average load is too high.
  void monitor() {
    std::vector<std::shared_ptr<reverse::BridgeWorker>> kept;
    size_t sessions = 0;
    std::shared_ptr<routing::Dispatcher> dispatcher;
    {
      // The lock covers only the pruning and the copy of the dispatcher; building a worker happens
      // outside it.
      std::lock_guard lk(mu_);
      for (auto& w : workers_) {
        if (!w->IsActive()) continue;
        kept.push_back(w);
        sessions += w->Connections();
      }
      workers_ = kept;
      dispatcher = dispatcher_;
    }
    // The empty test also guards the division. The division drops the remainder: two workers with
    // 33 streams average 16 and suffice, while 34 streams give 17 and add a worker.
    if (!kept.empty() && sessions / kept.size() <= 16) return;
    auto h = handler_.lock();
    auto dialer = std::dynamic_pointer_cast<internet::Dialer>(owner_.lock());
    if (!h || !dialer || !dispatcher) {
      errors::LogWarning(
          ctx_, "failed to create mux server worker: ", !dispatcher ? "no dispatcher" : "the outbound handler is gone");
      return;
    }
    // The two pipes are crossed: Process writes server data into w1 for the worker to read from
    // r1, and the worker writes into w2 what Process reads from r2 and uploads.
    auto [r1, w1] = pipe::New({pipe::WithSizeLimit(16384), pipe::WithClock(clock_)});
    auto [r2, w2] = pipe::New({pipe::WithSizeLimit(16384), pipe::WithClock(clock_)});
    auto worker = reverse::BridgeWorker::New(session::ContextWithIsReverseMux(ctx_, true), tag_, dispatcher,
                                             transport::Link{r1, w2}, std::nullopt, clock_);
    {
      std::lock_guard lk(mu_);
      workers_.push_back(worker);
    }
    auto ob = std::make_shared<session::Outbound>();
    // Only the address is set. Process recognises this marker and refuses it when the target also
    // names a network.
    ob->Target.Address = net::DomainAddress(kReverseMarkerDomain);
    const base::Context pctx = session::ContextWithOutbounds(ctx_, {ob});
    tasks_.Spawn(run(h, pctx, transport::Link{r2, w1}, dialer, r1, r2));
  }

  std::string tag_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Weak because the handler owns the bridge; a strong pointer would form a cycle and neither
  // would be freed.
  std::weak_ptr<Handler> handler_;
  // The owning outbound handler, which dials the server.
  std::weak_ptr<common::Object> owner_;
  base::Clock& clock_;
  // Guards dispatcher_ and workers_.
  std::mutex mu_;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  std::vector<std::shared_ptr<reverse::BridgeWorker>> workers_;
  base::TaskGroup tasks_;
};

// Either pointer may be null: the pool exists only after the first request that uses it, the
// bridge only with reverse settings.
Handler::~Handler() {
  if (preConns_) preConns_->Close();
  if (reverse_) reverse_->Close();
}

base::Result<std::shared_ptr<Handler>> New(const base::Context& ctx, const proxy::vless::outbound::Config& config,
                                           base::Clock& clock) {
  if (!config.has_vnext()) return base::Fail(errors::New("no vnext found"));
  auto spec = protocol::NewServerSpecFromPB(config.vnext());
  if (!spec) return base::Fail(errors::New("failed to get server spec").Base(spec.error()).AtError());
  std::shared_ptr<const MemoryAccount> account;
  // A missing user and an account of another type both leave this null and end in the same error.
  if (spec->User) account = std::dynamic_pointer_cast<const MemoryAccount>(spec->User->Account);
  if (!account) {
    return base::Fail(
        errors::New("failed to get server spec").Base(base::Error::New("the user has no VLESS account")).AtError());
  }
  auto h = std::shared_ptr<Handler>(new Handler());
  h->server_ = *spec;
  h->account_ = account;
  // Only the address is kept, so the clock must outlive the handler.
  h->clock_ = &clock;
  // Without a core instance the policy manager stays null, and Process falls back to its built-in
  // timeouts.
  if (auto instance = core::FromContext(ctx)) {
    h->policyManager_ = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  }
  h->cone_ = core::ConeFromContext(ctx);
  if (!account->Encryption.empty() && account->Encryption != "none") {
    // The setting is a list of keys separated by dots: "QQ.Qg" becomes two one-byte keys, 0x41 and
    // 0x42. The last piece has no dot after it, and substr then takes the whole remainder.
    std::vector<std::vector<uint8_t>> keys;
    std::string_view text = account->Encryption;
    for (;;) {
      const size_t dot = text.find('.');
      keys.push_back(rawURLDecode(text.substr(0, dot)));
      if (dot == std::string_view::npos) break;
      text.remove_prefix(dot + 1);
    }
    auto e = std::make_shared<encryption::ClientInstance>(clock);
    if (auto r = e->Init(keys, account->XorMode, account->Seconds, account->Padding); !r) {
      return base::Fail(errors::New("failed to use encryption").Base(r.error()).AtError());
    }
    h->encryption_ = e;
  }
  h->testpre_ = account->Testpre;
  if (account->Reverse) {
    auto instance = core::FromContext(ctx);
    // The bridge gets its dispatcher from the instance, so reverse settings without one are an
    // error.
    if (!instance) return base::Fail(errors::New("a reverse bridge needs the core instance").AtError());
    auto in = std::make_shared<session::Inbound>();
    in->Tag = account->Reverse->tag();
    in->User = spec->User;
    base::Context rctx = session::ContextWithInbound(ctx, in);
    if (account->Reverse->has_sniffing() && account->Reverse->sniffing().enabled()) {
      // The multiplexing server gives each stream its own copy of this record.
      const auto& sc = account->Reverse->sniffing();
      auto content = std::make_shared<session::Content>();
      auto& r = content->SniffingRequest;
      r.Enabled = true;
      r.OverrideDestinationForProtocol.assign(sc.destination_override().begin(), sc.destination_override().end());
      r.ExcludeForDomain.assign(sc.domains_excluded().begin(), sc.domains_excluded().end());
      r.MetadataOnly = sc.metadata_only();
      r.RouteOnly = sc.route_only();
      rctx = session::ContextWithContent(rctx, content);
    }
    auto [bctx, cancel] = base::WithCancel(rctx);
    auto rb = std::make_shared<reverseBridge>(account->Reverse->tag(), bctx, cancel, h,
                                              session::FullHandlerFromContext(ctx), clock);
    // The callback shares ownership of the bridge, so it stays valid whenever the dispatcher
    // becomes available.
    auto req = instance->RequireFeatures(
        {routing::DispatcherType()},
        [rb](const std::vector<std::shared_ptr<features::Feature>>& deps) -> base::Result<void> {
          rb->SetDispatcher(std::dynamic_pointer_cast<routing::Dispatcher>(deps[0]));
          return base::Ok();
        },
        false);
    if (!req) return base::Fail(req.error());
    // Stored before the start, because connect tests this pointer to keep a handler with a bridge
    // away from the connection pool.
    h->reverse_ = rb;
    rb->Start();
  }
  return h;
}

// Closing the pool makes requests waiting on it fail with "closed handler"; cancelling the group
// then stops the coroutines that dial for it. This returns without waiting for them.
base::Result<void> Handler::Close() {
  if (preConns_) preConns_->Close();
  if (reverse_) reverse_->Close();
  tasks_.Cancel();
  return base::Ok();
}

// Starts the same shutdown, then waits up to bound for the background coroutines to end.
asio::awaitable<base::Result<void>> Handler::Close(base::Duration bound) {
  (void)Close();
  auto r = co_await tasks_.Close(bound, clock_ ? *clock_ : base::SystemClock());
  co_return r;
}

asio::awaitable<base::Result<base::ConnPtr>> Handler::dial(base::Context ctx,
                                                           std::shared_ptr<internet::Dialer> dialer) {
  // Shared with the operation, so each retry writes to the same place and the last success is what
  // gets returned.
  auto out = std::make_shared<base::ConnPtr>();
  const net::Destination dest = server_.Destination;
  retry::Operation op = [ctx, dialer, dest, out]() { return dialOnce(ctx, dialer, dest, out); };
  auto strategy = retry::ExponentialBackoff(5, 200, *clock_);
  auto r = co_await strategy->On(ctx, op);
  if (!r) co_return base::Fail(errors::New("failed to find an available destination").Base(r.error()).AtWarning());
  co_return *out;
}

// Fills out only for use on success. On failure the connection is closed here and the caller gets
// just the error.
asio::awaitable<base::Result<void>> Handler::connect(base::Context ctx, std::shared_ptr<internet::Dialer> dialer,
                                                     net::Destination target, serverConn& out) {
  base::ConnPtr conn;
  if (testpre_ > 0 && !reverse_) {
    auto c = co_await takePreConn(ctx, dialer);
    if (!c) co_return base::Fail(c.error());
    conn = *c;
  } else {
    auto c = co_await dial(ctx, dialer);
    if (!c) co_return base::Fail(c.error());
    conn = *c;
  }
  connCloser closer{conn};
  out.counted = conn;
  out.transportView = conn;
  // The counter wrapper would hide the transport's type, so later type tests look at the
  // connection inside it.
  if (auto* s = dynamic_cast<stat::CounterConnection*>(conn.get())) out.transportView = s->Connection;
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", server_.Destination.NetAddr());
  if (encryption_) {
    auto e = co_await encryption_->Handshake(ctx, conn);
    if (!e) co_return base::Fail(errors::New("ML-KEM-768 handshake failed").Base(e.error()));
    out.encConn = *e;
    conn = out.encConn;
    // From here closing goes through the encrypted wrapper; until now a failed handshake closed
    // the bare connection.
    closer.conn = conn;
  }
  out.conn = conn;
  // Ownership passes to the caller, which puts its own closer on out.conn.
  closer.conn = nullptr;
  co_return base::Ok();
}

// One filler of the pool. It runs under the handler's context and not a request's, so a connection
// it makes can outlast the request that started the pool.
asio::awaitable<void> Handler::preConnect(std::shared_ptr<base::Channel<ConnExpire>> queue, base::Clock* clock,
                                          net::Destination dest, base::Context ctx,
                                          std::shared_ptr<internet::Dialer> dialer) {
  // The test follows the cast, so a random value that narrows to zero is drawn again too.
  ctx::ID id = 0;
  while (id == 0) id = static_cast<ctx::ID>(base::FastUint64());
  ctx = ctx::ContextWithID(ctx, id);
  // Failed dials pause as the request's own dial retry does: 0, 200, ... 800 ms, then 800 ms
  // until a dial succeeds.
  int failures = 0;
  for (;;) {
    if (ctx.Done()) co_return;
    auto c = co_await dialer->Dial(ctx, dest);
    if (!c) {
      errors::LogWarningInner(ctx, c.error(), "pre-connect failed");
      const auto pause = std::chrono::milliseconds(200 * std::min(failures, 4));
      ++failures;
      auto s = co_await base::Sleep(ctx, pause, *clock);
      if (!s) co_return;
      continue;
    }
    failures = 0;
    // The 120 s run from the dial, so time spent waiting for room in the queue counts as well.
    ConnExpire ce{*c, clock->Now() + std::chrono::seconds(120)};
    // The queue holds one connection, and a filler waits here while it is full. With three
    // fillers, at most four connections stand ready: one queued and one in the hands of each
    // filler.
    auto sent = co_await queue->Send(ctx, ce);
    if (!sent) {
      // An unsent connection has no other owner.
      ce.Conn->Close();
      co_return;
    }
    auto s = co_await base::Sleep(ctx, std::chrono::milliseconds(200), *clock);
    if (!s) co_return;
  }
}

asio::awaitable<base::Result<base::ConnPtr>> Handler::takePreConn(base::Context ctx,
                                                                  std::shared_ptr<internet::Dialer> dialer) {
  // The first request creates the queue and starts testpre_ fillers. They keep that request's
  // dialer for later requests too.
  std::call_once(initpre_, [&] {
    preConns_ = std::make_shared<base::Channel<ConnExpire>>(1);
    for (uint32_t i = 0; i < testpre_; ++i)
      tasks_.Spawn(preConnect(preConns_, clock_, server_.Destination, tasks_.ctx(), dialer));
  });
  for (;;) {
    auto ce = co_await preConns_->Receive(ctx);
    // A closed queue means that the handler is shutting down; otherwise the error is the request's
    // own, such as its cancellation.
    if (!ce) {
      if (preConns_->IsClosed()) co_return base::Fail(errors::New("closed handler").AtWarning());
      co_return base::Fail(ce.error());
    }
    // Expired connections are closed and the next is awaited, so after a long quiet spell several
    // may be discarded first. One exactly 120 s old already counts as expired.
    if (clock_->Now() < ce->Expire) co_return ce->Conn;
    ce->Conn->Close();
  }
}

// Requires at least one outbound record in the context; the last one describes this request and is
// updated as the connection is made.
asio::awaitable<base::Result<void>> Handler::Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) {
  auto outbounds = session::OutboundsFromContext(ctx);
  if (outbounds.empty()) co_return base::Fail(errors::New("target not specified").AtError());
  std::shared_ptr<session::Outbound> ob = outbounds.back();
  const net::Destination target = ob->Target;
  // The bridge's marker target carries no network, so it is recognised here and let past the
  // validity test.
  const bool reverseTarget = !target.Address.Empty() && net::IsDomain(target.Address.Family()) &&
                             target.Address.Domain() == kReverseMarkerDomain;
  if (!target.IsValid() && !reverseTarget) co_return base::Fail(errors::New("target not specified").AtError());
  ob->Name = "vless";

  policy::Session sessionPolicy;
  if (policyManager_) {
    sessionPolicy = policyManager_->ForLevel(server_.User ? server_.User->Level : 0);
  } else {
    sessionPolicy.Timeouts = {std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(1),
                              std::chrono::seconds(1)};
  }

  // The connection (and the encryption handshake) is made under a context of its own that
  // the application's end can cut short.
  auto connecting = base::WithCancel(ctx);
  std::shared_ptr<applicationWatch> watch;
  // The grace equals the time the relay later gives the downlink. A reader that offers no end
  // signal goes unwatched, and its connection attempt is not cut short.
  if (base::Waitable* ended = link.Reader ? buf::WriterEndedOf(*link.Reader) : nullptr) {
    watch = std::make_shared<applicationWatch>();
    tasks_.Spawn(watchApplication(link.Reader, ended, watch, sessionPolicy.Timeouts.DownlinkOnly, connecting.second,
                                  tasks_.ctx(), clock_ ? clock_ : &base::SystemClock()));
  }
  serverConn made;
  auto c = co_await connect(connecting.first, dialer, target, made);
  if (watch) {
    // The watch ends before the request goes on, so that it never outlives the request.
    watch->connected.Set();
    const int joined = co_await base::FirstOf(watch->finished);
    (void)joined;
    // Both conditions matter: a connection completed just as the watch gave up is kept and used.
    if (!c && watch->gaveUp) co_return base::Fail(applicationGone());
  }
  if (!c) co_return base::Fail(c.error());
  base::ConnPtr conn = made.conn;
  connCloser closer{conn};
  ob->Conn = made.counted;
  const base::ConnPtr transportView = made.transportView;
  const std::shared_ptr<encryption::CommonConn> encConn = made.encConn;

  auto r = std::make_shared<request>();
  r->link = link;
  r->conn = conn;
  r->transportView = transportView;
  r->ob = ob;
  r->originalTarget = target;
  r->header.Version = encoding::kVersion;
  r->header.User = server_.User;
  r->header.Command = target.Network == net::Network::UDP ? RequestCommand::UDP : RequestCommand::TCP;
  r->header.Address = target.Address;
  r->header.Port = target.Port;
  if (!target.Address.Empty() && net::IsDomain(target.Address.Family())) {
    if (target.Address.Domain() == mux::kMarkerDomain) {
      r->header.Command = RequestCommand::Mux;
    } else if (reverseTarget) {
      // The bridge leaves the network unset, so a TCP or UDP target with the marker name is
      // ordinary traffic and must not open a reverse connection.
      if (target.Network != net::Network::Unknown) co_return base::Fail(errors::New("nice try baby").AtError());
      r->header.Command = RequestCommand::Rvs;
    }
  }
  r->flow = account_->Flow;
  r->addons.set_flow(account_->Flow);
  // The server is sent the plain Vision flow. The configured variant matters only locally, where
  // it lifts the ban on UDP port 443.
  if (r->flow == kXRVUdp443) r->addons.set_flow(kXRV);
  if (r->addons.flow() == kXRV) {
    r->vision = true;
    ob->CanSpliceCopy = 2;
    // This must come before the rewrite to Mux further down, while the command still shows that
    // the request is UDP.
    if (r->header.Command == RequestCommand::UDP) {
      if (r->flow == kXRV && target.Port.Value() == 443) {
        co_return base::Fail(errors::New("Vision rejected UDP/443 traffic"));
      }
    } else if (encConn) {
      if (encConn->OverXor() || !proxy::IsRAWTransportWithoutSecurity(transportView)) ob->CanSpliceCopy = 3;
      // Under encryption, input already read but not yet consumed sits in the encrypted wrapper,
      // so it is taken from there and not from the transport.
      r->pending = encConn->Pending();
    } else {
      r->pending = proxy::PendingInputOf(transportView);
      if (!r->pending) {
        co_return base::Fail(errors::New("Vision only supports TLS and REALITY directly for now.").AtWarning());
      }
    }
  } else {
    ob->CanSpliceCopy = 3;
  }

  // With the timeout-only mark, cancelling the caller's context no longer ends the relay; the
  // inactivity timer still does.
  base::Context runBase = session::TimeoutOnlyFromContext(ctx) ? ctx.Detached() : ctx;
  auto cancelable = base::WithCancel(runBase);
  base::Context runCtx = cancelable.first;
  base::CancelFunc cancel = cancelable.second;
  r->ctx = runCtx;
  r->policy = sessionPolicy;
  // Has to exist before the tasks start, since both use it from their exit guards even when they
  // fail at once.
  r->timer = signal::CancelAfterInactivity(runCtx, cancel, r->policy.Timeouts.ConnectionIdle, *clock_);
  r->state = std::make_shared<proxy::TrafficState>(account_->ID.Bytes());
  r->testseed = account_->Seed();

  // Carries UDP as XUDP with Vision on any port, and with cone_ on ports other than 53 and 443.
  // For example, with cone_ and no Vision a target on port 5000 is rewritten, while one on port 53
  // stays plain UDP.
  if (r->header.Command == RequestCommand::UDP &&
      (r->addons.flow() == kXRV || (cone_ && target.Port.Value() != 53 && target.Port.Value() != 443))) {
    r->header.Command = RequestCommand::Mux;
    r->header.Address = net::DomainAddress(mux::kMarkerDomain);
    r->header.Port = net::Port(kXudpPort);
  }

  task::Func up = [r] { return uplink(r); };
  // The application's writer is closed only after a complete response; a failed downlink skips
  // that close and surfaces through the error of Run.
  task::Func down = task::OnSuccess([r] { return downlink(r); }, task::Close(link.Writer));
  auto res = co_await task::Run(runCtx, up, down);
  cancel();
  if (!res) co_return base::Fail(errors::New("connection ends").Base(res.error()));
  co_return base::Ok();
}

void RegisterAll() {
  static std::once_flag once;
  // Repeated calls are harmless: the configuration type is registered once, after the account
  // types it relies on.
  std::call_once(once, [] {
    vless::RegisterAll();
    common::Must(common::RegisterConfig<proxy::vless::outbound::Config>(
        [](const base::Context& ctx,
           const proxy::vless::outbound::Config& c) -> base::Result<std::shared_ptr<common::Object>> {
          auto h = New(ctx, c);
          if (!h) return base::Fail(h.error());
          return std::shared_ptr<common::Object>(*h);
        }));
  });
}

}  // namespace vorn::vless::outbound
