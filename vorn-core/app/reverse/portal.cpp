/*
 * Sorts the connections that reach the portal's outbound handler by their target. One to the
 * portal's own domain, if it may bridge, becomes a mux client with a control stream and joins the
 * picker's list; one to the reserved control domain is refused; any other is dispatched through
 * the mux manager, which draws on that same picker. Each portal worker ticks on its control stream
 * and marks itself draining once its client has opened too many sessions, which makes the picker
 * prefer other workers. A periodic cleanup takes closed clients off the list.
 */
#include "vorn-core/app/reverse/portal.h"

#include "base/wait.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::reverse {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::shared_ptr<PortalWorker>>> PortalWorker::New(
    std::shared_ptr<mux::ClientWorker> client, base::Clock& clock) {
  // Named pairs, not structured bindings: they live across the suspension below.
  auto pipeA = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});
  auto pipeB = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});
  std::shared_ptr<pipe::Reader> readerA = pipeA.first;
  std::shared_ptr<pipe::Writer> writerA = pipeA.second;
  std::shared_ptr<pipe::Reader> readerB = pipeB.first;
  std::shared_ptr<pipe::Writer> writerB = pipeB.second;
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::Destination{net::DomainAddress(kControlDomain), net::Port(0), net::Network::UDP};
  const base::Context ctx = session::ContextWithOutbounds(base::Context::Background(), {ob});
  // The pipes are crossed: the client worker reads from A what heartbeat writes there, and writes
  // into B, whose reader the portal worker keeps.
  const transport::Link controlLink{readerA, writerB};
  const bool took = co_await client->Dispatch(ctx, controlLink);
  if (!took) co_return base::Fail(errors::New("unable to dispatch control connection"));
  std::shared_ptr<PortalWorker> w(new PortalWorker(client, clock));
  std::weak_ptr<mux::ClientWorker> weak = client;
  w->timer_ = signal::CancelAfterInactivity(
      base::Context::Background(),
      [weak] {
        if (auto c = weak.lock()) c->Close();
      },
      std::chrono::hours(24), clock);
  w->reader_ = readerB;
  w->writer_ = writerA;
  // The first heartbeat goes out before the worker is handed on; when it fails, the worker
  // sends no other.
  auto first = co_await w->heartbeat();
  if (first) w->tasks_.Spawn(control(w, w->tasks_.ctx()));
  co_return w;
}

asio::awaitable<void> PortalWorker::control(std::shared_ptr<PortalWorker> self, base::Context ctx) {
  for (;;) {
    // The tick comes early when the client worker closes, so that the task ends with it.
    const base::Duration tick = std::chrono::seconds(2);
    base::Timer timer(self->clock_, tick);
    base::ContextDone ended(ctx);
    auto& closed = self->client_->WaitClosed();
    // The index follows the argument order: 0 is the tick, 1 the cancelled context, 2 the closed
    // client. The last falls through to heartbeat, which fails on a closed client and so ends the
    // loop.
    const int which = co_await base::FirstOf(timer, ended, closed);
    if (which == 1) co_return;
    auto r = co_await self->heartbeat();
    if (!r) co_return;
  }
}

asio::awaitable<base::Result<void>> PortalWorker::heartbeat() {
  if (client_->Closed()) co_return base::Fail(errors::New("client worker stopped"));
  if (Draining() || !writer_) co_return base::Fail(errors::New("already disposed"));
  Control msg;
  FillInRandom(msg);
  bool closeAfter = false;
  if (client_->TotalConnections() > 256) {
    // A total of 257 is the first to get here. The flag is set before the write suspends, so the
    // picker already prefers other workers while the message is on its way.
    draining_.store(true, std::memory_order_release);
    msg.set_state(Control::DRAIN);
    closeAfter = true;
  }
  // The counter runs 1, 2, 3, 4, 0, 1, so the first tick writes and then every fifth: ticks of 2 s
  // give a message every 10 s. A DRAIN message does not wait for its turn.
  counter_ = (counter_ + 1) % 5;
  base::Result<void> result;
  if (closeAfter || counter_ == 1) {
    std::string bytes;
    if (!msg.SerializeToString(&bytes)) common::Panic("failed to encode a control message");
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    timer_->Update();
    auto writer = writer_;
    result = co_await writer->WriteMultiBuffer(std::move(mb));
  }
  // The stream is closed whether or not the write succeeded, while the client itself stays open
  // for its sessions. The next tick finds the worker draining, fails, and ends the control task.
  if (closeAfter) {
    (void)common::Close(writer_);
    (void)common::Interrupt(reader_);
    writer_.reset();
  }
  co_return result;
}

StaticMuxPicker::StaticMuxPicker(base::Clock& clock)
    : cTask_(std::make_unique<task::Periodic>(
          std::chrono::seconds(30), [this] { return cleanup(); }, clock)) {
  (void)cTask_->Start();
}

// The periodic task calls back into this object, so it is closed before the members it uses are
// destroyed.
StaticMuxPicker::~StaticMuxPicker() { (void)cTask_->Close(); }

base::Result<std::shared_ptr<mux::ClientWorker>> StaticMuxPicker::PickAvailable() {
  std::lock_guard lk(access_);
  if (workers_.empty()) return base::Fail(errors::New("empty worker list"));
  auto pick = [this](bool withDraining) -> std::shared_ptr<mux::ClientWorker> {
    std::shared_ptr<mux::ClientWorker> best;
    // The strict comparison below gives ties to the earliest worker: counts 3, 1, 1 pick the
    // second. A client with 9999 or more sessions is passed over, as a full one is.
    size_t least = 9999;
    for (auto& w : workers_) {
      if (!withDraining && w->Draining()) continue;
      if (w->Client()->IsFull()) continue;
      const size_t n = w->Client()->ActiveConnections();
      if (n < least) {
        least = n;
        best = w->Client();
      }
    }
    return best;
  };
  auto picked = pick(false);
  if (!picked) picked = pick(true);
  if (!picked) return base::Fail(errors::New("no mux client worker available"));
  return picked;
}

void StaticMuxPicker::AddWorker(std::shared_ptr<PortalWorker> worker) {
  std::lock_guard lk(access_);
  workers_.push_back(std::move(worker));
}

base::Result<void> StaticMuxPicker::cleanup() {
  std::lock_guard lk(access_);
  std::erase_if(workers_, [](const std::shared_ptr<PortalWorker>& w) {
    if (!w->Client()->Closed()) return false;
    // The 24 h timer is cut short instead of running on after its client has closed.
    w->Timer()->SetTimeout(base::Duration::zero());
    return true;
  });
  return base::Ok();
}

std::vector<std::shared_ptr<PortalWorker>> StaticMuxPicker::Workers() const {
  std::lock_guard lk(access_);
  return workers_;
}

Portal::Portal(const PortalConfig& config, std::shared_ptr<outbound::Manager> ohm, base::Clock& clock)
    : ohm_(std::move(ohm)),
      tag_(config.tag()),
      domain_(config.domain()),
      inboundTags_(config.inbound_tag().begin(), config.inbound_tag().end()),
      users_(config.user().begin(), config.user().end()),
      clock_(clock),
      picker_(std::make_shared<StaticMuxPicker>(clock)),
      client_(std::make_shared<mux::ClientManager>()) {
  client_->Enabled = true;
  // The manager picks from the same list that HandleConnection fills through AddWorker, which is
  // how a user's connection finds a bridge.
  client_->Picker = picker_;
}

base::Result<std::shared_ptr<Portal>> Portal::New(const PortalConfig& config, std::shared_ptr<outbound::Manager> ohm,
                                                  base::Clock& clock) {
  if (config.tag().empty()) return base::Fail(errors::New("portal tag is empty"));
  if (config.domain().empty()) return base::Fail(errors::New("portal domain is empty"));
  if (config.inbound_tag().empty() && config.user().empty()) {
    errors::LogWarning(base::Context::Background(), "portal ", config.tag(),
                       " names no inbound tag and no user: it takes no bridge");
  }
  return std::shared_ptr<Portal>(new Portal(config, std::move(ohm), clock));
}

base::Result<void> Portal::Start() {
  // The handler owns a share of the portal, so the portal lives at least as long as the manager
  // keeps the handler.
  return ohm_->AddHandler(base::Context::Background(), std::make_shared<Outbound>(shared_from_this(), tag_));
}

base::Result<void> Portal::Close() { return ohm_->RemoveHandler(base::Context::Background(), tag_); }

bool Portal::mayBridge(const base::Context& ctx) const {
  auto in = session::InboundFromContext(ctx);
  if (!in) return false;
  // An empty tag or e-mail matches nothing, even if the configuration lists an empty string.
  if (!in->Tag.empty() && inboundTags_.contains(in->Tag)) return true;
  return in->User && !in->User->Email.empty() && users_.contains(in->User->Email);
}

asio::awaitable<base::Result<void>> Portal::HandleConnection(base::Context ctx, transport::Link link) {
  auto outbounds = session::OutboundsFromContext(ctx);
  if (outbounds.empty()) co_return base::Fail(errors::New("outbound metadata not found").AtError());
  std::shared_ptr<session::Outbound> ob = outbounds.back();
  const net::Destination target = ob->Target;

  if (isDomain(target, domain_)) {
    // Only the inbounds and users the configuration names may offer a bridge; a connection
    // to the domain from anywhere else is nobody's to carry.
    if (!mayBridge(ctx)) {
      co_return base::Fail(errors::New("refused a bridge connection to ", domain_,
                                       ": it did not come through a configured inbound or user")
                               .AtWarning());
    }
    auto client = mux::ClientWorker::New(link, mux::ClientStrategy{0, 0}, clock_);
    auto worker = co_await PortalWorker::New(client, clock_);
    if (!worker) {
      client->Close();
      co_return base::Fail(errors::New("failed to create portal worker").Base(worker.error()));
    }
    // Listed only now that the control stream is open, so the picker does not hand out a client
    // whose portal worker could not be made.
    picker_->AddWorker(*worker);
    // With a pipe as reader the call returns at once and the client works on by itself. For other
    // links it lasts until the client closes or the context ends, so the caller does not regain
    // its link while sessions use it.
    if (std::dynamic_pointer_cast<pipe::Reader>(link.Reader)) co_return base::Ok();
    base::ContextDone ended(ctx);
    auto& closed = client->WaitClosed();
    co_await base::FirstOf(ended, closed);
    co_return base::Ok();
  }

  // The control stream's target is reserved: only a portal worker opens it.
  if (isDomain(target, kControlDomain)) {
    co_return base::Fail(errors::New("refused a connection to the reserved target ", target.String()).AtWarning());
  }
  if (target.Network == net::Network::UDP && !ob->OriginalTarget.Address.Empty() &&
      !(ob->OriginalTarget.Address == target.Address)) {
    // Both directions are wrapped with the same pair of addresses, so that they stay in step. An
    // unset original target, or one with the same address, needs no wrapping.
    link.Reader =
        std::make_shared<buf::EndpointOverrideReader>(link.Reader, target.Address, ob->OriginalTarget.Address);
    link.Writer =
        std::make_shared<buf::EndpointOverrideWriter>(link.Writer, target.Address, ob->OriginalTarget.Address);
  }
  auto client = client_;
  auto r = co_await client->Dispatch(ctx, std::move(link));
  co_return r;
}

asio::awaitable<void> Outbound::Dispatch(base::Context ctx, transport::Link link) {
  // The local copy keeps the portal alive through the await even if the handler is removed
  // meanwhile. The link is passed on as a copy, so both its ends can still be interrupted after a
  // failure.
  auto portal = portal_;
  auto r = co_await portal->HandleConnection(ctx, link);
  if (!r) {
    errors::LogInfoInner(ctx, r.error(), "failed to process reverse connection");
    (void)common::Interrupt(link.Writer);
    (void)common::Interrupt(link.Reader);
  }
}

}  // namespace vorn::reverse
