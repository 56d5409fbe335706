/*
 * Measures whether outbounds work by sending an HTTP request through them on a timer. Start spawns
 * the background loop, which asks the outbound manager for the tags matching the configured
 * prefixes, runs probe on them and stores the results with updateStatusForResult. GetObservation
 * hands out a copy of those records under the same mutex. The loop and its probes run under the
 * context of tasks_, so cancelling that group is what stops them.
 */
#include "vorn-core/app/observatory/observer.h"

#include <algorithm>

#include "base/http/http.h"
#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/utils/browser.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/transport/internet/tagged/tagged.h"

namespace vorn::observatory {
namespace {

// In milliseconds, like a measured delay, and about 27.8 hours long, so a dead outbound compares
// as slower than any that answers within the probe timeout.
constexpr int64_t kDeadDelay = 99999999;
// Limits the TLS handshake and, separately, the whole request.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Uses the wall clock because the records hold calendar times; probe measures its delay with
// clock_.Now() instead.
int64_t UnixSeconds(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

// The dial step of the probe's HTTP client: a connection through the outbound with the tag.
boost::asio::awaitable<base::Result<base::ConnPtr>> probeDial(base::Context ctx, std::string network,
                                                              std::string address,
                                                              std::shared_ptr<routing::Dispatcher> dispatcher,
                                                              std::string tag,
                                                              std::shared_ptr<errorCollector> collector) {
  // The parser wants one string with the network in front: "tcp" and "host:443" become
  // "tcp:host:443".
  auto dest = net::ParseDestination(network + ":" + address);
  if (!dest) co_return base::Fail(errors::New("cannot understand address").Base(dest.error()));
  // The collector travels in the context, which lets code further down the dial report a failure
  // that the HTTP client's own error would not show.
  auto tracked = session::ContextWithTrackedRequestErrorFeedback(ctx, collector);
  auto d = *dest;
  auto conn = co_await tagged::Dialer()(tracked, dispatcher, d, tag);
  if (!conn) {
    co_return base::Fail(errors::New("cannot finish connection")
                             .Base(errors::New("cannot dial remote address ", d.String()).Base(conn.error())));
  }
  co_return conn;
}

}  // namespace

// Each report builds a new wrapper and overwrites the old one, so after two reports only the
// second can be read.
void errorCollector::SubmitError(const base::Error& err) {
  std::lock_guard lock(mu_);
  // The first wrapper stays; its cause becomes the latest error.
  errors_ = errors::New("underlying connection error").Base(err).ToBase();
}

// Without a report a placeholder error is returned, so probe has something to log in either case.
base::Error errorCollector::UnderlyingError() const {
  std::lock_guard lock(mu_);
  if (!errors_) return errors::New("failed to produce report").ToBase();
  return *errors_;
}

Observer::Observer(const base::Context& ctx, Config config, base::Clock& clock)
    : config_(std::move(config)), ctx_(ctx), clock_(clock), tasks_(ctx) {}

Observer::~Observer() { tasks_.Cancel(); }

base::Result<std::shared_ptr<Observer>> Observer::New(const base::Context& ctx, const Config& config,
                                                      base::Clock* clock) {
  auto instance = core::FromContext(ctx);
  if (!instance) return base::Fail(errors::New("Cannot get depended features").Base(base::Error::New("no core")));
  // The constructor is private, which rules out make_shared. A null clock selects the system
  // clock.
  auto o = std::shared_ptr<Observer>(new Observer(ctx, config, clock ? *clock : base::SystemClock()));
  // A failed cast leaves ohm_ null without failing New. The cast in background then yields null as
  // well, and the loop ends with a log line.
  o->ohm_ = std::dynamic_pointer_cast<outbound::Manager>(instance->GetFeature(outbound::ManagerType()));
  o->dispatcher_ = std::dynamic_pointer_cast<routing::Dispatcher>(instance->GetFeature(routing::DispatcherType()));
  return o;
}

base::Result<void> Observer::Start() {
  // Without subjects there is nothing to probe and Start still succeeds. The flag keeps a second
  // call from spawning a second loop; it is not reset, so Start after Close does nothing.
  if (config_.subject_selector().empty() || started_) return base::Ok();
  started_ = true;
  tasks_.Spawn(background(tasks_.ctx(), this));
  return base::Ok();
}

base::Result<void> Observer::Close() {
  // Cancelling the tasks' context is the "finished" signal: the sleeping background task
  // ends at once, a probe in flight with its request.
  tasks_.Cancel();
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Observer::Close(base::Duration bound) {
  auto r = co_await tasks_.Close(bound, clock_);
  co_return r;
}

// Records are copied under the lock, so the returned message is a snapshot that later probes do
// not change.
base::Result<std::shared_ptr<const google::protobuf::Message>> Observer::GetObservation(const base::Context&) {
  auto r = std::make_shared<ObservationResult>();
  std::lock_guard lock(statusLock);
  for (const auto& s : status_) *r->add_status() = s;
  return std::shared_ptr<const google::protobuf::Message>(std::move(r));
}

// Updates the record with this tag or appends one. Records are not removed, so an outbound that is
// no longer selected keeps its last state.
void Observer::updateStatusForResult(const std::string& tag, const ProbeResult& result) {
  std::lock_guard lock(statusLock);
  auto it =
      std::find_if(status_.begin(), status_.end(), [&](const OutboundStatus& s) { return s.outbound_tag() == tag; });
  if (it == status_.end()) {
    status_.emplace_back();
    // emplace_back may move the storage, which would leave the old iterator invalid, so it is
    // taken again from the end.
    it = status_.end() - 1;
  }
  const int64_t now = UnixSeconds(clock_);
  // The try time moves with every probe, the seen time only with a good one, so a dead outbound
  // still shows when it last answered. Its earlier delay is overwritten by kDeadDelay.
  it->set_last_try_time(now);
  it->set_outbound_tag(tag);
  it->set_alive(result.alive());
  if (result.alive()) {
    it->set_delay(result.delay());
    it->set_last_seen_time(now);
    it->clear_last_error_reason();
  } else {
    it->set_last_error_reason(result.last_error_reason());
    it->set_delay(kDeadDelay);
  }
}

// Builds a client for this one request, whose dial step goes through the tagged outbound. Any HTTP
// response counts as alive whatever its status code; only a failed request counts as dead.
boost::asio::awaitable<ProbeResult> Observer::probe(base::Context ctx, std::string tag) {
  auto collector = std::make_shared<errorCollector>();
  base::http::TransportOptions to;
  // A local copy lets the dial lambda hold the dispatcher itself and not capture this.
  auto dispatcher = dispatcher_;
  to.dial = [dispatcher, tag, collector](base::Context c, std::string network, std::string address) {
    return probeDial(std::move(c), std::move(network), std::move(address), dispatcher, tag, collector);
  };
  to.clock = &clock_;
  // Without reuse each probe dials anew, so the delay includes setting up the connection through
  // the outbound.
  to.keep_alive = false;
  to.tls_handshake_timeout = kProbeTimeout;
  base::http::ClientOptions co;
  co.transport = base::http::Transport::New(std::move(to));
  co.timeout = kProbeTimeout;
  // A redirect is itself an answer; following it would add a second request to the measured time.
  co.follow_redirects = false;
  co.clock = &clock_;
  base::http::Client client(std::move(co));

  const auto start = clock_.Now();
  base::http::Request req;
  req.method = "GET";
  req.url = config_.probe_url().empty() ? std::string(kDefaultProbeUrl) : config_.probe_url();
  utils::TryDefaultHeadersWith(req.headers, "nav");
  auto resp = co_await client.Do(ctx, std::move(req));
  client.transport()->CloseIdleConnections();
  ProbeResult out;
  if (!resp) {
    auto err = errors::New("outbound failed to relay connection").Base(resp.error()).ToBase();
    // This text becomes the stored failure reason. The error held by the collector is passed
    // separately and goes to the log alone.
    std::string reason = "the outbound " + tag + " is dead: GET request failed:" + err.Text() +
                         "with outbound handler report underlying connection failed";
    errors::LogInfoInner(ctx, collector->UnderlyingError(), reason);
    out.set_alive(false);
    // This 0 never reaches a record: updateStatusForResult stores kDeadDelay for a dead outbound.
    out.set_delay(0);
    out.set_last_error_reason(reason);
    co_return out;
  }
  // The body is closed unread, as having a response is enough.
  resp->body->Close();
  const auto delay = clock_.Now() - start;
  errors::LogInfo(ctx, "the outbound ", tag, " is alive:", base::Seconds(delay));
  out.set_alive(true);
  // Whole milliseconds, cut and not rounded: 1234.9 ms is stored as 1234, and an answer in under 1
  // ms as 0.
  out.set_delay(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  co_return out;
}

boost::asio::awaitable<void> Observer::probeOne(base::Context ctx, Observer* self, std::string tag,
                                                std::shared_ptr<std::pair<size_t, base::Event>> left) {
  auto r = co_await self->probe(ctx, tag);
  self->updateStatusForResult(tag, r);
  // The record is written before the count drops, so the round is fully stored when background
  // wakes. With three tags the count goes 3, 2, 1, 0 and the last probe to finish sets the event.
  if (--left->first == 0) left->second.Set();
}

boost::asio::awaitable<void> Observer::background(base::Context ctx, Observer* self) {
  while (!ctx.Done()) {
    auto* selector = dynamic_cast<outbound::HandlerSelector*>(self->ohm_.get());
    if (selector == nullptr) {
      errors::LogInfo(ctx, "outbound.Manager is not a HandlerSelector");
      co_return;
    }
    // Selection is repeated every round, so a change in the manager's outbounds takes effect at
    // the next one. A failed selection counts as no tags and is tried again after the pause.
    std::vector<std::string> prefixes(self->config_.subject_selector().begin(), self->config_.subject_selector().end());
    auto selected = selector->Select(prefixes);
    std::vector<std::string> tags = selected ? *selected : std::vector<std::string>{};
    // The configured interval is in nanoseconds: 5000000000 means 5 s, and 0 means the default of
    // 10 s.
    const base::Duration interval = self->config_.probe_interval() == 0
                                        ? base::Duration(std::chrono::seconds(10))
                                        : base::Duration(std::chrono::nanoseconds(self->config_.probe_interval()));
    if (self->config_.enable_concurrency()) {
      // With no tags the count would start at 0 and no probe would ever set the event, so the wait
      // must be skipped.
      if (!tags.empty()) {
        auto left = std::make_shared<std::pair<size_t, base::Event>>();
        left->first = tags.size();
        for (const auto& tag : tags) self->tasks_.Spawn(probeOne(ctx, self, tag, left));
        // The probes run under the same context: when it ends they end with it.
        (void)co_await base::FirstOf(left->second);
      }
      if (ctx.Done()) co_return;
      // One pause per round in this mode. A failed sleep means the context has ended.
      auto slept = co_await base::Sleep(ctx, interval, self->clock_);
      if (!slept) co_return;
    } else {
      // Sorting gives the one-by-one mode a fixed order. It pauses after every tag, so with 6 tags
      // and a 10 s interval an outbound is probed about once a minute, against about every 10 s in
      // concurrent mode.
      std::sort(tags.begin(), tags.end());
      for (const auto& tag : tags) {
        auto r = co_await self->probe(ctx, tag);
        self->updateStatusForResult(tag, r);
        if (ctx.Done()) co_return;
        auto slept = co_await base::Sleep(ctx, interval, self->clock_);
        if (!slept) co_return;
      }
      // The loop above did not sleep in this case; without this pause the outer loop would spin
      // without ever suspending.
      if (tags.empty()) {
        auto slept = co_await base::Sleep(ctx, interval, self->clock_);
        if (!slept) co_return;
      }
    }
  }
}

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<Config>(
        [](const base::Context& ctx, const Config& config) -> base::Result<std::shared_ptr<Observer>> {
          return Observer::New(ctx, config);
        }));
  });
}

}  // namespace vorn::observatory
