/*
 * Keeps named counters, maps of online IP addresses and message channels, all registered in a
 * Manager under one lock. A published message enters its channel's bounded queue, from which a
 * dispatch task hands it to the subscribers of that moment. When a queue is full, a blocking
 * channel waits, while a non-blocking one leaves the message to a separate task. Subscriber lists
 * are replaced and never edited in place, so the dispatch task can walk one without holding a
 * lock. Channels run only between Start and Close, while counters and online maps stay registered
 * through both.
 */
#include "vorn-core/app/stats/stats.h"

#include <algorithm>

#include "base/channel.h"
#include "base/task.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/signal/done/done.h"

namespace vorn::app::stats {

using vorn::stats::Subscriber;

// --- OnlineMap ---

void OnlineMap::AddIP(const std::string& ip) {
  // Loopback addresses are not tracked. The test is on the text, with the IPv6 address in its
  // bracketed form.
  if (ip == "127.0.0.1" || ip == "[::1]") return;
  std::lock_guard lk(access);
  auto [it, added] = entries.try_emplace(ip);
  it->second.refCount++;
  it->second.lastSeen = clock_.WallNow();
  // Only a new address raises the count, so it follows the number of entries and not the number of
  // AddIP calls.
  if (added) count_.fetch_add(1);
}

void OnlineMap::RemoveIP(const std::string& ip) {
  std::lock_guard lk(access);
  auto it = entries.find(ip);
  if (it == entries.end()) return;
  // An address added twice has a refCount of 2 and counts once. The first removal leaves it listed
  // with 1; the second erases it and lowers the count.
  if (--it->second.refCount <= 0) {
    entries.erase(it);
    count_.fetch_sub(1);
  }
}

std::vector<std::string> OnlineMap::List() const {
  std::lock_guard lk(access);
  std::vector<std::string> out;
  for (const auto& [ip, e] : entries) out.push_back(ip);
  return out;
}

// The times are those of the latest AddIP for each address; RemoveIP does not touch them.
std::map<std::string, base::WallTime> OnlineMap::IPTimeMap() const {
  std::lock_guard lk(access);
  std::map<std::string, base::WallTime> out;
  for (const auto& [ip, e] : entries) out[ip] = e.lastSeen;
  return out;
}

// --- Channel ---

struct channelMessage {
  // The publisher's context travels with the message, so waiting deliveries end when it does.
  base::Context ctx;
  std::any message;
};

// Shared with the dispatch task, which keeps the state alive until it ends even if the Channel
// object is gone.
struct Channel::State {
  std::shared_ptr<base::Channel<channelMessage>> channel;
  // Guards `subscribers`, `closed` and `stop`.
  mutable std::shared_mutex access;
  std::shared_ptr<const std::vector<Subscriber>> subscribers = std::make_shared<const std::vector<Subscriber>>();
  std::shared_ptr<done::Instance> closed;  // absent until first started
  base::CancelFunc stop;                   // ends the dispatch task's wait
  bool blocking = false;
  // Sizes the channel's own queue and also the queue of each subscriber.
  int32_t bufferSize = 0;
  // Zero or less means no limit.
  int32_t subsLimit = 0;
  base::TaskGroup tasks;

  // Holds the lock just long enough to copy the pointer. The caller may then suspend while walking
  // the list, but a subscriber removed in the meantime can still receive the message being
  // delivered.
  std::shared_ptr<const std::vector<Subscriber>> snapshot() const {
    std::shared_lock lk(access);
    return subscribers;
  }
  // An unknown subscriber leaves the list as it was. The removed one is not closed here; the
  // dispatch task does that for those still listed when it ends.
  void unsubscribe(const Subscriber& sub) {
    std::unique_lock lk(access);
    auto next = std::make_shared<std::vector<Subscriber>>();
    for (const auto& s : *subscribers) {
      if (s != sub) next->push_back(s);
    }
    subscribers = std::move(next);
  }
};

namespace {

// `ctx` is the message's, bound to the channel's group.
boost::asio::awaitable<void> sendLater(std::shared_ptr<base::Channel<channelMessage>> ch, channelMessage m,
                                       base::Context ctx) {
  (void)co_await ch->Send(ctx, std::move(m));
}

// The parameters are taken by value so that the task owns the subscriber and the message. The
// result is dropped: a delivery that fails or is cancelled is lost.
boost::asio::awaitable<void> deliverLater(Subscriber sub, base::Context ctx, std::any value) {
  (void)co_await sub->Send(ctx, std::move(value));
}

// `closed` is passed in rather than read from the state, because a restart puts a new instance
// there and this task must keep watching its own.
boost::asio::awaitable<void> dispatch(std::shared_ptr<Channel::State> s, base::Context run,
                                      std::shared_ptr<done::Instance> closed) {
  for (;;) {
    auto m = co_await s->channel->Receive(run);
    // A message received after the close is dropped, not delivered.
    if (!m || closed->Done()) break;
    auto subs = s->snapshot();
    for (const auto& sub : *subs) {
      // Subscribers are served one after another here, so one with a full queue holds up the rest
      // until it has room or the message's context ends.
      if (s->blocking) {
        (void)co_await sub->Send(m->ctx, m->message);
      } else if (!sub->TrySend(m->message)) {
        // The waiting is moved to its own task, so a slow subscriber does not delay the others.
        // Its messages are then not sure to arrive in the order they were published.
        s->tasks.Spawn(deliverLater(sub, s->tasks.Bind(m->ctx), m->message));
      }
    }
  }
  // Closing the subscribers tells their readers that nothing more will come. They leave the list
  // as well, so a restarted channel does not send to closed ones.
  auto subs = s->snapshot();
  for (const auto& sub : *subs) {
    s->unsubscribe(sub);
    sub->Close();
  }
}

}  // namespace

Channel::Channel(bool blocking, int32_t subscriber_limit, int32_t buffer_size) : s_(std::make_shared<State>()) {
  s_->blocking = blocking;
  s_->subsLimit = subscriber_limit;
  // A size of zero or less becomes 1.
  s_->bufferSize = buffer_size > 0 ? buffer_size : 1;
  s_->channel = std::make_shared<base::Channel<channelMessage>>(static_cast<size_t>(s_->bufferSize));
}

// Only signals the stop; the dispatch task winds down later on the state it shares.
Channel::~Channel() { (void)Close(); }

base::Result<vorn::stats::Subscriber> Channel::Subscribe() {
  std::unique_lock lk(s_->access);
  // The check and the append are under one exclusive lock, so two callers cannot both take the
  // last place. With a limit of 2, a third subscriber fails on 2 >= 2.
  if (s_->subsLimit > 0 && static_cast<int32_t>(s_->subscribers->size()) >= s_->subsLimit) {
    return base::Fail(errors::New("Number of subscribers has reached limit"));
  }
  auto sub = std::make_shared<base::Channel<std::any>>(static_cast<size_t>(s_->bufferSize));
  auto next = std::make_shared<std::vector<Subscriber>>(*s_->subscribers);
  next->push_back(sub);
  s_->subscribers = std::move(next);
  return Subscriber(sub);
}

base::Result<void> Channel::Unsubscribe(const vorn::stats::Subscriber& sub) {
  s_->unsubscribe(sub);
  return base::Ok();
}

std::vector<vorn::stats::Subscriber> Channel::Subscribers() const { return *s_->snapshot(); }

bool Channel::Running() const {
  std::shared_lock lk(s_->access);
  return s_->closed && !s_->closed->Done();
}

base::Result<void> Channel::Start() {
  std::unique_lock lk(s_->access);
  // Starting a running channel does nothing, which avoids a second dispatch task; after a close it
  // starts afresh.
  if (s_->closed && !s_->closed->Done()) return base::Ok();
  s_->closed = std::make_shared<done::Instance>();
  // Derived from the task group's context, so the receive wait ends both on `stop` and when the
  // group is cancelled.
  auto [run, cancel] = base::WithCancel(s_->tasks.ctx());
  s_->stop = cancel;
  s_->tasks.Spawn(dispatch(s_, run, s_->closed));
  return base::Ok();
}

base::Result<void> Channel::Close() {
  std::unique_lock lk(s_->access);
  // The closed mark is set before the wait is cancelled, so a dispatch task that wakes with a
  // message still sees the close. Nothing happens on a channel that was never started or is
  // already closed.
  if (s_->closed && !s_->closed->Done()) {
    (void)s_->closed->Close();
    s_->stop();
  }
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Channel::Close(base::Duration bound) {
  (void)Close();
  // The deliveries left running end with their messages' contexts; the close cancels them.
  auto r = co_await s_->tasks.Close(bound);
  co_return r;
}

boost::asio::awaitable<void> Channel::Publish(const base::Context& ctx, std::any message) {
  std::shared_ptr<done::Instance> closed;
  {
    std::shared_lock lk(s_->access);
    closed = s_->closed;
  }
  // `closed` is null before the first start, so messages published that early are queued for the
  // dispatch task to come.
  if (closed && closed->Done()) co_return;
  channelMessage m{ctx, std::move(message)};
  if (s_->blocking) {
    (void)co_await s_->channel->Send(ctx, std::move(m));
    co_return;
  }
  // Passed without std::move, so that a refused message is still whole for the task below.
  if (s_->channel->TrySend(m)) co_return;
  s_->tasks.Spawn(sendLater(s_->channel, std::move(m), s_->tasks.Bind(ctx)));
}

// --- Manager ---

std::shared_ptr<Manager> NewManager() { return std::make_shared<Manager>(); }

base::Result<std::shared_ptr<vorn::stats::Counter>> Manager::RegisterCounter(const std::string& name) {
  std::unique_lock lk(access);
  // A taken name is an error; the existing counter is not returned.
  if (counters.contains(name)) return base::Fail(errors::New("Counter ", name, " already registered."));
  errors::LogDebug(base::Context(), "create new counter ", name);
  auto c = std::make_shared<Counter>();
  counters[name] = c;
  return std::shared_ptr<vorn::stats::Counter>(c);
}

// An unknown name is not an error. Whoever still holds the counter can go on using it, but it can
// no longer be found by name.
base::Result<void> Manager::UnregisterCounter(const std::string& name) {
  std::unique_lock lk(access);
  if (counters.erase(name)) errors::LogDebug(base::Context(), "remove counter ", name);
  return base::Ok();
}

std::shared_ptr<vorn::stats::Counter> Manager::GetCounter(const std::string& name) {
  std::shared_lock lk(access);
  auto it = counters.find(name);
  return it == counters.end() ? nullptr : it->second;
}

// The visitor runs under the shared lock, so it must not register or unregister anything here:
// that would wait for the exclusive lock forever. Returning false ends the walk.
void Manager::VisitCounters(
    const std::function<bool(const std::string&, const std::shared_ptr<vorn::stats::Counter>&)>& v) {
  std::shared_lock lk(access);
  for (const auto& [name, c] : counters) {
    if (!v(name, c)) return;
  }
}

base::Result<std::shared_ptr<vorn::stats::OnlineMap>> Manager::RegisterOnlineMap(const std::string& name) {
  std::unique_lock lk(access);
  if (onlineMap.contains(name)) return base::Fail(errors::New("onlineMap ", name, " already registered."));
  errors::LogDebug(base::Context(), "create new onlineMap ", name);
  auto m = std::make_shared<OnlineMap>();
  onlineMap[name] = m;
  return std::shared_ptr<vorn::stats::OnlineMap>(m);
}

base::Result<void> Manager::UnregisterOnlineMap(const std::string& name) {
  std::unique_lock lk(access);
  if (onlineMap.erase(name)) errors::LogDebug(base::Context(), "remove onlineMap ", name);
  return base::Ok();
}

std::shared_ptr<vorn::stats::OnlineMap> Manager::GetOnlineMap(const std::string& name) {
  std::shared_lock lk(access);
  auto it = onlineMap.find(name);
  return it == onlineMap.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::GetAllOnlineUsers() {
  std::shared_lock lk(access);
  std::vector<std::string> out;
  for (const auto& [name, m] : onlineMap) {
    // A map that is registered but has no address at the moment is left out.
    if (m->Count() > 0) out.push_back(name);
  }
  return out;
}

base::Result<std::shared_ptr<vorn::stats::Channel>> Manager::RegisterChannel(const std::string& name) {
  std::unique_lock lk(access);
  if (channels.contains(name)) return base::Fail(errors::New("Channel ", name, " already registered."));
  errors::LogDebug(base::Context(), "create new channel ", name);
  // Non-blocking, without a subscriber limit, and with queues of 64 messages.
  auto c = std::make_shared<Channel>(false, 0, 64);
  channels[name] = c;
  // A channel added before Start is started by it; one added later has to be started here.
  if (running) {
    if (auto r = c->Start(); !r) return base::Fail(r.error());
  }
  return std::shared_ptr<vorn::stats::Channel>(c);
}

base::Result<void> Manager::UnregisterChannel(const std::string& name) {
  std::unique_lock lk(access);
  auto it = channels.find(name);
  if (it == channels.end()) return base::Ok();
  errors::LogDebug(base::Context(), "remove channel ", name);
  auto c = it->second;
  channels.erase(it);
  return c->Close();
}

std::shared_ptr<vorn::stats::Channel> Manager::GetChannel(const std::string& name) {
  std::shared_lock lk(access);
  auto it = channels.find(name);
  return it == channels.end() ? nullptr : it->second;
}

base::Result<void> Manager::Start() {
  std::unique_lock lk(access);
  running = true;
  std::vector<std::optional<base::Error>> errs;
  // One failure does not keep the remaining channels from starting; the errors are combined
  // afterwards.
  for (const auto& [name, c] : channels) errs.push_back(errors::AsOptional(c->Start()));
  if (auto e = errors::CombineAll(errs)) return base::Fail(*e);
  return base::Ok();
}

// Signals the channels without waiting for their tasks; the overload with a bound waits.
base::Result<void> Manager::Close() {
  std::unique_lock lk(access);
  running = false;
  std::vector<std::optional<base::Error>> errs;
  for (const auto& [name, c] : channels) {
    errors::LogDebug(base::Context(), "remove channel ", name);
    errs.push_back(errors::AsOptional(c->Close()));
  }
  channels.clear();
  if (auto e = errors::CombineAll(errs)) return base::Fail(*e);
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Manager::Close(base::Duration bound) {
  common::CloseBudget budget(bound);
  std::map<std::string, std::shared_ptr<Channel>> closing;
  {
    std::unique_lock lk(access);
    running = false;
    // The channels are taken out under the lock and closed after its release, since the lock must
    // not be held across a co_await. One registered meanwhile goes into the emptied map and is not
    // started.
    closing.swap(channels);
  }
  std::vector<std::optional<base::Error>> errs;
  for (const auto& [name, c] : closing) {
    errors::LogDebug(base::Context(), "remove channel ", name);
    // Channels close one after another, each given what is left of the single budget rather than
    // the full bound.
    auto r = co_await c->Close(budget.Left());
    errs.push_back(errors::AsOptional(r));
  }
  if (auto e = errors::CombineAll(errs)) co_return base::Fail(*e);
  co_return base::Ok();
}

void RegisterAll() {
  static std::once_flag once;
  // Repeated calls register the configuration only once.
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<Config>(
        [](const base::Context&, const Config&) -> base::Result<std::shared_ptr<Manager>> { return NewManager(); }));
  });
}

}  // namespace vorn::app::stats
