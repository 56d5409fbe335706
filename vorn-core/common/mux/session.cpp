/*
 * Keeps the sessions of a multiplexed connection, and the UDP flows that may outlive one. Closing
 * a session takes it out of its manager and either ends its input and output or, for a flow kept
 * in a table, detaches the carrier and gives the flow 60 s to find another; a periodic sweep ends
 * flows that found none. The manager's lock is taken before the table's, so a session must not be
 * closed with the table's lock held.
 */
#include "vorn-core/common/mux/session.h"

#include <mutex>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::mux {
namespace {

namespace asio = boost::asio;

// With a sweep every 60 s, an abandoned flow is removed between 60 and about 120 s after its
// carrier closed.
constexpr auto kXUDPExpire = std::chrono::seconds(60);
constexpr auto kXUDPSweep = std::chrono::seconds(60);
// How long a closed carrier's reply task may take to see the end of its input.
constexpr auto kDetachBound = std::chrono::seconds(1);

}  // namespace

// The bytes as decimal numbers: 1 to 8 gives "[1 2 3 4 5 6 7 8]".
std::string GlobalIDText(const GlobalIDBytes& id) {
  std::string out = "[";
  for (size_t i = 0; i < id.size(); i++) {
    if (i) out += " ";
    out += std::to_string(id[i]);
  }
  return out + "]";
}

// Copies the carrier under the table's lock and ends its input and output after releasing it, so
// callers must not hold that lock. Without a table there is no mutex to take.
void XUDP::Interrupt() {
  std::shared_ptr<Session> carrier;
  {
    auto t = Table.lock();
    if (t) {
      std::lock_guard lk(t->Mutex());
      carrier = Mux;
    } else {
      carrier = Mux;
    }
  }
  if (!carrier) return;
  if (auto i = std::dynamic_pointer_cast<common::Interruptible>(carrier->input)) {
    i->Interrupt();
  } else {
    (void)common::Close(carrier->input);
  }
  (void)common::Close(carrier->output);
}

std::shared_ptr<XUDPTable> XUDPTable::New(base::Clock& clock) {
  std::shared_ptr<XUDPTable> t(new XUDPTable(clock));
  // The sweeper belongs to the table, so a strong reference in its callback would be a cycle that
  // keeps the table alive forever.
  std::weak_ptr<XUDPTable> weak = t;
  t->sweeper_ = std::make_unique<task::Periodic>(
      kXUDPSweep,
      [weak]() -> base::Result<void> {
        if (auto self = weak.lock()) self->Sweep();
        return base::Ok();
      },
      clock);
  (void)t->sweeper_->Start();
  return t;
}

std::shared_ptr<XUDPTable> XUDPTable::Global() {
  // Lives for the process: sessions of every worker refer to it until the end.
  static auto* t = [] {
    // Never deleted, so no static destructor removes the table at exit while tasks still use it.
    auto* g = new std::shared_ptr<XUDPTable>(New(base::SystemClock()));
    (*g)->process_ = true;
    return g;
  }();
  return *t;
}

XUDPTable::~XUDPTable() {
  if (sweeper_) (void)sweeper_->Close();
  // Entries and carriers hold each other; without this they would outlive the table.
  for (auto& [id, x] : map_) x->Mux = nullptr;
}

size_t XUDPTable::Size() {
  std::lock_guard lk(mu_);
  return map_.size();
}

void XUDPTable::Sweep() {
  std::vector<std::shared_ptr<XUDP>> gone;
  {
    std::lock_guard lk(mu_);
    const base::MonoTime now = clock_.Now();
    for (auto it = map_.begin(); it != map_.end();) {
      // Active flows are skipped however old they are. Erasing under the lock keeps a new session
      // from picking up a flow that is about to be interrupted.
      if (it->second->Status == XUDP::Expiring && it->second->Expire < now) {
        gone.push_back(it->second);
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Interrupt takes the lock itself.
  for (const auto& x : gone) {
    x->Interrupt();
    {
      // The carrier and the entry point at each other: let go of the carrier.
      std::lock_guard lk(mu_);
      x->Mux = nullptr;
    }
    errors::LogDebug(base::Context::Background(), "XUDP del ", GlobalIDText(x->GlobalID));
  }
}

void XUDPTable::Run(asio::awaitable<void> aw) {
  if (process_) {
    base::ProcessTasks()->Spawn(std::move(aw));
  } else {
    tasks_.Spawn(std::move(aw));
  }
}

// Ends the reply task but not the flow: the pipe's reader is made to return an end of stream,
// which is withdrawn once the task has ended or the bound has passed. `detached` is set on either
// branch, so whoever waits for it is released.
asio::awaitable<void> Session::detach(std::shared_ptr<Session> s) {
  auto pr = std::dynamic_pointer_cast<pipe::Reader>(s->input);
  if (pr && !s->replyEnded->IsSet()) {
    const base::Context ctx;
    const base::Error eof = base::Error::OfKind(base::ErrorKind::kEndOfStream);
    auto r = co_await pr->ReturnAnError(ctx, eof);
    if (r) {
      // The reply task takes the end of stream at its next read; when it has already ended
      // nobody will, and the flow's next carrier must not find it.
      base::Timer bound(base::SystemClock(), kDetachBound);
      auto& ended = *s->replyEnded;
      const int which = co_await base::FirstOf(ended, bound);
      (void)which;
      (void)pr->Recover();
    }
  }
  s->detached->Set();
}

// Takes the manager's lock, so it must not be called with that lock held.
bool Session::IsClosed() const {
  auto p = parent.lock();
  if (!p) return closed_;
  std::shared_lock lock(p->mu_);
  return closed_;
}

void Session::closeLocked() {
  if (closed_) return;
  closed_ = true;
  if (done) (void)done->Close();
  auto table = XUDP ? XUDP->Table.lock() : nullptr;
  // Detaching works only on a pipe reader; any other input, or a flow without a table, is ended
  // for good.
  if (!table || !std::dynamic_pointer_cast<pipe::Reader>(input)) {
    (void)common::Interrupt(input);
    (void)common::Close(output);
    detached->Set();
    return;
  }
  // The flow stays open for a later carrier: only this session's reply task ends.
  table->Run(detach(shared_from_this()));
  std::lock_guard lk(table->Mutex());
  // An entry that is already expiring keeps its earlier deadline.
  if (XUDP->Status == XUDP::Active) {
    XUDP->Expire = table->Clock().Now() + kXUDPExpire;
    XUDP->Status = XUDP::Expiring;
    errors::LogDebug(base::Context::Background(), "XUDP put ", GlobalIDText(XUDP->GlobalID));
  }
}

// `locked` says that the caller already holds the manager's mutex exclusively.
base::Result<void> Session::Close(bool locked) {
  auto p = parent.lock();
  if (!p) {
    closeLocked();
    return base::Ok();
  }
  std::unique_lock<std::shared_mutex> lock(p->mu_, std::defer_lock);
  if (!locked) lock.lock();
  closeLocked();
  // The mutex is held by now in both cases, and locking it again would deadlock.
  p->Remove(true, ID);
  return base::Ok();
}

std::shared_ptr<buf::Reader> Session::NewReader(std::shared_ptr<buf::BufferedReader> reader,
                                                std::optional<net::Destination> dest) const {
  if (transferType == TransferType::Stream) return NewStreamReader(std::move(reader));
  return NewPacketReader(std::move(reader), std::move(dest));
}

std::shared_ptr<SessionManager> SessionManager::New() {
  auto m = std::make_shared<SessionManager>();
  m->sessions_.reserve(16);
  return m;
}

size_t SessionManager::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

uint16_t SessionManager::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

bool SessionManager::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// Returns null when closed or at a limit; a limit of 0 means none. MaxConcurrency counts open
// sessions, MaxConnection all ever counted: with 128, the next one is refused even if all have
// ended.
std::shared_ptr<Session> SessionManager::Allocate(const ClientStrategy& strategy, std::shared_ptr<buf::Reader> input,
                                                  std::shared_ptr<buf::Writer> output) {
  std::unique_lock lock(mu_);
  if (closed_) return nullptr;
  if (strategy.MaxConcurrency != 0 && sessions_.size() >= strategy.MaxConcurrency) return nullptr;
  if (strategy.MaxConnection != 0 && count_ >= strategy.MaxConnection) return nullptr;
  count_++;
  auto s = std::make_shared<Session>();
  s->ID = count_;
  s->parent = weak_from_this();
  s->done = done::New();
  s->input = std::move(input);
  s->output = std::move(output);
  sessions_[s->ID] = s;
  return s;
}

bool SessionManager::Add(std::shared_ptr<Session> s) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // The id comes with the session; the count rises so that the idle check notices it.
  count_++;
  s->parent = weak_from_this();
  sessions_[s->ID] = std::move(s);
  return true;
}

void SessionManager::Remove(bool locked, uint16_t id) {
  std::unique_lock<std::shared_mutex> lock(mu_, std::defer_lock);
  if (!locked) lock.lock();
  if (closed_) return;
  sessions_.erase(id);
}

std::shared_ptr<Session> SessionManager::Get(uint16_t id) const {
  std::shared_lock lock(mu_);
  if (closed_) return nullptr;
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Closes only if nothing happened since the caller's sample. With a sample of size 0 and count 3,
// a session that came and went makes the count 4 and the manager stays open.
bool SessionManager::CloseIfNoSessionAndIdle(size_t checkSize, uint16_t checkCount) {
  std::unique_lock lock(mu_);
  if (closed_) return true;
  if (sessions_.empty() && checkSize == 0 && checkCount == count_) {
    closed_ = true;
    sessions_.clear();
    return true;
  }
  return false;
}

base::Result<void> SessionManager::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  auto sessions = std::move(sessions_);
  sessions_.clear();
  // closeLocked and not Close, since the mutex is already held.
  for (auto& [id, s] : sessions) s->closeLocked();
  return base::Ok();
}

boost::asio::awaitable<void> MonitorIdle(base::Clock& clock, base::Duration period,
                                         std::shared_ptr<SessionManager> sessions, std::shared_ptr<done::Instance> done,
                                         transport::Link link) {
  base::Ticker ticker(clock, period);
  while (true) {
    // Sampled before the wait, so a whole period must be idle. If the last session ends at 10 s of
    // a 60 s period, the tick at 60 s still has a size of 1 and closing happens at 120 s.
    const size_t size = sessions->Size();
    const uint16_t count = sessions->Count();
    auto& closed = done->Wait();
    const int which = co_await base::FirstOf(ticker, closed);
    if (which == 1) break;
    if (sessions->CloseIfNoSessionAndIdle(size, count)) {
      (void)done->Close();
      break;
    }
  }
  (void)sessions->Close();
  (void)common::Interrupt(link.Writer);
  (void)common::Interrupt(link.Reader);
  ticker.Stop();
}

}  // namespace vorn::mux
