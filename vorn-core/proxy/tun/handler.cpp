#include "vorn-core/proxy/tun/handler.h"

#include <map>
#include <mutex>
#include <vector>

#include "base/runtime.h"
#include "base/text.h"
#include "base/wait.h"
#include "platform/netstack/async_stack.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/ctx/ctx.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::proxy::tun {

namespace {

std::atomic<bool> g_reject_v6{true};

struct Registry {
  std::mutex mu;
  std::map<const Handler*, std::pair<std::weak_ptr<Handler>, std::shared_ptr<Tun>>> devices;
  std::map<const LinkEndpoint*, std::shared_ptr<base::Event>> loops;
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

bool TovShouldRejectV6(std::span<const uint8_t> a) {
  if (!g_reject_v6.load() || a.size() != 16) return false;
  for (int i = 0; i < 10; i++)
    if (a[i] != 0) return true;
  return !(a[10] == 0xFF && a[11] == 0xFF);
}

Handler::Handler(const Config& config, Options options)
    : config_(config), options_(std::move(options)), clock_(options_.clock ? options_.clock : &base::SystemClock()) {
  if (!options_.newTun) {
    options_.newTun = [](const std::string& name, uint32_t mtu) -> base::Result<std::shared_ptr<Tun>> {
      auto t = NewTun(name, mtu);
      if (!t) return base::Fail(t.error());
      return std::shared_ptr<Tun>(*t);
    };
  }
  tasks_ = std::make_unique<base::TaskGroup>(ctx_);
}

std::shared_ptr<Handler> Handler::New(const Config& config) { return New(config, Options{}); }

std::shared_ptr<Handler> Handler::New(const Config& config, Options options) {
  return std::shared_ptr<Handler>(new Handler(config, std::move(options)));
}

Handler::~Handler() = default;

base::Result<void> Handler::Init(const base::Context& ctx, std::shared_ptr<policy::Manager> policyManager,
                                 std::shared_ptr<routing::Dispatcher> dispatcher) {
  if (auto in = session::InboundFromContext(ctx)) tag_ = in->Tag;
  if (auto content = session::ContentFromContext(ctx)) sniffingRequest_ = content->SniffingRequest;
  // Sessions run under a context of their own: nothing of the creation context reaches them.
  ctx_ = base::Context::Background();
  tasks_ = std::make_unique<base::TaskGroup>(ctx_);
  policyManager_ = std::move(policyManager);
  dispatcher_ = std::move(dispatcher);

  auto device = options_.newTun(config_.name(), config_.mtu());
  if (!device) return base::Fail(device.error());
  errors::LogInfo(ctx_, config_.name(), " created");

  base::Duration idle{};
  if (policyManager_) {
    idle = policyManager_->ForLevel(config_.user_level()).Timeouts.ConnectionIdle;
    drainBound_ = idle;
  }
  auto utun = std::dynamic_pointer_cast<UserspaceTun>(*device);
  if (!utun) return base::Fail("tun device has no link endpoint");
  auto st = std::make_shared<stackUserspace>(ctx_, utun, idle, shared_from_this());
  if (auto r = st->Start(); !r) {
    (void)st->Close();
    (void)(*device)->Close();
    return base::Fail(r.error());
  }
  if (auto r = (*device)->Start(); !r) {
    (void)st->Close();
    (void)(*device)->Close();
    return base::Fail(r.error());
  }
  stack_ = st;
  tovRemember(shared_from_this(), *device);
  errors::LogInfo(ctx_, config_.name(), " up");
  return base::Ok();
}

namespace {
// Reads an application's TCP connection one buffer at a time, taking the buffer only once
// data is there: an idle session holds none.
class idleFreeReader final : public buf::Reader {
  static constexpr size_t kMaxBatch = 8;

 public:
  idleFreeReader(std::shared_ptr<platform::netstack::TcpConn> conn, base::Context ctx)
      : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    auto ready = co_await conn_->WaitReadable(ctx_);
    if (!ready) {
      buf::ReadResult out;
      out.err = ready.error();
      co_return out;
    }
    buf::ReadResult r = co_await buf::ReadBuffer(*conn_, ctx_);
    // A full buffer: the stack may hold more at once (an offloaded segment is up to 64 KiB),
    // taken here rather than by one read each.
    if (!r.err) buf::FillWhileReady(r.mb, kMaxBatch, [this](std::span<uint8_t> room) { return conn_->TryRead(room); });
    co_return r;
  }

 private:
  std::shared_ptr<platform::netstack::TcpConn> conn_;
  base::Context ctx_;
};

// Writes each batch of buffers to an application's TCP connection in one gather write: the
// stack queues the whole batch before it sends, so it leaves in the largest packets the
// link takes rather than in one packet (or more) per buffer. Closing it sends the
// application the end of the stream (a FIN after what was written) while the session goes
// on: the application sees the server's close at once rather than when the request's side
// also ends, and may still send.
class gatherWriter final : public buf::Writer, public common::Closable {
 public:
  gatherWriter(std::shared_ptr<platform::netstack::TcpConn> conn, base::Context ctx)
      : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::vector<std::span<const uint8_t>> views;
    views.reserve(mb.size());
    for (const buf::Buffer& b : mb) {
      if (!b.IsEmpty()) views.push_back(b.Bytes());
    }
    const std::span<const std::span<const uint8_t>> parts(views);
    auto r = co_await conn_->WriteV(ctx_, parts);
    buf::ReleaseMulti(mb);
    co_return r;
  }
  base::Result<void> Close() override { return conn_->CloseWrite(); }

 private:
  std::shared_ptr<platform::netstack::TcpConn> conn_;
  base::Context ctx_;
};

// The downlink pump: drains the pipe into the application's connection, then sets `done`.
boost::asio::awaitable<void> drainToApplication(std::shared_ptr<pipe::Reader> from, std::shared_ptr<buf::Writer> to,
                                                std::shared_ptr<base::Event> done) {
  co_await pipe::Drain(std::move(from), std::move(to));
  done->Set();
}

// The outbound's run over a link, on a loop of its own; `done` is set once it returned.
struct outboundRun {
  base::Event done;
  base::Result<void> result = base::Fail("outbound ended without a result");
};
boost::asio::awaitable<void> runOutbound(std::shared_ptr<routing::Dispatcher> dispatcher, base::Context ctx,
                                         net::Destination destination, transport::Link link,
                                         std::shared_ptr<outboundRun> out) {
  // Set however the run ends (also when its frame goes without an end).
  struct setDone {
    outboundRun* run;
    ~setDone() { run->done.Set(); }
  } set{out.get()};
  out->result = co_await dispatcher->DispatchLink(ctx, destination, link);
}
}  // namespace

boost::asio::awaitable<base::Result<void>> Handler::dispatchPiped(const base::Context& ctx,
                                                                  const net::Destination& destination,
                                                                  std::shared_ptr<buf::Reader> reader,
                                                                  std::shared_ptr<buf::Writer> writer,
                                                                  boost::asio::any_io_executor appLoop) {
  // The application's side of the connection is served on the loop that reads its packets
  // and runs its part of the stack; the outbound (its encryption and socket) runs on another
  // loop, through two pipes: a busy connection's encryption and its packets then run side by
  // side, and only that loop takes the stack's lock for it.
  std::vector<pipe::Option> opts = pipe::OptionsFromContext(ctx);
  opts.push_back(pipe::WithClock(*clock_));
  auto [up_r, up_w] = pipe::New(opts);
  auto [down_r, down_w] = pipe::New(opts);
  auto drained = std::make_shared<base::Event>();
  // The application's side goes to the loop of the connection's shard, which reads the
  // device queue its packets come in on: a packet, the wake of the reader waiting for it and
  // the answer's write then stay on one thread, and only the pipes cross to the outbound.
  auto& rt = base::Runtime::Get();
  boost::asio::any_io_executor home = appLoop ? appLoop : rt.Here();
  tasks_->Spawn(pipe::Fill(std::move(reader), up_w), home);
  tasks_->Spawn(drainToApplication(down_r, std::move(writer), drained), home);
  transport::Link link;
  link.Reader = up_r;
  link.Writer = down_w;
  auto out = std::make_shared<outboundRun>();
  tasks_->Spawn(runOutbound(dispatcher_, ctx, destination, link, out), rt.LoopAfter(home));
  (void)co_await base::FirstOf(out->done);
  auto r = out->result;
  // The outbound is done with the link (an outbound that neither closed nor interrupted its
  // writer is closed here). What it sent last may still be on its way to the application,
  // which gets as long as an idle connection would to take it.
  (void)down_w->Close();
  base::Timer bound(*clock_, drainBound_);
  base::ContextDone done(ctx);
  if (co_await base::FirstOf(*drained, bound, done) != 0) down_r->Interrupt();
  up_r->Interrupt();
  co_return r;
}

boost::asio::awaitable<void> Handler::HandleConnection(base::ConnPtr conn, net::Destination destination) {
  // Under the group's context, so that ending the group ends every session.
  auto made = base::WithCancel(tasks_->ctx());
  base::Context ctx = made.first;
  base::CancelFunc cancel = made.second;
  ctx = ctx::ContextWithID(ctx, ctx::NewID());

  auto inbound = std::make_shared<session::Inbound>();
  inbound->Source = net::DestinationFromAddr(conn->RemoteAddr());
  inbound->Tag = tag_;
  inbound->Name = "tun";
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Level = config_.user_level();
  inbound->User = user;
  inbound->CanSpliceCopy = 3;
  ctx = session::ContextWithInbound(ctx, inbound);
  auto content = std::make_shared<session::Content>();
  content->SniffingRequest = sniffingRequest_;
  ctx = session::ContextWithContent(ctx, content);
  ctx = session::SubContextFromMuxInbound(ctx);

  auto access = std::make_shared<log::AccessMessage>();
  access->From = inbound->Source.String();
  access->To = destination.String();
  access->Status = std::string(log::AccessAccepted);
  ctx = log::ContextWithAccessMessage(ctx, access);
  errors::LogInfo(ctx, "processing from ", inbound->Source.String(), " to ", destination.String());

  auto tcp = std::dynamic_pointer_cast<platform::netstack::TcpConn>(conn);
  std::shared_ptr<buf::Reader> reader = std::dynamic_pointer_cast<buf::Reader>(conn);
  bool piped = false;
  if (!reader) {
    if (tcp) {
      reader = std::make_shared<idleFreeReader>(tcp, ctx);
      piped = true;
    } else {
      reader = buf::NewReader(conn, ctx);
    }
  }
  std::shared_ptr<buf::Writer> writer = std::dynamic_pointer_cast<buf::Writer>(conn);
  if (!writer) {
    if (tcp) {
      writer = std::make_shared<gatherWriter>(tcp, ctx);
    } else {
      writer = buf::NewWriter(conn, ctx);
    }
  }

  if (dispatcher_) {
    base::Result<void> r;
    if (piped) {
      boost::asio::any_io_executor appLoop;
      if (tcp) appLoop = tcp->Loop();
      r = co_await dispatchPiped(ctx, destination, reader, writer, appLoop);
    } else {
      transport::Link link;
      link.Reader = std::make_shared<buf::TimeoutWrapperReader>(reader, nullptr, *clock_);
      link.Writer = writer;
      r = co_await dispatcher_->DispatchLink(ctx, destination, link);
    }
    if (!r) errors::LogErrorInner(ctx, r.error(), "connection closed");
  }
  cancel();
  conn->Close();
}

boost::asio::awaitable<base::Result<void>> Handler::Close() {
  std::shared_ptr<Tun> tun;
  {
    auto& reg = Reg();
    std::lock_guard lk(reg.mu);
    auto it = reg.devices.find(this);
    if (it != reg.devices.end()) {
      tun = it->second.second;
      reg.devices.erase(it);
    }
  }
  if (!tun) co_return base::Ok();
  auto self = shared_from_this();
  co_return co_await tovRelease(self, tun);
}

void tovRemember(const std::shared_ptr<Handler>& handler, std::shared_ptr<Tun> tun) {
  auto& reg = Reg();
  std::lock_guard lk(reg.mu);
  reg.devices[handler.get()] = {handler, std::move(tun)};
}

size_t tovRegistered() {
  auto& reg = Reg();
  std::lock_guard lk(reg.mu);
  return reg.devices.size();
}

void tovWakeDevice(Tun& tun) { tun.WakeReader(); }

std::shared_ptr<base::Event> tovLoopMark(const LinkEndpoint* endpoint) {
  auto ev = std::make_shared<base::Event>();
  auto& reg = Reg();
  std::lock_guard lk(reg.mu);
  reg.loops[endpoint] = ev;
  return ev;
}

boost::asio::awaitable<bool> tovWaitLoop(const LinkEndpoint* endpoint, base::Duration limit, base::Clock& clock) {
  std::shared_ptr<base::Event> ev;
  {
    auto& reg = Reg();
    std::lock_guard lk(reg.mu);
    auto it = reg.loops.find(endpoint);
    if (it == reg.loops.end()) co_return true;
    ev = it->second;
  }
  base::Timer timer(clock, limit);
  int which = co_await base::FirstOf(*ev, timer);
  timer.Stop();
  if (which != 0) co_return false;
  auto& reg = Reg();
  std::lock_guard lk(reg.mu);
  auto it = reg.loops.find(endpoint);
  if (it != reg.loops.end() && it->second == ev) reg.loops.erase(it);
  co_return true;
}

boost::asio::awaitable<base::Result<void>> tovRelease(std::shared_ptr<Handler> handler, std::shared_ptr<Tun> tun) {
  const LinkEndpoint* endpoint = nullptr;
  if (handler && handler->stack()) {
    endpoint = handler->stack()->endpoint().get();
    (void)handler->stack()->Close();
  }
  tovWakeDevice(*tun);
  bool ended = true;
  if (endpoint) {
    base::Clock& clock = handler->clock();
    ended = co_await tovWaitLoop(endpoint, std::chrono::seconds(3), clock);
  }
  if (handler) {
    // The sessions end with the stack's endpoints; their tasks get the read loop's bound.
    base::Clock& clock = handler->clock();
    const base::Duration bound = std::chrono::seconds(3);
    std::shared_ptr<platform::netstack::AsyncStack> sessions;
    if (handler->stack()) sessions = handler->stack()->stack();
    if (sessions) {
      auto r = co_await sessions->Close(bound, clock);
      (void)r;
    }
    auto t = co_await handler->tasks().Close(bound, clock);
    (void)t;
  }
  if (ended) co_return tun->Close();
  co_return base::Fail(kLoopStuckMessage);
}

boost::asio::awaitable<base::Result<void>> TovCloseAll() {
  std::vector<std::pair<const Handler*, std::pair<std::weak_ptr<Handler>, std::shared_ptr<Tun>>>> all;
  {
    auto& reg = Reg();
    std::lock_guard lk(reg.mu);
    all.assign(reg.devices.begin(), reg.devices.end());
  }
  std::optional<base::Error> first;
  for (auto& [key, entry] : all) {
    {
      auto& reg = Reg();
      std::lock_guard lk(reg.mu);
      if (reg.devices.erase(key) == 0) continue;
    }
    std::shared_ptr<Handler> h = entry.first.lock();
    std::shared_ptr<Tun> t = entry.second;
    auto r = co_await tovRelease(h, t);
    if (!r && !first) first = r.error();
  }
  if (first) co_return base::Fail(*first);
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Handler::Process(base::Context, net::Network, base::ConnPtr,
                                                            std::shared_ptr<routing::Dispatcher>) {
  co_return base::Ok();
}

base::Result<void> RegisterAll() { return RegisterAll(Handler::Options{}); }

base::Result<void> RegisterAll(Handler::Options defaults) {
  return common::RegisterConfig<Config>(
      [defaults = std::move(defaults)](const base::Context& ctx,
                                       const Config& c) -> base::Result<std::shared_ptr<Handler>> {
        auto h = Handler::New(c, defaults);
        // The callback may run later, when the last feature arrives: it keeps the context.
        auto r = core::RequireFeatures<policy::Manager, routing::Dispatcher>(
            ctx, [h, ctx](std::shared_ptr<policy::Manager> pm, std::shared_ptr<routing::Dispatcher> d) {
              return h->Init(ctx, std::move(pm), std::move(d));
            });
        if (!r) return base::Fail(r.error());
        return h;
      });
}

}  // namespace vorn::proxy::tun
